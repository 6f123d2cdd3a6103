"""Fairness: does every task get its turn?

cfg fair_tasks tasks each read 4 KiB at random offsets of the page-cached
data file in a loop for the time budget (cfg fair_budget_s), all on one file
(aiofiles and anyio: a handle per task). The figure is the busiest task's
operation count over the average: 1.00 when every task did as much as the
others; the least busy task's count over the average is beside it (0 when a
task never got a turn), and the total rate. A library whose futures complete
before the task awaits them lets one task run on and starve the rest.
"""
import asyncio
import time
from functools import partial

from ..case import Case, Extra
from ..files import OFFSET_MASK
from ..peers import CORVANE, PEERS
from ..settings import KiB
from .common import close_handles, open_handles

SIZE = 4 * KiB
EXTRAS = (Extra("least_over_avg", "least busy / avg", lower_is_better=False),
          Extra("ops_per_s", "ops/s", lower_is_better=False))


async def measure(lib, cfg, files, c):
    offsets = files["read_offsets"]
    handles = await open_handles(lib, files["data"], "rb", c)
    readers = [lib.reader_at(handles[k % len(handles)]) for k in range(c)]
    pc = time.perf_counter

    async def task(rd, start, deadline):
        i, n = start, 0
        while True:
            await rd(offsets[i & OFFSET_MASK], SIZE)
            i += 1
            n += 1
            if pc() >= deadline:
                return n

    async def run(budget):
        deadline = pc() + budget
        t0 = pc()
        counts = await asyncio.gather(*(task(readers[k], k * 1021, deadline) for k in range(c)))
        return counts, pc() - t0

    try:
        await run(cfg["warm_budget_s"])
        counts, elapsed = await run(cfg["fair_budget_s"])
    finally:
        await close_handles(lib, handles)
    avg = sum(counts) / c
    return max(counts) / avg, {"least_over_avg": min(counts) / avg,
                               "ops_per_s": sum(counts) / elapsed, "seconds": elapsed,
                               "counts": sorted(counts)}


def cases(cfg):
    c = cfg["fair_tasks"]
    return [Case(id=f"fair_read_4k_c{c}",
                 title=f"Fairness of {c} tasks reading 4 KiB cached data: busiest task / average",
                 unit="x avg", group="fairness", measure=partial(measure, c=c),
                 libs=tuple(CORVANE + PEERS), fixtures=("data",), extras=EXTRAS,
                 lower_is_better=True, peer_goal=False)]
