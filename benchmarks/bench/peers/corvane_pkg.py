"""The corvane package: `corvane.open` and the file objects it gives.

The same adapter serves corvane-pkg-uring and corvane-pkg-thread: the
package runs on whichever engine `_corvane` gives the files it opens, which
the schedule sets per library. Binary files are buffered
(`AsyncBufferedReader` and friends), as the built-in `open` gives them.
"""
from .base import Adapter as Base


class Adapter(Base):
    def __init__(self):
        import corvane
        self.open_file = corvane.open

    async def open(self, path, mode):
        return await self.open_file(path, mode)

    async def open_text(self, path):
        return await self.open_file(path, encoding="utf-8")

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

    async def read_file(self, path):
        async with self.open_file(path, "rb") as f:
            return await f.read()
