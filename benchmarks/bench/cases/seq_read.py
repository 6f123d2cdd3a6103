"""The whole page-cached data file in 1 MiB sequential calls on one handle.

`seq_read_1m` uses `read`; `seq_readinto_1m` uses `readinto` into one
preallocated buffer (to_thread: `os.readv`; aiofile has none and uses `read`,
marked in the table). The synchronous loop: `os.pread` / `os.preadv`.
"""
import os
import time
from functools import partial

from ..case import Case
from ..settings import MiB
from .common import ALL_ASYNC, CACHED_BASELINES

CHUNK = 1 * MiB


async def measure(lib, cfg, files, into):
    path, size = files["data"], cfg["file_size"]
    fallback = into and not lib.has_readinto

    async def one_pass(limit):
        f = await lib.open(path, "rb")
        try:
            total = 0
            if into and not fallback:
                buf = bytearray(CHUNK)
                readinto = lib.seq_readinto(f)
                t0 = time.perf_counter()
                while total < limit:
                    n = await readinto(buf)
                    if not n:
                        break
                    total += n
            else:
                read = lib.seq_reader(f)
                t0 = time.perf_counter()
                while total < limit:
                    data = await read(CHUNK)
                    if not data:
                        break
                    total += len(data)
            elapsed = time.perf_counter() - t0
        finally:
            await lib.close(f)
        return total, elapsed

    await one_pass(min(size, 16 * MiB))                      # warm-up
    total, elapsed = await one_pass(size + CHUNK)            # whole file, to EOF
    if total != size:
        raise RuntimeError(f"sequential read got {total} of {size} bytes")
    info = {"bytes": total, "seconds": elapsed}
    if fallback:
        info["note"] = "no readinto: read"
    return total / MiB / elapsed, info


def measure_sync(cfg, files, into):
    path, size = files["data"], cfg["file_size"]

    def one_pass(limit):
        fd = os.open(path, os.O_RDONLY)
        try:
            total = 0
            t0 = time.perf_counter()
            if into:
                buf = bytearray(CHUNK)
                preadv = os.preadv
                while total < limit:
                    n = preadv(fd, [buf], total)
                    if not n:
                        break
                    total += n
            else:
                pread = os.pread
                while total < limit:
                    n = len(pread(fd, CHUNK, total))
                    if not n:
                        break
                    total += n
            return total, time.perf_counter() - t0
        finally:
            os.close(fd)

    one_pass(min(size, 16 * MiB))
    total, elapsed = one_pass(size + CHUNK)
    if total != size:
        raise RuntimeError(f"sequential read got {total} of {size} bytes")
    return total / MiB / elapsed, {"bytes": total, "seconds": elapsed}


def cases(cfg):
    return [Case(id=case_id, title=title, unit="MiB/s", group="cached",
                 measure=partial(measure, into=into), libs=ALL_ASYNC,
                 references={"sync": partial(measure_sync, into=into)}, fixtures=("data",),
                 baselines=CACHED_BASELINES)
            for case_id, title, into in (
                ("seq_read_1m", "1 MiB sequential reads (read)", False),
                ("seq_readinto_1m", "1 MiB sequential reads (readinto)", True))]
