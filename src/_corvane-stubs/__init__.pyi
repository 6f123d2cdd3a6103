"""Types of the native module ``_corvane``.

Every I/O method returns an ``asyncio.Future`` of the running loop, typed by
its result; the file is bound to the first loop that uses it.
"""
import asyncio
import os
from typing import Any, Literal, TypedDict, overload

from _typeshed import ReadableBuffer, WriteableBuffer

class BackendInfo(TypedDict):
    """What ``get_backend_info`` reports."""

    platform: str
    backend: str
    is_truly_async: bool
    description: str

class AsyncFile:
    """A file whose transfers run on the native engine."""

    @overload
    def __init__(self, path: str, mode: str = "rb") -> None:
        """Open ``path`` (the open runs with the interpreter lock released)."""
    @overload
    def __init__(self, fd: int, mode: str = "rb", owns_fd: bool = False) -> None:
        """Adopt a descriptor; ``owns_fd`` closes it with the file."""
    def read(self, size: int = -1) -> asyncio.Future[bytes]:
        """Bytes from the file position (reserved at call time)."""
    def read_at(self, offset: int, size: int = -1) -> asyncio.Future[bytes]:
        """Bytes at an offset, up to the size cached at open; the position is untouched."""
    def write(self, arg: ReadableBuffer, /) -> asyncio.Future[int]:
        """The byte count written at the position (the end in append mode)."""
    def write_at(self, offset: int, data: ReadableBuffer) -> asyncio.Future[int]:
        """The byte count written at an offset."""
    def readinto(self, buf: WriteableBuffer) -> asyncio.Future[int]:
        """The byte count read straight into a writable buffer."""
    def seek(self, offset: int, whence: int = 0) -> asyncio.Future[int]:
        """The new position."""
    def tell(self) -> asyncio.Future[int]:
        """The position."""
    def truncate(self, size: int) -> asyncio.Future[None]:
        """Done after ``ftruncate``."""
    def flush(self) -> asyncio.Future[None]:
        """Done after ``fsync``."""
    def close(self) -> asyncio.Future[None]:
        """Closes now; a future of None (plain None when called outside a
        running loop, where there is nothing to await)."""
    def fileno(self) -> int:
        """The descriptor, -1 once an owned descriptor is closed."""
    def pread(self, offset: int, size: int) -> asyncio.Future[bytes]:
        """Up to ``size`` bytes at ``offset``; short only at the end of the file."""
    def preadinto(self, offset: int, buf: WriteableBuffer) -> asyncio.Future[int]:
        """The byte count read at ``offset`` into a writable buffer."""
    def pwrite(self, offset: int, data: ReadableBuffer) -> asyncio.Future[int]:
        """The byte count written at ``offset`` (appended on an O_APPEND descriptor)."""
    def write_at_fd_offset(self, data: ReadableBuffer) -> asyncio.Future[int]:
        """The byte count written at the descriptor's own offset, as ``write``
        does (on an O_APPEND descriptor: appended, the offset left at the end
        of this record)."""
    def fsync(self) -> asyncio.Future[None]:
        """Done after ``fsync``, which never runs on the loop thread."""
    def datasync(self) -> asyncio.Future[None]:
        """Done after ``fdatasync``, which never runs on the loop thread."""
    def _close_impl(self) -> None:
        """Synchronous close with the bounded wait."""
    def _close_dropped(self) -> None:
        """The close of a finalizer: on the loop's own thread it does not
        wait; the last operation in flight closes the descriptor."""
    def close_error(self) -> int:
        """The errno close(2) reported for an owned descriptor, once; 0 when
        it succeeded, has not run yet (operations still in flight past the
        close timeout) or was already reported."""
    def _opened(self) -> tuple[int, int, int, int]:
        """What the open learned of the descriptor: (st_mode, st_blksize,
        status flags, position); the position is the end for an append-mode
        file, -1 for a descriptor that cannot seek."""

def open_async(path: str, mode: str = "rb") -> asyncio.Future[AsyncFile]:
    """An AsyncFile opened on a worker thread."""
def open_file(path: str | bytes, flags: int, perm: int = 0o666) -> asyncio.Future[AsyncFile]:
    """An AsyncFile owning a descriptor opened off the loop with open(2) ``flags``
    and permission bits, or the OSError of the open."""
def open_fd(fd: int, appending: bool, owns_fd: bool) -> AsyncFile:
    """Wraps a descriptor for the corvane package; its files fail with Python's
    own OSError(errno, strerror). Raises OSError for a descriptor that is not open."""
def _engine() -> str:
    """The engine files opened now get: "io_uring" or "thread_pool"."""
def _force_engine(engine: str | None) -> None:
    """Test hook: files opened from now on get ``engine`` ("io_uring" or
    "thread_pool"); None gives them the kernel's choice again."""

def cleanup() -> None:
    """Stops rings, worker threads and batchers; safe to call more than once."""
def configure(options: dict[str, int | bool]) -> None:
    """Validates every key, then stores the run-time configuration."""
def get_config() -> dict[str, int | bool]:
    """The run-time configuration."""
def reset_config() -> None:
    """Restores the default configuration."""
def get_backend_info() -> BackendInfo:
    """Which engine the kernel allows: "io_uring" or "thread_pool"."""
def debug_batcher_outstanding() -> int:
    """Operations in flight on the running loop."""
def _largest_loop_copy() -> int:
    """Test hook: the largest copy a read made on the loop thread since the
    last call."""
def drain_buffer_pool() -> None:
    """Frees cached transfer buffers."""
def set_worker_count(count: int) -> None:
    """Sets the worker pool size (0-128)."""
def get_handle_pool_limits() -> tuple[int, int]:
    """(max_per_key, max_total); no effect on Linux."""
def set_handle_pool_limits(max_per_key: int, max_total: int) -> None:
    """Accepted for portability; no effect on Linux."""
def drain_handle_pool() -> None:
    """Accepted for portability; no effect on Linux."""

# -- filesystem calls (corvane.os, corvane.Path and the whole-file helpers) --

class DirStream:
    """A directory being listed in batches on a pool worker."""

    def next(self) -> asyncio.Future[tuple[list[Any], bool]]:
        """The next batch of entries, and whether the listing is over."""
    def close(self) -> None:
        """Closes the directory descriptor."""
    @property
    def closed(self) -> bool: ...

def fs_stat(path: bytes | int, dir_fd: int | None, follow_symlinks: bool,
            filename: object) -> asyncio.Future[os.stat_result]: ...
def fs_statvfs(path: bytes | int, filename: object) -> asyncio.Future[os.statvfs_result]: ...
def fs_access(path: bytes, mode: int, dir_fd: int | None, effective_ids: bool,
              follow_symlinks: bool) -> asyncio.Future[bool]: ...
def fs_readlink(path: bytes, dir_fd: int | None, as_str: bool,
                filename: object) -> asyncio.Future[Any]: ...
def fs_unlink(path: bytes, dir_fd: int | None, directory: bool,
              filename: object) -> asyncio.Future[None]: ...
def fs_mkdir(path: bytes, mode: int, dir_fd: int | None,
             filename: object) -> asyncio.Future[None]: ...
def fs_rename(src: bytes, dst: bytes, src_dir_fd: int | None, dst_dir_fd: int | None,
              filename: object, filename2: object) -> asyncio.Future[None]: ...
def fs_link(src: bytes, dst: bytes, src_dir_fd: int | None, dst_dir_fd: int | None,
            follow_symlinks: bool, filename: object, filename2: object) -> asyncio.Future[None]: ...
def fs_symlink(src: bytes, dst: bytes, dir_fd: int | None, filename: object,
               filename2: object) -> asyncio.Future[None]: ...
def fs_touch(path: bytes, mode: int, exist_ok: bool, filename: object) -> asyncio.Future[None]: ...
def fs_sendfile(out_fd: int, in_fd: int, offset: int | None, count: int) -> asyncio.Future[int]: ...
def fs_realpath(path: bytes, strict: bool) -> asyncio.Future[tuple[bytes, int, bytes]]: ...
def fs_scandir(path: bytes | int, as_str: bool, names_only: bool,
               filename: object) -> asyncio.Future[tuple[DirStream, list[Any], bool]]: ...
def fs_read_file(path: bytes, filename: object) -> asyncio.Future[bytes]: ...
def fs_write_file(path: bytes, data: ReadableBuffer, filename: object) -> asyncio.Future[int]: ...
def fs_copy_file(src: bytes, dst: bytes, src_name: object,
                 dst_name: object) -> asyncio.Future[None]: ...
def fs_chmod(path: bytes | int, mode: int, dir_fd: int | None, follow_symlinks: bool,
             filename: object) -> asyncio.Future[None]: ...
def fs_chown(path: bytes | int, uid: int, gid: int, dir_fd: int | None, follow_symlinks: bool,
             filename: object) -> asyncio.Future[None]: ...
def fs_utime(path: bytes | int, times: tuple[int, int, int, int] | None, dir_fd: int | None,
             follow_symlinks: bool, filename: object) -> asyncio.Future[None]: ...
def fs_truncate(path: bytes | int, length: int, filename: object) -> asyncio.Future[None]: ...
def fs_copy_meta(src: bytes, dst: bytes, follow_symlinks: bool, with_times: bool, chmod: bool,
                 src_name: object, dst_name: object) -> asyncio.Future[None]: ...
def fs_copy_new_files(pairs: list[tuple[bytes, bytes]], with_times: bool
                      ) -> asyncio.Future[list[None | Literal[False] | tuple[int, int]]]: ...
def fs_rmtree_open(dir_fd: int | None, name: bytes, dev: int, ino: int,
                   filename: object) -> asyncio.Future[int]: ...
def fs_rmtree_rmdir(dir_fd: int, name: bytes, filename: object) -> asyncio.Future[None]: ...
def fs_rmtree_clear(fd: int) -> asyncio.Future[
    tuple[list[tuple[str, int, int]], list[tuple[str, int, int]]]]: ...
