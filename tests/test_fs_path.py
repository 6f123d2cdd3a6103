"""corvane.Path against pathlib.Path: the pure operations are pathlib's own;
every method that touches the disk gives pathlib's result or exception on
the same paths and leaves the same files behind."""
import os
import pathlib
import sys

import pytest
from fs_oracle import BAD_NAME, aoutcome, make_tree, outcome, snapshot

from corvane._path import Path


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


QUERIES.update({
    "readlink": (lambda p: p.readlink()),
    "owner": (lambda p: p.owner()),
    "group": (lambda p: p.group()),
    "is_mount": (lambda p: p.is_mount()),
    "is_fifo": (lambda p: p.is_fifo()),
    "is_socket": (lambda p: p.is_socket()),
    "is_block_device": (lambda p: p.is_block_device()),
    "is_char_device": (lambda p: p.is_char_device()),
})
SIMPLE_QUERIES = ("exists", "is_file", "is_dir", "is_symlink", "read_bytes", "readlink", "owner",
                  "group", "is_mount", "is_fifo", "is_socket", "is_block_device",
                  "is_char_device")


async def ask(path, query):
    """The async form of QUERIES[query] on a corvane Path."""
    if query.startswith("stat") or query == "lstat":
        st = await (path.lstat() if query == "lstat" else
                    path.stat(follow_symlinks=query == "stat"))
        return tuple(st)
    if query in SIMPLE_QUERIES:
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
CHANGES.update({
    "chmod": (lambda p: p.chmod(0o604), lambda p: p.chmod(0o604)),
    "chmod_nofollow": (lambda p: p.chmod(0o604, follow_symlinks=False),
                       lambda p: p.chmod(0o604, follow_symlinks=False)),
    "lchmod": (lambda p: p.lchmod(0o600), lambda p: p.lchmod(0o600)),
    "symlink_to": (lambda p: p.symlink_to("f"), lambda p: p.symlink_to("f")),
    "symlink_to_dir": (lambda p: p.symlink_to("d", True), lambda p: p.symlink_to("d", True)),
    "hardlink_to": (lambda p: p.hardlink_to(p.parent / "f"),
                    lambda p: p.hardlink_to(p.parent / "f")),
})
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


def test_special_files_match_pathlib(tmp_path, arun):
    import socket

    make_tree(tmp_path / "t")
    sock = socket.socket(socket.AF_UNIX)
    try:
        sock.bind(str(tmp_path / "sock"))
        os.symlink(tmp_path / "t" / "fifo", tmp_path / "fifolink")
        names = [tmp_path / "t" / "fifo", tmp_path / "sock", tmp_path / "fifolink",
                 pathlib.Path("/dev/null"), tmp_path / "t" / "f", tmp_path / "missing"]
        names += [pathlib.Path("/dev", n) for n in os.listdir("/dev")
                  if n.startswith(("loop", "sd", "vd", "nvme"))][:1]
        for name in names:
            for query in ("is_fifo", "is_socket", "is_block_device", "is_char_device",
                          "is_file", "exists"):
                expected = outcome(lambda: QUERIES[query](name))
                assert arun(aoutcome(lambda: ask(Path(name), query))) == expected, (name, query)
    finally:
        sock.close()


def test_home_and_expanduser_match_pathlib(monkeypatch):
    assert Path.home() == pathlib.Path.home() and type(Path.home()) is Path
    for text in ["~", "~/x", "x/~", "~root/y", "/abs"]:
        assert Path(text).expanduser() == pathlib.Path(text).expanduser()
    monkeypatch.setenv("HOME", "/elsewhere")
    assert Path("~/z").expanduser() == Path("/elsewhere/z")
    expected = outcome(lambda: pathlib.Path("~no_such_user_here/x").expanduser())
    assert outcome(lambda: Path("~no_such_user_here/x").expanduser()) == expected


def reference_walk(top, top_down=True, on_error=None, follow_symlinks=False):
    """pathlib.Path.walk of Python 3.12, where this Python has none."""
    if hasattr(pathlib.Path, "walk"):
        yield from pathlib.Path(top).walk(top_down, on_error, follow_symlinks)
        return
    paths = [pathlib.Path(top)]
    while paths:
        path = paths.pop()
        if isinstance(path, tuple):
            yield path
            continue
        try:
            scandir_it = os.scandir(path)
        except OSError as error:
            if on_error is not None:
                on_error(error)
            continue
        with scandir_it:
            dirnames, filenames = [], []
            for entry in scandir_it:
                try:
                    is_dir = entry.is_dir(follow_symlinks=follow_symlinks)
                except OSError:
                    is_dir = False
                (dirnames if is_dir else filenames).append(entry.name)
        if top_down:
            yield path, dirnames, filenames
        else:
            paths.append((path, dirnames, filenames))
        paths += [path / d for d in reversed(dirnames)]


@pytest.mark.parametrize("follow", [False, True])
@pytest.mark.parametrize("top_down", [True, False])
@pytest.mark.parametrize("top", ["", "d", "missing", "f", "dirlink"])
def test_walk_matches_pathlib(tmp_path, engine, arun, top, top_down, follow):
    root = make_tree(tmp_path / "t")
    (root / "d" / "sub" / "deeper").mkdir()
    start = root / top if top else root
    errors_ref, errors_co = [], []
    expected = [(scrub_paths(p, root), d, f) for p, d, f in
                reference_walk(start, top_down, errors_ref.append, follow)]

    async def walk():
        return [(scrub_paths(p, root), d, f) async for p, d, f in
                Path(start).walk(top_down, errors_co.append, follow)]
    assert arun(walk()) == expected
    assert [(type(e), e.filename) for e in errors_co] == [(type(e), e.filename)
                                                         for e in errors_ref]


def test_walk_prunes_in_place(tmp_path, arun):
    root = make_tree(tmp_path / "t")
    (root / "d" / "sub" / "deeper").mkdir()

    async def pruned():
        out = []
        async for p, dirnames, _ in Path(root).walk():
            out.append(p)
            if "sub" in dirnames:
                dirnames.remove("sub")
        return out
    got = arun(pruned())
    assert root / "d" in got and not any(p.name in ("sub", "deeper") for p in got)


def test_open_is_typed_and_opens_like_corvane_open(tmp_path, arun):
    p = Path(tmp_path / "f")

    async def run():
        async with p.open("wb") as f:
            await f.write(b"abc")
        async with p.open("rb", buffering=0) as raw:
            return type(raw).__name__, await raw.read()
    assert arun(run()) == ("AsyncFileIO", b"abc")
