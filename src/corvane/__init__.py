"""corvane: asynchronous file I/O for asyncio on Linux.

``corvane.open`` is Python's ``open`` with every I/O method a coroutine, on
top of the native engine ``_corvane`` (io_uring where the kernel allows it, a
worker thread pool elsewhere); the event loop never waits for the disk::

    async with corvane.open("log.txt", "a", encoding="utf-8") as f:
        await f.write("started\\n")

    async with corvane.open("data.bin", "rb") as f:
        header = await f.read(16)
        block = await f.read_at(4096, 4096)

    f = await corvane.open("notes.txt")
    async for line in f:
        ...
    await f.close()

The rest of the file system, off the loop too: ``corvane.os`` (``stat``,
``rename``, ``scandir``, ... with ``corvane.os.path``), ``corvane.Path``
(pathlib's pure operations, with coroutine methods for the rest), and whole
files in one await: ``read_bytes``, ``read_text``, ``write_bytes``,
``write_text``, ``copyfile``; ``corvane.shutil`` (``copy2``, ``copytree``,
``rmtree``, ``move``...), whose tree operations work on many files at once.
``corvane.tempfile`` is Python's ``tempfile``; ``wrap_file`` makes a file
object the caller has asynchronous, and ``stdin``, ``stdout``, ``stderr``
(and ``..._bytes``) are the standard streams; ``get_backend_info()`` tells
which engine runs.
"""
from __future__ import annotations

import typing as _t

from . import (
    _open,
    os,  # corvane.os: this module uses no standard os
    shutil,
    tempfile,
)
from ._base import AsyncIOBase
from ._buffered import AsyncBufferedFile, AsyncBufferedRandom, AsyncBufferedReader, AsyncBufferedWriter
from ._engine import BackendInfo, get_backend_info
from ._files import copyfile, read_bytes, read_text, write_bytes, write_text
from ._modes import OpenBinaryMode, OpenBinaryModeReading, OpenBinaryModeUpdating, OpenBinaryModeWriting, OpenTextMode
from ._open import OpenContext
from ._path import Path
from ._raw import AsyncFileIO
from ._text import AsyncTextIOWrapper
from ._wrap import (
    AsyncStdStream,
    AsyncWrappedFile,
    stderr,
    stderr_bytes,
    stdin,
    stdin_bytes,
    stdout,
    stdout_bytes,
    wrap_file,
)

__version__ = "0.2.0"

__all__ = [
    "AsyncBufferedFile",
    "AsyncBufferedRandom",
    "AsyncBufferedReader",
    "AsyncBufferedWriter",
    "AsyncFileIO",
    "AsyncIOBase",
    "AsyncStdStream",
    "AsyncTextIOWrapper",
    "AsyncWrappedFile",
    "BackendInfo",
    "OpenContext",
    "Path",
    "__version__",
    "copyfile",
    "get_backend_info",
    "open",
    "os",
    "read_bytes",
    "read_text",
    "shutil",
    "stderr",
    "stderr_bytes",
    "stdin",
    "stdin_bytes",
    "stdout",
    "stdout_bytes",
    "tempfile",
    "wrap_file",
    "write_bytes",
    "write_text",
]


@_t.overload
def open(file: _open.FileArg, mode: OpenTextMode = "r", buffering: int = -1,
         encoding: str | None = None, errors: str | None = None, newline: str | None = None,
         closefd: bool = True, opener: _open.Opener | None = None) -> OpenContext[AsyncTextIOWrapper]: ...
@_t.overload
def open(file: _open.FileArg, mode: OpenBinaryMode, buffering: _t.Literal[0],
         encoding: None = None, errors: None = None, newline: None = None,
         closefd: bool = True, opener: _open.Opener | None = None) -> OpenContext[AsyncFileIO]: ...
@_t.overload
def open(file: _open.FileArg, mode: OpenBinaryModeUpdating, buffering: _t.Literal[-1, 1] = -1,
         encoding: None = None, errors: None = None, newline: None = None,
         closefd: bool = True, opener: _open.Opener | None = None) -> OpenContext[AsyncBufferedRandom]: ...
@_t.overload
def open(file: _open.FileArg, mode: OpenBinaryModeWriting, buffering: _t.Literal[-1, 1] = -1,
         encoding: None = None, errors: None = None, newline: None = None,
         closefd: bool = True, opener: _open.Opener | None = None) -> OpenContext[AsyncBufferedWriter]: ...
@_t.overload
def open(file: _open.FileArg, mode: OpenBinaryModeReading, buffering: _t.Literal[-1, 1] = -1,
         encoding: None = None, errors: None = None, newline: None = None,
         closefd: bool = True, opener: _open.Opener | None = None) -> OpenContext[AsyncBufferedReader]: ...
@_t.overload
def open(file: _open.FileArg, mode: OpenBinaryMode, buffering: int = -1,
         encoding: None = None, errors: None = None, newline: None = None,
         closefd: bool = True, opener: _open.Opener | None = None) -> OpenContext[AsyncBufferedFile | AsyncFileIO]: ...
@_t.overload
def open(file: _open.FileArg, mode: str, buffering: int = -1, encoding: str | None = None,
         errors: str | None = None, newline: str | None = None,
         closefd: bool = True, opener: _open.Opener | None = None) -> OpenContext[_t.Any]: ...
def open(file: _open.FileArg, mode: str = "r", buffering: int = -1, encoding: str | None = None,
         errors: str | None = None, newline: str | None = None,
         closefd: bool = True, opener: _open.Opener | None = None) -> OpenContext[_t.Any]:
    """Open a file for asynchronous I/O: Python's ``open`` with coroutines.

    The parameters, their defaults and their checks are those of the built-in
    ``open``: ``file`` is a path (str, bytes or
    os.PathLike) or a file descriptor; ``mode`` combines "r", "w", "x" or "a"
    with "+", "b" or "t"; ``buffering`` 0 (binary only) for unbuffered, 1 for
    line buffering (text only), a buffer size, or -1 for the file system's
    block size; ``encoding``, ``errors`` and ``newline`` as for text files;
    ``closefd=False`` keeps a given descriptor open after the file is closed;
    ``opener(file, flags)``, when given, opens the file instead and returns
    the descriptor (it runs on a worker thread, since it may block).
    Invalid arguments raise at once, with the built-in's exceptions.

    The result is awaited for the file, or entered with ``async with`` to
    have it closed at the end of the block::

        f = await corvane.open("data.txt", encoding="utf-8")
        async with corvane.open("out.bin", "wb") as out: ...

    The open itself runs on the native engine, never on the event loop. It
    fails with the ``OSError`` the built-in raises (``FileNotFoundError``,
    ``FileExistsError``, ...), ``filename`` set. Text modes give an
    ``AsyncTextIOWrapper``; binary ones an ``AsyncBufferedReader``,
    ``AsyncBufferedWriter`` or ``AsyncBufferedRandom``, or an ``AsyncFileIO``
    when unbuffered. New files get the permission bits 0o666 minus the
    umask; descriptors are not inherited by child processes.
    """
    return _open.start_open(file, mode, buffering, encoding, errors, newline, closefd, opener)


# Only the package's own names stay in its namespace (dir(corvane)).
del annotations
