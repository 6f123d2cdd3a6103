"""corvane.stdin, stdout, stderr and their _bytes variants: in a child
process with pipes (read when ready: the loop runs while stdin waits; a
second loop gets its own file), with a regular file (shared with print()),
and with pytest's capture (an object without a descriptor)."""
import os
import select
import subprocess
import sys

import pytest
from conftest import ENGINES

import corvane

CHILD = r"""
import _corvane
_corvane._force_engine(ENGINE)
import asyncio, sys, uvloop
import corvane

LOOPS = {"asyncio": asyncio.new_event_loop, "uvloop": uvloop.new_event_loop}
binary = sys.argv[2] == "bytes"
sin, sout, serr = ((corvane.stdin_bytes, corvane.stdout_bytes, corvane.stderr_bytes) if binary
                   else (corvane.stdin, corvane.stdout, corvane.stderr))

def t(s):
    return s.encode() if binary else s

async def first():
    reader = asyncio.ensure_future(sin.readline())
    await asyncio.sleep(0)  # the read starts waiting for input
    await sout.write(t("ready\n"))  # the parent sends input only once it sees this
    line = await reader
    await sout.write(t("got ") + line)
    await serr.write(t("to stderr\n"))
    await serr.writelines([t("two "), t("lines\n")])
    return sin._current()._engine, sout._current()._engine

async def second():
    lines = [line async for line in sin]
    await sout.write(t(f"second loop read {len(lines)} lines: ") + t("").join(lines))

results = []
for main in (first, second):  # one loop after another
    with asyncio.Runner(loop_factory=LOOPS[sys.argv[1]]) as runner:
        results.append(runner.run(asyncio.wait_for(main(), 30)))
print(*results[0], file=sys.stderr)
"""


@pytest.mark.parametrize("kind", ["text", "bytes"])
def test_pipes_are_read_when_ready(engine, loop_kind, kind):
    code = CHILD.replace("ENGINE", repr(ENGINES[engine]))
    child = subprocess.Popen([sys.executable, "-c", code, loop_kind, kind],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    try:
        # The child writes "ready" while its read of stdin waits: were the
        # loop held by that read, nothing would come.
        ready, _, _ = select.select([child.stdout], [], [], 30)
        assert ready, "the child's loop was held by its read of stdin"
        assert child.stdout.readline() == b"ready\n"
        out, err = child.communicate(b"hello\nsecond\nthird\n", timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err.decode()
    assert out == (b"got hello\n"
                   b"second loop read 2 lines: second\nthird\n")
    assert err == b"to stderr\ntwo lines\nTrue True\n"  # the engine opened for the pipes


SHARED = r"""
import asyncio, sys, corvane
async def main():
    print("printed first", flush=True)
    await corvane.stdout.write("then written\n")
    print("printed last")
    await corvane.stdout_bytes.write(b"")
asyncio.run(main())
"""


def test_regular_file_is_shared_with_print(tmp_path):
    """stdout redirected to a file: the writes go through sys.stdout, in
    order with print() (an engine file of its own would write over it)."""
    out = tmp_path / "out.txt"
    with open(out, "wb") as f:
        run = subprocess.run([sys.executable, "-c", SHARED], stdout=f, stderr=subprocess.PIPE,
                             timeout=60, check=False)
    assert run.returncode == 0, run.stderr.decode()
    assert out.read_text() == "printed first\nthen written\nprinted last\n"


DEVICE = r"""
import asyncio, sys, uvloop, corvane
for factory in (asyncio.new_event_loop, uvloop.new_event_loop, asyncio.new_event_loop):
    with asyncio.Runner(loop_factory=factory) as runner:
        runner.run(corvane.stdout.write("to the device\n"))
        runner.run(corvane.stdout_bytes.write(b"bytes too\n"))
"""


@pytest.mark.parametrize("engine_name", ["uring", "thread"])
def test_seekable_device_serves_every_loop(engine_name):
    """stdout on /dev/null, a device that seeks: written through the object on
    workers (an engine file would keep a position of its own), from one loop
    after another."""
    from conftest import AVAILABLE_ENGINES
    code = "import sys\nassert not corvane._wrap._stream_fits_engine(sys.stdout)\n"
    if engine_name not in AVAILABLE_ENGINES:
        pytest.skip("io_uring refused here")
    with open(os.devnull, "wb") as null:
        run = subprocess.run([sys.executable, "-c",
                              f"import _corvane\n_corvane._force_engine("
                              f"{ENGINES[engine_name]!r})\n" + DEVICE + code],
                             stdout=null, stderr=subprocess.PIPE, timeout=60, check=False)
    assert run.returncode == 0, run.stderr.decode()


def test_replaced_streams_are_used(arun, capsys):
    async def main():
        await corvane.stdout.write("hello")
        await corvane.stderr.write("world")
        with pytest.raises(OSError):
            await corvane.stdin.read()

    arun(main())
    assert capsys.readouterr() == ("hello", "world")


def test_replaced_byte_streams_are_used(arun, capsysbinary):
    async def main():
        await corvane.stdout_bytes.write(b"hello")
        await corvane.stderr_bytes.write(b"world")
        with pytest.raises(OSError):
            await corvane.stdin_bytes.read()

    arun(main())
    assert capsysbinary.readouterr() == (b"hello", b"world")


def test_stream_attributes(capsys):
    assert corvane.stdout.wrapped is sys.stdout
    assert corvane.stderr_bytes.wrapped is sys.stderr.buffer
    assert repr(corvane.stdin_bytes) == "<corvane.stdin_bytes>"
    with pytest.raises(OSError):
        corvane.stdout.fileno()
