# Written by tools/gen_stubs.py (`make stubs`) from the built package: do not edit.

import calyxa_transpiler.core.substitute.substitutable_expr as subs_expr
import typing as typ
from calyxa_transpiler.core.compile.tessaly import Constraint
from calyxa_transpiler.core.instance_data import InstanceData

def has_deci_var(expr: subs_expr.SubstitutableExpr) -> bool: ...

def check_pinfix(
    condition: subs_expr.ConstraintCondition,
) -> typ.Optional[tuple[subs_expr.DecisionVariable, list[subs_expr.SubstitutableExpr], subs_expr.SubstitutableExpr]]: ...

def convert_to_fixed_vars(
    constraint: Constraint,
    data: InstanceData,
) -> typ.Optional[dict[str, dict[tuple[int, ...], float]]]: ...
