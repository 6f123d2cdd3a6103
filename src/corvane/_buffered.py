"""The buffered layer: ``AsyncBufferedReader``/``Writer``/``Random``, Python's
``BufferedReader``/``Writer``/``Random`` over an ``AsyncFileIO``.

This follows CPython's C implementation (``Modules/_io/bufferedio.c``) step
by step rather than the pure-Python ``_pyio`` one, because the two differ
where a file is both read and written: the C objects share one buffer for
reading and writing, write into read-ahead data in place, cache the raw
position, and ``read1`` does not flush pending writes. Positions, results and
file contents after any sequence of calls therefore match the built-in
``open``, quirks included.

State (all offsets into the buffer, -1 meaning "not valid"):
``_pos`` the logical position, ``_raw_pos`` where the raw position is,
``_read_end`` the end of read-ahead data, ``_write_pos``/``_write_end`` the
range waiting to be written, ``_abs_pos`` the cached raw position.

Each public coroutine checks its arguments as the built-in file does, takes
the file's turn, runs the layer's step (the ``_``-methods below the state
helpers, which take no turn: a text file above calls them holding its own)
and gives the turn back. Messages and the order of checks follow the
built-in classes, including where they differ between a reader, a writer and
a random-access file (a writer's ``read`` is unsupported even once closed, a
reader's ``flush`` only checks that the file is open, and so on). The raw
file is reached through its public inquiries and its turn-free interface
(see ``AsyncFileIO``); it takes this file's turn for its own public calls.

Everything runs on the loop thread; every await in a step is a raw transfer,
and state that describes the buffer is only updated once the transfer has
finished, so a cancelled call leaves the object consistent (the cancelled
transfer may or may not have reached the file).
"""
from __future__ import annotations

import asyncio
import operator
from threading import get_ident
from typing import TYPE_CHECKING, Any, AsyncIterator, Iterable, cast

from ._base import (
    LINES_CHUNK,
    AsyncIOBase,
    Detached,
    position_arg,
    readable_buffer,
    size_arg,
    split_bytes,
    writable_buffer,
)
from ._errors import CLOSED_FILE, UnsupportedOperation
from ._fsargs import c_int, c_ssize_t
from ._raw import AsyncFileIO
from ._turns import BYTES_PER_CALL, OwnerTurns, own_layer

if TYPE_CHECKING:
    from ._modes import Buffer

RAW_DETACHED = "raw stream has been detached"
_SEEK_WHENCES = (0, 1, 2, 3, 4)
# A read(n) of at least this much from a file read by offset goes to the raw
# file in one transfer, whose result is the bytes object the engine filled:
# assembling it here would fill and copy n bytes on the loop thread.
_LARGE_READ = 256 * 1024
_OFF_LIMIT = 1 << 63  # offsets are 64-bit signed integers in C


class AsyncBufferedFile(AsyncIOBase):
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

    def __init__(self, raw: AsyncFileIO, buffer_size: int, *, readable: bool,
                 writable: bool) -> None:
        self._init_turns()
        if buffer_size <= 0:
            raise ValueError("buffer size must be strictly positive")
        # The raw file is this file's layer until detached: this file closes
        # it, and it takes this file's turn once handed out (the raw
        # property). Until then only this file's steps use it, which need no
        # turn of its own: an owned object's attributes are slower to reach.
        raw._owned = True
        self._raw = raw
        self._readable = readable
        self._writable = writable
        self._size = buffer_size
        self._buf = bytearray(buffer_size)
        self._view = memoryview(self._buf)
        # A power-of-two size lets block rounding use a mask.
        self._mask = buffer_size - 1 if buffer_size & (buffer_size - 1) == 0 else 0
        self._abs_pos = 0
        self._pos = 0
        self._raw_pos = 0
        self._read_end = -1
        self._write_pos = 0
        self._write_end = -1
        try:
            self._raw_tell()
        except OSError:
            pass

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
        raw: object = self._raw
        if not isinstance(raw, AsyncFileIO):
            return cast(AsyncFileIO, None)  # typed as typeshed types the built-in's
        if self._layer is None:
            own_layer(raw, self)
            self._layer = raw
        return raw

    async def detach(self) -> AsyncFileIO:
        """Flushes, then hands over the unbuffered file underneath; this
        object is unusable afterwards (ValueError). A coroutine, unlike the
        built-in's ``detach``, because the flush may write."""
        return await self._in_turn(self._detach)

    async def _detach(self) -> AsyncFileIO:
        await self._any_flush()
        raw_file = self.raw
        raw_file._owned = False
        self._raw = cast(AsyncFileIO, Detached(RAW_DETACHED))
        self._read_end = -1  # nothing left for the lines taken without a turn
        if isinstance(self, OwnerTurns):
            # A text file's buffer: the text file keeps the raw layer too,
            # and must not close it now that it is the caller's.
            cast(AsyncIOBase, self._owner())._raw = self._raw
        return raw_file

    # -- what the file takes from its raw file ---------------------------------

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

    def _can_share(self) -> bool:
        return not (self._write_end != -1 and self._write_pos != self._write_end)

    # -- state helpers --------------------------------------------------------

    def _readahead(self) -> int:
        if self._readable and self._read_end != -1:
            return self._read_end - self._pos
        return 0

    def _raw_offset(self) -> int:
        if ((self._readable and self._read_end != -1)
                or (self._writable and self._write_end != -1)) and self._raw_pos >= 0:
            return self._raw_pos - self._pos
        return 0

    def _adjust_position(self, new_pos: int) -> None:
        self._pos = new_pos
        if self._readable and self._read_end != -1 and self._read_end < new_pos:
            self._read_end = new_pos

    def _minus_last_block(self, size: int) -> int:
        if self._mask:
            return size & ~self._mask
        return self._size * (size // self._size)

    def _reset_read(self) -> None:
        self._read_end = -1

    def _reset_write(self) -> None:
        self._write_pos = 0
        self._write_end = -1

    def _check_closed(self, message: str) -> None:
        if self._raw.closed and self._readahead() == 0:
            raise ValueError(message)

    def _detach_buffer(self) -> None:
        # A cancelled transfer may still be reading into or writing from the
        # old buffer: keep its contents but let it go.
        self._buf = bytearray(self._buf)
        self._view = memoryview(self._buf)

    # -- the raw position -----------------------------------------------------

    def _raw_tell(self) -> int:
        n = self._raw._tell()
        if n < 0:
            raise OSError(f"Raw stream returned invalid position {n}")
        self._abs_pos = n
        return n

    def _raw_seek(self, target: int, whence: int) -> int:
        n = self._raw._seek(target, whence)
        if n < 0:
            raise OSError(f"Raw stream returned invalid position {n}")
        self._abs_pos = n
        return n

    def _cached_raw_tell(self) -> int:
        return self._abs_pos if self._abs_pos != -1 else self._raw_tell()

    # -- raw transfers --------------------------------------------------------

    async def _raw_read(self, view: memoryview, own_buffer: bool) -> int:
        try:
            n = await self._raw._readinto(view)
        except asyncio.CancelledError:
            if own_buffer:
                self._detach_buffer()
            raise
        if n < 0 or n > len(view):
            raise OSError(f"raw readinto() returned invalid length {n} "
                          f"(should have been between 0 and {len(view)})")
        if n > 0 and self._abs_pos != -1:
            self._abs_pos += n
        return n

    async def _fill_buffer(self) -> int:
        start = self._read_end if (self._readable and self._read_end != -1) else 0
        n = await self._raw_read(self._view[start:self._size], True)
        if n <= 0:
            return n
        self._read_end = start + n
        self._raw_pos = start + n
        return n

    async def _raw_write(self, data: memoryview, own_buffer: bool) -> int:
        try:
            n = await self._raw._write(data)
        except asyncio.CancelledError:
            if own_buffer:
                self._detach_buffer()
            raise
        if n < 0 or n > len(data):
            raise OSError(f"raw write() returned invalid length {n} "
                          f"(should have been between 0 and {len(data)})")
        if n > 0 and self._abs_pos != -1:
            self._abs_pos += n
        return n

    async def _flush_unlocked(self) -> None:
        if self._writable and self._write_end != -1 and self._write_pos != self._write_end:
            rewind = self._raw_offset() + (self._pos - self._write_pos)
            if rewind != 0:
                self._raw_seek(-rewind, 1)
                self._raw_pos -= rewind
            while self._write_pos < self._write_end:
                n = await self._raw_write(self._view[self._write_pos:self._write_end], True)
                self._write_pos += n
                self._raw_pos = self._write_pos
        self._reset_write()

    async def _flush_and_rewind(self) -> None:
        await self._flush_unlocked()
        if self._readable:
            # Bring the raw position back to the logical one.
            try:
                self._raw_seek(-self._raw_offset(), 1)
            finally:
                self._reset_read()

    # -- reading: the layer's steps --------------------------------------------------------------

    def _read_fast(self, n: int) -> bytes | None:
        if n <= self._readahead():
            pos = self._pos
            self._pos = pos + n
            return bytes(self._view[pos:pos + n])
        return None

    async def _read(self, n: int) -> bytes:
        if n < -1:
            raise ValueError("read length must be non-negative or -1")
        self._check_closed("read of closed file")
        if n == -1:
            return await self._read_all()
        data = self._read_fast(n)
        if data is not None:
            return data
        return await self._read_generic(n)

    async def _read_all(self) -> bytes:
        current = self._readahead()
        if current and self._raw.positional:
            # The read-ahead data is read again with the rest (the raw file
            # goes back to the logical position): joining the two would copy
            # the whole rest of the file on the loop thread.
            await self._flush_and_rewind()
            return await self._raw._readall()
        head = b""
        if current:
            head = bytes(self._view[self._pos:self._pos + current])
            self._pos += current
        if self._writable:
            await self._flush_and_rewind()
        self._reset_read()
        rest = await self._raw._readall()
        return rest if not current else head + rest

    async def _read_generic(self, n: int) -> bytes:
        current = self._readahead()
        if n <= current:
            data = self._read_fast(n)
            assert data is not None
            return data
        if n - current >= _LARGE_READ and self._raw.positional:
            return await self._read_direct(n, current)
        out = bytearray(n)
        outv = memoryview(out)
        remaining = n
        written = 0
        if current > 0:
            outv[:current] = self._view[self._pos:self._pos + current]
            remaining -= current
            written += current
            self._pos += current
        if self._writable:
            await self._flush_and_rewind()
        self._reset_read()
        while remaining > 0:
            # Whole blocks go straight from the raw file to the result.
            r = self._minus_last_block(remaining)
            if r == 0:
                break
            if written == 0 and r == n:
                # The whole request in one raw read: its bytes are the result.
                data = await self._raw._read(r)
                if self._abs_pos != -1:
                    self._abs_pos += len(data)
                if len(data) < n:
                    return data
                self._pos = self._raw_pos = self._read_end = 0
                return data
            r = await self._raw_read(outv[written:written + r], False)
            if r == 0:
                return bytes(outv[:written])
            remaining -= r
            written += r
        self._pos = 0
        self._raw_pos = 0
        self._read_end = 0
        while remaining > 0 and self._read_end < self._size:
            r = await self._fill_buffer()
            if r == 0:
                return bytes(outv[:written])
            take = r if remaining > r else remaining
            outv[written:written + take] = self._view[self._pos:self._pos + take]
            written += take
            self._pos += take
            remaining -= take
        return bytes(out) if written == n else bytes(outv[:written])

    async def _read_direct(self, n: int, current: int) -> bytes:
        """A large read as one raw transfer. The read-ahead data not yet
        consumed is read again with the rest: the raw file goes back to the
        logical position first. Short only at the end of the file."""
        if self._writable or current:
            await self._flush_and_rewind()
        else:
            self._reset_read()
        data = await self._raw._read(n)
        if self._abs_pos != -1:
            self._abs_pos += len(data)
        if len(data) == n:
            self._pos = self._raw_pos = self._read_end = 0
        return data

    async def _read1(self, n: int) -> bytes:
        if n < 0:
            n = self._size
        self._check_closed("read of closed file")
        if n == 0:
            return b""
        have = self._readahead()
        if have > 0:
            data = self._read_fast(min(have, n))
            assert data is not None
            return data
        # Pending writes are not flushed here, exactly as in CPython.
        self._reset_read()
        data = await self._raw._read(n)
        if data and self._abs_pos != -1:
            self._abs_pos += len(data)
        return data

    async def _peek(self) -> bytes:
        self._check_closed("peek of closed file")
        if self._writable:
            await self._flush_and_rewind()
        have = self._readahead()
        if have > 0:
            return bytes(self._view[self._pos:self._pos + have])
        # Empty: one raw read refills the buffer from its start.
        self._reset_read()
        n = await self._fill_buffer()
        self._pos = 0
        return bytes(self._view[:n])

    async def _readinto(self, buffer: Any, one: bool = False) -> int:
        """readinto, or readinto1 when ``one``: then at most one raw read,
        none at all when the read-ahead data gave something."""
        self._check_closed("readinto of closed file")
        out = memoryview(buffer).cast("B")
        if out.readonly:
            name = "readinto1" if one else "readinto"
            raise TypeError(f"{name}() argument must be read-write bytes-like object, "
                            f"not {type(buffer).__name__}")
        length = len(out)
        written = 0
        n = self._readahead()
        if n > 0:
            pos = self._pos
            if n >= length:
                out[:] = self._view[pos:pos + length]
                self._pos = pos + length
                return length
            out[:n] = self._view[pos:pos + n]
            self._pos = pos + n
            written = n
        if self._writable:
            await self._flush_and_rewind()
        self._reset_read()
        self._pos = 0
        remaining = length - written
        while remaining > 0:
            if remaining > self._size:
                n = await self._raw_read(out[written:written + remaining], False)
            elif one and written:
                break
            else:
                n = await self._fill_buffer()
                if n > 0:
                    if n > remaining:
                        n = remaining
                    out[written:written + n] = self._view[self._pos:self._pos + n]
                    self._pos += n
                    written += n
                    remaining -= n
                    continue
            if n == 0:
                break
            written += n
            remaining -= n
            if one:
                break
        return written

    async def _readline(self, limit: int) -> bytes:
        self._check_closed("readline of closed file")
        n = self._readahead()
        if limit >= 0 and n > limit:
            n = limit
        start = self._pos
        end = self._buf.find(b"\n", start, start + n)
        if end >= 0:
            self._pos = end + 1
            return bytes(self._view[start:end + 1])
        if n == limit:
            self._pos = start + n
            return bytes(self._view[start:start + n])
        chunks = []
        if n > 0:
            chunks.append(bytes(self._view[start:start + n]))
            self._pos = start + n
            if limit >= 0:
                limit -= n
        if self._writable:
            await self._flush_and_rewind()
        while True:
            self._reset_read()
            n = await self._fill_buffer()
            if n <= 0:
                break
            if limit >= 0 and n > limit:
                n = limit
            end = self._buf.find(b"\n", 0, n)
            if end >= 0:
                chunks.append(bytes(self._view[:end + 1]))
                self._pos = end + 1
                break
            chunks.append(bytes(self._view[:n]))
            if n == limit:
                self._pos = n
                break
            if limit >= 0:
                limit -= n
        return b"".join(chunks)

    # -- writing --------------------------------------------------------------

    async def _write(self, data: Any) -> int:
        view = memoryview(data).cast("B")
        if self._raw.closed:
            raise ValueError("write to closed file")
        if not (self._readable and self._read_end != -1) and not (
                self._writable and self._write_end != -1):
            self._pos = 0
            self._raw_pos = 0
        length = len(view)
        pos = self._pos
        if length <= self._size - pos:
            # Fits: buffered, possibly over read-ahead data.
            self._view[pos:pos + length] = view
            if self._write_end == -1 or self._write_pos > pos:
                self._write_pos = pos
            self._adjust_position(pos + length)
            if self._pos > self._write_end:
                self._write_end = self._pos
            return length
        await self._flush_unlocked()
        offset = self._raw_offset()
        if offset != 0:
            self._raw_seek(-offset, 1)
            self._raw_pos -= offset
        remaining = length
        written = 0
        while remaining > self._size:
            n = await self._raw_write(view[written:], False)
            written += n
            remaining -= n
        if self._readable:
            self._reset_read()
        if remaining > 0:
            self._view[:remaining] = view[written:]
            written += remaining
        self._write_pos = 0
        self._write_end = remaining
        self._adjust_position(remaining)
        self._raw_pos = 0
        return written

    async def _flush(self) -> None:
        """The writer's flush (BufferedWriter/BufferedRandom)."""
        self._check_closed("flush of closed file")
        await self._flush_and_rewind()

    async def _simple_flush(self) -> None:
        """The reader's flush: the raw file's, which only checks it is open."""
        if self._raw.closed:
            raise ValueError(CLOSED_FILE)

    async def _any_flush(self) -> None:
        if self._writable:
            await self._flush()
        else:
            await self._simple_flush()

    # -- positioning ----------------------------------------------------------

    def _tell(self) -> int:
        return self._raw_tell() - self._raw_offset()

    async def _seek(self, target: Any, whence: int = 0) -> int:
        if whence not in _SEEK_WHENCES:
            raise ValueError(f"whence value {whence} unsupported")
        self._check_closed("seek of closed file")
        if not self._raw.seekable():
            raise UnsupportedOperation("File or stream is not seekable.")
        pos = operator.index(target)
        if not -_OFF_LIMIT <= pos < _OFF_LIMIT:
            raise ValueError("cannot fit 'int' into an offset-sized integer")
        if whence in (0, 1) and self._readable:
            # Inside the read-ahead data: move without touching the raw file.
            current = self._cached_raw_tell()
            avail = self._readahead()
            if avail > 0:
                offset = pos - (current - self._raw_offset()) if whence == 0 else pos
                if -self._pos <= offset <= avail:
                    self._pos += offset
                    return current - avail + offset
        if self._writable:
            await self._flush_unlocked()
        if whence == 1:
            pos -= self._raw_offset()
        n = self._raw_seek(pos, whence)
        self._raw_pos = -1
        if self._readable:
            self._reset_read()
        return n

    async def _truncate(self, pos: Any = None) -> int:
        self._check_closed("truncate of closed file")
        if not self._writable:
            raise UnsupportedOperation("truncate")
        await self._flush_and_rewind()
        if pos is not None:
            pos = operator.index(pos)
        res = await self._raw._truncate(pos)
        try:
            self._raw_tell()
        except OSError:
            pass
        return res

    # -- inquiries ------------------------------------------------------------

    def readable(self) -> bool:
        """Whether the file was opened for reading."""
        return self._raw.readable() if self._readable else False

    def writable(self) -> bool:
        """Whether the file was opened for writing."""
        return self._raw.writable() if self._writable else False

    # -- closing --------------------------------------------------------------

    async def _close(self) -> None:
        if self._raw.closed:
            return
        try:
            await self._any_flush()
        except BaseException as flush_error:
            try:
                await self._close_raw()
            except BaseException as close_error:
                raise close_error from flush_error
            raise
        await self._close_raw()

    async def _close_raw(self) -> None:
        try:
            await self._raw._close()
        finally:
            self._read_end = 0
            self._pos = 0

    # -- reading --------------------------------------------------------------

    def _refuse_read(self) -> None:
        if not self._readable:
            raise UnsupportedOperation("read")

    async def read(self, size: int | None = -1) -> bytes:
        """Reads up to ``size`` bytes (to the end of the file if negative or
        None); returns b"" at the end of the file."""
        self._refuse_read()
        n = size_arg(size)
        if not self._turn_now():
            await self._take_turn()
        try:
            return await self._read(n)
        finally:
            self._release_turn()

    async def readinto(self, buffer: Buffer) -> int:
        """Reads into a writable bytes-like object; returns the byte count."""
        view = writable_buffer(buffer)
        self._refuse_read()
        if not self._turn_now():
            await self._take_turn()
        try:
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
        view = writable_buffer(buffer, "readinto1")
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
        if not self._turn_now():
            await self._take_turn()
        try:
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
        if total_hint > 0:
            # Stopped by a hint, the lines leave the buffer holding what the
            # built-in's would (peek shows it): taken line by line, as its
            # readline fills it.
            return await self._collect_lines(self._next_line, total_hint)
        # To the end: the read-ahead data, then the rest of the file in large
        # chunks read past the buffer, each split at once and counted against
        # the budget by its size. The buffer is empty at the end, as the
        # built-in's is.
        self._check_closed("readline of closed file")
        lines: list[bytes] = []
        rest = b""
        data = b""
        if self._readahead() > 0:
            data = bytes(self._view[self._pos:self._read_end])
            self._pos = self._read_end
        if self._writable:
            await self._flush_and_rewind()
        self._reset_read()
        budget = self._budget
        while True:
            if not data:
                data = await self._raw._read(LINES_CHUNK)
                if not data:
                    if rest:
                        lines.append(rest)
                    return lines
                if self._abs_pos != -1:
                    self._abs_pos += len(data)
            found, rest = split_bytes(rest + data if rest else data)
            lines.extend(found)
            budget.left -= max(1, len(data) // BYTES_PER_CALL)
            data = b""
            if budget.left <= 0:
                await self._checkpoint()
                budget = self._budget

    async def _next_line(self) -> bytes:
        return await self._readline(-1)

    def _buffered_line(self) -> bytes | None:
        """The next line when it can be taken at once: nobody holds the turn
        and the line is in the read-ahead data."""
        # A closed or detached file has no read-ahead data (_read_end is -1
        # or 0): the caller's slow path then raises what the built-in does.
        if (self._busy or self._sharers or self._waiters or self._read_end == -1
                or not self._readable):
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
        await self._take_turn(calls)
        try:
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
        # A free turn taken as in _share_now, spelled out on this hot path.
        if (get_ident() == self._thread and not (self._busy or self._waiters)
                and (self._write_end == -1 or self._write_pos == self._write_end)):
            self._sharers += 1
            shared = True
        else:
            shared = await self._take_shared()
        raw = self._raw
        try:
            if not self._readable and not raw.closed:
                raise UnsupportedOperation("File not open for reading")
            if not shared:
                if raw.closed:
                    raise ValueError(CLOSED_FILE)
                # Buffered writes reach the kernel first; what was read ahead
                # stays, as it does on the shared path: a positional read
                # changes neither the file nor the position.
                await self._flush_unlocked()
            return await raw._read_at(offset, size)  # ValueError if closed
        finally:
            if shared:
                self._sharers -= 1
                if not self._sharers and self._waiters:
                    self._grant()
            else:
                self._release_turn()

    # -- writing --------------------------------------------------------------

    async def write(self, data: Buffer) -> int:
        """Writes a bytes-like object through the buffer; returns its length."""
        if not self._writable:
            raise UnsupportedOperation("write")
        view = readable_buffer(data)
        if not self._turn_now():
            await self._take_turn()
        try:
            return await self._write(view)
        finally:
            self._release_turn()

    async def writelines(self, lines: Iterable[Buffer]) -> None:
        """Writes each bytes-like object of ``lines``; adds no separators."""
        await self._in_turn(self._write_lines, self._write_one, lines)

    async def _write_one(self, line: Any) -> int:
        if not self._writable:
            raise UnsupportedOperation("write")
        return await self._write(readable_buffer(line))

    async def write_at(self, offset: int, data: Buffer) -> int:
        """Writes ``data`` at ``offset`` without moving the file position
        (after handing this object's buffered writes to the kernel); returns
        the byte count. In append mode the kernel appends instead, as
        ``pwrite`` does on Linux."""
        offset = position_arg(offset)
        view = readable_buffer(data)
        if not self._turn_now():
            await self._take_turn()
        try:
            if self._raw.closed:
                raise ValueError(CLOSED_FILE)
            if not self._writable:
                raise UnsupportedOperation("File not open for writing")
            # Pending writes go first; read-ahead data may be overwritten.
            await self._flush_and_rewind()
            return await self._raw._write_at(offset, view)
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


