"""Typed use of corvane and _corvane, checked by `make typecheck` (mypy
--strict and basedpyright): the overloads of corvane.open must give each mode
its file class, and the native futures their result types. It also runs:
tests/test_pkg_open.py runs exercise() on both loops."""
from __future__ import annotations

import asyncio
import os
from typing import TYPE_CHECKING, Any, Literal, assert_type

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

    async with corvane.open(path, "rb") as rb:
        assert_type(await rb.peek(), bytes)
        assert_type(await rb.read1(2), bytes)
        assert_type(await rb.readinto1(bytearray(2)), int)
        assert_type(rb.raw, corvane.AsyncFileIO)
        assert_type(await rb.raw.tell(), int)
    async with corvane.open(path, "r+b") as rw:
        assert_type(await rw.peek(1), bytes)
        assert_type(await rw.read1(), bytes)
    writer = await corvane.open(path, "ab")
    unbuffered = await writer.detach()
    assert_type(unbuffered, corvane.AsyncFileIO)
    await unbuffered.close()
    text_file = await corvane.open(path, encoding="utf-8")
    assert_type(text_file.buffer, corvane.AsyncBufferedFile)
    assert_type(text_file.write_through, bool)
    await text_file.reconfigure(encoding="latin-1", newline=None, write_through=True)
    binary = await text_file.detach()
    assert_type(binary, corvane.AsyncBufferedFile)
    await binary.close()

    def opener(name: str, flags: int) -> int:
        return os.open(name, flags)
    async with corvane.open(path, "rb", opener=opener) as opened:
        assert_type(opened, corvane.AsyncBufferedReader)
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


async def toolbox(directory: str) -> None:
    """corvane.tempfile, wrap_file, the standard streams and
    get_backend_info, typed; run by tests/test_pkg_tempfile.py."""
    import io

    from corvane import tempfile

    async with tempfile.TemporaryFile(dir=directory) as tf:
        assert_type(tf, corvane.AsyncBufferedRandom)
        assert_type(await tf.write(b"x"), int)
    async with tempfile.TemporaryFile("w+", dir=directory) as tt:
        assert_type(tt, corvane.AsyncTextIOWrapper)
    async with tempfile.NamedTemporaryFile("wb", dir=directory) as nw:
        assert_type(nw, corvane.AsyncBufferedWriter)
    async with tempfile.NamedTemporaryFile("rb", buffering=0, dir=directory) as nr:
        assert_type(nr, corvane.AsyncFileIO)
    async with tempfile.SpooledTemporaryFile(10, dir=directory) as sp:
        assert_type(await sp.read(), bytes)
    async with tempfile.TemporaryDirectory(dir=directory) as d:
        assert_type(d, str)
    fd, path = await tempfile.mkstemp(dir=directory)
    assert_type(path, str)
    os.close(fd)
    os.unlink(path)
    made = await tempfile.mkdtemp(prefix=b"b", dir=os.fsencode(directory))
    assert_type(made, bytes)
    os.rmdir(made)

    async with corvane.wrap_file(io.BytesIO(b"ab")) as wb:
        assert_type(await wb.read(), bytes)
    async with corvane.wrap_file(io.StringIO("ab")) as ws:
        assert_type(await ws.readline(), str)
    assert_type(corvane.stdout, corvane.AsyncStdStream[str])
    assert_type(corvane.stdin_bytes, corvane.AsyncStdStream[bytes])
    info = corvane.get_backend_info()
    assert_type(info["engine"], Literal["io_uring", "thread_pool"])
    assert_type(info["io_uring_available"], bool)


async def file_system(directory: str) -> None:
    """corvane.os, corvane.os.path and corvane.Path typed by their
    arguments as typeshed types os and pathlib; run by tests/test_fs_os.py."""
    import corvane.os.path
    from corvane.os import path as ospath

    assert ospath is corvane.os.path
    name = os.path.join(directory, "t.bin")
    link = os.path.join(directory, "t.link")
    async with corvane.open(name, "wb") as wb:
        assert_type(await wb.write(memoryview(b"ab")), int)
        await wb.write_at(0, bytearray(b"AB"))
        await wb.writelines([b"c", bytearray(b"d")])
        if TYPE_CHECKING:
            # Errors for the checkers (a str is no buffer; each raises
            # TypeError at run time): --strict reports an ignore that
            # suppresses nothing, so these fail if the error goes away.
            await wb.write("text")  # type: ignore[arg-type]
            await wb.writelines(["text"])  # type: ignore[list-item]
            await corvane.write_bytes(name, "text")  # type: ignore[arg-type]
            await corvane.Path(name).write_bytes("text")  # type: ignore[arg-type]
            async with corvane.open(name, "rb", buffering=0) as unbuffered:
                await unbuffered.write("text")  # type: ignore[arg-type]
    await corvane.os.symlink(name, link)

    assert_type(await corvane.os.listdir(directory), list[str])
    assert_type(await corvane.os.listdir(os.fsencode(directory)), list[bytes])
    assert_type(await corvane.os.listdir(), list[str])
    async for entry in corvane.os.scandir(directory):
        assert_type(entry, corvane.os.DirEntry[str])
        assert_type(entry.name, str)
    async for bentry in corvane.os.scandir(os.fsencode(directory)):
        assert_type(bentry.path, bytes)
    assert_type(await corvane.os.readlink(link), str)
    assert_type(await corvane.os.readlink(os.fsencode(link)), bytes)
    assert_type(await corvane.os.path.realpath(link), str)
    assert_type(await ospath.realpath(os.fsencode(link)), bytes)

    path = corvane.Path(name)
    async with path.open("rb") as pr:
        assert_type(pr, corvane.AsyncBufferedReader)
    async with path.open() as pt:
        assert_type(pt, corvane.AsyncTextIOWrapper)
    async with path.open("ab", buffering=0) as pa:
        assert_type(pa, corvane.AsyncFileIO)
