"""Hexmold: weighted HUBO and QUBO dictionaries from binary polynomials.

The builder only reads `coeff` and `constant` of its binary models and `condition.kind` of its
constraints, so small stand-ins (`M`, `cond`) play them here. A plain-Python rendering of both
methods (`reference_hubo`, `reference_qubo`) holds the native and the forced generic paths to the
same results on seeded random builders.
"""

import contextlib
import math
import random
import types

import numpy as np
import pytest

from calyxa_transpiler.core.compile.tessaly import Constraint
from calyxa_transpiler.core.pubo import hexmold
from calyxa_transpiler.core.pubo import int_encoder
from calyxa_transpiler.core.substitute import substitutable_expr as subs_expr
from tests.support.paths import force_generic

Hexmold = hexmold.Hexmold
EQ = subs_expr.ConstraintKind.EQUAL
LE = subs_expr.ConstraintKind.LESSTHANEQUAL
FIELDS = [
    "objective",
    "linear_penalty",
    "penalty",
    "custom_penalty",
    "spoolexr",
    "constraint_expr",
    "obj_norm",
    "const_norm",
    "pena_norm",
]


class M:
    """A binary model as the builder reads it."""

    def __init__(self, coeff, constant=0.0):
        self.coeff = coeff
        self.constant = constant


def cond(kind):
    return types.SimpleNamespace(kind=kind)


def constraints(**kinds):
    return {label: Constraint(label, cond(kind), []) for label, kind in kinds.items()}


def build(objective=None, linear=None, penalty=None, custom=None, kinds=None):
    return Hexmold(
        objective if objective is not None else M({}, 0.0),
        linear or {},
        penalty or {},
        custom or {},
        {},
        constraints(**(kinds or {})),
        1.0,
        {},
        {},
    )


def typed(result):
    """Everything observable of a (dict, constant) result: keys in order, values with types."""
    d, constant = result
    return [(k, repr(v), type(v)) for k, v in d.items()], repr(constant), type(constant)


# --------------------------------------------------------------------------------------------------
# The record and the module


# --------------------------------------------------------------------------------------------------
# get_hubo_dict


def test_default_weights():
    # No multipliers or detail parameters: an equality constraint adds its squared term only (its
    # linear term is never read: the record has none), an inequality both, a custom penalty its term.
    builder = build(
        objective=M({(0,): 1.0, (0, 1): 2, (3,): 0.0}, 5),
        linear={"le": {(1,): M({(2,): 1.0}, -2)}},
        penalty={"eq": {(): M({(0,): 1.0, (0, 1): -2.0}, 1.0)}, "le": {(1,): M({(2,): 1.0, (2, 2): 3}, 4)}},
        custom={"p": {(): M({(5,): 2.0}, 0.5)}},
        kinds={"eq": EQ, "le": LE},
    )
    hubo, constant = builder.get_hubo_dict()
    assert list(hubo.items()) == [((0,), 2.0), ((0, 1), 0.0), ((2,), 2.0), ((2, 2), 3.0), ((5,), 2.0)]
    assert all(type(v) is float for v in hubo.values())
    # 5 + float(1.0) + float(4 * 1.0) + (-2 * 1.0) + 0.5 * 1.0
    assert constant == 8.5 and type(constant) is float
    assert builder.get_qubo_dict() == ({(0, 0): 2.0, (0, 1): 0.0, (2, 2): 5.0, (5, 5): 2.0}, 8.5)


def test_objective_entries_are_kept_as_stored():
    big = 2**80
    builder = build(objective=M({(1,): 3, (2,): big, (3,): 0, (4,): -0.0, (5,): False, (6,): 0.5}, 7))
    hubo, constant = builder.get_hubo_dict()
    assert list(hubo) == [(1,), (2,), (6,)]
    assert hubo[(1,)] == 3 and type(hubo[(1,)]) is int and hubo[(2,)] is big and hubo[(6,)] == 0.5
    assert constant == 7 and type(constant) is int
    # The objective's dict is copied, not handed out.
    assert hubo is not builder.objective.coeff


@pytest.mark.parametrize(
    "pair, expected, constant",
    [
        # (mu, lambda) weights the linear term mu * A and the squared term lambda * A (A = 3).
        ((0, 0), {(9,): 1.0}, 1.0),
        ((0.5, 2), {(9,): 1.0, (0,): 6.0, (1,): 1.5}, 1.0 + float(2.0 * 6.0) + 4.0 * 1.5),
        ([1, 0], {(9,): 1.0, (1,): 3.0}, 1.0 + 4.0 * 3.0),
        (np.array([2.0, 1.0]), {(9,): 1.0, (0,): 3.0, (1,): 6.0}, 1.0 + float(2.0 * 3.0) + 4.0 * 6.0),
    ],
)
def test_detail_pairs_weight_each_term(pair, expected, constant):
    builder = build(
        objective=M({(9,): 1.0}, 1.0),
        linear={"c": {(7,): M({(1,): 1.0}, 4.0)}},
        penalty={"c": {(7,): M({(0,): 1.0}, 2.0)}},
        kinds={"c": LE},
    )
    hubo, c = builder.get_hubo_dict(multipliers={"c": 3}, detail_parameters={"c": {(7,): pair}})
    assert hubo == expected and list(hubo) == list(expected) and c == constant


def test_zero_multiplier_of_a_constraint_skips_the_label():
    # Nothing of the label is read past its multiplier: it has no constraint record and no linear
    # terms here, and the call still succeeds; the caller's detail parameters gain its entry.
    builder = build(objective=M({(0,): 1.0}, 2.0), penalty={"c": {(): M({(1,): 5.0}, 5.0)}})
    details = {}
    assert builder.get_hubo_dict(multipliers={"c": 0.0}, detail_parameters=details) == ({(0,): 1.0}, 2.0)
    assert details == {"c": {}}

    class EqualsZero:
        """Equal to 0.0 by its own test, though it does not say it is not unequal."""

        def __eq__(self, other):
            return other == 0.0

        def __ne__(self, other):
            return True

        def __mul__(self, other):
            return 5.0

    # The multiplier's test is `A == 0.0`.
    assert builder.get_hubo_dict(multipliers={"c": EqualsZero()}) == ({(0,): 1.0}, 2.0)


def test_zero_multiplier_of_a_custom_penalty_still_enters_its_keys():
    builder = build(objective=M({(0,): 3, (1,): 2.0}, 1), custom={"p": {(): M({(0,): 4.0, (2,): -1.0, (3,): 0.0}, 6.0)}})
    hubo, constant = builder.get_hubo_dict(multipliers={"p": 0})
    # value * 0.0 + current: a new key gets 0.0, an existing one its value as a float.
    assert typed((hubo, constant)) == typed(({(0,): 3.0, (1,): 2.0, (2,): 0.0}, 1.0))


def test_detail_parameters_are_extended_in_place():
    builder = build(
        penalty={"a": {(): M({(0,): 1.0})}, "b": {}},
        custom={"p": {(): M({(1,): 1.0})}},
        kinds={"a": EQ, "b": EQ},
    )
    kept = {(): (0, 2)}
    details = {"b": kept, "other": {}}
    hubo, _ = builder.get_hubo_dict(detail_parameters=details)
    assert details == {"b": kept, "other": {}, "a": {}, "p": {}} and details["b"] is kept
    # Unknown labels and forall keys are ignored; a new dict serves when none is given.
    with pytest.warns(UserWarning, match="'zzz'"):
        assert builder.get_hubo_dict(multipliers={"zzz": 0}, detail_parameters={"a": {(5,): (9, 9)}})[0] == hubo


def test_cancelling_entries_stay_and_order_is_first_appearance():
    builder = build(
        objective=M({(2,): 1.0, (0,): -2.0}, 0.0),
        penalty={"c": {(): M({(1,): 1.0, (0,): 2.0, (2,): -1.0}, 0.0)}},
        custom={"p": {(): M({(3,): 1.0, (1,): 1.0}, 0.0)}},
        kinds={"c": EQ},
    )
    hubo, _ = builder.get_hubo_dict()
    assert list(hubo.items()) == [((2,), 0.0), ((0,), 0.0), ((1,), 2.0), ((3,), 1.0)]


def test_constraint_kind_and_default_pairs_are_read_at_call_time(monkeypatch):
    builder = build(
        linear={"c": {(): M({(1,): 1.0}, 0.0)}, "d": {(): M({(3,): 1.0}, 0.0)}},
        penalty={"c": {(): M({(0,): 1.0}, 0.0)}, "d": {(): M({(2,): 1.0}, 0.0)}},
        kinds={"c": EQ, "d": LE},
    )
    assert list(builder.get_hubo_dict()[0].items()) == [((0,), 1.0), ((2,), 1.0), ((3,), 1.0)]
    # The default pairs are the module's names...
    monkeypatch.setattr(hexmold, "EQUAL_CONST_DETAILPARAM_DEFALUT", (2, 3))
    assert list(builder.get_hubo_dict()[0].items()) == [((0,), 3.0), ((1,), 2.0), ((2,), 1.0), ((3,), 1.0)]
    # ... and the kinds those of the node package bound in the module now.
    fake = types.SimpleNamespace(ConstraintKind=types.SimpleNamespace(EQUAL=LE))
    monkeypatch.setattr(hexmold, "subs_expr", fake)
    assert list(builder.get_hubo_dict()[0].items()) == [((0,), 1.0), ((1,), 1.0), ((2,), 3.0), ((3,), 2.0)]


class Rec:
    """A number that records the operations made on it."""

    def __init__(self, name, log):
        self.name, self.log = name, log

    def __ne__(self, other):
        self.log.append(f"{self.name} != {other!r}")
        return True

    def __mul__(self, other):
        self.log.append(f"{self.name} * {other!r}")
        return Rec(f"({self.name}*{other!r})", self.log)

    def __add__(self, other):
        self.log.append(f"{self.name} + {other!r}")
        return Rec(f"({self.name}+{other!r})", self.log)

    def __radd__(self, other):
        self.log.append(f"{other!r} + {self.name}")
        return Rec(f"({other!r}+{self.name})", self.log)

    def __float__(self):
        self.log.append(f"float({self.name})")
        return 1.0

    def __repr__(self):
        return self.name


def test_operand_order_of_every_sum_and_product():
    log = []
    builder = build(
        objective=M({}, 0.0),
        linear={"c": {(): M({(0,): Rec("l", log)}, Rec("lc", log))}},
        penalty={"c": {(): M({(0,): Rec("q", log)}, Rec("qc", log))}},
        custom={"p": {(): M({(0,): Rec("p", log)}, Rec("pc", log))}},
        kinds={"c": LE},
    )
    hubo, constant = builder.get_hubo_dict(multipliers={"c": 2.0, "p": 3.0})
    assert log == [
        "q != 0.0", "q * 2.0", "(q*2.0) + 0.0", "qc * 2.0", "float((qc*2.0))",
        "l != 0.0", "l * 2.0", "(l*2.0) + ((q*2.0)+0.0)", "lc * 2.0", "1.0 + (lc*2.0)",
        "p != 0.0", "p * 3.0", "(p*3.0) + ((l*2.0)+((q*2.0)+0.0))", "pc * 3.0", "(1.0+(lc*2.0)) + (pc*3.0)",
    ]
    assert repr(hubo[(0,)]) == "((p*3.0)+((l*2.0)+((q*2.0)+0.0)))"
    assert repr(constant) == "((1.0+(lc*2.0))+(pc*3.0))"


def test_constant_types_follow_each_term():
    builder = build(
        objective=M({}, 1),
        linear={"c": {(): M({}, 2)}},
        penalty={"c": {(): M({}, 3)}},
        custom={"p": {(): M({}, 4)}},
        kinds={"c": LE},
    )
    # The squared term's part is float(3 * 1.0); the others are plain products with a float weight.
    assert typed(builder.get_hubo_dict()) == typed(({}, 1 + 3.0 + 2.0 + 4.0))
    # Custom penalty terms use the int 0 for a key the HUBO does not hold yet.
    log = []
    custom = build(custom={"p": {(): M({(0,): Rec("p", log)}, 0.0)}})
    custom.get_hubo_dict()
    assert log[-1] == "(p*1.0) + 0"


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"multipliers": type("D", (dict,), {})()}, TypeError,
         "Argument 'multipliers' has incorrect type (expected dict, got D)"),
        ({"multipliers": [], "detail_parameters": []}, TypeError,
         "Argument 'multipliers' has incorrect type (expected dict, got list)"),
        ({"detail_parameters": ()}, TypeError,
         "Argument 'detail_parameters' has incorrect type (expected dict, got tuple)"),
        ({"detail_parameters": {"c": {(): 5}}}, TypeError, "Expected a sequence of size 2, got int"),
        ({"detail_parameters": {"c": {(): (1, 2, 3)}}}, TypeError, "Expected a sequence of size 2, got size 3"),
        # Weights name their label (and forall key): a number that is no number, or is not finite.
        ({"detail_parameters": {"c": {(): ("a", 1)}}}, TypeError,
         "the first detail parameter of constraint `c` must be a real number, not str 'a'"),
        ({"detail_parameters": {"c": {(): (1, float("inf"))}}}, ValueError,
         "the second detail parameter of constraint `c` is inf; weights must be finite numbers"),
        ({"multipliers": {"c": "x"}}, TypeError, "the multiplier of `c` must be a real number, not str 'x'"),
        ({"multipliers": {"c": None}}, TypeError, "the multiplier of `c` must be a real number, not NoneType None"),
        ({"multipliers": {"c": float("nan")}}, ValueError, "the multiplier of `c` is nan; weights must be finite numbers"),
        ({"multipliers": {"c": np.float32("-inf")}}, ValueError,
         f"the multiplier of `c` is {np.float32('-inf')!r}; weights must be finite numbers"),
        ({"unknown": 1}, TypeError, "get_hubo_dict() got an unexpected keyword argument 'unknown'"),
    ],
)
def test_argument_and_value_errors(kwargs, error, message):
    builder = build(penalty={"c": {(): M({(0,): 1.0})}}, kinds={"c": LE})
    with pytest.raises(error) as info:
        builder.get_hubo_dict(**kwargs)
    assert str(info.value) == message


SAMPLER_ONLY_FINITE = "; a sampler takes finite numbers only"


@pytest.mark.parametrize(
    "fields, kwargs, message",
    [
        ({"objective": M({(0,): 1.0, (1,): float("nan")})},
         {}, "the objective gives the coefficient nan on the bits (1,)"),
        ({"objective": M({(0,): 1.0}, float("inf"))}, {}, "the objective gives the constant inf"),
        # A finite coefficient times a finite weight that overflows.
        ({"penalty": {"c": {(2,): M({(0, 1): 10.0})}}, "kinds": {"c": EQ}},
         {"multipliers": {"c": 1e308}}, "constraint `c` at forall values (2,) gives the coefficient inf on the bits (0, 1)"),
        ({"custom": {"p": {(): M({(3,): np.float64("-inf")})}}},
         {}, "penalty `p` gives the coefficient -inf on the bits (3,)"),
        ({"penalty": {"c": {(): M({}, 1e300)}}, "kinds": {"c": LE}, "linear": {"c": {(): M({}, 0.0)}}},
         {"multipliers": {"c": 1e10}}, "constraint `c` gives the constant inf"),
    ],
)
def test_non_finite_numbers_never_reach_the_dictionary(fields, kwargs, message):
    builder = build(**fields)
    for method in (builder.get_hubo_dict, builder.get_qubo_dict):
        for context in (contextlib.nullcontext(), force_generic(hexmold)):
            with context, pytest.raises(ValueError) as info:
                method(**kwargs)
            assert str(info.value).startswith(message + SAMPLER_ONLY_FINITE), str(info.value)


def test_qubo_entries_that_meet_must_stay_finite():
    builder = build(objective=M({(1,): 1e308, (1, 1): 1e308}))
    assert builder.get_hubo_dict() == ({(1,): 1e308, (1, 1): 1e308}, 0.0)
    with pytest.raises(ValueError, match=r"the QUBO coefficient on \(1, 1\) comes to inf"):
        builder.get_qubo_dict()


def test_multipliers_of_labels_the_model_lacks_are_ignored_with_one_warning():
    builder = build(penalty={"one_worker": {}}, custom={"p": {}}, kinds={"one_worker": EQ})
    with pytest.warns(UserWarning) as record:
        result = builder.get_qubo_dict(multipliers={"one_wroker": 10, "capacity": 2, "p": 1.0})
    assert result == ({}, 0.0) and len(record) == 1
    assert str(record[0].message) == ("multipliers for labels the model does not have are ignored: 'one_wroker', "
                                      "'capacity' (its constraints and custom penalties: 'one_worker', 'p')")


def test_missing_records_raise_key_errors_and_added_labels_stay():
    details = {}
    builder = build(penalty={"a": {}, "c": {(): M({(0,): 1.0})}}, custom={"p": {(): M({})}})
    with pytest.raises(KeyError, match="'c'"):
        builder.get_hubo_dict(detail_parameters=details)  # no constraint record for "c"
    assert details == {"a": {}, "c": {}}
    builder = build(penalty={"c": {(4,): M({(0,): 1.0})}}, kinds={"c": LE})
    with pytest.raises(KeyError, match="'c'"):
        builder.get_hubo_dict()  # the inequality's linear term is read and missing
    builder = build(linear={"c": {}}, penalty={"c": {(4,): M({(0,): 1.0})}}, kinds={"c": LE})
    with pytest.raises(KeyError, match=r"\(4,\)"):
        builder.get_hubo_dict()


# --------------------------------------------------------------------------------------------------
# get_qubo_dict


@pytest.mark.parametrize(
    "hubo, qubo, constant",
    [
        # One-index keys become pairs; pairs in either order stay apart.
        ({(3,): 1.0, (1, 2): 2.0, (2, 1): 4.0}, {(3, 3): 1.0, (1, 2): 2.0, (2, 1): 4.0}, 0.5),
        # (i,) and (i, i) are one monomial: summed where the first stood, in either order.
        ({(1,): 1.0, (0, 1): 2.0, (1, 1): 0.25}, {(1, 1): 1.25, (0, 1): 2.0}, 0.5),
        ({(1, 1): 0.25, (0, 1): 2.0, (1,): 1.0}, {(1, 1): 1.25, (0, 1): 2.0}, 0.5),
        # Repeated indices reduce to the sorted distinct ones, then merge with what is there.
        ({(2, 1, 2): 1.0, (1, 2): 2.0, (3, 3, 3): 4.0, (5, 4, 4): 8.0}, {(1, 2): 3.0, (3, 3): 4.0, (4, 5): 8.0}, 0.5),
        ({(2, 1): 1.0, (2, 1, 1): 2.0}, {(2, 1): 1.0, (1, 2): 2.0}, 0.5),
        ({(1, 2): 1.0, (2, 1, 2): 2.0, (0,): 1.0, (0, 0, 0): 4.0}, {(1, 2): 3.0, (0, 0): 5.0}, 0.5),
        ({(3, 3, 3): 1.0, (3,): 2.0, (3, 3): 4.0}, {(3, 3): 7.0}, 0.5),
        # The empty key goes into the constant.
        ({(): 2.0, (0,): 1.0}, {(0, 0): 1.0}, 2.5),
        # Entries that sum to 0.0 stay.
        ({(0,): 1.0, (0, 0): -1.0}, {(0, 0): 0.0}, 0.5),
        # Ints stay ints where nothing is summed.
        ({(0,): 3, (0, 1): 2}, {(0, 0): 3, (0, 1): 2}, 0.5),
    ],
)
def test_qubo_keys(hubo, qubo, constant):
    builder = build(objective=M(hubo, 0.5))
    for context in (contextlib.nullcontext(), force_generic(hexmold)):
        with context:
            assert typed(builder.get_qubo_dict()) == typed((qubo, constant))


@pytest.mark.parametrize(
    "key, distinct, source, bits",
    [
        ((1, 2, 3), 3, "the objective", "binary variable 1, binary variable 2, binary variable 3"),
        ((4, 1, 2, 1), 3, "the objective", "binary variable 1, binary variable 2, y (bit 0 of its encoding)"),
        ((5, 1, 4, 0), 4, "penalty `p` at forall values (3,)",
         "binary variable 0, binary variable 1, y (bit 0 of its encoding), y (bit 1 of its encoding)"),
    ],
)
def test_qubo_refuses_keys_of_three_distinct_indices(key, distinct, source, bits):
    # The message says where the term is and what its bits stand for (y is encoded on bits 4, 5).
    y = int_encoder.log_encoding("y", 0, 3, 4)
    objective, custom = ({(0,): 1.0, key: 1.0}, {}) if source == "the objective" else ({(0,): 1.0}, {key: 1.0})
    builder = Hexmold(M(objective, 0.0), {}, {}, {"p": {(3,): M(custom, 0.0)}}, {"y": int_encoder.IntegerEncoder("y", {}, {9: y})},
                      {}, 1.0, {}, {})
    for context in (contextlib.nullcontext(), force_generic(hexmold)):
        with context, pytest.raises(ValueError) as info:
            builder.get_qubo_dict()
        assert str(info.value) == (
            f"Cannot make a QUBO: the HUBO key {key!r} has {distinct} distinct indices, "
            f"but a QUBO key holds at most two. It is a product in {source} of {bits}. "
            "A sampler of higher orders takes get_hubo_dict's dictionary.")
    # The HUBO keeps every key as given.
    assert key in builder.get_hubo_dict()[0]


def test_qubo_goes_through_the_instances_get_hubo_dict():
    calls = []

    class Sub(Hexmold):
        def get_hubo_dict(self, **kwargs):
            calls.append(kwargs)
            return self.result

    builder = Sub(*[None] * 9)
    builder.result = [{(1,): 2.0}, 3.0]
    assert builder.get_qubo_dict(multipliers={"a": 1}) == ({(1, 1): 2.0}, 3.0)
    assert calls == [{"multipliers": {"a": 1}, "detail_parameters": None}]
    builder.result = ({}, 1.0, 2.0)
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        builder.get_qubo_dict()
    # A HUBO that is not a dict is walked through its items().
    builder.result = (types.MappingProxyType({(0, 0, 1): 1.5}), 0.0)
    assert builder.get_qubo_dict() == ({(0, 1): 1.5}, 0.0)


def test_qubo_passes_the_same_detail_parameters_and_constant():
    builder = build(penalty={"c": {(): M({(0,): 1.0}, 2.0)}}, custom={"p": {}}, kinds={"c": EQ})
    details = {}
    qubo, constant = builder.get_qubo_dict(multipliers={"c": 2}, detail_parameters=details)
    assert (qubo, constant) == ({(0, 0): 2.0}, 4.0) and details == {"c": {}, "p": {}}


# --------------------------------------------------------------------------------------------------
# Native and generic paths against a plain-Python rendering


def finite(value):
    """A number a sampler may receive: NaN and infinities are refused."""
    if not isinstance(value, int) and not math.isfinite(value):
        raise ValueError(value)
    return value


def weight_of(value):
    """A weight the caller gave: a real number (TypeError otherwise) that is finite."""
    if type(value) is not int:
        finite(float(value))
    return value


def reference_hubo(builder, multipliers=None, detail_parameters=None):
    hubo = {key: finite(value) for key, value in builder.objective.coeff.items() if value != 0.0}
    constant = finite(builder.objective.constant)
    multipliers = {} if multipliers is None else multipliers
    details = {} if detail_parameters is None else detail_parameters

    def pair(value):
        assert len(value) == 2
        return finite(float(value[0])), finite(float(value[1]))

    def add(k, v, weight, absent):
        if v != 0.0:
            hubo[k] = finite(v * weight + hubo.get(k, absent))

    for label, instances in builder.penalty.items():
        a = weight_of(multipliers[label]) if label in multipliers else 1
        if label not in details:
            details[label] = {}
        if a == 0.0:
            continue
        for key, quad in instances.items():
            equal = builder.constraint_expr[label].condition.kind == EQ
            mu, lam = pair(details[label].get(key, (0, 1) if equal else (1, 1)))
            weight = a * lam
            if weight != 0.0:
                for k, v in quad.coeff.items():
                    add(k, v, weight, 0.0)
                constant = finite(constant + float(quad.constant * weight))
            weight = a * mu
            if weight != 0.0:
                linear = builder.linear_penalty[label][key]
                for k, v in linear.coeff.items():
                    add(k, v, weight, 0.0)
                constant = finite(constant + linear.constant * weight)
    for label, instances in builder.custom_penalty.items():
        a = weight_of(multipliers[label]) if label in multipliers else 1
        if label not in details:
            details[label] = {}
        for key, term in instances.items():
            mu, _ = pair(details[label].get(key, (1, 1)))
            weight = a * mu
            for k, v in term.coeff.items():
                add(k, v, weight, 0)
            constant = finite(constant + term.constant * weight)
    return hubo, constant


def reference_qubo(hubo, constant):
    qubo = {}
    for key, value in hubo.items():
        if len(key) == 0:
            constant = finite(constant + value)
            continue
        distinct = set(key)
        if len(distinct) >= 3:
            raise ValueError(key)
        reduced = tuple(sorted(distinct)) if len(distinct) != len(key) else key
        if len(reduced) == 1:
            reduced = (reduced[0], reduced[0])
        qubo[reduced] = finite(qubo[reduced] + value) if reduced in qubo else value
    return qubo, constant


VALUES = [1.0, -2.5, 0.1, 3, -7, 0, 0.0, -0.0, 2**70, True, 1e308, np.float64(0.5)]
# NaN and infinities, refused wherever they would reach the dictionary: one builder in five holds them.
NON_FINITE = [float("nan"), float("inf"), np.float64("-inf")]
WEIGHTS = [1, 2.5, 0, 0.0, -1.5, np.float64(2.0), 10**20]
PAIRS = [(0, 1), (1, 1), (0.5, 2), [1, 0], (0, 0), (-1.0, 3)]


class Random:
    def __init__(self, seed, plain):
        self.rng = random.Random(seed)
        self.plain = plain

    def key(self, longest):
        r = self.rng
        key = tuple(r.randrange(6) for _ in range(r.randint(0 if not self.plain else 1, longest)))
        if not self.plain and r.random() < 0.15:
            # Keys the native arm leaves to the interpreter: floats equal to ints (the same dict
            # entry as the int key), huge ints, a tuple subclass.
            key = r.choice([tuple(float(i) for i in key), key + (2**70,), type("T", (tuple,), {})(key)])
        return key

    def coeff(self, longest, size):
        r = self.rng
        values = VALUES if not self.plain else [1.0, -2.5, 0.1, 3, 0.0, -0.0, 2**62 + 1, -(2**63)]
        if self.wild:
            values = values + NON_FINITE
        return {self.key(longest): r.choice(values) for _ in range(size)}

    def builder(self, longest):
        r = self.rng
        self.wild = r.random() < 0.2
        labels = ["c0", "c1", "c2"]
        kinds = {label: r.choice([EQ, LE]) for label in labels}
        penalty, linear = {}, {}
        for label in labels:
            keys = [(k,) for k in range(r.randint(0, 3))]
            penalty[label] = {k: M(self.coeff(longest, r.randint(0, 30)), r.choice([0.5, 2, -1.0])) for k in keys}
            linear[label] = {k: M(self.coeff(longest, r.randint(0, 10)), r.choice([0.5, 2, -1.0])) for k in keys}
        custom = {"p": {(k,): M(self.coeff(longest, r.randint(0, 20)), 1.5) for k in range(r.randint(0, 2))}}
        objective = M(self.coeff(longest, r.randint(0, 30)), r.choice([0, 1.5]))
        builder = Hexmold(objective, linear, penalty, custom, {}, constraints(**kinds), 1.0, {}, {})
        multipliers = {label: r.choice(WEIGHTS) for label in labels + ["p"] if r.random() < 0.6}
        details = {label: {(k,): r.choice(PAIRS) for k in range(3) if r.random() < 0.5} for label in labels + ["p"]
                   if r.random() < 0.5}
        return builder, multipliers, details


def outcome(fn, *args, **kwargs):
    try:
        return typed(fn(*args, **kwargs))
    except Exception as exc:
        return type(exc)


class TwoPass(Hexmold):
    """get_hubo_dict replaced (by itself): get_qubo_dict then reduces the HUBO that it returns."""

    def get_hubo_dict(self, **kwargs):
        return Hexmold.get_hubo_dict(self, **kwargs)


def copies(details):
    return {label: dict(inner) for label, inner in details.items()}


@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # numpy's own overflow and NaN warnings
@pytest.mark.parametrize("plain, longest", [(True, 2), (True, 3), (False, 3)])
def test_native_and_generic_paths_agree_with_the_reference(plain, longest):
    # Three roads to each result: native (get_qubo_dict building the QUBO directly where it can),
    # native with the HUBO reduced afterwards (TwoPass), and everything through the interpreter.
    hexmold._native_entries = hexmold._direct_builds = 0
    for seed in range(150):
        builder, multipliers, details = Random(seed, plain).builder(longest)
        two_pass = TwoPass(*(getattr(builder, name) for name in FIELDS))
        runs = []
        for context, subject in ((contextlib.nullcontext(), builder), (contextlib.nullcontext(), two_pass),
                                 (force_generic(hexmold), builder)):
            with context:
                d_hubo, d_qubo = copies(details), copies(details)
                hubo = outcome(subject.get_hubo_dict, multipliers=dict(multipliers), detail_parameters=d_hubo)
                qubo = outcome(subject.get_qubo_dict, multipliers=dict(multipliers), detail_parameters=d_qubo)
                runs.append((hubo, qubo, d_hubo, d_qubo))
        d_hubo, d_qubo = copies(details), copies(details)
        expected_hubo = outcome(reference_hubo, builder, dict(multipliers), d_hubo)
        expected_qubo = outcome(lambda: reference_qubo(*reference_hubo(builder, dict(multipliers), d_qubo)))
        for run in runs:
            assert run == (expected_hubo, expected_qubo, d_hubo, d_qubo), seed
    # The native arms took entries, and some QUBOs were built directly.
    assert hexmold._native_entries > 1000
    assert hexmold._direct_builds > (0 if plain and longest == 2 else -1)


@pytest.mark.parametrize(
    "objective, penalties, qubo, constant",
    [
        # The diagonal (1, 1) is claimed first by (1,), then by (1, 1): the QUBO entry is the sum
        # of the two HUBO entries, each accumulated on its own (1e16 and -1e16 cancel in (1,)
        # before 1.0 is added; summed in arrival order, the 1.0 would be lost).
        ({(0, 1): 2.0, (1,): 1e16}, [{(1, 1): 1.0}, {(1,): -1e16}], {(0, 1): 2.0, (1, 1): 1.0}, 0.0),
        ({(1, 1): 1e16, (0, 1): 2.0}, [{(1,): 1.0}, {(1, 1): -1e16}], {(1, 1): 1.0, (0, 1): 2.0}, 0.0),
        # Keys the QUBO cannot take one to one: the empty key, a key with a repeated index.
        ({(0, 1): 2.0}, [{(): 3.0, (2,): 1.0}], {(0, 1): 2.0, (2, 2): 1.0}, 3.0),
        ({(0, 1): 2.0}, [{(2,): 1.0, (1, 0, 1): 0.5, (2, 2, 2): 1.0}], {(0, 1): 2.5, (2, 2): 2.0}, 0.0),
        # Pairs in either order stay apart; (i, i) alone is its own QUBO key.
        ({(1, 0): 2.0, (3, 3): 1.0}, [{(0, 1): 1.0, (3, 3): 1.0}], {(1, 0): 2.0, (3, 3): 2.0, (0, 1): 1.0}, 0.0),
    ],
)
def test_direct_qubo_leaves_where_keys_meet(objective, penalties, qubo, constant):
    custom = {"p": {(k,): M(coeff, 0.0) for k, coeff in enumerate(penalties)}}
    builder = build(objective=M(objective, 0.0), custom=custom)
    expected = typed(reference_qubo(*reference_hubo(builder)))
    assert expected == typed((qubo, constant))
    for subject in (builder, TwoPass(*(getattr(builder, name) for name in FIELDS))):
        assert typed(subject.get_qubo_dict()) == expected


def test_native_arm_counts_nothing_when_forced_off():
    builder, multipliers, details = Random(3, True).builder(longest=2)
    hexmold._native_entries = 0
    with force_generic(hexmold):
        builder.get_qubo_dict(multipliers=multipliers)
    assert hexmold._native_entries == 0
    builder.get_qubo_dict(multipliers=multipliers)
    assert hexmold._native_entries > 0


def test_patched_default_pair_takes_the_generic_arm(monkeypatch):
    builder = build(penalty={"c": {(): M({(0,): 1.0, (1,): 2.0}, 0.0)}}, kinds={"c": EQ})
    monkeypatch.setattr(hexmold, "EQUAL_CONST_DETAILPARAM_DEFALUT", (0, 1))  # equal, but not the same object
    hexmold._native_entries = 0
    assert builder.get_hubo_dict() == ({(0,): 1.0, (1,): 2.0}, 0.0)
    assert hexmold._native_entries == 0


def test_a_walk_that_changes_its_source_fails_as_the_dict_iterator_does():
    def grown():
        coeff = {(0,): 1.0}

        class Grows:
            def __ne__(self, other):
                coeff[(len(coeff) + 10,)] = 1.0
                return True

            def __mul__(self, other):
                return 1.0

        coeff[(1,)] = Grows()
        coeff[(2,)] = 1.0
        return build(custom={"p": {(): M(coeff, 0.0)}})

    for context in (contextlib.nullcontext(), force_generic(hexmold)):
        with context, pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
            grown().get_hubo_dict()


def test_large_builder_agrees_with_the_reference():
    # A one-hot constraint per row and column of an n x n grid over a random quadratic objective:
    # the shape of an assignment problem, large enough for the walk's signal checks.
    n = 30
    rng = random.Random(5)
    index = list(range(n * n))
    objective = {}
    for _ in range(20000):
        a, b = sorted(rng.sample(index, 2))
        objective[(a, b)] = rng.uniform(-10, 10)
    penalty, linear = {}, {}
    for name, at in (("row", lambda i, t: index[i * n + t]), ("col", lambda i, t: index[t * n + i])):
        penalty[name], linear[name] = {}, {}
        for i in range(n):
            vs = sorted(at(i, t) for t in range(n))
            quad = {(v,): -1.0 for v in vs}
            quad.update({(vs[a], vs[b]): 2.0 for a in range(n) for b in range(a + 1, n)})
            penalty[name][(i,)] = M(quad, 1.0)
            linear[name][(i,)] = M({(v,): 1.0 for v in vs}, -1.0)
    builder = Hexmold(M(objective, 0.25), linear, penalty, {}, {}, constraints(row=EQ, col=LE), 1.0, {}, {})
    multipliers = {"row": 37.5, "col": 12.25}
    hexmold._native_entries = hexmold._direct_builds = 0
    hubo = builder.get_hubo_dict(multipliers=multipliers)
    assert hexmold._native_entries >= len(objective) + 2 * n * (n * (n + 1) // 2)
    assert typed(hubo) == typed(reference_hubo(builder, multipliers))
    expected = typed(reference_qubo(*hubo))
    assert typed(builder.get_qubo_dict(multipliers=multipliers)) == expected
    assert hexmold._direct_builds == 1
    two_pass = TwoPass(*(getattr(builder, name) for name in FIELDS))
    assert typed(two_pass.get_qubo_dict(multipliers=multipliers)) == expected
    assert hexmold._direct_builds == 1
