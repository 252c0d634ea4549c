"""The multiple operator: sums and products folded into the first operand's result, maxima and
minima of constant parts."""

import pytest

import calyxa_transpiler.core.substitute.substitutable_expr as se
from calyxa_transpiler.core.substitute.orvast import SubstitutedExpression
from calyxa_transpiler.exceptions import SubstituteError

from node_doubles import Leaf, binary

K = se.MultipleOpeKind


def test_kinds_and_construction():
    assert [(m.name, m.value) for m in K] == [("ADD", 1), ("MUL", 2), ("MAX", 3), ("MIN", 4)]
    operands = []
    node = se.MultipleOperator(operands, kind=K.MAX)
    assert list(vars(node)) == ["operands", "kind"] and node.operands is operands
    assert isinstance(node, se.SubstitutableExpr)


@pytest.mark.parametrize("operands", [(), None, type("L", (list,), {})()])
def test_operands_must_be_exactly_a_list(operands):
    with pytest.raises(TypeError) as info:
        se.MultipleOperator(operands, kind=K.ADD)
    assert str(info.value) == ("Argument 'operands' has incorrect type (expected list, got "
                               f"{type(operands).__name__})")


@pytest.mark.parametrize(
    "kind, constants, expected",
    [
        (K.ADD, [], 0),
        (K.MUL, [], 1),
        (K.MAX, [], 0),
        (K.MIN, [], 0),
        (K.ADD, [1, 2], 3),
        (K.ADD, [1, 2.0], 3.0),
        (K.MUL, [2, 3], 6),
        (K.MUL, [2, 3.5], 7.0),
        (K.MAX, [3, 2.5], 3),
        (K.MAX, [2, 2.0], 2),
        (K.MAX, [2.0, 2], 2.0),
        (K.MIN, [1.5, 1], 1),
        (K.MIN, [1, 1.0, 0.5], 0.5),
        (K.MAX, [float("nan"), 1], float("nan")),
        (K.MAX, [1, float("nan")], 1),
    ],
)
def test_constant_folds_keep_number_types(env, kind, constants, expected):
    result = se.MultipleOperator([Leaf(str(c), c) for c in constants], kind=kind).substitute(*env)
    assert type(result) is SubstitutedExpression
    assert result.coeff == {} and result.order == 0 and type(result.order) is int
    assert type(result.constant) is type(expected)
    assert result.constant == expected or (expected != expected and result.constant != result.constant)


@pytest.mark.parametrize("kind", list(K))
def test_empty_operands_give_a_new_polynomial_each_call(env, kind):
    node = se.MultipleOperator([], kind=kind)
    first, second = node.substitute(*env), node.substitute(*env)
    assert first is not second and first.coeff is not second.coeff


@pytest.mark.parametrize("kind", [K.ADD, K.MUL])
def test_single_operand_result_is_returned_untouched(env, kind):
    own = SubstitutedExpression(coeff={(0,): 1}, constant=2, order=1)
    assert se.MultipleOperator([Leaf("a", result=own)], kind=kind).substitute(*env) is own
    assert own == SubstitutedExpression(coeff={(0,): 1}, constant=2, order=1)


def test_sum_accumulates_in_the_first_operand_result(env):
    var_map, data = env
    first = SubstitutedExpression(coeff={(5,): 1}, constant=0, order=1)
    node = se.MultipleOperator([Leaf("a", result=first), binary("x"), se.Number(2)], kind=K.ADD)
    result = node.substitute(var_map, data)
    assert result is first
    assert list(result.coeff.items()) == [((5,), 1), ((0,), 1)]
    assert result.constant == 2 and type(result.constant) is int and result.order == 1


def test_product_folds_from_the_left(env):
    # ((x + 1) * (y + 2)) * 3, with the float coefficients the fold order produces
    var_map, data = env
    x_plus_1 = se.MultipleOperator([binary("x"), se.Number(1)], kind=K.ADD)
    y_plus_2 = se.MultipleOperator([binary("y"), se.Number(2)], kind=K.ADD)
    result = se.MultipleOperator([x_plus_1, y_plus_2, se.Number(3)], kind=K.MUL).substitute(
        var_map, data)
    assert [(k, v, type(v)) for k, v in result.coeff.items()] == [
        ((1,), 3.0, float), ((0,), 6.0, float), ((0, 1), 3.0, float)]
    assert result.constant == 6 and type(result.constant) is int and result.order == 2
    assert var_map.var_map == {"x": {(): 0}, "y": {(): 1}}


@pytest.mark.parametrize("kind", [K.MAX, K.MIN])
def test_max_min_refuse_decision_variables_after_registering_all(env, kind):
    var_map, data = env
    y_plus_1 = se.MultipleOperator([binary("y"), se.Number(1)], kind=K.ADD)
    node = se.MultipleOperator([se.Number(1.5), y_plus_1, binary("z")], kind=kind)
    with pytest.raises(SubstituteError) as info:
        node.substitute(var_map, data)
    assert str(info.value) == f"`{y_plus_1}` must be a constant, but it contains decision variables."
    assert list(var_map.var_map) == ["y", "z"]


def test_max_of_a_cancelled_variable_is_allowed(env):
    # x + x * -1 keeps the key of x with coefficient 0.0: no decision variable is left in it
    var_map, data = env
    x = binary("x")
    cancelled = se.MultipleOperator(
        [x, se.MultipleOperator([x, se.Number(-1)], kind=K.MUL)], kind=K.ADD)
    assert cancelled.substitute(var_map, data).coeff == {(0,): 0.0}
    result = se.MultipleOperator([cancelled, se.Number(-1)], kind=K.MAX).substitute(var_map, data)
    assert result.constant == 0 and result.coeff == {}


@pytest.mark.parametrize("kind", [se.ConditionOperatorKind.AND, se.UnaryOpeKind.FLOOR, 1, None])
def test_unknown_kind_substitutes_all_operands_then_fails(env, kind):
    var_map, data = env
    node = se.MultipleOperator([binary("x"), binary("y")], kind=kind)
    with pytest.raises(SubstituteError, match=r"^Unknown MultipleOpeKind$"):
        node.substitute(var_map, data)
    assert list(var_map.var_map) == ["x", "y"]


def test_operands_are_substituted_in_order_and_a_failure_stops_them(env):
    log = []
    node = se.MultipleOperator(
        [Leaf("a", 1, log), se.Element("i", se.Number(0), se.Number(1)), Leaf("b", 1, log)],
        kind=K.ADD)
    with pytest.raises(KeyError):
        node.substitute(*env)
    assert log == ["a"]


@pytest.mark.parametrize(
    "kind, values, expected",
    [
        (K.ADD, [], 0),
        (K.ADD, [1, 2.5], 3.5),
        (K.ADD, [True, 2], 3),
        (K.MUL, [], 1),
        (K.MUL, [2, 3.5], 7.0),
        (K.MUL, [2, 3], 6),
        (K.MUL, ["ab", 2], "abab"),
    ],
)
def test_operation(kind, values, expected):
    got = se.MultipleOperator([], kind=kind).operation(values)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("kind", [K.MAX, K.MIN, se.ConditionOperatorKind.AND, None])
def test_operation_of_other_kinds_is_not_implemented(kind):
    with pytest.raises(NotImplementedError) as info:
        se.MultipleOperator([], kind=kind).operation([1, 2])
    assert str(info.value) == "" and info.value.args == ()


def test_operation_values_must_be_exactly_a_list():
    with pytest.raises(TypeError, match=r"^Argument 'values' has incorrect type \(expected list, got tuple\)$"):
        se.MultipleOperator([], kind=K.ADD).operation((1, 2))


def test_extract_is_pre_order():
    a, b, c = Leaf("a"), Leaf("b"), Leaf("c")
    inner = se.MultipleOperator([b, c], kind=K.MUL)
    node = se.MultipleOperator([a, inner], kind=K.ADD)
    assert node.extract(lambda n: True) == [node, a, inner, b, c]
    assert node.extract(lambda n: isinstance(n, Leaf)) == [a, b, c]
    assert node.extract(lambda n: 1 if n is inner else []) == [inner]


@pytest.mark.parametrize(
    "kind, names, text",
    [
        (K.ADD, ["a", "b", "c"], "(a+b+c)"),
        (K.MUL, ["a", "b", "c"], "(a*b*c)"),
        (K.MAX, ["a", "b"], "MAX(a, b)"),
        (K.MIN, ["a", "b"], "MIN(a, b)"),
        (K.ADD, [], "()"),
        (K.MUL, ["a"], "(a)"),
        (K.MAX, [], "MAX()"),
        (se.ConditionOperatorKind.XOR, ["a", "b"], "XOR(a, b)"),
    ],
)
def test_text(kind, names, text):
    assert str(se.MultipleOperator([Leaf(n) for n in names], kind=kind)) == text


def test_nested_text():
    inner = se.MultipleOperator([Leaf("b"), Leaf("c")], kind=K.MUL)
    assert str(se.MultipleOperator([Leaf("a"), inner], kind=K.ADD)) == "(a+(b*c))"


def test_deep_tree_raises_recursion_error(env):
    node = se.Number(1)
    for _ in range(100_000):
        node = se.MultipleOperator([node], kind=K.ADD)
    for call in (lambda: node.substitute(*env), lambda: str(node),
                 lambda: node.extract(lambda n: False)):
        with pytest.raises(RecursionError):
            call()
