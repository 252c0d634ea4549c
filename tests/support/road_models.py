"""Random small models for the solver roads, drawn from a seed and a model number.

`draw_model(seed, number)` builds one valid calyxa model with its instance data and the caller's
fixed values, always the same for the same pair (a string-seeded `random.Random`), so a model is
named by its number in a report and a worker process rebuilds it from the number alone.

The cast of every model: placeholders b (1-D, length 1 to 3), A (n x 2), c, lo, hi (scalars);
decision variables x (binary, one per entry of b), y (binary scalar), m (integer, two entries in
[lo, hi], a width of 0 to 3); elements i over b's positions and j over range(2), a constraint's
forall over either or both. Small enough to brute-force (at most 8 * 2 * 16 assignments). All data
are whole numbers, except in models that draw `float-data` (halves in b), and always finite.

The draws lean on what makes a constraint instance constant: caller-fixed variables (often the
ones a constraint reads), zeros in b and A (so `b[i] * x[i] <= c` has instances without
variables), trivial constraints `x[k] == v` that the caller fixed to the other value. Every
`linear` model (each tenth one, by number, and about a third of the others) keeps its objective
and constraints linear, a binary squared allowed, as a MIP model must be; the others may multiply
two variables anywhere, or three in the objective.

`features` names what a model holds, for the reports: fixed, zeroed, pin, trivial,
nonlinear-constraint, cubic, penalty, maximize, float-data, all-fixed.

`SEEN` (the seed "seen") holds, written by hand, the smallest model of each mismatch class the
road fuzz has found.
"""

from __future__ import annotations

import random

import numpy as np

import calyxa as cx

OPS = ("<=", ">=", "<=", ">=", "==")


class Cast:
    """The names of one model, made anew for each (nodes are objects)."""

    def __init__(self, n: int):
        self.n = n
        self.b = cx.Placeholder("b", ndim=1)
        self.A = cx.Placeholder("A", ndim=2)
        self.c = cx.Placeholder("c")
        self.lo = cx.Placeholder("lo")
        self.hi = cx.Placeholder("hi")
        self.x = cx.BinaryVar("x", shape=(self.b.shape[0],))
        self.y = cx.BinaryVar("y")
        self.m = cx.IntegerVar("m", shape=(2,), lower_bound=self.lo, upper_bound=self.hi)
        self.i = cx.Element("i", belong_to=self.b.shape[0])
        self.j = cx.Element("j", belong_to=cx.Range(0, 2))

    DECLARATIONS = (
        "b, A, c, lo, hi = Placeholder('b', ndim=1), Placeholder('A', ndim=2), Placeholder('c'), "
        "Placeholder('lo'), Placeholder('hi')\n"
        "x = BinaryVar('x', shape=(b.shape[0],)); y = BinaryVar('y'); "
        "m = IntegerVar('m', shape=(2,), lower_bound=lo, upper_bound=hi)\n"
        "i = Element('i', belong_to=b.shape[0]); j = Element('j', belong_to=Range(0, 2))"
    )


class RoadModel:
    """One drawn model: problem, data, fixed values (label -> {subscripts: value}), features."""

    def __init__(self, seed, number, problem, data, fixed, features, linear, multipliers,
                 declarations=Cast.DECLARATIONS):
        self.seed, self.number = seed, number
        self.problem, self.data, self.fixed = problem, data, fixed
        self.features, self.linear, self.multipliers = features, linear, multipliers
        self.declarations = declarations

    def text(self) -> str:
        data = {k: (v.tolist() if isinstance(v, np.ndarray) else v) for k, v in self.data.items()}
        return (f"model {self.number} of seed {self.seed} ({', '.join(sorted(self.features)) or 'plain'})\n"
                f"{self.declarations}\n{self.problem}\ndata = {data!r}\nfixed_variables = {self.fixed!r}\n"
                f"multipliers = {self.multipliers!r}")

    def __repr__(self):
        return f"<RoadModel {self.seed}/{self.number}>"


def _whole(r: random.Random, low=-2, high=3, zero=0.3) -> int:
    return 0 if r.random() < zero else r.randint(low, high)


class _Drawer:
    def __init__(self, r: random.Random, cast: Cast, linear: bool):
        self.r, self.k, self.linear = r, cast, linear
        self.features: set[str] = set()
        self.fix_wanted: list[tuple[str, tuple]] = []  # variables the caller is asked to fix
        self.trivial_values: dict[int, int] = {}  # x[k] == v of the trivial constraints

    # --- expressions ----------------------------------------------------------------------------

    def coefficient(self):
        r = self.r
        return r.choice([1, 1, 2, -1, 3, -2])

    def data(self, bound):
        """A data value: a literal, c, b[k], A[k, l], b[i] or A[i, j] where bound."""
        r, k = self.r, self.k
        options = [lambda: cx.NumberLit(r.randint(-2, 3)), lambda: k.c, lambda: k.b[r.randrange(k.n)],
                   lambda: k.A[r.randrange(k.n), r.randrange(2)]]
        if "i" in bound:
            options.append(lambda: k.b[k.i])
            options.append(lambda: k.A[k.i, r.randrange(2)])
        if "j" in bound:
            options.append(lambda: k.A[r.randrange(k.n), k.j])
            if "i" in bound:
                options.append(lambda: k.A[k.i, k.j])
        return r.choice(options)()

    def linear_term(self, bound):
        r, k = self.r, self.k
        options = [
            lambda: self.coefficient() * k.x[r.randrange(k.n)],
            lambda: k.c * k.y,
            lambda: self.coefficient() * k.m[r.randrange(2)],
            lambda: self.data(bound),
        ]
        if "i" not in bound:
            options.append(lambda: cx.sum(k.i, k.b[k.i] * k.x[k.i]))
            options.append(lambda: cx.sum(k.i, k.A[k.i, r.randrange(2)] * k.x[k.i], k.b[k.i] <= r.randint(-1, 2)))
        else:
            options.append(lambda: k.b[k.i] * k.x[k.i])
            options.append(lambda: k.A[k.i, r.randrange(2)] * k.x[k.i])
        if "j" not in bound:
            options.append(lambda: cx.sum(k.j, k.A[r.randrange(k.n), k.j] * k.m[k.j]))
        else:
            options.append(lambda: k.m[k.j])
            options.append(lambda: k.A[r.randrange(k.n), k.j] * k.m[k.j])
        if r.random() < 0.15:  # a binary squared is still linear
            return self.coefficient() * k.x[r.randrange(k.n)] ** 2
        return r.choice(options)()

    def product_term(self, bound, cubic=False):
        r, k = self.r, self.k
        options = [
            lambda: k.x[r.randrange(k.n)] * k.x[r.randrange(k.n)],
            lambda: k.x[r.randrange(k.n)] * k.m[r.randrange(2)],
            lambda: k.m[0] * k.m[1],
            lambda: k.y * k.m[r.randrange(2)] * self.coefficient(),
            lambda: k.m[r.randrange(2)] ** 2,
            lambda: cx.sum(k.i, k.b[k.i] * k.x[k.i] * k.y) if "i" not in bound else k.x[k.i] * k.y,
        ]
        if cubic:
            options.append(lambda: k.x[r.randrange(k.n)] * k.y * k.m[r.randrange(2)])
        return r.choice(options)()

    def expression(self, bound, count, products=False, cubic=False):
        terms = []
        for _ in range(count):
            if products and self.r.random() < 0.4:
                terms.append(self.product_term(bound, cubic))
            else:
                terms.append(self.linear_term(bound))
        total = terms[0]
        for term in terms[1:]:
            total = total + term if self.r.random() < 0.7 else total - term
        return total

    @staticmethod
    def compare(left, op, right):
        return {"<=": lambda: left <= right, ">=": lambda: left >= right, "==": lambda: left == right}[op]()

    # --- constraints ----------------------------------------------------------------------------

    def general(self, label):
        """lhs OP data, over no forall, i or j (sometimes with a forall condition)."""
        r, k = self.r, self.k
        bound = r.choice([frozenset(), frozenset({"i"}), frozenset({"j"}), frozenset({"i", "j"})])
        products = not self.linear and r.random() < 0.3
        if products:
            self.features.add("nonlinear-constraint")
        left = self.expression(bound, r.randint(1, 3), products)
        forall = []
        if "i" in bound:
            forall = [(k.i, k.b[k.i] >= r.randint(-1, 1))] if r.random() < 0.3 else [k.i]
        if "j" in bound:
            forall.append(k.j)
            r.shuffle(forall)
        return cx.Constraint(label, self.compare(left, r.choice(OPS), self.data(bound)), forall=forall)

    def coefficients(self, label):
        """b[i] * x[i] (+ A[i, l] * y) OP c over i: a zero in the data leaves an instance without
        variables."""
        r, k = self.r, self.k
        left = k.b[k.i] * k.x[k.i]
        if r.random() < 0.4:
            left = left + k.A[k.i, r.randrange(2)] * k.y
        return cx.Constraint(label, self.compare(left, r.choice(OPS), self.data(frozenset({"i"}))), forall=[k.i])

    def pin(self, label):
        """x[k] (+ y, + m[l]) OP data, its variables to be fixed by the caller."""
        r, k = self.r, self.k
        self.features.add("pin")
        at = r.randrange(k.n)
        left = self.coefficient() * k.x[at]
        self.fix_wanted.append(("x", (at,)))
        if r.random() < 0.4:
            left = left + k.y
            self.fix_wanted.append(("y", ()))
        if r.random() < 0.3:
            l = r.randrange(2)
            left = left - k.m[l]
            self.fix_wanted.append(("m", (l,)))
        return cx.Constraint(label, self.compare(left, r.choice(OPS), self.data(frozenset())))

    def trivial(self, label):
        """x[k] == v: fixes x[k] when compiled, unless the caller fixed x[k] to another value."""
        r, k = self.r, self.k
        self.features.add("trivial")
        at, value = r.randrange(k.n), r.randint(0, 1)
        self.trivial_values.setdefault(at, value)
        if r.random() < 0.7:
            self.fix_wanted.append(("x", (at,)))
        return cx.Constraint(label, k.x[at] == value)


def draw_model(seed, number: int) -> RoadModel:
    """Model `number` of `seed`; of the seed "seen", the model SEEN[number]."""
    if seed == "seen":
        return SEEN[number]()
    r = random.Random(f"road/{seed}/{number}")
    n = r.randint(1, 3)
    k = Cast(n)
    linear = number % 10 == 0 or r.random() < 0.35
    d = _Drawer(r, k, linear)

    b = [_whole(r, zero=r.choice([0.1, 0.3, 0.3, 1.0])) for _ in range(n)]
    if r.random() < 0.08:
        b = [v + r.choice([0, 0.5]) for v in b]
        d.features.add("float-data")
    lo = r.randint(-2, 1)
    data = {
        "b": b,
        "A": [[_whole(r) for _ in range(2)] for _ in range(n)],
        "c": r.randint(-2, 3),
        "lo": lo,
        "hi": lo + r.choice([0, 1, 1, 2, 3]),
    }
    if r.random() < 0.3:
        data["b"] = np.array(data["b"])
        data["A"] = np.array(data["A"])
    if any(v == 0 for v in b) or any(v == 0 for row in data["A"] for v in row):
        d.features.add("zeroed")

    sense = cx.ProblemSense.MAXIMIZE if r.random() < 0.4 else cx.ProblemSense.MINIMIZE
    if sense == cx.ProblemSense.MAXIMIZE:
        d.features.add("maximize")
    problem = cx.Problem("road", sense=sense)
    cubic = not linear and r.random() < 0.1
    if cubic:
        d.features.add("cubic")
    problem += d.expression(frozenset(), r.randint(1, 4), products=not linear, cubic=cubic)

    makers = [d.general, d.general, d.coefficients, d.pin, d.trivial]
    for number_of_constraint in range(r.randint(1, 3)):
        problem += r.choice(makers)(f"c{number_of_constraint}")
    if r.random() < 0.35:
        d.features.add("penalty")
        if r.random() < 0.5:
            inner = d.expression(frozenset({"j"}), r.randint(1, 2))
            problem += cx.CustomPenaltyTerm("pen", inner, forall=[k.j])
        else:
            inner = d.expression(frozenset(), r.randint(1, 2)) - d.data(frozenset())
            problem += cx.CustomPenaltyTerm("pen", inner ** 2)

    # The caller's fixed values: most of what a pin or a trivial constraint asked for, and more.
    fixed: dict = {}

    def fix(label, subscripts):
        if label == "m":
            value = r.randint(data["lo"], data["hi"])
        elif label == "x" and subscripts[0] in d.trivial_values and r.random() < 0.6:
            # against the trivial constraint on it: the constraint stays, violated
            value = 1 - d.trivial_values[subscripts[0]]
        else:
            value = r.randint(0, 1)
        fixed.setdefault(label, {})[subscripts] = value

    for label, subscripts in d.fix_wanted:
        if r.random() < 0.8:
            fix(label, subscripts)
    if r.random() < 0.4:
        for at in range(n):
            if r.random() < 0.4:
                fix("x", (at,))
        if r.random() < 0.3:
            fix("y", ())
        for at in range(2):
            if r.random() < 0.3:
                fix("m", (at,))
    if r.random() < 0.04:  # every variable fixed: the solver models have none
        for at in range(n):
            fix("x", (at,))
        fix("y", ())
        fix("m", (0,))
        fix("m", (1,))
        d.features.add("all-fixed")
    if fixed:
        d.features.add("fixed")

    labels = [*problem.constraints, *problem.custom_penalty_terms]
    multipliers = {label: r.choice([1, 2, 5]) for label in labels}
    return RoadModel(seed, number, problem, data, fixed or None, d.features, linear, multipliers)



def assignment_of(record, sample: int) -> dict:
    """The solution of one sample of a decoded record, as label -> {subscripts: value}."""
    out = {}
    for label, entries in record.solution.items():
        coordinates, values, _ = entries[sample]
        out[label] = {tuple(int(axis[k]) for axis in coordinates): value for k, value in enumerate(values)}
    return out


# --- models that once disagreed ------------------------------------------------------------------------------
# The smallest models of the mismatch classes the road fuzz found, each as its own constraint or
# objective, kept so that every run goes through them: draw_model("seen", k) is SEEN[k]().


def _seen(number, build, data=None, fixed=None, features=(), linear=True):
    x, y = cx.BinaryVar("x", shape=(2,)), cx.BinaryVar("y")
    b = cx.Placeholder("b", ndim=1)
    i = cx.Element("i", belong_to=2)
    problem = build(x, y, b, i)
    labels = [*problem.constraints, *problem.custom_penalty_terms]
    declarations = ("x, y = BinaryVar('x', shape=(2,)), BinaryVar('y'); b = Placeholder('b', ndim=1); "
                    "i = Element('i', belong_to=2)")
    features = set(features) | ({"fixed"} if fixed else set())
    return RoadModel("seen", number, problem, data or {}, fixed, features, linear, {label: 1 for label in labels},
                     declarations)


def _problem(objective, *terms, sense=cx.ProblemSense.MINIMIZE):
    problem = cx.Problem("seen", sense=sense)
    problem += objective
    for term in terms:
        problem += term
    return problem


SEEN = [
    # x[1] <= b with x[1] fixed to 1 and b = 0: a constant instance violated by 1 (a CQM sample
    # set's feasibility ignores it; CBC crashed on its row)
    lambda: _seen(0, lambda x, y, b, i: _problem(x[0], cx.Constraint("c", x[1] <= b[0])),
                  {"b": [0, 0]}, {"x": {(1,): 1}}),
    # the same instance satisfied (b = 1): the MIP model's only row had no variable, and CBC crashed
    lambda: _seen(1, lambda x, y, b, i: _problem(-x[0], cx.Constraint("c", x[1] <= b[0])),
                  {"b": [1, 0]}, {"x": {(1,): 1}}),
    # b[i] * x[i] <= -1 with b[0] = 0: zeros in the data leave the instance i = 0 constant, violated
    lambda: _seen(2, lambda x, y, b, i: _problem(x[0] + x[1], cx.Constraint("c", b[i] * x[i] <= -1, forall=[i])),
                  {"b": [0, -1]}),
    # y * x[0] * x[0] is y * x[0], a quadratic model; the CQM bridge raised dimod's TypeError
    lambda: _seen(3, lambda x, y, b, i: _problem(y + x[0] + y * x[0] * x[0]), features={"binary-power"},
                  linear=False),
    # every variable fixed by a trivial constraint: the MIP model has no variable
    lambda: _seen(4, lambda x, y, b, i: _problem(3 * y + 1, cx.Constraint("t", y == 1))),
    # x[0] - x[0] ** 2 is 0 for a binary x[0]: an instance without variables, though its
    # polynomial has two terms (CBC crashed on its row of zeros)
    lambda: _seen(5, lambda x, y, b, i: _problem(-x[0], cx.Constraint("c", x[0] - x[0] ** 2 <= 0))),
]
