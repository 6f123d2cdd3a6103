"""corvane.open: Python's file API with coroutines, on the native engine.

A writer appends log lines while a reader follows the file like `tail -f`,
then the log is read back by line, by position and whole.
"""
import asyncio
import os
import tempfile

import corvane


async def writer(path: str, count: int) -> None:
    # Line buffering: every line reaches the kernel as soon as it is written.
    async with corvane.open(path, "a", encoding="utf-8", buffering=1) as log:
        for i in range(count):
            await log.write(f"event {i}: all is well ✓\n")
            await asyncio.sleep(0.001)


async def follower(path: str, count: int) -> list[str]:
    """Reads lines as they are appended, until `count` have arrived."""
    seen: list[str] = []
    async with corvane.open(path, encoding="utf-8") as log:
        while len(seen) < count:
            line = await log.readline()
            if line:
                seen.append(line)
            else:
                await asyncio.sleep(0.001)   # at the end for now: wait for more
    return seen


async def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "events.log")
        open(path, "w").close()

        seen, _ = await asyncio.gather(follower(path, 50), writer(path, 50))
        print(f"followed {len(seen)} lines as they were written; last: {seen[-1]!r}")

        async with corvane.open(path, encoding="utf-8") as log:
            count = 0
            async for _ in log:
                count += 1
            print(f"async for read {count} lines")

        async with corvane.open(path, "rb") as raw:
            size = await raw.seek(0, os.SEEK_END)
            tail = await raw.read_at(size - 20, 20)
            print(f"{size} bytes; the last 20 at their offset: {tail!r}")

        try:
            await corvane.open(os.path.join(tmp, "missing.txt"))
        except FileNotFoundError as err:
            print(f"as with open(): {err}")


if __name__ == "__main__":
    asyncio.run(main())
