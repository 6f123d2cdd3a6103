"""What every corvane file object shares: turns, ``async with``, ``async for``,
closing, and the finalizer that stands in for an ``await f.close()`` nobody
made.

A file object is used from the event loop thread it was opened on. The
finalizer may run on any thread (whichever drops the last reference): it then
finishes the file with plain system calls, as Python's own files do when they
are garbage collected unclosed.
"""
from __future__ import annotations

import asyncio
import io
import operator
import warnings
from types import TracebackType
from typing import TYPE_CHECKING, Any, Awaitable, Callable, Coroutine, Iterable, Self, TypeVar, cast

from ._errors import CLOSED_FILE
from ._turns import Turns, release_layer

if TYPE_CHECKING:
    from ._raw import AsyncFileIO

Line = TypeVar("Line", str, bytes)
_SSIZE_LIMIT = 1 << 63  # sizes and offsets are 64-bit signed integers in C


# A binary file's readlines reads the rest of the file in chunks of this size
# and splits each at once: per line, the turn and budget would cost more than
# the line does. (Text files go line by line: where the built-in resumes
# after a chunk that fails to decode, and what it lets reconfigure change
# afterwards, follow its line-by-line reads.)
# A chunk's split takes well under a millisecond, so the budget is still
# looked at often enough.
LINES_CHUNK = 128 * 1024


def split_bytes(data: bytes) -> tuple[list[bytes], bytes]:
    """The complete lines of ``data`` (each ending in b"\n") and the
    incomplete rest. ``BytesIO`` shares ``data`` rather than copying it, and
    finds the ends faster than ``bytes.splitlines`` (which would also break
    at b"\r")."""
    lines = io.BytesIO(data).readlines()
    if lines and not lines[-1].endswith(b"\n"):
        return lines, lines.pop()
    return lines, b""


def take_lines(out: list[Line], lines: list[Line], total: int, hint: int) -> tuple[int, int]:
    """Appends ``lines`` to ``out`` until the total length passes a positive
    ``hint``, as the built-in readlines stops; returns the new total and how
    many lines were taken."""
    if hint <= 0:
        out.extend(lines)
        return total, len(lines)
    for i, line in enumerate(lines):
        total += len(line)
        if total > hint:
            out.extend(lines[:i + 1])
            return total, i + 1
    out.extend(lines)
    return total, len(lines)


def size_arg(size: Any) -> int:
    """A read size as the C file objects accept it: an integer or None that
    fits a C ssize_t."""
    if type(size) is int and -_SSIZE_LIMIT <= size < _SSIZE_LIMIT:
        return size
    if size is None:
        return -1
    try:
        number = operator.index(size)
    except TypeError:
        raise TypeError(
            f"argument should be integer or None, not '{type(size).__name__}'") from None
    if not -_SSIZE_LIMIT <= number < _SSIZE_LIMIT:
        raise OverflowError("cannot fit 'int' into an index-sized integer")
    return number


def position_arg(value: Any, c_type: str = "long") -> int:
    """An offset (a C long) or size (``c_type`` "ssize_t") for the
    positional calls, checked as os.pread does."""
    number = operator.index(value)
    if not -_SSIZE_LIMIT <= number < _SSIZE_LIMIT:
        raise OverflowError(f"Python int too large to convert to C {c_type}")
    if number < 0:
        raise OSError(22, "Invalid argument")
    return number


def readable_buffer(data: Any) -> memoryview:
    """``data`` as bytes, refused as the built-in file's write refuses it."""
    try:
        return memoryview(data).cast("B")
    except TypeError:
        raise TypeError(
            f"a bytes-like object is required, not '{type(data).__name__}'") from None


def writable_buffer(buffer: Any, method: str = "readinto") -> memoryview:
    """``buffer`` as writable bytes, refused as the built-in file's
    ``method`` refuses it."""
    try:
        view = memoryview(buffer)
    except TypeError:
        view = None
    if view is None or view.readonly:
        raise TypeError(f"{method}() argument must be read-write bytes-like object, "
                        f"not {type(buffer).__name__}")
    return view.cast("B")


class Detached:
    """Stands in for the layer a file object gave away with ``detach``:
    any use of it raises the built-in's ValueError for a detached file."""

    __slots__ = ("_message",)

    def __init__(self, message: str) -> None:
        self._message = message

    def __getattr__(self, name: str) -> Any:
        raise ValueError(self._message)


class AsyncIOBase(Turns):
    """Base of the corvane file objects.

    The I/O methods are coroutines; calls on one object from several tasks
    run one after another in the order they were made. Use the object on the
    event loop thread that opened it. ``async with f:`` closes it on exit.
    """

    # The raw file at the bottom of this one (for the raw file, itself:
    # see _bottom).
    _raw: AsyncFileIO
    # True while the object is a layer of another one (a text file's
    # buffer, a buffered file's raw file): the outer object closes it, so
    # its own finalizer must not, whatever order a collection runs them in.
    # ``detach`` hands it to the caller and clears the flag.
    _owned = False
    # The layer this object has handed out (its ``buffer`` or ``raw``),
    # which takes this object's turn from then until this object goes. (The
    # owner's constructor sets the layer's ``_owned``; the turn is shared
    # only once the layer is handed out, since an owned object's attributes
    # are slower to reach and until then only the owner uses it.)
    _layer: Turns | None = None

    # -- closing -------------------------------------------------------------

    async def _close(self) -> None:
        raise NotImplementedError

    async def close(self) -> None:
        """Flushes and closes the file; does nothing if it is already closed.

        Waits (without blocking the loop) for calls made before it, including
        transfers still in the kernel, then hands buffered data to the kernel
        and closes the descriptor (unless the file was opened with
        ``closefd=False``). A failing flush still closes the file, then
        raises."""
        await self._in_turn(self._close)

    async def aclose(self) -> None:
        """``close()`` under anyio's name, run to its end even when the caller
        is cancelled meanwhile: the file is closed when this returns, and the
        cancellation is raised after."""
        await close_to_the_end(self.close())

    # -- what every file does through its layer's hooks -----------------------

    async def _flush_buffers(self) -> None:
        """``flush`` in this layer, run holding the turn."""
        raise NotImplementedError

    async def _before_sync(self) -> None:
        """Checks the file is open and hands buffered data to the kernel."""
        raise NotImplementedError

    async def flush(self) -> None:
        """Hands this object's buffered data to the kernel (this is not
        fsync)."""
        await self._in_turn(self._flush_buffers)

    async def _synced(self, data_only: bool) -> None:
        await self._before_sync()
        await self._raw._sync(data_only)

    async def fsync(self) -> None:
        """Flushes, then waits for the data and metadata to reach the device."""
        await self._in_turn(self._synced, False)

    async def datasync(self) -> None:
        """Flushes, then waits for the data to reach the device (fdatasync)."""
        await self._in_turn(self._synced, True)

    async def _collect_lines(self, next_line: Callable[[], Awaitable[Line]],
                             total_hint: int) -> list[Line]:
        """``readlines``: lines until the end of the file, or until their
        total length passes a positive hint; run holding the turn."""
        self._check_open()
        lines: list[Line] = []
        total = 0
        budget = self._budget
        while True:
            # Each line counts as a call: a long file's lines come from the
            # buffers without suspending. (Writing lines needs no such count:
            # every buffer's worth is a native write, which has its own rule.)
            budget.left -= 1
            if budget.left <= 0:
                await self._checkpoint()
                budget = self._budget
            line = await next_line()
            if not line:
                break
            lines.append(line)
            total += len(line)
            if 0 < total_hint < total:
                break
        return lines

    async def _write_lines(self, write_one: Callable[[Any], Awaitable[int]],
                           lines: Iterable[Any]) -> None:
        """``writelines``: each item through the layer's write, holding the
        turn, so no other call lands between two lines."""
        self._check_open()
        for line in lines:
            await write_one(line)

    @property
    def closed(self) -> bool:
        """True once the file is closed."""
        return self._raw.closed

    def _check_open(self) -> None:
        if self._raw.closed:
            raise ValueError(CLOSED_FILE)

    async def __aenter__(self) -> Self:
        """``async with f:`` gives the file itself (it must be open)."""
        self._check_open()
        return self

    async def __aexit__(self, exc_type: type[BaseException] | None,
                        exc: BaseException | None, tb: TracebackType | None) -> None:
        """Closes the file at the end of the ``async with`` block."""
        await self.close()

    # -- the finalizer -------------------------------------------------------

    def _bottom(self) -> AsyncFileIO | None:
        """The raw file at the bottom of this one; None once detached (or
        before the constructor got to it)."""
        raw = getattr(self, "_raw", None)
        return cast("AsyncFileIO", raw) if isinstance(raw, AsyncIOBase) else None

    def __del__(self) -> None:
        if self._layer is not None:
            release_layer(self._layer, self)
        raw = self._bottom()
        if self._owned or raw is None or raw.closed:
            return
        if raw.closefd:
            warnings.warn(f"unclosed file {self!r}", ResourceWarning, stacklevel=2,
                          source=self)
        # Flushes and closes with plain system calls.
        raw._close_in_finalizer(self._close)


async def close_to_the_end(closing: Coroutine[Any, Any, None]) -> None:
    """Awaits a close in a task of its own, which a cancellation of the caller
    does not stop: the caller waits for it all the same, then gets the
    cancellation (or, when not cancelled, the close's own error)."""
    task = asyncio.ensure_future(closing)
    cancelled = False
    while not task.done():
        try:
            await asyncio.shield(task)
        except asyncio.CancelledError:
            if not task.done():
                cancelled = True
    if cancelled:
        if not task.cancelled():
            task.exception()  # seen: the cancellation is what the caller gets
        raise asyncio.CancelledError
    task.result()
