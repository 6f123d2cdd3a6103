# Files are left open on purpose where finalizers are under test.
# ruff: noqa: SIM115
"""corvane.tempfile against the built-in tempfile: names, modes, contents,
permission bits, clean-up on exit, on close and on error, and the errors
themselves, on both engines and both loops."""
import asyncio
import errno
import gc
import json
import os
import pathlib
import re
import shutil
import stat
import sys
import tempfile
import threading
import warnings

import pytest

import _corvane
import corvane
import corvane.tempfile as ctempfile

NAME = re.compile(r"[a-z0-9_]{8}")
PY312 = sys.version_info >= (3, 12)


def random_part(path, prefix, suffix):
    base = os.path.basename(os.fsdecode(path))
    prefix, suffix = os.fsdecode(prefix), os.fsdecode(suffix)
    assert base.startswith(prefix) and base.endswith(suffix)
    return base[len(prefix):len(base) - len(suffix)]


def shape(path, prefix, suffix):
    """What two calls with the same arguments share: type, directory,
    absoluteness, and a random part of the built-in's form."""
    assert NAME.fullmatch(random_part(path, prefix, suffix))
    return type(path), os.path.dirname(path), os.path.isabs(path)


# (prefix, suffix, dir) as given; "TMP" stands for the test's directory.
NAMING = [
    (None, None, "TMP"),
    ("pre_", ".suf", "TMP"),
    (b"pre_", b".suf", "TMPb"),
    (None, ".x", "TMPpath"),
    ("", "", "TMP"),
    ("p", None, None),
]


def naming_args(tmp_path, prefix, suffix, dir):
    dirs = {"TMP": str(tmp_path), "TMPb": os.fsencode(tmp_path), "TMPpath": tmp_path, None: None}
    return prefix, suffix, dirs[dir]


def expected_affixes(prefix, suffix, kind):
    if prefix is None:
        prefix = "tmp"
    if suffix is None:
        suffix = ""
    return (os.fsencode(prefix), os.fsencode(suffix)) if kind is bytes else (prefix, suffix)


@pytest.mark.parametrize("prefix, suffix, dir", NAMING, ids=repr)
def test_mkstemp_and_mkdtemp_name_like_builtin(engine, arun, tmp_path, prefix, suffix, dir):
    prefix, suffix, dir = naming_args(tmp_path, prefix, suffix, dir)

    async def main():
        return await ctempfile.mkstemp(suffix, prefix, dir), await ctempfile.mkdtemp(
            suffix, prefix, dir)

    (fd, path), dpath = arun(main())
    ref_fd, ref_path = tempfile.mkstemp(suffix, prefix, dir)
    ref_dpath = tempfile.mkdtemp(suffix, prefix, dir)
    try:
        pre, suf = expected_affixes(prefix, suffix, type(ref_path))
        assert shape(path, pre, suf) == shape(ref_path, pre, suf)
        assert shape(dpath, pre, suf) == shape(ref_dpath, pre, suf)
        assert stat.S_IMODE(os.fstat(fd).st_mode) == stat.S_IMODE(os.fstat(ref_fd).st_mode)
        assert os.get_inheritable(fd) == os.get_inheritable(ref_fd)
        assert os.fstat(fd).st_ino == os.stat(path).st_ino
        assert stat.S_IMODE(os.stat(dpath).st_mode) == stat.S_IMODE(os.stat(ref_dpath).st_mode)
        # The descriptor is open for reading and writing.
        os.write(fd, b"abc")
        assert os.pread(fd, 3, 0) == b"abc"
    finally:
        for f in (fd, ref_fd):
            os.close(f)
        for p in (path, ref_path):
            os.unlink(p)
        for p in (dpath, ref_dpath):
            os.rmdir(p)


@pytest.mark.parametrize("prefix, suffix, dir", NAMING, ids=repr)
def test_named_temporary_file_names_like_builtin(engine, arun, tmp_path, prefix, suffix, dir):
    prefix, suffix, dir = naming_args(tmp_path, prefix, suffix, dir)

    async def main():
        async with ctempfile.NamedTemporaryFile(suffix=suffix, prefix=prefix, dir=dir) as f:
            return f.name, stat.S_IMODE(os.stat(f.name).st_mode)

    name, bits = arun(main())
    with tempfile.NamedTemporaryFile(suffix=suffix, prefix=prefix, dir=dir) as ref:
        pre, suf = expected_affixes(prefix, suffix, type(ref.name))
        assert shape(name, pre, suf) == shape(ref.name, pre, suf)
        assert bits == stat.S_IMODE(os.stat(ref.name).st_mode)
    assert not os.path.exists(name)


# Modes and what the file object shows for them. Each case writes, seeks
# back and reads where the mode allows it.
MODES = [
    {},
    {"mode": "wb"},
    {"mode": "w+"},
    {"mode": "r+"},
    {"mode": "rb+"},
    {"mode": "a+"},
    {"mode": "ab"},
    {"mode": "x+b"},
    {"mode": "r"},
    {"mode": "w+b", "buffering": 0},
    {"mode": "w+", "encoding": "utf-16", "newline": "\r\n"},
    {"mode": "w+", "encoding": "ascii", "errors": "replace"},
]


def exercise_sync(f, text):
    out = {"mode": f.mode, "readable": f.readable(), "writable": f.writable(),
           "seekable": f.seekable()}
    if f.writable():
        out["written"] = f.write("héllo\nwörld\n" if text else b"hello\nworld\n")
        out["tell"] = f.tell()
        f.seek(0)
    if f.readable():
        out["read"] = f.read()
    return out


async def exercise_async(f, text):
    out = {"mode": f.mode, "readable": f.readable(), "writable": f.writable(),
           "seekable": f.seekable()}
    if f.writable():
        out["written"] = await f.write("héllo\nwörld\n" if text else b"hello\nworld\n")
        out["tell"] = await f.tell()
        await f.seek(0)
    if f.readable():
        out["read"] = await f.read()
    return out


@pytest.mark.parametrize("named", [False, True], ids=["TemporaryFile", "NamedTemporaryFile"])
@pytest.mark.parametrize("kwargs", MODES, ids=repr)
def test_temporary_files_behave_like_builtin(engine, arun, tmp_path, named, kwargs):
    text = "b" not in kwargs.get("mode", "w+b")
    kwargs = dict(kwargs, dir=tmp_path)
    factory = ctempfile.NamedTemporaryFile if named else ctempfile.TemporaryFile

    async def main():
        async with factory(**kwargs) as f:
            result = await exercise_async(f, text)
            result["name"] = f.name
            result["kind"] = isinstance(f, corvane.AsyncTextIOWrapper)
            result["listing"] = os.listdir(tmp_path)
            if not named:
                result["links"] = os.fstat(f.fileno()).st_nlink
                result["name is fd"] = f.name == f.fileno()
        result["closed"] = f.closed
        return result

    result = arun(main())
    ref_factory = tempfile.NamedTemporaryFile if named else tempfile.TemporaryFile
    with ref_factory(**kwargs) as ref:
        expected = exercise_sync(ref, text)
        if not named:
            expected["links"] = os.fstat(ref.fileno()).st_nlink
            expected["name is fd"] = ref.name == ref.fileno()
    assert result.pop("kind") == text
    assert result.pop("closed") is True
    name, listing = result.pop("name"), result.pop("listing")
    assert result == expected
    if named:
        assert listing == [os.path.basename(name)]
    else:
        assert listing == []
    assert os.listdir(tmp_path) == []


# Arguments refused: the same exception and message, and nothing created.
REFUSED = [
    ({"mode": "rw"}, "call"),
    ({"mode": "wb", "encoding": "utf-8"}, "call"),
    ({"buffering": "1"}, "call"),
    ({"mode": "w+", "buffering": 0}, "open"),
    ({"mode": "w+", "encoding": "bogus-codec"}, "open"),
    ({"mode": "w+", "newline": "x"}, "open"),
    ({"prefix": b"x", "suffix": "y"}, "call"),
    ({"dir": "MISSING"}, "open"),
]


@pytest.mark.parametrize("named", [False, True], ids=["TemporaryFile", "NamedTemporaryFile"])
@pytest.mark.parametrize("kwargs, when", REFUSED, ids=repr)
def test_refused_arguments_like_builtin(engine, arun, tmp_path, named, kwargs, when):
    kwargs = dict(kwargs)
    kwargs["dir"] = tmp_path / "missing" if kwargs.get("dir") == "MISSING" else tmp_path
    if isinstance(kwargs.get("prefix"), bytes):
        kwargs["dir"] = None
    ref_factory = tempfile.NamedTemporaryFile if named else tempfile.TemporaryFile
    with pytest.raises(Exception) as ref_info:
        ref_factory(**kwargs).close()
    factory = ctempfile.NamedTemporaryFile if named else ctempfile.TemporaryFile
    if when == "call":
        with pytest.raises(type(ref_info.value)) as info:
            factory(**kwargs)
    else:
        async def main():
            async with factory(**kwargs):
                pass

        with pytest.raises(type(ref_info.value)) as info:
            arun(main())
    if isinstance(ref_info.value, FileNotFoundError):
        # Both name a fresh candidate in the missing directory.
        assert info.value.errno == ref_info.value.errno
        assert os.path.dirname(info.value.filename) == os.path.dirname(ref_info.value.filename)
    else:
        assert str(info.value) == str(ref_info.value)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("how", ["exit", "close", "error", "delete=False"])
def test_named_file_removed_like_builtin(engine, arun, tmp_path, how):
    """When the path goes, for each way of ending: the built-in decides."""
    def outcome_sync():
        kwargs = {"delete": False} if how == "delete=False" else {}
        f = tempfile.NamedTemporaryFile(dir=tmp_path, **kwargs)
        name = f.name
        seen = []
        try:
            with f:
                f.write(b"data")
                if how == "close":
                    f.close()
                    seen.append(os.path.exists(name))
                if how == "error":
                    raise KeyError("inside")
        except KeyError:
            seen.append("raised")
        seen.append(os.path.exists(name))
        if os.path.exists(name):
            os.unlink(name)
        return seen

    async def outcome_async():
        kwargs = {"delete": False} if how == "delete=False" else {}
        ctx = ctempfile.NamedTemporaryFile(dir=tmp_path, **kwargs)
        seen = []
        name = None
        try:
            async with ctx as f:
                name = f.name
                await f.write(b"data")
                if how == "close":
                    await f.close()
                    seen.append(os.path.exists(name))
                if how == "error":
                    raise KeyError("inside")
        except KeyError:
            seen.append("raised")
        seen.append(os.path.exists(name))
        if os.path.exists(name):
            os.unlink(name)
        return seen

    assert arun(outcome_async()) == outcome_sync()


def test_dropped_named_file_is_removed_like_builtin(engine, arun, tmp_path):
    def sync():
        f = tempfile.NamedTemporaryFile(dir=tmp_path)
        f.write(b"data")
        name = f.name
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ResourceWarning)
            del f
            gc.collect()
        return os.path.exists(name)

    async def main():
        f = await ctempfile.NamedTemporaryFile(dir=tmp_path)
        await f.write(b"data")
        name = f.name
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ResourceWarning)
            del f
            gc.collect()
        return os.path.exists(name)

    assert arun(main()) == sync()


def test_named_file_removed_by_caller_like_builtin(engine, arun, tmp_path):
    """The path is gone before the block ends: this Python's built-in
    decides whether that is an error."""
    try:
        with tempfile.NamedTemporaryFile(dir=tmp_path) as ref:
            os.unlink(ref.name)
        expected = None
    except FileNotFoundError as exc:
        expected = exc

    async def main():
        async with ctempfile.NamedTemporaryFile(dir=tmp_path) as f:
            os.unlink(f.name)

    if expected is None:
        arun(main())
    else:
        with pytest.raises(FileNotFoundError) as info:
            arun(main())
        assert info.value.filename == info.value.filename
        assert info.value.errno == expected.errno


@pytest.mark.skipif(not PY312, reason="delete_on_close is Python 3.12's")
@pytest.mark.parametrize("delete", [True, False])
@pytest.mark.parametrize("delete_on_close", [True, False])
def test_delete_on_close_like_builtin(engine, arun, tmp_path, delete, delete_on_close):
    def sync():
        with tempfile.NamedTemporaryFile(dir=tmp_path, delete=delete,
                                         delete_on_close=delete_on_close) as f:
            f.close()
            after_close = os.path.exists(f.name)
        return after_close, os.path.exists(f.name), f.name

    async def main():
        async with ctempfile.NamedTemporaryFile(dir=tmp_path, delete=delete,
                                                delete_on_close=delete_on_close) as f:
            await f.close()
            after_close = os.path.exists(f.name)
        return after_close, os.path.exists(f.name), f.name

    *expected, ref_name = sync()
    *got, name = arun(main())
    assert got == expected
    for p in (name, ref_name):
        if os.path.exists(p):
            os.unlink(p)


@pytest.mark.skipif(PY312, reason="Python 3.11's wrapper shows delete")
def test_named_file_shows_delete_like_builtin(arun, tmp_path):
    async def main():
        async with ctempfile.NamedTemporaryFile(dir=tmp_path, delete=False) as f:
            return f.delete, f.name

    delete, name = arun(main())
    with tempfile.NamedTemporaryFile(dir=tmp_path, delete=False) as ref:
        assert delete == ref.delete
    os.unlink(name)
    os.unlink(ref.name)


def test_awaited_temporary_file_is_closed_by_caller(engine, arun, tmp_path):
    async def main():
        f = await ctempfile.NamedTemporaryFile("w+", dir=tmp_path)
        await f.write("x")
        assert os.listdir(tmp_path) == [os.path.basename(f.name)]
        await f.close()
        return os.listdir(tmp_path)

    assert arun(main()) == []


# -- spooled files -------------------------------------------------------------

SPOOL_SCRIPT = [
    ("write", "abc"), ("tell",), ("state",), ("write", "defgh\r\nij"), ("state",),
    ("seek", 2), ("read", 3), ("write", "Z"), ("seek", 0), ("readline",), ("read",),
    ("truncate", 4), ("seek", 0), ("read",), ("newlines",),
]


def spool_value(value, binary):
    return value.encode() if binary and isinstance(value, str) else value


@pytest.mark.parametrize("mode", ["w+b", "w+"])
@pytest.mark.parametrize("max_size", [0, 5, 100])
def test_spooled_file_like_builtin(engine, arun, tmp_path, mode, max_size):
    binary = "b" in mode
    kwargs = {"max_size": max_size, "mode": mode, "dir": tmp_path}
    if not binary:
        kwargs["encoding"] = "utf-8"

    def sync():
        out = []
        with tempfile.SpooledTemporaryFile(**kwargs) as f:
            for name, *args in SPOOL_SCRIPT:
                if name == "state":
                    out.append((f._rolled, f.mode, f.name is None, f.closed))
                elif name == "newlines":
                    out.append(f.newlines if not binary else None)
                else:
                    out.append(getattr(f, name)(*(spool_value(a, binary) for a in args)))
        out.append(f.closed)
        return out

    async def main():
        out = []
        async with ctempfile.SpooledTemporaryFile(**kwargs) as f:
            for name, *args in SPOOL_SCRIPT:
                if name == "state":
                    out.append((f._rolled, f.mode, f.name is None, f.closed))
                elif name == "newlines":
                    out.append(f.newlines if not binary else None)
                else:
                    out.append(await getattr(f, name)(*(spool_value(a, binary) for a in args)))
        out.append(f.closed)
        return out

    assert arun(main()) == sync()
    assert os.listdir(tmp_path) == []


def test_spooled_file_rolls_over_for_its_descriptor(engine, arun, tmp_path):
    async def main():
        async with ctempfile.SpooledTemporaryFile(mode="w+", dir=tmp_path,
                                                  encoding="utf-16") as f:
            await f.write("héllo")
            pos = await f.tell()
            fd = await f.fileno()
            on_disk = os.pread(fd, 100, 0)
            await f.write("!")
            await f.seek(0)
            return pos, await f.tell(), on_disk, await f.read(), f.name == fd

    with tempfile.SpooledTemporaryFile(mode="w+", dir=tmp_path, encoding="utf-16") as ref:
        ref.write("héllo")
        pos = ref.tell()
        fd = ref.fileno()
        expected = (pos, 0, os.pread(fd, 100, 0))
        ref.write("!")
        ref.seek(0)
        expected += (ref.read(), ref.name == fd)
    assert arun(main()) == expected


def test_spooled_file_refuses_entry_once_closed(arun):
    async def main():
        f = ctempfile.SpooledTemporaryFile()
        await f.close()
        async with f:
            pass

    ref = tempfile.SpooledTemporaryFile()
    ref.close()
    with pytest.raises(ValueError) as ref_info:
        ref.__enter__()
    with pytest.raises(ValueError) as info:
        arun(main())
    assert str(info.value) == str(ref_info.value)


# -- temporary directories -----------------------------------------------------

def build_tree(root):
    """Files, nested directories, read-only ones, and a symbolic link to a
    directory outside the tree that must survive."""
    root = pathlib.Path(os.fsdecode(root))
    (root / "a" / "b" / "c").mkdir(parents=True)
    (root / "a" / "b" / "c" / "f.txt").write_text("x")
    (root / "a" / "g.bin").write_bytes(b"y")
    (root / "ro").mkdir()
    (root / "ro" / "kept").write_text("z")
    (root / "ro").chmod(0o500)
    (root / "a" / "b").chmod(0o500)
    (root / "noaccess").mkdir()
    (root / "noaccess" / "h").write_text("w")
    (root / "noaccess").chmod(0)
    outside = root.parent / (root.name + "-outside")
    outside.mkdir()
    (outside / "precious").write_text("keep me")
    (root / "link").symlink_to(outside, target_is_directory=True)
    return outside


@pytest.mark.parametrize("prefix, suffix, dir", NAMING, ids=repr)
def test_temporary_directory_like_builtin(engine, arun, tmp_path, prefix, suffix, dir):
    prefix, suffix, dir = naming_args(tmp_path, prefix, suffix, dir)

    async def main():
        async with ctempfile.TemporaryDirectory(suffix, prefix, dir) as d:
            outside = build_tree(d)
            mode = stat.S_IMODE(os.stat(d).st_mode)
        return d, mode, outside

    d, mode, outside = arun(main())
    with tempfile.TemporaryDirectory(suffix, prefix, dir) as ref:
        ref_outside = build_tree(ref)
        ref_mode = stat.S_IMODE(os.stat(ref).st_mode)
    pre, suf = expected_affixes(prefix, suffix, type(ref))
    assert shape(d, pre, suf) == shape(ref, pre, suf)
    assert mode == ref_mode
    assert not os.path.exists(d) and not os.path.exists(ref)
    for o in (outside, ref_outside):
        assert (o / "precious").read_text() == "keep me"


def test_temporary_directory_removed_on_error_and_by_cleanup(engine, arun, tmp_path):
    async def main():
        with pytest.raises(KeyError):
            async with ctempfile.TemporaryDirectory(dir=tmp_path) as d:
                build_tree(d)
                raise KeyError(d)
        gone_on_error = not os.path.exists(d)
        td = await ctempfile.TemporaryDirectory(dir=tmp_path)
        build_tree(td.name)
        await td.cleanup()
        await td.cleanup()  # again: nothing left to do
        return gone_on_error, os.path.exists(td.name), repr(td).startswith("<TemporaryDirectory")

    assert arun(main()) == (True, False, True)


# Permission bits do not stop root: these run in a child process that gives
# up root first.
UNPRIVILEGED_CHILD = r"""
import asyncio, inspect, json, os, pathlib, sys, tempfile, uvloop
import corvane.tempfile as ct

if os.geteuid() == 0:  # everything is imported: give up root
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)
LOOPS = {"asyncio": asyncio.new_event_loop, "uvloop": uvloop.new_event_loop}
scenario, loop_kind, ignore = sys.argv[1], sys.argv[2], sys.argv[3] == "True"
BUILD_TREE

def prepare(d):
    if scenario == "tree":
        build_tree(d)
    else:  # the directory cannot go: its parent is read-only
        (pathlib.Path(d) / "f").write_text("x")
        os.chmod(os.path.dirname(d), 0o500)

def outcome(exc, d, parent):
    left = os.listdir(d) if os.path.exists(d) else None
    os.chmod(parent, 0o700)
    return [type(exc).__name__ if exc else None, getattr(exc, "errno", None), left]

def sync(parent):
    try:
        with tempfile.TemporaryDirectory(dir=parent, ignore_cleanup_errors=ignore) as d:
            prepare(d)
    except OSError as exc:
        return outcome(exc, d, parent)
    return outcome(None, d, parent)

async def main(parent):
    try:
        async with ct.TemporaryDirectory(dir=parent, ignore_cleanup_errors=ignore) as d:
            prepare(d)
    except OSError as exc:
        return outcome(exc, d, parent)
    return outcome(None, d, parent)

root = tempfile.mkdtemp()
a, b = os.path.join(root, "a"), os.path.join(root, "b")
os.mkdir(a)
os.mkdir(b)
with asyncio.Runner(loop_factory=LOOPS[loop_kind]) as runner:
    got = runner.run(asyncio.wait_for(main(a), 30))
# A directory stuck under a read-only parent sends this Python's built-in
# into endless recursion (RecursionError) on some versions: no oracle there.
print(json.dumps([got, sync(b) if scenario == "tree" else None]))
"""


@pytest.mark.parametrize("scenario, ignore", [("tree", False), ("stuck", False),
                                              ("stuck", True)])
def test_unprivileged_cleanup_like_builtin(engine, loop_kind, scenario, ignore):
    import inspect
    import subprocess

    from conftest import ENGINES
    code = (f"import _corvane\n_corvane._force_engine({ENGINES[engine]!r})\n"
            + UNPRIVILEGED_CHILD.replace("BUILD_TREE", inspect.getsource(build_tree)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        os.path.abspath(p) for p in sys.path if p and os.path.isdir(p)))
    run = subprocess.run([sys.executable, "-c", code, scenario, loop_kind, str(ignore)],
                         capture_output=True, text=True, timeout=60, env=env, check=False)
    assert run.returncode == 0, run.stderr
    got, expected = json.loads(run.stdout)
    if scenario == "tree":
        assert got == expected == [None, None, None]
    else:
        # What could go went; the directory itself stays, and the error is
        # reported unless ignored.
        assert got == ([None, None, []] if ignore else ["PermissionError", errno.EACCES, []])


def test_dropped_temporary_directory_is_removed_with_a_warning(arun, tmp_path):
    async def main():
        td = await ctempfile.TemporaryDirectory(dir=tmp_path)
        return td

    refs = [arun(main())]
    name = refs[0].name
    with pytest.warns(ResourceWarning, match="Implicitly cleaning up"):
        refs.clear()  # the last reference: the finalizer runs
    assert not os.path.exists(name)


def test_temporary_directory_delete_argument_like_builtin(arun, tmp_path):
    try:
        tempfile.TemporaryDirectory(dir=tmp_path, delete=False).cleanup()
    except TypeError as exc:
        with pytest.raises(TypeError) as info:
            ctempfile.TemporaryDirectory(dir=tmp_path, delete=False)
        assert str(info.value) == str(exc)
        return

    async def main():
        async with ctempfile.TemporaryDirectory(dir=tmp_path, delete=False) as d:
            pass
        return d

    d = arun(main())
    assert os.path.isdir(d)
    os.rmdir(d)


def test_bytes_and_str_mix_refused_like_builtin(arun):
    for call in ("mkstemp", "mkdtemp"):
        with pytest.raises(TypeError) as ref_info:
            getattr(tempfile, call)("a", b"b")
        with pytest.raises(TypeError) as info:
            arun(getattr(ctempfile, call)("a", b"b"))
        assert str(info.value) == str(ref_info.value)
    with pytest.raises(TypeError) as ref_info:
        tempfile.TemporaryDirectory("a", b"b")
    with pytest.raises(TypeError) as info:
        ctempfile.TemporaryDirectory("a", b"b")
    assert str(info.value) == str(ref_info.value)


# -- nothing is left behind by a cancelled creation ----------------------------

@pytest.mark.parametrize("call", ["mkstemp", "mkdtemp", "NamedTemporaryFile"])
@pytest.mark.parametrize("yields", [0, 1, 2, 3])
def test_cancelled_creation_leaves_nothing(engine, arun, tmp_path, monkeypatch, call, yields):
    """Cancelled after a few steps of the loop, wherever the creation then
    is: whatever it made is removed, by the undo it leaves to run once the
    engine reports the creation."""
    started = []  # the engine's futures: creations and their undos

    def recording(real):
        def record(*args):
            fut = real(*args)
            started.append(fut)
            return fut
        return record

    for name in ("open_file", "fs_mkdir", "fs_unlink"):
        monkeypatch.setattr(_corvane, name, recording(getattr(_corvane, name)))

    async def main():
        if call == "NamedTemporaryFile":
            async def make():
                async with ctempfile.NamedTemporaryFile(dir=tmp_path):
                    pass
            task = asyncio.ensure_future(make())
        else:
            task = asyncio.ensure_future(getattr(ctempfile, call)(dir=tmp_path))
        for _ in range(yields):
            await asyncio.sleep(0)
        task.cancel()
        try:
            result = await task
        except asyncio.CancelledError:
            result = None
        if call == "mkstemp" and result is not None:
            os.close(result[0])
            os.unlink(result[1])
        if call == "mkdtemp" and result is not None:
            os.rmdir(result)
        while True:
            pending = [f for f in started if not f.done()]
            if pending:
                await asyncio.wait(pending)
                continue
            # All done: their done callbacks (the undos) were queued as they
            # completed, ahead of this task's next step.
            count = len(started)
            await asyncio.sleep(0)
            if len(started) == count:
                return os.listdir(tmp_path)

    assert arun(main()) == []


def test_typed_use_runs(arun, tmp_path):
    import typing_usage
    arun(typing_usage.toolbox(str(tmp_path)))


def test_temporary_file_without_o_tmpfile(engine, arun, tmp_path, monkeypatch):
    """Where O_TMPFILE is refused: a named file, unlinked at once."""
    monkeypatch.setattr(ctempfile, "_tmpfile_works", False)

    async def main():
        async with ctempfile.TemporaryFile("w+b", dir=tmp_path) as f:
            await f.write(b"data")
            await f.seek(0)
            return (await f.read(), os.fstat(f.fileno()).st_nlink, f.name == f.fileno(),
                    os.listdir(tmp_path), stat.S_IMODE(os.fstat(f.fileno()).st_mode))

    assert arun(main()) == (b"data", 0, True, [], 0o600)


# Calls that touch the disk by path; none of them may run on the loop thread.
BLOCKING = [(os, "open"), (os, "mkdir"), (os, "unlink"), (os, "rmdir"), (os, "scandir"),
            (os, "listdir"), (os, "chmod"), (os, "stat"), (os, "lstat"), (shutil, "rmtree")]


def test_nothing_touches_the_disk_on_the_loop_thread(engine, arun, tmp_path, monkeypatch):
    loop_thread = threading.get_ident()

    def guard(module, name):
        real = getattr(module, name)

        def guarded(*args, **kwargs):
            if threading.get_ident() == loop_thread:
                raise AssertionError(f"{module.__name__}.{name} on the loop thread")
            return real(*args, **kwargs)
        monkeypatch.setattr(module, name, guarded)

    tempfile.gettempdir()  # the one step that may run on a worker

    async def use():
        async with ctempfile.TemporaryFile(dir=tmp_path) as f:
            await f.write(b"x")
        async with ctempfile.NamedTemporaryFile("w+", dir=tmp_path) as f:
            await f.write("x")
        async with ctempfile.SpooledTemporaryFile(1, dir=tmp_path) as f:
            await f.write(b"rolled over")
        fd, path = await ctempfile.mkstemp(dir=tmp_path)
        async with ctempfile.TemporaryDirectory(dir=tmp_path) as d:
            await corvane.os.makedirs(os.path.join(d, "a", "b"))
            async with corvane.open(os.path.join(d, "a", "f"), "w") as g:
                await g.write("x")
        await corvane.os.unlink(path)
        os.close(fd)
        return await corvane.os.listdir(tmp_path)

    async def main():
        for module, name in BLOCKING:
            guard(module, name)
        try:
            return await use()
        finally:
            monkeypatch.undo()  # before pytest reports, which uses them

    assert arun(main()) == []
