"""Expression and condition nodes: what they hold, how operators lower, how they print,
and how misuse fails."""

import itertools

import numpy as np
import pytest

import calyxa as cx

EXPRESSION_CLASSES = [
    cx.NumberLit, cx.Element, cx.AddOp, cx.MulOp, cx.MaxOp, cx.MinOp, cx.LnOp, cx.Log2Op,
    cx.Log10Op, cx.CeilOp, cx.FloorOp, cx.AbsOp, cx.ModOp, cx.PowOp, cx.SumOp, cx.ProdOp,
    cx.Subscript, cx.Placeholder, cx.ArrayLength, cx.BinaryVar, cx.IntegerVar, cx.ContinuousVar,
]
CONDITION_CLASSES = [
    cx.EqualOp, cx.LessThanEqualOp, cx.GreaterThanEqualOp, cx.NotEqualOp, cx.LessThanOp,
    cx.GreaterThanOp, cx.AndOp, cx.OrOp, cx.XorOp,
]
# The classes the transpiler dispatches on, and the other library classes it tests for.
REGISTERED = EXPRESSION_CLASSES + CONDITION_CLASSES
OTHERS = [cx.Range, cx.Problem, cx.Constraint, cx.CustomPenaltyTerm]


def tree(node):
    """A node as nested tuples: `==` on nodes builds conditions, so compare these instead."""
    if isinstance(node, tuple):
        return tuple(tree(item) for item in node)
    if node is None or isinstance(node, (int, float, str)):
        return node
    if isinstance(node, cx.NumberLit):
        return node.value
    if isinstance(node, (cx.Placeholder, cx.Element, cx.BinaryVar, cx.IntegerVar, cx.ContinuousVar)):
        return node.name
    fields = ("variable", "subscripts", "array", "axis", "index", "terms", "operand",
              "base", "exponent", "left", "right", "condition")
    return (type(node).__name__, *(tree(getattr(node, f)) for f in fields if hasattr(node, f)))


@pytest.fixture
def m():
    """A small model vocabulary: scalars x, y, z; arrays a (1-D data), d (2-D data), xs (1-D variable)."""

    class Vocabulary:
        x, y, z = (cx.BinaryVar(name) for name in "xyz")
        N = cx.Placeholder("N")
        a = cx.Placeholder("a", ndim=1)
        d = cx.Placeholder("d", ndim=2)
        xs = cx.BinaryVar("xs", shape=(N,))
        i = cx.Element("i", belong_to=N)
        j = cx.Element("j", belong_to=cx.Range(1, N))

    return Vocabulary


# --- building ---------------------------------------------------------------------


@pytest.mark.parametrize("cls", REGISTERED, ids=lambda c: c.__name__)
def test_no_registered_class_derives_from_another(cls):
    # Dispatch by class would otherwise send a node to its base's converter.
    others = set(REGISTERED + OTHERS) - {cls}
    assert not [base.__name__ for base in cls.__mro__ if base in others]


def test_expressions_and_conditions_are_separate_families():
    assert all(issubclass(c, cx.Expression) and not issubclass(c, cx.Condition)
               for c in EXPRESSION_CLASSES)
    assert all(issubclass(c, cx.Condition) and not issubclass(c, cx.Expression)
               for c in CONDITION_CLASSES)


def test_leaves_hold_what_the_transpiler_reads(m):
    assert (m.N.name, m.N.ndim, m.d.ndim) == ("N", 0, 2)
    assert (m.i.name, tree(m.i.belong_to), m.i.ndim) == ("i", "N", 0)
    assert isinstance(m.j.belong_to, cx.Range) and tree((m.j.belong_to.start, m.j.belong_to.end)) == (1, "N")
    row = cx.Element("r", belong_to=m.d)  # runs over the rows of d
    assert (row.belong_to, row.ndim, cx.Element("c", belong_to=row).ndim) == (m.d, 1, 0)
    assert cx.Element("five", belong_to=5).belong_to.value == 5

    n = cx.IntegerVar("n", shape=(m.N, 3), lower_bound=0, upper_bound=m.d)
    assert (n.name, tree(n.shape), n.ndim) == ("n", ("N", 3), 2)
    assert (tree(n.lower_bound), tree(n.upper_bound)) == (0, "d")
    c = cx.ContinuousVar("c", lower_bound=-1.5, upper_bound=m.N)
    assert (c.shape, c.ndim, c.lower_bound.value, c.upper_bound) == ((), 0, -1.5, m.N)
    assert (m.xs.shape[0], m.xs.ndim) == (m.N, 1)

    length = m.d.shape[1]
    assert isinstance(length, cx.ArrayLength) and (length.array, length.axis) == (m.d, 1)


@pytest.mark.parametrize("value, expected", [(3, 3), (2.5, 2.5), (np.int64(4), 4), (np.float32(0.5), 0.5)])
def test_numbers_become_plain_python_numbers(value, expected):
    number = cx.NumberLit(value)
    assert number.value == expected and type(number.value) is type(expected)


def test_subscripts(m):
    s = m.d[m.i, 2]
    assert isinstance(s, cx.Subscript) and s.variable is m.d and tree(s.subscripts) == ("i", 2)
    assert (s.ndim, m.d[m.i].ndim) == (0, 1)
    nested = m.d[m.i][m.j]  # kept as written; the transpiler flattens it
    assert tree(nested) == ("Subscript", ("Subscript", "d", ("i",)), ("j",))
    row = cx.Element("r", belong_to=m.d)
    assert tree(row[0]) == ("Subscript", "r", (0,)) and row[0].ndim == 0
    assert tree(m.xs[np.int64(1)].subscripts) == (1,)
    assert tree(m.xs[m.i + 1].subscripts) == (("AddOp", ("i", 1)),)


def test_shapes_are_length_expressions(m):
    assert tree(m.d.shape) == (("ArrayLength", "d", 0), ("ArrayLength", "d", 1))
    assert tree(m.d[m.i].shape) == (("ArrayLength", ("Subscript", "d", ("i",)), 0),)
    x2 = cx.BinaryVar("x2", shape=(m.N, 4))
    assert tree(x2[m.i].shape) == (4,)  # a variable's shape is the one it was declared with


# --- operators --------------------------------------------------------------------

LOWERING = [
    # the lowering of -, / and unary minus
    ("-x", lambda x, y, z: -x, ("MulOp", (-1, "x"))),
    ("x - y", lambda x, y, z: x - y, ("AddOp", ("x", ("MulOp", (-1, "y"))))),
    ("3 - x", lambda x, y, z: 3 - x, ("AddOp", (3, ("MulOp", (-1, "x"))))),
    ("x / 4", lambda x, y, z: x / 4, ("MulOp", ("x", 0.25))),
    ("x / y", lambda x, y, z: x / y, ("MulOp", ("x", ("PowOp", "y", -1)))),
    ("2 / x", lambda x, y, z: 2 / x, ("MulOp", (2, ("PowOp", "x", -1)))),
    ("x ** 2", lambda x, y, z: x ** 2, ("PowOp", "x", 2)),
    ("2 ** x", lambda x, y, z: 2 ** x, ("PowOp", 2, "x")),
    ("x % 3", lambda x, y, z: x % 3, ("ModOp", "x", 3)),
    ("7 % x", lambda x, y, z: 7 % x, ("ModOp", 7, "x")),
    ("abs(x)", lambda x, y, z: abs(x), ("AbsOp", "x")),
    # chains flatten, other nestings stay
    ("x + y + z", lambda x, y, z: x + y + z, ("AddOp", ("x", "y", "z"))),
    ("(x + y) + (z + x)", lambda x, y, z: (x + y) + (z + x), ("AddOp", ("x", "y", "z", "x"))),
    ("x - y - z", lambda x, y, z: x - y - z, ("AddOp", ("x", ("MulOp", (-1, "y")), ("MulOp", (-1, "z"))))),
    ("x * y * z", lambda x, y, z: x * y * z, ("MulOp", ("x", "y", "z"))),
    ("-(x * y)", lambda x, y, z: -(x * y), ("MulOp", (-1, "x", "y"))),
    ("x / y / z", lambda x, y, z: x / y / z, ("MulOp", ("x", ("PowOp", "y", -1), ("PowOp", "z", -1)))),
    ("x * (y + z)", lambda x, y, z: x * (y + z), ("MulOp", ("x", ("AddOp", ("y", "z"))))),
    ("1 + x keeps order", lambda x, y, z: 1 + x, ("AddOp", (1, "x"))),
    ("numpy scalar", lambda x, y, z: np.float64(2) * x, ("MulOp", (2.0, "x"))),
    # comparisons build conditions; Python reflects a number on the left
    ("x == 1", lambda x, y, z: x == 1, ("EqualOp", "x", 1)),
    ("x != y", lambda x, y, z: x != y, ("NotEqualOp", "x", "y")),
    ("x < 1", lambda x, y, z: x < 1, ("LessThanOp", "x", 1)),
    ("x <= y", lambda x, y, z: x <= y, ("LessThanEqualOp", "x", "y")),
    ("x > 1", lambda x, y, z: x > 1, ("GreaterThanOp", "x", 1)),
    ("0 <= x", lambda x, y, z: 0 <= x, ("GreaterThanEqualOp", "x", 0)),
    ("& chain", lambda x, y, z: (x == 1) & (y == 1) & (z == 1),
     ("AndOp", (("EqualOp", "x", 1), ("EqualOp", "y", 1), ("EqualOp", "z", 1)))),
    ("| of &", lambda x, y, z: (x == 1) | (y == 1) & (z == 1),
     ("OrOp", (("EqualOp", "x", 1), ("AndOp", (("EqualOp", "y", 1), ("EqualOp", "z", 1)))))),
    ("^ chain", lambda x, y, z: (x == 1) ^ (y == 1) ^ (z == 1),
     ("XorOp", (("EqualOp", "x", 1), ("EqualOp", "y", 1), ("EqualOp", "z", 1)))),
]


@pytest.mark.parametrize("build, expected", [case[1:] for case in LOWERING], ids=[c[0] for c in LOWERING])
def test_operators_lower_to_nodes(m, build, expected):
    assert tree(build(m.x, m.y, m.z)) == expected


def test_sum_built_in_a_loop_stays_shallow_and_leaves_operands_alone(m):
    total = 0
    for k in range(500):
        total = total + k * m.x
    assert isinstance(total, cx.AddOp) and len(total.terms) == 501
    assert not any(isinstance(term, cx.AddOp) for term in total.terms)

    pair = m.x + m.y
    pair + m.z
    assert tree(pair) == ("AddOp", ("x", "y"))  # nodes are never extended in place


FUNCTIONS = [
    (lambda m: cx.ln(m.x), ("LnOp", "x")),
    (lambda m: cx.log2(m.x), ("Log2Op", "x")),
    (lambda m: cx.log10(m.x), ("Log10Op", "x")),
    (lambda m: cx.ceil(m.x / 2), ("CeilOp", ("MulOp", ("x", 0.5)))),
    (lambda m: cx.floor(m.x), ("FloorOp", "x")),
    (lambda m: cx.abs(m.x - 1), ("AbsOp", ("AddOp", ("x", ("MulOp", (-1, 1)))))),
    (lambda m: cx.max(m.x, 1), ("MaxOp", ("x", 1))),
    (lambda m: cx.min([m.x, m.y, 0]), ("MinOp", ("x", "y", 0))),
    (lambda m: cx.sum(m.i, m.xs[m.i]), ("SumOp", "i", ("Subscript", "xs", ("i",)), None)),
    (lambda m: cx.prod(m.i, m.a[m.i], condition=m.i != 0),
     ("ProdOp", "i", ("Subscript", "a", ("i",)), ("NotEqualOp", "i", 0))),
    # several elements nest outermost first; the condition filters the innermost
    (lambda m: cx.sum([m.i, m.j], m.d[m.i, m.j], condition=m.i != m.j),
     ("SumOp", "i", ("SumOp", "j", ("Subscript", "d", ("i", "j")), ("NotEqualOp", "i", "j")), None)),
]


@pytest.mark.parametrize("build, expected", FUNCTIONS)
def test_functions_build_nodes(m, build, expected):
    assert tree(build(m)) == expected


# --- text forms -------------------------------------------------------------------

TEXTS = [
    (lambda m: m.xs[m.i] * m.d[m.i, m.j], "xs[i] * d[i, j]"),
    (lambda m: m.x - m.y + 2 * m.z - 3, "x - y + 2 * z - 3"),
    (lambda m: m.x - (m.y + m.z), "x - (y + z)"),
    (lambda m: -m.x * m.y, "-x * y"),
    (lambda m: -(m.x + m.y) * 2, "-(x + y) * 2"),
    (lambda m: m.x / (m.y * m.z), "x / (y * z)"),
    (lambda m: m.x / 4, "x * 0.25"),
    (lambda m: (m.x + 1) ** 2, "(x + 1) ** 2"),
    (lambda m: (-2) ** m.x, "(-2) ** x"),
    (lambda m: m.x ** m.y ** 2, "x ** y ** 2"),
    (lambda m: (m.x ** m.y) ** 2, "(x ** y) ** 2"),
    (lambda m: m.x * (m.y % 3), "x * (y % 3)"),
    (lambda m: (m.i + 1) % m.N, "(i + 1) % N"),
    (lambda m: cx.sum(m.i, m.a[m.i], condition=m.i != m.j), "sum_{i | i != j}(a[i])"),
    (lambda m: cx.max(m.x, cx.ln(m.y + 1)), "max(x, ln(y + 1))"),
    (lambda m: m.d.shape[1] + m.d[m.i][m.j], "d.shape[1] + d[i][j]"),
    (lambda m: (m.x <= 1) & ((m.y >= 0) | (m.i != m.j)), "(x <= 1) & ((y >= 0) | (i != j))"),
]


@pytest.mark.parametrize("build, text", TEXTS, ids=[t for _, t in TEXTS])
def test_text_forms_are_compact_and_deterministic(m, build, text):
    node = build(m)
    assert str(node) == text == str(build(m))
    assert repr(node) == f"<{type(node).__name__} {text}>"


# --- misuse -----------------------------------------------------------------------

MISUSE = [
    # conditions have no truth value
    ("bool of condition", lambda m: bool(m.x <= 1), TypeError, "no truth value"),
    ("chained comparison", lambda m: 0 <= m.x <= 5, TypeError, "chained comparison"),
    ("builtin max", lambda m: max(m.x, m.y), TypeError, "no truth value"),
    # operands that are not numbers
    ("str operand", lambda m: m.x + "a", TypeError, "number or a calyxa expression, not str"),
    ("reflected str", lambda m: "a" * m.x, TypeError, "not str"),
    ("list operand", lambda m: m.x * [1, 2], TypeError, "not list"),
    ("array operand", lambda m: m.x + np.array([1, 2]), TypeError, "not ndarray"),
    ("array on the left", lambda m: np.array([1, 2]) + m.x, TypeError, "not ndarray"),
    ("None compared", lambda m: m.x == None, TypeError, "not NoneType"),  # noqa: E711
    ("bool operand", lambda m: m.x + True, TypeError, "not bool"),
    ("NaN operand", lambda m: m.x * float("nan"), ValueError, "NaN"),
    ("condition as number", lambda m: m.x + (m.y <= 1), TypeError, "condition y <= 1"),
    ("expression in &", lambda m: (m.x <= 1) & m.y, TypeError, "must be a condition"),
    ("division by zero", lambda m: m.x / 0, ZeroDivisionError, "x is divided by zero"),
    # arrays and subscripts
    ("array in arithmetic", lambda m: m.xs + 1, TypeError, "xs has 1 dimension(s) left"),
    ("too many subscripts", lambda m: m.xs[m.i, m.j], IndexError, "2 subscript(s)"),
    ("subscripted range element", lambda m: m.i[0], IndexError, "i has 0 dimension(s)"),
    ("subscripted sum", lambda m: (m.x + m.y)[0], TypeError, "can be subscripted"),
    ("float subscript", lambda m: m.xs[1.5], TypeError, "not float"),
    ("negative subscript", lambda m: m.xs[-1], IndexError, "count from 0"),
    ("slice", lambda m: m.xs[0:2], TypeError, "not slice"),
    ("iteration", lambda m: iter(m.xs), TypeError, "not iterable"),
    # constructors
    ("sum index", lambda m: cx.sum(m.x, m.x), TypeError, "must be an Element"),
    ("sum condition", lambda m: cx.sum(m.i, m.xs[m.i], condition=True), TypeError, "not bool"),
    ("empty max", lambda m: cx.max(), ValueError, "at least one term"),
    ("element over variables", lambda m: cx.Element("e", belong_to=m.xs), TypeError, "instance data"),
    ("bound dimensions", lambda m: cx.IntegerVar("n", shape=(2, 2), lower_bound=0, upper_bound=m.a),
     ValueError, "upper bound of n has 1 dimension(s)"),
    ("shape not a tuple", lambda m: cx.BinaryVar("b", shape=3), TypeError, "shape must be a tuple"),
    ("name not a str", lambda m: cx.Placeholder(3), TypeError, "non-empty str"),
    ("negative ndim", lambda m: cx.Placeholder("p", ndim=-1), TypeError, "non-negative int"),
    ("length of a variable", lambda m: cx.ArrayLength(m.xs), TypeError, "instance data"),
    ("missing axis", lambda m: cx.ArrayLength(m.d, axis=2), ValueError, "no axis 2"),
]


@pytest.mark.parametrize("build, error, message", [c[1:] for c in MISUSE], ids=[c[0] for c in MISUSE])
def test_misuse_raises_a_clear_error(m, build, error, message):
    with pytest.raises(error) as caught:
        build(m)
    assert message in str(caught.value)


def test_every_operator_refuses_non_numbers(m):
    operators = ["__add__", "__radd__", "__sub__", "__rsub__", "__mul__", "__rmul__", "__truediv__",
                 "__rtruediv__", "__pow__", "__rpow__", "__mod__", "__rmod__",
                 "__eq__", "__ne__", "__lt__", "__le__", "__gt__", "__ge__"]
    for name, operand in itertools.product(operators, ["s", {}, object()]):
        with pytest.raises(TypeError, match="number or a calyxa expression"):
            getattr(m.x, name)(operand)


def test_element_rewired_onto_itself_is_refused_not_looped(m):
    row = cx.Element("r", belong_to=m.d)
    row.belong_to = row  # nodes are plain objects: a user can make a chain without a root
    with pytest.raises(ValueError, match="indexes itself"):
        row[0].shape
