"""Write the type stubs of the package from the built modules.

    make stubs                                  # builds in place, then rewrites the stubs
    PYTHONPATH=src python tools/gen_stubs.py    # the same, on modules already built
    PYTHONPATH=src python tools/gen_stubs.py --check   # exit 1 if a committed stub differs

Type checkers cannot read an extension module, so each public one (`cpp/ext/<path>/<module>.cpp`
or the directory `cpp/ext/<path>/<module>/`, no path part starting with `_`) gets
`src/calyxa_transpiler/<path>/<module>.pyi` beside it. It is written from what the module itself
holds, so nothing is stated twice by hand:

- functions and methods from `inspect.signature` (the runtime layer's parameter table, defaults
  and `__annotations__` strings, written as they are; simple defaults by value, others as `...`);
- records and classes: their bases, the fields declared in the class `__annotations__`, their
  methods, and attributes of native types (typed `typ.Any`: they declare no type);
- enumerations with their members, constants by the type of their value, the tree union as a
  type alias;
- imports for the names the annotations use, resolved in the module's own namespace (`typ`,
  `cx`, `np`, `subs_expr`, `dimod`, `mip` and the classes it binds), never re-exported.

A package initialiser that re-exports names lazily (`_lazy.exports`) or through `__all__` gets an
`__init__.pyi` importing each name from where its table says it lives.

Where the runtime states an annotation a type checker cannot use, the stub says what the value
is, and a comment above the definition quotes what the runtime says (`CORRECTIONS`, and a
parameter defaulting to None whose annotation does not admit None).
"""

from __future__ import annotations

import argparse
import ast
import builtins
import enum
import functools
import importlib
import inspect
import pathlib
import sys
import types
import typing

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
PACKAGE = "calyxa_transpiler"
LINE = 100  # longer definitions put one parameter on a line
HEADER = "# Written by tools/gen_stubs.py (`make stubs`) from the built package: do not edit.\n"

# The aliases the annotation strings use for modules, where a module does not bind them itself.
ALIASES = {
    "typ": "typing",
    "np": "numpy",
    "cx": "calyxa",
    "dimod": "dimod",
    "mip": "mip",
    "subs_expr": f"{PACKAGE}.core.substitute.substitutable_expr",
}

# (module, qualified name, parameter or "return") -> (what the stub says, why).
CORRECTIONS = {
    ("calyxa_transpiler.core.dimod.quadrel", "DimodBuilder.get_model", "return"): (
        "dimod.ConstrainedQuadraticModel",
        "the model built is a constrained quadratic model",
    ),
    ("calyxa_transpiler.core.compile.compile", "compile_model", "instance"): (
        "dict[str, typ.Any]",
        "a dict is invariant in its value type: a caller's dict of arrays and numbers is not that dict",
    ),
    ("calyxa_transpiler.core.decode.evaluate", "evaluate", "samples"): (
        "typ.Iterable[typ.Mapping[int, int | float]]",
        "each sample is copied with dict(); a dict of ints is not a dict[int, int | float]",
    ),
    ("calyxa_transpiler.core.pubo.quenchback", "decode_from_ondrel", "response"): (
        "typ.Any",
        "`od` names no module: any sampler response is read",
    ),
}


def public_modules() -> list[str]:
    """The dotted names of the public extension modules, from the sources CMake builds them from."""
    ext = ROOT / "cpp" / "ext"
    # A directory holding a module.cpp is one module built from its files (see CMakeLists.txt).
    module_dirs = {source.parent for source in ext.rglob("module.cpp")}
    names = set()
    for source in ext.rglob("*.cpp"):
        module = source.parent if source.parent in module_dirs else source.with_suffix("")
        parts = module.relative_to(ext).parts
        if not any(part.startswith("_") for part in parts):
            names.add(".".join((PACKAGE, *parts)))
    return sorted(names)


def public_packages() -> list[str]:
    """The dotted names of the package initialisers that re-export names."""
    names = []
    for init in sorted((SRC / PACKAGE).rglob("__init__.py")):
        parts = init.parent.relative_to(SRC).parts
        if any(part.startswith("_") for part in parts):
            continue
        package = importlib.import_module(".".join(parts))
        if _lazy_table(package) is not None or hasattr(package, "__all__"):
            names.append(package.__name__)
    return names


@functools.cache
def _definitions() -> dict[str, list[str]]:
    """Name -> the public modules that define it."""
    homes: dict[str, list[str]] = {}
    for name in public_modules():
        for defined in Module(importlib.import_module(name)).defined:
            homes.setdefault(defined, []).append(name)
    return homes


def stub_path(dotted: str, package: bool = False) -> pathlib.Path:
    path = SRC.joinpath(*dotted.split("."))
    return path / "__init__.pyi" if package else path.with_suffix(".pyi")


def _lazy_table(package: types.ModuleType) -> dict[str, str] | None:
    getter = package.__dict__.get("__getattr__")
    if getter is None or getter.__module__ != f"{PACKAGE}._lazy":
        return None
    return inspect.getclosurevars(getter).nonlocals["table"]


# ------------------------------------------------------------------------------------------------
# Annotations


def _names_in(annotation: str) -> list[str]:
    """The top-level names an annotation string uses (inside quoted parts too)."""
    found = []
    for node in ast.walk(ast.parse(annotation, mode="eval")):
        if isinstance(node, ast.Name):
            found.append(node.id)
        elif isinstance(node, ast.Constant) and isinstance(node.value, str):
            found += _names_in(node.value)
    return found


def _admits_none(annotation: str) -> bool:
    def admits(node) -> bool:
        if isinstance(node, ast.Constant):
            return node.value is None or (isinstance(node.value, str) and _admits_none(node.value))
        if isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitOr):
            return admits(node.left) or admits(node.right)
        if isinstance(node, (ast.Name, ast.Attribute)):
            return ast.unparse(node) in ("typ.Any", "typing.Any", "Any", "object")
        if isinstance(node, ast.Subscript):
            head = ast.unparse(node.value).rsplit(".", 1)[-1]
            if head == "Optional":
                return True
            if head == "Union":
                items = node.slice.elts if isinstance(node.slice, ast.Tuple) else [node.slice]
                return any(admits(item) for item in items)
        return False

    return admits(ast.parse(annotation, mode="eval").body)


class Module:
    """One module's stub being written: the names it defines, the imports its annotations need."""

    def __init__(self, module: types.ModuleType):
        self.module = module
        self.name = module.__name__
        self.imports: set[str] = set()
        self.defined = {
            k for k, v in vars(module).items() if not k.startswith("_") and self._defined_here(v)
        }

    def _defined_here(self, value) -> bool:
        if isinstance(value, types.UnionType):
            return all(getattr(arg, "__module__", None) == self.name for arg in value.__args__)
        if callable(value):
            return getattr(value, "__module__", None) == self.name
        return not isinstance(value, types.ModuleType)

    def use(self, annotation: str) -> str:
        """Note the imports `annotation` needs and return it as written."""
        for name in _names_in(annotation):
            self.need(name)
        return annotation

    def typing(self, name: str) -> str:
        """`name` of the typing module, through the module's own `typ` where it binds one."""
        if vars(self.module).get("typ") is typing:
            return self.use(f"typ.{name}")
        self.imports.add("import typing")
        return f"typing.{name}"

    def need(self, name: str) -> None:
        if name in self.defined or (name in vars(builtins) and name not in vars(self.module)):
            return
        if name not in vars(self.module) and name in ALIASES:
            self.imports.add(f"import {ALIASES[name]}" + ("" if ALIASES[name] == name else f" as {name}"))
            return
        if name not in vars(self.module):
            # An annotation may name a class of another module the module does not bind: the one
            # public module that defines it.
            homes = _definitions().get(name, [])
            if len(homes) != 1:
                raise LookupError(f"{self.name}: the annotation name {name!r} is defined in {homes or 'no module'}")
            self.imports.add(f"from {homes[0]} import {name}")
            return
        value = vars(self.module)[name]
        if isinstance(value, types.ModuleType):
            self.imports.add(f"import {value.__name__}" + ("" if value.__name__ == name else f" as {name}"))
        elif isinstance(value, types.UnionType):
            (home,) = {arg.__module__ for arg in value.__args__}
            self.imports.add(f"from {home} import {name}")
        else:
            home, qualname = value.__module__, value.__qualname__
            self.imports.add(f"from {home} import {qualname}" + ("" if qualname == name else f" as {name}"))


# ------------------------------------------------------------------------------------------------
# Definitions


def _default(value) -> str:
    if value is None or isinstance(value, (bool, int, float, str)):
        return repr(value)
    return "..."


def _function(stub: Module, fn, qualname: str, indent: str, decorator: str = "") -> list[str]:
    signature = inspect.signature(fn)
    notes = []

    def annotation(key: str, value) -> str | None:
        if value is inspect.Parameter.empty:
            return None
        correction = CORRECTIONS.get((stub.name, qualname, key))
        if correction is not None:
            notes.append(f"{key}: the runtime says {value!r}; {correction[1]}")
            return stub.use(correction[0])
        return stub.use(value)

    params = []
    star_written = False
    for p in signature.parameters.values():
        text = p.name
        if p.kind is p.VAR_POSITIONAL:
            text, star_written = "*" + text, True
        elif p.kind is p.KEYWORD_ONLY and not star_written:
            params.append("*")
            star_written = True
        ann = annotation(p.name, p.annotation)
        if ann is not None and p.default is None and not _admits_none(ann):
            notes.append(f"{p.name}: the runtime says {ann!r} with the default None")
            ann = f"{ann} | None"
        if ann is not None:
            text += f": {ann}"
        if p.default is not p.empty:
            text += f" = {_default(p.default)}" if ann is not None else f"={_default(p.default)}"
        params.append(text)
    ret = annotation("return", signature.return_annotation)
    tail = f" -> {ret}: ..." if ret is not None else ": ..."
    name = fn.__name__
    lines = [f"{indent}# {note}" for note in notes]
    if decorator:
        lines.append(f"{indent}@{decorator}")
    one = f"{indent}def {name}({', '.join(params)}){tail}"
    if len(one) <= LINE:
        lines.append(one)
    else:
        lines.append(f"{indent}def {name}(")
        lines += [f"{indent}    {p}," for p in params]
        lines.append(f"{indent}){tail}")
    return lines


def is_native_function(value) -> bool:
    """Is `value` a function object of the runtime layer (the one type of every native function)?"""
    indrel = importlib.import_module(f"{PACKAGE}.core.indrel")
    return type(value) is type(indrel.Indrel.add_variable)


def _class(stub: Module, cls: type) -> list[str]:
    if issubclass(cls, enum.Enum):
        stub.imports.add("import enum")
        lines = [f"class {cls.__name__}(enum.Enum):"]
        lines += [f"    {member.name} = {member.value!r}" for member in cls]
        return lines
    bases = []
    for base in cls.__bases__:
        if base is object:
            continue
        stub.need(base.__name__)
        bases.append(base.__name__)
    lines = [f"class {cls.__name__}" + (f"({', '.join(bases)})" if bases else "") + ":"]
    body = []
    declared = cls.__dict__.get("__annotations__", {})
    for field, ann in declared.items():
        body.append(f"    {field}: {stub.use(ann)}")
    for key, value in vars(cls).items():
        native = isinstance(value, types.GetSetDescriptorType | types.MemberDescriptorType)
        if native and key not in declared and not key.startswith("__"):
            body.append(f"    {key}: {stub.typing('Any')}")
    for key, value in vars(cls).items():
        decorator = ""
        if isinstance(value, staticmethod | classmethod):
            decorator, value = type(value).__name__, value.__func__
        if is_native_function(value):
            body += _function(stub, value, f"{cls.__name__}.{key}", "    ", decorator)
    return lines + (body or ["    ..."])


def _constant(stub: Module, name: str, value) -> str:
    if isinstance(value, types.UnionType):
        return f"{name}: {stub.typing('TypeAlias')} = {' | '.join(arg.__name__ for arg in value.__args__)}"

    def type_of(v) -> str:
        if isinstance(v, tuple):
            return f"tuple[{', '.join(map(type_of, v))}]"
        if type(v) in (bool, int, float, str):
            return type(v).__name__
        raise TypeError(f"{stub.name}.{name}: no stub type for a {type(v).__name__} constant")

    return f"{name}: {type_of(value)}"


def render_module(dotted: str) -> str:
    """The stub of one extension module."""
    stub = Module(importlib.import_module(dotted))
    blocks = []
    for name, value in vars(stub.module).items():
        if name.startswith("_") or name not in stub.defined:
            continue
        if isinstance(value, type):
            blocks.append(_class(stub, value))
        elif is_native_function(value):
            blocks.append(_function(stub, value, name, ""))
        else:
            blocks.append([_constant(stub, name, value)])
    return _assemble(stub.imports, blocks)


def render_package(dotted: str) -> str:
    """The stub of a package initialiser: one import per re-exported name."""
    package = importlib.import_module(dotted)
    table = _lazy_table(package)
    if table is None:  # bound eagerly: each name from the module that defines it
        table = {name: "." + getattr(package, name).__module__.removeprefix(dotted + ".") for name in package.__all__}
    lines = []
    for name, where in table.items():
        if where == "":
            lines.append(f"from . import {name} as {name}")
        else:
            lines.append(f"from {where} import {name} as {name}")
    return HEADER + "\n" + "\n".join(lines) + "\n"


def _assemble(imports: set[str], blocks: list[list[str]]) -> str:
    plain = sorted(i for i in imports if i.startswith("import "))
    froms = sorted(i for i in imports if i.startswith("from "))
    head = "\n".join(plain + froms)
    body = "\n\n".join("\n".join(block) for block in blocks)
    return HEADER + ("\n" + head + "\n" if head else "") + "\n" + body + "\n"


def stubs() -> dict[pathlib.Path, str]:
    """Every stub the package ships, by path."""
    out = {stub_path(name): render_module(name) for name in public_modules()}
    out.update({stub_path(name, package=True): render_package(name) for name in public_packages()})
    return out


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="compare with the committed stubs, write nothing")
    args = parser.parse_args()
    differ = []
    for path, text in stubs().items():
        old = path.read_text() if path.exists() else None
        if old == text:
            continue
        differ.append(path.relative_to(ROOT))
        if not args.check:
            path.write_text(text)
    verb = "differ from the built modules" if args.check else "written"
    for path in differ:
        print(f"{path}: {verb}")
    return 1 if args.check and differ else 0


if __name__ == "__main__":
    sys.exit(main())
