"""The mode strings ``corvane.open`` accepts, as literal types: they let a
type checker tell a text file from a binary one by the ``mode`` argument, as
typeshed does for the built-in ``open``. Every ordering of the letters is
listed because ``open`` accepts every ordering."""
from __future__ import annotations

import sys
from typing import TYPE_CHECKING, Literal, TypeAlias

# Text modes (no 'b'): the file is an AsyncTextIOWrapper.
OpenTextMode: TypeAlias = Literal[
    "r", "rt", "tr", "+r", "r+", "+rt", "+tr", "r+t", "rt+", "t+r", "tr+", "w", "tw",
    "wt", "+w", "w+", "+tw", "+wt", "t+w", "tw+", "w+t", "wt+", "x", "tx", "xt", "+x",
    "x+", "+tx", "+xt", "t+x", "tx+", "x+t", "xt+", "a", "at", "ta", "+a", "a+", "+at",
    "+ta", "a+t", "at+", "t+a", "ta+"
]

# Binary modes with '+': an AsyncBufferedRandom when buffered.
OpenBinaryModeUpdating: TypeAlias = Literal[
    "+br", "+rb", "b+r", "br+", "r+b", "rb+", "+bw", "+wb", "b+w", "bw+", "w+b", "wb+",
    "+bx", "+xb", "b+x", "bx+", "x+b", "xb+", "+ab", "+ba", "a+b", "ab+", "b+a", "ba+"
]

# Binary write-only modes: an AsyncBufferedWriter when buffered.
OpenBinaryModeWriting: TypeAlias = Literal[
    "bw", "wb", "bx", "xb", "ab", "ba"
]

# Binary read-only modes: an AsyncBufferedReader when buffered.
OpenBinaryModeReading: TypeAlias = Literal[
    "br", "rb"
]

OpenBinaryMode: TypeAlias = Literal[OpenBinaryModeUpdating, OpenBinaryModeReading,
                                     OpenBinaryModeWriting]

# What write() and readinto() take: any object with the buffer protocol, as
# typeshed's ReadableBuffer/WriteableBuffer (a str is not one). Only type
# checkers import it, so the package needs no typing_extensions at run time.
if TYPE_CHECKING:
    if sys.version_info >= (3, 12):
        from collections.abc import Buffer as Buffer  # noqa: PLC0414 (re-exported)
    else:
        from typing_extensions import Buffer as Buffer  # noqa: PLC0414 (re-exported)
