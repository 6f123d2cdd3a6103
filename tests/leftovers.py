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
        self.fds = {}  # number -> (target, device, inode, eventfd id)
        for name in os.listdir("/proc/self/fd"):
            path = f"/proc/self/fd/{name}"
            try:
                target = os.readlink(path)
                st = os.stat(path)
                # every eventfd has the same inode; the kernel numbers them
                ident = _eventfd_id(name) if target == WAKE else None
            except OSError:
                continue  # the descriptor that listed the directory
            self.fds[int(name)] = (target, st.st_dev, st.st_ino, ident)
        self.tasks = {}  # thread id -> name
        for tid in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{tid}/comm") as fh:
                    self.tasks[int(tid)] = fh.read().strip()
            except OSError:
                continue  # ended meanwhile
        self.threads = {t for t in threading.enumerate() if t.is_alive()}

    def native(self, name):
        """Ids of the threads called `name` (the module names its own)."""
        return {tid for tid, n in self.tasks.items() if n == name}

    def count(self, target):
        return sum(1 for t, *_ in self.fds.values() if t == target)


def _eventfd_id(fd):
    with open(f"/proc/self/fdinfo/{fd}") as fh:
        for line in fh:
            if line.startswith("eventfd-id:"):
                return int(line.split()[1])
    return None  # a kernel that does not number them


class Watch:
    """One test's record: what the loops it ran reported, and the process
    before it started."""

    def __init__(self):
        self.loop_errors = []
        self.outstanding = []
        self.before = Snapshot()

    def new_fds(self, after, target):
        """Descriptors of `after` of kind `target` that were not open before
        the test: (number, identity) pairs."""
        return {(n, v) for n, v in after.fds.items()
                if v[0] == target and self.before.fds.get(n) != v}

    def ports_left(self, after, settled=None):
        """Loop ports beyond what the rules allow (see `problems`): more than
        one new, or once settled, any the test made."""
        ports = self.new_fds(after, WAKE)
        relays = after.native("corvane-relay") - set(self.before.tasks)
        if settled is None:
            return len(ports) > 1 or len(relays) > 1
        fds, tids = settled
        return (ports - fds) or (relays - tids)

    def problems(self, after, settled=None):
        """What `after` holds beyond what the test may leave. Rules:

        - Descriptors: one open now that was not open before the test (same
          number, same file) is left over, except the module's own.
        - Loop ports: every loop the module serves has a port, an eventfd
          (plus the loop's io_uring ring once an io_uring file bound to it,
          and a relay thread, corvane-relay, for a loop that cannot watch
          descriptors). The port of a closed loop, and whatever reached it
          after the loop closed (the file of an open that finished late), is
          dropped only when another loop gets its port, and each engine
          remembers the last loop it bound a file on, with its port; so the
          ports of the test's last loops stay: one new eventfd (and relay)
          at most.
          Beyond that, or when anything else stays, the caller settles
          (`settle_ports`; `settled` holds the descriptors and threads the
          settling loop made), and then every port the test made that
          survives is left over: a file still bound to its loop, or the loop
          never closed.
        - io_uring descriptors: one per port at most, plus the small ring a
          thread that opens files through io_uring keeps for its lifetime,
          so beyond one per port they may grow, but never past one per live
          thread.
        - Worker threads (corvane-io): the pool starts all its workers at
          once and keeps them until cleanup(). Workers may appear only when
          none from before the test is left (first use, or a restart after
          cleanup()); a running pool never gains workers.
        - Python threads the test started must have ended.

        Threads are told apart by id, not name: a thread shows the process
        name until it has named itself.
        """
        before = self.before
        found = [f"descriptor {n} -> {target}" for n, (target, *_) in sorted(after.fds.items())
                 if target not in (RING, WAKE) and before.fds.get(n) != after.fds[n]]

        left = self.ports_left(after, settled)
        if left and settled is None:
            found.append(f"{len(self.new_fds(after, WAKE))} loop ports made by the test")
        elif left:
            fds, tids = settled
            ports = len(self.new_fds(after, WAKE) - fds)
            relays = len(after.native("corvane-relay") - set(before.tasks) - tids)
            found.append(f"{ports} loop port(s) and {relays} relay thread(s) made by the test "
                         "survive another loop's new port: a file still bound to its loop, "
                         "or the loop never closed")

        own_rings = after.count(RING) - after.count(WAKE)
        own_before = before.count(RING) - before.count(WAKE)
        if own_rings > max(own_before, len(after.tasks)):
            found.append(f"{after.count(RING)} io_uring descriptors for {after.count(WAKE)} "
                         f"loop ports and {len(after.tasks)} threads "
                         f"({before.count(RING)} before the test)")

        workers = after.native("corvane-io")
        new_workers = workers - set(before.tasks)
        if new_workers and workers - new_workers:
            found.append(f"worker pool grew while running: {len(new_workers)} new corvane-io "
                         f"threads beside {len(workers - new_workers)} from before the test")

        started = sorted(t.name for t in after.threads - before.threads)
        if started:
            found.append(f"threads still running: {', '.join(started)}")
        return found

    def verdict(self, check_loop_errors=True, grace_s=GRACE_S):
        """The complaints about this test, empty when it left nothing."""
        complaints = list(self.outstanding)
        found = self.problems(Snapshot())
        # Before judging, time for what is on its way: threads ending,
        # descriptors closed by operations completing. Then the collector,
        # for cycles it has not reached yet (a file held by a traceback keeps
        # its port in use), and a new port, which drops the ports of closed
        # loops and what they still hold (a file an open finished after its
        # loop closed): again while a port the test made survives.
        started = time.monotonic()
        settled = None
        last_settle = 0.0
        while found and time.monotonic() - started < grace_s:
            time.sleep(0.002)
            after = Snapshot()
            now = time.monotonic()
            if (self.ports_left(after, settled) or now - started > 0.05) and (
                    now - last_settle > 0.1):
                gc.collect()
                fds, tids = settle_ports()
                settled = (fds | settled[0], tids | settled[1]) if settled else (fds, tids)
                last_settle = time.monotonic()
                after = Snapshot()
            found = self.problems(after, settled)
        complaints += found
        if check_loop_errors:
            complaints += [f"loop exception handler called: {e}" for e in self.loop_errors]
        return complaints


def settle_ports():
    """A fresh loop gets its port, which drops the ports of every closed
    loop that nothing uses, and binds a file of each engine, which makes it
    the loop each engine remembers last (that memory keeps a loop's port);
    returns the descriptors (number, identity) and thread ids that appeared
    meanwhile (the fresh loop's own)."""
    before = Snapshot()

    async def bind_each_engine():
        for engine in ("io_uring", "thread_pool"):
            try:
                _corvane._force_engine(engine)
            except ValueError:
                continue  # io_uring refused here
            f = _corvane.AsyncFile(__file__, "rb")
            await f.seek(0)  # binds, without any I/O
            f._close_impl()

    try:
        asyncio.run(bind_each_engine())
    finally:
        _corvane._force_engine(None)
    after = Snapshot()
    fds = {(n, v) for n, v in after.fds.items() if before.fds.get(n) != v}
    return fds, set(after.tasks) - set(before.tasks)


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
