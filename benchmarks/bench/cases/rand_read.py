"""4 KiB random reads of the page-cached data file by 1, 8 or 64 tasks.

Each task reads at offsets from the shared table until the time budget is
spent. corvane: `read_at` on one file; aiofile: `read(size, offset)` on one
file; to_thread: `os.pread` on one descriptor; aiofiles and anyio: a handle
per task with seek + read. The synchronous loop: `os.pread`.
"""
import asyncio
import os
import time
from functools import partial

from ..case import Case
from ..files import OFFSET_MASK
from ..settings import KiB
from .common import ALL_ASYNC, CACHED_BASELINES, close_handles, concurrency_note, open_handles

CONCURRENCY = (1, 8, 64)
SIZE = 4 * KiB


async def measure(lib, cfg, files, c):
    offsets = files["read_offsets"]
    handles = await open_handles(lib, files["data"], "rb", c)
    readers = [lib.reader_at(handles[i % len(handles)]) for i in range(c)]
    pc = time.perf_counter

    async def task(rd, start, deadline):
        i = start
        n = 0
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
        return sum(counts), pc() - t0

    try:
        first = await readers[0](offsets[0], SIZE)
        if len(first) != SIZE:
            raise RuntimeError(f"4 KiB read returned {len(first)} bytes")
        await run(cfg["warm_budget_s"])
        ops, elapsed = await run(cfg["rand_budget_s"])
    finally:
        await close_handles(lib, handles)
    return ops / elapsed, {"ops": ops, "seconds": elapsed}


def measure_sync(cfg, files, c):
    offsets = files["read_offsets"]
    fd = os.open(files["data"], os.O_RDONLY)
    pread, pc = os.pread, time.perf_counter

    def run(budget):
        deadline = pc() + budget
        t0 = pc()
        i = n = 0
        while True:
            for _ in range(16):
                pread(fd, SIZE, offsets[i & OFFSET_MASK])
                i += 1
            n += 16
            if pc() >= deadline:
                return n, pc() - t0
    try:
        if len(pread(fd, SIZE, offsets[0])) != SIZE:
            raise RuntimeError("short 4 KiB read")
        run(cfg["warm_budget_s"])
        ops, elapsed = run(cfg["rand_budget_s"])
    finally:
        os.close(fd)
    return ops / elapsed, {"ops": ops, "seconds": elapsed, **concurrency_note(c)}


def cases(cfg):
    return [Case(id=f"rand_read_4k_c{c}", title=f"4 KiB random reads, concurrency {c}",
                 unit="ops/s", group="cached", measure=partial(measure, c=c), libs=ALL_ASYNC,
                 references={"sync": partial(measure_sync, c=c)}, fixtures=("data",),
                 baselines=CACHED_BASELINES)
            for c in CONCURRENCY]
