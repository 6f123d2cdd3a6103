"""A pytest plugin that binds anyio's file names to corvane's objects
before anyio's test modules import them: anyio.open_file, anyio.Path and
anyio.wrap_file. Names only; the tests run on anyio's asyncio backend (the
trio backend is not installed: corvane runs under asyncio loops)."""
import anyio

import corvane

anyio.open_file = corvane.open  # type: ignore[assignment]
anyio.Path = corvane.Path  # type: ignore[assignment, misc]
anyio.wrap_file = corvane.wrap_file  # type: ignore[assignment]
