"""The libraries a case can be measured with.

An asyncio library is an adapter module in this package defining `Adapter`
(see base.py for what an adapter offers); everything runs in the runner's
process. A library with an `engine` has the files it opens put on that
corvane engine (the module's test-only switch, `_corvane._force_engine`)
for its measurements; the others get the engine the kernel allows. A
reference has no event loop: each case supplies its own function for it
(the synchronous loop, fio), shown with the loop "-".

Adding a library: one module here with an `Adapter`, one line below, and its
name in the `libs` of the cases that should measure it.
"""
import importlib
from dataclasses import dataclass


@dataclass(frozen=True)
class Library:
    name: str
    module: str | None = None       # adapter module in this package; None: a reference
    engine: str | None = None       # corvane engine forced while it is measured


LIBRARIES = {lib.name: lib for lib in (
    Library("corvane-uring", "corvane"),
    Library("corvane-thread", "corvane", engine="thread_pool"),
    Library("corvane-pkg-uring", "corvane_pkg"),
    Library("corvane-pkg-thread", "corvane_pkg", engine="thread_pool"),
    Library("aiofiles", "aiofiles"),
    Library("aiofile", "aiofile"),
    Library("anyio", "anyio"),
    Library("to_thread", "to_thread"),
    Library("sync"),
    Library("fio-uring"),
    Library("fio-psync"),
    Library("fio-psync-workers"),
)}

ASYNC_LIBS = [n for n, lib in LIBRARIES.items() if lib.module]
REFERENCES = [n for n, lib in LIBRARIES.items() if not lib.module]
PEERS = ["aiofiles", "aiofile", "anyio", "to_thread"]        # what corvane is compared with
CORVANE = ["corvane-uring", "corvane-thread"]                # _corvane on each engine
PACKAGE = ["corvane-pkg-uring", "corvane-pkg-thread"]        # the corvane package on each
ENGINE = {"corvane-uring": "io_uring", "corvane-pkg-uring": "io_uring",
          "corvane-thread": "thread", "corvane-pkg-thread": "thread"}


def adapter(name):
    """A new adapter instance for the asyncio library `name`."""
    module = importlib.import_module(f"{__name__}.{LIBRARIES[name].module}")
    return module.Adapter()
