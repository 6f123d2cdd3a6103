"""aiofiles' names bound to corvane's objects, so that aiofiles' own test
suite runs against corvane (tests/peers/run.sh puts this directory first on
the path). Names only: nothing here adds or changes behaviour."""
import sys
import types

import corvane
import corvane.os
from corvane import (
    open,
    stderr,
    stderr_bytes,
    stdin,
    stdin_bytes,
    stdout,
    stdout_bytes,
    tempfile,
)

os = corvane.os
ospath = corvane.os.path
threadpool = types.ModuleType(f"{__name__}.threadpool")
threadpool.open = corvane.open  # type: ignore[attr-defined]
threadpool.wrap = corvane.wrap_file  # type: ignore[attr-defined]

# "import aiofiles.os" and friends find these without a file per module.
for _name, _module in {"os": os, "ospath": ospath, "tempfile": tempfile,
                       "threadpool": threadpool}.items():
    sys.modules[f"{__name__}.{_name}"] = _module

__all__ = ["open", "os", "ospath", "stderr", "stderr_bytes", "stdin", "stdin_bytes", "stdout",
           "stdout_bytes", "tempfile", "threadpool"]
