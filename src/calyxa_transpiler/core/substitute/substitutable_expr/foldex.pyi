# Written by tools/gen_stubs.py (`make stubs`) from the built package: do not edit.

import enum
import typing as typ
from calyxa_transpiler.core.indrel import Indrel
from calyxa_transpiler.core.instance_data import InstanceData
from calyxa_transpiler.core.substitute.orvast import SubstitutedExpression
from calyxa_transpiler.core.substitute.substitutable_expr.expression import SubstitutableCondition
from calyxa_transpiler.core.substitute.substitutable_expr.expression import SubstitutableExpr
from calyxa_transpiler.core.substitute.substitutable_expr.variable import Element

class ReductionOpeKind(enum.Enum):
    SUM = 1
    PROD = 2

class Foldex(SubstitutableExpr):
    def __init__(
        self,
        index: Element,
        condition: SubstitutableCondition,
        operand: SubstitutableExpr,
        kind: ReductionOpeKind,
    ) -> None: ...
    def _substitute(
        self,
        var_map: Indrel,
        instance_data: InstanceData,
    ) -> SubstitutedExpression: ...
    def extract(self, check: typ.Callable[[SubstitutableExpr], bool]) -> list: ...
    def __str__(self) -> str: ...
