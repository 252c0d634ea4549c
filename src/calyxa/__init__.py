"""calyxa: write optimisation models in Python.

    import calyxa as cx

    w = cx.Placeholder("w", ndim=1)
    x = cx.BinaryVar("x", shape=(w.shape[0],))
    i = cx.Element("i", belong_to=w.shape[0])
    problem = cx.Problem("example", sense=cx.ProblemSense.MAXIMIZE)
    problem += cx.sum(i, w[i] * x[i])
    problem += cx.Constraint("at_most_two", cx.sum(i, x[i]) <= 2)

Placeholders stand for instance data given at compile time; elements are
indices running over a range, a number of values or an array.
"""

from .checks import check_problem
from .functions import abs, ceil, floor, ln, log2, log10, max, min, prod, sum
from .nodes import (
    AbsOp,
    AddOp,
    AndOp,
    ArrayLength,
    BinaryVar,
    CeilOp,
    Condition,
    ContinuousVar,
    Element,
    EqualOp,
    Expression,
    FloorOp,
    GreaterThanEqualOp,
    GreaterThanOp,
    IntegerVar,
    LessThanEqualOp,
    LessThanOp,
    LnOp,
    Log2Op,
    Log10Op,
    MaxOp,
    MinOp,
    ModOp,
    MulOp,
    NotEqualOp,
    NumberLit,
    OrOp,
    Placeholder,
    PowOp,
    ProdOp,
    Range,
    Subscript,
    SumOp,
    XorOp,
)
from .problem import Constraint, CustomPenaltyTerm, Problem, ProblemSense
from .results import Evaluation, MeasuringTime, Record, SampleSet

__all__ = [
    # expressions and conditions
    "Expression", "Condition", "NumberLit", "Placeholder", "Range", "Element",
    "BinaryVar", "IntegerVar", "ContinuousVar", "Subscript", "ArrayLength",
    "AddOp", "MulOp", "MaxOp", "MinOp", "LnOp", "Log2Op", "Log10Op", "CeilOp",
    "FloorOp", "AbsOp", "ModOp", "PowOp", "SumOp", "ProdOp",
    "EqualOp", "NotEqualOp", "LessThanOp", "LessThanEqualOp", "GreaterThanOp",
    "GreaterThanEqualOp", "AndOp", "OrOp", "XorOp",
    # functions
    "ln", "log2", "log10", "ceil", "floor", "abs", "max", "min", "sum", "prod",
    # problems
    "Problem", "ProblemSense", "Constraint", "CustomPenaltyTerm", "check_problem",
    # results
    "Record", "Evaluation", "SampleSet", "MeasuringTime",
]
