"""Reliability of the package's files where it used to differ from the
built-in open: the position after appends while another writer appends,
use from another event loop, argument checks, and tasks that read from the
buffers for a long time without ever suspending."""
import asyncio
import functools
import gc
import json
import os
import pathlib
import sys
import textwrap
import threading

import pytest
from conftest import run_python

import corvane

# -- appending while someone else appends --------------------------------------


@pytest.mark.parametrize("mode,buffering", [("ab", 0), ("ab", -1), ("a+b", -1), ("a", -1)])
def test_append_tell_is_the_end_of_our_record(arun, engine, tmp_path, mode, buffering):
    """After each of our appends (flushed), tell() is where our record ended,
    as the built-in's is, although another descriptor keeps appending."""
    path = tmp_path / "log"
    path.write_bytes(b"")
    stop = threading.Event()

    def other_writer():
        fd = os.open(path, os.O_WRONLY | os.O_APPEND)
        try:
            while not stop.is_set():
                os.write(fd, b"-" * 7)
        finally:
            os.close(fd)

    def record(i):
        return f"<{i:05d}>".encode()

    async def main():
        wrong = []
        kw = {} if "b" in mode else {"encoding": "ascii"}
        check = os.open(path, os.O_RDONLY)
        async with corvane.open(path, mode, buffering, **kw) as f:
            for i in range(1500):
                rec = record(i)
                await f.write(rec if "b" in mode else rec.decode())
                await f.flush()
                end = await f.tell()
                if os.pread(check, len(rec), end - len(rec)) != rec:
                    wrong.append(i)
        os.close(check)
        return wrong

    thread = threading.Thread(target=other_writer)
    thread.start()
    try:
        wrong = arun(main(), 120)
    finally:
        stop.set()
        thread.join()
    assert wrong == []
    data = path.read_bytes()
    assert all(record(i) in data for i in (0, 777, 1499))


@pytest.mark.parametrize("adopt_flags", [os.O_WRONLY | os.O_APPEND, os.O_WRONLY])
def test_append_mode_on_adopted_descriptor_matches_builtin(arun, engine, tmp_path, adopt_flags):
    """"ab" on a descriptor: writes go where the built-in's go (at the end
    with O_APPEND, else from the descriptor's offset at the end of the file
    on opening), and tell() agrees, also after a seek back."""
    results = {}
    for who in ("builtin", "ours"):
        path = tmp_path / who
        path.write_bytes(b"0123456789")
        fd = os.open(path, adopt_flags)
        if who == "builtin":
            with open(fd, "ab", buffering=0) as f:
                got = [f.write(b"abc"), f.tell(), f.seek(2), f.write(b"XY"), f.tell()]
        else:
            async def main(fd=fd):
                async with corvane.open(fd, "ab", buffering=0) as f:
                    return [await f.write(b"abc"), await f.tell(), await f.seek(2),
                            await f.write(b"XY"), await f.tell()]
            got = arun(main())
        results[who] = (got, path.read_bytes())
    assert results["ours"] == results["builtin"]


# -- use from another event loop ------------------------------------------------

FOREIGN = "this file is bound to another event loop"

# (mode, buffering, call): each call could be served from the buffers.
FOREIGN_CALLS = [
    ("rb", -1, lambda f: f.read(2)),
    ("rb", -1, lambda f: f.readline()),
    ("rb", -1, lambda f: f.__anext__()),
    ("rb", -1, lambda f: f.read_at(0, 2)),
    ("rb", -1, lambda f: f.seek(1)),
    ("rb", -1, lambda f: f.tell()),
    ("r+b", -1, lambda f: f.write(b"XY")),
    ("r+b", -1, lambda f: f.flush()),
    ("rb", 0, lambda f: f.read(2)),
    ("rb", 0, lambda f: f.readline()),
    ("r+b", 0, lambda f: f.write(b"XY")),
    ("r", -1, lambda f: f.read(2)),
    ("r", -1, lambda f: f.readline()),
    ("r", -1, lambda f: f.__anext__()),
    ("r+", -1, lambda f: f.write("XY")),
    ("r", -1, lambda f: f.close()),
    ("rb", -1, lambda f: f.peek()),
    ("rb", -1, lambda f: f.read1(2)),
    ("rb", -1, lambda f: f.readinto1(bytearray(2))),
    ("rb", -1, lambda f: f.raw.tell()),
    ("r+b", -1, lambda f: f.detach()),
    ("r", -1, lambda f: f.buffer.read1(2)),
    ("r", -1, lambda f: f.reconfigure(line_buffering=True)),
    ("r", -1, lambda f: f.detach()),
]


async def _first_line_and_position(f):
    """Reads a line (filling the buffers) and returns where the file is."""
    await f.readline()
    return await f.tell()


@pytest.mark.parametrize("mode,buffering,call", FOREIGN_CALLS)
def test_call_from_another_loop_is_refused(arun, engine, loop_kind, tmp_path, mode,
                                           buffering, call):
    """A call made on another thread's loop raises as the native layer does
    and changes nothing: the owner's position and the file stay as they
    were."""
    path = tmp_path / "f"
    path.write_bytes(b"line one\nline two\nline three\n")
    outcome = []

    def other_thread(f):
        async def use():
            try:
                await call(f)
            except RuntimeError as exc:
                outcome.append(str(exc))
            else:
                outcome.append("accepted")
        # The owner's loop is running (blocked in join) all along.
        asyncio.run(use())

    async def main():
        kw = {} if "b" in mode else {"encoding": "ascii"}
        async with corvane.open(path, mode, buffering, **kw) as f:
            before = await _first_line_and_position(f)
            thread = threading.Thread(target=other_thread, args=(f,))
            thread.start()
            thread.join()
            after = await f.tell()
            rest = await f.read()
        return before, after, rest

    before, after, rest = arun(main())
    assert outcome == [FOREIGN]
    assert after == before
    assert rest in (b"line two\nline three\n", "line two\nline three\n")
    assert path.read_bytes() == b"line one\nline two\nline three\n"


def test_async_for_from_another_loop_is_refused(arun, engine, tmp_path):
    path = tmp_path / "f"
    path.write_text("a\nb\nc\n")
    outcome = []

    def other_thread(f):
        async def use():
            try:
                async for _ in f:
                    outcome.append("line")
            except RuntimeError as exc:
                outcome.append(str(exc))
        asyncio.run(use())

    async def main():
        async with corvane.open(path, encoding="ascii") as f:
            assert await f.readline() == "a\n"
            thread = threading.Thread(target=other_thread, args=(f,))
            thread.start()
            thread.join()
            return await f.readline()

    assert arun(main()) == "b\n"
    assert outcome == [FOREIGN]


@pytest.mark.parametrize("mode", ["rb", "r"])
def test_call_without_a_running_loop_raises_what_asyncio_raises(arun, engine, tmp_path, mode):
    path = tmp_path / "f"
    path.write_bytes(b"line one\nline two\n")
    outcome = []

    def no_loop(f):
        coro = f.readline()
        try:
            coro.send(None)
        except BaseException as exc:  # noqa: BLE001 - the outcome is compared
            outcome.append((type(exc), str(exc)))
        finally:
            coro.close()
        try:
            asyncio.get_running_loop()
        except RuntimeError as exc:
            outcome.append((RuntimeError, str(exc)))

    async def main():
        kw = {} if "b" in mode else {"encoding": "ascii"}
        async with corvane.open(path, mode, **kw) as f:
            await f.readline()
            thread = threading.Thread(target=no_loop, args=(f,))
            thread.start()
            thread.join()
            return await f.readline()

    assert arun(main()) in (b"line two\n", "line two\n")
    assert outcome[0] == outcome[1]


def test_file_moves_to_a_new_loop_once_its_loop_is_closed(engine, loop_kind, tmp_path):
    """As the native file does: a file left open by a finished loop serves
    the next one."""
    from conftest import run_with
    path = tmp_path / "f"
    path.write_bytes(b"one\ntwo\nthree\n")

    async def first():
        f = await corvane.open(path, "rb")
        await f.readline()
        return f

    f = run_with(loop_kind, first())

    async def second():
        try:
            return [await f.readline(), await f.read_at(0, 3)]
        finally:
            await f.close()

    assert run_with(loop_kind, second()) == [b"two\n", b"one"]


# -- long runs of calls served from the buffers ---------------------------------

LINES = 120_000
LINE = b"%05d " + b"x" * 73 + b"\n"  # 80 bytes


@pytest.fixture
def cached_lines(tmp_path):
    path = tmp_path / "lines"
    path.write_bytes(b"".join(LINE % (i % 100000) for i in range(LINES)))
    return path


async def _read_all(f, how):
    if how == "async for":
        async for line in f:
            yield line
    elif how == "anext":
        while True:
            try:
                yield await f.__anext__()
            except StopAsyncIteration:
                return
    else:
        while line := await f.readline():
            yield line


@pytest.mark.parametrize("how", ["async for", "anext", "readline"])
@pytest.mark.parametrize("mode", ["r", "rb"])
def test_reader_of_a_cached_file_lets_other_tasks_run(arun, engine, cached_lines, mode, how):
    """Another task gets turns all along the reading: the lines read between
    two of its turns stay within a small multiple of the budget (a reader
    that never gave the loop a turn would read them all in one go)."""
    from corvane._turns import YIELD_AFTER

    async def main():
        state = {"since": 0, "worst": 0, "done": False, "turns": 0}

        async def other_task():
            while not state["done"]:
                await asyncio.sleep(0)
                state["worst"] = max(state["worst"], state["since"])
                state["since"] = 0
                state["turns"] += 1

        task = asyncio.create_task(other_task())
        await asyncio.sleep(0)
        kw = {} if "b" in mode else {"encoding": "ascii"}
        count = 0
        async with corvane.open(cached_lines, mode, **kw) as f:
            async for _ in _read_all(f, how):
                state["since"] += 1
                count += 1
        state["worst"] = max(state["worst"], state["since"])
        state["done"] = True
        await task
        return count, state["worst"], state["turns"]

    count, worst, turns = arun(main(), 120)
    assert count == LINES
    assert worst <= 2 * YIELD_AFTER, (worst, turns)


@pytest.mark.parametrize("mode", ["r", "rb"])
def test_readlines_lets_other_tasks_run(arun, engine, cached_lines, mode):
    """One call over many lines from the buffers: another task gets a turn
    at least once per budget's worth of lines."""
    from corvane._turns import CHECK_EVERY, YIELD_AFTER

    async def main():
        state = {"done": False, "turns": 0}

        async def other_task():
            while not state["done"]:
                await asyncio.sleep(0)
                state["turns"] += 1

        kw = {} if "b" in mode else {"encoding": "ascii"}
        async with corvane.open(cached_lines, mode, **kw) as f:
            task = asyncio.create_task(other_task())
            await asyncio.sleep(0)
            state["turns"] = 0
            assert len(await f.readlines()) == LINES
            turns = state["turns"]
        state["done"] = True
        await task
        return turns

    assert arun(main(), 120) >= LINES // (YIELD_AFTER + CHECK_EVERY)


# -- argument checks ------------------------------------------------------------

BIG = 2**63
# (mode, buffering, method, args): the outcome must be the built-in's, and
# the file must be where the built-in's is afterwards.
ARGUMENT_CASES = [
    ("rb", 0, "seek", (1.5,)),
    ("rb", 0, "seek", (True,)),
    ("rb", 0, "seek", ("1",)),
    ("rb", 0, "seek", (None,)),
    ("rb", 0, "seek", (-BIG - 1,)),
    ("rb", -1, "seek", (BIG,)),
    ("rb", -1, "seek", (-BIG - 1,)),
    ("rb", -1, "seek", ("1",)),
    ("rb", 0, "seek", (2**62,)),
    ("rb", -1, "seek", (2**62,)),
    *[(mode, buffering, "seek", (0, whence))
      for mode, buffering in (("rb", 0), ("rb", -1), ("r", -1))
      for whence in (1.0, "1", BIG, 2**31, 7, -1)],
    ("r", -1, "read", (sys.maxsize,)),
    ("r", -1, "read", (BIG,)),
    ("rb", 0, "read", (BIG,)),
    ("rb", -1, "read", (BIG,)),
    *[(mode, buffering, name, (BIG,))
      for mode, buffering in (("rb", 0), ("rb", -1), ("r", -1))
      for name in ("readline", "readlines")],
    ("r+b", 0, "truncate", ("1",)),
    ("r+b", 0, "truncate", (1.0,)),
    ("r+b", 0, "truncate", (BIG,)),
    ("r+", -1, "write", (None,)),
    ("r+", -1, "write", (b"x",)),
    ("rb", 0, "read_at", (BIG, 1)),
    ("rb", -1, "read_at", (0, BIG)),
    ("rb", -1, "read_at", (1.0, 1)),
]


def _outcome(fn):
    try:
        return "ok", fn()
    except Exception as exc:  # noqa: BLE001 - the outcome is compared
        return type(exc), str(exc)


async def _async_outcome(fn):
    try:
        return "ok", await fn()
    except Exception as exc:  # noqa: BLE001 - the outcome is compared
        return type(exc), str(exc)


@pytest.mark.parametrize("closed", [False, True], ids=["open", "closed"])
@pytest.mark.parametrize("mode,buffering,name,args", ARGUMENT_CASES,
                         ids=lambda v: repr(v)[:20] if not isinstance(v, str) else v)
def test_argument_checks_match_the_builtin(arun, engine, tmp_path, mode, buffering, name, args,
                                           closed):
    """The same outcome on an open file, and on a closed one (where the
    built-in checks some arguments before finding it closed, and some
    after)."""
    if closed and name == "read_at":
        pytest.skip("no built-in twin once closed")
    path = tmp_path / "f"
    content = b"hello\nworld\n"
    kw = {} if "b" in mode else {"encoding": "utf-8"}
    path.write_bytes(content)
    with open(path, mode, buffering, **kw) as f:
        f.readline()
        if closed:
            f.close()
        if name == "read_at":
            expected = _outcome(lambda: os.pread(f.fileno(), args[1], args[0]))
        else:
            expected = _outcome(lambda: getattr(f, name)(*args))
        expected_after = _outcome(f.tell)
    path.write_bytes(content)

    async def main():
        async with corvane.open(path, mode, buffering, **kw) as f:
            await f.readline()
            if closed:
                await f.close()
            got = await _async_outcome(lambda: getattr(f, name)(*args))
            return got, await _async_outcome(f.tell)

    assert arun(main()) == (expected, expected_after)


@pytest.mark.parametrize("mode,buffering", [("r", 0), ("rb", 2**31), ("rb", -2**31 - 1)])
def test_open_refuses_bad_buffering_at_the_call(tmp_path, mode, buffering):
    """No loop, no await: the call itself raises what the built-in raises."""
    path = tmp_path / "f"
    path.write_bytes(b"")
    with pytest.raises(Exception) as builtin, open(path, mode, buffering):
        pass
    with pytest.raises(type(builtin.value)) as ours:
        corvane.open(path, mode, buffering)
    assert str(ours.value) == str(builtin.value)


@pytest.mark.parametrize("make", [bytearray, memoryview])
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_os_errors_name_the_buffer_passed_in(arun, engine, tmp_path, make):
    path = make(os.fsencode(tmp_path / "missing"))
    with pytest.raises(FileNotFoundError) as builtin:
        os.stat(path)
    with pytest.raises(FileNotFoundError) as ours:
        arun(corvane.os.stat(path))
    assert ours.value.filename is path
    assert builtin.value.filename is path


def test_without_a_running_loop_native_calls_raise_what_asyncio_raises(engine, loop_kind,
                                                                      tmp_path):
    from conftest import run_with
    path = tmp_path / "f"
    path.write_bytes(b"data")

    async def opened():
        return await corvane.open(path, "rb")

    f = run_with(loop_kind, opened())
    try:
        for call in (lambda: f.read_at(0, 1), lambda: corvane.os.stat(path)):
            coro = call()
            with pytest.raises(RuntimeError, match="^no running event loop$"):
                coro.send(None)
            coro.close()
    finally:
        f._raw.close_now()


@pytest.fixture
def huge_file_path(tmp_path):
    """A path on a file system that takes offsets up to 2**63 - 1 (tmpfs)."""
    shm = "/dev/shm"
    if not os.path.isdir(shm) or not os.access(shm, os.W_OK):
        pytest.skip("no tmpfs at /dev/shm")
    path = os.path.join(shm, f"corvane-test-{os.getpid()}-{tmp_path.name}")
    yield path
    if os.path.exists(path):
        os.unlink(path)


def test_write_past_the_largest_offset_fails_as_the_builtin(arun, engine, huge_file_path):
    script = [("seek", 2**63 - 2), ("write", b"abc"), ("tell",), ("seek", 2**63 - 1),
              ("write", b"x"), ("tell",), ("seek", 10, 1), ("tell",), ("seek", 0, 2)]
    huge = pathlib.Path(huge_file_path)
    huge.write_bytes(b"")
    with open(huge, "r+b", 0) as f:
        expected = [_outcome(functools.partial(getattr(f, name), *args))
                    for name, *args in script]
    expected.append(_outcome(f.close))

    async def main():
        f = await corvane.open(huge, "r+b", 0)
        got = [await _async_outcome(functools.partial(getattr(f, name), *args))
               for name, *args in script]
        got.append(await _async_outcome(f.close))
        return got

    huge.write_bytes(b"")
    assert arun(main()) == expected
    assert os.path.getsize(huge_file_path) == 0


# -- truncate runs off the loop thread ------------------------------------------

HELD_TRUNCATE = textwrap.dedent("""
    import asyncio, json, os, _corvane, corvane, uvloop
    _corvane.configure({{"io_worker_count": 1}})
    PATH, FIFO, LOOP, MODE, BUFFERING = {path!r}, {fifo!r}, {loop!r}, {mode!r}, {buffering!r}

    async def main():
        kw = {{}} if "b" in MODE else {{"encoding": "latin-1"}}
        f = await corvane.open(PATH, MODE, BUFFERING, **kw)
        # The only pool worker waits in the open of a FIFO nobody reads (the
        # thread engine's open is queued for it during the call).
        _corvane._force_engine("thread_pool")
        holder = _corvane.open_async(FIFO, "w")
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0)

        t = asyncio.create_task(ticker())
        truncating = asyncio.ensure_future(f.truncate(10))
        for _ in range(20):
            await asyncio.sleep(0)
        held = not truncating.done()
        # Only now can the worker get to the truncate.
        reader = os.open(FIFO, os.O_RDONLY | os.O_NONBLOCK)
        result = await asyncio.wait_for(truncating, 20)
        w = await asyncio.wait_for(holder, 20)
        await w.close()
        os.close(reader)
        t.cancel()
        await f.close()
        print(json.dumps([held, ticks >= 20, result, os.path.getsize(PATH)]))

    factory = uvloop.new_event_loop if LOOP == "uvloop" else asyncio.new_event_loop
    with asyncio.Runner(loop_factory=factory) as runner:
        runner.run(asyncio.wait_for(main(), 30))
""")


@pytest.mark.parametrize("mode,buffering", [("r+b", 0), ("r+b", -1), ("r+", -1)])
def test_truncate_waits_on_a_worker_while_the_loop_runs(engine, loop_kind, data_file, fifo,
                                                       mode, buffering):
    """The truncate is queued behind a worker held in an open: the loop goes
    on (a ticker runs, and the test itself releases the worker) until the
    truncate is done, with the built-in's result."""
    code = HELD_TRUNCATE.format(path=str(data_file), fifo=str(fifo), loop=loop_kind,
                                mode=mode, buffering=buffering)
    proc = run_python(code, engine=engine, timeout=60)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    held, ticked, result, size = json.loads(proc.stdout.strip().splitlines()[-1])
    assert (held, ticked, result, size) == (True, True, 10, 10)


# -- finalizing layers collected together ------------------------------------------

@pytest.mark.parametrize("mode", ["r", "rb"])
def test_layers_collected_together_finalize_quietly(arun, engine, tmp_path, monkeypatch, mode):
    """A file, its buffer and its raw file, all handed out and dropped in one
    reference cycle: the collector clears the weak references between the
    layers before it runs any finalizer, in no set order, and none of them
    fails for it."""
    path = tmp_path / "f"
    path.write_bytes(b"abc\n")
    failures = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: failures.append(repr(u.exc_value)))

    async def main():
        f = await corvane.open(path, mode)
        layers = [f, f.buffer, f.buffer.raw] if mode == "r" else [f, f.raw]
        await f.close()
        layers.append(layers)
        del f, layers
        gc.collect()

    arun(main())
    assert failures == []
