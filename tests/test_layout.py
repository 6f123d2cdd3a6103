"""The native sources' folders form layers: a file includes only from its own
folder or from folders below it, and no two files include each other, however
indirectly. Pure Python: reads the sources, needs no build."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parent.parent / "src"

# Bottom to top, in the order a call flows down through them.
LAYERS = ("py", "core", "loop", "file", "fs", "module")

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def native_sources() -> list[Path]:
    return sorted(p for p in SRC.rglob("*") if p.suffix in (".h", ".cpp") and "-stubs" not in p.parts[-2])


def includes() -> dict[str, list[str]]:
    graph: dict[str, list[str]] = {}
    for path in native_sources():
        graph[path.relative_to(SRC).as_posix()] = INCLUDE.findall(path.read_text())
    return graph


def layer_of(name: str) -> int:
    folder = name.split("/")[0]
    assert folder in LAYERS, f"{name}: folder {folder!r} is not among the layers {LAYERS}"
    return LAYERS.index(folder)


def test_every_source_lives_in_a_layer() -> None:
    graph = includes()
    assert graph, "no native sources found"
    for name in graph:
        assert "/" in name, f"{name}: outside every layer folder"
        layer_of(name)


def test_includes_point_down() -> None:
    graph = includes()
    upward = [
        f"{name} -> {target}"
        for name, targets in graph.items()
        for target in targets
        if layer_of(target) > layer_of(name)
    ]
    assert upward == []


def test_includes_resolve() -> None:
    graph = includes()
    missing = [f"{name} -> {t}" for name, targets in graph.items() for t in targets if t not in graph]
    assert missing == []


def find_cycle(graph: dict[str, list[str]]) -> list[str] | None:
    state: dict[str, int] = {}  # 1: on the current path, 2: done
    path: list[str] = []

    def visit(node: str) -> list[str] | None:
        state[node] = 1
        path.append(node)
        for nxt in graph.get(node, []):
            if state.get(nxt) == 1:
                return path[path.index(nxt) :] + [nxt]
            if nxt not in state and (found := visit(nxt)):
                return found
        path.pop()
        state[node] = 2
        return None

    for node in graph:
        if node not in state and (found := visit(node)):
            return found
    return None


def test_no_include_cycles() -> None:
    assert find_cycle(includes()) is None


@pytest.mark.parametrize(
    ("graph", "cycle"),
    [
        ({"a.h": ["b.h"], "b.h": ["c.h"], "c.h": []}, None),
        ({"a.h": ["b.h"], "b.h": ["c.h"], "c.h": ["a.h"]}, ["a.h", "b.h", "c.h", "a.h"]),
        ({"a.h": ["a.h"]}, ["a.h", "a.h"]),
    ],
    ids=["chain", "loop", "self"],
)
def test_cycle_finder(graph: dict[str, list[str]], cycle: list[str] | None) -> None:
    assert find_cycle(graph) == cycle
