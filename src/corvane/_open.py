"""``corvane.open``: the built-in ``open``'s checks, then the open itself off
the event loop.

The argument checks that the built-in ``open`` makes before it touches the
file system run when ``open`` is called, with the same exceptions and
messages. The open(2) call runs on the native engine when the result is
awaited (or the ``async with`` entered); the checks the built-in makes after
opening (a directory, the encoding and newline values) then follow in the
same order, closing the new descriptor when one fails. Unbuffered text is the
exception: refused at the call, as a bad argument is, although the built-in
only finds it once the file is open.
"""
from __future__ import annotations

import asyncio
import dataclasses
import errno
import locale
import operator
import os
import stat
import sys
import warnings
from types import TracebackType
from typing import Any, Callable, Generator, Generic, TypeVar, Union, cast

import _corvane

from ._base import AsyncIOBase
from ._buffered import AsyncBufferedRandom, AsyncBufferedReader, AsyncBufferedWriter
from ._fsargs import c_int
from ._raw import AsyncFileIO, _StreamFileIO
from ._text import AsyncTextIOWrapper

FileArg = Union[int, str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
# open's opener: called as opener(file, flags) on a worker thread, it
# returns an open descriptor.
Opener = Callable[[str, int], int]
_F = TypeVar("_F", bound=AsyncIOBase, covariant=True)
_C_INT_MAX = (1 << 31) - 1


@dataclasses.dataclass(frozen=True, slots=True)
class _Request:
    """The checked arguments of one open call."""

    target: str | bytes | int
    mode: str
    creating: bool
    reading: bool
    writing: bool
    appending: bool
    updating: bool
    binary: bool
    buffering: int
    encoding: str | None
    errors: str | None
    newline: str | None
    closefd: bool
    opener: Callable[[Any, int], Any] | None

    def flags(self) -> int:
        flags = os.O_CLOEXEC
        if self.creating:
            flags |= os.O_EXCL | os.O_CREAT
        elif self.writing:
            flags |= os.O_CREAT | os.O_TRUNC
        elif self.appending:
            flags |= os.O_APPEND | os.O_CREAT
        if self.updating:
            flags |= os.O_RDWR
        elif self.reading:
            flags |= os.O_RDONLY
        else:
            flags |= os.O_WRONLY
        return flags


def _check_arguments(file: Any, mode: Any, buffering: Any, encoding: Any, errors: Any,
                     newline: Any, closefd: Any, opener: Any = None) -> _Request:
    # The argument types first, in the order of the parameters.
    if not isinstance(mode, str):
        raise TypeError(f"open() argument 'mode' must be str, not {type(mode).__name__}")
    buffering = c_int(buffering)
    for name, value in (("encoding", encoding), ("errors", errors), ("newline", newline)):
        if value is not None and not isinstance(value, str):
            raise TypeError(f"open() argument '{name}' must be str or None, "
                            f"not {type(value).__name__}")
    closefd = bool(operator.index(closefd))
    target = file if isinstance(file, int) else os.fspath(file)

    chars = set(mode)
    if chars - set("axrwb+t") or len(mode) > len(chars):
        raise ValueError(f"invalid mode: {mode!r}")
    creating = "x" in chars
    reading = "r" in chars
    writing = "w" in chars
    appending = "a" in chars
    binary = "b" in chars
    if "t" in chars and binary:
        raise ValueError("can't have text and binary mode at once")
    if creating + reading + writing + appending > 1:
        raise ValueError("must have exactly one of create/read/write/append mode")
    if binary and encoding is not None:
        raise ValueError("binary mode doesn't take an encoding argument")
    if binary and errors is not None:
        raise ValueError("binary mode doesn't take an errors argument")
    if binary and newline is not None:
        raise ValueError("binary mode doesn't take a newline argument")
    if buffering == 0 and not binary:
        # The built-in finds this once the file is open; here the call
        # itself raises, as for every other bad argument.
        raise ValueError("can't have unbuffered text I/O")
    if binary and buffering == 1:
        warnings.warn("line buffering (buffering=1) isn't supported in binary mode, "
                      "the default buffer size will be used", RuntimeWarning, 3)

    # What FileIO checks before opening.
    if isinstance(target, int):
        if target > _C_INT_MAX or target < -_C_INT_MAX - 1:
            raise TypeError("expected str, bytes or os.PathLike object, not int")
        if target < 0:
            raise ValueError("negative file descriptor")
    if not (creating or reading or writing or appending):
        raise ValueError("Must have exactly one of create/read/write/append mode "
                         "and at most one plus")
    if not isinstance(target, int):
        if not closefd:
            raise ValueError("Cannot use closefd=False with file name")
        if "\0" in target if isinstance(target, str) else b"\0" in target:
            raise ValueError("embedded null byte")
    return _Request(target=target, mode=mode, creating=creating, reading=reading,
                    writing=writing, appending=appending, updating="+" in chars,
                    binary=binary, buffering=buffering, encoding=encoding, errors=errors,
                    newline=newline, closefd=closefd,
                    opener=None if isinstance(target, int) else opener)


async def _open_native(req: _Request) -> _corvane.AsyncFile:
    target = req.target
    if isinstance(target, int):
        return _corvane.open_fd(target, req.appending, req.closefd)
    if req.opener is not None:
        return await _open_with_opener(req)
    # Fails as the built-in open does, naming the path as given.
    fut = _corvane.open_file(target, req.flags(), 0o666)
    try:
        return await asyncio.shield(fut)
    except asyncio.CancelledError:
        # The open goes on without us: close whatever it opens.
        fut.add_done_callback(_discard_opened)
        raise


def _call_opener(opener: Callable[[Any, int], Any], file: Any, flags: int) -> int:
    """Runs on a worker thread: the opener is arbitrary code (an os.open
    relative to a directory, say) and may block."""
    fd = opener(file, flags)
    if not isinstance(fd, int):
        raise TypeError("expected integer from opener")
    if fd < 0:
        raise ValueError(f"opener returned {fd}")
    return fd


async def _open_with_opener(req: _Request) -> _corvane.AsyncFile:
    """The descriptor the opener gives, called as the built-in calls it
    (the path as a str or bytes, FileIO's flags), then adopted as an open of a
    descriptor is. The loop's default executor runs it; the thread hands
    its result back through the future."""
    assert req.opener is not None
    loop = asyncio.get_running_loop()
    fut = loop.run_in_executor(None, _call_opener, req.opener, req.target, req.flags())
    try:
        fd = await asyncio.shield(fut)
    except asyncio.CancelledError:
        # The opener goes on without us: close whatever it opens.
        fut.add_done_callback(_close_opened)
        raise
    try:
        return _corvane.open_fd(fd, req.appending, True)
    except BaseException:
        os.close(fd)
        raise


def _close_opened(fut: asyncio.Future[int]) -> None:
    if not fut.cancelled() and fut.exception() is None:
        os.close(fut.result())


def _discard_opened(fut: asyncio.Future[_corvane.AsyncFile]) -> None:
    if not fut.cancelled() and fut.exception() is None:
        fut.result()._close_impl()


def _default_encoding(encoding: str | None) -> str:
    if encoding is None:
        if sys.flags.warn_default_encoding:
            warnings.warn("'encoding' argument not specified", EncodingWarning, 4)
        if sys.flags.utf8_mode:
            return "utf-8"
        return locale.getencoding()
    if encoding == "locale":
        return locale.getencoding()
    return encoding


def _refuse_directory(st_mode: int, target: str | bytes | int) -> None:
    if stat.S_ISDIR(st_mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), target)


async def _open(req: _Request) -> Any:
    target = req.target
    if isinstance(target, int):
        # EBADF for a descriptor that is not open. A directory is refused
        # before it is adopted: the built-in leaves the caller's descriptor
        # open then, whatever closefd says.
        _refuse_directory(os.fstat(target).st_mode, target)
    native = await _open_native(req)
    try:
        opened = native._opened()
        _refuse_directory(opened[0], target)
        # A descriptor that cannot seek (its position is -1) is a stream.
        raw_class = AsyncFileIO if opened[3] >= 0 else _StreamFileIO
        raw = raw_class(native, target, readable=req.reading or req.updating,
                        writable=not req.reading or req.updating,
                        appending=req.appending, created=req.creating,
                        closefd=req.closefd, opened=opened)
    except BaseException:
        native._close_impl()
        raise
    try:
        return _wrap(raw, req)
    except BaseException:
        raw.close_now()
        raise


def _wrap(raw: AsyncFileIO, req: _Request) -> AsyncIOBase:
    buffering = req.buffering
    line_buffering = False
    if buffering == 1 or (buffering < 0 and raw.isatty()):
        buffering = -1
        line_buffering = True
    if buffering < 0:
        buffering = raw.blksize
    if buffering == 0:
        return raw  # binary: the call refused unbuffered text
    buffered_class: type[AsyncBufferedReader | AsyncBufferedWriter | AsyncBufferedRandom]
    if req.updating:
        buffered_class = AsyncBufferedRandom
    elif req.reading:
        buffered_class = AsyncBufferedReader
    else:
        buffered_class = AsyncBufferedWriter
    readable = req.updating or req.reading
    writable = req.updating or not req.reading
    buffer = buffered_class(raw, buffering, readable=readable, writable=writable)
    if req.binary:
        return buffer
    return AsyncTextIOWrapper(buffer, _default_encoding(req.encoding), req.errors,
                              req.newline, line_buffering, req.mode)


class OpenContext(Generic[_F]):
    """What ``corvane.open`` returns: await it for the file, or use it in
    ``async with`` to have the file closed at the end of the block."""

    __slots__ = ("_request", "_file")

    def __init__(self, request: _Request) -> None:
        self._request = request
        self._file: AsyncIOBase | None = None

    def __await__(self) -> Generator[Any, None, _F]:
        return _open(self._request).__await__()

    async def __aenter__(self) -> _F:
        """Opens the file."""
        file = cast(_F, await _open(self._request))
        self._file = file
        return file

    async def __aexit__(self, exc_type: type[BaseException] | None,
                        exc: BaseException | None, tb: TracebackType | None) -> None:
        """Closes the file opened by ``__aenter__``."""
        file, self._file = self._file, None
        if file is not None:
            await file.close()


def start_open(file: Any, mode: Any = "r", buffering: Any = -1, encoding: Any = None,
              errors: Any = None, newline: Any = None, closefd: Any = True,
              opener: Any = None) -> OpenContext[Any]:
    """The implementation of ``corvane.open`` (typed there)."""
    return OpenContext(_check_arguments(file, mode, buffering, encoding, errors, newline,
                                        closefd, opener))

