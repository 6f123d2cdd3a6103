"""Shared fixtures.

Every asyncio test runs under the default loop and under uvloop (`arun`).
The suite runs in-process on whatever engine the kernel gives (io_uring
where allowed) and again, through test_thread_engine.py, in a child process
where the io_uring system calls are refused, so the thread engine stays
covered on a kernel that has io_uring.
"""
import asyncio
import os
import pathlib
import subprocess
import sys

import pytest
import uvloop

import _corvane

ENGINE = _corvane.get_backend_info()["backend"]
IN_NORING_CHILD = os.environ.get("CORVANE_NO_IO_URING") == "1"
TESTS_DIR = pathlib.Path(__file__).resolve().parent

LOOPS = {
    "asyncio": asyncio.new_event_loop,
    "uvloop": uvloop.new_event_loop,
}


def run_with(loop_kind, coro, timeout=30):
    """Runs `coro` on a fresh loop of `loop_kind`; a hang fails after `timeout`."""
    async def bounded():
        return await asyncio.wait_for(coro, timeout)

    with asyncio.Runner(loop_factory=LOOPS[loop_kind]) as runner:
        return runner.run(bounded())


@pytest.fixture(params=sorted(LOOPS))
def loop_kind(request):
    return request.param


# Engines a test can ask for in-process: the io_uring engine where the
# kernel allows it, and the thread engine always (forced with a test-only
# switch, so the thread engine is covered on a kernel that has io_uring).
ENGINES = {"uring": "io_uring", "thread": "thread_pool"}
AVAILABLE_ENGINES = ["uring", "thread"] if ENGINE == "io_uring" else ["thread"]


@pytest.fixture(params=AVAILABLE_ENGINES)
def engine(request):
    """New files use this engine ("uring" or "thread") during the test."""
    _corvane._force_engine(ENGINES[request.param])
    yield request.param
    _corvane._force_engine(None)


@pytest.fixture
def arun(loop_kind):
    """arun(coro) -> result, on the parametrised loop, with a timeout."""
    return lambda coro, timeout=30: run_with(loop_kind, coro, timeout)


@pytest.fixture(autouse=True)
def _fresh_config():
    _corvane.reset_config()
    yield
    _corvane.reset_config()


@pytest.fixture
def data_file(tmp_path):
    """A 1000-byte file whose byte i is i % 251."""
    p = tmp_path / "data.bin"
    p.write_bytes(bytes(i % 251 for i in range(1000)))
    return p


@pytest.fixture
def fifo(tmp_path):
    path = tmp_path / "fifo"
    os.mkfifo(path)
    return path


@pytest.fixture
def stuck_open(fifo):
    """start() returns an open_async future that stays pending: it opens for
    writing a FIFO that nobody reads. release() lets that open finish; the
    fixture releases it in any case so that no worker stays blocked."""
    readers = []

    class Stuck:
        @staticmethod
        def start():
            return _corvane.open_async(str(fifo), "w")

        @staticmethod
        def release():
            readers.append(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))

    yield Stuck
    if not readers:
        Stuck.release()
    for fd in readers:
        os.close(fd)


def run_python(code, *, noring=False, timeout=60, env=None):
    """Runs `code` in a child interpreter (optionally with io_uring refused)."""
    args = [sys.executable]
    if noring:
        args.append(str(TESTS_DIR / "noring.py"))
    args += ["-c", code]
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, env=full_env)


def thread_names():
    """Names of this process's threads (native ones are named corvane-*)."""
    names = []
    for task in pathlib.Path("/proc/self/task").iterdir():
        try:
            names.append((task / "comm").read_text().strip())
        except OSError:
            pass
    return names
