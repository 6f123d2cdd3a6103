"""Checks the release artefacts in dist/ before anything installs them.

Usage: python packaging/inspect_dist.py [DIST_DIR]

For every wheel: the platform tag is a manylinux one, the extension module
links only the C and C++ runtime (never liburing, which is built in), the
glibc symbol versions it needs fit the tag, and the metadata agrees with the
source tree (version, supported Pythons, licence file, project URLs). For the
sdist: the files a build needs are in it. Prints one line per wheel (tag,
size, glibc floor, linked libraries) and exits non-zero on the first fault.

Runs in the tools venv (pyelftools comes with auditwheel).
"""
import email.parser
import io
import pathlib
import re
import sys
import tarfile
import zipfile

from elftools.elf.elffile import ELFFile
from elftools.elf.gnuversions import GNUVerNeedSection

ROOT = pathlib.Path(__file__).resolve().parent.parent
PYTHONS = ("3.11", "3.12", "3.13")

# What a manylinux wheel may link without carrying it (the system's C and C++
# runtime); anything else would have to be grafted into corvane.libs/.
SYSTEM_LIBS = {
    "libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1",
    "libstdc++.so.6", "libgcc_s.so.1",
    "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1",
}
SDIST_NEEDS = (
    "pyproject.toml", "CMakeLists.txt", "cmake/liburing.cmake", "cmake/stable_abi.cmake",
    "LICENSE", "README.md", "src/corvane/__init__.py", "src/corvane/py.typed",
    "src/module/module.cpp", "tests/smoke.py", "tests/noring.py",
)


class Fault(Exception):
    pass


def expect(cond, message):
    if not cond:
        raise Fault(message)


def source_version():
    text = (ROOT / "src/corvane/__init__.py").read_text()
    match = re.search(r'^__version__\s*=\s*"([^"]+)"', text, re.M)
    expect(match, "src/corvane/__init__.py has no __version__")
    return match.group(1)


def base_url():
    match = re.search(r'^# BASE_URL = "([^"]+)"', (ROOT / "pyproject.toml").read_text(), re.M)
    expect(match, 'pyproject.toml lost its "# BASE_URL = ..." line')
    return match.group(1)


def version_key(name):
    """'GLIBC_2.34' -> (2, 34)."""
    return tuple(int(p) for p in name.split("_", 1)[1].split("."))


def inspect_elf(data):
    """Returns (NEEDED entries, {library: set of needed symbol versions})."""
    elf = ELFFile(io.BytesIO(data))
    needed = [tag.needed for tag in elf.get_section_by_name(".dynamic").iter_tags()
              if tag.entry.d_tag == "DT_NEEDED"]
    versions = {}
    for section in elf.iter_sections():
        if isinstance(section, GNUVerNeedSection):
            for verneed, auxes in section.iter_versions():
                versions.setdefault(verneed.name, set()).update(a.name for a in auxes)
    return needed, versions


def check_wheel(path, version, url_base):
    parts = path.name[:-len(".whl")].split("-")
    expect(len(parts) == 5, f"{path.name}: not name-version-python-abi-platform")
    _, wheel_version, py_tag, abi_tag, plat_tag = parts
    expect(wheel_version == version,
           f"{path.name}: version {wheel_version}, src/corvane says {version}")
    plat = re.fullmatch(r"manylinux_(\d+)_(\d+)_(x86_64|aarch64)", plat_tag.split(".")[0])
    expect(plat, f"{path.name}: platform tag {plat_tag} is not manylinux (auditwheel repair?)")
    tag_glibc = (int(plat.group(1)), int(plat.group(2)))

    with zipfile.ZipFile(path) as zf:
        names = zf.namelist()
        modules = [n for n in names if re.fullmatch(r"_corvane\..*\.so", n)]
        expect(len(modules) == 1, f"{path.name}: expected one _corvane module, found {modules}")
        module = modules[0]
        if abi_tag == "abi3":
            expect(module.endswith(".abi3.so"), f"{path.name}: abi3 tag but module {module}")
        else:
            expect(f".cpython-{py_tag[2:]}-" in module,
                   f"{path.name}: module {module} is not built for {py_tag}")
        for needed_file in ("corvane/__init__.py", "corvane/py.typed"):
            expect(needed_file in names, f"{path.name}: {needed_file} missing")
        grafted = {pathlib.PurePath(n).name for n in names if n.startswith("corvane.libs/")}
        dist_info = f"corvane-{version}.dist-info"
        expect(any(n.startswith(dist_info + "/") and pathlib.PurePath(n).name == "LICENSE"
                   for n in names), f"{path.name}: no LICENSE in {dist_info}")
        meta = email.parser.Parser().parsestr(zf.read(f"{dist_info}/METADATA").decode())
        needed, versions = inspect_elf(zf.read(module))

    expect(not [n for n in needed if "uring" in n],
           f"{path.name}: {module} links liburing at run time: {needed}")
    foreign = [n for n in needed if n not in SYSTEM_LIBS and n not in grafted]
    expect(not foreign, f"{path.name}: {module} needs libraries a system may lack: {foreign}")
    glibc = max((version_key(v) for v in versions.get("libc.so.6", ()) if v.startswith("GLIBC_2")),
                default=(2, 17))
    expect(glibc <= tag_glibc,
           f"{path.name}: needs glibc {glibc[0]}.{glibc[1]}, more than its tag says")

    expect(meta["Version"] == version, f"{path.name}: METADATA version {meta['Version']}")
    expect(meta["Requires-Python"] == ">=3.11", f"{path.name}: Requires-Python {meta['Requires-Python']}")
    classifiers = set(meta.get_all("Classifier") or ())
    for py in PYTHONS:
        expect(f"Programming Language :: Python :: {py}" in classifiers,
               f"{path.name}: no classifier for Python {py}")
    expect("License :: OSI Approved :: MIT License" in classifiers, f"{path.name}: no licence classifier")
    urls = meta.get_all("Project-URL") or ()
    expect({u.split(",", 1)[0] for u in urls} == {"Homepage", "Source", "Issues", "Changelog"},
           f"{path.name}: project URLs {urls}")
    for entry in urls:
        expect(entry.split(", ", 1)[1].startswith(url_base),
               f"{path.name}: project URL {entry!r} is not under {url_base}")
    expect(meta.get("Description-Content-Type") == "text/markdown" and "## Install" in meta.get_payload(),
           f"{path.name}: the long description is not README.md")

    linked = "+".join(sorted(needed))
    return (f"{path.name}  {path.stat().st_size / 1024:.0f} KiB  "
            f"glibc>={glibc[0]}.{glibc[1]}  NEEDED {linked}"
            + (f"  grafted {sorted(grafted)}" if grafted else ""))


def check_sdist(path, version):
    expect(path.name == f"corvane-{version}.tar.gz", f"{path.name}: expected corvane-{version}.tar.gz")
    prefix = f"corvane-{version}/"
    with tarfile.open(path) as tf:
        names = {m.name[len(prefix):] for m in tf.getmembers() if m.name.startswith(prefix)}
        pkg_info = email.parser.Parser().parsestr(tf.extractfile(prefix + "PKG-INFO").read().decode())
    missing = [n for n in SDIST_NEEDS if n not in names]
    expect(not missing, f"{path.name}: missing {missing}")
    stray = sorted(n for n in names if n.split("/")[0] in {"build", "dist", ".venv"})
    expect(not stray, f"{path.name}: build artefacts inside: {stray[:5]}")
    expect(pkg_info["Version"] == version, f"{path.name}: PKG-INFO version {pkg_info['Version']}")
    return f"{path.name}  {path.stat().st_size / 1024:.0f} KiB  {len(names)} files"


def main():
    dist = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "dist")
    version, url_base = source_version(), base_url()
    wheels = sorted(dist.glob("*.whl"))
    sdists = sorted(dist.glob("*.tar.gz"))
    try:
        expect(wheels, f"no wheels in {dist}")
        expect(len(sdists) == 1, f"expected one sdist in {dist}, found {[s.name for s in sdists]}")
        lines = [check_sdist(sdists[0], version)] + [check_wheel(w, version, url_base) for w in wheels]
    except Fault as fault:
        print(f"inspect_dist: {fault}", file=sys.stderr)
        return 1
    for line in lines:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
