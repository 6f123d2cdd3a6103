"""Errors as Python's own files raise them.

The native futures fail with ``errno_class(errno, "I/O operation failed")``
(EINVAL arrives as ``ValueError(errno, message)``); Python's files raise
``OSError(errno, os.strerror(errno))``, which picks the same subclass from the
errno. Everything here runs on the loop thread.
"""
from __future__ import annotations

import io
import os

UnsupportedOperation = io.UnsupportedOperation

CLOSED_FILE = "I/O operation on closed file."
NATIVE_NO_LOOP = "No running event loop"


def os_error(exc: BaseException, filename: str | bytes | int | None = None) -> BaseException:
    """The exception Python's file would raise in place of a native one.

    Exceptions that carry no errno (a closed native file, a type error) are
    returned unchanged, except the native refusal to run without a loop,
    which becomes what asyncio raises there."""
    if type(exc) is ValueError and exc.args == (NATIVE_NO_LOOP,):
        return RuntimeError("no running event loop")
    if isinstance(exc, (OSError, ValueError)) and exc.args and isinstance(exc.args[0], int):
        code = exc.args[0]
        if filename is None:
            return OSError(code, os.strerror(code))
        return OSError(code, os.strerror(code), filename)
    return exc
