"""A new file written in 64 KiB `write` calls and closed; no fsync.

The file (cfg seqwrite_size) is created with truncation, untimed, and deleted
after each measurement so no writeback of it runs into later cases. The
synchronous loop: `os.write`.
"""
import os
import time

from ..case import Case
from ..settings import MiB
from .common import ALL_ASYNC, CACHED_BASELINES


async def measure(lib, cfg, files):
    path, size = files["seqwrite"], cfg["seqwrite_size"]
    chunk = files["block_64k"]

    async def one_pass(limit):
        f = await lib.open(path, "wb")
        write = lib.seq_writer(f)
        t0 = time.perf_counter()
        try:
            done = 0
            while done < limit:
                await write(chunk)
                done += len(chunk)
        finally:
            await lib.close(f)
        elapsed = time.perf_counter() - t0
        return done, elapsed

    await one_pass(min(size, 16 * MiB))                      # warm-up
    done, elapsed = await one_pass(size)
    return done / MiB / elapsed, finish(path, size, done, elapsed)


def measure_sync(cfg, files):
    path, size, chunk = files["seqwrite"], cfg["seqwrite_size"], files["block_64k"]

    def one_pass(limit):
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        t0 = time.perf_counter()
        try:
            done = 0
            while done < limit:
                done += os.write(fd, chunk)
        finally:
            os.close(fd)
        return done, time.perf_counter() - t0

    one_pass(min(size, 16 * MiB))
    done, elapsed = one_pass(size)
    return done / MiB / elapsed, finish(path, size, done, elapsed)


def finish(path, size, done, elapsed):
    written = os.path.getsize(path)
    os.unlink(path)           # drop its dirty pages: no writeback during later cases
    if written != size:
        raise RuntimeError(f"sequential write left {written} of {size} bytes")
    return {"bytes": done, "seconds": elapsed}


def cases(cfg):
    return [Case(id="seq_write_64k", title="64 KiB sequential writes of a whole file",
                 unit="MiB/s", group="cached", measure=measure, libs=ALL_ASYNC,
                 references={"sync": measure_sync}, fixtures=("seqwrite",),
                 baselines=CACHED_BASELINES)]
