"""corvane demo: asynchronous file I/O that never blocks the event loop."""
import asyncio
import atexit
import os
import tempfile
import time

import _corvane as corvane

# Stop corvane's native threads in order when the interpreter exits.
atexit.register(corvane.cleanup)


async def heartbeat(stop: asyncio.Event) -> int:
    """Counts loop turns while the I/O runs: the loop is never blocked."""
    beats = 0
    while not stop.is_set():
        beats += 1
        await asyncio.sleep(0.001)
    return beats


async def main() -> None:
    print("backend:", corvane.get_backend_info())
    corvane.configure({"close_timeout_ms": 2000})
    print("config:", corvane.get_config())

    stop = asyncio.Event()
    beat_task = asyncio.create_task(heartbeat(stop))

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "demo.bin")
        chunk = 64 * 1024
        blocks = [os.urandom(chunk) for _ in range(64)]

        start = time.perf_counter()
        f = await corvane.open_async(path, "w+")
        written = await asyncio.gather(*(f.write_at(i * chunk, b) for i, b in enumerate(blocks)))
        await f.flush()
        print(f"wrote {sum(written)} bytes in {len(blocks)} concurrent writes")

        # Eight tasks read the file back at once, each its own slice.
        async def reader(i: int) -> list[tuple[int, bytes]]:
            parts = []
            for j in range(i, len(blocks), 8):
                parts.append((j, await f.read_at(j * chunk, chunk)))
            return parts

        results = await asyncio.gather(*(reader(i) for i in range(8)))
        ok = all(data == blocks[j] for parts in results for j, data in parts)
        print(f"8 tasks read {sum(len(p) for p in results)} blocks back: "
              f"{'all match' if ok else 'MISMATCH'}")

        # Sequential reads share the file position; readinto fills our buffer.
        await f.seek(0)
        buf = bytearray(chunk)
        n = await f.readinto(buf)
        head = await f.read(16)
        print(f"readinto {n} bytes (match={bytes(buf) == blocks[0]}), "
              f"then read 16 bytes at {await f.tell() - 16}")
        await f.close()
        elapsed = time.perf_counter() - start

        try:
            await corvane.open_async(os.path.join(tmp, "missing.bin"))
        except FileNotFoundError as e:
            print(f"open_async of a missing file: {type(e).__name__}: {e}")

    stop.set()
    print(f"done in {elapsed * 1000:.1f} ms; the loop turned {await beat_task} times meanwhile")


if __name__ == "__main__":
    asyncio.run(main())
