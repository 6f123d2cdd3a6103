"""What the comparison with the built-in open cannot show: the event loop
keeps running while a read waits, calls from several tasks run in call
order, readers see data appended by others, positional calls agree with the
buffers, dropped files warn and still flush, cancelled calls leave the file
usable, and native failures come out as Python's errors."""
import asyncio
import errno
import gc
import io
import os
import warnings

import pytest

import corvane

# Calls on one file, made from separate tasks in this order: the results
# must be those of making them one after another.
CALL_SCRIPT = {
    "binary": ("w+b", [
        ("write", b"a" * 10000), ("tell",), ("write", b"b" * 5000), ("seek", 3),
        ("read", 4), ("write", b"XY"), ("read", 3), ("seek", 0, 2), ("tell",),
        ("truncate", 12000), ("seek", 9998), ("read", 10), ("flush",), ("read_at", 9999, 3),
        ("write_at", 0, b"start"), ("read", -1), ("seek", 0), ("read", 6),
    ]),
    "text": ("w+", [
        ("write", "héllo\nwörld\n" * 900), ("tell",), ("seek", 0), ("readline",),
        ("read", 5), ("tell",), ("write", "€"), ("seek", 0), ("readline",),
        ("seek", 0, 2), ("write", "end\n"), ("seek", 0), ("read", 20), ("truncate", 28),
        ("seek", 0), ("read",), ("flush",),
    ]),
}


def call(f, op):
    name, *args = op
    return getattr(f, name)(*args)


@pytest.mark.parametrize("kind", sorted(CALL_SCRIPT))
def test_calls_from_tasks_run_in_call_order(arun, tmp_path, kind):
    mode, script = CALL_SCRIPT[kind]
    expected = []
    with open(tmp_path / "builtin", mode, encoding=None if "b" in mode else "utf-8") as f:
        for op in script:
            if op[0] == "read_at":
                f.flush()
                expected.append(os.pread(f.fileno(), op[2], op[1]))
            elif op[0] == "write_at":
                f.flush()
                expected.append(os.pwrite(f.fileno(), op[2], op[1]))
            else:
                expected.append(call(f, op))

    async def main():
        f = await corvane.open(tmp_path / "ours", mode,
                               encoding=None if "b" in mode else "utf-8")
        # Every call is its own task, all started before the first runs.
        tasks = [asyncio.create_task(call(f, op)) for op in script]
        results = await asyncio.gather(*tasks)
        await f.close()
        return results

    assert arun(main()) == expected
    assert (tmp_path / "ours").read_bytes() == (tmp_path / "builtin").read_bytes()


def test_positional_reads_in_a_row_share_the_turn(arun, data_file):
    async def main():
        f = await corvane.open(data_file, "r+b")
        blocker = asyncio.create_task(f.read(1))        # takes the turn first
        reads = [asyncio.create_task(f.read_at(i * 100, 100)) for i in range(8)]
        write = asyncio.create_task(f.write_at(0, b"W" * 1000))
        late = asyncio.create_task(f.read_at(0, 4))
        await asyncio.sleep(0)
        # The reads were all let in together once the first call finished.
        results = await asyncio.gather(blocker, *reads, write, late)
        await f.close()
        return results

    blocker, *reads, written, late = arun(main())
    original = bytes(i % 251 for i in range(1000))
    assert blocker == original[:1]
    assert reads == [original[i * 100:i * 100 + 100] for i in range(8)]
    assert (written, late) == (1000, b"WWWW")


def test_read_at_sees_buffered_writes_and_write_at_refreshes_reads(arun, data_file):
    async def main():
        f = await corvane.open(data_file, "r+b")
        await f.write(b"buffered")                     # still in the buffer
        seen = await f.read_at(0, 8)
        ahead = await f.read(4)                        # fills the read buffer
        await f.write_at(8, b"POSITIONAL")             # over the read-ahead data
        after = await f.read(6)
        position = await f.tell()
        await f.close()
        return seen, ahead, after, position

    assert arun(main()) == (b"buffered", bytes([8, 9, 10, 11]), b"TIONAL", 18)


def test_loop_keeps_running_while_a_fifo_read_waits(arun, fifo):
    async def main():
        ticks = 0
        milestones = {100: asyncio.Event(), 200: asyncio.Event()}

        async def ticker():
            nonlocal ticks
            while True:
                ticks += 1
                if ticks in milestones:
                    milestones[ticks].set()
                await asyncio.sleep(0)

        async def writer():
            await milestones[100].wait()      # the open has waited 100 turns
            fd = os.open(fifo, os.O_WRONLY)   # lets the reader's open finish
            await milestones[200].wait()      # the read has waited too
            os.write(fd, b"through the fifo\n")
            os.close(fd)

        ticking = asyncio.create_task(ticker())
        w = asyncio.create_task(writer())
        # Opening for reading waits for the writer on the native engine.
        async with corvane.open(fifo, "rb") as f:
            assert not f.seekable()
            data = await f.read()
        await w
        ticking.cancel()
        return data, ticks

    data, ticks = arun(main())
    assert data == b"through the fifo\n"
    assert ticks >= 200


def test_close_waits_for_a_call_in_flight(arun, fifo):
    async def main():
        wfd = os.open(fifo, os.O_RDWR)    # a writer, so the open does not wait
        f = await corvane.open(fifo, "rb", buffering=0)
        reading = asyncio.create_task(f.read(100))
        closing = asyncio.create_task(f.close())
        for _ in range(20):
            await asyncio.sleep(0)
        waited = not reading.done() and not closing.done() and not f.closed
        os.write(wfd, b"late data")
        data = await reading
        await closing
        os.close(wfd)
        return waited, data, f.closed

    assert arun(main()) == (True, b"late data", True)


@pytest.mark.parametrize("mode", ["r", "rb", "rb0"])
def test_reader_sees_data_appended_by_another_writer(arun, tmp_path, mode):
    buffering = 0 if mode.endswith("0") else -1
    mode = mode.rstrip("0")
    path = tmp_path / "log"
    path.write_bytes(b"first\n")
    text = "b" not in mode

    def conv(b):
        return b.decode() if text else b

    async def main():
        seen = []
        f = await corvane.open(path, mode, buffering=buffering)
        seen.append(await f.readline())
        seen.append(await f.readline())                # at the end: empty
        with open(path, "ab") as other:
            other.write(b"second\nthird\n")
        seen.append(await f.readline())
        with open(path, "ab") as other:
            other.write(b"fourth\n")
        seen.append(await f.read())
        seen.append(await f.read())
        with open(path, "ab") as other:
            other.write(b"fifth\n")
        seen.extend([line async for line in f])
        await f.close()
        return seen

    assert arun(main()) == [conv(b"first\n"), conv(b""), conv(b"second\n"),
                            conv(b"third\nfourth\n"), conv(b""), conv(b"fifth\n")]


@pytest.mark.parametrize("mode, data", [("w", "kept text"), ("wb", b"kept bytes"),
                                        ("r+b", b"over")])
def test_dropped_file_warns_and_still_flushes(arun, tmp_path, mode, data):
    path = tmp_path / "dropped"
    path.write_bytes(b"0123456789")

    async def main():
        f = await corvane.open(path, mode)
        await f.write(data)
        text = repr(f)
        with pytest.warns(ResourceWarning, match="unclosed file") as caught:
            del f
            gc.collect()
        assert text in str(caught[0].message)

    arun(main())
    written = data.encode() if isinstance(data, str) else data
    assert path.read_bytes().startswith(written)


def test_dropped_file_with_borrowed_descriptor_flushes_without_warning(arun, tmp_path):
    path = tmp_path / "borrowed"
    fd = os.open(path, os.O_RDWR | os.O_CREAT)

    async def main():
        f = await corvane.open(fd, "w", closefd=False)
        await f.write("pending")
        with warnings.catch_warnings():
            warnings.simplefilter("error", ResourceWarning)
            del f
            gc.collect()

    try:
        arun(main())
        assert os.pread(fd, 100, 0) == b"pending"
    finally:
        os.close(fd)


def test_flush_hands_data_to_the_kernel(arun, tmp_path):
    path = tmp_path / "f"

    async def main():
        f = await corvane.open(path, "w", encoding="utf-8")
        await f.write("x" * 100)
        before = path.read_bytes()
        await f.flush()
        after = path.read_bytes()
        await f.fsync()
        await f.datasync()
        await f.close()
        return before, after

    assert arun(main()) == (b"", b"x" * 100)


def test_line_buffering_flushes_each_line(arun, tmp_path):
    path = tmp_path / "f"

    async def main():
        f = await corvane.open(path, "w", buffering=1)
        await f.write("partial")
        first = path.read_bytes()
        await f.write(" line\nnext")
        second = path.read_bytes()
        await f.close()
        return first, second

    assert arun(main()) == (b"", b"partial line\nnext")


def test_cancelled_calls_leave_the_file_usable(arun, fifo, tmp_path):
    async def main():
        wfd = os.open(fifo, os.O_RDWR)
        f = await corvane.open(fifo, "rb", buffering=0)
        stuck = asyncio.create_task(f.read(10))        # holds the turn, waiting
        queued = asyncio.create_task(f.read(10))       # waits for the turn
        await asyncio.sleep(0)
        queued.cancel()
        stuck.cancel()
        with pytest.raises(asyncio.CancelledError):
            await stuck
        with pytest.raises(asyncio.CancelledError):
            await queued
        os.write(wfd, b"still works")
        data = await f.read(100)
        await f.close()
        os.close(wfd)
        return data

    assert arun(main()) == b"still works"


def test_cancelled_write_lands_before_close_returns(arun, tmp_path):
    path = tmp_path / "f"

    async def main():
        f = await corvane.open(path, "wb", buffering=0)
        writing = asyncio.create_task(f.write(b"z" * (8 << 20)))
        await asyncio.sleep(0)
        writing.cancel()
        try:
            written = await writing
        except asyncio.CancelledError:
            written = None
        await f.close()
        return written

    written = arun(main())
    size = path.stat().st_size
    # Either the write finished before the cancel arrived, or it was left to
    # land: in both cases it is complete once close() has returned.
    assert size == 8 << 20 and written in (None, 8 << 20)


@pytest.mark.parametrize("call, expected", [
    (lambda f: f.write(b"x" * 100), errno.ENOSPC),
    (lambda f: f.flush(), None),
])
def test_native_failures_are_pythons_errors(arun, call, expected):
    async def main():
        f = await corvane.open("/dev/full", "wb", buffering=0)
        try:
            await call(f)
        except OSError as err:
            return type(err), err.errno, err.strerror, err.filename, str(err)
        finally:
            await f.close()

    outcome = arun(main())
    if expected is None:
        assert outcome is None
    else:
        assert outcome == (OSError, errno.ENOSPC, "No space left on device", None,
                           "[Errno 28] No space left on device")


def test_buffered_write_failure_surfaces_at_flush_and_close(arun):
    async def main():
        f = await corvane.open("/dev/full", "w")
        await f.write("buffered")
        with pytest.raises(OSError) as at_flush:
            await f.flush()
        with pytest.raises(OSError) as at_close:
            await f.close()
        return at_flush.value.errno, at_close.value.errno, f.closed

    assert arun(main()) == (errno.ENOSPC, errno.ENOSPC, True)


def test_descriptor_closed_behind_our_back_is_ebadf(arun, data_file):
    async def main():
        f = await corvane.open(data_file, "rb", buffering=0)
        os.close(f.fileno())
        with pytest.raises(OSError) as info:
            await f.read(10)
        # The number is free now: close(2) fails as it does for the
        # built-in file, and the file is closed all the same.
        with pytest.raises(OSError) as closing:
            await f.close()
        assert closing.value.errno == errno.EBADF and f.closed
        return info.value

    err = arun(main())
    assert (err.errno, err.strerror) == (errno.EBADF, "Bad file descriptor")


@pytest.mark.parametrize("make", [
    lambda p: corvane.open(p, "rb"),
    lambda p: corvane.open(p, "rb", buffering=0),
    lambda p: corvane.open(p, "r+b"),
])
def test_positional_argument_errors_match_os(arun, data_file, make):
    async def main():
        async with make(data_file) as f:
            errors = []
            for args in [(-1, 4), (0, -1)]:
                with pytest.raises(OSError) as info:
                    await f.read_at(*args)
                errors.append(info.value.errno)
            with pytest.raises(TypeError):
                await f.read_at(1.5, 4)
            return errors

    assert arun(main()) == [errno.EINVAL, errno.EINVAL]


@pytest.mark.parametrize("mode, call, exc, message", [
    ("rb", lambda f: f.write_at(0, b"x"), "unsupported", "File not open for writing"),
    ("wb", lambda f: f.read_at(0, 1), "unsupported", "File not open for reading"),
    ("rb0", lambda f: f.write_at(0, b"x"), "unsupported", "File not open for writing"),
    ("r+b", lambda f: f.read_at(0, 1), "closed", "I/O operation on closed file."),
])
def test_positional_calls_check_mode_and_state(arun, data_file, mode, call, exc, message):
    buffering = 0 if mode.endswith("0") else -1

    async def main():
        f = await corvane.open(data_file, mode.rstrip("0"), buffering=buffering)
        if exc == "closed":
            await f.close()
        with pytest.raises(ValueError if exc == "closed" else OSError) as info:
            await call(f)
        await f.close()
        return info.value

    err = arun(main())
    assert str(err) == message
    if exc == "unsupported":
        assert isinstance(err, io.UnsupportedOperation)


def test_text_through_a_fifo_both_ways(arun, fifo):
    # Neither end can seek: writes and reads wait for the loop to report the
    # pipe ready, and the text layer neither tells nor writes a BOM there.
    payload = "ligne é\n" * 5000

    async def main():
        reader_fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        out = await corvane.open(fifo, "w", encoding="utf-16")
        received = bytearray()

        async def drain():
            loop = asyncio.get_running_loop()
            while True:
                ready = loop.create_future()
                loop.add_reader(reader_fd, ready.set_result, None)
                try:
                    await ready
                finally:
                    loop.remove_reader(reader_fd)
                chunk = os.read(reader_fd, 65536)
                if not chunk:
                    return
                received.extend(chunk)

        draining = asyncio.create_task(drain())
        with pytest.raises(io.UnsupportedOperation, match="not seekable"):
            await out.tell()
        await out.write(payload)
        await out.close()
        await draining
        os.close(reader_fd)
        return bytes(received)

    assert arun(main()) == payload.encode("utf-16-le")


@pytest.mark.parametrize("buffering", [0, -1])
def test_read_ahead_never_hides_writes_or_appended_data(arun, tmp_path, buffering):
    # Sequential reads fetch well ahead of what they return: writes through
    # the file and data appended by others must still be seen.
    path = tmp_path / "big"
    data = bytearray(bytes(range(256)) * 2048)          # 512 KiB
    path.write_bytes(data)

    async def main():
        f = await corvane.open(path, "r+b", buffering=buffering)
        got = [await f.read(8192), await f.read(8192)]  # the second reads ahead
        await f.write_at(16384, b"through write_at")
        got.append(await f.read(8192))
        await f.seek(8192, os.SEEK_CUR)
        got.append(await f.read(100))
        await f.write(b"through write")                 # buffered: lands on flush
        await f.seek(-100 - len(b"through write"), os.SEEK_CUR)
        got.append(await f.read(100 + len(b"through write")))
        await f.seek(len(data) - 8192)
        got.append(await f.read(8192))
        got.append(await f.read(8192))                  # the end
        with open(path, "ab") as other:
            other.write(b"appended")
        got.append(await f.read(8192))
        await f.close()
        return got

    got = arun(main())
    data[16384:16384 + 16] = b"through write_at"
    data[32768 + 100:32768 + 113] = b"through write"
    assert got == [bytes(data[:8192]), bytes(data[8192:16384]), bytes(data[16384:24576]),
                   bytes(data[32768:32868]), bytes(data[32768:32881]),
                   bytes(data[-8192:]), b"", b"appended"]


@pytest.mark.parametrize("mode", ["wb", "w"])
def test_aclose_closes_even_when_the_caller_is_cancelled(engine, arun, fifo, mode):
    """anyio's name for close, shielded as anyio's is: a caller cancelled
    while the close waits (to flush into a full pipe) still finds the file
    closed and its buffered data written."""
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    filler = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
    try:
        async def main():
            f = await corvane.open(fifo, mode)
            await f.write(b"data" if "b" in mode else "data")  # stays in the buffer
            filled = 0
            try:
                while True:
                    filled += os.write(filler, b"x" * 65536)
            except BlockingIOError:
                pass  # the pipe is full: the close's flush has to wait
            closer = asyncio.ensure_future(f.aclose())
            await asyncio.sleep(0)  # the close is under way, waiting to flush
            assert not closer.done()
            closer.cancel()
            while filled:
                filled -= len(os.read(reader, filled))
            with pytest.raises(asyncio.CancelledError):
                await closer
            return f.closed

        assert arun(main()) is True
        assert os.read(reader, 100) == b"data"
    finally:
        os.close(filler)
        os.close(reader)
