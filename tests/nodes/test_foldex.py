"""The reduction node: folding order, bindings, registrations, number types, text and extraction."""

import pytest

from calyxa_transpiler.core.substitute.orvast import SubstitutedExpression
from calyxa_transpiler.core.substitute.substitutable_expr import (
    DecisionVariable,
    Element,
    Number,
    OtherConstraintCondition,
    OtherConstraintKind,
    Placeholder,
    Subscript,
    SubstitutableCondition,
    SubstitutableExpr,
    TrueCondition,
)
from calyxa_transpiler.core.substitute.substitutable_expr.foldex import Foldex, ReductionOpeKind
from calyxa_transpiler.exceptions import SubstituteError

from node_doubles import TREE_WALKS, assert_recursion_error, data, registry

SUM, PROD = ReductionOpeKind.SUM, ReductionOpeKind.PROD


def element(name, start, end):
    wrap = lambda v: v if isinstance(v, SubstitutableExpr) else Number(v)
    return Element(name, wrap(start), wrap(end))


def x_at(x, *subscripts):
    return Subscript(x, list(subscripts))


def const(poly):
    assert poly.coeff == {} and poly.order == 0
    return poly.constant


class Logged(SubstitutableExpr):
    """A constant leaf that records, in a shared log, the element values it was substituted under."""

    def __init__(self, log, tag, value=1, watch=()):
        self.log, self.tag, self.value, self.watch = log, tag, value, watch

    def _substitute(self, var_map, instance_data):
        self.log.append((self.tag, *(instance_data.indices[n] for n in self.watch)))
        return SubstitutedExpression(coeff={}, constant=self.value, order=0)

    def extract(self, check):
        return [self] if check(self) else []

    def __str__(self):
        return self.tag


class When(SubstitutableCondition):
    """Accepts the values for which `accept(indices)` holds, recording each test."""

    def __init__(self, accept, log=None, inside=()):
        self.accept, self.log, self.inside = accept, log if log is not None else [], list(inside)

    def _substitute(self, var_map, instance_data):
        self.log.append(("cond", dict(instance_data.indices)))
        return self.accept(instance_data.indices)

    def extract_expr(self, check):
        return [n for n in self.inside if check(n)]


class Then(SubstitutableExpr):
    """`first` then `second`, added: shows what the second sees after the first has run."""

    def __init__(self, first, second):
        self.first, self.second = first, second

    def _substitute(self, var_map, instance_data):
        result = self.first.substitute(var_map, instance_data)
        result.add(self.second.substitute(var_map, instance_data))
        return result

    def extract(self, check):
        return self.first.extract(check) + self.second.extract(check)


# ------------------------------------------------------------------------------------------------
# values and number types


@pytest.mark.parametrize(
    "kind, start, end, values, expected",
    [
        (SUM, 0, 3, [2, 2, 2], 6),
        (PROD, 0, 3, [2, 2, 2], 8),
        (SUM, 0, 3, [1, 2.5, 3], 6.5),
        (PROD, 0, 2, [2, 3.0], 6.0),
        (SUM, 1, 3, [10, 20, 30], 50),  # the range starts at the element's start
        (SUM, 3, 3, [], 0),  # empty ranges: the integers 0 and 1, never floats
        (PROD, 3, 3, [], 1),
        (SUM, 4, 2, [], 0),
        (PROD, 4, 2, [], 1),
        (SUM, 1.9, 3.7, [0, 5, 7], 12),  # bounds truncated: values 1 and 2
    ],
)
def test_constant_folds_keep_number_types(kind, start, end, values, expected):
    i = element("i", start, end)
    node = Foldex(i, TrueCondition(), Placeholder("d", 1)[i], kind)
    result = node.substitute(registry(), data({"d": values}))
    assert type(result) is SubstitutedExpression
    assert const(result) == expected and type(result.constant) is type(expected)


def test_each_substitution_returns_a_fresh_accumulator():
    node = Foldex(element("i", 0, 2), TrueCondition(), Number(3), SUM)
    inst = data()
    first = node.substitute(registry(), inst)
    first.add(first)
    second = node.substitute(registry(), inst)
    assert second is not first and const(second) == 6


def test_sum_and_product_of_variables_follow_add_and_mul():
    x = DecisionVariable.create_binaryvar("x", (Number(3),))
    i = element("i", 0, 3)
    term = lambda: x_at(x, i)
    var_map = registry()
    total = Foldex(i, TrueCondition(), term(), SUM).substitute(var_map, data())
    assert total == SubstitutedExpression(coeff={(0,): 1, (1,): 1, (2,): 1}, constant=0, order=1)
    product = Foldex(element("i", 0, 2), TrueCondition(), term(), PROD).substitute(var_map, data())
    # 1 * x0 is {x0: 1} with constant 0, so times x1 only the product key remains
    assert product == SubstitutedExpression(coeff={(0, 1): 1}, constant=0, order=2)
    assert var_map.var_map == {"x": {(0,): 0, (1,): 1, (2,): 2}}


# ------------------------------------------------------------------------------------------------
# bindings, conditions and the order of effects


def test_order_of_effects_bounds_then_condition_then_operand_per_value():
    log = []
    i = Element("i", Logged(log, "start", 0), Logged(log, "end", 3))
    cond = When(lambda ix: ix["i"] != 1, log)
    node = Foldex(i, cond, Logged(log, "term", 5, watch=("i",)), SUM)
    inst = data()
    assert const(node.substitute(registry(), inst)) == 10
    assert log == [
        ("start",), ("end",),
        ("cond", {"i": 0}), ("term", 0),
        ("cond", {"i": 1}),
        ("cond", {"i": 2}), ("term", 2),
    ]


def test_rejected_values_register_nothing_and_keep_value_order():
    x = DecisionVariable.create_binaryvar("x", (Number(6),))
    i = element("i", 0, 6)
    var_map = registry()
    node = Foldex(i, When(lambda ix: ix["i"] % 2 == 1), x_at(x, i), SUM)
    result = node.substitute(var_map, data())
    assert var_map.var_map == {"x": {(1,): 0, (3,): 1, (5,): 2}}
    assert list(result.coeff) == [(0,), (1,), (2,)]


@pytest.mark.parametrize(
    "start, end, accept, indices_after, tests, expected",
    [
        (0, 5, True, {"i": 4}, 5, {SUM: 10, PROD: 32}),  # the last value stays bound
        (0, 3, False, {"i": 2}, 3, {SUM: 0, PROD: 1}),  # also when the condition refused it
        (3, 3, True, {"i": "earlier"}, 0, {SUM: 0, PROD: 1}),  # an empty range binds nothing
    ],
)
@pytest.mark.parametrize("kind", [SUM, PROD])
def test_bindings_left_behind(start, end, accept, indices_after, tests, expected, kind):
    cond = When(lambda ix: accept)
    inst = data(indices={"i": "earlier"})
    result = Foldex(element("i", start, end), cond, Number(2), kind).substitute(registry(), inst)
    assert const(result) == expected[kind] and type(result.constant) is int
    assert inst.indices == indices_after
    assert len(cond.log) == tests


def test_condition_over_elements_with_inner_bounds_from_the_outer_element():
    # sum_{i<4} sum_{i<=j<4, i != j} x[i, j]: the inner range is read anew for every outer value,
    # and the condition compares the two elements' current values.
    x = DecisionVariable.create_binaryvar("x", (Number(4), Number(4)))
    i = element("i", 0, 4)
    j = Element("j", element("i", 0, 4), Number(4))
    differ = OtherConstraintCondition(element("i", 0, 4), element("j", 0, 4), kind=OtherConstraintKind.NOTEQUAL)
    inner = Foldex(index=j, condition=differ, operand=x_at(x, i, j), kind=SUM)
    var_map = registry()
    inst = data()
    result = Foldex(index=i, condition=TrueCondition(), operand=inner, kind=SUM).substitute(var_map, inst)
    assert list(var_map.var_map["x"]) == [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]
    assert result == SubstitutedExpression(coeff={(k,): 1 for k in range(6)}, constant=0, order=1)
    assert inst.indices == {"i": 3, "j": 3}


def test_inner_sum_is_complete_before_it_meets_the_outer_one():
    # One shared accumulator would drop every 1.0 against 1e16; summing each row first keeps 2.0.
    i, j = element("i", 0, 2), element("j", 0, 2)
    d = Placeholder("d", 2)
    node = Foldex(i, TrueCondition(), Foldex(j, TrueCondition(), d[i][j], SUM), SUM)
    result = node.substitute(registry(), data({"d": [[1e16, 1.0], [1.0, 1.0]]}))
    assert const(result) == 1e16 + 2.0 != ((1e16 + 1.0) + 1.0) + 1.0


def test_nested_reduction_over_the_same_name_leaves_its_last_value_for_what_follows():
    log = []
    inner = Foldex(element("i", 0, 3), TrueCondition(), Number(0), SUM)
    outer_operand = Then(inner, Logged(log, "after", 0, watch=("i",)))
    Foldex(element("i", 10, 12), TrueCondition(), outer_operand, SUM).substitute(registry(), data())
    assert log == [("after", 2), ("after", 2)]


# ------------------------------------------------------------------------------------------------
# kinds


@pytest.mark.parametrize(
    "kind",
    [
        pytest.param(OtherConstraintKind.LESSTHAN, id="member of another enum with PROD's number"),
        pytest.param(2, id="plain int"),
        pytest.param(None, id="None"),
    ],
)
def test_unknown_kind_gives_zero_after_the_bounds_only(kind):
    log = []
    i = Element("i", Logged(log, "start", 0), Logged(log, "end", 3))
    cond = When(lambda ix: True, log)
    inst = data()
    result = Foldex(i, cond, Logged(log, "term"), kind).substitute(registry(), inst)
    assert result == SubstitutedExpression(coeff={}, constant=0, order=0)
    assert type(result.constant) is int
    assert log == [("start",), ("end",)] and inst.indices == {}


class LikeProd:
    def __eq__(self, other):
        return other is PROD


class EqualsEverything:
    def __eq__(self, other):
        return True


@pytest.mark.parametrize(
    "kind, expected",
    [
        (LikeProd(), 8),
        # the start value asks "a product?" on its own; the fold then takes SUM, the first member
        (EqualsEverything(), 1 + 2 + 2 + 2),
    ],
)
def test_kind_is_compared_by_equality(kind, expected):
    node = Foldex(element("i", 0, 3), TrueCondition(), Number(2), kind)
    assert const(node.substitute(registry(), data())) == expected


# ------------------------------------------------------------------------------------------------
# failures


def test_failures_propagate_with_the_failing_value_bound():
    class Fails(SubstitutableExpr):
        def _substitute(self, var_map, instance_data):
            if instance_data.indices["i"] == 2:
                raise SubstituteError("no value at 2")
            return SubstitutedExpression(coeff={}, constant=1, order=0)

    inst = data()
    with pytest.raises(SubstituteError, match="^no value at 2$"):
        Foldex(element("i", 0, 5), TrueCondition(), Fails(), SUM).substitute(registry(), inst)
    assert inst.indices == {"i": 2}


def test_unbound_element_is_a_key_error():
    with pytest.raises(KeyError):
        Foldex(element("i", 0, 2), TrueCondition(), element("k", 0, 1), SUM).substitute(registry(), data())


@pytest.fixture(scope="module")
def deep():
    # deep enough to exhaust the C stack once the interpreter's limit is lifted
    node = Number(1)
    for _ in range(200_000):
        node = Foldex(element("i", 0, 1), TrueCondition(), node, SUM)
    return node


@pytest.mark.parametrize("limit", [None, 10**6])
@TREE_WALKS
def test_deep_trees_end_in_recursion_error(deep, limit, action):
    assert_recursion_error(action, deep, limit)


# ------------------------------------------------------------------------------------------------
# construction, text form, extraction


def test_construction_by_name_keeps_objects_in_declared_order():
    i, cond, operand = element("i", 0, 1), TrueCondition(), Number(1)
    node = Foldex(operand=operand, kind=PROD, condition=cond, index=i)
    assert list(vars(node)) == ["index", "condition", "operand", "kind"]
    assert (node.index, node.condition, node.operand, node.kind) == (i, cond, operand, PROD)
    assert isinstance(node, SubstitutableExpr)


@pytest.mark.parametrize("kind, text", [(SUM, "sum_{i}(x[i])"), (PROD, "prod_{i}(x[i])")])
def test_text_form_leaves_the_condition_out(kind, text):
    i = element("i", 0, 3)
    x = DecisionVariable.create_binaryvar("x", (Number(3),))
    assert str(Foldex(i, When(lambda ix: False), x_at(x, i), kind)) == text


def test_extract_in_pre_order_with_condition_expressions_but_not_the_condition():
    start, end, in_cond, operand = Number(0), Number(2), Number(7), Number(5)
    i = Element("i", start, end)
    node = Foldex(i, When(lambda ix: True, inside=[in_cond]), operand, SUM)
    assert node.extract(lambda n: True) == [node, i, start, end, in_cond, operand]
    assert node.extract(lambda n: isinstance(n, Number) and n is not end) == [start, in_cond, operand]
    assert node.extract_type(Element) == [i]
