"""Polynomial algebra: native (C++ to C++), the Python-facing record methods, and plain Python.

Run from the repository root after `make dev`:  PYTHONPATH=src python benchmarks/algebra.py
Each figure is the time of one in-place operation on a fresh copy of the receiver (copies are made
before the clock starts); the ratios say how many times faster than the plain-Python rendering.
"""

import random
import sys
import time

import calyxa_transpiler._native_algebra as native
from calyxa_transpiler.core.substitute.orvast import SubstitutedExpression as S


class Plain:
    """The algorithms written out in Python, as a dataclass with these methods would run them."""

    def __init__(self, coeff, constant, order):
        self.coeff, self.constant, self.order = coeff, constant, order

    def add(self, other):
        for key, value in other.coeff.items():
            if key in self.coeff:
                self.coeff[key] = self.coeff[key] + value
            else:
                self.coeff[key] = value
        self.constant = self.constant + other.constant
        if other.order > self.order:
            self.order = other.order

    def mul(self, other):
        new = {}
        if self.constant != 0.0:
            for key, value in other.coeff.items():
                new[key] = value * self.constant
        if other.constant != 0.0:
            for key, value in self.coeff.items():
                new[key] = value * other.constant + new.get(key, 0.0)
        for k1, v1 in self.coeff.items():
            for k2, v2 in other.coeff.items():
                key = tuple(sorted(k1 + k2))
                if key in new:
                    new[key] = new[key] + v1 * v2
                else:
                    new[key] = v1 * v2
        self.coeff = new
        self.constant = self.constant * other.constant
        self.order = self.order + other.order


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
    other_plain, other_rec = Plain(dict(cb), kb, ob), S(dict(cb), kb, ob)
    plain = best_of(lambda x: getattr(x, op)(other_plain), lambda: Plain(dict(ca), ka, oa), repeats)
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
