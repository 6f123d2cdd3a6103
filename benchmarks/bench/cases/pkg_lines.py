"""The corvane package: `async for line in f` over a page-cached UTF-8 file.

The lines file (cfg lines_size; lines of LINE_BYTES bytes mixing ASCII and
multi-byte characters) is opened in text mode with encoding="utf-8" and
iterated to the end: `async for line in f` on the corvane package, aiofiles
and anyio; `for line in f` on the built-in `open` for the synchronous
reference. The loop body only counts lines, so the figure is what iterating
costs per byte of text (MiB/s); the open and the close are untimed.

aiofiles and anyio fetch every line from a worker thread, which would make
one pass over 100 MiB take minutes: iteration stops after cfg lines_cap_s
(asyncio.timeout around the loop, so the loop body stays the same) and the
figure covers the lines read by then, noted beside it.
"""
import asyncio
import time

from ..case import Case
from ..files import LINE_BYTES
from ..peers import PACKAGE
from ..settings import MiB, size_text
from .common import CACHED_BASELINES

WARM_BYTES = 4 * MiB


async def measure(lib, cfg, files):
    path, expected = files["lines"], cfg["lines_size"] // LINE_BYTES
    pc = time.perf_counter

    async def warm_up(limit):
        f = await lib.open_text(path)
        n = 0
        try:
            async with asyncio.timeout(cfg["warm_budget_s"]):
                async for _ in lib.lines(f):
                    n += 1
                    if n == limit:
                        break
        except TimeoutError:
            pass
        finally:
            await lib.close(f)

    await warm_up(min(expected, WARM_BYTES // LINE_BYTES))
    f = await lib.open_text(path)
    n = 0
    capped = False
    try:
        t0 = pc()
        try:
            async with asyncio.timeout(cfg["lines_cap_s"]):
                async for _ in lib.lines(f):
                    n += 1
        except TimeoutError:
            capped = True
        elapsed = pc() - t0
    finally:
        await lib.close(f)
    return result(n, expected, elapsed, capped)


def measure_sync(cfg, files):
    path, expected = files["lines"], cfg["lines_size"] // LINE_BYTES
    with open(path, encoding="utf-8") as f:
        for _ in zip(range(min(expected, WARM_BYTES // LINE_BYTES)), f):
            pass
    with open(path, encoding="utf-8") as f:
        n = 0
        t0 = time.perf_counter()
        for _ in f:
            n += 1
        elapsed = time.perf_counter() - t0
    return result(n, expected, elapsed, False)


def result(n, expected, elapsed, capped):
    if not capped and n != expected:
        raise RuntimeError(f"iteration gave {n} lines, expected {expected}")
    read = n * LINE_BYTES
    info = {"lines": n, "bytes": read, "seconds": elapsed}
    if capped:
        info["note"] = f"stopped after {elapsed:.1f} s, {read / MiB:.1f} MiB in"
    return read / MiB / elapsed, info


def cases(cfg):
    what = size_text(cfg["lines_size"])
    return [Case(id="pkg_lines_utf8",
                 title=f"async for line over {what} of UTF-8 text, {LINE_BYTES}-byte lines",
                 unit="MiB/s", group="package", measure=measure,
                 libs=tuple(PACKAGE) + ("aiofiles", "anyio"),
                 references={"sync": measure_sync}, fixtures=("lines",),
                 baselines=CACHED_BASELINES, subjects=tuple(PACKAGE))]
