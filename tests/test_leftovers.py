"""The suite's leftover check (leftovers.py, run after every test by
conftest): it names what a test leaves behind and lets pass what the module
keeps by design. Each test here makes a leftover under a watch of its own
and removes it before it ends."""
import asyncio
import contextlib
import operator
import os
import threading
import time

import leftovers
import pytest
from conftest import run_with

import _corvane

# Where a leftover stays for good, the check need not wait long to be sure;
# where none should, it waits as long as after any test.
GRACE_S = 0.2
PORT_LEFT = ("{ports} loop port(s) and 0 relay thread(s) made by the test survive another "
             "loop's new port: a file still bound to its loop, or the loop never closed")


@contextlib.contextmanager
def own_watch():
    """A Watch that `run_with` reports to, in place of the test's own."""
    outer = leftovers.current
    watch = leftovers.current = leftovers.Watch()
    try:
        yield watch
    finally:
        leftovers.current = outer


async def read_one(path, close=True, opener=None):
    f = await opener(str(path)) if opener else _corvane.AsyncFile(str(path), "rb")
    await f.read(1)
    if close:
        await f.close()
    return f


async def divide_by_zero_later():
    asyncio.get_running_loop().call_soon(operator.truediv, 1, 0)
    await asyncio.sleep(0)


# -- what is named ---------------------------------------------------------------

def test_descriptor_left_open(tmp_path):
    path = tmp_path / "kept.bin"
    with own_watch() as watch:
        fd = os.open(path, os.O_CREAT | os.O_RDONLY)
        try:
            complaints = watch.verdict(grace_s=GRACE_S)
        finally:
            os.close(fd)
    assert complaints == [f"descriptor {fd} -> {path}"]


def test_file_kept_open(engine, loop_kind, data_file):
    with own_watch() as watch:
        f = run_with(loop_kind, read_one(data_file, close=False))
        fd = f.fileno()
        try:
            complaints = watch.verdict(grace_s=GRACE_S)
        finally:
            f._close_impl()
    assert complaints == [f"descriptor {fd} -> {data_file}", PORT_LEFT.format(ports=1)]


def fds_on(path):
    """How many of this process's descriptors refer to `path`."""
    return sum(1 for fd, (target, *_) in leftovers.Snapshot().fds.items() if target == str(path))


def test_operation_in_flight_when_the_coroutine_returns(engine, loop_kind, fifo):
    """An open of a FIFO nobody reads stays in flight past its loop; a reader
    lets it finish, and what it opened goes with the closed loop's port."""
    async def leave_open_pending():
        _corvane.open_async(str(fifo), "w")

    with own_watch() as watch:
        run_with(loop_kind, leave_open_pending())
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        try:
            deadline = time.monotonic() + 10
            while fds_on(fifo) < 2 and time.monotonic() < deadline:
                time.sleep(0.005)  # the open finishing: nothing to await, its loop is gone
        finally:
            os.close(reader)
        complaints = watch.verdict()
    assert complaints == [f"1 operation(s) still in flight on the {loop_kind} loop "
                          "when the test's coroutine returned"]


def test_exception_handler_called(loop_kind):
    with own_watch() as watch:
        run_with(loop_kind, divide_by_zero_later())
    complaints = watch.verdict(grace_s=GRACE_S)
    assert len(complaints) == 1, complaints
    assert complaints[0].startswith("loop exception handler called: Exception in callback ")
    assert complaints[0].endswith(": ZeroDivisionError('division by zero')")
    assert watch.verdict(check_loop_errors=False) == []


@pytest.mark.loop_errors_expected
def test_a_marked_test_may_make_the_handler_run(arun):
    arun(divide_by_zero_later())


def test_thread_left_running():
    release = threading.Event()
    with own_watch() as watch:
        t = threading.Thread(target=release.wait, name="left-running")
        t.start()
        try:
            complaints = watch.verdict(grace_s=GRACE_S)
        finally:
            release.set()
            t.join()
    assert complaints == ["threads still running: left-running"]


def test_loops_never_closed(engine, data_file):
    """Their ports survive another loop's new port; their descriptors stay."""
    with own_watch() as watch:
        loops = [asyncio.new_event_loop() for _ in range(2)]
        try:
            for loop in loops:
                loop.run_until_complete(read_one(data_file))
            complaints = watch.verdict(grace_s=GRACE_S)
        finally:
            for loop in loops:
                loop.close()
    assert complaints[-1] == PORT_LEFT.format(ports=2)
    assert all(c.startswith("descriptor ") for c in complaints[:-1])
    assert any(c.endswith("anon_inode:[eventpoll]") for c in complaints[:-1])


# -- what the module keeps by design ----------------------------------------------

def test_ports_of_closed_loops(engine, data_file):
    """Loops that ran at once on several threads leave ports that only the
    next loop's port drops."""
    all_bound = threading.Barrier(3)

    async def bind_and_wait():
        await read_one(data_file)
        all_bound.wait(10)  # every loop has its port before any closes

    with own_watch() as watch:
        threads = [threading.Thread(target=asyncio.run, args=(bind_and_wait(),))
                   for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert len(watch.new_fds(leftovers.Snapshot(), leftovers.WAKE)) == 3
        assert watch.verdict() == []


def test_worker_pool_restarted_by_cleanup(engine, arun, data_file):
    with own_watch() as watch:
        arun(read_one(data_file))
        _corvane.cleanup()
        arun(read_one(data_file, opener=_corvane.open_async))
        assert watch.verdict() == []
