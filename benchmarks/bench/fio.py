"""fio, the kernel-level yardstick.

`run_job` runs one fio job and returns its report (with group_reporting, the
sum over its threads). The device-bound cases use it for their references;
`run_reference` is the section at the end of a run: page-cache jobs on the
same files as the cached cases.
"""
import json
import shutil
import subprocess

from .settings import MiB
from .stats import summary


def binary():
    return shutil.which("fio")


def version():
    fio = binary()
    if not fio:
        return None
    return subprocess.run([fio, "--version"], capture_output=True, text=True).stdout.strip()


def run_job(args, timeout=120):
    """The job report of `fio --name=ref <args>` (JSON output)."""
    fio = binary()
    if not fio:
        raise RuntimeError("fio is not installed")
    p = subprocess.run([fio, "--name=ref", "--output-format=json", *args],
                       capture_output=True, text=True, timeout=timeout)
    if p.returncode != 0:
        raise RuntimeError(p.stderr.strip()[-500:])
    return json.loads(p.stdout[p.stdout.index("{"):])["jobs"][0]


def iops(rep):
    side = rep["read"] if rep["read"]["io_bytes"] else rep["write"]
    return side["iops"]


def mib_per_s(rep):
    side = rep["read"] if rep["read"]["io_bytes"] else rep["write"]
    return side["bw_bytes"] / MiB


# -- the reference section ----------------------------------------------------

REFERENCE_JOBS = [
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


def run_reference(cfg, files, errors):
    """The page-cache jobs, cfg fio_reps times each; failures go to `errors`."""
    if not binary():
        return {"available": False, "jobs": []}
    jobs = []
    for title, unit, args, target in REFERENCE_JOBS:
        if target not in files:
            continue
        samples = []
        for _ in range(cfg["fio_reps"]):
            size = cfg["file_size"] if target == "data" else cfg["seqwrite_size"]
            cmd = [f"--filename={files[target]}", f"--size={size}", "--invalidate=0",
                   f"--runtime={cfg['fio_runtime']}", "--randrepeat=0", *args,
                   "--readonly" if target == "data" else "--unlink=1"]
            try:
                rep = run_job(cmd)
                samples.append(iops(rep) if unit == "ops/s" else mib_per_s(rep))
            except Exception as e:
                errors.append({"case": "fio", "lib": title, "loop": "-",
                               "error": f"{type(e).__name__}: {e}"})
                break
        if samples:
            jobs.append({"title": title, "unit": unit, "samples": samples, **summary(samples)})
    return {"available": True, "version": version(), "jobs": jobs}
