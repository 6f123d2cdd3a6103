"""Module surface: import behaviour, docstrings and signature texts, the
argument conversions of AsyncFile's bindings, and start-up when asyncio is
not usable."""
import asyncio
import importlib
import json
import os
import pathlib
import sys
import textwrap

import pytest
from conftest import run_python

import _corvane

INT64_MAX = 2**63 - 1

MODULE_FUNCTIONS = [
    "cleanup", "open_async", "open_file", "open_fd", "debug_batcher_outstanding", "set_handle_pool_limits",
    "drain_handle_pool", "drain_buffer_pool", "get_handle_pool_limits",
    "set_worker_count", "configure", "get_config", "reset_config", "get_backend_info",
    # the filesystem calls of corvane.os, corvane.Path and the whole-file helpers
    "fs_stat", "fs_statvfs", "fs_access", "fs_readlink", "fs_unlink", "fs_mkdir", "fs_rename",
    "fs_link", "fs_symlink", "fs_touch", "fs_sendfile", "fs_realpath", "fs_scandir",
    "fs_read_file", "fs_write_file", "fs_copy_file",
    "fs_chmod", "fs_chown", "fs_utime", "fs_truncate", "fs_copy_meta", "fs_copy_new_files",
    "fs_rmtree_open", "fs_rmtree_rmdir", "fs_rmtree_clear",
]
PUBLIC_NAMES = sorted(MODULE_FUNCTIONS + ["AsyncFile", "DirStream"])

CONFIGURE_DOC = (
    "Configure corvane with a dictionary of options.\n\nOptions:\n"
    "    handle_pool_max_per_key (int): Max cached handles per file (Windows, default 64)\n"
    "    handle_pool_max_total (int): Max total cached handles (Windows, default 2048)\n"
    "    io_worker_count (int): IO worker threads, 0=auto (default 0, max 128)\n"
    "    buffer_pool_max (int): Max cached buffers (default 512)\n"
    "    buffer_size (int): Buffer size in bytes (default 65536)\n"
    "    close_timeout_ms (int): Close timeout in ms (default 4000)\n"
    "    io_uring_queue_depth (int): io_uring queue depth (Linux, default 256)\n"
    "    io_uring_sqpoll (bool): Enable SQPOLL mode (Linux, default False)\n"
    "    enable_debug_log (bool): Enable debug logging (default False)\n\n"
    "Example:\n"
    "    >>> corvane.configure({\n"
    "    ...     \"io_worker_count\": 8,\n"
    "    ...     \"buffer_size\": 131072,\n"
    "    ...     \"close_timeout_ms\": 2000,\n"
    "    ... })\n"
)

BACKEND_INFO_DOC = (
    "Get current backend information.\n\nReturns:\n    Dictionary with keys:\n"
    "        - platform: str (\"windows\", \"linux\", \"macos\", \"posix\")\n"
    "        - backend: str (\"iocp\", \"io_uring\", \"thread_pool\")\n"
    "        - is_truly_async: bool\n"
    "        - description: str\n\n"
    "Example:\n"
    "    >>> info = corvane.get_backend_info()\n"
    "    >>> print(info)\n"
    "    {'platform': 'windows', 'backend': 'iocp', 'is_truly_async': True, 'description': '...'}\n"
)

FUNCTION_DOCS = [
    ("cleanup", "cleanup() -> None",
     "Perform native cleanup (safe to call from Python atexit)"),
    ("open_async", "open_async(path: str, mode: str = 'rb') -> object",
     "Open a file asynchronously: the OS open runs on the C++ thread pool, "
     "resolving to a ready-to-use AsyncFile."),
    ("debug_batcher_outstanding", "debug_batcher_outstanding() -> int",
     "Current loop's in-flight op accounting (test/debug aid)"),
    ("set_handle_pool_limits", "set_handle_pool_limits(max_per_key: int, max_total: int) -> None",
     "Set handle pool max_per_key and max_total"),
    ("drain_handle_pool", "drain_handle_pool() -> None",
     "Drain all cached handles from the pool (useful between benchmark rounds)"),
    ("drain_buffer_pool", "drain_buffer_pool() -> None",
     "Drain all cached I/O buffers from the buffer pool"),
    ("get_handle_pool_limits", "get_handle_pool_limits() -> tuple",
     "Get current handle pool limits as (max_per_key, max_total)"),
    ("set_worker_count", "set_worker_count(count: int) -> None",
     "Set global IO worker count (cross-platform)"),
    ("configure", "configure(options: dict) -> None", CONFIGURE_DOC),
    ("get_config", "get_config() -> dict", "Get current configuration as a dictionary"),
    ("reset_config", "reset_config() -> None", "Reset configuration to defaults"),
    ("get_backend_info", "get_backend_info() -> dict", BACKEND_INFO_DOC),
]

METHOD_SIGNATURES = [
    ("__init__", "__init__(self, path: str, mode: str = 'rb') -> None\n"
                 "__init__(self, fd: int, mode: str = 'rb', owns_fd: bool = False) -> None"),
    ("read", "read(self, size: int = -1) -> object"),
    ("read_at", "read_at(self, offset: int, size: int = -1) -> object"),
    ("write", "write(self, arg: object, /) -> object"),
    ("write_at", "write_at(self, offset: int, data: object) -> object"),
    ("seek", "seek(self, offset: int, whence: int = 0) -> object"),
    ("flush", "flush(self) -> object"),
    ("close", "close(self) -> object"),
    ("tell", "tell(self) -> object"),
    ("truncate", "truncate(self, size: int) -> object"),
    ("readinto", "readinto(self, buf: object) -> object"),
    ("fileno", "fileno(self) -> int"),
    ("_close_impl", "_close_impl(self) -> None"),
    ("pread", "pread(self, offset: int, size: int) -> object"),
    ("preadinto", "preadinto(self, offset: int, buf: object) -> object"),
    ("pwrite", "pwrite(self, offset: int, data: object) -> object"),
    ("fsync", "fsync(self) -> object"),
    ("datasync", "datasync(self) -> object"),
    ("close_error", "close_error(self) -> int"),
    ("_close_dropped", "_close_dropped(self) -> None"),
    ("_opened", "_opened(self) -> tuple[int, int, int, int]"),
]


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IntSub(int):
    pass


def child_json(code, **kwargs):
    """Runs `code` in a child that prints one JSON line last; returns it decoded."""
    proc = run_python(code, **kwargs)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1]), proc


# --- the module object ----------------------------------------------------------

def test_public_surface():
    assert sorted(n for n in dir(_corvane) if not n.startswith("_")) == PUBLIC_NAMES
    for name in MODULE_FUNCTIONS:
        assert callable(getattr(_corvane, name)), name


def test_importing_twice_gives_the_same_module():
    again = importlib.import_module("_corvane")
    import _corvane as third
    assert again is _corvane is third is sys.modules["_corvane"]


def test_init_function_returns_the_same_definition_each_call():
    out, _ = child_json(textwrap.dedent("""
        import ctypes, json, _corvane
        init = ctypes.PyDLL(_corvane.__file__).PyInit__corvane
        init.restype = ctypes.c_void_p
        first, second = init(), init()
        print(json.dumps([first is not None and first != 0, first == second]))
    """), timeout=30)
    assert out == [True, True]


SURFACE_PROBE = textwrap.dedent("""
    def surface(mod):
        return {
            "names": sorted(n for n in dir(mod) if not n.startswith("_")),
            "doc": mod.__doc__,
            "init_doc": mod.AsyncFile.__init__.__doc__ if hasattr(mod, "AsyncFile") else None,
            "read_doc": mod.AsyncFile.read.__doc__ if hasattr(mod, "AsyncFile") else None,
        }
""")


def test_reload_keeps_a_working_module():
    out, _ = child_json(SURFACE_PROBE + textwrap.dedent("""
        import importlib, json, os, _corvane
        before = surface(_corvane)
        again = importlib.reload(_corvane)
        f = again.AsyncFile(os.devnull)
        f._close_impl()
        print(json.dumps({"same": again is _corvane, "before": before,
                          "after": surface(again),
                          "config": again.get_config()["buffer_size"]}))
    """), timeout=30)
    assert out["same"]
    assert out["after"] == out["before"]
    assert out["after"]["names"] == PUBLIC_NAMES
    assert out["config"] == 65536


@pytest.fixture(scope="module")
def fresh_reimport():
    """Imports _corvane, drops it from sys.modules and imports it again."""
    out, _ = child_json(SURFACE_PROBE + textwrap.dedent("""
        import importlib, json, os, sys
        import _corvane as first
        before = surface(first)
        del sys.modules["_corvane"]
        second = importlib.import_module("_corvane")
        usable = False
        if hasattr(second, "AsyncFile"):
            f = second.AsyncFile(os.devnull)
            usable = f.fileno() >= 0
            f._close_impl()
        print(json.dumps({"distinct": second is not first, "before": before,
                          "second": surface(second), "first_after": surface(first),
                          "usable": usable,
                          "config": second.get_config()["buffer_size"]}))
    """), timeout=30)
    return out


def test_fresh_import_gets_a_complete_module(fresh_reimport):
    second = fresh_reimport["second"]
    assert second["names"] == PUBLIC_NAMES
    assert second["doc"] == "Cross-platform async file I/O module"
    assert fresh_reimport["usable"]
    assert fresh_reimport["config"] == 65536


def test_fresh_import_leaves_first_class_bindings_alone(fresh_reimport):
    # The first module's class keeps exactly its two constructors and one
    # overload per method; a second import must not register them again.
    assert fresh_reimport["first_after"] == fresh_reimport["before"]


# --- docstrings and signature texts -------------------------------------------

# What help() shows is part of the module's contract, so the texts are
# checked exactly. A function's text is its signature, a blank line and its
# docstring; methods and the class carry no docstring of their own, so a
# method's text is its signature alone.
DOC_TEXTS = [
    ("module", _corvane, "Cross-platform async file I/O module"),
    ("AsyncFile", _corvane.AsyncFile, None),
    *[(name, getattr(_corvane, name), f"{signature}\n\n{doc}")
      for name, signature, doc in FUNCTION_DOCS],
    *[(f"AsyncFile.{name}", getattr(_corvane.AsyncFile, name), signature)
      for name, signature in METHOD_SIGNATURES],
]


@pytest.mark.parametrize("obj, text", [d[1:] for d in DOC_TEXTS], ids=[d[0] for d in DOC_TEXTS])
def test_documentation_text(obj, text):
    assert obj.__doc__ == text


# --- AsyncFile constructor conversions --------------------------------------------

@pytest.fixture
def text_file(tmp_path):
    p = tmp_path / "t.txt"
    p.write_bytes(b"hello world")
    return p


@pytest.fixture
def raw_fd(text_file):
    fd = os.open(text_file, os.O_RDONLY)
    yield fd
    try:
        os.close(fd)
    except OSError:
        pass


def fd_is_open(fd):
    try:
        os.fstat(fd)
        return True
    except OSError:
        return False


@pytest.mark.parametrize("make_args", [
    lambda p, fd: (pathlib.Path(p),),
    lambda p, fd: (os.fsencode(p),),
    lambda p, fd: (str(p), "r", True),
    lambda p, fd: (str(p), b"rb"),
    lambda p, fd: ("\udcff",),
    lambda p, fd: (fd, "rb", 1),
    lambda p, fd: (fd, "rb", None),
    lambda p, fd: (float(fd),),
    lambda p, fd: (2**31,),
], ids=["pathlib", "bytes-path", "path-with-owns_fd", "bytes-mode", "unencodable",
        "owns_fd-int", "owns_fd-None", "float-fd", "fd-beyond-int32"])
def test_constructor_rejects(text_file, raw_fd, make_args):
    with pytest.raises(TypeError):
        _corvane.AsyncFile(*make_args(str(text_file), raw_fd))
    assert fd_is_open(raw_fd)


@pytest.mark.parametrize("kwargs, closes_fd", [
    ({}, False),
    ({"mode": "rb"}, False),
    ({"owns_fd": False}, False),
    ({"owns_fd": True}, True),
])
def test_descriptor_form(raw_fd, kwargs, closes_fd):
    f = _corvane.AsyncFile(raw_fd, **kwargs)
    assert f.fileno() == raw_fd
    assert f._close_impl() is None
    assert fd_is_open(raw_fd) is not closes_fd
    assert f.fileno() == (-1 if closes_fd else raw_fd)


def test_keyword_constructors(text_file, raw_fd):
    by_path = _corvane.AsyncFile(path=str(text_file), mode="rb")
    by_fd = _corvane.AsyncFile(fd=raw_fd, mode="rb", owns_fd=False)
    assert by_path.fileno() >= 0 and by_path.fileno() != raw_fd
    assert by_fd.fileno() == raw_fd
    by_path._close_impl()
    by_fd._close_impl()
    assert fd_is_open(raw_fd)


# --- method argument checks, inside a running loop ---------------------------------

CALL_TIME_ERRORS = [
    ("read-float", lambda f: f.read(2.0), TypeError, None),
    ("read-str", lambda f: f.read("1"), TypeError, None),
    ("read_at-float-size", lambda f: f.read_at(0, 1.0), TypeError, None),
    ("write-keyword", lambda f: f.write(data=b"x"), TypeError, None),
    ("write-str", lambda f: f.write("x"), TypeError, None),
    ("write_at-negative", lambda f: f.write_at(-1, b"x"), ValueError,
     "offset must be non-negative"),
    # the offset is tested before the data is asked for a buffer
    ("write_at-negative-str", lambda f: f.write_at(-1, "str"), ValueError,
     "offset must be non-negative"),
    ("write_at-str", lambda f: f.write_at(0, "str"), TypeError, None),
    ("write_at-int-data", lambda f: f.write_at(0, 5), TypeError, None),
    ("write_at-overflow", lambda f: f.write_at(INT64_MAX, b"x"), OverflowError,
     "offset + buffer size exceeds INT64_MAX"),
    ("write_at-overflow-by-length", lambda f: f.write_at(INT64_MAX - 9, b"0123456789"),
     OverflowError, "offset + buffer size exceeds INT64_MAX"),
    ("write_at-offset-beyond-int64", lambda f: f.write_at(2**63, b"x"), TypeError, None),
]


@pytest.mark.parametrize("call, exc_type, message",
                         [c[1:] for c in CALL_TIME_ERRORS], ids=[c[0] for c in CALL_TIME_ERRORS])
def test_call_time_errors(arun, text_file, call, exc_type, message):
    async def main():
        f = _corvane.AsyncFile(str(text_file), "r+")
        try:
            with pytest.raises(Exception) as exc:
                call(f)
            # Nothing was reserved or written by the refused call.
            return exc, await f.read(), await f.tell()
        finally:
            await f.close()

    exc, rest, pos = arun(main())
    assert exc.type is exc_type
    if message is not None:
        assert str(exc.value) == message
    assert rest == b"hello world"
    assert pos == len(b"hello world")
    assert text_file.read_bytes() == b"hello world"


def test_write_at_accepts_keywords(arun, text_file):
    async def main():
        f = _corvane.AsyncFile(str(text_file), "r+")
        try:
            return await f.write_at(offset=0, data=b"J")
        finally:
            await f.close()

    assert arun(main()) == 1
    assert text_file.read_bytes() == b"Jello world"


def test_write_at_largest_offset_passes_binding(arun, text_file):
    async def main():
        f = _corvane.AsyncFile(str(text_file), "r+")
        try:
            fut = f.write_at(INT64_MAX - 1, b"x")
            assert asyncio.isfuture(fut)
            try:
                return await fut
            except (OSError, ValueError) as e:   # the kernel may refuse such an offset
                return e
        finally:
            await f.close()

    outcome = arun(main())
    assert outcome == 1 or isinstance(outcome, (OSError, ValueError))


@pytest.mark.parametrize("size, expected", [
    (True, b"h"),
    (False, b""),
    (IntSub(3), b"hel"),
    (Index(2), b"he"),
])
def test_read_size_conversions(arun, text_file, size, expected):
    async def main():
        f = _corvane.AsyncFile(str(text_file), "r+")
        try:
            return await f.read(size), await f.tell()
        finally:
            await f.close()

    assert arun(main()) == (expected, len(expected))


# --- start-up without a usable asyncio ---------------------------------------------

WARNING_PREFIX = "Warning: Failed to cache globals: "

BROKEN_CACHE_CHILD = """
import json, os, sys
{setup}
import _corvane
print("imported", flush=True)

def attempt(fn):
    try:
        fn()
        return "no error"
    except Exception as e:
        return type(e).__name__

def probes():
    f = _corvane.AsyncFile(os.devnull)
    try:
        return {{
            "debug_batcher_outstanding": attempt(_corvane.debug_batcher_outstanding),
            "open_async": attempt(lambda: _corvane.open_async(os.devnull)),
            "read": attempt(lambda: f.read(1)),
            "write_at": attempt(lambda: f.write_at(0, b"")),
        }}
    finally:
        f._close_impl()

{run}
result["config_ok"] = _corvane.get_config()["buffer_size"] == 65536
result["doc"] = _corvane.__doc__
print(json.dumps(result))
"""

BROKEN_CACHE_CASES = {
    "asyncio-unimportable": (
        "sys.modules['asyncio'] = None",
        "result = probes()",
    ),
    "get_running_loop-missing": (
        "import asyncio\ndel asyncio.get_running_loop",
        "async def main():\n    return probes()\nresult = asyncio.run(main())",
    ),
}


@pytest.mark.parametrize("case", sorted(BROKEN_CACHE_CASES))
def test_import_survives_unusable_asyncio(case):
    setup, run = BROKEN_CACHE_CASES[case]
    out, proc = child_json(BROKEN_CACHE_CHILD.format(setup=setup, run=run), timeout=60)
    lines = proc.stdout.splitlines()
    warnings = [line for line in lines if line.startswith(WARNING_PREFIX)]
    assert len(warnings) == 1, proc.stdout
    assert lines[0] == warnings[0]               # printed while importing
    assert len(warnings[0]) > len(WARNING_PREFIX)
    assert lines[1] == "imported"
    assert out == {
        "debug_batcher_outstanding": "RuntimeError",
        "open_async": "RuntimeError",
        "read": "RuntimeError",
        "write_at": "RuntimeError",
        "config_ok": True,
        "doc": "Cross-platform async file I/O module",
    }


def test_normal_import_prints_nothing():
    proc = run_python("import _corvane", timeout=30)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == ""
