"""Signatures of every public native callable, and the type stubs written from them."""

import importlib
import importlib.util
import inspect
import os
import pathlib
import re
import subprocess
import sys

import pytest

from tools import gen_stubs

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
MODULES = gen_stubs.public_modules()


def _callables():
    """(label, function) for every public function and every method of the public modules."""
    for name in MODULES:
        module = importlib.import_module(name)
        for attr, value in vars(module).items():
            if attr.startswith("_") or getattr(value, "__module__", None) != name:
                continue
            if gen_stubs.is_native_function(value):
                yield f"{name}.{attr}", value
            elif isinstance(value, type):
                for key, method in vars(value).items():
                    method = getattr(method, "__func__", method)
                    if gen_stubs.is_native_function(method):
                        yield f"{name}.{attr}.{key}", method


CALLABLES = dict(_callables())


def test_every_public_extension_module_is_covered():
    import importlib.machinery

    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]  # this interpreter's own tag
    package = pathlib.Path(importlib.util.find_spec("calyxa_transpiler").origin).parent
    found = {
        ".".join(("calyxa_transpiler", *path.relative_to(package).parts))[: -len(suffix)]
        for path in package.rglob("*" + suffix)
    }
    assert set(MODULES) == {name for name in found if "._" not in name}
    assert len(CALLABLES) > 100


@pytest.mark.parametrize("label", sorted(CALLABLES))
def test_signature_holds_what_the_function_holds(label):
    fn = CALLABLES[label]
    signature = inspect.signature(fn)
    params = list(signature.parameters.values())
    positional = [p for p in params if p.kind is p.POSITIONAL_OR_KEYWORD]
    keyword = [p for p in params if p.kind is p.KEYWORD_ONLY]
    defaults = tuple(p.default for p in positional if p.default is not p.empty)
    assert defaults == (fn.__defaults__ or ())
    assert {p.name: p.default for p in keyword if p.default is not p.empty} == (fn.__kwdefaults__ or {})
    annotations = {p.name: p.annotation for p in params if p.annotation is not p.empty}
    if signature.return_annotation is not signature.empty:
        annotations["return"] = signature.return_annotation
    assert annotations == fn.__annotations__
    assert all(isinstance(a, str) for a in annotations.values())


def test_methods_and_classes_bind_their_first_parameter():
    from calyxa_transpiler.core.pubo.hexmold import Hexmold
    from calyxa_transpiler.core.substitute.substitutable_expr.variable import DecisionVariable, Placeholder
    from calyxa_transpiler.core.instance_data import InstanceData

    cases = [
        (Hexmold.get_qubo_dict, "(self, *, multipliers=None, detail_parameters=None)"),
        (DecisionVariable.create_binaryvar, "(name, shape)"),  # a classmethod, bound to the class
        (Placeholder("p", 1).__getitem__, "(*subscript)"),
        (InstanceData, "(instance, fixed_variables, ph_names, indices=None)"),
    ]
    for fn, expected in cases:
        signature = inspect.signature(fn)
        bare = signature.replace(
            parameters=[p.replace(annotation=p.empty) for p in signature.parameters.values()],
            return_annotation=signature.empty,
        )
        assert str(bare) == expected


def test_committed_stubs_are_the_generated_ones():
    """`make stubs` rewrites them; a change to a signature must come with its stubs."""
    expected = gen_stubs.stubs()
    committed = {p for p in (ROOT / "src" / "calyxa_transpiler").rglob("*.pyi")}
    assert committed == set(expected), "run `make stubs`"
    for path, text in expected.items():
        assert path.read_text() == text, f"{path.relative_to(ROOT)} is stale: run `make stubs`"


def test_stubs_lie_beside_the_modules_they_describe():
    """Where the package is imported from (the in-place build or an install): the wheel ships them."""
    for name in MODULES:
        origin = pathlib.Path(importlib.util.find_spec(name).origin)
        assert origin.with_name(name.rsplit(".", 1)[1] + ".pyi").is_file(), name
    package = pathlib.Path(importlib.util.find_spec("calyxa_transpiler").origin).parent
    assert (package / "py.typed").is_file() and (package / "core" / "pubo" / "__init__.pyi").is_file()


def test_mypy_accepts_the_readme_with_the_stubs(tmp_path):
    pytest.importorskip("mypy", reason="mypy comes with the test extra")
    blocks = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), flags=re.S)
    (tmp_path / "readme_blocks.py").write_text("\n".join(blocks))
    # The control: a call the stubs reject, so a passing README means the stubs were read.
    (tmp_path / "control.py").write_text(
        "from calyxa_transpiler.core.pubo import transpile_to_pubo\n"
        "transpile_to_pubo()\n"
    )
    # mypy reads the stubs and never loads the modules: it runs without the sanitizer runtime the
    # suite may be run under. PYTHONPATH (an in-place build's src/) is searched as installed
    # packages are: a package with py.typed, its stubs read, errors inside it not reported.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}
    package = pathlib.Path(importlib.util.find_spec("calyxa_transpiler").origin).parent.parent
    env["PYTHONPATH"] = os.pathsep.join([str(package), *filter(None, [env.get("PYTHONPATH")])])
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-error-summary",
         "--cache-dir", str(tmp_path / "cache"), "readme_blocks.py", "control.py"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600,
    )
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1 and errors[0].startswith("control.py:2: error: Missing positional argument"), \
        result.stdout + result.stderr
