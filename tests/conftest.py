"""Shared fixtures.

Every asyncio test runs under the default loop and under uvloop (`arun`,
`loop_kind`). Engine-dependent tests run once per engine in-process: the
suites listed in test_thread_engine.ENGINE_SUITES get the `engine` fixture
for every test, other tests ask for it by name (ids `uring-asyncio`,
`thread-uvloop`, ...). Where the kernel refuses io_uring only the thread
engine runs.

After every test `_no_leftovers` checks that it left nothing behind (rules
in leftovers.py).
"""
import asyncio
import os
import pathlib
import subprocess
import sys

import leftovers
import pytest
import uvloop

import _corvane

ENGINE = _corvane.get_backend_info()["backend"]  # what the kernel allows
TESTS_DIR = pathlib.Path(__file__).resolve().parent

LOOPS = {
    "asyncio": asyncio.new_event_loop,
    "uvloop": uvloop.new_event_loop,
}

# Engines a test can ask for in-process: the io_uring engine where the
# kernel allows it, and the thread engine always (forced with a test-only
# switch, so the thread engine is covered on a kernel that has io_uring).
ENGINES = {"uring": "io_uring", "thread": "thread_pool"}
AVAILABLE_ENGINES = ["uring", "thread"] if ENGINE == "io_uring" else ["thread"]


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "loop_errors_expected: the test makes a loop's exception handler run")


# The edit-test loop (make test-quick): one loop and one engine, the first of
# each (asyncio; io_uring where the kernel allows it). make test runs all.
QUICK = os.environ.get("CORVANE_TEST_QUICK") == "1"


def pytest_collection_modifyitems(config, items):
    if not QUICK:
        return
    keep, drop = [], []
    for item in items:
        params = getattr(getattr(item, "callspec", None), "params", {})
        if params.get("loop_kind", "asyncio") != "asyncio" or \
                params.get("engine", AVAILABLE_ENGINES[0]) != AVAILABLE_ENGINES[0]:
            drop.append(item)
        else:
            keep.append(item)
    if drop:
        config.hook.pytest_deselected(items=drop)
        items[:] = keep


def pytest_collectstart(collector):
    # Imported here: test_thread_engine imports this module.
    from test_thread_engine import ENGINE_SUITES
    if isinstance(collector, pytest.Module) and collector.path.name in ENGINE_SUITES:
        collector.add_marker(pytest.mark.usefixtures("engine"))


def run_with(loop_kind, coro, timeout=30):
    """Runs `coro` on a fresh loop of `loop_kind`; a hang fails after
    `timeout`. The loop's exception handler and the operations still in
    flight when `coro` returns are reported to the leftover check."""
    with asyncio.Runner(loop_factory=lambda: watched_loop(loop_kind)) as runner:
        return runner.run(bounded(coro, timeout, loop_kind))


def watched_loop(loop_kind):
    """A new loop of `loop_kind` whose exception handler reports to the
    leftover check."""
    return leftovers.watch_loop(LOOPS[loop_kind]())


async def bounded(coro, timeout, loop_kind):
    """Awaits `coro` for at most `timeout` seconds, then reports to the
    leftover check what is still in flight on the running loop."""
    result = await asyncio.wait_for(coro, timeout)
    leftovers.note_outstanding(f"the {loop_kind} loop")
    return result


@pytest.fixture(params=sorted(LOOPS))
def loop_kind(request):
    return request.param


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


@pytest.fixture(autouse=True, scope="session")
def _warm_up():
    """One loop of each kind first: uvloop keeps a pipe for the process from
    its first loop on, which is no test's leftover."""
    for factory in LOOPS.values():
        with asyncio.Runner(loop_factory=factory) as runner:
            runner.run(asyncio.sleep(0))


@pytest.fixture(autouse=True)
def _no_leftovers(request, _fresh_config):
    """Fails the test when it leaves operations in flight, made a loop's
    exception handler run (unless marked `loop_errors_expected`), or leaves
    descriptors or threads beyond what the module keeps by design (see
    leftovers.Watch.problems). Set up before, and torn down after, every
    fixture of the test but the configuration reset."""
    watch = leftovers.current = leftovers.Watch()
    yield
    leftovers.current = None
    expected = request.node.get_closest_marker("loop_errors_expected") is not None
    complaints = watch.verdict(check_loop_errors=not expected)
    if complaints:
        pytest.fail("left behind:\n  " + "\n  ".join(complaints), pytrace=False)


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


def run_python(code, *, engine=None, noring=False, timeout=60, env=None):
    """Runs `code` in a child interpreter. `engine` ("uring" or "thread")
    forces the engine of new files before `code` runs; `noring` refuses the
    io_uring system calls to the whole child (tests/noring.py), for what
    only a kernel that refuses io_uring shows."""
    if engine is not None:
        code = f"import _corvane\n_corvane._force_engine({ENGINES[engine]!r})\n" + code
    args = [sys.executable]
    if noring:
        args.append(str(TESTS_DIR / "noring.py"))
    args += ["-c", code]
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, env=full_env)

