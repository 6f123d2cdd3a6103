"""corvane demo: files, directories and whole-file helpers, all awaited,
while a ticker task shows the event loop never waits for the disk."""
import asyncio
import os
import tempfile

import corvane


async def ticker(stop: asyncio.Event) -> int:
    """Counts loop turns while the I/O runs."""
    turns = 0
    while not stop.is_set():
        turns += 1
        await asyncio.sleep(0.001)
    return turns


async def main() -> None:
    info = corvane.get_backend_info()
    print(f"engine: {info['engine']} (io_uring allowed here: {info['io_uring_available']})")

    stop = asyncio.Event()
    ticks = asyncio.create_task(ticker(stop))
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "log.txt")
        async with corvane.open(log, "w", encoding="utf-8") as f:
            for i in range(1000):
                await f.write(f"line {i}\n")
        async with corvane.open(log, encoding="utf-8") as f:
            lines = [line async for line in f]
        print(f"wrote and read back {len(lines)} lines; last: {lines[-1].strip()!r}")

        blob = os.path.join(tmp, "blob.bin")
        await corvane.write_bytes(blob, os.urandom(1 << 20))
        data = await corvane.read_bytes(blob)
        async with corvane.open(blob, "rb") as f:
            middle = await f.read_at(len(data) // 2, 16)
        print(f"{len(data)} bytes in one await; read_at agrees: {middle == data[1 << 19:][:16]}")

        await corvane.os.mkdir(os.path.join(tmp, "sub"))
        names = sorted(await corvane.os.listdir(tmp))
        sizes = {e.name: (await e.stat()).st_size async for e in corvane.os.scandir(tmp)
                 if await e.is_file()}
        print(f"directory: {names}; file sizes: {sizes}")
        print(f"stat size {(await corvane.os.stat(blob)).st_size}, "
              f"exists: {await corvane.os.path.exists(blob)}")

        try:
            await corvane.open(os.path.join(tmp, "missing.txt"))
        except FileNotFoundError as e:
            print(f"a missing file raises as open() does: {e}")

    stop.set()
    print(f"the loop turned {await ticks} times meanwhile")


if __name__ == "__main__":
    asyncio.run(main())
