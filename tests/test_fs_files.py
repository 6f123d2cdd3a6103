"""The whole-file helpers against pathlib and shutil: read_bytes, read_text,
write_bytes, write_text and copyfile give the same results, raise the same
exceptions (naming the same files) and leave the same files behind, for small
files, large ones (read into the result off the loop) and special ones; new
files get 0o666 less the umask; the loop keeps running while a read waits
on a FIFO."""
import asyncio
import fcntl
import os
import pathlib
import shutil
import stat
import termios
import threading
import time

import pytest
from fs_oracle import BAD_NAME, KINDS, aoutcome, join, make_tree, outcome, snapshot
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _corvane
import corvane._files as cf


@pytest.fixture
def twins(tmp_path):
    return make_tree(tmp_path / "a"), make_tree(tmp_path / "b")


# Sizes around the point where the result is allocated on the loop first.
SIZES = [0, 1, 4096, 256 * 1024, 256 * 1024 + 1, 3 * 1024 * 1024 + 17]


@pytest.mark.parametrize("size", SIZES)
def test_read_bytes_of_every_size(tmp_path, engine, arun, size):
    data = os.urandom(size)
    (tmp_path / "f").write_bytes(data)
    assert arun(cf.read_bytes(tmp_path / "f")) == data


@pytest.mark.parametrize("path", ["/proc/version", "/proc/filesystems", "/proc/self/cmdline"])
def test_read_bytes_of_files_that_report_no_size(engine, arun, path):
    """procfs files say st_size 0 and are still read to their end."""
    assert os.stat(path).st_size == 0
    assert arun(cf.read_bytes(path)) == pathlib.Path(path).read_bytes()


def test_read_bytes_sees_what_was_appended_after_a_read(tmp_path, engine, arun):
    """Each call reads the file as it is then (no size is remembered)."""
    path = tmp_path / "grows"
    path.write_bytes(b"a" * 5000)

    async def run():
        first = await cf.read_bytes(path)
        with open(path, "ab") as f:
            f.write(b"b" * 70_000)
        return first, await cf.read_bytes(path)
    assert arun(run()) == (b"a" * 5000, b"a" * 5000 + b"b" * 70_000)


async def until_settled():
    """Waits for work a cancelled call left running (nothing awaits it: the
    module drops its result), so the leftover check judges a quiet loop."""
    while _corvane.debug_batcher_outstanding():
        await asyncio.sleep(0.01)


@pytest.mark.parametrize("stage", ["open", "transfer"])
def test_cancelled_read_bytes_leaves_nothing_behind(stage, fifo, engine, arun):
    """Cancelled while its open waits for a writer of a FIFO, or while its
    transfer waits for the writer's data: the FIFO holds the work there as
    long as the test likes. Once the writer goes, the work ends without its
    task and lets go of its descriptors (the leftover check fails the test
    on a descriptor or operation left over); the next call works."""
    async def run():
        holder = None
        if stage == "transfer":
            holder = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
            os.write(holder, b"x")
        task = asyncio.ensure_future(cf.read_bytes(fifo))
        await asyncio.sleep(0)  # the open is on its way
        if stage == "transfer":
            # The reader has taken the byte: it waits for more.
            while int.from_bytes(fcntl.ioctl(holder, termios.FIONREAD, b"\0" * 4), "little"):
                await asyncio.sleep(0.01)
        assert not task.done()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        if holder is None:
            # A writer that comes once the open is under way (whenever that
            # is), and goes at once: the open finishes, the transfer ends.
            release = threading.Thread(target=pathlib.Path(fifo).write_bytes, args=(b"",))
            release.start()
        else:
            os.close(holder)  # the transfer finds the end
        await until_settled()
        if holder is None:
            release.join()
        writer = threading.Thread(target=pathlib.Path(fifo).write_bytes, args=(b"next",))
        writer.start()
        try:
            return await cf.read_bytes(fifo)
        finally:
            writer.join()
    assert arun(run()) == b"next"


def test_cancelled_large_read_bytes_leaves_nothing_behind(tmp_path, engine, arun):
    """A regular file's transfer cannot be held in flight: whether the cancel
    lands before it ends or not, the descriptor is closed once it is done,
    and nothing is left over."""
    data = os.urandom(48 * 1024 * 1024)
    (tmp_path / "big").write_bytes(data)

    async def run():
        for _ in range(3):
            task = asyncio.ensure_future(cf.read_bytes(tmp_path / "big"))
            await asyncio.sleep(0)
            task.cancel()
            try:
                assert await task == data
            except asyncio.CancelledError:
                pass
        result = await cf.read_bytes(tmp_path / "big")
        await until_settled()
        return result
    assert arun(run(), timeout=60) == data


READ_TARGETS = ["f", "d", "missing", "ln", "dangle", "loop1", "f/x", "sp ace", BAD_NAME, "d/",
                ""]


def open_read_bytes(path):
    """pathlib's read_bytes, on any path the built-in open takes."""
    with open(path, "rb") as f:
        return f.read()


def open_read_text(path, encoding=None, errors=None, newline=None):
    with open(path, encoding=encoding, errors=errors, newline=newline) as f:
        return f.read()


def open_write_bytes(path, data):
    view = memoryview(data)
    with open(path, "wb") as f:
        return f.write(view)


@pytest.mark.parametrize("name", READ_TARGETS, ids=repr)
def test_reads_match_open(twins, engine, arun, name):
    a, _ = twins
    for kind in KINDS:
        path = join(a, name, kind)
        assert arun(aoutcome(lambda: cf.read_bytes(path))) == outcome(
            lambda: open_read_bytes(path)), kind
        assert arun(aoutcome(lambda: cf.read_text(path))) == outcome(
            lambda: open_read_text(path)), kind


TEXTS = ["", "plain", "lines\nand\r\nmore\rend", "é ü 漢字 \U0001F600", "\ud800 lone"]
CODECS = [(None, None), ("utf-8", None), ("ascii", None), ("ascii", "replace"),
          ("utf-16", None), ("latin-1", "strict"), ("bogus-codec", None),
          ("utf-8", "bogus-handler"), ("utf-8", "surrogateescape")]


@pytest.mark.parametrize("encoding,errors", CODECS)
@pytest.mark.parametrize("text", TEXTS, ids=repr)
def test_write_then_read_text_match_pathlib(tmp_path, arun, text, encoding, errors):
    ours, theirs = tmp_path / "ours.txt", tmp_path / "theirs.txt"
    expected = outcome(lambda: theirs.write_text(text, encoding, errors))
    assert arun(aoutcome(lambda: cf.write_text(ours, text, encoding, errors))) == expected
    assert ours.exists() == theirs.exists()
    if theirs.exists():
        assert ours.read_bytes() == theirs.read_bytes()
        assert arun(aoutcome(lambda: cf.read_text(ours, encoding, errors))) == outcome(
            lambda: theirs.read_text(encoding, errors))


@pytest.mark.parametrize("newline", [None, "", "\n", "\r", "\r\n", "bogus"])
def test_newline_translation_matches_open(tmp_path, arun, newline):
    text = "a\nb\r\nc\rd"
    ours, theirs = tmp_path / "ours", tmp_path / "theirs"

    def write_theirs():
        with open(theirs, "w", encoding="utf-8", newline=newline) as f:
            return f.write(text)
    expected = outcome(write_theirs)
    assert arun(aoutcome(lambda: cf.write_text(ours, text, "utf-8", None, newline))) == expected
    assert ours.read_bytes() == theirs.read_bytes()

    def read_theirs():
        with open(theirs, encoding="utf-8", newline=newline) as f:
            return f.read()
    assert arun(aoutcome(lambda: cf.read_text(ours, "utf-8", None, newline))) == outcome(
        read_theirs)


WRITE_TARGETS = ["new", "f", "d", "missing/new", "ln", "dangle", "f/x", BAD_NAME, "d/"]
PAYLOADS = {"bytes": b"payload", "empty": b"", "bytearray": bytearray(b"ba"),
            "memoryview": memoryview(b"0123456789")[2:8], "array": __import__("array").array("i", [1, 2]),
            "str": "not bytes", "int": 5,
            "strided": memoryview(b"0123456789")[::2]}


@pytest.mark.parametrize("payload", PAYLOADS)
@pytest.mark.parametrize("name", WRITE_TARGETS, ids=repr)
@pytest.mark.parametrize("kind", KINDS)
def test_write_bytes_matches_open(twins, engine, arun, name, payload, kind):
    a, b = twins
    data = PAYLOADS[payload]
    expected = outcome(lambda: open_write_bytes(join(a, name, kind), data), roots=[a])
    got = arun(aoutcome(lambda: cf.write_bytes(join(b, name, kind), data), roots=[b]))
    assert got == expected
    assert snapshot(b) == snapshot(a)


@pytest.mark.parametrize("data", [42, b"bytes"], ids=["int", "bytes"])
def test_write_text_refuses_what_is_not_str(tmp_path, arun, data):
    expected = outcome(lambda: (tmp_path / "theirs").write_text(data))
    assert arun(aoutcome(lambda: cf.write_text(tmp_path / "ours", data))) == expected
    assert not (tmp_path / "ours").exists()


def test_new_files_get_0o666_less_the_umask(tmp_path, arun):
    old = os.umask(0o027)
    try:
        arun(cf.write_bytes(tmp_path / "w", b"x"))
        arun(cf.write_text(tmp_path / "t", "x"))
        arun(cf.copyfile(tmp_path / "w", tmp_path / "c"))
    finally:
        os.umask(old)
    for name in ("w", "t", "c"):
        assert stat.S_IMODE(os.stat(tmp_path / name).st_mode) == 0o640


def _file_descriptors():
    """The open descriptors other than a loop's ring and wake-up eventfd
    (kept by the module while the loop lives; the leftover check covers them)."""
    found = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except FileNotFoundError:
            continue  # the listing's own descriptor
        if target not in ("anon_inode:[io_uring]", "anon_inode:[eventfd]"):
            found.add((fd, target))
    return found


def test_descriptors_are_close_on_exec_and_closed(tmp_path, arun):
    """No descriptor outlives a helper; a child started meanwhile inherits none."""
    (tmp_path / "f").write_bytes(b"x" * 500_000)
    before = _file_descriptors()

    async def run():
        await asyncio.gather(cf.read_bytes(tmp_path / "f"), cf.write_bytes(tmp_path / "g", b"y"),
                             cf.copyfile(tmp_path / "f", tmp_path / "h"))
    arun(run())
    assert _file_descriptors() == before


# --- copyfile ------------------------------------------------------------------

COPY_CASES = [("f", "new"), ("f", "sp ace"), ("f", "f"), ("f", "ln"), ("ln", "f"),
              ("missing", "new"), ("f", "missing/new"), ("d", "new"), ("f", "d"),
              ("fifo", "new"), ("f", "fifo"), ("f", "nodir/"), ("f", "d/"), ("dangle", "new"),
              ("f", "dangle"), (BAD_NAME, "new"), ("f", "f/x"), ("loop1", "new")]


@pytest.mark.parametrize("follow", [True, False])
@pytest.mark.parametrize("kind", ["str", "pathlike"])
@pytest.mark.parametrize("src,dst", COPY_CASES, ids=[f"{s!r}-{d!r}" for s, d in COPY_CASES])
def test_copyfile_matches_shutil(twins, engine, arun, src, dst, kind, follow):
    a, b = twins

    def expected_call():
        return shutil.copyfile(join(a, src, kind), join(a, dst, kind), follow_symlinks=follow)

    expected = outcome(expected_call, roots=[a])
    got = arun(aoutcome(lambda: cf.copyfile(join(b, src, kind), join(b, dst, kind),
                                            follow_symlinks=follow), roots=[b]))
    assert got == expected
    assert snapshot(b) == snapshot(a)


def test_copyfile_of_a_large_file(tmp_path, arun):
    data = os.urandom(9 * 1024 * 1024 + 3)
    (tmp_path / "src").write_bytes(data)
    assert arun(cf.copyfile(str(tmp_path / "src"), str(tmp_path / "dst"))) == str(tmp_path / "dst")
    assert (tmp_path / "dst").read_bytes() == data


def test_copyfile_takes_directory_entries(tmp_path, arun):
    import corvane.os as cos

    (tmp_path / "src").write_bytes(b"entry")

    async def run():
        async for e in cos.scandir(tmp_path):
            if e.name == "src":
                await cf.copyfile(e, tmp_path / "dst")
                with pytest.raises(shutil.SameFileError):
                    await cf.copyfile(e, tmp_path / "src")
    arun(run())
    assert (tmp_path / "dst").read_bytes() == b"entry"


@settings(max_examples=30, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.binary(max_size=70_000), text=st.text(max_size=200))
def test_round_trips_match_pathlib(tmp_path, loop_kind, data, text):
    from conftest import run_with

    async def run():
        await cf.write_bytes(tmp_path / "b", data)
        await cf.copyfile(tmp_path / "b", tmp_path / "c")
        await cf.write_text(tmp_path / "t", text, "utf-8", "surrogatepass")
        return (await cf.read_bytes(tmp_path / "c"),
                await cf.read_text(tmp_path / "t", "utf-8", "surrogatepass"))
    got = run_with(loop_kind, run())
    (tmp_path / "pt").write_text(text, "utf-8", "surrogatepass")
    assert got == (data, (tmp_path / "pt").read_text("utf-8", "surrogatepass"))
    assert (tmp_path / "t").read_bytes() == (tmp_path / "pt").read_bytes()


# --- the loop keeps running while a read waits -------------------------------

async def turns_while_pending(future, seconds=0.05):
    """Loop turns counted for `seconds` while `future` stays pending."""
    turns = 0
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        await asyncio.sleep(0)
        turns += 1
    assert not future.done()
    return turns


@pytest.mark.parametrize("helper", ["read_bytes", "read_text", "copyfile"])
def test_loop_runs_while_a_fifo_has_no_writer(tmp_path, engine, arun, helper):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    writer = threading.Thread(target=lambda: fifo.write_bytes(b"through the pipe"))

    async def run():
        if helper == "copyfile":
            # shutil refuses named pipes: go through the native copy directly.
            import _corvane
            pending = asyncio.ensure_future(_corvane.fs_copy_file(
                os.fsencode(fifo), os.fsencode(tmp_path / "out"), str(fifo), "out"))
        else:
            pending = asyncio.ensure_future(getattr(cf, helper)(fifo))
        turns = await turns_while_pending(pending)
        writer.start()  # its open waits for the worker's, then the data flows
        return turns, await pending

    try:
        turns, result = arun(run())
    finally:
        if writer.ident is None:
            # The run failed before the writer started: a worker may still
            # wait in its open for one.
            try:
                os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass
        else:
            writer.join(10)
    assert turns > 100
    if helper == "copyfile":
        assert (tmp_path / "out").read_bytes() == b"through the pipe"
    else:
        assert result in (b"through the pipe", "through the pipe")
