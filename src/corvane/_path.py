"""``corvane.Path``: pathlib's path with coroutines for everything that
touches the disk.

The pure operations (joining, ``parent``, ``suffix``, ``match``...) are
pathlib.PurePosixPath's own, synchronous and identical. The methods that
call the system are coroutines (``iterdir``, ``glob`` and ``rglob`` async
iterators) that run those calls on corvane's worker threads and give
pathlib.Path's results and exceptions::

    p = corvane.Path("logs") / "today.txt"
    await p.parent.mkdir(parents=True, exist_ok=True)
    await p.write_text("started\\n")
    async for child in p.parent.iterdir():
        ...
"""
from __future__ import annotations

import errno
import io
import os
import pathlib
import re
import stat
import sys
from fnmatch import translate
from typing import TYPE_CHECKING, Any, AsyncIterator, Callable, Literal, overload

import _corvane as _native

from . import _files
from . import _fsargs as _args
from . import os as _cos
from ._buffered import (
    AsyncBufferedFile,
    AsyncBufferedRandom,
    AsyncBufferedReader,
    AsyncBufferedWriter,
)
from ._modes import (
    OpenBinaryMode,
    OpenBinaryModeReading,
    OpenBinaryModeUpdating,
    OpenBinaryModeWriting,
    OpenTextMode,
)
from ._open import OpenContext, start_open
from ._raw import AsyncFileIO
from ._text import AsyncTextIOWrapper

if TYPE_CHECKING:
    from ._buffered import (
        AsyncBufferedFile,
        AsyncBufferedRandom,
        AsyncBufferedReader,
        AsyncBufferedWriter,
    )
    from ._modes import (
        Buffer,
        OpenBinaryMode,
        OpenBinaryModeReading,
        OpenBinaryModeUpdating,
        OpenBinaryModeWriting,
        OpenTextMode,
    )
    from ._open import OpenContext
    from ._raw import AsyncFileIO
    from ._text import AsyncTextIOWrapper

__all__ = ["Path"]

# Errors that mean "not there" to exists() and the is_*() tests, as pathlib has them.
_IGNORED_ERRNOS = (errno.ENOENT, errno.ENOTDIR, errno.EBADF, errno.ELOOP)
_LOOPS_RAISE_RUNTIME_ERROR = sys.version_info < (3, 13)
# Before 3.12 pathlib decided is_mount from the parent's stat, not os.path.ismount.
_IS_MOUNT_BY_PARENT = sys.version_info < (3, 12)


def _ignore_error(exc: BaseException) -> bool:
    return getattr(exc, "errno", None) in _IGNORED_ERRNOS


class Path(pathlib.PurePosixPath):
    """A filesystem path: pathlib.PurePosixPath plus coroutine methods."""

    __slots__ = ()

    # --- the current directory (cheap calls that never wait on a disk) ------

    @classmethod
    def cwd(cls) -> Path:
        """The current working directory."""
        return cls(os.getcwd())

    def absolute(self) -> Path:
        """This path made absolute with the current directory (no resolving)."""
        if self.is_absolute():
            return self
        return type(self)(os.getcwd(), self)

    # --- opening and whole files ---------------------------------------------

    # Typed by mode as corvane.open is: the file class follows the mode literal.
    @overload
    def open(self, mode: OpenTextMode = "r", buffering: int = -1, encoding: str | None = None,
             errors: str | None = None,
             newline: str | None = None) -> OpenContext[AsyncTextIOWrapper]: ...
    @overload
    def open(self, mode: OpenBinaryMode, buffering: Literal[0], encoding: None = None,
             errors: None = None, newline: None = None) -> OpenContext[AsyncFileIO]: ...
    @overload
    def open(self, mode: OpenBinaryModeUpdating, buffering: Literal[-1, 1] = -1,
             encoding: None = None, errors: None = None,
             newline: None = None) -> OpenContext[AsyncBufferedRandom]: ...
    @overload
    def open(self, mode: OpenBinaryModeWriting, buffering: Literal[-1, 1] = -1,
             encoding: None = None, errors: None = None,
             newline: None = None) -> OpenContext[AsyncBufferedWriter]: ...
    @overload
    def open(self, mode: OpenBinaryModeReading, buffering: Literal[-1, 1] = -1,
             encoding: None = None, errors: None = None,
             newline: None = None) -> OpenContext[AsyncBufferedReader]: ...
    @overload
    def open(self, mode: OpenBinaryMode, buffering: int = -1, encoding: None = None,
             errors: None = None,
             newline: None = None) -> OpenContext[AsyncBufferedFile | AsyncFileIO]: ...
    @overload
    def open(self, mode: str, buffering: int = -1, encoding: str | None = None,
             errors: str | None = None, newline: str | None = None) -> OpenContext[Any]: ...
    def open(self, mode: str = "r", buffering: int = -1, encoding: str | None = None,
             errors: str | None = None, newline: str | None = None) -> OpenContext[Any]:
        """corvane.open(self, ...): await it, or use it with ``async with``."""
        if "b" not in mode:
            encoding = io.text_encoding(encoding)
        return start_open(self, mode, buffering, encoding, errors, newline)

    async def read_bytes(self) -> bytes:
        """The file's contents (open, read and close in one worker task)."""
        return await _files.read_bytes(self)

    async def read_text(self, encoding: str | None = None, errors: str | None = None,
                        newline: str | None = None) -> str:
        """The file's contents decoded as open() would decode them."""
        return await _files.read_text(self, encoding, errors, newline)

    async def write_bytes(self, data: Buffer) -> int:
        """Creates or truncates the file and writes ``data``; its length."""
        return await _files.write_bytes(self, data)

    async def write_text(self, data: str, encoding: str | None = None,
                         errors: str | None = None, newline: str | None = None) -> int:
        """Creates or truncates the file and writes ``data`` as open() would
        encode it; the number of characters."""
        return await _files.write_text(self, data, encoding, errors, newline)

    # --- status ---------------------------------------------------------------

    async def stat(self, *, follow_symlinks: bool = True) -> os.stat_result:
        """os.stat of this path."""
        return await _cos.stat(self, follow_symlinks=follow_symlinks)

    async def lstat(self) -> os.stat_result:
        """os.lstat of this path."""
        return await _cos.lstat(self)

    async def exists(self, *, follow_symlinks: bool = True) -> bool:
        """Whether the path exists (a permission error is raised, not False)."""
        try:
            await self.stat(follow_symlinks=follow_symlinks)
        except OSError as e:
            if not _ignore_error(e):
                raise
            return False
        except ValueError:
            return False  # a name the system cannot take
        return True

    async def is_dir(self) -> bool:
        """Whether the path is a directory (links followed)."""
        return await self._mode_test(stat.S_ISDIR, follow=True)

    async def is_file(self) -> bool:
        """Whether the path is a regular file (links followed)."""
        return await self._mode_test(stat.S_ISREG, follow=True)

    async def is_symlink(self) -> bool:
        """Whether the path is a symbolic link."""
        return await self._mode_test(stat.S_ISLNK, follow=False)

    async def _mode_test(self, test: Callable[[int], bool], follow: bool) -> bool:
        try:
            st = await self.stat() if follow else await self.lstat()
        except OSError as e:
            if not _ignore_error(e):
                raise
            return False
        except ValueError:
            return False
        return test(st.st_mode)

    async def samefile(self, other_path: Any) -> bool:
        """Whether ``other_path`` names the same file."""
        st = await self.stat()
        if isinstance(other_path, Path):
            other_st = await other_path.stat()
        else:
            other_st = await type(self)(other_path).stat()
        return os.path.samestat(st, other_st)

    # --- changes --------------------------------------------------------------

    async def mkdir(self, mode: int = 0o777, parents: bool = False,
                    exist_ok: bool = False) -> None:
        """Makes this directory (and, with ``parents``, the missing ones above)."""
        try:
            await _cos.mkdir(self, mode)
        except FileNotFoundError:
            if not parents or self.parent == self:
                raise
            await self.parent.mkdir(parents=True, exist_ok=True)
            await self.mkdir(mode, parents=False, exist_ok=exist_ok)
        except OSError:
            # EEXIST may lose to EACCES or EROFS: an existing directory is what counts.
            if not exist_ok or not await self.is_dir():
                raise

    async def touch(self, mode: int = 0o666, exist_ok: bool = True) -> None:
        """Creates the file, or (with ``exist_ok``) sets an existing one's times to now."""
        arg = _args.path(self, "open")
        await _native.fs_touch(arg.native, _args.c_int(mode), bool(exist_ok), arg.name)

    async def unlink(self, missing_ok: bool = False) -> None:
        """Deletes the file (a missing one is fine with ``missing_ok``)."""
        try:
            await _cos.unlink(self)
        except FileNotFoundError:
            if not missing_ok:
                raise

    async def rmdir(self) -> None:
        """Deletes the (empty) directory."""
        await _cos.rmdir(self)

    async def rename(self, target: Any) -> Path:
        """Renames to ``target``; the new path."""
        await _cos.rename(self, target)
        return type(self)(target)

    async def replace(self, target: Any) -> Path:
        """Renames to ``target``, replacing what is there; the new path."""
        await _cos.replace(self, target)
        return type(self)(target)

    async def resolve(self, strict: bool = False) -> Path:
        """The absolute path with every symbolic link resolved (one worker task)."""
        try:
            resolved = await _cos.path.realpath(self, strict=strict)
        except OSError as e:
            self._check_loop(e)
            raise
        p = type(self)(resolved)
        if not strict:
            # realpath stops quietly at a loop; stat tells.
            try:
                await p.stat()
            except OSError as e:
                self._check_loop(e)
        return p

    @staticmethod
    def _check_loop(e: OSError) -> None:
        if _LOOPS_RAISE_RUNTIME_ERROR and e.errno == errno.ELOOP:
            raise RuntimeError(f"Symlink loop from {e.filename!r}")

    # --- more of pathlib.Path ---------------------------------------------------

    @classmethod
    def home(cls) -> Path:
        """The user's home directory (from the environment or the password database)."""
        return cls(pathlib.Path.home())

    def expanduser(self) -> Path:
        """A leading ``~`` or ``~user`` replaced by that home directory."""
        return type(self)(pathlib.Path(self).expanduser())

    async def readlink(self) -> Path:
        """The target of this symbolic link."""
        return type(self)(await _cos.readlink(self))

    async def symlink_to(self, target: Any, target_is_directory: bool = False) -> None:
        """Makes this path a symbolic link to ``target``."""
        await _cos.symlink(target, self, target_is_directory)

    async def hardlink_to(self, target: Any) -> None:
        """Makes this path a hard link to the file ``target``."""
        await _cos.link(target, self)

    async def chmod(self, mode: int, *, follow_symlinks: bool = True) -> None:
        """os.chmod of this path."""
        await _cos.chmod(self, mode, follow_symlinks=follow_symlinks)

    async def lchmod(self, mode: int) -> None:
        """chmod of a symbolic link itself (where the system can)."""
        await self.chmod(mode, follow_symlinks=False)

    async def owner(self) -> str:
        """The login name of the file's owner."""
        import pwd

        return pwd.getpwuid((await self.stat()).st_uid).pw_name

    async def group(self) -> str:
        """The name of the file's group."""
        import grp

        return grp.getgrgid((await self.stat()).st_gid).gr_name

    async def is_mount(self) -> bool:
        """Whether this path is a mount point."""
        if not _IS_MOUNT_BY_PARENT:
            return await _cos.path.ismount(self)
        if not await self.exists() or not await self.is_dir():
            return False
        try:
            parent = await self.parent.stat()
        except OSError:
            return False
        st = await self.stat()
        return st.st_dev != parent.st_dev or st.st_ino == parent.st_ino

    async def is_fifo(self) -> bool:
        """Whether the path is a named pipe (links followed)."""
        return await self._mode_test(stat.S_ISFIFO, follow=True)

    async def is_socket(self) -> bool:
        """Whether the path is a socket (links followed)."""
        return await self._mode_test(stat.S_ISSOCK, follow=True)

    async def is_block_device(self) -> bool:
        """Whether the path is a block device (links followed)."""
        return await self._mode_test(stat.S_ISBLK, follow=True)

    async def is_char_device(self) -> bool:
        """Whether the path is a character device (links followed)."""
        return await self._mode_test(stat.S_ISCHR, follow=True)

    async def walk(self, top_down: bool = True,
                   on_error: Callable[[OSError], object] | None = None,
                   follow_symlinks: bool = False
                   ) -> AsyncIterator[tuple[Path, list[str], list[str]]]:
        """pathlib's walk (Python 3.12): (dirpath, dirnames, filenames) for
        every directory under this one; prune ``dirnames`` in place with
        ``top_down``. Links to directories count as files unless followed."""
        sys.audit("pathlib.Path.walk", self, on_error, follow_symlinks)
        paths: list[Path | tuple[Path, list[str], list[str]]] = [self]
        while paths:
            path = paths.pop()
            if isinstance(path, tuple):
                yield path
                continue
            dirnames: list[str] = []
            filenames: list[str] = []
            try:
                async with _cos.scandir(path) as entries:
                    async for entry in entries:
                        try:
                            is_dir = await entry.is_dir(follow_symlinks=follow_symlinks)
                        except OSError:
                            is_dir = False
                        (dirnames if is_dir else filenames).append(entry.name)
            except OSError as error:
                if on_error is not None:
                    on_error(error)
                continue
            if top_down:
                yield path, dirnames, filenames
            else:
                paths.append((path, dirnames, filenames))
            paths += [path / d for d in reversed(dirnames)]

    # --- listings -------------------------------------------------------------

    async def iterdir(self) -> AsyncIterator[Path]:
        """The directory's children ('.' and '..' left out), read in batches."""
        arg = _args.path(self, "listdir", allow_fd=True, nullable=True)
        sys.audit("os.listdir", arg.name)
        stream, names, done = await _native.fs_scandir(arg.target, True, True, arg.name)
        try:
            while True:
                for name in names:
                    yield self / name
                if done:
                    return
                names, done = await stream.next()
        finally:
            stream.close()

    async def glob(self, pattern: str) -> AsyncIterator[Path]:
        """The paths under this one matching the relative ``pattern``."""
        sys.audit("pathlib.Path.glob", self, pattern)
        if not pattern:
            raise ValueError(f"Unacceptable pattern: {pattern!r}")
        parts = _pattern_parts(pattern)
        async for p in _select(self, tuple(parts)):
            yield p

    async def rglob(self, pattern: str) -> AsyncIterator[Path]:
        """glob("**/" + pattern): matches anywhere below this path."""
        sys.audit("pathlib.Path.rglob", self, pattern)
        parts = _pattern_parts(pattern) if pattern else []
        async for p in _select(self, ("**", *parts)):
            yield p


# --- glob: pathlib's selectors, with awaits where they call the system ------

def _pattern_parts(pattern: str) -> list[str]:
    pure = pathlib.PurePosixPath(pattern)
    if pure.root or pure.drive:
        raise NotImplementedError("Non-relative patterns are unsupported")
    parts = list(pure.parts)
    if pattern[-1] == "/":
        parts.append("")
    return parts


def _is_wildcard(part: str) -> bool:
    return "*" in part or "?" in part or "[" in part


def _matcher(part: str) -> Callable[[str], Any]:
    return re.compile(translate(part)).fullmatch


async def _entries(parent: Path) -> list[_cos.DirEntry[str]]:
    async with _cos.scandir(parent) as it:
        return [entry async for entry in it]


async def _select(parent: Path, parts: tuple[str, ...]) -> AsyncIterator[Path]:
    """Every path below `parent` matching `parts` (nothing unless `parent`
    is a directory)."""
    for part in parts:
        if part != "**" and "**" in part:
            raise ValueError("Invalid pattern: '**' can only be an entire path component")
    if not await parent.is_dir():
        return
    async for p in _select_from(parent, parts):
        yield p


async def _select_from(parent: Path, parts: tuple[str, ...]) -> AsyncIterator[Path]:
    if not parts or not parts[0]:
        yield parent
        return
    part, rest = parts[0], parts[1:]
    dironly = bool(rest)
    try:
        if part == "**":
            seen: set[Path] = set()
            async for start in _directories(parent):
                async for p in _select_from(start, rest):
                    if p not in seen:
                        yield p
                        seen.add(p)
        elif _is_wildcard(part):
            match = _matcher(part)
            for entry in await _entries(parent):
                if dironly:
                    try:
                        if not await entry.is_dir():
                            continue
                    except OSError as e:
                        if not _ignore_error(e):
                            raise
                        continue
                if match(entry.name):
                    async for p in _select_from(parent / entry.name, rest):
                        yield p
        else:
            path = parent / part
            if await (path.is_dir() if dironly else path.exists()):
                async for p in _select_from(path, rest):
                    yield p
    except PermissionError:
        return


async def _directories(parent: Path) -> AsyncIterator[Path]:
    """`parent` and every directory below it, links not followed."""
    yield parent
    try:
        for entry in await _entries(parent):
            is_dir = False
            try:
                is_dir = await entry.is_dir(follow_symlinks=False)
            except OSError as e:
                if not _ignore_error(e):
                    raise
            if is_dir:
                async for p in _directories(parent / entry.name):
                    yield p
    except PermissionError:
        return
