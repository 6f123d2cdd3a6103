"""Pieces the case families share."""
from ..case import Baseline
from ..peers import ASYNC_LIBS, PACKAGE

# page-cached cases compare with aiofiles on the same loop and with the
# synchronous loop
CACHED_BASELINES = (Baseline("x aiofiles", "aiofiles"), Baseline("x sync", "sync", same_loop=False))
# the native module and every peer; the package has its own cases
ALL_ASYNC = tuple(lib for lib in ASYNC_LIBS if lib not in PACKAGE)


async def open_handles(lib, path, mode, count):
    """One handle, or one per task for peers that must seek."""
    if lib.per_task_handles:
        return [await lib.open(path, mode) for _ in range(count)]
    return [await lib.open(path, mode)]


async def close_handles(lib, handles):
    for h in handles:
        await lib.close(h)


def concurrency_note(c):
    """The synchronous loop runs one call at a time whatever the case's concurrency."""
    return {"note": "no concurrency"} if c > 1 else {}
