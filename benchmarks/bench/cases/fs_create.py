"""Create + write 4 KiB + close of as many new files as there are small files,
then remove them all, by 1 or 64 tasks; the figure counts a file once for its
creation and its removal. corvane: `corvane.write_bytes` then
`corvane.os.remove`; aiofiles: `aiofiles.open("wb")` + `write` then
`aiofiles.os.remove`; anyio: `anyio.Path.write_bytes` then `unlink`;
to_thread: one `to_thread` call per write, one per remove; sync: the same
calls in a loop. Each process writes in a directory of its own.
"""
import asyncio
import os
import time
from functools import partial

from ..case import Baseline, Case
from ..settings import KiB
from .common import concurrency_note
from .fs_common import FS_ABSENT, FS_LIBS, SyncFs, fs_of, workdir

CONCURRENCY = (1, 64)
SIZE = 4 * KiB
BASELINES = (Baseline("x aiofiles", "aiofiles"), Baseline("x sync", "sync", same_loop=False))


def targets(files, count):
    d = os.path.join(workdir(files), f"fs-create-{os.getpid()}")
    os.makedirs(d, exist_ok=True)
    return [os.path.join(d, f"n{i:05d}") for i in range(count)]


async def measure(lib, cfg, files, c):
    fs = fs_of(lib)
    data = files["block_4k"]

    async def each(batch, call):
        it = iter(batch)

        async def task():
            for p in it:
                await call(p)
        await asyncio.gather(*(task() for _ in range(min(c, len(batch)))))

    async def run(batch):
        t0 = time.perf_counter()
        await each(batch, lambda p: fs.write_bytes(p, data))
        await each(batch, fs.remove)
        return time.perf_counter() - t0

    paths = targets(files, len(files["small"]))
    await run(paths[: max(8, len(paths) // 10)])
    elapsed = await run(paths)
    if any(os.path.exists(p) for p in paths[:8]):
        raise RuntimeError("files left behind")
    return len(paths) / elapsed, {"files": len(paths), "seconds": elapsed}


def measure_sync(cfg, files, c):
    data = files["block_4k"]
    paths = targets(files, len(files["small"]))

    def run(batch):
        t0 = time.perf_counter()
        for p in batch:
            SyncFs.write_bytes(p, data)
        for p in batch:
            SyncFs.remove(p)
        return time.perf_counter() - t0

    run(paths[: max(8, len(paths) // 10)])
    elapsed = run(paths)
    return len(paths) / elapsed, {"files": len(paths), "seconds": elapsed, **concurrency_note(c)}


def cases(cfg):
    return [Case(id=f"fs_create_remove_c{c}",
                 title=f"create + write 4 KiB + close, then remove, concurrency {c}",
                 unit="files/s", group="fs", measure=partial(measure, c=c), libs=FS_LIBS,
                 references={"sync": partial(measure_sync, c=c)}, fixtures=("small",),
                 baselines=BASELINES, absent=FS_ABSENT)
            for c in CONCURRENCY]
