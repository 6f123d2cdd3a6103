"""The os module's filesystem functions as coroutines that never block the loop.

Each function takes the arguments of its twin in ``os`` (and of
``aiofiles.os``), gives the same result and raises the same exceptions, with
the same ``filename`` and ``filename2``; only the system calls move off the
event loop, onto corvane's worker threads::

    import corvane.os

    st = await corvane.os.stat("data.bin")
    await corvane.os.makedirs("out/logs", exist_ok=True)
    async for entry in corvane.os.scandir("out"):
        if await entry.is_file():
            print(entry.name, (await entry.stat()).st_size)

``corvane.os.path`` holds the ``os.path`` functions that touch the disk
(``exists``, ``isfile``, ``getsize``...).

Paths may be str, bytes or os.PathLike; results that name files are of the
type ``os`` would give. Directory listings are read in batches of at most 512
entries on a worker, so a huge directory never holds up other tasks.
"""
from __future__ import annotations

import errno as _errno
import math as _math
import operator as _operator
import os as _os
import stat as _stat
import sys as _sys
from collections.abc import AsyncIterator, Callable
from typing import Any, AnyStr, Generic, NoReturn, overload

import _corvane as _native

from .. import _fsargs as _args
from .._fsargs import FdOrPath, PathArg

__all__ = [
    "DirEntry", "ScandirIterator", "access", "link", "listdir", "lstat", "makedirs", "mkdir",
    "path", "readlink", "remove", "rename", "replace", "rmdir", "scandir", "sendfile", "stat",
    "statvfs", "symlink", "unlink",
]
__all__ += ["chmod", "chown", "getcwd", "getcwdb", "lchown", "removedirs", "renames",
            "truncate", "utime", "walk"]


async def stat(path: FdOrPath, *, dir_fd: int | None = None,
               follow_symlinks: bool = True) -> _os.stat_result:
    """os.stat: the status of a path, or of an open descriptor."""
    arg = _args.path(path, "stat", allow_fd=True)
    fd = _args.dir_fd(dir_fd)
    follow = bool(follow_symlinks)
    if arg.fd is not None or arg.null:
        if fd is not None:
            raise ValueError("stat: can't specify dir_fd without matching path")
        if arg.fd is not None and arg.fd > 0 and not follow:
            raise ValueError("stat: cannot use fd and follow_symlinks together")
    if arg.null:
        _no_path(arg)
    return await _native.fs_stat(arg.target, fd, follow, arg.name)


def _no_path(arg: _args.Arg) -> NoReturn:
    # What the system answers os for the descriptor -1 (a null path).
    raise OSError(_errno.EFAULT, _os.strerror(_errno.EFAULT), arg.name)


def _listing(arg: _args.Arg) -> _args.Arg:
    # The descriptor -1 lists the current directory, as os.listdir(None).
    return _args.Arg(b".", None, True) if arg.null else arg


async def lstat(path: PathArg, *, dir_fd: int | None = None) -> _os.stat_result:
    """os.lstat: the status of a path, not following a final symbolic link."""
    arg = _args.path(path, "lstat")
    fd = _args.dir_fd(dir_fd)
    return await _native.fs_stat(arg.native, fd, False, arg.name)


async def rename(src: PathArg, dst: PathArg, *, src_dir_fd: int | None = None,
                 dst_dir_fd: int | None = None) -> None:
    """os.rename."""
    await _rename("rename", src, dst, src_dir_fd, dst_dir_fd)


async def replace(src: PathArg, dst: PathArg, *, src_dir_fd: int | None = None,
                  dst_dir_fd: int | None = None) -> None:
    """os.replace (the same system call as rename on Linux)."""
    await _rename("replace", src, dst, src_dir_fd, dst_dir_fd)


async def _rename(func: str, src: Any, dst: Any, src_dir_fd: Any, dst_dir_fd: Any) -> None:
    a = _args.path(src, func, "src")
    b = _args.path(dst, func, "dst")
    fd_a, fd_b = _args.dir_fd(src_dir_fd), _args.dir_fd(dst_dir_fd)
    _sys.audit(f"os.{func}", a.name, b.name, -1 if fd_a is None else fd_a,
               -1 if fd_b is None else fd_b)
    await _native.fs_rename(a.native, b.native, fd_a, fd_b, a.name, b.name)


async def remove(path: PathArg, *, dir_fd: int | None = None) -> None:
    """os.remove: deletes a file."""
    await _unlink("remove", path, dir_fd)


async def unlink(path: PathArg, *, dir_fd: int | None = None) -> None:
    """os.unlink: deletes a file."""
    await _unlink("unlink", path, dir_fd)


async def _unlink(func: str, path: Any, dir_fd: Any) -> None:
    arg = _args.path(path, func)
    fd = _args.dir_fd(dir_fd)
    _sys.audit("os.remove", arg.name, -1 if fd is None else fd)
    await _native.fs_unlink(arg.native, fd, False, arg.name)


async def rmdir(path: PathArg, *, dir_fd: int | None = None) -> None:
    """os.rmdir: deletes an empty directory."""
    arg = _args.path(path, "rmdir")
    fd = _args.dir_fd(dir_fd)
    _sys.audit("os.rmdir", arg.name, -1 if fd is None else fd)
    await _native.fs_unlink(arg.native, fd, True, arg.name)


async def mkdir(path: PathArg, mode: int = 0o777, *, dir_fd: int | None = None) -> None:
    """os.mkdir: makes a directory (``mode`` less the umask)."""
    arg = _args.path(path, "mkdir")
    mode = _args.c_int(mode)
    fd = _args.dir_fd(dir_fd)
    _sys.audit("os.mkdir", arg.name, mode, -1 if fd is None else fd)
    await _native.fs_mkdir(arg.native, mode, fd, arg.name)


async def makedirs(name: PathArg, mode: int = 0o777, exist_ok: bool = False) -> None:
    """os.makedirs: makes a directory and any missing parents, one level at a
    time as os.makedirs does (intermediate levels get the default mode)."""
    head, tail = _os.path.split(name)
    if not tail:
        head, tail = _os.path.split(head)
    if head and tail and not await path.exists(head):
        try:
            await makedirs(head, exist_ok=exist_ok)
        except FileExistsError:
            pass  # made meanwhile by someone else
        cdir: str | bytes = _os.curdir
        if isinstance(tail, bytes):
            cdir = bytes(_os.curdir, "ASCII")
        if tail == cdir:  # "a/b/." exists once "a/b" does
            return
    try:
        await mkdir(name, mode)
    except OSError:
        # The system may report another error (EACCES, EROFS) before EEXIST:
        # an existing directory is what counts.
        if not exist_ok or not await path.isdir(name):
            raise


# The listing functions are typed as typeshed types os's: str paths, a
# descriptor or no path give str names, bytes paths bytes names.
@overload
async def listdir(path: str | _os.PathLike[str] | None = ".") -> list[str]: ...
@overload
async def listdir(path: bytes | _os.PathLike[bytes]) -> list[bytes]: ...
@overload
async def listdir(path: int) -> list[str]: ...
async def listdir(path: FdOrPath | None = ".") -> list[Any]:
    """os.listdir: the names in a directory ("." and ".." left out), in the
    directory's order. Read in batches on a worker; the names are bytes when
    ``path`` is bytes, else str."""
    arg = _listing(_args.path(path, "listdir", allow_fd=True, nullable=True))
    _sys.audit("os.listdir", arg.name)
    stream, names, done = await _native.fs_scandir(arg.target, arg.is_str, True, arg.name)
    try:
        while not done:
            batch, done = await stream.next()
            names.extend(batch)
    finally:
        stream.close()
    return names


async def link(src: PathArg, dst: PathArg, *, src_dir_fd: int | None = None,
               dst_dir_fd: int | None = None, follow_symlinks: bool = True) -> None:
    """os.link: a hard link ``dst`` to ``src``."""
    a = _args.path(src, "link", "src")
    b = _args.path(dst, "link", "dst")
    fd_a, fd_b = _args.dir_fd(src_dir_fd), _args.dir_fd(dst_dir_fd)
    follow = bool(follow_symlinks)
    _sys.audit("os.link", a.name, b.name, -1 if fd_a is None else fd_a,
               -1 if fd_b is None else fd_b)
    await _native.fs_link(a.native, b.native, fd_a, fd_b, follow, a.name, b.name)


async def symlink(src: PathArg, dst: PathArg, target_is_directory: bool = False, *,
                  dir_fd: int | None = None) -> None:
    """os.symlink: a symbolic link ``dst`` pointing to ``src``."""
    a = _args.path(src, "symlink", "src")
    b = _args.path(dst, "symlink", "dst")
    bool(target_is_directory)  # checked as os checks it; no meaning on Linux
    fd = _args.dir_fd(dir_fd)
    _sys.audit("os.symlink", a.name, b.name, -1 if fd is None else fd)
    await _native.fs_symlink(a.native, b.native, fd, a.name, b.name)


async def readlink(path: AnyStr | _os.PathLike[AnyStr], *, dir_fd: int | None = None) -> AnyStr:
    """os.readlink: the target of a symbolic link, str or bytes like ``path``."""
    arg = _args.path(path, "readlink")
    fd = _args.dir_fd(dir_fd)
    target: AnyStr = await _native.fs_readlink(arg.native, fd, arg.is_str, arg.name)
    return target


async def access(path: PathArg, mode: int, *, dir_fd: int | None = None,
                 effective_ids: bool = False, follow_symlinks: bool = True) -> bool:
    """os.access: whether the process may use ``path`` as ``mode`` asks."""
    arg = _args.path(path, "access")
    mode = _args.c_int(mode)
    fd = _args.dir_fd(dir_fd)
    return await _native.fs_access(arg.native, mode, fd, bool(effective_ids),
                                   bool(follow_symlinks))


async def statvfs(path: FdOrPath) -> _os.statvfs_result:
    """os.statvfs: the status of the file system holding ``path`` (or a descriptor)."""
    arg = _args.path(path, "statvfs", allow_fd=True)
    if arg.null:
        _no_path(arg)
    return await _native.fs_statvfs(arg.target, arg.name)


async def sendfile(out_fd: int, in_fd: int, offset: int | None, count: int) -> int:
    """os.sendfile: copies up to ``count`` bytes from ``in_fd`` (at ``offset``,
    or from its position when None) to ``out_fd``; the count sent. The call
    may wait on a worker for as long as ``out_fd`` takes to accept data."""
    out_fd, in_fd = _args.c_int(out_fd), _args.c_int(in_fd)
    if offset is not None:
        offset = _args.c_off_t(offset)
    count = _args.c_ssize_t(count)
    return await _native.fs_sendfile(out_fd, in_fd, offset, count)


# --- scandir -----------------------------------------------------------------

_DT_UNKNOWN, _DT_DIR, _DT_REG, _DT_LNK = 0, 4, 8, 10


class DirEntry(Generic[AnyStr]):
    """An entry of a ``scandir`` listing, like os.DirEntry.

    ``name``, ``path`` and ``inode()`` come with the listing. ``is_dir()``,
    ``is_file()``, ``is_symlink()`` and ``stat()`` are coroutines: they answer
    from the entry's type when the listing gave one and call ``stat``/``lstat``
    on a worker only when it did not (or to follow a symbolic link), caching
    what they learnt, as os.DirEntry does.
    """

    __slots__ = ("name", "path", "_d_type", "_inode", "_dir_fd", "_stat", "_lstat")

    name: AnyStr
    path: AnyStr

    def __init__(self, name: AnyStr, path: AnyStr, d_type: int, inode: int,
                 dir_fd: int | None) -> None:
        self.name = name
        self.path = path
        self._d_type = d_type
        self._inode = inode
        self._dir_fd = dir_fd
        self._stat: _os.stat_result | None = None
        self._lstat: _os.stat_result | None = None

    def inode(self) -> int:
        """The entry's inode number (from the listing)."""
        return self._inode

    def listed_as_regular_file(self) -> bool:
        """Whether the listing said this entry is a regular file (no system
        call; False when the file system did not say)."""
        return self._d_type == _DT_REG

    async def is_dir(self, *, follow_symlinks: bool = True) -> bool:
        """Whether the entry is a directory (or a link to one, by default)."""
        return await self._test_mode(bool(follow_symlinks), _stat.S_IFDIR)

    async def is_file(self, *, follow_symlinks: bool = True) -> bool:
        """Whether the entry is a regular file (or a link to one, by default)."""
        return await self._test_mode(bool(follow_symlinks), _stat.S_IFREG)

    async def is_symlink(self) -> bool:
        """Whether the entry is a symbolic link."""
        if self._d_type != _DT_UNKNOWN:
            return self._d_type == _DT_LNK
        return await self._test_mode(False, _stat.S_IFLNK)

    async def is_junction(self) -> bool:
        """Always False: Linux has no junctions."""
        return False

    async def stat(self, *, follow_symlinks: bool = True) -> _os.stat_result:
        """The entry's status (cached), following a symbolic link by default."""
        if not follow_symlinks:
            if self._lstat is None:
                self._lstat = await self._fetch(False)
            return self._lstat
        if self._stat is None:
            if await self.is_symlink():
                self._stat = await self._fetch(True)
            else:
                self._stat = await self.stat(follow_symlinks=False)
        return self._stat

    async def _test_mode(self, follow: bool, bits: int) -> bool:
        is_link = self._d_type == _DT_LNK
        if self._d_type == _DT_UNKNOWN or (follow and is_link):
            try:
                st = await self.stat(follow_symlinks=follow)
            except FileNotFoundError:
                return False  # gone since the listing
            return _stat.S_IFMT(st.st_mode) == bits
        if is_link:
            return False
        return self._d_type == (_DT_DIR if bits == _stat.S_IFDIR else _DT_REG)

    async def _fetch(self, follow: bool) -> _os.stat_result:
        name = self.name if self._dir_fd is not None else self.path
        native = _os.fsencode(name) if isinstance(name, str) else name
        return await _native.fs_stat(native, self._dir_fd, follow, self.path)

    def __fspath__(self) -> AnyStr:
        return self.path

    def __repr__(self) -> str:
        return f"<DirEntry {self.name!r}>"


class ScandirIterator(Generic[AnyStr]):
    """What ``scandir`` returns: an async iterator of DirEntry objects and an
    async context manager that closes the directory, like os.scandir's
    iterator (``close()`` also closes it). Batches of at most 512 entries are
    read on a worker, the first when iteration starts."""

    __slots__ = ("_arg", "_prefix", "_dir_fd", "_stream", "_batch", "_pos", "_done",
                 "__weakref__")

    def __init__(self, arg: _args.Arg) -> None:
        self._arg = arg
        self._dir_fd: int | None = None
        self._prefix: Any = None
        if arg.fd is not None:
            self._dir_fd = arg.fd
        else:
            base = "." if arg.name is None else arg.name
            if isinstance(base, str):
                self._prefix = base if not base or base.endswith("/") else base + "/"
            else:
                self._prefix = base if not base or base.endswith(b"/") else base + b"/"
        self._stream: Any = None
        self._batch: list[Any] = []
        self._pos = 0
        self._done = False

    def __aiter__(self) -> ScandirIterator[AnyStr]:
        return self

    async def __anext__(self) -> DirEntry[AnyStr]:
        while self._pos >= len(self._batch):
            if self._done:
                raise StopAsyncIteration
            if self._stream is None:
                arg = self._arg
                self._stream, batch, done = await _native.fs_scandir(
                    arg.target, arg.is_str, False, arg.name)
            else:
                batch, done = await self._stream.next()
            self._batch, self._pos = batch, 0
            if done:
                self._finish()
        name, d_type, inode = self._batch[self._pos]
        self._pos += 1
        path = name if self._prefix is None else self._prefix + name
        return DirEntry(name, path, d_type, inode, self._dir_fd)

    def _finish(self) -> None:
        self._done = True
        if self._stream is not None:
            self._stream.close()

    def close(self) -> None:
        """Closes the directory; iteration ends."""
        self._finish()
        self._batch, self._pos = [], 0

    async def aclose(self) -> None:
        """Closes the directory (the async form of close())."""
        self.close()

    async def __aenter__(self) -> ScandirIterator[AnyStr]:
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        self.close()

    def __await__(self) -> NoReturn:
        raise TypeError("corvane.os.scandir() returns an async iterator: use "
                        "'async for entry in corvane.os.scandir(path)'")


@overload
def scandir(path: str | _os.PathLike[str] | None = ".") -> ScandirIterator[str]: ...
@overload
def scandir(path: bytes | _os.PathLike[bytes]) -> ScandirIterator[bytes]: ...
@overload
def scandir(path: int) -> ScandirIterator[str]: ...
def scandir(path: FdOrPath | None = ".") -> ScandirIterator[Any]:
    """os.scandir as an async iterator of DirEntry objects::

        async with corvane.os.scandir(path) as entries:
            async for entry in entries:
                ...

    The arguments are checked at once; the directory is opened, and a failure
    to open it raised, when iteration starts."""
    arg = _listing(_args.path(path, "scandir", allow_fd=True, nullable=True))
    _sys.audit("os.scandir", arg.name)
    return ScandirIterator(arg)


# --- attributes, truncation and the helpers built on the calls above ------

def _follow_unavailable(func: str, exc: OSError, follow: bool) -> None:
    # The system refuses to change a link itself: os reports that as missing
    # support, not as the system's error.
    if not follow and exc.errno in (_errno.ENOTSUP, _errno.EOPNOTSUPP):
        raise NotImplementedError(f"{func}: follow_symlinks unavailable on this platform") from None


async def chmod(path: FdOrPath, mode: int, *, dir_fd: int | None = None,
                follow_symlinks: bool = True) -> None:
    """os.chmod: sets the permission bits of a path or an open descriptor."""
    arg = _args.path(path, "chmod", allow_fd=True)
    mode = _args.c_int(mode)
    fd = _args.dir_fd(dir_fd)
    follow = bool(follow_symlinks)
    _sys.audit("os.chmod", arg.name, mode, -1 if fd is None else fd)
    if arg.null:
        _no_path(arg)
    try:
        await _native.fs_chmod(arg.target, mode, fd, follow, arg.name)
    except OSError as e:
        _follow_unavailable("chmod", e, follow or arg.fd is not None)
        raise


def _id(value: Any, what: str) -> int:
    # uid_t / gid_t as os converts them: -1 keeps the id, others fit 32 bits.
    if not hasattr(type(value), "__index__"):
        raise TypeError(f"{what} should be integer, not {type(value).__name__}")
    number = _operator.index(value)
    if number == -1:
        return -1
    if number >= 2**63:
        raise OverflowError(f"{what} is greater than maximum")
    if number < 0 or number >= 2**32:
        # os reports every other value that does not fit a uid_t this way
        raise OverflowError(f"{what} is less than minimum")
    return number


async def chown(path: FdOrPath, uid: int, gid: int, *, dir_fd: int | None = None,
                follow_symlinks: bool = True) -> None:
    """os.chown: sets the owner and group (-1 keeps one) of a path or descriptor."""
    arg = _args.path(path, "chown", allow_fd=True)
    uid_n, gid_n = _id(uid, "uid"), _id(gid, "gid")
    fd = _args.dir_fd(dir_fd)
    follow = bool(follow_symlinks)
    if arg.fd is not None or arg.null:
        if fd is not None:
            raise ValueError("chown: can't specify both dir_fd and fd")
        if not follow:
            raise ValueError("chown: cannot use fd and follow_symlinks together")
    _sys.audit("os.chown", arg.name, uid, gid, -1 if fd is None else fd)
    if arg.null:
        _no_path(arg)
    await _native.fs_chown(arg.target, uid_n, gid_n, fd, follow, arg.name)


async def lchown(path: PathArg, uid: int, gid: int) -> None:
    """os.lchown: chown of a symbolic link itself."""
    arg = _args.path(path, "lchown")
    uid_n, gid_n = _id(uid, "uid"), _id(gid, "gid")
    _sys.audit("os.chown", arg.name, uid, gid, -1)
    await _native.fs_chown(arg.native, uid_n, gid_n, None, False, arg.name)


_TIME_T_MAX = 2**63


def _timespec(value: Any) -> tuple[int, int]:
    # What os.utime makes of one time in seconds: floats rounded down to the
    # nanosecond, as the os module rounds them.
    if isinstance(value, float):
        if _math.isnan(value):
            raise ValueError("Invalid value NaN (not a number)")
        frac, whole = _math.modf(value)
        nsec = _math.floor(frac * 1e9)
        if nsec >= 1e9:
            nsec -= 1_000_000_000
            whole += 1
        elif nsec < 0:
            nsec += 1_000_000_000
            whole -= 1
        if not -_TIME_T_MAX <= whole < _TIME_T_MAX:
            raise OverflowError("timestamp out of range for platform time_t")
        return int(whole), int(nsec)
    sec = _operator.index(value)
    if not -_TIME_T_MAX <= sec < _TIME_T_MAX:
        raise OverflowError("timestamp out of range for platform time_t")
    return sec, 0


def _utime_times(times: Any, ns: Any) -> tuple[int, int, int, int] | None:
    if times is not None and ns is not None:
        raise ValueError("utime: you may specify either 'times' or 'ns' but not both")
    if times is not None:
        if not isinstance(times, tuple) or len(times) != 2:
            raise TypeError("utime: 'times' must be either a tuple of two ints or None")
        return _timespec(times[0]) + _timespec(times[1])
    if ns is not None:
        if not isinstance(ns, tuple) or len(ns) != 2:
            raise TypeError("utime: 'ns' must be a tuple of two ints")
        a_sec, a_ns = divmod(_operator.index(ns[0]), 1_000_000_000)
        m_sec, m_ns = divmod(_operator.index(ns[1]), 1_000_000_000)
        for sec in (a_sec, m_sec):
            if not -_TIME_T_MAX <= sec < _TIME_T_MAX:
                raise OverflowError("timestamp out of range for platform time_t")
        return a_sec, a_ns, m_sec, m_ns
    return None


async def utime(path: FdOrPath, times: tuple[float, float] | None = None, *,
                ns: tuple[int, int] | None = None, dir_fd: int | None = None,
                follow_symlinks: bool = True) -> None:
    """os.utime: sets the access and modification times (now by default)."""
    arg = _args.path(path, "utime", allow_fd=True)
    spec = _utime_times(times, ns)
    fd = _args.dir_fd(dir_fd)
    follow = bool(follow_symlinks)
    if arg.fd is not None or arg.null:
        if fd is not None:
            raise ValueError("utime: can't specify dir_fd without matching path")
        if not follow:
            raise ValueError("utime: cannot use fd and follow_symlinks together")
    _sys.audit("os.utime", arg.name, times, ns, -1 if fd is None else fd)
    if arg.null:
        raise OSError(_errno.EINVAL, _os.strerror(_errno.EINVAL))
    # os.utime's errors name no file (it has always raised them that way).
    await _native.fs_utime(arg.target, spec, fd, follow, None)


async def truncate(path: FdOrPath, length: int) -> None:
    """os.truncate: cuts or extends a file (a path or an open descriptor) to ``length``."""
    arg = _args.path(path, "truncate", allow_fd=True)
    length = _args.c_off_t(length)
    _sys.audit("os.truncate", arg.name, length)
    if arg.null:
        _no_path(arg)
    # ftruncate's errors name no file, as os reports them
    await _native.fs_truncate(arg.target, length, arg.name if arg.fd is None else None)


async def renames(old: PathArg, new: PathArg) -> None:
    """os.renames: rename, making the new parents first and removing the
    old ones left empty afterwards."""
    head, tail = _os.path.split(new)
    if head and tail and not await path.exists(head):
        await makedirs(head)
    await rename(old, new)
    head, tail = _os.path.split(old)
    if head and tail:
        try:
            await removedirs(head)
        except OSError:
            pass


async def removedirs(name: PathArg) -> None:
    """os.removedirs: rmdir of ``name``, then of each parent until one is
    not empty (or cannot be removed)."""
    await rmdir(name)
    head, tail = _os.path.split(name)
    if not tail:
        head, tail = _os.path.split(head)
    while head and tail:
        try:
            await rmdir(head)
        except OSError:
            break
        head, tail = _os.path.split(head)


async def getcwd() -> str:
    """os.getcwd (the kernel answers from memory; no disk is touched)."""
    return _os.getcwd()


async def getcwdb() -> bytes:
    """os.getcwdb."""
    return _os.getcwdb()


@overload
def walk(top: str | _os.PathLike[str], topdown: bool = True,
         onerror: Callable[[OSError], object] | None = None,
         followlinks: bool = False) -> AsyncIterator[tuple[str, list[str], list[str]]]: ...
@overload
def walk(top: bytes | _os.PathLike[bytes], topdown: bool = True,
         onerror: Callable[[OSError], object] | None = None,
         followlinks: bool = False) -> AsyncIterator[tuple[bytes, list[bytes], list[bytes]]]: ...
def walk(top: Any, topdown: bool = True, onerror: Callable[[OSError], object] | None = None,
         followlinks: bool = False) -> AsyncIterator[tuple[Any, list[Any], list[Any]]]:
    """os.walk as an async generator: (dirpath, dirnames, filenames) for
    every directory under ``top``, in os.walk's order. With ``topdown`` the
    caller may prune ``dirnames`` in place to skip directories. Listing
    errors go to ``onerror`` (or are ignored); links to directories are
    listed in ``dirnames`` and entered only with ``followlinks``."""
    _sys.audit("os.walk", top, topdown, onerror, followlinks)
    return _walk(_os.fspath(top), topdown, onerror, followlinks)


async def _walk(top: Any, topdown: bool, onerror: Callable[[OSError], object] | None,
                followlinks: bool) -> AsyncIterator[tuple[Any, list[Any], list[Any]]]:
    dirs: list[Any] = []
    nondirs: list[Any] = []
    walk_dirs: list[Any] = []
    try:
        it = scandir(top)
    except OSError as error:
        if onerror is not None:
            onerror(error)
        return
    async with it:
        while True:
            try:
                entry = await it.__anext__()
            except StopAsyncIteration:
                break
            except OSError as error:
                if onerror is not None:
                    onerror(error)
                return
            try:
                is_dir = await entry.is_dir()
            except OSError:
                is_dir = False
            (dirs if is_dir else nondirs).append(entry.name)
            if not topdown and is_dir:
                walk_into = followlinks
                if not walk_into:
                    try:
                        walk_into = not await entry.is_symlink()
                    except OSError:
                        walk_into = True
                if walk_into:
                    walk_dirs.append(entry.path)
    if topdown:
        yield top, dirs, nondirs
        for dirname in dirs:
            new_path = _os.path.join(top, dirname)
            if followlinks or not await path.islink(new_path):
                async for step in _walk(new_path, topdown, onerror, followlinks):
                    yield step
    else:
        for new_path in walk_dirs:
            async for step in _walk(new_path, topdown, onerror, followlinks):
                yield step
        yield top, dirs, nondirs


# os.path's counterpart, importable as corvane.os.path like os.path.
from .. import ospath as path  # noqa: E402

_sys.modules[f"{__name__}.path"] = path
