"""Figures for the corvane package against the built-in open and the native
calls it is built on (files in the page cache).

    .venv/bin/python benchmarks/package.py [--reps 5] [--lines-mib 100]

Cases, each under the default loop and uvloop, median of --reps runs:
  lines     async for over a UTF-8 file of ~80-byte lines (MiB/s), against
            a synchronous `for line in open(...)`
  read_at   4 KiB positional reads at random offsets, one at a time
            (ops/s), against _corvane.AsyncFile.read_at and os.pread
  read_1m   read() of a whole 1 MiB file (ops/s), against open().read()
"""
import argparse
import asyncio
import os
import random
import statistics
import tempfile
import time

import uvloop

import _corvane
import corvane

LOOPS = {"asyncio": asyncio.new_event_loop, "uvloop": uvloop.new_event_loop}


def make_lines_file(path, mib):
    line = ("corvane reads this line é " * 4)[:78] + "\n"
    block = (line * 1024).encode()
    with open(path, "wb") as f:
        for _ in range(mib * 1024 * 1024 // len(block)):
            f.write(block)
    return os.path.getsize(path)


def run(loop_kind, coro_fn):
    with asyncio.Runner(loop_factory=LOOPS[loop_kind]) as runner:
        return runner.run(coro_fn())


def lines_case(path, size):
    async def ours():
        start = time.perf_counter()
        n = 0
        async with corvane.open(path, encoding="utf-8") as f:
            async for _ in f:
                n += 1
        return size / (time.perf_counter() - start) / 2**20

    def sync():
        start = time.perf_counter()
        n = 0
        with open(path, encoding="utf-8") as f:
            for _ in f:
                n += 1
        return size / (time.perf_counter() - start) / 2**20

    return ours, sync


def read_at_case(path, size, count=20000):
    offsets = [random.randrange(0, size - 4096) & ~4095 for _ in range(count)]

    async def ours():
        async with corvane.open(path, "rb") as f:
            await f.read_at(0, 4096)
            start = time.perf_counter()
            for off in offsets:
                await f.read_at(off, 4096)
            return count / (time.perf_counter() - start)

    async def native():
        f = await _corvane.open_file(path, os.O_RDONLY | os.O_CLOEXEC)
        await f.read_at(0, 4096)
        start = time.perf_counter()
        for off in offsets:
            await f.read_at(off, 4096)
        elapsed = time.perf_counter() - start
        await f.close()
        return count / elapsed

    def sync():
        fd = os.open(path, os.O_RDONLY)
        start = time.perf_counter()
        for off in offsets:
            os.pread(fd, 4096, off)
        elapsed = time.perf_counter() - start
        os.close(fd)
        return count / elapsed

    return ours, native, sync


def read_1m_case(path, count=300):
    async def ours():
        start = time.perf_counter()
        for _ in range(count):
            async with corvane.open(path, "rb") as f:
                await f.read()
        return count / (time.perf_counter() - start)

    async def ours_open_once():
        async with corvane.open(path, "rb") as f:
            start = time.perf_counter()
            for _ in range(count):
                await f.seek(0)
                await f.read()
            return count / (time.perf_counter() - start)

    def sync():
        start = time.perf_counter()
        for _ in range(count):
            with open(path, "rb") as f:
                f.read()
        return count / (time.perf_counter() - start)

    return ours, ours_open_once, sync


def median(fn, reps, loop_kind=None):
    values = [run(loop_kind, fn) if loop_kind else fn() for _ in range(reps)]
    return statistics.median(values)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--lines-mib", type=int, default=100)
    args = parser.parse_args()
    print("engine:", _corvane.get_backend_info()["backend"])
    with tempfile.TemporaryDirectory() as tmp:
        lines_path = os.path.join(tmp, "lines.txt")
        size = make_lines_file(lines_path, args.lines_mib)
        ours, sync = lines_case(lines_path, size)
        print(f"lines ({size / 2**20:.0f} MiB, MiB/s): sync {median(sync, args.reps):.0f}", end="")
        for kind in LOOPS:
            print(f", corvane/{kind} {median(ours, args.reps, kind):.0f}", end="")
        print()

        ours, native, sync = read_at_case(lines_path, size)
        print(f"read_at 4 KiB (ops/s): os.pread {median(sync, args.reps):,.0f}", end="")
        for kind in LOOPS:
            print(f", _corvane/{kind} {median(native, args.reps, kind):,.0f}"
                  f", corvane/{kind} {median(ours, args.reps, kind):,.0f}", end="")
        print()

        one_mib = os.path.join(tmp, "one.bin")
        with open(one_mib, "wb") as f:
            f.write(os.urandom(1 << 20))
        ours, once, sync = read_1m_case(one_mib)
        print(f"read() 1 MiB (ops/s): sync open+read {median(sync, args.reps):,.0f}", end="")
        for kind in LOOPS:
            print(f", corvane open+read/{kind} {median(ours, args.reps, kind):,.0f}"
                  f", corvane seek+read/{kind} {median(once, args.reps, kind):,.0f}", end="")
        print()


if __name__ == "__main__":
    main()
