# Written by tools/gen_stubs.py (`make stubs`) from the built package: do not edit.

import enum
import typing as typ
from calyxa_transpiler.core.indrel import Indrel
from calyxa_transpiler.core.instance_data import InstanceData
from calyxa_transpiler.core.substitute.substitutable_expr.expression import SubstitutableCondition
from calyxa_transpiler.core.substitute.substitutable_expr.expression import SubstitutableExpr

class CompareCondition(SubstitutableCondition):
    def __init__(self, left: SubstitutableExpr, right: SubstitutableExpr): ...

class ConstraintKind(enum.Enum):
    EQUAL = 1
    LESSTHANEQUAL = 2

class OtherConstraintKind(enum.Enum):
    NOTEQUAL = 1
    LESSTHAN = 2

class ConstraintCondition(CompareCondition):
    def __init__(self, left: SubstitutableExpr, right: SubstitutableExpr, kind: ConstraintKind): ...
    def _substitute(self, var_map: Indrel, instance_data: InstanceData) -> bool: ...
    def extract_expr(
        self,
        check: typ.Callable[[SubstitutableExpr], bool],
    ) -> list[SubstitutableExpr]: ...
    def __str__(self) -> str: ...

class OtherConstraintCondition(CompareCondition):
    def __init__(
        self,
        left: SubstitutableExpr,
        right: SubstitutableExpr,
        kind: OtherConstraintKind,
    ): ...
    def _substitute(self, var_map: Indrel, instance_data: InstanceData) -> bool: ...
    def extract_expr(
        self,
        check: typ.Callable[[SubstitutableExpr], bool],
    ) -> list[SubstitutableExpr]: ...
    def __str__(self) -> str: ...

class ConditionOperatorKind(enum.Enum):
    AND = 1
    OR = 2
    XOR = 3

class ConditionOperator(SubstitutableCondition):
    def __init__(self, terms: list[SubstitutableCondition], kind: ConditionOperatorKind): ...
    def _substitute(self, var_map: Indrel, instance_data: InstanceData) -> bool: ...
    def extract_expr(
        self,
        check: typ.Callable[[SubstitutableExpr], bool],
    ) -> list[SubstitutableExpr]: ...
    def __str__(self) -> str: ...
