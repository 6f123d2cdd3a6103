"""asyncio.to_thread around the os functions, on a raw descriptor."""
import asyncio
import os

from .base import Adapter as Base


class Adapter(Base):
    async def open(self, path, mode):
        flags = {"rb": os.O_RDONLY, "r+b": os.O_RDWR,
                 "wb": os.O_WRONLY | os.O_CREAT | os.O_TRUNC}[mode]
        return await asyncio.to_thread(os.open, path, flags, 0o644)

    async def close(self, fd):
        await asyncio.to_thread(os.close, fd)

    def reader_at(self, fd):
        to_thread, pread = asyncio.to_thread, os.pread
        return lambda off, size: to_thread(pread, fd, size, off)

    def writer_at(self, fd):
        to_thread, pwrite = asyncio.to_thread, os.pwrite
        return lambda off, data: to_thread(pwrite, fd, data, off)

    def seq_reader(self, fd):
        to_thread, read = asyncio.to_thread, os.read
        return lambda size: to_thread(read, fd, size)

    def seq_readinto(self, fd):
        to_thread, readv = asyncio.to_thread, os.readv
        return lambda buf: to_thread(readv, fd, [buf])

    def seq_writer(self, fd):
        to_thread, write = asyncio.to_thread, os.write
        return lambda data: to_thread(write, fd, data)

    async def flush_all(self, handles):
        await asyncio.to_thread(os.fsync, handles[0])

    @staticmethod
    def _small_sync(path, size):
        fd = os.open(path, os.O_RDONLY)
        try:
            return len(os.read(fd, size))
        finally:
            os.close(fd)

    async def small(self, path, size):
        return await asyncio.to_thread(self._small_sync, path, size)
