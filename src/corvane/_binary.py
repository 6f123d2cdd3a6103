"""Binary file objects: buffered (``AsyncBufferedReader``/``Writer``/
``Random``) and unbuffered (``AsyncFileIO``).

Each public coroutine checks its arguments as the built-in file does, takes
the file's turn, runs the layer's operation and gives the turn back. Messages
and the order of checks follow the built-in classes, including where they
differ between a reader, a writer and a random-access file (a writer's
``read`` is unsupported even once closed, a reader's ``flush`` only checks
that the file is open, and so on).
"""
from __future__ import annotations

from threading import get_ident
from typing import TYPE_CHECKING, Any, AsyncIterator, Iterable, Self, cast

from ._base import AsyncIOBase, Detached, position_arg, size_arg
from ._buffered import BufferedCore
from ._errors import CLOSED_FILE, UnsupportedOperation, os_error
from ._fsargs import c_int, c_ssize_t
from ._raw import RAW_CLOSED, RawIO
from ._turns import BYTES_PER_CALL, OwnerTurns, own_layer

if TYPE_CHECKING:
    from ._modes import Buffer


def _readable_buffer(data: Any) -> memoryview:
    try:
        return memoryview(data).cast("B")
    except TypeError:
        raise TypeError(
            f"a bytes-like object is required, not '{type(data).__name__}'") from None


def _writable_buffer(buffer: Any, method: str = "readinto") -> memoryview:
    try:
        view = memoryview(buffer)
    except TypeError:
        view = None
    if view is None or view.readonly:
        raise TypeError(f"{method}() argument must be read-write bytes-like object, "
                        f"not {type(buffer).__name__}")
    return view.cast("B")


RAW_DETACHED = "raw stream has been detached"


class _RawAttributes:
    """The attributes a binary file takes straight from its raw layer."""

    _raw: RawIO

    @property
    def name(self) -> str | bytes | int:
        """The path or descriptor the file was opened with."""
        return self._raw.name

    @property
    def mode(self) -> str:
        """The mode: "rb", "rb+", "wb", "ab", "ab+", "xb" or "xb+"."""
        return self._raw.mode

    def fileno(self) -> int:
        """The file descriptor."""
        return self._raw.fileno()

    def seekable(self) -> bool:
        """Whether the file can seek (a pipe cannot)."""
        return self._raw.seekable()

    def isatty(self) -> bool:
        """Whether the descriptor is a terminal."""
        return self._raw.isatty()


class AsyncBufferedFile(_RawAttributes, BufferedCore, AsyncIOBase):
    """A buffered binary file, as returned by ``corvane.open`` in a binary
    mode with buffering: ``AsyncBufferedReader`` ("rb"),
    ``AsyncBufferedWriter`` ("wb", "ab", "xb") or ``AsyncBufferedRandom``
    (any "+" mode).

    It behaves like the built-in buffered file of the same mode, with every
    I/O method a coroutine, plus ``read_at``/``write_at`` (positional, the
    position is untouched), ``fsync`` and ``datasync``.

    ``raw`` is the unbuffered file underneath (an ``AsyncFileIO`` sharing the
    descriptor and position, as the built-in's ``raw`` does); calls on it
    run in the order they were made among this object's.
    """

    def __init__(self, raw: RawIO, buffer_size: int, *, readable: bool,
                 writable: bool) -> None:
        self._init_turns()
        BufferedCore.__init__(self, raw, buffer_size, readable=readable, writable=writable)
        self._raw_file: AsyncFileIO | None = None

    def __repr__(self) -> str:
        # The public class's name, also for a text file's buffer.
        cls = type(self).__mro__[2] if isinstance(self, OwnerTurns) else type(self)
        name = cls.__name__
        try:
            return f"<corvane.{name} name={self._raw.name!r}>"
        except (AttributeError, ValueError):
            return f"<corvane.{name}>"

    @property
    def raw(self) -> AsyncFileIO:
        """The unbuffered file underneath (None once detached, as with the
        built-in file)."""
        view = self._raw_file
        if view is None:
            # The raw file takes this file's turn (as the built-in's raw
            # file is used under the buffered file's lock).
            raw: object = self._raw
            if not isinstance(raw, RawIO):
                # Detached. Typed as typeshed types the built-in's raw.
                return cast(AsyncFileIO, None)
            view = self._raw_file = AsyncFileIO(raw, self)
            own_layer(view, _OwnedFileIO, self)
            self._layer = view
        return view

    async def detach(self) -> AsyncFileIO:
        """Flushes, then hands over the unbuffered file underneath; this
        object is unusable afterwards (ValueError). A coroutine, unlike the
        built-in's ``detach``, because the flush may write."""
        return await self._in_turn(self._detach)

    async def _detach(self) -> AsyncFileIO:
        await self._any_flush()
        raw_file = self.raw
        raw_file._owned = False
        self._raw = cast(RawIO, Detached(RAW_DETACHED))
        if isinstance(self, OwnerTurns):
            # A text file's buffer: the text file keeps the raw layer too,
            # and must not close it now that it is the caller's.
            cast(AsyncIOBase, self._owner())._raw = self._raw
        self._raw_file = None
        return raw_file

    def _can_share(self) -> bool:
        return not (self._write_end != -1 and self._write_pos != self._write_end)

    # -- reading --------------------------------------------------------------

    def _refuse_read(self) -> None:
        if not self._readable:
            raise UnsupportedOperation("read")

    async def read(self, size: int | None = -1) -> bytes:
        """Reads up to ``size`` bytes (to the end of the file if negative or
        None); returns b"" at the end of the file."""
        self._refuse_read()
        n = size_arg(size)
        if get_ident() != self._thread:
            self._claim()
        if self._busy or self._sharers or self._waiters:
            await self._wait_turn(False)
        else:
            self._busy = True
        try:
            budget = self._budget
            budget.left -= 1
            if budget.left <= 0:
                await self._checkpoint()
            return await self._read(n)
        finally:
            self._release_turn()

    async def readinto(self, buffer: Buffer) -> int:
        """Reads into a writable bytes-like object; returns the byte count."""
        view = _writable_buffer(buffer)
        self._refuse_read()
        if get_ident() != self._thread:
            self._claim()
        if self._busy or self._sharers or self._waiters:
            await self._wait_turn(False)
        else:
            self._busy = True
        try:
            budget = self._budget
            budget.left -= 1
            if budget.left <= 0:
                await self._checkpoint()
            return await self._readinto(view)
        finally:
            self._release_turn()

    async def read1(self, size: int = -1) -> bytes:
        """Reads up to ``size`` bytes (the buffer's size if negative) with at
        most one transfer: the buffered bytes if there are any."""
        if not self._readable:
            raise UnsupportedOperation("read1")
        return await self._in_turn(self._read1, c_ssize_t(size))

    async def readinto1(self, buffer: Any) -> int:
        """Reads into a writable bytes-like object with at most one
        transfer; returns the byte count."""
        view = _writable_buffer(buffer, "readinto1")
        if not self._readable:
            raise UnsupportedOperation("read1")
        return await self._in_turn(self._readinto, view, True)

    async def readline(self, size: int | None = -1) -> bytes:
        """Reads one line, up to and including b"\\n" (at most ``size``
        bytes if ``size`` is not negative)."""
        limit = size_arg(size)
        if limit == 0 and not self._readable:
            return b""  # nothing to read, so the writer's refusal never comes
        self._refuse_read()
        if get_ident() != self._thread:
            self._claim()
        if self._busy or self._sharers or self._waiters:
            await self._wait_turn(False)
        else:
            self._busy = True
        try:
            budget = self._budget
            budget.left -= 1
            if budget.left <= 0:
                await self._checkpoint()
            return await self._readline(limit)
        finally:
            self._release_turn()

    async def readlines(self, hint: int | None = -1) -> list[bytes]:
        """Reads lines to the end of the file, or until their total length
        reaches ``hint`` when it is positive."""
        return await self._in_turn(self._readlines, size_arg(hint))

    async def _readlines(self, total_hint: int) -> list[bytes]:
        self._check_open()
        self._refuse_read()
        return await self._collect_lines(self._next_line, total_hint)

    async def _next_line(self) -> bytes:
        return await self._readline(-1)

    def _buffered_line(self) -> bytes | None:
        """The next line when it can be taken at once: nobody holds the turn
        and the line is in the read-ahead data."""
        if (self._busy or self._sharers or self._waiters or self._read_end == -1
                or not self._readable or self._raw._fd < 0):
            return None
        pos = self._pos
        end = self._buf.find(b"\n", pos, self._read_end)
        if end < 0:
            return None
        self._pos = end + 1
        return bytes(self._view[pos:end + 1])

    def __aiter__(self) -> AsyncIterator[bytes]:
        """``async for line in f``: the lines to the end of the file, each
        step one ``__anext__``."""
        self._check_thread()
        self._check_open()
        return self._lines()

    async def _lines(self) -> AsyncIterator[bytes]:
        # What `async for` runs: one __anext__ per line, in an async
        # generator, which resumes cheaper than a new coroutine per line.
        # Lines taken from the buffer are checked and counted when it runs
        # out (the iterator came from a checked __aiter__): per line, the
        # thread check alone would cost some 7 % of the iteration. The
        # buffer's worth of lines counts as one call per BYTES_PER_CALL.
        per_buffer = max(1, self._size // BYTES_PER_CALL)
        while True:
            line = self._buffered_line()
            if line is None:
                if get_ident() != self._thread:
                    self._claim()
                line = await self.__anext_slow(per_buffer)
                if not line:
                    return
            yield line

    async def __anext__(self) -> bytes:
        """The next line; StopAsyncIteration at the end of the file."""
        if get_ident() != self._thread:
            self._claim()
        line = self._buffered_line() if self._budget.left > 1 else None
        if line is not None:
            self._budget.left -= 1
            return line
        line = await self.__anext_slow(1)
        if not line:
            raise StopAsyncIteration
        return line

    async def __anext_slow(self, calls: int) -> bytes:
        """A line read holding the turn, for ``calls`` calls of the budget."""
        self._refuse_read()
        if self._busy or self._sharers or self._waiters:
            await self._wait_turn(False)
        else:
            self._busy = True
        try:
            budget = self._budget
            budget.left -= calls
            if budget.left <= 0:
                await self._checkpoint()
            return await self._readline(-1)
        finally:
            self._release_turn()

    async def read_at(self, offset: int, size: int) -> bytes:
        """Reads up to ``size`` bytes at ``offset`` without moving the file
        position; short only at the end of the file. Sees this object's
        buffered writes. Several ``read_at`` calls in a row run concurrently."""
        if type(offset) is not int or type(size) is not int or offset < 0 or size < 0:
            offset = position_arg(offset)
            size = position_arg(size, "ssize_t")
        if get_ident() != self._thread:
            self._claim()
        raw = self._raw
        if self._busy or self._waiters:
            shared = await self._wait_turn(True)
        elif self._write_end == -1 or self._write_pos == self._write_end:  # _can_share()
            self._sharers += 1
            shared = True
        else:
            self._busy = True
            shared = False
        try:
            if raw._fd < 0:
                raise ValueError(CLOSED_FILE)
            if not self._readable:
                raise UnsupportedOperation("File not open for reading")
            if not shared:
                await self._flush_and_rewind()
            native = raw._native
            if raw.positional and native is not None:
                # The native call right here: one coroutine fewer per read.
                try:
                    return await native.pread(offset, size)
                except (OSError, ValueError) as exc:
                    raise os_error(exc) from None
                except TypeError:
                    # Too large for the native call: the check made for
                    # other values says so as os.pread would.
                    position_arg(offset)
                    position_arg(size, "ssize_t")
                    raise
            return await raw.pread(offset, size)
        finally:
            if shared:
                self._sharers -= 1  # _release_shared(), inline on this hot path
                if not self._sharers and self._waiters:
                    self._grant()
            else:
                self._release_turn()

    # -- writing --------------------------------------------------------------

    async def write(self, data: Buffer) -> int:
        """Writes a bytes-like object through the buffer; returns its length."""
        if not self._writable:
            raise UnsupportedOperation("write")
        view = _readable_buffer(data)
        if get_ident() != self._thread:
            self._claim()
        if self._busy or self._sharers or self._waiters:
            await self._wait_turn(False)
        else:
            self._busy = True
        try:
            budget = self._budget
            budget.left -= 1
            if budget.left <= 0:
                await self._checkpoint()
            return await self._write(view)
        finally:
            self._release_turn()

    async def writelines(self, lines: Iterable[Buffer]) -> None:
        """Writes each bytes-like object of ``lines``; adds no separators."""
        await self._in_turn(self._write_lines, self._write_one, lines)

    async def _write_one(self, line: Any) -> int:
        if not self._writable:
            raise UnsupportedOperation("write")
        return await self._write(_readable_buffer(line))

    async def write_at(self, offset: int, data: Buffer) -> int:
        """Writes ``data`` at ``offset`` without moving the file position
        (after handing this object's buffered writes to the kernel); returns
        the byte count. In append mode the kernel appends instead, as
        ``pwrite`` does on Linux."""
        offset = position_arg(offset)
        view = _readable_buffer(data)
        if get_ident() != self._thread:
            self._claim()
        if self._busy or self._sharers or self._waiters:
            await self._wait_turn(False)
        else:
            self._busy = True
        try:
            budget = self._budget
            budget.left -= 1
            if budget.left <= 0:
                await self._checkpoint()
            raw = self._raw
            if raw._fd < 0:
                raise ValueError(CLOSED_FILE)
            if not self._writable:
                raise UnsupportedOperation("File not open for writing")
            # Pending writes go first; read-ahead data may be overwritten.
            await self._flush_and_rewind()
            return await raw.pwrite(offset, view)
        finally:
            self._release_turn()

    async def _flush_buffers(self) -> None:
        await self._any_flush()

    async def _before_sync(self) -> None:
        self._check_open()
        if self._writable:
            await self._flush_and_rewind()

    # -- positioning ----------------------------------------------------------

    async def seek(self, offset: int, whence: int = 0) -> int:
        """Moves the position; ``whence`` is 0 (start), 1 (current), 2 (end),
        or SEEK_DATA/SEEK_HOLE. Returns the new position."""
        if type(whence) is not int or not 0 <= whence <= 4:
            whence = c_int(whence)
        return await self._in_turn(self._seek, offset, whence)

    async def tell(self) -> int:
        """The current position."""
        return await self._in_turn(self._tell_now)

    async def _tell_now(self) -> int:
        return self._tell()

    async def truncate(self, size: int | None = None) -> int:
        """Resizes the file to ``size`` bytes (the current position if None);
        the position is not moved. Returns the new size."""
        return await self._in_turn(self._truncate, size)


class _Peekable(AsyncBufferedFile):
    """``peek``, which the built-in gives its readers and random-access
    files but not its writers."""

    async def peek(self, size: int = 0) -> bytes:
        """The buffered bytes ahead of the position, without moving it; one
        transfer fills the buffer first when it is empty. ``size`` is
        ignored, as by the built-in file."""
        c_ssize_t(size)
        return await self._in_turn(self._peek)


class AsyncBufferedReader(_Peekable):
    """A buffered binary file open for reading ("rb")."""

    def writable(self) -> bool:
        """False: the file was opened for reading only."""
        return False


class AsyncBufferedWriter(AsyncBufferedFile):
    """A buffered binary file open for writing ("wb", "ab", "xb")."""

    def readable(self) -> bool:
        """False: the file was opened for writing only."""
        return False


class AsyncBufferedRandom(_Peekable):
    """A buffered binary file open for reading and writing (a "+" mode)."""


class AsyncFileIO(_RawAttributes, AsyncIOBase):
    """An unbuffered binary file (``buffering=0``): every call is one
    transfer between the caller and the kernel, like the built-in
    ``FileIO``, with every I/O method a coroutine."""

    def __init__(self, raw: RawIO, owner: AsyncIOBase | None = None) -> None:
        # With an owner this is the owner's ``raw``: on the owner's loop,
        # and closed by the owner rather than by its own finalizer.
        self._init_turns(owner)
        self._raw = raw
        self._owned = owner is not None

    def __repr__(self) -> str:
        if self._raw.closed:
            return "<corvane.AsyncFileIO [closed]>"
        return (f"<corvane.AsyncFileIO name={self._raw.name!r} mode={self._raw.mode!r} "
                f"closefd={self._raw.closefd!r}>")

    @property
    def closefd(self) -> bool:
        """Whether closing the file closes its descriptor."""
        return self._raw.closefd

    def readable(self) -> bool:
        """Whether the file was opened for reading."""
        return self._raw.readable()

    def writable(self) -> bool:
        """Whether the file was opened for writing."""
        return self._raw.writable()

    async def _close(self) -> None:
        await self._raw.close()

    def __aiter__(self) -> Self:
        """``async for line in f``: the file is its own iterator."""
        self._check_thread()
        self._check_open()
        return self

    async def read(self, size: int | None = -1) -> bytes:
        """One transfer of up to ``size`` bytes (to the end of the file if
        negative or None); b"" at the end of the file."""
        n = size_arg(size)
        if get_ident() != self._thread:
            self._claim()
        if self._busy or self._sharers or self._waiters:
            await self._wait_turn(False)
        else:
            self._busy = True
        try:
            budget = self._budget
            budget.left -= 1
            if budget.left <= 0:
                await self._checkpoint()
            return await self._raw.read(n)
        finally:
            self._release_turn()

    async def readall(self) -> bytes:
        """Reads to the end of the file."""
        return await self._in_turn(self._raw.readall)

    async def readinto(self, buffer: Buffer) -> int:
        """Reads into a writable bytes-like object; returns the byte count."""
        view = _writable_buffer(buffer)
        if get_ident() != self._thread:
            self._claim()
        if self._busy or self._sharers or self._waiters:
            await self._wait_turn(False)
        else:
            self._busy = True
        try:
            budget = self._budget
            budget.left -= 1
            if budget.left <= 0:
                await self._checkpoint()
            return await self._raw.readinto(view)
        finally:
            self._release_turn()

    async def _readline(self, limit: int) -> bytes:
        raw = self._raw
        if limit == 0:
            return b""
        raw._check_readable()
        if not raw.seekable():
            # A pipe cannot give back what was read past the line: one byte
            # at a time, as FileIO does.
            line = bytearray()
            while limit < 0 or len(line) < limit:
                b = await raw.read(1)
                if not b:
                    break
                line += b
                if b == b"\n":
                    break
            return bytes(line)
        chunks = []
        got = 0
        pos = raw._pos
        while limit < 0 or got < limit:
            want = 8192 if limit < 0 else min(8192, limit - got)
            chunk = await raw.pread(pos + got, want)
            if not chunk:
                break
            end = chunk.find(b"\n")
            if end >= 0:
                chunk = chunk[:end + 1]
                chunks.append(chunk)
                got += len(chunk)
                break
            chunks.append(chunk)
            got += len(chunk)
        raw._pos = pos + got
        return b"".join(chunks)

    async def readline(self, size: int | None = -1) -> bytes:
        """Reads one line, up to and including b"\\n" (at most ``size``
        bytes if ``size`` is not negative)."""
        limit = size_arg(size)
        if get_ident() != self._thread:
            self._claim()
        if self._busy or self._sharers or self._waiters:
            await self._wait_turn(False)
        else:
            self._busy = True
        try:
            budget = self._budget
            budget.left -= 1
            if budget.left <= 0:
                await self._checkpoint()
            return await self._readline(limit)
        finally:
            self._release_turn()

    async def readlines(self, hint: int | None = -1) -> list[bytes]:
        """Reads lines to the end of the file, or until their total length
        reaches ``hint`` when it is positive."""
        return await self._in_turn(self._collect_lines, self._next_line, size_arg(hint))

    async def _next_line(self) -> bytes:
        return await self._readline(-1)

    async def __anext__(self) -> bytes:
        """The next line; StopAsyncIteration at the end of the file."""
        if get_ident() != self._thread:
            self._claim()
        if self._busy or self._sharers or self._waiters:
            await self._wait_turn(False)
        else:
            self._busy = True
        try:
            budget = self._budget
            budget.left -= 1
            if budget.left <= 0:
                await self._checkpoint()
            line = await self._readline(-1)
        finally:
            self._release_turn()
        if not line:
            raise StopAsyncIteration
        return line

    async def write(self, data: Buffer) -> int:
        """One transfer of a bytes-like object; returns the byte count."""
        view = _readable_buffer(data)
        if get_ident() != self._thread:
            self._claim()
        if self._busy or self._sharers or self._waiters:
            await self._wait_turn(False)
        else:
            self._busy = True
        try:
            budget = self._budget
            budget.left -= 1
            if budget.left <= 0:
                await self._checkpoint()
            return await self._raw.write(view)
        finally:
            self._release_turn()

    async def writelines(self, lines: Iterable[Buffer]) -> None:
        """Writes each bytes-like object of ``lines``; adds no separators."""
        await self._in_turn(self._write_lines, self._write_one, lines)

    async def _write_one(self, line: Any) -> int:
        return await self._raw.write(_readable_buffer(line))

    async def read_at(self, offset: int, size: int) -> bytes:
        """Reads up to ``size`` bytes at ``offset`` without moving the file
        position; short only at the end of the file. Several ``read_at``
        calls in a row run concurrently."""
        if type(offset) is not int or type(size) is not int or offset < 0 or size < 0:
            offset = position_arg(offset)
            size = position_arg(size, "ssize_t")
        if get_ident() != self._thread:
            self._claim()
        raw = self._raw
        if self._busy or self._waiters:
            await self._wait_turn(True)
        else:
            self._sharers += 1
        try:
            if raw._fd < 0:
                raise ValueError(CLOSED_FILE)
            if not raw._readable:
                raise UnsupportedOperation("File not open for reading")
            native = raw._native
            if raw.positional and native is not None:
                # The native call right here: one coroutine fewer per read.
                try:
                    return await native.pread(offset, size)
                except (OSError, ValueError) as exc:
                    raise os_error(exc) from None
                except TypeError:
                    # Too large for the native call: the check made for
                    # other values says so as os.pread would.
                    position_arg(offset)
                    position_arg(size, "ssize_t")
                    raise
            return await raw.pread(offset, size)
        finally:
            self._sharers -= 1  # _release_shared(), inline on this hot path
            if not self._sharers and self._waiters:
                self._grant()

    async def write_at(self, offset: int, data: Buffer) -> int:
        """Writes ``data`` at ``offset`` without moving the file position;
        returns the byte count. In append mode the kernel appends instead,
        as ``pwrite`` does on Linux."""
        offset = position_arg(offset)
        view = _readable_buffer(data)
        if get_ident() != self._thread:
            self._claim()
        if self._busy or self._sharers or self._waiters:
            await self._wait_turn(False)
        else:
            self._busy = True
        try:
            budget = self._budget
            budget.left -= 1
            if budget.left <= 0:
                await self._checkpoint()
            raw = self._raw
            if raw._fd < 0:
                raise ValueError(CLOSED_FILE)
            if not raw._writable:
                raise UnsupportedOperation("File not open for writing")
            return await raw.pwrite(offset, view)
        finally:
            self._release_turn()

    async def seek(self, offset: int, whence: int = 0) -> int:
        """Moves the position; returns the new position."""
        return await self._in_turn(self._seek_now, offset, whence)

    async def _seek_now(self, offset: int, whence: int) -> int:
        return self._raw.seek(offset, whence)

    async def tell(self) -> int:
        """The current position."""
        return await self._in_turn(self._tell_now)

    async def _tell_now(self) -> int:
        return self._raw.tell()

    async def truncate(self, size: int | None = None) -> int:
        """Resizes the file to ``size`` bytes (the current position if None);
        the position is not moved. Returns the new size."""
        return await self._in_turn(self._raw.truncate, size)

    async def _flush_buffers(self) -> None:
        # Nothing to hand over (the file is unbuffered); fails if closed.
        self._check_open()

    async def _before_sync(self) -> None:
        if self._raw.closed:
            raise ValueError(RAW_CLOSED)


# The classes of the objects that are layers of another file (OwnerTurns),
# whose turn attributes are properties over the owner's.
class _OwnedReader(OwnerTurns, AsyncBufferedReader):  # pyright: ignore[reportIncompatibleVariableOverride]
    pass


class _OwnedWriter(OwnerTurns, AsyncBufferedWriter):  # pyright: ignore[reportIncompatibleVariableOverride]
    pass


class _OwnedRandom(OwnerTurns, AsyncBufferedRandom):  # pyright: ignore[reportIncompatibleVariableOverride]
    pass


class _OwnedFileIO(OwnerTurns, AsyncFileIO):  # pyright: ignore[reportIncompatibleVariableOverride]
    pass


OWNED_BUFFERED: dict[type[AsyncBufferedFile], type[OwnerTurns]] = {
    AsyncBufferedReader: _OwnedReader,
    AsyncBufferedWriter: _OwnedWriter,
    AsyncBufferedRandom: _OwnedRandom,
}
