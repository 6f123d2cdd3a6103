"""Whole files in one await: ``read_bytes``, ``read_text``, ``write_bytes``,
``write_text`` and ``copyfile``.

On either engine the open, the transfer and the close run in one native task
on a worker thread (no file object is built), so reading or writing a whole
file costs one round trip off the loop, whatever its size or kind. Results
and errors are those of pathlib's methods of the same name (the built-in
open's, naming the path as given) and of shutil.copyfile; text goes through io.TextIOWrapper on the loop thread,
so encodings, error handlers and newline translation behave exactly as with
open().
"""
from __future__ import annotations

import io
import os
import shutil
import stat
import sys
from typing import TYPE_CHECKING, Any, TypeVar, Union

import _corvane as _native

from . import _fsargs as _args
from ._fsargs import PathArg

if TYPE_CHECKING:
    from ._modes import Buffer

__all__ = ["copyfile", "read_bytes", "read_text", "write_bytes", "write_text"]

_O_READ = os.O_RDONLY | os.O_CLOEXEC
_O_WRITE = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC

P = TypeVar("P", bound=Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"])


async def read_bytes(path: PathArg) -> bytes:
    """The whole file's contents."""
    arg = _args.open_path(path)
    sys.audit("open", arg.name, "rb", _O_READ)
    return await _native.fs_read_file(arg.native, arg.name)


async def read_text(path: PathArg, encoding: str | None = None, errors: str | None = None,
                    newline: str | None = None) -> str:
    """The whole file decoded as open(path, encoding=..., errors=..., newline=...)
    would read it (universal newlines by default)."""
    encoding = io.text_encoding(encoding)
    data = await read_bytes(path)
    with io.TextIOWrapper(io.BytesIO(data), encoding=encoding, errors=errors,
                          newline=newline) as text:
        return text.read()


async def write_bytes(path: PathArg, data: Buffer) -> int:
    """Creates or truncates the file and writes ``data`` (any bytes-like
    object, exported, not copied, until the write is done); its length in
    bytes."""
    view = memoryview(data)
    arg = _args.open_path(path)
    sys.audit("open", arg.name, "wb", _O_WRITE)
    if not view.c_contiguous:
        # The built-in file has created or truncated the file by the time its
        # write refuses the buffer.
        await _native.fs_write_file(arg.native, b"", arg.name)
    return await _native.fs_write_file(arg.native, view, arg.name)


async def write_text(path: PathArg, data: str, encoding: str | None = None,
                     errors: str | None = None, newline: str | None = None) -> int:
    """Creates or truncates the file and writes ``data`` encoded as
    open(path, "w", encoding=..., errors=..., newline=...) would write it;
    the number of characters written."""
    if not isinstance(data, str):
        raise TypeError(f"data must be str, not {type(data).__name__}")
    encoding = io.text_encoding(encoding)
    arg = _args.open_path(path)
    sys.audit("open", arg.name, "w", _O_WRITE)
    try:
        encoded = _encode(data, encoding, errors, newline)
    except Exception:
        # open() creates or truncates the file before its text layer can
        # refuse the encoding, the error handler or the data.
        await _native.fs_write_file(arg.native, b"", arg.name)
        raise
    await _native.fs_write_file(arg.native, encoded, arg.name)
    return len(data)


def _encode(data: str, encoding: str, errors: str | None, newline: str | None) -> bytes:
    raw = io.BytesIO()
    text = io.TextIOWrapper(raw, encoding=encoding, errors=errors, newline=newline,
                            write_through=True)
    text.write(data)
    text.flush()
    encoded = raw.getvalue()
    text.detach()
    return encoded


async def copyfile(src: P, dst: P, *, follow_symlinks: bool = True) -> P:
    """shutil.copyfile: copies the contents of ``src`` to ``dst`` (created or
    truncated) with copy_file_range on a worker thread; returns ``dst``.

    Raises shutil.SameFileError when both name the same file and
    shutil.SpecialFileError for a named pipe, as shutil does. With
    ``follow_symlinks`` false a symbolic link ``src`` is copied as a link.
    """
    sys.audit("shutil.copyfile", src, dst)
    src_st = await _stat_or_none(src)
    dst_st = await _stat_or_none(dst)
    if src_st is not None and dst_st is not None and os.path.samestat(src_st, dst_st):
        raise shutil.SameFileError(f"{src!r} and {dst!r} are the same file")
    for fn, st in ((src, src_st), (dst, dst_st)):
        if st is not None and stat.S_ISFIFO(st.st_mode):
            fn = getattr(fn, "path", fn) if _is_dir_entry(fn) else fn
            raise shutil.SpecialFileError("`" + str(fn) + "` is a named pipe")
    from . import os as cos

    if not follow_symlinks and await cos.path.islink(src):
        link: Any = src  # a str or bytes path: readlink gives the same kind
        await cos.symlink(await cos.readlink(link), dst)
        return dst
    a = _args.open_path(src)
    b = _args.open_path(dst)
    try:
        await _native.fs_copy_file(a.native, b.native, a.name, b.name)
    except IsADirectoryError as e:
        # Opening the destination failed: a path ending in a separator whose
        # directory is missing gets a clearer error, as shutil gives it.
        if e.filename is b.name and not await cos.path.exists(dst):
            raise FileNotFoundError("Directory does not exist: " + str(dst)) from e
        raise
    return dst


def _is_dir_entry(value: Any) -> bool:
    from . import os as cos

    return isinstance(value, (os.DirEntry, cos.DirEntry))


async def _stat_or_none(fn: Any) -> os.stat_result | None:
    """What shutil's checks see of ``fn``: its status, None when it has none."""
    from . import os as cos

    try:
        if isinstance(fn, cos.DirEntry):
            return await fn.stat()
        return await cos.stat(fn)
    except OSError:
        return None
