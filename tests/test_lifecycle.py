"""Backend report, pool controls, engine threads, cleanup and interpreter exit,
on both engines.

Tests that stop native state (cleanup) or need a fresh process (thread
counts, a tiny ring, exit behaviour) run in a child interpreter with the
engine forced there.
"""
import ctypes
import json
import os
import subprocess
import textwrap
import time

import pytest
from conftest import ENGINE, run_python

import _corvane

IO_URING_INFO = {
    "platform": "linux",
    "backend": "io_uring",
    "is_truly_async": True,
    "description": "io_uring - native async I/O (Linux 5.1+)",
}
THREAD_POOL_INFO = {
    "platform": "linux",
    "backend": "thread_pool",
    "is_truly_async": False,
    "description": "Thread pool - fallback mode (io_uring not available)",
}
NATIVE_THREADS = ("corvane-io", "corvane-relay")

needs_io_uring = pytest.mark.skipif(ENGINE != "io_uring", reason="io_uring not usable here")

# Helpers available to every child program.
CHILD_PRELUDE = '''
import asyncio, json, os, sys, time
import uvloop
import _corvane

def native_threads():
    """Sorted names of the corvane-* threads, once every thread has named
    itself (a new thread shows the process name until it runs)."""
    deadline = time.monotonic() + 5
    while True:
        names = []
        for task in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{task}/comm") as fh:
                    names.append((int(task), fh.read().strip()))
            except OSError:
                continue
        main_name = dict(names).get(os.getpid())
        unnamed = [tid for tid, name in names if tid != os.getpid() and name == main_name]
        if not unnamed or time.monotonic() > deadline:
            return sorted(name for _, name in names if name.startswith("corvane-"))
        time.sleep(0.01)

def make_file(path, size):
    data = bytes(i % 251 for i in range(size))
    with open(path, "wb") as fh:
        fh.write(data)
        fh.flush()
        os.fsync(fh.fileno())
        os.posix_fadvise(fh.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
    return data

def report(**values):
    print(json.dumps(values))
'''


def child(code, *, engine, timeout=60):
    """Runs `code` after CHILD_PRELUDE in a child interpreter whose new files
    use `engine`; it must exit with status 0 and nothing on stderr. Returns
    what it passed to report()."""
    proc = run_python(CHILD_PRELUDE + textwrap.dedent(code), engine=engine, timeout=timeout)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    lines = proc.stdout.splitlines()
    return json.loads(lines[-1]) if lines else None


def io_uring_allowed():
    """Asks the kernel directly whether this process may create a ring."""
    libc = ctypes.CDLL(None, use_errno=True)
    params = ctypes.create_string_buffer(120)  # struct io_uring_params
    fd = libc.syscall(425, 8, params)  # io_uring_setup
    if fd < 0:
        return False
    os.close(fd)
    return True


# --- backend report ----------------------------------------------------------

def test_backend_info_reports_what_the_kernel_allows(engine):
    """Whichever engine new files get, the report is the kernel's answer."""
    expected = IO_URING_INFO if io_uring_allowed() else THREAD_POOL_INFO
    first = _corvane.get_backend_info()
    assert first == expected
    assert list(first) == list(expected)
    first["backend"] = "changed"
    assert _corvane.get_backend_info() == expected


# --- pool controls -----------------------------------------------------------

@pytest.mark.parametrize("config, set_count, workers", [
    ({}, None, min(2 * os.cpu_count(), 16)),
    ({"io_worker_count": 3}, 7, 3),
], ids=["auto", "configured"])
def test_worker_pool_size_follows_io_worker_count(data_file, config, set_count, workers):
    """Twice the hardware threads (at most 16) unless io_worker_count says
    otherwise; set_worker_count only checks its argument."""
    result = child(f'''
        _corvane.configure({config!r})
        for count in {[] if set_count is None else [set_count]!r}:
            _corvane.set_worker_count(count)

        async def main():
            f = _corvane.AsyncFile({str(data_file)!r}, "rb")
            await f.read(1)
            await f.close()
        asyncio.run(main())
        report(workers=native_threads().count("corvane-io"))
    ''', engine="thread")
    assert result == {"workers": workers}


@pytest.mark.parametrize("drain", [_corvane.drain_buffer_pool, _corvane.drain_handle_pool],
                         ids=["buffer-pool", "handle-pool"])
def test_pool_drains_return_none_and_io_keeps_working(engine, arun, tmp_path, drain):
    path = str(tmp_path / "rw.bin")

    async def main():
        f = _corvane.AsyncFile(path, "w+b")
        await f.write(b"a" * 70000)
        before = await f.read_at(0, 70000)
        assert drain() is None
        await f.write_at(70000, b"tail")
        after = await f.read_at(69998, 100)
        await f.close()
        return before, after

    before, after = arun(main())
    assert before == b"a" * 70000
    assert after == b"aatail"


# --- which threads do the work --------------------------------------------

def test_which_threads_do_the_work(engine, data_file):
    """io_uring: the loop thread submits and reaps its ring itself, so
    reads, writes and syncs start no native thread. Thread engine: every
    transfer runs on the pool's workers."""
    result = child(f'''
        async def main():
            f = _corvane.AsyncFile({str(data_file)!r}, "r+b")
            data = await f.read(8)
            await f.write_at(2000, b"x" * 100000)
            await f.flush()
            await f.close()
            return list(data)
        report(data=asyncio.run(main()), threads=native_threads())
    ''', engine=engine)
    assert result["data"] == list(range(8))
    if engine == "uring":
        assert result["threads"] == []
    else:
        assert set(result["threads"]) == {"corvane-io"}


@needs_io_uring
def test_files_on_one_loop_share_one_ring(tmp_path):
    result = child(f'''
        a = make_file({str(tmp_path / "a")!r}, 4096)
        b = make_file({str(tmp_path / "b")!r}, 4096)

        def rings():
            return sum(os.readlink(f"/proc/self/fd/{{fd}}") == "anon_inode:[io_uring]"
                       for fd in os.listdir("/proc/self/fd") if os.path.exists(f"/proc/self/fd/{{fd}}"))

        async def use_both():
            fa = _corvane.AsyncFile(os.open({str(tmp_path / "a")!r}, os.O_RDONLY), "rb", True)
            fb = _corvane.AsyncFile(os.open({str(tmp_path / "b")!r}, os.O_RDONLY), "rb", True)
            ok = await fa.read(4096) == a and await fb.read(4096) == b
            count = rings()
            await fa.close()
            await fb.close()
            return ok, count

        before = rings()
        ok, with_two_files = asyncio.run(use_both())
        report(ok=ok, added=with_two_files - before)
    ''', engine="uring")
    assert result == {"ok": True, "added": 1}


@needs_io_uring
def test_tiny_ring_queues_excess_submissions(tmp_path):
    """A one-entry ring with 300 reads in flight: none fails or gets another
    read's bytes."""
    result = child(f'''
        _corvane.configure({{"io_uring_queue_depth": 1}})
        data = make_file({str(tmp_path / "big")!r}, 300 * 512)

        async def main():
            f = _corvane.AsyncFile({str(tmp_path / "big")!r}, "rb")
            got = await asyncio.gather(*(f.read_at(i * 512, 512) for i in range(300)))
            await f.close()
            return [i for i, chunk in enumerate(got) if chunk != data[i * 512:(i + 1) * 512]]

        report(asyncio_bad=asyncio.run(main()), uvloop_bad=uvloop.run(main()))
    ''', engine="uring", timeout=30)
    assert result == {"asyncio_bad": [], "uvloop_bad": []}


# --- cleanup -------------------------------------------------------------------

def test_cleanup_twice_stops_native_threads_until_used_again(engine, data_file):
    result = child(f'''
        async def read():
            f = _corvane.AsyncFile({str(data_file)!r}, "rb")
            head = await f.read(4)
            opened = await _corvane.open_async({str(data_file)!r})
            tail = await opened.read_at(996, 4)
            await f.close()
            await opened.close()
            return list(head + tail)

        first = asyncio.run(read())
        in_use = native_threads()
        results = [_corvane.cleanup(), _corvane.cleanup()]
        after_cleanup = native_threads()
        again = asyncio.run(read())
        report(first=first, in_use=in_use, results=results, after_cleanup=after_cleanup,
               again=again, reused=native_threads())
    ''', engine=engine)
    expected_data = [0, 1, 2, 3] + [i % 251 for i in range(996, 1000)]
    assert result["results"] == [None, None]
    assert result["first"] == result["again"] == expected_data
    assert result["after_cleanup"] == []
    if engine == "uring":
        # The loop reaps its ring itself, and opens go through the ring.
        assert result["in_use"] == result["reused"] == []
    else:
        assert "corvane-io" in result["in_use"]
        assert "corvane-io" in result["reused"]
    assert set(result["reused"]) <= set(NATIVE_THREADS)


def test_cleanup_with_reads_in_flight_returns(engine, tmp_path):
    path = str(tmp_path / "big")
    result = child(f'''
        data = make_file({path!r}, 8 << 20)

        async def main():
            f = _corvane.AsyncFile({path!r}, "rb")
            in_flight = [f.read_at(i << 17, 1 << 17) for i in range(64)]
            pending = sum(not fut.done() for fut in in_flight)
            returned = _corvane.cleanup()
            # the file's next operation runs on a fresh engine
            again = await asyncio.wait_for(f.read_at(12345, 100), 10)
            await f.close()
            return pending, returned, again == data[12345:12445]

        pending, returned, ok = asyncio.run(main())
        report(pending=pending, returned=returned, ok=ok)
    ''', engine=engine, timeout=20)
    assert result["pending"] > 0, "no read was still in flight when cleanup ran"
    assert (result["returned"], result["ok"]) == (None, True)


def test_module_works_after_cleanup(engine, tmp_path):
    old_path, new_path = str(tmp_path / "old"), str(tmp_path / "new")
    result = child(f'''
        data = make_file({old_path!r}, 1000)

        async def before():
            f = _corvane.AsyncFile({old_path!r}, "r+b")
            return f, await f.read(4)

        loop = asyncio.new_event_loop()
        old, head = loop.run_until_complete(before())
        _corvane.cleanup()

        async def after():
            await old.write_at(10, b"OLD")
            old_back = await old.read_at(8, 7)
            new = _corvane.AsyncFile({new_path!r}, "w+b")
            await new.write(b"fresh")
            new_back = await new.read_at(0, 5)
            opened = await _corvane.open_async({old_path!r}, "rb")
            opened_back = await opened.read_at(10, 3)
            for f in (old, new, opened):
                await f.close()
            return [old_back.hex(), new_back.hex(), opened_back.hex()]

        same_loop = loop.run_until_complete(asyncio.wait_for(after(), 10))
        loop.close()
        _corvane.cleanup()

        async def other_loop():
            f = await _corvane.open_async({new_path!r}, "rb")
            back = await f.read()
            await f.close()
            return back.hex()

        report(head=head.hex(), same_loop=same_loop,
               other_loop=uvloop.run(asyncio.wait_for(other_loop(), 10)))
    ''', engine=engine, timeout=30)
    assert result == {
        "head": "00010203",
        "same_loop": [bytes([8, 9]).hex() + b"OLD".hex() + bytes([13, 14]).hex(),
                      b"fresh".hex(), b"OLD".hex()],
        "other_loop": b"fresh".hex(),
    }


# --- interpreter exit ---------------------------------------------------------

EXIT_SCENARIOS = {
    # files left open, no cleanup
    "open-files": '''
        async def main():
            f = _corvane.AsyncFile(DATA, "rb")
            g = await _corvane.open_async(OUT, "w")
            await g.write(await f.read(100))
            return f, g
    ''',
    # reads and writes issued on several files and never awaited
    "in-flight": '''
        async def main():
            files = [_corvane.AsyncFile(DATA, "rb") for _ in range(8)]
            ops = [f.read_at(i << 16, 1 << 16) for f in files for i in range(8)]
            g = _corvane.AsyncFile(OUT, "w")
            ops += [g.write_at(i << 12, b"x" * 4096) for i in range(32)]
            return files, g, ops
    ''',
    # opens blocked on FIFOs that nobody opens from the other side
    "pending-open": '''
        async def main():
            os.mkfifo(FIFO_R)
            os.mkfifo(FIFO_W)
            ops = [_corvane.open_async(FIFO_R, "r"), _corvane.open_async(FIFO_W, "w")]
            await asyncio.sleep(0.05)
            return ops
    ''',
    # cleanup done, files still open at exit
    "after-cleanup": '''
        async def main():
            f = _corvane.AsyncFile(DATA, "rb")
            await f.read(10)
            ops = [f.read_at(i << 16, 1 << 16) for i in range(8)]
            _corvane.cleanup()
            return f, ops
    ''',
}


@pytest.mark.parametrize("scenario", sorted(EXIT_SCENARIOS))
def test_interpreter_exits_promptly_and_cleanly(engine, tmp_path, scenario):
    paths = {name: str(tmp_path / name.lower()) for name in ("DATA", "OUT", "FIFO_R", "FIFO_W")}
    code = "\n".join(f"{name} = {path!r}" for name, path in paths.items())
    code += "\nmake_file(DATA, 4 << 20)\n"
    code += textwrap.dedent(EXIT_SCENARIOS[scenario])
    # the loop stays open: results that arrive late are queued, never refused
    code += "\nkeep = asyncio.new_event_loop().run_until_complete(main())\nprint('exiting')\n"
    try:
        proc = run_python(CHILD_PRELUDE + code, engine=engine, timeout=20)
    except subprocess.TimeoutExpired:
        pytest.fail("the child did not exit within 20 s")
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout == "exiting\n"


# --- idle workers -------------------------------------------------------------

def worker_wakeups():
    """Voluntary context switches of every corvane-io thread, by thread id."""
    counts = {}
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as fh:
                if fh.read().strip() != "corvane-io":
                    continue
            with open(f"/proc/self/task/{task}/status") as fh:
                for line in fh:
                    if line.startswith("voluntary_ctxt_switches:"):
                        counts[int(task)] = int(line.split()[1])
        except OSError:
            continue
    return counts


def test_idle_workers_stay_asleep(arun, data_file):
    """A worker with nothing to do sleeps until work or a stop comes: no
    periodic wake-ups (a timed wait of 50 ms wakes each worker a dozen times
    in the idle stretch below; an untimed one not at all)."""

    async def use_pool():
        f = _corvane.AsyncFile(str(data_file), "rb")
        await f.datasync()  # a sync always goes to a worker on this engine
        await f.close()

    _corvane._force_engine("thread_pool")
    try:
        arun(use_pool())
    finally:
        _corvane._force_engine(None)
    before = worker_wakeups()
    assert before, "the pool started no workers"
    time.sleep(0.6)  # the idle stretch itself is what is measured
    after = worker_wakeups()
    woken = {tid: after[tid] - n for tid, n in before.items() if tid in after}
    assert woken and max(woken.values()) <= 2, woken
