# The objects wrapped are built-in files, opened by the tests themselves.
# ruff: noqa: ASYNC230, SIM115
"""corvane.wrap_file against the object it wraps: a caller alternating
between the object and the async file sees what the object alone would
give (positions, contents, errors), through the engine for built-in files
and on worker threads for objects without a descriptor; and
get_backend_info reports the engine in use."""
import asyncio
import gzip
import io
import os
import threading

import pytest
from conftest import ENGINE, ENGINES, run_python

import _corvane
import corvane

# Steps on one file: "s" runs on the object, "a" on the async file made by
# the "wrap" step and ended by "detach". The oracle runs every step on the
# object alone.
SCRIPTS = {
    "binary r+": ("rb+", [
        ("s", "read", 3), ("wrap",), ("a", "read", 4), ("a", "tell"), ("a", "write", b"XY"),
        ("a", "seek", 1), ("a", "readline"), ("detach",), ("s", "tell"), ("s", "read", 5),
        ("wrap",), ("a", "seek", 0, 2), ("a", "write", b"tail\n"), ("detach",),
        ("s", "seek", 0), ("s", "read"),
    ]),
    "text r+": ("r+", [
        ("s", "readline"), ("wrap",), ("a", "readline"), ("a", "tell"), ("a", "read", 3),
        ("detach",), ("s", "tell"), ("s", "readline"), ("wrap",), ("a", "seek", 0, 2),
        ("a", "write", "añadido\n"), ("detach",), ("s", "seek", 0), ("s", "read"),
    ]),
    "text a+": ("a+", [
        ("s", "write", "one\n"), ("wrap",), ("a", "write", "two\n"), ("a", "tell"), ("detach",),
        ("s", "write", "three\n"), ("s", "seek", 0), ("s", "read"),
    ]),
    "binary w, unflushed": ("wb", [
        ("s", "write", b"abc"), ("wrap",), ("a", "write", b"def"), ("a", "tell"),
        ("detach",), ("s", "write", b"ghi"), ("s", "tell"),
    ]),
    # The object has read ahead past where the async file leaves it.
    "binary r, read ahead": ("rb", [
        ("s", "read", 3), ("wrap",), ("a", "read", 4), ("detach",), ("s", "read", 10),
        ("s", "tell"), ("s", "read"), ("wrap",), ("a", "seek", 2), ("detach",), ("s", "read", 9),
    ]),
    "text r, read ahead": ("r", [
        ("s", "readline"), ("wrap",), ("a", "readline"), ("detach",), ("s", "read"),
    ]),
    "unbuffered r+": ("rb+0", [
        ("s", "read", 2), ("wrap",), ("a", "read", 3), ("a", "write", b"!"), ("detach",),
        ("s", "read", 2), ("s", "tell"),
    ]),
}
CONTENT = "héllo wörld\nsecond line\nthird\n" * 1000  # more than a buffer


def open_mode(path, mode):
    if mode.endswith("0"):
        return open(path, mode[:-1], buffering=0)
    kwargs = {} if "b" in mode else {"encoding": "utf-8"}
    return open(path, mode, **kwargs)


def run_oracle(path, mode, steps):
    out = []
    with open_mode(path, mode) as f:
        for step in steps:
            if step[0] == "s" or step[0] == "a":
                out.append(getattr(f, step[1])(*step[2:]))
    return out


async def run_wrapped(path, mode, steps):
    out = []
    with open_mode(path, mode) as f:
        af = None
        for step in steps:
            if step[0] == "s":
                out.append(getattr(f, step[1])(*step[2:]))
            elif step[0] == "a":
                out.append(await getattr(af, step[1])(*step[2:]))
            elif step[0] == "wrap":
                af = corvane.wrap_file(f)
            else:
                assert await af.detach() is f
                assert af.closed and not f.closed
    return out


@pytest.mark.parametrize("script", sorted(SCRIPTS))
def test_alternating_with_the_object_like_the_object_alone(engine, arun, tmp_path, script):
    mode, steps = SCRIPTS[script]
    paths = []
    for name in ("oracle", "wrapped"):
        p = tmp_path / name
        p.write_bytes(CONTENT.encode() if "w" not in mode else b"")
        paths.append(p)
    expected = run_oracle(paths[0], mode, steps)
    assert arun(run_wrapped(paths[1], mode, steps)) == expected
    assert paths[1].read_bytes() == paths[0].read_bytes()


def test_built_in_files_go_through_the_engine(engine, arun, tmp_path):
    """The engine's file is used (not a worker thread) for a built-in file:
    the descriptor's reads are the engine's."""
    p = tmp_path / "f"
    p.write_bytes(b"abc")

    async def main():
        with open(p, "rb") as f:
            af = corvane.wrap_file(f)
            data = await af.read()
            kind = type(af._file).__name__
            await af.close()
            return data, kind, f.closed

    assert arun(main()) == (b"abc", "AsyncBufferedReader", True)


# Objects with no descriptor, or whose descriptor is not what they read:
# each call on a worker thread, with the results of the object itself.
def gzip_reader():
    return gzip.GzipFile(fileobj=io.BytesIO(gzip.compress(b"one\ntwo\nthree\n")), mode="rb")


OBJECTS = {
    "BytesIO": (lambda: io.BytesIO(b"one\ntwo\nthree\n"), [
        ("readline",), ("read", 2), ("tell",), ("write", b"XX"), ("seek", 0), ("readlines",),
        ("truncate", 5), ("seek", 0), ("read",)]),
    "StringIO": (lambda: io.StringIO("uno\ndos\n"), [
        ("readline",), ("write", "TRES"), ("seek", 0), ("read",)]),
    "gzip": (gzip_reader, [("readline",), ("read", 3), ("tell",), ("readlines",)]),
}


@pytest.mark.parametrize("kind", sorted(OBJECTS))
def test_objects_without_descriptor_like_the_object(arun, kind):
    make, steps = OBJECTS[kind]
    ref = make()
    expected = [getattr(ref, name)(*args) for name, *args in steps]

    async def main():
        obj = make()
        out = []
        async with corvane.wrap_file(obj) as af:
            assert af.wrapped is obj
            for name, *args in steps:
                out.append(await getattr(af, name)(*args))
            lines = [line async for line in af]
        return out, lines, obj.closed

    out, lines, closed = arun(main())
    assert out == expected
    assert lines == ref.readlines()
    assert closed


def test_writes_to_gzip_reach_the_stream(arun):
    async def main():
        raw = io.BytesIO()
        g = gzip.GzipFile(fileobj=raw, mode="wb")
        af = corvane.wrap_file(g)
        await af.write(b"compressed ")
        await af.writelines([b"lines\n", b"more\n"])
        back = await af.detach()
        back.close()
        return gzip.decompress(raw.getvalue())

    assert arun(main()) == b"compressed lines\nmore\n"


@pytest.mark.parametrize("kind", ["file", "BytesIO"])
@pytest.mark.parametrize("end", ["close", "detach"])
def test_calls_after_the_end_fail_like_a_closed_file(engine, arun, tmp_path, kind, end):
    p = tmp_path / "f"
    p.write_bytes(b"data")
    ref = open(p, "rb") if kind == "file" else io.BytesIO(b"data")
    if end == "close":
        ref.close()
    else:
        ref = open(p, "rb")  # detached like a built-in buffered file
        ref.detach().close()
    with pytest.raises(ValueError) as ref_info:
        ref.read()

    async def main():
        obj = open(p, "rb") if kind == "file" else io.BytesIO(b"data")
        af = corvane.wrap_file(obj)
        assert await af.read(1) == b"d"
        if end == "close":
            await af.close()
            await af.aclose()  # again (anyio's name): nothing
        else:
            assert await af.detach() is obj
        with pytest.raises(ValueError) as info:
            await af.read()
        left_open = not obj.closed
        rest = obj.read() if left_open else None
        obj.close()
        return str(info.value), left_open, rest

    message, left_open, rest = arun(main())
    assert message == str(ref_info.value)
    assert left_open == (end == "detach")
    assert rest == (b"ata" if end == "detach" else None)


def test_newline_only_for_text(arun):
    with pytest.raises(TypeError):
        corvane.wrap_file(io.BytesIO(), newline="\n")


@pytest.mark.parametrize("obj", [1, [1, 2, 3], lambda x: x, io.FileIO, "name.txt"],
                         ids=["int", "list", "function", "class", "str"])
def test_no_file_object_is_refused_at_the_call(arun, obj):
    with pytest.raises(TypeError, match="needs a file object"):
        corvane.wrap_file(obj)  # no loop running

    async def main():
        with pytest.raises(TypeError, match="needs a file object"):
            corvane.wrap_file(obj)

    arun(main())


@pytest.mark.parametrize("newline", [None, "", "\r\n"])
def test_text_newline_setting_applies(engine, arun, tmp_path, newline):
    p = tmp_path / "f"
    p.write_bytes(b"a\r\nb\nc\r")

    async def main():
        with open(p, newline=newline, encoding="ascii") as f:
            af = corvane.wrap_file(f) if newline is None else corvane.wrap_file(
                f, newline=newline)
            lines = [line async for line in af]
            await af.detach()
            return lines

    with open(p, newline=newline, encoding="ascii") as ref:
        assert arun(main()) == ref.readlines()


def test_pipe_read_waits_without_holding_the_loop(engine, arun):
    """A read of an empty pipe waits while another task writes the line it
    gets. Were the loop held by the read, only the fallback writer (a
    thread, after a long delay) would end the wait, with another line."""
    r, w = os.pipe()
    fallback = threading.Timer(20, lambda: os.write(w, b"loop was held\n"))

    async def main():
        with open(r, "rb") as fr, open(w, "wb", closefd=False) as fw:
            ar, aw = corvane.wrap_file(fr), corvane.wrap_file(fw)
            reader = asyncio.ensure_future(ar.readline())
            await asyncio.sleep(0)  # the read starts waiting
            fallback.start()
            await aw.write(b"from another task\n")
            await aw.flush()
            line = await reader
            await aw.close()
            await ar.close()
            return line

    try:
        assert arun(main()) == b"from another task\n"
    finally:
        fallback.cancel()
        fallback.join()
        os.close(w)


class Gate(io.RawIOBase):
    """A file whose reads wait for `release`; records the order of calls."""

    def __init__(self):
        self.log = []
        self.release = threading.Event()
        self.written = threading.Event()

    def readable(self):
        return True

    def writable(self):
        return True

    def readinto(self, b):
        self.log.append("read starts")
        self.release.wait(30)
        self.log.append("read ends")
        b[:1] = b"r"
        return 1

    def write(self, b):
        self.log.append("write")
        self.written.set()
        return len(b)


def test_call_of_a_cancelled_caller_keeps_the_object(arun):
    """The worker still runs a cancelled caller's read: the next call waits
    for it instead of using the object at the same time."""
    async def main():
        gate = Gate()
        af = corvane.wrap_file(gate)
        read = asyncio.ensure_future(af.read(1))
        while "read starts" not in gate.log:
            await asyncio.sleep(0.001)  # the worker thread starts the read
        read.cancel()
        with pytest.raises(asyncio.CancelledError):
            await read
        write = asyncio.ensure_future(af.write(b"w"))
        # The write must not start while the read runs (a generous wait:
        # a wrong implementation would have started it long before).
        started = await asyncio.to_thread(gate.written.wait, 0.5)
        gate.release.set()
        await write
        await af.close()
        return started, gate.log

    assert arun(main()) == (False, ["read starts", "read ends", "write"])


# -- which engine runs -------------------------------------------------------------

def test_backend_info_reports_the_engine_in_use(engine):
    info = corvane.get_backend_info()
    assert info == {
        "engine": ENGINES[engine],
        "io_uring_available": ENGINE == "io_uring",
        "description": _corvane.get_backend_info()["description"],
    }


def test_backend_info_where_the_kernel_refuses_io_uring():
    run = run_python("import corvane, json; print(json.dumps(corvane.get_backend_info()))",
                     noring=True)
    assert run.returncode == 0, run.stderr
    import json
    assert json.loads(run.stdout) == {
        "engine": "thread_pool", "io_uring_available": False,
        "description": "Thread pool - fallback mode (io_uring not available)"}


class Recorder(io.BytesIO):
    """Records the threads its methods run on."""

    def __init__(self, data):
        super().__init__(data)
        self.threads = set()

    def read(self, *args):
        self.threads.add(threading.get_ident())
        return super().read(*args)

    def write(self, data):
        self.threads.add(threading.get_ident())
        return super().write(data)

    def close(self):
        self.threads.add(threading.get_ident())
        super().close()


def test_object_methods_run_off_the_loop(arun):
    async def main():
        obj = Recorder(b"abc")
        async with corvane.wrap_file(obj) as af:
            assert await af.read(1) == b"a"
            await af.write(b"Z")
        return obj.threads, threading.get_ident()

    threads, loop_thread = arun(main())
    assert threads and loop_thread not in threads
