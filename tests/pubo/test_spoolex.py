"""Binary models from substituted expressions and the reduction of binary keys (module spoolex)."""

import contextlib
import importlib
import importlib.util
import itertools
import random
import sys
import types
from collections import OrderedDict

import numpy as np
import pytest

from calyxa_transpiler.core.substitute.orvast import SubstitutedExpression
from tests.support.paths import force_generic

INT_ENCODER = "calyxa_transpiler.core.pubo.int_encoder"


def load_spoolex():
    """spoolex binds `BinaryModel` of the encoder module at load. Where that module is not built
    in this tree, a plain model class stands in for it while spoolex loads (and only then)."""
    if importlib.util.find_spec(INT_ENCODER) is not None:
        return importlib.import_module("calyxa_transpiler.core.pubo.spoolex")
    stub = types.ModuleType(INT_ENCODER)

    class BinaryModel:
        def __init__(self, coeff, constant):
            self.coeff, self.constant = coeff, constant

    stub.BinaryModel = BinaryModel
    sys.modules[INT_ENCODER] = stub
    try:
        return importlib.import_module("calyxa_transpiler.core.pubo.spoolex")
    finally:
        del sys.modules[INT_ENCODER]


spoolex = load_spoolex()
reduction = spoolex.binary_multiply_reduction
subs_ir_to_binary = spoolex.subs_ir_to_binary


def typed(coeff):
    return [(k, v, type(v)) for k, v in coeff.items()]


# ---- binary_multiply_reduction ------------------------------------------------------------------------

REDUCTIONS = [
    ({(): 2.0, (3, 1, 3): 1.0, (1, 3): 0.5}, {(): 2.0, (1, 3): 1.5}),  # the empty key stays
    ({(2,): 1.0, (2, 2): -1.0}, {(2,): 0.0}),  # a sum of 0.0 stays
    ({(5, 4): 1.0, (4,): 2.0, (4, 5): 3.0}, {(4, 5): 4.0, (4,): 2.0}),  # the first appearance's place
    ({(0,): 3}, {(0,): 3.0}),  # added to 0.0: a float
    ({}, {}),
    ({(0,): -0.0}, {(0,): 0.0}),  # -0.0 + 0.0
    ({(1, 0): 0.1, (0, 1, 1): 0.2, (0, 0, 1): 0.3}, {(0, 1): 0.3 + (0.2 + (0.1 + 0.0))}),  # new value on the left
    ({(9, 9, 9, 9): 2**62, (9,): 2**62}, {(9,): 2**62 + (2**62 + 0.0)}),
    ({(7, 3, 5, 1, 3, 7, 11, 2, 2, 13, 1, 17, 19, 23, 29, 31, 37, 41): 1.0},  # a long key
     {(1, 2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41): 1.0}),
    ({(-3, 2**40, -3): 1.5}, {(-3, 2**40): 1.5}),
]


@pytest.mark.parametrize("coeff, expected", REDUCTIONS)
@pytest.mark.parametrize("path", ["native", "generic"])
def test_reduction(coeff, expected, path):
    before = repr(coeff)
    runs = spoolex._fast_path_runs()
    with force_generic(spoolex) if path == "generic" else contextlib.nullcontext():
        result = reduction(coeff)
    assert spoolex._fast_path_runs() == runs + (path == "native")
    assert type(result) is dict and result is not coeff
    assert repr(typed(result)) == repr(typed(expected))
    assert repr(coeff) == before


def test_reduction_keeps_the_callers_reduced_key_tuples():
    key = (1, 5)
    result = reduction({key: 1.0, (5, 1): 1.0})
    assert next(iter(result)) is key


@pytest.mark.parametrize(
    "coeff, expected",
    [
        ({(True, 1): 1.0, (2, 1.0): np.float64(2.0)}, {(True,): 1.0, (1.0, 2): np.float64(2.0)}),  # a set keeps the first
        ({("b", "a", "b"): 1.0}, {("a", "b"): 1.0}),
        ({(2**70, 1): 1.0}, {(1, 2**70): 1.0}),
        ({(0,): np.float64(1.5), (0, 0): 1}, {(0,): np.float64(2.5)}),
    ],
)
def test_reduction_of_other_keys_and_values(coeff, expected):
    runs = spoolex._fast_path_runs()
    result = reduction(coeff)
    assert spoolex._fast_path_runs() == runs
    assert repr(result) == repr(expected)


def test_reduction_argument_rules():
    with pytest.raises(TypeError, match=r"^Argument 'coeff' has incorrect type \(expected dict, got collections.OrderedDict\)$"):
        reduction(OrderedDict())
    with pytest.raises(TypeError, match=r"^Argument 'coeff' has incorrect type \(expected dict, got NoneType\)$"):
        reduction(None)
    assert reduction(coeff={(1, 1): 1}) == {(1,): 1.0}
    with pytest.raises(TypeError, match="'<' not supported between instances of"):
        reduction({(1, "a"): 1.0})
    class ListsKey:  # a hashable key whose elements are not
        def __iter__(self):
            return iter([[1]])

    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        reduction({ListsKey(): 1.0})
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        reduction({3: 1.0})


# ---- subs_ir_to_binary: the order of calls through the module's names ---------------------------------------


class Expression:
    """A substituted expression that logs its reads."""

    def __init__(self, log, coeff, constant):
        self.log, self._coeff, self._constant = log, coeff, constant

    @property
    def coeff(self):
        self.log.append(("read", "coeff"))
        return self._coeff

    @property
    def constant(self):
        self.log.append(("read", "constant"))
        return self._constant


def test_call_order(monkeypatch):
    log = []
    coeff, constant = {(0,): 1.0}, 2
    encoded = {(1, 1): 3.0, (0, 1): 1.0}

    def encoder(*args):
        log.append(("encode", *args))
        return [encoded, 5]

    def reduce(*args):
        log.append(("reduce", *args))
        return {"reduced": True}

    def model(*args):
        log.append(("model", *args))
        return "model"

    monkeypatch.setattr(spoolex, "binary_multiply_reduction", reduce)
    monkeypatch.setattr(spoolex, "BinaryModel", model)
    assert subs_ir_to_binary(Expression(log, coeff, constant), encoder) == "model"
    assert log == [
        ("read", "coeff"), ("read", "constant"), ("encode", coeff, constant),
        ("reduce", encoded), ("model", {"reduced": True}, 5),
    ]
    assert log[2][1] is coeff and log[3][1] is encoded and type(log[4][2]) is int  # the constant as returned


def test_binary_model_from_the_reduced_keys(monkeypatch):
    monkeypatch.setattr(spoolex, "BinaryModel", lambda coeff, constant: (coeff, constant))
    expr = SubstitutedExpression({(0,): 1.0}, 1.5, 1)
    encoded = {(3, 1, 3): 1.0, (1, 3): 2.0, (): 0.5}
    coeff, constant = subs_ir_to_binary(expr, lambda c, k: (encoded, k * 2))
    assert repr(coeff) == repr({(1, 3): 3.0, (): 0.5}) and constant == 3.0
    assert encoded == {(3, 1, 3): 1.0, (1, 3): 2.0, (): 0.5}  # the encoder's dict is left as it was
    assert expr == SubstitutedExpression({(0,): 1.0}, 1.5, 1)


def test_the_model_type_bound_at_load():
    model = subs_ir_to_binary(subs_ir=SubstitutedExpression({}, 1.5, 0), encoder=lambda c, k: ({(2, 2): 1}, k))
    assert type(model) is spoolex.BinaryModel
    assert model.coeff == {(2,): 1.0} and model.constant == 1.5


def test_encoder_results(monkeypatch):
    built = []
    monkeypatch.setattr(spoolex, "BinaryModel", lambda *args: built.append(args) or args)
    expr = SubstitutedExpression({}, 0.0, 0)
    assert subs_ir_to_binary(expr, lambda c, k: [{(1, 1): 1.0}, 0.0]) == ({(1,): 1.0}, 0.0)
    assert subs_ir_to_binary(expr, lambda c, k: iter([{(1, 1): 1.0}, 0.0])) == ({(1,): 1.0}, 0.0)
    del built[:]
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        subs_ir_to_binary(expr, lambda c, k: ({}, 0.0, 1))
    with pytest.raises(ValueError, match=r"^need more than 1 value to unpack$"):
        subs_ir_to_binary(expr, lambda c, k: ({},))
    assert built == []
    for patched in (False, True):
        if patched:  # the same check when the module name is replaced by a wrapper
            monkeypatch.setattr(spoolex, "binary_multiply_reduction", lambda coeff: reduction(coeff))
        with pytest.raises(TypeError, match=r"^Argument 'coeff' has incorrect type \(expected dict, got collections.OrderedDict\)$"):
            subs_ir_to_binary(expr, lambda c, k: (OrderedDict(), 0.0))
    assert built == []


def test_missing_members_fail_before_the_encoder():
    called = []
    with pytest.raises(AttributeError):
        subs_ir_to_binary(types.SimpleNamespace(coeff={}), lambda c, k: called.append(1))
    assert called == []


# ---- native against generic, and values ---------------------------------------------------------------


def random_coeff(rng, plain=True):
    coeff = {}
    for _ in range(rng.randrange(12)):
        key = tuple(rng.randrange(5) for _ in range(rng.randrange(5)))
        coeff[key] = rng.choice([1.0, -2.5, 0.0, 3, -1, 0.1, -0.0, 2**62, float("nan")])
    if not plain and coeff:
        coeff[rng.choice(list(coeff))] = rng.choice([np.float64(1.5), True, 2**70])
    return coeff


@pytest.mark.parametrize("seed", range(40))
def test_native_and_generic_agree(seed):
    rng = random.Random(seed)
    coeff = random_coeff(rng, plain=seed % 4 != 0)
    runs = spoolex._fast_path_runs()
    native = subs_ir_to_binary(SubstitutedExpression({}, 1.0, 0), lambda c, k: (coeff, k))
    assert spoolex._fast_path_runs() == runs + (seed % 4 != 0 or not coeff)
    with force_generic(spoolex):
        reference = subs_ir_to_binary(SubstitutedExpression({}, 1.0, 0), lambda c, k: (coeff, k))
    assert repr(typed(native.coeff)) == repr(typed(reference.coeff)) and native.constant == reference.constant


@pytest.mark.parametrize("seed", range(20))
def test_reduction_keeps_polynomial_values(seed):
    rng = random.Random(seed)
    coeff = {}
    for _ in range(rng.randrange(15)):
        key = tuple(rng.randrange(5) for _ in range(rng.randrange(5)))
        coeff[key] = rng.choice([1.0, -2.5, 3, -1, 0.5, 4.0])  # dyadic: every sum exact
    reduced = reduction(coeff)
    assert all(list(key) == sorted(set(key)) for key in reduced)
    for values in itertools.product([0, 1], repeat=5):
        def value(c):
            return sum(v * all(values[i] for i in key) for key, v in c.items())

        assert value(reduced) == value(coeff)
