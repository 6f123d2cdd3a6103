"""What an adapter offers the cases, and the base of the peers that can only seek.

Adapters hand out plain callables returning awaitables, so the hot loops of
the cases call the library directly: corvane's bound methods as they are,
peers without a positional call through a small closure.

    open(path, mode) / close(f)     async; mode is "rb", "r+b" or "wb"
    per_task_handles                each task needs its own handle (seek + read)
    reader_at(f)  -> (offset, size) -> bytes
    writer_at(f)  -> (offset, data) -> count
    seq_reader(f) -> size -> bytes, from the position
    seq_readinto(f) -> buffer -> count, or None (has_readinto False)
    seq_writer(f) -> data -> count, at the position
    flush_all(handles)              async: buffered data to the kernel, then fsync once
    drain(handles)                  async: buffered data to the kernel, no fsync
    small(path, size)               async: open, read `size` bytes, close; the count
    read_whole(f) / write_whole(f, data)   one call for the whole file / buffer
    adopt_direct(fd) / readinto_at(h) / close_direct(h)
                                    an O_DIRECT descriptor read positionally into
                                    aligned buffers (only where the library can)

File-object calls of the package cases (defaults below, for libraries whose
files have the built-in file's methods as coroutines):

    open_text(path)                 async: a UTF-8 text file for reading
    lines(f)                        an async iterable of its lines (`async for`)
    reread(f)                       async: seek(0), then read() to the end
    read_file(path)                 async: open, read() to the end, close
"""
class Adapter:
    per_task_handles = False
    has_readinto = True

    async def drain(self, handles):
        pass

    async def open_text(self, path):
        raise NotImplementedError

    def lines(self, f):
        return f

    async def reread(self, f):
        await f.seek(0)
        return await f.read()

    async def read_file(self, path):
        f = await self.open(path, "rb")
        try:
            return await f.read()
        finally:
            await self.close(f)


class SeekingPeer(Adapter):
    """A peer with no positional read or write: each task gets its own handle
    and does seek + read/write."""
    per_task_handles = True

    def reader_at(self, f):
        async def rd(off, size):
            await f.seek(off)
            return await f.read(size)
        return rd

    def writer_at(self, f):
        async def wr(off, data):
            await f.seek(off)
            return await f.write(data)
        return wr

    def seq_reader(self, f):
        return f.read

    def seq_readinto(self, f):
        return f.readinto

    def seq_writer(self, f):
        return f.write

    async def read_whole(self, f):
        await f.seek(0)
        return await f.read()

    async def write_whole(self, f, data):
        await f.seek(0)
        return await f.write(data)

    async def drain(self, handles):
        for h in handles:
            await h.flush()

    async def flush_all(self, handles):
        await self.drain(handles)
        await self.fsync_in_thread(handles[0])

    async def fsync_in_thread(self, f):
        raise NotImplementedError
