"""The native additions the corvane package builds on: open_file, the
positional transfers that do not stop at the cached size, and syncs."""
import errno
import os

import pytest

import _corvane


def test_open_file_creates_with_umask_and_close_on_exec(arun, tmp_path):
    path = tmp_path / "new"

    async def main():
        f = await _corvane.open_file(str(path), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        inheritable = os.get_inheritable(f.fileno())
        await f.close()
        return inheritable

    umask = os.umask(0o022)
    os.umask(umask)
    assert arun(main()) is False
    assert path.stat().st_mode & 0o777 == 0o666 & ~umask


@pytest.mark.parametrize("name", ["missing", b"missing\xff"])
def test_open_file_error_is_pythons(arun, tmp_path, name):
    target = os.path.join(os.fsencode(tmp_path) if isinstance(name, bytes) else str(tmp_path), name)

    async def main():
        with pytest.raises(FileNotFoundError) as info:
            await _corvane.open_file(target, os.O_RDONLY)
        return info.value

    err = arun(main())
    assert err.strerror == "No such file or directory"
    assert err.filename == target


def test_open_file_refuses_bad_paths(arun):
    async def main():
        with pytest.raises(ValueError, match="embedded null byte"):
            _corvane.open_file("a\0b", os.O_RDONLY)
        with pytest.raises(TypeError):
            _corvane.open_file(3.5, os.O_RDONLY)

    arun(main())


def test_pread_sees_data_appended_by_another_writer(arun, data_file):
    async def main():
        f = await _corvane.open_file(str(data_file), os.O_RDONLY)
        with open(data_file, "ab") as other:
            other.write(b"tail")
        capped = await f.read_at(990, 100)
        uncapped = await f.pread(990, 100)
        into = bytearray(6)
        n = await f.preadinto(998, into)
        await f.close()
        return capped, uncapped, n, bytes(into)

    capped, uncapped, n, into = arun(main())
    assert capped == bytes(i % 251 for i in range(990, 1000))
    assert uncapped == capped + b"tail"
    assert (n, into) == (6, bytes([998 % 251, 999 % 251]) + b"tail")


def test_pwrite_appends_on_an_append_descriptor(arun, data_file):
    async def main():
        f = await _corvane.open_file(str(data_file), os.O_WRONLY | os.O_APPEND)
        with pytest.raises(ValueError, match="write_at\\(\\) does not support append mode"):
            f.write_at(0, b"x")
        n = await f.pwrite(0, b"END")
        await f.datasync()
        await f.fsync()
        await f.close()
        return n

    assert arun(main()) == 3
    assert data_file.read_bytes()[-3:] == b"END"


@pytest.mark.parametrize("call, message", [
    (lambda f: f.pread(-1, 1), "offset must be non-negative"),
    (lambda f: f.pread(0, -1), "size must be non-negative"),
    (lambda f: f.preadinto(-1, bytearray(1)), "offset must be non-negative"),
    (lambda f: f.pwrite(-1, b"x"), "offset must be non-negative"),
])
def test_positional_arguments_are_checked_at_call(arun, data_file, call, message):
    async def main():
        f = _corvane.AsyncFile(str(data_file), "r+")
        with pytest.raises(ValueError, match=message):
            call(f)
        await f.close()

    arun(main())


def test_closed_file_fails_through_the_future(arun, data_file):
    async def main():
        f = _corvane.AsyncFile(str(data_file), "r+")
        await f.close()
        for fut in (f.pread(0, 1), f.preadinto(0, bytearray(1)), f.fsync(), f.datasync()):
            with pytest.raises(ValueError, match="I/O operation on closed file."):
                await fut

    arun(main())


@pytest.mark.parametrize("owns", [True, False])
def test_close_error_reports_close_once(arun, data_file, owns):
    """close() itself never fails; close_error() gives close(2)'s errno once,
    and nothing for a descriptor the file does not own (it closes nothing)."""
    fd = os.open(data_file, os.O_RDONLY)

    async def main():
        f = _corvane.AsyncFile(fd, "rb", owns)
        await f.read_at(0, 1)
        os.close(fd)
        result = await f.close()
        return result, f.close_error(), f.close_error()

    assert arun(main()) == (None, errno.EBADF if owns else 0, 0)


@pytest.mark.parametrize("size", [10, 3 << 20])  # inline, and through the engine
@pytest.mark.parametrize("append", [True, False])
def test_write_at_fd_offset_moves_the_descriptor_offset(arun, tmp_path, size, append):
    """As write(2): at the descriptor's offset (the end of the file for an
    O_APPEND descriptor), which is left at the end of this record."""
    path = tmp_path / "f"
    path.write_bytes(b"0123456789")
    record = bytes(range(256)) * (size // 256) + b"r" * (size % 256)

    async def main():
        flags = os.O_WRONLY | (os.O_APPEND if append else 0)
        f = await _corvane.open_file(str(path), flags)
        os.lseek(f.fileno(), 4, os.SEEK_SET)
        other = os.open(path, os.O_WRONLY | os.O_APPEND)
        os.write(other, b"other")  # grows the file after our open
        os.close(other)
        n = await f.write_at_fd_offset(record)
        offset = os.lseek(f.fileno(), 0, os.SEEK_CUR)
        nothing = await f.write_at_fd_offset(b"")
        await f.close()
        return n, offset, nothing

    n, offset, nothing = arun(main())
    start = 15 if append else 4
    assert (n, offset, nothing) == (size, start + size, 0)
    assert path.read_bytes()[start:start + size] == record
