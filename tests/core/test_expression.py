"""The node base classes, the constant leaf, the always-true condition and expression subtraction."""

import sys

import pytest

from calyxa_transpiler.core.substitute import SubstitutedExpression
from calyxa_transpiler.core.substitute.substitutable_expr import (
    Number,
    SubstitutableCondition,
    SubstitutableExpr,
    TrueCondition,
)
from calyxa_transpiler.core.substitute.substitutable_expr import expression


class Poly(SubstitutableExpr):
    """A Python node that substitutes to a given polynomial and logs its name in `var_map`."""

    def __init__(self, name, coeff, constant=0):
        self.name = name
        self.coeff = coeff
        self.constant = constant
        super().__init__()

    def _substitute(self, var_map, instance_data):
        var_map.append(self.name)
        return SubstitutedExpression(coeff=dict(self.coeff), constant=self.constant, order=1 if self.coeff else 0)

    def extract(self, check):
        return [self] if check(self) else []


class Always(SubstitutableCondition):
    def __init__(self, value):
        self.value = value
        super().__init__()

    def _substitute(self, var_map, instance_data):
        return self.value

    def extract_expr(self, check):
        return []


def test_node_package_exports_the_bases():
    assert expression.SubstitutableExpr is SubstitutableExpr and expression.Number is Number
    assert expression.TrueCondition is TrueCondition and expression.SubstitutableCondition is SubstitutableCondition
    assert issubclass(Number, SubstitutableExpr) and issubclass(TrueCondition, SubstitutableCondition)


def test_substitute_ends_in_the_nodes_own_substitute():
    node = Poly("a", {(0,): 2}, 1)
    log = []
    result = node.substitute(log, None)
    assert result == SubstitutedExpression(coeff={(0,): 2}, constant=1, order=1) and log == ["a"]
    assert node.substitute(var_map=log, instance_data=None) is not result
    node._substitute = lambda var_map, instance_data: "instance override"
    assert node.substitute([], None) == "instance override"
    cond = Always(0)
    assert cond.substitute([], instance_data=None) == 0
    assert TrueCondition().substitute(None, instance_data=None) is True


def test_bases_without_an_implementation_say_so():
    with pytest.raises(NotImplementedError, match="SubstitutableExpr does not define _substitute"):
        SubstitutableExpr().substitute(None, None)

    class Bare(SubstitutableCondition):
        pass

    with pytest.raises(NotImplementedError, match="Bare does not define extract_expr"):
        Bare().extract_expr(bool)


@pytest.mark.parametrize("value", [0, 1, 2.5, -3])
def test_number(value):
    number = Number(value)
    first, second = number.substitute(None, None), number.substitute(None, None)
    assert first == SubstitutedExpression(coeff={}, constant=value, order=0)
    assert type(first.constant) is type(value)
    assert first is not second and first.coeff is not second.coeff
    assert number.extract(lambda n: True) == [number] and number.extract(lambda n: False) == []
    assert str(number) == format(number, "") == str(value)


def test_true_condition():
    cond = TrueCondition()
    assert cond.substitute(None, None) and cond.extract_expr(lambda n: True) == []
    assert str(cond) == "True"


def test_subtraction_value_key_order_and_int_coefficients():
    left = Poly("left", {(0,): 1, (1,): 2}, 5)
    right = Poly("right", {(2,): 3, (0,): 1, (1, 1): 0.5}, 2)
    log = []
    result = (left - right).substitute(log, None)
    assert log == ["left", "right"]
    assert list(result.coeff.items()) == [((0,), 0), ((1,), 2), ((2,), -3), ((1, 1), -0.5)]
    assert [type(v) for v in result.coeff.values()] == [int, int, int, float]
    assert result.constant == 3 and type(result.constant) is int and result.order == 1


def test_subtraction_of_constants_and_signed_zero():
    result = (Number(0.0) - Number(0.0)).substitute(None, None)
    assert result.constant == 0.0 and str(result.constant) == "0.0"
    negated = (Number(1) - Poly("p", {(0,): 0.0})).substitute([], None)
    assert str(negated.coeff[(0,)]) == "-0.0" and negated.constant == 1


def test_subtraction_extract_sees_both_sides():
    a, b, c = Poly("a", {}), Number(1), Poly("c", {})
    diff = a - (b - c)
    assert diff.extract_type(Poly) == [a, c]
    assert diff.extract_type(Number) == [b]
    everything = diff.extract(lambda n: True)
    assert everything[0] is diff and everything[1] is a and everything[3:] == [b, c]
    assert diff.extract_type(SubstitutableExpr) == everything
    twice = a - a
    assert twice.extract_type(Poly) == [a, a]  # repeats kept


def test_subtraction_needs_two_expressions():
    with pytest.raises(TypeError, match="unsupported operand"):
        Number(1) - 1
    with pytest.raises(TypeError, match="unsupported operand"):
        1 - Number(1)


def test_text_forms():
    diff = Number(1) - (Number(2) - Number(3))
    assert str(diff) == "1 - (2 - 3)"
    assert str(Number(1) - Number(2) - Number(3)) == "1 - 2 - 3"

    class Plain(SubstitutableExpr):
        def __init__(self, array, axis):
            self.array = array
            self.axis = axis

    assert str(Plain(Number(4), 0)) == "Plain(array=4, axis=0)"
    assert f"{Plain(diff, 1)}" == "Plain(array=1 - (2 - 3), axis=1)"


def test_python_subclass_of_a_native_leaf():
    class Doubled(Number):
        def _substitute(self, var_map, instance_data):
            result = super()._substitute(var_map, instance_data)
            result.constant *= 2
            return result

    assert (Doubled(3) - Number(1)).substitute(None, None).constant == 5


@pytest.mark.parametrize("action", ["substitute", "extract", "str"])
def test_deep_trees_raise_recursion_error(action):
    node = Number(0)
    for _ in range(100_000):
        node = node - Number(1)
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(10**6)
    try:
        with pytest.raises(RecursionError):
            if action == "substitute":
                node.substitute(None, None)
            elif action == "extract":
                node.extract(lambda n: False)
            else:
                str(node)
    finally:
        sys.setrecursionlimit(old)
