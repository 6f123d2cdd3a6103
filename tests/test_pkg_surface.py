"""The rest of the built-in file's surface against the built-in open: peek,
read1, readinto1, the raw and buffer attributes, detach, reconfigure and
open's opener. Each script runs on a built-in file and on a corvane file
over twin files; every result, position, exception (type and message) and
the final contents must match."""
import asyncio
import contextlib
import gc
import io
import os
import threading
import warnings

import pytest
from conftest import run_with

import corvane

DATA = ("héllo\nwörld\r\n" * 800).encode("utf-8")

# (mode, buffering, calls). A call is (target, method, *args); target "f"
# is the file, "buffer"/"raw" its attribute of that name.
BINARY_SCRIPTS = {
    "peek-read1": ("rb", -1, [
        ("f", "peek"), ("f", "tell"), ("f", "read1", 5), ("f", "peek", 3), ("f", "read1"),
        ("f", "read1", 0), ("f", "read1", -7), ("f", "readinto1", 20), ("f", "seek", -3, 2),
        ("f", "read1", 100), ("f", "peek"), ("f", "read1"), ("f", "readinto1", 4)]),
    "small-buffer": ("rb", 7, [
        ("f", "read", 3), ("f", "peek"), ("f", "readinto1", 10), ("f", "readinto1", 3),
        ("f", "readinto1", 2), ("f", "read1", 50), ("f", "tell")]),
    "random": ("rb+", 16, [
        ("f", "read", 3), ("f", "write", b"XY"), ("f", "peek"), ("f", "tell"),
        ("f", "write", b"Z" * 5), ("f", "read1", 4), ("f", "readinto1", 40), ("f", "tell"),
        ("f", "write", b"end"), ("f", "peek"), ("f", "flush"), ("f", "seek", 0),
        ("f", "read1", 30)]),
    "writer": ("wb", -1, [
        ("f", "write", b"abc"), ("f", "read1"), ("f", "readinto1", 3),
        ("f", "readinto1", b"ro"), ("f", "read1", "x"), ("f", "tell")]),
    "arguments": ("rb", -1, [
        ("f", "read1", "x"), ("f", "read1", None), ("f", "read1", 1 << 63),
        ("f", "peek", None), ("f", "peek", 1 << 63), ("f", "readinto1", b"ro"),
        ("f", "read1", 2)]),
    "raw": ("rb", 64, [
        ("f", "read", 5), ("raw", "tell"), ("raw", "read", 10), ("f", "read", 70),
        ("raw", "tell"), ("f", "tell"), ("raw", "seek", 3), ("f", "seek", 0, 1),
        ("f", "read", 4)]),
    "raw-writes": ("wb+", -1, [
        ("f", "write", b"buffered"), ("raw", "write", b"RAW"), ("f", "flush"),
        ("f", "seek", 0), ("f", "read"), ("raw", "seek", 0), ("raw", "read")]),
    "closed": ("rb", -1, [
        ("f", "read", 1), ("f", "close"), ("f", "peek"), ("f", "read1"),
        ("f", "readinto1", 3), ("raw", "tell"), ("f", "closed")]),
    "detach-reader": ("rb", 64, [
        ("f", "read", 10), ("f", "detach"), ("raw", "tell"), ("f", "read"), ("f", "peek"),
        ("f", "tell"), ("f", "closed"), ("f", "name"), ("f", "fileno"), ("f", "detach"),
        ("f", "raw"), ("f", "close")]),
    "detach-writer": ("wb", -1, [
        ("f", "write", b"pending"), ("f", "detach"), ("raw", "tell"),
        ("raw", "write", b"+raw"), ("f", "write", b"x"), ("f", "flush"), ("raw", "close")]),
    "detach-closed": ("wb", -1, [("f", "close"), ("f", "detach")]),
}

TEXT_SCRIPTS = {
    "buffer-after-text": ("r", {}, [
        ("f", "readline"), ("buffer", "tell"), ("buffer", "read", 5), ("f", "read", 3),
        ("buffer", "read1", 10), ("buffer", "peek"), ("f", "readline"), ("f", "tell")]),
    "buffer-writes": ("w+", {}, [
        ("f", "write", "text"), ("buffer", "write", b"BYTES"), ("f", "write", "more"),
        ("buffer", "tell"), ("f", "seek", 0), ("f", "read"), ("buffer", "raw"),
        ("f", "seek", 0), ("buffer", "read1", 3)]),
    "reconfigure-before-read": ("r", {"encoding": "utf-8"}, [
        ("f", "reconfigure", {"encoding": "latin-1"}), ("f", "encoding"), ("f", "errors"),
        ("f", "read", 8), ("f", "reconfigure", {"encoding": "utf-8"}),
        ("f", "reconfigure", {"newline": ""}), ("f", "reconfigure", {"errors": "strict"}),
        ("f", "reconfigure", {"line_buffering": True}), ("f", "line_buffering"),
        ("f", "seek", 0), ("f", "reconfigure", {"newline": ""}), ("f", "readline"),
        ("f", "readline"), ("f", "newlines")]),
    "reconfigure-errors": ("r", {"encoding": "ascii"}, [
        ("f", "reconfigure", {"errors": "replace"}), ("f", "encoding"), ("f", "errors"),
        ("f", "read", 5), ("f", "seek", 0), ("f", "reconfigure", {"encoding": "utf-8"}),
        ("f", "errors"), ("f", "reconfigure", {"newline": "x"}),
        ("f", "reconfigure", {"encoding": "rot13"}), ("f", "reconfigure", {"encoding": 5}),
        ("f", "encoding"), ("f", "read", 5)]),
    "reconfigure-writing": ("w", {"encoding": "utf-8"}, [
        ("f", "write", "a\nb"), ("f", "reconfigure", {"encoding": "utf-16"}),
        ("f", "write", "c\n"), ("f", "reconfigure", {"newline": "\r\n", "write_through": True}),
        ("f", "write_through"), ("f", "write", "d\ne"), ("buffer", "tell"),
        ("f", "reconfigure", {"line_buffering": True}), ("f", "write", "f\n"),
        ("buffer", "tell"), ("f", "reconfigure", {"encoding": "locale"}), ("f", "encoding")]),
    "reconfigure-utf16-start": ("w+", {"encoding": "latin-1"}, [
        ("f", "reconfigure", {"encoding": "utf-16"}), ("f", "write", "x"), ("f", "seek", 0),
        ("f", "read")]),
    "detach-text": ("r+", {"encoding": "utf-8"}, [
        ("f", "readline"), ("f", "write", "tail"), ("f", "detach"), ("buffer", "tell"),
        ("f", "buffer"), ("f", "read"), ("f", "readline"), ("f", "closed"), ("f", "name"),
        ("f", "encoding"), ("f", "newlines"), ("f", "detach"), ("f", "reconfigure", {}),
        ("f", "write", "x"), ("f", "close")]),
    "reconfigure-closed": ("r", {}, [
        ("f", "read", 2), ("f", "close"), ("f", "reconfigure", {"newline": ""}),
        ("f", "reconfigure", {"line_buffering": True})]),
    "reconfigure-closed-unread": ("r", {}, [
        ("f", "close"), ("f", "reconfigure", {"newline": ""})]),
    "detach-buffer-under-text": ("r", {}, [
        ("f", "readline"), ("buffer", "detach"), ("raw", "tell"), ("f", "read"),
        ("f", "closed"), ("f", "name"), ("f", "close")]),
}


def _builtin_call(f, kept, target, name, *args):
    obj = kept.get(target) if target != "f" else f
    if target != "f" and obj is None:
        obj = getattr(f, target)
    if name in ("raw", "buffer"):
        return type(getattr(obj, name)).__name__
    if name == "reconfigure":
        return obj.reconfigure(**args[0])
    if name == "readinto1" and isinstance(args[0], int):
        buf = bytearray(args[0])
        return obj.readinto1(buf), bytes(buf)
    attr = getattr(obj, name)
    if not callable(attr):
        return attr
    result = attr(*args)
    if name == "detach":
        kept["raw" if isinstance(result, io.RawIOBase) else "buffer"] = result
        return type(result).__name__
    return result


async def _corvane_call(f, kept, target, name, *args):
    obj = kept.get(target) if target != "f" else f
    if target != "f" and obj is None:
        obj = getattr(f, target)
    if name in ("raw", "buffer"):
        return _builtin_name(getattr(obj, name))
    if name == "reconfigure":
        return await obj.reconfigure(**args[0])
    if name == "readinto1" and isinstance(args[0], int):
        buf = bytearray(args[0])
        return await obj.readinto1(buf), bytes(buf)
    attr = getattr(obj, name)
    if not callable(attr):
        return attr
    result = attr(*args)
    if asyncio.iscoroutine(result):
        result = await result
    if name == "detach":
        kept["raw" if isinstance(result, corvane.AsyncFileIO) else "buffer"] = result
        return _builtin_name(result)
    return result


def _builtin_name(obj):
    """The built-in class name matching a corvane file object's."""
    if obj is None:
        return "NoneType"
    for ours, theirs in ((corvane.AsyncFileIO, "FileIO"),
                         (corvane.AsyncBufferedRandom, "BufferedRandom"),
                         (corvane.AsyncBufferedReader, "BufferedReader"),
                         (corvane.AsyncBufferedWriter, "BufferedWriter")):
        if isinstance(obj, ours):
            return theirs
    return type(obj).__name__


def _outcome(fn):
    try:
        return ("ok", fn())
    except Exception as exc:
        return ("raise", type(exc), str(exc))


async def _async_outcome(fn):
    try:
        return ("ok", await fn())
    except Exception as exc:
        return ("raise", type(exc), str(exc))


def _compare(loop_kind, tmp_path, mode, kwargs, calls):
    path_a, path_b = tmp_path / "builtin", tmp_path / "corvane"
    for p in (path_a, path_b):
        p.write_bytes(DATA)

    async def body():
        builtin = open(path_a, mode, **kwargs)
        ours = await corvane.open(path_b, mode, **kwargs)
        kept_a, kept_b, log = {}, {}, []
        try:
            for call in calls:
                expected = _outcome(lambda: _builtin_call(builtin, kept_a, *call))
                got = await _async_outcome(lambda: _corvane_call(ours, kept_b, *call))
                log.append((call, expected))
                assert got == expected, f"{call}: {got!r} != {expected!r}\n{log}"
        finally:
            # A detached file refuses close; what it gave away closes.
            for f in (kept_a.get("raw"), kept_a.get("buffer"), builtin):
                if f is not None:
                    with contextlib.suppress(ValueError):
                        f.close()
            for f in (kept_b.get("raw"), kept_b.get("buffer"), ours):
                if f is not None:
                    with contextlib.suppress(ValueError):
                        await f.close()

    run_with(loop_kind, body())
    assert path_b.read_bytes() == path_a.read_bytes()


@pytest.mark.parametrize("script", sorted(BINARY_SCRIPTS))
def test_binary_surface_matches_builtin(engine, loop_kind, tmp_path, script):
    mode, buffering, calls = BINARY_SCRIPTS[script]
    _compare(loop_kind, tmp_path, mode, {"buffering": buffering}, calls)


@pytest.mark.parametrize("script", sorted(TEXT_SCRIPTS))
def test_text_surface_matches_builtin(engine, loop_kind, tmp_path, script):
    mode, kwargs, calls = TEXT_SCRIPTS[script]
    _compare(loop_kind, tmp_path, mode, {"encoding": "utf-8", **kwargs}, calls)


def test_unbuffered_and_writer_lack_what_the_builtin_lacks(engine, loop_kind, tmp_path):
    path = tmp_path / "f"
    path.write_bytes(b"x")

    async def body():
        for mode, buffering in (("rb", 0), ("wb", -1), ("r", -1)):
            with open(path, mode, buffering=buffering) as a:
                async with corvane.open(path, mode, buffering=buffering) as b:
                    for name in ("peek", "read1", "readinto1", "detach", "raw", "buffer"):
                        assert hasattr(b, name) == hasattr(a, name), (mode, buffering, name)

    run_with(loop_kind, body())


def _flags_seen(opener_calls):
    def opener(path, flags):
        opener_calls.append((os.fspath(path), flags))
        return os.open(path, flags, 0o666)
    return opener


@pytest.mark.parametrize("mode", ["r", "rb", "w", "ab+", "x", "rb+"])
def test_opener_gets_builtin_flags(engine, loop_kind, tmp_path, mode):
    seen_a, seen_b = [], []
    path_a, path_b = tmp_path / "a", tmp_path / "b"
    if "x" not in mode:
        path_a.write_bytes(b"abc")
        path_b.write_bytes(b"abc")

    async def body():
        with open(path_a, mode, opener=_flags_seen(seen_a)) as a:
            async with corvane.open(path_b, mode, opener=_flags_seen(seen_b)) as b:
                assert b.mode == a.mode
                assert await b.tell() == a.tell()
                if b.readable():
                    assert await b.read() == a.read()

    run_with(loop_kind, body())
    assert [f for _, f in seen_b] == [f for _, f in seen_a]
    assert seen_b[0][0] == str(path_b)


def test_opener_with_dir_fd(engine, loop_kind, tmp_path):
    (tmp_path / "inside").write_text("found", encoding="utf-8")
    dir_fd = os.open(tmp_path, os.O_RDONLY)

    async def body():
        def opener(name, flags):
            return os.open(name, flags, dir_fd=dir_fd)
        async with corvane.open("inside", encoding="utf-8", opener=opener) as f:
            return await f.read()

    try:
        assert run_with(loop_kind, body()) == "found"
    finally:
        os.close(dir_fd)


@pytest.mark.parametrize("returned", [-1, -5, "3", None, "raises", "directory"])
def test_opener_failures_match_builtin(engine, loop_kind, tmp_path, returned):
    target = tmp_path / "f"
    target.write_bytes(b"")

    def opener(name, flags):
        if returned == "raises":
            raise PermissionError(13, "refused", name)
        if returned == "directory":
            return os.open(tmp_path, os.O_RDONLY)
        return returned

    with pytest.raises(Exception) as expected:
        open(target, "rb", opener=opener)

    async def body():
        with pytest.raises(expected.type) as got:
            await corvane.open(target, "rb", opener=opener)
        assert str(got.value) == str(expected.value)

    run_with(loop_kind, body())


def test_opener_cancelled_closes_its_descriptor(engine, loop_kind, tmp_path):
    """The opener is held on its worker until the caller was cancelled; the
    descriptor it then returns is closed, not leaked (the leftover check
    counts descriptors)."""
    release = threading.Event()
    entered = threading.Event()
    target = tmp_path / "f"
    target.write_bytes(b"x")

    def opener(name, flags):
        entered.set()
        release.wait(30)
        return os.open(name, flags)

    async def body():
        task = asyncio.ensure_future(corvane.open(target, "rb", opener=opener))
        await asyncio.to_thread(entered.wait, 30)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        release.set()

    try:
        run_with(loop_kind, body())
    finally:
        release.set()


def test_buffer_call_waits_for_text_call(engine, loop_kind):
    """A call on f.buffer made while a call on f is in flight (held on an
    empty pipe) runs after it, as two calls on f would: it does not take the
    bytes the text read is waiting for."""
    r, w = os.pipe()

    async def body():
        f = await corvane.open(r, "r", encoding="utf-8")
        try:
            text = asyncio.ensure_future(f.read(5))
            await asyncio.sleep(0)
            raw = asyncio.ensure_future(f.buffer.read1(100))
            await asyncio.sleep(0)
            os.write(w, b"abcdefgh\n")
            assert await text == "abcde"
            assert not raw.done()
            os.write(w, b"XYZ")
            assert await raw == b"XYZ"
            assert await f.read(4) == "fgh\n"
        finally:
            await f.close()

    try:
        run_with(loop_kind, body())
    finally:
        os.close(w)


@pytest.mark.parametrize("layers", ["text", "buffer-under-text", "buffered"])
def test_dropping_a_detached_file_leaves_the_detached_part_open(engine, loop_kind, tmp_path,
                                                                 layers):
    """What detach handed over is the caller's: dropping the object it came
    from (unclosed, so its finalizer runs) must not close it."""
    path = tmp_path / "f"
    path.write_bytes(b"abcdef")

    async def body():
        if layers == "buffered":
            f = await corvane.open(path, "rb")
            part = await f.detach()
        else:
            f = await corvane.open(path, encoding="utf-8")
            part = await (f.detach() if layers == "text" else f.buffer.detach())
        with warnings.catch_warnings():
            warnings.simplefilter("error", ResourceWarning)
            del f
            gc.collect()
        try:
            assert await part.read() == b"abcdef"
        finally:
            await part.close()

    run_with(loop_kind, body())
