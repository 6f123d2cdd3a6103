"""AsyncFile operations: opening modes, byte-range reservation, positional
I/O, seek/truncate bookkeeping, the closed state, adopted descriptors and
errors reported by the kernel. Every test runs on both engines."""
import array
import asyncio
import errno
import gc
import os

import pytest

import _corvane as c

DIGITS = b"0123456789"
CLOSED = "I/O operation on closed file."


# ---------------------------------------------------------------- helpers

@pytest.fixture
def make_file(tmp_path):
    """make_file(content, name) -> path of a new file holding `content`."""
    def make(content=DIGITS, name="f.bin"):
        p = tmp_path / name
        p.write_bytes(content)
        return p
    return make


@pytest.fixture
def ten(make_file):
    """A 10-byte file holding b"0123456789"."""
    return make_file()


def points_to(fd, path):
    """True when descriptor number `fd` of this process refers to `path`."""
    try:
        return os.readlink(f"/proc/self/fd/{fd}") == str(path)
    except OSError:
        return False


async def fails(fut, cls, *args):
    """Awaits a future that must fail with exactly `cls` (and `args` if given)."""
    assert isinstance(fut, asyncio.Future)
    with pytest.raises(cls) as info:
        await fut
    assert type(info.value) is cls
    if args:
        assert info.value.args == args
    return info.value


async def io_error(fut, err):
    """Awaits a future that must fail with the errno-mapped I/O error `err`."""
    with pytest.raises(OSError) as info:
        await fut
    assert info.value.errno == err
    assert info.value.strerror == "I/O operation failed"
    return info.value


# ---------------------------------------------------------------- modes

@pytest.mark.parametrize("mode", ["rb", "r", "br", "rrb"])
def test_read_only_modes_read_and_refuse_writes(arun, ten, mode):
    async def go():
        f = c.AsyncFile(str(ten), mode)
        assert await f.read(-1) == DIGITS
        err = await io_error(f.write(b"x"), errno.EBADF)
        assert type(err) is OSError
        await f.close()

    arun(go())
    assert ten.read_bytes() == DIGITS


def test_r_plus_reads_and_writes_in_place(arun, ten):
    async def go():
        f = c.AsyncFile(str(ten), "r+")
        assert await f.tell() == 0
        assert await f.write(b"AB") == 2
        assert await f.read(-1) == b"23456789"
        await f.close()

    arun(go())
    assert ten.read_bytes() == b"AB23456789"


@pytest.mark.parametrize("mode", ["w", "w+", "rw", "wa"])
def test_truncating_modes(arun, ten, mode):
    async def go():
        f = c.AsyncFile(str(ten), mode)
        assert ten.stat().st_size == 0
        assert await f.tell() == 0
        assert await f.read(-1) == b""
        assert await f.write(b"abc") == 3
        assert await f.tell() == 3
        await f.close()

    arun(go())
    assert ten.read_bytes() == b"abc"


@pytest.mark.parametrize("mode", ["a", "a+", "ra", "xa", "wa"])
def test_append_modes_refuse_write_at(arun, ten, mode):
    async def go():
        f = c.AsyncFile(str(ten), mode)
        with pytest.raises(ValueError, match="^write_at\\(\\) does not support append mode$"):
            f.write_at(0, b"zz")
        await f.close()

    arun(go())


@pytest.mark.parametrize("mode", ["a", "a+", "ra", "xa"])
def test_append_modes_start_at_end_and_write_there(arun, ten, mode):
    async def go():
        f = c.AsyncFile(str(ten), mode)
        assert await f.tell() == 10
        assert await f.write(b"XY") == 2
        assert await f.tell() == 12
        await f.close()

    arun(go())
    assert ten.read_bytes() == DIGITS + b"XY"


def test_append_write_goes_to_end_whatever_the_position(arun, make_file):
    p = make_file(b"hello")

    async def go():
        f = c.AsyncFile(str(p), "a+")
        assert await f.seek(0) == 0
        assert await f.write(b"abc") == 3
        assert await f.tell() == 8
        assert await f.read_at(0, -1) == b"helloabc"
        await f.close()

    arun(go())
    assert p.read_bytes() == b"helloabc"


@pytest.mark.parametrize("mode", ["x", "xb", "x+"])
def test_x_creates_new_file_and_refuses_existing(arun, tmp_path, ten, mode):
    new = tmp_path / "new.bin"

    async def go():
        f = c.AsyncFile(str(new), mode)
        assert await f.write(b"data") == 4
        await f.close()

    arun(go())
    assert new.read_bytes() == b"data"
    with pytest.raises(FileExistsError) as info:
        c.AsyncFile(str(ten), mode)
    assert info.value.errno == errno.EEXIST
    assert info.value.strerror == "Failed to open file"
    assert info.value.filename == str(ten)
    assert ten.read_bytes() == DIGITS


@pytest.mark.parametrize("umask", [0o022, 0o077, 0o000])
@pytest.mark.parametrize("mode", ["w", "a", "x", "xa", "w+"])
def test_new_files_get_0644_less_umask(tmp_path, mode, umask):
    p = tmp_path / "created.bin"
    old = os.umask(umask)
    try:
        c.AsyncFile(str(p), mode)._close_impl()
    finally:
        os.umask(old)
    assert p.stat().st_mode & 0o777 == 0o644 & ~umask


@pytest.mark.parametrize("mode, message", [
    ("", "Invalid mode: missing mode character"),
    ("b", "Invalid mode: missing mode character"),
    ("+", "Invalid mode: missing mode character"),
    ("t", "Invalid mode: missing mode character"),
    ("xw", "Invalid mode: cannot combine x and w"),
    ("wx", "Invalid mode: cannot combine x and w"),
    ("wxb+", "Invalid mode: cannot combine x and w"),
])
def test_invalid_modes(tmp_path, ten, mode, message):
    missing = tmp_path / "never.bin"
    with pytest.raises(ValueError) as info:
        c.AsyncFile(str(missing), mode)
    assert str(info.value) == message
    assert not missing.exists()

    fd = os.open(ten, os.O_RDWR)
    try:
        with pytest.raises(ValueError) as info:
            c.AsyncFile(fd, mode, owns_fd=True)
        assert str(info.value) == message
        os.fstat(fd)  # a rejected mode leaves the descriptor alone
    finally:
        os.close(fd)


@pytest.mark.parametrize("case, mode, cls, err", [
    ("missing", "r", FileNotFoundError, errno.ENOENT),
    ("missing", "r+", FileNotFoundError, errno.ENOENT),
    ("under_file", "r", FileNotFoundError, errno.ENOTDIR),
    ("under_file", "w", FileNotFoundError, errno.ENOTDIR),
    ("directory", "w", IsADirectoryError, errno.EISDIR),
])
def test_open_failures(tmp_path, ten, case, mode, cls, err):
    path = {
        "missing": tmp_path / "missing.bin",
        "under_file": ten / "child",
        "directory": tmp_path,
    }[case]
    with pytest.raises(OSError) as info:
        c.AsyncFile(str(path), mode)
    assert type(info.value) is cls
    assert info.value.args == (err, "Failed to open file")
    assert info.value.errno == err
    assert info.value.strerror == "Failed to open file"
    assert info.value.filename == str(path)
    assert not (tmp_path / "missing.bin").exists()


# ---------------------------------------------------------------- futures and results

def test_operations_return_futures_of_the_running_loop(arun, ten):
    async def go():
        loop = asyncio.get_running_loop()
        f = c.AsyncFile(str(ten), "r+")
        futs = [f.read(1), f.read_at(0, 1), f.write(b"x"), f.write_at(5, b"y"),
                f.seek(0), f.flush(), f.tell(), f.truncate(10),
                f.readinto(bytearray(1)), f.close()]
        for fut in futs:
            assert isinstance(fut, asyncio.Future)
            assert fut.get_loop() is loop
        return await asyncio.gather(*futs)

    res = arun(go())
    assert res == [b"0", b"0", 1, 1, 0, None, 0, None, 1, None]
    assert type(res[0]) is bytes and type(res[1]) is bytes


def test_flush_resolves_to_none_after_write(arun, tmp_path):
    p = tmp_path / "flushed.bin"

    async def go():
        f = c.AsyncFile(str(p), "w")
        await f.write(b"abc")
        assert await f.flush() is None
        await f.close()

    arun(go())
    assert p.read_bytes() == b"abc"


# ---------------------------------------------------------------- sequential reads

@pytest.mark.parametrize("size, expected", [
    (-1, DIGITS), (-5, DIGITS), (0, b""), (3, b"012"), (10, DIGITS), (100, DIGITS),
])
def test_read_sizes(arun, ten, size, expected):
    async def go():
        f = c.AsyncFile(str(ten))
        data = await f.read(size)
        assert type(data) is bytes
        assert data == expected
        assert await f.tell() == len(expected)
        await f.close()

    arun(go())


def test_read_to_end_then_empty(arun, ten):
    async def go():
        f = c.AsyncFile(str(ten))
        assert await f.read(-1) == DIGITS
        assert await f.tell() == 10
        assert await f.read(-1) == b""
        assert await f.read(5) == b""
        assert await f.tell() == 10
        await f.close()

    arun(go())


def test_reads_issued_together_reserve_consecutive_ranges(arun, make_file):
    p = make_file(b"abcdef")

    async def go():
        f = c.AsyncFile(str(p))
        first, second = f.read(4), f.read(4)
        assert await f.tell() == 6
        assert await second == b"ef"
        assert await first == b"abcd"
        await f.close()

    arun(go())


def test_ten_reads_resolve_in_issue_order(arun, data_file):
    content = data_file.read_bytes()

    async def go():
        f = c.AsyncFile(str(data_file))
        futs = [f.read(100) for _ in range(10)]
        pieces = await asyncio.gather(*futs)
        assert pieces == [content[i:i + 100] for i in range(0, 1000, 100)]
        assert await f.read(1) == b""
        await f.close()

    arun(go())


@pytest.mark.parametrize("offset, size, expected", [
    (0, -1, DIGITS), (2, 3, b"234"), (7, -1, b"789"), (8, 5, b"89"),
    (3, 0, b""), (10, 5, b""), (100, 5, b""), (100, -1, b""),
])
def test_read_at(arun, ten, offset, size, expected):
    async def go():
        f = c.AsyncFile(str(ten))
        await f.seek(1)
        data = await f.read_at(offset, size)
        assert type(data) is bytes
        assert data == expected
        assert await f.tell() == 1
        assert await f.read(2) == b"12"
        await f.close()

    arun(go())


def test_read_at_negative_offset_fails_through_future(arun, ten):
    async def go():
        f = c.AsyncFile(str(ten))
        await fails(f.read_at(-1, 5), ValueError, "negative offset not allowed")
        assert await f.tell() == 0
        await f.close()

    arun(go())


# ---------------------------------------------------------------- readinto

@pytest.mark.parametrize("make_buf", [
    lambda n: bytearray(n),
    lambda n: memoryview(bytearray(n)),
    lambda n: array.array("b", bytes(n)),
    lambda n: memoryview(bytearray(n + 4))[2:2 + n],
], ids=["bytearray", "memoryview", "array", "memoryview_slice"])
@pytest.mark.parametrize("n, count", [(4, 4), (10, 10), (25, 10), (0, 0)])
def test_readinto(arun, ten, make_buf, n, count):
    async def go():
        f = c.AsyncFile(str(ten))
        await f.seek(0)
        buf = make_buf(n)
        got = await f.readinto(buf)
        assert type(got) is int and got == count
        assert bytes(buf)[:count] == DIGITS[:count]
        assert bytes(buf)[count:] == bytes(n - count)
        assert await f.tell() == count
        await f.close()

    arun(go())


def test_readinto_advances_and_stops_at_end(arun, ten):
    async def go():
        f = c.AsyncFile(str(ten))
        a, b, d = bytearray(6), bytearray(6), bytearray(6)
        futs = [f.readinto(a), f.readinto(b), f.readinto(d)]
        assert await asyncio.gather(*futs) == [6, 4, 0]
        assert a == b"012345" and b[:4] == b"6789"
        assert await f.tell() == 10
        await f.close()

    arun(go())


@pytest.mark.parametrize("target", [b"immutable", "text", 42, memoryview(b"ro")],
                         ids=["bytes", "str", "int", "readonly_view"])
def test_readinto_requires_writable_buffer(arun, ten, target):
    async def go():
        f = c.AsyncFile(str(ten))
        await fails(f.readinto(target), ValueError, "readinto() requires a writable buffer")
        assert await f.read(2) == b"01"
        await f.close()

    arun(go())


# ---------------------------------------------------------------- writes

@pytest.mark.parametrize("make_data", [
    bytes, bytearray, memoryview, lambda b: array.array("B", b),
], ids=["bytes", "bytearray", "memoryview", "array"])
def test_write_accepts_buffers(arun, tmp_path, make_data):
    p = tmp_path / "out.bin"

    async def go():
        f = c.AsyncFile(str(p), "w")
        n = await f.write(make_data(b"payload"))
        assert type(n) is int and n == 7
        assert await f.tell() == 7
        await f.close()

    arun(go())
    assert p.read_bytes() == b"payload"


def test_empty_writes_change_nothing(arun, ten):
    async def go():
        f = c.AsyncFile(str(ten), "r+")
        await f.seek(4)
        assert await f.write(b"") == 0
        assert await f.write_at(20, b"") == 0
        assert await f.tell() == 4
        assert await f.read(-1) == b"456789"
        await f.close()

    arun(go())
    assert ten.read_bytes() == DIGITS


def test_writes_issued_together_land_in_consecutive_ranges(arun, tmp_path):
    p = tmp_path / "seq.bin"
    chunks = [bytes([65 + i]) * (i + 1) for i in range(12)]

    async def go():
        f = c.AsyncFile(str(p), "w+")
        futs = [f.write(chunk) for chunk in chunks]
        assert await f.tell() == sum(map(len, chunks))
        assert await asyncio.gather(*futs) == [len(ch) for ch in chunks]
        assert await f.read_at(0, -1) == b"".join(chunks)
        await f.close()

    arun(go())
    assert p.read_bytes() == b"".join(chunks)


def test_write_at_leaves_position_and_extends_size(arun, ten):
    async def go():
        f = c.AsyncFile(str(ten), "r+")
        await f.seek(2)
        assert await f.write_at(3, b"XY") == 2
        assert await f.tell() == 2
        assert await f.write_at(12, b"Z") == 1
        assert await f.tell() == 2
        assert await f.read(-1) == b"2XY56789\0\0Z"
        await f.close()

    arun(go())
    assert ten.read_bytes() == b"012XY56789\0\0Z"


def test_write_after_seek_past_end_leaves_hole(arun, ten):
    async def go():
        f = c.AsyncFile(str(ten), "r+")
        assert await f.seek(3, 2) == 13
        assert await f.read(5) == b""
        assert await f.write(b"E") == 1
        assert await f.tell() == 14
        await f.close()

    arun(go())
    assert ten.read_bytes() == DIGITS + b"\0\0\0E"


def test_write_at_negative_offset_raises(arun, ten):
    async def go():
        f = c.AsyncFile(str(ten), "r+")
        with pytest.raises(ValueError, match="^offset must be non-negative$"):
            f.write_at(-1, b"x")
        await f.close()

    arun(go())
    assert ten.read_bytes() == DIGITS


def test_write_at_refused_for_adopted_o_append_descriptor(arun, ten):
    fd = os.open(ten, os.O_RDWR | os.O_APPEND)

    async def go():
        f = c.AsyncFile(fd, "r+")
        with pytest.raises(ValueError, match="^write_at\\(\\) does not support append mode$"):
            f.write_at(0, b"zz")
        await f.close()

    try:
        arun(go())
    finally:
        os.close(fd)
    assert ten.read_bytes() == DIGITS


# ---------------------------------------------------------------- seek, tell, truncate

@pytest.mark.parametrize("offset, whence, expected", [
    (4, 0, 4), (0, 0, 0), (2, 1, 5), (-2, 1, 1), (-3, 1, 0),
    (-2, 2, 8), (0, 2, 10), (5, 2, 15), (-10, 2, 0),
])
def test_seek(arun, ten, offset, whence, expected):
    async def go():
        f = c.AsyncFile(str(ten))
        assert await f.seek(3) == 3
        assert await f.seek(offset, whence) == expected
        assert await f.tell() == expected
        assert await f.read(2) == DIGITS[expected:expected + 2]
        await f.close()

    arun(go())


@pytest.mark.parametrize("offset, whence, message", [
    (0, 3, "Invalid whence value"),
    (0, -1, "Invalid whence value"),
    (-1, 0, "negative seek position"),
    (-4, 1, "negative seek position"),
    (-20, 2, "negative seek position"),
])
def test_seek_failures_leave_position(arun, ten, offset, whence, message):
    async def go():
        f = c.AsyncFile(str(ten))
        await f.seek(3)
        err = await fails(f.seek(offset, whence), ValueError)
        assert str(err).startswith(message)
        assert await f.tell() == 3
        assert await f.read(1) == b"3"
        await f.close()

    arun(go())


@pytest.mark.parametrize("size, pos_before, pos_after, content", [
    (4, 8, 4, b"0123"),
    (6, 2, 2, b"012345"),
    (0, 10, 0, b""),
    (12, 5, 5, DIGITS + b"\0\0"),
])
def test_truncate(arun, ten, size, pos_before, pos_after, content):
    async def go():
        f = c.AsyncFile(str(ten), "r+")
        await f.seek(pos_before)
        assert await f.truncate(size) is None
        assert ten.stat().st_size == size
        assert await f.tell() == pos_after
        assert await f.read_at(0, -1) == content
        await f.close()

    arun(go())
    assert ten.read_bytes() == content


def test_truncate_negative_size(arun, ten):
    async def go():
        f = c.AsyncFile(str(ten), "r+")
        await fails(f.truncate(-1), ValueError, "negative size not allowed")
        await f.close()

    arun(go())
    assert ten.read_bytes() == DIGITS


# ---------------------------------------------------------------- closed files

CLOSED_OPS = {
    "read": lambda f: f.read(5),
    "read_all": lambda f: f.read(-1),
    "read_at": lambda f: f.read_at(0, 5),
    "write": lambda f: f.write(b"x"),
    "write_at": lambda f: f.write_at(0, b"x"),
    "readinto": lambda f: f.readinto(bytearray(3)),
}


@pytest.mark.parametrize("closer", ["close_impl", "close"])
@pytest.mark.parametrize("op", sorted(CLOSED_OPS))
def test_io_on_closed_file_fails(arun, ten, op, closer):
    async def go():
        f = c.AsyncFile(str(ten), "r+")
        if closer == "close":
            assert await f.close() is None
        else:
            assert f._close_impl() is None
        await fails(CLOSED_OPS[op](f), ValueError, CLOSED)

    arun(go())
    assert ten.read_bytes() == DIGITS


def test_closed_file_state(arun, ten):
    async def go():
        f = c.AsyncFile(str(ten), "r+")
        assert await f.read(3) == b"012"
        fd = f.fileno()
        assert points_to(fd, ten)
        f._close_impl()
        assert f.fileno() == -1
        assert not points_to(fd, ten)
        assert await f.tell() == 3
        assert await f.seek(1, 1) == 4
        err = await fails(f.flush(), OSError)
        assert "flush on closed file" in str(err)
        err = await fails(f.truncate(0), OSError)
        assert err.errno == errno.EBADF
        assert "truncate failed" in str(err)

    arun(go())
    assert ten.read_bytes() == DIGITS


@pytest.mark.parametrize("op", sorted(CLOSED_OPS))
def test_adopted_minus_one_is_closed(arun, op):
    async def go():
        f = c.AsyncFile(-1)
        assert f.fileno() == -1
        await fails(CLOSED_OPS[op](f), ValueError, CLOSED)
        assert await f.close() is None

    arun(go())


# ---------------------------------------------------------------- adopted descriptors

@pytest.mark.parametrize("how", ["close", "close_impl", "drop"])
@pytest.mark.parametrize("owns", [False, True])
def test_adopted_descriptor_ownership(arun, ten, owns, how):
    fd = os.open(ten, os.O_RDWR)

    async def go():
        f = c.AsyncFile(fd, "r+", owns_fd=owns)
        assert f.fileno() == fd
        assert await f.read(4) == b"0123"
        if how == "close":
            assert await f.close() is None
        elif how == "close_impl":
            f._close_impl()
        else:
            del f
            gc.collect()
            return
        assert f.fileno() == (-1 if owns else fd)

    try:
        arun(go())
        if owns:
            with pytest.raises(OSError) as info:
                os.fstat(fd)
            assert info.value.errno == errno.EBADF
        else:
            assert points_to(fd, ten)
            assert os.pread(fd, 3, 0) == b"012"
    finally:
        if not owns:
            os.close(fd)


def test_adopted_descriptor_not_closed_by_drop_after_close(ten):
    fd = os.open(ten, os.O_RDONLY)
    try:
        f = c.AsyncFile(fd, "r", owns_fd=False)
        assert f.close() is None
        del f
        gc.collect()
        assert os.pread(fd, 2, 0) == b"01"
    finally:
        os.close(fd)


@pytest.mark.parametrize("used", [False, True])
def test_dropping_last_reference_closes_descriptor(arun, ten, used):
    f = c.AsyncFile(str(ten), "r")

    async def use():
        return await f.read(2)  # noqa: F821 - deleted below, after its last use

    if used:
        assert arun(use()) == b"01"
    fd = f.fileno()
    assert points_to(fd, ten)
    del f
    gc.collect()
    assert not points_to(fd, ten)


@pytest.mark.parametrize("mode, position", [("a", 10), ("ab+", 10), ("r+", 0), ("w", 0), ("wb+", 0)])
def test_adoption_mode_sets_position_only(arun, ten, mode, position):
    fd = os.open(ten, os.O_RDWR)

    async def go():
        f = c.AsyncFile(fd, mode, owns_fd=True)
        assert await f.tell() == position
        assert await f.read_at(0, -1) == DIGITS
        assert await f.write(b"!") == 1
        assert await f.tell() == position + 1
        await f.close()

    arun(go())
    expected = DIGITS + b"!" if position else b"!" + DIGITS[1:]
    assert ten.read_bytes() == expected


# ---------------------------------------------------------------- close() and the loop

def test_close_twice_resolves_both(arun, ten):
    async def go():
        f = c.AsyncFile(str(ten))
        assert await f.read(1) == b"0"
        first, second = f.close(), f.close()
        assert isinstance(first, asyncio.Future) and isinstance(second, asyncio.Future)
        assert await first is None
        assert await second is None
        assert await f.close() is None
        assert f.fileno() == -1

    arun(go())


def test_close_on_unbound_file_inside_loop_returns_future(arun, ten):
    async def go():
        f = c.AsyncFile(str(ten))
        fd = f.fileno()
        fut = f.close()
        assert isinstance(fut, asyncio.Future)
        assert await fut is None
        assert f.fileno() == -1
        assert not points_to(fd, ten)

    arun(go())


def test_close_outside_loop_returns_none_and_closes(ten):
    f = c.AsyncFile(str(ten))
    fd = f.fileno()
    assert points_to(fd, ten)
    assert f.close() is None
    assert f.fileno() == -1
    assert not points_to(fd, ten)
    assert f.close() is None


@pytest.mark.parametrize("call", [
    lambda f: f.read(10),
    lambda f: f.read_at(0, 1),
    lambda f: f.write(b"x"),
    lambda f: f.write_at(0, b"x"),
    lambda f: f.readinto(bytearray(1)),
    lambda f: f.seek(0),
    lambda f: f.tell(),
    lambda f: f.flush(),
    lambda f: f.truncate(1),
], ids=["read", "read_at", "write", "write_at", "readinto", "seek", "tell", "flush",
        "truncate"])
def test_operations_outside_loop_raise(ten, call):
    f = c.AsyncFile(str(ten), "r+")
    with pytest.raises(ValueError) as info:
        call(f)
    assert str(info.value) == "No running event loop"
    f._close_impl()
    assert ten.read_bytes() == DIGITS


# ---------------------------------------------------------------- kernel errors

@pytest.mark.parametrize("mode, call", [
    ("r", lambda f: f.write(b"x")),
    ("r", lambda f: f.write_at(3, b"x")),
    ("a", lambda f: f.read_at(0, 5)),
    ("w", lambda f: f.read_at(0, 1)),
    ("a", lambda f: f.readinto(bytearray(4))),
], ids=["write_on_r", "write_at_on_r", "read_at_on_a", "read_at_on_w", "readinto_on_a"])
def test_access_mode_errors_are_ebadf(arun, ten, mode, call):
    async def go():
        f = c.AsyncFile(str(ten), mode)
        if mode == "w":
            await f.write(b"abc")
        elif mode == "a":
            await f.seek(0)
        err = await io_error(call(f), errno.EBADF)
        assert type(err) is OSError
        assert err.args == (errno.EBADF, "I/O operation failed")
        await f.close()

    arun(go())


@pytest.fixture
def pipe():
    r, w = os.pipe()
    yield r, w
    os.close(r)
    os.close(w)


@pytest.mark.parametrize("call", [
    lambda f: f.write(b"abc"),
    lambda f: f.write_at(0, b"abc"),
    lambda f: f.write_at(100, b"abc"),
], ids=["write", "write_at", "write_at_100"])
def test_writes_on_adopted_pipe_read_end_fail(engine, arun, pipe, call):
    # pwrite(2) refuses a pipe with ESPIPE; an io_uring write on a descriptor
    # open only for reading is refused with EBADF before any seek check.
    expected = errno.ESPIPE if engine == "thread" else errno.EBADF

    async def go():
        f = c.AsyncFile(pipe[0], "r+", owns_fd=False)
        err = await io_error(call(f), expected)
        assert type(err) is OSError
        await f.close()

    arun(go())
    os.fstat(pipe[0])


def test_flush_on_adopted_pipe_fails(engine, arun, pipe):
    async def go():
        f = c.AsyncFile(pipe[0], "r", owns_fd=False)
        fut = f.flush()
        if engine == "thread":
            err = await fails(fut, OSError)
            assert err.errno == errno.EINVAL
            assert "fsync failed" in str(err)
        else:
            await fails(fut, ValueError, errno.EINVAL, "I/O operation failed")
        await f.close()

    arun(go())
