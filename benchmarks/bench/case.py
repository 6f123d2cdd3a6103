"""What a benchmark case is.

A case measures one figure per (library, loop). `measure` is a coroutine
function run on a fresh event loop with the library's adapter; references
(the synchronous loop, fio) are plain functions with no event loop and appear
with the loop "-". Both return (value, info): `value` is the case's figure in
its unit, `info` a JSON-able dict kept with the repetition (an `info["note"]`
is shown beside the figure; keys named by `extras` become extra columns).
"""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Awaitable, Callable, Mapping

from .peers import CORVANE


@dataclass(frozen=True)
class Baseline:
    """A ratio column: this row's median over `lib`'s median.

    With `same_loop` the baseline is taken on the row's own loop (and on the
    default loop for reference rows); otherwise `lib` is a reference, loop "-".
    `lib` may also map row libraries to their own baselines (the package on an
    engine over the native module on the same engine); other rows get none.
    """
    label: str
    lib: str | Mapping[str, str]
    same_loop: bool = True

    def lib_for(self, row_lib):
        return self.lib if isinstance(self.lib, str) else self.lib.get(row_lib)


@dataclass(frozen=True)
class Extra:
    """A secondary figure each measurement reports in `info[key]`."""
    key: str
    label: str
    lower_is_better: bool = True
    compare_with_peers: bool = False     # also a goal: corvane ahead of every peer


@dataclass(frozen=True)
class Case:
    id: str
    title: str
    unit: str
    group: str
    measure: Callable[[Any, dict, dict], Awaitable[tuple[float, dict]]]
    libs: tuple[str, ...]                                # asyncio libraries measured
    references: Mapping[str, Callable[[dict, dict], tuple[float, dict]]] = \
        field(default_factory=dict)                      # name -> function, loop "-"
    fixtures: tuple[str, ...] = ()                       # files.py fixtures it reads
    baselines: tuple[Baseline, ...] = ()
    extras: tuple[Extra, ...] = ()
    lower_is_better: bool = False
    peer_goal: bool = True              # a goal: corvane ahead of every peer on its figure
    subjects: tuple[str, ...] = tuple(CORVANE)    # the corvane libraries held to that goal
    absent: Mapping[str, str] = field(default_factory=dict)   # library -> why not measured
