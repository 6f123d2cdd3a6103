"""The raw layer: ``AsyncFileIO``, Python's ``FileIO`` over a native
``_corvane.AsyncFile``.

``AsyncFileIO`` keeps its own file position and moves data with the native
positional transfers (``pread``/``preadinto``/``pwrite``), so every read and
write is one native operation that never runs on the loop thread, and a
position change is plain arithmetic. It reproduces what ``FileIO`` does with
the descriptor's offset: reads advance it, ``seek`` checks its arguments as
``lseek`` does. Writes in append mode are the exception: they go through the
descriptor's own offset, as ``FileIO``'s ``write(2)`` does, because only then
does the kernel say where the record went. An O_APPEND descriptor leaves its
offset at the end of this record, so the position that ``tell`` reports is
that end even while other processes append to the same file (the file's
size afterwards may already include theirs).

Sequential reads of a regular file read ahead: once a read starts where the
previous one ended, the transfer fetches ``READ_AHEAD`` bytes and the next
sequential reads are served from them. The buffered and text layers above ask
for the same sizes as CPython's, so this changes nothing they compute; it
only turns the many small transfers of a long sequential read (an ``async
for`` over a big file makes one per 8 KiB) into a few large ones, which
matters most on the thread engine where each transfer is a worker round trip.
Any write or truncate through the file drops the data read ahead, and a read
that runs past it goes to the kernel, so data appended since is seen.

``_StreamFileIO`` is the variant for descriptors that cannot seek (pipes, FIFOs,
terminals): positional transfers are refused there, so it reads and writes
with ``os.read``/``os.write`` when the loop reports the descriptor ready.
Files sharing one such descriptor take turns at it (see ``_turn``), since a
loop watches a descriptor for one callback only.

The turn-free methods (the layer's interface to the buffered file above,
listed in ``AsyncFileIO``'s docstring) neither order calls nor flush
anything: the public coroutines here, or the buffered file above, hold the
turn around them. All methods run on the loop thread the native file is
bound to, except once a finalizer has set ``_finalizing``: transfers are
then plain system calls, made on whichever thread drops the last reference
to the file.
"""
from __future__ import annotations

import asyncio
import errno
import functools
import os
import select
import stat
from collections import deque
from threading import get_ident
from typing import TYPE_CHECKING, Any, Awaitable, Callable, Coroutine, Iterable, Self, TypeVar

import _corvane

from ._base import (
    LINES_CHUNK,
    AsyncIOBase,
    position_arg,
    readable_buffer,
    size_arg,
    split_bytes,
    take_lines,
    writable_buffer,
)
from ._errors import CLOSED_FILE, UnsupportedOperation
from ._fsargs import c_int, c_off_t
from ._turns import BYTES_PER_CALL

if TYPE_CHECKING:
    from ._modes import Buffer

_T = TypeVar("_T")
RAW_CLOSED = "I/O operation on closed file"
DEFAULT_BUFFER_SIZE = 8192
READ_AHEAD = 128 * 1024
_INT64_MAX = (1 << 63) - 1
_ANY_FS_MAX = (1 << 31) - 1  # the largest file every file system can hold
_SEEK_WHENCES = frozenset({os.SEEK_SET, os.SEEK_CUR, os.SEEK_END,
                           getattr(os, "SEEK_DATA", 3), getattr(os, "SEEK_HOLE", 4)})


def _closed() -> ValueError:
    return ValueError(RAW_CLOSED)


def _einval() -> OSError:
    return OSError(errno.EINVAL, os.strerror(errno.EINVAL))


def _settled(unfinished: set[asyncio.Future[Any]], fut: asyncio.Future[Any]) -> None:
    unfinished.discard(fut)
    if not fut.cancelled():
        fut.exception()  # retrieved: nobody is left to see it


class AsyncFileIO(AsyncIOBase):
    """An unbuffered binary file (``buffering=0``): every call is one
    transfer between the caller and the kernel, like the built-in
    ``FileIO``, with every I/O method a coroutine.

    It is also the raw layer under a buffered file (its ``raw``). The layer
    above uses the public inquiries (``closed``, ``readable()``, ...) and the
    methods of the list below, which take no turn, since the caller holds
    its own (that file's, which a raw file under it shares, see
    ``OwnerTurns``): ``_read``, ``_readall``, ``_readinto``, ``_write``,
    ``_read_at``, ``_write_at``, ``_seek`` and ``_tell`` (plain calls),
    ``_truncate``, ``_sync``, ``_close``, ``close_now``,
    ``_close_in_finalizer``, plus ``positional`` and ``blksize``. This
    class's own coroutines are those methods run holding the turn.
    """

    positional = True  # transfers are the native positional calls

    def __init__(self, native: _corvane.AsyncFile, name: str | bytes | int, *,
                 readable: bool, writable: bool, appending: bool, created: bool,
                 closefd: bool, opened: tuple[int, int, int, int]) -> None:
        # Made inside the coroutine that opens it: bound to its loop.
        self._init_turns()
        self._native: _corvane.AsyncFile | None = native
        self._fd = native.fileno()
        self._name = name
        self._readable = readable
        self._writable = writable
        self._appending = appending
        self._created = created
        self._closefd = closefd
        # What the native open found: the file's type and block size, the
        # descriptor's status flags and position (the end in append mode,
        # -1 where it cannot seek).
        st_mode, blksize, status_flags, position = opened
        self._regular = stat.S_ISREG(st_mode)
        # The kernel appends every write on this descriptor (an adopted one
        # may have O_APPEND without an "a" mode, or an "a" mode without it).
        self._fd_append = bool(status_flags & os.O_APPEND)
        self.blksize: int = blksize if blksize > 1 else DEFAULT_BUFFER_SIZE
        # Operations whose caller was cancelled while the kernel still held
        # them: close() lets them finish before the descriptor goes.
        self._unfinished: set[asyncio.Future[Any]] = set()
        # A finalizer has taken over: transfers run as plain system calls.
        self._finalizing = False
        self._pos = max(position, 0)
        # Read ahead: file bytes from offset _ahead_start, of which the first
        # _ahead_used are consumed; _seq_end is where the last read ended.
        self._ahead = b""
        self._ahead_start = 0
        self._ahead_used = 0
        self._seq_end = -1
        # The last read ahead found the end of the file: until a read finds
        # more, read only what is asked (a tailer polls the end cheaply).
        self._ahead_hit_end = False

    # -- inquiries -----------------------------------------------------------

    @property
    def closed(self) -> bool:
        """True once the file is closed."""
        return self._fd < 0

    @property
    def closefd(self) -> bool:
        """Whether closing the file closes its descriptor."""
        return self._closefd

    @property
    def mode(self) -> str:
        """The mode: "rb", "rb+", "wb", "ab", "ab+", "xb" or "xb+"."""
        if self._created:
            return "xb+" if self._readable else "xb"
        if self._appending:
            return "ab+" if self._readable else "ab"
        if self._readable:
            return "rb+" if self._writable else "rb"
        return "wb"

    def readable(self) -> bool:
        """Whether the file was opened for reading."""
        if self._fd < 0:
            raise _closed()
        return self._readable

    def writable(self) -> bool:
        """Whether the file was opened for writing."""
        if self._fd < 0:
            raise _closed()
        return self._writable

    def seekable(self) -> bool:
        """Whether the file can seek (a pipe cannot)."""
        if self._fd < 0:
            raise _closed()
        return True

    def fileno(self) -> int:
        """The file descriptor."""
        if self._fd < 0:
            raise _closed()
        return self._fd

    def isatty(self) -> bool:
        """Whether the descriptor is a terminal."""
        if self._fd < 0:
            raise _closed()
        return os.isatty(self._fd)

    def _check_readable(self) -> None:
        if self._fd < 0:
            raise _closed()
        if not self._readable:
            raise UnsupportedOperation("File not open for reading")

    def _check_writable(self) -> None:
        if self._fd < 0:
            raise _closed()
        if not self._writable:
            raise UnsupportedOperation("File not open for writing")

    # -- transfers at an offset (the native calls) ---------------------------

    async def _pread(self, offset: int, size: int) -> bytes:
        if self._finalizing:
            return os.pread(self._fd, size, offset)
        assert self._native is not None
        return await self._finish(self._native.pread(offset, size))

    async def _preadinto(self, offset: int, buf: memoryview) -> int:
        if self._finalizing:
            return os.preadv(self._fd, [buf], offset)
        assert self._native is not None
        return await self._finish(self._native.preadinto(offset, buf))

    async def _pwrite(self, offset: int, data: Any) -> int:
        self._drop_ahead()
        if offset > _ANY_FS_MAX and offset > _INT64_MAX - memoryview(data).nbytes:
            raise _einval()  # what the kernel says of a range past the largest offset
        if self._finalizing:
            return os.pwrite(self._fd, data, offset)
        assert self._native is not None
        if self._unfinished:
            await self._settle()
        return await self._finish(self._native.pwrite(offset, data))

    async def _finish(self, fut: asyncio.Future[_T]) -> _T:
        """Awaits a native operation. A cancelled caller does not cancel it:
        the kernel has it already (a write's data, a read's buffer), so it is
        left to finish and close() waits for it; that way the descriptor is
        closed by close() itself, which can report what close(2) says."""
        if fut.done():
            return fut.result()
        try:
            return await asyncio.shield(fut)
        except asyncio.CancelledError:
            unfinished = self._unfinished
            unfinished.add(fut)
            # The callback holds the set, not the file: an abandoned read
            # must not keep an unclosed file from its finalizer.
            fut.add_done_callback(functools.partial(_settled, unfinished))
            raise

    async def _settle(self) -> None:
        """Waits for the transfers whose callers were cancelled. A write or
        truncate made now must come after them: an older write still in the
        kernel could otherwise land over this one (or, appending, after it)."""
        await asyncio.wait(set(self._unfinished))

    # -- FileIO's methods -----------------------------------------------------

    def _drop_ahead(self) -> None:
        self._ahead = b""
        self._ahead_used = 0

    async def _fetch(self, pos: int, size: int) -> bool:
        """Makes ``size`` bytes at ``pos`` (fewer at the end of the file)
        available in the read-ahead data; False if this read should go
        straight to the file instead (not sequential, or large)."""
        ahead = self._ahead
        used = self._ahead_used
        if ahead and self._ahead_start + used == pos and len(ahead) - used >= size:
            return True
        sequential = pos == self._seq_end
        self._drop_ahead()
        if (not self._regular or not sequential or size >= READ_AHEAD or self._finalizing
                or self._ahead_hit_end):
            return False
        data = await self._pread(pos, READ_AHEAD)
        self._ahead = data
        self._ahead_start = pos
        self._ahead_hit_end = len(data) < READ_AHEAD
        return True

    async def _read(self, size: int = -1) -> bytes:
        self._check_readable()
        if size < 0:
            return await self._readall()
        pos = self._pos
        if await self._fetch(pos, size):
            used = self._ahead_used
            data = self._ahead[used:used + size]
            self._ahead_used = used + len(data)
        else:
            data = await self._pread(pos, size)
            if data:
                self._ahead_hit_end = False
        self._pos = self._seq_end = pos + len(data)
        return data

    async def _readall(self) -> bytes:
        """Reads until a read returns nothing, as FileIO does. The first read
        is sized from fstat and the second is small, so a file that does not
        grow meanwhile takes one read of its remaining size and one that finds
        the end; if it does grow, later requests grow with what was read."""
        self._check_readable()
        self._drop_ahead()
        pos = self._pos
        end = os.fstat(self._fd).st_size
        bufsize = end - pos if end > pos else DEFAULT_BUFFER_SIZE
        chunks = []
        total = 0
        while True:
            chunk = await self._pread(pos, bufsize)
            if not chunk:
                break
            chunks.append(chunk)
            total += len(chunk)
            pos += len(chunk)
            self._pos = pos
            bufsize = DEFAULT_BUFFER_SIZE if len(chunks) == 1 else max(total, DEFAULT_BUFFER_SIZE)
        if len(chunks) == 1:
            return chunks[0]
        return b"".join(chunks)

    async def _readinto(self, buf: Buffer) -> int:
        self._check_readable()
        view = memoryview(buf).cast("B")
        pos = self._pos
        if await self._fetch(pos, len(view)):
            used = self._ahead_used
            n = min(len(view), len(self._ahead) - used)
            view[:n] = memoryview(self._ahead)[used:used + n]
            self._ahead_used = used + n
        else:
            n = await self._preadinto(pos, view)
            if n:
                self._ahead_hit_end = False
        self._pos = self._seq_end = pos + n
        return n

    async def _write(self, data: Buffer) -> int:
        self._check_writable()
        if self._appending or self._fd_append:
            return await self._append(data)
        n = await self._pwrite(self._pos, data)
        self._pos += n
        return n

    async def _append(self, data: Any) -> int:
        """A write through the descriptor's offset, which starts where this
        file's position is (a descriptor without O_APPEND writes there, as
        FileIO's would) and ends where the kernel put the last byte."""
        self._drop_ahead()
        if self._unfinished and not self._finalizing:
            await self._settle()
        fd = self._fd
        if not self._fd_append:
            os.lseek(fd, self._pos, os.SEEK_SET)
        if self._finalizing:
            n = os.write(fd, data)
        else:
            assert self._native is not None
            n = await self._finish(self._native.write_at_fd_offset(data))
        if n:  # write(2) of nothing leaves the offset alone, in append mode too
            self._pos = os.lseek(fd, 0, os.SEEK_CUR)
        return n

    def _seek(self, pos: int, whence: int = 0) -> int:
        # As FileIO: whence is converted (a C int) before the file is looked
        # at, the offset (a C long) after.
        if type(whence) is not int or not 0 <= whence <= 4:
            whence = c_int(whence)
        if self._fd < 0:
            raise _closed()
        if type(pos) is not int:
            pos = c_off_t(pos)
        if whence == os.SEEK_SET:
            target = pos
        elif whence == os.SEEK_CUR:
            target = self._pos + pos
        elif whence == os.SEEK_END:
            target = os.fstat(self._fd).st_size + pos
        elif whence in _SEEK_WHENCES:
            # SEEK_DATA / SEEK_HOLE: only the file system knows the answer.
            target = os.lseek(self._fd, pos, whence)
        else:
            raise _einval()
        if target < 0 or target > _INT64_MAX:
            c_off_t(pos)
            raise _einval()
        if target > _ANY_FS_MAX:
            # Past what every file system takes: this one's limit decides,
            # as lseek would (which leaves the descriptor's offset for the
            # appends alone: they set it themselves).
            os.lseek(self._fd, target, os.SEEK_SET)
        self._pos = target
        return target

    def _tell(self) -> int:
        if self._fd < 0:
            raise _closed()
        return self._pos

    async def _truncate(self, size: int | None = None) -> int:
        self._check_writable()
        size = self._pos if size is None else c_off_t(size)
        if size < 0:
            raise _einval()
        self._drop_ahead()
        if self._finalizing:
            os.ftruncate(self._fd, size)
            return size
        assert self._native is not None
        if self._unfinished:
            await self._settle()
        await self._finish(self._native.truncate(size))
        return size

    async def _sync(self, data_only: bool) -> None:
        if self._fd < 0:
            raise _closed()
        if self._finalizing:
            (os.fdatasync if data_only else os.fsync)(self._fd)
            return
        assert self._native is not None
        call = self._native.datasync if data_only else self._native.fsync
        await self._finish(call())

    async def _close(self) -> None:
        """Lets operations abandoned by cancelled callers finish, then closes
        (the descriptor only when this file owns it) and raises what close(2)
        reported, as FileIO does; the file is closed all the same."""
        if self._fd < 0:
            return
        if self._finalizing:
            self.close_now()
            return
        if self._unfinished:
            await asyncio.wait(set(self._unfinished))
        native = self._native
        self._leave_offset()
        self._fd = -1
        self._native = None
        if native is not None:
            await native.close()
            # Abandoned operations are done and the file's own calls take
            # turns, so nothing was in flight and the descriptor was closed
            # just now (only an operation stuck in the kernel past the close
            # timeout would leave the close to it, and its result unknown).
            err = native.close_error()
            if err:
                raise OSError(err, os.strerror(err))

    def close_now(self) -> None:
        """Synchronous close for finalizers. It may run in the collector on
        the loop thread, so it does not wait for operations in flight (a
        cancelled read, say): the last of them closes the descriptor."""
        if self._fd < 0:
            return
        native = self._native
        self._leave_offset()
        self._fd = -1
        self._native = None
        if native is not None:
            native._close_dropped()
            native.close_error()  # dropped, as a finalizing FileIO drops it

    def _leave_offset(self) -> None:
        # A borrowed descriptor goes back to its owner where FileIO would
        # have left its offset.
        if not self._closefd:
            try:
                os.lseek(self._fd, self._pos, os.SEEK_SET)
            except OSError:
                pass

    # -- the layer above's entry points besides FileIO's -----------------------

    def _read_at(self, offset: int, size: int) -> Awaitable[bytes]:
        """A positional read that leaves the position alone; the caller has
        checked the arguments as non-negative integers. The native future
        itself where there is one (no coroutine of its own on this hot
        path): a read abandoned by its caller is left to the native close,
        which waits for it."""
        native = self._native
        if native is None:
            raise ValueError(CLOSED_FILE)
        if not self.positional:
            return self._pread(offset, size)
        try:
            return native.pread(offset, size)
        except TypeError:
            # Too large for the native call: the check made for other
            # values says so as os.pread would.
            position_arg(offset)
            position_arg(size, "ssize_t")
            raise

    async def _write_at(self, offset: int, data: memoryview) -> int:
        if self._fd < 0:
            raise ValueError(CLOSED_FILE)
        if not self._writable:
            raise UnsupportedOperation("File not open for writing")
        return await self._pwrite(offset, data)

    def _close_in_finalizer(self, close: Callable[[], Coroutine[Any, Any, None]]) -> None:
        """Runs ``close`` (this file's, or that of the file above it) in a
        finalizer, to its end: from here on every transfer is a plain system
        call, so nothing in the close path awaits."""
        self._finalizing = True
        coro = close()
        try:
            coro.send(None)
        except StopIteration:
            pass
        except Exception:
            pass  # as Python's files do: errors while finalizing are dropped
        else:
            coro.close()
        self.close_now()

    # -- the public file --------------------------------------------------------

    def __repr__(self) -> str:
        if self._fd < 0:
            return "<corvane.AsyncFileIO [closed]>"
        return (f"<corvane.AsyncFileIO name={self._name!r} mode={self.mode!r} "
                f"closefd={self._closefd!r}>")

    @property
    def name(self) -> str | bytes | int:
        """The path or descriptor the file was opened with."""
        return self._name

    def _bottom(self) -> AsyncFileIO | None:
        return self

    def _check_open(self) -> None:
        if self._fd < 0:
            raise ValueError(CLOSED_FILE)

    async def _flush_buffers(self) -> None:
        # Nothing to hand over (the file is unbuffered); fails if closed.
        self._check_open()

    async def _before_sync(self) -> None:
        if self._fd < 0:
            raise _closed()

    async def _synced(self, data_only: bool) -> None:
        await self._before_sync()
        await self._sync(data_only)

    def __aiter__(self) -> Self:
        """``async for line in f``: the file is its own iterator."""
        self._check_thread()
        self._check_open()
        return self

    async def read(self, size: int | None = -1) -> bytes:
        """One transfer of up to ``size`` bytes (to the end of the file if
        negative or None); b"" at the end of the file."""
        n = size_arg(size)
        if not self._turn_now():
            await self._take_turn()
        try:
            return await self._read(n)
        finally:
            self._release_turn()

    async def readall(self) -> bytes:
        """Reads to the end of the file."""
        return await self._in_turn(self._readall)

    async def readinto(self, buffer: Buffer) -> int:
        """Reads into a writable bytes-like object; returns the byte count."""
        view = writable_buffer(buffer)
        if not self._turn_now():
            await self._take_turn()
        try:
            return await self._readinto(view)
        finally:
            self._release_turn()

    async def _readline(self, limit: int) -> bytes:
        if limit == 0:
            return b""
        self._check_readable()
        if not self.positional:
            # A pipe cannot give back what was read past the line: one byte
            # at a time, as FileIO does.
            line = bytearray()
            while limit < 0 or len(line) < limit:
                b = await self._read(1)
                if not b:
                    break
                line += b
                if b == b"\n":
                    break
            return bytes(line)
        chunks = []
        got = 0
        pos = self._pos
        while limit < 0 or got < limit:
            want = 8192 if limit < 0 else min(8192, limit - got)
            chunk = await self._pread(pos + got, want)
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
        self._pos = pos + got
        return b"".join(chunks)

    async def readline(self, size: int | None = -1) -> bytes:
        """Reads one line, up to and including b"\\n" (at most ``size``
        bytes if ``size`` is not negative)."""
        limit = size_arg(size)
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
        # Read by offset, the rest of the file comes in large chunks, each
        # split at once and counted against the budget by its size; the
        # position then goes back to the end of the last line taken. A pipe
        # cannot give back what was read past it: line by line there.
        if not self.positional:
            return await self._collect_lines(self._next_line, total_hint)
        self._check_open()
        self._check_readable()
        lines: list[bytes] = []
        total = 0
        rest = b""
        budget = self._budget
        while True:
            data = await self._read(LINES_CHUNK)
            if not data:
                if rest:
                    lines.append(rest)
                return lines
            found, rest = split_bytes(rest + data if rest else data)
            total, taken = take_lines(lines, found, total, total_hint)
            if 0 < total_hint < total:
                self._pos = self._seq_end = (
                    self._pos - len(rest) - sum(len(line) for line in found[taken:]))
                return lines
            budget.left -= max(1, len(data) // BYTES_PER_CALL)
            if budget.left <= 0:
                await self._checkpoint()
                budget = self._budget

    async def _next_line(self) -> bytes:
        return await self._readline(-1)

    async def __anext__(self) -> bytes:
        """The next line; StopAsyncIteration at the end of the file."""
        if not self._turn_now():
            await self._take_turn()
        try:
            line = await self._readline(-1)
        finally:
            self._release_turn()
        if not line:
            raise StopAsyncIteration
        return line

    async def write(self, data: Buffer) -> int:
        """One transfer of a bytes-like object; returns the byte count."""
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
        return await self._write(readable_buffer(line))

    async def read_at(self, offset: int, size: int) -> bytes:
        """Reads up to ``size`` bytes at ``offset`` without moving the file
        position; short only at the end of the file. Several ``read_at``
        calls in a row run concurrently."""
        if type(offset) is not int or type(size) is not int or offset < 0 or size < 0:
            offset = position_arg(offset)
            size = position_arg(size, "ssize_t")
        # The turn's helpers spelled out for a free turn, on this hottest
        # of paths (see Turns): a cached 4 KiB read_at costs a tenth less.
        if get_ident() == self._thread and not (self._busy or self._waiters):
            self._sharers += 1
        else:
            await self._take_shared()  # always shared: this file can share
        try:
            if not self._readable and self._fd >= 0:
                raise UnsupportedOperation("File not open for reading")
            return await self._read_at(offset, size)  # ValueError if closed
        finally:
            self._sharers -= 1
            if not self._sharers and self._waiters:
                self._grant()

    async def write_at(self, offset: int, data: Buffer) -> int:
        """Writes ``data`` at ``offset`` without moving the file position;
        returns the byte count. In append mode the kernel appends instead,
        as ``pwrite`` does on Linux."""
        offset = position_arg(offset)
        view = readable_buffer(data)
        if not self._turn_now():
            await self._take_turn()
        try:
            return await self._write_at(offset, view)
        finally:
            self._release_turn()

    async def seek(self, offset: int, whence: int = 0) -> int:
        """Moves the position; returns the new position."""
        return await self._in_turn(self._seek_now, offset, whence)

    async def _seek_now(self, offset: int, whence: int) -> int:
        return self._seek(offset, whence)

    async def tell(self) -> int:
        """The current position."""
        return await self._in_turn(self._tell_now)

    async def _tell_now(self) -> int:
        return self._tell()

    async def truncate(self, size: int | None = None) -> int:
        """Resizes the file to ``size`` bytes (the current position if None);
        the position is not moved. Returns the new size."""
        return await self._in_turn(self._truncate, size)


class _StreamFileIO(AsyncFileIO):
    """An ``AsyncFileIO`` on a descriptor that cannot seek: transfers happen when the
    loop reports the descriptor ready, so a read that waits for a writer
    never holds the loop."""

    positional = False

    def seekable(self) -> bool:
        if self._fd < 0:
            raise _closed()
        return False

    def _seek(self, pos: int, whence: int = 0) -> int:
        if self._fd < 0:
            raise _closed()
        raise OSError(errno.ESPIPE, os.strerror(errno.ESPIPE))

    def _tell(self) -> int:
        return self._seek(0, os.SEEK_CUR)

    async def _truncate(self, size: int | None = None) -> int:
        if size is None:
            self._check_writable()
            self._tell()  # no position to truncate at: ESPIPE, as FileIO says
        # The native call, off the loop thread like a seekable file's: what
        # ftruncate says of this descriptor is its own business.
        return await super()._truncate(size)

    async def _ready(self, for_write: bool) -> None:
        await _ready(asyncio.get_running_loop(), self._fd, for_write)

    # The descriptor may be blocking or not (it may be borrowed): each
    # transfer waits for readiness first, and a non-blocking descriptor that
    # turns out not ready after all just waits again.

    async def _pread(self, offset: int, size: int) -> bytes:
        if self._finalizing:
            return os.read(self._fd, size)
        async with _turn(self._fd, False):
            while True:
                await self._ready(False)
                try:
                    return os.read(self._fd, size)
                except BlockingIOError:
                    pass

    async def _preadinto(self, offset: int, buf: memoryview) -> int:
        if self._finalizing:
            return os.readv(self._fd, [buf])
        async with _turn(self._fd, False):
            while True:
                await self._ready(False)
                try:
                    return os.readv(self._fd, [buf])
                except BlockingIOError:
                    pass

    async def _pwrite(self, offset: int, data: Any) -> int:
        if self._finalizing:
            return os.write(self._fd, data)
        # Room for PIPE_BUF bytes is what readiness promises: a write of at
        # most that much cannot block even on a blocking descriptor.
        view = memoryview(data).cast("B")[:select.PIPE_BUF]
        async with _turn(self._fd, True):
            while True:
                await self._ready(True)
                try:
                    return os.write(self._fd, view)
                except BlockingIOError:
                    pass

    async def _readall(self) -> bytes:
        self._check_readable()
        chunks = []
        while True:
            chunk = await self._pread(0, DEFAULT_BUFFER_SIZE)
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks)

    async def _write(self, data: Buffer) -> int:
        self._check_writable()
        return await self._pwrite(0, data)

    async def _read(self, size: int = -1) -> bytes:
        self._check_readable()
        if size < 0:
            return await self._readall()
        return await self._pread(0, size)

    async def _readinto(self, buf: Buffer) -> int:
        self._check_readable()
        return await self._preadinto(0, memoryview(buf).cast("B"))

    def _leave_offset(self) -> None:
        pass


# -- readiness of descriptors shared by several files ---------------------------
#
# A loop keeps one reader and one writer callback per descriptor number:
# add_reader replaces the callback another file registered for the same
# number, and that file's remove_reader then silences the other. Every file
# on one descriptor (a pipe opened twice with closefd=False, stdin wrapped
# twice) therefore takes turns per direction: the holder of the turn alone
# registers a callback, waits for readiness and transfers, then passes the
# turn on in arrival order. A turn is per (loop, descriptor, direction) and
# is dropped with its last user, so nothing here outlives the waits.
# Loop thread only, like everything in this module.

_turns: dict[tuple[asyncio.AbstractEventLoop, int, bool], deque[asyncio.Future[None]]] = {}


class _turn:
    """``async with _turn(fd, for_write):`` holds the descriptor's turn. The
    turn exists while held: its entry lists the waiters, and the holder
    leaving hands it to the first of them (whose future it resolves) or
    drops it."""

    __slots__ = ("_key",)

    def __init__(self, fd: int, for_write: bool) -> None:
        self._key = (asyncio.get_running_loop(), fd, for_write)

    async def __aenter__(self) -> None:
        waiters = _turns.get(self._key)
        if waiters is None:
            _turns[self._key] = deque()  # free: taken at once
            return
        fut: asyncio.Future[None] = self._key[0].create_future()
        waiters.append(fut)
        try:
            await fut
        except BaseException:
            if fut.done() and not fut.cancelled():
                self._pass_on()  # handed the turn, then cancelled: hand it on
            else:
                waiters.remove(fut)
            raise

    async def __aexit__(self, *exc: object) -> None:
        self._pass_on()

    def _pass_on(self) -> None:
        waiters = _turns[self._key]
        while waiters:
            fut = waiters.popleft()
            if not fut.done():
                fut.set_result(None)
                return
        del _turns[self._key]


async def _ready(loop: asyncio.AbstractEventLoop, fd: int, for_write: bool) -> None:
    """Waits until the loop reports ``fd`` ready; the caller holds its turn."""
    fut: asyncio.Future[None] = loop.create_future()

    def wake() -> None:
        if not fut.done():
            fut.set_result(None)

    if for_write:
        loop.add_writer(fd, wake)
    else:
        loop.add_reader(fd, wake)
    try:
        await fut
    finally:
        if for_write:
            loop.remove_writer(fd)
        else:
            loop.remove_reader(fd)
