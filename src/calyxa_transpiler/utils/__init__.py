"""Utilities: run-time checks of values against typing annotations."""

from calyxa_transpiler import _lazy

__getattr__, __dir__ = _lazy.exports(
    __name__, {"raise_type_error": ".sorvet", "is_roughly_correct_type": ".sorvet"}
)
