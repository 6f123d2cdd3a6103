"""copytree and rmtree of a tree of small files (10,000 files of 4 KiB in
100 directories; 200 in 10 in the smoke run), while a ticking task awaits
`asyncio.sleep(0.001)` in a loop. The figure is files per second; the
longest tick less the millisecond asked for (how long the loop could run
nothing else) is beside it. (The ticker sleeps instead of spinning on
`sleep(0)`: a spinning ticker takes one of a 2-core machine's cores from
the copy, which the synchronous call it is compared with never gives up.) corvane:
`corvane.shutil.copytree` / `rmtree` (many files at once, each copied by one
native task with copy_file_range; a directory's files unlinked in one);
to_thread: the whole `shutil.copytree` / `shutil.rmtree` in one `to_thread`
call; sync: the same calls with no loop. aiofiles and anyio offer neither.
The source tree is made once per run in the work directory; every timed
copy goes to a new directory, and every timed removal removes a fresh copy.
"""
import asyncio
import os
import shutil
import time
from functools import partial

from ..case import Baseline, Case, Extra
from ..settings import KiB
from .fs_common import workdir
from .loop_stall import longest_stall

LIBS = ("corvane-uring", "corvane-thread", "to_thread")
ABSENT = {"aiofiles": "no copytree or rmtree", "anyio": "no copytree or rmtree",
          "aiofile": "no copytree or rmtree"}
EXTRAS = (Extra("stall_ms", "longest stall ms", compare_with_peers=True),)
BASELINES = (Baseline("x to_thread", "to_thread"), Baseline("x sync", "sync", same_loop=False))
SIZE = 4 * KiB
OPS = ("copytree", "rmtree")


def tree_shape(cfg):
    """(directories, files per directory): 100 x 100 in the full run."""
    return (10, 20) if cfg["small_files"] < 1000 else (100, 100)


def source_tree(cfg, files):
    """The tree, made once (under a temporary name, then renamed: a run
    stopped halfway leaves no half-made tree for a later one with the same
    --workdir)."""
    dirs, per_dir = tree_shape(cfg)
    path = os.path.join(workdir(files), f"tree-{dirs}x{per_dir}")
    if os.path.isdir(path):
        return path
    tmp = path + f"-tmp-{os.getpid()}"
    data = os.urandom(SIZE)
    for d in range(dirs):
        os.makedirs(os.path.join(tmp, f"d{d:03d}"))
        for i in range(per_dir):
            with open(os.path.join(tmp, f"d{d:03d}", f"f{i:04d}"), "wb") as f:
                f.write(data)
    try:
        os.rename(tmp, path)
    except OSError:  # made meanwhile by another run on the same --workdir
        shutil.rmtree(tmp)
    return path


def target(files):
    return os.path.join(workdir(files), f"tree-out-{os.getpid()}")


def _calls(lib):
    if type(lib).__module__.rsplit(".", 1)[-1] == "to_thread":
        return (partial(asyncio.to_thread, shutil.copytree),
                partial(asyncio.to_thread, shutil.rmtree))
    import corvane.shutil
    return corvane.shutil.copytree, corvane.shutil.rmtree


def _count(cfg):
    dirs, per_dir = tree_shape(cfg)
    return dirs * per_dir


async def measure(lib, cfg, files, op):
    src, dst = source_tree(cfg, files), target(files)
    copytree, rmtree = _calls(lib)
    shutil.rmtree(dst, ignore_errors=True)
    if op == "copytree":
        await copytree(src, dst)                               # warm-up
        shutil.rmtree(dst)
        stall, elapsed, _ = await longest_stall(lambda: copytree(src, dst), tick=0.001)
        if len(os.listdir(os.path.join(dst, "d000"))) != tree_shape(cfg)[1]:
            raise RuntimeError("copytree: files missing")
        shutil.rmtree(dst)
    else:
        shutil.copytree(src, dst)
        await rmtree(dst)                                      # warm-up
        shutil.copytree(src, dst)
        stall, elapsed, _ = await longest_stall(lambda: rmtree(dst), tick=0.001)
        if os.path.exists(dst):
            raise RuntimeError("rmtree: tree left behind")
    return _count(cfg) / elapsed, {"stall_ms": stall * 1000, "seconds": elapsed}


def measure_sync(cfg, files, op):
    src, dst = source_tree(cfg, files), target(files)
    shutil.rmtree(dst, ignore_errors=True)
    shutil.copytree(src, dst)
    if op == "copytree":
        shutil.rmtree(dst)
        t0 = time.perf_counter()
        shutil.copytree(src, dst)
        elapsed = time.perf_counter() - t0
        shutil.rmtree(dst)
    else:
        t0 = time.perf_counter()
        shutil.rmtree(dst)
        elapsed = time.perf_counter() - t0
    return _count(cfg) / elapsed, {"seconds": elapsed,
                                   "note": "no loop: the whole call is one stall"}


def cases(cfg):
    return [Case(id=f"fs_{op}", title=f"shutil.{op} of {_count(cfg):,} files of 4 KiB",
                 unit="files/s", group="fs", measure=partial(measure, op=op), libs=LIBS,
                 references={"sync": partial(measure_sync, op=op)}, fixtures=("small",),
                 extras=EXTRAS, baselines=BASELINES, absent=ABSENT)
            for op in OPS]
