"""Whole small files read in one call: each of the small 4 KiB page-cached
files opened, read and closed by 1 or 64 tasks taking files from a shared
list. corvane: `corvane.read_bytes` (one native task per file; the
`small_files` cases measure the `open_async` + `read` + `close` path);
aiofiles: `aiofiles.open` + `read`; anyio: `anyio.Path.read_bytes`;
to_thread: one `to_thread` call doing `open().read()`; sync: `open().read()`.
"""
import asyncio
import time
from functools import partial

from ..case import Baseline, Case
from ..settings import KiB
from .common import concurrency_note
from .fs_common import FS_ABSENT, FS_LIBS, SyncFs, fs_of

CONCURRENCY = (1, 64)
SIZE = 4 * KiB
BASELINES = (Baseline("x aiofiles", "aiofiles"), Baseline("x sync", "sync", same_loop=False))


async def measure(lib, cfg, files, c):
    read = fs_of(lib).read_bytes
    paths = files["small"]

    async def run(batch):
        it = iter(batch)
        got = 0

        async def task():
            nonlocal got
            for p in it:
                n = len(await read(p))
                got += n

        t0 = time.perf_counter()
        await asyncio.gather(*(task() for _ in range(min(c, len(batch)))))
        elapsed = time.perf_counter() - t0
        if got != SIZE * len(batch):
            raise RuntimeError(f"whole-file reads: {got} bytes, expected {SIZE * len(batch)}")
        return elapsed

    await run(paths[: max(8, len(paths) // 10)])
    elapsed = await run(paths)
    return len(paths) / elapsed, {"files": len(paths), "seconds": elapsed}


def measure_sync(cfg, files, c):
    read, paths = SyncFs.read_bytes, files["small"]

    def run(batch):
        t0 = time.perf_counter()
        got = sum(len(read(p)) for p in batch)
        if got != SIZE * len(batch):
            raise RuntimeError("short whole-file read")
        return time.perf_counter() - t0

    run(paths[: max(8, len(paths) // 10)])
    elapsed = run(paths)
    return len(paths) / elapsed, {"files": len(paths), "seconds": elapsed, **concurrency_note(c)}


def cases(cfg):
    return [Case(id=f"fs_read_bytes_c{c}", title=f"read_bytes of small files, concurrency {c}",
                 unit="files/s", group="fs", measure=partial(measure, c=c), libs=FS_LIBS,
                 references={"sync": partial(measure_sync, c=c)}, fixtures=("small",),
                 baselines=BASELINES, absent=FS_ABSENT)
            for c in CONCURRENCY]
