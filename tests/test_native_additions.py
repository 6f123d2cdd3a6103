"""The native additions the corvane package builds on: open_file, the
positional transfers that do not stop at the cached size, and syncs."""
import errno
import fcntl
import json
import os
import stat
import textwrap

import pytest
from conftest import run_python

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


# -- the package's files: Python's own errors ------------------------------------

def _package_file(kind, path, flags):
    """A file in the package's error form: opened by open_file, or adopted
    by open_fd (which owns the descriptor)."""
    async def make():
        if kind == "open_file":
            return await _corvane.open_file(str(path), flags)
        return _corvane.open_fd(os.open(path, flags), bool(flags & os.O_APPEND), True)
    return make()


# (method call on the file, the os call that fails the same way on its
# descriptor, open flags; "pipe": the read end of a pipe, adopted)
ERROR_CASES = {
    "read": (lambda f: f.read(10), lambda fd: os.read(fd, 10), os.O_WRONLY),
    "read_at": (lambda f: f.read_at(0, 10), lambda fd: os.pread(fd, 10, 0), os.O_WRONLY),
    "pread": (lambda f: f.pread(0, 10), lambda fd: os.pread(fd, 10, 0), os.O_WRONLY),
    "readinto": (lambda f: f.readinto(bytearray(10)), lambda fd: os.read(fd, 10), os.O_WRONLY),
    "preadinto": (lambda f: f.preadinto(0, bytearray(10)), lambda fd: os.pread(fd, 10, 0),
                  os.O_WRONLY),
    "write": (lambda f: f.write(b"x"), lambda fd: os.write(fd, b"x"), os.O_RDONLY),
    "write_at": (lambda f: f.write_at(0, b"x"), lambda fd: os.pwrite(fd, b"x", 0), os.O_RDONLY),
    "pwrite": (lambda f: f.pwrite(0, b"x"), lambda fd: os.pwrite(fd, b"x", 0), os.O_RDONLY),
    "write_at_fd_offset": (lambda f: f.write_at_fd_offset(b"x"), lambda fd: os.write(fd, b"x"),
                           os.O_RDONLY),
    "truncate": (lambda f: f.truncate(0), lambda fd: os.ftruncate(fd, 0), os.O_RDONLY),
    "fsync": (lambda f: f.fsync(), os.fsync, "pipe"),
    "datasync": (lambda f: f.datasync(), os.fdatasync, "pipe"),
    "flush": (lambda f: f.flush(), os.fsync, "pipe"),
    "directory": (lambda f: f.pread(0, 10), lambda fd: os.pread(fd, 10, 0), "dir"),
}


def _same_error(got, oracle):
    assert type(got) is type(oracle)
    assert (got.errno, got.strerror, got.filename) == (oracle.errno, oracle.strerror, None)
    assert got.strerror == os.strerror(got.errno)


@pytest.mark.parametrize("kind", ["open_file", "open_fd"])
@pytest.mark.parametrize("case", sorted(ERROR_CASES))
def test_package_file_errors_are_pythons(arun, data_file, tmp_path, kind, case):
    call, oracle_call, flags = ERROR_CASES[case]

    async def main():
        pipe = None
        if flags == "pipe":
            pipe = os.pipe()
            f = _corvane.open_fd(pipe[0], False, True)
        elif flags == "dir":
            f = await _package_file(kind, tmp_path, os.O_RDONLY)
        else:
            f = await _package_file(kind, data_file, flags)
        with pytest.raises(OSError) as info:
            await call(f)
        with pytest.raises(OSError) as oracle:
            oracle_call(f.fileno())
        await f.close()
        if pipe:
            os.close(pipe[1])
        return info.value, oracle.value

    got, oracle = arun(main())
    _same_error(got, oracle)


@pytest.mark.parametrize("case, contract", [
    ("write", (OSError, errno.EBADF, "I/O operation failed")),
    ("truncate", (OSError, errno.EINVAL, "truncate failed")),
])
def test_contract_files_keep_their_texts(arun, data_file, case, contract):
    call = ERROR_CASES[case][0]

    async def main():
        f = _corvane.AsyncFile(str(data_file), "rb")
        with pytest.raises(OSError) as info:
            await call(f)
        await f.close()
        return info.value

    err = arun(main())
    assert (type(err), err.errno, err.strerror) == contract


def test_package_file_refuses_calls_without_a_loop(data_file):
    f = _corvane.open_fd(os.open(data_file, os.O_RDONLY), False, True)
    contract = _corvane.AsyncFile(str(data_file), "rb")
    try:
        for call in (lambda g: g.read(1), lambda g: g.pread(0, 1), lambda g: g.truncate(0),
                     lambda g: g.seek(0), lambda g: g.fsync()):
            with pytest.raises(RuntimeError, match="^no running event loop$"):
                call(f)
            with pytest.raises(ValueError, match="^No running event loop$"):
                call(contract)
    finally:
        f._close_impl()
        contract._close_impl()


@pytest.mark.parametrize("kind", ["open_file", "open_fd"])
def test_closed_package_file_says_so_as_pythons_files_do(arun, data_file, kind):
    async def main():
        f = await _package_file(kind, data_file, os.O_RDWR)
        await f.close()
        for call in (lambda: f.read(1), lambda: f.write(b"x"), lambda: f.flush(),
                     lambda: f.fsync()):
            with pytest.raises(ValueError, match=r"^I/O operation on closed file\.$"):
                await call()

    arun(main())


def test_open_fd_of_a_closed_descriptor_raises_ebadf(tmp_path):
    fd = os.open(tmp_path, os.O_RDONLY)
    os.close(fd)
    with pytest.raises(OSError) as info:
        _corvane.open_fd(fd, False, False)
    with pytest.raises(OSError) as oracle:
        os.fstat(fd)
    _same_error(info.value, oracle.value)


# -- what the open learned ---------------------------------------------------------

def _expected_opened(fd):
    st = os.fstat(fd)
    try:
        position = os.lseek(fd, 0, os.SEEK_CUR)
    except OSError as exc:
        assert exc.errno == errno.ESPIPE
        position = -1
    return (st.st_mode, st.st_blksize, fcntl.fcntl(fd, fcntl.F_GETFL), position)


@pytest.mark.parametrize("what", ["regular", "append", "adopted_at_offset", "pipe"])
def test_opened_reports_what_the_open_learned(arun, data_file, what):
    async def main():
        pipe = None
        if what == "regular":
            f = await _corvane.open_file(str(data_file), os.O_RDWR)
        elif what == "append":
            f = await _corvane.open_file(str(data_file), os.O_WRONLY | os.O_APPEND)
        elif what == "adopted_at_offset":
            fd = os.open(data_file, os.O_RDONLY)
            os.lseek(fd, 123, os.SEEK_SET)
            f = _corvane.open_fd(fd, False, True)
        else:
            pipe = os.pipe()
            f = _corvane.open_fd(pipe[1], False, True)
        opened = f._opened()
        expected = _expected_opened(f.fileno())
        if pipe is None:
            os.lseek(f.fileno(), 0, os.SEEK_SET)
        again = f._opened()  # asked once: what the open found, not the offset now
        await f.close()
        if pipe:
            os.close(pipe[0])
        return opened, expected, again

    opened, expected, again = arun(main())
    assert opened == expected == again
    position = {"regular": 0, "append": 1000, "adopted_at_offset": 123, "pipe": -1}[what]
    assert opened[3] == position
    assert stat.S_ISFIFO(opened[0]) == (what == "pipe")


# -- blocking calls run off the loop thread ----------------------------------------

HELD_CALL = textwrap.dedent("""
    import asyncio, json, os, _corvane, uvloop
    _corvane.configure({{"io_worker_count": 1}})
    PATH, FIFO, LOOP, CALL = {path!r}, {fifo!r}, {loop!r}, {call!r}

    async def main():
        f = await _corvane.open_file(PATH, os.O_RDWR)
        # The only pool worker waits in the open of a FIFO nobody reads (the
        # thread engine's open is queued for it during the call, before
        # anything this test asks next).
        _corvane._force_engine("thread_pool")
        holder = _corvane.open_async(FIFO, "w")
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0)

        t = asyncio.create_task(ticker())
        fut = f.truncate(10) if CALL == "truncate" else f.flush()
        done_at_call = fut.done()
        for _ in range(20):
            await asyncio.sleep(0)
        held = not fut.done()
        reader = os.open(FIFO, os.O_RDONLY | os.O_NONBLOCK)
        result = await asyncio.wait_for(fut, 20)
        w = await asyncio.wait_for(holder, 20)
        await w.close()
        os.close(reader)
        t.cancel()
        data = await f.read_at(0, -1)
        await f.close()
        print(json.dumps([done_at_call, held, ticks >= 20, result, len(data)]))

    factory = uvloop.new_event_loop if LOOP == "uvloop" else asyncio.new_event_loop
    with asyncio.Runner(loop_factory=factory) as runner:
        runner.run(asyncio.wait_for(main(), 30))
""")


@pytest.mark.parametrize("call", ["truncate", "flush"])
def test_blocking_call_waits_on_a_worker_while_the_loop_runs(engine, loop_kind, data_file,
                                                             fifo, call):
    if call == "flush" and engine == "uring":
        pytest.skip("the io_uring engine's flush is a ring fsync")
    code = HELD_CALL.format(path=str(data_file), fifo=str(fifo), loop=loop_kind, call=call)
    proc = run_python(code, engine=engine, timeout=60)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    done_at_call, held, ticked, result, size = json.loads(proc.stdout.strip().splitlines()[-1])
    assert (done_at_call, held, ticked, result) == (False, True, True, None)
    assert size == (10 if call == "truncate" else 1000)
