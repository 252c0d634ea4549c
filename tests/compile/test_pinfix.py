"""Trivial-constraint recognition and fixed values (module pinfix)."""

import math

import numpy as np
import pytest

import calyxa as cx
from calyxa_transpiler.core.compile import pinfix, tessaly
from calyxa_transpiler.core.instance_data import InstanceData
from calyxa_transpiler.core.substitute import substitutable_expr as se
from calyxa_transpiler.core.substitute.orvast import SubstitutedExpression

x = cx.IntegerVar("x", lower_bound=0, upper_bound=9)
xs = cx.IntegerVar("xs", shape=(3,), lower_bound=0, upper_bound=9)
y = cx.BinaryVar("y")
ys = cx.BinaryVar("ys", shape=(3,))
d = cx.Placeholder("d", ndim=1)
e = cx.Placeholder("e", ndim=1)
i = cx.Element("i", belong_to=3)
none = cx.Element("none", belong_to=cx.Range(0, 0))


def converted(condition, forall=None):
    problem = cx.Problem("t")
    problem += cx.Constraint("c", condition, forall=forall)
    return tessaly.convert_problem_to_substutitable(problem).constraints["c"]


def data(**instance):
    return InstanceData(instance, {}, list(instance))


@pytest.mark.parametrize(
    "condition, forall",
    [
        (cx.EqualOp(3, x), None),  # the variable on the right
        (x == y, None),
        (x == ys[0], None),
        (x + 1 == 3, None),  # the left side is an operator
        (x <= 3, None),  # not an equality
        (d[i] == 3, [i]),  # a subscripted placeholder
        (xs[y] == 3, None),  # the fixed position depends on a decision variable
        (xs[d[y]] == 3, None),
        (xs[i + y] == d[i], [i]),
    ],
    ids=["data-on-left", "var-equals-var", "var-equals-subscripted-var", "operator-left", "less-equal",
         "placeholder-left", "var-subscript", "var-in-placeholder-subscript", "var-in-subscript-sum"],
)
def test_not_trivial(condition, forall):
    constraint = converted(condition, forall)
    assert pinfix.check_pinfix(constraint.condition) is None
    assert pinfix.convert_to_fixed_vars(constraint, data(d=[0, 1, 2])) is None


def test_trivial_triples():
    constraint = converted(x == 3)
    variable, subscripts, right = pinfix.check_pinfix(constraint.condition)
    assert variable is constraint.condition.left and subscripts == [] and right is constraint.condition.right

    constraint = converted(xs[i] == d[i] + 1, [i])
    variable, subscripts, right = pinfix.check_pinfix(constraint.condition)
    left = constraint.condition.left
    assert variable is left.variable and subscripts is left.subscripts and right is constraint.condition.right


def test_has_deci_var():
    condition = converted(xs[i] == d[i] + y * 0, [i]).condition
    assert pinfix.has_deci_var(condition.left) is True
    assert pinfix.has_deci_var(condition.right) is True
    assert pinfix.has_deci_var(converted(x == d[i], [i]).condition.right) is False


@pytest.mark.parametrize(
    "condition, forall, instance, expected",
    [
        (x == 3, None, {}, {"x": {(): 3}}),
        (xs[i] == d[i], [i], {"d": [5, 6, 7]}, {"xs": {(0,): 5, (1,): 6, (2,): 7}}),
        (xs[2 - i] == d[i], [i], {"d": [5, 6, 7]}, {"xs": {(2,): 5, (1,): 6, (0,): 7}}),
        (xs[e[0]] == 4, None, {"e": [1.7]}, {"xs": {(1,): 4}}),  # the subscript truncates
        (xs[none] == 1, [none], {}, {"xs": {}}),  # no combination: still trivial, nothing fixed
        (xs[0] == 1, [i], {}, {"xs": {(0,): 1}}),  # one subscript, the same value every time
    ],
    ids=["bare", "subscripted", "reversed", "fractional-subscript", "no-combination", "repeated-equal"],
)
def test_fixed_values(condition, forall, instance, expected):
    constraint = converted(condition, forall)
    result = pinfix.convert_to_fixed_vars(constraint, data(**instance))
    assert result == expected
    assert [list(table) for table in result.values()] == [list(table) for table in expected.values()]


def test_bindings_after_the_last_combination():
    constraint = converted(xs[i] == d[i], [i])
    instance_data = data(d=[5, 6, 7])
    pinfix.convert_to_fixed_vars(constraint, instance_data)
    assert instance_data.indices["i"] == 2
    assert instance_data.fixed_variables == {}


# One subscript given different values by the constraint's own combinations: fixing cannot
# satisfy it, so it is not trivial and stays a constraint.
@pytest.mark.parametrize(
    "condition, forall, instance",
    [
        (xs[0] == i, [i], {}),
        (xs[0] == d[i], [i], {"d": [1, 1, 2]}),
        (xs[0] == d[i], [i], {"d": [math.nan, math.nan, math.nan]}),  # NaN differs from itself
    ],
    ids=["values", "late-difference", "nan"],
)
def test_own_combinations_differing_is_not_trivial(condition, forall, instance):
    assert pinfix.convert_to_fixed_vars(converted(condition, forall), data(**instance)) is None


class Rows(se.SubstitutableExpr):
    """A data expression whose value is an array chosen by the element i."""

    def __init__(self, rows):
        self.rows = rows

    def _substitute(self, var_map, instance_data):
        return SubstitutedExpression(coeff={}, constant=self.rows[instance_data.indices["i"]], order=0)

    def extract(self, check):
        return [self] if check(self) else []


@pytest.mark.parametrize(
    "rows",
    [[np.array([1, 2]), np.array([1, 2])], [np.array([1, 2]), np.array([1, 3])]],
    ids=["equal-arrays", "one-element-differs"],
)
def test_array_values_are_not_fixed(rows):
    # An array is no value of a binary variable, whether or not the combinations agree on it.
    variable = se.DecisionVariable.create_binaryvar("xs", (se.Number(3),))
    left = se.Subscript(variable, [se.Number(0)])
    condition = se.ConstraintCondition(left, Rows(rows), se.ConstraintKind.EQUAL)
    element = se.Element("i", se.Number(0), se.Number(2))
    constraint = tessaly.Constraint(name="c", condition=condition, forall=[(element, se.TrueCondition())])
    assert pinfix.convert_to_fixed_vars(constraint, data()) is None


