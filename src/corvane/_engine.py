"""``get_backend_info``: which engine runs files, without the native module."""
from __future__ import annotations

from typing import Literal, TypedDict, cast

import _corvane

__all__ = ["BackendInfo", "get_backend_info"]

Engine = Literal["io_uring", "thread_pool"]


class BackendInfo(TypedDict):
    """What ``get_backend_info`` reports."""

    engine: Engine
    """The engine files opened now get."""
    io_uring_available: bool
    """Whether the kernel lets this process use io_uring (checked once)."""
    description: str
    """The kernel's side, in words."""


def get_backend_info() -> BackendInfo:
    """The engine files opened now get ("io_uring": transfers go through the
    loop's io_uring ring; "thread_pool": they run on corvane's worker
    threads), and whether the kernel allows io_uring at all.

    Where io_uring is allowed, a single file may still end up on the thread
    engine (when its ring cannot be set up): this is the rule, not a
    promise about every file."""
    kernel = _corvane.get_backend_info()
    return BackendInfo(engine=cast(Engine, _corvane._engine()),
                       io_uring_available=kernel["backend"] == "io_uring",
                       description=str(kernel["description"]))
