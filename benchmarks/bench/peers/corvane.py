"""corvane's native module: `_corvane.AsyncFile` with its own methods.

The same adapter serves corvane-uring and corvane-thread: the schedule puts
the files a measurement opens on the library's engine.
"""
from .base import Adapter as Base


class Adapter(Base):
    def __init__(self):
        import _corvane
        self.c = _corvane

    async def open(self, path, mode):
        return self.c.AsyncFile(path, mode)

    async def close(self, f):
        await f.close()

    def reader_at(self, f):
        return f.read_at

    def writer_at(self, f):
        return f.write_at

    def seq_reader(self, f):
        return f.read

    def seq_readinto(self, f):
        return f.readinto

    def seq_writer(self, f):
        return f.write

    async def flush_all(self, handles):
        await handles[0].flush()

    async def read_file(self, path):
        f = await self.c.open_async(path, "rb")
        try:
            return await f.read()
        finally:
            await f.close()

    async def small(self, path, size):
        f = await self.c.open_async(path, "rb")
        data = await f.read(size)
        await f.close()
        return len(data)

    def read_whole(self, f):
        return f.read_at(0, -1)

    def write_whole(self, f, data):
        return f.write_at(0, data)

    def adopt_direct(self, fd):
        return self.c.AsyncFile(fd, "rb", owns_fd=False)

    def readinto_at(self, f):
        return f.preadinto

    async def close_direct(self, f):
        await f.close()
