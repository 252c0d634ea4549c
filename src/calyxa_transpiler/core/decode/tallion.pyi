# Written by tools/gen_stubs.py (`make stubs`) from the built package: do not edit.

from calyxa_transpiler.core.substitute.orvast import SubstitutedExpression

def tallion(deci_var: dict[int, int | float], subs_expr: SubstitutedExpression) -> float: ...
