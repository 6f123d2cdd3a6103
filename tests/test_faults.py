"""Real kernel faults reaching the futures: a full device, a file system
filling up mid-write, a directory or a pipe adopted as a file, a descriptor
closed behind the module's back, too-large offsets, misaligned direct I/O,
the close timeout expiring with operations in flight, and cancellation at
every await point. After each fault the module must keep working. Every
test runs on both engines."""
import asyncio
import errno
import fcntl
import gc
import os
import random
import subprocess
import time

import pytest
from conftest import TESTS_DIR, run_python

import _corvane

IO_MSG = "I/O operation failed"
PATTERN = bytes(i % 251 for i in range(8192))
MORE_THAN_ANY_POOL = 130         # the worker pool never has more than 128 threads


async def outcome(fut, timeout=10):
    """The future's result, or the exception it carries."""
    try:
        return await asyncio.wait_for(fut, timeout)
    except Exception as e:       # noqa: BLE001 - the exception is the outcome
        return e


def assert_io_error(exc, cls, code, msg=IO_MSG):
    assert type(exc) is cls, repr(exc)
    assert exc.args == (code, msg)
    assert exc.errno == code and exc.strerror == msg


@pytest.fixture
def works(arun, tmp_path):
    """Call after a fault: a fresh file still writes and reads back."""
    def check():
        path = tmp_path / "fresh.bin"
        path.write_bytes(PATTERN)

        async def body():
            f = await _corvane.open_async(str(path), "r+")
            assert await f.read(100) == PATTERN[:100]
            assert await f.write_at(8192, b"tail") == 4
            assert await f.read_at(8190, 10) == PATTERN[8190:] + b"tail"
            await f.close()
        arun(body())
    return check


@pytest.fixture
def data_path(tmp_path):
    path = tmp_path / "data.bin"
    path.write_bytes(PATTERN)
    return path


# -- errors of the device or file system --------------------------------------

@pytest.mark.parametrize("op", ["write", "write_at"])
def test_full_device_write_fails_enospc(arun, works, op):
    async def body():
        f = _corvane.AsyncFile("/dev/full", "r+")
        fut = f.write(b"abc") if op == "write" else f.write_at(0, b"abc")
        assert_io_error(await outcome(fut), OSError, errno.ENOSPC)
        await f.close()
    arun(body())
    works()


@pytest.fixture
def small_fs(tmp_path):
    """A 64 KiB tmpfs mounted in a temporary directory."""
    mnt = tmp_path / "small"
    mnt.mkdir()
    proc = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(mnt)],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs: {proc.stderr.strip()}")
    yield mnt
    subprocess.run(["umount", "-l", str(mnt)], capture_output=True)


def test_file_system_filling_up_mid_write(arun, works, small_fs):
    path = small_fs / "big.bin"

    async def body():
        f = _corvane.AsyncFile(str(path), "w+")
        first = await outcome(f.write(b"q" * 100000))
        if isinstance(first, Exception):
            assert_io_error(first, OSError, errno.ENOSPC)
            written = 0
        else:
            assert 0 < first < 100000          # a short count, not an error
            written = first
        assert_io_error(await outcome(f.write(b"r" * 10)), OSError, errno.ENOSPC)
        # the reservations stand although the bytes did not all land
        assert await f.tell() == 100010
        await f.close()
        return written
    written = arun(body())
    assert path.read_bytes() == b"q" * written
    works()


def test_concurrent_writes_share_out_the_last_free_space(arun, works, small_fs):
    path = small_fs / "shared.bin"
    piece = 30000

    async def body():
        f = _corvane.AsyncFile(str(path), "w+")
        futs = [f.write_at(i * piece, bytes([65 + i]) * piece) for i in range(4)]
        results = [await outcome(fut) for fut in futs]
        await f.close()
        return results
    results = arun(body())
    counts = []
    for r in results:
        if isinstance(r, Exception):
            assert_io_error(r, OSError, errno.ENOSPC)
            counts.append(0)
        else:
            assert 0 <= r <= piece
            counts.append(r)
    assert sum(counts) < 4 * piece, "a 64 KiB file system took 120000 bytes"
    data = path.read_bytes()
    for i, n in enumerate(counts):
        assert data[i * piece:i * piece + n] == bytes([65 + i]) * n
    works()


def test_write_beyond_largest_file_size_fails_efbig(arun, works, data_path):
    async def body():
        f = _corvane.AsyncFile(str(data_path), "r+")
        assert_io_error(await outcome(f.write_at(2**62, b"x")), OSError, errno.EFBIG)
        assert_io_error(await outcome(f.truncate(2**62)), OSError, errno.EFBIG,
                        "truncate failed")
        assert await f.read_at(0, 10) == PATTERN[:10]
        await f.close()
    arun(body())
    assert data_path.read_bytes() == PATTERN
    works()


@pytest.fixture
def direct_fd(data_path):
    """`data_path` opened with O_DIRECT read-write (skips where the file
    system refuses O_DIRECT, e.g. tmpfs)."""
    try:
        fd = os.open(data_path, os.O_RDWR | os.O_DIRECT)
    except OSError as e:
        pytest.skip(f"no O_DIRECT here: {e}")
    yield fd
    os.close(fd)


def test_misaligned_direct_reads_go_through_an_aligned_buffer(arun, works, direct_fd):
    """On an O_DIRECT descriptor the device only takes aligned memory,
    offsets and lengths; unaligned reads are served through an aligned
    buffer with the same results as a buffered descriptor."""
    async def body():
        f = _corvane.AsyncFile(direct_fd, "r+b")
        at = await f.read_at(1, 10)
        tail = await f.read_at(8000, 500)
        await f.seek(4093)
        seq = await f.read(7)
        into = bytearray(4099)
        n = await f.readinto(into)
        pread = await f.pread(8190, 100)
        await f.close()
        return at, tail, seq, n, bytes(into), pread

    at, tail, seq, n, into, pread = arun(body())
    assert at == PATTERN[1:11]
    assert tail == PATTERN[8000:]
    assert seq == PATTERN[4093:4100]
    assert (n, into) == (4092, PATTERN[4100:] + bytes(7))
    assert pread == PATTERN[8190:]
    works()


def test_direct_write_of_unaligned_length_fails_einval_as_value_error(arun, works, direct_fd,
                                                                      data_path):
    async def body():
        f = _corvane.AsyncFile(direct_fd, "r+b")
        exc = await outcome(f.write_at(0, b"x" * 10))
        assert type(exc) is ValueError and exc.args == (errno.EINVAL, IO_MSG)
        # An aligned range from an unaligned buffer goes through an aligned copy.
        source = memoryview(bytearray(b"?" + b"w" * 4096))[1:]
        assert await f.write_at(4096, source) == 4096
        await f.close()
    arun(body())
    assert data_path.read_bytes() == PATTERN[:4096] + b"w" * 4096
    works()


# -- descriptors that are not regular files -----------------------------------

@pytest.mark.parametrize("op", ["read", "read_at", "readinto"])
def test_directory_adopted_as_file_fails_eisdir(arun, works, tmp_path, op):
    fd = os.open(tmp_path, os.O_RDONLY)
    try:
        if os.fstat(fd).st_size == 0:
            pytest.skip("directory size 0: reads would not reach the kernel")

        async def body():
            f = _corvane.AsyncFile(fd, "rb")
            fut = {"read": lambda: f.read(10), "read_at": lambda: f.read_at(0, 10),
                   "readinto": lambda: f.readinto(bytearray(10))}[op]()
            assert_io_error(await outcome(fut), IsADirectoryError, errno.EISDIR)
            await f.close()
        arun(body())
    finally:
        os.close(fd)
    works()


@pytest.mark.parametrize("op", ["write", "write_at"])
def test_pipe_write_end_adopted_as_file(engine, arun, works, op):
    r, w = os.pipe()
    try:
        async def body():
            f = _corvane.AsyncFile(w, "r+")
            fut = f.write(b"abc") if op == "write" else f.write_at(0, b"abc")
            result = await outcome(fut)
            await f.close()
            return result
        result = arun(body())
        if engine == "thread":
            assert_io_error(result, OSError, errno.ESPIPE)
        else:
            # io_uring writes to a pipe without looking at the offset
            assert result == 3
            assert os.read(r, 10) == b"abc"
    finally:
        os.close(r)
        os.close(w)
    works()


# The message of a failed fsync depends on the engine: a worker's fsync(2)
# says so, a ring's fsync completes with the I/O message.
BEHIND_BACK = [
    ("read", lambda f: f.read(10), IO_MSG),
    ("read_at", lambda f: f.read_at(0, 10), IO_MSG),
    ("readinto", lambda f: f.readinto(bytearray(10)), IO_MSG),
    ("write", lambda f: f.write(b"xy"), IO_MSG),
    ("write_at", lambda f: f.write_at(5, b"xy"), IO_MSG),
    ("flush", lambda f: f.flush(), {"thread": "fsync failed", "uring": IO_MSG}),
    ("truncate", lambda f: f.truncate(3), "truncate failed"),
]


@pytest.mark.parametrize("name, call, msg", BEHIND_BACK, ids=[b[0] for b in BEHIND_BACK])
def test_descriptor_closed_behind_the_modules_back_fails_ebadf(
        engine, arun, works, data_path, name, call, msg):
    if isinstance(msg, dict):
        msg = msg[engine]
    low = os.open(data_path, os.O_RDWR)
    # a high number that no other open in this process will be given
    fd = fcntl.fcntl(low, fcntl.F_DUPFD, 900)
    os.close(low)

    async def body():
        f = _corvane.AsyncFile(fd, "r+", owns_fd=False)
        assert await f.read_at(0, 4) == PATTERN[:4]      # bound to the loop and working
        os.close(fd)
        assert_io_error(await outcome(call(f)), OSError, errno.EBADF, msg)
        await f.close()
    arun(body())
    assert data_path.read_bytes() == PATTERN
    works()


# -- the close timeout expiring with operations in flight ---------------------

class PipeFull:
    """io_uring: a FIFO opened "r+" by the module whose buffer is already full,
    so a write to it stays in flight until the buffer is drained."""

    def __init__(self, tmp_path):
        self.path = str(tmp_path / "fifo")
        os.mkfifo(self.path)
        self.rfd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
        self.wfd = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)
        try:
            while True:
                os.write(self.wfd, b"z" * 65536)
        except BlockingIOError:
            pass

    def open(self, owned):
        if owned:
            return _corvane.AsyncFile(self.path, "r+")
        self.adopted = os.open(self.path, os.O_RDWR)
        return _corvane.AsyncFile(self.adopted, "r+", owns_fd=False)

    def start(self, f):
        return f.write(b"x"), 1

    def release(self):
        got = b""
        try:
            while True:
                got += os.read(self.rfd, 1 << 20)
        except BlockingIOError:
            pass
        return got

    def close(self):
        for fd in (self.rfd, self.wfd, getattr(self, "adopted", None)):
            if fd is not None:
                os.close(fd)


class PoolBlocked:
    """Thread engine: every worker is stuck opening a FIFO that has no writer,
    so an fsync queued behind those opens stays in flight until they finish
    (a read of cached data would be answered by the page cache at once)."""

    def __init__(self, tmp_path):
        self.data = tmp_path / "payload.bin"
        self.data.write_bytes(PATTERN)
        self.fifos = []
        for i in range(MORE_THAN_ANY_POOL):
            path = str(tmp_path / f"fifo{i}")
            os.mkfifo(path)
            self.fifos.append(path)
        self.writers = []

    def open(self, owned):
        if owned:
            return _corvane.AsyncFile(str(self.data), "rb")
        self.adopted = os.open(self.data, os.O_RDONLY)
        return _corvane.AsyncFile(self.adopted, "rb", owns_fd=False)

    async def block(self, f):
        await f.read_at(0, 1)                     # binds the file and starts the pool
        self.blockers = [_corvane.open_async(p, "rb") for p in self.fifos]

    def start(self, f):
        return f.fsync(), None

    def release(self):
        # a read-write open of a FIFO never blocks and lets the readers' opens finish
        self.writers = [os.open(p, os.O_RDWR) for p in self.fifos]

    async def finish(self):
        for b in self.blockers:
            (await asyncio.wait_for(b, 10))._close_impl()

    def close(self):
        for fd in self.writers + [getattr(self, "adopted", None)]:
            if fd is not None:
                os.close(fd)


# What keeps an operation in flight on each engine.
BLOCKERS = {"uring": PipeFull, "thread": PoolBlocked}


def fd_target(num):
    try:
        return os.readlink(f"/proc/self/fd/{num}")
    except OSError:
        return None


@pytest.mark.parametrize("owned", [True, False], ids=["owned", "adopted"])
def test_close_timeout_expires_with_operation_in_flight(engine, arun, works, tmp_path, owned):
    _corvane.configure({"close_timeout_ms": 1})
    blocker = BLOCKERS[engine](tmp_path)
    other = tmp_path / "other.bin"
    other.write_bytes(b"B" * 8192)

    async def body():
        f = blocker.open(owned)
        num = f.fileno()
        target = fd_target(num)
        if isinstance(blocker, PoolBlocked):
            await blocker.block(f)
        fut, expected = blocker.start(f)
        await asyncio.sleep(0)
        assert not fut.done()
        started = time.monotonic()
        f._close_impl()
        assert time.monotonic() - started < 0.5
        assert not fut.done()
        assert f.fileno() == (-1 if owned else num)
        # whatever number the close may have freed is taken by another file now
        stranger = os.open(other, os.O_RDONLY)
        try:
            blocker.release()
            result = await outcome(fut)
            if isinstance(blocker, PoolBlocked):
                await blocker.finish()
        finally:
            os.close(stranger)
        if isinstance(result, Exception):
            # the descriptor was gone when the late operation ran
            assert owned, repr(result)
            assert_io_error(result, OSError, errno.EBADF)
        else:
            assert result == expected
        if owned:
            # the deferred or immediate close happened, and only once
            deadline = time.monotonic() + 2
            while fd_target(num) == target and time.monotonic() < deadline:
                await asyncio.sleep(0.005)
            assert fd_target(num) != target, "the owned descriptor was never closed"
        else:
            assert fd_target(num) == target, "an adopted descriptor was closed"
        await f.close()
    try:
        arun(body())
    finally:
        blocker.close()
    works()


DROP_IN_FLIGHT = r"""
import asyncio, gc, os, sys, tempfile
sys.path.insert(0, {tests!r})
import _corvane
from conftest import LOOPS
import test_faults as tf

async def main():
    _corvane.configure({{"close_timeout_ms": 1}})
    tmp = __import__("pathlib").Path(tempfile.mkdtemp())
    blocker = tf.BLOCKERS[{engine!r}](tmp)
    f = blocker.open(True)
    if isinstance(blocker, tf.PoolBlocked):
        await blocker.block(f)
    futs = [blocker.start(f)[0] for _ in range(5)]
    expected = 1 if {engine!r} == "uring" else None
    del f
    gc.collect()
    blocker.release()
    results = [await tf.outcome(fut) for fut in futs]
    if isinstance(blocker, tf.PoolBlocked):
        await blocker.finish()
    for r in results:
        assert r == expected or (isinstance(r, OSError) and r.errno == 9), repr(r)
    g = _corvane.AsyncFile(str(tmp / "other"), "w+")
    assert await g.write(b"still fine") == 10
    assert await g.read_at(0, 100) == b"still fine"
    await g.close()
    blocker.close()
    print("ok")

with asyncio.Runner(loop_factory=LOOPS[{loop_kind!r}]) as runner:
    runner.run(asyncio.wait_for(main(), 30))
"""


def test_dropping_a_file_with_operations_in_flight(engine, loop_kind):
    # the backend may be freed while its operations are still running
    proc = run_python(DROP_IN_FLIGHT.format(tests=str(TESTS_DIR), loop_kind=loop_kind,
                                            engine=engine),
                      engine=engine, timeout=60)
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert proc.stdout == "ok\n" and proc.stderr == ""


# -- cancellation -------------------------------------------------------------

def scenario(name, path):
    """A coroutine factory doing one operation (or a sequence) on `path`."""
    async def single(make):
        f = _corvane.AsyncFile(str(path), "r+")
        try:
            return await make(f)
        finally:
            f._close_impl()

    async def session():
        f = await _corvane.open_async(str(path), "r+")
        head = await f.read(100)
        await f.write_at(0, head)
        await f.flush()
        await f.seek(50)
        buf = bytearray(10)
        await f.readinto(buf)
        await f.close()
        return head, bytes(buf)

    table = {
        "read": lambda: single(lambda f: f.read(5000)),
        "read_at": lambda: single(lambda f: f.read_at(100, 5000)),
        "readinto": lambda: single(lambda f: f.readinto(bytearray(5000))),
        "write": lambda: single(lambda f: f.write(PATTERN[:5000])),
        "write_at": lambda: single(lambda f: f.write_at(3000, PATTERN[3000:])),
        "flush": lambda: single(lambda f: f.flush()),
        "open_async": lambda: _corvane.open_async(str(path), "rb"),
        "session": session,
    }
    return table[name]


EXPECTED_RESULT = {
    "read": PATTERN[:5000], "read_at": PATTERN[100:5100], "readinto": 5000, "write": 5000,
    "write_at": 8192 - 3000, "flush": None, "session": (PATTERN[:100], PATTERN[50:60]),
}


async def idle(timeout=5):
    """Waits until no operation of this loop is still counted in flight."""
    deadline = time.monotonic() + timeout
    while _corvane.debug_batcher_outstanding() and time.monotonic() < deadline:
        await asyncio.sleep(0.002)
    return _corvane.debug_batcher_outstanding()


@pytest.mark.parametrize("name", ["read", "read_at", "readinto", "write", "write_at", "flush",
                                  "open_async", "session"])
def test_cancellation_at_every_await_point(arun, works, capfd, data_path, name):
    make = scenario(name, data_path)

    async def body():
        errors = []
        asyncio.get_running_loop().set_exception_handler(lambda lp, ctx: errors.append(ctx))
        await scenario("read", data_path)()       # this loop's ring and workers exist now
        fds_before = len(os.listdir("/proc/self/fd"))
        cancelled = finished = 0
        for k in range(20000):
            task = asyncio.ensure_future(make())
            for _ in range(k):
                if task.done():
                    break
                await asyncio.sleep(0)
            if task.done():
                result = task.result()
                finished += 1
                if name == "open_async":
                    assert isinstance(result, _corvane.AsyncFile)
                    result._close_impl()
                else:
                    assert result == EXPECTED_RESULT[name]
                break
            task.cancel()
            try:
                await task
            except asyncio.CancelledError:
                cancelled += 1
            else:
                finished += 1
        # An open the loop's ring finishes during the call is done before
        # the first await point: there is nothing to cancel then.
        assert finished == 1 and (cancelled >= 1 or k == 0)
        assert await idle() == 0
        gc.collect()
        await asyncio.sleep(0)
        assert errors == []
        assert len(os.listdir("/proc/self/fd")) <= fds_before, "descriptors left open"
        return cancelled
    arun(body(), timeout=60)
    out, err = capfd.readouterr()
    assert err == ""
    assert data_path.read_bytes() == PATTERN      # every write rewrote the same bytes
    works()


def test_random_cancellation_storm(arun, works, capfd, tmp_path):
    # Two tasks per file: enough to have work of several tasks in flight on
    # every file when a cancellation lands. The storm's length is counted in
    # loop turns, and each turn finishes what every task has in flight, so
    # more tasks make every turn (and on the thread engine, with a worker
    # round trip per call, the whole test) slower without reaching a state
    # that fewer tasks do not reach.
    rng = random.Random(1234)
    paths = []
    for i in range(4):
        p = tmp_path / f"storm{i}.bin"
        p.write_bytes(PATTERN)
        paths.append(p)

    async def worker(f, seed):
        r = random.Random(seed)
        while True:
            off = r.randrange(0, 8000)
            n = r.randrange(1, 3000)
            kind = r.randrange(4)
            if kind == 0:
                assert await f.read_at(off, n) == PATTERN[off:off + n]
            elif kind == 1:
                chunk = PATTERN[off:off + n]
                assert await f.write_at(off, chunk) == len(chunk)
            elif kind == 2:
                buf = bytearray(n)
                await f.seek(off)
                got = await f.readinto(buf)
                assert got >= 0
            else:
                await f.flush()

    async def body():
        errors = []
        asyncio.get_running_loop().set_exception_handler(lambda lp, ctx: errors.append(ctx))
        files = [_corvane.AsyncFile(str(p), "r+") for p in paths]
        tasks = [asyncio.ensure_future(worker(files[i % 4], i)) for i in range(8)]
        for round_ in range(300):
            for _ in range(rng.randrange(0, 20)):
                await asyncio.sleep(0)
            victim = rng.randrange(len(tasks))
            tasks[victim].cancel()
            try:
                await tasks[victim]
            except asyncio.CancelledError:
                pass
            tasks[victim] = asyncio.ensure_future(worker(files[victim % 4], 1000 + round_))
        for t in tasks:
            t.cancel()
        results = await asyncio.gather(*tasks, return_exceptions=True)
        assert all(isinstance(r, asyncio.CancelledError) for r in results), results
        for f in files:
            await f.close()
        assert await idle() == 0
        assert errors == []
    arun(body(), timeout=60)
    assert capfd.readouterr().err == ""
    for p in paths:
        assert p.read_bytes() == PATTERN
    works()
