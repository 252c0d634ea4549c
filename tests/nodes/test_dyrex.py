"""The power and remainder node: `operation`, substitution, the constant-operand rulings, text."""

import math

import numpy as np
import pytest

from calyxa_transpiler.core.substitute.orvast import SubstitutedExpression
from calyxa_transpiler.core.substitute.substitutable_expr import (
    DecisionVariable,
    Number,
    Placeholder,
    SubstitutableExpr,
)
from calyxa_transpiler.core.substitute.substitutable_expr.dyrex import BinaryOpeKind, Dyrex
from calyxa_transpiler.core.substitute.substitutable_expr.foldex import ReductionOpeKind
from calyxa_transpiler.exceptions import SubstituteError

from node_doubles import TREE_WALKS, assert_recursion_error, data, registry

POW, MOD = BinaryOpeKind.POW, BinaryOpeKind.MOD
NAN, INF = float("nan"), float("inf")


def var(name):
    return DecisionVariable.create_binaryvar(name, ())


class Poly(SubstitutableExpr):
    """`constant` plus one unit term per label (registered in order); keeps its last result."""

    def __init__(self, constant, *labels, text=None, coef=1):
        self.constant, self.labels, self.text, self.coef = constant, labels, text, coef
        self.last = None

    def _substitute(self, var_map, instance_data):
        coeff = {(var_map.add_variable(label=label, subscripts=()),): self.coef for label in self.labels}
        self.last = SubstitutedExpression(coeff=coeff, constant=self.constant, order=1 if coeff else 0)
        return self.last

    def extract(self, check):
        return [self] if check(self) else []

    def __str__(self):
        return self.text or "+".join([str(self.constant), *self.labels])


def same(a, b):
    """Equal values of the same type, NaN parts matching NaN parts."""
    if type(a) is not type(b):
        return False
    if isinstance(a, complex):
        return same(a.real, b.real) and same(a.imag, b.imag)
    return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))


# ------------------------------------------------------------------------------------------------
# operation on plain numbers


@pytest.mark.parametrize(
    "kind, left, right, expected",
    [
        (POW, 2.0, 3.0, 8.0),
        (POW, 2, 3, 8.0),  # integers are taken as floats
        (POW, 2.0, -1.0, 0.5),
        (POW, 1.5, 4.0, 5.0625),
        (POW, -2.0, 3.0, -8.0),  # whole exponents up to 4 multiply out, staying real
        (POW, 4.0, 0.5, 2.0),
        (POW, 0.0, 0.0, 1.0),
        (POW, NAN, 0.0, 1.0),
        (POW, 0.0, -0.5, 0.0),  # a zero base with a non-whole exponent is returned as it is
        (POW, -0.0, 2.5, -0.0),
        (POW, 0.0, -1.0, complex(NAN, NAN)),  # the reciprocal of zero is NaN in both parts
        (POW, 0.0, -6.0, complex(NAN, NAN)),
        (MOD, -7, 3, -1.0),  # fmod: the sign of the dividend
        (MOD, 7, -3, 1.0),
        (MOD, 7.5, 2, 1.5),
        (MOD, 1, 0, NAN),  # no error for a zero divisor
        (MOD, INF, 2, NAN),
    ],
)
def test_operation(kind, left, right, expected):
    result = Dyrex(Number(0), Number(0), kind).operation(left, right)
    assert same(result, expected), result


@pytest.mark.parametrize("base, exponent", [(-8.0, 0.5), (-8.0, 1 / 3), (-2.0, 5.0)])
def test_operation_negative_base_outside_small_whole_exponents_is_complex(base, exponent):
    # the polar form leaves a rounding residue in the imaginary part even for a whole exponent
    result = Dyrex(Number(0), Number(0), POW).operation(base, exponent)
    assert type(result) is complex
    assert result == pytest.approx(complex(base) ** exponent)


@pytest.mark.parametrize(
    "kind, args, exc",
    [
        (MOD, ("7", 2), TypeError),  # converted before the kind is looked at
        (ReductionOpeKind.SUM, ("7", 2), TypeError),
        (ReductionOpeKind.SUM, (7, 2), NotImplementedError),  # a member of another enumeration
        (ReductionOpeKind.PROD, (7, 2), NotImplementedError),  # ... even with MOD's number
        (None, (7, 2), NotImplementedError),
    ],
)
def test_operation_failures(kind, args, exc):
    with pytest.raises(exc) as info:
        Dyrex(Number(0), Number(0), kind).operation(*args)
    assert type(info.value) is exc
    if exc is NotImplementedError:
        assert info.value.args == ()


# ------------------------------------------------------------------------------------------------
# substitution


@pytest.mark.parametrize(
    "left, right, expected",
    [
        (-7, 3, 2),  # the interpreter's %: sign of the divisor, int for two ints
        (7, -3, -2),
        (7.5, 2, 1.5),
        (7, 2.0, 1.0),
        (-0.5, 1, 0.5),
    ],
)
def test_remainder_of_constants(left, right, expected):
    result = Dyrex(Number(left), Number(right), MOD).substitute(registry(), data())
    assert result == SubstitutedExpression(coeff={}, constant=expected, order=0)
    assert type(result.constant) is type(expected)


@pytest.mark.parametrize("zero", [0, 0.0])
def test_remainder_by_zero_is_the_interpreters_error(zero):
    with pytest.raises(ZeroDivisionError):
        Dyrex(Number(5), Number(zero), MOD).substitute(registry(), data())


@pytest.mark.parametrize(
    "base, exponent, expected",
    [
        (2, 3, 8.0),  # a constant base is raised as a float
        (2, -1, 0.5),
        (4, 0.5, 2.0),
        (2.0, 0, 1.0),
    ],
)
def test_power_of_constants(base, exponent, expected):
    result = Dyrex(Number(base), Number(exponent), POW).substitute(registry(), data())
    assert result == SubstitutedExpression(coeff={}, constant=expected, order=0)
    assert type(result.constant) is float


@pytest.mark.parametrize(
    "exponent, coeff, constant, order",
    [
        (0, {}, 1, 0),
        (1, {(0,): 1}, 3, 1),
        (2, {(0,): 6, (0, 0): 1}, 9, 2),
        (2.0, {(0,): 6, (0, 0): 1}, 9, 2),
        (3, {(0,): 27, (0, 0): 9.0, (0, 0, 0): 1}, 27, 3),
    ],
)
def test_power_of_a_polynomial_to_a_whole_exponent_is_the_left_result_itself(exponent, coeff, constant, order):
    left = Poly(3, "x")
    result = Dyrex(left, Number(exponent), POW).substitute(registry(), data())
    assert result is left.last
    assert result == SubstitutedExpression(coeff=coeff, constant=constant, order=order)
    assert [type(v) for v in result.coeff.values()] == [type(v) for v in coeff.values()]


@pytest.mark.parametrize("exponent", [0.5, 1.5, 2.5, -1, -2.0, NAN, INF, -INF])
def test_polynomial_with_variables_to_other_exponents_is_refused(exponent):
    var_map = registry()
    with pytest.raises(SubstituteError) as info:
        Dyrex(var("x"), Number(exponent), POW).substitute(var_map, data())
    assert str(info.value) == "`x` must be a constant, but it contains decision variables."
    assert var_map.var_map == {"x": {(): 0}}


@pytest.mark.parametrize("exponent", ["abc", "2.5", "2", 2j])
def test_exponent_that_power_refuses_fails_as_in_power(exponent):
    # the check for whole exponents must not read the exponent more leniently than `power` does
    with pytest.raises(Exception) as expected:
        SubstitutedExpression(coeff={(0,): 1}, constant=0, order=1).power(exponent)
    with pytest.raises(type(expected.value)) as info:
        Dyrex(var("x"), Poly(exponent), POW).substitute(registry(), data())
    assert type(info.value) is type(expected.value) and str(info.value) == str(expected.value)


def test_zero_coefficients_do_not_count_as_variables():
    # {x: 0} + 4 has no decision-variable term: the polynomial power applies (0.5 truncates to 0)
    result = Dyrex(Poly(4, "x", coef=0), Number(0.5), POW).substitute(registry(), data())
    assert result == SubstitutedExpression(coeff={}, constant=1, order=0)


@pytest.mark.parametrize(
    "kind, left, right, message",
    [
        (POW, Poly(2), Poly(2, "y", text="(2+y)"), "`(2+y)` must be a constant, but it contains decision variables."),
        (POW, Poly(0, "x"), Poly(2, "y", text="(2+y)"), "`(2+y)` must be a constant, but it contains decision variables."),
        (MOD, Poly(7, "x", text="(7+x)"), Poly(2), "`(7+x)` must be a constant, but it contains decision variables."),
        (MOD, Poly(7), Poly(2, "y", text="(2+y)"), "`(2+y)` must be a constant, but it contains decision variables."),
        (MOD, Poly(7, "x", text="(7+x)"), Poly(0, "y"), "`(7+x)` must be a constant, but it contains decision variables."),
    ],
)
def test_dropped_variable_terms_are_refused_after_both_operands_registered(kind, left, right, message):
    var_map = registry()
    with pytest.raises(SubstituteError) as info:
        Dyrex(left, right, kind).substitute(var_map, data())
    assert str(info.value) == message
    assert list(var_map.var_map) == [*left.labels, *right.labels]


@pytest.mark.parametrize("kind", [ReductionOpeKind.PROD, 2, None])
def test_unknown_kind_after_both_operands(kind):
    var_map = registry()
    with pytest.raises(SubstituteError, match=r"^Unknown BinaryOpeKind$"):
        Dyrex(Poly(1, "x"), Poly(1, "y"), kind).substitute(var_map, data())
    assert list(var_map.var_map) == ["x", "y"]


@pytest.mark.parametrize("array", [np.array([1.0, 2.0, 3.0]), np.array([1, 2, 3])])
def test_power_of_a_whole_placeholder_array_leaves_the_instance_data_alone(array):
    before = array.copy()
    inst = data({"d": array})
    result = Dyrex(Placeholder("d", 1), Number(2), POW).substitute(registry(), inst)
    np.testing.assert_array_equal(array, before)
    assert array.dtype == before.dtype
    np.testing.assert_array_equal(result.constant, [1.0, 4.0, 9.0])


# ------------------------------------------------------------------------------------------------
# construction, text form, extraction, depth


def test_construction_by_name_keeps_objects_in_declared_order():
    left, right = Number(1), Number(2)
    node = Dyrex(kind=MOD, right=right, left=left)
    assert list(vars(node)) == ["left", "right", "kind"]
    assert (node.left, node.right, node.kind) == (left, right, MOD)


@pytest.mark.parametrize("kind, text", [(POW, "(x POW n)"), (MOD, "(x MOD n)")])
def test_text_form(kind, text):
    assert str(Dyrex(var("x"), Placeholder("n", 0), kind)) == text


def test_extract_in_pre_order():
    left, right = Number(1), Number(2)
    node = Dyrex(left, right, POW)
    assert node.extract(lambda n: True) == [node, left, right]
    assert node.extract(lambda n: n is right) == [right]
    assert node.extract_type(Number) == [left, right]


@pytest.fixture(scope="module")
def deep():
    # deep enough to exhaust the C stack once the interpreter's limit is lifted
    node = Number(1)
    for _ in range(200_000):
        node = Dyrex(node, Number(1), POW)
    return node


@pytest.mark.parametrize("limit", [None, 10**6])
@TREE_WALKS
def test_deep_trees_end_in_recursion_error(deep, limit, action):
    assert_recursion_error(action, deep, limit)
