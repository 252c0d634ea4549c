"""Functions of expressions, and sums and products over elements.

They are reached as `cx.sum`, `cx.max` and so on; the names shadow Python's
builtins only inside this module and the `calyxa` namespace.
"""

from __future__ import annotations

from .nodes import (
    AbsOp,
    CeilOp,
    FloorOp,
    Log2Op,
    Log10Op,
    LnOp,
    MaxOp,
    MinOp,
    ProdOp,
    SumOp,
    _Reduction,
)


def ln(x) -> LnOp:
    """Natural logarithm."""
    return LnOp(x)


def log2(x) -> Log2Op:
    return Log2Op(x)


def log10(x) -> Log10Op:
    return Log10Op(x)


def ceil(x) -> CeilOp:
    return CeilOp(x)


def floor(x) -> FloorOp:
    return FloorOp(x)


def abs(x) -> AbsOp:  # noqa: A001 - cx.abs on purpose
    return AbsOp(x)


def max(*terms) -> MaxOp:  # noqa: A001
    """The largest term: `cx.max(a, b, c)` or `cx.max([a, b, c])`."""
    return MaxOp(_terms(terms, "max"))


def min(*terms) -> MinOp:  # noqa: A001
    """The smallest term: `cx.min(a, b, c)` or `cx.min([a, b, c])`."""
    return MinOp(_terms(terms, "min"))


def sum(index, operand, condition=None) -> SumOp:  # noqa: A001
    """`operand` summed over the values of `index` for which `condition` holds.

    `index` is an element or a list of elements: `cx.sum([i, j], d[i, j])` is
    a sum over i of a sum over j. With several elements the condition goes to
    the innermost sum, where all of them are bound.
    """
    return _reduce(SumOp, index, operand, condition)


def prod(index, operand, condition=None) -> ProdOp:
    """`operand` multiplied over the values of `index`; see `sum`."""
    return _reduce(ProdOp, index, operand, condition)


def _terms(args: tuple, name: str) -> tuple:
    if len(args) == 1 and isinstance(args[0], (list, tuple)):
        args = tuple(args[0])
    if not args:
        raise ValueError(f"cx.{name}() needs at least one term")
    return args


def _reduce(cls: type[_Reduction], index, operand, condition) -> _Reduction:
    indices = list(index) if isinstance(index, (list, tuple)) else [index]
    if not indices:
        raise ValueError(f"cx.{cls._name}() needs at least one element to run over")
    node = cls(indices[-1], operand, condition)
    for element in reversed(indices[:-1]):
        node = cls(element, node)
    return node


__all__ = ["ln", "log2", "log10", "ceil", "floor", "abs", "max", "min", "sum", "prod"]
