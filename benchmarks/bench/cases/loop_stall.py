"""Loop stalls under one huge transfer.

While one call reads a whole page-cached file (corvane `read_at(0, -1)`,
aiofiles `read()`, aiofile `read(-1, 0)`) or writes a buffer of the same size
to a new file (`write_at(0, data)`, `write(data)`, `write(data, 0)`), a
ticking task awaits `asyncio.sleep(0)` in a loop and times each tick. The
figure is the longest tick: how long the loop could not run anything else.
The transfer's own duration is beside it. Sizes: cfg stall_sizes.

Loading the write buffer is untimed and happens once per size and process.
A result shorter than asked (one caio call moves at most 2 GiB - 4 KiB, the
kernel's limit per call) is noted beside the figure.
"""
import asyncio
import os
import time
from functools import partial

from ..case import Case, Extra
from ..settings import KiB, size_label, size_text

LIBS = ("corvane-uring", "corvane-thread", "aiofiles", "aiofile")
EXTRAS = (Extra("transfer_ms", "transfer ms"),)

_payload = {}          # source path -> its bytes; one entry, the last size written


def payload(path):
    if path not in _payload:
        _payload.clear()
        with open(path, "rb", buffering=0) as f:
            _payload[path] = f.readall()
    return _payload[path]


async def longest_stall(transfer, tick=0.0):
    """(longest tick in seconds, transfer seconds, the transfer's result).

    The ticker spins (`tick` 0) or sleeps `tick` seconds between ticks; the
    sleep is not counted as a stall. A sleeping ticker leaves the CPU to the
    work measured, which matters where that work runs on other threads."""
    pc = time.perf_counter
    stop = False
    worst = 0.0

    async def ticker():
        nonlocal worst
        last = pc()
        while not stop:
            await asyncio.sleep(tick)
            now = pc()
            if now - last - tick > worst:
                worst = now - last - tick
            last = now

    ticking = asyncio.ensure_future(ticker())
    await asyncio.sleep(0)                 # the ticker has run once before the transfer
    t0 = pc()
    try:
        result = await transfer()
    finally:
        elapsed = pc() - t0
        stop = True
        await ticking
    return worst, elapsed, result


async def measure(lib, cfg, files, direction, size):
    src = files["stall"][str(size)]
    reading = direction == "read"
    if reading:
        _payload.clear()
        f = await lib.open(src, "rb")
    else:
        data = payload(src)
        f = await lib.open(files["stall_out"], "wb")
    try:
        if reading:
            await lib.reader_at(f)(0, 4 * KiB)                   # warm-up
            transfer = partial(lib.read_whole, f)
        else:
            await lib.writer_at(f)(0, data[:4 * KiB])            # warm-up
            transfer = partial(lib.write_whole, f, data)
        stall, elapsed, result = await longest_stall(transfer)
    finally:
        await lib.close(f)
        if not reading:
            os.unlink(files["stall_out"])     # no writeback of it during later cases
    moved = result if isinstance(result, int) else len(result)
    del result
    info = {"transfer_ms": elapsed * 1000, "bytes": moved}
    if moved != size:
        info["note"] = f"one call moved {moved:,} of {size:,} bytes"
    return stall * 1000, info


def cases(cfg):
    return [Case(id=f"stall_{direction}_{size_label(size)}",
                 title=f"Longest loop stall during one {direction} of {size_text(size)}",
                 unit="ms", group="stall", measure=partial(measure, direction=direction, size=size),
                 libs=LIBS, fixtures=("stall",), extras=EXTRAS, lower_is_better=True,
                 peer_goal=False)
            for direction in ("read", "write") for size in cfg["stall_sizes"]]
