"""corvane: asynchronous file I/O for asyncio on Linux.

The package people import: Python's file API (``corvane.open``) on top of the
native engine ``_corvane`` (io_uring where the kernel allows it, a worker
thread pool elsewhere).
"""

__version__ = "0.2.0"

__all__ = ["__version__"]
