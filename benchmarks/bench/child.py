"""The thread-engine child: corvane measured where io_uring is refused.

The runner starts `python tests/noring.py benchmarks/run.py --worker`; the
seccomp filter installed by noring.py makes io_uring_setup fail, so corvane
picks its worker-thread engine. The child takes one JSON request a line on
stdin and answers with one tagged JSON line on stdout (anything else a
library prints is skipped), so its measurements interleave with the runner's.
"""
import json
import os
import subprocess
import sys
import traceback

from . import files as fixtures
from .cases import all_cases
from .schedule import run_async

BENCH_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUN_PY = os.path.join(BENCH_DIR, "run.py")
NORING = os.path.join(os.path.dirname(BENCH_DIR), "tests", "noring.py")
RESULT_TAG = "@@RESULT "


def worker_main():
    """Child side: setup once, then one measurement per request until quit."""
    import atexit

    import _corvane
    atexit.register(_corvane.cleanup)
    out = sys.stdout

    def send(obj):
        out.write(RESULT_TAG + json.dumps(obj) + "\n")
        out.flush()

    send({"hello": True, "backend": _corvane.get_backend_info(), "pid": os.getpid()})
    cfg = files = cases = None
    for line in sys.stdin:
        req = json.loads(line)
        if req.get("op") == "quit":
            break
        if req.get("op") == "setup":
            cfg = req["cfg"]
            cases = all_cases(cfg)
            files = fixtures.expand(req["files"], cfg)
            send({"ok": True})
            continue
        try:
            value, info = run_async(cases[req["case"]], req["lib"], req["loop"], cfg, files)
            send({"value": value, "info": info})
        except Exception as e:  # reported to the parent, which records the error
            send({"error": f"{type(e).__name__}: {e}", "trace": traceback.format_exc()})


class ThreadEngineChild:
    """Parent side: owns the child process; one request at a time."""

    def __init__(self, cfg, files_desc):
        self.proc = subprocess.Popen(
            [sys.executable, NORING, RUN_PY, "--worker"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        hello = self._recv()
        self.backend = hello.get("backend", {})
        self._send({"op": "setup", "cfg": cfg, "files": files_desc})
        self._recv()

    def _send(self, obj):
        self.proc.stdin.write(json.dumps(obj) + "\n")
        self.proc.stdin.flush()

    def _recv(self):
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError(f"thread-engine child exited (rc={self.proc.poll()})")
            if line.startswith(RESULT_TAG):
                return json.loads(line[len(RESULT_TAG):])

    def run(self, case_id, lib, loop):
        self._send({"case": case_id, "lib": lib, "loop": loop})
        r = self._recv()
        if "error" in r:
            raise RuntimeError(r["error"] + "\n" + r.get("trace", ""))
        return r["value"], r["info"]

    def close(self):
        try:
            self._send({"op": "quit"})
            self.proc.stdin.close()
            self.proc.wait(timeout=30)
        except Exception:
            self.proc.kill()
            self.proc.wait()
