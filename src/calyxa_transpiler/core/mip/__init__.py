"""The python-mip bridge: a compiled instance as a python-mip model, and its solutions decoded."""

from calyxa_transpiler import _lazy

__getattr__, __dir__ = _lazy.exports(
    __name__,
    {
        "lintrex": "",
        "MIPBuilder": ".lintrex",
        "transpile_lintrex": ".lintrex",
    },
)
