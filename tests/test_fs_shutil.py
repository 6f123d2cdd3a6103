"""corvane.shutil against shutil: copies, copytree, rmtree and move on twin
trees (links, dangling and looping links, a FIFO, names that are not UTF-8)
must give the same result or raise the same exception (shutil.Error's list
included), call the same error handlers, and leave the same trees behind,
permission bits and modification times included. Both engines, both loops.

Then what only the concurrent implementation has to show: copies and
removals really overlap, the loop keeps running through a large copy, a
directory swapped for a link during rmtree is not followed, and a cancelled
tree operation leaves nothing open."""
import asyncio
import itertools
import os
import pathlib
import shutil
import stat
import sys
import time

import pytest
from fs_oracle import BAD_NAME, KINDS, aoutcome, join, make_tree, outcome, snapshot

import _corvane
import corvane.shutil as cs

# Every file, link and directory of a twin tree gets the same modification
# time on both sides, one of these; anything made or touched since shows as "new".
STAMP0 = 1_500_000_000_123_456_789
STAMP_STEP = 1_000_003


def stamp(root):
    """Distinct fixed times on everything under `root` (directories last,
    deepest first, so that stamping an entry does not move its directory's
    time afterwards). Access times are put ahead of the modification times
    so that a read leaves them alone."""
    base = os.fsencode(root)
    paths = [base]
    for dirpath, dirnames, filenames in os.walk(base):
        paths += [os.path.join(dirpath, name) for name in dirnames + filenames]
    names = sorted(os.path.relpath(p, base) for p in paths)
    for p in sorted(paths, key=lambda p: (os.path.isdir(p) and not os.path.islink(p),
                                          -p.count(b"/"), p)):
        mtime = STAMP0 + names.index(os.path.relpath(p, base)) * STAMP_STEP
        os.utime(p, ns=(mtime + 10**17, mtime), follow_symlinks=False)


def tree_state(root):
    """snapshot() plus each entry's modification time (a stamp, or "new")."""
    out = {}
    base = os.fsencode(root)
    state = snapshot(root)
    for rel, what in state.items():
        mtime = os.lstat(os.path.join(base, rel)).st_mtime_ns
        fixed = (mtime - STAMP0) % STAMP_STEP == 0 and STAMP0 <= mtime
        out[rel] = (what, mtime if fixed else "new")
    return out


def shutil_tree(root):
    """The shared tree with a few more levels and modes, stamped."""
    make_tree(root)
    os.chmod(root / "f", 0o604)
    os.chmod(root / "d" / "inner", 0o640)
    (root / "d" / "sub" / "deep").mkdir()
    (root / "d" / "sub" / "deep" / "leaf").write_bytes(b"leaf" * 100)
    (root / "d" / "sub" / "file").write_bytes(b"")
    os.symlink("../inner", root / "d" / "sub" / "up")
    os.chmod(root / "d" / "sub", 0o750)
    stamp(root)
    return root


@pytest.fixture
def twins(tmp_path):
    return shutil_tree(tmp_path / "a"), shutil_tree(tmp_path / "b")


def scrub(value, roots):
    """Outcome values with roots and DirEntry objects in comparable form."""
    if isinstance(value, (os.DirEntry, cs._cos.DirEntry)):
        value = value.path
    if isinstance(value, (list, tuple)):
        return type(value)(scrub(v, roots) for v in value)
    return value


# --- single-file operations ---------------------------------------------------

def _pair(sh, co, **kwargs):
    return (lambda a, b: sh(a, b, **kwargs), lambda a, b: co(a, b, **kwargs))


COPIES = {
    "copyfile": _pair(shutil.copyfile, cs.copyfile),
    "copyfile_nofollow": _pair(shutil.copyfile, cs.copyfile, follow_symlinks=False),
    "copy": _pair(shutil.copy, cs.copy),
    "copy_nofollow": _pair(shutil.copy, cs.copy, follow_symlinks=False),
    "copy2": _pair(shutil.copy2, cs.copy2),
    "copy2_nofollow": _pair(shutil.copy2, cs.copy2, follow_symlinks=False),
    "copymode": _pair(shutil.copymode, cs.copymode),
    "copymode_nofollow": _pair(shutil.copymode, cs.copymode, follow_symlinks=False),
    "copystat": _pair(shutil.copystat, cs.copystat),
    "copystat_nofollow": _pair(shutil.copystat, cs.copystat, follow_symlinks=False),
}
COPY_CASES = [("f", "g"), ("f", "d"), ("f", "e/"), ("f", "f"), ("ln", "g"), ("ln", "f"),
              ("dangle", "g"), ("missing", "g"), ("d", "g"), ("fifo", "g"), ("f", "fifo"),
              ("f", "missing/g"), ("f", "nodir/"), ("d/inner", "f"), ("f", "ln"),
              ("ln", "dirlink"), (BAD_NAME, "g"), ("f", BAD_NAME), ("d/sub/up", "e/x"),
              ("d", "e"), ("loop1", "g"), ("f", "dangle")]


@pytest.mark.parametrize("case", COPY_CASES, ids=repr)
@pytest.mark.parametrize("func", COPIES)
def test_copies_match_shutil(twins, engine, arun, func, case):
    sh_call, co_call = COPIES[func]
    a, b = twins
    for kind in KINDS:
        args_a = [join(a, n, kind) for n in case]
        args_b = [join(b, n, kind) for n in case]
        expected = outcome(lambda: sh_call(*args_a), roots=[a])
        got = arun(aoutcome(lambda: co_call(*args_b), roots=[b]))
        assert got == expected, kind
        assert tree_state(b) == tree_state(a), kind


def test_copystat_copies_extended_attributes(tmp_path, arun):
    src = tmp_path / "src"
    src.write_bytes(b"x")
    try:
        os.setxattr(src, "user.corvane", b"value")
    except OSError as e:
        pytest.skip(f"no user extended attributes here: {e}")
    for side, call in (("sh", shutil.copy2), ("co", None)):
        dst = tmp_path / side
        if call:
            call(src, dst)
        else:
            arun(cs.copy2(src, dst))
        assert os.getxattr(dst, "user.corvane") == b"value"
    dst = tmp_path / "plain"
    dst.write_bytes(b"y")
    arun(cs.copystat(src, dst))
    assert os.listxattr(dst) == os.listxattr(src)


def test_disk_usage_matches_shutil(tmp_path, arun):
    got = arun(cs.disk_usage(tmp_path))
    want = shutil.disk_usage(tmp_path)
    assert got.total == want.total and got._fields == want._fields
    assert arun(aoutcome(lambda: cs.disk_usage(tmp_path / "missing"))) == outcome(
        lambda: shutil.disk_usage(tmp_path / "missing"))


# --- copytree -------------------------------------------------------------------

def _recorder(module):
    """A copy function that records its calls and copies with `module`'s copy2."""
    calls = []

    def sync_copy(src, dst):
        calls.append((type(src).__name__ in ("DirEntry",), os.fsdecode(src), os.fsdecode(dst)))
        return shutil.copy2(src, dst)

    async def async_copy(src, dst):
        calls.append((type(src).__name__ in ("DirEntry",), os.fsdecode(src), os.fsdecode(dst)))
        return await cs.copy2(src, dst)
    return calls, (sync_copy if module is shutil else async_copy)


TREE_OPTIONS = {
    "default": {},
    "symlinks": {"symlinks": True},
    "ignore": {"symlinks": True, "ignore": shutil.ignore_patterns("f*", "sp*", "deep")},
    "ignore_dangling": {"ignore_dangling_symlinks": True},
    "copy": {"copy_function": "copy", "symlinks": True},
    "custom": {"copy_function": "custom", "symlinks": True},
    "dirs_exist_ok": {"dirs_exist_ok": True, "symlinks": True},
}
TREE_CASES = [("", "out"), ("d", "out/deeper"), ("dirlink", "out"), ("f", "out"),
              ("missing", "out"), ("d", "e"), ("d", "f"), ("d", "e/inside")]


@pytest.mark.parametrize("case", TREE_CASES, ids=repr)
@pytest.mark.parametrize("option", TREE_OPTIONS)
def test_copytree_matches_shutil(twins, engine, arun, option, case, monkeypatch):
    a, b = twins
    results = {}
    for module, root in ((shutil, a), (cs, b)):
        kwargs = dict(TREE_OPTIONS[option])
        calls = None
        if kwargs.get("copy_function") == "copy":
            kwargs["copy_function"] = module.copy
        elif kwargs.get("copy_function") == "custom":
            calls, kwargs["copy_function"] = _recorder(module)
        if option == "dirs_exist_ok" and case[0] and not (root / case[1]).is_file():
            # Something there already: a directory, a file to overwrite. (Not
            # inside the source: what a copy into itself sees depends on
            # the order it goes in.)
            os.makedirs(root / case[1] / "d", exist_ok=True)
            (root / case[1] / "f").write_bytes(b"old")
        # A dangling link's check is relative to the current directory.
        monkeypatch.chdir(root)
        src, dst = join(root, case[0], "str"), join(root, case[1], "str")
        if module is shutil:
            result = outcome(lambda: scrub(shutil.copytree(src, dst, **kwargs), [a]), roots=[a])
        else:
            result = arun(aoutcome(lambda: cs.copytree(src, dst, **kwargs), roots=[b]))
        if calls is not None:
            calls = sorted((e, s.replace(str(root), "<root>"), d.replace(str(root), "<root>"))
                           for e, s, d in calls)
        results[module] = (scrub(result, ()), calls)
    assert results[cs] == results[shutil]
    assert tree_state(b) == tree_state(a)


@pytest.mark.parametrize("kind", ["bytes", "pathlike"])
def test_copytree_takes_every_path_kind(twins, arun, kind):
    a, b = twins
    expected = outcome(lambda: shutil.copytree(join(a, "d", kind), join(a, "out", kind)),
                       roots=[a])
    got = arun(aoutcome(lambda: cs.copytree(join(b, "d", kind), join(b, "out", kind)),
                        roots=[b]))
    assert got == expected
    assert tree_state(b) == tree_state(a)


# --- rmtree ---------------------------------------------------------------------

def handler_record(calls, roots):
    def onerror(func, path, exc_info):
        exc = exc_info[1]
        calls.append((func, outcome(lambda: path, roots)[1],
                      outcome(lambda: (_ for _ in ()).throw(exc), roots)))
    return onerror


# (Not "fifo": shutil's rmtree of a FIFO hangs in its open before 3.12; see below.)
RMTREE_TARGETS = ["", "d", "e", "d/", "f", "missing", "dirlink", "dangle", "ln",
                  "d/sub/up", "loop1", BAD_NAME]


@pytest.mark.parametrize("mode", ["raise", "ignore_errors", "onerror"])
@pytest.mark.parametrize("name", RMTREE_TARGETS, ids=repr)
def test_rmtree_matches_shutil(tmp_path, engine, arun, name, mode):
    for kind in KINDS:
        (tmp_path / kind).mkdir()
        a = shutil_tree(tmp_path / kind / "a")
        b = shutil_tree(tmp_path / kind / "b")
        records = {}
        for module, root in ((shutil, a), (cs, b)):
            calls = []
            kwargs = {"ignore_errors": True} if mode == "ignore_errors" else (
                {"onerror": handler_record(calls, [root])} if mode == "onerror" else {})
            path = join(root, name, kind)
            if module is shutil:
                result = outcome(lambda: shutil.rmtree(path, **kwargs), roots=[root])
            else:
                result = arun(aoutcome(lambda: cs.rmtree(path, **kwargs), roots=[root]))
            records[module] = (result, calls)
        assert records[cs] == records[shutil], kind
        assert tree_state(b) == tree_state(a), kind


def test_rmtree_of_a_fifo_fails_like_a_regular_file(tmp_path, arun):
    """shutil before 3.12 opens the path without O_NONBLOCK and waits forever
    for a writer; rmtree here reports a FIFO as shutil reports a regular
    file (and as shutil does from 3.12 on): not a directory, twice."""
    os.mkfifo(tmp_path / "fifo")
    (tmp_path / "file").write_bytes(b"")
    want, got = [], []
    shutil.rmtree(tmp_path / "file", onerror=handler_record(want, [tmp_path]))
    arun(cs.rmtree(tmp_path / "fifo", onerror=handler_record(got, [tmp_path])))
    assert [(f, p[1].replace("fifo", "file"), o[1]) for f, p, o in got] == [
        (f, p[1], o[1]) for f, p, o in want]
    assert [f for f, _, _ in got] == [os.scandir, os.rmdir]
    assert stat.S_ISFIFO(os.lstat(tmp_path / "fifo").st_mode)


def test_rmtree_with_dir_fd_matches_shutil(twins, arun):
    a, b = twins
    fds = [os.open(r, os.O_RDONLY | os.O_DIRECTORY) for r in (a, b)]
    try:
        for name in ["d", "missing", "dirlink", "f"]:
            expected = outcome(lambda: shutil.rmtree(name, dir_fd=fds[0]))
            assert arun(aoutcome(lambda: cs.rmtree(name, dir_fd=fds[1]))) == expected
        assert tree_state(b) == tree_state(a)
    finally:
        for fd in fds:
            os.close(fd)


@pytest.mark.parametrize("value", [None, 1.5, b"a\0b", "a\0b", 3])
def test_rmtree_bad_paths_go_to_the_handler_like_shutil(tmp_path, arun, monkeypatch, value):
    monkeypatch.chdir(tmp_path)
    for mode in ("raise", "ignore_errors", "onerror"):
        got_calls, want_calls = [], []
        kw = {"ignore_errors": True} if mode == "ignore_errors" else {}
        want = outcome(lambda: shutil.rmtree(value, **kw, **(
            {"onerror": handler_record(want_calls, [])} if mode == "onerror" else {})))
        got = arun(aoutcome(lambda: cs.rmtree(value, **kw, **(
            {"onerror": handler_record(got_calls, [])} if mode == "onerror" else {}))))
        assert (got, got_calls) == (want, want_calls), mode


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="onexc exists from 3.12 on")
def test_rmtree_refuses_onexc_where_shutil_does(tmp_path, arun):
    expected = outcome(lambda: shutil.rmtree(tmp_path / "x", onexc=print))
    assert arun(aoutcome(lambda: cs.rmtree(tmp_path / "x", onexc=print))) == expected


def test_rmtree_unlinks_links_to_outside_directories(tmp_path, arun):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep").write_bytes(b"keep")
    for side in ("sh", "co"):
        root = tmp_path / side
        (root / "in" / "deeper").mkdir(parents=True)
        os.symlink(outside, root / "in" / "link")
        os.symlink(outside, root / "in" / "deeper" / "link")
        if side == "sh":
            shutil.rmtree(root)
        else:
            arun(cs.rmtree(root))
        assert not root.exists()
        assert (outside / "keep").read_bytes() == b"keep"


def test_rmtree_does_not_follow_a_directory_swapped_for_a_link(tmp_path, arun, monkeypatch):
    """The tree's listing sees a directory; before rmtree opens it, it is
    replaced by a link to a directory outside. The open descriptor's
    identity differs from the listing's lstat: the link is reported, never
    followed, and nothing outside is removed."""
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "precious").write_bytes(b"p")
    root = tmp_path / "root"
    (root / "victim").mkdir(parents=True)
    (root / "victim" / "file").write_bytes(b"v")
    original = _corvane.fs_rmtree_clear
    swapped = []

    def clear_then_swap(fd):
        fut = original(fd)
        if not swapped:  # the top level: its listing is done when this resolves
            def swap(_):
                os.rename(root / "victim", tmp_path / "moved")
                os.symlink(outside, root / "victim")
                swapped.append(True)
            fut.add_done_callback(swap)
        return fut
    monkeypatch.setattr(_corvane, "fs_rmtree_clear", clear_then_swap)
    calls = []
    arun(cs.rmtree(root, onerror=handler_record(calls, [tmp_path])))
    assert swapped
    assert [(func, path) for func, path, _ in calls] == [
        (os.path.islink, ("str", "<root>/root/victim")), (os.rmdir, ("path", "<root>/root"))]
    message = "Cannot call rmtree on a symbolic link"
    assert calls[0][2][:3] == ("raises", OSError, (("str", message),))
    assert (outside / "precious").read_bytes() == b"p"
    assert (tmp_path / "moved" / "file").read_bytes() == b"v"
    assert os.readlink(root / "victim") == str(outside)


# --- move -----------------------------------------------------------------------

MOVE_CASES = [("f", "g"), ("f", "d"), ("d", "e"), ("d", "d/sub"), ("ln", "g"), ("dangle", "g"),
              ("missing", "g"), ("d", "f"), ("f", "e/"), ("e", "d"), (BAD_NAME, "g"),
              ("dirlink", "e"), ("d/inner", "d")]


@pytest.mark.parametrize("case", MOVE_CASES, ids=repr)
def test_move_matches_shutil(twins, engine, arun, case):
    a, b = twins
    for kind in ("str", "pathlike"):
        expected = outcome(lambda: shutil.move(*(join(a, n, kind) for n in case)), roots=[a])
        got = arun(aoutcome(lambda: cs.move(*(join(b, n, kind) for n in case)), roots=[b]))
        assert got == expected, kind
        assert tree_state(b) == tree_state(a), kind


@pytest.mark.skipif(os.stat("/dev/shm").st_dev == os.stat("/tmp").st_dev
                    if os.path.isdir("/dev/shm") else True,
                    reason="needs a second file system at /dev/shm")
@pytest.mark.parametrize("name", ["f", "d", "ln", "dirlink"])
def test_move_across_file_systems_matches_shutil(twins, arun, name, tmp_path):
    a, b = twins
    far = pathlib.Path(os.environ.get("CORVANE_SECOND_FS", "/dev/shm")) / f"corvane-{os.getpid()}"
    try:
        (far / "a").mkdir(parents=True)
        (far / "b").mkdir()
        expected = outcome(lambda: shutil.move(str(a / name), str(far / "a")), roots=[a, far / "a"])
        got = arun(aoutcome(lambda: cs.move(str(b / name), str(far / "b")), roots=[b, far / "b"]))
        assert got == expected
        assert tree_state(b) == tree_state(a)
        assert tree_state(far / "b") == tree_state(far / "a")
    finally:
        shutil.rmtree(far, ignore_errors=True)


# --- many at once -----------------------------------------------------------------

def flat_tree(root, files, dirs=0):
    root.mkdir()
    for i in range(files):
        (root / f"f{i}").write_bytes(b"%d" % i)
    for i in range(dirs):
        (root / f"d{i}").mkdir()
        (root / f"d{i}" / "x").write_bytes(b"x")
    return root


def test_copytree_copies_files_at_once(tmp_path, arun):
    """Eight copies must all be started before any may finish: a copytree
    that waits for each copy before the next would never get there (and
    fail on the timeout)."""
    src = flat_tree(tmp_path / "src", 8)

    async def run():
        started = []
        all_in = asyncio.Event()

        async def held_copy(s, d):
            started.append(s)
            if len(started) == 8:
                all_in.set()
            await all_in.wait()
            return await cs.copy2(s, d)
        await cs.copytree(src, tmp_path / "dst", copy_function=held_copy)
        return len(started)
    assert arun(run(), timeout=20) == 8
    assert sorted(os.listdir(tmp_path / "dst")) == sorted(os.listdir(src))


def test_rmtree_clears_directories_at_once(tmp_path, arun, monkeypatch):
    """Four sibling directories' levels are all asked for before any is
    answered (the same argument as above, for removals)."""
    root = flat_tree(tmp_path / "root", 2, dirs=4)
    original = _corvane.fs_rmtree_clear
    held = []
    inner = []

    def held_clear(fd):
        fut = original(fd)
        inner.append(fut)
        if len(inner) == 1:
            return fut  # the top level
        outer = asyncio.get_running_loop().create_future()
        held.append((fut, outer))
        if len(held) == 4:
            for f, o in held:
                f.add_done_callback(lambda f, o=o: o.set_result(f.result()))
        return outer
    monkeypatch.setattr(_corvane, "fs_rmtree_clear", held_clear)
    arun(cs.rmtree(root), timeout=20)
    assert not root.exists() and len(held) == 4


@pytest.mark.parametrize("op", ["copytree", "rmtree"])
def test_a_cancelled_tree_operation_leaves_nothing_open(tmp_path, arun, monkeypatch, op):
    """Cancelled while a level's work is held in flight: every descriptor is
    closed once the work in flight is done, and nothing is left running."""
    root = flat_tree(tmp_path / "root", 3, dirs=3)
    name = "fs_rmtree_clear" if op == "rmtree" else "fs_copy_new_files"
    inner = []
    # Every native call the operation makes: siblings of the held level (an
    # open, a stat, a scandir) may still be in flight when the cancel lands.
    started = []

    def recorded(call):
        def wrapper(*args):
            fut = call(*args)
            started.append(fut)
            return fut
        return wrapper

    for attr in dir(_corvane):
        if attr.startswith("fs_") and attr != name:
            monkeypatch.setattr(_corvane, attr, recorded(getattr(_corvane, attr)))
    original = getattr(_corvane, name)

    def never(*args):
        inner.append(original(*args))
        if op == "rmtree" and len(inner) == 1:
            return inner[0]
        return asyncio.get_running_loop().create_future()  # never answered
    monkeypatch.setattr(_corvane, name, never)

    async def run():
        if op == "rmtree":
            task = asyncio.ensure_future(cs.rmtree(root))
        else:
            task = asyncio.ensure_future(cs.copytree(root, tmp_path / "dst"))
        while len(inner) < (2 if op == "rmtree" else 3):
            await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # The native work itself finishes, held level and siblings alike.
        await asyncio.gather(*inner, *started, return_exceptions=True)
    arun(run(), timeout=20)


def test_the_loop_runs_during_a_large_copytree_and_rmtree(tmp_path, arun):
    src = tmp_path / "src"
    for d in range(20):
        flat = src / f"d{d}"
        flat.mkdir(parents=True)
        for i in range(100):
            (flat / f"f{i}").write_bytes(b"x" * 100)

    async def run():
        ticks = []
        done = asyncio.Event()

        async def ticker():
            while not done.is_set():
                ticks.append(time.monotonic())
                await asyncio.sleep(0.001)
        t = asyncio.ensure_future(ticker())
        start = time.monotonic()
        await cs.copytree(src, tmp_path / "dst")
        await cs.rmtree(tmp_path / "dst")
        done.set()
        await t
        stamps = [start] + ticks
        return len(ticks), max(b - a for a, b in itertools.pairwise(stamps))
    count, longest_gap = arun(run(), timeout=120)
    assert count >= 2
    assert longest_gap < 1.0  # generous: each step of the loop is one entry's work
    assert not (tmp_path / "dst").exists()


# --- removals that fail -------------------------------------------------------------

FS_IOC_GETFLAGS, FS_IOC_SETFLAGS, FS_IMMUTABLE_FL = 0x80086601, 0x40086602, 0x10


def set_immutable(path, on):
    """chattr +i / -i: even root cannot unlink an immutable file, nor remove
    entries from an immutable directory."""
    import fcntl
    import struct

    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        flags = struct.unpack("l", fcntl.ioctl(fd, FS_IOC_GETFLAGS, struct.pack("l", 0)))[0]
        flags = flags | FS_IMMUTABLE_FL if on else flags & ~FS_IMMUTABLE_FL
        fcntl.ioctl(fd, FS_IOC_SETFLAGS, struct.pack("l", flags))
    finally:
        os.close(fd)


@pytest.fixture
def stuck_twins(tmp_path):
    """Twin trees where some removals fail: an immutable file, and an
    immutable directory with entries."""
    roots = []
    try:
        for side in ("a", "b"):
            root = tmp_path / side
            (root / "d" / "sub").mkdir(parents=True)
            for name in ("x", "y", "z"):
                (root / "d" / name).write_bytes(b"1")
                (root / "d" / "sub" / name).write_bytes(b"2")
            (root / "locked").mkdir()
            (root / "locked" / "in").write_bytes(b"3")
            (root / "top").write_bytes(b"4")
            try:
                set_immutable(root / "d" / "y", True)
                set_immutable(root / "locked", True)
            except OSError as e:
                pytest.skip(f"no immutable files here: {e}")
            roots.append(root)
        yield roots
    finally:
        for root in roots:
            for p in (root / "d" / "y", root / "locked"):
                if p.exists():
                    set_immutable(p, False)


@pytest.mark.parametrize("mode", ["onerror", "ignore_errors", "raise"])
def test_failed_removals_are_reported_like_shutil(stuck_twins, engine, arun, mode):
    a, b = stuck_twins
    records = {}
    for module, root in ((shutil, a), (cs, b)):
        calls = []
        kwargs = {"ignore_errors": True} if mode == "ignore_errors" else (
            {"onerror": handler_record(calls, [root])} if mode == "onerror" else {})
        if module is shutil:
            result = outcome(lambda: shutil.rmtree(root, **kwargs), roots=[root])
        else:
            result = arun(aoutcome(lambda: cs.rmtree(root, **kwargs), roots=[root]))
        records[module] = (result, sorted(calls, key=repr))
    assert records[cs] == records[shutil]
    if mode != "raise":
        # Raising stops shutil at once; here the level in hand is finished
        # first, so only the failure itself is the same.
        assert tree_state(b) == tree_state(a)
