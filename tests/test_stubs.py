"""The native module's stubs (src/_corvane-stubs/__init__.pyi) against the
built `_corvane`: every function, class, method and property on either side
must be on the other, with the same parameter names, kinds and defaults.

Type checkers and editors only ever see the stubs, so a name the module
gained without a stub line is invisible to them, and a stub for something
the module no longer has type-checks code that fails at run time. The
comparison is of shapes, not types: the stubs' annotations are richer than
what the bindings can say (`object` for a future, for instance).

The module's side comes from the signatures its bindings publish
(`__nb_signature__`: the text of a `def` line, defaults given apart), the
stubs' side from their syntax tree. Names starting with an underscore
count too: tests and the package call them through the stubs' types.
"""
import ast
import pathlib
import re
import types
from dataclasses import dataclass

import pytest

import _corvane

STUBS = pathlib.Path(__file__).resolve().parent.parent / "src" / "_corvane-stubs" / "__init__.pyi"
WHERE = "src/_corvane-stubs/__init__.pyi"

# Bases that make a stub class a type checker's construct with no run-time
# twin in the module (the dict `get_backend_info` returns, for instance).
TYPING_ONLY_BASES = {"TypedDict", "Protocol", "NamedTuple"}

ANY_DEFAULT = object()  # a stub's "= ...": some default, not said which
NO_DEFAULT = None


@dataclass(frozen=True)
class Param:
    name: str
    kind: str          # inspect.Parameter kinds' names
    default: object    # NO_DEFAULT, ANY_DEFAULT or ("value", the value)

    def show(self):
        if self.default is NO_DEFAULT:
            return f"{self.name} ({self.kind})"
        shown = "..." if self.default is ANY_DEFAULT else repr(self.default[1])
        return f"{self.name}={shown} ({self.kind})"


def same_params(native, stub):
    if len(native) != len(stub):
        return False
    for a, b in zip(native, stub):
        if a.name != b.name or a.kind != b.kind:
            return False
        if (a.default is NO_DEFAULT) != (b.default is NO_DEFAULT):
            return False
        if a.default is NO_DEFAULT or b.default is ANY_DEFAULT:
            continue
        # False is not 0 here: a bool default is part of the contract.
        (_, x), (_, y) = a.default, b.default
        if type(x) is not type(y) or x != y:
            return False
    return True


def params_of(args, default_of):
    """Param list of an ast.arguments; `default_of(expr)` reads a default."""
    out = []
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    for i, (arg, default) in enumerate(zip(positional, defaults)):
        kind = "POSITIONAL_ONLY" if i < len(args.posonlyargs) else "POSITIONAL_OR_KEYWORD"
        out.append(Param(arg.arg, kind, NO_DEFAULT if default is None else default_of(default)))
    if args.vararg:
        out.append(Param(args.vararg.arg, "VAR_POSITIONAL", NO_DEFAULT))
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        out.append(Param(arg.arg, "KEYWORD_ONLY", NO_DEFAULT if default is None
                         else default_of(default)))
    if args.kwarg:
        out.append(Param(args.kwarg.arg, "VAR_KEYWORD", NO_DEFAULT))
    return tuple(out)


# -- the module's side ---------------------------------------------------------

NB_DEFAULT = re.compile(r"\\(\d+)")


def native_overloads(func, qualname):
    """One parameter list per overload of a bound function."""
    out = []
    for text, _doc, defaults in func.__nb_signature__:
        # Defaults stand in the text as \N, the N-th of `defaults`.
        source = NB_DEFAULT.sub(r"__nb_default_\1__", text)
        try:
            node = ast.parse(source + ": ...").body[0]
        except SyntaxError:
            pytest.fail(f"{qualname}: the binding's signature {text!r} is not Python "
                        "(a C++ type without a binding?)")

        def default_of(expr, defaults=defaults):
            if isinstance(expr, ast.Name) and expr.id.startswith("__nb_default_"):
                return ("value", defaults[int(expr.id[len("__nb_default_"):-2])])
            try:
                return ("value", ast.literal_eval(expr))
            except ValueError:
                return ("value", ast.unparse(expr))

        out.append(params_of(node.args, default_of))
    return out


def is_bound(obj):
    return hasattr(obj, "__nb_signature__")


def native_members(cls):
    """name -> ("method" | "staticmethod" | "property", data) for what the
    bindings define on `cls` (Python's own slots and descriptors left out)."""
    out = {}
    for name, obj in vars(cls).items():
        if isinstance(obj, property):
            out[name] = ("property", obj.fset is not None)
        elif isinstance(obj, staticmethod) and is_bound(obj.__func__):
            out[name] = ("staticmethod", native_overloads(obj.__func__, f"{cls.__name__}.{name}"))
        elif is_bound(obj):
            # Methods are nb_method descriptors; a plain nb_func in a class
            # dict binds nothing: a static method.
            kind = "method" if type(obj).__name__ == "nb_method" else "staticmethod"
            out[name] = (kind, native_overloads(obj, f"{cls.__name__}.{name}"))
        elif isinstance(obj, type):
            out[name] = ("class", None)
    return out


def native_names():
    """name -> ("function" | "class" | "constant", data) for the module."""
    out = {}
    for name, obj in vars(_corvane).items():
        if name.startswith("__") and name.endswith("__"):
            continue
        if isinstance(obj, types.ModuleType):
            continue
        if isinstance(obj, type):
            out[name] = ("class", native_members(obj))
        elif is_bound(obj):
            out[name] = ("function", native_overloads(obj, name))
        elif callable(obj):
            pytest.fail(f"_corvane.{name} is a callable without a signature: {obj!r}")
        else:
            out[name] = ("constant", None)
    return out


# -- the stubs' side -----------------------------------------------------------

def stub_default(expr):
    if isinstance(expr, ast.Constant) and expr.value is Ellipsis:
        return ANY_DEFAULT
    try:
        return ("value", ast.literal_eval(expr))
    except ValueError:
        return ("value", ast.unparse(expr))


def decorators(node):
    return {ast.unparse(d) for d in node.decorator_list}


def stub_functions(body):
    """name -> (kind, [parameter lists]) for the defs of a module or class
    body; @overload variants are one entry; a property's setter marks it
    settable."""
    out = {}
    for node in body:
        if not isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            continue
        decos = decorators(node)
        if "property" in decos:
            out[node.name] = ("property", False)
        elif f"{node.name}.setter" in decos:
            out[node.name] = ("property", True)
        else:
            kind = ("staticmethod" if "staticmethod" in decos else
                    "classmethod" if "classmethod" in decos else "method")
            entry = out.setdefault(node.name, (kind, []))
            entry[1].append(params_of(node.args, stub_default))
    return out


def stub_names():
    tree = ast.parse(STUBS.read_text(), str(STUBS))
    out = {}
    for name, (_kind, overloads) in stub_functions(tree.body).items():
        out[name] = ("function", overloads)
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            bases = {ast.unparse(b).rsplit(".", 1)[-1] for b in node.bases}
            if bases & TYPING_ONLY_BASES:
                continue
            members = stub_functions(node.body)
            for inner in node.body:
                if isinstance(inner, ast.ClassDef):
                    members[inner.name] = ("class", None)
            out[node.name] = ("class", members)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            # `NAME: type` declares a constant; `X: TypeAlias = ...` is the
            # checker's alone.
            if ast.unparse(node.annotation).rsplit(".", 1)[-1] != "TypeAlias":
                out[node.target.id] = ("constant", None)
    return out


# -- the comparison ------------------------------------------------------------

def describe(overloads):
    return "\n    ".join("(" + ", ".join(p.show() for p in params) + ")"
                         for params in overloads)


def overload_mismatch(qualname, native, stub):
    """A message when the overloads differ (order aside), else None."""
    unmatched = list(stub)
    missing = []
    for params in native:
        for i, candidate in enumerate(unmatched):
            if same_params(params, candidate):
                del unmatched[i]
                break
        else:
            missing.append(params)
    if not missing and not unmatched:
        return None
    return (f"{qualname}: the signatures differ ({WHERE})\n"
            f"  the module:\n    {describe(native)}\n  the stubs:\n    {describe(stub)}")


def compare_class(name, native, stub):
    problems = []
    for member in sorted(set(native) | set(stub)):
        qualname = f"{name}.{member}"
        if member not in stub:
            problems.append(f"{qualname} is in the module but not in the stubs: "
                            f"add it to class {name} in {WHERE}")
            continue
        if member not in native:
            problems.append(f"{qualname} is in the stubs but not in the module: "
                            f"remove it from class {name} in {WHERE}, or bind it")
            continue
        (nkind, ndata), (skind, sdata) = native[member], stub[member]
        if nkind != skind:
            problems.append(f"{qualname} is a {nkind} in the module, a {skind} in the stubs")
        elif nkind == "property" and ndata != sdata:
            problems.append(f"{qualname}: the property is "
                            f"{'settable' if ndata else 'read-only'} in the module, "
                            f"{'settable' if sdata else 'read-only'} in the stubs")
        elif nkind in ("method", "staticmethod", "classmethod"):
            msg = overload_mismatch(qualname, ndata, sdata)
            if msg:
                problems.append(msg)
    return problems


NATIVE = native_names()
STUB = stub_names()


@pytest.mark.parametrize("name", sorted(set(NATIVE) | set(STUB)))
def test_stub_matches_module(name):
    if name not in STUB:
        pytest.fail(f"_corvane.{name} ({NATIVE[name][0]}) is in the module but not in the "
                    f"stubs: add it to {WHERE}", pytrace=False)
    if name not in NATIVE:
        pytest.fail(f"_corvane.{name} is declared in {WHERE} but the module has no such "
                    "name: remove it there, or bind it", pytrace=False)
    (nkind, ndata), (skind, sdata) = NATIVE[name], STUB[name]
    if nkind != skind:
        pytest.fail(f"_corvane.{name} is a {nkind} in the module, a {skind} in the stubs",
                    pytrace=False)
    if nkind == "function":
        msg = overload_mismatch(name, ndata, sdata)
        if msg:
            pytest.fail(msg, pytrace=False)
    elif nkind == "class":
        problems = compare_class(name, ndata, sdata)
        if problems:
            pytest.fail("\n".join(problems), pytrace=False)


# -- the comparison itself catches what it should ------------------------------

def stub_of(source):
    tree = ast.parse(source)
    return stub_functions(tree.body)


@pytest.mark.parametrize("stub_source, same", [
    ("def f(path: str, mode: str = 'rb') -> None: ...", True),
    ("def f(path: str, mode: str = ...) -> None: ...", True),
    ("def f(path: str, mode: str = 'wb') -> None: ...", False),   # another default
    ("def f(path: str, mode: str) -> None: ...", False),          # the default dropped
    ("def f(name: str, mode: str = 'rb') -> None: ...", False),   # renamed
    ("def f(path: str, /, mode: str = 'rb') -> None: ...", False),  # positional-only
    ("def f(path: str, *, mode: str = 'rb') -> None: ...", False),  # keyword-only
    ("def f(path: str) -> None: ...", False),                     # a parameter missing
], ids=["same", "any-default", "default", "no-default", "name", "posonly", "kwonly",
        "missing"])
def test_comparison_tells_signatures_apart(stub_source, same):
    native = native_overloads(
        types.SimpleNamespace(__nb_signature__=(
            ("def f(path: str, mode: str = \\0) -> object", None, ("rb",)),)), "f")
    stub = stub_of(stub_source)["f"][1]
    assert (overload_mismatch("f", native, stub) is None) == same


def test_comparison_tells_a_bool_default_from_an_int():
    native = native_overloads(types.SimpleNamespace(__nb_signature__=(
        ("def g(owns_fd: bool = \\0) -> None", None, (False,)),)), "g")
    assert overload_mismatch("g", native, stub_of("def g(owns_fd: bool = 0): ...")["g"][1])
    assert not overload_mismatch("g", native, stub_of("def g(owns_fd: bool = False): ...")["g"][1])


def test_comparison_reads_overloads_in_any_order():
    native = native_overloads(types.SimpleNamespace(__nb_signature__=(
        ("def h(self, path: str) -> None", None, None),
        ("def h(self, fd: int, owns_fd: bool = \\0) -> None", None, (False,)))), "h")
    stub = stub_of("@overload\ndef h(self, fd: int, owns_fd: bool = False): ...\n"
                   "@overload\ndef h(self, path: str): ...")["h"][1]
    assert overload_mismatch("h", native, stub) is None
    assert overload_mismatch("h", native, stub[:1])

