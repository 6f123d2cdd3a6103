"""Randomised concurrent operation oracle for _corvane.AsyncFile.

Many tasks issue seeded random operations (read, read_at, readinto, write,
write_at, seek, tell, truncate, flush, close, reopen, cancellations) on
several files at once. Every call is mirrored, in call order, on a twin file
with os.pread / os.pwrite / os.ftruncate and on a model of the file object's
position and cached size, so the expected outcome of every call is known when
it is made:

* sequential calls reserve their byte range when they are made, so the
  model advances the position at call time;
* the module promises no order between overlapping operations in flight, so
  an operation whose range meets an unfinished write (or a write meeting an
  unfinished read) first awaits the earlier futures; a write that grows the
  file counts as covering the gap from the old end, since a read there sees
  either zeros or the end of the file depending on whether it has landed;
* a write whose future was cancelled keeps running unobserved; its range
  stays forbidden until the file object is closed (close waits for it);
* on an append-mode file the kernel puts every write at the end of the file
  as it is when that write runs, whatever offset it was reserved at, so an
  append lands where the model says only if every earlier write has landed:
  an append waits for all of them, and after a cancelled one (whose end is
  unknown) no append is made until the file is closed.

Every result, raised error, position and, at each close and at the end, the
whole file content is compared with the twin.

Library use: ``await stress(workdir, seconds=..., seed=...)`` on a running
loop returns a Report; ``run(loop_kind, ...)`` makes its own loop.

CLI: python tests/stress_oracle.py --seconds N --seed S [--loop asyncio|uvloop]
     [--files K] [--tasks T] [--queue-depth Q] [--batch-size B]
     [--adaptive on|off] [--config JSON]
prints operations per second; on failure the seed and the first mismatch, and
exits with status 1.
"""
import argparse
import array
import asyncio
import dataclasses
import errno
import io
import json
import os
import random
import shutil
import sys
import tempfile
import time

import _corvane

MAX_FILE = 256 * 1024          # writes never reach past this offset
OP_TIMEOUT = 20.0              # an operation unfinished after this long is a hang
CLOSED_MSG = "I/O operation on closed file."

# mode -> (flags for an adopted descriptor, readable, writable, append)
MODES = {
    "r+": (os.O_RDWR, True, True, False),
    "rb": (os.O_RDONLY, True, False, False),
    "a+": (os.O_RDWR | os.O_APPEND, True, True, True),
    "ab": (os.O_WRONLY | os.O_APPEND, False, True, True),
    "w+": (os.O_RDWR | os.O_TRUNC, True, True, False),
}
REOPEN_MODES = ["r+"] * 6 + ["rb", "rb", "a+", "a+", "ab", "w+"]

OP_WEIGHTS = {
    "read": 14, "read_at": 14, "readinto": 8, "write": 14, "write_at": 14,
    "seek": 8, "tell": 4, "truncate": 2, "flush": 1, "close": 1,
}


class Mismatch(AssertionError):
    pass


@dataclasses.dataclass
class Report:
    seed: int
    ops: int = 0
    elapsed: float = 0.0
    counts: dict = dataclasses.field(default_factory=dict)
    mismatch: str = None
    loop_errors: list = dataclasses.field(default_factory=list)

    @property
    def ok(self):
        return self.mismatch is None and not self.loop_errors

    @property
    def rate(self):
        return self.ops / self.elapsed if self.elapsed else 0.0

    def failure_text(self):
        parts = []
        if self.mismatch:
            parts.append(f"first mismatch: {self.mismatch}")
        for err in self.loop_errors:
            parts.append(f"loop error: {err}")
        return f"seed={self.seed}: " + "; ".join(parts)


# -- expectations -------------------------------------------------------------

@dataclasses.dataclass
class Ok:
    value: object


@dataclasses.dataclass
class Fails:
    cls: type
    args: tuple


@dataclasses.dataclass
class Either:
    """Any of several outcomes is right (the model cannot tell which)."""
    choices: list


def _short(value):
    if isinstance(value, (bytes, bytearray)) and len(value) > 24:
        return f"{bytes(value[:16])!r}...({len(value)} bytes)"
    return repr(value)


def describe_outcome(outcome):
    if isinstance(outcome, BaseException):
        return f"{type(outcome).__name__}{outcome.args!r}"
    return _short(outcome)


def matches(expected, outcome):
    if isinstance(expected, Either):
        return any(matches(choice, outcome) for choice in expected.choices)
    if isinstance(expected, Fails):
        return type(outcome) is expected.cls and outcome.args == expected.args
    if isinstance(outcome, BaseException):
        return False
    return type(outcome) is type(expected.value) and outcome == expected.value


def io_error(code):
    """What a failed read or write carries."""
    return Fails(type(OSError(code, "")), (code, "I/O operation failed"))


# -- state --------------------------------------------------------------------

class Handle:
    """One AsyncFile object and the model of its position and cached size."""

    def __init__(self, obj, mode, size):
        self.obj = obj
        self.mode = mode
        _, self.readable, self.writable, self.append = MODES[mode]
        self.size = size
        self.pos = size if self.append else 0
        self.closed = False


@dataclasses.dataclass
class Flight:
    lo: int
    hi: int
    write: bool
    fut: object


class Slot:
    def __init__(self, index, path, twin_path):
        self.index = index
        self.path = path
        self.twin = os.open(twin_path, os.O_RDWR | os.O_CREAT, 0o644)
        self.handle = None
        self.reopening = False
        self.flights = []     # unfinished operations of this file
        self.blind = []       # ranges of cancelled writes whose end is unknown

    def twin_size(self):
        return os.fstat(self.twin).st_size

    def prune(self):
        live = []
        for fl in self.flights:
            if not fl.fut.done():
                live.append(fl)
            elif fl.fut.cancelled() and fl.write:
                self.blind.append((fl.lo, fl.hi))
        self.flights = live

    def waits_for(self, lo, hi, *, write, every_write=False, everything=False):
        """Futures to await before an operation on [lo, hi) is unambiguous,
        or None when a blind range makes it ambiguous for now.
        `every_write`: an append, which the kernel places after whatever has
        landed, so a cancelled write still running anywhere in the file
        could land after it."""
        self.prune()
        if (everything or every_write) and self.blind:
            return None
        for blo, bhi in self.blind:
            if blo < hi and lo < bhi:
                return None
        waits = []
        for fl in self.flights:
            if everything or (every_write and fl.write):
                waits.append(fl.fut)
            elif (fl.write or write) and fl.lo < hi and lo < fl.hi:
                waits.append(fl.fut)
        return waits


# -- the run ------------------------------------------------------------------

class Stress:
    def __init__(self, workdir, seed, files, tasks, deadline, max_ops, cancel_rate):
        self.workdir = workdir
        self.seed = seed
        self.rng = random.Random(seed)
        self.ntasks = tasks
        self.deadline = deadline
        self.max_ops = max_ops
        self.cancel_rate = cancel_rate
        self.report = Report(seed=seed)
        self.failed = False
        self.seq = 0
        self.slots = []
        for i in range(files):
            path = os.path.join(workdir, f"file{i}.bin")
            twin = os.path.join(workdir, f"twin{i}.bin")
            data = self.rng.randbytes(self.rng.choice([0, 1, 100, 4096, 70000]))
            with open(path, "wb") as f:
                f.write(data)
            with open(twin, "wb") as f:
                f.write(data)
            self.slots.append(Slot(i, path, twin))

    # bookkeeping ----------------------------------------------------------

    def fail(self, text):
        if not self.failed:
            self.failed = True
            self.report.mismatch = text
        raise Mismatch(text)

    def more(self):
        if self.failed:
            return False
        if self.max_ops is not None and self.report.ops >= self.max_ops:
            return False
        return self.deadline is None or time.monotonic() < self.deadline

    def label(self, slot, text):
        self.seq += 1
        self.report.ops += 1
        return f"#{self.seq} file{slot.index}({slot.handle.mode}) {text}"

    def count(self, name):
        self.report.counts[name] = self.report.counts.get(name, 0) + 1

    def compare_contents(self, slot, when):
        with open(slot.path, "rb") as f:
            real = f.read()
        twin = os.pread(slot.twin, slot.twin_size() + 1, 0)
        if real != twin:
            at = next((i for i, (a, b) in enumerate(zip(real, twin)) if a != b),
                      min(len(real), len(twin)))
            self.fail(f"file{slot.index} content differs {when}: sizes real {len(real)} "
                      f"twin {len(twin)}, first difference at byte {at}")

    async def check(self, desc, fut, expected):
        """Awaits `fut` (without cancelling it on a hang) and compares."""
        done, _ = await asyncio.wait([fut], timeout=OP_TIMEOUT)
        if not done:
            self.fail(f"{desc}: never completed")
        self.check_done(desc, fut, expected)

    def check_done(self, desc, fut, expected):
        exc = fut.exception()
        outcome = exc if exc is not None else fut.result()
        if not matches(expected, outcome):
            self.fail(f"{desc}: expected {describe_outcome_expected(expected)}, "
                      f"got {describe_outcome(outcome)}")

    def immediate(self, desc, fut):
        if not fut.done():
            self.fail(f"{desc}: needs no I/O but its future was returned unfinished")

    # opening --------------------------------------------------------------

    async def open_slot(self, slot, mode):
        flags = MODES[mode][0]
        how = self.rng.choice(["path", "fd", "async"])
        if mode == "w+":
            os.ftruncate(slot.twin, 0)
        if how == "path":
            obj = _corvane.AsyncFile(slot.path, mode)
        elif how == "fd":
            obj = _corvane.AsyncFile(os.open(slot.path, flags), mode, owns_fd=True)
        else:
            fut = _corvane.open_async(slot.path, mode)
            try:
                done, _ = await asyncio.wait([fut], timeout=OP_TIMEOUT)
            except asyncio.CancelledError:
                # the open goes on regardless; adopt its file before giving up
                await asyncio.wait([fut], timeout=OP_TIMEOUT)
                if fut.done():
                    slot.handle = Handle(fut.result(), mode, slot.twin_size())
                raise
            if not done:
                self.fail(f"open_async(file{slot.index}, {mode!r}) never completed")
            obj = fut.result()
        slot.handle = Handle(obj, mode, slot.twin_size())
        self.count("open_" + how)

    async def reopen(self, slot):
        slot.reopening = True
        try:
            await self.open_slot(slot, self.rng.choice(REOPEN_MODES))
        finally:
            slot.reopening = False

    # issuing --------------------------------------------------------------

    async def settle(self, slot, lo, hi, **kind):
        """Awaits unfinished operations that `[lo, hi)` depends on; False if
        the range stays ambiguous (a blind cancelled write)."""
        for _ in range(4):
            waits = slot.waits_for(lo, hi, **kind)
            if waits is None:
                return False
            if not waits:
                return True
            await asyncio.wait(waits, timeout=OP_TIMEOUT)
        return False

    def pick_size(self):
        r = self.rng.random()
        if r < 0.08:
            return -1
        if r < 0.12:
            return 0
        if r < 0.6:
            return self.rng.randint(1, 512)
        if r < 0.95:
            return self.rng.randint(513, 16384)
        return self.rng.randint(16385, 100000)

    def make_data(self):
        n = self.pick_size()
        if n <= 0:
            n = self.rng.choice([0, 1, 7])
        raw = self.rng.randbytes(n)
        kind = self.rng.randrange(5)
        if kind == 0:
            return raw, raw
        if kind == 1:
            return bytearray(raw), raw
        if kind == 2:
            return memoryview(b"xx" + raw + b"yy")[2:2 + n], raw
        if kind == 3 and n % 4 == 0:
            return array.array("I", raw), raw
        return memoryview(bytearray(raw)), raw

    def make_target(self):
        n = self.pick_size()
        if n < 0:
            n = 1000
        kind = self.rng.randrange(3)
        if kind == 0:
            buf = bytearray(n)
            return buf, buf
        if kind == 1:
            store = bytearray(n + 8)
            return memoryview(store)[4:4 + n], memoryview(store)[4:4 + n]
        n -= n % 4
        buf = array.array("I", bytes(n))
        return buf, memoryview(buf).cast("B")

    def read_expectation(self, slot, h, off, k):
        if k <= 0:
            return Ok(b"")
        if not h.readable:
            return io_error(errno.EBADF)
        return Ok(os.pread(slot.twin, k, off))

    async def issue(self, slot, op, pending):
        """Issues one operation; appends (desc, fut, expected, check) to
        `pending` where `check` verifies extra effects after completion."""
        h = slot.handle
        rng = self.rng
        self.count(op)
        if op in ("read", "read_at", "readinto"):
            target = view = None
            if op == "readinto":
                target, view = self.make_target()
                n = len(view)
            else:
                n = self.pick_size()
            if op == "read_at":
                off = rng.choice([rng.randint(0, h.size + 100), rng.randint(0, max(h.size, 1)), -1])

            def span(h):
                start = off if op == "read_at" else h.pos
                if start < 0:
                    return start, 0
                return start, max(0, min(n if n >= 0 else h.size, h.size - start))

            start, k = span(h)
            if k and not h.closed and h.readable:
                if not await self.settle(slot, start, start + k, write=False):
                    self.count("skipped")
                    return
                h = slot.handle      # another task may have reopened the file meanwhile
                if slot.reopening:
                    return
                start, k = span(h)
                if k and not h.closed and slot.waits_for(start, start + k, write=False) != []:
                    self.count("skipped")
                    return
            if h.closed:
                expected = Fails(ValueError, (CLOSED_MSG,))
            elif start < 0:
                expected = Fails(ValueError, ("negative offset not allowed",))
            else:
                expected = self.read_expectation(slot, h, start, k)
            if op == "read":
                desc = self.label(slot, f"read({n}) at pos {start}")
                fut = h.obj.read(n) if n != -1 or rng.random() < 0.5 else h.obj.read()
            elif op == "read_at":
                desc = self.label(slot, f"read_at({off}, {n})")
                fut = h.obj.read_at(off, n) if n != -1 or rng.random() < 0.5 else h.obj.read_at(off)
            else:
                desc = self.label(slot, f"readinto({n} bytes) at pos {start}")
                fut = h.obj.readinto(target)
            check = None
            if op == "readinto" and isinstance(expected, Ok):
                data = expected.value
                expected = Ok(len(data))

                def check_buffer(view=view, data=data, desc=desc):
                    got = bytes(view[:len(data)])
                    if got != data:
                        self.fail(f"{desc}: buffer holds {_short(got)}, expected {_short(data)}")
                check = check_buffer
            if h.closed or k == 0:
                self.immediate(desc, fut)
            else:
                if op != "read_at":
                    h.pos = start + k
                if h.readable:
                    slot.flights.append(Flight(start, start + k, False, fut))
            pending.append((desc, fut, expected, check))
            return

        if op in ("write", "write_at"):
            data, raw = self.make_data()
            length = len(raw)
            if op == "write_at" and h.append:
                desc = self.label(slot, f"write_at(0, {length} bytes)")
                try:
                    h.obj.write_at(0, data)
                except ValueError as e:
                    if e.args != ("write_at() does not support append mode",):
                        self.fail(f"{desc}: raised {describe_outcome(e)}")
                else:
                    self.fail(f"{desc}: append mode accepted a positional write")
                return
            if op == "write_at":
                start = rng.choice([rng.randint(0, h.size + 1), rng.randint(0, h.size + 4096),
                                    h.size])
            else:
                start = h.size if h.append else h.pos
            if start + length > MAX_FILE:
                await self.seek_back(slot, pending)
                return
            if length and not h.closed:
                lo = min(start, slot.twin_size())
                if not await self.settle(slot, lo, start + length, write=True,
                                         every_write=h.append):
                    self.count("skipped")
                    return
                h = slot.handle
                if h is None or slot.reopening:
                    return
                if op == "write":
                    start = h.size if h.append else h.pos
                elif h.append:
                    return
                if start + length > MAX_FILE:
                    return
                lo = min(start, slot.twin_size())
                if not h.closed and slot.waits_for(lo, start + length, write=True,
                                                   every_write=h.append) != []:
                    self.count("skipped")
                    return
            if op == "write":
                desc = self.label(slot, f"write({length} bytes) at {start}")
                fut = h.obj.write(data)
            else:
                desc = self.label(slot, f"write_at({start}, {length} bytes)")
                fut = h.obj.write_at(start, data)
            if h.closed:
                expected = Fails(ValueError, (CLOSED_MSG,))
                self.immediate(desc, fut)
            elif length == 0:
                expected = Ok(0)
                self.immediate(desc, fut)
            else:
                if h.writable:
                    lo = min(start, slot.twin_size())
                    os.pwrite(slot.twin, raw, start)
                    expected = Ok(length)
                else:
                    lo = start
                    expected = io_error(errno.EBADF)
                slot.flights.append(Flight(lo, start + length, True, fut))
                h.size = max(h.size, start + length)
                if op == "write":
                    h.pos = start + length
            pending.append((desc, fut, expected, None))
            return

        if op == "seek":
            whence = rng.choice([0, 0, 1, 1, 2, 2, 3, -1])
            if whence == 0:
                off = rng.choice([rng.randint(0, h.size + 2048), -rng.randint(1, 100), 0])
            elif whence == 1:
                off = rng.randint(-h.pos - 50, 4096)
            elif whence == 2:
                off = rng.randint(-h.size - 50, 2048)
            else:
                off = rng.randint(-5, 5)
            ends = [h.size]
            if whence == 2 and not h.closed:
                # A seek to the end looks at the file itself: its real size
                # once nothing of this file is in flight, else the larger of
                # that and the cached size. Cancelled reads may still be in
                # flight unseen, so both can be right.
                if not await self.settle(slot, 0, 1 << 62, write=True, everything=True):
                    self.count("skipped")
                    return
                h = slot.handle
                if h is None or slot.reopening or h.closed:
                    return
                real = slot.twin_size()
                ends = sorted({real, max(real, h.size)})
            desc = self.label(slot, f"seek({off}, {whence}) from pos {h.pos}, size {h.size}")
            fut = h.obj.seek(off, whence) if whence or rng.random() < 0.5 else h.obj.seek(off)
            bases = [0] if whence == 0 else [h.pos] if whence == 1 else ends if whence == 2 else []
            choices = [Ok(b + off) if b + off >= 0
                       else Fails(ValueError, ("negative seek position",)) for b in bases]
            expected = Either(choices) if choices else Fails(ValueError, ("Invalid whence value",))
            self.immediate(desc, fut)
            if not fut.cancelled() and fut.exception() is None:
                h.pos = fut.result()
                if whence == 2:
                    h.size = h.pos - off
            pending.append((desc, fut, expected, None))
            return

        if op == "tell":
            desc = self.label(slot, "tell()")
            fut = h.obj.tell()
            self.immediate(desc, fut)
            pending.append((desc, fut, Ok(h.pos), None))
            return

        if op == "truncate":
            n = rng.choice([rng.randint(0, h.size + 2048), h.size, 0, -1])
            n = min(n, MAX_FILE)
            if n >= 0 and not h.closed and h.writable:
                if not await self.settle(slot, 0, 1 << 62, write=True, everything=True):
                    self.count("skipped")
                    return
                h = slot.handle
                if h is None or slot.reopening:
                    return
                if not h.closed and slot.waits_for(0, 1 << 62, write=True, everything=True) != []:
                    self.count("skipped")
                    return
            desc = self.label(slot, f"truncate({n}) with pos {h.pos}, size {h.size}")
            fut = h.obj.truncate(n)
            if n < 0:
                expected = Fails(ValueError, ("negative size not allowed",))
            elif h.closed:
                expected = Fails(OSError, (errno.EBADF, "truncate failed"))
            elif not h.writable:
                expected = Fails(OSError, (errno.EINVAL, "truncate failed"))
            else:
                expected = Ok(None)
                os.ftruncate(slot.twin, n)
                h.size = n
                h.pos = min(h.pos, n)
            self.immediate(desc, fut)
            pending.append((desc, fut, expected, None))
            return

        if op == "flush":
            desc = self.label(slot, "flush()")
            fut = h.obj.flush()
            expected = Fails(OSError, ("flush on closed file",)) if h.closed else Ok(None)
            pending.append((desc, fut, expected, None))
            return

        if op == "close":
            desc = self.label(slot, "close()")
            fut = h.obj.close()
            was_closed = h.closed
            h.closed = True
            if not was_closed:
                slot.blind = []     # close waited for every operation still running
                self.compare_contents(slot, f"after {desc}")
            if h.obj.fileno() != -1:
                self.fail(f"{desc}: fileno() is {h.obj.fileno()} after closing an owned descriptor")
            self.immediate(desc, fut)
            pending.append((desc, fut, Ok(None), None))
            return
        raise AssertionError(op)

    async def seek_back(self, slot, pending):
        h = slot.handle
        target = self.rng.randint(0, max(0, min(h.size, MAX_FILE - 200000)))
        desc = self.label(slot, f"seek({target}) to come back below the size limit")
        fut = h.obj.seek(target)
        h.pos = target
        self.immediate(desc, fut)
        pending.append((desc, fut, Ok(target), None))

    # tasks ----------------------------------------------------------------

    def pick_op(self):
        names = list(OP_WEIGHTS)
        return self.rng.choices(names, weights=[OP_WEIGHTS[n] for n in names])[0]

    async def burst(self, pending):
        for _ in range(self.rng.randint(1, 6)):
            if not self.more():
                return
            slot = self.rng.choice(self.slots)
            if slot.reopening:
                continue
            if slot.handle.closed and self.rng.random() < 0.7:
                self.count("reopen")
                await self.reopen(slot)
                continue
            await self.issue(slot, self.pick_op(), pending)
            if pending and self.rng.random() < self.cancel_rate:
                pending[-1][1].cancel()     # cancel a module future directly
                self.count("future_cancel")

    async def finish(self, pending):
        for desc, fut, expected, check in pending:
            done, _ = await asyncio.wait([fut], timeout=OP_TIMEOUT)
            if not done:
                self.fail(f"{desc}: never completed")
            if fut.cancelled():
                continue
            self.check_done(desc, fut, expected)
            if check is not None and isinstance(expected, Ok):
                check()

    async def worker(self):
        while self.more():
            pending = []
            if self.rng.random() < self.cancel_rate * 2:
                # a task cancelled at a random await point, mid-burst or mid-await
                async def victim():
                    await self.burst(pending)
                    for _, fut, _, _ in list(pending):
                        try:
                            await fut       # the cancellation lands here or in burst
                        except Exception:
                            pass            # outcomes are checked by finish()
                self.count("task_cancel")
                task = asyncio.ensure_future(victim())
                for _ in range(self.rng.randint(0, 6)):
                    await asyncio.sleep(0)
                task.cancel()
                try:
                    await task
                except asyncio.CancelledError:
                    pass
                except Mismatch:
                    raise
                except BaseException as e:     # an op raising where it should not
                    self.fail(f"cancelled task ended with {describe_outcome(e)}")
            else:
                await self.burst(pending)
            await self.finish(pending)

    async def run(self):
        loop = asyncio.get_running_loop()
        errors = self.report.loop_errors
        previous = loop.get_exception_handler()
        loop.set_exception_handler(lambda lp, ctx: errors.append(
            f"{ctx.get('message')}: {ctx.get('exception')!r}"))
        started = time.monotonic()
        try:
            for slot in self.slots:
                await self.open_slot(slot, "r+")
            tasks = [asyncio.ensure_future(self.worker()) for _ in range(self.ntasks)]
            results = await asyncio.gather(*tasks, return_exceptions=True)
            for r in results:
                if isinstance(r, BaseException) and not isinstance(r, Mismatch):
                    self.fail(f"worker crashed: {describe_outcome(r)}")
            for slot in self.slots:
                h = slot.handle
                if not h.closed:
                    await self.check(self.label(slot, "final close()"), h.obj.close(), Ok(None))
                    h.closed = True
                self.compare_contents(slot, "at the end")
            for _ in range(2000):
                if _corvane.debug_batcher_outstanding() == 0:
                    break
                await asyncio.sleep(0.001)
            left = _corvane.debug_batcher_outstanding()
            if left != 0:
                self.fail(f"{left} operations still counted in flight after the run")
        except Mismatch:
            pass
        finally:
            if self.failed:
                # futures abandoned by the failed run would only add noise
                loop.set_exception_handler(lambda lp, ctx: None)
            else:
                loop.set_exception_handler(previous)
            self.report.elapsed = time.monotonic() - started
            for slot in self.slots:
                os.close(slot.twin)
        return self.report


def describe_outcome_expected(expected):
    if isinstance(expected, Fails):
        return f"{expected.cls.__name__}{expected.args!r}"
    return _short(expected.value)


async def stress(workdir, *, seconds=None, max_ops=None, seed=0, files=4, tasks=16,
                 cancel_rate=0.03):
    """Runs the oracle on the running loop with files in `workdir`."""
    deadline = None if seconds is None else time.monotonic() + seconds
    return await Stress(workdir, seed, files, tasks, deadline, max_ops, cancel_rate).run()


def loop_factory(loop_kind):
    if loop_kind == "uvloop":
        import uvloop
        return uvloop.new_event_loop
    return asyncio.new_event_loop


def run(loop_kind="asyncio", workdir=None, *, timeout=None, **kwargs):
    """Runs `stress` on a fresh loop of `loop_kind`; returns the Report."""
    own_dir = workdir is None
    if own_dir:
        workdir = tempfile.mkdtemp(prefix="corvane-stress-")
    limit = timeout or (kwargs.get("seconds") or 60) + 60

    async def bounded():
        return await asyncio.wait_for(stress(workdir, **kwargs), limit)

    try:
        with asyncio.Runner(loop_factory=loop_factory(loop_kind)) as runner:
            return runner.run(bounded())
    finally:
        if own_dir:
            shutil.rmtree(workdir, ignore_errors=True)


def run_threads(count, loop_kind="asyncio", workdir=None, **kwargs):
    """Runs `count` oracles at once, each on its own thread with its own
    loop and files (seeds seed, seed+1, ...); returns their Reports."""
    import threading
    own_dir = workdir is None
    if own_dir:
        workdir = tempfile.mkdtemp(prefix="corvane-stress-")
    seed = kwargs.pop("seed", 0)
    reports = [None] * count
    crashes = []

    def body(i):
        sub = os.path.join(workdir, f"thread{i}")
        os.makedirs(sub, exist_ok=True)
        try:
            reports[i] = run(loop_kind, sub, seed=seed + i, **kwargs)
        except BaseException as e:      # reported by the caller
            crashes.append(f"thread {i}: {describe_outcome(e)}")

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        if own_dir:
            shutil.rmtree(workdir, ignore_errors=True)
    for i, r in enumerate(reports):
        if r is None:
            r = reports[i] = Report(seed=seed + i)
            r.mismatch = "; ".join(crashes) or "thread produced no report"
    return reports


class _Tee(io.TextIOBase):
    def __init__(self, inner):
        self.inner = inner
        self.seen = []

    def write(self, text):
        self.seen.append(text)
        return self.inner.write(text)

    def flush(self):
        self.inner.flush()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--loop", choices=["asyncio", "uvloop"], default="asyncio")
    ap.add_argument("--files", type=int, default=4)
    ap.add_argument("--tasks", type=int, default=16)
    ap.add_argument("--queue-depth", type=int, help="io_uring_queue_depth")
    ap.add_argument("--batch-size", type=int, help="iocp_batch_size")
    ap.add_argument("--adaptive", choices=["on", "off"], help="adaptive_batch")
    ap.add_argument("--config", default="{}", help="extra configure() options as JSON")
    ap.add_argument("--cancel-rate", type=float, default=0.03)
    ap.add_argument("--threads", type=int, default=1,
                    help="run this many oracles at once, one loop per thread")
    args = ap.parse_args(argv)
    seed = args.seed if args.seed is not None else random.randrange(2**32)
    config = json.loads(args.config)
    if args.queue_depth is not None:
        config["io_uring_queue_depth"] = args.queue_depth
    if args.batch_size is not None:
        config["iocp_batch_size"] = args.batch_size
    if args.adaptive is not None:
        config["adaptive_batch"] = args.adaptive == "on"
    _corvane.configure(config)
    tee = _Tee(sys.stderr)
    sys.stderr = tee
    options = dict(seconds=args.seconds, seed=seed, files=args.files, tasks=args.tasks,
                   cancel_rate=args.cancel_rate)
    try:
        if args.threads > 1:
            reports = run_threads(args.threads, args.loop, **options)
        else:
            reports = [run(args.loop, **options)]
    finally:
        sys.stderr = tee.inner
    engine = _corvane.get_backend_info()["backend"]
    print(f"engine={engine} loop={args.loop} seed={seed} threads={args.threads} "
          f"config={json.dumps(config)}")
    status = 0
    for report in reports:
        print(f"{report.ops} operations in {report.elapsed:.2f}s: {report.rate:.0f} ops/s")
        print("counts: " + ", ".join(f"{k}={v}" for k, v in sorted(report.counts.items())))
        if not report.ok:
            print(f"FAILED {report.failure_text()}")
            status = 1
    if tee.seen:
        print("FAILED unexpected output on stderr: " + "".join(tee.seen)[:2000])
        status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
