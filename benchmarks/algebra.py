"""Polynomial algebra: native (C++ to C++), the Python-facing record methods, and plain Python.

Run from the repository root after `make dev`:  PYTHONPATH=src python benchmarks/algebra.py
Each figure is the time of one in-place operation on a fresh copy of the receiver (copies are made
before the clock starts); the ratios say how many times faster than the plain-Python rendering.
"""

import os
import random
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # `tests.support`

import calyxa_transpiler._native_algebra as native  # noqa: E402
from calyxa_transpiler.core.substitute.orvast import SubstitutedExpression as S  # noqa: E402
from tests.support.plain_algebra import PlainPoly  # noqa: E402


def polynomial(n, rng, offset=0):
    """n terms: linear and quadratic keys over about n variables, int and float coefficients."""
    coeff = {}
    while len(coeff) < n:
        i = rng.randrange(offset, offset + n)
        key = (i,) if rng.random() < 0.5 else (i, rng.randrange(n))
        coeff[key] = rng.randint(-9, 9) if rng.random() < 0.5 else rng.uniform(-1, 1)
    return coeff, 1.5, 2


def best_of(fn, make, repeats, rounds=3):
    best = float("inf")
    for _ in range(rounds):
        items = [make() for _ in range(repeats)]
        t0 = time.perf_counter()
        for x in items:
            fn(x)
        best = min(best, (time.perf_counter() - t0) / repeats)
    return best


def native_time(op, a, b, repeats, rounds=3):
    return min(native.time_op(op, a, b, repeats) for _ in range(rounds)) / repeats


def case(name, op, a, b, repeats):
    (ca, ka, oa), (cb, kb, ob) = a, b
    other_plain, other_rec = PlainPoly(dict(cb), kb, ob), S(dict(cb), kb, ob)
    plain = best_of(
        lambda x: getattr(x, op)(other_plain), lambda: PlainPoly(dict(ca), ka, oa), repeats
    )
    record = best_of(lambda x: getattr(x, op)(other_rec), lambda: S(dict(ca), ka, oa), repeats)
    nat = native_time(op, S(dict(ca), ka, oa), other_rec, repeats)
    print(f"{name:<34} {plain * 1e3:10.3f} {record * 1e3:10.3f} {nat * 1e3:10.3f}"
          f" {plain / record:8.1f}x {plain / nat:8.1f}x")


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [1_000, 10_000, 100_000]
    rng = random.Random(12345)
    print(f"{'operation (terms)':<34} {'python ms':>10} {'record ms':>10} {'native ms':>10}"
          f" {'record':>9} {'native':>9}")
    for n in sizes:
        repeats = max(1, 200_000 // n)
        a = polynomial(n, rng)
        half = polynomial(n, rng, offset=n // 2)  # about half of its keys meet a's keys
        small = ({(n + 1,): 2, (n + 2,): 0.5, (3,): 1}, 1.5, 1)
        case(f"add  {n} + {n}", "add", a, half, repeats)
        case(f"mul  {n} x 3", "mul", a, small, repeats)
        case(f"mul  {n} x const", "mul", a, ({}, 2.5, 0), repeats)


if __name__ == "__main__":
    main()
