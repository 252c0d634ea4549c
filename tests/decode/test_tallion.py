"""Value of one polynomial on one sample: pinned results, types and argument rules."""

import importlib
import math
from collections import OrderedDict, defaultdict

import numpy as np
import pytest

from calyxa_transpiler.core.substitute.orvast import SubstitutedExpression

tm = importlib.import_module("calyxa_transpiler.core.decode.tallion")


def poly(coeff, constant, order=1):
    return SubstitutedExpression(coeff=coeff, constant=constant, order=order)


@pytest.fixture(params=["native", "generic"])
def path(request, monkeypatch):
    monkeypatch.setattr(tm, "_force_generic", request.param == "generic")
    return request.param


@pytest.mark.parametrize(
    "coeff, constant, sample, expected, rtype",
    [
        ({}, 2.5, {}, 2.5, float),
        ({}, 1, {0: 4}, 1, int),  # constant returned as stored
        ({(0,): 2.0}, 1.0, {0: 3}, 7.0, float),
        ({(3, 3): 1.0}, 0.0, {3: 2}, 4.0, float),
        ({(): 5.0}, 0.0, {9: 1}, 5.0, float),
        ({(0, 1): 4.0}, 1.0, {0: 2}, 1.0, float),  # absent index counts as 0
        ({(0,): 1.0}, 0.0, {0: 1, 7: 9}, 1.0, float),
        ({(0,): 2}, 1, {0: True}, 3.0, float),  # int coefficient and constant, bool value
        ({(0,): 2.0}, 1.0, {0: np.int8(-3)}, -5.0, np.float64),
        ({(0,): 1.0, (1,): 1.0}, 0.0, {0: 1, 1: np.int64(2)}, 3.0, np.float64),
        ({(0,): 1.0}, 0.0, {0: np.True_}, 1.0, np.float64),
        ({(0,): 1.0}, 0.0, {0: np.float64(0.5)}, 0.5, np.float64),
        ({(0,): 1.0}, 0.0, {0: np.uint64(2**64 - 1)}, float(2**64), np.float64),
        ({(0,): 3.0}, 0.0, {0: 2**70}, 3.0 * 2**70, float),  # big int: interpreter's rounding
        ({(0,): 1.0}, 0.0, {0: np.float32(0.1)}, 1.0 * np.float32(0.1), type(1.0 * np.float32(0.1))),
        ({(0,): 1.0}, 0.0, {0: float("inf")}, math.inf, float),
    ],
)
def test_values_and_types(path, coeff, constant, sample, expected, rtype):
    for fn in (tm.tallion, tm._tallion):
        got = fn(sample, poly(coeff, constant))
        assert got == expected and type(got) is rtype


def test_native_matches_interpreter_bit_for_bit(monkeypatch):
    rng = np.random.default_rng(3)
    for _ in range(200):
        coeff = {tuple(int(i) for i in rng.integers(0, 6, rng.integers(0, 4))): float(rng.normal()) for _ in range(8)}
        expr = poly(coeff, float(rng.normal()))
        kinds = [int, float, np.int8, np.float64, bool]
        sample = {i: kinds[i % 5](rng.integers(-3, 3)) for i in range(6) if rng.random() < 0.8}
        native = tm._tallion(sample, expr)
        monkeypatch.setattr(tm, "_force_generic", True)
        generic = tm._tallion(sample, expr)
        monkeypatch.setattr(tm, "_force_generic", False)
        assert type(native) is type(generic)
        assert repr(native) == repr(generic) and np.float64(native).tobytes() == np.float64(generic).tobytes()


def test_object_numbers_use_their_own_arithmetic():
    from fractions import Fraction

    got = tm.tallion({0: Fraction(1, 3)}, poly({(0,): Fraction(3)}, Fraction(0)))
    assert got == 1.0 and type(got) is float


def test_tallion_forwards_through_module_namespace(monkeypatch):
    calls = []
    monkeypatch.setattr(tm, "_tallion", lambda s, e: calls.append((s, e)) or "x")
    expr = poly({}, 1.0)
    assert tm.tallion({}, expr) == "x" and calls == [({}, expr)]


@pytest.mark.parametrize("sample", [OrderedDict(), defaultdict(int), None, [(0, 1)]])
def test_sample_must_be_exact_dict(sample):
    for fn in (tm.tallion, tm._tallion):
        with pytest.raises(TypeError, match=r"Argument 'deci_var' has incorrect type \(expected dict, got "):
            fn(sample, poly({}, 1.0))


def test_called_by_keyword():
    assert tm.tallion(deci_var={0: 1}, subs_expr=poly({(0,): 1.0}, 0.0)) == 1.0


@pytest.mark.parametrize(
    "coeff, constant, sample",
    [
        # Two NaNs meet in one addition: which one survives is the interpreter's affair.
        ({(): 3.0, (0,): -0.0}, math.nan, {0: math.inf}),
        # numpy scalars report floating-point errors (warnings, or raised under np.errstate).
        ({(0,): 1e308, (1,): 1e308}, 0.0, {0: np.int8(1), 1: 1}),
        ({(0,): 0.0}, 0.0, {0: np.float64(math.inf)}),
        ({(0, 0): 1.0}, 0.0, {0: np.float64(1e-300)}),
    ],
)
def test_nan_and_floating_point_errors_as_the_interpreter_gives_them(coeff, constant, sample, monkeypatch):
    def run(generic):
        monkeypatch.setattr(tm, "_force_generic", generic)
        with np.errstate(all="raise"):
            try:
                got = tm._tallion(sample, poly(coeff, constant))
            except FloatingPointError as exc:
                return str(exc)
        return type(got), np.float64(got).tobytes()

    assert run(False) == run(True)


class CollidingKey:
    """A sample key that hashes like index 0; once armed, comparing it empties `target`."""

    target = None

    def __hash__(self):
        return 0

    def __eq__(self, other):
        if self.target is not None:
            self.target.clear()
        return False


def test_terms_removed_by_a_sample_lookup(path):
    key = CollidingKey()
    sample = {key: 1, 0: 3}
    coeff = {tuple([0] * 30): 1.0, (1,): 2.0}  # the long key is freed when the dict drops it
    key.target = coeff
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        tm._tallion(sample, poly(coeff, 0.0))
