"""``wrap_file``: an asynchronous file over a synchronous file object the
caller already has, and the standard streams built on it.

Two ways of doing the I/O, chosen once per object:

- A built-in file (``open()``'s ``FileIO``, buffered file or text file,
  exactly those types) goes through the engine by its descriptor: the
  object's buffers are flushed and its position taken on a worker thread,
  then a corvane file opened on the same descriptor (``closefd=False``)
  continues from that position, with the object's encoding, error handler
  and line buffering. Subclasses are not taken this way: they may change
  what their methods do (``gzip.GzipFile`` has a descriptor, but what it
  reads is not what the descriptor holds).
- Anything else (``io.BytesIO``, ``gzip.GzipFile``, a socket's file, an
  object whose ``fileno()`` raises) has each call run on a worker thread
  (the loop's default executor), one call after another.

What is consistent when: while the async file is open, the object must not
be used (its buffers and position are not updated). ``close()`` and
``detach()`` give the object back at the async file's position, with every
buffered write handed to the kernel, so a caller may alternate: use the
object, wrap it, use the async file, detach, use the object again.

Threads: the wrapper is used on one event loop's thread. Worker threads
run only the object's own methods, one at a time per wrapper: a call
whose caller was cancelled keeps the object until it returns (the next
call waits for it). Nothing here refers to a loop once idle.
"""
from __future__ import annotations

import asyncio
import errno
import fcntl
import io
import os
import sys
from collections.abc import Callable, Iterable
from functools import partial
from types import TracebackType
from typing import IO, Any, AnyStr, Generic, Literal, Self, TypeVar, overload

from ._base import close_to_the_end
from ._errors import CLOSED_FILE
from ._open import start_open
from ._turns import Turns

__all__ = ["AsyncStdStream", "AsyncWrappedFile", "stderr", "stderr_bytes", "stdin",
           "stdin_bytes", "stdout", "stdout_bytes", "wrap_file"]

_T = TypeVar("_T")
_BUFFERED = (io.BufferedReader, io.BufferedWriter, io.BufferedRandom)
_DEFAULT: Any = object()
# What the built-in files say once detached.
_DETACHED = "raw stream has been detached"
_DETACHED_TEXT = "underlying buffer has been detached"


def _engine_descriptor(obj: Any) -> int | None:
    """The descriptor of a built-in file, None for any other object."""
    inner: Any = obj.buffer if type(obj) is io.TextIOWrapper else obj
    raw: Any = inner.raw if type(inner) in _BUFFERED else inner
    if type(raw) is not io.FileIO:
        return None
    return int(obj.fileno())  # ValueError for a closed file, as its methods give


def _engine_mode(fd: int, obj: Any, binary: bool) -> str:
    """The mode that opens ``fd`` as ``obj`` uses it: "a" when the descriptor
    appends (the engine then appends too), else "r", "w" or "r+"."""
    readable, writable = obj.readable(), obj.writable()
    if fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_APPEND:
        mode = "a+" if readable else "a"
    elif readable:
        mode = "r+" if writable else "r"
    else:
        mode = "w"
    return mode + ("b" if binary else "")


class AsyncWrappedFile(Turns, Generic[AnyStr]):
    """An asynchronous file over a synchronous file object, from
    ``corvane.wrap_file``: the object's methods as coroutines, with the
    object's attributes. ``async with`` closes the object at the end."""

    def __init__(self, obj: Any, newline: str | None = _DEFAULT,
                 engine: bool | None = None) -> None:
        self._init_turns()
        self._obj = obj
        self._text = isinstance(obj, io.TextIOBase)
        self._newline = newline
        # None: not decided yet (the first call opens the engine's file).
        self._engine = engine
        self._file: Any = None
        self._seekable = False
        self._done = False  # closed or detached
        self._detached = False
        self._pending: asyncio.Future[Any] | None = None

    # -- attributes of the object ---------------------------------------------------

    @property
    def wrapped(self) -> Any:
        """The synchronous object."""
        return self._obj

    @property
    def name(self) -> Any:
        """The object's name."""
        return self._obj.name

    @property
    def mode(self) -> str:
        """The object's mode."""
        return str(self._obj.mode)

    @property
    def closed(self) -> bool:
        """True once detached, or when the object is closed."""
        return self._detached or bool(self._obj.closed)

    def fileno(self) -> int:
        """The object's descriptor."""
        return int(self._obj.fileno())

    def readable(self) -> bool:
        """Whether the object reads."""
        return bool(self._obj.readable())

    def writable(self) -> bool:
        """Whether the object writes."""
        return bool(self._obj.writable())

    def seekable(self) -> bool:
        """Whether the object seeks."""
        return bool(self._obj.seekable())

    def isatty(self) -> bool:
        """Whether the object is a terminal."""
        return bool(self._obj.isatty())

    def __repr__(self) -> str:
        return f"<corvane.AsyncWrappedFile wrapping {self._obj!r}>"

    # -- running calls ----------------------------------------------------------------

    async def _worker(self, fn: Callable[..., _T], *args: Any) -> _T:
        """``fn(*args)`` on a worker thread, after any call still running
        there for a cancelled caller (run holding the turn)."""
        loop = asyncio.get_running_loop()
        pending = self._pending
        # A call made while another loop ran has ended: closing that loop
        # waited for its executor.
        if pending is not None and pending.get_loop() is loop:
            await asyncio.wait([pending])
        fut = loop.run_in_executor(None, partial(fn, *args))
        self._pending = fut
        fut.add_done_callback(self._settled)
        return await asyncio.shield(fut)

    def _settled(self, fut: asyncio.Future[Any]) -> None:
        if self._pending is fut:
            self._pending = None

    async def _open_engine(self) -> None:
        """Decides the way of this object; for the engine, flushes the object
        and opens the descriptor at its position."""
        obj = self._obj
        fd = _engine_descriptor(obj) if self._engine is not False else None
        if fd is None:
            self._engine = False
            return
        self._seekable = seekable = bool(obj.seekable())
        pos = await self._worker(_flush_and_tell, obj, seekable)
        if self._text:
            newline = None if self._newline is _DEFAULT else self._newline
            file: Any = await start_open(
                fd, _engine_mode(fd, obj, False), 1 if obj.line_buffering else -1,
                obj.encoding, obj.errors, newline, False)
        else:
            file = await start_open(fd, _engine_mode(fd, obj, True), closefd=False)
        try:
            if seekable:
                await file.seek(pos)
        except BaseException:
            await file.close()
            raise
        self._file = file
        self._engine = True

    async def _call(self, name: str, *args: Any) -> Any:
        """The object's method ``name`` with ``args``: through the engine's
        file or on a worker thread (run holding the turn)."""
        if self._detached:
            raise ValueError(_DETACHED_TEXT if self._text else _DETACHED)
        if self._done:
            # The object is closed: its own method says so, in its words.
            return await self._worker(getattr(self._obj, name), *args)
        if self._engine is None or (self._engine and self._file is None):
            await self._open_engine()
        if self._engine:
            return await getattr(self._file, name)(*args)
        return await self._worker(getattr(self._obj, name), *args)

    async def _run(self, name: str, *args: Any) -> Any:
        return await self._in_turn(self._call, name, *args)

    # -- I/O ----------------------------------------------------------------------------

    async def read(self, size: int | None = -1) -> AnyStr:
        """Reads up to ``size`` bytes or characters (all when negative)."""
        return await self._run("read", size)  # type: ignore[no-any-return]

    async def readline(self, size: int | None = -1) -> AnyStr:
        """The next line."""
        return await self._run("readline", size)  # type: ignore[no-any-return]

    async def readlines(self, hint: int | None = -1) -> list[AnyStr]:
        """The remaining lines."""
        return await self._run("readlines", hint)  # type: ignore[no-any-return]

    async def readinto(self, buffer: Any) -> int:
        """Reads into a writable bytes-like object (binary files)."""
        return await self._run("readinto", buffer)  # type: ignore[no-any-return]

    async def write(self, data: AnyStr) -> int:
        """Writes ``data``."""
        return await self._run("write", data)  # type: ignore[no-any-return]

    async def writelines(self, lines: Iterable[AnyStr]) -> None:
        """Writes each line."""
        await self._run("writelines", lines)

    async def seek(self, offset: int, whence: int = 0) -> int:
        """Moves the position; the new position."""
        return await self._run("seek", offset, whence)  # type: ignore[no-any-return]

    async def tell(self) -> int:
        """The position."""
        return await self._run("tell")  # type: ignore[no-any-return]

    async def truncate(self, size: int | None = None) -> int:
        """Cuts the file at ``size`` (the position by default)."""
        return await self._run("truncate", size)  # type: ignore[no-any-return]

    async def flush(self) -> None:
        """Hands buffered data to the kernel."""
        await self._run("flush")

    def __aiter__(self) -> Self:
        return self

    async def __anext__(self) -> AnyStr:
        line = await self.readline()
        if not line:
            raise StopAsyncIteration
        return line

    # -- giving the object back -------------------------------------------------------

    async def _release(self, close: bool) -> None:
        if self._done:
            return
        self._done = True
        obj = self._obj
        try:
            if self._file is not None:
                file, self._file = self._file, None
                try:
                    pos = await file.tell() if self._seekable else None
                finally:
                    await file.close()
                if pos is not None:
                    await self._worker(_seek_fresh, obj, pos)
        finally:
            if close:
                await self._worker(obj.close)
            elif self._pending is not None:
                await asyncio.wait([self._pending])

    async def close(self) -> None:
        """Gives the object its position back (see ``detach``) and closes
        it; nothing when already closed or detached."""
        await self._in_turn(self._release, True)

    async def aclose(self) -> None:
        """``close()`` under anyio's name, run to its end even when the caller
        is cancelled meanwhile (the cancellation is raised after)."""
        await close_to_the_end(self.close())

    async def detach(self) -> Any:
        """Ends the wrapping and returns the object, open, at the async
        file's position, with everything written handed to the kernel."""
        if self._done:
            raise ValueError(_DETACHED_TEXT if self._text else _DETACHED) if self._detached \
                else ValueError(CLOSED_FILE)
        self._detached = True
        await self._in_turn(self._release, False)
        return self._obj

    async def __aenter__(self) -> Self:
        return self

    async def __aexit__(self, exc_type: type[BaseException] | None,
                        exc: BaseException | None, tb: TracebackType | None) -> None:
        await self.close()


def _flush_and_tell(obj: Any, seekable: bool) -> int | None:
    obj.flush()
    return int(obj.tell()) if seekable else None


def _seek_fresh(obj: Any, pos: int) -> None:
    # A seek to the end first drops whatever the object had read ahead
    # (the file may have changed under it); then the position.
    obj.seek(0, os.SEEK_END)
    obj.seek(pos)


@overload
def wrap_file(file: IO[str] | io.TextIOBase, *,
              newline: str | None = None) -> AsyncWrappedFile[str]: ...
@overload
def wrap_file(file: IO[bytes] | io.BufferedIOBase | io.RawIOBase) -> AsyncWrappedFile[bytes]: ...
def wrap_file(file: Any, *, newline: Any = _DEFAULT) -> AsyncWrappedFile[Any]:
    """An asynchronous file over the open file object ``file``: its methods
    (``read``, ``readline``, ``readlines``, ``readinto``, ``write``,
    ``writelines``, ``seek``, ``tell``, ``truncate``, ``flush``) as
    coroutines, ``async for`` over its lines, and ``close()`` (closes
    ``file``) and ``detach()`` (gives ``file`` back open).

    A built-in file goes through the engine by its descriptor, starting at
    the object's position; other objects have each call run on a worker
    thread. Until the async file is closed or detached, use only it: then
    the object is at the async file's position. A text file's newline
    setting cannot be read back from it: pass ``newline`` when it was
    opened with one (the default is ``open``'s, universal newlines)."""
    # What is no file object is refused here, at the call, loop or not,
    # rather than at its first method call.
    if isinstance(file, type) or not any(callable(getattr(file, m, None))
                                         for m in ("read", "write")):
        raise TypeError(f"wrap_file() needs a file object, not {type(file).__name__!r}")
    if newline is not _DEFAULT and not isinstance(file, io.TextIOBase):
        raise TypeError("newline is only for text files")
    return AsyncWrappedFile(file, newline)


# -- the standard streams ---------------------------------------------------------------

def _stream_fits_engine(obj: Any) -> bool:
    """Whether a standard stream goes through the engine: a built-in file on
    a descriptor that cannot seek (pipe, terminal, socket), which is read
    and written when the running loop reports it ready and so serves any
    loop. A descriptor that seeks would bind an engine file to the first
    loop, and a regular file is shared with the object (print() writes
    through it): their calls run on worker threads, through the object."""
    try:
        fd = _engine_descriptor(obj)
        if fd is None:
            return False
        os.lseek(fd, 0, os.SEEK_CUR)
    except OSError as exc:
        return exc.errno == errno.ESPIPE
    except ValueError:
        return False
    return False


class AsyncStdStream(Generic[AnyStr]):
    """``corvane.stdin``, ``stdout``, ``stderr`` and their ``_bytes``
    variants: the current ``sys.stdin`` (...) object, or its ``buffer``,
    as an asynchronous file, usable from any event loop.

    A pipe, terminal or socket is read and written when the running loop
    reports it ready, so a read waiting for input never holds the loop;
    anything else (a regular file, shared with the object, or a
    replacement object such as pytest's capture) runs each call on a worker
    thread. Every write is flushed before it returns, so nothing waits in a
    buffer of ours (what ``print()`` left in the object's own buffer may
    still come later: flush it first when mixing the two). Input read
    ahead by our buffer is not seen by ``sys.stdin``, as with any two
    readers of one pipe.

    One file serves every loop, made at first use and made again when the
    object is replaced: it never binds to a loop (readiness is asked of the
    loop running each call, worker calls go to that loop's executor), so
    input read ahead while one loop ran is there for the next. Use it from
    one loop at a time."""

    def __init__(self, name: Literal["stdin", "stdout", "stderr"], binary: bool) -> None:
        self._name = name
        self._binary = binary
        self._file: AsyncWrappedFile[AnyStr] | None = None

    def __repr__(self) -> str:
        return f"<corvane.{self._name}{'_bytes' if self._binary else ''}>"

    @property
    def wrapped(self) -> Any:
        """The object the calls go to now."""
        obj = getattr(sys, self._name)
        return obj.buffer if self._binary else obj

    def _current(self) -> AsyncWrappedFile[AnyStr]:
        obj = self.wrapped
        file = self._file
        if file is None or file.wrapped is not obj:
            newline = _DEFAULT if self._binary else "\n"  # how Python opens them
            file = AsyncWrappedFile(obj, newline, None if _stream_fits_engine(obj) else False)
            self._file = file
        return file

    async def read(self, size: int | None = -1) -> AnyStr:
        """Reads up to ``size`` bytes or characters (until the end when
        negative)."""
        return await self._current().read(size)

    async def readline(self, size: int | None = -1) -> AnyStr:
        """The next line."""
        return await self._current().readline(size)

    async def readlines(self, hint: int | None = -1) -> list[AnyStr]:
        """The remaining lines."""
        return await self._current().readlines(hint)

    async def write(self, data: AnyStr) -> int:
        """Writes ``data`` and flushes it."""
        file = self._current()
        written = await file.write(data)
        await file.flush()
        return written

    async def writelines(self, lines: Iterable[AnyStr]) -> None:
        """Writes each line and flushes them."""
        file = self._current()
        await file.writelines(lines)
        await file.flush()

    async def flush(self) -> None:
        """Flushes the stream."""
        await self._current().flush()

    def fileno(self) -> int:
        """The stream's descriptor."""
        return int(self.wrapped.fileno())

    def isatty(self) -> bool:
        """Whether the stream is a terminal."""
        return bool(self.wrapped.isatty())

    def __aiter__(self) -> AsyncStdStream[AnyStr]:
        return self

    async def __anext__(self) -> AnyStr:
        line = await self.readline()
        if not line:
            raise StopAsyncIteration
        return line


stdin: AsyncStdStream[str] = AsyncStdStream("stdin", False)
stdout: AsyncStdStream[str] = AsyncStdStream("stdout", False)
stderr: AsyncStdStream[str] = AsyncStdStream("stderr", False)
stdin_bytes: AsyncStdStream[bytes] = AsyncStdStream("stdin", True)
stdout_bytes: AsyncStdStream[bytes] = AsyncStdStream("stdout", True)
stderr_bytes: AsyncStdStream[bytes] = AsyncStdStream("stderr", True)
