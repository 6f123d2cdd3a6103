"""The module in a process whose io_uring system calls are refused, as a
container's seccomp profile refuses them (children started through
tests/noring.py): the backend report, new files falling back to the thread
engine on their own, the io_uring engine refused when asked for, files and
open_async on both loops, and a bounded stress run.

Everything else engine-dependent runs in-process on both engines, the thread
engine forced by a test-only switch."""
import json
import subprocess
import sys
import textwrap

from conftest import TESTS_DIR, run_python
from test_lifecycle import THREAD_POOL_INFO

# Suites whose every test runs once per engine: conftest gives each of their
# tests the `engine` fixture. Tests elsewhere that depend on the engine ask
# for the fixture by name.
ENGINE_SUITES = [
    "test_file_ops.py",
    "test_close.py",
    "test_batcher.py",
    "test_open_async.py",
    "test_faults.py",
    "test_properties.py",
    "test_native_additions.py",
    "test_pkg_oracle.py",
    "test_pkg_open.py",
    "test_pkg_io.py",
    "test_fs_os.py",
    "test_fs_scandir.py",
    "test_fs_files.py",
    "test_fs_path.py",
    "test_fs_permissions.py",
]


def refused_child(code, timeout=60):
    """Runs `code` with io_uring refused; returns the JSON it printed last."""
    proc = run_python(textwrap.dedent(code), noring=True, timeout=timeout)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    assert proc.stderr == ""
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_backend_info_says_thread_pool():
    result = refused_child("""
        import json, _corvane
        first = _corvane.get_backend_info()
        print(json.dumps({"first": first, "second": _corvane.get_backend_info()}))
    """)
    assert result == {"first": THREAD_POOL_INFO, "second": THREAD_POOL_INFO}


def test_files_fall_back_to_the_thread_engine(loop_kind, tmp_path):
    """Files made without asking for an engine use worker threads; asking
    for io_uring is refused; reads, writes and open_async work."""
    path = tmp_path / "f.bin"
    result = refused_child(f"""
        import asyncio, json, os, uvloop, _corvane

        def names(prefix):
            found = []
            for task in os.listdir("/proc/self/task"):
                with open(f"/proc/self/task/{{task}}/comm") as fh:
                    found.append(fh.read().strip())
            return sorted({{n for n in found if n.startswith(prefix)}})

        def rings():
            return sum(os.readlink(f"/proc/self/fd/{{fd}}") == "anon_inode:[io_uring]"
                       for fd in os.listdir("/proc/self/fd")
                       if os.path.exists(f"/proc/self/fd/{{fd}}"))

        try:
            _corvane._force_engine("io_uring")
            refused = None
        except ValueError as e:
            refused = str(e)

        async def main():
            f = _corvane.AsyncFile({str(path)!r}, "w+")
            writes = await asyncio.gather(f.write(b"hello "), f.write(b"world"))
            at = await f.write_at(11, b"!")
            await f.flush()
            head = await f.read_at(0, 5)
            buf = bytearray(5)
            await f.seek(6)
            got = await f.readinto(buf)
            await f.truncate(5)
            await f.close()
            g = await _corvane.open_async({str(path)!r}, "rb")
            again = await g.read()
            await g.close()
            return [writes, at, head.decode(), got, buf.decode(), again.decode()]

        factory = uvloop.new_event_loop if {loop_kind!r} == "uvloop" else asyncio.new_event_loop
        with asyncio.Runner(loop_factory=factory) as runner:
            results = runner.run(asyncio.wait_for(main(), 20))
        print(json.dumps({{"refused": refused, "results": results,
                          "threads": names("corvane-"), "rings": rings()}}))
    """)
    assert result["refused"] == "io_uring is not available here"
    assert result["results"] == [[6, 5], 1, "hello", 5, "world", "hello"]
    assert "corvane-io" in result["threads"]
    assert result["rings"] == 0
    assert path.read_bytes() == b"hello"


def test_bounded_stress_run():
    """The differential oracle, two loops on two threads at once."""
    proc = subprocess.run(
        [sys.executable, str(TESTS_DIR / "noring.py"), str(TESTS_DIR / "stress_oracle.py"),
         "--seconds", "3", "--seed", "77", "--threads", "2", "--tasks", "8"],
        capture_output=True, text=True, timeout=90)
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-4000:]
    assert proc.stdout.startswith("engine=thread_pool loop=asyncio seed=77 threads=2 ")
    assert proc.stdout.count(" ops/s") == 2 and "FAILED" not in proc.stdout
    assert proc.stderr == ""
