"""Runs the engine-dependent tests again with io_uring refused (seccomp), so
the worker-thread engine is covered on kernels that have io_uring."""
import subprocess
import sys

import pytest

from conftest import ENGINE, IN_NORING_CHILD, TESTS_DIR

ENGINE_SUITES = [
    "test_file_ops.py",
    "test_close.py",
    "test_batcher.py",
    "test_open_async.py",
    "test_lifecycle.py",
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


@pytest.mark.skipif(IN_NORING_CHILD, reason="already the thread-engine run")
@pytest.mark.skipif(ENGINE != "io_uring", reason="the main run already uses the thread engine")
@pytest.mark.timeout(1500)  # the whole list of suites, bounded by the child's own timeout
def test_suites_pass_on_thread_engine():
    suites = [str(TESTS_DIR / s) for s in ENGINE_SUITES if (TESTS_DIR / s).exists()]
    proc = subprocess.run(
        [sys.executable, str(TESTS_DIR / "noring.py"), "-m", "pytest", "-q", "-x",
         "-p", "no:cacheprovider", *suites],
        capture_output=True, text=True, timeout=1500)
    assert proc.returncode == 0, proc.stdout[-8000:] + proc.stderr[-4000:]


def test_engine_matches_environment():
    expected = "thread_pool" if IN_NORING_CHILD else ENGINE
    import _corvane
    assert _corvane.get_backend_info()["backend"] == expected
