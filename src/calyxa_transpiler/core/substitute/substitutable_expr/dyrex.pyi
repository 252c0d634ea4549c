# Written by tools/gen_stubs.py (`make stubs`) from the built package: do not edit.

import enum
import typing as typ
from calyxa_transpiler.core.indrel import Indrel
from calyxa_transpiler.core.instance_data import InstanceData
from calyxa_transpiler.core.substitute.orvast import SubstitutedExpression
from calyxa_transpiler.core.substitute.substitutable_expr.expression import SubstitutableExpr

class BinaryOpeKind(enum.Enum):
    POW = 1
    MOD = 2

class Dyrex(SubstitutableExpr):
    def __init__(
        self,
        left: SubstitutableExpr,
        right: SubstitutableExpr,
        kind: BinaryOpeKind,
    ) -> None: ...
    def operation(self, left: float, right: float) -> float: ...
    def _substitute(
        self,
        var_map: Indrel,
        instance_data: InstanceData,
    ) -> SubstitutedExpression: ...
    def extract(self, check: typ.Callable[[SubstitutableExpr], bool]) -> list: ...
    def __str__(self) -> str: ...
