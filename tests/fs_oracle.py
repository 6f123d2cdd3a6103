"""The oracle of the filesystem tests: the same call made through os, pathlib
or shutil and through corvane must give the same result, or raise the same
exception with the same filenames, and leave the same files behind.

A tree of the awkward cases (links, a dangling link, a link loop, a FIFO, a
name with a space, a name that is not UTF-8) is made in a directory; calls
that change the tree run on twin trees, one per side, and the outcomes are
compared with each side's root written as "<root>".
"""
import os
import pathlib
import stat

BAD_NAME = b"bad\xff name"        # not UTF-8: str paths carry it surrogate-escaped
CONTENT = b"contents\n" * 10


def make_tree(root):
    """The shared tree under `root` (a pathlib.Path)."""
    root.mkdir(exist_ok=True)
    (root / "f").write_bytes(CONTENT)
    (root / "sp ace").write_bytes(b"spaced")
    (root / "d").mkdir()
    (root / "d" / "inner").write_bytes(b"x")
    (root / "d" / "sub").mkdir()
    (root / "e").mkdir()
    os.symlink("f", root / "ln")
    os.symlink("d", root / "dirlink")
    os.symlink("missing", root / "dangle")
    os.symlink("loop2", root / "loop1")
    os.symlink("loop1", root / "loop2")
    with open(os.path.join(os.fsencode(root), BAD_NAME), "wb") as f:
        f.write(b"not utf-8")
    os.mkfifo(root / "fifo")
    return root


# How a test passes a path: every function takes all three.
KINDS = {
    "str": lambda p: os.fsdecode(p),
    "bytes": lambda p: os.fsencode(p),
    "pathlike": lambda p: pathlib.PurePosixPath(os.fsdecode(p)),
}


def join(root, name, kind):
    """`root`/`name` as the path kind `kind` ("" gives the root itself)."""
    full = os.path.join(os.fsencode(root), os.fsencode(name)) if name else os.fsencode(root)
    return KINDS[kind](full)


def _scrub(value, roots):
    """`value` with every root replaced by "<root>" (str and bytes alike)."""
    if isinstance(value, (str, bytes, pathlib.PurePath)):
        text = os.fsdecode(value) if not isinstance(value, pathlib.PurePath) else str(value)
        for r in roots:
            text = text.replace(os.fsdecode(r), "<root>")
        if isinstance(value, bytes):
            return ("bytes", text)
        return (type(value).__name__ if isinstance(value, str) else "path", text)
    if isinstance(value, os.statvfs_result):
        # The free block and inode counts move with every write on the
        # machine: the fields that describe the file system are compared.
        return ("statvfs", value.f_bsize, value.f_frsize, value.f_blocks, value.f_files,
                value.f_flag, value.f_namemax)
    if isinstance(value, (list, tuple)):
        return type(value)(_scrub(v, roots) for v in value)
    return value


def describe_error(e, roots=()):
    return ("raises", type(e), _scrub(e.args, roots), _scrub(getattr(e, "filename", None), roots),
            _scrub(getattr(e, "filename2", None), roots))


def outcome(call, roots=()):
    """("returns", value) or ("raises", type, args, filename, filename2)."""
    try:
        return ("returns", _scrub(call(), roots))
    except Exception as e:  # noqa: BLE001 - every exception is an outcome
        return describe_error(e, roots)


async def aoutcome(coro_fn, roots=()):
    try:
        return ("returns", _scrub(await coro_fn(), roots))
    except Exception as e:  # noqa: BLE001
        return describe_error(e, roots)


def snapshot(root):
    """Everything a call may have changed under `root`: for each relative
    name its kind, permission bits and content (or link target)."""
    out = {}
    base = os.fsencode(root)
    for dirpath, dirnames, filenames in os.walk(base, followlinks=False):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, base)
            st = os.lstat(full)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", os.readlink(full))
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", stat.S_IMODE(st.st_mode))
            elif stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    out[rel] = ("file", stat.S_IMODE(st.st_mode), f.read())
            else:
                out[rel] = ("other", stat.S_IFMT(st.st_mode))
    return out


def stat_fields(st):
    """A stat result as a comparable tuple: every field, times included."""
    return tuple(getattr(st, f) for f in (
        "st_mode", "st_ino", "st_dev", "st_nlink", "st_uid", "st_gid", "st_size",
        "st_atime", "st_mtime", "st_ctime", "st_atime_ns", "st_mtime_ns", "st_ctime_ns",
        "st_blksize", "st_blocks", "st_rdev")) + tuple(st)
