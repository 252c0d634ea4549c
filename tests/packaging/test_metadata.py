"""What an install holds and says about itself: the optional python-mip bridge."""

import subprocess
import sys

import pytest


@pytest.mark.parametrize(
    "statement",
    [
        "import calyxa_transpiler.core.mip",
        "import calyxa_transpiler.core.mip.lintrex",
        "from calyxa_transpiler.core.mip import transpile_lintrex",
    ],
)
def test_mip_bridge_without_python_mip_names_the_extra(monkeypatch, statement):
    for name in [n for n in sys.modules if n.startswith("calyxa_transpiler.core.mip")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, "mip", None)  # `import mip` fails as when it is not installed
    with pytest.raises(ModuleNotFoundError) as info:
        exec(statement, {})
    assert str(info.value) == 'python-mip is not installed: pip install "calyxa_transpiler[mip]"'
    assert info.value.name == "mip" and info.value.__cause__ is None


def test_the_other_roads_load_without_python_mip():
    """A fresh interpreter in which python-mip cannot be imported loads every other module."""
    from tools import gen_stubs

    others = [m for m in gen_stubs.public_modules() if ".mip." not in m]
    code = (
        "import importlib, sys\n"
        "sys.modules['mip'] = None\n"
        f"for name in {others!r}: importlib.import_module(name)\n"
        "import calyxa_transpiler.core.pubo as p, calyxa_transpiler.core.dimod as d\n"
        "[getattr(p, n) for n in dir(p)], [getattr(d, n) for n in dir(d)]\n"
        "assert not any(n.startswith('calyxa_transpiler.core.mip') for n in sys.modules)\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, timeout=300)
