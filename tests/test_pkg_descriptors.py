"""Descriptors as Python's files treat them: several files on one pipe
descriptor each get their transfers, a failed close(2) is raised once by
close(), and a signal that interrupts a worker's blocking call does not fail
the operation."""
import asyncio
import ctypes
import errno
import os
import platform
import signal
import time

import pytest

import _corvane
import corvane

# -- several files on one descriptor ---------------------------------------------


def fill_pipe(w):
    """Writes into the pipe until it has no room left."""
    os.set_blocking(w, False)
    try:
        for size in (65536, 1):
            while True:
                try:
                    os.write(w, b"\0" * size)
                except BlockingIOError:
                    break
    finally:
        os.set_blocking(w, True)


def drain_pipe(r):
    os.set_blocking(r, False)
    try:
        data = b""
        while True:
            try:
                chunk = os.read(r, 1 << 16)
            except BlockingIOError:
                return data
            if not chunk:
                return data
            data += chunk
    finally:
        os.set_blocking(r, True)


async def let_tasks_start(*tasks):
    """Turns of the loop until every task waits on something (each wait is
    one step here: the file's turn, or readiness)."""
    for _ in range(10):
        await asyncio.sleep(0)
    assert not any(t.done() for t in tasks)


@pytest.mark.parametrize("direction", ["read", "write"])
def test_two_files_on_one_pipe_descriptor_both_complete(engine, arun, direction):
    """Both files watch the same descriptor number for the same readiness:
    each of the two transfers completes (the loop keeps one callback per
    descriptor, so a second registration must not silence the first)."""
    r, w = os.pipe()

    async def main():
        fd = r if direction == "read" else w
        mode = "rb" if direction == "read" else "wb"
        files = [await corvane.open(fd, mode, buffering=0, closefd=False) for _ in range(2)]
        try:
            if direction == "read":
                tasks = [asyncio.ensure_future(f.read(10)) for f in files]
                await let_tasks_start(*tasks)
                os.write(w, b"1")
                done, pending = await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
                assert [t.result() for t in done] == [b"1"]
                os.write(w, b"2")
                assert await pending.pop() == b"2"
                return sorted(t.result() for t in tasks)
            fill_pipe(w)
            tasks = [asyncio.ensure_future(f.write(data)) for f, data in zip(files, (b"x", b"y"))]
            await let_tasks_start(*tasks)
            got = drain_pipe(r)
            results = await asyncio.gather(*tasks)
            got += drain_pipe(r)
            return results, sorted(got.strip(b"\0"))
        finally:
            for f in files:
                await f.close()

    try:
        result = arun(main())
    finally:
        os.close(r)
        os.close(w)
    if direction == "read":
        assert result == [b"1", b"2"]
    else:
        assert result == ([1, 1], sorted(b"xy"))


def test_readers_on_one_descriptor_leave_nothing_registered(engine, arun):
    """A cancelled waiter passes its turn on, and once the last waiter has
    left, the loop watches the descriptor no longer (the next registration
    by anyone else is not disturbed)."""
    r, w = os.pipe()

    async def main():
        files = [await corvane.open(r, "rb", buffering=0, closefd=False) for _ in range(3)]
        tasks = [asyncio.ensure_future(f.read(5)) for f in files]
        await let_tasks_start(*tasks)
        tasks[0].cancel()
        os.write(w, b"abc")
        done, _ = await asyncio.wait(tasks[1:], return_when=asyncio.FIRST_COMPLETED)
        assert [t.result() for t in done] == [b"abc"]
        tasks[1 if tasks[2] in done else 2].cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        for f in files:
            await f.close()
        # The descriptor is free for someone else's reader again.
        loop = asyncio.get_running_loop()
        seen = loop.create_future()
        loop.add_reader(r, lambda: seen.done() or seen.set_result(True))
        try:
            os.write(w, b"d")
            return await seen
        finally:
            loop.remove_reader(r)

    try:
        assert arun(main()) is True
    finally:
        os.close(r)
        os.close(w)


# -- close(2) failing -----------------------------------------------------------------

CLOSE_CASES = {
    "raw": ("rb", 0),
    "buffered-read": ("rb", -1),
    "buffered-write": ("wb", -1),
    "text": ("r", -1),
    "append-raw": ("ab", 0),
}


def writes(mode):
    return "w" in mode or "a" in mode


def builtin_close_error(path, mode, buffering, underneath):
    f = open(path, mode, buffering=buffering)
    if writes(mode):
        f.write(b"data" if "b" in mode else "data")
    underneath(f)
    try:
        f.close()
    except OSError as exc:
        f.close()  # a second close does nothing
        return type(exc), exc.errno, str(exc), f.closed
    return None


@pytest.mark.parametrize("case", sorted(CLOSE_CASES))
def test_close_raises_what_close_reported_once(engine, arun, tmp_path, case):
    """The descriptor closed underneath the file: close() raises EBADF as
    the built-in file's close does, marks the file closed, and a second
    close() does nothing."""
    mode, buffering = CLOSE_CASES[case]
    path = tmp_path / "f"
    path.write_bytes(b"contents")
    want = builtin_close_error(path, mode, buffering, lambda f: os.close(f.fileno()))

    async def main():
        f = await corvane.open(path, mode, buffering=buffering)
        if writes(mode):
            await f.write(b"data" if "b" in mode else "data")
        else:
            await f.read(1)  # the file is bound and has used its descriptor
        os.close(f.fileno())
        try:
            await f.close()
        except OSError as exc:
            got = type(exc), exc.errno, str(exc), f.closed
        else:
            got = None
        await f.close()
        return got

    got = arun(main())
    assert want is not None and want[1] == errno.EBADF
    assert got == want


def test_close_of_a_pipe_closed_underneath_raises(engine, arun):
    r, w = os.pipe()
    os.close(w)

    async def main():
        f = await corvane.open(r, "rb", buffering=0)
        os.close(r)
        with pytest.raises(OSError) as info:
            await f.close()
        await f.close()
        return info.value.errno, f.closed

    assert arun(main()) == (errno.EBADF, True)


def io_workers():
    return [tid for tid in os.listdir("/proc/self/task") if thread_name(tid) == "corvane-io"]


def thread_name(tid):
    try:
        with open(f"/proc/self/task/{tid}/comm") as fh:
            return fh.read().strip()
    except OSError:
        return None


def open_count(paths):
    """How many of this process's descriptors refer to one of `paths`."""
    targets = {str(p) for p in paths}
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{fd}") in targets
        except OSError:
            continue
    return count


def test_close_reports_after_a_cancelled_read_it_waited_for(engine, arun, tmp_path):
    """A read whose caller was cancelled is still in flight (every worker is
    held reading a FIFO, so it waits in the queue) and the close timeout is
    1 ms: close() waits for the read itself, then closes the descriptor and
    reports what close(2) said, instead of leaving the close to the read.
    (On the io_uring engine the read completes from the page cache at once.)"""
    _corvane.configure({"close_timeout_ms": 1})
    path = tmp_path / "f"
    path.write_bytes(b"x" * 100)

    async def main():
        f = await corvane.open(path, "rb", buffering=0)
        await f.read(1)  # the pool runs from here on
        fifos = [tmp_path / f"fifo{i}" for i in range(len(io_workers()))]
        writers = []
        for p in fifos:
            os.mkfifo(p)
            writers.append(os.open(p, os.O_RDWR))
        # Each worker opens a FIFO and reads it until its writer is gone;
        # nothing else opens a descriptor from here on, so the number closed
        # underneath the file below stays free.
        held = [_corvane.fs_read_file(bytes(p), str(p)) for p in fifos]
        try:
            while open_count(fifos) < 2 * len(fifos):
                await asyncio.sleep(0.005)  # the workers get to their opens
            task = asyncio.ensure_future(f.read(10))
            await asyncio.sleep(0)
            task.cancel()
            await asyncio.gather(task, return_exceptions=True)
            os.close(f.fileno())
            closing = asyncio.ensure_future(f.close())
            await asyncio.sleep(0)
        finally:
            for fd in writers:
                os.close(fd)
            await asyncio.gather(*held)
        with pytest.raises(OSError) as info:
            await closing
        return info.value.errno, f.closed

    assert arun(main()) == (errno.EBADF, True)


# -- signals reaching workers ------------------------------------------------------

# System call numbers: openat (what a worker blocked in an open shows in
# /proc) and tgkill (a signal to one thread by its kernel id, which
# signal.pthread_kill cannot address).
OPENAT, TGKILL = {"x86_64": (257, 234), "aarch64": (56, 131)}.get(platform.machine(),
                                                                 (None, None))


def signal_thread(tid, signum):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.syscall(TGKILL, os.getpid(), tid, signum) != 0:
        raise OSError(ctypes.get_errno(), "tgkill")


def worker_in_openat():
    """The id of a worker thread blocked in openat, or None."""
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as fh:
                if not fh.read().startswith("corvane-"):
                    continue
            with open(f"/proc/self/task/{tid}/syscall") as fh:
                if fh.read().split()[0] == str(OPENAT):
                    return int(tid)
        except (OSError, IndexError):
            continue
    return None


@pytest.mark.skipif(OPENAT is None, reason="openat's number unknown on this machine")
@pytest.mark.parametrize("mode", ["rb", "wb"])
def test_signal_to_a_worker_waiting_in_a_fifo_open_does_not_fail_it(engine, arun, fifo, mode):
    """A FIFO open waits on a worker for the other end. A signal with a
    handler (installed without SA_RESTART, as Python installs them)
    interrupts that open; the open goes on, as Python's open() does, and
    completes once the other end comes."""
    if engine == "uring" and mode == "wb":
        pytest.skip("the ring opens for writing with O_CREAT in the kernel's own workers, "
                    "which no signal interrupts")

    handled = []
    # signal.signal installs the handler without SA_RESTART (the loop's
    # add_signal_handler asks for SA_RESTART, which would hide the fault).
    old = signal.signal(signal.SIGUSR1, lambda *args: handled.append(True))

    async def main():
        other = None
        try:
            opening = asyncio.ensure_future(corvane.open(fifo, mode, buffering=0))
            while (tid := worker_in_openat()) is None:
                assert not opening.done(), opening
                await asyncio.sleep(0.005)  # the worker gets to its open
            signal_thread(tid, signal.SIGUSR1)
            # The handler runs on the main thread once the worker's C-level
            # handler has noted the signal, that is, once its open was
            # interrupted.
            while not handled:
                await asyncio.sleep(0.005)
            # The other end, opened so that it never waits: the open finishes
            # whenever the worker is back in it (or has failed already).
            other = os.open(fifo, os.O_RDWR if mode == "rb" else os.O_RDONLY | os.O_NONBLOCK)
            f = await opening
            if mode == "rb":
                os.write(other, b"payload")
                data = await f.read(7)
            else:
                await f.write(b"payload")
                data = os.read(other, 7)
            await f.close()
            return data
        finally:
            if other is not None:
                os.close(other)

    try:
        assert arun(main()) == b"payload"
    finally:
        signal.signal(signal.SIGUSR1, old)


def thread_in_openat(tid):
    try:
        with open(f"/proc/self/task/{tid}/syscall") as fh:
            return fh.read().split()[0] == str(OPENAT)
    except (OSError, IndexError):
        return False


@pytest.mark.skipif(OPENAT is None, reason="openat's number unknown on this machine")
def test_signal_during_a_constructor_fifo_open_retries(engine, fifo):
    """The AsyncFile constructor opens on the calling thread: a signal that
    interrupts its FIFO open runs the handlers and the open goes on, as the
    built-in open does (no loop is involved: the same on every loop)."""
    import threading

    handled = []
    old = signal.signal(signal.SIGUSR1, lambda *args: handled.append(True))
    outcome = {}
    native_id = []

    def construct():
        native_id.append(threading.get_native_id())
        try:
            f = _corvane.AsyncFile(str(fifo), "rb")
        except OSError as exc:
            outcome["error"] = exc
            return
        outcome["fd"] = f.fileno() >= 0
        f._close_impl()

    thread = threading.Thread(target=construct)
    other = None
    try:
        thread.start()
        deadline = time.monotonic() + 20
        while not native_id or not thread_in_openat(native_id[0]):
            assert thread.is_alive() and time.monotonic() < deadline
            time.sleep(0.005)  # the thread gets to its open
        signal_thread(native_id[0], signal.SIGUSR1)
        while not handled:  # the main thread runs the handler
            assert time.monotonic() < deadline
            time.sleep(0.005)
        other = os.open(fifo, os.O_RDWR)
        thread.join(20)
        assert not thread.is_alive()
    finally:
        signal.signal(signal.SIGUSR1, old)
        if other is None and thread.is_alive():
            other = os.open(fifo, os.O_RDWR)
            thread.join(20)
        if other is not None:
            os.close(other)
    assert outcome == {"fd": True}


class Interrupted(Exception):
    pass


def raise_interrupted(*args):
    raise Interrupted


@pytest.mark.skipif(OPENAT is None, reason="openat's number unknown on this machine")
def test_signal_handler_exception_ends_a_constructor_fifo_open(engine, fifo):
    """On the main thread the handler runs during the open, and what it
    raises (KeyboardInterrupt, typically) ends the open, as with the
    built-in open; no engine swallows it and opens again."""
    import threading

    main_tid = threading.get_native_id()
    finished = threading.Event()
    released = []

    def kick():
        deadline = time.monotonic() + 20
        while not thread_in_openat(main_tid):
            if time.monotonic() > deadline:
                break
            time.sleep(0.005)  # the main thread gets to its open
        else:
            signal_thread(main_tid, signal.SIGUSR1)
        if not finished.wait(20):
            released.append(os.open(fifo, os.O_RDWR))  # a stuck open fails the test, not hangs

    old = signal.signal(signal.SIGUSR1, raise_interrupted)
    kicker = threading.Thread(target=kick)
    kicker.start()
    try:
        try:
            f = _corvane.AsyncFile(str(fifo), "rb")
        except Interrupted:
            outcome = "interrupted"
        else:
            f._close_impl()
            outcome = "opened"
    finally:
        finished.set()
        kicker.join()
        signal.signal(signal.SIGUSR1, old)
        for fd in released:
            os.close(fd)
    assert (outcome, released) == ("interrupted", [])
