"""The python-mip bridge: a compiled instance as a python-mip model, and its solutions decoded.

python-mip is an optional dependency (it bundles CBC, some 200 MB): ``pip install
"calyxa_transpiler[mip]"``. Without it, importing this package says so.
"""

try:
    import mip as _mip  # noqa: F401  (the bridge module imports it again when it loads)
except ModuleNotFoundError as error:
    if error.name != "mip":
        raise
    raise ModuleNotFoundError(
        'python-mip is not installed: pip install "calyxa_transpiler[mip]"', name="mip"
    ) from None

from calyxa_transpiler import _lazy

__getattr__, __dir__ = _lazy.exports(
    __name__,
    {
        "lintrex": "",
        "MIPBuilder": ".lintrex",
        "transpile_lintrex": ".lintrex",
    },
)
