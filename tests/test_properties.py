"""Property tests over the argument types and values of every module function
and AsyncFile method: ints of every size and sign, int subclasses and
__index__ objects, floats, None, str, bytes-likes, lists, arbitrary objects.
A call either does what the model of the file says or fails with one of the
documented exception classes (BufferError only where a buffer is requested
from the argument); nothing else escapes and nothing crashes. Every test
runs on both engines."""
import array
import asyncio
import ctypes
import errno
import operator
import os

import pytest
from conftest import TESTS_DIR, bounded, run_python, watched_loop
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _corvane

ALLOWED = (TypeError, ValueError, OverflowError, RuntimeError, OSError, MemoryError)
WITH_BUFFER = ALLOWED + (BufferError,)
I64 = (-2**63, 2**63 - 1)
I32 = (-2**31, 2**31 - 1)
U32 = (0, 2**32 - 1)
U64 = (0, 2**64 - 1)
SIZE = 1000
DATA = bytes((i * 7 + 3) % 256 for i in range(SIZE))

SETTINGS = settings(max_examples=120, deadline=None, derandomize=True, database=None,
                    suppress_health_check=[HealthCheck.function_scoped_fixture,
                                           HealthCheck.too_slow])


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value})"


class BrokenIndex:
    def __index__(self):
        raise ZeroDivisionError("no index")


class IntSub(int):
    pass


EDGE_INTS = [0, 1, -1, 2, 999, 1000, 1001, 2**31 - 1, 2**31, -2**31, -2**31 - 1, 2**32 - 1,
             2**32, 2**62, 2**63 - 1, 2**63, -2**63, -2**63 - 1, 2**64 - 1, 2**64, 10**30,
             -10**30]
class FloatSub(float):
    """A float subclass: refused wherever an integer is wanted."""


ints = st.one_of(st.integers(-1200, 1200), st.sampled_from(EDGE_INTS), st.integers())
values = st.one_of(
    ints,
    ints.map(Index),
    ints.map(IntSub),
    st.booleans(),
    st.floats(),
    st.floats().map(FloatSub),
    st.none(),
    st.text(max_size=6),
    st.binary(max_size=40),
    st.binary(max_size=40).map(bytearray),
    st.binary(max_size=40).map(memoryview),
    st.lists(st.integers(0, 255), max_size=4),
    st.builds(BrokenIndex),
    st.builds(object),
)


def as_int(v, bounds):
    """The integer a binding must accept `v` as, or None if it must refuse it."""
    if isinstance(v, float):
        return None
    try:
        x = operator.index(v)
    except Exception:
        return None
    return x if bounds[0] <= x <= bounds[1] else None


def as_text(v):
    if not isinstance(v, str):
        return None
    try:
        v.encode("utf-8")
    except UnicodeEncodeError:
        return None
    return v


def as_bool(v):
    return v if v is True or v is False else None


# Data for write: (value, the bytes it exports, or the exception class refusing it)
# (None has its own test below)
def _noncontiguous(b):
    return memoryview(bytearray(b))[::2]


buffers = st.one_of(
    st.binary(max_size=3000).map(lambda b: (b, b)),
    st.binary(max_size=300).map(lambda b: (bytearray(b), b)),
    st.binary(max_size=300).map(lambda b: (memoryview(b), b)),
    st.binary(max_size=300).map(lambda b: (memoryview(b"..." + b)[3:], b)),
    st.lists(st.integers(-2**31, 2**31 - 1), max_size=20).map(
        lambda xs: (array.array("i", xs), array.array("i", xs).tobytes())),
    st.binary(min_size=3, max_size=40).map(lambda b: (_noncontiguous(b), BufferError)),
    st.text(max_size=5).map(lambda s: (s, TypeError)),
    ints.map(lambda i: (i, TypeError)),
    st.lists(st.integers(0, 255), max_size=3).map(lambda xs: (xs, TypeError)),
    st.floats().map(lambda x: (x, TypeError)),
)

# Targets for readinto: (value, byte view of it to inspect, or None if not a writable buffer)
def _target(kind, n):
    if kind == "bytearray":
        b = bytearray(n)
        return b, memoryview(b)
    if kind == "memoryview":
        b = bytearray(n + 2)
        return memoryview(b)[1:n + 1], memoryview(b)[1:n + 1]
    if kind == "array":
        a = array.array("h", bytes(n - n % 2))
        return a, memoryview(a).cast("B")
    if kind == "ctypes":
        a = (ctypes.c_ubyte * n)()
        return a, memoryview(a).cast("B")
    return {"bytes": bytes(n), "readonly-view": memoryview(bytes(n)),
            "strided": memoryview(bytearray(n + 4))[::2], "str": "x" * n,
            "list": [0] * n, "int": n}[kind], None


# (None has its own test below)
targets = st.builds(_target, st.sampled_from(
    ["bytearray", "memoryview", "array", "ctypes", "bytes", "readonly-view", "strided", "str",
     "list", "int"]), st.integers(0, 1500))


@pytest.fixture
def run(loop_kind):
    """run(coro): runs on one watched loop of `loop_kind` kept for the whole
    test (as `arun` does with a loop per call)."""
    with asyncio.Runner(loop_factory=lambda: watched_loop(loop_kind)) as runner:
        yield lambda coro, timeout=30: runner.run(bounded(coro, timeout, loop_kind))


@pytest.fixture
def data_path(tmp_path):
    p = tmp_path / "data.bin"
    p.write_bytes(DATA)
    return p


def invoke(fn, *args, allowed=ALLOWED, **kwargs):
    try:
        return None, fn(*args, **kwargs)
    except allowed as e:
        return e, None
    except BaseException as e:       # noqa: BLE001
        pytest.fail(f"{getattr(fn, '__name__', fn)}{args!r} raised undocumented "
                    f"{type(e).__name__}: {e}")


async def settle(fut, allowed=ALLOWED):
    """(exception, result) carried by a future; undocumented exceptions fail."""
    assert asyncio.isfuture(fut), f"expected a future, got {fut!r}"
    try:
        return None, await asyncio.wait_for(fut, 10)
    except allowed as e:
        return e, None
    except BaseException as e:       # noqa: BLE001
        pytest.fail(f"future carried undocumented {type(e).__name__}: {e}")


def is_exc(e, cls, *args):
    return type(e) is cls and (not args or e.args == args)


async def opened(path, pos=0, mode="rb"):
    f = _corvane.AsyncFile(str(path), mode)
    assert await f.seek(pos) == pos
    return f


# -- AsyncFile methods ---------------------------------------------------------

@SETTINGS
@given(pos=st.integers(0, SIZE + 200), size=values)
def test_read_size(run, data_path, pos, size):
    async def body():
        f = await opened(data_path, pos)
        try:
            err, fut = invoke(f.read, size)
            n = as_int(size, I64)
            if n is None:
                assert is_exc(err, TypeError), err
                assert await f.tell() == pos
                return
            assert err is None
            k = max(0, min(n if n >= 0 else SIZE, SIZE - pos))
            assert await settle(fut) == (None, DATA[pos:pos + k])
            assert await f.tell() == pos + k
        finally:
            f._close_impl()
    run(body())


@SETTINGS
@given(offset=values, size=values)
def test_read_at_offset_and_size(run, data_path, offset, size):
    async def body():
        f = await opened(data_path, 7)
        try:
            err, fut = invoke(f.read_at, offset, size)
            o, n = as_int(offset, I64), as_int(size, I64)
            if o is None or n is None:
                assert is_exc(err, TypeError), err
                return
            assert err is None
            exc, got = await settle(fut)
            if o < 0:
                assert is_exc(exc, ValueError, "negative offset not allowed"), exc
            else:
                k = max(0, min(n if n >= 0 else SIZE, SIZE - o))
                assert (exc, got) == (None, DATA[o:o + k])
            assert await f.tell() == 7
        finally:
            f._close_impl()
    run(body())


@SETTINGS
@given(pos=st.integers(0, SIZE + 200), offset=values,
       whence=st.one_of(st.sampled_from([0, 1, 2]), values))
def test_seek_offset_and_whence(run, data_path, pos, offset, whence):
    async def body():
        f = await opened(data_path, pos)
        try:
            err, fut = invoke(f.seek, offset, whence)
            o, w = as_int(offset, I64), as_int(whence, I32)
            if o is None or w is None:
                assert is_exc(err, TypeError), err
                assert await f.tell() == pos
                return
            assert err is None and fut.done()       # bookkeeping only: finished at once
            exc, got = await settle(fut)
            if w not in (0, 1, 2):
                assert is_exc(exc, ValueError, "Invalid whence value"), exc
                assert await f.tell() == pos
                return
            target = {0: 0, 1: pos, 2: SIZE}[w] + o
            if target < 0:
                assert is_exc(exc, ValueError, "negative seek position"), exc
                assert await f.tell() == pos
            elif target > I64[1]:
                # not representable: refused, whatever the wording
                assert type(exc) in (ValueError, OverflowError), (exc, got)
                assert await f.tell() == pos
            else:
                assert (exc, got) == (None, target)
                assert await f.tell() == target
        finally:
            f._close_impl()
    run(body())


@SETTINGS
@given(pos=st.integers(0, SIZE + 100), data=buffers, append=st.booleans())
def test_write_data(run, tmp_path, pos, data, append):
    value, exported = data
    path = tmp_path / "w.bin"
    path.write_bytes(DATA)

    async def body():
        f = await opened(path, pos, "a+" if append else "r+")
        try:
            start = SIZE if append else pos
            err, fut = invoke(f.write, value, allowed=WITH_BUFFER)
            if not isinstance(exported, bytes):
                assert type(err) is exported, err
                assert await f.tell() == pos
                return
            assert err is None
            assert await settle(fut) == (None, len(exported))
            # an empty write changes nothing, not even in append mode
            assert await f.tell() == (start + len(exported) if exported else pos)
        finally:
            f._close_impl()
    run(body())
    if isinstance(exported, bytes) and exported:
        start = SIZE if append else pos
        expected = bytearray(DATA) + bytes(max(0, start - SIZE))
        expected[start:start + len(exported)] = exported
        assert path.read_bytes() == bytes(expected)
    else:
        assert path.read_bytes() == DATA


@SETTINGS
@given(offset=st.one_of(values, st.integers(0, 5000), st.integers(2**40, 2**63 - 1)),
       data=buffers)
def test_write_at_offset_and_data(run, tmp_path, offset, data):
    value, exported = data
    path = tmp_path / "wa.bin"
    path.write_bytes(DATA)
    o = as_int(offset, I64)

    async def body():
        f = await opened(path, 0, "r+")
        try:
            err, fut = invoke(f.write_at, offset, value, allowed=WITH_BUFFER)
            if o is None:
                assert is_exc(err, TypeError), err
            elif o < 0:
                assert is_exc(err, ValueError, "offset must be non-negative"), err
            elif not isinstance(exported, bytes):
                assert type(err) is exported, err
            elif o > I64[1] - len(exported):
                assert is_exc(err, OverflowError, "offset + buffer size exceeds INT64_MAX"), err
            else:
                assert err is None
                exc, got = await settle(fut)
                if not exported or o + len(exported) < 2**40:
                    assert (exc, got) == (None, len(exported))
                elif exc is not None:
                    # past what the file system takes: EFBIG (or EINVAL) from the kernel
                    assert isinstance(exc, (OSError, ValueError)), exc
                    assert exc.args[1:] == ("I/O operation failed",), exc
                if exc is None and exported:
                    assert await f.read_at(o, len(exported)) == exported
                    assert os.path.getsize(path) == max(SIZE, o + len(exported))
                    return o < 2**20
            assert await f.tell() == 0
            return False
        finally:
            f._close_impl()
    lands = run(body())
    if lands:
        expected = bytearray(DATA) + bytes(max(0, o - SIZE))
        expected[o:o + len(exported)] = exported
        assert path.read_bytes() == bytes(expected)
    elif o is None or o < 0 or not isinstance(exported, bytes) or not exported:
        assert path.read_bytes() == DATA
    path.unlink()


@SETTINGS
@given(pos=st.integers(0, SIZE + 100), size=st.one_of(values, st.integers(0, 3000),
                                                      st.integers(2**44, 2**63 - 1)))
def test_truncate_size(run, tmp_path, pos, size):
    path = tmp_path / "t.bin"
    path.write_bytes(DATA)
    n = as_int(size, I64)

    async def body():
        f = await opened(path, pos, "r+")
        try:
            err, fut = invoke(f.truncate, size)
            if n is None:
                assert is_exc(err, TypeError), err
                return None
            assert err is None and fut.done()     # done on the calling thread
            exc, got = await settle(fut)
            if n < 0:
                assert is_exc(exc, ValueError, "negative size not allowed"), exc
            elif n < 2**40:
                assert (exc, got) == (None, None)
                assert await f.tell() == min(pos, n)
                shown = min(n, 2 * SIZE)
                assert await f.read_at(0, 2 * SIZE) == (DATA + bytes(SIZE))[:shown]
            elif exc is not None:
                # past what the file system takes
                assert type(exc) is OSError and exc.args == (errno.EFBIG, "truncate failed"), exc
            if exc is not None:
                assert await f.tell() == pos
            return exc
        finally:
            f._close_impl()
    exc = run(body())
    if n is None or n < 0 or exc is not None:
        assert path.read_bytes() == DATA
    elif n < 2**40:
        assert os.path.getsize(path) == n
    path.unlink()


@SETTINGS
@given(pos=st.integers(0, SIZE + 100), target=targets)
def test_readinto_target(run, data_path, pos, target):
    value, view = target

    async def body():
        f = await opened(data_path, pos)
        try:
            err, fut = invoke(f.readinto, value)
            assert err is None
            exc, got = await settle(fut)
            if view is None:
                assert is_exc(exc, ValueError, "readinto() requires a writable buffer"), exc
                assert await f.tell() == pos
                return
            k = max(0, min(len(view), SIZE - pos))
            assert (exc, got) == (None, k)
            assert bytes(view[:k]) == DATA[pos:pos + k]
            assert not any(view[k:])
            assert await f.tell() == pos + k
        finally:
            f._close_impl()
    run(body())


NO_ARG_METHODS = ["flush", "close", "tell", "fileno", "_close_impl"]
METHOD_ARITY = {"read": (0, 1), "read_at": (1, 2), "seek": (1, 2), "write": (1, 1),
                "write_at": (2, 2), "truncate": (1, 1), "readinto": (1, 1),
                **{m: (0, 0) for m in NO_ARG_METHODS}}


@SETTINGS
@given(name=st.sampled_from(sorted(METHOD_ARITY)), extra=st.lists(values, min_size=1, max_size=3),
       keyword=st.text(min_size=1, max_size=6).filter(
           lambda k: k not in {"size", "offset", "whence", "data", "buf"}))
def test_wrong_arity_or_keywords_raise_type_error(run, data_path, name, extra, keyword):
    lo, hi = METHOD_ARITY[name]

    async def body():
        f = await opened(data_path)
        try:
            method = getattr(f, name)
            args = [0] * hi + extra          # more positional arguments than it takes
            err, _ = invoke(method, *args, allowed=WITH_BUFFER)
            assert is_exc(err, TypeError), err
            err, _ = invoke(method, *([0] * lo), **{keyword: extra[0]}, allowed=WITH_BUFFER)
            assert is_exc(err, TypeError), err
            assert await f.read_at(0, 5) == DATA[:5]
        finally:
            f._close_impl()
    run(body())


# -- constructors and open_async ----------------------------------------------

# (a NUL inside a path has its own test below)
path_names = st.one_of(st.text(max_size=8).filter(lambda s: "/" not in s and "\0" not in s),
                       st.sampled_from(["data.bin", "", ".", "..", "new.bin"]), values)
modes = st.one_of(st.text(alphabet="rwax+btU\0é", max_size=4), values,
                  st.sampled_from(["r", "rb", "r+", "w", "w+", "a", "ab", "x", "xa", "wx", "",
                                   "b", "+", "\udcff", "rw"]))


def mode_error(mode):
    if not any(c in mode for c in "rwax"):
        return "Invalid mode: missing mode character"
    if "x" in mode and "w" in mode:
        return "Invalid mode: cannot combine x and w"
    return None


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    """Relative paths land in a fresh directory."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


def check_open_outcome(err, obj, path, mode, before, *, fd_form=False):
    p, m = as_text(path), as_text(mode)
    fd = as_int(path, I32) if fd_form else None
    if fd is not None and m is not None:
        # the descriptor form (owns_fd False): adopting is not checked against anything
        msg = mode_error(m)
        if msg:
            assert is_exc(err, ValueError, msg), err
        else:
            assert err is None and obj.fileno() == fd, err
            obj._close_impl()
        return
    if p is None or m is None:
        assert is_exc(err, TypeError), err
        return
    msg = mode_error(m)
    if msg:
        assert is_exc(err, ValueError, msg), err
        assert sorted(os.listdir(".")) == before     # a rejected mode creates nothing
        return
    if err is not None:
        assert isinstance(err, OSError), err
        assert err.strerror == "Failed to open file" and err.filename == p, err.args
        return
    assert isinstance(obj, _corvane.AsyncFile)
    assert obj.fileno() >= 0
    obj._close_impl()
    assert obj.fileno() == -1


@SETTINGS
@given(path=path_names, mode=modes)
def test_constructor_from_path(in_tmp, path, mode):
    (in_tmp / "data.bin").write_bytes(DATA)
    before = sorted(os.listdir("."))
    err, obj = invoke(_corvane.AsyncFile, path, mode)
    check_open_outcome(err, obj, path, mode, before, fd_form=True)


@SETTINGS
@given(path=path_names, mode=modes)
def test_open_async(run, in_tmp, path, mode):
    (in_tmp / "data.bin").write_bytes(DATA)
    before = sorted(os.listdir("."))

    async def body():
        err, fut = invoke(_corvane.open_async, path, mode)
        if err is not None:
            return err, None
        return await settle(fut)
    err, obj = run(body())
    check_open_outcome(err, obj, path, mode, before)


NOT_OPEN = 10**6                 # far above any descriptor this process holds


@SETTINGS
@given(fd=st.one_of(st.sampled_from(["own", -1, -2, 2**31 - 1, -2**31, NOT_OPEN]), values),
       mode=modes, owns=st.one_of(st.booleans(), values))
def test_constructor_from_descriptor(run, data_path, fd, mode, owns):
    own = os.open(data_path, os.O_RDONLY)
    if fd == "own":
        fd = own
    n, m, o = as_int(fd, I32), as_text(mode), as_bool(owns)
    if n is not None and 0 <= n < NOT_OPEN and n != own:
        fd = n = NOT_OPEN                # never hand over another descriptor of this process

    async def body():
        err, obj = invoke(_corvane.AsyncFile, fd, mode, owns)
        if n is None or m is None or o is None:
            assert is_exc(err, TypeError), err
            return False
        msg = mode_error(m)
        if msg:
            assert is_exc(err, ValueError, msg), err
            return False
        assert err is None, err
        assert obj.fileno() == n
        exc, got = await settle(obj.read_at(0, 10))
        if n == own:
            assert (exc, got) == (None, DATA[:10])
        elif n == -1:
            assert is_exc(exc, ValueError, "I/O operation on closed file."), exc
        else:
            assert (exc, got) == (None, b"")           # size 0: no system call
        obj._close_impl()
        return n == own and o
    try:
        given_away = run(body())
    finally:
        try:
            os.close(own)
            closed_by_module = False
        except OSError:
            closed_by_module = True
    assert closed_by_module == given_away


NONE_CASES = [
    # (name, call, whether the call itself raises (else its future fails), class, args)
    ("write", lambda f: f.write(None), True, TypeError, None),
    ("write_at", lambda f: f.write_at(0, None), True, TypeError, None),
    ("write_at-offset-checked-first", lambda f: f.write_at(-1, None), True, ValueError,
     ("offset must be non-negative",)),
    ("readinto", lambda f: f.readinto(None), False, ValueError,
     ("readinto() requires a writable buffer",)),
]


@pytest.mark.parametrize("name, make, at_call, cls, args", NONE_CASES,
                         ids=[c[0] for c in NONE_CASES])
def test_none_is_an_object_argument(arun, data_path, name, make, at_call, cls, args):
    """Object parameters accept any object, None included, and check it themselves."""
    async def body():
        f = await opened(data_path)
        try:
            err, fut = invoke(make, f)
            if not at_call:
                assert err is None, f"raised {err!r} instead of failing its future"
                err, _ = await settle(fut)
            assert type(err) is cls and (args is None or err.args == args), err
        finally:
            f._close_impl()
    arun(body())


ROUNDS = 1000


@pytest.mark.parametrize("op", ["readinto", "write", "write_at"])
def test_buffer_is_let_go_when_the_result_arrives(arun, tmp_path, op):
    """Once the future has resolved, the caller's buffer is no longer exported."""
    path = tmp_path / "buf.bin"
    path.write_bytes(bytes(70000))

    async def body():
        f = _corvane.AsyncFile(str(path), "r+")
        still_exported = []
        try:
            for i in range(ROUNDS):
                buf = bytearray(1 + (i % 7) * 9000)
                if op == "readinto":
                    await f.seek(0)
                    assert await f.readinto(buf) == len(buf)
                elif op == "write":
                    await f.seek(0)
                    assert await f.write(buf) == len(buf)
                else:
                    assert await f.write_at(0, buf) == len(buf)
                try:
                    buf.extend(b"!")
                except BufferError:
                    still_exported.append(i)
        finally:
            f._close_impl()
        return still_exported
    still_exported = arun(body())
    assert still_exported == [], (
        f"{len(still_exported)} of {ROUNDS} buffers still exported after their result arrived")


def test_embedded_nul_in_path_opens_no_other_file(arun, in_tmp):
    victim = in_tmp / "victim.bin"
    victim.write_bytes(DATA)

    async def body():
        outcomes = []
        for mode in ["w", "r+", "x", "a"]:
            err, obj = invoke(_corvane.AsyncFile, "victim.bin\0.tmp", mode)
            outcomes.append(err)
            if obj is not None:
                obj._close_impl()
            err, fut = invoke(_corvane.open_async, "victim.bin\0.tmp", mode)
            if fut is not None:
                err, obj = await settle(fut)
                if obj is not None:
                    obj._close_impl()
            outcomes.append(err)
        return outcomes
    outcomes = arun(body())
    # no file can have this name: opening one means opening a different file
    opened_instead = [m for m, e in zip(["w", "w", "r+", "r+", "x", "x", "a", "a"], outcomes)
                      if e is None]
    assert opened_instead == [] and victim.read_bytes() == DATA, (
        f"modes {opened_instead} opened victim.bin; its size is now {victim.stat().st_size}")
    assert all(isinstance(e, ALLOWED) for e in outcomes), outcomes


# -- module functions ----------------------------------------------------------

CONFIG_RANGES = {
    "io_worker_count": (0, 128), "close_timeout_ms": (1, 30000), "iocp_batch_size": (1, 256),
    "adaptive_target_latency_us": (1, 10000), "io_uring_queue_depth": (1, 4096),
    "buffer_size": (1, 2**20), "buffer_pool_max": (1, 4096),
}
BOOL_KEYS = ["io_uring_sqpoll", "adaptive_batch"]
CONFIG_KEYS = sorted(_corvane.get_config())


@SETTINGS
@given(options=st.dictionaries(
    st.one_of(st.sampled_from(CONFIG_KEYS + ["enable_debug_log", "zzz"]), st.integers(0, 3)),
    st.one_of(values, st.integers(-2, 5000)), max_size=4))
def test_configure_is_all_or_nothing(options):
    _corvane.reset_config()
    before = _corvane.get_config()
    try:
        err, _ = invoke(_corvane.configure, options)
        after = _corvane.get_config()
        known = {k: v for k, v in options.items() if k in before}
        if err is not None:
            assert after == before, "a refused configure() changed the configuration"
        else:
            for key, value in known.items():
                if key in BOOL_KEYS:
                    assert after[key] is value
                else:
                    assert after[key] == operator.index(value)
            assert {k: v for k, v in after.items() if k not in known} == \
                {k: v for k, v in before.items() if k not in known}
        in_range = all(
            (type(v) is bool) if k in BOOL_KEYS else
            (type(v) is int and CONFIG_RANGES[k][0] <= v <= CONFIG_RANGES[k][1])
            for k, v in known.items() if not k.startswith("handle_pool"))
        if in_range and not any(k.startswith("handle_pool") for k in known):
            assert err is None, f"{options} refused: {err!r}"
    finally:
        _corvane.reset_config()


@SETTINGS
@given(count=values)
def test_set_worker_count(count):
    c = as_int(count, U32)
    err, _ = invoke(_corvane.set_worker_count, count)
    if c is None:
        assert is_exc(err, TypeError), err
    elif c > 128:
        assert is_exc(err, RuntimeError, "worker count must be 0 (auto) or 1-128"), err
    else:
        assert err is None
    assert _corvane.get_config()["io_worker_count"] == 0


@SETTINGS
@given(a=values, b=values)
def test_set_handle_pool_limits(a, b):
    err, _ = invoke(_corvane.set_handle_pool_limits, a, b)
    if as_int(a, U64) is None or as_int(b, U64) is None:
        assert is_exc(err, TypeError), err
    else:
        assert err is None
    assert _corvane.get_handle_pool_limits() == (64, 2048)


NO_ARG_FUNCTIONS = ["cleanup", "debug_batcher_outstanding", "drain_handle_pool",
                    "drain_buffer_pool", "get_handle_pool_limits", "get_config",
                    "reset_config", "get_backend_info"]


@SETTINGS
@given(name=st.sampled_from(NO_ARG_FUNCTIONS), extra=st.lists(values, max_size=3))
def test_module_functions_without_parameters(run, data_path, name, extra):
    fn = getattr(_corvane, name)

    async def body():
        err, result = invoke(fn, *extra)
        if extra:
            assert is_exc(err, TypeError), err
        else:
            assert err is None, err
            if name == "debug_batcher_outstanding":
                assert result == 0
        # whatever was called, files still work on this loop afterwards
        f = _corvane.AsyncFile(str(data_path), "rb")
        assert await f.read_at(10, 5) == DATA[10:15]
        await f.close()
    run(body())
    if not extra and name == "debug_batcher_outstanding":
        err, _ = invoke(fn)
        assert type(err) is RuntimeError     # no running loop here


# -- whole programs in a child, where a crash cannot take the suite down -------

FUZZ_CHILD = r"""
import asyncio, os, random, sys, tempfile
sys.path.insert(0, {tests!r})
import _corvane
from conftest import LOOPS
rng = random.Random({seed})
pool = [0, -1, 1, 4096, 2**63 - 1, 2**63, -2**63, 2**64, 3.5, None, "rb", b"xy",
        bytearray(3), memoryview(b"abc")[::2], [1], object(), True]
d = tempfile.mkdtemp(); p = os.path.join(d, "f.bin")
open(p, "wb").write(os.urandom(5000))
names = ["read", "read_at", "write", "write_at", "seek", "flush", "tell", "truncate",
         "readinto", "fileno", "close", "_close_impl"]

async def main():
    undocumented = []
    allowed = (TypeError, ValueError, OverflowError, RuntimeError, OSError, MemoryError,
               BufferError)
    for i in range(1500):
        f = _corvane.AsyncFile(p, rng.choice(["r+", "rb", "a+"]))
        futs = []
        for _ in range(rng.randrange(1, 12)):
            name = rng.choice(names)
            args = [rng.choice(pool) for _ in range(rng.randrange(0, 3))]
            try:
                r = getattr(f, name)(*args)
                if asyncio.isfuture(r):
                    futs.append(r)
            except allowed:
                pass
            except BaseException as e:
                undocumented.append(repr(e))
        for fut in futs:
            try:
                await asyncio.wait_for(fut, 10)
            except allowed:
                pass
            except BaseException as e:
                undocumented.append(repr(e))
        f._close_impl()
    print("undocumented:", undocumented[:5])

with asyncio.Runner(loop_factory=LOOPS[{loop_kind!r}]) as r:
    r.run(main())
"""


@pytest.mark.parametrize("seed", [1, 2])
def test_random_call_sequences_do_not_crash(engine, loop_kind, seed):
    proc = run_python(FUZZ_CHILD.format(tests=str(TESTS_DIR), seed=seed, loop_kind=loop_kind),
                      engine=engine, timeout=120)
    assert proc.returncode == 0, f"child died with {proc.returncode}: {proc.stderr[-3000:]}"
    assert proc.stdout.strip() == "undocumented: []"
    assert proc.stderr == ""
