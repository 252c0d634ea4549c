# Written by tools/gen_stubs.py (`make stubs`) from the built package: do not edit.

import calyxa_transpiler.core.substitute.substitutable_expr as subs_expr
import typing as typ

def is_scalar(expr: typ.Any) -> bool: ...

def tessaly(expr: typ.Any, el_map: dict) -> typ.Tuple[subs_expr.SubstitutableExpr, dict]: ...

def convert_to_subs_condition(
    expr: typ.Any,
    el_map: dict,
) -> typ.Tuple[subs_expr.SubstitutableCondition, dict]: ...
