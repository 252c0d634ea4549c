"""Comparison conditions and the condition operator."""

import math

import numpy as np
import pytest

import calyxa_transpiler.core.substitute.substitutable_expr as se
from calyxa_transpiler.core.substitute.substitutable_expr import conditions
from calyxa_transpiler.exceptions import SubstituteError

from node_doubles import Leaf, binary

CK, OK, LK = se.ConstraintKind, se.OtherConstraintKind, se.ConditionOperatorKind
NAN = float("nan")


class Term(se.SubstitutableCondition):
    """A condition that logs its substitution and yields a prepared value (or raises it)."""

    def __init__(self, name, value, log):
        self.name, self.value, self.log = name, value, log

    def _substitute(self, var_map, instance_data):
        self.log.append(self.name)
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value

    def extract_expr(self, check):
        return [self.name]

    def __str__(self):
        return self.name


def test_module_contents_and_kinds():
    public = [n for n in vars(conditions) if n[0].isupper() and n not in
              ("SubstitutableExpr", "SubstitutableCondition", "SubstituteError", "Indrel",
               "InstanceData")]
    assert public == ["CompareCondition", "ConstraintKind", "OtherConstraintKind",
                      "ConstraintCondition", "OtherConstraintCondition", "ConditionOperatorKind",
                      "ConditionOperator"]
    assert [(m.name, m.value) for m in CK] == [("EQUAL", 1), ("LESSTHANEQUAL", 2)]
    assert [(m.name, m.value) for m in OK] == [("NOTEQUAL", 1), ("LESSTHAN", 2)]
    assert [(m.name, m.value) for m in LK] == [("AND", 1), ("OR", 2), ("XOR", 3)]
    assert CK.EQUAL != OK.NOTEQUAL and LK.AND != CK.EQUAL
    assert issubclass(se.ConstraintCondition, se.CompareCondition)
    assert issubclass(se.CompareCondition, se.SubstitutableCondition)
    assert issubclass(se.ConditionOperator, se.SubstitutableCondition)


def test_construction_keeps_nodes_in_order():
    left, right = Leaf("a"), Leaf("b")
    cond = se.OtherConstraintCondition(left, right=right, kind=OK.LESSTHAN)
    assert list(vars(cond)) == ["kind", "left", "right"]
    assert cond.left is left and cond.right is right and cond.kind is OK.LESSTHAN
    terms = [cond]
    op = se.ConditionOperator(terms, kind=LK.OR)
    assert list(vars(op)) == ["terms", "kind"] and op.terms is terms


@pytest.mark.parametrize(
    "left, right, expected",
    [
        # EQUAL, LESSTHANEQUAL, NOTEQUAL, LESSTHAN
        (2, 2, (True, True, False, False)),
        (3, 3.0, (True, True, False, False)),
        (1, 2.5, (False, True, True, True)),
        (2.5, 1, (False, False, True, False)),
        (NAN, 1, (False, False, True, False)),
        (1, NAN, (False, False, True, False)),
        (-math.inf, math.inf, (False, True, True, True)),
    ],
)
def test_comparison_table(env, left, right, expected):
    kinds = [(se.ConstraintCondition, CK.EQUAL), (se.ConstraintCondition, CK.LESSTHANEQUAL),
             (se.OtherConstraintCondition, OK.NOTEQUAL), (se.OtherConstraintCondition, OK.LESSTHAN)]
    got = tuple(cls(Leaf("l", left), Leaf("r", right), kind=k).substitute(*env) for cls, k in kinds)
    assert got == expected and all(type(g) is bool for g in got)


def test_numpy_results_are_returned_unconverted(env):
    cond = se.ConstraintCondition(Leaf("l", np.float64(1.0)), Leaf("r", 1), kind=CK.EQUAL)
    assert type(cond.substitute(*env)) is np.bool_
    cond = se.OtherConstraintCondition(Leaf("l", np.array([1, 2])), Leaf("r", 2), kind=OK.LESSTHAN)
    assert cond.substitute(*env).tolist() == [True, False]


def test_condition_over_an_element(env):
    var_map, data = env
    i = se.Element("i", se.Number(0), se.Number(3))
    cond = se.OtherConstraintCondition(i, se.Number(2), kind=OK.LESSTHAN)
    got = []
    for value in range(4):
        data.indices["i"] = value
        got.append(cond.substitute(var_map, data))
    assert got == [True, True, False, False]


@pytest.mark.parametrize(
    "left, right, bad, registered",
    [("x", "2", "x", ["x"]), ("2", "y", "y", ["y"]), ("x", "y", "x", ["x", "y"])],
)
def test_decision_variable_side_is_refused_after_both_sides_register(env, left, right, bad,
                                                                     registered):
    var_map, data = env
    node = {"x": binary("x"), "y": binary("y"), "2": se.Number(2)}
    cond = se.ConstraintCondition(node[left], node[right], kind=CK.EQUAL)
    with pytest.raises(SubstituteError) as info:
        cond.substitute(var_map, data)
    assert str(info.value) == f"`{bad}` must be a constant, but it contains decision variables."
    assert list(var_map.var_map) == registered


@pytest.mark.parametrize(
    "cls, kind, message, text",
    [
        (se.ConstraintCondition, OK.NOTEQUAL, "Unknown ConstraintKind",
         "(a OtherConstraintKind.NOTEQUAL b)"),
        (se.OtherConstraintCondition, CK.EQUAL, "Unknown OtherConstraintKind",
         "(a ConstraintKind.EQUAL b)"),
        (se.ConstraintCondition, 1, "Unknown ConstraintKind", "(a 1 b)"),
    ],
)
def test_kind_of_another_enumeration_never_matches(env, cls, kind, message, text):
    log = []
    cond = cls(Leaf("a", 1, log), Leaf("b", 1, log), kind=kind)
    with pytest.raises(SubstituteError) as info:
        cond.substitute(*env)
    assert str(info.value) == message and log == ["a", "b"]
    assert str(cond) == text


def test_failing_left_side_stops_before_the_right(env):
    log = []
    cond = se.ConstraintCondition(Leaf("a", KeyError("i"), log), Leaf("b", 1, log), kind=CK.EQUAL)
    with pytest.raises(KeyError):
        cond.substitute(*env)
    assert log == ["a"]


@pytest.mark.parametrize(
    "cls, kind, text",
    [
        (se.ConstraintCondition, CK.EQUAL, "(a == b)"),
        (se.ConstraintCondition, CK.LESSTHANEQUAL, "(a <= b)"),
        (se.OtherConstraintCondition, OK.NOTEQUAL, "(a != b)"),
        (se.OtherConstraintCondition, OK.LESSTHAN, "(a < b)"),
    ],
)
def test_comparison_text(cls, kind, text):
    assert str(cls(Leaf("a"), Leaf("b"), kind=kind)) == text


def test_extract_expr_lists_left_then_right_never_the_condition():
    x = binary("x")
    lower, upper = x.lower, x.upper
    left = se.MultipleOperator([x, se.Number(1)], kind=se.MultipleOpeKind.ADD)
    cond = se.ConstraintCondition(left, x, kind=CK.EQUAL)
    assert cond.extract_expr(lambda n: False) == []
    everything = cond.extract_expr(lambda n: True)
    assert [id(n) for n in everything] == [id(n) for n in
                                           [left, x, lower, upper, left.operands[1], x, lower, upper]]
    assert cond.extract_expr(lambda n: isinstance(n, se.DecisionVariable)) == [x, x]


def test_extract_expr_result_must_be_a_list():
    class TupleLeaf(Leaf):
        def extract(self, check):
            return (self,)

    cond = se.ConstraintCondition(TupleLeaf("a"), TupleLeaf("b"), kind=CK.EQUAL)
    with pytest.raises(TypeError, match=r"^Expected list, got tuple$"):
        cond.extract_expr(lambda n: True)


# ---------------------------------------------------------------------------------------------
# Condition operator


@pytest.mark.parametrize(
    "kind, values, expected, substituted",
    [
        (LK.AND, [], True, 0),
        (LK.OR, [], False, 0),
        (LK.XOR, [], False, 0),
        (LK.AND, [True, True, True], True, 3),
        (LK.AND, [True, False, RuntimeError("not reached")], False, 2),
        (LK.AND, [np.True_, 2], True, 2),
        (LK.OR, [False, 0, 0.0], False, 3),
        (LK.OR, [0, True, RuntimeError("not reached")], True, 2),
        (LK.OR, [np.float64(0.5)], True, 1),
        (LK.XOR, [True, True, True], True, 3),
        (LK.XOR, [True, True, False], False, 3),
        (LK.XOR, [False, True, False], True, 3),
    ],
)
def test_operator_table(env, kind, values, expected, substituted):
    log = []
    terms = [Term(f"t{k}", v, log) for k, v in enumerate(values)]
    result = se.ConditionOperator(terms, kind=kind).substitute(*env)
    assert result is expected
    assert log == [f"t{k}" for k in range(substituted)]


def test_and_or_skip_the_registrations_of_short_circuited_terms(env):
    var_map, data = env
    x_term = se.ConstraintCondition(binary("x"), se.Number(0), kind=CK.EQUAL)
    false = se.ConstraintCondition(se.Number(1), se.Number(0), kind=CK.EQUAL)
    true = se.ConstraintCondition(se.Number(0), se.Number(0), kind=CK.EQUAL)
    assert se.ConditionOperator([false, x_term], kind=LK.AND).substitute(var_map, data) is False
    assert se.ConditionOperator([true, x_term], kind=LK.OR).substitute(var_map, data) is True
    assert var_map.var_map == {} and var_map.var_num == 0


def test_xor_returns_the_values_it_folded(env):
    log = []
    single = np.True_
    assert se.ConditionOperator([Term("t", single, log)], LK.XOR).substitute(*env) is single
    folded = se.ConditionOperator([Term("a", np.True_, log), Term("b", True, log)], LK.XOR)
    assert type(folded.substitute(*env)) is np.bool_
    bad = se.ConditionOperator([Term("a", True, log), Term("b", "s", log)], LK.XOR)
    with pytest.raises(TypeError):
        bad.substitute(*env)


def test_xor_substitutes_every_term_before_failing(env):
    log = []
    terms = [Term("a", True, log), Term("b", KeyError("j"), log), Term("c", True, log)]
    with pytest.raises(KeyError):
        se.ConditionOperator(terms, LK.XOR).substitute(*env)
    assert log == ["a", "b"]


@pytest.mark.parametrize("kind", [CK.EQUAL, OK.NOTEQUAL, 1, None])
def test_unknown_operator_kind_touches_no_term(env, kind):
    log = []
    op = se.ConditionOperator([Term("a", True, log)], kind=kind)
    with pytest.raises(SubstituteError, match=r"^Unknown ConditionOperatorKind$"):
        op.substitute(*env)
    assert log == []
    assert str(op) == "(a)"


@pytest.mark.parametrize("terms", [(), None, type("L", (list,), {})(), {}])
def test_operator_terms_must_be_exactly_a_list(terms):
    with pytest.raises(TypeError) as info:
        se.ConditionOperator(terms, LK.AND)
    assert str(info.value) == ("Argument 'terms' has incorrect type (expected list, got "
                               f"{type(terms).__name__})")


@pytest.mark.parametrize(
    "kind, names, text",
    [
        (LK.AND, [], "()"),
        (LK.OR, ["a"], "(a)"),
        (LK.OR, ["a", "b", "c"], "(a OR b OR c)"),
        (LK.XOR, ["a", "b"], "(a XOR b)"),
        (LK.AND, ["a", "b"], "(a AND b)"),
        (CK.EQUAL, ["a", "b"], "(a ConstraintKind.EQUAL b)"),
    ],
)
def test_operator_text(kind, names, text):
    assert str(se.ConditionOperator([Term(n, True, []) for n in names], kind)) == text


def test_operator_text_nests_comparisons():
    less = se.OtherConstraintCondition(Leaf("i"), Leaf("j"), kind=OK.LESSTHAN)
    eq = se.ConstraintCondition(Leaf("k"), Leaf("2"), kind=CK.EQUAL)
    assert str(se.ConditionOperator([less, eq], LK.AND)) == "((i < j) AND (k == 2))"


def test_operator_extract_expr_concatenates_terms():
    op = se.ConditionOperator([Term("a", True, []), Term("b", True, [])], LK.AND)
    assert op.extract_expr(lambda n: True) == ["a", "b"]
    assert se.ConditionOperator([], LK.OR).extract_expr(lambda n: True) == []


def test_deep_operator_tree_raises_recursion_error(env):
    node = se.ConstraintCondition(se.Number(0), se.Number(0), kind=CK.EQUAL)
    for _ in range(100_000):
        node = se.ConditionOperator([node], LK.AND)
    for call in (lambda: node.substitute(*env), lambda: str(node),
                 lambda: node.extract_expr(lambda n: True)):
        with pytest.raises(RecursionError):
            call()
