"""Reliability of the package's files where it used to differ from the
built-in open: the position after appends while another writer appends,
use from another event loop, argument checks, and tasks that read from the
buffers for a long time without ever suspending."""
import asyncio
import os
import threading

import pytest

import corvane

# -- appending while someone else appends --------------------------------------


@pytest.mark.parametrize("mode,buffering", [("ab", 0), ("ab", -1), ("a+b", -1), ("a", -1)])
def test_append_tell_is_the_end_of_our_record(arun, engine, tmp_path, mode, buffering):
    """After each of our appends (flushed), tell() is where our record ended,
    as the built-in's is, although another descriptor keeps appending."""
    path = tmp_path / "log"
    path.write_bytes(b"")
    stop = threading.Event()

    def other_writer():
        fd = os.open(path, os.O_WRONLY | os.O_APPEND)
        try:
            while not stop.is_set():
                os.write(fd, b"-" * 7)
        finally:
            os.close(fd)

    def record(i):
        return f"<{i:05d}>".encode()

    async def main():
        wrong = []
        kw = {} if "b" in mode else {"encoding": "ascii"}
        check = os.open(path, os.O_RDONLY)
        async with corvane.open(path, mode, buffering, **kw) as f:
            for i in range(1500):
                rec = record(i)
                await f.write(rec if "b" in mode else rec.decode())
                await f.flush()
                end = await f.tell()
                if os.pread(check, len(rec), end - len(rec)) != rec:
                    wrong.append(i)
        os.close(check)
        return wrong

    thread = threading.Thread(target=other_writer)
    thread.start()
    try:
        wrong = arun(main(), 120)
    finally:
        stop.set()
        thread.join()
    assert wrong == []
    data = path.read_bytes()
    assert all(record(i) in data for i in (0, 777, 1499))


@pytest.mark.parametrize("adopt_flags", [os.O_WRONLY | os.O_APPEND, os.O_WRONLY])
def test_append_mode_on_adopted_descriptor_matches_builtin(arun, engine, tmp_path, adopt_flags):
    """"ab" on a descriptor: writes go where the built-in's go (at the end
    with O_APPEND, else from the descriptor's offset at the end of the file
    on opening), and tell() agrees, also after a seek back."""
    results = {}
    for who in ("builtin", "ours"):
        path = tmp_path / who
        path.write_bytes(b"0123456789")
        fd = os.open(path, adopt_flags)
        if who == "builtin":
            with open(fd, "ab", buffering=0) as f:
                got = [f.write(b"abc"), f.tell(), f.seek(2), f.write(b"XY"), f.tell()]
        else:
            async def main():
                async with corvane.open(fd, "ab", buffering=0) as f:
                    return [await f.write(b"abc"), await f.tell(), await f.seek(2),
                            await f.write(b"XY"), await f.tell()]
            got = arun(main())
        results[who] = (got, path.read_bytes())
    assert results["ours"] == results["builtin"]
