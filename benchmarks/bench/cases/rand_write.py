"""4 KiB random writes to the scratch file by 64 tasks, then one flush to disk.

cfg write_ops writes at random aligned offsets; the flush is inside the timed
part (its median time is the `flush ms` column). corvane: `write_at` then
`flush()`; aiofile: `write(data, offset)` then `fsync()`; aiofiles and anyio:
a handle per task with seek + write, then each handle's `flush()` and one
`os.fsync` in a worker thread; to_thread and the synchronous loop:
`os.pwrite` then `os.fsync`.
"""
import asyncio
import os
import time
from functools import partial

from ..case import Case, Extra
from ..files import OFFSET_MASK
from .common import ALL_ASYNC, CACHED_BASELINES, close_handles, concurrency_note, open_handles

CONCURRENCY = (64,)
FLUSH = Extra("flush_ms", "flush ms")


async def measure(lib, cfg, files, c):
    offsets = files["write_offsets"]
    data = files["block_4k"]
    total_ops = cfg["write_ops"]
    handles = await open_handles(lib, files["scratch"], "r+b", c)
    writers = [lib.writer_at(handles[i % len(handles)]) for i in range(c)]
    pc = time.perf_counter

    async def task(wr, start, count):
        for i in range(start, start + count):
            await wr(offsets[i & OFFSET_MASK], data)

    async def run(ops):
        per = [ops // c + (1 if k < ops % c else 0) for k in range(c)]
        t0 = pc()
        await asyncio.gather(*(task(writers[k], k * 1021, per[k]) for k in range(c)))
        t1 = pc()
        await lib.flush_all(handles)
        t2 = pc()
        return t1 - t0, t2 - t1

    try:
        await run(max(c, total_ops // 16))                  # warm-up
        w, fl = await run(total_ops)
    finally:
        await close_handles(lib, handles)
    return total_ops / (w + fl), {"ops": total_ops, "seconds": w + fl, "flush_ms": fl * 1000}


def measure_sync(cfg, files, c):
    offsets, data, total_ops = files["write_offsets"], files["block_4k"], cfg["write_ops"]
    fd = os.open(files["scratch"], os.O_RDWR)
    pwrite, pc = os.pwrite, time.perf_counter

    def run(ops):
        t0 = pc()
        for i in range(ops):
            pwrite(fd, data, offsets[i & OFFSET_MASK])
        t1 = pc()
        os.fsync(fd)
        t2 = pc()
        return t1 - t0, t2 - t1
    try:
        run(max(c, total_ops // 16))
        w, fl = run(total_ops)
    finally:
        os.close(fd)
    return total_ops / (w + fl), {"ops": total_ops, "seconds": w + fl, "flush_ms": fl * 1000,
                                  **concurrency_note(c)}


def cases(cfg):
    return [Case(id=f"rand_write_4k_c{c}",
                 title=f"4 KiB random writes, concurrency {c}, then one flush", unit="ops/s",
                 group="cached", measure=partial(measure, c=c), libs=ALL_ASYNC,
                 references={"sync": partial(measure_sync, c=c)}, fixtures=("scratch",),
                 baselines=CACHED_BASELINES, extras=(FLUSH,))
            for c in CONCURRENCY]
