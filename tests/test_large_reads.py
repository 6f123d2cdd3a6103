"""Large reads never copy their data on the loop thread.

A read result the kernel filled only partly would have to be copied into a
shorter bytes object (the limited API cannot shrink one), about a
millisecond per MiB on the loop thread. Long reads of regular files ask for
what the file holds, so they come back whole; what must still be copied
(an O_DIRECT read through the aligned buffer, a file that shrank under the
read) is copied by a worker.

Two observations, neither depending on the machine's speed: the peak of
Python memory during the read (a read that is copied, or assembled from
pieces, holds its data twice or asks for room it never fills), and the
module's own record of the largest copy made on the loop thread.
"""
import os
import tracemalloc

import pytest

import _corvane
import corvane

SIZE = 4 << 20  # far above what the loop thread may copy (256 KiB)
LOOP_COPY_LIMIT = 256 * 1024


@pytest.fixture
def big(tmp_path):
    data = os.urandom(SIZE)
    path = tmp_path / "big.bin"
    path.write_bytes(data)
    return path, data


async def native_pread(path):
    f = _corvane.AsyncFile(str(path), "rb")
    try:
        return await f.pread(0, 4 * SIZE)
    finally:
        await f.close()


async def native_read_at_after_truncate(path):
    """The file shrinks after the open: the cached size is stale."""
    f = _corvane.AsyncFile(str(path), "rb")
    try:
        os.truncate(path, SIZE // 2)
        return await f.read_at(0, 4 * SIZE)
    finally:
        await f.close()


async def native_read_after_truncate(path):
    f = _corvane.AsyncFile(str(path), "rb")
    try:
        os.truncate(path, SIZE // 2)
        return await f.read(-1)
    finally:
        await f.close()


async def package_read_at(path):
    async with corvane.open(path, "rb", buffering=0) as f:
        return await f.read_at(0, 4 * SIZE)


async def buffered_read_n(path):
    async with corvane.open(path, "rb") as f:
        return await f.read(4 * SIZE + 1)  # not a whole number of blocks


async def buffered_read_after_peek(path):
    """read() with read-ahead data left in the buffer."""
    async with corvane.open(path, "rb") as f:
        head = await f.read(10)
        rest = await f.read()
        return head, rest


async def read_bytes(path):
    return await corvane.read_bytes(path)


READS = {
    "native-pread": native_pread,
    "native-read_at-truncated": native_read_at_after_truncate,
    "native-read-truncated": native_read_after_truncate,
    "package-read_at": package_read_at,
    "buffered-read-n": buffered_read_n,
    "buffered-read-rest": buffered_read_after_peek,
    "read_bytes": read_bytes,
}


@pytest.mark.parametrize("case", sorted(READS))
def test_large_read_holds_its_data_once(case, big, engine, arun):
    path, data = big
    expected = data[:SIZE // 2] if case.endswith("truncated") else data

    async def run():
        tracemalloc.start()
        try:
            result = await READS[case](path)
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        return result, peak, _corvane._largest_loop_copy()

    _corvane._largest_loop_copy()
    result, peak, copied = arun(run())
    if case == "buffered-read-rest":
        head, rest = result
        assert head == data[:10] and rest == data[10:]
        result = head + rest
    assert result == expected
    # The result once, plus small change; a copy or a request sized far
    # beyond the file shows as twice or more.
    assert peak < len(expected) * 3 // 2, f"peak {peak} for {len(expected)} bytes"
    assert copied <= LOOP_COPY_LIMIT


@pytest.fixture
def direct_fd(big):
    path, _ = big
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECT)
    except OSError as e:
        pytest.skip(f"no O_DIRECT here: {e}")
    yield fd


@pytest.mark.parametrize("offset, size", [
    (1, SIZE),          # unaligned: the aligned buffer's bytes are copied over
    (0, 2 * SIZE),      # past the end: a shorter result, from the aligned buffer
    (4096, SIZE - 100),
])
def test_direct_read_copies_off_the_loop(offset, size, direct_fd, big, engine, arun):
    """An O_DIRECT read through the aligned buffer is copied by a worker."""
    _, data = big

    async def run():
        f = _corvane.AsyncFile(direct_fd, "rb", True)
        try:
            return await f.pread(offset, size), _corvane._largest_loop_copy()
        finally:
            await f.close()

    _corvane._largest_loop_copy()
    result, copied = arun(run())
    assert result == data[offset:offset + size]
    assert copied <= LOOP_COPY_LIMIT


def test_direct_readinto_copies_off_the_loop(direct_fd, big, engine, arun):
    _, data = big
    buf = bytearray(SIZE)

    async def run():
        f = _corvane.AsyncFile(direct_fd, "rb", True)
        try:
            return await f.preadinto(3, buf), _corvane._largest_loop_copy()
        finally:
            await f.close()

    _corvane._largest_loop_copy()
    n, copied = arun(run())
    assert n == SIZE - 3 and buf[:n] == data[3:]
    assert copied <= LOOP_COPY_LIMIT


def test_read_bytes_of_a_file_that_reports_no_size(engine, arun):
    """A procfs file reports a size of 0 and holds megabytes: the worker
    reads it to its end and puts the pieces together itself."""
    path = "/proc/kallsyms"
    try:
        with open(path, "rb") as fh:
            expected = fh.read()
    except OSError as e:
        pytest.skip(f"cannot read {path}: {e}")
    if len(expected) <= 4 * LOOP_COPY_LIMIT:
        pytest.skip(f"{path} is too small here")

    async def run():
        return await corvane.read_bytes(path), _corvane._largest_loop_copy()

    _corvane._largest_loop_copy()
    result, copied = arun(run())
    assert result == expected
    assert copied <= LOOP_COPY_LIMIT
