"""Closing and dropping files while operations are in flight, and awaiters
cancelled before their operation completes.

An operation is held in flight deterministically by writing from memory
registered with userfaultfd: the kernel's copy from that memory blocks in the
page fault (on a pool worker or an io_uring worker, never on the loop
thread) until the test releases the registration, after which the pages
read as zeros and the write completes. Every test runs on both engines."""
import asyncio
import ctypes
import errno
import gc
import logging
import mmap
import os
import platform
import struct
import threading
import time
import warnings
import weakref

import pytest

import _corvane as c
import corvane

SIZE = 1 << 16
READ_SIZE = 2 << 20
CLOSED = "I/O operation on closed file."

_libc = ctypes.CDLL(None, use_errno=True)
_libc.syscall.restype = ctypes.c_long
_libc.ioctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p]
_SYS_USERFAULTFD = {"x86_64": 323, "aarch64": 282}.get(platform.machine())
_UFFD_API = 0xAA
_UFFDIO_API = 0xC018AA3F
_UFFDIO_REGISTER = 0xC020AA00
_UFFDIO_REGISTER_MODE_MISSING = 1


class StalledMemory:
    """Anonymous memory whose first touch blocks until `release()`."""

    def __init__(self, size):
        if _SYS_USERFAULTFD is None:
            raise OSError(errno.ENOSYS, "no userfaultfd number for this machine")
        fd = _libc.syscall(_SYS_USERFAULTFD, os.O_CLOEXEC | os.O_NONBLOCK)
        if fd < 0:
            raise OSError(ctypes.get_errno(), "userfaultfd")
        self.fd = fd
        self.map = mmap.mmap(-1, size, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
        anchor = ctypes.c_char.from_buffer(self.map)
        addr = ctypes.addressof(anchor)
        del anchor
        for request, payload in (
            (_UFFDIO_API, struct.pack("QQQ", _UFFD_API, 0, 0)),
            (_UFFDIO_REGISTER, struct.pack("QQQQ", addr, size, _UFFDIO_REGISTER_MODE_MISSING, 0)),
        ):
            arg = ctypes.create_string_buffer(payload, len(payload))
            if _libc.ioctl(fd, request, arg) != 0:
                err = ctypes.get_errno()
                self.release()
                raise OSError(err, "userfaultfd ioctl")
        self._lock = threading.Lock()

    async def faulted(self):
        """Resolves once some thread is blocked on a fault in the memory."""
        loop = asyncio.get_running_loop()
        hit = loop.create_future()

        def ready():
            loop.remove_reader(self.fd)
            if not hit.done():
                hit.set_result(None)

        loop.add_reader(self.fd, ready)
        await hit

    def release(self):
        """Unregisters the memory: blocked faults resume and see zero pages."""
        with getattr(self, "_lock", threading.Lock()):
            if self.fd >= 0:
                os.close(self.fd)
                self.fd = -1


@pytest.fixture
def stalled():
    yield from _stalled(SIZE)


@pytest.fixture
def stalled_read():
    """Stalled memory for reads: longer than the engines try on the loop
    thread (a read into it there would block the loop in the fault)."""
    yield from _stalled(READ_SIZE)


def _stalled(size):
    try:
        mem = StalledMemory(size)
    except OSError as exc:
        pytest.skip(f"userfaultfd unavailable: {exc}")
    watchdog = threading.Timer(20, mem.release)  # a broken test must not hang forever
    watchdog.daemon = True
    watchdog.start()
    yield mem
    watchdog.cancel()
    mem.release()
    gc.collect()
    try:
        mem.map.close()
    except BufferError:
        pass


def fds_on(path):
    """How many of this process's descriptors refer to `path`."""
    count = 0
    for name in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{name}") == str(path):
                count += 1
        except OSError:
            pass
    return count


async def settle():
    """Waits until every completion of this loop has been handed to its batcher."""
    while c.debug_batcher_outstanding():
        await asyncio.sleep(0.001)


def close_now(f, closer):
    """Closes `f` by `closer`; returns what the call returned."""
    return f._close_impl() if closer == "close_impl" else f.close()


@pytest.mark.parametrize("closer", ["close_impl", "close"])
@pytest.mark.parametrize("timeout_ms", [1, 300])
def test_close_gives_up_after_timeout_and_defers_descriptor_close(
        arun, tmp_path, stalled, timeout_ms, closer):
    c.configure({"close_timeout_ms": timeout_ms})
    p = tmp_path / "out.bin"

    async def go():
        f = c.AsyncFile(str(p), "w")
        pending = f.write(memoryview(stalled.map))
        await stalled.faulted()

        started = time.monotonic()
        returned = close_now(f, closer)
        elapsed = time.monotonic() - started
        # the wait runs in whole-millisecond slices, so 1 ms may not wait at all
        assert (timeout_ms - 1) / 1000 * 0.9 <= elapsed < timeout_ms / 1000 + 1.5
        if closer == "close":
            assert await returned is None
        assert f.fileno() == -1
        with pytest.raises(ValueError) as info:
            await f.read(1)
        assert str(info.value) == CLOSED
        assert not pending.done()
        assert fds_on(p) == 1  # still in use by the write

        stalled.release()
        written = await pending
        assert 0 < written <= SIZE
        assert fds_on(p) == 0
        return written

    written = arun(go())
    assert p.read_bytes() == bytes(written)


@pytest.mark.parametrize("closer", ["close_impl", "close"])
def test_close_waits_for_operation_finishing_within_timeout(arun, tmp_path, stalled, closer):
    c.configure({"close_timeout_ms": 10000})
    p = tmp_path / "out.bin"

    async def go():
        f = c.AsyncFile(str(p), "w")
        pending = f.write(memoryview(stalled.map))
        await stalled.faulted()
        threading.Timer(0.2, stalled.release).start()

        started = time.monotonic()
        returned = close_now(f, closer)
        elapsed = time.monotonic() - started
        assert 0.15 <= elapsed < 5
        assert f.fileno() == -1
        assert fds_on(p) == 0
        if closer == "close":
            assert await returned is None
        assert await pending == SIZE

    arun(go())
    assert p.read_bytes() == bytes(SIZE)


def test_close_resolves_reads_in_flight(arun, data_file):
    content = data_file.read_bytes()

    async def go():
        f = c.AsyncFile(str(data_file))
        reads = [f.read(100) for _ in range(10)]
        closing = f.close()
        assert f.fileno() == -1
        assert fds_on(data_file) == 0
        assert await closing is None
        return await asyncio.gather(*reads)

    assert arun(go()) == [content[i:i + 100] for i in range(0, 1000, 100)]


def test_drop_with_write_in_flight(arun, tmp_path, stalled):
    c.configure({"close_timeout_ms": 1})
    p = tmp_path / "out.bin"

    async def go():
        f = c.AsyncFile(str(p), "w")
        pending = f.write(memoryview(stalled.map))
        await stalled.faulted()
        del f
        gc.collect()
        assert not pending.done()
        stalled.release()
        written = await pending
        assert 0 < written <= SIZE
        assert fds_on(p) == 0
        # the loop and the module keep working afterwards
        g = c.AsyncFile(str(p), "r")
        assert await g.read(-1) == bytes(written)
        await g.close()
        return written

    written = arun(go())
    assert p.stat().st_size == written


@pytest.mark.parametrize("how", ["collected", "freed-by-collector", "del"])
def test_dropped_file_does_not_hold_its_loop(how, arun, tmp_path, stalled_read):
    """A file dropped on its loop's thread with a read in flight, by del or
    by the collector (which takes the file apart first, or frees it while
    taking apart what held it): the loop goes on at once, although the
    close timeout is long and nothing but the loop reaps the ring; the read
    still finishes, and its end closes the descriptor."""
    c.configure({"close_timeout_ms": 10000})
    p = tmp_path / "data.bin"
    p.write_bytes(b"r" * READ_SIZE)

    async def go():
        box = [] if how == "freed-by-collector" else None  # older than the file
        f = c.AsyncFile(str(p), "r")
        pending = f.preadinto(0, memoryview(stalled_read.map))
        await stalled_read.faulted()
        if how == "collected":
            box = [f]  # the file is older: the collector clears it first
        if box is not None:
            box.append(box)
            box.append(f)
        started = time.monotonic()
        del f, box
        gc.collect()  # frees the file, whichever way it was dropped
        elapsed = time.monotonic() - started
        assert fds_on(p) == 1  # the read still uses it
        assert not pending.done()
        stalled_read.release()
        assert await pending == READ_SIZE
        assert fds_on(p) == 0
        return elapsed

    # The full close timeout is 10 s; a loop thread that waited for the read
    # would sit it out, since nothing lets the read go before gc returns.
    assert arun(go()) < 5


def test_finalized_package_file_does_not_hold_its_loop(arun, tmp_path, stalled_read):
    """A package file dropped unclosed while a read it gave up on is still in
    flight: its finalizer, run by the collector on the loop thread, closes
    without waiting for that read; the read's end closes the descriptor."""
    c.configure({"close_timeout_ms": 10000})
    p = tmp_path / "data.bin"
    p.write_bytes(b"r" * READ_SIZE)

    async def go():
        f = await corvane.open(p, "rb", buffering=0)
        reading = asyncio.ensure_future(f.readinto(memoryview(stalled_read.map)))
        await stalled_read.faulted()
        reading.cancel()
        await asyncio.wait({reading})
        assert reading.cancelled()
        box = [f]
        box.append(box)
        gone = weakref.ref(f)
        started = time.monotonic()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ResourceWarning)  # unclosed, on purpose
            del f, box, reading
            gc.collect()
        elapsed = time.monotonic() - started
        assert gone() is None
        assert fds_on(p) == 1  # the read still uses it
        stalled_read.release()
        # Nothing awaits the abandoned read: wait for its end.
        while c.debug_batcher_outstanding():
            await asyncio.sleep(0.01)
        assert fds_on(p) == 0
        return elapsed

    assert arun(go()) < 5


async def _await(fut):
    return await fut


def test_cancelled_read_is_quiet(arun, data_file, capfd, caplog):
    content = data_file.read_bytes()

    async def go():
        f = c.AsyncFile(str(data_file))
        pending = f.read(10)
        if pending.done():  # the engine finished the read during the call
            assert not pending.cancel()
            assert pending.result() == content[:10]
        else:
            assert pending.cancel()
            with pytest.raises(asyncio.CancelledError):
                await pending
        await settle()
        assert await f.read(5) == content[10:15]
        assert await f.read_at(0, 10) == content[:10]
        await f.close()

    with caplog.at_level(logging.ERROR):
        arun(go())
    assert capfd.readouterr().err == ""
    assert [r for r in caplog.records if r.levelno >= logging.ERROR] == []


def test_cancelled_write_in_flight_is_quiet(arun, tmp_path, stalled, capfd, caplog):
    p = tmp_path / "out.bin"

    async def go():
        f = c.AsyncFile(str(p), "w+")
        pending = f.write(memoryview(stalled.map))
        task = asyncio.create_task(_await(pending))
        await stalled.faulted()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert pending.cancelled()
        stalled.release()
        await settle()
        assert await f.write(b"tail") == 4
        assert await f.read_at(SIZE, -1) == b"tail"
        assert await f.tell() == SIZE + 4
        await f.close()

    with caplog.at_level(logging.ERROR):
        arun(go())
    assert capfd.readouterr().err == ""
    assert [r for r in caplog.records if r.levelno >= logging.ERROR] == []
    assert p.read_bytes() == bytes(SIZE) + b"tail"


@pytest.mark.parametrize("mode", ["r+b", "ab"])  # a positional write, an append
def test_write_after_a_cancelled_write_lands_after_it(engine, arun, tmp_path, stalled, mode):
    """A write whose caller was cancelled is still in the kernel. The next
    write on the file lands after it: landing first, it would be overwritten
    by the older write (or, appending, end up before it). (Held this way, the
    kernel's own file lock orders the two as well; the file object waits for
    the older write itself, because two workers may otherwise take the lock
    in either order.)"""
    path = tmp_path / "f"
    path.write_bytes(b"")

    async def main():
        f = await corvane.open(path, mode, buffering=0)
        first = asyncio.ensure_future(f.write(memoryview(stalled.map)))
        await stalled.faulted()  # held in the kernel's copy from our memory
        first.cancel()
        with pytest.raises(asyncio.CancelledError):
            await first
        second = asyncio.ensure_future(f.write(b"new"))
        # The first write is held until released below: the second waits.
        await asyncio.wait([second], timeout=1)
        assert not second.done()
        stalled.release()  # the first write lands (the pages read as zeros)
        assert await second == 3
        await f.close()

    arun(main())
    want = b"new" + bytes(SIZE - 3) if mode == "r+b" else bytes(SIZE) + b"new"
    assert path.read_bytes() == want
