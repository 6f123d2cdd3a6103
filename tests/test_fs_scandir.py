"""corvane.os.scandir and listdir against os.scandir and os.listdir: the same
entries in the same order with the same name, path, inode and type answers;
stat() and the is_*() tests answer from the listing and call the system only
where os.DirEntry does; random trees walked both ways agree; a 100k-entry
directory is read in batches while the loop keeps running other tasks."""
import asyncio
import os
import pathlib
import tempfile

import pytest
from fs_oracle import BAD_NAME, KINDS, aoutcome, join, make_tree, outcome, stat_fields
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _corvane
import corvane.os as cos


@pytest.fixture
def tree(tmp_path):
    return make_tree(tmp_path / "t")


async def entry_facts(entry):
    """Everything an entry answers, with a follow/no-follow pair for each test."""
    facts = [entry.name, entry.path, entry.inode(), repr(entry), os.fspath(entry)]
    for follow in (True, False):
        facts.append(await aoutcome(lambda: entry.is_dir(follow_symlinks=follow)))
        facts.append(await aoutcome(lambda: entry.is_file(follow_symlinks=follow)))

        async def st(follow=follow):
            return stat_fields(await entry.stat(follow_symlinks=follow))
        facts.append(await aoutcome(st))
    facts.append(await entry.is_symlink())
    return facts


def os_entry_facts(entry):
    facts = [entry.name, entry.path, entry.inode(), repr(entry), os.fspath(entry)]
    for follow in (True, False):
        facts.append(outcome(lambda: entry.is_dir(follow_symlinks=follow)))
        facts.append(outcome(lambda: entry.is_file(follow_symlinks=follow)))
        facts.append(outcome(lambda: stat_fields(entry.stat(follow_symlinks=follow))))
    facts.append(entry.is_symlink())
    return facts


@pytest.mark.parametrize("kind", KINDS)
def test_entries_match_os(tree, engine, arun, kind):
    path = join(tree, "", kind)
    with os.scandir(path) as it:
        expected = [os_entry_facts(e) for e in it]

    async def listing():
        async with cos.scandir(path) as it:
            return [await entry_facts(e) async for e in it]
    assert arun(listing()) == expected


def test_entries_of_a_descriptor_and_of_the_current_directory(tree, arun, monkeypatch):
    fd = os.open(tree, os.O_RDONLY | os.O_DIRECTORY)
    try:
        with os.scandir(fd) as it:
            expected = [os_entry_facts(e) for e in it]

        async def listing(arg):
            return [await entry_facts(e) async for e in cos.scandir(arg)]
        assert arun(listing(fd)) == expected
        assert os.lseek(fd, 0, os.SEEK_CUR) == 0
    finally:
        os.close(fd)
    monkeypatch.chdir(tree)
    with os.scandir() as it:
        expected = [os_entry_facts(e) for e in it]
    assert arun(listing(None)) == expected
    assert arun(listing(".")) == expected


def test_entry_stat_is_cached_and_forgets_nothing(tree, arun):
    """Once an entry has its status it does not ask again: removing the file
    afterwards changes nothing, as with os.DirEntry."""
    async def run():
        async for e in cos.scandir(tree):
            if e.name == "f":
                first = await e.stat()
                os.unlink(e.path)
                return first is await e.stat(), await e.is_file()
    assert arun(run()) == (True, True)


def test_an_entry_gone_before_its_stat(tree, arun):
    """is_dir() of a link whose target vanished is False; stat() raises what
    os.DirEntry raises."""
    os_entry = next(e for e in os.scandir(tree) if e.name == "dirlink")
    os.rename(tree / "d", tree / "d2")
    expected = (os_entry.is_dir(), outcome(os_entry.stat))

    async def run():
        async for e in cos.scandir(tree):
            if e.name == "dirlink":
                return await e.is_dir(), await aoutcome(e.stat)
    assert arun(run()) == expected


@pytest.mark.parametrize("path,error", [
    ("missing", FileNotFoundError), ("f", NotADirectoryError), ("loop1", OSError)])
def test_open_errors_match_os(tree, engine, arun, path, error):
    expected = outcome(lambda: os.scandir(tree / path))
    assert expected[1] is error or issubclass(expected[1], error)

    async def first():
        async for e in cos.scandir(tree / path):
            return e
    assert arun(aoutcome(first)) == expected
    assert arun(aoutcome(lambda: cos.listdir(tree / path))) == outcome(
        lambda: os.listdir(tree / path))


def test_scandir_checks_arguments_at_once_and_opens_when_iterated(tree, arun):
    with pytest.raises(TypeError, match="scandir: path should be string, bytes, os.PathLike, "
                                        "integer or None, not float"):
        cos.scandir(1.5)
    it = cos.scandir(tree / "missing")  # no error yet: nothing opened

    async def first():
        async for e in it:
            return e
    with pytest.raises(FileNotFoundError):
        arun(first())


def test_awaiting_scandir_says_how_to_use_it(tree, arun):
    async def misuse():
        await cos.scandir(tree)
    with pytest.raises(TypeError, match="async for entry in corvane.os.scandir"):
        arun(misuse())


def test_close_ends_the_iteration_and_the_directory(tree, arun):
    before = len(os.listdir("/proc/self/fd"))

    async def run():
        it = cos.scandir(tree)
        first = await it.__anext__()
        it.close()
        rest = [e async for e in it]
        return first, rest
    first, rest = arun(run())
    assert first.name in os.listdir(tree) and rest == []
    assert len(os.listdir("/proc/self/fd")) == before


def test_one_batch_read_at_a_time(tmp_path, arun):
    for i in range(600):
        (tmp_path / f"n{i}").touch()

    async def run():
        stream, batch, done = await _corvane.fs_scandir(os.fsencode(tmp_path), True, True, None)
        assert len(batch) == 512 and not done
        pending = stream.next()
        with pytest.raises(RuntimeError, match="a directory read is already in flight"):
            stream.next()
        rest, done = await pending
        assert done and len(rest) == 88
        assert await stream.next() == ([], True)
        stream.close()
        return sorted(batch + rest)
    assert arun(run()) == sorted(os.listdir(tmp_path))


def test_closing_with_a_read_in_flight(tmp_path, arun):
    """The descriptor stays open for the read in flight and closes after it."""
    for i in range(1200):
        (tmp_path / f"n{i}").touch()
    before = len(os.listdir("/proc/self/fd"))

    async def run():
        stream, _, _ = await _corvane.fs_scandir(os.fsencode(tmp_path), True, True, None)
        pending = stream.next()
        stream.close()
        assert stream.closed
        batch, _ = await pending
        return len(batch), await stream.next()
    assert arun(run()) == (512, ([], True))
    assert len(os.listdir("/proc/self/fd")) == before


# --- a huge directory ----------------------------------------------------------

HUGE = 100_000


@pytest.fixture(scope="module")
def huge_dir(tmp_path_factory):
    path = tmp_path_factory.mktemp("huge")
    base = os.fsencode(path)
    flags = os.O_CREAT | os.O_WRONLY
    for i in range(HUGE):
        os.close(os.open(base + b"/%06d" % i, flags, 0o644))
    return path


async def ticking_while(coro):
    """Runs `coro` while a task counts the loop's turns; (result, turns)."""
    turns = 0
    stop = False

    async def ticker():
        nonlocal turns
        while not stop:
            await asyncio.sleep(0)
            turns += 1

    t = asyncio.ensure_future(ticker())
    await asyncio.sleep(0)
    try:
        result = await coro
    finally:
        stop = True
        await t
    return result, turns


@pytest.mark.parametrize("how", ["listdir", "scandir", "iterdir"])
def test_a_huge_directory_is_read_in_batches(huge_dir, engine, arun, how):
    async def listing():
        if how == "listdir":
            return await cos.listdir(huge_dir)
        if how == "scandir":
            return [e.name async for e in cos.scandir(huge_dir)]
        from corvane._path import Path
        return [p.name async for p in Path(huge_dir).iterdir()]

    names, turns = arun(ticking_while(listing()), timeout=120)
    assert names == os.listdir(huge_dir)
    # One loop turn at least per batch of 512: the ticker ran between them.
    assert turns >= HUGE // 512


# --- random trees ------------------------------------------------------------

NAME = st.text(alphabet="ab .-_é", min_size=1, max_size=6).filter(
    lambda n: n not in (".", "..")).map(os.fsencode) | st.sampled_from([BAD_NAME, b"\xfe"])
TREE = st.recursive(
    st.one_of(st.binary(max_size=64), st.builds(lambda t: ("link", t), NAME)),
    lambda children: st.dictionaries(NAME, children, max_size=5),
    max_leaves=20)


def build(base, node):
    """Writes `node` under the existing directory `base` (bytes)."""
    for name, child in node.items():
        path = os.path.join(base, name)
        if isinstance(child, dict):
            os.mkdir(path)
            build(path, child)
        elif isinstance(child, tuple):
            os.symlink(child[1], path)
        else:
            with open(path, "wb") as f:
                f.write(child)


async def walk(top):
    """os.walk(top) (top-down, links to directories listed, not entered) on
    corvane's scandir."""
    dirs, files, links = [], [], set()
    async for e in cos.scandir(top):
        try:
            is_dir = await e.is_dir()
        except OSError:  # a link loop: os.walk lists it with the files
            is_dir = False
        (dirs if is_dir else files).append(e.name)
        if await e.is_symlink():
            links.add(e.name)
    out = [(top, dirs, files)]
    for d in dirs:
        if d not in links:
            out += await walk(os.path.join(top, d))
    return out


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(root=st.dictionaries(NAME, TREE, max_size=6), kind=st.sampled_from(["str", "bytes"]))
def test_random_trees_walk_like_os(loop_kind, root, kind):
    from conftest import run_with

    from corvane._path import Path

    with tempfile.TemporaryDirectory() as tmp:
        build(os.fsencode(tmp), root)
        top = KINDS[kind](tmp)

        async def both():
            listed = {}
            for dirpath, _, _ in os.walk(top):
                listed[dirpath] = await cos.listdir(dirpath)
            globbed = sorted([str(p) async for p in Path(os.fsdecode(tmp)).glob("**/*")])
            return await walk(top), listed, globbed
        walked, listed, globbed = run_with(loop_kind, both())
        assert walked == list(os.walk(top))
        assert listed == {d: os.listdir(d) for d, _, _ in os.walk(top)}
        assert globbed == sorted(str(p) for p in pathlib.Path(os.fsdecode(tmp)).glob("**/*"))

