"""The polynomial algebra of SubstitutedExpression written out in plain Python.

The record methods and the native algebra are held to it in the tests (same keys in the same
order, same number types), and the algebra benchmark measures them against it. It is the algebra
as a dataclass with these methods would run it in the interpreter: every addition and
multiplication is the interpreter's own, in the order given here.
"""

import math


class PlainPoly:
    """`coeff` ({key tuple: coefficient}), `constant` and `order`, changed in place."""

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

    def power(self, exponent):
        exponent = float(exponent)
        if len(self.coeff) == 0:
            self.constant = self.constant**exponent
            return
        e = math.trunc(exponent) if math.isfinite(exponent) else exponent
        e = float(e)
        if e >= 2:
            constant = self.constant**2
            new = {}
            items = list(self.coeff.items())

            def put(key, value):
                new[key] = new[key] + value if key in new else value

            for i, (key, value) in enumerate(items):
                put(key, 2 * value * self.constant)
                for key_j, value_j in items[i + 1 :]:
                    put(tuple(sorted(key + key_j)), 2 * value * value_j)
                put(key + key, value**2)
            tmp = PlainPoly(new, constant, self.order * 2)
            for _ in range(int(e) - 2):
                tmp.mul(self)
            self.coeff, self.constant, self.order = tmp.coeff, tmp.constant, tmp.order
        elif e == 1:
            pass
        elif e == 0:
            self.coeff, self.constant, self.order = {}, 1, 0
