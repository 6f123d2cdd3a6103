"""Device-bound 4 KiB random reads: a file on disk with its pages dropped.

Buffered (`dev_read_4k_cN`) and O_DIRECT (`dev_direct_4k_cN`) reads by N tasks
(cfg device_depths) of the on-disk device file. Its pages are dropped from the
page cache (POSIX_FADV_DONTNEED) right before every timed part. Each task
reads its own stretch of a table of distinct blocks in random order, so no
block is read twice in a measurement, and keeps its place between the
warm-up and the timed part.

corvane buffered: `read_at` on one file opened by path. corvane O_DIRECT: a
descriptor opened with O_DIRECT, adopted (`AsyncFile(fd, owns_fd=False)`), and
`preadinto` at the offset into each task's 4 KiB anonymous mmap (page-aligned).
aiofile: `read(size, offset)`, buffered only. The references at the same depth:
fio's io_uring engine with iodepth N, fio psync with N threads, each on its
own 1/N of the file, and fio psync with min(N, W) threads, W being the thread
engine's worker count (cfg thread_workers): what N blocking reads at a time
can get from that many threads, the thread engine's own yardstick. Figures in
thousands of reads per second.
"""
import asyncio
import mmap
import os
import time
from functools import partial

from .. import fio
from ..case import Baseline, Case
from ..files import drop_cache
from ..settings import KiB
from .common import close_handles, open_handles

SIZE = 4 * KiB
BASELINES = (Baseline("x fio io_uring", "fio-uring", same_loop=False),
             Baseline("x fio psync (workers)", "fio-psync-workers", same_loop=False))
NO_DIRECT = {"aiofile": "it has no O_DIRECT read: caio reads into a bytes object it "
                        "allocates, which is not aligned, and the kernel answers EINVAL"}


async def measure(lib, cfg, files, c, direct):
    path, offsets = files["device"], files["device_offsets"]
    count = len(offsets)
    pos = [k * count // c for k in range(c)]
    pc = time.perf_counter

    async def task(k, call, arg, deadline):
        i, n = pos[k], 0
        while True:
            await call(offsets[i], arg)
            n += 1
            i += 1
            if i == count:
                i = 0
            if pc() >= deadline:
                pos[k] = i
                return n

    if direct:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECT)
        try:
            f = lib.adopt_direct(fd)
        except BaseException:
            os.close(fd)
            raise
        readinto = lib.readinto_at(f)
        calls = [(readinto, mmap.mmap(-1, SIZE)) for _ in range(c)]   # page-aligned

        async def close():
            try:
                await lib.close_direct(f)
            finally:
                os.close(fd)
    else:
        handles = await open_handles(lib, path, "rb", c)
        calls = [(lib.reader_at(handles[k % len(handles)]), SIZE) for k in range(c)]

        async def close():
            await close_handles(lib, handles)

    async def run(budget):
        deadline = pc() + budget
        t0 = pc()
        counts = await asyncio.gather(*(task(k, *calls[k], deadline) for k in range(c)))
        return sum(counts), pc() - t0

    try:
        got = await calls[0][0](offsets[0], calls[0][1])
        got = got if isinstance(got, int) else len(got)
        if got != SIZE:
            raise RuntimeError(f"4 KiB read returned {got} bytes")
        await run(cfg["warm_budget_s"])
        drop_cache(path)
        ops, elapsed = await run(cfg["device_budget_s"])
    finally:
        await close()
    return ops / elapsed / 1000, {"ops": ops, "seconds": elapsed}


def _fio(cfg, files, c, direct, engine, threads=None):
    """fio at depth c: io_uring with iodepth c, or psync with `threads` threads
    (c unless given), each on its own stretch of the file."""
    path, size = files["device"], cfg["device_size"]
    args = [f"--filename={path}", "--readonly", "--rw=randread", f"--bs={SIZE}",
            f"--direct={int(direct)}", "--invalidate=1", "--fadvise_hint=0", "--randrepeat=0",
            "--time_based", f"--runtime={max(1, round(cfg['device_budget_s'] * 1000))}ms"]
    if engine == "io_uring":
        args += ["--ioengine=io_uring", f"--iodepth={c}", f"--size={size}"]
    else:
        threads = threads or c
        share = size // threads // SIZE * SIZE
        args += ["--ioengine=psync", f"--numjobs={threads}", "--thread", "--group_reporting",
                 f"--size={share}", f"--offset_increment={share}"]
    drop_cache(path)
    rep = fio.run_job(args)
    info = {"ops": rep["read"]["total_ios"], "seconds": rep["read"]["runtime"] / 1000}
    if threads and threads != c:
        info["note"] = f"{threads} threads"
    return fio.iops(rep) / 1000, info


def cases(cfg):
    out = []
    for direct in (False, True):
        for c in cfg["device_depths"]:
            kind = "O_DIRECT" if direct else "buffered, cold cache"
            out.append(Case(
                id=f"dev_{'direct' if direct else 'read'}_4k_c{c}",
                title=f"4 KiB random reads from disk ({kind}), concurrency {c}",
                unit="k reads/s", group="device", measure=partial(measure, c=c, direct=direct),
                libs=("corvane-uring", "corvane-thread") + (() if direct else ("aiofile",)),
                references={"fio-uring": partial(_fio, c=c, direct=direct, engine="io_uring"),
                            "fio-psync": partial(_fio, c=c, direct=direct, engine="psync"),
                            "fio-psync-workers": partial(
                                _fio, c=c, direct=direct, engine="psync",
                                threads=min(c, cfg["thread_workers"]))},
                fixtures=("device",), baselines=BASELINES,
                absent=NO_DIRECT if direct else {}))
    return out
