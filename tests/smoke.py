"""Smoke check of an installed corvane, as every release build must pass it.

Usage: python tests/smoke.py   (the interpreter whose installation is checked,
from any directory; needs only the installed wheel and uvloop)

Checks that `_corvane` and `corvane` import from the installation, not from a
source tree, and agree with the installed metadata on the version; that the
engine is the one the kernel allows this process (io_uring when a ring can be
set up, the thread engine otherwise); and runs one short file session on the
native module and one on the package (text, file-system calls, a listing,
whole-file helpers) under the default asyncio loop and under uvloop,
comparing with the built-in twins. Then it runs itself again through tests/noring.py, where
io_uring is refused, so the thread engine passes the same session. Exits
non-zero on the first failure. Not collected by pytest: the suite covers all
of this in depth; this is the part a wheel is checked with where it was
installed.
"""
import asyncio
import atexit
import ctypes
import importlib.metadata
import os
import pathlib
import platform
import subprocess
import sys
import sysconfig
import tempfile

import uvloop

import _corvane
import corvane

atexit.register(_corvane.cleanup)

HERE = pathlib.Path(__file__).resolve().parent
IN_NORING_CHILD = os.environ.get("CORVANE_NO_IO_URING") == "1"
LOOPS = {"asyncio": asyncio.new_event_loop, "uvloop": uvloop.new_event_loop}
SYS_IO_URING_SETUP = 425  # the same number on x86_64 and aarch64


def kernel_allows_io_uring():
    """Whether this process may set up a ring, asked of the kernel directly."""
    libc = ctypes.CDLL(None, use_errno=True)
    params = ctypes.create_string_buffer(120)  # struct io_uring_params, zeroed
    fd = libc.syscall(SYS_IO_URING_SETUP, 8, params)
    if fd < 0:
        return False
    os.close(fd)
    return True


def check_installation():
    site_dirs = {pathlib.Path(sysconfig.get_paths()[k]).resolve() for k in ("platlib", "purelib")}
    native = pathlib.Path(_corvane.__file__).resolve()
    package = pathlib.Path(corvane.__file__).resolve()
    assert native.parent in site_dirs, f"_corvane imported from {native}, not {site_dirs}"
    assert package.parent.parent in site_dirs, f"corvane imported from {package}"
    installed = importlib.metadata.version("corvane")
    assert corvane.__version__ == installed, (corvane.__version__, installed)
    return installed


def check_engine():
    expected = "io_uring" if kernel_allows_io_uring() else "thread_pool"
    if IN_NORING_CHILD:
        assert expected == "thread_pool", "noring.py did not refuse io_uring"
    engine = _corvane.get_backend_info()["backend"]
    assert engine == expected, f"engine {engine}, but the kernel says {expected}"
    return engine


async def file_session(directory):
    path = os.path.join(directory, "smoke.bin")
    payload = bytes(range(256)) * 64

    f = await _corvane.open_async(path, "w+")
    assert await f.write(payload) == len(payload)
    assert await f.write_at(len(payload), b"tail") == 4
    assert await f.seek(0) == 0
    assert await f.read(10) == payload[:10]
    assert await f.tell() == 10
    buf = bytearray(100)
    assert await f.readinto(buf) == 100
    assert bytes(buf) == payload[10:110]
    assert await f.read_at(len(payload), 10) == b"tail"
    assert await f.truncate(1000) is None
    assert await f.flush() is None
    assert await f.close() is None
    with open(path, "rb") as oracle:
        assert oracle.read() == payload[:1000]

    g = _corvane.AsyncFile(path, "rb")
    assert await g.read() == payload[:1000]
    await g.close()

    missing = os.path.join(directory, "missing")
    try:
        await _corvane.open_async(missing, "r")
    except FileNotFoundError as exc:
        assert exc.filename == missing, exc.filename
    else:
        raise AssertionError("open_async of a missing file succeeded")


async def package_session(directory):
    """The package's layers: a text file, the file-system calls, a listing
    and the whole-file helpers, each checked against the built-in twin."""
    path = os.path.join(directory, "smoke.txt")
    text = "".join(f"line {i}: \u00e9t\u00e9\n" for i in range(500))
    async with corvane.open(path, "w", encoding="utf-8") as f:
        assert await f.write(text) == len(text)
    async with corvane.open(path, encoding="utf-8") as f:
        lines = [line async for line in f]
    with open(path, encoding="utf-8") as oracle:
        assert lines == oracle.readlines()
    assert await corvane.read_bytes(path) == pathlib.Path(path).read_bytes()
    assert (await corvane.os.stat(path)).st_size == os.stat(path).st_size
    copy = os.path.join(directory, "copy.txt")
    await corvane.copyfile(path, copy)
    assert await corvane.read_text(copy, encoding="utf-8") == text
    async with corvane.os.scandir(directory) as entries:
        names = sorted([entry.name async for entry in entries])
    assert names == sorted(os.listdir(directory)), names
    await corvane.os.remove(copy)
    assert not await corvane.os.path.exists(copy)


def run_sessions():
    for factory in LOOPS.values():
        with tempfile.TemporaryDirectory() as directory, \
                asyncio.Runner(loop_factory=factory) as runner:
            runner.run(asyncio.wait_for(file_session(directory), 30))
            runner.run(asyncio.wait_for(package_session(directory), 30))
    return "+".join(LOOPS)


def main():
    version = check_installation()
    engine = check_engine()
    loops = run_sessions()
    print(f"smoke: corvane {version} on CPython {platform.python_version()}: "
          f"{engine} engine, {loops} loops ok")
    if IN_NORING_CHILD:
        return 0
    child = subprocess.run([sys.executable, str(HERE / "noring.py"), str(HERE / "smoke.py")],
                           timeout=120)
    return child.returncode


if __name__ == "__main__":
    sys.exit(main())
