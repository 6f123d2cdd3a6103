"""open_async: the open runs off the loop and its outcome arrives through the
returned future. Every test runs on both engines."""
import asyncio
import gc
import os
import threading

import pytest

import _corvane


def open_fd_count():
    return len(os.listdir("/proc/self/fd"))


async def wait_until(predicate, timeout=5):
    """For effects no future reports (a dropped result being released)."""
    async def poll():
        while not predicate():
            await asyncio.sleep(0.01)
    await asyncio.wait_for(poll(), timeout)


def test_resolves_to_ready_file(arun, data_file):
    async def main():
        fut = _corvane.open_async(str(data_file))
        assert isinstance(fut, asyncio.Future)
        f = await fut
        assert isinstance(f, _corvane.AsyncFile)
        data = await f.read(20)
        await f.close()
        return data

    assert arun(main()) == data_file.read_bytes()[:20]


def test_read_write_mode_on_existing_file(arun, data_file):
    async def main():
        f = await _corvane.open_async(str(data_file), "r+")
        head = await f.read(4)
        await f.write_at(500, b"XYZ")
        back = await f.read_at(499, 5)
        await f.close()
        return head, back

    head, back = arun(main())
    assert head == bytes([0, 1, 2, 3])
    assert back == bytes([499 % 251]) + b"XYZ" + bytes([503 % 251])
    assert data_file.read_bytes()[500:503] == b"XYZ"
    assert len(data_file.read_bytes()) == 1000


def test_many_concurrent_opens_each_get_their_own_file(arun, tmp_path):
    paths = []
    for i in range(50):
        p = tmp_path / f"f{i}"
        p.write_bytes(f"file {i:02d}".encode())
        paths.append(p)

    async def main():
        files = await asyncio.gather(*(_corvane.open_async(str(p)) for p in paths))
        contents = await asyncio.gather(*(f.read() for f in files))
        await asyncio.gather(*(f.close() for f in files))
        return contents

    assert arun(main()) == [f"file {i:02d}".encode() for i in range(50)]


@pytest.mark.parametrize("name, mode, exc_type, args, has_filename", [
    ("missing", "rb", FileNotFoundError, (2, "Failed to open file"), True),
    ("data.bin", "", ValueError, ("Invalid mode: missing mode character",), False),
], ids=["missing-path", "empty-mode"])
def test_failures_arrive_through_the_future(arun, data_file, name, mode, exc_type, args,
                                            has_filename):
    path = str(data_file.parent / name)

    async def main():
        fut = _corvane.open_async(path, mode)  # must not raise here
        with pytest.raises(exc_type) as info:
            await fut
        return info.value

    exc = arun(main())
    assert type(exc) is exc_type
    assert exc.args == args
    if has_filename:
        assert exc.errno == 2
        assert exc.filename == path


def test_outside_running_loop_raises_at_call_without_touching_disk(tmp_path):
    target = tmp_path / "new.txt"
    with pytest.raises(RuntimeError):
        _corvane.open_async(str(target), "w")
    assert not target.exists()


@pytest.mark.parametrize("args", [(42,), (None,), (b"bytes-path",), ("x", None), ("x", 1)],
                         ids=["int-path", "none-path", "bytes-path", "none-mode", "int-mode"])
def test_non_str_arguments_raise_type_error(arun, args):
    async def main():
        with pytest.raises(TypeError):
            _corvane.open_async(*args)
        return _corvane.debug_batcher_outstanding()

    assert arun(main()) == 0


def test_read_open_of_fifo_waits_for_writer(arun, fifo):
    """Like open(2), opening a FIFO for reading completes only once a writer
    appears; the loop is not blocked meanwhile."""
    async def main():
        fut = _corvane.open_async(str(fifo), "r")
        await asyncio.sleep(0.1)
        pending = not fut.done()
        writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        try:
            f = await asyncio.wait_for(fut, 5)
            assert isinstance(f, _corvane.AsyncFile)
            await f.close()
        finally:
            os.close(writer)
        return pending

    assert arun(main()), "open_async resolved before any writer opened the FIFO"


def test_cancelled_open_is_silent_and_closes_the_file(arun, stuck_open, capfd):
    async def main():
        gc.collect()
        baseline = _corvane.debug_batcher_outstanding()
        warm = await _corvane.open_async(__file__)  # the loop's ring exists now
        await warm.close()
        fds_before = open_fd_count()
        fut = stuck_open.start()
        await asyncio.sleep(0.05)
        assert not fut.done()
        fut.cancel()
        stuck_open.release()  # +1 descriptor: the FIFO's read end
        await wait_until(lambda: _corvane.debug_batcher_outstanding() == baseline)
        del fut

        def only_reader_left():
            gc.collect()
            return open_fd_count() == fds_before + 1
        await wait_until(only_reader_left)

    arun(main())
    out, err = capfd.readouterr()
    assert (out, err) == ("", "")


def ring_descriptors():
    return sum(1 for name in os.listdir("/proc/self/fd")
               if _readlink(f"/proc/self/fd/{name}") == "anon_inode:[io_uring]")


def _readlink(path):
    try:
        return os.readlink(path)
    except OSError:
        return None


def test_constructor_open_keeps_no_ring_on_the_calling_thread(data_file):
    """AsyncFile(path, mode) opens during the call with open(2): the thread
    that made it is left with no ring of its own (one per thread, kept for
    the thread's life, cost a descriptor and locked memory each)."""
    before = ring_descriptors()
    seen = []
    done = threading.Event()
    leave = threading.Event()

    def opener():
        try:
            f = _corvane.AsyncFile(str(data_file), "rb")
            f._close_impl()
            seen.append(ring_descriptors())
        finally:
            done.set()
            leave.wait(30)

    t = threading.Thread(target=opener)
    t.start()
    try:
        assert done.wait(30)
    finally:
        leave.set()
        t.join(30)
    assert seen == [before]
