"""Permission denied, as a user who is refused: a child process drops to
nobody and makes every call through os/pathlib/shutil and through corvane on
twin trees it may not read or change; outcomes and the trees left behind
must agree. (Root is refused nothing, so the parent cannot test this.)"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap

import pytest
from conftest import AVAILABLE_ENGINES, ENGINES, TESTS_DIR
from fs_oracle import snapshot

NOBODY = 65534

CHILD = textwrap.dedent("""
    import asyncio, os, pathlib, shutil, sys
    import uvloop
    import corvane.os as cos, corvane.os.path as cpath, corvane._files as cf
    from corvane._path import Path
    from fs_oracle import outcome, aoutcome
    # Everything is imported first: nobody may not read root's interpreter.
    os.setgroups([])
    os.setgid({nobody})
    os.setuid({nobody})

    base = sys.argv[1]
    A, B = os.path.join(base, "a"), os.path.join(base, "b")

    def entry_facts(it):
        out = []
        for e in it:
            out.append((e.name, outcome(e.is_file), outcome(e.is_dir), outcome(e.stat)))
        return sorted(out, key=repr)

    async def async_entry_facts(path):
        out = []
        async for e in cos.scandir(path):
            out.append((e.name, await aoutcome(e.is_file), await aoutcome(e.is_dir),
                        await aoutcome(e.stat)))
        return sorted(out, key=repr)

    # (os call on root A, corvane coroutine on root B)
    CASES = [
        (lambda r: os.stat(r + "/locked/f"), lambda r: cos.stat(r + "/locked/f")),
        (lambda r: os.path.exists(r + "/locked/f"), lambda r: cpath.exists(r + "/locked/f")),
        (lambda r: os.path.isdir(r + "/locked"), lambda r: cpath.isdir(r + "/locked")),
        (lambda r: pathlib.Path(r, "locked/f").exists(), lambda r: Path(r, "locked/f").exists()),
        (lambda r: pathlib.Path(r, "locked/f").is_file(), lambda r: Path(r, "locked/f").is_file()),
        (lambda r: os.listdir(r + "/locked"), lambda r: cos.listdir(r + "/locked")),
        (lambda r: entry_facts(os.scandir(r + "/listonly")),
         lambda r: async_entry_facts(r + "/listonly")),
        (lambda r: os.access(r + "/secret", os.R_OK), lambda r: cos.access(r + "/secret", os.R_OK)),
        (lambda r: pathlib.Path(r, "secret").read_bytes(), lambda r: cf.read_bytes(r + "/secret")),
        (lambda r: pathlib.Path(r, "secret").read_text(), lambda r: Path(r, "secret").read_text()),
        (lambda r: pathlib.Path(r, "readonly").write_bytes(b"x"),
         lambda r: cf.write_bytes(r + "/readonly", b"x")),
        (lambda r: pathlib.Path(r, "ro/new").write_text("x"),
         lambda r: cf.write_text(r + "/ro/new", "x")),
        (lambda r: os.mkdir(r + "/ro/new"), lambda r: cos.mkdir(r + "/ro/new")),
        (lambda r: os.makedirs(r + "/ro/x/y"), lambda r: cos.makedirs(r + "/ro/x/y")),
        (lambda r: os.makedirs(r + "/ro/f", exist_ok=True),
         lambda r: cos.makedirs(r + "/ro/f", exist_ok=True)),
        (lambda r: os.makedirs(r + "/ro/d", exist_ok=True),
         lambda r: cos.makedirs(r + "/ro/d", exist_ok=True)),
        (lambda r: pathlib.Path(r, "ro/x/y").mkdir(parents=True),
         lambda r: Path(r, "ro/x/y").mkdir(parents=True)),
        (lambda r: pathlib.Path(r, "ro/d").mkdir(exist_ok=True),
         lambda r: Path(r, "ro/d").mkdir(exist_ok=True)),
        (lambda r: os.remove(r + "/ro/f"), lambda r: cos.remove(r + "/ro/f")),
        (lambda r: os.rmdir(r + "/ro/d"), lambda r: cos.rmdir(r + "/ro/d")),
        (lambda r: os.rename(r + "/ro/f", r + "/open/g"),
         lambda r: cos.rename(r + "/ro/f", r + "/open/g")),
        (lambda r: os.link(r + "/secret", r + "/open/h"),
         lambda r: cos.link(r + "/secret", r + "/open/h")),
        (lambda r: os.symlink("t", r + "/ro/l"), lambda r: cos.symlink("t", r + "/ro/l")),
        (lambda r: pathlib.Path(r, "ro/new").touch(), lambda r: Path(r, "ro/new").touch()),
        (lambda r: pathlib.Path(r, "readonly").touch(), lambda r: Path(r, "readonly").touch()),
        (lambda r: shutil.copyfile(r + "/secret", r + "/open/c"),
         lambda r: cf.copyfile(r + "/secret", r + "/open/c")),
        (lambda r: shutil.copyfile(r + "/open/f", r + "/ro/c"),
         lambda r: cf.copyfile(r + "/open/f", r + "/ro/c")),
        (lambda r: sorted(pathlib.Path(r).glob("*/*")),
         lambda r: sorted_glob(Path(r), "*/*")),
        (lambda r: sorted(pathlib.Path(r).rglob("f")), lambda r: sorted_glob(Path(r), "**/f")),
        (lambda r: pathlib.Path(r, "locked/f").resolve(strict=True),
         lambda r: Path(r, "locked/f").resolve(strict=True)),
    ]

    async def sorted_glob(p, pattern):
        return sorted([x async for x in p.glob(pattern)])

    def scrub(o, root):
        return repr(o).replace(root, "<root>")

    async def main():
        bad = []
        for i, (os_call, co_call) in enumerate(CASES):
            expected = scrub(outcome(lambda: os_call(A)), A)
            got = scrub(await aoutcome(lambda: co_call(B)), B)
            if got != expected:
                bad.append((i, expected, got))
        return bad

    bad = []
    for new_loop in (asyncio.new_event_loop, uvloop.new_event_loop):
        with asyncio.Runner(loop_factory=new_loop) as runner:
            bad += runner.run(main())
    print("MISMATCH", bad) if bad else print("AGREE")
""")


def make_locked_tree(root):
    """A tree nobody may not read or change in the ways CASES try."""
    os.makedirs(root)
    os.chmod(root, 0o755)
    for d, mode in (("locked", 0o700), ("ro", 0o755), ("listonly", 0o744), ("open", 0o777)):
        os.mkdir(os.path.join(root, d))
        for name in ("f",):
            with open(os.path.join(root, d, name), "wb") as f:
                f.write(b"data")
        os.mkdir(os.path.join(root, d, "sub" if d != "ro" else "d"))
        os.chmod(os.path.join(root, d), mode)
    os.chmod(os.path.join(root, "open", "f"), 0o644)
    for name, mode in (("secret", 0o600), ("readonly", 0o444)):
        with open(os.path.join(root, name), "wb") as f:
            f.write(b"top")
        os.chmod(os.path.join(root, name), mode)


@pytest.mark.skipif(os.geteuid() != 0, reason="dropping to nobody needs root")
@pytest.mark.parametrize("engine_name", AVAILABLE_ENGINES)
def test_refused_calls_match_os_as_nobody(engine_name):
    base = tempfile.mkdtemp(prefix="corvane-perm-", dir="/tmp")
    try:
        os.chmod(base, 0o755)
        for side in ("a", "b"):
            make_locked_tree(os.path.join(base, side))
        code = (f"import _corvane\n_corvane._force_engine({ENGINES[engine_name]!r})\n"
                + CHILD.format(nobody=NOBODY))
        env = dict(os.environ, PYTHONPATH=str(TESTS_DIR), PYTHONDONTWRITEBYTECODE="1")
        proc = subprocess.run([sys.executable, "-c", code, base], capture_output=True,
                              text=True, timeout=120, env=env)
        assert proc.returncode == 0, proc.stderr[-4000:]
        assert proc.stdout.strip().endswith("AGREE"), proc.stdout[-6000:]
        assert snapshot(os.path.join(base, "b")) == snapshot(os.path.join(base, "a"))
    finally:
        for dirpath, dirnames, _ in os.walk(base):
            for d in dirnames:
                os.chmod(os.path.join(dirpath, d), stat.S_IRWXU)
        shutil.rmtree(base)

