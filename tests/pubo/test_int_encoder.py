"""Log encoding of bounded integer variables, decoding of binary samples, the binary model record."""

import itertools
import math

import numpy as np
import pytest

from calyxa_transpiler.core.pubo.int_encoder import (
    BinaryModel,
    IntegerEncoder,
    LogEncoding,
    log_encoding,
)


@pytest.mark.parametrize("lower, upper, weights", [
    (0, 0, ()),              # width 0: the value is fixed, no bit
    (5, 5, ()),
    (0, 1, (1,)),            # width 1: one bit of weight 1
    (-3, -2, (1,)),
    (0, 2, (1, 1)),          # width 2: m = 2, weights 1 and the rest 1
    (-1, 6, (1, 2, 4)),      # width 7: a power of two minus one needs no odd last weight
    (0, 8, (1, 2, 4, 1)),    # width 8: the last weight tops the sum up to exactly 8
    (10, 22, (1, 2, 4, 5)),  # width 12
    (0, 255, (1, 2, 4, 8, 16, 32, 64, 128)),
])
def test_weights_reach_every_value_of_the_range_and_nothing_beyond(lower, upper, weights):
    e = log_encoding("y[1]", lower, upper, 7)
    assert (e.name, e.lower, e.upper) == ("y[1]", lower, upper)
    assert e.weights == weights and e.bits == tuple(range(7, 7 + len(weights)))
    coeff, constant = e.polynomial()
    assert coeff == {(b,): w for b, w in zip(e.bits, weights)} and constant == lower
    reached = {lower + sum(w * on for w, on in zip(weights, bits))
               for bits in itertools.product((0, 1), repeat=len(weights))}
    assert reached == set(range(lower, upper + 1))
    assert len(weights) == (upper - lower).bit_length()


@pytest.mark.parametrize("lower, upper, expected", [
    (np.array(0), np.int64(7), (0, 7)),            # how bounds come from instance data
    (np.int32(-2), np.array(3.0), (-2, 3)),
    (2.0, np.float64(4.0), (2, 4)),                # whole floats count
    (True, 3, (1, 3)),
    (-(2**70), -(2**70) + 2, (-(2**70), -(2**70) + 2)),  # beyond int64: Python ints throughout
])
def test_bounds_are_taken_as_python_ints(lower, upper, expected):
    e = log_encoding("y", lower, upper, 0)
    assert (e.lower, e.upper) == expected
    assert type(e.lower) is int and type(e.upper) is int
    assert all(type(w) is int for w in e.weights)


@pytest.mark.parametrize("lower, upper, message", [
    (0.5, 2, "must be finite whole numbers, got lower=0.5, upper=2"),
    (0, math.inf, "must be finite whole numbers, got lower=0, upper=inf"),
    (math.nan, 1, "must be finite whole numbers"),
    (np.array(1.5), 2, "must be finite whole numbers"),
    (np.array([0, 1]), 2, "must be finite whole numbers"),
    ("0", 2, "must be finite whole numbers"),
    (None, 2, "must be finite whole numbers"),
    (3, 1, "integer variable n[2, 0] has its lower bound 3 above its upper bound 1"),
])
def test_bad_bounds_raise_naming_the_variable(lower, upper, message):
    with pytest.raises(ValueError, match="n\\[2, 0\\]") as info:
        log_encoding("n[2, 0]", lower, upper, 0)
    assert message in str(info.value)


def test_argument_types():
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        log_encoding(3, 0, 1, 0)
    with pytest.raises(TypeError, match="Argument 'first_bit' has incorrect type"):
        log_encoding("y", 0, 1, 0.0)


def test_decode_counts_in_python_ints():
    # A sampler's reads are numpy int8: 128 * an int8 one would wrap to -128.
    e = log_encoding("y", -5, 250, 0)
    coeff, constant = e.polynomial()
    ones = {b: np.int8(1) for b in e.bits}
    value = e.decode(ones, coeff, constant)
    assert value == 250 and type(value) is int
    assert e.decode({b: np.int8(0) for b in e.bits}, coeff, constant) == -5
    mixed = {0: 1.0, 1: False, 2: np.uint8(1), 3: 0, 4: True, 5: 0.0, 6: 0, 7: np.int8(1)}
    assert e.decode(mixed, coeff, constant) == -5 + 1 + 4 + 16 + e.weights[7]


def test_decode_reads_absent_bits_as_zero_and_refuses_non_binary_values():
    e = log_encoding("y[3]", 0, 6, 10)
    coeff, constant = e.polynomial()
    assert e.decode({11: 1, 99: 1}, coeff, constant) == 2
    with pytest.raises(ValueError, match=r"bit 12 of y\[3\] holds 2; a binary sample holds 0 or 1"):
        e.decode({10: 1, 12: 2}, coeff, constant)
    with pytest.raises(ValueError, match="holds -1"):
        e.decode({10: -1}, coeff, constant)  # a spin, not a bit


def test_decode_evaluates_the_polynomial_it_is_given():
    e = log_encoding("y", 0, 3, 0)
    # Each key's coefficient counts when all its bits are 1, added in order to the constant.
    assert e.decode({0: 1, 1: 1, 2: 0}, {(0, 1): 5, (2,): 7, (0,): -1}, 10) == 14
    assert e.decode({}, {}, 3) == 3


def test_records():
    m = BinaryModel({(0, 1): 2.0}, -1.0)
    assert (m.coeff, m.constant) == ({(0, 1): 2.0}, -1.0)
    assert m == BinaryModel(coeff={(0, 1): 2.0}, constant=-1.0) and m != BinaryModel({}, -1.0)
    e = log_encoding("y", 0, 2, 4)
    assert e == LogEncoding("y", 0, 2, (4, 5), (1, 1))
    enc = IntegerEncoder("y", {0: e.polynomial()}, {0: e})
    assert enc.encoder_decoder[0].decode({4: 1, 5: 1}, *enc.encoded_int[0]) == 2
