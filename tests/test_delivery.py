"""How finished work reaches the loop: the loop thread finishes everything
itself (ring completions it reaps, work posted by pool workers), a loop that
cannot watch descriptors gets a relay, no task can starve the others with
completions found during its own calls, and a close on the loop thread
reaps what it waits for."""
import asyncio
import os

import pytest
import uvloop
from conftest import LOOPS

import _corvane


def blind(base):
    """A loop class that cannot watch descriptors (add_reader refused), as
    some third-party loops are."""

    class BlindLoop(base):
        def add_reader(self, fd, callback, *args):
            raise NotImplementedError("no add_reader here")

    return BlindLoop


BLIND_LOOPS = {"asyncio": blind(asyncio.SelectorEventLoop), "uvloop": blind(uvloop.Loop)}


def test_loop_without_add_reader_gets_completions_through_a_relay(engine, loop_kind, tmp_path):
    path = tmp_path / "data.bin"
    path.write_bytes(bytes(range(256)) * 64)

    async def main():
        f = await _corvane.open_async(str(path), "r+b")
        reads = await asyncio.gather(*(f.read_at(i * 256, 256) for i in range(64)))
        written = await f.write_at(1 << 20, b"z" * (2 << 20))  # past the inline limit
        await f.flush()
        await f.close()
        return reads, written

    with asyncio.Runner(loop_factory=BLIND_LOOPS[loop_kind]) as runner:
        reads, written = runner.run(asyncio.wait_for(main(), 20))
    assert reads == [bytes(range(256))] * 64
    assert written == 2 << 20
    assert path.read_bytes()[1 << 20:] == b"z" * (2 << 20)


def test_no_task_starves_the_others(engine, arun, data_file):
    """Tasks reading cached data in a loop all make progress: a completion
    found during its own call makes `await` return without yielding, so the
    loop must still let the others run now and then."""
    if engine != "uring":
        pytest.skip("thread-engine completions always come back through the loop")
    total = 4000

    async def main():
        f = _corvane.AsyncFile(str(data_file), "rb")
        counts = [0] * 8
        done = 0

        async def reader(i):
            nonlocal done
            while done < total:
                await f.read_at(i, 16)
                counts[i] += 1
                done += 1

        await asyncio.gather(*(reader(i) for i in range(8)))
        await f.close()
        return counts

    counts = arun(main())
    assert sum(counts) >= total
    assert min(counts) > total // 8 // 4, counts


def test_close_on_the_loop_thread_reaps_what_it_waits_for(engine, loop_kind, tmp_path):
    """The ring is reaped by the loop thread, which is the one closing: the
    close finishes the writes it waits for instead of sitting out its
    timeout while they wait in the ring."""
    path = tmp_path / "out.bin"
    _corvane.configure({"close_timeout_ms": 30000})

    async def main():
        f = _corvane.AsyncFile(str(path), "wb")
        writes = [f.write_at(i << 21, b"w" * (2 << 20)) for i in range(4)]
        await f.close()
        settled = [w.done() for w in writes]
        results = await asyncio.gather(*writes)
        return settled, results

    with asyncio.Runner(loop_factory=LOOPS[loop_kind]) as runner:
        settled, results = runner.run(asyncio.wait_for(main(), 20))
    assert results == [2 << 20] * 4
    if engine == "uring":
        assert settled == [True] * 4
    assert os.path.getsize(path) == 8 << 20
