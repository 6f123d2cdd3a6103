"""corvane.os and corvane.os.path against os and os.path: every function on
the same paths (existing, missing, through links, dangling and looping links,
wrong types of file, names with spaces and bytes that are not UTF-8), given as
str, bytes and os.PathLike, must give the same result or the same exception
with the same filenames, and calls that change files must leave the same
tree behind. Both engines, both loops."""
import os
import resource
import stat

import pytest
from fs_oracle import BAD_NAME, KINDS, aoutcome, join, make_tree, outcome, snapshot, stat_fields

import corvane.os as cos
import corvane.os.path as cpath


@pytest.fixture
def tree(tmp_path):
    return make_tree(tmp_path / "t")


@pytest.fixture
def twins(tmp_path):
    """Two identical trees: os changes the first, corvane the second."""
    return make_tree(tmp_path / "a"), make_tree(tmp_path / "b")


def unused_fd():
    # A number no descriptor can have: a closed one may be reused by the
    # loop before the call runs.
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0] + 7


def statvfs_fields(st):
    # The free counts move with whatever else the machine writes.
    return (st.f_bsize, st.f_frsize, st.f_blocks, st.f_files, st.f_flag, st.f_namemax, st.f_fsid)


def same(x):
    return x


# name -> (os call, corvane call, projection of the result)
READERS = {
    "stat": (os.stat, cos.stat, stat_fields),
    "stat_nofollow": (lambda p: os.stat(p, follow_symlinks=False),
                      lambda p: cos.stat(p, follow_symlinks=False), stat_fields),
    "lstat": (os.lstat, cos.lstat, stat_fields),
    "exists": (os.path.exists, cpath.exists, same),
    "isfile": (os.path.isfile, cpath.isfile, same),
    "isdir": (os.path.isdir, cpath.isdir, same),
    "islink": (os.path.islink, cpath.islink, same),
    "getsize": (os.path.getsize, cpath.getsize, same),
    "getmtime": (os.path.getmtime, cpath.getmtime, same),
    "getatime": (os.path.getatime, cpath.getatime, same),
    "getctime": (os.path.getctime, cpath.getctime, same),
    "samefile": (lambda p: os.path.samefile(p, p), lambda p: cpath.samefile(p, p), same),
    "readlink": (os.readlink, cos.readlink, same),
    "access_f": (lambda p: os.access(p, os.F_OK), lambda p: cos.access(p, os.F_OK), same),
    "access_rw": (lambda p: os.access(p, os.R_OK | os.W_OK),
                  lambda p: cos.access(p, os.R_OK | os.W_OK), same),
    "access_x_nofollow": (lambda p: os.access(p, os.X_OK, follow_symlinks=False),
                          lambda p: cos.access(p, os.X_OK, follow_symlinks=False), same),
    "listdir": (os.listdir, cos.listdir, same),
    "statvfs": (os.statvfs, cos.statvfs, statvfs_fields),
    "realpath": (os.path.realpath, cpath.realpath, same),
    "realpath_strict": (lambda p: os.path.realpath(p, strict=True),
                        lambda p: cpath.realpath(p, strict=True), same),
}

READERS.update({
    "lexists": (os.path.lexists, cpath.lexists, same),
    "ismount": (os.path.ismount, cpath.ismount, same),
    "abspath": (os.path.abspath, cpath.abspath, same),
})

TARGETS = ["", "f", "d", "e", "ln", "dirlink", "dangle", "loop1", "missing", "f/x", "d/", "f/",
           "missing/x", "sp ace", BAD_NAME, "fifo", "d/../f", "dirlink/inner"]


@pytest.mark.parametrize("name", TARGETS, ids=repr)
@pytest.mark.parametrize("func", READERS)
def test_readers_match_os(tree, engine, arun, func, name):
    os_call, co_call, project = READERS[func]
    for kind in KINDS:
        path = join(tree, name, kind)
        expected = outcome(lambda: project(os_call(path)))

        async def call():
            return project(await co_call(path))
        assert arun(aoutcome(call)) == expected, (kind, path)


# Calls that change the tree: name -> (os call, corvane call); cases below.
def _two(f):
    return lambda a, b: f(a, b)


MUTATIONS = {
    "remove": (os.remove, cos.remove, ["f", "d", "missing", "ln", "f/x", "dangle", BAD_NAME, "fifo"]),
    "unlink": (os.unlink, cos.unlink, ["sp ace", "e", "d/inner", "loop1"]),
    "rmdir": (os.rmdir, cos.rmdir, ["e", "d", "f", "missing", "dirlink", "e/", "d/sub"]),
    "mkdir": (os.mkdir, cos.mkdir, ["new", "f", "missing/new", "d", "f/x", "new/", "dangle"]),
    "mkdir_0o700": (lambda p: os.mkdir(p, 0o700), lambda p: cos.mkdir(p, 0o700), ["new"]),
    "makedirs": (os.makedirs, cos.makedirs,
                 ["a/b/c", "d", "d/sub", "f/x", "n/", "a/./b", "d/new/deeper", "dangle/x"]),
    "makedirs_exist_ok": (lambda p: os.makedirs(p, 0o750, exist_ok=True),
                          lambda p: cos.makedirs(p, 0o750, exist_ok=True),
                          ["a/b/c", "d", "d/sub", "f", "ln", "dirlink"]),
    "rename": (os.rename, cos.rename,
               [("f", "g"), ("missing", "g"), ("d", "f"), ("f", "d"), ("e", "d"), ("d", "e"),
                ("ln", "g"), ("f", "missing/g"), (BAD_NAME, "g"), ("sp ace", BAD_NAME),
                ("d", "d/sub/x")]),
    "replace": (os.replace, cos.replace, [("f", "sp ace"), ("e", "f"), ("dangle", "ln")]),
    "link": (os.link, cos.link, [("f", "g"), ("missing", "g"), ("f", "ln"), ("d", "g"),
                                 ("ln", "g"), ("dangle", "g")]),
    "link_nofollow": (lambda a, b: os.link(a, b, follow_symlinks=False),
                      lambda a, b: cos.link(a, b, follow_symlinks=False),
                      [("ln", "g"), ("dangle", "g")]),
    "symlink": (os.symlink, cos.symlink, [("target", "g"), ("f", "ln"), ("x", "missing/g"),
                                         (BAD_NAME, "g")]),
}
MUTATIONS.update({
    "chmod": (lambda p: os.chmod(p, 0o640), lambda p: cos.chmod(p, 0o640),
              ["f", "d", "ln", "dangle", "missing", "f/x", BAD_NAME, "fifo", "loop1"]),
    "chmod_nofollow": (lambda p: os.chmod(p, 0o600, follow_symlinks=False),
                       lambda p: cos.chmod(p, 0o600, follow_symlinks=False),
                       ["f", "ln", "dangle", "missing"]),
    "truncate": (lambda p: os.truncate(p, 3), lambda p: cos.truncate(p, 3),
                 ["f", "d", "ln", "missing", "dangle", BAD_NAME, "f/x"]),
    "truncate_grow": (lambda p: os.truncate(p, 200), lambda p: cos.truncate(p, 200), ["f"]),
    "renames": (os.renames, cos.renames,
                [("d/inner", "n/m/x"), ("e", "n/e"), ("missing", "n/x"), ("f", "d/sub/g"),
                 ("d/sub", "q/r"), ("f", "f/x")]),
    "removedirs": (os.removedirs, cos.removedirs, ["d/sub", "e", "e/", "missing", "f", "d"]),
})
MUTATION_CASES = [(func, case) for func, (_, _, cases) in MUTATIONS.items() for case in cases]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("func,case", MUTATION_CASES, ids=[f"{f}-{c!r}" for f, c in MUTATION_CASES])
def test_changes_match_os(twins, engine, arun, func, case, kind):
    os_call, co_call, _ = MUTATIONS[func]
    a, b = twins
    names = case if isinstance(case, tuple) else (case,)
    if func == "symlink":  # the link's target is kept as written, not joined
        args_a = (KINDS[kind](os.fsencode(names[0])), join(a, names[1], kind))
        args_b = (KINDS[kind](os.fsencode(names[0])), join(b, names[1], kind))
    else:
        args_a = tuple(join(a, n, kind) for n in names)
        args_b = tuple(join(b, n, kind) for n in names)
    expected = outcome(lambda: os_call(*args_a), roots=[a])
    got = arun(aoutcome(lambda: co_call(*args_b), roots=[b]))
    assert got == expected
    assert snapshot(b) == snapshot(a)


@pytest.mark.parametrize("kind", ["str", "bytes"])
def test_listdir_names_have_the_type_of_the_path(tree, arun, kind):
    names = arun(cos.listdir(join(tree, "", kind)))
    assert names == os.listdir(join(tree, "", kind))
    assert {type(n) for n in names} == {str if kind == "str" else bytes}


def test_listdir_of_the_current_directory(tree, arun, monkeypatch):
    monkeypatch.chdir(tree)
    assert arun(cos.listdir()) == os.listdir()
    assert arun(cos.listdir(None)) == os.listdir(None)


def test_descriptor_forms_match_os(tree, arun):
    """stat, statvfs and listdir of an open descriptor, as os takes them; the
    listing leaves the descriptor at the start of the directory."""
    fd = os.open(tree, os.O_RDONLY | os.O_DIRECTORY)
    try:
        assert stat_fields(arun(cos.stat(fd))) == stat_fields(os.stat(fd))
        assert statvfs_fields(arun(cos.statvfs(fd))) == statvfs_fields(os.statvfs(fd))
        assert arun(cos.listdir(fd)) == os.listdir(fd)
        assert arun(cos.listdir(fd)) == os.listdir(fd)  # from the start again
        assert os.lseek(fd, 0, os.SEEK_CUR) == 0
    finally:
        os.close(fd)
    file_fd = unused_fd()  # EBADF, named by the number
    assert arun(aoutcome(lambda: cos.stat(file_fd))) == outcome(lambda: os.stat(file_fd))
    assert arun(aoutcome(lambda: cos.listdir(file_fd))) == outcome(lambda: os.listdir(file_fd))
    assert arun(aoutcome(lambda: cos.statvfs(file_fd))) == outcome(lambda: os.statvfs(file_fd))


def test_listdir_of_a_file_descriptor_names_it(tree, arun):
    fd = os.open(tree / "f", os.O_RDONLY)
    try:
        expected = outcome(lambda: os.listdir(fd))
        assert expected[1] is NotADirectoryError
        assert arun(aoutcome(lambda: cos.listdir(fd))) == expected
    finally:
        os.close(fd)


def shape(st):
    # What twin files have in common (not their inodes or times).
    return (st.st_mode, st.st_size, st.st_nlink)


def test_dir_fd_forms_match_os(twins, arun):
    a, b = twins
    fds = [os.open(r, os.O_RDONLY | os.O_DIRECTORY) for r in (a, b)]
    try:
        fa, fb = fds
        pairs = [
            (lambda: shape(os.stat("f", dir_fd=fa)), lambda: cos.stat("f", dir_fd=fb)),
            (lambda: shape(os.stat("ln", dir_fd=fa, follow_symlinks=False)),
             lambda: cos.stat("ln", dir_fd=fb, follow_symlinks=False)),
            (lambda: shape(os.lstat("dangle", dir_fd=fa)),
             lambda: cos.lstat("dangle", dir_fd=fb)),
            (lambda: os.readlink("ln", dir_fd=fa), lambda: cos.readlink("ln", dir_fd=fb)),
            (lambda: os.access("f", os.R_OK, dir_fd=fa), lambda: cos.access("f", os.R_OK, dir_fd=fb)),
            (lambda: os.mkdir("m", dir_fd=fa), lambda: cos.mkdir("m", dir_fd=fb)),
            (lambda: os.rmdir("e", dir_fd=fa), lambda: cos.rmdir("e", dir_fd=fb)),
            (lambda: os.unlink("sp ace", dir_fd=fa), lambda: cos.unlink("sp ace", dir_fd=fb)),
            (lambda: os.rename("f", "g", src_dir_fd=fa, dst_dir_fd=fa),
             lambda: cos.rename("f", "g", src_dir_fd=fb, dst_dir_fd=fb)),
            (lambda: os.link("g", "h", src_dir_fd=fa, dst_dir_fd=fa),
             lambda: cos.link("g", "h", src_dir_fd=fb, dst_dir_fd=fb)),
            (lambda: os.symlink("h", "k", dir_fd=fa), lambda: cos.symlink("h", "k", dir_fd=fb)),
            (lambda: os.unlink("missing", dir_fd=fa), lambda: cos.unlink("missing", dir_fd=fb)),
        ]

        async def run_all():
            got = []
            for _, co in pairs:
                async def call(co=co):
                    r = await co()
                    return shape(r) if isinstance(r, os.stat_result) else r
                got.append(await aoutcome(call))
            return got

        # Each os call before its twin, in order, as the tree evolves alike.
        expected = [outcome(o) for o, _ in pairs]
        assert arun(run_all()) == expected
        assert snapshot(b) == snapshot(a)
    finally:
        for fd in fds:
            os.close(fd)


@pytest.mark.parametrize("offset", [None, 0, 5, 10_000])
def test_sendfile_matches_os(tmp_path, engine, arun, offset):
    data = bytes(range(256)) * 40
    src = tmp_path / "src"
    src.write_bytes(data)
    results = []
    for side in ("os", "corvane"):
        in_fd = os.open(src, os.O_RDONLY)
        out_fd = os.open(tmp_path / side, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
        try:
            os.lseek(in_fd, 3, os.SEEK_SET)
            if side == "os":
                sent = os.sendfile(out_fd, in_fd, offset, 4000)
            else:
                sent = arun(cos.sendfile(out_fd, in_fd, offset, 4000))
            results.append((sent, os.lseek(in_fd, 0, os.SEEK_CUR)))
        finally:
            os.close(in_fd)
            os.close(out_fd)
    assert results[0] == results[1]
    assert (tmp_path / "os").read_bytes() == (tmp_path / "corvane").read_bytes()


def test_sendfile_errors_match_os(tmp_path, arun):
    fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    closed = unused_fd()
    try:
        for args in [(closed, fd, 0, 10), (1, closed, None, 10), (fd, fd, 0, 10)]:
            assert arun(aoutcome(lambda: cos.sendfile(*args))) == outcome(lambda: os.sendfile(*args))
    finally:
        os.close(fd)


def test_os_path_is_a_submodule():
    import importlib

    assert cos.path is cpath
    assert importlib.import_module("corvane.os.path") is cpath


def test_new_directories_follow_the_umask(tmp_path, arun):
    old = os.umask(0o027)
    try:
        arun(cos.mkdir(tmp_path / "m"))
        arun(cos.makedirs(tmp_path / "x" / "y", 0o777))
    finally:
        os.umask(old)
    for p in (tmp_path / "m", tmp_path / "x", tmp_path / "x" / "y"):
        assert stat.S_IMODE(os.stat(p).st_mode) == 0o750


# --- owners and times: what the tree snapshot leaves out -------------------

UID, GID = (4321, 8765) if os.geteuid() == 0 else (os.getuid(), os.getgid())

# name -> (os call, corvane call, targets)
ATTRIBUTES = {
    "utime": (lambda p: os.utime(p, (1.5, 2.25)), lambda p: cos.utime(p, (1.5, 2.25))),
    "utime_ints": (lambda p: os.utime(p, (10, -7)), lambda p: cos.utime(p, (10, -7))),
    "utime_negative_float": (lambda p: os.utime(p, (-1.2, 1e9 + 0.5)),
                             lambda p: cos.utime(p, (-1.2, 1e9 + 0.5))),
    "utime_ns": (lambda p: os.utime(p, ns=(10**18 + 7, -5)),
                 lambda p: cos.utime(p, ns=(10**18 + 7, -5))),
    "utime_nofollow": (lambda p: os.utime(p, (3, 4), follow_symlinks=False),
                       lambda p: cos.utime(p, (3, 4), follow_symlinks=False)),
    "chown": (lambda p: os.chown(p, UID, GID), lambda p: cos.chown(p, UID, GID)),
    "chown_keep_uid": (lambda p: os.chown(p, -1, GID), lambda p: cos.chown(p, -1, GID)),
    "chown_nofollow": (lambda p: os.chown(p, UID, GID, follow_symlinks=False),
                       lambda p: cos.chown(p, UID, GID, follow_symlinks=False)),
    "lchown": (lambda p: os.lchown(p, UID, GID), lambda p: cos.lchown(p, UID, GID)),
}
ATTRIBUTE_TARGETS = ["f", "d", "ln", "dangle", "missing", "f/x", BAD_NAME, "loop1"]


def owner_or_times(path, func):
    """The owner, or the times, of `path` (or of what it points to)."""
    follow = not (func.endswith("nofollow") or func == "lchown")
    try:
        st = os.stat(path) if follow else os.lstat(path)
    except OSError as e:
        return type(e)
    return (st.st_atime_ns, st.st_mtime_ns) if func.startswith("utime") else (st.st_uid,
                                                                              st.st_gid)


@pytest.mark.parametrize("name", ATTRIBUTE_TARGETS, ids=repr)
@pytest.mark.parametrize("func", ATTRIBUTES)
def test_owner_and_time_changes_match_os(twins, engine, arun, func, name):
    os_call, co_call = ATTRIBUTES[func]
    a, b = twins
    for kind in KINDS:
        expected = outcome(lambda: os_call(join(a, name, kind)), roots=[a])
        got = arun(aoutcome(lambda: co_call(join(b, name, kind)), roots=[b]))
        assert got == expected, kind
        if expected[0] == "returns":  # the times set are the call's, equal on both sides
            assert owner_or_times(join(b, name, "bytes"), func) == owner_or_times(
                join(a, name, "bytes"), func)


def test_utime_now_and_descriptor_forms(tmp_path, arun):
    f = tmp_path / "f"
    f.write_bytes(b"12345")
    os.utime(f, (1, 1))
    arun(cos.utime(f))
    assert os.stat(f).st_mtime > 1
    fd = os.open(f, os.O_RDWR)
    try:
        arun(cos.truncate(fd, 2))
        arun(cos.utime(fd, ns=(5, 6)))
        arun(cos.chmod(fd, 0o604))
        arun(cos.chown(fd, -1, -1))
        st = os.stat(f)
        assert (st.st_atime_ns, st.st_mtime_ns, st.st_size, stat.S_IMODE(st.st_mode)) == (
            5, 6, 2, 0o604)
    finally:
        os.close(fd)
    bad = unused_fd()
    for os_call, co_call in [(lambda: os.utime(bad), lambda: cos.utime(bad)),
                             (lambda: os.truncate(bad, 0), lambda: cos.truncate(bad, 0)),
                             (lambda: os.chmod(bad, 0o600), lambda: cos.chmod(bad, 0o600)),
                             (lambda: os.chown(bad, -1, -1), lambda: cos.chown(bad, -1, -1))]:
        assert arun(aoutcome(co_call)) == outcome(os_call)


# Argument checks of the attribute calls: (os call, corvane call) per value.
ATTRIBUTE_ARGS = [
    ("utime", (1, 2), {"ns": (1, 2)}), ("utime", 5, {}), ("utime", None, {"ns": 5}),
    ("utime", (float("nan"), 1), {}), ("utime", (1e30, 1), {}), ("utime", (1, "a"), {}),
    ("utime", [1, 2], {}), ("utime", (1, 2, 3), {}), ("utime", None, {"ns": (1.5, 2)}),
    ("utime", None, {"ns": (10**30, 2)}), ("utime", (2**63, 0), {}),
    ("chown", (1.5, 0), {}), ("chown", (0, "a"), {}), ("chown", (-2, 0), {}),
    ("chown", (2**32, 0), {}), ("chown", (2**63, 0), {}), ("chown", (0, -(2**64)), {}),
    ("chmod", 1.5, {}), ("chmod", 2**40, {}), ("chmod", 0o600, {"dir_fd": 1.5}),
    ("truncate", -1, {}), ("truncate", 2**70, {}), ("truncate", 1.5, {}),
]


def _attribute_call(module, func, value, kwargs, path):
    if func == "chown":
        return getattr(module, func)(path, *value, **kwargs)
    return getattr(module, func)(path, value, **kwargs)


@pytest.mark.parametrize("func,value,kwargs", ATTRIBUTE_ARGS, ids=repr)
def test_attribute_arguments_are_checked_like_os(tmp_path, arun, func, value, kwargs):
    f = tmp_path / "f"
    f.write_bytes(b"x")
    expected = outcome(lambda: _attribute_call(os, func, value, kwargs, str(f)), [tmp_path])
    got = arun(aoutcome(lambda: _attribute_call(cos, func, value, kwargs, str(f)), [tmp_path]))
    assert got == expected


@pytest.mark.parametrize("kwargs", [{"dir_fd": 3}, {"follow_symlinks": False}], ids=repr)
@pytest.mark.parametrize("func", ["utime", "chown", "chmod"])
def test_descriptor_with_dir_fd_or_nofollow_like_os(tmp_path, arun, func, kwargs):
    fd = os.open(tmp_path, os.O_RDONLY)
    try:
        args = {"utime": (), "chown": (-1, -1), "chmod": (0o755,)}[func]
        expected = outcome(lambda: getattr(os, func)(fd, *args, **kwargs))
        assert arun(aoutcome(lambda: getattr(cos, func)(fd, *args, **kwargs))) == expected
    finally:
        os.close(fd)


def test_sameopenfile_and_getcwd_match_os(tree, arun, monkeypatch):
    monkeypatch.chdir(tree)
    fds = [os.open(tree / "f", os.O_RDONLY), os.open(tree / "ln", os.O_RDONLY),
           os.open(tree / "d", os.O_RDONLY)]
    try:
        for x in fds + [unused_fd()]:
            for y in fds:
                assert arun(aoutcome(lambda: cpath.sameopenfile(x, y))) == outcome(
                    lambda: os.path.sameopenfile(x, y))
    finally:
        for fd in fds:
            os.close(fd)
    assert arun(cos.getcwd()) == os.getcwd()
    assert arun(cos.getcwdb()) == os.getcwdb()


# --- walk --------------------------------------------------------------------

async def _collect_walk(top, **kwargs):
    return [step async for step in cos.walk(top, **kwargs)]


@pytest.mark.parametrize("followlinks", [False, True])
@pytest.mark.parametrize("topdown", [True, False])
@pytest.mark.parametrize("kind", KINDS)
def test_walk_matches_os(tree, engine, arun, kind, topdown, followlinks):
    # A link loop to a directory would make followlinks walk forever on both
    # sides: the shared tree's loops are links to links, never entered.
    top = join(tree, "", kind)
    seen_os, seen_co = [], []
    expected = list(os.walk(top, topdown, seen_os.append, followlinks))
    got = arun(_collect_walk(top, topdown=topdown, onerror=seen_co.append,
                             followlinks=followlinks))
    assert got == expected
    assert [describe(e) for e in seen_co] == [describe(e) for e in seen_os]


def describe(e):
    return type(e), e.args, e.filename


@pytest.mark.parametrize("top", ["missing", "f", "d", "dirlink", "dangle"])
def test_walk_of_odd_tops_matches_os(tree, arun, top):
    seen_os, seen_co = [], []
    path = os.path.join(tree, top)
    expected = list(os.walk(path, onerror=seen_os.append))
    assert arun(_collect_walk(path, onerror=seen_co.append)) == expected
    assert [describe(e) for e in seen_co] == [describe(e) for e in seen_os]
    assert arun(_collect_walk(path)) == list(os.walk(path))


def test_walk_prunes_dirnames_in_place(tree, arun):
    (tree / "d" / "sub" / "deep").mkdir()
    (tree / "e" / "x").mkdir()

    def prune_os():
        out = []
        for dirpath, dirnames, filenames in os.walk(tree):
            out.append((dirpath, list(dirnames), filenames))
            dirnames[:] = [d for d in dirnames if d != "sub"]
            dirnames.reverse()
        return out

    async def prune_co():
        out = []
        async for dirpath, dirnames, filenames in cos.walk(tree):
            out.append((dirpath, list(dirnames), filenames))
            dirnames[:] = [d for d in dirnames if d != "sub"]
            dirnames.reverse()
        return out
    expected = prune_os()
    assert not any(p.endswith("sub") for p, _, _ in expected)
    assert arun(prune_co()) == expected


def test_typed_file_system_runs(engine, arun, tmp_path):
    # The typed listing, link and Path.open calls `make typecheck` checks
    # also run and give what their annotations say.
    import typing_usage
    arun(typing_usage.file_system(str(tmp_path)))


def test_os_path_is_a_module_and_the_package_namespace_is_its_own():
    import importlib

    import corvane
    import corvane.ospath

    assert importlib.import_module("corvane.os.path") is corvane.ospath is corvane.os.path
    leaked = {"Any", "Literal", "overload", "annotations", "start_open", "FileArg"}
    assert not leaked & set(dir(corvane))
    assert set(corvane.__all__) <= set(dir(corvane))
