"""The dimod bridge: a compiled instance as a dimod constrained quadratic model, and its sample
sets decoded."""

from calyxa_transpiler import _lazy

__getattr__, __dir__ = _lazy.exports(
    __name__,
    {
        "quadrel": "",
        "DimodBuilder": ".quadrel",
        "transpile_quadrel_cqm": ".quadrel",
    },
)
