"""The README's code runs as written and prints what its comments say; its entry points are the
real ones."""

import contextlib
import importlib
import inspect
import io
import pathlib
import re

import pytest

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def blocks():
    return re.findall(r"```python\n(.*?)```", README.read_text(), flags=re.S)


def test_readme_code_blocks_run():
    found = blocks()
    assert len(found) >= 4
    namespace: dict = {}
    outputs = []
    for code in found:
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(compile(code, str(README), "exec"), namespace)
        outputs.append(out.getvalue())
    quick, cqm, mip, own = outputs[:4]
    assert "assignment [(0, 1), (1, 0), (2, 1), (3, 0)]" in quick and "objective  8.0" in quick
    assert "CQM best 8.0" in cqm
    assert mip.startswith("MIP 8.0")
    assert own.splitlines()[0].startswith("[12.]") and own.splitlines()[1] == "13.0"


def entry_points():
    """(module, entry) of each row of the README's table of public entry points."""
    section = README.read_text().split("## Public entry points", 1)[1].split("\n## ", 1)[0]
    rows = re.findall(r"^\| `([\w.]+)` \| `([^`]+)` \|", section, flags=re.M)
    assert len(rows) >= 15
    return rows


@pytest.mark.parametrize("module, entry", entry_points())
def test_entry_point_table_gives_the_real_signatures(module, entry):
    name, params = re.fullmatch(r"([\w.]+)(\(.*\))", entry).groups()
    obj = importlib.import_module(f"calyxa_transpiler.{module}")
    for part in name.split("."):
        obj = getattr(obj, part)
    signature = inspect.signature(obj)
    parameters = list(signature.parameters.values())
    if "." in name:  # a method, written as called on an instance
        parameters = parameters[1:]
    bare = signature.replace(
        parameters=[p.replace(annotation=p.empty) for p in parameters], return_annotation=signature.empty
    )
    assert params == str(bare)
