"""Every public function of corvane.os and corvane.os.path is written down
everywhere it has to be, and each failure names the place to add it.

A new function goes into four places (CONTRIBUTING.md): its module
(src/corvane/os/__init__.py, or src/corvane/ospath.py for os.path), that
module's `__all__` (for os.path also the mirror src/corvane/os/path.py,
which is what type checkers read for `corvane.os.path`), the README's list
of file-system functions, and the oracle tables that compare it with `os`
(tests/test_fs_os.py, tests/test_fs_args.py).
"""
import ast
import inspect
import os
import pathlib
import re

import pytest

import corvane.os
import corvane.ospath

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
README_SECTION = "## File-system functions and whole files"
PATH_MIRROR = ROOT / "src" / "corvane" / "os" / "path.py"
ORACLE_TESTS = ("test_fs_os.py", "test_fs_args.py", "test_fs_scandir.py")

# module, its source, its twin in the standard library, how tests name it
MODULES = {
    "corvane.os": (corvane.os, "src/corvane/os/__init__.py", os, ("cos", "corvane.os")),
    "corvane.os.path": (corvane.ospath, "src/corvane/ospath.py", os.path,
                        ("cpath", "corvane.os.path", "corvane.ospath")),
}


def defined_here(module):
    """The public functions and classes the module itself defines."""
    return sorted(name for name, obj in vars(module).items()
                  if not name.startswith("_")
                  and (inspect.isfunction(obj) or inspect.isclass(obj))
                  and obj.__module__ == module.__name__)


def functions(module):
    return [name for name in module.__all__ if inspect.isfunction(getattr(module, name, None))]


def readme_names():
    """(corvane.os names, corvane.os.path names) the README lists: the
    backquoted names of the section's first paragraph, split where it turns
    to corvane.os.path."""
    text = README.read_text()
    assert README_SECTION in text, f"README.md has no section {README_SECTION!r} any more"
    paragraph = text.split(README_SECTION, 1)[1].strip().split("\n\n", 1)[0]
    marker = "`corvane.os.path` has"
    assert marker in paragraph, f"README.md's {README_SECTION!r} no longer says {marker!r}"
    os_part, path_part = paragraph.split(marker, 1)

    def names(part):
        return set(re.findall(r"`(\w+)[`(]", part))
    return {"corvane.os": names(os_part), "corvane.os.path": names(path_part)}


def names_called_in_oracle_tests(aliases):
    """Names called as `alias.name` in the oracle test files."""
    text = "\n".join((ROOT / "tests" / f).read_text() for f in ORACLE_TESTS)
    either = "|".join(re.escape(a) for a in aliases)
    pattern = rf"\b(?:{either})\.(\w+)"
    return set(re.findall(pattern, text))


def mirror_names():
    """(names imported, names in __all__) of src/corvane/os/path.py."""
    tree = ast.parse(PATH_MIRROR.read_text())
    imported, exported = set(), set()
    for node in tree.body:
        if isinstance(node, ast.ImportFrom) and node.module == "ospath":
            imported |= {alias.asname or alias.name for alias in node.names}
        elif isinstance(node, (ast.Assign, ast.AugAssign)):
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            if any(isinstance(t, ast.Name) and t.id == "__all__" for t in targets):
                exported |= set(ast.literal_eval(node.value))
    return imported, exported


@pytest.mark.parametrize("qualname", sorted(MODULES))
def test_every_public_definition_is_in_all(qualname):
    module, source, _, _ = MODULES[qualname]
    missing = [n for n in defined_here(module) if n not in module.__all__]
    assert not missing, (f"{qualname} defines {missing} but its __all__ lacks them: "
                         f"add them to __all__ in {source}")
    absent = [n for n in module.__all__ if not hasattr(module, n)]
    assert not absent, f"{qualname}.__all__ names {absent}, which {source} does not define"


@pytest.mark.parametrize("qualname", sorted(MODULES))
def test_every_function_has_a_twin_in_the_standard_library(qualname):
    module, source, twin, _ = MODULES[qualname]
    odd = [n for n in functions(module) if not hasattr(twin, n)]
    assert not odd, (f"{qualname} has {odd}, which {twin.__name__} does not: the names "
                     f"follow the standard library's ({source})")


def test_os_path_mirror_matches_ospath():
    # `import corvane.os.path` gives corvane.ospath at run time, but type
    # checkers read the file: a name missing there is missing for them.
    imported, exported = mirror_names()
    wanted = set(corvane.ospath.__all__)
    missing = sorted(wanted - (imported & exported))
    assert not missing, (f"src/corvane/os/path.py lacks {missing}: add each to its import "
                         "from ..ospath and to its __all__ (type checkers read that file "
                         "for corvane.os.path)")
    extra = sorted((imported | exported) - wanted)
    assert not extra, f"src/corvane/os/path.py has {extra}, which corvane.ospath.__all__ lacks"


@pytest.mark.parametrize("qualname", sorted(MODULES))
def test_every_function_is_in_the_readme(qualname):
    listed = readme_names()[qualname]
    missing = [n for n in functions(MODULES[qualname][0]) if n not in listed]
    assert not missing, (f"README.md's list of {qualname} functions (section "
                         f"{README_SECTION!r}) lacks {missing}: add them there")


@pytest.mark.parametrize("qualname", sorted(MODULES))
def test_every_function_is_compared_with_the_standard_library(qualname):
    module, _, twin, aliases = MODULES[qualname]
    called = names_called_in_oracle_tests(aliases)
    missing = [n for n in functions(module) if n not in called]
    assert not missing, (
        f"no oracle test calls {qualname}.{', '.join(missing)}: add a row comparing it with "
        f"{twin.__name__} to READERS (what reads), MUTATIONS (what changes the tree) or "
        "ATTRIBUTES (owners and times) in tests/test_fs_os.py, and its argument checks to "
        "ONE_ARG in tests/test_fs_args.py")
