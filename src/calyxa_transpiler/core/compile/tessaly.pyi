# Written by tools/gen_stubs.py (`make stubs`) from the built package: do not edit.

import calyxa as cx
import calyxa_transpiler.core.substitute.substitutable_expr as subs_expr
import enum

class Constraint:
    name: str
    condition: subs_expr.ConstraintCondition
    forall: list[tuple[subs_expr.Element, subs_expr.SubstitutableCondition]]
    def __init__(self, name, condition, forall) -> None: ...

class CustomPenalty:
    name: str
    expression: subs_expr.SubstitutableExpr
    forall: list[tuple[subs_expr.Element, subs_expr.SubstitutableCondition]]
    def __init__(self, name, expression, forall) -> None: ...

class ProblemSense(enum.Enum):
    MINIMIZE = 1
    MAXIMIZE = 2

class Problem:
    name: str
    sense: ProblemSense
    objective: subs_expr.SubstitutableExpr
    constraints: dict[str, Constraint]
    penalties: dict[str, CustomPenalty]
    def __init__(self, name, sense, objective, constraints, penalties) -> None: ...

def convert_problem_to_substutitable(problem: cx.Problem) -> Problem: ...
