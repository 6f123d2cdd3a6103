"""Event loops for the measurements: each gets a fresh loop of its kind."""
import asyncio
import gc

LOOPS = ["asyncio", "uvloop"]


def loop_factory(kind):
    if kind == "uvloop":
        import uvloop
        return uvloop.new_event_loop
    return asyncio.new_event_loop


def run_on_loop(kind, coro_fn, *args):
    """Runs coro_fn(*args) to completion on a new loop of `kind`."""
    gc.collect()
    with asyncio.Runner(loop_factory=loop_factory(kind)) as runner:
        return runner.run(coro_fn(*args))
