"""Faults ordinary programs run into: fork, a file used from the wrong loop,
a collection on a native thread, huge page-cache transfers, positions at
the top of the 64-bit range, a seek to the end of a file others change,
running out of descriptors, and work started at interpreter exit."""
import asyncio
import errno
import json
import os
import textwrap
import threading

import pytest
from conftest import ENGINES, LOOPS, run_python

import _corvane

INT64_MAX = 2**63 - 1
IO_MSG = "I/O operation failed"
# A fork child leaves everything of its parent's other threads (ours and the
# interpreter's) allocated and unreachable: under the leak checker that is a
# report in every child, so fork tests turn it off.
FORKING = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}
# The sanitizer runtimes of this toolchain are not fork-safe in a process
# with other threads: a child can inherit their allocator's lock held by a
# thread that does not exist there and hang in its first malloc.
fork_test = pytest.mark.skipif(bool(os.environ.get("CORVANE_SANITIZER")),
                               reason="sanitizer runtime not fork-safe with threads")


def child_run(engine, loop_kind, body, *, timeout=60, env=None):
    """Runs `body` in a child interpreter with `engine` forced (None: the
    engine the kernel allows, chosen on first use) and a `run` helper for
    `loop_kind`; the child must exit with status 0 and print one JSON line
    last, which is returned."""
    force = f"_corvane._force_engine({ENGINES[engine]!r})" if engine else ""
    prelude = textwrap.dedent(f"""
        import asyncio, json, os, sys, time
        import uvloop, _corvane
        {force}
        LOOP = {loop_kind!r}

        def run(coro):
            factory = uvloop.new_event_loop if LOOP == "uvloop" else asyncio.new_event_loop
            with asyncio.Runner(loop_factory=factory) as runner:
                return runner.run(asyncio.wait_for(coro, 20))

        def report(**values):
            print(json.dumps(values), flush=True)
    """)
    proc = run_python(prelude + textwrap.dedent(body), timeout=timeout, env=env)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    assert "leaked" not in proc.stderr, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


# -- fork ----------------------------------------------------------------------

@fork_test
def test_use_then_fork_then_use_in_child_and_parent(engine, loop_kind, data_file):
    result = child_run(engine, loop_kind, f"""
        PATH = {str(data_file)!r}

        async def use(tag):
            f = await _corvane.open_async(PATH, "rb")
            head = await f.read(4)
            g = _corvane.AsyncFile(PATH, "rb")
            mid = await g.read_at(100, 4)
            await g.close()
            await f.close()
            return list(head + mid)

        before = run(use("parent"))
        pid = os.fork()
        if pid == 0:
            try:
                data = run(use("child"))
                started = time.monotonic()
                _corvane.cleanup()
                cleanup_s = time.monotonic() - started
                again = run(use("child again"))
                ok = data == before and again == before and cleanup_s < 2
                os.write(1, (json.dumps(dict(child_ok=ok, cleanup_s=cleanup_s)) + "\\n").encode())
            finally:
                sys.stdout.flush()
            sys.exit(0)  # runs the module's exit hook in the child
        started = time.monotonic()
        _, status = os.waitpid(pid, 0)
        after = run(use("parent again"))
        report(before=before, after=after, status=status, wait_s=time.monotonic() - started)
    """, env=FORKING)
    assert result["before"] == result["after"] == [0, 1, 2, 3, 100, 101, 102, 103]
    assert result["status"] == 0
    assert result["wait_s"] < 15


@fork_test
def test_fork_with_operations_in_flight_in_the_parent(engine, loop_kind, tmp_path):
    """A loop thread reads continuously while the main thread forks children
    that exit at once and one that uses corvane: every read of the parent
    resolves with the right data, and every child exits promptly."""
    path = tmp_path / "data.bin"
    data = bytes(i % 251 for i in range(1 << 16))
    path.write_bytes(data)
    result = child_run(engine, loop_kind, f"""
        import threading
        PATH = {str(path)!r}
        DATA = open(PATH, "rb").read()
        stop = threading.Event()
        stats = dict(reads=0, wrong=0, error=None)

        async def reader():
            f = _corvane.AsyncFile(PATH, "rb")
            while not stop.is_set():
                offsets = [(i * 4099) % (len(DATA) - 512) for i in range(stats["reads"] % 97, stats["reads"] % 97 + 32)]
                got = await asyncio.wait_for(
                    asyncio.gather(*(f.read_at(o, 512) for o in offsets)), 10)
                for o, chunk in zip(offsets, got):
                    stats["wrong"] += chunk != DATA[o:o + 512]
                stats["reads"] += len(offsets)
            await f.close()

        def loop_thread():
            try:
                run(reader())
            except BaseException as e:
                stats["error"] = repr(e)

        t = threading.Thread(target=loop_thread)
        t.start()
        while stats["reads"] == 0 and t.is_alive():
            time.sleep(0.001)
        statuses = []
        for i in range(6):
            pid = os.fork()
            if pid == 0:
                if i == 5:
                    async def child_use():
                        f = _corvane.AsyncFile(PATH, "rb")
                        chunk = await f.read_at(7, 9)
                        await f.close()
                        return chunk
                    ok = run(child_use()) == DATA[7:16]
                    os._exit(0 if ok else 3)
                sys.exit(0)
            started = time.monotonic()
            _, status = os.waitpid(pid, 0)
            statuses.append((status, time.monotonic() - started))
            time.sleep(0.02)
        time.sleep(0.2)
        stop.set()
        t.join(30)
        report(alive=t.is_alive(), statuses=statuses, **stats)
    """, timeout=90, env=FORKING)
    assert not result["alive"]
    assert result["error"] is None
    assert result["wrong"] == 0 and result["reads"] > 0
    for status, seconds in result["statuses"]:
        assert status == 0
        assert seconds < 10


@fork_test
def test_multiprocessing_fork_pool_reads_files(engine, loop_kind, tmp_path):
    paths = []
    for i in range(6):
        p = tmp_path / f"f{i}"
        p.write_bytes(bytes([i]) * (1000 + i))
        paths.append(str(p))
    result = child_run(engine, loop_kind, f"""
        import multiprocessing
        PATHS = {paths!r}

        def read_one(path):
            async def main():
                f = await _corvane.open_async(path, "rb")
                data = await f.read()
                await f.close()
                return data
            return run(main())

        before = read_one(PATHS[0])
        with multiprocessing.get_context("fork").Pool(3) as pool:
            results = pool.map(read_one, PATHS)
        after = read_one(PATHS[-1])
        report(before=len(before), sizes=[len(r) for r in results],
               right=[r == bytes([i]) * (1000 + i) for i, r in enumerate(results)],
               after=len(after))
    """, timeout=90, env=FORKING)
    assert result["right"] == [True] * 6
    assert result["after"] == 1005


@fork_test
def test_child_that_never_used_the_module_exits_promptly(engine, loop_kind, data_file):
    result = child_run(engine, loop_kind, f"""
        async def use():
            f = _corvane.AsyncFile({str(data_file)!r}, "rb")
            await f.read(10)
            return f  # left open: the exit hook and the child both see it

        kept = run(use())
        pid = os.fork()
        if pid == 0:
            sys.exit(0)
        started = time.monotonic()
        _, status = os.waitpid(pid, 0)
        report(status=status, seconds=time.monotonic() - started)
    """, env=FORKING)
    assert result["status"] == 0
    assert result["seconds"] < 5


# -- which loop a file serves ------------------------------------------------------

def test_use_from_another_running_loop_is_refused_and_does_nothing(engine, loop_kind, tmp_path):
    path = tmp_path / "bound.bin"
    path.write_bytes(b"A" * 100)
    factory = LOOPS[loop_kind]
    f_box = {}
    bound = threading.Event()
    release = threading.Event()

    async def owner():
        f = _corvane.AsyncFile(str(path), "r+b")
        await f.read_at(0, 1)  # binds to this loop
        f_box["f"] = f
        bound.set()
        while not release.is_set():
            await asyncio.sleep(0.005)
        await f.close()

    def owner_thread():
        loop = factory()
        try:
            loop.run_until_complete(owner())
        finally:
            loop.close()

    t = threading.Thread(target=owner_thread)
    t.start()
    assert bound.wait(10)

    async def intruder():
        f = f_box["f"]
        for call in (lambda: f.write_at(0, b"B" * 100), lambda: f.write(b"B"),
                     lambda: f.read(1), lambda: f.seek(0), lambda: f.flush()):
            with pytest.raises(RuntimeError, match="this file is bound to another event loop"):
                call()

    try:
        loop = factory()
        try:
            loop.run_until_complete(asyncio.wait_for(intruder(), 10))
        finally:
            loop.close()
    finally:
        release.set()
        t.join(10)
    assert path.read_bytes() == b"A" * 100


def test_file_follows_the_program_to_a_new_loop_once_the_old_one_is_closed(
        engine, loop_kind, data_file):
    f = _corvane.AsyncFile(str(data_file), "rb")

    async def first():
        return await f.read(3)

    async def second():
        data = await f.read(3)
        await f.close()
        return data

    with asyncio.Runner(loop_factory=LOOPS[loop_kind]) as runner:
        assert runner.run(first()) == bytes([0, 1, 2])
    with asyncio.Runner(loop_factory=LOOPS[loop_kind]) as runner:
        assert runner.run(second()) == bytes([3, 4, 5])


def test_bound_file_used_without_a_running_loop_raises(engine, arun, data_file):
    f = _corvane.AsyncFile(str(data_file), "rb")

    async def bind():
        return await f.read(1)

    assert arun(bind()) == b"\x00"
    errors = []

    def no_loop():
        try:
            f.read(1)
        except ValueError as e:
            errors.append(e.args)

    t = threading.Thread(target=no_loop)
    t.start()
    t.join(10)
    assert errors == [("No running event loop",)]
    f._close_impl()


# -- collection on a native thread, cycles ------------------------------------------

def test_collection_on_a_native_thread_does_not_stall_the_loop(engine, loop_kind, tmp_path):
    """A file in a reference cycle, dropped with writes in flight, can be
    collected on whichever thread allocates next, often a worker or a ring
    thread handing results over; its close must not wait there for work only
    that thread can finish. The loop below collects inside
    call_soon_threadsafe when a native thread calls it."""
    path = tmp_path / "data.bin"
    path.write_bytes(bytes(16384))
    result = child_run(engine, loop_kind, f"""
        import gc, threading
        # One worker, and every completion handed over on its own, so the
        # thread that finishes a write is the one that calls the loop.
        _corvane.configure({{"io_worker_count": 1, "close_timeout_ms": 4000,
                             "iocp_batch_size": 1, "adaptive_batch": False}})
        PATH = {str(path)!r}
        MAIN = threading.current_thread()
        BASE = uvloop.Loop if LOOP == "uvloop" else asyncio.SelectorEventLoop

        class CollectingLoop(BASE):
            def call_soon_threadsafe(self, callback, *args, **kwargs):
                if threading.current_thread() is not MAIN:
                    gc.collect()
                return super().call_soon_threadsafe(callback, *args, **kwargs)

        class Holder:
            pass

        async def main():
            rounds = []
            for i in range(4):
                started = time.monotonic()
                h = Holder()
                h.self = h
                h.f = _corvane.AsyncFile(PATH, "r+b")
                futs = [h.f.write_at(j * 512, b"x" * 512) for j in range(16)]
                del h
                await asyncio.gather(*futs)
                rounds.append(time.monotonic() - started)
            return rounds

        gc.disable()
        with asyncio.Runner(loop_factory=CollectingLoop) as runner:
            rounds = runner.run(asyncio.wait_for(main(), 30))
        report(slowest=max(rounds))
    """)
    assert result["slowest"] < 2.0


def test_file_in_a_cycle_through_a_left_open_loop_is_freed_at_exit(engine, data_file):
    """A file referenced by a pending task of a loop the program never
    closed is a cycle through the file's own reference to its loop: the
    collector frees it at exit (nanobind reports instances left alive).
    Default loop only: a uvloop loop that is never closed is kept alive by
    its own libuv handles, and everything it references with it."""
    child_run(engine, "asyncio", f"""
        async def main():
            f = _corvane.AsyncFile({str(data_file)!r}, "rb")
            await f.read(1)

            async def holder():
                await asyncio.Event().wait()
                return f

            loop = asyncio.get_running_loop()
            loop.kept = loop.create_task(holder())
            await asyncio.sleep(0)

        loop = asyncio.new_event_loop()
        loop.run_until_complete(main())
        report(done=True)
    """)


# -- huge page-cache transfers -----------------------------------------------------

def test_huge_cached_read_does_not_run_on_the_loop_thread(engine, arun, tmp_path):
    """On the io_uring engine a read of many megabytes that the page cache
    could answer during the submit is handed to the kernel's workers, so the
    call returns before the copy is done (the loop keeps running)."""
    if engine != "uring":
        pytest.skip("the thread engine never copies on the loop thread")
    path = tmp_path / "big.bin"
    block = bytes(range(256)) * 4096
    with open(path, "wb") as fh:
        for _ in range(64):
            fh.write(block)
    open(path, "rb").read()  # in the page cache

    async def main():
        f = _corvane.AsyncFile(str(path), "rb")
        fut = f.read_at(0, -1)
        done_at_call = fut.done()
        data = await fut
        small = f.read_at(0, 4096)
        small_done = small.done()
        await small
        await f.close()
        return done_at_call, len(data), data[-256:] == bytes(range(256)), small_done

    done_at_call, n, tail_ok, small_done = arun(main())
    assert not done_at_call
    assert (n, tail_ok) == (64 * len(block), True)
    assert small_done  # small reads keep completing during the submit


# -- positions at the top of the range ---------------------------------------------

@pytest.mark.parametrize("start, data", [(INT64_MAX, b"xy"), (INT64_MAX - 1, b"xyz"),
                                         (INT64_MAX, b"x")])
def test_sequential_write_past_the_largest_offset_fails_and_changes_nothing(
        engine, arun, tmp_path, start, data):
    path = tmp_path / "top.bin"
    path.write_bytes(b"12345")

    async def main():
        f = _corvane.AsyncFile(str(path), "r+b")
        assert await f.seek(start) == start
        with pytest.raises(OSError) as info:
            await f.write(data)
        pos = await f.tell()
        end = await f.seek(0, 2)
        await f.close()
        return info.value, pos, end

    exc, pos, end = arun(main())
    if start + len(data) > INT64_MAX:
        assert exc.errno == errno.EFBIG
        assert exc.args == (errno.EFBIG, IO_MSG)
        assert pos == start
        assert end == 5
    assert path.read_bytes() == b"12345"


@pytest.mark.parametrize("offset, whence", [(1, 1), (INT64_MAX, 2)])
def test_relative_seek_that_overflows_says_so(engine, arun, tmp_path, offset, whence):
    path = tmp_path / "top.bin"
    path.write_bytes(b"12345")

    async def main():
        f = _corvane.AsyncFile(str(path), "r+b")
        await f.seek(INT64_MAX)
        with pytest.raises(OverflowError, match="seek position out of range"):
            await f.seek(offset, whence)
        pos = await f.tell()
        await f.close()
        return pos

    assert arun(main()) == INT64_MAX


# -- seek to the end of a file others change ------------------------------------------

def test_seek_to_end_never_lands_inside_data_another_writer_appended(engine, arun, tmp_path):
    path = tmp_path / "shared.bin"
    path.write_bytes(b"0123456789")

    async def main():
        f = _corvane.AsyncFile(str(path), "r+b")
        with open(path, "ab") as other:
            other.write(b"OTHER")
        end = await f.seek(0, 2)
        await f.write(b"MINE")
        await f.close()
        return end

    assert arun(main()) == 15
    assert path.read_bytes() == b"0123456789OTHERMINE"


def test_seek_to_end_after_an_external_truncate_is_the_real_end(engine, arun, tmp_path):
    path = tmp_path / "shared.bin"
    path.write_bytes(b"0123456789")

    async def main():
        f = _corvane.AsyncFile(str(path), "r+b")
        os.truncate(path, 4)
        await f.seek(0, 2)
        pos = await f.tell()
        await f.close()
        return pos

    assert arun(main()) == 4


# -- resources running out ------------------------------------------------------------

def test_binding_failure_keeps_its_cause(loop_kind, data_file):
    """With no descriptor left for the loop's ring, the first operation fails
    with the usual message, and the real error as its cause."""
    if _corvane.get_backend_info()["backend"] != "io_uring":
        pytest.skip("the thread engine binds without new descriptors")
    result = child_run("uring", loop_kind, f"""
        import resource
        async def main():
            f = _corvane.AsyncFile({str(data_file)!r}, "rb")
            soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
            fillers = []
            try:
                while True:
                    fillers.append(os.open("/dev/null", os.O_RDONLY))
            except OSError:
                pass
            try:
                await f.read(1)
                outcome = None
            except ValueError as e:
                cause = e.__cause__
                outcome = [str(e), type(cause).__name__, getattr(cause, "errno", None)]
            for fd in fillers:
                os.close(fd)
            f._close_impl()
            return outcome
        report(outcome=run(main()))
    """)
    assert result["outcome"] == ["No running event loop", "OSError", errno.EMFILE]


FIRST_USES = ["open", "read_bytes", "listdir", "stat"]


def test_no_descriptor_free_at_first_use_raises_emfile_and_is_not_remembered(
        engine, loop_kind, data_file):
    """With every descriptor taken when the module first starts, its calls
    raise OSError(EMFILE) as Python's own do (os.stat, which needs no
    descriptor, too: the loop's port needs one); once descriptors are free
    again, everything starts normally, on the engine the kernel allows (the
    failure is not taken for a kernel that refuses io_uring)."""
    result = child_run(None if engine == "uring" else engine, loop_kind, f"""
        import pathlib
        import corvane, corvane.os
        PATH = {str(data_file)!r}
        DIR = os.path.dirname(PATH)
        BUILTIN = {{"open": lambda: open(PATH, "rb"),
                    "read_bytes": lambda: pathlib.Path(PATH).read_bytes(),
                    "listdir": lambda: os.listdir(DIR), "stat": lambda: os.stat(PATH)}}
        OURS = {{"open": lambda: corvane.open(PATH, "rb"),
                 "read_bytes": lambda: corvane.Path(PATH).read_bytes(),
                 "listdir": lambda: corvane.os.listdir(DIR),
                 "stat": lambda: corvane.os.stat(PATH)}}

        def outcome(result):
            if isinstance(result, BaseException):
                return [type(result).__name__, getattr(result, "errno", None)]
            if hasattr(result, "close"):
                result.close()
            return "ok"

        async def ours():
            got = {{}}
            for name, call in OURS.items():
                try:
                    result = await call()
                except Exception as e:
                    result = e
                if isinstance(result, corvane.AsyncIOBase):
                    await result.close()
                got[name] = outcome(result)
            return got

        def builtin():
            got = {{}}
            for name, call in BUILTIN.items():
                try:
                    result = call()
                except Exception as e:
                    result = e
                got[name] = outcome(result)
            return got

        async def main():
            fillers = []
            try:
                while True:
                    fillers.append(os.open("/dev/null", os.O_RDONLY))
            except OSError:
                pass
            try:
                first = builtin(), await ours()
            finally:
                for fd in fillers:
                    os.close(fd)
            return first + (await ours(),)

        builtin_first, ours_first, ours_later = run(main())
        report(builtin=builtin_first, ours=ours_first, later=ours_later,
               engine=_corvane._engine())
    """)
    emfile = ["OSError", errno.EMFILE]
    assert result["builtin"] == {**{name: emfile for name in FIRST_USES}, "stat": "ok"}
    assert result["ours"] == {name: emfile for name in FIRST_USES}
    assert result["later"] == {name: "ok" for name in FIRST_USES}
    assert result["engine"] == ENGINES[engine]


# -- interpreter exit ---------------------------------------------------------------------

def test_work_started_after_the_exit_hook_fails_at_once(engine, loop_kind, data_file):
    """An atexit handler registered before the module was imported runs after
    the module's own hook: its work fails at once instead of hanging."""
    proc = run_python(textwrap.dedent(f"""
        import atexit, asyncio, uvloop

        def late():
            import _corvane
            factory = uvloop.new_event_loop if {loop_kind!r} == "uvloop" else asyncio.new_event_loop
            async def main():
                errors = []
                f = _corvane.AsyncFile({str(data_file)!r}, "rb")
                for start in (lambda: f.read(1), lambda: _corvane.open_async({str(data_file)!r})):
                    try:
                        await asyncio.wait_for(start(), 5)
                        errors.append("worked")
                    except RuntimeError as e:
                        errors.append(str(e))
                f._close_impl()
                print(errors, flush=True)
            with asyncio.Runner(loop_factory=factory) as runner:
                runner.run(main())

        atexit.register(late)
        import _corvane
        _corvane._force_engine({ENGINES[engine]!r})
    """), timeout=30)
    assert proc.returncode == 0, proc.stderr
    message = "corvane: the interpreter is shutting down; no new file operations are accepted"
    assert proc.stdout.strip() == repr([message, message])


def test_outstanding_counts_every_operation_after_cleanup(engine, arun, stuck_open, data_file):
    async def main():
        f = _corvane.AsyncFile(str(data_file), "rb")
        await f.read(1)  # bound before the cleanup: keeps its batcher
        _corvane.cleanup()
        pending_open = stuck_open.start()  # a new batcher would count only this
        counted = _corvane.debug_batcher_outstanding()
        stuck_open.release()
        opened = await pending_open
        await opened.close()
        await f.close()
        return counted

    assert arun(main()) == 1


def test_cleanup_with_an_open_stuck_in_a_fifo_returns_and_the_open_still_resolves(
        engine, loop_kind, fifo):
    result = child_run(engine, loop_kind, f"""
        FIFO = {str(fifo)!r}

        async def main():
            pending = _corvane.open_async(FIFO, "w")
            await asyncio.sleep(0.2)  # the worker is inside open(2) now
            started = time.monotonic()
            _corvane.cleanup()
            cleanup_s = time.monotonic() - started
            reader = os.open(FIFO, os.O_RDONLY | os.O_NONBLOCK)
            f = await asyncio.wait_for(pending, 10)
            os.write(f.fileno(), b"hello")
            await f.close()
            got = os.read(reader, 10)
            os.close(reader)
            return cleanup_s, type(f).__name__, got.decode()

        cleanup_s, kind, got = run(main())
        report(cleanup_s=cleanup_s, kind=kind, got=got)
    """)
    # A pool worker stuck in open(2) is waited for about a second; on the
    # io_uring engine the open waits in the kernel's own worker instead.
    assert result["cleanup_s"] < 3
    if engine == "thread":
        assert result["cleanup_s"] > 0.5
    assert (result["kind"], result["got"]) == ("AsyncFile", "hello")
