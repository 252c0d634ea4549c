# Written by tools/gen_stubs.py (`make stubs`) from the built package: do not edit.

import enum
import typing as typ
from calyxa_transpiler.core.indrel import Indrel
from calyxa_transpiler.core.instance_data import InstanceData
from calyxa_transpiler.core.substitute.orvast import SubstitutedExpression
from calyxa_transpiler.core.substitute.substitutable_expr.expression import SubstitutableExpr

class MultipleOpeKind(enum.Enum):
    ADD = 1
    MUL = 2
    MAX = 3
    MIN = 4

class MultipleOperator(SubstitutableExpr):
    def __init__(self, operands: list[SubstitutableExpr], kind: MultipleOpeKind): ...
    def operation(self, values: list[float]) -> float: ...
    def _substitute(
        self,
        var_map: Indrel,
        instance_data: InstanceData,
    ) -> SubstitutedExpression: ...
    def extract(
        self,
        check: typ.Callable[[SubstitutableExpr], bool],
    ) -> list[SubstitutableExpr]: ...
    def __str__(self) -> str: ...
