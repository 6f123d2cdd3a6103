"""The case families and the groups they report in.

A family is a module with `cases(cfg) -> list[Case]` (see ../case.py); its
docstring says what is timed, and the report and README repeat it. Adding a
family: one module here and its name in FAMILIES; a new group also needs an
entry in GROUPS.
"""
import importlib
from dataclasses import dataclass


@dataclass(frozen=True)
class Group:
    title: str
    chart: str            # file name of its chart in the output directory
    intro: str            # shown above its tables; formatted with the run settings


GROUPS = {
    "cached": Group(
        "Page-cached files", "results.png",
        "Files in the page cache: what the library itself costs. `x aiofiles` compares with "
        "aiofiles on the same loop (for `sync`, with aiofiles on the default loop); `x sync` "
        "compares with the synchronous os.pread/os.pwrite loop."),
    "device": Group(
        "Device-bound reads", "results-device.png",
        "4 KiB random reads of a {device_size_text} file on disk ({workdir_fs}), its pages "
        "dropped from the page cache before every timed part; {device_budget_s} s per "
        "measurement, thousands of reads per second. `x fio io_uring` compares with fio's "
        "io_uring engine at the same depth; fio-psync runs that many threads; "
        "fio-psync-workers runs as many threads as tasks, up to the thread engine's "
        "{thread_workers} workers, and `x fio psync (workers)` compares with it."),
    "cpu": Group(
        "Writes with CPU cost", "results-cpu.png",
        "Writes for {cpu_budget_s} s per measurement, no fsync: wall-clock ops/s, and CPU "
        "microseconds per write machine-wide (/proc/stat over the timed part: worker, polling "
        "and kernel threads count, and so does anything else the machine runs) and by the "
        "measuring process alone."),
    "fairness": Group(
        "Fairness", "results-fairness.png",
        "{fair_tasks} tasks reading 4 KiB of cached data in a loop for {fair_budget_s} s on one "
        "file. The figure is the busiest task's operation count over the average (1.00 is "
        "fair); the least busy task's over the average is beside it (0 means a task never got "
        "a turn)."),
    "stall": Group(
        "Loop stalls under huge transfers", "results-stall.png",
        "The longest gap between two ticks of a task awaiting `asyncio.sleep(0)` in a loop "
        "while one call reads a whole page-cached file or writes a buffer of that size to a "
        "new file."),
    "package": Group(
        "The corvane package", "results-package.png",
        "`corvane.open` file objects on each engine (corvane-pkg-uring, corvane-pkg-thread) "
        "beside the native `_corvane.AsyncFile` (corvane-uring, corvane-thread), aiofiles, "
        "anyio and the built-in `open` without an event loop (sync), on page-cached files. "
        "`x native` compares the package with the native module on the same engine and loop."),
    "fs": Group(
        "Filesystem calls", "results-fs.png",
        "Whole-file reads, stat, create + remove and directory listings: corvane's own calls "
        "(corvane.read_bytes, corvane.os) beside aiofiles / aiofiles.os, anyio.Path, "
        "to_thread and the synchronous calls."),
}

FAMILIES = ("rand_read", "seq_read", "rand_write", "small_files", "seq_write",
            "device_read", "write_cpu", "fairness", "loop_stall",
            "pkg_lines", "pkg_reads",
            "fs_read", "fs_stat", "fs_create", "fs_scandir", "fs_tree")


def all_cases(cfg):
    """Every case of this run's settings, in report order: id -> Case."""
    out = {}
    for name in FAMILIES:
        for case in importlib.import_module(f"{__name__}.{name}").cases(cfg):
            out[case.id] = case
    return out
