#!/usr/bin/env python3
"""Benchmark runner for _corvane and its asyncio file I/O peers.

One process measures everything in the same run:

  corvane-uring   _corvane on the io_uring engine
  corvane-thread  _corvane on the worker-thread engine (forced per measurement)
  aiofiles        aiofiles (default loop executor)
  aiofile         aiofile.AIOFile on caio's default engine
  anyio           anyio.open_file (anyio worker threads)
  to_thread       asyncio.to_thread(os.pread / os.pwrite / ...)
  sync            a plain synchronous os.pread / os.pwrite loop (no event loop)
  fio-uring, fio-psync   fio on the same file, the device-bound cases' reference

Every asyncio library runs under the default loop and under uvloop; fio (when
installed) adds a kernel-level reference on the same files.

    python benchmarks/run.py            # full run -> build/bench/
    python benchmarks/run.py --publish benchmarks/results   # and its report there
    python benchmarks/run.py --smoke    # every case once, small sizes, temp dir
    python benchmarks/run.py --list     # the cases and their libraries

See benchmarks/README.md for what each case measures; the harness is in
benchmarks/bench/.
"""
from __future__ import annotations

import argparse
import fnmatch
import glob
import json
import os
import shutil
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
# Results are build output: they go under the build tree, which git ignores.
DEFAULT_OUT = os.path.join(os.path.dirname(HERE), "build", "bench")
sys.path.insert(0, HERE)

from bench import files as fixtures  # noqa: E402
from bench import fio, goals, machine, schedule, settings  # noqa: E402
from bench.cases import GROUPS, all_cases  # noqa: E402
from bench.peers import LIBRARIES  # noqa: E402
from bench.report import chart, markdown  # noqa: E402
from bench.results import build_rows  # noqa: E402


def log(msg=""):
    print(msg, flush=True)


def select_cases(selection, cases, ap):
    """Case ids, group names or shell patterns, comma-separated, in report order."""
    if not selection:
        return list(cases.values())
    wanted = set()
    for item in selection.split(","):
        hits = [cid for cid, c in cases.items()
                if fnmatch.fnmatchcase(cid, item) or c.group == item]
        if not hits:
            ap.error(f"unknown case {item!r}; known: {', '.join(cases)} "
                     f"(or a group: {', '.join(GROUPS)})")
        wanted.update(hits)
    return [c for cid, c in cases.items() if cid in wanted]


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--smoke", action="store_true",
                    help="every case once with small sizes; output to a temp directory")
    ap.add_argument("--out", help="output directory (default build/bench, "
                                  "or a new temp directory with --smoke)")
    ap.add_argument("--publish", metavar="DIR",
                    help="after a complete run without errors (every case and library, "
                         "not --smoke), copy its report (results.md and the charts) to DIR")
    ap.add_argument("--workdir", help="where the test files go (default: a new temporary "
                                      "directory on a disk; kept, and its big files reused, "
                                      "when given)")
    ap.add_argument("--reps", type=int, help="repetitions per figure")
    ap.add_argument("--file-size-mib", type=int, help="size of the data file")
    ap.add_argument("--cases", help="comma-separated case ids, group names or shell "
                                    "patterns such as 'dev_*' (default: all)")
    ap.add_argument("--libs", help="comma-separated libraries (default: all)")
    ap.add_argument("--no-fio", action="store_true",
                    help="skip fio (the reference section and the fio-* libraries)")
    ap.add_argument("--list", action="store_true", help="list the cases and exit")
    ap.add_argument("--replot", metavar="RESULTS_JSON",
                    help="only redraw the charts from a results.json (next to it)")
    return ap, ap.parse_args()


def main():
    ap, args = parse_args()
    if args.replot:
        with open(args.replot) as f:
            saved = json.load(f)
        out = os.path.dirname(os.path.abspath(args.replot))
        for p in chart.write_all(out, saved["results"], saved["machine"],
                                 saved.get("smoke", False)):
            log(f"chart written to {p}")
        return 0

    cfg = settings.make(args.smoke, args.reps, args.file_size_mib)
    cases = select_cases(args.cases, all_cases(cfg), ap)
    libs = args.libs.split(",") if args.libs else list(LIBRARIES)
    for lib in libs:
        if lib not in LIBRARIES:
            ap.error(f"unknown library {lib!r}; known: {', '.join(LIBRARIES)}")
    if args.list:
        for c in cases:
            log(f"{c.id:24} {c.group:9} {c.unit:10} {', '.join(c.libs + tuple(c.references))}")
        return 0
    if args.no_fio or not fio.binary():
        libs = [lib for lib in libs if not lib.startswith("fio-")]

    import atexit

    import _corvane
    atexit.register(_corvane.cleanup)

    out_dir = args.out or (tempfile.mkdtemp(prefix="corvane-bench-smoke-") if args.smoke
                           else DEFAULT_OUT)
    os.makedirs(out_dir, exist_ok=True)
    workdir = args.workdir or fixtures.disk_tempdir("corvane-bench-files-")
    os.makedirs(workdir, exist_ok=True)

    t_start = time.perf_counter()
    mach = machine.info(workdir)
    log(f"corvane benchmarks{' (smoke)' if args.smoke else ''}: {mach['cpu']}, "
        f"{mach['cores']} cores, Linux {mach['kernel']}, Python {mach['python']}")
    log(f"in-process engine: {mach['corvane_backend']['backend']}")
    fs = mach["workdir_fs"]
    log(f"files in {workdir} ({fs['type']} on {fs['source']})")
    if fs["type"] in fixtures.IN_MEMORY and any(c.group == "device" for c in cases):
        log("warning: the work directory is in memory: the device-bound cases measure no "
            "device (use --workdir on a disk)")
    errors = []
    fio_report = {"available": False, "jobs": [], "skipped": True}
    samples = {}
    try:
        needed = {f for c in cases for f in c.fixtures}
        files_desc = fixtures.prepare(cfg, workdir, needed)
        files = fixtures.expand(files_desc, cfg)
        log(f"prepared {', '.join(sorted(needed))} ({time.perf_counter() - t_start:.1f} s)")

        if mach["corvane_backend"].get("backend") != "io_uring":
            log("warning: io_uring is not available in-process; corvane-uring runs on "
                f"{mach['corvane_backend'].get('backend')}")

        samples = schedule.run(cases, libs, cfg, files, errors, log)

        if not args.no_fio:
            t_fio = time.perf_counter()
            fio_report = fio.run_reference(cfg, files_desc, errors)
            if fio_report.get("available"):
                log(f"fio reference done ({time.perf_counter() - t_fio:.1f} s)")
            else:
                log("fio not installed: skipping the kernel-level reference")
    finally:
        if not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)

    mach["load_average_at_end"] = [round(x, 2) for x in os.getloadavg()]
    rows = build_rows(cases, samples)
    targets = goals.check(rows, cases, cfg)
    wall = time.perf_counter() - t_start
    md = markdown.write(os.path.join(out_dir, "results.md"), mach, cfg, cases, rows,
                        fio_report, targets, errors, wall, args.smoke)
    with open(os.path.join(out_dir, "results.json"), "w") as f:
        json.dump({"machine": mach, "settings": cfg, "smoke": args.smoke,
                   "wall_seconds": wall, "results": rows, "fio": fio_report, "goals": targets,
                   "errors": errors}, f, indent=2)
    charts = []
    try:
        charts = chart.write_all(out_dir, rows, mach, args.smoke)
    except Exception as e:
        errors.append({"case": "-", "lib": "chart", "loop": "-",
                       "error": f"{type(e).__name__}: {e}", "trace": traceback.format_exc()})

    log()
    log(md)
    log()
    log(f"results written to {out_dir} (results.md, results.json, "
        f"{', '.join(os.path.basename(p) for p in charts)}); "
        f"wall time {time.perf_counter() - t_start:.0f} s")

    expected = {(c.id, lib, lp) for c in cases for lib, lp in schedule.configs(c, libs)}
    missing = [k for k in expected if not samples.get(k, {}).get("values")]
    if errors or missing:
        for e in errors:
            print(f"harness error: {e['case']} / {e['lib']} / {e['loop']}:\n"
                  f"{e.get('trace') or e['error']}", file=sys.stderr)
        if missing:
            print(f"harness error: no figure for {sorted(missing)}", file=sys.stderr)
        return 1
    if args.publish:
        publish(args, out_dir, charts)
    return 0


def publish(args, out_dir, charts):
    """Copies the report of a complete run to `args.publish`, replacing the
    report there (charts of groups no longer drawn included). A partial run
    (selected cases or libraries, the smoke run) is not published: the
    published report stays one run's whole picture."""
    if args.smoke or args.cases or args.libs:
        log(f"not published to {args.publish}: --smoke, --cases or --libs makes a partial run")
        return
    os.makedirs(args.publish, exist_ok=True)
    for old in glob.glob(os.path.join(args.publish, "results*.png")):
        os.unlink(old)
    for path in [os.path.join(out_dir, "results.md"), *charts]:
        shutil.copy2(path, args.publish)
    log(f"report published to {args.publish} (results.md and "
        f"{', '.join(os.path.basename(p) for p in charts)})")


if __name__ == "__main__":
    sys.exit(main())
