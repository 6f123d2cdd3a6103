"""The corvane package's binary reads against the native calls and the peers.

`pkg_read_at_4k_c1`: 4 KiB reads at random offsets of the page-cached data
file, one at a time, for cfg rand_budget_s (the loop of rand_read.py at
concurrency 1): `read_at` on a `corvane.open(path, "rb")` file, `read_at`
on `_corvane.AsyncFile` (the native call the package is built on), seek +
read on aiofiles and anyio, `os.pread` for the synchronous reference.
`x native` is the package over the native call on the same engine and loop.

`pkg_read_1m_seek` and `pkg_read_1m_open`: `read()` of the whole page-cached
1 MiB file (cfg whole_size) for cfg whole_budget_s, either on a file opened
once, with `seek(0)` before each read, or with an open, a `read()` and a
close each time (native: `open_async`, `read()`, `close()`). The synchronous
reference does the same with the built-in `open`. Figures in reads per second.
"""
import time
from functools import partial

from ..case import Baseline, Case
from ..peers import CORVANE, PACKAGE
from ..settings import size_text
from . import rand_read
from .common import CACHED_BASELINES

NATIVE = Baseline("x native", dict(zip(PACKAGE, CORVANE)))
LIBS = tuple(PACKAGE + CORVANE) + ("aiofiles", "anyio")


async def measure_whole(lib, cfg, files, reopen):
    path, size = files["whole"], cfg["whole_size"]
    pc = time.perf_counter
    f = None if reopen else await lib.open(path, "rb")
    call = partial(lib.read_file, path) if reopen else partial(lib.reread, f)

    async def run(budget):
        deadline = pc() + budget
        t0 = pc()
        n = 0
        while True:
            got = len(await call())
            if got != size:
                raise RuntimeError(f"read() returned {got} of {size} bytes")
            n += 1
            if pc() >= deadline:
                return n, pc() - t0

    try:
        await run(cfg["warm_budget_s"])
        n, elapsed = await run(cfg["whole_budget_s"])
    finally:
        if f is not None:
            await lib.close(f)
    return n / elapsed, {"reads": n, "seconds": elapsed}


def measure_whole_sync(cfg, files, reopen):
    path, size = files["whole"], cfg["whole_size"]
    pc = time.perf_counter

    def run(budget, f):
        deadline = pc() + budget
        t0 = pc()
        n = 0
        while True:
            if reopen:
                with open(path, "rb") as g:
                    got = len(g.read())
            else:
                f.seek(0)
                got = len(f.read())
            if got != size:
                raise RuntimeError(f"read() returned {got} of {size} bytes")
            n += 1
            if pc() >= deadline:
                return n, pc() - t0

    with open(path, "rb") as f:
        run(cfg["warm_budget_s"], f)
        n, elapsed = run(cfg["whole_budget_s"], f)
    return n / elapsed, {"reads": n, "seconds": elapsed}


def cases(cfg):
    out = [Case(id="pkg_read_at_4k_c1",
                title="4 KiB read_at at random offsets, one at a time (package vs native)",
                unit="ops/s", group="package", measure=partial(rand_read.measure, c=1),
                libs=LIBS, references={"sync": partial(rand_read.measure_sync, c=1)},
                fixtures=("data",), baselines=(NATIVE,) + CACHED_BASELINES,
                subjects=tuple(PACKAGE))]
    size = size_text(cfg["whole_size"])
    for reopen, suffix, how in ((False, "seek", "seek(0) + read() on an open file"),
                                (True, "open", "open + read() + close")):
        out.append(Case(
            id=f"pkg_read_1m_{suffix}", title=f"read() of a whole {size} file: {how}",
            unit="reads/s", group="package", measure=partial(measure_whole, reopen=reopen),
            libs=LIBS, references={"sync": partial(measure_whole_sync, reopen=reopen)},
            fixtures=("whole",), baselines=(NATIVE,) + CACHED_BASELINES,
            subjects=tuple(PACKAGE)))
    return out
