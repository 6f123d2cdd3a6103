"""Open + read 4 KiB + close of each of the small page-cached files.

1 or 64 tasks take files from a shared list. corvane: `open_async`, `read`,
`close`; aiofiles, anyio, aiofile: their async open, read and close;
to_thread: one `to_thread` call doing `os.open`/`os.read`/`os.close`.
"""
import asyncio
import os
import time
from functools import partial

from ..case import Case
from ..settings import KiB
from .common import ALL_ASYNC, CACHED_BASELINES, concurrency_note

CONCURRENCY = (1, 64)
SIZE = 4 * KiB


async def measure(lib, cfg, files, c):
    paths = files["small"]

    async def run(batch):
        it = iter(batch)
        got = 0

        async def task():
            nonlocal got
            for p in it:
                n = await lib.small(p, SIZE)      # not `got += await ...`: tasks interleave
                got += n

        t0 = time.perf_counter()
        await asyncio.gather(*(task() for _ in range(min(c, len(batch)))))
        elapsed = time.perf_counter() - t0
        if got != SIZE * len(batch):
            raise RuntimeError(f"small files: read {got} bytes, expected {SIZE * len(batch)}")
        return elapsed

    await run(paths[: max(8, len(paths) // 10)])             # warm-up
    elapsed = await run(paths)
    return len(paths) / elapsed, {"files": len(paths), "seconds": elapsed}


def measure_sync(cfg, files, c):
    paths = files["small"]
    o_open, o_read, o_close, RD = os.open, os.read, os.close, os.O_RDONLY

    def run(batch):
        got = 0
        t0 = time.perf_counter()
        for p in batch:
            fd = o_open(p, RD)
            got += len(o_read(fd, SIZE))
            o_close(fd)
        elapsed = time.perf_counter() - t0
        if got != SIZE * len(batch):
            raise RuntimeError("short small-file read")
        return elapsed

    run(paths[: max(8, len(paths) // 10)])
    elapsed = run(paths)
    return len(paths) / elapsed, {"files": len(paths), "seconds": elapsed, **concurrency_note(c)}


def cases(cfg):
    return [Case(id=f"small_files_c{c}",
                 title=f"open + read 4 KiB + close of small files, concurrency {c}",
                 unit="files/s", group="cached", measure=partial(measure, c=c), libs=ALL_ASYNC,
                 references={"sync": partial(measure_sync, c=c)}, fixtures=("small",),
                 baselines=CACHED_BASELINES)
            for c in CONCURRENCY]
