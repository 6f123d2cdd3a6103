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
"""
from __future__ import annotations

import asyncio
from collections import deque
from typing import Any, Awaitable, Callable, TypeVar

T = TypeVar("T")


class Turns:
    """Mixin for the file objects.

    ``_busy`` is true while one call holds the turn alone; ``_sharers``
    counts positional reads holding it together."""

    _busy: bool
    _sharers: int
    _waiters: deque[tuple[asyncio.Future[bool], bool]] | None

    def _init_turns(self) -> None:
        self._busy = False
        self._sharers = 0
        self._waiters = None

    def _can_share(self) -> bool:
        """Whether a positional read may run now without first changing the
        object (no buffered writes waiting). Overridden by the buffered files."""
        return True

    async def _in_turn(self, call: Callable[..., Awaitable[T]], *args: Any) -> T:
        """Runs ``call(*args)`` holding the turn alone.

        The calls on the measured paths (read, readinto, readline, write,
        the positional calls, line iteration) spell these lines out instead:
        that saves them a coroutine frame per call."""
        if self._busy or self._sharers or self._waiters:
            await self._wait_turn(False)
        else:
            self._busy = True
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
