"""Flattening of higher-order trees into binary polynomials (module ostrel)."""

import contextlib
import itertools
import math
import random
from collections import OrderedDict

import numpy as np
import pytest

from calyxa_transpiler.core.pubo import ostrel
from calyxa_transpiler.core.substitute import higher_subsititute as h
from calyxa_transpiler.core.substitute.orvast import SubstitutedExpression
from tests.support.paths import force_generic

flatten = ostrel.higher_tree_to_binary_coeff
square_coeff = ostrel.square_coeff


def typed(pair):
    coeff, constant = pair
    return [(k, v, type(v)) for k, v in coeff.items()], (constant, type(constant))


def leaf(coeff, constant=0.0):
    return h.SubsExprNode(SubstitutedExpression(coeff, constant, 1))


def shift(coeff, constant):
    """An encoder that moves integer index i to binary index 10 + i, keeping the coefficients."""
    return {tuple(10 + i for i in key): c for key, c in coeff.items()}, constant


class Log:
    """Recording stand-ins: an encoder and wrappers of the module's folds, logging in one list."""

    def __init__(self, monkeypatch=None, *names):
        self.calls = []
        for name in names:
            monkeypatch.setattr(ostrel, name, self.wrap(name, getattr(ostrel, name)))

    def encoder(self, coeff, constant):
        self.calls.append(("encode", coeff, constant))
        return shift(coeff, constant)

    def wrap(self, name, real):
        def stand_in(*args):
            result = real(*args)
            self.calls.append((name, args, result))
            return result

        return stand_in

    def names(self):
        return [call[0] for call in self.calls]


P, Q, R = {(0,): 1.0}, {(1,): 2.0}, {(2,): 3.0, (0,): 1.0}


# ---- square_coeff ---------------------------------------------------------------------------------

SQUARES = [
    ({(0,): 2.0, (1,): 3.0}, 1.0, ({(0, 1): 12.0, (0,): 8.0, (1,): 15.0}, 1.0)),
    # the cross key follows the dict's order, unsorted
    ({(1,): 1.0, (0,): 1.0}, 0.0, ({(1, 0): 2.0, (1,): 1.0, (0,): 1.0}, 0.0)),
    # the cross term of (0,) and (1,) and the own term of (0, 1) meet on one key
    ({(0,): 1.0, (1,): 1.0, (0, 1): 1.0}, 0.0,
     ({(0, 1): 3.0, (0, 0, 1): 2.0, (0,): 1.0, (1, 0, 1): 2.0, (1,): 1.0}, 0.0)),
    ({(0, 1): 1.0, (1, 0): 1.0}, 0.5, ({(0, 1, 1, 0): 2.0, (0, 1): 2.0, (1, 0): 2.0}, 0.25)),  # never reduced
    ({}, 3.0, ({}, 9.0)),
    ({}, 2, ({}, 4.0)),  # the constant is taken as a float
    ({(): 2}, 0.0, ({(): 4.0}, 0.0)),  # 2 ** 2 + 0.0 * 2
    ({(0,): 3, (1,): 1}, 0.0, ({(0, 1): 6, (0,): 9.0, (1,): 1.0}, 0.0)),  # int cross terms stay ints
    ({(0,): 2**62, (1,): 2}, 1.0, ({(0, 1): 2**64, (0,): 2.0**124 + 2.0**63, (1,): 8.0}, 1.0)),  # past int64
    ({(0,): -0.0}, 0.0, ({(0,): 0.0}, 0.0)),
    ({(5,): 0.1, (2,): 0.3}, -0.7, ({(5, 2): 2 * 0.1 * 0.3, (5,): 0.1**2 + -1.4 * 0.1, (2,): 0.3**2 + -1.4 * 0.3}, (-0.7) ** 2)),
]


@pytest.mark.parametrize("coeff, constant, expected", SQUARES)
@pytest.mark.parametrize("path", ["native", "generic"])
def test_square_coeff(coeff, constant, expected, path):
    before = repr(coeff)
    runs = ostrel._fast_path_runs()
    with force_generic(ostrel, h) if path == "generic" else contextlib.nullcontext():
        result = square_coeff(coeff, constant)
    assert ostrel._fast_path_runs() == runs + (path == "native")
    assert type(result) is tuple and type(result[0]) is dict and result[0] is not coeff
    assert repr(typed(result)) == repr(typed(expected))
    assert repr(coeff) == before


def test_square_coeff_argument_rules():
    # the constant is converted first: a non-number fails before the dict is looked at
    with pytest.raises(TypeError, match="must be real number, not str"):
        square_coeff(OrderedDict(), "1")
    with pytest.raises(TypeError, match=r"^Argument 'coeff' has incorrect type \(expected dict, got NoneType\)$"):
        square_coeff(None, 1.0)
    with pytest.raises(TypeError, match=r"^Argument 'coeff' has incorrect type \(expected dict, got collections.OrderedDict\)$"):
        square_coeff(OrderedDict({(0,): 1.0}), 1.0)
    assert square_coeff(constant=np.float64(3.0), coeff={(0,): 1.0}) == ({(0,): 7.0}, 9.0)
    assert square_coeff({}, 1e200) == ({}, math.inf)  # computed on the double


def test_square_coeff_of_other_keys_and_values():
    runs = ostrel._fast_path_runs()
    assert square_coeff({("a",): 1.0, ("b", "c"): np.float64(2.0)}, 0.0) == (
        {("a", "b", "c"): 4.0, ("a",): 1.0, ("b", "c"): 4.0}, 0.0)
    assert square_coeff({(0,): np.float64(2.0)}, 1.0) == ({(0,): 8.0}, 1.0)
    assert ostrel._fast_path_runs() == runs


# ---- the flattening: order of calls through the module's names -----------------------------------------------


def test_sum_folds_operands_left_to_right(monkeypatch):
    log = Log(monkeypatch, "add_coeff")
    result = flatten(h.SubsExprAdd([leaf(P, 1.0), leaf(Q, 2.0), leaf(R, 3.0)]), log.encoder)
    assert log.names() == ["encode", "encode", "add_coeff", "encode", "add_coeff"]
    assert [c[1] for c in log.calls if c[0] == "encode"] == [P, Q, R]
    first, second = log.calls[2], log.calls[4]
    assert first[1] == ({(10,): 1.0}, 1.0, {(11,): 2.0}, 2.0)
    assert second[1] == (*first[2], {(12,): 3.0, (10,): 1.0}, 3.0)
    assert type(result) is tuple and result == ({(10,): 2.0, (11,): 2.0, (12,): 3.0}, 6.0)


def test_single_operand_and_product(monkeypatch):
    log = Log(monkeypatch, "add_coeff", "mul_coeff")
    assert flatten(h.SubsExprAdd([leaf(P)]), log.encoder) == ({(10,): 1.0}, 0.0)
    assert flatten(h.SubsExprMul((leaf(Q, 1.0),)), log.encoder) == ({(11,): 2.0}, 1.0)
    assert log.names() == ["encode", "encode"]
    log.calls.clear()
    result = flatten(h.SubsExprMul([leaf(P, 2.0), leaf(Q, 0.5)]), log.encoder)
    assert log.names() == ["encode", "encode", "mul_coeff"]
    assert log.calls[2][1] == ({(10,): 1.0}, 2.0, {(11,): 2.0}, 0.5)
    assert result == ({(11,): 4.0, (10,): 0.5, (10, 11): 2.0}, 1.0)


@pytest.mark.parametrize(
    "power, names",
    [
        (0, ["encode"]),
        (1, ["encode"]),
        (2, ["encode", "square_coeff"]),
        (3, ["encode", "square_coeff", "mul_coeff"]),
        (4, ["encode", "square_coeff", "mul_coeff", "mul_coeff"]),
        (3.0, ["encode", "square_coeff", "mul_coeff"]),  # a whole float counts as whole
        (np.int64(3), ["encode", "square_coeff", "mul_coeff"]),
        (np.array(3.0), ["encode", "square_coeff", "mul_coeff"]),  # a 0-d array of a whole float too
        (True, ["encode"]),
    ],
)
def test_power_calls(monkeypatch, power, names):
    log = Log(monkeypatch, "square_coeff", "mul_coeff")
    result = flatten(h.SubsExprPower(leaf(R, 1.0), power), log.encoder)
    assert log.names() == names
    operand = ({(12,): 3.0, (10,): 1.0}, 1.0)
    if power == 0:
        assert result == ({}, 1) and type(result[1]) is int
    elif power == 1:
        assert result == operand
    else:
        assert log.calls[1][1] == operand
        running = log.calls[1][2]
        for call in log.calls[2:]:  # the running result on the left, the operand on the right
            assert call[1] == (running[0], running[1], *operand)
            running = call[2]
        assert result is running  # a power hands on the last result itself
    assert type(result) is tuple


def test_power_result_must_be_a_tuple(monkeypatch):
    monkeypatch.setattr(ostrel, "square_coeff", lambda coeff, constant: [coeff, constant])
    with pytest.raises(TypeError, match=r"^Expected tuple, got list$"):
        flatten(h.SubsExprPower(leaf(P), 2), shift)
    # item 0 and item 1 of a list serve for the next product, whose tuple is returned
    assert flatten(h.SubsExprPower(leaf(P, 1.0), 3), shift) == ({(10,): 2.0, (10, 10): 1.0}, 1.0)


def test_power_operand_goes_through_square_coeffs_entry(monkeypatch):
    def odd_dict(coeff, constant):
        return OrderedDict(coeff), constant

    def text_constant(coeff, constant):
        return dict(coeff), "1"

    for patched in (False, True):
        if patched:  # the same rules when the module name is replaced by a wrapper
            monkeypatch.setattr(ostrel, "square_coeff", Log().wrap("square_coeff", square_coeff))
        with pytest.raises(TypeError, match="Argument 'coeff' has incorrect type .expected dict, got collections.OrderedDict"):
            flatten(h.SubsExprPower(leaf(P), 2), odd_dict)
        with pytest.raises(TypeError, match="must be real number, not str"):
            flatten(h.SubsExprPower(leaf(P), 2), text_constant)


def test_subtrees_are_flattened_through_the_module_name(monkeypatch):
    seen = []
    real = ostrel.higher_tree_to_binary_coeff

    def spy(tree, encoder):
        seen.append(type(tree).__name__)
        return real(tree, encoder)

    monkeypatch.setattr(ostrel, "higher_tree_to_binary_coeff", spy)
    tree = h.SubsExprAdd([h.SubsExprPower(leaf(P), 2), h.SubsExprMul([leaf(Q), leaf(R)])])
    real(tree, shift)
    assert seen == ["SubsExprPower", "SubsExprNode", "SubsExprMul", "SubsExprNode", "SubsExprNode"]


def test_leaves():
    class Expr:
        reads = 0

        @property
        def coeff(self):
            return {(0,): 1.0}

        constant = 2.0

    class Leaf(h.SubsExprNode):  # subclasses count
        @property
        def expr(self):
            Expr.reads += 1
            return Expr()

    assert flatten(Leaf(None), lambda coeff, constant: [coeff, constant]) == ({(0,): 1.0}, 2.0)
    assert Expr.reads == 2  # the member is read once for the coefficients, once for the constant
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        flatten(leaf(P), lambda coeff, constant: (coeff, constant, 0))
    with pytest.raises(ValueError, match=r"^need more than 1 value to unpack$"):
        flatten(leaf(P), lambda coeff, constant: [coeff])
    with pytest.raises(AttributeError):
        flatten(h.SubsExprNode(object()), shift)
    with pytest.raises(ZeroDivisionError):  # the encoder's errors pass unchanged
        flatten(leaf(P), lambda coeff, constant: 1 / 0)


def test_called_by_keyword():
    assert flatten(spoolexr=shift, expr_tree=leaf(P)) == ({(10,): 1.0}, 0.0)


# ---- malformed trees ------------------------------------------------------------------------------------


@pytest.mark.parametrize("node", [3, None, "x", SubstitutedExpression({}, 0.0, 0)])
def test_unsupported_nodes(node):
    with pytest.raises(TypeError) as info:
        flatten(node, shift)
    assert str(info.value) == f"{type(node)!r} is not supported."


def test_unsupported_subtree_stops_before_later_operands():
    log = Log()
    with pytest.raises(TypeError, match=r"^<class 'int'> is not supported\.$"):
        flatten(h.SubsExprAdd([leaf(P), h.SubsExprMul([leaf(Q), 7]), leaf(R)]), log.encoder)
    assert [c[1] for c in log.calls] == [P, Q]


@pytest.mark.parametrize("power", [-1, -2, 2.5, 0.5, -0.5, -3.0, math.nan, math.inf, "2", None, np.float32(1.5),
                                   np.array(2.5), np.array([2]), np.array(-1)])
def test_power_must_be_a_whole_number_of_zero_or_more(power):
    log = Log()
    with pytest.raises(ValueError) as info:
        flatten(h.SubsExprAdd([leaf(P), h.SubsExprPower(leaf(Q), power)]), log.encoder)
    assert str(info.value) == f"SubsExprPower with the power {power!r}: the power must be a whole number of 0 or more"
    assert [c[1] for c in log.calls] == [P]  # the power's operand is never encoded


@pytest.mark.parametrize("cls, what", [(h.SubsExprAdd, "a sum"), (h.SubsExprMul, "a product")])
def test_sum_or_product_needs_operands(cls, what):
    log = Log()
    for empty in ([], ()):
        with pytest.raises(ValueError) as info:
            flatten(h.SubsExprMul([leaf(P), cls(empty), leaf(Q)]), log.encoder)
        assert str(info.value) == f"{cls.__name__} without operands: {what} needs at least one operand"
    assert [c[1] for c in log.calls] == [P, P]


# ---- native against generic, and values ------------------------------------------------------------------


class RandomTrees:
    """Seeded random trees of plain numbers (or, with `plain` false, some numpy floats and big
    ints too), kept to at most `budget` terms when multiplied out."""

    def __init__(self, seed, plain=True, budget=2000):
        self.rng = random.Random(seed)
        self.plain = plain
        self.budget = budget

    def coefficient(self):
        values = [1.0, -2.0, 0.5, 3, -1, 0.0]
        if not self.plain:
            values += [np.float64(1.5), 2**62]
        return self.rng.choice(values)

    def leaf(self, variables):
        coeff = {}
        for _ in range(self.rng.randrange(4)):
            key = tuple(self.rng.randrange(variables) for _ in range(self.rng.randrange(1, 3)))
            coeff[key] = self.coefficient()
        return leaf(coeff, self.rng.choice([0.0, 1.0, -1.5, 2]))

    def grow(self, depth, variables):
        r = self.rng.randrange(5) if depth > 0 else 0
        if r == 0:
            return self.leaf(variables)
        if r in (1, 2):
            cls = h.SubsExprAdd if r == 1 else h.SubsExprMul
            return cls([self.grow(depth - 1, variables) for _ in range(self.rng.randrange(1, 4))])
        return h.SubsExprPower(self.grow(depth - 1, variables), self.rng.choice([0, 1, 2, 2, 3, 3.0]))

    def tree(self, depth, variables=3, power=None):
        while True:
            tree = self.grow(depth, variables)
            if power is not None:
                tree = h.SubsExprPower(tree, power)
            if terms(tree) <= self.budget:
                return tree


def terms(tree):
    """An upper bound of the number of terms of the flattened tree (the constant counted as one)."""
    if isinstance(tree, h.SubsExprNode):
        return len(tree.expr.coeff) + 1
    if isinstance(tree, h.SubsExprAdd):
        return sum(terms(t) for t in tree.operands)
    if isinstance(tree, h.SubsExprMul):
        return math.prod(terms(t) for t in tree.operands)
    return terms(tree.operand) ** int(tree.power)


@pytest.mark.parametrize("seed", range(30))
def test_native_and_generic_agree(seed):
    trees = RandomTrees(seed, plain=seed % 3 != 0)
    for _ in range(5):
        tree = trees.tree(2, power=trees.rng.choice([2, 3]))
        runs = ostrel._fast_path_runs()
        native = flatten(tree, shift)
        ran = ostrel._fast_path_runs() > runs
        with force_generic(ostrel, h):
            reference = flatten(tree, shift)
        assert repr(typed(native)) == repr(typed(reference))
        if seed % 3 != 0:
            assert ran  # the root's power at least was native


def integer_encoder(coeff, constant):
    """Integer variable v in [0, 3] as bits 2v (weight 1) and 2v + 1 (weight 2), multiplied out."""
    out = {}
    for key, c in coeff.items():
        terms = {(): c}
        for v in key:
            nxt = {}
            for k, value in terms.items():
                for bit, weight in ((2 * v, 1), (2 * v + 1, 2)):
                    nxt[k + (bit,)] = nxt.get(k + (bit,), 0) + value * weight
            terms = nxt
        for k, value in terms.items():
            out[k] = out.get(k, 0) + value
    return out, constant


def tree_value(tree, x):
    if isinstance(tree, h.SubsExprNode):
        e = tree.expr
        return e.constant + sum(c * math.prod(x[v] for v in key) for key, c in e.coeff.items())
    if isinstance(tree, h.SubsExprAdd):
        return sum(tree_value(t, x) for t in tree.operands)
    if isinstance(tree, h.SubsExprMul):
        return math.prod(tree_value(t, x) for t in tree.operands)
    return tree_value(tree.operand, x) ** int(tree.power)


@pytest.mark.parametrize("seed", range(25))
@pytest.mark.parametrize("path", ["native", "generic"])
def test_flattening_keeps_the_values_on_binary_assignments(seed, path):
    trees = RandomTrees(seed, budget=500)
    tree = trees.tree(3, variables=2)
    with force_generic(ostrel, h) if path == "generic" else contextlib.nullcontext():
        coeff, constant = flatten(tree, integer_encoder)
    for bits in itertools.product([0, 1], repeat=4):
        x = [bits[2 * v] + 2 * bits[2 * v + 1] for v in range(2)]
        flat = constant + sum(c * all(bits[i] for i in key) for key, c in coeff.items())
        assert math.isclose(flat, tree_value(tree, x), rel_tol=1e-9, abs_tol=1e-9)


def test_a_tree_too_deep_is_a_recursion_error():
    tree = leaf(P)
    for _ in range(100_000):
        tree = h.SubsExprAdd([tree])
    with pytest.raises(RecursionError):
        flatten(tree, shift)
