"""What the filesystem case families share: each library's way of doing a
filesystem call from asyncio, and the directories the cases make.

corvane: `corvane.read_bytes`/`write_bytes` (open, transfer and close in one
native task), `corvane.os.stat`/`remove`/`scandir`. aiofiles: `aiofiles.open`
and `aiofiles.os`. anyio: `anyio.Path`. to_thread: one `asyncio.to_thread`
call doing the synchronous work. sync: the same calls with no event loop.
"""
import asyncio
import os
import tempfile

FS_LIBS = ("corvane-uring", "corvane-thread", "aiofiles", "anyio", "to_thread")
FS_ABSENT = {"aiofile": "no filesystem calls beyond file transfers"}


def _read_sync(path):
    with open(path, "rb") as f:
        return f.read()


def _write_sync(path, data):
    with open(path, "wb") as f:
        return f.write(data)


def _names_sync(path):
    with os.scandir(path) as it:
        return [e.name for e in it]


class CorvaneFs:
    def __init__(self):
        import corvane._files as files
        import corvane.os as cos
        self.read_bytes, self.write_bytes = files.read_bytes, files.write_bytes
        self.stat, self.remove = cos.stat, cos.remove
        self.cos = cos

    async def names(self, path):
        return [e.name async for e in self.cos.scandir(path)]


class AiofilesFs:
    def __init__(self):
        import aiofiles
        import aiofiles.os
        self.m = aiofiles
        self.stat, self.remove = aiofiles.os.stat, aiofiles.os.remove

    async def read_bytes(self, path):
        async with self.m.open(path, "rb") as f:
            return await f.read()

    async def write_bytes(self, path, data):
        async with self.m.open(path, "wb") as f:
            return await f.write(data)

    async def names(self, path):
        # aiofiles opens the directory in a worker; iterating it is synchronous.
        with await self.m.os.scandir(path) as it:
            return [e.name for e in it]


class AnyioFs:
    def __init__(self):
        import anyio
        self.Path = anyio.Path

    def read_bytes(self, path):
        return self.Path(path).read_bytes()

    def write_bytes(self, path, data):
        return self.Path(path).write_bytes(data)

    def stat(self, path):
        return self.Path(path).stat()

    def remove(self, path):
        return self.Path(path).unlink()

    async def names(self, path):
        return [p.name async for p in self.Path(path).iterdir()]


class ToThreadFs:
    def read_bytes(self, path):
        return asyncio.to_thread(_read_sync, path)

    def write_bytes(self, path, data):
        return asyncio.to_thread(_write_sync, path, data)

    def stat(self, path):
        return asyncio.to_thread(os.stat, path)

    def remove(self, path):
        return asyncio.to_thread(os.remove, path)

    def names(self, path):
        return asyncio.to_thread(_names_sync, path)


class SyncFs:
    read_bytes = staticmethod(_read_sync)
    write_bytes = staticmethod(_write_sync)
    stat = staticmethod(os.stat)
    remove = staticmethod(os.remove)
    names = staticmethod(_names_sync)


_BY_ADAPTER = {"corvane": CorvaneFs, "aiofiles": AiofilesFs, "anyio": AnyioFs,
               "to_thread": ToThreadFs}


def fs_of(lib):
    """The filesystem calls of the library whose adapter is `lib`."""
    return _BY_ADAPTER[type(lib).__module__.rsplit(".", 1)[-1]]()


def workdir(files):
    """The run's work directory (where the small files' directory is)."""
    return os.path.dirname(os.path.dirname(files["small"][0]))


def huge_dir(files, count):
    """A directory of `count` empty files in the work directory, made once
    (under a temporary name, then renamed: a run stopped halfway leaves no
    half-made directory for a later run with the same --workdir)."""
    path = os.path.join(workdir(files), f"huge-{count}")
    if os.path.isdir(path):
        return path
    tmp = tempfile.mkdtemp(prefix="huge-tmp-", dir=workdir(files))
    base = os.fsencode(tmp)
    for i in range(count):
        os.close(os.open(base + b"/e%07d" % i, os.O_CREAT | os.O_WRONLY, 0o644))
    try:
        os.rename(tmp, path)
    except OSError:  # another run on the same --workdir made it first
        for name in os.listdir(tmp):
            os.unlink(os.path.join(tmp, name))
        os.rmdir(tmp)
    return path


def huge_count(cfg):
    """100k entries in the full run (100 per small file), fewer in the smoke run."""
    return 100 * cfg["small_files"]
