"""The numeric function node: the interpreter's functions applied to a constant part."""

import math

import numpy as np
import pytest

import calyxa_transpiler.core.substitute.substitutable_expr as se
from calyxa_transpiler.core.substitute.orvast import SubstitutedExpression
from calyxa_transpiler.exceptions import SubstituteError

from node_doubles import Leaf

U = se.UnaryOpeKind
INF, NAN = float("inf"), float("nan")

# What the interpreter computes for each kind, given the value converted to a float.
REFERENCE = {
    U.CEIL: math.ceil,
    U.FLOOR: math.floor,
    U.ROUND: round,
    U.ABS: abs,
    U.LN: math.log,
    U.LOG10: math.log10,
    U.LOG2: math.log2,
}


def outcome(fn, *args):
    """(type, value) of a result, or (exception type, message) of a failure."""
    try:
        value = fn(*args)
    except Exception as exc:  # noqa: BLE001 - the failure is the outcome
        return type(exc), str(exc)
    return type(value), ("nan" if value != value else value)


def test_kinds_and_construction():
    assert [(m.name, m.value) for m in U] == [
        ("CEIL", 1), ("FLOOR", 2), ("ROUND", 3), ("ABS", 4), ("LN", 5), ("LOG10", 6), ("LOG2", 7)]
    operand = Leaf("x")
    node = se.Monark(operand=operand, kind=U.ABS)
    assert list(vars(node)) == ["operand", "kind"] and node.operand is operand
    assert isinstance(node, se.SubstitutableExpr)


@pytest.mark.parametrize("kind", list(U))
@pytest.mark.parametrize(
    "value",
    [2.5, -0.5, 3.5, -2.5, 0.5, 1.5, -0.0, 0, 1, -3, 2**53 + 1, 1e300, 5e-324, True,
     np.float32(2.5), np.int64(-3), INF, -INF, NAN],
    ids=repr,
)
def test_operation_matches_the_interpreter(kind, value):
    assert outcome(se.Monark(Leaf("x"), kind).operation, value) == outcome(REFERENCE[kind], float(value))


@pytest.mark.parametrize(
    "kind, value, expected",
    [
        (U.CEIL, 2.5, 3), (U.FLOOR, 2.5, 2), (U.ROUND, 2.5, 2), (U.ABS, 2.5, 2.5),
        (U.CEIL, -0.5, 0), (U.ROUND, -0.5, 0), (U.ROUND, 3.5, 4), (U.ROUND, -2.5, -2),
        (U.ABS, -3, 3.0), (U.LN, 1, 0.0), (U.FLOOR, 2**53 + 1, 2**53), (U.LOG2, 8, 3.0),
        (U.LOG10, INF, INF), (U.ABS, -INF, INF),
    ],
)
def test_operation_values_and_types(kind, value, expected):
    got = se.Monark(Leaf("x"), kind).operation(value)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize(
    "kind, value, error",
    [
        (U.CEIL, INF, OverflowError), (U.FLOOR, -INF, OverflowError), (U.ROUND, INF, OverflowError),
        (U.CEIL, NAN, ValueError), (U.ROUND, NAN, ValueError),
        (U.LN, 0, ValueError), (U.LOG10, -1, ValueError), (U.LOG2, -INF, ValueError),
    ],
)
def test_operation_domain_errors(kind, value, error):
    with pytest.raises(error):
        se.Monark(Leaf("x"), kind).operation(value)


@pytest.mark.parametrize("kind", [U.LN, U.ABS, U.LOG2, U.LOG10])
def test_nan_passes_through_the_float_functions(kind):
    assert math.isnan(se.Monark(Leaf("x"), kind).operation(NAN))


@pytest.mark.parametrize(
    "value, error, message",
    [
        ("2", TypeError, "must be real number, not str"),
        (None, TypeError, "must be real number, not NoneType"),
        (10**400, OverflowError, "int too large to convert to float"),
    ],
)
def test_operation_converts_to_float_before_reading_the_kind(value, error, message):
    node = se.Monark(Leaf("x"), kind="not a kind")
    with pytest.raises(error) as info:
        node.operation(value)
    assert str(info.value) == message


@pytest.mark.parametrize("kind", [se.MultipleOpeKind.ADD, se.ConditionOperatorKind.XOR, 4, None])
def test_unknown_kind_is_not_implemented_after_the_operand(env, kind):
    log = []
    node = se.Monark(Leaf("x", 2.0, log), kind)
    with pytest.raises(NotImplementedError) as info:
        node.substitute(*env)
    assert info.value.args == () and log == ["x"]


@pytest.mark.parametrize("kind, expected", [(U.ABS, 2.0), (U.ROUND, 2), (U.CEIL, 2), (U.LN, math.log(2))])
def test_substitute_gives_a_new_constant_polynomial(env, kind, expected):
    own = SubstitutedExpression(coeff={}, constant=2, order=0)

    class Own(Leaf):
        def _substitute(self, var_map, instance_data):
            return own

    result = se.Monark(Own("x"), kind).substitute(*env)
    assert result is not own and type(result) is SubstitutedExpression
    assert result == SubstitutedExpression(coeff={}, constant=expected, order=0)
    assert type(result.constant) is type(expected)


def test_substitute_goes_through_the_nodes_operation(env):
    class Traced(se.Monark):
        def operation(self, value):
            return ("seen", value)

    assert Traced(Leaf("x", 7), U.ABS).substitute(*env).constant == ("seen", 7)


def test_decision_variable_operand_is_refused_after_registering(env):
    var_map, data = env
    x_plus_2 = se.MultipleOperator([se.DecisionVariable.create_binaryvar("x", ()), se.Number(2)],
                                   kind=se.MultipleOpeKind.ADD)
    with pytest.raises(SubstituteError) as info:
        se.Monark(x_plus_2, U.ABS).substitute(var_map, data)
    assert str(info.value) == f"`{x_plus_2}` must be a constant, but it contains decision variables."
    assert var_map.var_map == {"x": {(): 0}}


def test_log_of_zero_is_the_interpreters_value_error(env):
    with pytest.raises(ValueError) as info:
        se.Monark(se.Number(0), U.LN).substitute(*env)
    assert type(info.value) is ValueError
    assert str(info.value) == outcome(math.log, 0.0)[1]


def test_extract_is_node_then_operand():
    inner = Leaf("x")
    node = se.Monark(inner, U.FLOOR)
    assert node.extract(lambda n: True) == [node, inner]
    assert node.extract(lambda n: n is inner) == [inner]
    assert node.extract(lambda n: 0) == []


@pytest.mark.parametrize(
    "kind, text",
    [(U.CEIL, "ceil(x)"), (U.FLOOR, "floor(x)"), (U.ROUND, "round(x)"), (U.ABS, "abs(x)"),
     (U.LN, "ln(x)"), (U.LOG10, "log10(x)"), (U.LOG2, "log2(x)"),
     (se.MultipleOpeKind.MAX, "max(x)")],
)
def test_text(kind, text):
    assert str(se.Monark(Leaf("x"), kind)) == text


def test_deep_tree_raises_recursion_error(env):
    node = se.Number(1)
    for _ in range(100_000):
        node = se.Monark(node, U.ABS)
    for call in (lambda: node.substitute(*env), lambda: str(node),
                 lambda: node.extract(lambda n: False)):
        with pytest.raises(RecursionError):
            call()
