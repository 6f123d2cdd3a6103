"""shutil's file and tree operations as coroutines (``corvane.shutil``).

Each function takes the arguments of its twin in ``shutil``, gives the same
result and raises the same exceptions (``shutil.Error``,
``shutil.SameFileError`` and ``shutil.SpecialFileError`` are shutil's own
classes). The system calls run on corvane's worker threads, never on the
event loop::

    import corvane.shutil

    await corvane.shutil.copytree("src", "backup", dirs_exist_ok=True)
    await corvane.shutil.rmtree("build")

``copytree`` and ``rmtree`` work on many entries at once: a plain file is
copied (contents with copy_file_range, then mode, times and extended
attributes) in one worker task, and a directory's files are unlinked in one
worker task, with up to 64 of those in flight. Directories are opened and
checked through descriptors as shutil does, so a directory swapped for a
symbolic link while ``rmtree`` runs is never followed.

Where concurrency shows: the callbacks of ``rmtree``'s ``onerror``/``onexc``
and the entries of a ``shutil.Error`` come in the order the failures were
met, which may differ from shutil's one-at-a-time order; ``rmtree`` stops
taking new entries once a callback raised, finishes those in flight, then
raises.
"""
from __future__ import annotations

import asyncio
import os
import shutil as _shutil
import sys
from collections.abc import Awaitable, Callable, Iterable

# shutil's own exception classes and helper: callers catch and pass the same
# objects whichever module raised or takes them.
from shutil import Error, SameFileError, SpecialFileError, ignore_patterns
from typing import Any, NamedTuple, TypeVar, Union, cast

import _corvane as _native

from . import _fsargs as _args
from . import os as _cos
from ._files import copyfile

__all__ = ["Error", "SameFileError", "SpecialFileError", "copy", "copy2", "copyfile",
           "copymode", "copystat", "copytree", "disk_usage", "ignore_patterns", "move",
           "rmtree"]


P = TypeVar("P", bound=Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"])
_T = TypeVar("_T")

# Work in flight at once for one copytree or rmtree (worker tasks, and
# directories held open by rmtree beyond one per level being walked).
CONCURRENCY = 64
# Regular files copied by one native task in copytree: few enough that a
# directory's files still spread over the workers.
_BATCH = 16

_ONEXC = sys.version_info >= (3, 12)
# Whether os can chmod a symbolic link itself here (copystat skips it if not).
_CHMOD_NOFOLLOW = os.chmod in os.supports_follow_symlinks


class _usage(NamedTuple):
    total: int
    used: int
    free: int


def _is_entry(fn: Any) -> bool:
    return isinstance(fn, (os.DirEntry, _cos.DirEntry))


async def _islink(fn: Any) -> bool:
    if _is_entry(fn):
        return bool(await _maybe(fn.is_symlink()))
    return await _cos.path.islink(fn)


async def _maybe(value: Any) -> Any:
    # os.DirEntry answers at once; corvane's DirEntry gives a coroutine.
    if asyncio.iscoroutine(value) or isinstance(value, asyncio.Future):
        return await value
    return value


async def _meta(src: Any, dst: Any, follow: bool, with_times: bool) -> None:
    a = _args.open_path(src)
    b = _args.open_path(dst)
    await _native.fs_copy_meta(a.native, b.native, follow, with_times,
                               follow or _CHMOD_NOFOLLOW, a.name, b.name)


async def copymode(src: Any, dst: Any, *, follow_symlinks: bool = True) -> None:
    """shutil.copymode: the permission bits of ``src`` onto ``dst``. With
    ``follow_symlinks`` false and both links, nothing happens on Linux (no
    lchmod), as in shutil."""
    sys.audit("shutil.copymode", src, dst)
    if not follow_symlinks and await _islink(src) and await _cos.path.islink(dst):
        if not hasattr(os, "lchmod"):
            return
        await _meta(src, dst, False, False)
        return
    await _meta(src, dst, True, False)


async def copystat(src: Any, dst: Any, *, follow_symlinks: bool = True) -> None:
    """shutil.copystat: permission bits, access and modification times and
    extended attributes of ``src`` onto ``dst``, in one worker task."""
    sys.audit("shutil.copystat", src, dst)
    follow = bool(follow_symlinks) or not (await _islink(src) and await _cos.path.islink(dst))
    await _meta(src, dst, follow, True)


async def copy(src: Any, dst: P, *, follow_symlinks: bool = True) -> P | str | bytes:
    """shutil.copy: contents and permission bits; into ``dst`` when it is a
    directory. The path written."""
    return cast("P | str | bytes", await _copy(src, dst, follow_symlinks, False))


async def copy2(src: Any, dst: P, *, follow_symlinks: bool = True) -> P | str | bytes:
    """shutil.copy2: contents, permission bits, times and extended
    attributes; into ``dst`` when it is a directory. The path written."""
    return cast("P | str | bytes", await _copy(src, dst, follow_symlinks, True))


async def _copy(src: Any, dst: Any, follow_symlinks: bool, with_times: bool) -> Any:
    if follow_symlinks:
        # The usual case in one worker task: a regular file to a new name.
        a = _args.open_path(src)
        b = _args.open_path(dst)
        _audit_copy(src, dst, with_times)
        outcome, = await _native.fs_copy_new_files([(a.native, b.native)], with_times)
        if outcome is not False:
            if outcome is not None:
                raise _failure(outcome, a.name, b.name)
            return dst
    if await _cos.path.isdir(dst):
        dst = os.path.join(dst, os.path.basename(src))
    await copyfile(src, dst, follow_symlinks=follow_symlinks)
    if with_times:
        await copystat(src, dst, follow_symlinks=follow_symlinks)
    else:
        await copymode(src, dst, follow_symlinks=follow_symlinks)
    return dst


def _audit_copy(src: Any, dst: Any, with_times: bool) -> None:
    sys.audit("shutil.copyfile", src, dst)
    sys.audit("shutil.copystat" if with_times else "shutil.copymode", src, dst)


def _failure(outcome: tuple[int, int], src_name: Any, dst_name: Any) -> OSError:
    """The OSError of a failed native copy, naming what shutil's would."""
    err, names = outcome
    text = os.strerror(err)
    if names == 0:
        return OSError(err, text, src_name, None, dst_name)
    if names in (1, 2):
        return OSError(err, text, src_name if names == 1 else dst_name)
    return OSError(err, text)


async def disk_usage(path: _args.FdOrPath) -> _usage:
    """shutil.disk_usage: (total, used, free) bytes of the file system."""
    st = await _cos.statvfs(path)
    return _usage(st.f_blocks * st.f_frsize, (st.f_blocks - st.f_bfree) * st.f_frsize,
                  st.f_bavail * st.f_frsize)


# --- many at once ------------------------------------------------------------

class _Budget:
    """Worker tasks a tree operation may still start. A level of the tree
    takes what it can use of the rest, and always at least one (its own
    task): the total in flight stays near CONCURRENCY plus the depth."""

    __slots__ = ("free",)

    def __init__(self, total: int) -> None:
        self.free = total

    def take(self, want: int) -> int:
        got = min(want, self.free)
        self.free -= got
        return got


async def _each(items: list[_T], fn: Callable[[_T], Awaitable[None]], budget: _Budget,
                stop_on_error: bool = False) -> None:
    """Awaits fn(item) for every item, several at once as the budget allows.
    An exception from fn is raised once the calls in flight are done (the
    first in the items' order); with ``stop_on_error`` no new call starts
    after one failed."""
    if not items:
        return
    failures: dict[int, BaseException] = {}
    queue = iter(enumerate(items))

    async def worker() -> None:
        for i, item in queue:
            try:
                await fn(item)
            except Exception as exc:  # noqa: BLE001 - reported after the others
                failures[i] = exc
                if stop_on_error:
                    return

    taken = budget.take(len(items) - 1)
    try:
        if taken == 0:
            await worker()
        else:
            async with asyncio.TaskGroup() as group:
                for _ in range(taken):
                    group.create_task(worker())
                await worker()
    finally:
        budget.free += taken
    if failures:
        exc = failures[min(failures)]
        try:
            raise exc
        finally:
            del exc, failures


async def _scandir_list(path: Any) -> list[_cos.DirEntry[Any]]:
    async with _cos.scandir(path) as it:
        return [entry async for entry in it]


async def copytree(src: Any, dst: P, symlinks: bool = False,
                   ignore: Callable[[Any, list[Any]], Iterable[Any]] | None = None,
                   copy_function: Callable[[Any, Any], Any] = copy2,
                   ignore_dangling_symlinks: bool = False,
                   dirs_exist_ok: bool = False) -> P:
    """shutil.copytree: copies the tree at ``src`` to ``dst`` (made with its
    parents; an existing one only with ``dirs_exist_ok``), many files at
    once. ``copy_function`` is called with (src, dst) and may be a
    coroutine function (``copy2`` by default); ``ignore(dir, names)`` gives
    the names to leave out. Failures are gathered into one shutil.Error."""
    done = await _copytree_top(src, dst, bool(symlinks), ignore, copy_function,
                               bool(ignore_dangling_symlinks), bool(dirs_exist_ok),
                               _Budget(CONCURRENCY))
    return cast(P, done)


async def _copytree_top(src: Any, dst: Any, symlinks: bool, ignore: Any, copy_function: Any,
                        ignore_dangling: bool, dirs_exist_ok: bool, budget: _Budget) -> Any:
    sys.audit("shutil.copytree", src, dst)
    entries = await _scandir_list(src)
    ignored: Any = ignore(os.fspath(src), [e.name for e in entries]) if ignore else ()
    await _cos.makedirs(dst, exist_ok=dirs_exist_ok)
    fast = copy_function is copy2 or copy_function is copy
    errors: list[Any] = []
    results: dict[int, list[Any]] = {}

    async def one(item: tuple[int, _cos.DirEntry[Any]]) -> None:
        i, entry = item
        srcname = os.path.join(src, entry.name)
        dstname = os.path.join(dst, entry.name)
        srcobj = entry if fast else srcname
        try:
            if await entry.is_symlink():
                linkto = await _cos.readlink(srcname)
                if symlinks:
                    await _cos.symlink(linkto, dstname)
                    await copystat(srcobj, dstname, follow_symlinks=not symlinks)
                    return
                if ignore_dangling and not await _cos.path.exists(linkto):
                    return
            if await entry.is_dir():
                await _copytree_top(srcobj, dstname, symlinks, ignore, copy_function,
                                    ignore_dangling, dirs_exist_ok, budget)
            elif fast:
                await _copy(srcobj, dstname, True, copy_function is copy2)
            else:
                await _maybe(copy_function(srcobj, dstname))
        except _shutil.Error as err:
            results[i] = err.args[0]
        except OSError as why:
            results[i] = [(srcname, dstname, str(why))]

    async def batch(items: list[tuple[int, _cos.DirEntry[Any]]]) -> None:
        # Regular files by the listing: copied by one native task for the
        # lot; what turns out to be another case goes one by one.
        pairs, names = [], []
        for _, entry in items:
            srcname = os.path.join(src, entry.name)
            dstname = os.path.join(dst, entry.name)
            a, b = _args.open_path(srcname), _args.open_path(dstname)
            _audit_copy(entry, dstname, with_times)
            pairs.append((a.native, b.native))
            names.append((srcname, dstname))
        outcomes = await _native.fs_copy_new_files(pairs, with_times)
        for item, outcome, (srcname, dstname) in zip(items, outcomes, names):
            if outcome is False:
                await one(item)
            elif outcome is not None:
                results[item[0]] = [(srcname, dstname, str(_failure(outcome, srcname,
                                                                    dstname)))]

    with_times = copy_function is copy2
    todo: list[Any] = []
    plain: list[tuple[int, _cos.DirEntry[Any]]] = []
    for i, e in enumerate(entries):
        if e.name in ignored:
            continue
        if fast and e.listed_as_regular_file():
            plain.append((i, e))
        else:
            todo.append((one, (i, e)))
    for k in range(0, len(plain), _BATCH):
        todo.append((batch, plain[k:k + _BATCH]))
    await _each(todo, lambda job: job[0](job[1]), budget)
    for i in sorted(results):
        errors.extend(results[i])
    try:
        await copystat(src, dst)
    except OSError as why:
        errors.append((src, dst, str(why)))
    if errors:
        raise _shutil.Error(errors)
    return dst


OnExc = Callable[[Callable[..., Any], Any, BaseException], object]


def _reraise(func: Callable[..., Any], path: Any, exc: BaseException) -> None:
    raise exc


def _ignore(func: Callable[..., Any], path: Any, exc: BaseException) -> None:
    pass


async def rmtree(path: Any, ignore_errors: bool = False,
                 onerror: Callable[[Callable[..., Any], Any, Any], object] | None = None,
                 *, onexc: OnExc | None = None, dir_fd: int | None = None) -> None:
    """shutil.rmtree: removes the directory tree at ``path`` through
    descriptors (a symbolic link, at the top or swapped in on the way, is
    never followed). Failures go to ``onexc(func, path, exc)`` (Python 3.12
    on) or ``onerror(func, path, exc_info)``, are ignored with
    ``ignore_errors``, and are raised otherwise."""
    if onexc is not None and not _ONEXC:
        raise TypeError("rmtree() got an unexpected keyword argument 'onexc'")
    sys.audit("shutil.rmtree", path, dir_fd)
    handler: OnExc
    if ignore_errors:
        handler = _ignore
    elif onexc is not None:
        if onerror is not None:
            raise TypeError("You cannot set both onerror and onexc")
        handler = onexc
    elif onerror is not None:
        if _ONEXC:
            import warnings

            warnings.warn("onerror argument is deprecated, use onexc instead",
                          DeprecationWarning, stacklevel=2)
        handler = _exc_info_handler(onerror)
    else:
        handler = _reraise
    if isinstance(path, bytes):
        path = os.fsdecode(path)
    try:
        arg = _args.path(path, "lstat")
        fd = _args.dir_fd(dir_fd)
        orig = await _native.fs_stat(arg.native, fd, False, arg.name)
    except Exception as exc:  # noqa: BLE001 - shutil hands every failure here to the handler
        handler(os.lstat, path, exc)
        return
    try:
        top = await _open_checked(fd, arg.native, orig.st_dev, orig.st_ino, arg.name)
    except Exception as exc:  # noqa: BLE001
        handler(os.open, path, exc)
        return
    if top < 0:
        _not_a_link(handler, path)
        return
    try:
        await _clear(top, path, handler, _Budget(CONCURRENCY))
    finally:
        os.close(top)  # a directory's descriptor: closing it waits on no disk
    try:
        await _native.fs_unlink(arg.native, fd, True, arg.name)
    except OSError as exc:
        handler(os.rmdir, path, exc)


def _exc_info_handler(onerror: Callable[[Callable[..., Any], Any, Any], object]) -> OnExc:
    # onerror takes sys.exc_info()'s triple where onexc takes the exception.
    def handler(func: Callable[..., Any], path: Any, exc: BaseException) -> None:
        onerror(func, path, (type(exc), exc, exc.__traceback__))
    return handler


def _not_a_link(handler: OnExc, path: Any) -> None:
    # A symbolic link where a directory was: shutil refuses to follow it.
    try:
        raise OSError("Cannot call rmtree on a symbolic link")
    except OSError as exc:
        handler(os.path.islink, path, exc)


async def _open_checked(dir_fd: int | None, name: bytes, dev: int, ino: int,
                        filename: Any) -> int:
    """The directory opened and checked against its lstat (-1 if it is
    something else now). A cancelled wait closes the descriptor when the
    open finishes."""
    fut = _native.fs_rmtree_open(dir_fd, name, dev, ino, filename)
    try:
        return await asyncio.shield(fut)
    except asyncio.CancelledError:
        fut.add_done_callback(_close_opened)
        raise


def _close_opened(fut: asyncio.Future[int]) -> None:
    if not fut.cancelled() and fut.exception() is None and fut.result() >= 0:
        os.close(fut.result())


async def _clear(fd: int, path: str, handler: OnExc, budget: _Budget) -> None:
    """Removes everything in the directory open as ``fd`` (named ``path``)."""
    try:
        subdirs, failures = await _native.fs_rmtree_clear(fd)
    except OSError as exc:
        exc.filename = path
        handler(os.scandir, path, exc)
        return
    for name, err, call in failures:
        handler(os.unlink if call == 0 else os.lstat, os.path.join(path, name),
                OSError(err, os.strerror(err), name))

    async def one(item: tuple[str, int, int]) -> None:
        name, dev, ino = item
        fullname = os.path.join(path, name)
        native = os.fsencode(name)
        try:
            sub = await _open_checked(fd, native, dev, ino, name)
        except OSError as exc:
            handler(os.open, fullname, exc)
            return
        if sub < 0:
            _not_a_link(handler, fullname)
            return
        try:
            await _clear(sub, fullname, handler, budget)
        finally:
            os.close(sub)
        try:
            await _native.fs_rmtree_rmdir(fd, native, name)
        except OSError as exc:
            handler(os.rmdir, fullname, exc)

    await _each(subdirs, one, budget, stop_on_error=True)


# --- move ---------------------------------------------------------------------

def _basename(path: Any) -> Any:
    path = os.fspath(path)
    sep: Any = os.path.sep.encode() if isinstance(path, bytes) else os.path.sep
    return os.path.basename(path.rstrip(sep))


def _destinsrc(src: Any, dst: Any) -> bool:
    src = os.path.abspath(src)
    dst = os.path.abspath(dst)
    if not src.endswith(os.path.sep):
        src += os.path.sep
    if not dst.endswith(os.path.sep):
        dst += os.path.sep
    return bool(dst.startswith(src))


async def _samefile(src: Any, dst: Any) -> bool:
    try:
        s1 = await _maybe(src.stat()) if _is_entry(src) else await _cos.stat(src)
        return os.path.samestat(s1, await _cos.stat(dst))
    except OSError:
        return False


async def move(src: Any, dst: Any,
               copy_function: Callable[[Any, Any], Any] = copy2) -> Any:
    """shutil.move: a rename where one works; otherwise a copy (``copytree``
    with symbolic links kept, for a directory) and the removal of ``src``.
    The destination path (inside ``dst`` when it is a directory)."""
    sys.audit("shutil.move", src, dst)
    real_dst = dst
    if await _cos.path.isdir(dst):
        if await _samefile(src, dst):
            # A case-insensitive file system may make them the same: rename anyway.
            await _cos.rename(src, dst)
            return None
        real_dst = os.path.join(dst, _basename(src))
        if await _cos.path.exists(real_dst):
            raise _shutil.Error(f"Destination path '{real_dst}' already exists")
    try:
        await _cos.rename(src, real_dst)
    except OSError:
        if await _cos.path.islink(src):
            linkto = await _cos.readlink(src)
            await _cos.symlink(linkto, real_dst)
            await _cos.unlink(src)
        elif await _cos.path.isdir(src):
            if _destinsrc(src, dst):
                raise _shutil.Error(f"Cannot move a directory '{src}' into itself"
                                    f" '{dst}'.") from None
            await copytree(src, real_dst, copy_function=copy_function, symlinks=True)
            await rmtree(src)
        else:
            await _maybe(copy_function(src, real_dst))
            await _cos.unlink(src)
    return real_dst

