"""Conversion of calyxa expressions and conditions into substitutable nodes (module morvane)."""

import sys

import pytest

import calyxa as cx
from calyxa_transpiler.core.indrel import Indrel
from calyxa_transpiler.core.substitute import morvane
from calyxa_transpiler.core.substitute import substitutable_expr as se
from calyxa_transpiler.exceptions import SubstituteError

p, q, N = cx.Placeholder("p"), cx.Placeholder("q"), cx.Placeholder("N")
a, b = cx.Placeholder("a", ndim=1), cx.Placeholder("b", ndim=1)
A = cx.Placeholder("A", ndim=2)


def convert(expr, el_map=None):
    node, returned = morvane.tessaly(expr, {} if el_map is None else el_map)
    assert el_map is None or returned is el_map
    return node


def condition(expr, el_map=None):
    node, returned = morvane.convert_to_subs_condition(expr, {} if el_map is None else el_map)
    assert el_map is None or returned is el_map
    return node


def raw(cls, **attrs):
    """A calyxa node made without its constructor, for trees the library itself refuses to build."""
    node = object.__new__(cls)
    node.__dict__.update(attrs)
    return node


def nested(node):
    """`node` as a term one level down, whatever the library would say about it."""
    return raw(cx.MaxOp, terms=(p, node))


def value_of(number):
    assert type(number) is se.Number
    return number.substitute(Indrel({}, 0, {}, {}), None).constant


def names(nodes):
    return [node.name for node in nodes]


class Odd(cx.Expression):
    """An expression class no converter serves."""

    def __str__(self):
        return "odd"


class OddCondition(cx.Condition):
    def __str__(self):
        return "odd?"


# --- dispatch ---------------------------------------------------------------------------------

EXPRESSION_FAMILIES = [
    [cx.NumberLit], [cx.Element], [cx.AddOp, cx.MulOp, cx.MaxOp, cx.MinOp],
    [cx.LnOp, cx.Log2Op, cx.Log10Op, cx.CeilOp, cx.FloorOp, cx.AbsOp], [cx.ModOp, cx.PowOp],
    [cx.SumOp, cx.ProdOp], [cx.Subscript], [cx.Placeholder], [cx.ArrayLength],
    [cx.BinaryVar, cx.IntegerVar, cx.ContinuousVar],
]
CONDITION_FAMILIES = [
    [type(None)], [cx.EqualOp, cx.LessThanEqualOp, cx.GreaterThanEqualOp],
    [cx.NotEqualOp, cx.LessThanOp, cx.GreaterThanOp], [cx.AndOp, cx.OrOp, cx.XorOp],
]


@pytest.mark.parametrize("dispatcher, families", [
    (morvane._tessaly, EXPRESSION_FAMILIES), (morvane._convert_to_subs_condition, CONDITION_FAMILIES),
])
def test_one_converter_per_family(dispatcher, families):
    registered = {cls for family in families for cls in family}
    assert set(dispatcher.registry) == registered | {object}
    converters = [{dispatcher.dispatch(cls) for cls in family} for family in families]
    assert all(len(found) == 1 for found in converters)
    assert len({next(iter(found)) for found in converters}) == len(families)
    assert dispatcher.dispatch(object) not in {next(iter(found)) for found in converters}


# --- numbers, operators, reductions -----------------------------------------------------------


@pytest.mark.parametrize("value", [3, 2.5, -1])
def test_number_literal_keeps_its_value(value):
    number = convert(cx.NumberLit(value))
    assert value_of(number) == value and type(value_of(number)) is type(value)


@pytest.mark.parametrize("expr, cls, kind, children", [
    (cx.AddOp([p, q]), "MultipleOperator", se.MultipleOpeKind.ADD, lambda n: n.operands),
    (cx.MulOp([p, q]), "MultipleOperator", se.MultipleOpeKind.MUL, lambda n: n.operands),
    (cx.max(p, q), "MultipleOperator", se.MultipleOpeKind.MAX, lambda n: n.operands),
    (cx.min(p, q), "MultipleOperator", se.MultipleOpeKind.MIN, lambda n: n.operands),
    (cx.ln(p), "Monark", se.UnaryOpeKind.LN, lambda n: [n.operand]),
    (cx.log2(p), "Monark", se.UnaryOpeKind.LOG2, lambda n: [n.operand]),
    (cx.log10(p), "Monark", se.UnaryOpeKind.LOG10, lambda n: [n.operand]),
    (cx.ceil(p), "Monark", se.UnaryOpeKind.CEIL, lambda n: [n.operand]),
    (cx.floor(p), "Monark", se.UnaryOpeKind.FLOOR, lambda n: [n.operand]),
    (cx.abs(p), "Monark", se.UnaryOpeKind.ABS, lambda n: [n.operand]),
    (p % q, "Dyrex", se.BinaryOpeKind.MOD, lambda n: [n.left, n.right]),
    (p ** q, "Dyrex", se.BinaryOpeKind.POW, lambda n: [n.left, n.right]),
])
def test_operator_kinds_and_operand_order(expr, cls, kind, children):
    node = convert(expr)
    assert type(node) is getattr(se, cls) and node.kind is kind
    assert all(type(child) is se.Placeholder for child in children(node))
    assert names(children(node)) == ["p", "q"][: len(children(node))]


def test_empty_addition_and_subclasses_of_registered_classes():
    assert convert(cx.AddOp([])).operands == []

    class Largest(cx.MaxOp):
        pass

    class Both(cx.MinOp, cx.AddOp):  # served by MinOp's converter, which tests AddOp first
        pass

    assert convert(Largest([p])).kind is se.MultipleOpeKind.MAX
    assert convert(Both([p])).kind is se.MultipleOpeKind.ADD


@pytest.mark.parametrize("reduce, kind", [(cx.sum, se.ReductionOpeKind.SUM), (cx.prod, se.ReductionOpeKind.PROD)])
def test_reduction_over_a_range(reduce, kind):
    i = cx.Element("i", cx.Range(1, N))
    el_map = {}
    node = convert(reduce(i, p * i, condition=i != 2), el_map)
    assert type(node) is se.Foldex and node.kind is kind
    # The index is the Element the map held after the index was converted; the occurrence in the
    # operand was built later and replaced the entry, under the same name.
    assert type(node.index) is se.Element and node.index.name == "i"
    assert value_of(node.index.start) == 1 and node.index.end.name == "N"
    inner = node.operand.operands[1]
    assert type(inner) is se.Element and inner.name == "i" and inner is not node.index
    assert el_map["i"] is node.condition.left  # converted last
    assert type(node.condition) is se.OtherConstraintCondition
    assert node.condition.kind is se.OtherConstraintKind.NOTEQUAL
    assert type(convert(reduce(i, p)).condition) is se.TrueCondition


def test_reduction_over_an_array_element():
    e = cx.Element("e", a)
    el_map = {}
    node = convert(cx.sum(e, e * e), el_map)
    index = el_map["e"]
    assert node.index is index and type(index) is se.Element
    for term in node.operand.operands:
        assert type(term) is se.Subscript and term.variable.name == "a" and term.subscripts == [index]
    assert node.operand.operands[0] is not node.operand.operands[1]


def test_reduction_index_must_be_an_element(monkeypatch):
    i = cx.Element("i", cx.Range(0, 3))
    intruder = convert(p)
    real = morvane.tessaly

    def tessaly(expr, el_map):
        node, el_map = real(expr, el_map)
        if expr is i:
            el_map["i"] = intruder
        return node, el_map

    monkeypatch.setattr(morvane, "tessaly", tessaly)
    with pytest.raises(SubstituteError) as info:
        real(cx.sum(i, q), {})
    assert str(info.value) == (
        "sum_{i}(q) -> Error: Placeholder is not supported as index. Please ask to Quenlo team."
    )


# --- elements ---------------------------------------------------------------------------------


@pytest.mark.parametrize("belong_to, start, end", [
    (cx.Range(1, N), 1, "N"),
    (5, 0, 5),
    (N, 0, "N"),
    (cx.BinaryVar("s"), 0, "s"),
])
def test_element_over_a_range_or_a_count(belong_to, start, end):
    el_map = {}
    element = convert(cx.Element("i", belong_to), el_map)
    assert type(element) is se.Element and element.name == "i" and el_map == {"i": element}
    assert value_of(element.start) == start
    assert (element.end.name if isinstance(end, str) else value_of(element.end)) == end
    again = convert(cx.Element("i", belong_to), el_map)
    assert again is not element and el_map["i"] is again


def test_element_over_an_array_shares_one_element():
    i = cx.Element("i", a)
    el_map = {}
    first, second = convert(i, el_map), convert(cx.Element("i", a), el_map)
    index = el_map["i"]
    for node in (first, second):
        assert type(node) is se.Subscript and type(node.variable) is se.Placeholder
        assert node.variable.name == "a" and node.subscripts == [index]
    assert first is not second
    assert value_of(index.start) == 0
    assert type(index.end) is se.ArrayLength and index.end.axis == 0 and index.end.array.name == "a"


def over_length(axis):
    return se.Element("i", start=se.Number(0), end=se.ArrayLength(se.Placeholder("a", 1), axis=axis))


@pytest.mark.parametrize("earlier", [
    cx.Element("i", cx.Range(0, 3)), cx.Element("i", 4), cx.Element("i", b), over_length(1), over_length(2**100),
])
def test_array_element_replaces_an_entry_built_otherwise(earlier):
    # Reusing an entry made over other values would make a sum over i run over those values.
    el_map = {}
    if isinstance(earlier, se.Element):
        el_map["i"] = earlier
    else:
        convert(earlier, el_map)
    stale = el_map["i"]
    node = convert(cx.Element("i", a), el_map)
    assert el_map["i"] is not stale and node.subscripts == [el_map["i"]]
    assert el_map["i"].end.array.name == "a"


def test_element_over_the_rows_of_an_array():
    e = cx.Element("e", A)
    f = cx.Element("f", e)
    el_map = {}
    node = convert(f, el_map)
    assert type(node) is se.Subscript and node.variable.name == "A"
    assert node.subscripts == [el_map["e"], el_map["f"]]
    row = el_map["f"].end.array
    assert type(row) is se.Subscript and row.variable.name == "A" and row.subscripts == [el_map["e"]]


@pytest.mark.parametrize("var", [
    cx.BinaryVar("z", shape=(3,)),
    cx.IntegerVar("z", shape=(3,), lower_bound=0, upper_bound=1),
    cx.ContinuousVar("z", shape=(3,), lower_bound=0, upper_bound=1),
])
def test_element_over_a_decision_variable_array_is_refused(var):
    element = raw(cx.Element, name="i", belong_to=var, ndim=0)
    with pytest.raises(SubstituteError) as info:
        convert(element)
    assert str(info.value) == (
        "i -> Error in Algebric expression conversion. Please check expression or ask to Quenlo team."
    )


@pytest.mark.parametrize("expr, scalar", [
    (cx.NumberLit(2), True),
    (p, True),
    (a, False),
    (cx.BinaryVar("x"), True),
    (cx.BinaryVar("x", shape=(3,)), False),
    (cx.IntegerVar("x", shape=(3,), lower_bound=0, upper_bound=1), False),
    (cx.ContinuousVar("x", lower_bound=0, upper_bound=1), True),
    (cx.ContinuousVar("x", shape=(3,), lower_bound=0, upper_bound=1), False),
    (a[0], True),
    (A[0], False),
    (cx.Element("i", A), False),
    (cx.Element("i", a), True),
    (p + q, True),
    (cx.ArrayLength(a), True),
])
def test_is_scalar(expr, scalar):
    assert morvane.is_scalar(expr) == scalar


# --- variables and arrays ---------------------------------------------------------------------


def test_subscripts_flatten_into_one_node():
    x = cx.BinaryVar("x", shape=(3, 3, 3))
    i, j, k = (cx.Element(name, 3) for name in "ijk")
    for expr, expected in [(x[i, j], "ij"), (x[i][j], "ij"), (x[i][j][k], "ijk"), (x[i, j][k], "ijk")]:
        node = convert(expr)
        assert type(node) is se.Subscript and type(node.variable) is se.DecisionVariable
        assert type(node.subscripts) is list and names(node.subscripts) == list(expected)
    node = convert(a[()])
    assert node.variable.name == "a" and node.subscripts == []
    literal = convert(a[2]).subscripts[0]
    assert value_of(literal) == 2


def test_subscript_of_an_element_over_rows():
    e, j = cx.Element("e", A), cx.Element("j", 2)
    el_map = {}
    node = convert(e[j], el_map)
    assert node.variable.name == "A" and node.subscripts == [el_map["e"], el_map["j"]]


def test_placeholder_and_array_length():
    el_map = {}
    node = convert(A, el_map)
    assert type(node) is se.Placeholder and (node.name, node.ndim) == ("A", 2) and el_map == {}
    length = convert(cx.ArrayLength(A, 1))
    assert type(length) is se.ArrayLength and length.axis == 1 and length.array.name == "A"
    of_variable = convert(raw(cx.ArrayLength, array=cx.BinaryVar("x", shape=(2,)), axis=0))
    assert type(of_variable.array) is se.DecisionVariable


def test_decision_variables():
    x = convert(cx.BinaryVar("x", shape=(N, 3)))
    assert type(x) is se.DecisionVariable and x.kind is se.DecisionVarKind.BINARY
    assert type(x.shape) is tuple and x.shape[0].name == "N" and value_of(x.shape[1]) == 3
    assert (value_of(x.lower), value_of(x.upper)) == (0, 1)
    y = convert(cx.IntegerVar("y", shape=(N,), lower_bound=-2, upper_bound=a))
    assert y.kind is se.DecisionVarKind.INTEGER and value_of(y.lower) == -2 and y.upper.name == "a"
    z = convert(cx.ContinuousVar("z", lower_bound=0.5, upper_bound=p))
    assert z.kind is se.DecisionVarKind.CONTINUOUS and z.shape == () and z.ndim == 0
    assert value_of(z.lower) == 0.5 and z.upper.name == "p"
    # The lower bound is converted first: a failure there leaves the upper bound unread.
    broken = raw(cx.IntegerVar, name="w", shape=(), lower_bound=Odd())
    with pytest.raises(SubstituteError, match=r"^w -> odd -> Cannot convert"):
        convert(broken)


# --- conditions -------------------------------------------------------------------------------


@pytest.mark.parametrize("expr, cls, kind, sides", [
    (p == q, "ConstraintCondition", se.ConstraintKind.EQUAL, "pq"),
    (p <= q, "ConstraintCondition", se.ConstraintKind.LESSTHANEQUAL, "pq"),
    (p >= q, "ConstraintCondition", se.ConstraintKind.LESSTHANEQUAL, "qp"),
    (p != q, "OtherConstraintCondition", se.OtherConstraintKind.NOTEQUAL, "pq"),
    (p < q, "OtherConstraintCondition", se.OtherConstraintKind.LESSTHAN, "pq"),
    (p > q, "OtherConstraintCondition", se.OtherConstraintKind.LESSTHAN, "qp"),
])
def test_comparisons(expr, cls, kind, sides):
    node = condition(expr)
    assert type(node) is getattr(se, cls) and node.kind is kind
    assert node.left.name + node.right.name == sides


@pytest.mark.parametrize("swapped", [False, True])
def test_sides_are_converted_in_model_order(swapped):
    # In x >= y the map meets x first, although y ends up on the left.
    first, second = cx.Element("i", 2), cx.Element("i", 3)
    el_map = {}
    node = condition(first >= second if swapped else first <= second, el_map)
    assert el_map["i"] is (node.left if swapped else node.right)
    assert value_of(el_map["i"].end) == 3


def test_logical_operators_and_absent_conditions():
    node = condition((p == q) & ((p < q) | (p > q)))
    assert type(node) is se.ConditionOperator and node.kind is se.ConditionOperatorKind.AND
    assert [type(term) for term in node.terms] == [se.ConstraintCondition, se.ConditionOperator]
    assert node.terms[1].kind is se.ConditionOperatorKind.OR and len(node.terms[1].terms) == 2
    assert condition((p < q) ^ (p > q)).kind is se.ConditionOperatorKind.XOR
    with_absent = condition(raw(cx.OrOp, terms=(p == q, None)))
    assert [type(term) for term in with_absent.terms] == [se.ConstraintCondition, se.TrueCondition]
    empty = {}
    assert type(condition(None, empty)) is se.TrueCondition and empty == {}


# --- the element map --------------------------------------------------------------------------


@pytest.mark.parametrize("array_first", [False, True])
def test_map_runs_through_terms_in_order(array_first):
    over_range, over_array = cx.Element("i", cx.Range(0, 2)), cx.Element("i", a)
    terms = [over_array, over_range] if array_first else [over_range, over_array]
    el_map = {}
    node = convert(cx.AddOp(terms), el_map)
    subscript = node.operands[0 if array_first else 1]
    element = node.operands[1 if array_first else 0]
    # The last conversion leaves its Element; the array form never reuses the range form's.
    assert el_map["i"] is (element if array_first else subscript.subscripts[0])
    assert subscript.subscripts[0] is not element


# --- failures ---------------------------------------------------------------------------------

UNCONVERTIBLE = f"Cannot convert {Odd} to substitutable expression."
LENGTH_OF_NUMBER = raw(cx.ArrayLength, array=cx.NumberLit(3), axis=0)
SUBSCRIPTED_RANGE = raw(cx.Subscript, variable=cx.Element("i", 3), subscripts=(cx.NumberLit(0),))


@pytest.mark.parametrize("entry, expr, message", [
    ("tessaly", Odd(), f"odd -> {UNCONVERTIBLE}"),
    ("tessaly", p + Odd(), f"p + odd -> odd -> {UNCONVERTIBLE}"),
    ("tessaly", p + cx.ln(Odd()), f"p + ln(odd) -> ln(odd) -> odd -> {UNCONVERTIBLE}"),
    ("tessaly", None, "None -> Cannot convert <class 'NoneType'> to substitutable expression."),
    ("tessaly", raw(cx.MaxOp, terms=(p, p == q)),
     f"max(p, p == q) -> p == q -> Cannot convert {cx.EqualOp} to substitutable expression."),
    ("convert_to_subs_condition", OddCondition(),
     f"odd? -> Cannot convert {OddCondition} to substitutable condition."),
    ("convert_to_subs_condition", p + Odd() <= q, f"p + odd <= q -> p + odd -> odd -> {UNCONVERTIBLE}"),
    ("tessaly", cx.sum(cx.Element("i", 2), p, OddCondition()),
     f"sum_{{i | odd?}}(p) -> odd? -> Cannot convert {OddCondition} to substitutable condition."),
    ("tessaly", SUBSCRIPTED_RANGE,
     "i[0] -> Error: `Element` is not supported as variable of `Subscript`. Please ask to Quenlo team."),
    ("tessaly", p * SUBSCRIPTED_RANGE,
     "p * i[0] -> i[0] -> Error: `Element` is not supported as variable of `Subscript`. "
     "Please ask to Quenlo team."),
    ("tessaly", LENGTH_OF_NUMBER,
     f"3.shape[0] -> Error: {se.Number} is not supported as array. Please ask to Quenlo team."),
])
def test_error_paths(entry, expr, message):
    el_map = {}
    with pytest.raises(SubstituteError) as info:
        getattr(morvane, entry)(expr, el_map)
    assert str(info.value) == message
    # Each layer raises a new error without an explicit cause; the one it caught is the context.
    error = info.value
    assert error.__cause__ is None and not error.__suppress_context__
    assert isinstance(error.__context__, SubstituteError)
    assert message.endswith(str(error.__context__))


class NotQuiteADict(dict):
    pass


@pytest.mark.parametrize("call, error, message", [
    (lambda: morvane.tessaly(p, None), TypeError,
     "Argument 'el_map' has incorrect type (expected dict, got NoneType)"),
    (lambda: morvane.convert_to_subs_condition(None, NotQuiteADict()), TypeError,
     "Argument 'el_map' has incorrect type (expected dict, got NotQuiteADict)"),
    (lambda: morvane._tessaly(Odd(), []), TypeError,
     "Argument 'el_map' has incorrect type (expected dict, got list)"),
    (lambda: convert(nested(raw(cx.Placeholder, name=3, ndim=0))), TypeError, "Expected unicode, got int"),
    (lambda: convert(nested(raw(cx.Placeholder, name="r", ndim=True))), TypeError, "Expected int, got bool"),
    (lambda: convert(nested(raw(cx.ArrayLength, array=a, axis=0.0))), TypeError, "Expected int, got float"),
    (lambda: convert(nested(raw(cx.BinaryVar, name=b"x", shape=()))), TypeError, "Expected unicode, got bytes"),
    (lambda: convert(nested(raw(cx.LnOp))), AttributeError, "'LnOp' object has no attribute 'operand'"),
    (lambda: morvane.tessaly(), TypeError, "tessaly() takes exactly 2 positional arguments (0 given)"),
])
def test_other_errors_pass_without_prefix(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error and str(info.value) == message


@pytest.mark.parametrize("family, local", [(cx.ModOp, "kind"), (cx.BinaryVar, "node")])
def test_a_converter_handed_a_class_it_does_not_know(family, local):
    """A class registered by hand for a converter that does not know it leaves the converter's
    local unset: UnboundLocalError, in the running interpreter's words."""
    namespace = {}
    exec(f"def f():\n    if False:\n        {local} = None\n    return {local}\n", namespace)
    with pytest.raises(UnboundLocalError) as expected:
        namespace["f"]()
    with pytest.raises(UnboundLocalError) as info:
        morvane._tessaly.dispatch(family)(p, {})
    assert type(info.value) is UnboundLocalError and str(info.value) == str(expected.value)


@pytest.mark.parametrize("result, fails", [(["node", {}], True), (None, False), (("node", {}), False)])
def test_entry_checks_the_dispatcher_result(monkeypatch, result, fails):
    monkeypatch.setattr(morvane, "_tessaly", lambda expr, el_map: result)
    if fails:
        with pytest.raises(TypeError, match="^Expected tuple, got list$"):
            morvane.tessaly(p, {})
    else:
        assert morvane.tessaly(expr=p, el_map={}) == result


def test_converters_check_the_map_they_get_back(monkeypatch):
    real = morvane.tessaly
    monkeypatch.setattr(morvane, "tessaly", lambda expr, el_map: (real(expr, el_map)[0], []))
    with pytest.raises(TypeError, match="^Expected dict, got list$"):
        real(p + q, {})


def test_map_keeps_entries_written_before_a_failure():
    el_map = {}
    with pytest.raises(SubstituteError):
        convert(cx.AddOp([cx.Element("i", 2), Odd()]), el_map)
    assert list(el_map) == ["i"]


# --- deep and cyclic models ---------------------------------------------------------------------


@pytest.fixture
def high_recursion_limit():
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(1_000_000)
    yield
    sys.setrecursionlimit(old)


@pytest.mark.parametrize("limit", [False, True])
def test_deep_models_raise_recursion_error(request, limit):
    if limit:  # with the interpreter's limit out of the way, the native stack check must hold
        request.getfixturevalue("high_recursion_limit")
    expr = p
    for _ in range(200_000):
        expr = cx.ln(expr)
    with pytest.raises(RecursionError):
        convert(expr)


def test_cyclic_models_raise_recursion_error():
    loop = cx.AddOp([p])
    loop.terms = (p, loop)
    with pytest.raises(RecursionError):
        convert(loop)
    cond = (p == q) & (p < q)
    cond.terms = (cond,)
    with pytest.raises(RecursionError):
        condition(cond)
