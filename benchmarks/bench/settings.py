"""Sizes, time budgets and repetitions of a run.

The full run is what benchmarks/results/ publishes; the smoke run proves the
harness works in seconds (CI) and says nothing about speed. Settings are plain
JSON values: results.json records the dictionary as it is.
"""
import os

KiB = 1024
MiB = 1024 * KiB
GiB = 1024 * MiB

FULL = {
    "file_size": 256 * MiB,       # page-cached data file for the read cases
    "reps": 7,                    # repetitions per figure (median, min, max)
    "rand_budget_s": 0.5,         # time budget of one random-read repetition
    "warm_budget_s": 0.05,        # untimed warm-up before each repetition
    "write_ops": 16384,           # 4 KiB random writes per repetition
    "scratch_size": 64 * MiB,     # scratch file of the random-write cases
    "seqwrite_size": 256 * MiB,   # file written by the sequential-write case
    "small_files": 1000,          # files in the small-file case
    "fio_runtime": "1s",          # fio reference section
    "fio_reps": 5,
    "device_size": 2 * GiB,       # on-disk file of the device-bound reads
    "device_budget_s": 0.5,       # timed part of one device-bound measurement
    "device_depths": [1, 8, 32, 128],
    "cpu_budget_s": 0.5,          # timed part of one write-with-CPU-cost measurement
    "fair_budget_s": 1.0,         # timed part of one fairness measurement
    "fair_tasks": 64,
    "stall_sizes": [64 * MiB, 512 * MiB, 2 * GiB],
    "group_reps": {"stall": 3},   # fewer repetitions where one moves gigabytes
    "lines_size": 100 * MiB,      # UTF-8 text file of the package's line iteration
    "lines_cap_s": 2.0,           # iteration stops here (the peers that hop per line)
    "whole_size": 1 * MiB,        # file read whole by the package's read() cases
    "whole_budget_s": 0.5,        # timed part of one read() measurement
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
    "device_size": 32 * MiB,
    "device_budget_s": 0.02,
    "device_depths": [1, 8, 32, 128],
    "cpu_budget_s": 0.02,
    "fair_budget_s": 0.05,
    "fair_tasks": 64,
    "stall_sizes": [8 * MiB],
    "group_reps": {},
    "lines_size": 1 * MiB,
    "lines_cap_s": 0.1,
    "whole_size": 1 * MiB,
    "whole_budget_s": 0.02,
}


def thread_engine_workers():
    """The worker threads of _corvane's thread engine: io_worker_count, or
    when that is 0 (the default) twice the hardware threads, at most 16."""
    import _corvane
    configured = _corvane.get_config()["io_worker_count"]
    return configured or min(2 * (os.cpu_count() or 1), 16)


def make(smoke=False, reps=None, file_size_mib=None):
    cfg = dict(SMOKE if smoke else FULL)
    cfg["thread_workers"] = thread_engine_workers()
    if reps:
        cfg["reps"] = reps
        cfg["fio_reps"] = reps
    if file_size_mib:
        cfg["file_size"] = file_size_mib * MiB
    return cfg


def size_label(size):
    """64 MiB -> '64m', 2 GiB -> '2g' (for case ids)."""
    if size % GiB == 0:
        return f"{size // GiB}g"
    return f"{size // MiB}m"


def size_text(size):
    """64 MiB -> '64 MiB', 2 GiB -> '2 GiB' (for titles)."""
    if size % GiB == 0:
        return f"{size // GiB} GiB"
    return f"{size // MiB} MiB"
