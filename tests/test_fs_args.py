"""Arguments: every function refuses what its twin in os refuses, with the
same exception and message (wrong types, NUL bytes, unencodable names, bad
__fspath__ results, descriptors out of range, dir_fd where none is allowed),
and accepts what it accepts."""
import os
import pathlib
import tempfile
import warnings

import pytest
from fs_oracle import aoutcome, outcome
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import corvane._files as cf
import corvane.os as cos
import corvane.os.path as cpath


class FsPath:
    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        return self.value


class Raises:
    def __fspath__(self):
        raise ZeroDivisionError("from __fspath__")


class Index:
    def __index__(self):
        return 1 << 40


BIG_FD = 1 << 20  # above any descriptor limit: EBADF on both sides

ODD_VALUES = [None, 1.5, 2**70, -(2**70), BIG_FD, -1, True, [], object(), "a\0b", b"a\0b",
              "\ud800", "missing", b"missing", FsPath(3), FsPath(None), FsPath("missing"),
              FsPath(b"a\0"), Raises(), bytearray(b"missing"), memoryview(b"missing"),
              pathlib.PurePosixPath("missing"), Index(), ""]

# name -> (os call, corvane call) taking one argument under test
ONE_ARG = {
    "stat": (os.stat, cos.stat),
    "lstat": (os.lstat, cos.lstat),
    "stat_dir_fd": (lambda v: os.stat("missing", dir_fd=v),
                    lambda v: cos.stat("missing", dir_fd=v)),
    "stat_fd_dir_fd": (lambda v: os.stat(v, dir_fd=BIG_FD), lambda v: cos.stat(v, dir_fd=BIG_FD)),
    "stat_fd_nofollow": (lambda v: os.stat(v, follow_symlinks=False),
                         lambda v: cos.stat(v, follow_symlinks=False)),
    "remove": (os.remove, cos.remove),
    "rmdir": (os.rmdir, cos.rmdir),
    "mkdir_mode": (lambda v: os.mkdir("missing/x", v), lambda v: cos.mkdir("missing/x", v)),
    "mkdir": (lambda v: os.mkdir(v if v != "" else "missing/", 0), lambda v: cos.mkdir(
        v if v != "" else "missing/", 0)),
    "rename_src": (lambda v: os.rename(v, "missing2"), lambda v: cos.rename(v, "missing2")),
    "rename_dst": (lambda v: os.rename("missing", v), lambda v: cos.rename("missing", v)),
    "link_dst": (lambda v: os.link("missing", v), lambda v: cos.link("missing", v)),
    "symlink_src": (lambda v: os.symlink(v, "missing/x"), lambda v: cos.symlink(v, "missing/x")),
    "readlink": (os.readlink, cos.readlink),
    "access": (lambda v: os.access(v, os.R_OK), lambda v: cos.access(v, os.R_OK)),
    "access_mode": (lambda v: os.access("missing", v), lambda v: cos.access("missing", v)),
    "statvfs": (os.statvfs, cos.statvfs),
    "listdir": (os.listdir, cos.listdir),
    "exists": (os.path.exists, cpath.exists),
    "isdir": (os.path.isdir, cpath.isdir),
    "islink": (os.path.islink, cpath.islink),
    "getsize": (os.path.getsize, cpath.getsize),
    "sendfile_count": (lambda v: os.sendfile(BIG_FD, BIG_FD, 0, v),
                       lambda v: cos.sendfile(BIG_FD, BIG_FD, 0, v)),
    "sendfile_offset": (lambda v: os.sendfile(BIG_FD, BIG_FD, v, 1),
                        lambda v: cos.sendfile(BIG_FD, BIG_FD, v, 1)),
}


ONE_ARG.update({
    "chmod": (lambda v: os.chmod(v, 0o600), lambda v: cos.chmod(v, 0o600)),
    "chmod_mode": (lambda v: os.chmod("missing", v), lambda v: cos.chmod("missing", v)),
    "chown": (lambda v: os.chown(v, -1, -1), lambda v: cos.chown(v, -1, -1)),
    "chown_uid": (lambda v: os.chown("missing", v, -1), lambda v: cos.chown("missing", v, -1)),
    "lchown": (lambda v: os.lchown(v, -1, -1), lambda v: cos.lchown(v, -1, -1)),
    "utime": (os.utime, cos.utime),
    "utime_dir_fd": (lambda v: os.utime("missing", dir_fd=v),
                     lambda v: cos.utime("missing", dir_fd=v)),
    "truncate": (lambda v: os.truncate(v, 0), lambda v: cos.truncate(v, 0)),
    "truncate_length": (lambda v: os.truncate("missing", v),
                        lambda v: cos.truncate("missing", v)),
    "removedirs": (os.removedirs, cos.removedirs),
    "renames_new": (lambda v: os.renames("missing", v), lambda v: cos.renames("missing", v)),
    "lexists": (os.path.lexists, cpath.lexists),
    "ismount": (os.path.ismount, cpath.ismount),
})


def _pathlib_read(v):
    with open(v, "rb") as f:
        return f.read()


# The whole-file helpers take what the built-in open takes, descriptors aside.
OPEN_LIKE = {
    "read_bytes": (_pathlib_read, cf.read_bytes),
}


def compare(arun, os_call, co_call, value, base):
    """Each side in a new empty directory of its own: a call that succeeds
    changes it (and hypothesis calls this many times per test)."""
    sides = [tempfile.mkdtemp(prefix=side, dir=base) for side in ("os-", "corvane-")]
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a deprecation is an outcome too
        os.chdir(sides[0])
        expected = outcome(lambda: os_call(value))
        os.chdir(sides[1])
        got = arun(aoutcome(lambda: co_call(value)))
    assert os.listdir(sides[0]) == os.listdir(sides[1])
    return got, expected


@pytest.mark.parametrize("value", ODD_VALUES, ids=repr)
@pytest.mark.parametrize("func", ONE_ARG)
def test_arguments_are_checked_like_os(tmp_path, monkeypatch, arun, func, value):
    monkeypatch.chdir(tmp_path)
    if isinstance(value, bool):
        pytest.skip("a bool is a live descriptor number (0 or 1)")
    got, expected = compare(arun, *ONE_ARG[func], value, tmp_path)
    assert got == expected


@pytest.mark.parametrize("value", [v for v in ODD_VALUES if not isinstance(v, int)
                                   or v in (2**70, -1)], ids=repr)
def test_whole_file_arguments_are_checked_like_open(tmp_path, monkeypatch, arun, value):
    monkeypatch.chdir(tmp_path)
    if isinstance(value, int):
        pytest.skip("open takes descriptors; the helpers do not")
    got, expected = compare(arun, *OPEN_LIKE["read_bytes"], value, tmp_path)
    assert got == expected


def test_the_helpers_refuse_descriptors(arun):
    with pytest.raises(TypeError, match="expected str, bytes or os.PathLike object, not int"):
        arun(cf.read_bytes(0))


SIMPLE = st.one_of(st.none(), st.booleans(), st.floats(allow_nan=False),
                   st.integers(min_value=BIG_FD, max_value=2**70),
                   st.integers(min_value=-(2**70), max_value=-1),
                   st.text(max_size=8).map(lambda t: "nope/" + t),
                   st.binary(max_size=8).map(lambda b: b"nope/" + b),
                   st.builds(FsPath, st.one_of(st.text(max_size=4), st.binary(max_size=4),
                                               st.integers(), st.none())))


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(func=st.sampled_from(sorted(ONE_ARG)), value=SIMPLE)
def test_random_arguments_are_checked_like_os(tmp_path, monkeypatch, loop_kind, func, value):
    from conftest import run_with

    monkeypatch.chdir(tmp_path)
    got, expected = compare(lambda c: run_with(loop_kind, c), *ONE_ARG[func], value, tmp_path)
    assert got == expected
