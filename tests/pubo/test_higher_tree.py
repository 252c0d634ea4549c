"""The higher-order expression tree and the sum and product of binary polynomial pairs
(module higher_subsititute)."""

import contextlib
import itertools
import random
from collections import OrderedDict

import numpy as np
import pytest

from calyxa_transpiler.core.substitute import higher_subsititute as h
from calyxa_transpiler.core.substitute.orvast import SubstitutedExpression
from tests.support.paths import force_generic


def typed(pair):
    """A pair with every value's type, for comparisons that must see int against float."""
    coeff, constant = pair
    return [(k, v, type(v)) for k, v in coeff.items()], (constant, type(constant))


def value_at(coeff, constant, bits):
    """The polynomial's value on a binary assignment (an index absent from `bits` is 0)."""
    return constant + sum(c * all(bits.get(i, 0) for i in key) for key, c in coeff.items())


# ---- the node records --------------------------------------------------------------------------


def test_nodes_are_plain_records():
    leaf = h.SubsExprNode(SubstitutedExpression({(0,): 1.0}, 0.0, 1))
    tree = h.SubsExprPower(operand=h.SubsExprAdd([leaf, h.SubsExprMul(operands=[leaf, leaf])]), power=2)
    assert tree.operand.operands[1].operands == [leaf, leaf] and tree.power == 2
    assert tree == h.SubsExprPower(h.SubsExprAdd([leaf, h.SubsExprMul([leaf, leaf])]), 2)
    assert tree != h.SubsExprPower(h.SubsExprAdd([leaf]), 2)
    assert repr(h.SubsExprAdd([])) == "SubsExprAdd(operands=[])"
    tree.power = 3  # mutable
    assert tree.power == 3
    with pytest.raises(TypeError):
        h.SubsExprPower(leaf)


def test_the_tree_type_is_any_node():
    for node in (h.SubsExprNode(None), h.SubsExprAdd([]), h.SubsExprMul([]), h.SubsExprPower(None, 0)):
        assert isinstance(node, h.HigherSubstitutedExprTree)
    assert not isinstance(3, h.HigherSubstitutedExprTree)


# ---- add_coeff and mul_coeff: pinned results ---------------------------------------------------------

ADD_CASES = [
    # (coeff1, constant1, coeff2, constant2, expected pair): the left keys first, the right ones
    # added in order, keys never reduced
    ({(0,): 1.0, (0, 1): 2.0}, 1.0, {(1, 0): 3.0, (0,): -1.0}, 2.5,
     ({(0,): 0.0, (0, 1): 2.0, (1, 0): 3.0}, 3.5)),
    ({}, 0, {}, 0, ({}, 0)),
    ({(): 2}, 1, {(): 3, (2, 2): 1}, 4, ({(): 5, (2, 2): 1}, 5)),  # ints stay ints
    ({(0,): 0.1}, 0.0, {(0,): 0.2}, 0.0, ({(0,): 0.1 + 0.2}, 0.0)),  # held + new
]

MUL_CASES = [
    # the right terms times constant1, the left terms times constant2, then the cross terms
    # under the left key's indices followed by the right key's
    ({(0,): 2.0}, 3.0, {(1,): 5.0, (0,): 1.0}, 0.5,
     ({(1,): 15.0, (0,): 4.0, (0, 1): 10.0, (0, 0): 2.0}, 1.5)),
    ({(1,): 1.0}, 0.0, {(0,): 1.0}, 0.0, ({(1, 0): 1.0}, 0.0)),  # zero constants bring no terms
    ({(0,): 1.0, (1,): 1.0}, 1.0, {(1,): 1.0, (0,): 1.0}, 1.0,
     ({(1,): 2.0, (0,): 2.0, (0, 1): 1.0, (0, 0): 1.0, (1, 1): 1.0, (1, 0): 1.0}, 1.0)),
    ({}, 2, {(3,): 4}, 5, ({(3,): 8}, 10)),
    # keys of one length on each side, the lengths different: no key can be met twice
    ({(0,): 2.0, (2,): 1.0}, 1.0, {(0, 1): 3.0, (1, 0): 1.0}, 2.0,
     ({(0, 1): 3.0, (1, 0): 1.0, (0,): 4.0, (2,): 2.0, (0, 0, 1): 6.0, (0, 1, 0): 2.0, (2, 0, 1): 3.0,
       (2, 1, 0): 1.0}, 2.0)),
    ({(0,): 1}, float("nan"), {}, 2.0, ({(0,): 2.0}, float("nan"))),  # NaN is not zero
    ({(0,): 2**62}, 4, {(1,): 4}, 1, ({(1,): 16, (0,): 2**62, (0, 1): 2**64}, 4)),  # past int64
]


@pytest.mark.parametrize("function, case", [(h.add_coeff, c) for c in ADD_CASES] + [(h.mul_coeff, c) for c in MUL_CASES])
@pytest.mark.parametrize("path", ["native", "generic"])
def test_pinned_results(function, case, path):
    coeff1, constant1, coeff2, constant2, expected = case
    before = (repr(coeff1), repr(coeff2))
    with force_generic(h) if path == "generic" else contextlib.nullcontext():
        result = function(coeff1, constant1, coeff2, constant2)
    assert type(result) is tuple and type(result[0]) is dict
    assert result[0] is not coeff1 and result[0] is not coeff2
    assert repr(typed(result)) == repr(typed(expected))
    assert (repr(coeff1), repr(coeff2)) == before


def test_argument_rules():
    for function in (h.add_coeff, h.mul_coeff):
        with pytest.raises(TypeError, match=r"^Argument 'coeff1' has incorrect type \(expected dict, got collections.OrderedDict\)$"):
            function(OrderedDict(), 0.0, {}, 0.0)
        with pytest.raises(TypeError, match=r"^Argument 'coeff2' has incorrect type \(expected dict, got NoneType\)$"):
            function({}, 0.0, None, 0.0)
        assert function(coeff1={(0,): 1.0}, constant1=1.0, coeff2={}, constant2=2.0)[0] == (
            {(0,): 1.0} if function is h.add_coeff else {(0,): 2.0})


# ---- native against generic ------------------------------------------------------------------------


PLAIN = [1.0, -2.5, 0.0, 3, -1, 0.1, 2**62, -0.0]
DYADIC = [1.0, -2.5, 0.0, 3, -1, 0.5]  # every sum and product below is exact


def random_pair(rng, plain=True, values=PLAIN):
    coeff = {}
    for _ in range(rng.randrange(6)):
        key = tuple(rng.randrange(4) for _ in range(rng.randrange(4)))
        coeff[key] = rng.choice(values)
    if not plain and coeff:
        key = rng.choice(list(coeff))
        coeff[key] = rng.choice([np.float64(1.5), True, 2**70, np.int64(3)])
    return coeff, rng.choice([0.0, 1.0, -2, 0, 0.5, 2**62])


@pytest.mark.parametrize("seed", range(40))
def test_native_and_generic_agree(seed):
    rng = random.Random(seed)
    for function in (h.add_coeff, h.mul_coeff):
        (c1, k1), (c2, k2) = random_pair(rng, plain=seed % 4 != 0), random_pair(rng)
        runs = h._fast_path_runs()
        native = function(c1, k1, c2, k2)
        assert h._fast_path_runs() == runs + (seed % 4 != 0 or not c1)
        with force_generic(h):
            reference = function(c1, k1, c2, k2)
        assert h._fast_path_runs() == runs + (seed % 4 != 0 or not c1)
        assert repr(typed(native)) == repr(typed(reference))


def test_a_key_of_other_indices_takes_the_generic_path():
    runs = h._fast_path_runs()
    result = h.mul_coeff({("a",): 1.0}, 0.0, {(True,): 2.0}, 0.0)
    assert result == ({("a", True): 2.0}, 0.0) and h._fast_path_runs() == runs


# ---- values ------------------------------------------------------------------------------------------


@pytest.mark.parametrize("seed", range(20))
def test_sum_and_product_keep_polynomial_values(seed):
    rng = random.Random(seed)
    (c1, k1), (c2, k2) = random_pair(rng, values=DYADIC), random_pair(rng, values=DYADIC)
    k1, k2 = rng.choice([0.0, 1.0, -2.0]), rng.choice([0.0, 0.5, 3.0])
    for values in itertools.product([0, 1], repeat=4):
        bits = dict(enumerate(values))
        v1, v2 = value_at(c1, k1, bits), value_at(c2, k2, bits)
        assert value_at(*h.add_coeff(c1, k1, c2, k2), bits) == v1 + v2
        assert value_at(*h.mul_coeff(c1, k1, c2, k2), bits) == v1 * v2
