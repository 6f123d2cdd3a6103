"""corvane.Path against pathlib.Path: the pure operations are pathlib's own;
every method that touches the disk gives pathlib's result or exception on
the same paths and leaves the same files behind."""
import os
import pathlib
import sys

import pytest

from corvane._path import Path
from fs_oracle import BAD_NAME, aoutcome, make_tree, outcome, snapshot


@pytest.fixture
def twins(tmp_path):
    return make_tree(tmp_path / "a"), make_tree(tmp_path / "b")


def both(root_a, root_b, name):
    name = os.fsdecode(name)
    return pathlib.Path(root_a, name) if name else pathlib.Path(root_a), Path(root_b, name)


def scrub_paths(value, root):
    """Paths in results as text relative to their tree (the class aside)."""
    if isinstance(value, pathlib.PurePath):
        return ("path", str(value).replace(str(root), "<root>"))
    if isinstance(value, (list, tuple)):
        return type(value)(scrub_paths(v, root) for v in value)
    return value


def test_pure_operations_are_pathlib_s():
    p = Path("/srv/data") / "logs" / "today.tar.gz"
    twin = pathlib.PurePosixPath("/srv/data/logs/today.tar.gz")
    assert isinstance(p, pathlib.PurePosixPath)
    assert p == twin and hash(p) == hash(twin) and str(p) == str(twin)
    assert (p.name, p.suffix, p.suffixes, p.stem, p.parts) == (
        twin.name, twin.suffix, twin.suffixes, twin.stem, twin.parts)
    assert type(p.parent) is Path and p.parent == twin.parent
    assert type(p.with_suffix(".zip")) is Path
    assert p.relative_to("/srv") == twin.relative_to("/srv")
    assert p.match("*.gz") and repr(Path("x")) == "Path('x')"
    assert os.fspath(p) == "/srv/data/logs/today.tar.gz"


def test_absolute_and_cwd(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert Path.cwd() == pathlib.Path.cwd()
    assert Path("x/y").absolute() == pathlib.Path("x/y").absolute()
    assert Path("/abs").absolute() == Path("/abs")


QUERIES = {
    "stat": (lambda p: tuple(p.stat())),
    "stat_nofollow": (lambda p: tuple(p.stat(follow_symlinks=False))),
    "lstat": (lambda p: tuple(p.lstat())),
    "exists": (lambda p: p.exists()),
    "is_file": (lambda p: p.is_file()),
    "is_dir": (lambda p: p.is_dir()),
    "is_symlink": (lambda p: p.is_symlink()),
    "samefile_f": (lambda p: p.samefile(p.parent / "f")),
    "read_bytes": (lambda p: p.read_bytes()),
    "read_text": (lambda p: p.read_text(errors="replace")),
    "resolve": (lambda p: p.resolve()),
    "resolve_strict": (lambda p: p.resolve(strict=True)),
    "iterdir": (lambda p: list(p.iterdir())),
    "glob_star": (lambda p: list(p.glob("*"))),
    "glob_deep": (lambda p: sorted(p.glob("**/*"))),
    "glob_dirs": (lambda p: list(p.glob("*/"))),
    "glob_precise": (lambda p: list(p.glob("d/inner"))),
    "glob_parent": (lambda p: list(p.glob("d/../f"))),
    "rglob": (lambda p: sorted(p.rglob("in*"))),
    "rglob_all": (lambda p: sorted(p.rglob(""))),
}


async def ask(path, query):
    """The async form of QUERIES[query] on a corvane Path."""
    if query.startswith("stat") or query == "lstat":
        st = await (path.lstat() if query == "lstat" else
                    path.stat(follow_symlinks=query == "stat"))
        return tuple(st)
    if query in ("exists", "is_file", "is_dir", "is_symlink", "read_bytes"):
        return await getattr(path, query)()
    if query == "samefile_f":
        return await path.samefile(path.parent / "f")
    if query == "read_text":
        return await path.read_text(errors="replace")
    if query.startswith("resolve"):
        return await path.resolve(strict=query == "resolve_strict")
    if query == "iterdir":
        return [p async for p in path.iterdir()]
    pattern = {"glob_star": "*", "glob_deep": "**/*", "glob_dirs": "*/",
               "glob_precise": "d/inner", "glob_parent": "d/../f"}.get(query)
    if pattern is not None:
        got = [p async for p in path.glob(pattern)]
        return sorted(got) if query == "glob_deep" else got
    return sorted([p async for p in path.rglob("in*" if query == "rglob" else "")])


TARGETS = ["", "f", "d", "e", "ln", "dirlink", "dangle", "loop1", "missing", "f/x", "sp ace",
           BAD_NAME, "d/inner"]


@pytest.mark.parametrize("name", TARGETS, ids=repr)
@pytest.mark.parametrize("query", QUERIES)
def test_queries_match_pathlib(tmp_path, engine, arun, query, name):
    root = make_tree(tmp_path / "t")
    theirs, ours = both(root, root, name)
    expected = outcome(lambda: scrub_paths(QUERIES[query](theirs), root))

    async def call():
        return scrub_paths(await ask(ours, query), root)
    assert arun(aoutcome(call)) == expected


def test_bad_glob_patterns_match_pathlib(tmp_path, arun):
    for pattern in ["", "/abs", "a**b/c", "x/**y"]:
        expected = outcome(lambda: list(pathlib.Path(tmp_path).glob(pattern)))

        async def call(pattern=pattern):
            return [p async for p in Path(tmp_path).glob(pattern)]
        assert arun(aoutcome(call)) == expected, pattern


# name -> (pathlib call, corvane call)
CHANGES = {
    "mkdir": (lambda p: p.mkdir(), lambda p: p.mkdir()),
    "mkdir_parents": (lambda p: p.mkdir(parents=True), lambda p: p.mkdir(parents=True)),
    "mkdir_exist_ok": (lambda p: p.mkdir(parents=True, exist_ok=True),
                       lambda p: p.mkdir(parents=True, exist_ok=True)),
    "mkdir_0o711": (lambda p: p.mkdir(0o711), lambda p: p.mkdir(0o711)),
    "touch": (lambda p: p.touch(), lambda p: p.touch()),
    "touch_excl": (lambda p: p.touch(0o600, exist_ok=False),
                   lambda p: p.touch(0o600, exist_ok=False)),
    "unlink": (lambda p: p.unlink(), lambda p: p.unlink()),
    "unlink_missing_ok": (lambda p: p.unlink(missing_ok=True),
                          lambda p: p.unlink(missing_ok=True)),
    "rmdir": (lambda p: p.rmdir(), lambda p: p.rmdir()),
    "rename": (lambda p: p.rename(p.parent / "renamed"), lambda p: p.rename(p.parent / "renamed")),
    "replace_f": (lambda p: p.replace(p.parent / "f"), lambda p: p.replace(p.parent / "f")),
    "write_bytes": (lambda p: p.write_bytes(b"new"), lambda p: p.write_bytes(b"new")),
    "write_text": (lambda p: p.write_text("new\n"), lambda p: p.write_text("new\n")),
}
CHANGE_TARGETS = ["f", "d", "e", "missing", "missing/deeper/x", "ln", "dangle", "f/x",
                  "sp ace", "d/sub"]


@pytest.mark.parametrize("name", CHANGE_TARGETS, ids=repr)
@pytest.mark.parametrize("change", CHANGES)
def test_changes_match_pathlib(twins, engine, arun, change, name):
    a, b = twins
    theirs, ours = both(a, b, name)
    pathlib_call, corvane_call = CHANGES[change]
    expected = outcome(lambda: scrub_paths(pathlib_call(theirs), a), roots=[a])

    async def call():
        return scrub_paths(await corvane_call(ours), b)
    got = arun(aoutcome(call, roots=[b]))
    assert got == expected
    if change != "touch":  # times aside, the trees agree
        assert snapshot(b) == snapshot(a)


def test_touch_of_an_existing_file_sets_its_times_to_now(tmp_path, arun):
    p = tmp_path / "f"
    p.write_bytes(b"kept")
    os.utime(p, (1, 1))
    arun(Path(p).touch())
    assert os.stat(p).st_mtime > 1 and p.read_bytes() == b"kept"


@pytest.mark.skipif(sys.version_info >= (3, 13), reason="3.13 raises OSError for loops")
def test_resolve_of_a_loop_raises_runtime_error_like_pathlib(tmp_path, arun):
    make_tree(tmp_path / "t")
    loop = tmp_path / "t" / "loop1"
    for strict in (False, True):
        expected = outcome(lambda: pathlib.Path(loop).resolve(strict=strict))
        assert expected[1] is RuntimeError
        assert arun(aoutcome(lambda: Path(loop).resolve(strict=strict))) == expected


def test_samefile_takes_other_path_types(tmp_path, arun):
    (tmp_path / "f").write_bytes(b"")
    os.link(tmp_path / "f", tmp_path / "g")
    p = Path(tmp_path / "f")
    for other in (tmp_path / "g", str(tmp_path / "g"), Path(tmp_path / "g")):
        assert arun(p.samefile(other)) is True
    assert arun(p.samefile(tmp_path)) is False


def test_open_returns_what_corvane_open_returns(tmp_path, arun):
    corvane = pytest.importorskip("corvane")
    if not hasattr(corvane, "open"):
        pytest.skip("corvane.open is not part of this build")
    p = Path(tmp_path / "f")
    arun(p.write_text("hello"))

    async def run():
        async with p.open() as f:
            return await f.read()
    assert arun(run()) == "hello"
