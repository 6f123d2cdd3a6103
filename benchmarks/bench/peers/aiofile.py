"""aiofile.AIOFile: positional reads and writes on caio's default context.

caio's default context is chosen at import (io_uring where the kernel allows
it, polled by the loop); machine.py records which. Reads land in a bytes
object caio allocates, which is not aligned for O_DIRECT: no direct reads.
"""
from .base import Adapter as Base


class Adapter(Base):
    has_readinto = False             # no readinto: the readinto case uses read

    def __init__(self):
        from aiofile import AIOFile
        self.AIOFile = AIOFile

    async def open(self, path, mode):
        f = self.AIOFile(path, mode)
        await f.open()
        return f

    async def close(self, f):
        await f.close()

    def reader_at(self, f):
        read = f.read
        return lambda off, size: read(size, off)

    def writer_at(self, f):
        write = f.write
        return lambda off, data: write(data, off)

    def seq_reader(self, f):
        pos = [0]
        read = f.read

        async def rd(size):
            data = await read(size, pos[0])
            pos[0] += len(data)
            return data
        return rd

    seq_readinto = None

    def seq_writer(self, f):
        pos = [0]
        write = f.write

        async def wr(data):
            pos[0] += len(data)
            return await write(data, pos[0] - len(data))
        return wr

    async def flush_all(self, handles):
        await handles[0].fsync()

    async def small(self, path, size):
        f = self.AIOFile(path, "rb")
        await f.open()
        data = await f.read(size, 0)
        await f.close()
        return len(data)

    def read_whole(self, f):
        return f.read(-1, 0)

    def write_whole(self, f, data):
        return f.write(data, 0)
