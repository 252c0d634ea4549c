"""Conversion of calyxa problems into substitutable problems (module tessaly)."""

import pytest

import calyxa as cx
from calyxa_transpiler.core import compile as compile_package
from calyxa_transpiler.core.compile import tessaly
from calyxa_transpiler.core.indrel import Indrel
from calyxa_transpiler.core.substitute import substitutable_expr as se
from calyxa_transpiler.exceptions import SubstituteError
from examples.models import EXAMPLES

convert = tessaly.convert_problem_to_substutitable

KIND_ENUMS = {
    "MultipleOperator": se.MultipleOpeKind, "Foldex": se.ReductionOpeKind, "Dyrex": se.BinaryOpeKind,
    "Monark": se.UnaryOpeKind, "ConstraintCondition": se.ConstraintKind,
    "OtherConstraintCondition": se.OtherConstraintKind, "ConditionOperator": se.ConditionOperatorKind,
    "DecisionVariable": se.DecisionVarKind,
}


def value_of(number):
    return number.substitute(Indrel({}, 0, {}, {}), None).constant


def tree(node):
    """A converted tree in a compact form that shows every node's class and kind:
    a number as itself, a placeholder by its name, an element as "$name", a decision variable as
    "name:KIND", a subscript as (variable, [subscripts]), an array length as ("len", array, axis),
    an always-true condition as True, and every other node as (KIND, children...)."""
    cls = type(node).__name__
    if cls in KIND_ENUMS:
        assert type(node.kind) is KIND_ENUMS[cls]
    if cls == "Number":
        return value_of(node)
    if cls == "Placeholder":
        return node.name
    if cls == "Element":
        return "$" + node.name
    if cls == "DecisionVariable":
        return f"{node.name}:{node.kind.name}"
    if cls == "Subscript":
        return (tree(node.variable), [tree(sub) for sub in node.subscripts])
    if cls == "ArrayLength":
        return ("len", tree(node.array), node.axis)
    if cls == "TrueCondition":
        return True
    if cls == "MultipleOperator":
        return (node.kind.name, *map(tree, node.operands))
    if cls == "Foldex":
        return (node.kind.name, tree(node.index), tree(node.condition), tree(node.operand))
    if cls == "Dyrex":
        return (node.kind.name, tree(node.left), tree(node.right))
    if cls in ("ConstraintCondition", "OtherConstraintCondition"):
        return (node.kind.name, tree(node.left), tree(node.right))
    raise AssertionError(f"unexpected node {cls}")


def bounds(element):
    assert type(element) is se.Element
    return tree(element.start), tree(element.end)


def forall(record):
    assert type(record.forall) is list
    assert all(type(pair) is tuple and len(pair) == 2 for pair in record.forall)
    return [(tree(element), tree(cond)) for element, cond in record.forall]


def built(name):
    problem = convert(EXAMPLES[name][0]())
    assert type(problem) is tessaly.Problem and problem.name == name
    for label, record in problem.constraints.items():
        assert type(record) is tessaly.Constraint and record.name == label
        assert type(record.condition) is se.ConstraintCondition
    for label, record in problem.penalties.items():
        assert type(record) is tessaly.CustomPenalty and record.name == label
    return problem


# --- the example models -------------------------------------------------------------------------


def test_knapsack():
    problem = built("knapsack")
    assert problem.sense is tessaly.ProblemSense.MAXIMIZE and problem.penalties == {}
    assert tree(problem.objective) == ("SUM", "$i", True, ("MUL", ("v", ["$i"]), ("x:BINARY", ["$i"])))
    assert bounds(problem.objective.index) == (0, ("len", "v", 0))
    capacity = problem.constraints["capacity"]
    assert tree(capacity.condition) == (
        "LESSTHANEQUAL", ("SUM", "$i", True, ("MUL", ("w", ["$i"]), ("x:BINARY", ["$i"]))), "W"
    )
    assert capacity.forall == []
    x = problem.objective.operand.operands[1].variable
    assert [tree(size) for size in x.shape] == [("len", "v", 0)]
    assert (tree(x.lower), tree(x.upper)) == (0, 1)


def test_bounded_knapsack():
    problem = built("bounded_knapsack")
    assert problem.sense is tessaly.ProblemSense.MAXIMIZE
    assert tree(problem.objective) == ("SUM", "$i", True, ("MUL", ("v", ["$i"]), ("y:INTEGER", ["$i"])))
    assert bounds(problem.objective.index) == (0, ("len", "v", 0))
    y = problem.objective.operand.operands[1].variable
    assert (tree(y.lower), tree(y.upper)) == (0, "u")
    assert list(problem.constraints) == ["capacity"]


def test_tsp():
    problem = built("tsp")
    assert problem.sense is tessaly.ProblemSense.MINIMIZE
    next_step = ("MOD", ("ADD", "$t", 1), ("len", "d", 0))
    tour = ("SUM", "$t", True, ("MUL", ("x:BINARY", ["$i", "$t"]), ("x:BINARY", ["$j", next_step])))
    assert tree(problem.objective) == (
        "SUM", "$i", True, ("SUM", "$j", ("NOTEQUAL", "$i", "$j"), ("MUL", ("d", ["$i", "$j"]), tour))
    )
    assert list(problem.constraints) == ["one_city_per_step", "one_step_per_city"]
    per_step, per_city = problem.constraints.values()
    assert tree(per_step.condition) == ("EQUAL", ("SUM", "$i", True, ("x:BINARY", ["$i", "$t"])), 1)
    assert tree(per_city.condition) == ("EQUAL", ("SUM", "$t", True, ("x:BINARY", ["$i", "$t"])), 1)
    assert forall(per_step) == [("$t", True)] and forall(per_city) == [("$i", True)]
    assert bounds(per_step.forall[0][0]) == (0, ("len", "d", 0))
    # Elements over a count are built anew at every occurrence: they meet by name only.
    inner_t = per_step.condition.left.operand.subscripts[1]
    assert inner_t is not per_step.forall[0][0] and inner_t.name == "t"


def test_graph_colouring():
    problem = built("graph_colouring")
    assert tree(problem.objective) == 0
    one_colour = problem.constraints["one_colour"]
    assert tree(one_colour.condition) == ("EQUAL", ("SUM", "$k", True, ("x:BINARY", ["$v", "$k"])), 1)
    assert forall(one_colour) == [("$v", True)] and bounds(one_colour.forall[0][0]) == (0, "V")
    conflict = problem.penalties["conflict"]
    assert list(problem.penalties) == ["conflict"]
    ends = [("x:BINARY", [("edges", ["$e", end]), "$k"]) for end in (0, 1)]
    assert tree(conflict.expression) == ("SUM", "$k", True, ("MUL", *ends))
    assert forall(conflict) == [("$e", True)]
    e = conflict.forall[0][0]
    assert bounds(e) == (0, ("len", "edges", 0))
    # An element over an array is one node wherever it occurs.
    for term in conflict.expression.operand.operands:
        assert term.subscripts[0].subscripts[0] is e


def test_bin_packing():
    problem = built("bin_packing")
    assert tree(problem.objective) == ("SUM", "$b", True, ("y:BINARY", ["$b"]))
    all_packed, capacity = problem.constraints.values()
    assert tree(all_packed.condition) == (
        "EQUAL", ("SUM", "$b", True, ("n:INTEGER", ["$t", "$b"])), ("c", ["$t"])
    )
    assert tree(capacity.condition) == (
        "LESSTHANEQUAL",
        ("SUM", "$t", True, ("MUL", ("w", ["$t"]), ("n:INTEGER", ["$t", "$b"]))),
        ("MUL", "C", ("y:BINARY", ["$b"])),
    )
    assert forall(all_packed) == [("$t", True)] and forall(capacity) == [("$b", True)]
    assert bounds(capacity.forall[0][0]) == (0, "B")
    n = all_packed.condition.left.operand.variable
    assert [tree(size) for size in n.shape] == [("len", "w", 0), "B"]
    assert (tree(n.lower), tree(n.upper)) == (0, "U")


# --- constraints, penalties, forall -------------------------------------------------------------

p, q = cx.Placeholder("p"), cx.Placeholder("q")
a = cx.Placeholder("a", ndim=1)
x = cx.BinaryVar("x", shape=(3,))


def problem_with(*terms, sense=cx.ProblemSense.MINIMIZE):
    problem = cx.Problem("test", sense=sense)
    problem += p
    for term in terms:
        problem += term
    return problem


def test_greater_comparisons_swap_sides_and_forall_pairs():
    i, j = cx.Element("i", 3), cx.Element("j", cx.Range(1, 4))
    problem = convert(problem_with(cx.Constraint("c", x[i] >= q, forall=[i, (j, j != 2)])))
    record = problem.constraints["c"]
    assert tree(record.condition) == ("LESSTHANEQUAL", "q", ("x:BINARY", ["$i"]))
    assert forall(record) == [("$i", True), ("$j", ("NOTEQUAL", "$j", 2))]
    assert bounds(record.forall[1][0]) == (1, 4)


def test_labels_order_and_element_sharing_across_constraints():
    e, i = cx.Element("e", a), cx.Element("i", 3)
    problem = convert(problem_with(
        cx.Constraint("second", e <= 1, forall=[e, i]),
        cx.CustomPenaltyTerm("pen", e * x[i], forall=[e, i]),
        cx.Constraint("first", e == 1, forall=[e, i]),
    ))
    assert list(problem.constraints) == ["second", "first"] and list(problem.penalties) == ["pen"]
    records = [problem.constraints["second"], problem.penalties["pen"], problem.constraints["first"]]
    # The array element is the map's one node everywhere; the count element is built anew each time.
    assert len({id(record.forall[0][0]) for record in records}) == 1
    assert len({id(record.forall[1][0]) for record in records}) == 3
    assert tree(problem.penalties["pen"].expression) == ("MUL", ("a", ["$e"]), ("x:BINARY", ["$i"]))


def test_problem_without_constraints_or_penalties():
    problem = convert(cx.Problem("empty"))
    assert problem == tessaly.Problem(
        name="empty", sense=tessaly.ProblemSense.MINIMIZE, objective=problem.objective,
        constraints={}, penalties={},
    )
    assert value_of(problem.objective) == 0


@pytest.mark.parametrize("sense, expected", [
    (cx.ProblemSense.MINIMIZE, "MINIMIZE"),
    (cx.ProblemSense.MAXIMIZE, "MAXIMIZE"),
])
def test_senses(sense, expected):
    assert convert(problem_with(sense=sense)).sense is tessaly.ProblemSense[expected]


@pytest.mark.parametrize("sense, text", [("max", "max"), (2, "2"), (None, "None")])
def test_unknown_sense_is_refused(sense, text):
    # Reading any other value as MAXIMIZE would silently flip a mistyped minimisation.
    problem = problem_with()
    problem.sense = sense
    with pytest.raises(ValueError) as info:
        convert(problem)
    assert str(info.value) == f"Unknown problem sense: {text}"


def test_names():
    problem = problem_with()
    problem.name = None
    assert convert(problem).name is None
    problem.name = 7
    with pytest.raises(TypeError) as info:
        convert(problem)
    assert str(info.value) == "Expected unicode, got int"


def test_records_and_exports():
    assert [(m.name, m.value) for m in tessaly.ProblemSense] == [("MINIMIZE", 1), ("MAXIMIZE", 2)]
    record = tessaly.Constraint("c", None, [])
    assert (record.name, record.condition, record.forall) == ("c", None, [])
    assert record == tessaly.Constraint(name="c", condition=None, forall=[])
    assert tessaly.CustomPenalty("c", None, []) != tessaly.CustomPenalty("c", None, [1])
    for name in ("Constraint", "CustomPenalty", "Problem", "ProblemSense", "convert_problem_to_substutitable"):
        assert getattr(compile_package, name) is getattr(tessaly, name)


# --- failures -------------------------------------------------------------------------------


class MyProblem(cx.Problem):
    pass


def test_problem_subclass_passes():
    assert convert(MyProblem("sub")).name == "sub"


@pytest.mark.parametrize("argument, shown", [
    (3, "<class 'int'>"), (None, "<class 'NoneType'>"), (cx.Constraint("c", p <= 1), str(cx.Constraint)),
])
def test_non_problem_input(argument, shown):
    with pytest.raises(ValueError) as info:
        convert(argument)
    assert str(info.value) == f"The input must be a Problem object, not {shown}"


def raw_constraint(label, expression, forall=()):
    constraint = object.__new__(cx.Constraint)
    constraint.__dict__.update(label=label, expression=expression, forall=list(forall))
    return constraint


@pytest.mark.parametrize("condition, cls", [
    (p < q, "OtherConstraintCondition"),
    (p != q, "OtherConstraintCondition"),
    (p > q, "OtherConstraintCondition"),
    ((p <= q) & (p >= q), "ConditionOperator"),
    (None, "TrueCondition"),
])
def test_constraint_condition_must_be_a_constraint_condition(condition, cls):
    with pytest.raises(ValueError) as info:
        convert(problem_with(raw_constraint("c", condition)))
    assert str(info.value) == f"The condition must be ConstraintCondition, not {getattr(se, cls)}"


class Odd(cx.Expression):
    def __str__(self):
        return "odd"


def test_conversion_errors_pass_unwrapped():
    i = cx.Element("i", 3)
    problem = problem_with(cx.CustomPenaltyTerm("pen", x[i] * Odd(), forall=[i]))
    with pytest.raises(SubstituteError) as info:
        convert(problem)
    assert str(info.value) == f"x[i] * odd -> odd -> Cannot convert {Odd} to substitutable expression."


def test_called_by_keyword():
    assert convert(problem=problem_with()).name == "test"
