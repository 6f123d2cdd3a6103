#!/usr/bin/env python3
"""Benchmark runner for _corvane and its asyncio file I/O peers.

One process measures everything in the same run:

  corvane-uring   _corvane in this process (io_uring engine)
  corvane-thread  _corvane in a child started through tests/noring.py, where the
                  io_uring system calls are refused (worker-thread engine); the
                  child answers one JSON line per measurement
  aiofiles        aiofiles (default loop executor)
  aiofile         aiofile.AIOFile on caio's default engine
  anyio           anyio.open_file (anyio worker threads)
  to_thread       asyncio.to_thread(os.pread / os.pwrite / ...)
  sync            a plain synchronous os.pread / os.pwrite loop (no event loop)

Every asyncio library runs under the default loop and under uvloop; fio (when
installed) adds a kernel-level reference on the same files.

    python benchmarks/run.py            # full run -> benchmarks/results/
    python benchmarks/run.py --smoke    # every case once, tiny sizes, temp dir

See benchmarks/README.md for what each case measures.
"""
from __future__ import annotations

import argparse
import asyncio
import datetime
import gc
import itertools
import json
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
NORING = os.path.join(ROOT, "tests", "noring.py")
RESULT_TAG = "@@RESULT "

KiB = 1024
MiB = 1024 * 1024

# ----------------------------------------------------------------------------
# settings
# ----------------------------------------------------------------------------

FULL = {
    "file_size": 256 * MiB,       # page-cached data file for the read cases
    "reps": 7,                    # repetitions per figure (median, min, max)
    "rand_budget_s": 0.5,         # time budget of one random-read repetition
    "warm_budget_s": 0.05,        # untimed warm-up before each repetition
    "write_ops": 16384,           # 4 KiB random writes per repetition
    "scratch_size": 64 * MiB,     # scratch file of the random-write case
    "seqwrite_size": 256 * MiB,   # file written by the sequential-write case
    "small_files": 1000,          # files in the small-file case
    "fio_runtime": "1s",
    "fio_reps": 5,
}

SMOKE = {
    "file_size": 4 * MiB,
    "reps": 1,
    "rand_budget_s": 0.02,
    "warm_budget_s": 0.005,
    "write_ops": 256,
    "scratch_size": 1 * MiB,
    "seqwrite_size": 4 * MiB,
    "small_files": 50,
    "fio_runtime": "100ms",
    "fio_reps": 1,
}

# case id -> (title, unit, kind, parameters)
CASES = {
    "rand_read_4k_c1": ("4 KiB random reads, concurrency 1", "ops/s", "rand_read", {"c": 1}),
    "rand_read_4k_c8": ("4 KiB random reads, concurrency 8", "ops/s", "rand_read", {"c": 8}),
    "rand_read_4k_c64": ("4 KiB random reads, concurrency 64", "ops/s", "rand_read", {"c": 64}),
    "seq_read_1m": ("1 MiB sequential reads (read)", "MiB/s", "seq_read", {"into": False}),
    "seq_readinto_1m": ("1 MiB sequential reads (readinto)", "MiB/s", "seq_read", {"into": True}),
    "rand_write_4k_c64": ("4 KiB random writes, concurrency 64, then one flush", "ops/s",
                          "rand_write", {"c": 64}),
    "small_files_c1": ("open + read 4 KiB + close of small files, concurrency 1", "files/s",
                       "small", {"c": 1}),
    "small_files_c64": ("open + read 4 KiB + close of small files, concurrency 64", "files/s",
                        "small", {"c": 64}),
    "seq_write_64k": ("64 KiB sequential writes of a whole file", "MiB/s", "seq_write", {}),
}

ASYNC_LIBS = ["corvane-uring", "corvane-thread", "aiofiles", "aiofile", "anyio", "to_thread"]
LIBS = ASYNC_LIBS + ["sync"]
LOOPS = ["asyncio", "uvloop"]
PEERS = ["aiofiles", "aiofile", "anyio", "to_thread"]

OFFSET_COUNT = 1 << 16
OFFSET_MASK = OFFSET_COUNT - 1


# ----------------------------------------------------------------------------
# library adapters
#
# Each adapter hands out plain callables returning awaitables, so the hot loops
# below call the library directly (corvane's bound methods are used as they
# are; peers without a positional read get a small closure doing seek + read).
# ----------------------------------------------------------------------------

class Corvane:
    name = "corvane"
    per_task_handles = False
    has_readinto = True

    def __init__(self):
        import _corvane
        self.c = _corvane

    async def open(self, path, mode):
        return self.c.AsyncFile(path, mode)

    async def close(self, f):
        await f.close()

    def reader_at(self, f):          # (offset, size) -> awaitable bytes
        return f.read_at

    def writer_at(self, f):          # (offset, data) -> awaitable
        return f.write_at

    def seq_reader(self, f):         # size -> awaitable bytes
        return f.read

    def seq_readinto(self, f):       # buffer -> awaitable int
        return f.readinto

    def seq_writer(self, f):         # data -> awaitable
        return f.write

    async def flush_all(self, handles):
        await handles[0].flush()

    async def small(self, path, size):
        f = await self.c.open_async(path, "rb")
        data = await f.read(size)
        await f.close()
        return len(data)


class SeekingPeer:
    """A peer with no positional read or write: each task gets its own handle
    and does seek + read/write."""
    per_task_handles = True
    has_readinto = True

    def reader_at(self, f):
        async def rd(off, size):
            await f.seek(off)
            return await f.read(size)
        return rd

    def writer_at(self, f):
        async def wr(off, data):
            await f.seek(off)
            return await f.write(data)
        return wr

    def seq_reader(self, f):
        return f.read

    def seq_readinto(self, f):
        return f.readinto

    def seq_writer(self, f):
        return f.write


class Aiofiles(SeekingPeer):
    name = "aiofiles"

    def __init__(self):
        import aiofiles
        self.m = aiofiles

    async def open(self, path, mode):
        return await self.m.open(path, mode)

    async def close(self, f):
        await f.close()

    async def flush_all(self, handles):
        for h in handles:
            await h.flush()
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, os.fsync, handles[0].fileno())

    async def small(self, path, size):
        async with self.m.open(path, "rb") as f:
            return len(await f.read(size))


class Anyio(SeekingPeer):
    name = "anyio"

    def __init__(self):
        import anyio
        self.m = anyio

    async def open(self, path, mode):
        return await self.m.open_file(path, mode)

    async def close(self, f):
        await f.aclose()

    async def flush_all(self, handles):
        for h in handles:
            await h.flush()
        await self.m.to_thread.run_sync(os.fsync, handles[0].wrapped.fileno())

    async def small(self, path, size):
        async with await self.m.open_file(path, "rb") as f:
            return len(await f.read(size))


class Aiofile:
    """aiofile.AIOFile: positional read/write on caio's default context."""
    name = "aiofile"
    per_task_handles = False
    has_readinto = False             # no readinto: the readinto case uses read

    def __init__(self):
        from aiofile import AIOFile
        self.AIOFile = AIOFile

    async def open(self, path, mode):
        f = self.AIOFile(path, mode)
        await f.open()
        return f

    async def close(self, f):
        await f.close()

    def reader_at(self, f):
        read = f.read
        return lambda off, size: read(size, off)

    def writer_at(self, f):
        write = f.write
        return lambda off, data: write(data, off)

    def seq_reader(self, f):
        pos = [0]
        read = f.read

        async def rd(size):
            data = await read(size, pos[0])
            pos[0] += len(data)
            return data
        return rd

    seq_readinto = None

    def seq_writer(self, f):
        pos = [0]
        write = f.write

        async def wr(data):
            pos[0] += len(data)
            return await write(data, pos[0] - len(data))
        return wr

    async def flush_all(self, handles):
        await handles[0].fsync()

    async def small(self, path, size):
        f = self.AIOFile(path, "rb")
        await f.open()
        data = await f.read(size, 0)
        await f.close()
        return len(data)


class ToThread:
    """asyncio.to_thread around the os functions, on a raw descriptor."""
    name = "to_thread"
    per_task_handles = False
    has_readinto = True

    async def open(self, path, mode):
        flags = {"rb": os.O_RDONLY, "r+b": os.O_RDWR,
                 "wb": os.O_WRONLY | os.O_CREAT | os.O_TRUNC}[mode]
        return await asyncio.to_thread(os.open, path, flags, 0o644)

    async def close(self, fd):
        await asyncio.to_thread(os.close, fd)

    def reader_at(self, fd):
        to_thread, pread = asyncio.to_thread, os.pread
        return lambda off, size: to_thread(pread, fd, size, off)

    def writer_at(self, fd):
        to_thread, pwrite = asyncio.to_thread, os.pwrite
        return lambda off, data: to_thread(pwrite, fd, data, off)

    def seq_reader(self, fd):
        to_thread, read = asyncio.to_thread, os.read
        return lambda size: to_thread(read, fd, size)

    def seq_readinto(self, fd):
        to_thread, readv = asyncio.to_thread, os.readv
        return lambda buf: to_thread(readv, fd, [buf])

    def seq_writer(self, fd):
        to_thread, write = asyncio.to_thread, os.write
        return lambda data: to_thread(write, fd, data)

    async def flush_all(self, handles):
        await asyncio.to_thread(os.fsync, handles[0])

    @staticmethod
    def _small_sync(path, size):
        fd = os.open(path, os.O_RDONLY)
        try:
            return len(os.read(fd, size))
        finally:
            os.close(fd)

    async def small(self, path, size):
        return await asyncio.to_thread(self._small_sync, path, size)


ADAPTERS = {
    "corvane": Corvane,
    "corvane-uring": Corvane,
    "corvane-thread": Corvane,
    "aiofiles": Aiofiles,
    "aiofile": Aiofile,
    "anyio": Anyio,
    "to_thread": ToThread,
}


def loop_factory(kind):
    if kind == "uvloop":
        import uvloop
        return uvloop.new_event_loop
    return asyncio.new_event_loop


# ----------------------------------------------------------------------------
# asyncio cases: each returns (value, info); only the timed region counts
# ----------------------------------------------------------------------------

async def _open_handles(lib, path, mode, count):
    if lib.per_task_handles:
        return [await lib.open(path, mode) for _ in range(count)]
    return [await lib.open(path, mode)]


async def _close_handles(lib, handles):
    for h in handles:
        await lib.close(h)


async def a_rand_read(lib, cfg, files, c):
    offsets = files["read_offsets"]
    handles = await _open_handles(lib, files["data"], "rb", c)
    readers = [lib.reader_at(handles[i % len(handles)]) for i in range(c)]
    pc = time.perf_counter
    size = 4 * KiB

    async def task(rd, start, deadline):
        i = start
        n = 0
        while True:
            await rd(offsets[i & OFFSET_MASK], size)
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
        first = await readers[0](offsets[0], size)
        if len(first) != size:
            raise RuntimeError(f"4 KiB read returned {len(first)} bytes")
        await run(cfg["warm_budget_s"])
        ops, elapsed = await run(cfg["rand_budget_s"])
    finally:
        await _close_handles(lib, handles)
    return ops / elapsed, {"ops": ops, "seconds": elapsed}


async def a_seq_read(lib, cfg, files, into):
    path, size = files["data"], cfg["file_size"]
    chunk = 1 * MiB
    fallback = into and not lib.has_readinto

    async def one_pass(limit):
        f = await lib.open(path, "rb")
        try:
            total = 0
            if into and not fallback:
                buf = bytearray(chunk)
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
                    data = await read(chunk)
                    if not data:
                        break
                    total += len(data)
            elapsed = time.perf_counter() - t0
        finally:
            await lib.close(f)
        return total, elapsed

    await one_pass(min(size, 16 * MiB))                      # warm-up
    total, elapsed = await one_pass(size + chunk)            # whole file, to EOF
    if total != size:
        raise RuntimeError(f"sequential read got {total} of {size} bytes")
    info = {"bytes": total, "seconds": elapsed}
    if fallback:
        info["note"] = "no readinto: read"
    return total / MiB / elapsed, info


async def a_rand_write(lib, cfg, files, c):
    offsets = files["write_offsets"]
    data = files["block_4k"]
    total_ops = cfg["write_ops"]
    handles = await _open_handles(lib, files["scratch"], "r+b", c)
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
        await _close_handles(lib, handles)
    return total_ops / (w + fl), {"ops": total_ops, "seconds": w + fl, "flush_seconds": fl}


async def a_small(lib, cfg, files, c):
    paths = files["small"]
    size = 4 * KiB

    async def run(batch):
        it = iter(batch)
        got = 0

        async def task():
            nonlocal got
            for p in it:
                n = await lib.small(p, size)      # not `got += await ...`: tasks interleave
                got += n

        t0 = time.perf_counter()
        await asyncio.gather(*(task() for _ in range(min(c, len(batch)))))
        elapsed = time.perf_counter() - t0
        if got != size * len(batch):
            raise RuntimeError(f"small files: read {got} bytes, expected {size * len(batch)}")
        return elapsed

    await run(paths[: max(8, len(paths) // 10)])             # warm-up
    elapsed = await run(paths)
    return len(paths) / elapsed, {"files": len(paths), "seconds": elapsed}


async def a_seq_write(lib, cfg, files, _=None):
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
    written = os.path.getsize(path)
    os.unlink(path)           # drop its dirty pages: no writeback during later cases
    if written != size:
        raise RuntimeError(f"sequential write left {written} of {size} bytes")
    return done / MiB / elapsed, {"bytes": done, "seconds": elapsed}


ASYNC_KINDS = {
    "rand_read": lambda lib, cfg, files, p: a_rand_read(lib, cfg, files, p["c"]),
    "seq_read": lambda lib, cfg, files, p: a_seq_read(lib, cfg, files, p["into"]),
    "rand_write": lambda lib, cfg, files, p: a_rand_write(lib, cfg, files, p["c"]),
    "small": lambda lib, cfg, files, p: a_small(lib, cfg, files, p["c"]),
    "seq_write": lambda lib, cfg, files, p: a_seq_write(lib, cfg, files),
}


def run_async_case(libname, loop, case, cfg, files):
    lib = ADAPTERS[libname]()
    _, _, kind, params = CASES[case]
    gc.collect()
    with asyncio.Runner(loop_factory=loop_factory(loop)) as runner:
        return runner.run(ASYNC_KINDS[kind](lib, cfg, files, params))


# ----------------------------------------------------------------------------
# the synchronous reference: os.pread / os.pwrite in a plain loop
# ----------------------------------------------------------------------------

def s_rand_read(cfg, files, c):
    offsets = files["read_offsets"]
    fd = os.open(files["data"], os.O_RDONLY)
    pread, pc = os.pread, time.perf_counter
    size = 4 * KiB

    def run(budget):
        deadline = pc() + budget
        t0 = pc()
        i = n = 0
        while True:
            for _ in range(16):
                pread(fd, size, offsets[i & OFFSET_MASK])
                i += 1
            n += 16
            if pc() >= deadline:
                return n, pc() - t0
    try:
        if len(pread(fd, size, offsets[0])) != size:
            raise RuntimeError("short 4 KiB read")
        run(cfg["warm_budget_s"])
        ops, elapsed = run(cfg["rand_budget_s"])
    finally:
        os.close(fd)
    return ops / elapsed, {"ops": ops, "seconds": elapsed}


def s_seq_read(cfg, files, into):
    path, size = files["data"], cfg["file_size"]
    chunk = 1 * MiB

    def one_pass(limit):
        fd = os.open(path, os.O_RDONLY)
        try:
            total = 0
            t0 = time.perf_counter()
            if into:
                buf = bytearray(chunk)
                preadv = os.preadv
                while total < limit:
                    n = preadv(fd, [buf], total)
                    if not n:
                        break
                    total += n
            else:
                pread = os.pread
                while total < limit:
                    n = len(pread(fd, chunk, total))
                    if not n:
                        break
                    total += n
            return total, time.perf_counter() - t0
        finally:
            os.close(fd)

    one_pass(min(size, 16 * MiB))
    total, elapsed = one_pass(size + chunk)
    if total != size:
        raise RuntimeError(f"sequential read got {total} of {size} bytes")
    return total / MiB / elapsed, {"bytes": total, "seconds": elapsed}


def s_rand_write(cfg, files, c):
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
    return total_ops / (w + fl), {"ops": total_ops, "seconds": w + fl, "flush_seconds": fl}


def s_small(cfg, files, c):
    paths = files["small"]
    size = 4 * KiB
    o_open, o_read, o_close, RD = os.open, os.read, os.close, os.O_RDONLY

    def run(batch):
        got = 0
        t0 = time.perf_counter()
        for p in batch:
            fd = o_open(p, RD)
            got += len(o_read(fd, size))
            o_close(fd)
        elapsed = time.perf_counter() - t0
        if got != size * len(batch):
            raise RuntimeError("short small-file read")
        return elapsed

    run(paths[: max(8, len(paths) // 10)])
    elapsed = run(paths)
    return len(paths) / elapsed, {"files": len(paths), "seconds": elapsed}


def s_seq_write(cfg, files, _=None):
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
    written = os.path.getsize(path)
    os.unlink(path)
    if written != size:
        raise RuntimeError(f"sequential write left {written} of {size} bytes")
    return done / MiB / elapsed, {"bytes": done, "seconds": elapsed}


SYNC_KINDS = {
    "rand_read": lambda cfg, files, p: s_rand_read(cfg, files, p["c"]),
    "seq_read": lambda cfg, files, p: s_seq_read(cfg, files, p["into"]),
    "rand_write": lambda cfg, files, p: s_rand_write(cfg, files, p["c"]),
    "small": lambda cfg, files, p: s_small(cfg, files, p["c"]),
    "seq_write": lambda cfg, files, p: s_seq_write(cfg, files),
}


def run_sync_case(case, cfg, files):
    _, _, kind, params = CASES[case]
    gc.collect()
    return SYNC_KINDS[kind](cfg, files, params)


# ----------------------------------------------------------------------------
# test files
# ----------------------------------------------------------------------------

def make_offsets(seed, blocks):
    rng = random.Random(seed)
    return [rng.randrange(blocks) * 4 * KiB for _ in range(OFFSET_COUNT)]


def prepare_files(cfg, workdir):
    """Writes the data, scratch and small files; reads the data file once so it
    sits in the page cache. Returns the description shared with the child."""
    data = os.path.join(workdir, "data.bin")
    size = cfg["file_size"]
    with open(data, "wb") as f:
        left = size
        while left:
            n = min(left, 4 * MiB)
            f.write(os.urandom(n))
            left -= n
    fd = os.open(data, os.O_RDONLY)                           # read once: page-cached
    try:
        off = 0
        while True:
            got = len(os.pread(fd, 4 * MiB, off))
            if not got:
                break
            off += got
    finally:
        os.close(fd)

    scratch = os.path.join(workdir, "scratch.bin")
    with open(scratch, "wb") as f:
        f.write(os.urandom(cfg["scratch_size"]))

    small_dir = os.path.join(workdir, "small")
    os.makedirs(small_dir, exist_ok=True)
    small = []
    for i in range(cfg["small_files"]):
        p = os.path.join(small_dir, f"f{i:05d}.bin")
        with open(p, "wb") as f:
            f.write(os.urandom(4 * KiB))
        small.append(p)
    for p in small:                                          # page-cached too
        with open(p, "rb") as f:
            f.read()

    return {
        "data": data,
        "scratch": scratch,
        "seqwrite": os.path.join(workdir, "seqwrite.bin"),
        "small": small,
        "seed": 20240613,
    }


def expand_files(files, cfg):
    """Adds the in-memory parts (offset tables, payloads) from the seed."""
    out = dict(files)
    seed = files["seed"]
    out["read_offsets"] = make_offsets(seed, cfg["file_size"] // (4 * KiB))
    out["write_offsets"] = make_offsets(seed + 1, cfg["scratch_size"] // (4 * KiB))
    rng = random.Random(seed + 2)
    out["block_4k"] = rng.randbytes(4 * KiB)
    out["block_64k"] = rng.randbytes(64 * KiB)
    return out


# ----------------------------------------------------------------------------
# the thread-engine child
# ----------------------------------------------------------------------------

def worker_main():
    """Child mode: one JSON request a line on stdin, one tagged JSON line back."""
    import _corvane
    import atexit
    atexit.register(_corvane.cleanup)
    out = sys.stdout

    def send(obj):
        out.write(RESULT_TAG + json.dumps(obj) + "\n")
        out.flush()

    send({"hello": True, "backend": _corvane.get_backend_info(), "pid": os.getpid()})
    cfg = files = None
    for line in sys.stdin:
        req = json.loads(line)
        if req.get("op") == "quit":
            break
        if req.get("op") == "setup":
            cfg = req["cfg"]
            files = expand_files(req["files"], cfg)
            send({"ok": True})
            continue
        try:
            value, info = run_async_case("corvane", req["loop"], req["case"], cfg, files)
            send({"value": value, "info": info})
        except Exception as e:  # reported to the parent, which records the error
            send({"error": f"{type(e).__name__}: {e}", "trace": traceback.format_exc()})


class ThreadEngineChild:
    def __init__(self, cfg, files):
        self.proc = subprocess.Popen(
            [sys.executable, NORING, os.path.abspath(__file__), "--worker"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        hello = self._recv()
        self.backend = hello.get("backend", {})
        self._send({"op": "setup", "cfg": cfg, "files": files})
        self._recv()

    def _send(self, obj):
        self.proc.stdin.write(json.dumps(obj) + "\n")
        self.proc.stdin.flush()

    def _recv(self):
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError(f"thread-engine child exited (rc={self.proc.poll()})")
            if line.startswith(RESULT_TAG):
                return json.loads(line[len(RESULT_TAG):])

    def run(self, loop, case):
        self._send({"loop": loop, "case": case})
        r = self._recv()
        if "error" in r:
            raise RuntimeError(r["error"] + "\n" + r.get("trace", ""))
        return r["value"], r["info"]

    def close(self):
        try:
            self._send({"op": "quit"})
            self.proc.stdin.close()
            self.proc.wait(timeout=30)
        except Exception:
            self.proc.kill()
            self.proc.wait()


# ----------------------------------------------------------------------------
# fio: the kernel-level reference on the same files
# ----------------------------------------------------------------------------

FIO_JOBS = [
    ("4 KiB random reads, psync, 1 job", "ops/s",
     ["--rw=randread", "--bs=4k", "--ioengine=psync", "--time_based"], "data"),
    ("4 KiB random reads, io_uring, depth 1", "ops/s",
     ["--rw=randread", "--bs=4k", "--ioengine=io_uring", "--iodepth=1", "--time_based"], "data"),
    ("4 KiB random reads, io_uring, depth 8", "ops/s",
     ["--rw=randread", "--bs=4k", "--ioengine=io_uring", "--iodepth=8", "--time_based"], "data"),
    ("4 KiB random reads, io_uring, depth 64", "ops/s",
     ["--rw=randread", "--bs=4k", "--ioengine=io_uring", "--iodepth=64", "--time_based"], "data"),
    ("1 MiB sequential reads, psync", "MiB/s",
     ["--rw=read", "--bs=1m", "--ioengine=psync", "--time_based"], "data"),
    ("64 KiB sequential writes, psync", "MiB/s",
     ["--rw=write", "--bs=64k", "--ioengine=psync"], "seqwrite"),
]


def run_fio(cfg, files, errors):
    fio = shutil.which("fio")
    if not fio:
        return {"available": False, "jobs": []}
    version = subprocess.run([fio, "--version"], capture_output=True, text=True).stdout.strip()
    jobs = []
    for title, unit, args, target in FIO_JOBS:
        samples = []
        for _ in range(cfg["fio_reps"]):
            size = cfg["file_size"] if target == "data" else cfg["seqwrite_size"]
            cmd = [fio, "--name=ref", f"--filename={files[target]}", f"--size={size}",
                   "--invalidate=0", f"--runtime={cfg['fio_runtime']}", "--output-format=json",
                   "--randrepeat=0", *args]
            if target == "data":
                cmd.append("--readonly")
            else:
                cmd.append("--unlink=1")
            try:
                p = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
                if p.returncode != 0:
                    raise RuntimeError(p.stderr.strip()[-500:])
                rep = json.loads(p.stdout[p.stdout.index("{"):])["jobs"][0]
                side = rep["read"] if rep["read"]["io_bytes"] else rep["write"]
                samples.append(side["iops"] if unit == "ops/s" else side["bw_bytes"] / MiB)
            except Exception as e:
                errors.append({"case": "fio", "lib": title, "loop": "-",
                               "error": f"{type(e).__name__}: {e}"})
                break
        if samples:
            jobs.append({"title": title, "unit": unit, "samples": samples,
                         **summary(samples)})
    return {"available": True, "version": version, "jobs": jobs}


# ----------------------------------------------------------------------------
# reporting
# ----------------------------------------------------------------------------

def summary(samples):
    return {"median": statistics.median(samples), "min": min(samples), "max": max(samples)}


def fmt(v):
    if v is None:
        return "-"
    if v >= 100:
        return f"{v:,.0f}"
    if v >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}"


def fmt_ratio(r):
    if r is None:
        return "-"
    if r >= 100:
        return f"{r:.0f}x"
    if r >= 10:
        return f"{r:.1f}x"
    return f"{r:.2f}x"


def machine_info():
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    versions = {}
    for mod in ("aiofiles", "aiofile", "caio", "anyio", "uvloop", "matplotlib"):
        try:
            from importlib.metadata import version
            versions[mod] = version(mod)
        except Exception:
            versions[mod] = None
    try:
        import caio
        versions["caio_default_context"] = caio.AsyncioContext.__module__
    except Exception:
        pass
    import _corvane
    return {
        "cpu": cpu,
        "cores": os.cpu_count(),
        "usable_cores": len(os.sched_getaffinity(0)),
        "kernel": platform.release(),
        "python": platform.python_version(),
        "date": datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M:%S %Z"),
        "load_average_at_start": [round(x, 2) for x in os.getloadavg()],
        "corvane_backend": _corvane.get_backend_info(),
        "versions": versions,
    }


def build_rows(samples):
    """samples: {(case, lib, loop): [values]} -> list of result rows with ratios."""
    rows = []
    for case, (title, unit, kind, params) in CASES.items():
        sync = samples.get((case, "sync", "-"))
        sync_med = statistics.median(sync["values"]) if sync and sync["values"] else None
        for loop in LOOPS:
            ref = samples.get((case, "aiofiles", loop))
            ref_med = statistics.median(ref["values"]) if ref and ref["values"] else None
            for lib in ASYNC_LIBS:
                s = samples.get((case, lib, loop))
                if not s or not s["values"]:
                    continue
                st = summary(s["values"])
                rows.append({
                    "case": case, "title": title, "unit": unit, "lib": lib, "loop": loop,
                    "samples": s["values"], **st,
                    "vs_aiofiles": st["median"] / ref_med if ref_med else None,
                    "vs_sync": st["median"] / sync_med if sync_med else None,
                    "note": s.get("note"),
                    "infos": s.get("infos"),
                })
        if sync and sync["values"]:
            st = summary(sync["values"])
            rows.append({
                "case": case, "title": title, "unit": unit, "lib": "sync", "loop": "-",
                "samples": sync["values"], **st,
                "vs_aiofiles": None, "vs_aiofiles_default_loop": None,
                "vs_sync": 1.0, "note": "no concurrency" if "c" in params and params["c"] > 1
                else None,
                "infos": sync.get("infos"),
            })
            ref = samples.get((case, "aiofiles", "asyncio"))
            if ref and ref["values"]:
                rows[-1]["vs_aiofiles"] = st["median"] / statistics.median(ref["values"])
    return rows


def row_lookup(rows):
    return {(r["case"], r["lib"], r["loop"]): r for r in rows}


def check_targets(rows):
    """The goals corvane is held to; each line passes, misses or cannot be told."""
    R = row_lookup(rows)
    out = []

    def med(case, lib, loop):
        r = R.get((case, lib, loop))
        return r["median"] if r else None

    def ratio_goal(label, case, lib, loop, ref_lib, ref_loop, goal):
        a, b = med(case, lib, loop), med(case, ref_lib, ref_loop)
        if a is None or b is None:
            out.append({"goal": label, "status": "n/a", "value": None, "need": goal})
            return
        r = a / b
        out.append({"goal": label, "status": "pass" if r >= goal else "MISS",
                    "value": r, "need": goal})

    for c in (1, 64):
        case = f"rand_read_4k_c{c}"
        ratio_goal(f"io_uring 4 KiB random reads c={c} vs sync loop", case,
                   "corvane-uring", "asyncio", "sync", "-", 0.5)
        ratio_goal(f"io_uring 4 KiB random reads c={c} vs aiofiles", case,
                   "corvane-uring", "asyncio", "aiofiles", "asyncio", 30)
    for case, what in (("seq_read_1m", "read"), ("seq_readinto_1m", "readinto")):
        ratio_goal(f"io_uring 1 MiB sequential {what} vs sync loop", case,
                   "corvane-uring", "asyncio", "sync", "-", 0.9)
    for c in (1, 64):
        ratio_goal(f"io_uring small-file open+read+close c={c} vs aiofiles",
                   f"small_files_c{c}", "corvane-uring", "asyncio", "aiofiles", "asyncio", 5)
    ratio_goal("thread engine 4 KiB random reads c=1 vs aiofiles", "rand_read_4k_c1",
               "corvane-thread", "asyncio", "aiofiles", "asyncio", 2)
    ratio_goal("thread engine 4 KiB random reads c=64 vs aiofiles", "rand_read_4k_c64",
               "corvane-thread", "asyncio", "aiofiles", "asyncio", 3)
    # ahead of every peer, every case, both loops
    for engine in ("corvane-uring", "corvane-thread"):
        for case in CASES:
            for loop in LOOPS:
                a = med(case, engine, loop)
                peers = [(p, med(case, p, loop)) for p in PEERS]
                peers = [(p, v) for p, v in peers if v is not None]
                if a is None or not peers:
                    continue
                best, bv = max(peers, key=lambda x: x[1])
                out.append({"goal": f"{engine} ahead of every peer: {case} ({loop})",
                            "status": "pass" if a > bv else "MISS",
                            "value": a / bv, "need": 1.0, "best_peer": best})
    return out


def write_markdown(path, machine, cfg, rows, fio, targets, errors, wall, smoke):
    R = row_lookup(rows)
    L = []
    L.append("# corvane benchmark results" + (" (smoke run)" if smoke else ""))
    L.append("")
    L.append(f"- date: {machine['date']}")
    L.append(f"- CPU: {machine['cpu']}, {machine['cores']} cores "
             f"({machine['usable_cores']} usable)")
    L.append(f"- kernel: {machine['kernel']}, Python {machine['python']}")
    v = machine["versions"]
    L.append(f"- corvane engine in-process: {machine['corvane_backend'].get('backend')}; "
             f"thread-engine child: {machine.get('child_backend', {}).get('backend')}")
    L.append(f"- peers: aiofiles {v.get('aiofiles')}, aiofile {v.get('aiofile')} "
             f"(caio {v.get('caio')}, default context {v.get('caio_default_context')}), "
             f"anyio {v.get('anyio')}, uvloop {v.get('uvloop')}")
    L.append(f"- data file {cfg['file_size'] // MiB} MiB (page-cached), "
             f"{cfg['reps']} repetitions per figure, random reads {cfg['rand_budget_s']} s "
             f"per repetition, {cfg['write_ops']} random writes per repetition on a "
             f"{cfg['scratch_size'] // MiB} MiB scratch file, {cfg['small_files']} small files, "
             f"sequential writes of {cfg['seqwrite_size'] // MiB} MiB")
    L.append(f"- wall time of the run: {wall:.0f} s; load average (1, 5, 15 min) at start "
             f"{machine.get('load_average_at_start')}, at end {machine.get('load_average_at_end')}"
             " (other work on the machine skews the figures)")
    L.append("")
    L.append("Figures are the median of the repetitions with min and max. `x aiofiles` "
             "compares with aiofiles on the same loop (for `sync`, with aiofiles on the "
             "default loop); `x sync` compares with the synchronous os.pread/os.pwrite loop.")
    L.append("")

    # overview: medians on the default loop and uvloop, one column per library
    L.append("## Overview (medians)")
    L.append("")
    head = "| case | unit | " + " | ".join(
        f"{lib} ({'uv' if loop == 'uvloop' else 'aio'})" for lib in ASYNC_LIBS for loop in LOOPS
    ) + " | sync |"
    L.append(head)
    L.append("|" + "---|" * (3 + len(ASYNC_LIBS) * len(LOOPS)))
    for case, (title, unit, _, _) in CASES.items():
        cells = []
        for lib in ASYNC_LIBS:
            for loop in LOOPS:
                r = R.get((case, lib, loop))
                cells.append(fmt(r["median"]) if r else "-")
        r = R.get((case, "sync", "-"))
        cells.append(fmt(r["median"]) if r else "-")
        L.append(f"| {case} | {unit} | " + " | ".join(cells) + " |")
    L.append("")

    L.append("## Per case")
    L.append("")
    for case, (title, unit, _, _) in CASES.items():
        L.append(f"### {title} — `{case}` ({unit})")
        L.append("")
        L.append(f"| library | loop | median {unit} | min | max | x aiofiles | x sync | note |")
        L.append("|---|---|---:|---:|---:|---:|---:|---|")
        for lib in LIBS:
            for loop in (LOOPS if lib != "sync" else ["-"]):
                r = R.get((case, lib, loop))
                if not r:
                    continue
                note = r.get("note") or ""
                flushes = [i["flush_seconds"] for i in r.get("infos") or []
                           if i.get("flush_seconds") is not None]
                if flushes:
                    note = ((note + "; ") if note else "") + \
                        f"flush {statistics.median(flushes) * 1000:.1f} ms (median)"
                L.append(f"| {lib} | {loop} | {fmt(r['median'])} | {fmt(r['min'])} | "
                         f"{fmt(r['max'])} | {fmt_ratio(r['vs_aiofiles'])} | "
                         f"{fmt_ratio(r['vs_sync'])} | {note} |")
        L.append("")

    if fio.get("jobs"):
        L.append(f"## fio reference ({fio.get('version')}, same files, page cache)")
        L.append("")
        L.append("| job | unit | median | min | max |")
        L.append("|---|---|---:|---:|---:|")
        for j in fio["jobs"]:
            L.append(f"| {j['title']} | {j['unit']} | {fmt(j['median'])} | {fmt(j['min'])} | "
                     f"{fmt(j['max'])} |")
        L.append("")
    elif not fio.get("available"):
        L.append("fio is not installed: no kernel-level reference in this run.")
        L.append("")

    L.append("## Goals for corvane (default loop unless stated)")
    L.append("")
    L.append("| goal | measured | needed | status |")
    L.append("|---|---:|---:|---|")
    for t in targets:
        extra = f" (best peer: {t['best_peer']})" if t.get("best_peer") else ""
        L.append(f"| {t['goal']}{extra} | {fmt_ratio(t['value'])} | "
                 f"{'>' if t.get('best_peer') else '>='} {fmt_ratio(t['need'])} | "
                 f"{t['status']} |")
    L.append("")
    if errors:
        L.append("## Errors")
        L.append("")
        for e in errors:
            L.append(f"- {e['case']} / {e['lib']} / {e['loop']}: {e['error'].splitlines()[0]}")
        L.append("")
    with open(path, "w") as f:
        f.write("\n".join(L))
    return "\n".join(L)


def write_chart(path, rows, machine, smoke):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import NullFormatter

    R = row_lookup(rows)
    colors = {"asyncio": "#4C72B0", "uvloop": "#DD8452", "-": "#55A868"}
    cases = list(CASES.items())
    ncols = 3
    nrows = (len(cases) + ncols - 1) // ncols
    fig, axes = plt.subplots(nrows, ncols, figsize=(18, 5.2 * nrows))
    axes = axes.ravel()
    bar_h = 0.38
    for ax, (case, (title, unit, _, _)) in zip(axes, cases):
        labels = []
        y = 0
        for lib in LIBS:
            loops = LOOPS if lib != "sync" else ["-"]
            present = [(lp, R.get((case, lib, lp))) for lp in loops]
            present = [(lp, r) for lp, r in present if r]
            if not present:
                continue
            for k, (lp, r) in enumerate(present):
                yy = y + (k - (len(present) - 1) / 2) * bar_h
                err = [[r["median"] - r["min"]], [r["max"] - r["median"]]]
                ax.barh(yy, r["median"], height=bar_h, color=colors[lp],
                        xerr=err, capsize=2, error_kw={"elinewidth": 0.8})
                ax.text(max(r["max"], r["median"]), yy, "  " + fmt(r["median"]), va="center",
                        fontsize=7)                  # right of the whisker
            labels.append((y, lib))
            y += 1
        ax.set_yticks([p for p, _ in labels])
        ax.set_yticklabels([n for _, n in labels], fontsize=9)
        ax.invert_yaxis()
        vals = [r[k] for (c, _, _), r in R.items() if c == case for k in ("min", "max")]
        use_log = bool(vals) and min(vals) > 0 and max(vals) / min(vals) > 20
        ax.set_title(title, fontsize=10)
        if use_log:                                      # values spanning decades
            ax.set_xscale("log")
            ax.xaxis.set_minor_formatter(NullFormatter())
            lo, hi = ax.get_xlim()
            ax.set_xlim(lo, hi * 3)                      # room for the value labels
        else:
            ax.set_xlim(0, max(vals) * 1.25 if vals else 1)
        ax.set_xlabel(unit + (" (log scale" if use_log else " (linear scale")
                      + "; whiskers: min-max)", fontsize=8)
        ax.grid(axis="x", which="both", alpha=0.25)
    for ax in axes[len(cases):]:
        ax.axis("off")
    from matplotlib.patches import Patch
    fig.legend(handles=[Patch(color=colors["asyncio"], label="default asyncio loop"),
                        Patch(color=colors["uvloop"], label="uvloop"),
                        Patch(color=colors["-"], label="synchronous loop (no event loop)")],
               loc="upper right", ncol=3, fontsize=9)
    fig.suptitle(f"corvane vs peers{' (smoke run)' if smoke else ''} — {machine['cpu']}, "
                 f"{machine['cores']} cores, Linux {machine['kernel']}, "
                 f"Python {machine['python']}", fontsize=11, x=0.01, ha="left")
    fig.tight_layout(rect=(0, 0, 1, 0.965))
    fig.savefig(path, dpi=110)
    plt.close(fig)


# ----------------------------------------------------------------------------
# main
# ----------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--smoke", action="store_true",
                    help="every case once with tiny sizes; output to a temp directory")
    ap.add_argument("--out", help="output directory (default benchmarks/results, "
                                  "or a new temp directory with --smoke)")
    ap.add_argument("--workdir", help="where the test files go (default: a temp directory)")
    ap.add_argument("--reps", type=int, help="repetitions per figure")
    ap.add_argument("--file-size-mib", type=int, help="size of the data file")
    ap.add_argument("--cases", help="comma-separated case ids (default: all)")
    ap.add_argument("--libs", help="comma-separated libraries (default: all)")
    ap.add_argument("--no-fio", action="store_true", help="skip the fio reference")
    ap.add_argument("--replot", metavar="RESULTS_JSON",
                    help="only redraw the chart from a results.json (next to it)")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.worker:
        worker_main()
        return 0
    if args.replot:
        with open(args.replot) as f:
            saved = json.load(f)
        out = os.path.join(os.path.dirname(os.path.abspath(args.replot)), "results.png")
        write_chart(out, saved["results"], saved["machine"], saved.get("smoke", False))
        print(f"chart written to {out}")
        return 0

    import _corvane
    import atexit
    atexit.register(_corvane.cleanup)

    cfg = dict(SMOKE if args.smoke else FULL)
    if args.reps:
        cfg["reps"] = args.reps
        cfg["fio_reps"] = args.reps
    if args.file_size_mib:
        cfg["file_size"] = args.file_size_mib * MiB
    cases = args.cases.split(",") if args.cases else list(CASES)
    libs = args.libs.split(",") if args.libs else list(LIBS)
    for c in cases:
        if c not in CASES:
            ap.error(f"unknown case {c!r}; known: {', '.join(CASES)}")
    for lib in libs:
        if lib not in LIBS:
            ap.error(f"unknown library {lib!r}; known: {', '.join(LIBS)}")

    out_dir = args.out or (tempfile.mkdtemp(prefix="corvane-bench-smoke-") if args.smoke
                           else os.path.join(HERE, "results"))
    os.makedirs(out_dir, exist_ok=True)
    workdir = args.workdir or tempfile.mkdtemp(prefix="corvane-bench-files-")
    os.makedirs(workdir, exist_ok=True)

    t_start = time.perf_counter()
    machine = machine_info()
    print(f"corvane benchmarks{' (smoke)' if args.smoke else ''}: {machine['cpu']}, "
          f"{machine['cores']} cores, Linux {machine['kernel']}, Python {machine['python']}",
          flush=True)
    print(f"in-process engine: {machine['corvane_backend']['backend']}", flush=True)
    errors = []
    child = None
    try:
        files_desc = prepare_files(cfg, workdir)
        files = expand_files(files_desc, cfg)
        print(f"prepared {cfg['file_size'] // MiB} MiB data file and "
              f"{cfg['small_files']} small files in {workdir} "
              f"({time.perf_counter() - t_start:.1f} s)", flush=True)

        if "corvane-thread" in libs:
            child = ThreadEngineChild(cfg, files_desc)
            machine["child_backend"] = child.backend
            print(f"thread-engine child: {child.backend.get('backend')}", flush=True)
            if child.backend.get("backend") != "thread_pool":
                errors.append({"case": "-", "lib": "corvane-thread", "loop": "-",
                               "error": f"child engine is {child.backend.get('backend')}, "
                                        "not thread_pool"})
        if machine["corvane_backend"].get("backend") != "io_uring":
            print("warning: io_uring is not available in-process; corvane-uring runs on "
                  f"{machine['corvane_backend'].get('backend')}", flush=True)

        configs = [(lib, loop) for lib in libs if lib != "sync" for loop in LOOPS]
        if "sync" in libs:
            configs.append(("sync", "-"))
        samples = {}
        order_rng = random.Random(7)
        for rep in range(cfg["reps"]):
            t_rep = time.perf_counter()
            for case in cases:
                order = configs[:]
                order_rng.shuffle(order)          # spread drift over all libraries
                for lib, loop in order:
                    key = (case, lib, loop)
                    slot = samples.setdefault(key, {"values": [], "infos": [], "note": None})
                    if slot.get("failed"):
                        continue
                    try:
                        if lib == "sync":
                            value, info = run_sync_case(case, cfg, files)
                        elif lib == "corvane-thread":
                            value, info = child.run(loop, case)
                        else:
                            value, info = run_async_case(lib, loop, case, cfg, files)
                    except Exception as e:
                        slot["failed"] = True
                        msg = f"{type(e).__name__}: {e}"
                        errors.append({"case": case, "lib": lib, "loop": loop, "error": msg,
                                       "trace": traceback.format_exc()})
                        print(f"  ERROR {case} {lib} {loop}: {msg}", flush=True)
                        continue
                    slot["values"].append(value)
                    slot["infos"].append(info)
                    if info.get("note"):
                        slot["note"] = info["note"]
            print(f"repetition {rep + 1}/{cfg['reps']} done "
                  f"({time.perf_counter() - t_rep:.1f} s)", flush=True)

        fio = {"available": False, "jobs": [], "skipped": True}
        if not args.no_fio:
            t_fio = time.perf_counter()
            fio = run_fio(cfg, files_desc, errors)
            if fio.get("available"):
                print(f"fio reference done ({time.perf_counter() - t_fio:.1f} s)", flush=True)
            else:
                print("fio not installed: skipping the kernel-level reference", flush=True)
    finally:
        if child:
            child.close()
        if not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)

    machine["load_average_at_end"] = [round(x, 2) for x in os.getloadavg()]
    rows = build_rows(samples)
    targets = check_targets(rows)
    wall = time.perf_counter() - t_start
    md = write_markdown(os.path.join(out_dir, "results.md"), machine, cfg, rows, fio, targets,
                        errors, wall, args.smoke)
    with open(os.path.join(out_dir, "results.json"), "w") as f:
        json.dump({"machine": machine, "settings": cfg, "smoke": args.smoke,
                   "wall_seconds": wall, "results": rows, "fio": fio, "goals": targets,
                   "errors": errors}, f, indent=2)
    try:
        write_chart(os.path.join(out_dir, "results.png"), rows, machine, args.smoke)
    except Exception as e:
        errors.append({"case": "-", "lib": "chart", "loop": "-",
                       "error": f"{type(e).__name__}: {e}", "trace": traceback.format_exc()})

    print()
    print(md)
    print()
    print(f"results written to {out_dir} (results.md, results.json, results.png); "
          f"wall time {time.perf_counter() - t_start:.0f} s")

    expected = {(c, lib, lp) for c in cases for lib, lp in configs}
    missing = [k for k in expected if not samples.get(k, {}).get("values")]
    if errors or missing:
        for e in errors:
            print(f"harness error: {e['case']} / {e['lib']} / {e['loop']}:\n{e.get('trace') or e['error']}",
                  file=sys.stderr)
        if missing:
            print(f"harness error: no figure for {sorted(missing)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
