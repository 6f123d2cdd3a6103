"""Completion hand-over to the loop: every result delivered exactly once to
its own future, no empty hand-overs, none through call_soon_threadsafe on a
loop that watches the port's descriptor, and no result held back behind an
operation that stays in flight. Every test runs on both engines."""
import asyncio
import os

import leftovers
import pytest
import uvloop
from conftest import bounded

import _corvane


class TrackedFuture(asyncio.Future):
    """Counts how often the module resolves it (a second resolution would
    otherwise be swallowed as InvalidStateError)."""

    def __init__(self, *, loop):
        super().__init__(loop=loop)
        self.resolutions = 0

    def set_result(self, result):
        self.resolutions += 1
        super().set_result(result)

    def set_exception(self, exception):
        self.resolutions += 1
        super().set_exception(exception)


def counting_loop(base):
    """A loop class that counts call_soon_threadsafe hand-overs and the ones
    whose callback resolved none of the loop's futures."""

    class CountingLoop(base):
        def __init__(self):
            super().__init__()
            self.handoffs = 0
            self.empty_handoffs = 0
            self.futures = []

        def create_future(self):
            fut = TrackedFuture(loop=self)
            self.futures.append(fut)
            return fut

        def _resolved(self):
            return sum(f.done() for f in self.futures)

        def call_soon_threadsafe(self, callback, *args, **kwargs):
            self.handoffs += 1

            def observed(*cb_args):
                before = self._resolved()
                callback(*cb_args)
                if self._resolved() == before:
                    self.empty_handoffs += 1

            return super().call_soon_threadsafe(observed, *args, **kwargs)

    return CountingLoop


COUNTING_LOOPS = {
    "asyncio": counting_loop(asyncio.SelectorEventLoop),
    "uvloop": counting_loop(uvloop.Loop),
}


def run_counting(loop_kind, body, timeout=30):
    """Runs body(loop) on a fresh counting loop (the override is in place
    before the module first sees the loop), watched like `run_with`'s;
    returns (result, loop)."""
    loop = leftovers.watch_loop(COUNTING_LOOPS[loop_kind]())
    with asyncio.Runner(loop_factory=lambda: loop) as runner:
        result = runner.run(bounded(body(loop), timeout, loop_kind))
    return result, loop


def evict(path):
    """Drops the file from the page cache so that reads really go to the disk."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


# --- hand-over counting -----------------------------------------------------

def test_single_read_on_idle_loop_resolves(loop_kind, data_file):
    async def body(loop):
        f = _corvane.AsyncFile(str(data_file), "rb")
        fut = f.read_at(10, 5)
        data = await fut
        await f.close()
        return fut, data

    (fut, data), loop = run_counting(loop_kind, body)
    assert data == bytes(range(10, 15))
    assert fut.resolutions == 1
    # Both loops watch descriptors: the loop's own reader drains the port,
    # no thread hands anything over.
    assert loop.handoffs == 0
    assert loop.empty_handoffs == 0


def test_concurrent_completions_are_each_delivered_once(loop_kind, data_file, tmp_path):
    """150 reads of distinct ranges and 50 failing opens of distinct paths,
    all in flight together: each future gets its own outcome exactly once,
    drained by the loop's reader (no call_soon_threadsafe hand-over)."""
    content = data_file.read_bytes()
    missing = [str(tmp_path / f"missing-{i}") for i in range(50)]

    async def body(loop):
        f = _corvane.AsyncFile(str(data_file), "rb")
        handoffs_before = loop.handoffs
        futs = [f.read_at(i * 6, 6) for i in range(150)]
        futs += [_corvane.open_async(p) for p in missing]
        outcomes = await asyncio.gather(*futs, return_exceptions=True)
        handoffs = loop.handoffs - handoffs_before
        await f.close()
        return futs, outcomes, handoffs

    (futs, outcomes, handoffs), loop = run_counting(loop_kind, body)
    assert outcomes[:150] == [content[i * 6:i * 6 + 6] for i in range(150)]
    for path, exc in zip(missing, outcomes[150:]):
        assert isinstance(exc, FileNotFoundError)
        assert exc.filename == path
    assert [f.resolutions for f in futs] == [1] * len(futs)
    assert handoffs == 0
    assert loop.empty_handoffs == 0


# --- in-flight count ---------------------------------------------------------

def test_outstanding_is_zero_when_nothing_is_in_flight(arun, data_file):
    async def main():
        fresh = _corvane.debug_batcher_outstanding()
        f = _corvane.AsyncFile(str(data_file), "rb")
        await asyncio.gather(*(f.read_at(i, 10) for i in range(0, 300, 10)))
        await f.close()
        return fresh, _corvane.debug_batcher_outstanding()

    assert arun(main()) == (0, 0)


def test_outstanding_outside_running_loop_raises():
    with pytest.raises(RuntimeError):
        _corvane.debug_batcher_outstanding()


def test_outstanding_counts_pending_open(arun, stuck_open):
    async def main():
        baseline = _corvane.debug_batcher_outstanding()
        fut = stuck_open.start()
        await asyncio.sleep(0.05)
        assert not fut.done()
        pending = _corvane.debug_batcher_outstanding()
        stuck_open.release()
        f = await asyncio.wait_for(fut, 5)
        after = _corvane.debug_batcher_outstanding()
        await f.close()
        return pending - baseline, after - baseline

    assert arun(main()) == (1, 0)


# --- no result held back behind a pending operation ------------------------

@pytest.mark.parametrize("config", [
    {},
    {"adaptive_batch": False},
    {"adaptive_target_latency_us": 10000},
], ids=["default", "fixed-threshold", "max-latency"])
@pytest.mark.parametrize("cold", [False, True], ids=["cached", "uncached"])
def test_reads_resolve_while_an_open_stays_pending(arun, stuck_open, data_file, config, cold):
    _corvane.configure(config)
    content = data_file.read_bytes()
    if cold:
        evict(data_file)

    async def main():
        opening = stuck_open.start()
        await asyncio.sleep(0.05)
        assert not opening.done()
        f = _corvane.AsyncFile(str(data_file), "rb")
        single = await asyncio.wait_for(f.read(10), 5)
        several = await asyncio.wait_for(
            asyncio.gather(*(f.read_at(i * 100, 100) for i in range(10))), 5)
        still_pending = not opening.done()
        stuck_open.release()
        opened = await asyncio.wait_for(opening, 5)
        assert isinstance(opened, _corvane.AsyncFile)
        await opened.close()
        await f.close()
        return single, several, still_pending

    single, several, still_pending = arun(main())
    assert single == content[:10]
    assert several == [content[i * 100:i * 100 + 100] for i in range(10)]
    assert still_pending
