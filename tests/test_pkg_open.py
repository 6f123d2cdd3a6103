"""corvane.open: its argument checks and errors are the built-in open's, the
file it gives has the built-in's attributes, and what it creates has the
built-in's permission bits and close-on-exec flag."""
import errno
import os
import pathlib
import stat
import sys
import warnings

import pytest
from conftest import run_python

import corvane


def builtin_outcome(*args, **kwargs):
    """The exception the built-in open raises for these arguments, or None
    (a file it opened is closed)."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            f = open(*args, **kwargs)
    except Exception as exc:
        return exc
    f.close()
    return None


# Arguments rejected before anything is opened: corvane.open raises at call.
REFUSED_AT_CALL = [
    {"mode": "rw"},
    {"mode": "rbt"},
    {"mode": "rr"},
    {"mode": "b"},
    {"mode": ""},
    {"mode": "+"},
    {"mode": "r+b+"},
    {"mode": "U"},
    {"mode": "wx"},
    {"mode": 5},
    {"mode": "rb", "encoding": "utf-8"},
    {"mode": "rb", "errors": "strict"},
    {"mode": "rb", "newline": ""},
    {"buffering": "1"},
    {"buffering": 1.5},
    {"encoding": 5},
    {"errors": b"strict"},
    {"newline": 5},
    {"closefd": False},
    {"closefd": "x"},
]


@pytest.mark.parametrize("kwargs", REFUSED_AT_CALL, ids=repr)
def test_argument_checks_raise_at_call_like_open(data_file, kwargs):
    expected = builtin_outcome(data_file, **kwargs)
    assert expected is not None
    with pytest.raises(type(expected)) as info:
        corvane.open(data_file, **kwargs)
    assert str(info.value) == str(expected)


@pytest.mark.parametrize("file", [None, 3.5, [1], -1, 10**30, "a\0b", b"a\0b"], ids=repr)
def test_bad_file_arguments_like_open(file):
    expected = builtin_outcome(file)
    with pytest.raises(type(expected)) as info:
        corvane.open(file)
    assert str(info.value) == str(expected)


# Checks the built-in open makes after opening: the awaited open fails, the
# descriptor it opened is closed again.
REFUSED_AFTER_OPEN = [
    {"mode": "r", "buffering": 0},
    {"mode": "w", "buffering": 0},
    {"newline": "x"},
    {"encoding": "bogus-codec"},
    {"encoding": "hex"},
    {"mode": "a", "encoding": "rot13"},
]


@pytest.mark.parametrize("kwargs", REFUSED_AFTER_OPEN, ids=repr)
def test_checks_after_open_like_open(arun, data_file, kwargs):
    expected = builtin_outcome(data_file, **kwargs)
    assert expected is not None

    async def main():
        with pytest.raises(type(expected)) as info:
            await corvane.open(data_file, **kwargs)
        return info.value

    assert str(arun(main())) == str(expected)
    assert not open_descriptors_of(data_file)


def open_descriptors_of(path):
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == str(path):
                found.append(fd)
        except OSError:
            pass
    return found


def test_line_buffering_in_binary_mode_warns_like_open(arun, data_file):
    async def main():
        with pytest.warns(RuntimeWarning, match=r"line buffering \(buffering=1\) isn't "
                                                "supported in binary mode"):
            opening = corvane.open(data_file, "rb", buffering=1)
        async with opening as f:
            return type(f), await f.read(3)

    assert arun(main()) == (corvane.AsyncBufferedReader, bytes([0, 1, 2]))


@pytest.mark.parametrize("name, mode, expected", [
    ("missing/file", "r", FileNotFoundError),
    ("missing", "rb", FileNotFoundError),
    ("data.bin", "x", FileExistsError),
    ("data.bin/child", "w", NotADirectoryError),
    (".", "r", IsADirectoryError),   # opened by open(2), refused afterwards
    (".", "w", IsADirectoryError),   # refused by open(2)
])
@pytest.mark.parametrize("kind", [str, bytes, pathlib.Path])
def test_open_errors_are_pythons_with_filename(arun, data_file, name, mode, expected, kind):
    target = kind(os.fsencode(data_file.parent / name) if kind is bytes
                  else data_file.parent / name)
    builtin = builtin_outcome(target, mode)

    async def main():
        with pytest.raises(expected) as info:
            await corvane.open(target, mode)
        return info.value

    err = arun(main())
    assert type(builtin) is expected
    assert (err.errno, err.strerror, err.filename) == (builtin.errno, builtin.strerror,
                                                       builtin.filename)
    assert err.filename == os.fspath(target)
    assert "Failed to open file" not in str(err)


# The sanitizers test whether memory is readable through a pipe: with no
# descriptor left they take valid objects for invalid ones.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizers need free descriptors")
def test_too_many_open_files_is_pythons(tmp_path):
    # In a child: the descriptor limit is lowered until open fails.
    code = f"""
import asyncio, os, resource
import corvane
path = {str(tmp_path / "f")!r}
open(path, "w").close()
async def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (len(os.listdir("/proc/self/fd")) + 2, hard))
    files = []
    try:
        while True:
            files.append(await corvane.open(path))
    except OSError as err:
        print(type(err).__name__, err.errno, err.strerror, err.filename == path)
    for f in files:
        await f.close()
asyncio.run(main())
"""
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split(None, 2) == ["OSError", str(errno.EMFILE),
                                          "Too many open files True\n"]


@pytest.mark.parametrize("mode", ["w", "wb", "x", "a+", "ab"])
def test_new_files_get_0o666_minus_umask(arun, tmp_path, mode):
    path = tmp_path / "new"

    async def main():
        async with corvane.open(path, mode):
            pass

    old = os.umask(0o027)
    try:
        arun(main())
    finally:
        os.umask(old)
    assert stat.S_IMODE(path.stat().st_mode) == 0o640


@pytest.mark.parametrize("mode", ["r", "rb", "rb+", "w", "ab"])
def test_descriptors_are_not_inherited(arun, data_file, mode):
    async def main():
        async with corvane.open(data_file, mode) as f:
            return os.get_inheritable(f.fileno())

    assert arun(main()) is False


@pytest.mark.parametrize("mode, buffering, cls, file_mode", [
    ("r", -1, corvane.AsyncTextIOWrapper, "r"),
    ("rt+", -1, corvane.AsyncTextIOWrapper, "rt+"),
    ("w", 1, corvane.AsyncTextIOWrapper, "w"),
    ("rb", -1, corvane.AsyncBufferedReader, "rb"),
    ("wb", 64, corvane.AsyncBufferedWriter, "wb"),
    ("ab", -1, corvane.AsyncBufferedWriter, "ab"),
    ("w+b", -1, corvane.AsyncBufferedRandom, "rb+"),
    ("a+b", -1, corvane.AsyncBufferedRandom, "ab+"),
    ("rb", 0, corvane.AsyncFileIO, "rb"),
    ("xb+", 0, corvane.AsyncFileIO, "xb+"),
])
def test_attributes_match_open(arun, tmp_path, mode, buffering, cls, file_mode):
    path = tmp_path / "f"
    if "x" not in mode:
        path.write_bytes(b"abc\n")
    with open(path, mode, buffering=buffering) as f:
        builtin = (f.name, f.mode, f.readable(), f.writable(), f.seekable(),
                   getattr(f, "encoding", None), getattr(f, "line_buffering", None))
    if "x" in mode:
        path.unlink()

    async def main():
        f = await corvane.open(path, mode, buffering=buffering)
        assert type(f) is cls
        got = (f.name, f.mode, f.readable(), f.writable(), f.seekable(),
               getattr(f, "encoding", None), getattr(f, "line_buffering", None))
        assert not f.closed
        await f.close()
        assert f.closed
        return got

    assert arun(main()) == builtin


@pytest.mark.parametrize("mode", ["rb", "rb+", "rb0"])
def test_descriptor_is_used_and_kept_with_closefd_false(arun, data_file, mode):
    buffering = 0 if mode.endswith("0") else -1
    mode = mode.rstrip("0")
    # The built-in file leaves the descriptor's offset where its raw file
    # ended up: after the read-ahead, or rewound by a flush.
    fd = os.open(data_file, os.O_RDWR)
    os.lseek(fd, 10, os.SEEK_SET)
    with open(fd, mode, buffering=buffering, closefd=False) as f:
        expected_head = f.read(5)
    expected_offset = os.lseek(fd, 0, os.SEEK_CUR)
    os.lseek(fd, 10, os.SEEK_SET)

    async def main():
        f = await corvane.open(fd, mode, buffering=buffering, closefd=False)
        assert f.name == fd
        head = await f.read(5)
        await f.close()
        return head

    try:
        assert arun(main()) == expected_head
        assert os.lseek(fd, 0, os.SEEK_CUR) == expected_offset
    finally:
        os.close(fd)


def test_descriptor_is_closed_with_the_file_by_default(arun, data_file):
    fd = os.open(data_file, os.O_RDONLY)

    async def main():
        async with corvane.open(fd, "rb") as f:
            return await f.read(3)

    assert arun(main()) == bytes([0, 1, 2])
    with pytest.raises(OSError) as info:
        os.fstat(fd)
    assert info.value.errno == errno.EBADF


def test_bad_descriptor_is_pythons_error(arun):
    fd = 1000  # far above anything this process opens
    with pytest.raises(OSError):
        os.fstat(fd)
    expected = builtin_outcome(fd)

    async def main():
        with pytest.raises(OSError) as info:
            await corvane.open(fd)
        return info.value

    err = arun(main())
    assert (type(err), err.errno, str(err)) == (type(expected), errno.EBADF, str(expected))


def test_awaiting_and_async_with_both_open(arun, data_file):
    async def main():
        f = await corvane.open(data_file, "rb")
        first = await f.read(2)
        async with f:
            second = await f.read(2)
        assert f.closed
        async with corvane.open(data_file, "rb") as g:
            third = await g.read(2)
        assert g.closed
        return first, second, third

    assert arun(main()) == (b"\x00\x01", b"\x02\x03", b"\x00\x01")


def test_default_encoding_is_the_locales(arun, data_file):
    with open(data_file) as f:
        expected = f.encoding

    async def main():
        async with corvane.open(data_file) as f:
            return f.encoding

    assert arun(main()) == expected


def test_encoding_warning_when_asked_for(tmp_path):
    path = tmp_path / "f"
    path.write_text("x")
    code = f"""
import asyncio, warnings, corvane
warnings.simplefilter("error", EncodingWarning)
async def main():
    try:
        await corvane.open({str(path)!r})
    except EncodingWarning as w:
        print("warned:", w)
asyncio.run(main())
"""
    proc = run_python(code, env={"PYTHONWARNDEFAULTENCODING": "1"})
    assert proc.stdout == "warned: 'encoding' argument not specified\n", proc.stderr


@pytest.mark.skipif(sys.flags.dev_mode, reason="dev mode checks error handlers at open")
def test_unknown_error_handler_fails_at_first_use_like_open(arun, tmp_path):
    path = tmp_path / "f"

    async def main():
        f = await corvane.open(path, "w", errors="bogus")
        with pytest.raises(LookupError, match="unknown error handler name 'bogus'"):
            await f.write("\udcff")
        await f.close()

    arun(main())


def test_help_is_useful():
    doc = corvane.open.__doc__
    assert "Open a file for asynchronous I/O" in doc and "async with" in doc
    for name in corvane.__all__:
        obj = getattr(corvane, name)
        if not isinstance(obj, str):
            assert obj.__doc__, name
    for cls in (corvane.AsyncTextIOWrapper, corvane.AsyncBufferedRandom, corvane.AsyncFileIO):
        for attr in ("read", "write", "seek", "tell", "truncate", "flush", "close",
                     "readline", "readlines", "writelines", "fsync", "datasync"):
            assert getattr(cls, attr).__doc__, (cls, attr)


def test_typed_usage_runs(arun, tmp_path):
    # The file `make typecheck` checks is also a working program.
    import typing_usage
    arun(typing_usage.exercise(str(tmp_path)))
