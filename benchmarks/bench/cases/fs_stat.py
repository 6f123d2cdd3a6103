"""stat of existing files, one task: the small page-cached files stat'ed in
turn for the time budget. corvane: `corvane.os.stat`; aiofiles:
`aiofiles.os.stat`; anyio: `anyio.Path.stat`; to_thread: `os.stat` in
`to_thread`; sync: `os.stat`.
"""
import time

from ..case import Baseline, Case
from .fs_common import FS_ABSENT, FS_LIBS, SyncFs, fs_of

BASELINES = (Baseline("x aiofiles", "aiofiles"), Baseline("x sync", "sync", same_loop=False))


async def measure(lib, cfg, files):
    stat = fs_of(lib).stat
    paths = files["small"]
    n = len(paths)
    pc = time.perf_counter

    async def run(budget):
        deadline = pc() + budget
        ops = 0
        t0 = pc()
        while pc() < deadline:
            await stat(paths[ops % n])
            ops += 1
        return ops, pc() - t0

    await run(cfg["warm_budget_s"])
    ops, elapsed = await run(cfg["rand_budget_s"])
    return ops / elapsed, {"ops": ops, "seconds": elapsed}


def measure_sync(cfg, files):
    stat, paths, pc = SyncFs.stat, files["small"], time.perf_counter
    n = len(paths)

    def run(budget):
        deadline = pc() + budget
        ops = 0
        t0 = pc()
        while pc() < deadline:
            stat(paths[ops % n])
            ops += 1
        return ops, pc() - t0

    run(cfg["warm_budget_s"])
    ops, elapsed = run(cfg["rand_budget_s"])
    return ops / elapsed, {"ops": ops, "seconds": elapsed}


def cases(cfg):
    return [Case(id="fs_stat_c1", title="stat of existing files, concurrency 1", unit="ops/s",
                 group="fs", measure=measure, libs=FS_LIBS, references={"sync": measure_sync},
                 fixtures=("small",), baselines=BASELINES, absent=FS_ABSENT)]
