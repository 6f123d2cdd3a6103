"""anyio.open_file: the built-in file objects on anyio's worker threads."""
import os

from .base import SeekingPeer


class Adapter(SeekingPeer):
    def __init__(self):
        import anyio
        self.m = anyio

    async def open(self, path, mode):
        return await self.m.open_file(path, mode)

    async def open_text(self, path):
        return await self.m.open_file(path, encoding="utf-8")

    async def close(self, f):
        await f.aclose()

    async def fsync_in_thread(self, f):
        await self.m.to_thread.run_sync(os.fsync, f.wrapped.fileno())

    async def small(self, path, size):
        async with await self.m.open_file(path, "rb") as f:
            return len(await f.read(size))
