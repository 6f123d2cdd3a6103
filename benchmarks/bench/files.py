"""Test files shared by the cases, made once per run in the work directory.

`prepare(cfg, workdir, fixtures)` writes the files the selected cases need and
returns their description: paths and a seed (fio's jobs take it as it is).
`expand(desc, cfg)` adds what the cases derive from the seed in memory (offset
tables, payloads).

Fixtures:
  data      page-cached file of random bytes (cfg file_size)
  scratch   file of random bytes rewritten by the random-write cases
  small     cfg small_files page-cached files of 4 KiB
  seqwrite  a path only: sequential-write cases create and delete it
  device    on-disk file of random bytes (cfg device_size), not in the page cache
  stall     one page-cached file per cfg stall_sizes entry, and a path to write
  lines     page-cached UTF-8 text (cfg lines_size) of lines of LINE_BYTES bytes
  whole     page-cached file of cfg whole_size random bytes, read whole
"""
import os
import random
import tempfile

from .settings import KiB, MiB, size_label

OFFSET_COUNT = 1 << 16
OFFSET_MASK = OFFSET_COUNT - 1
DEVICE_OFFSETS_MAX = 1 << 19          # distinct blocks of the device-read tables
SEED = 20240613
LINE_BYTES = 80                       # every line of the lines file, "\n" included


# -- where the files go --------------------------------------------------------

def filesystem_of(path):
    """(mount point, filesystem type, source) of the mount holding `path`."""
    path = os.path.realpath(path)
    best = ("/", "?", "?")
    try:
        with open("/proc/self/mountinfo") as f:
            for line in f:
                left, _, right = line.partition(" - ")
                mount = left.split()[4].replace("\\040", " ")
                fstype, source = right.split()[:2]
                inside = path == mount or path.startswith(mount.rstrip("/") + "/")
                if inside and len(mount) >= len(best[0]):
                    best = (mount, fstype, source)
    except OSError:
        pass
    return best


IN_MEMORY = ("tmpfs", "ramfs")


def disk_tempdir(prefix):
    """A new temporary directory on a disk-backed filesystem: the system's
    temporary directory unless it lives in memory, then /var/tmp."""
    base = tempfile.gettempdir()
    if filesystem_of(base)[1] in IN_MEMORY and filesystem_of("/var/tmp")[1] not in IN_MEMORY:
        base = "/var/tmp"
    return tempfile.mkdtemp(prefix=prefix, dir=base)


# -- page cache -------------------------------------------------------------

def drop_cache(path):
    """Evicts the file's clean pages from the page cache."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def read_once(path):
    """Reads the whole file so it sits in the page cache."""
    fd = os.open(path, os.O_RDONLY)
    try:
        buf = bytearray(4 * MiB)
        off = 0
        while True:
            got = os.preadv(fd, [buf], off)
            if not got:
                break
            off += got
    finally:
        os.close(fd)


def write_random(path, size, reuse=False):
    """Writes `size` random bytes; with `reuse` an existing file of that size
    is kept (a --workdir kept between runs skips rewriting gigabytes)."""
    if reuse and os.path.isfile(path) and os.path.getsize(path) == size:
        return
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 4 * MiB)
            f.write(os.urandom(n))
            left -= n


# -- fixtures ----------------------------------------------------------------

def _data(cfg, workdir):
    path = os.path.join(workdir, "data.bin")
    write_random(path, cfg["file_size"])
    return {"data": path}


def _scratch(cfg, workdir):
    path = os.path.join(workdir, "scratch.bin")
    write_random(path, cfg["scratch_size"])
    return {"scratch": path}


def _small(cfg, workdir):
    small_dir = os.path.join(workdir, "small")
    os.makedirs(small_dir, exist_ok=True)
    paths = []
    for i in range(cfg["small_files"]):
        p = os.path.join(small_dir, f"f{i:05d}.bin")
        with open(p, "wb") as f:
            f.write(os.urandom(4 * KiB))
        paths.append(p)
    return {"small": paths}


def _seqwrite(cfg, workdir):
    return {"seqwrite": os.path.join(workdir, "seqwrite.bin")}


def _device(cfg, workdir):
    path = os.path.join(workdir, "device.bin")
    write_random(path, cfg["device_size"], reuse=True)
    return {"device": path}


def _stall(cfg, workdir):
    paths = {}
    for size in cfg["stall_sizes"]:
        p = os.path.join(workdir, f"stall-{size_label(size)}.bin")
        write_random(p, size, reuse=True)
        paths[str(size)] = p
    return {"stall": paths, "stall_out": os.path.join(workdir, "stall-out.bin")}


_WORDS = ("corvane", "reads", "lines", "from", "the", "page", "cache", "naïve", "café",
          "façade", "Straße", "über", "déjà", "vu", "añejo", "smörgåsbord", "время",
          "данные", "→", "½", "and", "then", "some", "more", "text", "of", "a", "log")


def text_lines(seed, count=64):
    """`count` distinct lines of mixed ASCII and multi-byte UTF-8, each
    exactly LINE_BYTES bytes long once encoded."""
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        line = f"{rng.randrange(10**6):06d}"
        while True:
            word = " " + rng.choice(_WORDS)
            if len((line + word).encode()) > LINE_BYTES - 1:
                break
            line += word
        line += "." * (LINE_BYTES - 1 - len(line.encode())) + "\n"
        out.append(line.encode())
    return out


def _lines(cfg, workdir):
    path = os.path.join(workdir, "lines.txt")
    lines = text_lines(SEED + 4)
    block = b"".join(lines)
    count = cfg["lines_size"] // LINE_BYTES
    with open(path, "wb") as f:
        for _ in range(count // len(lines)):
            f.write(block)
        f.write(b"".join(lines[:count % len(lines)]))
    return {"lines": path}


def _whole(cfg, workdir):
    path = os.path.join(workdir, "whole.bin")
    write_random(path, cfg["whole_size"])
    return {"whole": path}


FIXTURES = {
    "data": _data,
    "scratch": _scratch,
    "small": _small,
    "seqwrite": _seqwrite,
    "device": _device,
    "stall": _stall,
    "lines": _lines,
    "whole": _whole,
}


def prepare(cfg, workdir, fixtures):
    desc = {"seed": SEED, "fixtures": sorted(fixtures)}
    for name in FIXTURES:
        if name in fixtures:
            desc.update(FIXTURES[name](cfg, workdir))
    # Everything written reaches the disk now, so no writeback of these files
    # runs during a measurement, and the device file's pages can be dropped.
    os.sync()
    if "data" in desc:
        read_once(desc["data"])
    for p in desc.get("small", []):
        read_once(p)
    for p in desc.get("stall", {}).values():
        read_once(p)
    for name in ("lines", "whole"):
        if name in desc:
            read_once(desc[name])
    if "device" in desc:
        drop_cache(desc["device"])
    return desc


def _offsets(seed, blocks):
    rng = random.Random(seed)
    return [rng.randrange(blocks) * 4 * KiB for _ in range(OFFSET_COUNT)]


def expand(desc, cfg):
    """The description plus the in-memory parts (the same for the same seed)."""
    out = dict(desc)
    seed = desc["seed"]
    out["read_offsets"] = _offsets(seed, cfg["file_size"] // (4 * KiB))
    out["write_offsets"] = _offsets(seed + 1, cfg["scratch_size"] // (4 * KiB))
    rng = random.Random(seed + 2)
    out["block_4k"] = rng.randbytes(4 * KiB)
    out["block_64k"] = rng.randbytes(64 * KiB)
    if "device" in desc:
        # Distinct blocks in random order: a measurement never reads a block
        # twice, so buffered reads cannot hit pages an earlier read brought in.
        blocks = cfg["device_size"] // (4 * KiB)
        picked = random.Random(seed + 3).sample(range(blocks), min(blocks, DEVICE_OFFSETS_MAX))
        out["device_offsets"] = [b * 4 * KiB for b in picked]
    return out
