"""The text layer: ``AsyncTextIOWrapper`` over a buffered binary file.

This follows CPython's C ``TextIOWrapper`` (``Modules/_io/textio.c``): text
is decoded in chunks of at least 8192 bytes with an incremental decoder
(wrapped in ``io.IncrementalNewlineDecoder`` for universal newlines), written
text is encoded at once and collected until 8192 bytes are pending, and
``tell`` returns the same opaque cookie (a position plus the decoder state
needed to get back there) packed the same way, so cookies round-trip through
``seek`` and equal those of the built-in ``open``.

``async for line in f`` takes lines straight out of the decoded chunk while
it holds one: a line costs one async generator step, a string search and a
slice.
"""
from __future__ import annotations

import codecs
import io
import locale
import sys
from threading import get_ident
from typing import Any, AsyncIterator, Callable, Iterable, cast

from ._base import AsyncIOBase, Detached, size_arg
from ._buffered import AsyncBufferedFile
from ._errors import CLOSED_FILE, UnsupportedOperation
from ._fsargs import c_int, c_ssize_t
from ._raw import AsyncFileIO
from ._turns import BYTES_PER_CALL, own_layer

_CHUNK_SIZE = 8192
_DETACHED = "underlying buffer has been detached"
_SSIZE_LIMIT = 1 << 63
_NATIVE = "le" if sys.byteorder == "little" else "be"
_Encode = Callable[[str, str], "tuple[bytes, int]"]
_BOM_CODECS = {
    "utf-16": (codecs.utf_16_encode, getattr(codecs, f"utf_16_{_NATIVE}_encode")),
    "utf-32": (codecs.utf_32_encode, getattr(codecs, f"utf_32_{_NATIVE}_encode")),
}


class _Unset:
    """The type of ``_UNSET``: reconfigure's newline=None is a setting."""


_UNSET = _Unset()


def _pack_cookie(position: int, dec_flags: int = 0, bytes_to_feed: int = 0,
                 need_eof: int = 0, chars_to_skip: int = 0) -> int:
    """The C layout: a little-endian 64-bit position, three 32-bit ints and
    a flag byte, read back as one unsigned integer."""
    if not (dec_flags or bytes_to_feed or need_eof or chars_to_skip) and position >= 0:
        return position
    packed = (position.to_bytes(8, "little", signed=True)
              + dec_flags.to_bytes(4, "little", signed=True)
              + bytes_to_feed.to_bytes(4, "little", signed=True)
              + chars_to_skip.to_bytes(4, "little", signed=True)
              + bytes([1 if need_eof else 0]))
    return int.from_bytes(packed, "little")


def _unpack_cookie(cookie: int) -> tuple[int, int, int, bool, int]:
    if cookie >= 1 << 168:
        raise OverflowError("int too big to convert")
    raw = cookie.to_bytes(21, "little")
    return (int.from_bytes(raw[0:8], "little", signed=True),
            int.from_bytes(raw[8:12], "little", signed=True),
            int.from_bytes(raw[12:16], "little", signed=True),
            bool(raw[20]),
            int.from_bytes(raw[16:20], "little", signed=True))


class AsyncTextIOWrapper(AsyncIOBase):
    """A text file, as returned by ``corvane.open`` in a text mode.

    It behaves like the built-in ``TextIOWrapper`` with every I/O method a
    coroutine: decoding and encoding with any codec and error handler,
    universal newlines, BOMs, ``tell``/``seek`` cookies, line buffering.
    ``flush`` hands data to the kernel; ``fsync``/``datasync`` also wait for
    the device.
    """

    _decoded_at_close = False

    def __init__(self, buffer: AsyncBufferedFile, encoding: str, errors: str | None,
                 newline: str | None, line_buffering: bool, mode: str) -> None:
        self._init_turns()
        if newline not in (None, "", "\n", "\r", "\r\n"):
            raise ValueError(f"illegal newline value: {newline}")
        # The buffer is this file's layer until detached: it is closed with
        # this file, and its own finalizer leaves it alone. It takes this
        # file's turn once handed out (the buffer property).
        buffer._owned = True
        self._buffer: AsyncBufferedFile = buffer
        raw = buffer._bottom()
        assert raw is not None
        self._raw = raw
        self.mode = mode
        self._line_buffering = line_buffering
        self._write_through = False
        self._set_newline(newline)
        self._decoded_chars: str | None = None
        self._decoded_used = 0
        self._pending: list[bytes] = []
        self._pending_count = 0
        self._snapshot: tuple[int, bytes] | None = None
        self._b2cratio = 0.0
        self._seekable = self._telling = self._raw.seekable()
        self._set_codec(encoding, "strict" if errors is None else errors)

    def _set_newline(self, newline: str | None) -> None:
        self._readuniversal = not newline
        self._readtranslate = newline is None
        self._readnl = newline
        self._writetranslate = newline != ""
        # Only "\r" and "\r\n" change what is written (os.linesep is "\n").
        self._writenl = newline if newline in ("\r", "\r\n") else None
        # What ends a line when that is one fixed string (not so for
        # untranslated universal newlines, where it is any of three).
        self._line_ending = "\n" if newline is None else (newline or None)
        self._line_ending_len = len(self._line_ending or "")

    def _set_codec(self, encoding: str, errors: str) -> None:
        """New decoder and encoder (for the current newline mode), then the
        encoder's state for the position, as when the file was opened."""
        info = codecs.lookup(encoding)
        if not info._is_text_encoding:
            raise LookupError(f"{encoding!r} is not a text encoding; "
                              "use codecs.open() to handle arbitrary codecs")
        buffer = self._buffer
        decoder: Any = None
        if buffer.readable():
            decoder = info.incrementaldecoder(errors)
            if self._readuniversal:
                decoder = io.IncrementalNewlineDecoder(decoder, self._readtranslate)
        encoder: codecs.IncrementalEncoder | None = None
        # UTF-16 and UTF-32 are encoded as CPython does, with a flag rather
        # than the encoder's state deciding whether a BOM goes first; the flag
        # drops after any write, even one that failed to encode.
        bom_encode: _Encode | None = None
        plain_encode: _Encode | None = None
        if buffer.writable():
            encoder = info.incrementalencoder(errors)
            if info.name in _BOM_CODECS:
                bom_encode, plain_encode = _BOM_CODECS[info.name]
        self._decoder = decoder
        self._encoder = encoder
        self._bom_encode = bom_encode
        self._plain_encode = plain_encode
        self._encoding = encoding
        self._errors = errors
        self._start_of_stream = False
        if self._seekable and encoder is not None:
            self._start_of_stream = True
            if buffer._tell() != 0:
                # Not at the start of the file: no BOM in the middle of it.
                self._encoder_reset(False)

    def __repr__(self) -> str:
        parts = ["<corvane.AsyncTextIOWrapper"]
        try:
            parts.append(f" name={self._raw.name!r}")
        except (AttributeError, ValueError):
            pass
        parts.append(f" mode={self.mode!r} encoding={self._encoding!r}>")
        return "".join(parts)

    # -- attributes -----------------------------------------------------------

    @property
    def name(self) -> str | bytes | int:
        """The path or descriptor the file was opened with."""
        return self._raw.name

    @property
    def encoding(self) -> str:
        """The encoding's name as given (or the locale's)."""
        return self._encoding

    @property
    def errors(self) -> str:
        """The error handler of the encoder and decoder."""
        return self._errors

    @property
    def line_buffering(self) -> bool:
        """Whether a write containing a newline flushes."""
        return self._line_buffering

    @property
    def write_through(self) -> bool:
        """Whether each write goes to the buffer at once."""
        return self._write_through

    @property
    def buffer(self) -> AsyncBufferedFile:
        """The buffered binary file underneath (None once detached, as with
        the built-in file). It shares its buffer and position with this
        file (text read ahead has been taken from it), and calls on it run
        in the order they were made among this object's."""
        buffer: object = self._buffer
        if not isinstance(buffer, AsyncBufferedFile):
            return cast(AsyncBufferedFile, None)  # typed as typeshed types the built-in's
        if self._layer is None:
            own_layer(buffer, self)
            self._layer = buffer
        return buffer

    @property
    def newlines(self) -> str | tuple[str, ...] | None:
        """The newline kinds met while reading with universal newlines."""
        self._raw.closed  # noqa: B018  (raises once detached)
        if self._decoder is None:
            return None
        return getattr(self._decoder, "newlines", None)

    def fileno(self) -> int:
        """The file descriptor."""
        return self._raw.fileno()

    def readable(self) -> bool:
        """Whether the file was opened for reading."""
        return self._buffer.readable()

    def writable(self) -> bool:
        """Whether the file was opened for writing."""
        return self._buffer.writable()

    def seekable(self) -> bool:
        """Whether the file can seek (a pipe cannot)."""
        return self._raw.seekable()

    def isatty(self) -> bool:
        """Whether the descriptor is a terminal."""
        return self._raw.isatty()

    # -- helpers --------------------------------------------------------------

    def _check_closed(self) -> None:
        if self._raw.closed:
            raise ValueError(CLOSED_FILE)

    def _set_decoded(self, chars: str | None) -> None:
        self._decoded_chars = chars
        self._decoded_used = 0

    def _get_decoded(self, n: int) -> str:
        chars = self._decoded_chars
        if chars is None:
            return ""
        used = self._decoded_used
        avail = len(chars) - used
        if n < 0 or n > avail:
            n = avail
        self._decoded_used = used + n
        if used > 0 or n < avail:
            return chars[used:used + n]
        return chars

    def _decoder_setstate(self, start_pos: int, dec_flags: int) -> None:
        # At the start of the file the decoder is reset rather than given a
        # state: some (utf-16) expect a BOM there.
        if start_pos == 0 and dec_flags == 0:
            self._decoder.reset()
        else:
            self._decoder.setstate((b"", dec_flags))

    def _encoder_reset(self, start_of_stream: bool) -> None:
        self._start_of_stream = start_of_stream
        if self._encoder is None:
            return
        if start_of_stream:
            self._encoder.reset()
        else:
            self._encoder.setstate(0)

    def _encode(self, encoder: codecs.IncrementalEncoder, text: str) -> bytes:
        if self._plain_encode is None or self._bom_encode is None:
            return encoder.encode(text)
        start = self._start_of_stream
        self._start_of_stream = False
        encode = self._bom_encode if start else self._plain_encode
        return encode(text, self._errors)[0]

    async def _write_flush(self) -> None:
        """Hands the collected encoded text to the buffer."""
        if not self._pending:
            return
        pending = self._pending
        data = pending[0] if len(pending) == 1 else b"".join(pending)
        self._pending = []
        self._pending_count = 0
        await self._buffer._write(data)

    async def _read_chunk(self, size_hint: int) -> bool:
        """Reads and decodes the next chunk; False at the end of the file."""
        decoder = self._decoder
        if decoder is None:
            raise UnsupportedOperation("not readable")
        dec_buffer = b""
        dec_flags = 0
        if self._telling:
            # The decoder's input buffer was empty len(dec_buffer) bytes ago.
            dec_buffer, dec_flags = decoder.getstate()
        if size_hint > 0:
            size_hint = int(max(self._b2cratio, 1.0) * size_hint)
            if size_hint >= _SSIZE_LIMIT:
                # The C object's conversion makes such a product negative,
                # so the chunk size wins: read(sys.maxsize) reads the rest.
                size_hint = 0
        chunk = await self._buffer._read1(max(_CHUNK_SIZE, size_hint))
        eof = not chunk
        decoded = decoder.decode(chunk, eof)
        self._decoded_chars = decoded
        self._decoded_used = 0
        nchars = len(decoded)
        if nchars:
            self._b2cratio = len(chunk) / nchars
            eof = False
        else:
            self._b2cratio = 0.0
        if self._telling:
            self._snapshot = (dec_flags, dec_buffer + chunk)
        return not eof

    def _find_line_end(self, line: str, start: int) -> tuple[int, int]:
        """(end, consumed): ``end`` is the index just past the line ending at
        or after ``start``, or -1; then ``consumed`` is how far the text can
        be set aside without splitting a possible line ending."""
        if self._readtranslate:
            i = line.find("\n", start)
            return (i + 1, 0) if i >= 0 else (-1, len(line))
        if self._readuniversal:
            i = line.find("\n", start)
            j = line.find("\r", start, i if i >= 0 else len(line))
            if j >= 0:
                if j + 1 < len(line) and line[j + 1] == "\n":
                    return j + 2, 0
                return j + 1, 0
            return (i + 1, 0) if i >= 0 else (-1, len(line))
        nl = self._readnl
        assert nl is not None
        i = line.find(nl, start)
        if i >= 0:
            return i + len(nl), 0
        if len(nl) > 1 and len(line) > start and line[-1] == nl[0]:
            return -1, len(line) - 1
        return -1, len(line)

    # -- reading --------------------------------------------------------------

    async def _read(self, n: int) -> str:
        self._check_closed()
        if self._decoder is None:
            raise UnsupportedOperation("not readable")
        await self._write_flush()
        if n < 0:
            data = await self._buffer._read(-1)
            decoded: str = self._decoder.decode(data, True)
            result = self._get_decoded(-1) + decoded
            self._set_decoded(None)
            self._snapshot = None
            return result
        result = self._get_decoded(n)
        remaining = n - len(result)
        if remaining <= 0:
            return result
        chunks = [result]
        while remaining > 0:
            if not await self._read_chunk(remaining):
                break
            part = self._get_decoded(remaining)
            chunks.append(part)
            remaining -= len(part)
        return "".join(chunks)

    async def _readline(self, limit: int) -> str:
        self._check_closed()
        await self._write_flush()
        chunks: list[str] = []
        chunked = 0
        remaining: str | None = None
        line: str | None = None
        start = endpos = offset_to_buffer = 0
        while True:
            more = True
            while not self._decoded_chars:
                more = await self._read_chunk(0)
                if not more:
                    break
            if not more:
                self._set_decoded(None)
                self._snapshot = None
                start = endpos = offset_to_buffer = 0
                break
            decoded = self._decoded_chars
            assert decoded is not None
            if remaining is None:
                line = decoded
                start = self._decoded_used
                offset_to_buffer = 0
            else:
                line = remaining + decoded
                start = 0
                offset_to_buffer = len(remaining)
                remaining = None
            end, consumed = self._find_line_end(line, start)
            if end >= 0:
                endpos = end
                if limit >= 0 and (endpos - start) + chunked >= limit:
                    endpos = start + limit - chunked
                break
            endpos = consumed
            if limit >= 0 and (endpos - start) + chunked >= limit:
                endpos = start + limit - chunked
                break
            if endpos > start:
                chunks.append(line[start:endpos])
                chunked += endpos - start
            if endpos < len(line):
                remaining = line[endpos:]
            line = None
            self._set_decoded(None)
        if line is not None:
            self._decoded_used = endpos - offset_to_buffer
            if start > 0 or endpos < len(line):
                line = line[start:endpos]
        if remaining is not None:
            chunks.append(remaining)
        if chunks:
            if line is not None:
                chunks.append(line)
            return "".join(chunks)
        return "" if line is None else line

    async def read(self, size: int | None = -1) -> str:
        """Reads up to ``size`` characters (to the end of the file if
        negative or None); returns "" at the end of the file."""
        n = size_arg(size)
        if not self._turn_now():
            await self._take_turn()
        try:
            return await self._read(n)
        finally:
            self._release_turn()

    async def readline(self, size: int = -1) -> str:
        """Reads one line including its line ending (at most ``size``
        characters if ``size`` is not negative)."""
        limit = size if type(size) is int and -1 <= size < _SSIZE_LIMIT else c_ssize_t(size)
        if not self._turn_now():
            await self._take_turn()
        try:
            return await self._readline(limit)
        finally:
            self._release_turn()

    async def _next_line(self) -> str:
        """One step of iteration, as ``TextIOWrapper.__next__``: telling is
        off while iterating and back on at the end."""
        self._telling = False
        line = await self._readline(-1)
        if not line:
            self._snapshot = None
            self._telling = self._seekable
        return line

    # Taking a line at once, without the turn, is right when nobody holds
    # the turn (a text file has no shared turns, and a queued call implies a
    # holder) and the line is already decoded; holding the turn, it is right
    # whenever the line is decoded. Nothing else needs checking:
    # decoded text never coexists with unflushed written text (a write drops
    # it) and a closed file has none (close drops it).

    def _decoded_line(self) -> str | None:
        """The next line when it can be taken at once: one search and one
        slice, with nothing awaited."""
        chars = self._decoded_chars
        ending = self._line_ending
        if chars is None or ending is None:
            return None
        used = self._decoded_used
        i = chars.find(ending, used)
        if i < 0:
            return None
        end = i + self._line_ending_len
        self._decoded_used = end
        self._telling = False
        return chars[used:end]

    def __aiter__(self) -> AsyncIterator[str]:
        """``async for line in f``: the lines to the end of the file, each
        step one ``__anext__``."""
        self._check_thread()
        self._check_open()
        return self._lines()

    async def _lines(self) -> AsyncIterator[str]:
        # What `async for` runs: each step is one __anext__, but an async
        # generator resumes cheaper than a new coroutine per line, and lines
        # already decoded are taken inline (_decoded_line, unrolled).
        # Lines taken from the decoded text are checked and counted when it
        # runs out (the iterator came from a checked __aiter__): per line,
        # the thread check alone would cost some 7 % of the iteration.
        # A chunk's worth of lines counts as one call per BYTES_PER_CALL
        # characters.
        ending = self._line_ending
        width = self._line_ending_len
        while True:
            chars = self._decoded_chars
            if chars is not None and ending is not None and not self._busy:
                used = self._decoded_used
                i = chars.find(ending, used)
                if i >= 0:
                    end = i + width
                    self._decoded_used = end
                    self._telling = False
                    yield chars[used:end]
                    continue
            if get_ident() != self._thread:
                self._claim()
            line = await self.__anext_slow(1 + len(chars or "") // BYTES_PER_CALL)
            if not line:
                return
            # reconfigure may change the line ending while no text is
            # decoded, as after this step.
            ending = self._line_ending
            width = self._line_ending_len
            yield line

    async def __anext__(self) -> str:
        """The next line; StopAsyncIteration at the end of the file. As with
        the built-in file, ``tell`` fails while iteration is under way."""
        if get_ident() != self._thread:
            self._claim()
        line = self._decoded_line() if self._budget.left > 1 and not self._busy else None
        if line is not None:
            self._budget.left -= 1
            return line
        line = await self.__anext_slow(1)
        if not line:
            raise StopAsyncIteration
        return line

    async def __anext_slow(self, calls: int) -> str:
        """A line read holding the turn, for ``calls`` calls of the budget."""
        await self._take_turn(calls)
        try:
            line = self._decoded_line()
            if line is not None:
                return line
            return await self._next_line()
        finally:
            self._release_turn()

    async def readlines(self, hint: int | None = -1) -> list[str]:
        """Reads lines to the end of the file, or until their total length
        reaches ``hint`` when it is positive (iteration then stops early,
        and like the built-in file this one cannot ``tell`` until it has
        been flushed or read to the end)."""
        return await self._in_turn(self._collect_lines, self._next_line, size_arg(hint))

    # -- writing --------------------------------------------------------------

    async def _write(self, text: str) -> int:
        if not isinstance(text, str):
            kind = "None" if text is None else type(text).__name__
            raise TypeError(f"write() argument must be str, not {kind}")
        self._check_closed()
        encoder = self._encoder
        if encoder is None:
            raise UnsupportedOperation("not writable")
        length = len(text)
        haslf = False
        if (self._writetranslate and self._writenl is not None) or self._line_buffering:
            haslf = "\n" in text
        if haslf and self._writetranslate and self._writenl is not None:
            text = text.replace("\n", self._writenl)
        needflush = self._line_buffering and (haslf or "\r" in text)
        data = self._encode(encoder, text)
        if len(data) >= _CHUNK_SIZE:
            await self._write_flush()
        if data:
            self._pending.append(data)
            self._pending_count += len(data)
        if self._pending_count >= _CHUNK_SIZE or needflush or self._write_through:
            await self._write_flush()
        if needflush:
            await self._buffer._any_flush()
        self._set_decoded(None)
        self._snapshot = None
        if self._decoder is not None:
            self._decoder.reset()
        return length

    async def write(self, text: str) -> int:
        """Writes a string; returns its length in characters."""
        if not self._turn_now():
            await self._take_turn()
        try:
            return await self._write(text)
        finally:
            self._release_turn()

    async def writelines(self, lines: Iterable[str]) -> None:
        """Writes each string of ``lines``; adds no line separators."""
        await self._in_turn(self._write_lines, self._write, lines)

    async def _flush(self) -> None:
        self._check_closed()
        self._telling = self._seekable
        await self._write_flush()
        await self._buffer._any_flush()

    _flush_buffers = _flush
    _before_sync = _flush

    # -- positioning ----------------------------------------------------------

    async def _tell(self) -> int:
        self._check_closed()
        if not self._seekable:
            raise UnsupportedOperation("underlying stream is not seekable")
        if not self._telling:
            raise OSError("telling position disabled by next() call")
        await self._write_flush()
        await self._flush()
        position = self._buffer._tell()
        decoder = self._decoder
        if decoder is None or self._snapshot is None:
            return position
        dec_flags, next_input = self._snapshot
        start_pos = position - len(next_input)
        chars_to_skip = self._decoded_used
        if chars_to_skip == 0:
            # Still at the snapshot point.
            return _pack_cookie(start_pos, dec_flags)
        saved_state = decoder.getstate()
        try:
            # Guess a start point close to the position, then walk the
            # decoder forward a byte at a time from the last point where it
            # held no buffered input.
            skip_bytes = int(self._b2cratio * chars_to_skip)
            skip_back = 1
            while skip_bytes > 0:
                self._decoder_setstate(start_pos, dec_flags)
                n = len(decoder.decode(next_input[:skip_bytes]))
                if n <= chars_to_skip:
                    buffered, flags = decoder.getstate()
                    if not buffered:
                        dec_flags = flags
                        chars_to_skip -= n
                        break
                    skip_bytes -= len(buffered)
                    skip_back = 1
                else:
                    skip_bytes -= skip_back
                    skip_back *= 2
            if skip_bytes <= 0:
                skip_bytes = 0
                self._decoder_setstate(start_pos, dec_flags)
            start_pos += skip_bytes
            if chars_to_skip == 0:
                return _pack_cookie(start_pos, dec_flags)
            bytes_to_feed = 0
            need_eof = 0
            chars_decoded = 0
            for i in range(skip_bytes, len(next_input)):
                chars_decoded += len(decoder.decode(next_input[i:i + 1]))
                bytes_to_feed += 1
                buffered, flags = decoder.getstate()
                if not buffered and chars_decoded <= chars_to_skip:
                    # A safe start point: nothing buffered in the decoder.
                    start_pos += bytes_to_feed
                    chars_to_skip -= chars_decoded
                    dec_flags = flags
                    bytes_to_feed = 0
                    chars_decoded = 0
                if chars_decoded >= chars_to_skip:
                    break
            else:
                chars_decoded += len(decoder.decode(b"", True))
                need_eof = 1
                if chars_decoded < chars_to_skip:
                    raise OSError("can't reconstruct logical file position")
            return _pack_cookie(start_pos, dec_flags, bytes_to_feed, need_eof, chars_to_skip)
        finally:
            decoder.setstate(saved_state)

    async def tell(self) -> int:
        """The position as an opaque number that ``seek`` accepts."""
        return await self._in_turn(self._tell)

    async def _seek(self, cookie: int, whence: int) -> int:
        self._check_closed()
        if not self._seekable:
            raise UnsupportedOperation("underlying stream is not seekable")
        if whence == 1:
            if cookie != 0:
                raise UnsupportedOperation("can't do nonzero cur-relative seeks")
            cookie = await self._tell()
        elif whence == 2:
            if cookie != 0:
                raise UnsupportedOperation("can't do nonzero end-relative seeks")
            await self._flush()
            self._set_decoded(None)
            self._snapshot = None
            if self._decoder is not None:
                self._decoder.reset()
            position = await self._buffer._seek(0, 2)
            if self._encoder is not None:
                self._encoder_reset(position == 0)
            return position
        elif whence != 0:
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        if cookie < 0:
            raise ValueError(f"negative seek position {cookie!r}")
        await self._flush()
        start_pos, dec_flags, bytes_to_feed, need_eof, chars_to_skip = \
            _unpack_cookie(int(cookie))
        await self._buffer._seek(start_pos)
        self._set_decoded(None)
        self._snapshot = None
        if self._decoder is not None:
            self._decoder_setstate(start_pos, dec_flags)
        if chars_to_skip:
            if self._decoder is None:
                raise UnsupportedOperation("not readable")
            chunk = await self._buffer._read(bytes_to_feed)
            self._snapshot = (dec_flags, chunk)
            self._set_decoded(self._decoder.decode(chunk, need_eof))
            assert self._decoded_chars is not None
            if len(self._decoded_chars) < chars_to_skip:
                raise OSError("can't restore logical file position")
            self._decoded_used = chars_to_skip
        else:
            self._snapshot = (dec_flags, b"")
        if self._encoder is not None:
            self._encoder_reset(start_pos == 0 and dec_flags == 0)
        return cookie

    async def seek(self, cookie: int, whence: int = 0) -> int:
        """Goes to a position: ``seek(0)`` the start, ``seek(cookie)`` a
        position ``tell`` returned, ``seek(0, 2)`` the end, ``seek(0, 1)``
        nowhere. Returns the new position."""
        return await self._in_turn(self._seek, cookie, c_int(whence))

    async def truncate(self, size: int | None = None) -> int:
        """Flushes, then resizes the file to ``size`` bytes (None: the
        buffer's position, which is past any text decoded ahead of the read
        position, as with the built-in file). Returns the new size."""
        return await self._in_turn(self._flushed_truncate, size)

    async def _flushed_truncate(self, size: int | None) -> int:
        await self._flush()
        return await self._buffer._truncate(size)

    # -- changing the file's settings ------------------------------------------

    async def reconfigure(self, *, encoding: str | None = None, errors: str | None = None,
                          newline: str | None | _Unset = _UNSET,
                          line_buffering: bool | None = None,
                          write_through: bool | None = None) -> None:
        """Changes the encoding, error handler, newline mode, line buffering
        or write-through; those not given stay. Flushes first, so this is a
        coroutine (the built-in's ``reconfigure`` is not). The encoding and
        the newline mode cannot change once reading has started (unless
        after a seek or at the end of the file)."""
        for name, value in (("encoding", encoding), ("errors", errors)):
            if value is not None and not isinstance(value, str):
                raise TypeError(f"reconfigure() argument '{name}' must be str or None, "
                                f"not {type(value).__name__}")
        await self._in_turn(self._reconfigure, encoding, errors, newline, line_buffering,
                            write_through)

    async def _reconfigure(self, encoding: str | None, errors: str | None,
                           newline: str | None | _Unset, line_buffering: bool | None,
                           write_through: bool | None) -> None:
        self._raw.closed  # noqa: B018  (raises once detached)
        newline_given = not isinstance(newline, _Unset)
        decoded = self._decoded_chars is not None or (
            self._raw.closed and self._decoded_at_close)
        if decoded and (
                encoding is not None or errors is not None or newline_given):
            raise UnsupportedOperation("It is not possible to set the encoding or newline "
                                       "of stream after the first read")
        if isinstance(newline, _Unset):
            new_newline = self._readnl
        else:
            if newline is not None and not isinstance(newline, str):
                raise TypeError(f"reconfigure() argument 'newline' must be str or None, "
                                f"not {type(newline).__name__}")
            if newline not in (None, "", "\n", "\r", "\r\n"):
                raise ValueError(f"illegal newline value: {newline}")
            new_newline = newline
        buffering = self._line_buffering if line_buffering is None else bool(line_buffering)
        through = self._write_through if write_through is None else bool(write_through)
        await self._flush()
        self._b2cratio = 0.0
        if encoding is not None or errors is not None or newline_given:
            if encoding is None:
                encoding = self._encoding
                if errors is None:
                    errors = self._errors
            elif encoding == "locale":
                encoding = locale.getencoding()
            # Checked before anything changes: a bad name leaves the file
            # as it was.
            info = codecs.lookup(encoding)
            if not info._is_text_encoding:
                raise LookupError(f"{encoding!r} is not a text encoding; "
                                  "use codecs.open() to handle arbitrary codecs")
            self._set_newline(new_newline)
            self._set_codec(encoding, "strict" if errors is None else errors)
        self._line_buffering = buffering
        self._write_through = through

    # -- detaching ------------------------------------------------------------

    async def detach(self) -> AsyncBufferedFile:
        """Flushes, then hands over the buffered binary file underneath;
        this object is unusable afterwards (ValueError). A coroutine, unlike
        the built-in's ``detach``, because the flush may write."""
        return await self._in_turn(self._detach)

    async def _detach(self) -> AsyncBufferedFile:
        await self._flush()
        buffer = self.buffer
        buffer._owned = False
        self._set_decoded(None)
        self._snapshot = None
        self._buffer = cast(AsyncBufferedFile, Detached(_DETACHED))
        self._raw = cast(AsyncFileIO, Detached(_DETACHED))
        return buffer

    # -- closing --------------------------------------------------------------

    async def _close(self) -> None:
        if self._raw.closed:
            return
        # Closing drops the decoded text (the fast paths rely on a closed
        # file having none), but reconfigure still tells whether there was.
        self._decoded_at_close = self._decoded_chars is not None
        self._set_decoded(None)
        try:
            await self._flush()
        except BaseException:
            await self._buffer._close()
            raise
        await self._buffer._close()
