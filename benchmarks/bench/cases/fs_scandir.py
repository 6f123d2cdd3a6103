"""Listing a directory of 100k empty files (100 per small file in the smoke
run) while a ticking task awaits `asyncio.sleep(0)` in a loop. The figure is
entries per second; the longest tick (how long the loop could run nothing
else) is beside it. corvane: `async for` over `corvane.os.scandir` (batches
of 512 read on a worker); aiofiles: `aiofiles.os.scandir` (the open in a
worker, the iteration on the loop); anyio: `anyio.Path.iterdir` (a worker
round trip per entry); to_thread: the whole `os.scandir` listing in one
`to_thread` call; sync: `os.scandir` with no loop. The directory is made
once per run and kept in the work directory.
"""
import time

from ..case import Case, Extra
from .fs_common import FS_ABSENT, FS_LIBS, SyncFs, fs_of, huge_count, huge_dir
from .loop_stall import longest_stall

EXTRAS = (Extra("stall_ms", "longest stall ms", compare_with_peers=True),)


async def measure(lib, cfg, files):
    count = huge_count(cfg)
    path = huge_dir(files, count)
    names = fs_of(lib).names
    await names(path)                                      # warm-up: dentries cached
    stall, elapsed, got = await longest_stall(lambda: names(path))
    if len(got) != count:
        raise RuntimeError(f"listed {len(got)} entries, expected {count}")
    return count / elapsed, {"stall_ms": stall * 1000, "seconds": elapsed}


def measure_sync(cfg, files):
    count = huge_count(cfg)
    path = huge_dir(files, count)
    SyncFs.names(path)
    t0 = time.perf_counter()
    got = SyncFs.names(path)
    elapsed = time.perf_counter() - t0
    if len(got) != count:
        raise RuntimeError(f"listed {len(got)} entries, expected {count}")
    return count / elapsed, {"seconds": elapsed, "note": "no loop: the whole listing is one stall"}


def cases(cfg):
    return [Case(id="fs_scandir_huge", title=f"scandir of a {huge_count(cfg):,}-entry directory",
                 unit="entries/s", group="fs", measure=measure, libs=FS_LIBS,
                 references={"sync": measure_sync}, fixtures=("small",), extras=EXTRAS,
                 absent=FS_ABSENT)]
