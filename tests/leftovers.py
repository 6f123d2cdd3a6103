"""What a test leaves behind: operations still in flight, calls of a loop's
exception handler, descriptors and threads.

conftest.py checks every test with `Watch`; `run_with` reports the loops it
runs through `watch_loop` and `note_outstanding`. The rules, and why each
allows what it allows, are in `Watch.problems`.

Everything here runs on the thread that runs the tests.
"""
import asyncio
import gc
import os
import threading
import time

import _corvane

RING = "anon_inode:[io_uring]"
WAKE = "anon_inode:[eventfd]"
GRACE_S = 2.0  # the longest a test's leftovers get to go away before judging


class Snapshot:
    """Descriptors and threads of the process at one moment."""

    def __init__(self):
        self.fds = {}  # number -> (target, device, inode)
        for name in os.listdir("/proc/self/fd"):
            path = f"/proc/self/fd/{name}"
            try:
                target = os.readlink(path)
                st = os.stat(path)
            except OSError:
                continue  # the descriptor that listed the directory
            self.fds[int(name)] = (target, st.st_dev, st.st_ino)
        self.tasks = {}  # thread id -> name
        for tid in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{tid}/comm") as fh:
                    self.tasks[int(tid)] = fh.read().strip()
            except OSError:
                continue  # ended meanwhile
        self.threads = {t for t in threading.enumerate() if t.is_alive()}
        # Native threads that have not named themselves yet: a new thread
        # shows the process name until it runs.
        python_ids = {t.native_id for t in self.threads}
        main = self.tasks.get(os.getpid())
        self.unnamed = {tid for tid, name in self.tasks.items()
                        if name == main and tid != os.getpid() and tid not in python_ids}

    def native(self, name):
        """Ids of the threads called `name` (the module names its own)."""
        return {tid for tid, n in self.tasks.items() if n == name}

    def count(self, target):
        return sum(1 for t, _, _ in self.fds.values() if t == target)


class Watch:
    """One test's record: what the loops it ran reported, and the process
    before it started."""

    def __init__(self):
        self.loop_errors = []
        self.outstanding = []
        self.before = Snapshot()

    def rings_left(self, after, settled=None):
        """Ring threads beyond what the rules allow (see `problems`): more
        than one lingering ring, or once settled, any the test started."""
        if settled is None:
            return len(after.native("corvane-uring")) > max(
                len(self.before.native("corvane-uring")), 1)
        return after.native("corvane-uring") - set(self.before.tasks) - settled

    def problems(self, after, settled=None):
        """What `after` holds beyond what the test may leave. Rules:

        - Descriptors: one open now that was not open before the test (same
          number, same file) is left over, except the module's rings. A
          loop's ring owns an io_uring descriptor and a wake eventfd for as
          long as its completion thread runs (threads below; one that has
          not named itself yet counts as one), so eventfds beyond one per
          ring thread must not grow. A thread that opens files through
          io_uring keeps one small ring of its own for its lifetime, so
          io_uring descriptors beyond one per ring thread may grow, but
          never past one per live thread.
        - Worker threads (corvane-io): the pool starts all its workers at
          once and keeps them until cleanup(). Workers may appear only when
          none from before the test is left (first use, or a restart after
          cleanup()); a running pool never gains workers.
        - The flusher (corvane-flush): one at most.
        - Ring threads (corvane-uring): one per loop ring. The ring of a
          closed loop is stopped only when another loop binds a file, so
          the ring of the test's last loop stays: at most one more than
          before the test (or as many as before, if more). Above that the
          caller settles (`settle_rings`, the settling loops' thread ids in
          `settled`), and then a ring thread the test started that survives
          is left over: a file still bound to its loop, or the loop never
          closed.
        - Python threads the test started must have ended.
        """
        before = self.before
        found = []
        rings_before = len(before.native("corvane-uring"))
        ring_threads = len(after.native("corvane-uring"))
        rings_after = ring_threads + len(after.unnamed)

        new = {n: v for n, v in after.fds.items() if before.fds.get(n) != v}
        found += [f"descriptor {n} -> {target}" for n, (target, _, _) in sorted(new.items())
                  if target not in (RING, WAKE)]
        wakes = after.count(WAKE) - rings_after
        wakes_before = before.count(WAKE) - rings_before
        if wakes > max(wakes_before, 0):
            found.append(f"{wakes} eventfd descriptor(s) beyond one per loop ring "
                         f"({wakes_before} before the test)")
        own_rings = after.count(RING) - rings_after
        own_before = before.count(RING) - rings_before
        if own_rings > max(own_before, len(after.tasks)):
            found.append(f"{own_rings} io_uring descriptors beyond one per loop ring, "
                         f"for {len(after.tasks)} threads ({own_before} before the test)")

        # Threads are told apart by id: a thread shows the process name until
        # it has named itself, so one born just before the test may have been
        # nameless then.
        workers = after.native("corvane-io")
        new_workers = workers - set(before.tasks)
        if new_workers and workers - new_workers:
            found.append(f"worker pool grew while running: {len(new_workers)} new corvane-io "
                         f"threads beside {len(workers - new_workers)} from before the test")
        flushers = after.native("corvane-flush")
        if len(flushers) > 1:
            found.append(f"{len(flushers)} corvane-flush threads")
        left = self.rings_left(after, settled)
        if left and settled is None:
            found.append(f"{ring_threads} corvane-uring threads ({rings_before} before the test)")
        elif left:
            found.append(f"{len(left)} corvane-uring thread(s) started by the test survive "
                         "another loop's bind: a file still bound to its loop, or the loop "
                         "never closed")

        started = sorted(t.name for t in after.threads - before.threads)
        if started:
            found.append(f"threads still running: {', '.join(started)}")
        return found

    def verdict(self, check_loop_errors=True, grace_s=GRACE_S):
        """The complaints about this test, empty when it left nothing."""
        complaints = list(self.outstanding)
        found = self.problems(Snapshot())
        # Before judging, time for what is on its way: threads naming
        # themselves or ending, descriptors closed by operations completing;
        # the collector for cycles it has not reached yet (a file held by a
        # traceback keeps its ring in use); a bind for rings of closed loops,
        # which only the next bind stops.
        started = time.monotonic()
        collected = False
        settled = None  # ids of the settling loops' threads, once settled
        last_settle = 0.0
        while found and time.monotonic() - started < grace_s:
            time.sleep(0.002)
            after = Snapshot()
            rings = self.rings_left(after, settled)
            if not collected and (rings or time.monotonic() - started > 0.05):
                gc.collect()
                collected = True
                after = Snapshot()
                rings = self.rings_left(after, settled)
            if rings and time.monotonic() - last_settle > 0.1:
                settled = (settled or set()) | settle_rings()
                last_settle = time.monotonic()
                after = Snapshot()
            found = self.problems(after, settled)
        complaints += found
        if check_loop_errors:
            complaints += [f"loop exception handler called: {e}" for e in self.loop_errors]
        return complaints


def settle_rings():
    """Binds a file to a fresh loop on the io_uring engine, which stops the
    rings of every closed loop that nothing uses; returns the ids of the
    threads that appeared meanwhile (the fresh loop's ring thread, which may
    not have named itself yet)."""
    before = set(Snapshot().tasks)

    async def bind():
        f = _corvane.AsyncFile(__file__, "rb")
        await f.read_at(0, 1)
        await f.close()

    _corvane._force_engine("io_uring")
    try:
        asyncio.run(bind())
    finally:
        _corvane._force_engine(None)
    return set(Snapshot().tasks) - before


# -- loops --------------------------------------------------------------------

current = None  # the running test's Watch, set by conftest


def watch_loop(loop):
    """Records every call of `loop`'s exception handler for the running test
    (also calls arriving after the loop closed: a future collected later),
    and still logs it as the default handler would."""
    watch = current

    def record(lp, context):
        if watch is not None:
            exc = context.get("exception")
            watch.loop_errors.append(context.get("message", "") + (f": {exc!r}" if exc else ""))
        lp.default_exception_handler(context)

    loop.set_exception_handler(record)
    return loop


def note_outstanding(what):
    """Inside a running loop: records operations still in flight on it."""
    n = _corvane.debug_batcher_outstanding()
    if n and current is not None:
        current.outstanding.append(f"{n} operation(s) still in flight on {what} "
                                   "when the test's coroutine returned")
