"""readlines against the built-in: the rest of the file is read in large
chunks and split at once, so the table covers line endings that straddle a
chunk or the buffer, lines longer than a chunk, endings that a plain
splitlines would also break at, hints, and what the next read sees after a
hint stopped early (read-ahead given back)."""
import asyncio
import os

import pytest
from conftest import run_with

import corvane
from corvane._base import LINES_CHUNK

BIG = LINES_CHUNK

CONTENTS = {
    "empty": b"",
    "no-final-newline": b"one\ntwo\nthree",
    "endings": b"a\nb\r\nc\rd\r\r\n\n\re",
    "controls": "x\x0cy\x0bz\x1cw\x85v\u2028u\u2029t\nend\n".encode(),
    "crlf-at-buffer": b"q" * 8191 + b"\r\n" + b"tail\r\nmore",
    "crlf-at-chunk": b"p" * (BIG - 1) + b"\r\n" + b"after\r\n" * 3,
    "lf-at-chunk": b"p" * (BIG - 1) + b"\n" + b"next\n",
    "long-line": b"L" * (BIG * 2 + 17) + b"\nshort\n",
    "short-lines": b"".join(b"line %d \xc3\xa9\xe2\x82\xac\n" % i for i in range(40000)),
    "multibyte-at-chunk": b"m" * (BIG - 1) + "é€\n".encode() * 3,
}

# (mode, newline, buffering)
MODES = [
    ("rb", None, -1),
    ("rb", None, 0),
    ("r+b", None, -1),
    ("r", None, -1),
    ("r", "", -1),
    ("r", "\n", -1),
    ("r", "\r", -1),
    ("r", "\r\n", -1),
    ("r+", None, -1),
]
HINTS = [-1, 0, 9, 8200, BIG + 5]
# What happens before readlines: nothing, a partial line, a whole line, a seek.
STARTS = ["none", "readline3", "readline", "seek7"]


def _open_args(mode, newline, buffering):
    kwargs = {"buffering": buffering}
    if "b" not in mode:
        kwargs.update(encoding="utf-8", errors="surrogateescape", newline=newline)
    return kwargs


def _builtin(path, mode, kwargs, start, hint):
    with open(path, mode, **kwargs) as f:
        _start_builtin(f, start)
        lines = f.readlines(hint)
        return lines, f.readline(), f.read()


def _start_builtin(f, start):
    if start == "readline3":
        f.readline(3)
    elif start == "readline":
        f.readline()
    elif start == "seek7":
        f.seek(7)


async def _ours(path, mode, kwargs, start, hint):
    async with corvane.open(path, mode, **kwargs) as f:
        if start == "readline3":
            await f.readline(3)
        elif start == "readline":
            await f.readline()
        elif start == "seek7":
            await f.seek(7)
        lines = await f.readlines(hint)
        return lines, await f.readline(), await f.read()


@pytest.mark.parametrize("content", sorted(CONTENTS))
@pytest.mark.parametrize("mode,newline,buffering", MODES)
def test_readlines_matches_builtin(tmp_path, loop_kind, engine, content, mode, newline,
                                   buffering):
    path = tmp_path / "data"
    path.write_bytes(CONTENTS[content])
    kwargs = _open_args(mode, newline, buffering)
    cases = [(start, hint) for start in STARTS for hint in HINTS]
    expected = [_builtin(path, mode, kwargs, start, hint) for start, hint in cases]

    async def ours():
        return [await _ours(path, mode, kwargs, start, hint) for start, hint in cases]

    got = run_with(loop_kind, ours(), 120)
    for case, mine, theirs in zip(cases, got, expected):
        assert mine == theirs, case


# (content, hint): a hint that stops early; a hint met only by the last,
# unterminated line (the built-in asks for no further line, so telling stays
# off in text mode although the file is read to its end); bytes that fail to
# decode after the first chunk (what a later read finds depends on the
# chunk the failure took with it).
TELL_CASES = {
    "stops-early": (CONTENTS["short-lines"], 100),
    "last-line-meets-hint": (b"\0" * 100, 3),
    "last-line-no-hint": (b"\0" * 100, -1),
    "decode-error": (b"a\n" * 5000 + b"\x80" + b"\n" * 40000, -1),
}


@pytest.mark.parametrize("case", sorted(TELL_CASES))
@pytest.mark.parametrize("mode", ["rb", "r"])
def test_readlines_then_read_and_tell(tmp_path, loop_kind, engine, mode, case):
    """What readlines leaves behind: the position (or the text file's refusal
    to tell), and what a read finds next, as the built-in leaves them."""
    content, hint = TELL_CASES[case]
    path = tmp_path / "data"
    path.write_bytes(content)

    async def ours():
        async with corvane.open(path, mode) as f:
            got = []
            for call in (lambda: f.readlines(hint), f.read, f.tell):
                try:
                    got.append(await call())
                except (OSError, ValueError) as exc:
                    got.append((type(exc), str(exc)))
            return got

    with open(path, mode) as f:
        expected = []
        for call in (lambda: f.readlines(hint), f.read, f.tell):
            try:
                expected.append(call())
            except (OSError, ValueError) as exc:
                expected.append((type(exc), str(exc)))
    assert run_with(loop_kind, ours(), 60) == expected


@pytest.mark.parametrize("mode", ["rb", "r"])
@pytest.mark.parametrize("hint", [-1, 10, 5000])
def test_readlines_pipe_keeps_the_rest(loop_kind, engine, mode, hint):
    """A pipe cannot give back what was read past the lines: a hint that
    stops early leaves the rest for the next read all the same."""
    data = b"".join(b"row %d\n" % i for i in range(3000)) + b"last"
    expected_lines = data.decode().splitlines(True) if "b" not in mode else data.splitlines(True)
    if hint > 0:
        total, keep = 0, []
        for line in expected_lines:
            keep.append(line)
            total += len(line)
            if total > hint:
                break
        expected_lines = keep
    joined = (b"" if "b" in mode else "").join(expected_lines)
    expected_rest = data[len(joined):] if "b" in mode else data.decode()[len(joined):]

    async def ours():
        r, w = os.pipe()
        try:
            assert os.write(w, data) == len(data)  # fits the pipe's buffer
        finally:
            os.close(w)
        async with corvane.open(r, mode) as f:
            return await f.readlines(hint), await f.read()

    assert len(data) < 65536
    assert run_with(loop_kind, ours()) == (expected_lines, expected_rest)


def test_readlines_yields_to_the_loop(tmp_path, loop_kind, engine):
    """A long readlines lets other tasks run while it splits: a ticker gets
    turns during it. (One chunk cannot finish a file this size, and the
    ticker cannot run unless the reader suspends.)"""
    path = tmp_path / "data"
    path.write_bytes(b"0123456789abcdef\n" * (LINES_CHUNK // 17 * 40))

    async def main():
        ticks = 0
        done = False

        async def ticker():
            nonlocal ticks
            while not done:
                ticks += 1
                await asyncio.sleep(0)

        task = asyncio.ensure_future(ticker())
        await asyncio.sleep(0)
        before = ticks
        async with corvane.open(path, "rb") as f:
            lines = await f.readlines()
        during = ticks - before
        done = True
        await task
        return len(lines), during

    count, during = run_with(loop_kind, main())
    assert count == LINES_CHUNK // 17 * 40
    assert during >= 2


@pytest.mark.parametrize("mode", ["w+", "w+b"])
def test_readlines_after_pending_writes(tmp_path, loop_kind, engine, mode):
    """Lines read right after a write that is still in the buffer: the
    text file reads as its lines do (read1, which leaves the pending write
    alone), the binary one flushes first; both as the built-in."""
    text = "b" not in mode
    conv = (lambda s: s) if text else str.encode
    kwargs = {"encoding": "utf-8"} if text else {}

    def builtin(path):
        with open(path, mode, **kwargs) as f:
            f.write(conv("first\nsecond\n"))
            f.seek(0)
            f.write(conv("x"))
            return f.readlines()

    async def ours(path):
        async with corvane.open(path, mode, **kwargs) as f:
            await f.write(conv("first\nsecond\n"))
            await f.seek(0)
            await f.write(conv("x"))
            return await f.readlines()

    assert run_with(loop_kind, ours(tmp_path / "ours")) == builtin(tmp_path / "theirs")


@pytest.mark.parametrize("buffering", [2, 16, -1])
@pytest.mark.parametrize("hint", [-1, 3, 20])
def test_readlines_leaves_the_buffer_as_the_builtin(tmp_path, loop_kind, engine, buffering,
                                                    hint):
    """What peek shows after readlines: a hint that stops early leaves the
    buffer as the built-in's readline fills it; to the end, it is empty."""
    path = tmp_path / "data"
    path.write_bytes((bytes(range(256)) + b"\n") * 40)

    async def ours():
        async with corvane.open(path, "rb", buffering=buffering) as f:
            return await f.readlines(hint), await f.peek(0), await f.tell()

    with open(path, "rb", buffering=buffering) as f:
        expected = f.readlines(hint), f.peek(0), f.tell()
    assert run_with(loop_kind, ours(), 60) == expected
