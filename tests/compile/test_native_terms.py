"""Forall expansion and per-combination substitution against the Python-level protocol.

Every call runs twice on fresh instance data and registries, once as it is and once with the
protocol forced (`expression._force_generic`); everything observable must agree: the result (keys
in order, values with their types), the registry, the fixed variables, the `indices` left behind
(with their order), or the error with the whole chain of errors behind it. Failures agree too,
including what a failing call registered and bound before it stopped.
"""

import copy
import gc
import random
import sys
import threading

import numpy as np
import pytest

from calyxa_transpiler.core.compile import compile as compile_module
from calyxa_transpiler.core.compile import halvex as halvex_module
from calyxa_transpiler.core.compile import pinfix
from calyxa_transpiler.core.compile import sprawlet as sprawlet_module
from calyxa_transpiler.core.compile import tessaly
from calyxa_transpiler.core.indrel import Indrel
from calyxa_transpiler.core.instance_data import InstanceData
from calyxa_transpiler.core.substitute import substitutable_expr as se
from calyxa_transpiler.core.substitute.substitutable_expr import expression
from calyxa_transpiler.core.substitute.substitutable_expr import variable
from examples.models import EXAMPLES
from tests.support.node_kinds import every_kind, kinds_in
from tests.support.paths import force_generic

# numpy's remainder by 0 warns (and gives 0) on both paths alike
pytestmark = pytest.mark.filterwarnings("ignore:divide by zero encountered:RuntimeWarning")

N = se.Number
ADD, MUL = se.MultipleOpeKind.ADD, se.MultipleOpeKind.MUL

INSTANCE = {
    "n": 3,
    "nn": np.int64(4),
    "a": [3, -1, 2.5, 0, 7],
    "b": np.array([0.5, -2.0, 1.25, 3.0, 1.0]),
    "lim": [2, 0, 3, 1, 2],  # per-value range ends: some ranges are empty
    "u": np.array([1, 3, 2, 4, 1]),
}
FIXED = {"f": {(0,): 1, (2,): 0.5}, "y": {(1,): 2}}
PH = {name: se.Placeholder(name, np.ndim(value)) for name, value in INSTANCE.items()}
X = se.DecisionVariable.create_binaryvar("x", (N(5),))
Y = se.DecisionVariable.create_intvar("y", (N(5),), N(0), PH["u"])
F = se.DecisionVariable.create_binaryvar("f", (N(5),))
C = se.DecisionVariable.create_contvar("c", (N(5),), N(0), N(2.5))
Z = se.DecisionVariable.create_binaryvar("z", ())
W = se.DecisionVariable.create_intvar("w", (), N(-1), se.Subscript(PH["u"], [N(1)]))
PRESET = [None, {}, {"j": 1}, {"k": 0, "zz": 0, "i": 4}, {"s": 2, "j": 0}]


def native_runs():
    """All native runs so far: walks, combinations substituted in a term loop, single trees."""
    return sum(expression._native_runs().values())


def typed(value):
    return (value, type(value))


def poly(p):
    return (type(p), [(k,) + typed(v) for k, v in p.coeff.items()], typed(p.constant), typed(p.order))


def registry_state(r):
    bounds = lambda table: [
        (name, [(s,) + typed(b.lower) + typed(b.upper) for s, b in inner.items()]) for name, inner in table.items()
    ]
    var_map = [(name, list(inner.items())) for name, inner in r.var_map.items()]
    return var_map, typed(r.var_num), bounds(r.integer_bound), bounds(r.continuous_bound)


def chain(error):
    """The error and every error behind it (its cause, else its context)."""
    out = []
    while error is not None and len(out) < 8:
        out.append((type(error), str(error), error.__cause__ is not None, error.__context__ is not None,
                    error.__suppress_context__))
        error = error.__cause__ if error.__cause__ is not None else error.__context__
    return out


def combinations(result):
    return [(type(c), [typed(v) for v in c]) for c in result]


def instances(result):
    return [(key, [typed(v) for v in key], poly(p)) for key, p in result.items()]


def fixed_tables(fixed):
    return None if fixed is None else [(name, [(k,) + typed(v) for k, v in t.items()]) for name, t in fixed.items()]


def compiled(result):
    return (
        poly(result.objective),
        [(label, instances(table)) for label, table in result.constraint.items()],
        [(label, instances(table)) for label, table in result.penalty.items()],
        registry_state(result.var_map),
        fixed_tables(result.data.fixed_variables),
        list(result.data.indices.items()),
        list(result.deci_var_shape.items()),
    )


def observe(call, describe, indices=None):
    """`call(data, registry)` on fresh state: (result or error chain, registry, fixed variables, indices)."""
    registry = Indrel({}, 0, {}, {})
    data = InstanceData(INSTANCE, copy.deepcopy(FIXED), list(INSTANCE), copy.copy(indices))
    try:
        result = describe(call(data, registry))
    except Exception as error:
        result = chain(error)
    return result, registry_state(registry), fixed_tables(data.fixed_variables), list(data.indices.items())


def agree(call, describe, indices=None, native_path=True, log=None):
    """The call natively and through the protocol, which must agree; the native side must have
    run natively (unless `native_path` is false), the protocol side never. With a `log` (a list
    that the call's foreign code appends to), what each run appended must agree too."""
    log = [] if log is None else log
    before = native_runs()
    del log[:]
    native = observe(call, describe, indices), list(log)
    ran = native_runs() - before
    del log[:]
    with force_generic(expression):
        reference = observe(call, describe, indices), list(log)
    assert native_runs() - before == ran, "the protocol ran natively"
    assert repr(native) == repr(reference)
    if native_path:
        assert ran > 0, "the native path did not run"
    return native[0]


def expand(forall):
    return lambda data, registry: sprawlet_module.sprawlet(forall, data)


def substitute(term):
    if isinstance(term, tessaly.Constraint):
        return lambda data, registry: compile_module.constraint_substitute(term, data, registry)
    return lambda data, registry: compile_module.penalty_substitute(term, data, registry)


def plus(node, k):
    return se.MultipleOperator([node, N(k)], ADD)


class Models:
    """Seeded random foralls, conditions, sides and problems over the data above."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.count = 0

    def chance(self, p):
        return self.rng.random() < p

    def number(self):
        return N(self.rng.choice([0, 1, 2, -3, 0.5, -0.25, True]))

    def index(self, bound):
        if bound and self.chance(0.85):
            element = self.rng.choice(bound)
            return plus(element, 1) if self.chance(0.1) else element  # may run past the end
        return N(self.rng.randrange(5))

    def failing(self, bound):
        """A leaf that fails: always, or only for some combinations."""
        r = self.rng.randrange(4)
        if r == 0:  # a decision variable where a constant must be, once the inner range is not empty
            s = se.Element("s", N(0), self.rng.choice(bound) if bound else N(1))
            body = se.Subscript(PH["a"], [se.Subscript(X, [s])])
            return se.Foldex(s, se.TrueCondition(), body, se.ReductionOpeKind.SUM)
        if r == 1:
            return se.Subscript(PH["a"], [plus(self.index(bound), 3)])  # out of range for large values
        if r == 2:
            return se.Element("zz", N(0), N(1))  # unbound unless preset
        return se.Subscript(PH["lim"], [se.Subscript(C, [self.index(bound)])])  # a continuous one

    def leaf(self, bound, constant=False):
        r = self.rng.randrange(5 if constant else 9)
        if r == 0:
            return self.number()
        if r == 1 and bound:
            return self.rng.choice(bound)
        if r in (1, 2):
            return se.Subscript(PH[self.rng.choice(["a", "b", "lim", "u"])], [self.index(bound)])
        if r == 3:
            return PH[self.rng.choice(["n", "nn"])]
        if r == 4:
            if self.chance(0.2):  # the length of a part: here the whole of a one-axis value
                return se.ArrayLength(se.Subscript(PH["a"], []), 0)
            return se.ArrayLength(PH[self.rng.choice(["a", "b"])], 0)
        if r == 5:
            return self.rng.choice([Z, W])
        return se.Subscript(self.rng.choice([X, X, Y, F, C]), [self.index(bound)])

    def fold(self, bound, depth, name=None):
        self.count += 1
        name = name or self.rng.choice(["s", "t", "s%d" % self.count] + [e.name for e in bound])
        end = self.rng.choice([N(self.rng.randrange(4)), PH["n"]] + bound)
        element = se.Element(name, N(self.rng.randrange(2)), end)
        inner = bound + [element]
        kind = self.rng.choice([se.ReductionOpeKind.SUM] * 3 + [se.ReductionOpeKind.PROD])
        return se.Foldex(element, self.condition(inner, [], 0), self.expr(inner, depth - 1), kind)

    def expr(self, bound, depth):
        if self.chance(0.02):
            return self.failing(bound)
        if depth <= 0:
            return self.leaf(bound)
        r = self.rng.choice([0, 0, 1, 1, 2, 2, 3, 4, 5, 6, 7, 8])
        if r in (0, 1):
            count = self.rng.choice([1, 2, 2, 3])
            return se.MultipleOperator([self.expr(bound, depth - 1) for _ in range(count)], [ADD, MUL][r])
        if r == 2:
            return self.fold(bound, depth)
        if r == 3:
            return expression.Difference(self.expr(bound, depth - 1), self.expr(bound, depth - 1))
        if r == 5:  # a power of a small expression (a fractional exponent of variables is refused alike)
            exponent = N(self.rng.choice([0, 1, 2, 2, 3, 2.0, 0.5]))
            return se.Dyrex(self.expr(bound, min(depth - 1, 1)), exponent, se.BinaryOpeKind.POW)
        if r == 6:  # a remainder of constants (by 0 too)
            return se.Dyrex(self.leaf(bound, constant=True), self.leaf(bound, constant=True), se.BinaryOpeKind.MOD)
        if r == 7:  # a numeric function of a constant (of a variable now and then: refused alike)
            return se.Monark(self.leaf(bound, constant=self.chance(0.9)), self.rng.choice(list(se.UnaryOpeKind)))
        if r == 8:  # the largest or smallest of constants
            operands = [self.leaf(bound, constant=self.chance(0.95)) for _ in range(self.rng.choice([1, 2, 3]))]
            return se.MultipleOperator(operands, self.rng.choice([se.MultipleOpeKind.MAX, se.MultipleOpeKind.MIN]))
        return self.leaf(bound)

    def condition(self, bound, later, depth):
        """A condition on the elements bound so far; `later` are elements not bound yet."""
        r = self.rng.randrange(12)
        if r <= 3:
            return se.TrueCondition()
        if r == 4 and depth > 0:
            kind = self.rng.choice(list(se.ConditionOperatorKind))
            count = self.rng.choice([2, 2, 3])
            return se.ConditionOperator([self.condition(bound, later, depth - 1) for _ in range(count)], kind)
        if r == 5 and later:
            left = self.rng.choice(later)  # KeyError on a first visit, else a stale value
        elif r in (6, 7):
            # A reduction binds its own index: a new name, or the element's own one.
            left = self.fold(bound, 1, name=self.rng.choice(["s"] + [e.name for e in bound[-1:]] * 2))
        elif r == 8 and self.chance(0.3):
            left = se.Subscript(X, [self.index(bound)])  # a decision variable in a forall condition
        else:
            left = self.rng.choice(bound) if bound else self.number()
        right = self.leaf(bound, constant=True)
        if self.chance(0.5):
            kind = self.rng.choice([se.ConstraintKind.EQUAL] + [se.ConstraintKind.LESSTHANEQUAL] * 2)
            return se.ConstraintCondition(left, right, kind)
        kind = self.rng.choice([se.OtherConstraintKind.LESSTHAN] + [se.OtherConstraintKind.NOTEQUAL] * 2)
        return se.OtherConstraintCondition(left, right, kind)

    def forall(self):
        elements = []
        for level in range(self.rng.choice([1, 1, 2, 2, 3])):
            name = "ijk"[level] if not elements or self.chance(0.85) else self.rng.choice(elements).name
            start = self.rng.choice([N(0), N(0), N(0), N(1), N(-1)])
            end = self.rng.choice([N(3), N(4), N(2.5), PH["n"], PH["nn"], se.ArrayLength(PH["a"], 0)])
            end = N(0) if self.chance(0.04) else end
            if elements and self.chance(0.6):
                outer = self.rng.choice(elements)
                r = self.rng.randrange(3)
                if r == 0:
                    start, end = plus(outer, 1), self.rng.choice([PH["nn"], se.ArrayLength(PH["a"], 0)])
                elif r == 1:
                    start, end = N(0), outer
                else:
                    start, end = N(0), se.Subscript(PH["lim"], [self.rng.choice([outer, outer, plus(outer, 1)])])
            elements.append(se.Element(name, start, end))
        return [
            (element, self.condition(elements[:k + 1], elements[k + 1:], 1)) for k, element in enumerate(elements)
        ], elements

    def constraint(self, forall, bound):
        self.count += 1
        if self.chance(0.4):  # a trivial one: a variable set to data
            left = se.Subscript(self.rng.choice([X, Y, F]), [self.index(bound)]) if self.chance(0.8) else W
            right, kind = self.leaf(bound, constant=True), se.ConstraintKind.EQUAL
        else:
            left = self.expr(bound, 3)
            right = self.expr(bound, 1) if self.chance(0.3) else self.leaf(bound, constant=True)
            kind = self.rng.choice(list(se.ConstraintKind))
        return tessaly.Constraint(name="c%d" % self.count, condition=se.ConstraintCondition(left, right, kind),
                                  forall=forall)

    def penalty(self, forall, bound):
        self.count += 1
        return tessaly.CustomPenalty("p%d" % self.count, self.expr(bound, 3), forall)

    def term(self):
        forall, bound = self.forall()
        return (self.constraint if self.chance(0.5) else self.penalty)(forall, bound)

    def problem(self):
        terms = [self.term() for _ in range(self.rng.randrange(1, 4))]
        return tessaly.Problem(
            name="random", sense=tessaly.ProblemSense.MINIMIZE, objective=self.expr([], 2),
            constraints={t.name: t for t in terms if isinstance(t, tessaly.Constraint)},
            penalties={t.name: t for t in terms if isinstance(t, tessaly.CustomPenalty)})


SEEDS = range(20)
TERMS, PROBLEMS = 12, 4  # per seed


@pytest.mark.parametrize("seed", SEEDS)
def test_random_terms_agree(seed):
    models = Models(seed)
    for _ in range(TERMS):
        indices = models.rng.choice(PRESET)
        term = models.term()
        agree(expand(term.forall), combinations, indices)
        agree(substitute(term), instances, indices)
        if isinstance(term, tessaly.Constraint):
            # (A constraint that fixes no variable runs nothing, natively or not.)
            agree(lambda data, registry: pinfix.convert_to_fixed_vars(term, data), fixed_tables, indices,
                  native_path=False)


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.filterwarnings("ignore:fixed values for labels the model does not have")  # one table, many models
def test_random_problems_agree(seed, monkeypatch):
    monkeypatch.setattr(compile_module, "convert_problem_to_substutitable", lambda problem: problem)
    models = Models(1000 + seed)
    for _ in range(PROBLEMS):
        problem = models.problem()
        # The caller's table of fixed values is merged into, also when a later stage fails.
        agree(lambda data, registry: compile_module.compile_model(problem, INSTANCE, data.fixed_variables), compiled)


def test_the_random_terms_hold_every_node_kind_and_operator():
    seen = set()
    for seed in SEEDS:
        models = Models(seed)
        for _ in range(TERMS):
            models.rng.choice(PRESET)
            term = models.term()
            for element, condition in term.forall:
                kinds_in(element, seen)
                kinds_in(condition, seen)
            kinds_in(term.condition if isinstance(term, tessaly.Constraint) else term.expression, seen)
    assert every_kind() - seen == set()


def test_random_models_reach_both_outcomes():
    """The generator is worth its runtime: successes and every kind of failure occur."""
    kinds = set()
    for seed in SEEDS:
        models = Models(seed)
        for _ in range(TERMS):
            indices = models.rng.choice(PRESET)
            term = models.term()
            result = observe(substitute(term), instances, indices)[0]
            kinds.add(result[0][0] if result and type(result[0][0]) is type else "ok")
    assert {"ok", KeyError, IndexError, compile_module.SubstituteError} <= kinds


@pytest.mark.parametrize("name", EXAMPLES)
def test_example_models_agree(name):
    build, generate = EXAMPLES[name]
    for as_list in (False, True):
        data = generate(seed=3, as_list=as_list)
        agree(lambda d, r: compile_module.compile_model(build(), data), compiled)
        problem = build()
        for term in list(problem.constraints.values()) + list(problem.custom_penalty_terms.values()):
            agree(lambda d, registry: halvex_module.halvex(term, data, {}, registry), compiled)


@pytest.mark.parametrize("weights", [
    [1, 1, 1, 1, 1, 1, 1],
    [1, 1, 2**70, 1, 1, 1, 1],     # an int product no longer: that edge is added the general way
    [1, 3, 1, 0.5, 1, 1, 1],       # a float: every later edge is added the general way
    [2**70, 1, 1, 1, -(2**70), 1, 1],
])
def test_a_sum_over_edges_that_meets_its_nodes_again_agrees(weights):
    """`sum(r, x[a] + x[b] - w[r] x[a] x[b])` over edges that come back to the same nodes: the
    single-variable keys of the result are met again edge after edge (and served from where
    they stand), also after an edge whose terms were added the general way."""
    import calyxa as cx

    edges = [[0, 1], [1, 2], [0, 2], [2, 3], [3, 0], [1, 3], [0, 1]]
    E, w, N = cx.Placeholder("E", ndim=2), cx.Placeholder("w", ndim=1), cx.Placeholder("N")
    x = cx.BinaryVar("x", shape=(N,))
    r = cx.Element("r", belong_to=E.shape[0])
    problem = cx.Problem("edges")
    problem += cx.sum(r, x[E[r, 0]] + x[E[r, 1]] - w[r] * x[E[r, 0]] * x[E[r, 1]])
    data = {"E": edges, "w": weights, "N": 4}
    agree(lambda d, registry: compile_module.compile_model(problem, data), compiled)


# --- cases where a native expansion has to step aside ----------------------------------------------

I = se.Element("i", N(0), N(3))
J = se.Element("j", plus(I, 1), PH["nn"])
I5 = se.Element("i", N(0), se.ArrayLength(PH["a"], 0))
BODY = se.MultipleOperator([se.Subscript(PH["a"], [J]), se.Subscript(X, [I]), se.Subscript(Y, [J])], MUL)


class CountingElement(se.Element):
    seen = []

    def get_index_values(self, var_map, instance_data):
        self.seen.append(list(instance_data.indices.items()))
        return super().get_index_values(var_map, instance_data)


class Loose(CountingElement):
    """Values that are not all plain ints, in a tuple."""

    def get_index_values(self, var_map, instance_data):
        values = super().get_index_values(var_map, instance_data)
        return tuple([np.int64(v), True, float(v)][v % 3] for v in values)


class Odd(se.OtherConstraintCondition):
    """Holds where the comparison does not."""

    def _substitute(self, var_map, instance_data):
        return np.bool_(not super()._substitute(var_map, instance_data))


class Plain(se.ConstraintCondition):
    pass


def spied(forall, body=BODY):
    """`forall` and a constraint and a penalty over it, with a record of what ran in between."""
    return forall, [tessaly.Constraint("c", se.ConstraintCondition(body, N(1), se.ConstraintKind.LESSTHANEQUAL), forall),
                    tessaly.CustomPenalty("p", body, forall)]


def run_all(forall, terms, log, indices=None, native_path=True):
    """The expansion of `forall` and each term over it, each through `agree` with `log`: where a
    native expansion steps aside, the trees in it must still have run natively."""
    for call, describe in [(expand(forall), combinations)] + [(substitute(t), instances) for t in terms]:
        agree(call, describe, indices, native_path, log)


@pytest.mark.parametrize("cls", [CountingElement, Loose])
def test_element_subclass(cls):
    j = cls("j", plus(I, 1), PH["nn"])
    run_all(*spied([(I, se.TrueCondition()), (j, se.TrueCondition())]), CountingElement.seen, {"j": 9})
    assert CountingElement.seen


@pytest.mark.parametrize("condition", [
    Odd(J, se.Subscript(PH["lim"], [I]), se.OtherConstraintKind.LESSTHAN),
    Plain(J, N(2), se.ConstraintKind.LESSTHANEQUAL),
    se.ConditionOperator([se.TrueCondition(), Plain(I, J, se.ConstraintKind.EQUAL)], se.ConditionOperatorKind.XOR),
])
def test_condition_subclass(condition):
    run_all(*spied([(I, se.TrueCondition()), (J, condition)]), [])


@pytest.mark.parametrize("cls, name", [(se.TrueCondition, "substitute"), (variable.Subscript, "substitute"),
                                       (variable.Element, "get_index_values"), (se.Foldex, "_substitute")])
def test_patched_node_class(monkeypatch, cls, name):
    log = []
    original = getattr(cls, name)

    def patched(self, var_map, instance_data):
        log.append(list(instance_data.indices.items()))
        result = original(self, var_map, instance_data)
        if len(log) % 4 == 3:  # what the patch returns must be what counts
            if name == "get_index_values":
                result = []
            elif result is True:
                result = False
            else:
                result.constant = result.constant + 1
        return result

    monkeypatch.setattr(cls, name, patched)
    s = se.Element("s", N(0), J)
    body = se.Foldex(s, se.TrueCondition(), se.MultipleOperator([se.Subscript(X, [s]), BODY], ADD),
                     se.ReductionOpeKind.SUM)
    run_all(*spied([(I, se.TrueCondition()), (J, se.TrueCondition())], body), log)
    assert log


# `native`: whether anything runs natively; a forall refused before any of its nodes is read
# (a pair that does not unpack, a tuple where a list must be) runs nothing, natively or not.
@pytest.mark.parametrize("forall, native", [
    pytest.param([[I, se.TrueCondition()], (J, se.TrueCondition())], True, id="list-pair"),
    pytest.param([(I, se.TrueCondition()), (J, se.TrueCondition(), None)], True, id="three-items"),
    pytest.param([(I,)], False, id="one-item"),
    pytest.param([(I, se.TrueCondition()), ("j", se.TrueCondition())], True, id="not-an-element"),
    pytest.param([(I, None)], True, id="not-a-condition"),
    pytest.param(((I, se.TrueCondition()),), False, id="tuple-forall"),
    pytest.param([(se.Element("i", N(2**64), N(2**64 + 2)), se.TrueCondition())], True, id="past-64-bits"),
    pytest.param([(se.Element("i", N(2**63 - 1), N(2**63 + 1)), se.TrueCondition())], True, id="across-int64-max"),
    pytest.param([(se.Element("i", N(-2**63 - 2), N(-2**63 + 1)), se.TrueCondition())], True,
                 id="across-int64-min"),
    pytest.param([(I, se.TrueCondition()), (I, se.ConstraintCondition(I, N(1), se.ConstraintKind.LESSTHANEQUAL))],
                 True, id="one-name-twice"),
    # An inner range that fails just where the outer condition does not hold.
    pytest.param([(I5, se.OtherConstraintCondition(I5, N(4), se.OtherConstraintKind.LESSTHAN)),
                  (se.Element("j", N(0), se.Subscript(PH["lim"], [plus(I5, 1)])), se.TrueCondition())],
                 True, id="inner-range-fails-where-skipped"),
])
def test_odd_foralls(forall, native):
    i = forall[0][0] if isinstance(forall[0][0], se.Element) else I
    body = se.MultipleOperator([i, se.Subscript(X, [expression.Difference(i, i.start)])], ADD)
    run_all(*spied(forall, body), [], native_path=native)
    run_all(*spied(forall, body), [], {"j": 5, "i": -1}, native_path=native)


def wrapped(owner, name):
    """A replacement of `owner.name` that does what the original does."""
    original = owner.__dict__[name]
    return lambda *args, **kwargs: original(*args, **kwargs)


class OwnError(compile_module.SubstituteError):
    pass


def shadowed_element(mp, forall):
    element = se.Element("j", plus(I, 1), PH["nn"])  # a new one: the module's elements stay as they are
    element.get_index_values = lambda *args: se.Element.get_index_values(element, *args)
    forall[1] = (element, forall[1][1])


# Each rule of a term loop's eligibility (beyond the trees' own): a patch given the monkeypatch
# fixture and the forall, and what it takes off the native path: the walk and the term loop, or
# the term loop alone (its body) while the walk stays native. (The trees in it still run natively,
# one call at a time.)
TERM_ELIGIBILITY = {
    "sprawlet's worker rebound": (lambda mp, forall: mp.setattr(sprawlet_module, "_sprawlet", wrapped(sprawlet_module, "_sprawlet")), "walk"),
    "sprawlet's registry class rebound": (lambda mp, forall: mp.setattr(sprawlet_module, "Indrel", lambda *args: Indrel(*args)), "walk"),
    "sprawlet's error class rebound": (lambda mp, forall: mp.setattr(sprawlet_module, "SubstituteError", OwnError), "walk"),
    "registry initialiser replaced": (lambda mp, forall: mp.setattr(Indrel, "__init__", wrapped(Indrel, "__init__")), "walk"),
    "get_index_values replaced": (lambda mp, forall: mp.setattr(se.Element, "get_index_values", wrapped(se.Element, "get_index_values")), "walk"),
    "get_index_values shadowed on an element": (shadowed_element, "walk"),
    "an element of a subclass": (lambda mp, forall: forall.__setitem__(1, (CountingElement("j", plus(I, 1), PH["nn"]),
                                                                              forall[1][1])), "walk"),
    "a pair that is not a tuple or list of two": (lambda mp, forall: forall.__setitem__(1, (*forall[1], None)), "walk"),
    "subtraction of the base class replaced": (lambda mp, forall: mp.setattr(se.SubstitutableExpr, "__sub__", wrapped(se.SubstitutableExpr, "__sub__")), "body"),
    "a right side with its own reflected subtraction": (lambda mp, forall: mp.setattr(se.Number, "__rsub__", lambda self, other: NotImplemented, raising=False), "body"),
    "Difference rebound in its module": (lambda mp, forall: mp.setattr(expression, "Difference", type("D", (expression.Difference,), {})), "body"),
    "Difference's initialiser replaced": (lambda mp, forall: mp.setattr(expression.Difference, "__init__", wrapped(expression.Difference, "__init__")), "body"),
}


@pytest.mark.parametrize("rule", TERM_ELIGIBILITY)
def test_each_rule_of_a_term_loops_eligibility(monkeypatch, rule):
    patch, part = TERM_ELIGIBILITY[rule]
    runs = lambda: dict(expression._native_runs())
    forall = [(I, se.TrueCondition()), (J, se.TrueCondition())]
    term = tessaly.Constraint("c", se.ConstraintCondition(BODY, N(1), se.ConstraintKind.LESSTHANEQUAL), forall)
    before = runs()
    agree(substitute(term), instances)
    assert runs()["walks"] > before["walks"] and runs()["terms"] > before["terms"]  # native where the rule holds
    patch(monkeypatch, forall)
    before = runs()
    agree(substitute(term), instances, native_path=part == "body")
    agree(expand(forall), combinations, native_path=part == "body")
    assert runs()["terms"] == before["terms"]
    assert (runs()["walks"] == before["walks"]) == (part == "walk")


def test_the_comparison_fails_when_the_native_path_does_not_run(monkeypatch):
    """`agree` and `run_all` cannot pass with the evaluator switched off: they see that the native
    path did not run."""
    forall, terms = spied([(I, se.TrueCondition()), (J, se.TrueCondition())])
    agree(substitute(terms[0]), instances)
    run_all(forall, terms, [])
    monkeypatch.setattr(expression, "_force_generic", True)
    with pytest.raises(AssertionError, match="the native path did not run"):
        agree(substitute(terms[0]), instances)
    with pytest.raises(AssertionError, match="the native path did not run"):
        run_all(forall, terms, [])


def test_patched_sprawlet_in_compile_namespace_is_called(monkeypatch):
    calls = []
    original = compile_module.sprawlet

    def reversed_expansion(forall, data):
        calls.append(len(forall))
        return list(reversed(original(forall, data)))

    monkeypatch.setattr(compile_module, "sprawlet", reversed_expansion)
    build, generate = EXAMPLES["bin_packing"]
    outcome = agree(lambda d, r: compile_module.compile_model(build(), generate(num_types=3, num_bins=2)), compiled)
    assert calls == [1, 1] * 2  # every term, natively and through the protocol
    assert [key for key, _, _ in outcome[0][1][0][1]] == [(2,), (1,), (0,)]
    forall, terms = spied([(I, se.TrueCondition()), (J, se.TrueCondition())])
    for term in terms:
        del calls[:]
        assert agree(substitute(term), instances)[0][0][0] == (2, 3)
        assert calls == [2, 2]


def test_replaced_sprawlet_worker(monkeypatch):
    log = []
    original = sprawlet_module._sprawlet

    def worker(forall, data, depth, expanded_values, indices):
        log.append((depth, list(indices), len(expanded_values)))
        original(forall, data, depth, expanded_values, indices)
        if depth == 1:
            expanded_values.append([len(log) % 3, 4])  # what the worker adds must show, short as it is

    monkeypatch.setattr(sprawlet_module, "_sprawlet", worker)
    cond = se.OtherConstraintCondition(I, N(2), se.OtherConstraintKind.LESSTHAN)
    k = se.Element("k", N(0), J)
    run_all(*spied([(I, cond), (J, se.TrueCondition()), (k, se.TrueCondition())]), log, {"k": 1})
    assert log


def test_an_owned_term_is_read_once_per_call_natively(monkeypatch):
    """The native loop reads the forall and the sides once per term, not once per combination."""
    reads = []

    def operand(self):
        reads.append(1)
        return self.__dict__["operand"]

    i, t = se.Element("i", N(0), N(3)), se.Element("t", N(0), N(2))
    side = se.Foldex(t, se.TrueCondition(), se.Subscript(X, [i]), se.ReductionOpeKind.SUM)
    term = tessaly.Constraint(name="c", condition=se.ConstraintCondition(side, N(1), se.ConstraintKind.EQUAL),
                              forall=[(i, se.TrueCondition())])
    monkeypatch.setattr(se.Foldex, "operand", property(operand), raising=False)
    native = observe(substitute(term), instances, None)
    assert len(reads) == 1
    del reads[:]
    with force_generic(expression):
        assert observe(substitute(term), instances, None) == native
    assert len(reads) == 6  # per combination, per term of the sum


# --- walks whose native attempt has effects before it hands over ------------------------------------


def test_walk_past_int64_after_combinations_reruns_from_the_starting_indices():
    """The native walk stops at an inner range bound beyond the int64s; the protocol's walk that
    takes over must begin from the `indices` the call began with, not from what the stopped walk
    bound (here the first level's range ends at the value `j` holds when the level starts)."""
    shift = se.Foldex(se.Element("t", N(1), se.Element("i", N(0), N(1))), se.TrueCondition(), N(1),
                      se.ReductionOpeKind.SUM)  # max(0, i - 1)
    i = se.Element("i", N(0), se.Element("j", N(0), N(1)))
    j = se.Element("j", se.MultipleOperator([N(2**64), shift], MUL), N(2))  # empty past int64 from i == 2
    forall = [(i, se.TrueCondition()), (j, se.TrueCondition())]
    run_all(*spied(forall), [], {"j": 5})
    assert len(observe(expand(forall), combinations, {"j": 5})[0]) == 4  # i in range(5): (0|1, 0|1)


class Name(str):
    """An element name equal to an exact str name without being one."""


def renamed(element, name):
    element.name = name
    return element


def exact_sum(start, stop):
    """A sum over the exact name `i` that leaves `i` bound to `stop - 1`."""
    k = se.Element("i", N(start), N(stop))
    return se.Foldex(k, se.TrueCondition(), N(0), se.ReductionOpeKind.SUM)


@pytest.mark.parametrize("forall, body", [
    # The body reads `i` after each combination bound it under the subclass name.
    pytest.param([(renamed(se.Element("i", N(0), N(3)), Name("i")), se.TrueCondition())],
                 se.MultipleOperator([se.Element("i", N(0), N(1)), exact_sum(5, 7), se.Subscript(X, [N(0)])], ADD),
                 id="body"),
    # The inner range reads `i` after the outer level bound it under the subclass name.
    pytest.param([(renamed(se.Element("i", N(0), N(3)), Name("i")), se.TrueCondition()),
                  (se.Element("j", N(0), plus(se.Element("i", N(0), N(1)), 1)),
                   se.ConstraintCondition(exact_sum(5, 7), N(0), se.ConstraintKind.EQUAL))],
                 BODY, id="walk"),
])
def test_element_name_of_a_str_subclass_equal_to_an_exact_name(forall, body):
    run_all(*spied(forall, body), [])


# --- the collector's state around a call ------------------------------------------------------------


class Collecting(int):
    """An int whose `+`, `*` and `int()` switch the cyclic collector (as foreign code may) and note
    whether it was on when they ran."""

    action, seen = None, []

    def noted(operation):
        def method(self, *other):
            Collecting.seen.append(gc.isenabled())
            Collecting.action()
            # The plain value: `int(self)` would call `__int__`, this method, again, and the
            # unbounded recursion would end in a RecursionError wherever the stack depth left it.
            return operation(int.__int__(self), *other)

        return method

    __add__ = __radd__ = noted(int.__add__)
    __mul__ = __rmul__ = noted(int.__mul__)
    __int__ = __index__ = noted(int)


def collecting_term():
    i = se.Element("i", N(0), N(Collecting(2)))  # the range end runs through int()
    body = se.MultipleOperator([N(Collecting(3)), se.Subscript(X, [i])], MUL)
    return tessaly.Constraint(name="c", condition=se.ConstraintCondition(body, N(1), se.ConstraintKind.EQUAL),
                              forall=[(i, se.TrueCondition())])


@pytest.mark.parametrize("call", [
    lambda data, registry: collecting_term().condition.left.substitute(registry, data),
    lambda data, registry: sprawlet_module.sprawlet(collecting_term().forall, data),
    lambda data, registry: compile_module.constraint_substitute(collecting_term(), data, registry),
], ids=["substitute", "sprawlet", "constraint"])
@pytest.mark.parametrize("enabled", [True, False])
@pytest.mark.parametrize("action", [gc.disable, gc.enable], ids=["disable", "enable"])
def test_the_collector_is_left_and_seen_as_the_protocol_leaves_it(call, enabled, action):
    """Foreign code inside a call sees the collector as the caller left it, and what it does to
    the collector stays done."""

    def run():
        Collecting.action, Collecting.seen = action, []
        (gc.enable if enabled else gc.disable)()
        try:
            observe(call, lambda result: None, {"i": 1})
            return gc.isenabled(), Collecting.seen
        finally:
            gc.enable()

    before = native_runs()
    native = run()
    assert native_runs() > before, "the native path did not run"
    with force_generic(expression):
        reference = run()
    assert native == reference


# --- deep trees on a small thread stack ---------------------------------------------------------------

DEEP_DATA = {"a": [0, 0], "t": [[0], [0]]}
DEEP_PH = {name: se.Placeholder(name, np.ndim(value)) for name, value in DEEP_DATA.items()}


def nested(depth, wrap, node=None):
    """`wrap` applied `depth` times over `node` (0), built in a loop."""
    node = N(0) if node is None else node
    for _ in range(depth):
        node = wrap(node)
    return node


DEEP_SHAPES = {
    # a[a[...]] with each subscript passing through another node first
    "sum": lambda d: nested(d, lambda n: se.Subscript(DEEP_PH["a"], [se.MultipleOperator([n, N(0)], ADD)])),
    "product": lambda d: nested(d, lambda n: se.Subscript(DEEP_PH["a"], [se.MultipleOperator([n, N(1)], MUL)])),
    "difference": lambda d: nested(d, lambda n: se.Subscript(DEEP_PH["a"], [expression.Difference(n, N(0))])),
    "monark": lambda d: nested(d, lambda n: se.Subscript(DEEP_PH["a"], [se.Monark(n, se.UnaryOpeKind.FLOOR)])),
    "dyrex": lambda d: nested(d, lambda n: se.Subscript(DEEP_PH["a"], [se.Dyrex(n, N(5), se.BinaryOpeKind.MOD)])),
    # an integer variable whose lower bound is deep
    "bound": lambda d: se.Subscript(se.DecisionVariable.create_intvar("v", (N(2),), nested(d, lambda n: se.Subscript(
        DEEP_PH["a"], [n])), N(3)), [N(0)]),
    # lengths of the parts of deep subscripts
    "length": lambda d: nested(d, lambda n: se.MultipleOperator([se.ArrayLength(se.Subscript(DEEP_PH["t"], [n]), 0),
                                                                  N(-1)], ADD)),
    # conditions inside the conditions of sums
    "condition": lambda d: nested(d, lambda n: se.Foldex(se.Element("i", N(0), N(1)), se.ConditionOperator(
        [se.ConstraintCondition(n, N(0), se.ConstraintKind.EQUAL)], se.ConditionOperatorKind.AND), N(0),
        se.ReductionOpeKind.SUM)),
}


def deep_calls(tree):
    """A single substitution, a walk whose range ends in `tree` and a constraint whose forall
    condition holds `tree`."""
    data = lambda: InstanceData(DEEP_DATA, {}, list(DEEP_DATA), {})
    ranged = [(se.Element("e", N(0), plus(tree, 1)), se.TrueCondition())]
    conditioned = [(se.Element("e", N(0), N(2)), se.ConstraintCondition(tree, N(0), se.ConstraintKind.EQUAL))]
    term = tessaly.Constraint(name="c", condition=se.ConstraintCondition(se.Subscript(X, [se.Element("e", N(0), N(1))]),
                                                                         tree, se.ConstraintKind.EQUAL),
                              forall=conditioned)
    return [lambda: repr(tree.substitute(Indrel({}, 0, {}, {}), data())),
            lambda: repr(sprawlet_module.sprawlet(ranged, data())),
            lambda: repr(compile_module.constraint_substitute(term, data(), Indrel({}, 0, {}, {})))]


def outcome_of(call):
    try:
        return call()
    except RecursionError:
        return RecursionError
    except Exception as error:
        return type(error), str(error)


@pytest.mark.parametrize("stack", [512 * 1024, 2 * 1024 * 1024])
@pytest.mark.parametrize("shape", DEEP_SHAPES)
def test_deep_trees_on_a_small_thread_stack_end_in_recursion_error(shape, stack):
    """With the interpreter's limit lifted, only the C stack stops a deep tree: at every depth each
    call ends in RecursionError or in the protocol's outcome, never in a crash."""
    trees, mismatches, reached = [], [], []  # the trees are kept: freeing a deep one recurses too

    def run():
        depth = 8
        while depth < 3000:
            tree = DEEP_SHAPES[shape](depth)
            trees.append(tree)
            for k, call in enumerate(deep_calls(tree)):
                native = outcome_of(call)
                if native is RecursionError:
                    continue
                with force_generic(expression):
                    reference = outcome_of(call)
                if reference is not RecursionError and native != reference:
                    mismatches.append((depth, k, native, reference))
            depth = depth * 3 // 2
        reached.append(depth)

    limit, size = sys.getrecursionlimit(), threading.stack_size(stack)
    sys.setrecursionlimit(10**8)
    try:
        worker = threading.Thread(target=run)
        worker.start()
        worker.join()
    finally:
        sys.setrecursionlimit(limit)
        threading.stack_size(size)
    assert reached and mismatches == []


def test_example_models_compile_on_a_256_kib_thread_stack():
    """The recursion guard keeps part of the thread's stack in reserve, not a fixed amount: a
    thread with a small stack (where plain Python code runs) compiles what the main thread does."""
    expected = {}
    for name, (build, generate) in EXAMPLES.items():
        expected[name] = repr(compiled(compile_module.compile_model(build(), generate(seed=2))))
    results = {}

    def run():
        for name, (build, generate) in EXAMPLES.items():
            try:
                results[name] = repr(compiled(compile_module.compile_model(build(), generate(seed=2))))
            except BaseException as error:  # noqa: B036 - reported below
                results[name] = repr(error)

    size = threading.stack_size(256 * 1024)
    try:
        worker = threading.Thread(target=run)
        worker.start()
        worker.join()
    finally:
        threading.stack_size(size)
    assert results == expected
