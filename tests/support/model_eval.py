"""An independent evaluator of calyxa models, for tests.

It reads a `cx.Problem` and its instance data directly, walking the calyxa
node objects with plain Python arithmetic, and never goes through the
transpiler. Tests use it as the reference that compiled polynomials, decoded
samples and solver models are checked against:

    variables(problem, data)                  every decision variable element
    evaluate_model(problem, data, assignment) objective, constraints, penalties
    brute_force(problem, data)                the best feasible assignment

An assignment maps a variable label to a dict from subscript tuple to value
({"x": {(0,): 1, (2,): 1}}); entries it lacks count as 0.

Values follow the model's meaning on actual numbers: `%` is Python's
remainder, `cx.abs`, `cx.max`, `cx.floor` and the others are applied to the
values, comparisons in conditions compare values. The compiled polynomials
keep only the constant part under those functions and in an exponent, so the
two agree where these take data and elements, as in any model meant for a
solver. An element is bound only inside its sum or forall. Integer data stay
Python ints (numpy scalars are unwrapped), so integer models evaluate exactly.

Constraints are normalised as the transpiler stores them: `a == b` and
`a <= b` give the value a - b, `a >= b` gives b - a (kind LESSTHANEQUAL). A
forall key is the tuple of the forall elements' values, outermost first, an
element over an array contributing its position; () without a forall.
"""

from __future__ import annotations

import itertools
import math
import operator
from dataclasses import dataclass
from functools import reduce
from typing import NamedTuple

import numpy as np

import calyxa as cx

_BOUNDED = (cx.IntegerVar, cx.ContinuousVar)
_DECISION = (cx.BinaryVar, *_BOUNDED)
_KINDS = {cx.BinaryVar: "binary", cx.IntegerVar: "integer", cx.ContinuousVar: "continuous"}
_UNARY = {
    cx.LnOp: math.log, cx.Log2Op: math.log2, cx.Log10Op: math.log10,
    cx.CeilOp: math.ceil, cx.FloorOp: math.floor, cx.AbsOp: abs,
}
_COMPARE = {
    cx.EqualOp: operator.eq, cx.NotEqualOp: operator.ne, cx.LessThanOp: operator.lt,
    cx.LessThanEqualOp: operator.le, cx.GreaterThanOp: operator.gt, cx.GreaterThanEqualOp: operator.ge,
}


class VarInfo(NamedTuple):
    """One element of a decision variable, with its bounds for the instance."""

    label: str
    subscripts: tuple
    kind: str  # 'binary', 'integer' or 'continuous'
    lower: int | float
    upper: int | float


@dataclass
class ModelValue:
    """A model evaluated on one assignment.

    `constraints[label][key]` is (value, kind): the normalised left minus right
    side and 'EQUAL' or 'LESSTHANEQUAL'. `violations[label][key]` is abs(value)
    for EQUAL and max(value, 0) otherwise; `penalties[label][key]` the penalty
    expression's value. `feasible` is true when every violation is 0.
    """

    objective: int | float
    constraints: dict
    violations: dict
    penalties: dict
    feasible: bool


def _plain(value):
    """numpy scalars and zero-dimensional arrays as Python numbers; arrays and lists unchanged."""
    if isinstance(value, np.generic) or (isinstance(value, np.ndarray) and value.ndim == 0):
        return value.item()
    return value


def _index(value, subscripts):
    for position in subscripts:
        value = value[position]
    return _plain(value)


class _Evaluator:
    """Values of expressions and truth of conditions, with elements bound in `env`."""

    def __init__(self, data: dict, assignment: dict):
        self.data = data
        self.assignment = assignment

    def data_value(self, name):
        if name not in self.data:
            raise KeyError(f"the instance data has no placeholder {name!r}")
        return _plain(self.data[name])

    def locate(self, node, env):
        """(root, subscripts) of a subscript chain: the named leaf it indexes and where."""
        if isinstance(node, cx.Subscript):
            root, path = self.locate(node.variable, env)
            return root, path + tuple(int(self.value(s, env)) for s in node.subscripts)
        if isinstance(node, cx.Element) and self.over_array(node):
            root, path = self.locate(node.belong_to, env)
            return root, path + (self.bound(node, env),)
        return node, ()

    def read(self, node, env):
        root, path = self.locate(node, env)
        if isinstance(root, _DECISION):
            return self.assignment.get(root.name, {}).get(path, 0)
        if isinstance(root, cx.Placeholder):
            return _index(self.data_value(root.name), path)
        raise TypeError(f"cannot read {node}: it indexes {root!r}")

    @staticmethod
    def over_array(element):
        return not isinstance(element.belong_to, cx.Range) and element.belong_to.ndim > 0

    @staticmethod
    def bound(element, env):
        if element.name not in env:
            raise KeyError(f"element {element.name!r} is used outside its sum or forall")
        return env[element.name]

    def element_values(self, element, env) -> range:
        """The positions an element runs over; bounds truncated toward zero like `int`."""
        belong_to = element.belong_to
        if isinstance(belong_to, cx.Range):
            return range(int(self.value(belong_to.start, env)), int(self.value(belong_to.end, env)))
        if belong_to.ndim == 0:
            return range(int(self.value(belong_to, env)))
        return range(len(self.value(belong_to, env)))

    def value(self, node, env):
        if isinstance(node, cx.NumberLit):
            return node.value
        if isinstance(node, (cx.Subscript, cx.Placeholder, *_DECISION)):
            return self.read(node, env)
        if isinstance(node, cx.Element):
            return self.read(node, env) if self.over_array(node) else self.bound(node, env)
        if isinstance(node, cx.AddOp):
            return reduce(operator.add, [self.value(t, env) for t in node.terms], 0)
        if isinstance(node, cx.MulOp):
            return reduce(operator.mul, [self.value(t, env) for t in node.terms], 1)
        if isinstance(node, (cx.MaxOp, cx.MinOp)):
            values = [self.value(t, env) for t in node.terms]
            return (max if isinstance(node, cx.MaxOp) else min)(values) if values else 0
        if type(node) in _UNARY:
            return _UNARY[type(node)](self.value(node.operand, env))
        if isinstance(node, cx.ModOp):
            return self.value(node.left, env) % self.value(node.right, env)
        if isinstance(node, cx.PowOp):
            return self.value(node.base, env) ** self.value(node.exponent, env)
        if isinstance(node, cx.ArrayLength):
            array = self.value(node.array, env)
            if isinstance(array, np.ndarray):
                return array.shape[node.axis]
            for _ in range(node.axis):
                array = array[0]
            return len(array)
        if isinstance(node, (cx.SumOp, cx.ProdOp)):
            is_sum = isinstance(node, cx.SumOp)
            total = 0 if is_sum else 1
            for _ in self.bind(node.index, node.condition, env):
                term = self.value(node.operand, env)
                total = total + term if is_sum else total * term
            return total
        raise TypeError(f"cannot evaluate the node {node!r}")

    def bind(self, element, condition, env):
        """Bind `element` in `env` to each of its values whose condition holds, in turn;
        the element's earlier binding comes back afterwards."""
        name, missing = element.name, object()
        saved = env.get(name, missing)
        try:
            for position in self.element_values(element, env):
                env[name] = position
                if self.holds(condition, env):
                    yield position
        finally:
            if saved is missing:
                env.pop(name, None)
            else:
                env[name] = saved

    def holds(self, condition, env) -> bool:
        if condition is None:
            return True
        if isinstance(condition, cx.AndOp):
            return all(self.holds(t, env) for t in condition.terms)
        if isinstance(condition, cx.OrOp):
            return any(self.holds(t, env) for t in condition.terms)
        if isinstance(condition, cx.XorOp):
            return sum(bool(self.holds(t, env)) for t in condition.terms) % 2 == 1
        if type(condition) not in _COMPARE:
            raise TypeError(f"cannot evaluate the condition {condition!r}")
        left, right = self.value(condition.left, env), self.value(condition.right, env)
        return bool(_COMPARE[type(condition)](left, right))

    def combinations(self, forall, env=None, depth=0):
        """(key, env) for every forall combination whose conditions hold, outermost slowest."""
        env = {} if env is None else env
        if depth == len(forall):
            yield (), env
            return
        element, condition = forall[depth]
        for position in self.bind(element, condition, env):
            for key, inner in self.combinations(forall, env, depth + 1):
                yield (position, *key), inner

    def constraint(self, constraint):
        """{key: (value, kind)} of one constraint, in the transpiler's normal form."""
        cond = constraint.expression
        if isinstance(cond, (cx.EqualOp, cx.LessThanEqualOp)):
            left, right = cond.left, cond.right
        elif isinstance(cond, cx.GreaterThanEqualOp):
            left, right = cond.right, cond.left  # a >= b is held as b <= a
        else:
            raise ValueError(f"constraint {constraint.label!r}: {cond} is not ==, <= or >=")
        kind = "EQUAL" if isinstance(cond, cx.EqualOp) else "LESSTHANEQUAL"
        return {
            key: (self.value(left, env) - self.value(right, env), kind)
            for key, env in self.combinations(constraint.forall)
        }


def _walk(node, seen):
    """Every node under `node` (conditions, ranges, shapes and bounds included), once."""
    if node is None or id(node) in seen:
        return
    seen.add(id(node))
    yield node
    if isinstance(node, (cx.AddOp, cx.MulOp, cx.MaxOp, cx.MinOp, cx.AndOp, cx.OrOp, cx.XorOp)):
        children = node.terms
    elif isinstance(node, cx.Subscript):
        children = (node.variable, *node.subscripts)
    elif isinstance(node, cx.Element):
        children = (node.belong_to,)
    elif isinstance(node, cx.Range):
        children = (node.start, node.end)
    elif isinstance(node, _DECISION):
        bounds = (node.lower_bound, node.upper_bound) if isinstance(node, _BOUNDED) else ()
        children = (*node.shape, *bounds)
    elif isinstance(node, (cx.SumOp, cx.ProdOp)):
        children = (node.index, node.operand, node.condition)
    elif isinstance(node, cx.ArrayLength):
        children = (node.array,)
    elif isinstance(node, cx.PowOp):
        children = (node.base, node.exponent)
    elif hasattr(node, "left"):  # comparisons and ModOp
        children = (node.left, node.right)
    elif hasattr(node, "operand"):  # the one-operand functions
        children = (node.operand,)
    else:
        children = ()
    for child in children:
        yield from _walk(child, seen)


def _model_roots(problem):
    yield problem.objective
    for term in (*problem.constraints.values(), *problem.custom_penalty_terms.values()):
        for element, condition in term.forall:
            yield element
            yield condition
        yield term.expression


def variables(problem: cx.Problem, data: dict) -> list[VarInfo]:
    """Every element of every decision variable of the model, for this instance.

    Variables come in the order the model first mentions them (objective,
    constraints, penalty terms), each one's elements in row-major order over
    its whole shape, whether the model uses them or not. Bounds are evaluated
    with the data; an array bound gives each element its own entry. Binary
    variables have the bounds 0 and 1.
    """
    found, seen = {}, set()
    for root in _model_roots(problem):
        for node in _walk(root, seen):
            if isinstance(node, _DECISION):
                found.setdefault(node.name, node)
    evaluator, infos = _Evaluator(data, {}), []
    for name, var in found.items():
        shape = [int(evaluator.value(size, {})) for size in var.shape]
        if isinstance(var, _BOUNDED):
            lower = evaluator.value(var.lower_bound, {})
            upper = evaluator.value(var.upper_bound, {})
        else:
            lower, upper = 0, 1
        for subscripts in itertools.product(*map(range, shape)):
            infos.append(VarInfo(
                name, subscripts, _KINDS[type(var)],
                _index(lower, subscripts) if np.ndim(lower) else lower,
                _index(upper, subscripts) if np.ndim(upper) else upper,
            ))
    return infos


def _violation(value, kind):
    return abs(value) if kind == "EQUAL" else max(value, 0)


def evaluate_model(problem: cx.Problem, data: dict, assignment: dict) -> ModelValue:
    """The objective, every constraint and penalty instance of `problem` on `assignment`.

    `assignment` maps label -> {subscript tuple: value}; missing entries are 0.
    Only forall combinations whose conditions hold appear.
    """
    evaluator = _Evaluator(data, assignment)
    constraints = {
        label: evaluator.constraint(constraint) for label, constraint in problem.constraints.items()
    }
    violations = {
        label: {key: _violation(value, kind) for key, (value, kind) in instances.items()}
        for label, instances in constraints.items()
    }
    penalties = {
        label: {key: evaluator.value(term.expression, env)
                for key, env in evaluator.combinations(term.forall)}
        for label, term in problem.custom_penalty_terms.items()
    }
    return ModelValue(
        objective=evaluator.value(problem.objective, {}),
        constraints=constraints,
        violations=violations,
        penalties=penalties,
        feasible=all(v == 0 for per_label in violations.values() for v in per_label.values()),
    )


def brute_force(problem: cx.Problem, data: dict, *, fixed: dict | None = None,
                penalty_weight=0, limit: int = 2**20):
    """The best feasible assignment, by trying every one.

    Binary variables take 0 and 1, integer variables every integer in their
    bounds; `fixed` (label -> {subscripts: value}) pins variables, which are
    then not enumerated. The value compared is the objective, plus
    `penalty_weight` times the sum of the penalty terms (minus it when the
    problem maximises); the problem's sense decides what is best, the first
    assignment found winning a tie.

    Returns (best value, best assignment, number of feasible assignments);
    (None, None, 0) when nothing is feasible. The best assignment holds every
    variable element, the fixed ones included. ValueError when a free variable
    is continuous or the space holds more than `limit` assignments.
    """
    fixed = fixed or {}
    free = [v for v in variables(problem, data) if v.subscripts not in fixed.get(v.label, {})]
    domains = []
    for var in free:
        if var.kind == "continuous":
            raise ValueError(f"{var.label}{list(var.subscripts)} is continuous: no brute force")
        domains.append(range(math.ceil(var.lower), math.floor(var.upper) + 1))
    size = math.prod(len(domain) for domain in domains)
    if size > limit:
        raise ValueError(f"{size} assignments exceed the limit of {limit}")
    maximise = problem.sense == cx.ProblemSense.MAXIMIZE
    sign = -1 if maximise else 1
    best_value, best_assignment, feasible_count = None, None, 0
    for values in itertools.product(*domains):
        assignment = {label: dict(entries) for label, entries in fixed.items()}
        for var, value in zip(free, values):
            assignment.setdefault(var.label, {})[var.subscripts] = value
        result = evaluate_model(problem, data, assignment)
        if not result.feasible:
            continue
        feasible_count += 1
        value = result.objective
        if penalty_weight:
            total = sum(v for per_label in result.penalties.values() for v in per_label.values())
            value = value + sign * penalty_weight * total
        if best_value is None or (value > best_value if maximise else value < best_value):
            best_value, best_assignment = value, assignment
    return best_value, best_assignment, feasible_count


def poly_value(poly, values_by_index):
    """A compiled polynomial (anything with `coeff` and `constant`) on values by variable index,
    in plain Python arithmetic: what the compiled instance says, to hold against `evaluate_model`."""
    total = poly.constant
    for key, coeff in poly.coeff.items():
        term = coeff
        for index in key:
            term *= values_by_index[index]
        total += term
    return total
