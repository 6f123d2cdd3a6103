"""aiofiles: the built-in file objects driven through the loop's default executor."""
import asyncio
import os

from .base import SeekingPeer


class Adapter(SeekingPeer):
    def __init__(self):
        import aiofiles
        self.m = aiofiles

    async def open(self, path, mode):
        return await self.m.open(path, mode)

    async def open_text(self, path):
        return await self.m.open(path, encoding="utf-8")

    async def close(self, f):
        await f.close()

    async def fsync_in_thread(self, f):
        await asyncio.get_running_loop().run_in_executor(None, os.fsync, f.fileno())

    async def small(self, path, size):
        async with self.m.open(path, "rb") as f:
            return len(await f.read(size))
