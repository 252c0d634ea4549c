# Written by tools/gen_stubs.py (`make stubs`) from the built package: do not edit.

import typing
from calyxa_transpiler.core.substitute.orvast import SubstitutedExpression

class SubsExprNode:
    expr: SubstitutedExpression
    def __init__(self, expr) -> None: ...

class SubsExprAdd:
    operands: list[HigherSubstitutedExprTree]
    def __init__(self, operands) -> None: ...

class SubsExprMul:
    operands: list[HigherSubstitutedExprTree]
    def __init__(self, operands) -> None: ...

class SubsExprPower:
    operand: HigherSubstitutedExprTree
    power: int
    def __init__(self, operand, power) -> None: ...

HigherSubstitutedExprTree: typing.TypeAlias = SubsExprNode | SubsExprAdd | SubsExprMul | SubsExprPower

def add_coeff(
    coeff1: dict[tuple[int, ...], float],
    constant1: float,
    coeff2: dict[tuple[int, ...], float],
    constant2: float,
) -> tuple[dict[tuple[int, ...], float], float]: ...

def mul_coeff(
    coeff1: dict[tuple[int, ...], float],
    constant1: float,
    coeff2: dict[tuple[int, ...], float],
    constant2: float,
) -> tuple[dict[tuple[int, ...], float], float]: ...
