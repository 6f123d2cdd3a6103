"""Errors as Python's own files raise them.

The native files the package makes (``open_file``, ``open_fd``) fail with
``OSError(errno, os.strerror(errno))``, the subclass picked by the errno, as
Python's files do, and refuse a call made without a running loop with
asyncio's ``RuntimeError``: their errors reach the caller as they are.
"""
from __future__ import annotations

import io

UnsupportedOperation = io.UnsupportedOperation

CLOSED_FILE = "I/O operation on closed file."
