"""corvane.open against the built-in open: hypothesis draws the open
arguments, the file's starting contents and a sequence of calls; each call
runs on a built-in file and on a corvane file opened the same way on a twin
file, and every result, exception (type and message) and the final contents
must match.

CORVANE_ORACLE_EXAMPLES sets the number of examples per test and loop
(default 400: about 20 s per engine, a minute under the sanitizers).
"""
import asyncio
import io
import itertools
import os

import pytest
from conftest import run_with
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import corvane

EXAMPLES = int(os.environ.get("CORVANE_ORACLE_EXAMPLES", "400"))
settings.register_profile(
    "oracle", max_examples=EXAMPLES, deadline=None, derandomize=False,
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow,
                           HealthCheck.data_too_large])

ENCODINGS = ["utf-8", "utf-8-sig", "utf-16", "utf-16-le", "latin-1", "ascii", "cp1252",
             "utf-32"]
ERRORS = [None, "strict", "replace", "surrogateescape", "ignore", "backslashreplace"]
NEWLINES = [None, "", "\n", "\r", "\r\n"]
TEXT_MODES = ["r", "r+", "w", "w+", "a", "a+", "x", "x+", "rt", "+r"]
BINARY_MODES = ["rb", "rb+", "wb", "wb+", "ab", "ab+", "xb", "xb+"]
BUFFERINGS = [-1, 1, 2, 3, 7, 16, 64, 4096]

CHARS = ["a", "b", "z", "\n", "\r", "\r\n", " ", "é", "€", "\u00ff", "𝄞", "\t", "\udcff"]
text_data = st.lists(st.sampled_from(CHARS), max_size=24).map("".join)
long_text = st.integers(1, 3).map(lambda k: ("line %d é€\r\n" * 1500 * k) % tuple(range(1500 * k)))
any_text = st.one_of(text_data, text_data, text_data, long_text)
binary_data = st.binary(max_size=40)
long_binary = st.integers(1, 40).map(lambda k: bytes(range(256)) * k + b"\n" * k)
initial_bytes = st.one_of(st.binary(max_size=60), long_binary,
                          st.lists(st.sampled_from([b"ab", b"\n", b"\r", b"\r\n", b"\xc3\xa9",
                                                    b"\xff", b"\x00", b"xyz"]),
                                   max_size=30).map(b"".join))

SIZES = [-1, None, 0, 1, 2, 3, 5, 17, 100, 5000, 9000]


def text_ops():
    return st.one_of(
        st.tuples(st.just("read"), st.sampled_from(SIZES)),
        st.tuples(st.just("readline"), st.sampled_from([-1, 0, 1, 2, 5, 100])),
        st.tuples(st.just("readlines"), st.sampled_from([-1, 0, 3, 50])),
        st.tuples(st.just("write"), any_text),
        st.tuples(st.just("writelines"), st.lists(text_data, max_size=3)),
        st.tuples(st.just("seek_cookie"), st.integers(0, 20)),
        st.tuples(st.just("seek"), st.sampled_from([0, 1, 2, 3, 7, -1]),
                  st.sampled_from([0, 0, 1, 2, 3])),
        st.tuples(st.just("tell")),
        st.tuples(st.just("truncate"), st.sampled_from([None, None, 0, 3, 100])),
        st.tuples(st.just("flush")),
        st.tuples(st.just("next")),
        st.tuples(st.just("iterate"), st.sampled_from([1, 3, 1000])),
        st.tuples(st.just("buffer_read1"), st.sampled_from([-1, 0, 1, 5, 100])),
        st.tuples(st.just("reconfigure"), st.sampled_from(RECONFIGURATIONS)),
        st.tuples(st.just("close")),
    )


RECONFIGURATIONS = [{}, {"line_buffering": True}, {"write_through": True}, {"newline": ""},
                    {"newline": None}, {"newline": "\r\n"}, {"encoding": "latin-1"},
                    {"errors": "replace"}, {"encoding": "utf-16", "errors": "strict"}]


def binary_ops():
    return st.one_of(
        st.tuples(st.just("read"), st.sampled_from(SIZES)),
        st.tuples(st.just("readinto"), st.sampled_from([0, 1, 3, 20, 5000])),
        st.tuples(st.just("readline"), st.sampled_from([-1, None, 0, 1, 2, 5, 100])),
        st.tuples(st.just("readlines"), st.sampled_from([-1, 0, 3, 50])),
        st.tuples(st.just("write"), st.one_of(binary_data, binary_data, long_binary)),
        st.tuples(st.just("writelines"), st.lists(binary_data, max_size=3)),
        st.tuples(st.just("seek"), st.integers(-3, 40) | st.just(9000),
                  st.sampled_from([0, 0, 1, 2, 5])),
        st.tuples(st.just("tell")),
        st.tuples(st.just("truncate"), st.sampled_from([None, None, 0, 3, 100])),
        st.tuples(st.just("flush")),
        st.tuples(st.just("next")),
        st.tuples(st.just("iterate"), st.sampled_from([1, 3, 1000])),
        st.tuples(st.just("read_at"), st.integers(0, 40) | st.just(9000),
                  st.sampled_from([0, 1, 5, 100])),
        st.tuples(st.just("write_at"), st.integers(0, 40), binary_data),
        st.tuples(st.just("peek"), st.sampled_from([0, 1, 100])),
        st.tuples(st.just("read1"), st.sampled_from([-1, 0, 1, 3, 20, 5000])),
        st.tuples(st.just("readinto1"), st.sampled_from([0, 1, 3, 20, 5000])),
        st.tuples(st.just("close")),
    )


def builtin_read_at(f, offset, size):
    """What read_at does, in terms of the built-in file: buffered writes
    reach the kernel first, the position and what was read ahead stay."""
    if f.closed:
        raise ValueError("I/O operation on closed file.")
    if not f.readable():
        raise io.UnsupportedOperation("File not open for reading")
    # The built-in's flush would also drop its read-ahead: flush only when
    # writes are waiting (the raw position is then behind the logical one).
    raw = getattr(f, "raw", None)
    if raw is not None and raw.tell() < f.tell():
        f.flush()
    return os.pread(f.fileno(), size, offset)


def builtin_write_at(f, offset, data):
    """What write_at does: buffered writes first, then the positional write;
    data read ahead is dropped, the position stays."""
    if f.closed:
        raise ValueError("I/O operation on closed file.")
    if not f.writable():
        raise io.UnsupportedOperation("File not open for writing")
    f.flush()
    position = f.tell()
    written = os.pwrite(f.fileno(), data, offset)
    f.seek(0, os.SEEK_END)
    f.seek(position)
    return written


@st.composite
def text_scenarios(draw):
    mode = draw(st.sampled_from(TEXT_MODES))
    kwargs = dict(
        buffering=draw(st.sampled_from([b for b in BUFFERINGS])),
        encoding=draw(st.sampled_from(ENCODINGS)),
        errors=draw(st.sampled_from(ERRORS)),
        newline=draw(st.sampled_from(NEWLINES)),
    )
    initial = None if "x" in mode else draw(initial_bytes)
    ops = draw(st.lists(text_ops(), max_size=25))
    return mode, kwargs, initial, ops


@st.composite
def binary_scenarios(draw):
    mode = draw(st.sampled_from(BINARY_MODES))
    buffering = draw(st.sampled_from([0, -1, 2, 3, 7, 16, 64, 4096]))
    initial = None if "x" in mode else draw(initial_bytes)
    ops = draw(st.lists(binary_ops(), max_size=25))
    return mode, {"buffering": buffering}, initial, ops


def outcome_of(fn):
    try:
        return ("ok", fn())
    except StopIteration:
        return ("stop", None)
    except Exception as exc:  # compared type and message
        return ("raise", type(exc), str(exc))


async def async_outcome_of(fn):
    try:
        return ("ok", await fn())
    except StopAsyncIteration:
        return ("stop", None)
    except Exception as exc:
        return ("raise", type(exc), str(exc))


# Calls some file classes do not have (an unbuffered file has no peek, a
# writer no peek): both files must lack them.
OPTIONAL = ("peek", "read1", "readinto1")


def builtin_call(f, op):
    """One call on the built-in file."""
    name, *args = op
    if name in OPTIONAL and not hasattr(f, name):
        return "absent"
    if name in ("readinto", "readinto1"):
        buf = bytearray(args[0])
        return getattr(f, name)(buf), bytes(buf)
    if name == "buffer_read1":
        return f.buffer.read1(*args)
    if name == "reconfigure":
        return f.reconfigure(**args[0])
    if name == "next":
        return next(f)
    if name == "read_at":
        return builtin_read_at(f, *args)
    if name == "write_at":
        return builtin_write_at(f, *args)
    if name == "iterate":
        return list(itertools.islice(f, args[0]))
    return getattr(f, name)(*args)


async def corvane_call(g, op):
    """The same call on the corvane file."""
    name, *args = op
    if name in OPTIONAL and not hasattr(g, name):
        return "absent"
    if name in ("readinto", "readinto1"):
        buf = bytearray(args[0])
        return await getattr(g, name)(buf), bytes(buf)
    if name == "buffer_read1":
        return await g.buffer.read1(*args)
    if name == "reconfigure":
        return await g.reconfigure(**args[0])
    if name == "next":
        return await g.__anext__()
    if name == "iterate":
        return await take(g, args[0])
    return await getattr(g, name)(*args)


class Plan:
    """Turns drawn calls into concrete ones: seeks to a drawn cookie index
    use a cookie an earlier tell() returned.

    One case is left out: once iteration has read past the chunk that the
    last tell snapshot describes, a flush turns telling back on and the
    built-in tell() reads past the end of its snapshot buffer (C undefined
    behaviour; corvane raises "can't reconstruct logical file position").
    Until a seek, a write or a read to the end replaces the snapshot, tell
    and relative seeks are left out."""

    def __init__(self, text):
        self.text = text
        self.cookies = []
        self.stale_snapshot = False

    def concrete(self, op):
        """The call to make, or None to leave it out."""
        name, *args = op
        if self.text and self.stale_snapshot and (
                name == "tell" or (name == "seek" and args[1] == 1)):
            return None
        if name == "seek_cookie":
            cookie = self.cookies[args[0] % len(self.cookies)] if self.cookies else 0
            return ("seek", cookie)
        return op

    def record(self, op, outcome):
        """Learns from the built-in's outcome of a call."""
        name, *args = op
        if name == "tell" and outcome[0] == "ok":
            self.cookies.append(outcome[1])
        if self.text:
            if name in ("next", "readlines", "iterate", "buffer_read1"):
                self.stale_snapshot = True
            elif outcome[0] == "ok" and (
                    name in ("seek", "write")
                    or (name == "read" and args[0] in (-1, None))):
                self.stale_snapshot = False


async def take(file, count):
    """Up to `count` lines through `async for`, leaving the loop early."""
    lines = []
    if count:
        async for line in file:
            lines.append(line)
            if len(lines) == count:
                break
    return lines


_counter = itertools.count()


def run_scenario(loop_kind, directory, scenario, concurrently=False):
    mode, kwargs, initial, ops = scenario
    n = next(_counter)
    path_a = os.path.join(directory, f"builtin{n}")
    path_b = os.path.join(directory, f"corvane{n}")
    if initial is not None:
        for p in (path_a, path_b):
            with open(p, "wb") as out:
                out.write(initial)

    async def body():
        try:
            builtin = open(path_a, mode, **kwargs)
        except Exception as exc:
            with pytest.raises(type(exc)) as info:
                await corvane.open(path_b, mode, **kwargs)
            assert str(info.value).replace(path_b, path_a) == str(exc)
            return []
        ours = await corvane.open(path_b, mode, **kwargs)
        plan = Plan("b" not in mode)
        log = []
        try:
            if concurrently:
                # The built-in file one call after another; then every call
                # on the corvane file is its own task, all started at once.
                calls, expected = [], []
                for op in ops:
                    op = plan.concrete(op)
                    if op is not None and op[0] != "iterate":
                        outcome = outcome_of(lambda: builtin_call(builtin, op))
                        plan.record(op, outcome)
                        calls.append(op)
                        expected.append(outcome)
                        log.append((op, outcome))
                tasks = [asyncio.ensure_future(async_outcome_of(
                    lambda op=op: corvane_call(ours, op))) for op in calls]
                got = await asyncio.gather(*tasks)
                assert got == expected, short(list(zip(calls, expected, got)))
                return log
            for op in ops:
                op = plan.concrete(op)
                if op is None:
                    continue
                expected = outcome_of(lambda: builtin_call(builtin, op))
                plan.record(op, expected)
                log.append((op, expected))
                got = await async_outcome_of(lambda: corvane_call(ours, op))
                assert got == expected, f"{op}: corvane {got!r} != builtin {expected!r}\n{short(log)}"
                if "b" not in mode and not builtin.closed:
                    assert ours.newlines == builtin.newlines, (op, short(log))
        finally:
            builtin.close()
            await ours.close()
        return log

    log = run_with(loop_kind, body())
    with open(path_a, "rb") as a, open(path_b, "rb") as b:
        assert b.read() == a.read(), short(log)


def short(log):
    """The call log, with long arguments and results cut."""
    text = repr(log)
    return text if len(text) < 3000 else text[:1500] + " ... " + text[-1500:]


@settings.get_profile("oracle")
@given(scenario=text_scenarios())
def test_text_files_match_builtin(loop_kind, tmp_path, scenario):
    run_scenario(loop_kind, tmp_path, scenario)


@settings.get_profile("oracle")
@given(scenario=binary_scenarios())
def test_binary_files_match_builtin(loop_kind, tmp_path, scenario):
    run_scenario(loop_kind, tmp_path, scenario)


@settings.get_profile("oracle")
@given(scenario=st.one_of(text_scenarios(), binary_scenarios()))
def test_calls_from_many_tasks_match_builtin_in_call_order(loop_kind, tmp_path, scenario):
    run_scenario(loop_kind, tmp_path, scenario, concurrently=True)
