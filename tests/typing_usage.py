"""Typed use of corvane and _corvane, checked by `make typecheck` (mypy
--strict and basedpyright): the overloads of corvane.open must give each mode
its file class, and the native futures their result types. It also runs:
tests/test_pkg_open.py runs exercise() on both loops."""
from __future__ import annotations

import asyncio
import os
from typing import Any, assert_type

import _corvane
import corvane


async def exercise(directory: str) -> None:
    path = os.path.join(directory, "typed.txt")

    async with corvane.open(path, "w", encoding="utf-8") as text:
        assert_type(text, corvane.AsyncTextIOWrapper)
        assert_type(await text.write("one\ntwo\n"), int)
        assert_type(await text.tell(), int)

    reader = await corvane.open(path)
    assert_type(reader, corvane.AsyncTextIOWrapper)
    assert_type(await reader.readline(), str)
    lines: list[str] = [line async for line in reader]
    assert lines == ["two\n"]
    await reader.close()

    async with corvane.open(path, "rb") as rb:
        assert_type(rb, corvane.AsyncBufferedReader)
        assert_type(await rb.read(), bytes)
        assert_type(await rb.read_at(0, 3), bytes)
    async with corvane.open(path, "ab") as ab:
        assert_type(ab, corvane.AsyncBufferedWriter)
        assert_type(await ab.write(b"three\n"), int)
    async with corvane.open(path, "r+b") as rw:
        assert_type(rw, corvane.AsyncBufferedRandom)
        buf = bytearray(3)
        assert_type(await rw.readinto(buf), int)
        assert_type(await rw.write_at(0, b"ONE"), int)
    async with corvane.open(path, "rb", buffering=0) as raw:
        assert_type(raw, corvane.AsyncFileIO)
        assert_type(await raw.readall(), bytes)
    async with corvane.open(path, "rb", buffering=4096) as sized:
        assert_type(sized, corvane.AsyncBufferedFile | corvane.AsyncFileIO)
    mode = "r" if os.environ.get("UNUSED_FOR_TYPING") is None else "rb"
    async with corvane.open(path, mode) as unknown:
        assert_type(unknown, Any)

    opening = _corvane.open_file(path, os.O_RDONLY | os.O_CLOEXEC)
    assert_type(opening, asyncio.Future[_corvane.AsyncFile])
    native = await opening
    assert_type(await native.pread(0, 3), bytes)
    assert_type(await native.preadinto(0, bytearray(3)), int)
    assert_type(native.fileno(), int)
    await native.close()
    assert_type(_corvane.get_config(), dict[str, int | bool])

    # The filesystem toolbox: results typed by the path's type, as typeshed has them.
    p = corvane.Path(path)
    async with p.open("rb") as pb:
        assert_type(pb, corvane.AsyncBufferedReader)
    async with p.open() as pt:
        assert_type(pt, corvane.AsyncTextIOWrapper)
    async for top, dirs, files in corvane.os.walk(directory):
        assert_type((top, dirs, files), tuple[str, list[str], list[str]])
    async for btop, _, bfiles in corvane.os.walk(os.fsencode(directory)):
        assert_type((btop, bfiles), tuple[bytes, list[bytes]])
    async for wpath, _, wfiles in corvane.Path(directory).walk():
        assert_type((wpath, wfiles), tuple[corvane.Path, list[str]])
    assert_type(await corvane.os.path.abspath(path), str)
    assert_type(await corvane.os.path.ismount(path), bool)
    copied = await corvane.shutil.copy2(path, path + ".copy")
    assert_type(copied, str | bytes)
    assert_type(await corvane.shutil.copytree(directory, directory + "-tree"), str)
    await corvane.shutil.rmtree(directory + "-tree")
    assert_type((await corvane.shutil.disk_usage(directory)).free, int)
    assert_type(_corvane.get_backend_info()["backend"], str)


if __name__ == "__main__":
    import tempfile

    with tempfile.TemporaryDirectory() as tmp:
        asyncio.run(exercise(tmp))
