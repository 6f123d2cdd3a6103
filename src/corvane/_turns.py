"""Calls on one file object run as if one after another, in call order.

Every I/O method takes the file's turn before it touches the object's state
and gives it back when it returns or fails, so calls made from several tasks
never interleave: a read never sees half of a write's buffer update, and a
flush never runs inside a seek.

Positional reads (``read_at``) change nothing, so they may share the turn
with each other: consecutive ones run concurrently, which is what lets a
``gather`` of reads keep several transfers in flight. Any other call waits for
them and they wait for it, in arrival order.

The common case costs a few attribute tests: when nobody holds the turn the
caller takes it without creating a future. A caller that finds it taken
queues a future; whoever gives the turn back hands it straight to the oldest
waiter (and to the shared waiters right behind it), so a newcomer never
overtakes a queued call. Everything here runs on the file's loop thread.

Every call first makes sure it runs on that thread (one thread-id comparison;
the full check against the running loop is made on a mismatch and at every
checkpoint below) and is refused before it touches anything otherwise, as the
native layer refuses a file bound to another loop. A file whose loop has been
closed moves to the loop that uses it next, as the native file does.

Calls served from the buffers never suspend, so a task that makes many of
them (``async for`` over a cached file) would keep every other task of the
loop waiting. Each call therefore spends from a budget kept per thread (one
loop runs on a thread at a time): every ``CHECK_EVERY`` calls a checkpoint
looks at how much was spent, and suspends the caller for one loop turn once
``YIELD_AFTER`` calls were made or ``HOLD_S`` seconds passed since the last
such turn. Suspending more often than needed costs a loop turn at most once
per ``HOLD_S``; the native layer has its own rule for the calls it completes.
"""
from __future__ import annotations

import asyncio
import threading
import weakref
from asyncio import _get_running_loop
from collections import deque
from threading import get_ident
from time import monotonic
from typing import Any, Awaitable, Callable, TypeVar

T = TypeVar("T")

FOREIGN_LOOP = "this file is bound to another event loop"
CHECK_EVERY = 32     # calls between two looks at the budget
YIELD_AFTER = 4096   # calls after which the caller gives the loop a turn ...
HOLD_S = 0.001       # ... or seconds of holding it
BYTES_PER_CALL = 64   # lines served by ``async for`` count one call per so much text


class Budget:
    """What the calls made on one thread spent since the loop last got a
    turn from a checkpoint. Used only by its thread."""

    __slots__ = ("left", "since", "spent")

    def __init__(self) -> None:
        self.left = CHECK_EVERY  # calls until the next checkpoint
        self.spent = 0           # calls counted at checkpoints since the turn
        self.since = monotonic()  # when that turn was


_thread_state = threading.local()


def budget_here() -> Budget:
    """The calling thread's budget."""
    try:
        budget: Budget = _thread_state.budget
    except AttributeError:
        budget = _thread_state.budget = Budget()
    return budget


class Turns:
    """Mixin for the file objects.

    ``_busy`` is true while one call holds the turn alone; ``_sharers``
    counts positional reads holding it together."""

    _busy: bool
    _sharers: int
    _waiters: deque[tuple[asyncio.Future[bool], bool]] | None
    _loop: asyncio.AbstractEventLoop
    _thread: int
    _budget: Budget

    def _init_turns(self, like: Turns | None = None) -> None:
        """Files are made inside the coroutine that opens them, or, as the
        layer of another file (``like``), bound to that file's loop."""
        self._busy = False
        self._sharers = 0
        self._waiters = None
        if like is None:
            self._loop = asyncio.get_running_loop()
            self._thread = get_ident()
            self._budget = budget_here()
        else:
            self._loop = like._loop
            self._thread = like._thread
            self._budget = like._budget

    def _claim(self) -> None:
        """Called where the caller's thread is not the file's: raises unless
        the caller runs the file's loop (now on another thread) or the
        file's loop is closed, in which case the file moves to the caller's
        loop."""
        running = _get_running_loop()
        if running is None:
            raise RuntimeError("no running event loop")
        if running is not self._loop:
            if not self._loop.is_closed():
                raise RuntimeError(FOREIGN_LOOP)
            self._loop = running
        self._thread = get_ident()
        self._budget = budget_here()

    async def _checkpoint(self) -> None:
        """Settles the calls counted down since the last checkpoint and gives
        the loop one turn when the budget is spent; also makes the full check
        of the running loop. Called holding the turn, so that no call made
        later overtakes the caller while it is suspended."""
        if _get_running_loop() is not self._loop:
            self._claim()
        budget = self._budget
        budget.spent += CHECK_EVERY - budget.left
        budget.left = CHECK_EVERY
        if budget.spent >= YIELD_AFTER or monotonic() - budget.since >= HOLD_S:
            await asyncio.sleep(0)
            budget.spent = 0
            budget.since = monotonic()

    def _check_thread(self) -> None:
        """The entry check of a call that is not on the measured paths."""
        if get_ident() != self._thread:
            self._claim()

    def _can_share(self) -> bool:
        """Whether a positional read may run now without first changing the
        object (no buffered writes waiting). Overridden by the buffered files."""
        return True

    # Taking the turn: a call holds it alone with
    #
    #     if not self._turn_now():
    #         await self._take_turn()
    #     try:
    #         ...
    #     finally:
    #         self._release_turn()
    #
    # and a positional read shares it with
    #
    #     shared = self._share_now() or await self._take_shared()
    #     try:
    #         ...
    #     finally:
    #         self._give_back(shared)
    #
    # The plain call in front takes a free turn without making a coroutine
    # (some 0.1 µs a call, near a tenth of a cached 4 KiB read); the
    # coroutine does everything else. The read_at methods, the hottest
    # calls, spell the free case out in full for the same reason.

    def _turn_now(self) -> bool:
        """Takes the turn alone if that needs no wait and no checkpoint,
        spending one call of the budget; False if it did nothing."""
        if get_ident() == self._thread and not (self._busy or self._sharers or self._waiters):
            budget = self._budget
            if budget.left > 1:
                budget.left -= 1
                self._busy = True
                return True
        return False

    async def _take_turn(self, calls: int = 1) -> None:
        """Takes the turn alone and spends ``calls`` calls of the budget,
        waiting or giving the loop a turn as needed. Also the entry check
        of the caller's thread."""
        if get_ident() != self._thread:
            self._claim()
        if self._busy or self._sharers or self._waiters:
            await self._wait_turn(False)
        else:
            self._busy = True
        budget = self._budget
        budget.left -= calls
        if budget.left <= 0:
            try:
                await self._checkpoint()
            except BaseException:
                self._release_turn()  # cancelled while giving the loop a turn
                raise

    def _share_now(self) -> bool:
        """Takes the turn shared if that needs no wait; False if it did
        nothing. Positional reads spend no budget: each is a native
        transfer, which has its own rule."""
        if get_ident() == self._thread and not (self._busy or self._waiters) \
                and self._can_share():
            self._sharers += 1
            return True
        return False

    async def _take_shared(self) -> bool:
        """Takes the turn for a positional read: shared when nothing waits
        and ``_can_share``, alone otherwise; returns whether it is shared."""
        if get_ident() != self._thread:
            self._claim()
        if self._busy or self._waiters:
            return await self._wait_turn(True)
        if self._can_share():
            self._sharers += 1
            return True
        self._busy = True
        return False

    def _give_back(self, shared: bool) -> None:
        """Gives back a turn taken by ``_share_now``/``_take_shared``."""
        if shared:
            self._sharers -= 1
            if not self._sharers and self._waiters:
                self._grant()
        else:
            self._busy = False
            if self._waiters:
                self._grant()

    async def _in_turn(self, call: Callable[..., Awaitable[T]], *args: Any) -> T:
        """Runs ``call(*args)`` holding the turn alone."""
        if not self._turn_now():
            await self._take_turn()
        try:
            return await call(*args)
        finally:
            self._release_turn()

    async def _wait_turn(self, shared: bool) -> bool:
        """Queues; returns holding the turn, True if it was granted shared."""
        fut: asyncio.Future[bool] = asyncio.get_running_loop().create_future()
        waiters = self._waiters
        if waiters is None:
            waiters = self._waiters = deque()
        waiters.append((fut, shared))
        try:
            return await fut
        except asyncio.CancelledError:
            if fut.done() and not fut.cancelled():
                # Granted just as we were cancelled: give it back.
                if fut.result():
                    self._release_shared()
                else:
                    self._release_turn()
            else:
                try:
                    waiters.remove((fut, shared))
                except ValueError:
                    pass
            raise

    def _release_turn(self) -> None:
        self._busy = False
        if self._waiters:
            self._grant()

    def _release_shared(self) -> None:
        self._sharers -= 1
        if self._sharers == 0 and self._waiters:
            self._grant()

    def _grant(self) -> None:
        waiters = self._waiters
        assert waiters is not None
        while waiters:
            fut, shared = waiters[0]
            if fut.done():  # cancelled while queued
                waiters.popleft()
                continue
            if shared and self._can_share():
                waiters.popleft()
                self._sharers += 1
                fut.set_result(True)
                continue
            if self._sharers:
                return
            waiters.popleft()
            self._busy = True
            fut.set_result(False)
            return


class OwnerTurns(Turns):
    """Mixin, first in the bases of a file class, for an object that is a
    layer of another file: a text file's ``buffer``, a buffered file's
    ``raw``. Both work on the same buffer and position, so the layer's calls
    take the owner's turn: its turn state is the owner's (these properties),
    and a call on ``f.buffer`` waits for a call on ``f`` made before it, as
    any two calls on ``f`` do.

    Lifetime: the owner holds the layer; the layer holds the owner weakly
    (no cycle, so dropping an unclosed file still finalizes it at once).
    The owner's finalizer calls ``release_layer``, which gives the layer
    turns of its own, starting from the owner's state (a call holding the
    turn or queued for it goes on). Objects are made owned by assigning
    their class: these properties hide the plain class's turn attributes in
    ``__dict__``, which release sets. All of it runs on the loop thread but
    the release, which runs in the owner's finalizer on whichever thread
    drops the owner: it only swaps the class and copies six attributes
    (under the GIL), and nothing can take the owner's turn any more."""

    _owner_ref: weakref.ReferenceType[Turns]

    def _owner(self) -> Turns:
        owner = self._owner_ref()
        assert owner is not None  # the owner releases its layers when it goes
        return owner

    @property
    def _busy(self) -> bool:  # pyright: ignore[reportIncompatibleVariableOverride]
        return self._owner()._busy

    @_busy.setter
    def _busy(self, value: bool) -> None:  # pyright: ignore[reportIncompatibleVariableOverride]
        self._owner()._busy = value

    @property
    def _sharers(self) -> int:  # pyright: ignore[reportIncompatibleVariableOverride]
        return self._owner()._sharers

    @_sharers.setter
    def _sharers(self, value: int) -> None:  # pyright: ignore[reportIncompatibleVariableOverride]
        self._owner()._sharers = value

    @property
    def _waiters(self) -> deque[tuple[asyncio.Future[bool], bool]] | None:  # pyright: ignore[reportIncompatibleVariableOverride]
        return self._owner()._waiters

    @_waiters.setter
    def _waiters(self, value: deque[tuple[asyncio.Future[bool], bool]] | None) -> None:  # pyright: ignore[reportIncompatibleVariableOverride]
        self._owner()._waiters = value

    @property
    def _loop(self) -> asyncio.AbstractEventLoop:  # pyright: ignore[reportIncompatibleVariableOverride]
        return self._owner()._loop

    @_loop.setter
    def _loop(self, value: asyncio.AbstractEventLoop) -> None:  # pyright: ignore[reportIncompatibleVariableOverride]
        self._owner()._loop = value

    @property
    def _thread(self) -> int:  # pyright: ignore[reportIncompatibleVariableOverride]
        return self._owner()._thread

    @_thread.setter
    def _thread(self, value: int) -> None:  # pyright: ignore[reportIncompatibleVariableOverride]
        self._owner()._thread = value

    @property
    def _budget(self) -> Budget:  # pyright: ignore[reportIncompatibleVariableOverride]
        return self._owner()._budget

    @_budget.setter
    def _budget(self, value: Budget) -> None:  # pyright: ignore[reportIncompatibleVariableOverride]
        self._owner()._budget = value


# The owned class of each file class that has been a layer: made once, on
# first use (a class statement per file class would list every subclass,
# the pipe and temporary files' among them, here). Filled by the loop
# threads of any loops, under the GIL: two threads racing on one class
# make two equal owned classes, of which the dict keeps one.
_owned_classes: dict[type[Turns], type[OwnerTurns]] = {}


def own_layer(layer: Turns, owner: Turns) -> None:
    """Makes ``layer`` take ``owner``'s turn (see OwnerTurns)."""
    plain = type(layer)
    owned = _owned_classes.get(plain)
    if owned is None:
        owned = _owned_classes[plain] = type(f"_Owned{plain.__name__}", (OwnerTurns, plain), {})
    layer.__class__ = owned
    layer._owner_ref = weakref.ref(owner)  # type: ignore[attr-defined]


def release_layer(layer: object, owner: Turns) -> None:
    """Called by the owner's finalizer: the layer, if still owned, gets back
    its plain class with the owner's turn state as its own, so that a call
    on the layer holding the turn, or queued for it, is not lost with the
    owner. The state is that of the outermost file (a text file's, for the
    raw file under its buffer)."""
    if not isinstance(layer, OwnerTurns):
        return
    root: Turns | None = owner
    while isinstance(root, OwnerTurns):
        root = root._owner_ref()
    plain = type(layer).__mro__[2]  # (owned class, OwnerTurns, plain class, ...)
    layer.__class__ = plain
    state = layer.__dict__
    if root is None:
        # Collected in one go with the outer files: the collector cleared
        # the weak reference before it ran any finalizer. Nothing can hold
        # or wait for the turn of garbage, so the layer's is free (its loop,
        # thread and budget are still its own from when it was made).
        state["_busy"] = False
        state["_sharers"] = 0
        state["_waiters"] = None
        return
    state["_busy"] = root._busy
    state["_sharers"] = root._sharers
    state["_waiters"] = root._waiters
    state["_loop"] = root._loop
    state["_thread"] = root._thread
    state["_budget"] = root._budget
