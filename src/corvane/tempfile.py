"""Python's ``tempfile`` with every step that touches the disk off the loop.

``TemporaryFile``, ``NamedTemporaryFile`` and ``SpooledTemporaryFile`` are
entered with ``async with`` (or awaited) and give corvane file objects;
``TemporaryDirectory`` gives the directory's path; ``mkstemp`` and
``mkdtemp`` are coroutines::

    async with corvane.tempfile.TemporaryFile() as f:
        await f.write(b"scratch")
        await f.seek(0)
        data = await f.read()

    async with corvane.tempfile.NamedTemporaryFile("w+", suffix=".txt") as f:
        await f.write("hello")
        await f.flush()
        run_tool(f.name)

    async with corvane.tempfile.TemporaryDirectory() as path:
        ...

The arguments, defaults, names (prefix, eight random characters, suffix),
permission bits (0o600 files, 0o700 directories), errors and clean-up rules
are those of the built-in module of the running Python, including
``delete_on_close`` where that Python has it. Files are created by the
engine's open (``O_TMPFILE`` for ``TemporaryFile`` where the file system
allows it, else an exclusive create and an unlink); trees are removed with
descriptor-relative calls on the engine's workers.

Threads: everything here runs on the event loop thread, except
- the system calls, on the engine (the loop's ring or corvane's workers);
- two rare steps the engine has no call for, run on the loop's default
  executor: the first ``gettempdir()`` of the process (it probes candidate
  directories by writing to them) and giving a directory back the
  permissions its removal needs; each is awaited before anything else
  touches what it changes;
- the finalizers (a temporary file or directory dropped without being
  closed or cleaned up), which remove what is left with plain system calls
  on whichever thread drops the last reference, as the built-in module does.
No locks: ``_tmpfile_works`` only ever turns false, from the loop thread.
"""
from __future__ import annotations

import asyncio
import errno
import io
import os
import random
import shutil
import sys
import tempfile as _std
import warnings
import weakref
from collections.abc import Callable, Coroutine, Generator
from functools import partial
from types import TracebackType
from typing import Any, AnyStr, Generic, Literal, TypeVar, Union, overload

import _corvane

from . import os as _cos
from ._base import AsyncIOBase
from ._buffered import (
    AsyncBufferedFile,
    AsyncBufferedRandom,
    AsyncBufferedReader,
    AsyncBufferedWriter,
)
from ._modes import (
    OpenBinaryMode,
    OpenBinaryModeReading,
    OpenBinaryModeUpdating,
    OpenBinaryModeWriting,
    OpenTextMode,
)
from ._open import _check_arguments, _discard_opened, _Request, _wrap
from ._raw import AsyncFileIO
from ._text import AsyncTextIOWrapper

__all__ = [
    "NamedTemporaryFile",
    "SpooledTemporaryFile",
    "TemporaryDirectory",
    "TemporaryFile",
    "TemporaryFileContext",
    "gettempdir",
    "mkdtemp",
    "mkstemp",
]

_F_co = TypeVar("_F_co", bound=AsyncIOBase, covariant=True)
_Path = Any  # str, bytes or os.PathLike of either, as the built-in module takes them
StrPath = Union[str, "os.PathLike[str]"]
BytesPath = Union[bytes, "os.PathLike[bytes]"]

# What the running Python's tempfile does.
_DELETE_ON_CLOSE = sys.version_info >= (3, 12)  # NamedTemporaryFile's delete_on_close
_DIRECTORY_DELETE = sys.version_info >= (3, 12)  # TemporaryDirectory's delete
_MISSING_IS_FINE = sys.version_info >= (3, 12)  # an unlink finding nothing is no error
_MKDTEMP_ABSOLUTE = sys.version_info >= (3, 12)

_CHARACTERS = "abcdefghijklmnopqrstuvwxyz0123456789_"
_FILE_FLAGS = os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
_DIR_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
_O_TMPFILE = getattr(os, "O_TMPFILE", 0)
_tmpfile_works = bool(_O_TMPFILE)
_BATCH = 64  # removals in flight at once while a tree is removed


class _Names:
    """Eight random characters at a time, from a generator reseeded in a
    forked child (parent and child must not make the same names)."""

    def __init__(self) -> None:
        self._pid = -1
        self._rng = random.Random()

    def __next__(self) -> str:
        if self._pid != os.getpid():
            self._rng = random.Random()
            self._pid = os.getpid()
        return "".join(self._rng.choices(_CHARACTERS, k=8))


_names = _Names()


async def gettempdir() -> str:
    """tempfile.gettempdir: the directory temporary files go to by default.

    The first call of the process tries candidate directories by writing
    to them; that runs on a worker thread, later calls answer at once."""
    if _std.tempdir is None:
        return await asyncio.to_thread(_std.gettempdir)
    return _std.gettempdir()


def _output_type(*args: Any) -> type[str | bytes]:
    """The built-in module's choice of str or bytes from prefix, suffix and
    dir, with its TypeError for a mix."""
    found: type[str | bytes] | None = None
    for arg in args:
        if arg is None:
            continue
        if isinstance(arg, os.PathLike):
            arg = os.fspath(arg)
        kind: type[str | bytes] = bytes if isinstance(arg, bytes) else str
        if found is not None and kind is not found:
            raise TypeError("Can't mix bytes and non-bytes in path components.")
        found = kind
    if found is None:
        return str if _std.tempdir is None or isinstance(_std.tempdir, str) else bytes
    return found


class _Params:
    """prefix, suffix and dir as the built-in module fills them in."""

    def __init__(self, prefix: Any, suffix: Any, dir: Any) -> None:
        self.kind = _output_type(prefix, suffix, dir)
        bytes_out = self.kind is bytes
        self.suffix: Any = suffix if suffix is not None else (b"" if bytes_out else "")
        if prefix is None:
            prefix = os.fsencode(_std.template) if bytes_out else _std.template
        self.prefix: Any = prefix
        self.dir: Any = None if dir is None else os.fspath(dir)

    async def directory(self) -> Any:
        if self.dir is None:
            found = await gettempdir()
            self.dir = os.fsencode(found) if self.kind is bytes else found
        return self.dir

    async def candidates(self) -> Any:
        """Absolute candidate paths, without end."""
        base = os.path.abspath(await self.directory())
        return (os.path.join(base, self._name()) for _ in range(os.TMP_MAX))

    def _name(self) -> Any:
        name = next(_names)
        return self.prefix + (os.fsencode(name) if self.kind is bytes else name) + self.suffix


# -- creating, off the loop ---------------------------------------------------------

async def _open_native(path: Any, flags: int, perm: int = 0o600) -> _corvane.AsyncFile:
    """The engine's open of ``path``; a cancelled caller leaves nothing
    behind (the file the open makes is closed, and unlinked when it was
    created)."""
    fut = _corvane.open_file(path, flags, perm)
    try:
        return await asyncio.shield(fut)
    except asyncio.CancelledError:
        if flags & os.O_CREAT:
            fut.add_done_callback(partial(_undo_create, path=path))
        else:
            fut.add_done_callback(_discard_opened)
        raise


def _undo_create(fut: asyncio.Future[_corvane.AsyncFile], *, path: Any) -> None:
    if fut.cancelled() or fut.exception() is not None:
        return
    fut.result()._close_impl()
    _forget(_corvane.fs_unlink(os.fsencode(path), None, False, path))


def _forget(fut: Any) -> None:
    """Lets a clean-up call finish on its own; its outcome is of no use."""
    fut.add_done_callback(lambda f: f.cancelled() or f.exception())


async def _create(params: _Params, event: str,
                  flags: int = _FILE_FLAGS) -> tuple[_corvane.AsyncFile, Any]:
    """A new file under a fresh name: its native file and path."""
    for path in await params.candidates():
        sys.audit(event, path)
        try:
            return await _open_native(path, flags), path
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, "No usable temporary file name found")


@overload
async def mkstemp(suffix: str | None = None, prefix: str | None = None,
                  dir: StrPath | None = None, text: bool = False) -> tuple[int, str]: ...
@overload
async def mkstemp(suffix: bytes | None = None, prefix: bytes | None = None,
                  dir: BytesPath | None = None, text: bool = False) -> tuple[int, bytes]: ...
async def mkstemp(suffix: Any = None, prefix: Any = None, dir: _Path = None,
                  text: bool = False) -> tuple[int, Any]:
    """tempfile.mkstemp: creates a new file, readable and writable only by
    its owner, and returns an open descriptor of it (not inherited by
    child processes) with its absolute path. The caller closes and removes
    it."""
    params = _Params(prefix, suffix, dir)
    native, path = await _create(params, "tempfile.mkstemp")
    try:
        fd = os.dup(native.fileno())  # the native file owns its descriptor
    finally:
        native._close_impl()
    return fd, path


@overload
async def mkdtemp(suffix: str | None = None, prefix: str | None = None,
                  dir: StrPath | None = None) -> str: ...
@overload
async def mkdtemp(suffix: bytes | None = None, prefix: bytes | None = None,
                  dir: BytesPath | None = None) -> bytes: ...
async def mkdtemp(suffix: Any = None, prefix: Any = None, dir: _Path = None) -> Any:
    """tempfile.mkdtemp: creates a new directory, usable only by its owner,
    and returns its path. The caller removes it."""
    params = _Params(prefix, suffix, dir)
    base = await params.directory()
    for _ in range(os.TMP_MAX):
        path = os.path.join(base, params._name())
        sys.audit("tempfile.mkdtemp", path)
        fut = _corvane.fs_mkdir(os.fsencode(path), 0o700, None, path)
        try:
            await asyncio.shield(fut)
        except FileExistsError:
            continue
        except asyncio.CancelledError:
            fut.add_done_callback(partial(_undo_mkdir, path=path))
            raise
        return os.path.abspath(path) if _MKDTEMP_ABSOLUTE else path
    raise FileExistsError(errno.EEXIST, "No usable temporary directory name found")


def _undo_mkdir(fut: asyncio.Future[None], *, path: Any) -> None:
    if not fut.cancelled() and fut.exception() is None:
        _forget(_corvane.fs_unlink(os.fsencode(path), None, True, path))


# -- temporary files ----------------------------------------------------------------

class _Deletion:
    """When a named temporary file's path goes: at close (``on_close``), at
    the end of its ``async with`` block, or when it is dropped. Once only."""

    def __init__(self, path: Any, delete: bool, on_close: bool) -> None:
        self.path = path
        self.pending = bool(delete)
        self.on_close = on_close

    async def now(self) -> None:
        if not self.pending:
            return
        self.pending = False
        try:
            # Shielded: a caller cancelled now still has the file removed.
            await asyncio.shield(_cos.unlink(self.path))
        except FileNotFoundError:
            if not _MISSING_IS_FINE:
                raise

    def finalize(self) -> None:
        if self.pending:
            self.pending = False
            try:
                os.unlink(self.path)
            except OSError:
                pass


class _TempRaw(AsyncFileIO):
    """The raw file of a named temporary file: closing may remove it."""

    deletion: _Deletion | None = None

    async def _close(self) -> None:
        deletion = self.deletion
        try:
            await super()._close()
        finally:
            if deletion is not None and deletion.on_close:
                await deletion.now()

    def close_now(self) -> None:
        super().close_now()
        if self.deletion is not None:
            self.deletion.finalize()

    def __del__(self) -> None:
        super().__del__()
        # Closed, but its block never ended (delete_on_close=False).
        if self.deletion is not None:
            self.deletion.finalize()


def _raw_over(native: _corvane.AsyncFile, req: _Request, name: Any) -> _TempRaw:
    """The raw layer for ``req`` over a new native file."""
    try:
        return _TempRaw(native, name, readable=req.reading or req.updating,
                        writable=not req.reading or req.updating, appending=req.appending,
                        created=req.creating, closefd=True, opened=native._opened())
    except BaseException:
        native._close_impl()
        raise


def _file_over(raw: _TempRaw, req: _Request, deletion: _Deletion | None = None) -> AsyncIOBase:
    """The corvane file object for ``req`` over ``raw``."""
    try:
        file = _wrap(raw, req)
    except BaseException:
        raw.close_now()
        raise
    raw.deletion = deletion
    return file


def _request(mode: Any, buffering: Any, encoding: Any, errors: Any, newline: Any,
             dir: Any) -> _Request:
    """The built-in open's checks of the arguments, made when the call is made."""
    if "b" not in mode:
        encoding = io.text_encoding(encoding, 3)
    return _check_arguments(0 if dir is None else dir, mode, buffering, encoding, errors,
                            newline, True)


def _flags(req: _Request) -> int:
    return _FILE_FLAGS | (os.O_APPEND if req.appending else 0)


async def _unnamed(req: _Request, params: _Params) -> _TempRaw:
    """The raw layer of a new file that has no name."""
    global _tmpfile_works
    flags = _flags(req)
    if _tmpfile_works:
        directory = await params.directory()
        try:
            native = await _open_native(directory, (flags | _O_TMPFILE) & ~os.O_CREAT)
        except IsADirectoryError:
            _tmpfile_works = False  # the kernel does not know O_TMPFILE
        except OSError:
            pass  # not on this file system: the way every system has
        else:
            return _raw_over(native, req, native.fileno())
    native, path = await _create(params, "tempfile.mkstemp", flags)
    try:
        await _cos.unlink(path)
    except BaseException:
        native._close_impl()
        raise
    return _raw_over(native, req, native.fileno())


async def _temporary(req: _Request, params: _Params) -> AsyncIOBase:
    return _file_over(await _unnamed(req, params), req)


async def _named(req: _Request, params: _Params, delete: bool,
                 delete_on_close: bool) -> AsyncIOBase:
    native, path = await _create(params, "tempfile.mkstemp", _flags(req))
    try:
        raw = _raw_over(native, req, path)
        file = _file_over(raw, req, _Deletion(path, delete, delete_on_close))
    except BaseException:
        await _cos.unlink(path)
        raise
    if not _DELETE_ON_CLOSE:
        # The built-in's wrapper of this Python shows whether it deletes.
        file.delete = delete  # type: ignore[attr-defined]
    return file


class TemporaryFileContext(Generic[_F_co]):
    """What the temporary file functions return: await it for the file, or
    use it in ``async with`` to have the file closed (and, for a named one
    with ``delete``, removed) at the end of the block."""

    __slots__ = ("_file", "_start")

    def __init__(self, start: Callable[[], Coroutine[Any, Any, AsyncIOBase]]) -> None:
        self._start = start
        self._file: AsyncIOBase | None = None

    def __await__(self) -> Generator[Any, None, _F_co]:
        file: Any = yield from self._start().__await__()
        return file  # type: ignore[no-any-return]

    async def __aenter__(self) -> _F_co:
        """Creates and opens the file."""
        file: Any = await self._start()
        self._file = file
        return file  # type: ignore[no-any-return]

    async def __aexit__(self, exc_type: type[BaseException] | None,
                        exc: BaseException | None, tb: TracebackType | None) -> None:
        """Closes the file; a named one is removed unless ``delete`` was false."""
        file, self._file = self._file, None
        if file is None:
            return
        try:
            await file.close()
        finally:
            raw = file._bottom()
            if isinstance(raw, _TempRaw) and raw.deletion is not None:
                await raw.deletion.now()


@overload
def TemporaryFile(mode: OpenBinaryModeUpdating = "w+b", buffering: Literal[-1, 1] = -1,
                  encoding: None = None, newline: None = None, suffix: AnyStr | None = None,
                  prefix: AnyStr | None = None, dir: _Path = None, *,
                  errors: None = None) -> TemporaryFileContext[AsyncBufferedRandom]: ...
@overload
def TemporaryFile(mode: OpenTextMode, buffering: int = -1, encoding: str | None = None,
                  newline: str | None = None, suffix: AnyStr | None = None,
                  prefix: AnyStr | None = None, dir: _Path = None, *,
                  errors: str | None = None) -> TemporaryFileContext[AsyncTextIOWrapper]: ...
@overload
def TemporaryFile(mode: OpenBinaryMode, buffering: Literal[0], encoding: None = None,
                  newline: None = None, suffix: AnyStr | None = None,
                  prefix: AnyStr | None = None, dir: _Path = None, *,
                  errors: None = None) -> TemporaryFileContext[AsyncFileIO]: ...
@overload
def TemporaryFile(mode: OpenBinaryModeWriting, buffering: Literal[-1, 1] = -1,
                  encoding: None = None, newline: None = None, suffix: AnyStr | None = None,
                  prefix: AnyStr | None = None, dir: _Path = None, *,
                  errors: None = None) -> TemporaryFileContext[AsyncBufferedWriter]: ...
@overload
def TemporaryFile(mode: OpenBinaryModeReading, buffering: Literal[-1, 1] = -1,
                  encoding: None = None, newline: None = None, suffix: AnyStr | None = None,
                  prefix: AnyStr | None = None, dir: _Path = None, *,
                  errors: None = None) -> TemporaryFileContext[AsyncBufferedReader]: ...
@overload
def TemporaryFile(mode: OpenBinaryMode, buffering: int = -1, encoding: None = None,
                  newline: None = None, suffix: AnyStr | None = None,
                  prefix: AnyStr | None = None, dir: _Path = None, *, errors: None = None,
                  ) -> TemporaryFileContext[AsyncBufferedFile | AsyncFileIO]: ...
@overload
def TemporaryFile(mode: str, buffering: int = -1, encoding: str | None = None,
                  newline: str | None = None, suffix: AnyStr | None = None,
                  prefix: AnyStr | None = None, dir: _Path = None, *,
                  errors: str | None = None) -> TemporaryFileContext[Any]: ...
def TemporaryFile(mode: str = "w+b", buffering: int = -1, encoding: str | None = None,
                  newline: str | None = None, suffix: Any = None, prefix: Any = None,
                  dir: _Path = None, *, errors: str | None = None) -> TemporaryFileContext[Any]:
    """tempfile.TemporaryFile: a file with no name in the file system, gone
    once closed. Its ``name`` is its descriptor.

    Arguments are checked as the built-in's are, when the call is made; the
    file is made when the result is awaited or its ``async with`` entered,
    and is the corvane file ``corvane.open`` gives for ``mode``."""
    params = _Params(prefix, suffix, dir)
    req = _request(mode, buffering, encoding, errors, newline, dir)
    return TemporaryFileContext(lambda: _temporary(req, params))


_NAMED_DOC = """tempfile.NamedTemporaryFile: a temporary file with a path (its
    ``name``, absolute). With ``delete`` (the default) the file is removed
    when it is closed{on_close}; with ``delete`` false it stays. A file
    dropped without being closed is removed as the built-in's is.

    Arguments are checked as the built-in's are, when the call is made; the
    file is made when the result is awaited or its ``async with`` entered,
    and is the corvane file ``corvane.open`` gives for ``mode``."""


if sys.version_info >= (3, 12):
    @overload
    def NamedTemporaryFile(mode: OpenBinaryModeUpdating = "w+b",
                           buffering: Literal[-1, 1] = -1, encoding: None = None,
                           newline: None = None, suffix: AnyStr | None = None,
                           prefix: AnyStr | None = None, dir: _Path = None,
                           delete: bool = True, *, errors: None = None,
                           delete_on_close: bool = True,
                           ) -> TemporaryFileContext[AsyncBufferedRandom]: ...
    @overload
    def NamedTemporaryFile(mode: OpenTextMode, buffering: int = -1,
                           encoding: str | None = None, newline: str | None = None,
                           suffix: AnyStr | None = None, prefix: AnyStr | None = None,
                           dir: _Path = None, delete: bool = True, *,
                           errors: str | None = None, delete_on_close: bool = True,
                           ) -> TemporaryFileContext[AsyncTextIOWrapper]: ...
    @overload
    def NamedTemporaryFile(mode: OpenBinaryMode, buffering: Literal[0],
                           encoding: None = None, newline: None = None,
                           suffix: AnyStr | None = None, prefix: AnyStr | None = None,
                           dir: _Path = None, delete: bool = True, *, errors: None = None,
                           delete_on_close: bool = True,
                           ) -> TemporaryFileContext[AsyncFileIO]: ...
    @overload
    def NamedTemporaryFile(mode: OpenBinaryModeWriting, buffering: Literal[-1, 1] = -1,
                           encoding: None = None, newline: None = None,
                           suffix: AnyStr | None = None, prefix: AnyStr | None = None,
                           dir: _Path = None, delete: bool = True, *, errors: None = None,
                           delete_on_close: bool = True,
                           ) -> TemporaryFileContext[AsyncBufferedWriter]: ...
    @overload
    def NamedTemporaryFile(mode: OpenBinaryModeReading, buffering: Literal[-1, 1] = -1,
                           encoding: None = None, newline: None = None,
                           suffix: AnyStr | None = None, prefix: AnyStr | None = None,
                           dir: _Path = None, delete: bool = True, *, errors: None = None,
                           delete_on_close: bool = True,
                           ) -> TemporaryFileContext[AsyncBufferedReader]: ...
    @overload
    def NamedTemporaryFile(mode: str, buffering: int = -1, encoding: str | None = None,
                           newline: str | None = None, suffix: AnyStr | None = None,
                           prefix: AnyStr | None = None, dir: _Path = None,
                           delete: bool = True, *, errors: str | None = None,
                           delete_on_close: bool = True) -> TemporaryFileContext[Any]: ...
    def NamedTemporaryFile(mode: str = "w+b", buffering: int = -1,
                           encoding: str | None = None, newline: str | None = None,
                           suffix: Any = None, prefix: Any = None, dir: _Path = None,
                           delete: bool = True, *, errors: str | None = None,
                           delete_on_close: bool = True) -> TemporaryFileContext[Any]:
        params = _Params(prefix, suffix, dir)
        req = _request(mode, buffering, encoding, errors, newline, dir)
        return TemporaryFileContext(
            lambda: _named(req, params, delete, bool(delete_on_close)))
    NamedTemporaryFile.__doc__ = _NAMED_DOC.format(
        on_close=" (with ``delete_on_close`` false: at the end of its ``async with`` "
                 "block instead)")
else:
    @overload
    def NamedTemporaryFile(mode: OpenBinaryModeUpdating = "w+b",
                           buffering: Literal[-1, 1] = -1, encoding: None = None,
                           newline: None = None, suffix: AnyStr | None = None,
                           prefix: AnyStr | None = None, dir: _Path = None,
                           delete: bool = True, *, errors: None = None,
                           ) -> TemporaryFileContext[AsyncBufferedRandom]: ...
    @overload
    def NamedTemporaryFile(mode: OpenTextMode, buffering: int = -1,
                           encoding: str | None = None, newline: str | None = None,
                           suffix: AnyStr | None = None, prefix: AnyStr | None = None,
                           dir: _Path = None, delete: bool = True, *,
                           errors: str | None = None,
                           ) -> TemporaryFileContext[AsyncTextIOWrapper]: ...
    @overload
    def NamedTemporaryFile(mode: OpenBinaryMode, buffering: Literal[0],
                           encoding: None = None, newline: None = None,
                           suffix: AnyStr | None = None, prefix: AnyStr | None = None,
                           dir: _Path = None, delete: bool = True, *, errors: None = None,
                           ) -> TemporaryFileContext[AsyncFileIO]: ...
    @overload
    def NamedTemporaryFile(mode: OpenBinaryModeWriting, buffering: Literal[-1, 1] = -1,
                           encoding: None = None, newline: None = None,
                           suffix: AnyStr | None = None, prefix: AnyStr | None = None,
                           dir: _Path = None, delete: bool = True, *, errors: None = None,
                           ) -> TemporaryFileContext[AsyncBufferedWriter]: ...
    @overload
    def NamedTemporaryFile(mode: OpenBinaryModeReading, buffering: Literal[-1, 1] = -1,
                           encoding: None = None, newline: None = None,
                           suffix: AnyStr | None = None, prefix: AnyStr | None = None,
                           dir: _Path = None, delete: bool = True, *, errors: None = None,
                           ) -> TemporaryFileContext[AsyncBufferedReader]: ...
    @overload
    def NamedTemporaryFile(mode: str, buffering: int = -1, encoding: str | None = None,
                           newline: str | None = None, suffix: AnyStr | None = None,
                           prefix: AnyStr | None = None, dir: _Path = None,
                           delete: bool = True, *, errors: str | None = None,
                           ) -> TemporaryFileContext[Any]: ...
    def NamedTemporaryFile(mode: str = "w+b", buffering: int = -1,
                           encoding: str | None = None, newline: str | None = None,
                           suffix: Any = None, prefix: Any = None, dir: _Path = None,
                           delete: bool = True, *,
                           errors: str | None = None) -> TemporaryFileContext[Any]:
        params = _Params(prefix, suffix, dir)
        req = _request(mode, buffering, encoding, errors, newline, dir)
        return TemporaryFileContext(lambda: _named(req, params, delete, True))
    NamedTemporaryFile.__doc__ = _NAMED_DOC.format(on_close="")


# -- spooled files ------------------------------------------------------------------

class SpooledTemporaryFile(Generic[AnyStr]):
    """tempfile.SpooledTemporaryFile: a temporary file held in memory until
    it grows past ``max_size`` (when not 0) or its descriptor is asked for;
    then it moves to a ``TemporaryFile`` made with the same arguments.

    Use it with ``async with`` (closed at the end of the block) or await
    it. The methods are coroutines, as on the other corvane files; while the
    data is in memory they complete without leaving the loop, as the
    built-in does them. ``fileno()`` is a coroutine here, because it may
    have to move the data to the disk first."""

    @overload
    def __init__(self: SpooledTemporaryFile[bytes], max_size: int = 0,
                 mode: OpenBinaryMode = "w+b", buffering: int = -1, encoding: None = None,
                 newline: None = None, suffix: str | bytes | None = None,
                 prefix: str | bytes | None = None, dir: _Path = None, *,
                 errors: None = None) -> None: ...
    @overload
    def __init__(self: SpooledTemporaryFile[str], max_size: int, mode: OpenTextMode,
                 buffering: int = -1, encoding: str | None = None, newline: str | None = None,
                 suffix: str | bytes | None = None, prefix: str | bytes | None = None,
                 dir: _Path = None, *, errors: str | None = None) -> None: ...
    @overload
    def __init__(self: SpooledTemporaryFile[str], max_size: int = 0, *, mode: OpenTextMode,
                 buffering: int = -1, encoding: str | None = None, newline: str | None = None,
                 suffix: str | bytes | None = None, prefix: str | bytes | None = None,
                 dir: _Path = None, errors: str | None = None) -> None: ...
    def __init__(self, max_size: int = 0, mode: str = "w+b", buffering: int = -1,
                 encoding: str | None = None, newline: str | None = None,
                 suffix: Any = None, prefix: Any = None, dir: _Path = None, *,
                 errors: str | None = None) -> None:
        if "b" in mode:
            self._memory: Any = io.BytesIO()
        else:
            encoding = io.text_encoding(encoding)
            self._memory = io.TextIOWrapper(io.BytesIO(), encoding=encoding, errors=errors,
                                            newline=newline)
        self._max_size = max_size
        self._mode = mode
        self._args = (mode, buffering, encoding, newline, suffix, prefix, dir, errors)
        self._disk: Any = None  # the corvane file once rolled over

    @property
    def _file(self) -> Any:
        return self._memory if self._disk is None else self._disk

    @property
    def _rolled(self) -> bool:
        return self._disk is not None

    def __await__(self) -> Generator[Any, None, SpooledTemporaryFile[AnyStr]]:
        return self.__aenter__().__await__()

    async def __aenter__(self) -> SpooledTemporaryFile[AnyStr]:
        """Gives the file itself (it must be open)."""
        if self._file.closed:
            raise ValueError("Cannot enter context with closed file")
        return self

    async def __aexit__(self, exc_type: type[BaseException] | None,
                        exc: BaseException | None, tb: TracebackType | None) -> None:
        """Closes the file."""
        await self.close()

    async def rollover(self) -> None:
        """Moves the data to a ``TemporaryFile``, keeping the position."""
        if self._disk is not None:
            return
        mode, buffering, encoding, newline, suffix, prefix, dir, errors = self._args
        req = _request(mode, buffering, encoding, errors, newline, dir)
        raw = await _unnamed(req, _Params(prefix, suffix, dir))
        try:
            memory = self._memory
            pos = memory.tell()
            data = memoryview(memory.buffer.getvalue() if isinstance(memory, io.TextIOWrapper)
                              else memory.getvalue())
            while data:
                data = data[await raw.write(data):]
            await raw.seek(0)
            file: Any = _file_over(raw, req)
        except BaseException:
            raw.close_now()
            raise
        self._disk = file
        try:
            await file.seek(pos, 0)
        finally:
            memory.close()

    async def _check(self) -> None:
        if self._disk is None and self._max_size and self._memory.tell() > self._max_size:
            await self.rollover()

    async def close(self) -> None:
        """Closes the file (the data goes with it)."""
        if self._disk is not None:
            await self._disk.close()
        else:
            self._memory.close()

    @property
    def closed(self) -> bool:
        """True once the file is closed."""
        return bool(self._file.closed)

    @property
    def encoding(self) -> str:
        """The text encoding (binary files have none: AttributeError)."""
        return str(self._file.encoding)

    @property
    def errors(self) -> str | None:
        """The text error handler (binary files have none: AttributeError)."""
        return self._file.errors  # type: ignore[no-any-return]

    @property
    def mode(self) -> str:
        """The mode given, then that of the file on disk."""
        return str(getattr(self._disk, "mode", self._mode))

    @property
    def name(self) -> int | None:
        """None in memory, then the descriptor of the file on disk."""
        return getattr(self._disk, "name", None)

    @property
    def newlines(self) -> str | tuple[str, ...] | None:
        """The newlines seen so far by a text file reading."""
        return self._file.newlines  # type: ignore[no-any-return]

    async def fileno(self) -> int:
        """Moves the data to disk if it is not there yet; the descriptor."""
        await self.rollover()
        return int(self._file.fileno())

    def isatty(self) -> bool:
        """False: a temporary file is no terminal."""
        return bool(self._file.isatty())

    def readable(self) -> bool:
        """Whether the mode allows reading."""
        return bool(self._file.readable())

    def writable(self) -> bool:
        """Whether the mode allows writing."""
        return bool(self._file.writable())

    def seekable(self) -> bool:
        """True: the file can seek."""
        return bool(self._file.seekable())

    async def _call(self, name: str, *args: Any) -> Any:
        if self._disk is None:
            return getattr(self._memory, name)(*args)
        return await getattr(self._disk, name)(*args)

    async def flush(self) -> None:
        """Hands written data to the kernel once on disk."""
        await self._call("flush")

    async def read(self, size: int | None = -1) -> AnyStr:
        """Reads at most ``size`` bytes or characters, all when negative."""
        return await self._call("read", size)  # type: ignore[no-any-return]

    async def readinto(self, buffer: Any) -> int:
        """Reads into a writable bytes-like object (binary files)."""
        return await self._call("readinto", buffer)  # type: ignore[no-any-return]

    async def readline(self, size: int | None = -1) -> AnyStr:
        """The next line (at most ``size`` long when given)."""
        return await self._call("readline", size)  # type: ignore[no-any-return]

    async def readlines(self, hint: int | None = -1) -> list[AnyStr]:
        """The remaining lines."""
        return await self._call("readlines", hint)  # type: ignore[no-any-return]

    async def seek(self, offset: int, whence: int = 0) -> int:
        """Moves the position; the new position."""
        return await self._call("seek", offset, whence)  # type: ignore[no-any-return]

    async def tell(self) -> int:
        """The position."""
        return await self._call("tell")  # type: ignore[no-any-return]

    async def truncate(self, size: int | None = None) -> int:
        """Cuts the file at ``size`` (the position by default); a size past
        ``max_size`` moves it to disk first."""
        if size is None:
            return await self._call("truncate")  # type: ignore[no-any-return]
        if size > self._max_size:
            await self.rollover()
        return await self._call("truncate", size)  # type: ignore[no-any-return]

    async def write(self, s: AnyStr) -> int:
        """Writes ``s``; moves to disk once past ``max_size``."""
        written: int = await self._call("write", s)
        await self._check()
        return written

    async def writelines(self, lines: Any) -> None:
        """Writes each line; moves to disk once past ``max_size``."""
        await self._call("writelines", lines)
        await self._check()

    def __aiter__(self) -> SpooledTemporaryFile[AnyStr]:
        return self

    async def __anext__(self) -> AnyStr:
        line = await self.readline()
        if not line:
            raise StopAsyncIteration
        return line


# -- temporary directories ----------------------------------------------------------

_UNSET: Any = object()


class TemporaryDirectory(Generic[AnyStr]):
    """tempfile.TemporaryDirectory: a new directory (``mkdtemp``) that
    ``async with`` removes, with everything in it, at the end of the block;
    entering gives its path::

        async with corvane.tempfile.TemporaryDirectory() as path: ...

    Awaiting the object makes the directory and gives the object (its path
    in ``name``); ``await d.cleanup()`` removes it. Files without
    permissions are given them so that they can be removed, as the
    built-in does; other errors are raised unless ``ignore_cleanup_errors``.
    A directory never cleaned up is removed when the object is dropped,
    with a ResourceWarning."""

    name: AnyStr

    @overload
    def __init__(self: TemporaryDirectory[str], suffix: str | None = None,
                 prefix: str | None = None, dir: StrPath | None = None,
                 ignore_cleanup_errors: bool = False, *, delete: bool = True) -> None: ...
    @overload
    def __init__(self: TemporaryDirectory[bytes], suffix: bytes | None = None,
                 prefix: bytes | None = None, dir: BytesPath | None = None,
                 ignore_cleanup_errors: bool = False, *, delete: bool = True) -> None: ...
    def __init__(self, suffix: Any = None, prefix: Any = None, dir: _Path = None,
                 ignore_cleanup_errors: bool = False, *, delete: bool = _UNSET) -> None:
        if delete is _UNSET:
            delete = True
        elif not _DIRECTORY_DELETE:
            raise TypeError("TemporaryDirectory.__init__() got an unexpected keyword "
                            "argument 'delete'")
        self._params: tuple[Any, Any, Any] = (suffix, prefix, dir)
        _output_type(prefix, suffix, dir)  # the built-in's TypeError, at the call
        self._ignore_cleanup_errors = ignore_cleanup_errors
        self._delete = delete
        self._finalizer: weakref.finalize[Any, Any] | None = None

    async def _make(self) -> TemporaryDirectory[AnyStr]:
        if self._finalizer is None:
            self.name = await mkdtemp(*self._params)
            self._finalizer = weakref.finalize(
                self, _implicit_cleanup, self.name, f"Implicitly cleaning up {self!r}",
                self._ignore_cleanup_errors)
        return self

    def __repr__(self) -> str:
        return f"<{type(self).__name__} {getattr(self, 'name', None)!r}>"

    def __await__(self) -> Generator[Any, None, TemporaryDirectory[AnyStr]]:
        return self._make().__await__()

    async def __aenter__(self) -> AnyStr:
        """Makes the directory; its path."""
        await self._make()
        return self.name

    async def __aexit__(self, exc_type: type[BaseException] | None,
                        exc: BaseException | None, tb: TracebackType | None) -> None:
        """Removes the directory and its contents (unless ``delete`` is false)."""
        if self._delete:
            await self.cleanup()

    async def cleanup(self) -> None:
        """Removes the directory and everything in it."""
        if self._finalizer is None:
            return
        if self._finalizer.detach() is not None or await _cos.path.exists(self.name):
            await _rmtree(self.name, self._ignore_cleanup_errors)


def _implicit_cleanup(name: Any, warn_message: str, ignore_errors: bool) -> None:
    # A finalizer: plain system calls on whichever thread drops the object.
    shutil.rmtree(name, ignore_errors=ignore_errors)
    warnings.warn(warn_message, ResourceWarning, stacklevel=1)


async def _rmtree(top: Any, ignore_errors: bool) -> None:
    """Removes the tree at ``top``.

    Every directory is opened with O_NOFOLLOW and its entries removed
    relative to that descriptor, the way shutil.rmtree protects itself:
    swapping a directory of the tree for a symbolic link while the removal
    runs cannot make it remove anything outside the tree. Subdirectories are
    opened by the engine through /proc/<pid>/fd/<descriptor>/<name>, which
    the kernel resolves from the open directory, not from its path."""
    try:
        try:
            top_dir = await _open_native(top, _DIR_FLAGS)
        except PermissionError:
            await asyncio.to_thread(os.chmod, top, 0o700)
            top_dir = await _open_native(top, _DIR_FLAGS)
        except OSError as exc:
            if exc.errno in (errno.ELOOP, errno.ENOTDIR):
                raise OSError("Cannot call rmtree on a symbolic link") from None
            raise
        try:
            await _clear(top_dir.fileno(), ignore_errors)
        finally:
            top_dir._close_impl()
        await _cos.rmdir(top)
    except FileNotFoundError:
        pass
    except OSError:
        if not ignore_errors:
            raise


async def _retry_allowed(call: Callable[[], Coroutine[Any, Any, Any]],
                         fix: Callable[[], None]) -> Any:
    """``call()``; once more after ``fix()`` (run on a worker) gives the
    permission it lacked. A name gone meanwhile is no error."""
    try:
        try:
            return await call()
        except PermissionError:
            await asyncio.to_thread(fix)
            return await call()
    except FileNotFoundError:
        return None


def _allow(dir_fd: int, name: str | None = None) -> None:
    """Gives the owner every permission on the directory ``dir_fd`` or on
    its entry ``name``, never following a symbolic link."""
    if name is None:
        os.chmod(f"/proc/self/fd/{dir_fd}", 0o700)
        return
    fd = os.open(name, os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=dir_fd)
    try:
        os.chmod(f"/proc/self/fd/{fd}", 0o700)
    finally:
        os.close(fd)


async def _clear(dir_fd: int, ignore_errors: bool) -> None:
    """Removes everything in the open directory ``dir_fd``: the files
    _BATCH at a time (each removal is a round trip to a worker, so they go
    in together), then each subdirectory in turn (which bounds the
    descriptors open at once by the depth of the tree)."""
    files: list[str] = []
    subdirs: list[str] = []
    async for entry in _cos.scandir(dir_fd):
        try:
            is_dir = await entry.is_dir(follow_symlinks=False)
        except FileNotFoundError:
            continue
        (subdirs if is_dir else files).append(entry.name)
    for start in range(0, len(files), _BATCH):
        outcomes = await asyncio.gather(
            *(_retry_allowed(partial(_cos.unlink, name, dir_fd=dir_fd), partial(_allow, dir_fd))
              for name in files[start:start + _BATCH]), return_exceptions=True)
        for outcome in outcomes:
            if isinstance(outcome, BaseException) and not (
                    ignore_errors and isinstance(outcome, OSError)):
                raise outcome
    prefix = os.fsencode(f"/proc/{os.getpid()}/fd/{dir_fd}/")
    for name in subdirs:
        try:
            sub = await _retry_allowed(
                partial(_open_native, prefix + os.fsencode(name), _DIR_FLAGS),
                partial(_allow, dir_fd, name))
            if sub is None:
                continue
            try:
                await _clear(sub.fileno(), ignore_errors)
            finally:
                sub._close_impl()
            await _retry_allowed(partial(_cos.rmdir, name, dir_fd=dir_fd),
                                 partial(_allow, dir_fd))
        except OSError:
            if not ignore_errors:
                raise
