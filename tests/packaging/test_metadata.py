"""What the package says about itself (version, index metadata) and what an install holds."""

import importlib.metadata
import pathlib
import subprocess
import sys
import tomllib

import pytest

import calyxa_transpiler

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
PROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]


def _installed():
    try:
        return importlib.metadata.distribution("calyxa_transpiler")
    except importlib.metadata.PackageNotFoundError:
        return None


def test_version_is_the_installed_one_or_the_checkouts():
    dist = _installed()
    assert calyxa_transpiler.__version__ == (dist.version if dist else PROJECT["version"])
    # Run from the checkout's src/ with no installed metadata in sight: the checkout's version.
    src = str(ROOT / "src")
    code = f"import sys; sys.path.insert(0, {src!r}); import calyxa_transpiler; print(calyxa_transpiler.__version__)"
    out = subprocess.run([sys.executable, "-S", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == PROJECT["version"]


def test_version_is_read_only_when_asked():
    # importlib.metadata costs more than importing the package itself: a program that never asks
    # for the version does not pay for it.
    code = ("import sys, calyxa_transpiler.core.compile.compile, calyxa_transpiler.core.pubo.hexmold; "
            "print('importlib.metadata' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


def test_index_metadata():
    version = "Programming Language :: Python :: %d.%d" % sys.version_info[:2]
    assert version in PROJECT["classifiers"], "CI runs on an interpreter the classifiers do not list"
    assert PROJECT["requires-python"] == ">=3.11"  # no upper cap
    assert "Typing :: Typed" in PROJECT["classifiers"] and "QUBO" in PROJECT["keywords"]
    assert not any(r.startswith("mip") for r in PROJECT["dependencies"])
    dist = _installed()
    if dist is not None:  # what `pip show` and the index read
        assert dist.metadata.get_all("Classifier") == PROJECT["classifiers"]
        assert dist.metadata["Requires-Python"] == ">=3.11"
        assert "mip" in dist.metadata.get_all("Provides-Extra")
        mip = [r for r in dist.requires if r.startswith("mip")]
        assert mip and all('extra == "mip"' in r for r in mip)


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
