"""The os.path functions that touch the disk, as coroutines (``corvane.os.path``).

Each gives what its twin in os.path gives on the same arguments: ``exists``,
``isfile``, ``isdir`` and ``islink`` answer False where os.path's do (a
missing path, a bad name), the others raise what os.stat raises. The stat
runs on a worker thread.
"""
from __future__ import annotations

import os as _os
import stat as _stat
from os import PathLike
from typing import Any, AnyStr, cast, overload

import _corvane as _native

from . import _fsargs as _args
from ._fsargs import FdOrPath, PathArg

__all__ = ["exists", "getatime", "getctime", "getmtime", "getsize", "isdir", "isfile",
           "islink", "realpath", "samefile"]
__all__ += ["abspath", "ismount", "lexists", "sameopenfile"]


async def _stat_of(path: Any) -> _os.stat_result:
    from .os import stat

    return await stat(path)


async def exists(path: FdOrPath) -> bool:
    """os.path.exists: False for a missing path or one that cannot be stat'ed."""
    try:
        await _stat_of(path)
    except (OSError, ValueError):
        return False
    return True


async def isfile(path: FdOrPath) -> bool:
    """os.path.isfile: whether ``path`` is a regular file (links followed)."""
    try:
        st = await _stat_of(path)
    except (OSError, ValueError):
        return False
    return _stat.S_ISREG(st.st_mode)


async def isdir(path: FdOrPath) -> bool:
    """os.path.isdir: whether ``path`` is a directory (links followed)."""
    try:
        st = await _stat_of(path)
    except (OSError, ValueError):
        return False
    return _stat.S_ISDIR(st.st_mode)


async def islink(path: PathArg) -> bool:
    """os.path.islink: whether ``path`` is a symbolic link."""
    try:
        arg = _args.path(path, "lstat")
        st = await _native.fs_stat(arg.native, None, False, arg.name)
    except (OSError, ValueError, AttributeError):
        return False
    return _stat.S_ISLNK(st.st_mode)


async def getsize(filename: FdOrPath) -> int:
    """os.path.getsize: the size in bytes."""
    return (await _stat_of(filename)).st_size


async def getmtime(filename: FdOrPath) -> float:
    """os.path.getmtime: the time of last modification, in seconds."""
    return (await _stat_of(filename)).st_mtime


async def getatime(filename: FdOrPath) -> float:
    """os.path.getatime: the time of last access, in seconds."""
    return (await _stat_of(filename)).st_atime


async def getctime(filename: FdOrPath) -> float:
    """os.path.getctime: the time of the last status change, in seconds."""
    return (await _stat_of(filename)).st_ctime


async def samefile(f1: FdOrPath, f2: FdOrPath) -> bool:
    """os.path.samefile: whether both name the same file (device and inode)."""
    s1 = await _stat_of(f1)
    s2 = await _stat_of(f2)
    return _os.path.samestat(s1, s2)


async def realpath(filename: AnyStr | _os.PathLike[AnyStr], *, strict: bool = False) -> AnyStr:
    """os.path.realpath: the absolute path with every symbolic link resolved.
    The walk (an lstat per component, a readlink per link) runs in one worker
    task; in strict mode a missing component raises its OSError."""
    filename = _os.fspath(filename)
    is_str = isinstance(filename, str)
    native = _os.fsencode(filename)
    if b"\0" in native:
        raise ValueError("embedded null byte" if is_str else
                         "lstat: embedded null character in path")
    resolved, err, failed = await _native.fs_realpath(native, bool(strict))
    if err:
        raise OSError(err, _os.strerror(err), _os.fsdecode(failed) if is_str else failed)
    # str or bytes as ``filename`` is
    return cast(AnyStr, _os.path.abspath(_os.fsdecode(resolved) if is_str else resolved))


async def lexists(path: FdOrPath) -> bool:
    """os.path.lexists: True for a path that exists, broken links included."""
    try:
        arg = _args.path(path, "lstat")
        await _native.fs_stat(arg.native, None, False, arg.name)
    except (OSError, ValueError):
        return False
    return True


async def ismount(path: PathArg) -> bool:
    """os.path.ismount: whether ``path`` is a mount point (its parent, links
    resolved, is on another device or is the same directory)."""
    try:
        arg = _args.path(path, "lstat")
        s1 = await _native.fs_stat(arg.native, None, False, arg.name)
    except (OSError, ValueError):
        return False
    if _stat.S_ISLNK(s1.st_mode):
        return False
    name = _os.fspath(path)
    parent: str | bytes
    if isinstance(name, bytes):
        parent = await realpath(_os.path.join(name, b".."))
    else:
        parent = await realpath(_os.path.join(name, ".."))
    try:
        s2 = await _native.fs_stat(_os.fsencode(parent), None, False, parent)
    except (OSError, ValueError):
        return False
    return s1.st_dev != s2.st_dev or s1.st_ino == s2.st_ino


async def sameopenfile(fp1: int, fp2: int) -> bool:
    """os.path.sameopenfile: whether two descriptors are open on the same file."""
    s1 = await _fstat(_args.fd(fp1))
    s2 = await _fstat(_args.fd(fp2))
    return _os.path.samestat(s1, s2)


async def _fstat(fd: int) -> _os.stat_result:
    try:
        return await _native.fs_stat(fd, None, True, fd)
    except OSError as e:
        # os.fstat's errors name no file
        raise OSError(e.errno, e.strerror) from None


@overload
async def abspath(path: PathLike[AnyStr]) -> AnyStr: ...
@overload
async def abspath(path: AnyStr) -> AnyStr: ...
async def abspath(path: Any) -> Any:
    """os.path.abspath: joined with the current directory and normalised (no
    disk is touched: the kernel knows the current directory)."""
    return _os.path.abspath(path)
