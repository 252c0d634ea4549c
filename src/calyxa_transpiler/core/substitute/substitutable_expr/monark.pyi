# Written by tools/gen_stubs.py (`make stubs`) from the built package: do not edit.

import enum
import typing as typ
from calyxa_transpiler.core.indrel import Indrel
from calyxa_transpiler.core.instance_data import InstanceData
from calyxa_transpiler.core.substitute.orvast import SubstitutedExpression
from calyxa_transpiler.core.substitute.substitutable_expr.expression import SubstitutableExpr

class UnaryOpeKind(enum.Enum):
    CEIL = 1
    FLOOR = 2
    ROUND = 3
    ABS = 4
    LN = 5
    LOG10 = 6
    LOG2 = 7

class Monark(SubstitutableExpr):
    def __init__(self, operand: SubstitutableExpr, kind: UnaryOpeKind): ...
    def operation(self, value: float) -> float: ...
    def extract(
        self,
        check: typ.Callable[[SubstitutableExpr], bool],
    ) -> list[SubstitutableExpr]: ...
    def _substitute(
        self,
        var_map: Indrel,
        instance_data: InstanceData,
    ) -> SubstitutedExpression: ...
    def __str__(self) -> str: ...
