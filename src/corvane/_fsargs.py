"""Arguments of the filesystem functions, checked and converted the way the
os module converts them, so that every function fails on bad input with the
exception, and the message, of its twin in os.

The native calls take paths as bytes (or a descriptor); the object an OSError
names is what os would name: the path after os.fspath, or the descriptor.
"""
from __future__ import annotations

import operator
import os
import sys
import warnings
from typing import Any, Union

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]  # noqa: UP007 - forward refs
FdOrPath = Union[int, PathArg]  # noqa: UP007 - PathArg holds forward refs

_INT_MAX = 2**31 - 1
_INT_MIN = -(2**31)
_BUFFERS_DEPRECATED = sys.version_info < (3, 12)
_BOOL_FD_WARNS = sys.version_info >= (3, 13)


class Arg:
    """A converted path argument.

    `native` is the path for the worker (bytes) and `fd` the descriptor that
    stands for it instead (None for a path); `null` marks the descriptor -1,
    which os takes for no path at all (stat and statvfs fail with EFAULT,
    listings list "."). `name` is what errors name (the fspath result, or
    the descriptor); `is_str` whether results naming files are str.
    """

    __slots__ = ("native", "fd", "null", "name", "is_str")

    def __init__(self, native: bytes, name: Any, is_str: bool, fd: int | None = None,
                 null: bool = False) -> None:
        self.native: bytes = native
        self.fd: int | None = fd
        self.null: bool = null
        self.name: Any = name
        self.is_str: bool = is_str

    @property
    def target(self) -> bytes | int:
        """The path, or the descriptor standing for it."""
        return self.native if self.fd is None else self.fd


def _expected(allow_fd: bool, nullable: bool) -> str:
    if allow_fd and nullable:
        return "string, bytes, os.PathLike, integer or None"
    if allow_fd:
        return "string, bytes, os.PathLike or integer"
    if nullable:
        return "string, bytes, os.PathLike or None"
    return "string, bytes or os.PathLike"


def fd(value: Any) -> int:
    """A descriptor argument (an index fitting a C int)."""
    number = operator.index(value)
    if number > _INT_MAX:
        raise OverflowError("fd is greater than maximum")
    if number < _INT_MIN:
        raise OverflowError("fd is less than minimum")
    return number


def dir_fd(value: Any) -> int | None:
    """The dir_fd argument: None or a descriptor."""
    if value is None:
        return None
    if not hasattr(type(value), "__index__"):
        raise TypeError(f"argument should be integer or None, not {type(value).__name__}")
    return fd(value)


def _bounded(value: Any, bits: int, c_type: str) -> int:
    number = operator.index(value)
    if not -(1 << (bits - 1)) <= number < 1 << (bits - 1):
        raise OverflowError(f"Python int too large to convert to C {c_type}")
    return number


def c_int(value: Any) -> int:
    """A mode, flag or plain descriptor argument (a C int)."""
    return _bounded(value, 32, "int")


def c_ssize_t(value: Any) -> int:
    """A count argument (a C ssize_t)."""
    return _bounded(value, 64, "ssize_t")


def c_off_t(value: Any) -> int:
    """A file offset argument (a C off_t, a long on Linux)."""
    return _bounded(value, 64, "long")


def path(value: Any, func: str, arg: str = "path", *, allow_fd: bool = False,
         nullable: bool = False) -> Arg:
    """Converts a path argument as the os function `func` does."""
    kind = type(value)
    if kind is str:
        return _from_str(value, value, func)
    if kind is bytes:
        return _from_bytes(value, value, func, arg)
    if value is None and nullable:
        return Arg(b".", None, True)
    if allow_fd and hasattr(kind, "__index__") and not isinstance(value, (str, bytes)):
        if _BOOL_FD_WARNS and kind is bool:
            warnings.warn("bool is used as a file descriptor", RuntimeWarning, stacklevel=3)
        number = fd(value)
        if number == -1:
            return Arg(b"", value, True, null=True)
        return Arg(b"", value, True, fd=number)
    if isinstance(value, str):
        return _from_str(value, value, func)
    if isinstance(value, bytes):
        return _from_bytes(value, value, func, arg)
    fspath = getattr(kind, "__fspath__", None)
    if fspath is None:
        message = f"{func}: {arg} should be {_expected(allow_fd, nullable)}, not {kind.__name__}"
        if _BUFFERS_DEPRECATED and _is_buffer(value):
            warnings.warn(message, DeprecationWarning, stacklevel=3)
            data = bytes(memoryview(value if value is not None else b""))
            return _from_bytes(data, value, func, arg)
        raise TypeError(message)
    result = fspath(value)
    if isinstance(result, str):
        return _from_str(result, result, func)
    if isinstance(result, bytes):
        return _from_bytes(result, result, func, arg)
    raise TypeError(f"expected {kind.__name__}.__fspath__() to return str or bytes, "
                    f"not {type(result).__name__}")


def _is_buffer(value: Any) -> bool:
    try:
        memoryview(value)
    except TypeError:
        return False
    return True


def _from_str(text: str, name: Any, func: str) -> Arg:
    native = os.fsencode(text)
    if b"\0" in native:
        raise ValueError("embedded null byte")
    return Arg(native, name, True)


def _from_bytes(data: bytes, name: Any, func: str, arg: str) -> Arg:
    if b"\0" in data:
        raise ValueError(f"{func}: embedded null character in {arg}")
    return Arg(bytes(data), name, False)


def open_path(value: Any) -> Arg:
    """A path argument as the built-in open takes it (descriptors aside)."""
    kind = type(value)
    if kind is not str and kind is not bytes:
        if hasattr(kind, "__index__"):
            raise TypeError(f"expected str, bytes or os.PathLike object, not {kind.__name__}")
        value = os.fspath(value)
    native = os.fsencode(value) if isinstance(value, str) else bytes(value)
    if b"\0" in native:
        raise ValueError("embedded null byte")
    return Arg(native, value, isinstance(value, str))
