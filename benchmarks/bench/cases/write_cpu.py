"""Writes and what they cost in CPU: wall-clock ops/s and CPU time per write.

64 KiB sequential writes of a new file and 4 KiB random writes over the
scratch file, by 1 or 64 tasks, for the time budget (cfg cpu_budget_s); no
fsync. Sequential: each task takes the next 64 KiB of the file from a shared
counter, so the file grows front to back whatever order the writes finish
in. Every library writes positionally (`write_at`, aiofile's
`write(data, offset)`, `os.pwrite`; aiofiles and anyio seek + write on a
handle per task, and their buffers are flushed to the kernel inside the timed
part).

Beside ops/s: CPU microseconds per write machine-wide (/proc/stat over the
timed part: it counts worker and polling threads and kernel threads, and
anything else the machine runs) and by the measuring process alone (all its
threads). Before the timed part the scratch file's dirty pages are written
out, and the sequential file is deleted afterwards, so no writeback of an
earlier measurement lands in the figure.
"""
import asyncio
import os
import time
from functools import partial

from ..case import Case, Extra
from ..cpu import CpuMeter
from ..files import OFFSET_MASK
from ..settings import KiB
from .common import ALL_ASYNC, close_handles, concurrency_note, open_handles

CONCURRENCY = (1, 64)
PATTERNS = {   # name -> (block size, fixture)
    "seq": (64 * KiB, "seqwrite"),
    "rand": (4 * KiB, "scratch"),
}
EXTRAS = (Extra("cpu_us", "CPU us/op, machine", compare_with_peers=True),
          Extra("proc_cpu_us", "CPU us/op, process"))


def _prepare(pattern, files):
    block, fixture = PATTERNS[pattern]
    path = files[fixture]
    data = files["block_64k"] if block == 64 * KiB else files["block_4k"]
    return path, data, ("wb" if pattern == "seq" else "r+b")


def _settle(pattern, path):
    """Writes out earlier measurements' dirty pages of the scratch file."""
    if pattern == "rand":
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)


def _result(pattern, path, ops, elapsed, meter, c=None):
    if pattern == "seq":
        os.unlink(path)          # drop its dirty pages before later cases
    machine, process = meter.per_op_us(ops)
    info = {"ops": ops, "seconds": elapsed, "cpu_us": machine, "proc_cpu_us": process,
            "cpu_seconds": meter.system, "proc_cpu_seconds": meter.process}
    if c is not None:
        info.update(concurrency_note(c))
    return ops / elapsed, info


async def measure(lib, cfg, files, pattern, c):
    path, data, mode = _prepare(pattern, files)
    handles = await open_handles(lib, path, mode, c)
    writers = [lib.writer_at(handles[k % len(handles)]) for k in range(c)]
    table, block = files["write_offsets"], len(data)
    end = [0]                    # the next sequential offset, shared by the tasks
    pc = time.perf_counter

    async def seq_task(wr, deadline):
        n = 0
        while True:
            off = end[0]
            end[0] = off + block
            await wr(off, data)
            n += 1
            if pc() >= deadline:
                return n

    async def rand_task(wr, start, deadline):
        i, n = start, 0
        while True:
            await wr(table[i & OFFSET_MASK], data)
            i += 1
            n += 1
            if pc() >= deadline:
                return n

    async def run(budget):
        deadline = pc() + budget
        t0 = pc()
        if pattern == "seq":
            counts = await asyncio.gather(*(seq_task(writers[k], deadline) for k in range(c)))
        else:
            counts = await asyncio.gather(*(rand_task(writers[k], k * 1021, deadline)
                                            for k in range(c)))
        await lib.drain(handles)
        return sum(counts), pc() - t0

    try:
        await run(cfg["warm_budget_s"])
        _settle(pattern, path)
        meter = CpuMeter().start()
        ops, elapsed = await run(cfg["cpu_budget_s"])
        meter.stop()
    finally:
        await close_handles(lib, handles)
    return _result(pattern, path, ops, elapsed, meter)


def measure_sync(cfg, files, pattern, c):
    path, data, mode = _prepare(pattern, files)
    flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC if mode == "wb" else os.O_RDWR
    fd = os.open(path, flags, 0o644)
    table, block, seq = files["write_offsets"], len(data), pattern == "seq"
    pwrite, pc = os.pwrite, time.perf_counter

    done = [0]                   # writes so far: the timed part goes on where the warm-up ended

    def run(budget):
        deadline = pc() + budget
        t0 = pc()
        i = first = done[0]
        while True:
            for _ in range(16):
                pwrite(fd, data, i * block if seq else table[i & OFFSET_MASK])
                i += 1
            if pc() >= deadline:
                done[0] = i
                return i - first, pc() - t0

    try:
        run(cfg["warm_budget_s"])
        _settle(pattern, path)
        meter = CpuMeter().start()
        ops, elapsed = run(cfg["cpu_budget_s"])
        meter.stop()
    finally:
        os.close(fd)
    return _result(pattern, path, ops, elapsed, meter, c)


def cases(cfg):
    out = []
    for pattern, what in (("seq", "64 KiB sequential"), ("rand", "4 KiB random")):
        block = "64k" if pattern == "seq" else "4k"
        for c in CONCURRENCY:
            out.append(Case(
                id=f"cpu_{pattern}_write_{block}_c{c}",
                title=f"{what} writes with CPU cost, concurrency {c}", unit="ops/s",
                group="cpu", measure=partial(measure, pattern=pattern, c=c), libs=ALL_ASYNC,
                references={"sync": partial(measure_sync, pattern=pattern, c=c)},
                fixtures=(PATTERNS[pattern][1],), extras=EXTRAS))
    return out
