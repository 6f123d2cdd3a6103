"""Concurrency stress: the random-operation oracle of stress_oracle.py on both
engines, both loops and a covering set of ring and batcher settings; several
loops on several threads at once; and many short-lived loops in one process
without threads, descriptors or memory piling up."""
import asyncio
import json
import os
import subprocess
import sys

import pytest
import stress_oracle
from conftest import AVAILABLE_ENGINES, ENGINE, TESTS_DIR, run_python

import _corvane

SECONDS = 3
ORACLE = str(TESTS_DIR / "stress_oracle.py")
OP_KINDS = ["read", "read_at", "readinto", "write", "write_at", "seek", "tell", "truncate",
            "flush", "close", "reopen", "future_cancel", "task_cancel"]

# A covering (pairwise) subset of queue depth x batch size x adaptive batching.
CONFIGS = [
    {"io_uring_queue_depth": 2, "iocp_batch_size": 1, "adaptive_batch": True},
    {"io_uring_queue_depth": 2, "iocp_batch_size": 256, "adaptive_batch": False},
    {"io_uring_queue_depth": 256, "iocp_batch_size": 1, "adaptive_batch": False},
    {"io_uring_queue_depth": 256, "iocp_batch_size": 256, "adaptive_batch": True},
]
CONFIG_IDS = ["qd2-b1-adaptive", "qd2-b256-fixed", "qd256-b1-fixed", "qd256-b256-adaptive"]


def assert_clean(report, err=""):
    assert report.ok, report.failure_text()
    assert err == ""
    missing = [k for k in OP_KINDS if not report.counts.get(k)]
    assert not missing, f"operations never exercised: {missing} ({report.counts})"
    assert report.ops > 2000, report.counts


# (engine, loop, config) runs. io_uring: every setting on both loops. The
# thread engine has no ring, so the queue depth means nothing to it: its runs
# cover batch size x adaptive batching x loop pairwise.
ORACLE_RUNS = [("thread", loop, i) for i, loop in
               enumerate(["asyncio", "asyncio", "uvloop", "uvloop"])]
if "uring" in AVAILABLE_ENGINES:
    ORACLE_RUNS = [("uring", loop, i) for i in range(len(CONFIGS))
                   for loop in ("asyncio", "uvloop")] + ORACLE_RUNS


@pytest.mark.parametrize("engine, loop_kind, config",
                         [(e, loop, CONFIGS[i]) for e, loop, i in ORACLE_RUNS],
                         ids=[f"{e}-{loop}-{CONFIG_IDS[i]}" for e, loop, i in ORACLE_RUNS],
                         indirect=["engine", "loop_kind"])
def test_oracle(engine, arun, tmp_path, capfd, config, loop_kind):
    _corvane.configure(config)
    seed = CONFIGS.index(config) * 10 + (loop_kind == "uvloop") + 2 * (engine == "thread")
    report = arun(stress_oracle.stress(tmp_path, seconds=SECONDS, seed=seed),
                  timeout=SECONDS + 60)
    assert_clean(report, capfd.readouterr().err)


def test_cli_reports_seed_and_rate():
    proc = subprocess.run(
        [sys.executable, ORACLE, "--seconds", str(SECONDS), "--seed", "5", "--files", "2",
         "--tasks", "3", "--queue-depth", "2", "--batch-size", "1", "--adaptive", "off"],
        capture_output=True, text=True, timeout=SECONDS + 90)
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-4000:]
    first = proc.stdout.splitlines()[0]
    assert first.startswith(f"engine={ENGINE} loop=asyncio seed=5 ")
    assert '"io_uring_queue_depth": 2' in first and '"adaptive_batch": false' in first
    assert " ops/s" in proc.stdout


def test_loops_on_several_threads_at_once(engine, tmp_path, capfd, loop_kind):
    # one port (and ring) per loop, one shared worker pool
    reports = stress_oracle.run_threads(4, loop_kind, tmp_path, seconds=SECONDS,
                                        seed=300, tasks=8, timeout=SECONDS + 60)
    err = capfd.readouterr().err
    for report in reports:
        assert report.ok, report.failure_text()
        assert report.ops > 500, report.counts
    assert err == ""


# The oracle's own model of the file, checked on one decision. A write whose
# future was cancelled keeps running unobserved. On an append-mode file the
# kernel puts each write at the end of the file as it is when that write
# runs, so an append made meanwhile may land first, before the cancelled
# one, and the file then differs from the twin without any fault of the
# module: the oracle must make no append until the file is closed. A
# positional write clear of the cancelled write's range stays certain.
@pytest.mark.parametrize("mode, made", [("a+", False), ("ab", False), ("r+", True)],
                         ids=["a+", "ab", "r+"])
def test_oracle_makes_no_append_while_a_cancelled_write_may_run(engine, arun, tmp_path,
                                                                mode, made):
    async def scenario():
        oracle = stress_oracle.Stress(str(tmp_path), 0, 1, 1, None, None, 0.0)
        slot = oracle.slots[0]
        try:
            await oracle.open_slot(slot, mode)
            writes = iter([b"A" * 100, b"B" * 100])

            def next_write():
                data = next(writes)
                return data, data
            oracle.make_data = next_write
            first = []
            await oracle.issue(slot, "write", first)
            await oracle.finish(first)
            # What the oracle knows of a write cancelled while it runs: a
            # cancelled future and no end. (The write itself has landed here,
            # so the file matches the twin whatever the oracle decides next.)
            cancelled = asyncio.get_running_loop().create_future()
            cancelled.cancel()
            slot.flights[-1].fut = cancelled
            second = []
            await oracle.issue(slot, "write", second)
            await oracle.finish(second)
            await slot.handle.obj.close()
            oracle.compare_contents(slot, "at the end")
            return len(second), oracle.report.counts.get("skipped", 0)
        finally:
            os.close(slot.twin)

    assert arun(scenario()) == ((1, 0) if made else (0, 1))


MANY_LOOPS = r"""
import asyncio, json, os, sys, tempfile
sys.path.insert(0, {tests!r})
import _corvane
from conftest import LOOPS

path = os.path.join(tempfile.mkdtemp(), "f.bin")
payload = os.urandom(10000)
with open(path, "wb") as f:
    f.write(payload)

def rings():
    return sum(os.readlink(f"/proc/self/fd/{{fd}}") == "anon_inode:[io_uring]"
               for fd in os.listdir("/proc/self/fd") if os.path.exists(f"/proc/self/fd/{{fd}}"))

def sample():
    with open("/proc/self/statm") as f:
        rss = int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    return {{"threads": len(os.listdir("/proc/self/task")),
             "fds": len(os.listdir("/proc/self/fd")), "rss": rss}}

async def once(i):
    f = await _corvane.open_async(path, "rb") if i % 2 else _corvane.AsyncFile(path, "rb")
    assert await f.read() == payload
    assert await f.read_at(5000, 10) == payload[5000:5010]
    await f.close()

samples = []
for i in range({loops}):
    with asyncio.Runner(loop_factory=LOOPS[{loop_kind!r}]) as runner:
        runner.run(asyncio.wait_for(once(i), 10))
    samples.append(sample())
print(json.dumps({{"rings": rings(), "samples": samples}}))
"""


UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def test_many_loops_one_after_another_stay_bounded(engine, loop_kind):
    proc = run_python(MANY_LOOPS.format(tests=str(TESTS_DIR), loops=200, loop_kind=loop_kind),
                      engine=engine, timeout=120)
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert proc.stderr == ""
    result = json.loads(proc.stdout)
    # the files used the test's engine: only io_uring makes rings
    assert (result["rings"] > 0) == (engine == "uring")
    samples = result["samples"]
    base = samples[19]      # the pool and caches are warm by now
    late = samples[20:]
    assert max(s["threads"] for s in late) <= base["threads"] + 2, [s["threads"] for s in samples]
    assert max(s["fds"] for s in late) <= base["fds"] + 2, [s["fds"] for s in samples]
    if UNDER_ASAN:
        return  # freed memory sits in the sanitizer's quarantine: RSS says nothing
    assert samples[-1]["rss"] - base["rss"] <= 8 * 2**20, (base["rss"], samples[-1]["rss"])
