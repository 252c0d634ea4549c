"""Leaves of the substitutable tree: elements, decision variables, placeholders, subscripts and
array lengths.

The registry and the instance data are recording doubles: the nodes must reach them only
through their public members (registration with named arguments, `get_value` / `get_length`,
`fixed_variables`, `indices`), so a double is honoured exactly like the real classes.
"""

import enum
import math
import re

import numpy as np
import pytest

from calyxa_transpiler.core.substitute import orvast
from calyxa_transpiler.core.substitute.substitutable_expr import expression
from calyxa_transpiler.core.substitute.substitutable_expr import variable as v
from calyxa_transpiler.exceptions import SubstituteError

Number = expression.Number
BINARY, INTEGER, CONTINUOUS = v.DecisionVarKind.BINARY, v.DecisionVarKind.INTEGER, v.DecisionVarKind.CONTINUOUS


# ------------------------------------------------------------------------------------------------
# Doubles and probe nodes


class Registry:
    """Variable registry double: numbers pairs like the real one, records every call.

    Registration parameters are keyword-only, so a positional call from a node fails."""

    def __init__(self):
        self.var_map, self.var_num, self.integer_bound, self.continuous_bound = {}, 0, {}, {}
        self.calls = []

    def _index(self, label, subscripts):
        inner = self.var_map.setdefault(label, {})
        if subscripts not in inner:
            inner[subscripts] = self.var_num
            self.var_num += 1
        return inner[subscripts]

    def add_variable(self, *, label, subscripts):
        self.calls.append(("add_variable", label, subscripts))
        return self._index(label, subscripts)

    def add_int_variable(self, *, label, subscripts, lower, upper):
        self.calls.append(("add_int_variable", label, subscripts, lower, upper))
        self.integer_bound.setdefault(label, {})[subscripts] = (lower, upper)
        return self._index(label, subscripts)

    def add_cont_variable(self, *, label, subscripts, lower, upper):
        self.calls.append(("add_cont_variable", label, subscripts, lower, upper))
        self.continuous_bound.setdefault(label, {})[subscripts] = (lower, upper)
        return self._index(label, subscripts)


class Data:
    """Instance data double; `get_value` takes positional arguments only."""

    def __init__(self, values=None, fixed=None, indices=None):
        self.values = values or {}
        self.fixed_variables = fixed or {}
        self.indices = indices or {}
        self.calls = []

    def _at(self, name, subscripts):
        value = self.values[name]
        for s in subscripts:
            value = value[s]
        return value

    def get_value(self, name, subscripts, /):
        self.calls.append(("get_value", name, subscripts))
        return self._at(name, subscripts)

    def get_length(self, *args, **kwargs):
        self.calls.append(("get_length", args, kwargs))
        name, subscripts = args[:2]
        axis = kwargs["axis"] if "axis" in kwargs else args[2]
        return np.shape(self._at(name, subscripts))[axis]


class Probe(expression.SubstitutableExpr):
    """A leaf with a given polynomial that logs each substitution (to see the order)."""

    def __init__(self, label, constant, log, coeff=None):
        self.label, self.constant, self.log, self.coeff = label, constant, log, coeff or {}
        super().__init__()

    def _substitute(self, var_map, instance_data):
        self.log.append(self.label)
        if isinstance(self.constant, Exception):
            raise self.constant
        return orvast.SubstitutedExpression(coeff=dict(self.coeff), constant=self.constant,
                                            order=1 if self.coeff else 0)

    def extract(self, check):
        return [self] if check(self) else []

    def __str__(self):
        return self.label


def const_poly(value):
    return orvast.SubstitutedExpression(coeff={}, constant=value, order=0)


def term(index):
    return orvast.SubstitutedExpression(coeff={(index,): 1}, constant=0, order=1)


def same(a, b):
    """Equal and of the same types all the way down (1 is not 1.0, integers stay integers)."""
    assert a == b
    assert type(a.constant) is type(b.constant)
    assert [type(c) for c in a.coeff.values()] == [type(c) for c in b.coeff.values()]


def binary(name="x", ndim=0):
    return v.DecisionVariable.create_binaryvar(name, tuple(Number(3) for _ in range(ndim)))


def constant_error(text):
    return f"`{text}` must be a constant, but it contains decision variables."


# ------------------------------------------------------------------------------------------------
# Module and construction


def test_module_defines_the_nodes_in_order_and_the_package_reexports_them():
    names = [n for n in vars(v) if not n.startswith("__")]
    assert names[-7:] == ["Variable", "Element", "DecisionVarKind", "DecisionVariable", "Placeholder",
                          "Subscript", "ArrayLength"]
    from calyxa_transpiler.core.substitute import substitutable_expr as pkg

    for name in names[-7:]:
        assert getattr(pkg, name) is getattr(v, name)
    assert issubclass(v.DecisionVarKind, enum.Enum)
    assert [(m.name, m.value) for m in v.DecisionVarKind] == [("BINARY", 1), ("INTEGER", 2), ("CONTINUOUS", 3)]
    for cls in (v.Element, v.DecisionVariable, v.Placeholder):
        assert issubclass(cls, v.Variable) and issubclass(cls, expression.SubstitutableExpr)
    assert issubclass(v.Subscript, expression.SubstitutableExpr) and not issubclass(v.Subscript, v.Variable)
    assert issubclass(v.ArrayLength, expression.SubstitutableExpr)
    assert [n for n in vars(v.Subscript) if not n.startswith("__") or n in ("__init__", "__getitem__", "__str__")][:5] \
        == ["__init__", "__getitem__", "_substitute", "extract", "__str__"]


def test_attributes_are_set_in_order_and_hold_what_was_given():
    lo, up, s0, s1 = Number(0), Number(4), Number(2), Number(3)
    x = v.DecisionVariable("x", (s0, s1), INTEGER, lo, up)
    assert list(vars(x)) == ["shape", "kind", "lower", "upper", "name", "ndim"]
    assert x.shape[0] is s0 and x.kind is INTEGER and x.lower is lo and x.upper is up and x.ndim == 2
    e = v.Element("i", start=lo, end=up)
    assert list(vars(e)) == ["start", "end", "name", "ndim"] and e.ndim == 1 and e.start is lo
    p = v.Placeholder("a", 2)
    assert list(vars(p)) == ["name", "ndim"] and (p.name, p.ndim) == ("a", 2)
    subs = [e]
    s = v.Subscript(p, subs)
    assert list(vars(s)) == ["variable", "subscripts"] and s.subscripts is subs and s.variable is p
    n = v.ArrayLength(p, axis=1)
    assert list(vars(n)) == ["array", "axis"] and n.array is p and n.axis == 1
    assert v.Variable("y", 3).ndim == 3


@pytest.mark.parametrize("factory, kind", [("create_intvar", INTEGER), ("create_contvar", CONTINUOUS)])
def test_bounded_factories_take_bounds_by_position_or_name(factory, kind):
    lo, up = Number(1), Number(2)
    for node in (getattr(v.DecisionVariable, factory)("y", (), lo, up),
                 getattr(v.DecisionVariable, factory)("y", (), lower=lo, upper=up)):
        assert (node.kind, node.lower, node.upper, node.ndim) == (kind, lo, up, 0)


def test_binary_factory_bounds_are_fresh_integer_leaves_and_the_class_is_the_callers():
    x = binary("x", ndim=2)
    assert x.kind is BINARY and x.ndim == 2
    assert isinstance(x.lower, Number) and isinstance(x.upper, Number)
    same(x.lower.substitute(Registry(), Data()), const_poly(0))
    same(x.upper.substitute(Registry(), Data()), const_poly(1))
    assert binary().lower is not x.lower

    class Mine(v.DecisionVariable):
        pass

    assert type(Mine.create_binaryvar("m", ())) is Mine
    assert type(Mine.create_intvar("m", (), lower=Number(0), upper=Number(1))) is Mine


P = v.Placeholder("a", 1)

ARGUMENT_ERRORS = [
    (v.Variable, (1, 0), {}, "Argument 'name' has incorrect type (expected str, got int)"),
    (v.Variable, ("x", True), {}, "Argument 'ndim' has incorrect type (expected int, got bool)"),
    (v.Element, (None,), {"start": 0, "end": 1}, "Argument 'name' has incorrect type (expected str, got NoneType)"),
    (v.DecisionVariable, ("x", [], BINARY, 0, 1), {}, "Argument 'shape' has incorrect type (expected tuple, got list)"),
    (v.DecisionVariable.create_binaryvar, (3, None), {}, "Argument 'name' has incorrect type (expected str, got int)"),
    (v.DecisionVariable.create_binaryvar, ("x", None), {}, "Argument 'shape' has incorrect type (expected tuple, got NoneType)"),
    (v.DecisionVariable.create_contvar, ("x", [0]), {"lower": 0, "upper": 1},
     "Argument 'shape' has incorrect type (expected tuple, got list)"),
    (v.Placeholder, ("a", np.int64(1)), {}, "Argument 'ndim' has incorrect type (expected int, got numpy.int64)"),
    (v.Subscript, (P, (Number(0),)), {}, "Argument 'subscripts' has incorrect type (expected list, got tuple)"),
    (v.ArrayLength, (P,), {"axis": True}, "Argument 'axis' has incorrect type (expected int, got bool)"),
    (v.ArrayLength, (P, None), {}, "Argument 'axis' has incorrect type (expected int, got NoneType)"),
    # counts include self / cls
    (v.Element, ("i", Number(0)), {}, "__init__() takes exactly 4 positional arguments (3 given)"),
    (v.DecisionVariable.create_binaryvar, ("x",), {}, "create_binaryvar() takes exactly 3 positional arguments (2 given)"),
    (v.DecisionVariable.create_intvar, ("x", ()), {"lower": 0},
     "create_intvar() takes exactly 5 positional arguments (4 given)"),
    (v.Placeholder.__getitem__, (), {}, "__getitem__() takes at least 1 positional argument (0 given)"),
    (P.__getitem__, (), {"subscript": 1}, "__getitem__() got an unexpected keyword argument 'subscript'"),
]


@pytest.mark.parametrize("func, args, kwargs, message", ARGUMENT_ERRORS)
def test_argument_errors(func, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        func(*args, **kwargs)
    assert str(info.value) == message


# ------------------------------------------------------------------------------------------------
# Elements


@pytest.mark.parametrize(
    "start, end, values",
    [(0, 3, [0, 1, 2]), (3, 3, []), (4, 2, []), (1.9, 3.7, [1, 2]), (-1.5, 1, [-1, 0]),
     (np.int64(1), np.float64(2.5), [1])],
)
def test_element_range_truncates_toward_zero(start, end, values):
    e = v.Element("i", start=Number(start), end=Number(end))
    result = e.get_index_values(Registry(), Data())
    assert type(result) is range and list(result) == values


@pytest.mark.parametrize(
    "start, end, error",
    [(math.nan, math.inf, ValueError), (0, math.inf, OverflowError), (None, 1, TypeError)],
)
def test_element_range_conversion_errors_start_first(start, end, error):
    with pytest.raises(error):
        v.Element("i", start=Number(start), end=Number(end)).get_index_values(Registry(), Data())


def test_element_range_evaluates_start_then_end_against_the_given_registry():
    log, reg = [], Registry()
    e = v.Element("i", start=Probe("s", 0, log), end=v.Subscript(v.Placeholder("n", 1), [Probe("k", 1, log)]))
    data = Data({"n": [7, 2]})
    assert list(e.get_index_values(reg, instance_data=data)) == [0, 1]
    assert log == ["s", "k"] and data.calls == [("get_value", "n", (1,))]


def test_element_range_refuses_variable_terms_but_not_zero_coefficients():
    reg = Registry()
    x = binary("x")
    with pytest.raises(SubstituteError) as info:
        v.Element("i", start=Number(0), end=x).get_index_values(reg, Data())
    assert str(info.value) == constant_error("x")
    zero = Probe("z", 3, [], coeff={(0,): 0})
    assert list(v.Element("i", start=Number(0), end=zero).get_index_values(reg, Data())) == [0, 1, 2]


def test_element_substitutes_its_current_value_unconverted():
    data = Data(indices={"i": np.int64(2)})
    e = v.Element("i", start=Number(0), end=Number(5))
    r = e.substitute(Registry(), data)
    assert r == const_poly(2) and type(r.constant) is np.int64
    data.indices["i"] = 4
    same(e.substitute(Registry(), data), const_poly(4))
    with pytest.raises(KeyError):
        v.Element("j", start=Number(0), end=Number(5)).substitute(Registry(), data)


def test_text_forms():
    i, j = v.Element("i", start=Number(0), end=Number(1)), v.Element("j", start=Number(0), end=Number(1))
    x = v.DecisionVariable("x", (Number(2),), "anything", None, None)
    assert [str(i), str(x), str(v.Placeholder("a b", 0)), f"{x}"] == ["i", "x", "a b", "x"]
    assert str(v.Subscript(x, [i, j])) == "x[i, j]" and str(v.Subscript(x, [])) == "x[]"
    assert str(v.Subscript(v.Subscript(x, [i]), [j])) == "x[i][j]"


# ------------------------------------------------------------------------------------------------
# Decision variables without subscripts


def test_binary_registers_once_under_the_empty_tuple_whatever_its_shape():
    reg = Registry()
    x = binary("x", ndim=2)
    same(x.substitute(reg, Data()), term(0))
    same(x.substitute(var_map=reg, instance_data=Data()), term(0))
    same(binary("y").substitute(reg, Data()), term(1))
    assert reg.var_num == 2
    assert reg.calls == [("add_variable", "x", ())] * 2 + [("add_variable", "y", ())]


def test_integer_reevaluates_bounds_each_time_keeping_the_first_index():
    log, reg = [], Registry()
    y = v.DecisionVariable.create_intvar("y", (), lower=Probe("lo", 1.5, log), upper=v.Element("j", Number(0), Number(9)))
    binary("x").substitute(reg, Data())
    same(y.substitute(reg, Data(indices={"j": 3})), term(1))
    same(y.substitute(reg, Data(indices={"j": np.int64(5)})), term(1))
    assert log == ["lo", "lo"]
    assert reg.calls[1:] == [("add_int_variable", "y", (), 1.5, 3), ("add_int_variable", "y", (), 1.5, 5)]
    assert type(reg.integer_bound["y"][()][1]) is np.int64  # plain constants, unconverted


@pytest.mark.parametrize("kind", [BINARY, INTEGER, CONTINUOUS, "weird"])
def test_fixed_value_wins_before_kind_and_bounds(kind):
    log, reg = [], Registry()
    x = v.DecisionVariable("x", (), kind, Probe("lo", 0, log), Probe("up", 1, log))
    r = x.substitute(reg, Data(fixed={"x": {(): 2.5, (0,): 9}}))
    same(r, const_poly(2.5))
    assert log == [] and reg.calls == [] and reg.var_num == 0
    with pytest.raises(KeyError):
        x.substitute(reg, Data(fixed={"x": {(0,): 9}}))


class Other(enum.Enum):
    BINARY = 1


@pytest.mark.parametrize(
    "kind, message",
    [(CONTINUOUS, "Continuous variables are not supported yet."),
     ("weird", "Unknown decision variable kind (weird)."),
     (Other.BINARY, "Unknown decision variable kind (Other.BINARY)."),
     (1, "Unknown decision variable kind (1).")],
)
def test_unsupported_kinds_register_nothing(kind, message):
    log, reg = [], Registry()
    x = v.DecisionVariable("x", (), kind, Probe("lo", 0, log), Probe("up", 1, log))
    with pytest.raises(SubstituteError) as info:
        x.substitute(reg, Data())
    assert str(info.value) == message and log == [] and reg.calls == []


def test_integer_bound_with_variable_terms_is_refused_before_the_upper_bound():
    log, reg = [], Registry()
    y = v.DecisionVariable.create_intvar("y", (), lower=binary("x"), upper=Probe("up", 3, log))
    with pytest.raises(SubstituteError) as info:
        y.substitute(reg, Data())
    assert str(info.value) == constant_error("x")
    assert log == [] and "y" not in reg.var_map


def test_decision_variable_extract_visits_bounds_not_shape():
    x = binary("x", ndim=1)
    assert v.DecisionVariable.extract(x, lambda n: True) == [x, x.lower, x.upper]
    assert x.extract(lambda n: False) == []
    assert x.extract(lambda n: isinstance(n, v.DecisionVariable)) == [x]
    seen = []
    v.Variable.extract(x, seen.append)
    assert seen == [x]


# ------------------------------------------------------------------------------------------------
# Placeholders and subscripts


def test_placeholder_substitutes_its_whole_value():
    value = np.arange(6).reshape(2, 3)
    data = Data({"a": value})
    r = v.Placeholder("a", 2).substitute(Registry(), data)
    assert r.constant is value and r.coeff == {} and r.order == 0
    assert data.calls == [("get_value", "a", ())]


def test_getitem_builds_new_subscripts():
    a, b, c = Number(0), Number(1), Number(2)
    p = v.Placeholder("p", 2)
    s = p[a]
    assert type(s) is v.Subscript and s.variable is p and s.subscripts == [a]
    assert p.__getitem__(a, b).subscripts == [a, b]
    assert p[a, b].subscripts == [(a, b)]  # the bracket hands over one key
    t = s[c]
    assert t.variable is p and t.subscripts == [a, c] and s.subscripts == [a]
    assert s.__getitem__(b, c).subscripts == [a, b, c]


@pytest.mark.parametrize(
    "constants, expected",
    [([2.9, -0.5], (2, 0)), ([np.int64(1), True], (1, 1)), ([], ()), (["1"], (1,))],
)
def test_subscript_tuple_is_the_int_of_each_constant(constants, expected):
    data = Data({"a": np.arange(12).reshape(3, 4)})
    s = v.Subscript(v.Placeholder("a", 2), [Number(c) for c in constants])
    s.substitute(Registry(), data)
    assert data.calls == [("get_value", "a", expected)]
    assert all(type(i) is int for i in data.calls[0][2])


@pytest.mark.parametrize("constant, error", [(None, TypeError), ("x", ValueError), (math.nan, ValueError),
                                             (math.inf, OverflowError)])
def test_subscript_conversion_errors_pass_through(constant, error):
    with pytest.raises(error):
        v.Subscript(binary("x", 1), [Number(constant)]).substitute(Registry(), Data())


def test_subscript_with_variable_terms_is_refused_zero_coefficients_are_not():
    reg, data = Registry(), Data({"d": [10, 20]})
    i = binary("i")
    with pytest.raises(SubstituteError) as info:
        v.Subscript(v.Placeholder("d", 1), [Number(0), v.Subscript(binary("z", 1), [Number(1)])]).substitute(reg, data)
    assert str(info.value) == constant_error("z[1]")
    with pytest.raises(SubstituteError) as info:
        v.ArrayLength(v.Subscript(v.Placeholder("d", 2), [i]), axis=0).substitute(reg, data)
    assert str(info.value) == constant_error("i")
    zero = Probe("z", 1.7, [], coeff={(0,): 0.0})
    same(v.Subscript(v.Placeholder("d", 1), [zero]).substitute(reg, data), const_poly(20))


def test_fixed_values_are_per_subscript_tuple():
    reg, data = Registry(), Data(fixed={"x": {(1,): 7}})
    x = binary("x", 1)
    same(v.Subscript(x, [Number(1)]).substitute(reg, data), const_poly(7))
    assert reg.calls == []
    same(v.Subscript(x, [Number(2)]).substitute(reg, data), term(0))
    same(v.Subscript(binary("w", 1), [Number(1)]).substitute(reg, data), term(1))
    assert reg.calls == [("add_variable", "x", (2,)), ("add_variable", "w", (1,))]


def test_binary_subscript_registers_each_tuple_once():
    reg = Registry()
    x = binary("x", 2)
    node = v.Subscript(x, [Number(0), Number(2)])
    same(node.substitute(reg, Data()), term(0))
    same(node.substitute(reg, Data()), term(0))
    same(v.Subscript(x, [Number(2), Number(0)]).substitute(reg, Data()), term(1))
    assert reg.calls[0] == ("add_variable", "x", (0, 2)) and reg.var_num == 2


@pytest.mark.parametrize(
    "lower, upper, subs, want_lower, want_upper",
    [
        # scalar bounds: zero-dimensional arrays for every element
        (0, 10, (1,), np.array(0), np.array(10)),
        # array bound: the entry at the subscripts, a numpy scalar
        (0, [3, 5, 7], (1,), np.array(0), np.int64(5)),
    ],
)
@pytest.mark.parametrize("kind, add, field",
                         [(INTEGER, "add_int_variable", "integer_bound"),
                          (CONTINUOUS, "add_cont_variable", "continuous_bound")])
def test_subscripted_bounds_are_numpy_values(kind, add, field, lower, upper, subs, want_lower, want_upper):
    reg, data = Registry(), Data({"lo": lower, "up": upper})
    y = v.DecisionVariable("y", (Number(3),), kind, v.Placeholder("lo", np.ndim(lower)),
                           v.Placeholder("up", np.ndim(upper)))
    same(v.Subscript(y, [Number(c) for c in subs]).substitute(reg, data), term(0))
    (name, label, got_subs, got_lower, got_upper), = reg.calls
    assert (name, label, got_subs) == (add, "y", subs)
    for got, want in ((got_lower, want_lower), (got_upper, want_upper)):
        assert type(got) is type(want) and np.shape(got) == np.shape(want) and np.array_equal(got, want)
    assert list(getattr(reg, field)["y"]) == [subs]


# Bounds are checked for every entry before it registers: two numbers, neither NaN, the lower one
# not above the upper one. A bound array with more axes than the variable has subscripts would
# give an entry a sub-array as its bound.
@pytest.mark.parametrize(
    "lower, upper, subs, message",
    [
        ([[0, 1], [2, 3]], 9.5, (1,), r"has the bounds \[array\(\[2, 3\]\), array\(9.5\)\]: a bound must be a number"),
        (0, [3, math.nan, 7], (1,), r"a bound cannot be NaN"),
        ([4, 4, 4], 3, (2,), r"the lower bound is above the upper bound"),
        ("0", 3, (0,), r"a bound must be a number"),
    ],
    ids=["sub-array", "nan-entry", "lower-above", "text"],
)
@pytest.mark.parametrize("kind, add", [(INTEGER, "add_int_variable"), (CONTINUOUS, "add_cont_variable")])
def test_subscripted_bounds_are_checked_per_entry(kind, add, lower, upper, subs, message):
    reg, data = Registry(), Data({"lo": lower, "up": upper})
    y = v.DecisionVariable("y", (Number(3),), kind, v.Placeholder("lo", np.ndim(lower)),
                           v.Placeholder("up", np.ndim(upper)))
    kind_text = "integer" if kind is INTEGER else "continuous"
    with pytest.raises(SubstituteError, match=rf"^the {kind_text} variable `y` at {re.escape(repr(subs))} .*{message}"):
        v.Subscript(y, [Number(c) for c in subs]).substitute(reg, data)
    assert reg.calls == []


@pytest.mark.parametrize("kind, field", [(INTEGER, "integer_bound"), (CONTINUOUS, "continuous_bound")])
def test_reregistration_reuses_index_and_bounds_without_evaluating_them(kind, field):
    log, reg = [], Registry()
    lower, upper = Probe("lo", 0, log), Probe("up", 4, log)
    y = v.DecisionVariable("y", (Number(3),), kind, lower, upper)
    node = v.Subscript(y, [Probe("k", 2, log)])
    same(node.substitute(reg, Data()), term(0))
    assert log == ["k", "lo", "up"]  # subscripts, then lower, then upper
    lower.constant = upper.constant = RuntimeError("must not be evaluated again")
    same(node.substitute(reg, Data()), term(0))
    assert log == ["k", "lo", "up", "k"] and len(reg.calls) == 1
    before = dict(getattr(reg, field)["y"])
    same(v.Subscript(y, [Number(2.5)]).substitute(reg, Data()), term(0))
    assert getattr(reg, field)["y"] == before


def test_a_bound_in_the_other_mapping_is_no_reuse():
    reg = Registry()
    reg.add_variable(label="y", subscripts=(0,))
    reg.integer_bound["y"] = {(0,): (0, 1)}
    cont = v.DecisionVariable("y", (), CONTINUOUS, Number(0), Number(2))
    same(v.Subscript(cont, [Number(0)]).substitute(reg, Data()), term(0))
    assert reg.calls[-1][0] == "add_cont_variable"
    reg2 = Registry()
    reg2.var_map = {"y": {(0,): 42}}
    reg2.integer_bound = {"y": {(0,): (0, 1)}}
    same(v.Subscript(v.DecisionVariable("y", (), INTEGER, Number(0), Number(2)), [Number(0)]).substitute(reg2, Data()),
         term(42))
    assert reg2.calls == []


def test_subscript_errors_and_which_comes_first():
    log = []
    e = v.Element("i", start=Number(0), end=Number(2))
    for variable in (e, Number(1)):
        with pytest.raises(SubstituteError) as info:
            v.Subscript(variable, [Probe("k", 0, log)]).substitute(Registry(), Data())
        assert str(info.value) == "Unknown variable type."
    assert log == ["k"] * 2  # after the subscripts
    with pytest.raises(LookupError):  # a failing subscript is reported first
        v.Subscript(e, [Probe("k", LookupError("first"), log)]).substitute(Registry(), Data())
    weird = v.DecisionVariable("x", (), "weird", None, None)
    with pytest.raises(SubstituteError) as info:
        v.Subscript(weird, [Number(0)]).substitute(Registry(), Data())
    assert str(info.value) == "Unknown decision variable kind (weird)."
    same(v.Subscript(weird, [Number(0)]).substitute(Registry(), Data(fixed={"x": {(0,): 1}})), const_poly(1))


def test_numpy_indexing_errors_pass_through():
    y = v.DecisionVariable("y", (), INTEGER, Number(0), v.Placeholder("up", 1))
    with pytest.raises(IndexError):
        v.Subscript(y, [Number(5)]).substitute(Registry(), Data({"up": [1, 2]}))
    with pytest.raises(IndexError):
        v.Subscript(y, [Number(0), Number(0)]).substitute(Registry(), Data({"up": [1, 2]}))


def test_subscript_extract_is_preorder():
    i = v.Element("i", start=Number(0), end=Number(3))
    p = v.Placeholder("a", 1)
    s = v.Subscript(p, [i])
    assert s.extract(lambda n: True) == [s, p, i, i.start, i.end]
    assert s.extract(lambda n: isinstance(n, v.Placeholder)) == [p]
    length = v.ArrayLength(s, axis=0)
    assert length.extract(lambda n: True) == [length, s, p, i, i.start, i.end]


# ------------------------------------------------------------------------------------------------
# Array length


@pytest.mark.parametrize(
    "array, axis, call, length",
    [
        (v.Placeholder("a", 1), 0, ("get_length", ("a", ()), {"axis": 0}), 5),
        (v.Placeholder("m", 2), 1, ("get_length", ("m", ()), {"axis": 1}), 3),
        (v.Subscript(v.Placeholder("m", 2), [v.Element("i", Number(0), Number(2))]), 0,
         ("get_length", ("m", (1,), 0), {}), 3),
        (v.Subscript(v.Placeholder("m", 2), [Number(1.7)]), 0, ("get_length", ("m", (1,), 0), {}), 3),
        (v.Subscript(binary("m", 1), [Number(0)]), 0, ("get_length", ("m", (0,), 0), {}), 3),
    ],
)
def test_array_length_asks_the_instance_data(array, axis, call, length):
    data = Data({"a": list(range(5)), "m": np.zeros((2, 3))}, indices={"i": 1})
    reg = Registry()
    r = v.ArrayLength(array, axis=axis).substitute(reg, data)
    same(r, const_poly(length))
    assert data.calls == [call] and reg.calls == []


@pytest.mark.parametrize("array", [binary("x", 1), v.Element("i", Number(0), Number(1)), Number(3)])
def test_array_length_of_anything_else_fails_before_evaluating(array):
    data = Data()
    with pytest.raises(SubstituteError) as info:
        v.ArrayLength(array, axis=0).substitute(Registry(), data)
    assert str(info.value) == "Unknown variable type." and data.calls == []


# ------------------------------------------------------------------------------------------------
# Protocol: subclasses, names looked up at call time, deep trees


def test_python_subclasses_are_honoured():
    class Scaled(v.Placeholder):
        def __init__(self, name):
            super().__init__(name, 1)
            self.extra = True

        def _substitute(self, var_map, instance_data):
            r = super()._substitute(var_map, instance_data)
            r.constant = r.constant * 2
            return r

    class Tagged(v.Subscript):
        def __str__(self):
            return "tagged " + super().__str__()

    s = Scaled("a")
    assert list(vars(s)) == ["name", "ndim", "extra"]
    data = Data({"a": [1, 2, 3]})
    same(s.substitute(Registry(), data), const_poly([1, 2, 3, 1, 2, 3]))
    t = Tagged(s, [Number(2)])
    same(t.substitute(Registry(), data), const_poly(3))  # still a placeholder for the subscript
    assert str(t) == "tagged a[2]" and type(t[Number(0)]) is v.Subscript
    same(v.ArrayLength(t, axis=0).substitute(Registry(), Data({"a": [[], [], [1, 2]]})), const_poly(2))


def test_polynomials_are_built_with_named_fields_from_the_module_namespace(monkeypatch):
    built = []

    def record(*, coeff, constant, order):
        built.append((coeff, constant, order))
        return orvast.SubstitutedExpression(coeff=coeff, constant=constant, order=order)

    monkeypatch.setattr(v, "SubstitutedExpression", record)
    binary("x").substitute(Registry(), Data())
    v.Placeholder("a", 0).substitute(Registry(), Data({"a": 4}))
    assert built == [({(0,): 1}, 0, 1), ({}, 4, 0)]
    r1, r2 = (binary("x").substitute(Registry(), Data()) for _ in range(2))
    assert r1 is not r2 and r1.coeff is not r2.coeff


def test_deep_trees_raise_recursion_error():
    node = Number(0)
    p = v.Placeholder("a", 1)
    for _ in range(100_000):
        node = v.Subscript(p, [node])
    with pytest.raises(RecursionError):
        node.substitute(Registry(), Data({"a": [0]}))
    with pytest.raises(RecursionError):
        node.extract(lambda n: True)
    with pytest.raises(RecursionError):
        str(node)


def test_a_forall_over_the_real_registry_and_instance_data():
    from calyxa_transpiler.core.indrel import Indrel
    from calyxa_transpiler.core.instance_data import InstanceData

    data = InstanceData({"up": [3, 5, 7], "n": 3}, {"x": {(2,): 1}}, ["up", "n"])
    reg = Indrel({}, var_num=0, integer_bound={}, continuous_bound={})
    i = v.Element("i", start=Number(0), end=v.Placeholder("n", 0))
    x = binary("x", 1)
    y = v.DecisionVariable.create_intvar("y", (Number(3),), lower=Number(0), upper=v.Placeholder("up", 1))
    results = []
    for value in i.get_index_values(reg, data):
        data.indices["i"] = value
        results += [v.Subscript(x, [i]).substitute(reg, data), v.Subscript(y, [i]).substitute(reg, data)]
    assert results == [term(0), term(1), term(2), term(3), const_poly(1), term(4)]
    assert reg.var_map == {"x": {(0,): 0, (1,): 2}, "y": {(0,): 1, (1,): 3, (2,): 4}} and reg.var_num == 5
    bounds = reg.integer_bound["y"]
    assert [int(b.upper) for b in bounds.values()] == [3, 5, 7]
    assert all(type(b.upper) is np.int64 and type(b.lower) is np.ndarray and b.lower.ndim == 0 for b in bounds.values())
