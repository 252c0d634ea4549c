"""compile_model: argument checks, error texts and causes, the fixed-variable merge, shapes."""

import math

import numpy as np
import pytest

import calyxa as cx
from calyxa_transpiler.core.compile import compile as compile_module
from calyxa_transpiler.core.compile import tessaly
from calyxa_transpiler.core.indrel import Indrel
from calyxa_transpiler.core.instance_data import InstanceData
from calyxa_transpiler.core.substitute import substitutable_expr as se
from calyxa_transpiler.core.substitute.orvast import SubstitutedExpression
from calyxa_transpiler.exceptions import SubstituteError
from examples.models import EXAMPLES

compile_model = compile_module.compile_model


class Boom(se.SubstitutableExpr):
    """Registers z[i] (i from the bound elements, () without) and fails where `fails` says."""

    def __init__(self, fails, error=SubstituteError):
        self.fails, self.error = fails, error

    def _substitute(self, var_map, instance_data):
        subs = tuple(instance_data.indices[n] for n in ("i", "j") if n in instance_data.indices)
        index = var_map.add_variable(label="z", subscripts=subs)
        if self.fails(subs):
            raise self.error("m")
        return SubstitutedExpression(coeff={(index,): 1.0}, constant=0.0, order=1)

    def extract(self, check):
        return [self] if check(self) else []


class FailingCondition(se.SubstitutableCondition):
    def _substitute(self, var_map, instance_data):
        raise SubstituteError("m")


def elem(name, end):
    return se.Element(name, se.Number(0), se.Number(end))


def forall_over(*names, n=3):
    return [(elem(name, n), se.TrueCondition()) for name in names]


def constraint(expr, forall, name="c"):
    condition = se.ConstraintCondition(expr, se.Number(0), se.ConstraintKind.LESSTHANEQUAL)
    return tessaly.Constraint(name=name, condition=condition, forall=forall)


def penalty(expr, forall, name="p"):
    return tessaly.CustomPenalty(name, expr, forall)


def fresh():
    return InstanceData({}, {}, []), Indrel({}, 0, {}, {})


never = lambda subs: False


# --- error texts and causes ----------------------------------------------------------------------

# (call, message, how the error was raised: "cause" = with the caught error as __cause__,
#  "context" = only as __context__, with the inner error's message)
ERROR_CASES = [
    (lambda: compile_module.constraint_substitute(constraint(Boom(lambda s: s == (0,)), forall_over("i")), *fresh()),
     "In constraint `c`: In constraint `c` forall={'i': 0}: m"),
    (lambda: compile_module.constraint_substitute(constraint(Boom(lambda s: True), []), *fresh()),
     "In constraint `c`: In constraint `c` : m"),
    (lambda: compile_module.constraint_substitute(
        constraint(Boom(lambda s: s == (1, 0)), forall_over("i", "j", n=2)), *fresh()),
     "In constraint `c`: In constraint `c` forall={'i': 1, 'j': 0}: m"),
    (lambda: compile_module.constraint_substitute(
        constraint(Boom(never), [(elem("i", 3), FailingCondition())]), *fresh()),
     "In constraint `c`: in forall: m"),
    (lambda: compile_module.penalty_substitute(penalty(Boom(lambda s: s == (2,)), forall_over("i")), *fresh()),
     "In penalty `p` forall={'i': 2}: m"),
    (lambda: compile_module.penalty_substitute(penalty(Boom(lambda s: True), []), *fresh()),
     "In penalty `p` : m"),
    (lambda: compile_module.penalty_substitute(penalty(Boom(never), [(elem("i", 3), FailingCondition())]), *fresh()),
     "in forall: m"),
]


@pytest.mark.parametrize("call, message", ERROR_CASES, ids=[m for _, m in ERROR_CASES])
def test_error_texts_and_causes(call, message):
    with pytest.raises(SubstituteError) as info:
        call()
    error = info.value
    assert str(error) == message
    # Walk down: a per-combination text and "in forall: " keep their inner error as the cause;
    # the constraint-wide text only has it as context.
    while str(error) != "m":
        if str(error).startswith("In constraint `c`: "):
            assert error.__cause__ is None and error.__suppress_context__ is False
            inner = error.__context__
        else:
            assert error.__cause__ is error.__context__ is not None
            inner = error.__cause__
        assert type(inner) is SubstituteError and str(error).endswith(str(inner))
        error = inner


def test_failure_keeps_registrations_and_bindings():
    data, registry = fresh()
    forall = forall_over("i", "j", n=2)
    with pytest.raises(SubstituteError):
        compile_module.constraint_substitute(constraint(Boom(lambda s: s == (1, 0)), forall), data, registry)
    assert registry.var_map == {"z": {(0, 0): 0, (0, 1): 1, (1, 0): 2}}
    assert dict(data.indices) == {"i": 1, "j": 0}


def test_other_errors_pass_unchanged():
    for call in (compile_module.constraint_substitute, compile_module.penalty_substitute):
        record = (constraint if call is compile_module.constraint_substitute else penalty)(
            Boom(lambda s: True, ValueError), forall_over("i"))
        with pytest.raises(ValueError, match="^m$") as info:
            call(record, *fresh())
        assert info.value.__context__ is None


def test_instances_per_combination():
    data, registry = fresh()
    result = compile_module.constraint_substitute(constraint(Boom(never), forall_over("i", "j", n=2)), data, registry)
    assert list(result) == [(0, 0), (0, 1), (1, 0), (1, 1)]
    assert [poly.coeff for poly in result.values()] == [{(k,): 1.0} for k in range(4)]
    assert dict(data.indices) == {"i": 1, "j": 1}
    # No combination: no substitution, nothing registered.
    data, registry = fresh()
    assert compile_module.penalty_substitute(penalty(Boom(never), forall_over("i", n=0)), data, registry) == {}
    assert registry.var_num == 0


def hand_problem(objective=None, constraints=(), penalties=()):
    return tessaly.Problem(
        name="hand", sense=tessaly.ProblemSense.MINIMIZE, objective=objective or se.Number(0),
        constraints={c.name: c for c in constraints}, penalties={p.name: p for p in penalties})


def test_objective_error(monkeypatch):
    monkeypatch.setattr(compile_module, "convert_problem_to_substutitable", lambda p: hand_problem(Boom(lambda s: True)))
    with pytest.raises(SubstituteError) as info:
        compile_model(None, {})
    assert str(info.value) == "In objective: m"
    assert info.value.__cause__ is None and str(info.value.__context__) == "m"


def test_real_model_errors_name_their_place():
    d = cx.Placeholder("d", ndim=1)
    y = cx.BinaryVar("y", shape=(2,))
    i = cx.Element("i", belong_to=2)
    for add, prefix in [
        (lambda p: p.__iadd__(d[y[0]]), "In objective: "),
        (lambda p: p.__iadd__(cx.Constraint("k", d[y[i]] <= 1, forall=[i])), "In constraint `k`: In constraint `k` forall={'i': 0}: "),
        (lambda p: p.__iadd__(cx.CustomPenaltyTerm("q", d[y[i]], forall=[i])), "In penalty `q` forall={'i': 0}: "),
    ]:
        problem = cx.Problem("bad")
        add(problem)
        with pytest.raises(SubstituteError) as info:
            compile_model(problem, {"d": [1, 2]})
        assert str(info.value).startswith(prefix) and len(str(info.value)) > len(prefix)


# --- arguments ------------------------------------------------------------------------------------


class DictSub(dict):
    pass


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: compile_model(), TypeError, "compile_model() takes at least 2 positional arguments (0 given)"),
        (lambda: compile_model(1, {}, None, 4), TypeError, "compile_model() takes at most 3 positional arguments (4 given)"),
        (lambda: compile_model(1, DictSub()), TypeError,
         "Argument 'instance' has incorrect type (expected dict, got DictSub)"),
        (lambda: compile_model(1, None), TypeError, "Argument 'instance' has incorrect type (expected dict, got NoneType)"),
        (lambda: compile_model(1, [], []), TypeError, "Argument 'instance' has incorrect type (expected dict, got list)"),
        (lambda: compile_model(1, {}, []), TypeError,
         "Argument 'fixed_variables' has incorrect type (expected dict, got list)"),
        (lambda: compile_model(1, {}, fixed=None), TypeError, "compile_model() got an unexpected keyword argument 'fixed'"),
        (lambda: compile_model(1, {}, problem=1), TypeError,
         "compile_model() got multiple values for keyword argument 'problem'"),
        (lambda: compile_model(1, {}), ValueError, "The input must be a Problem object, not <class 'int'>"),
        (lambda: compile_module.constraint_substitute(1, 2), TypeError,
         "constraint_substitute() takes exactly 3 positional arguments (2 given)"),
        (lambda: compile_module.penalty_substitute(1, 2, 3, 4), TypeError,
         "penalty_substitute() takes exactly 3 positional arguments (4 given)"),
        (lambda: compile_module.fixed_vars_from_pinfix(1), TypeError,
         "fixed_vars_from_pinfix() takes exactly 2 positional arguments (1 given)"),
        (lambda: compile_module.eval_deci_var_shape(1), TypeError,
         "eval_deci_var_shape() takes exactly 2 positional arguments (1 given)"),
        (lambda: compile_module._get_ph_vars(), TypeError, "_get_ph_vars() takes exactly 1 positional argument (0 given)"),
        (lambda: compile_module._decision_variables(1, 2), TypeError,
         "_decision_variables() takes exactly 1 positional argument (2 given)"),
    ],
)
def test_argument_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


def test_called_by_keyword():
    build = lambda: cx.Problem("p")
    assert compile_model(problem=build(), instance={}, fixed_variables=None).constraint == {}


def test_result_shapes_are_checked(monkeypatch):
    monkeypatch.setattr(compile_module, "fixed_vars_from_pinfix", lambda problem, data: ({}, {}, {}))
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        compile_model(cx.Problem("p"), {})

    class TupleExtract(se.SubstitutableExpr):
        def extract(self, check):
            return ()

    problem = hand_problem(TupleExtract())
    with pytest.raises(TypeError, match="^Expected list, got tuple$"):
        compile_module._get_ph_vars(problem)
    with pytest.raises(TypeError, match="^Expected list, got tuple$"):
        compile_module._decision_variables(problem)


def test_names_are_looked_up_at_call_time(monkeypatch):
    seen = []
    original = compile_module.constraint_substitute
    monkeypatch.setattr(compile_module, "constraint_substitute",
                        lambda c, d, v: seen.append(c.name) or original(c, d, v))
    build, generate = EXAMPLES["tsp"]
    compile_model(build(), generate(num_cities=3))
    assert seen == ["one_city_per_step", "one_step_per_city"]


# --- trivial constraints and the fixed-variable merge -------------------------------------------

xs = cx.IntegerVar("xs", shape=(3,), lower_bound=0, upper_bound=9)
ys = cx.BinaryVar("ys", shape=(3,))
i = cx.Element("i", belong_to=3)


def problem_with(*constraints, objective=None):
    problem = cx.Problem("t")
    problem += objective if objective is not None else cx.sum(i, xs[i])
    for constraint_ in constraints:
        problem += constraint_
    return problem


def test_trivial_constraint_becomes_fixed_values():
    fixed = {"xs": {(0,): 4, (1,): 6.0}}
    compiled = compile_model(problem_with(cx.Constraint("fix", xs[1] == 6), cx.Constraint("fix_y", ys[2] == 1)), {}, fixed)
    # The trivial constraint's subscripts first, then those only the caller had; the caller's value wins.
    assert list(compiled.data.fixed_variables["xs"].items()) == [((1,), 6.0), ((0,), 4)]
    assert type(compiled.data.fixed_variables["xs"][(1,)]) is float
    assert compiled.data.fixed_variables["ys"] == {(2,): 1}
    assert compiled.constraint == {}
    assert list(compiled.problem.constraints) == ["fix", "fix_y"]
    assert compiled.var_map.var_map == {"xs": {(2,): 0}}
    assert compiled.objective.constant == 10
    # A variable met only in a trivial constraint still has a shape.
    assert compiled.deci_var_shape == {"xs": (3,), "ys": (3,)}


def summary(instances):
    """{forall key: (coeff, constant)}, NaN written as "nan" so that it compares equal."""
    return {key: (p.coeff, "nan" if p.constant != p.constant else p.constant) for key, p in instances.items()}


@pytest.mark.parametrize(
    "constraints, fixed, fixed_after, instances",
    [
        ([cx.Constraint("late", xs[1] == 6)], {"xs": {(1,): 5, (0,): 4}}, {"xs": {(1,): 5, (0,): 4}},
         {(): ({}, -1)}),
        ([cx.Constraint("early", xs[1] == 5), cx.Constraint("late", xs[1] == 6)], {}, {"xs": {(1,): 5}},
         {(): ({}, -1)}),
        # NaN differs from the caller's value (and is no value of xs either).
        ([cx.Constraint("late", xs[1] == cx.Placeholder("nan"))], {"xs": {(1,): 5}}, None, {(): ({}, "nan")}),
        # xs[2] = 0, xs[1] = 1, xs[0] = 2: only xs[1] conflicts, yet nothing is merged.
        ([cx.Constraint("late", xs[2 - i] == i, forall=[i])], {"xs": {(0,): 2, (1,): 0}},
         {"xs": {(0,): 2, (1,): 0}}, {(0,): ({(0,): 1.0}, 0), (1,): ({}, -1), (2,): ({}, 0)}),
    ],
    ids=["caller", "earlier-constraint", "nan", "one-subscript-of-many"],
)
def test_conflicting_trivial_values_keep_the_constraint(constraints, fixed, fixed_after, instances):
    compiled = compile_model(problem_with(*constraints, objective=0), {"nan": math.nan}, fixed)
    assert list(compiled.constraint) == ["late"]
    if fixed_after is not None:
        assert compiled.data.fixed_variables == fixed_after
        assert [list(t) for t in compiled.data.fixed_variables.values()] == [list(t) for t in fixed_after.values()]
    assert summary(compiled.constraint["late"]) == instances


def test_own_combinations_differing_keep_the_constraint():
    compiled = compile_model(problem_with(cx.Constraint("c", xs[0] == i, forall=[i])), {})
    assert compiled.data.fixed_variables == {}
    assert list(compiled.constraint["c"]) == [(0,), (1,), (2,)]
    index = compiled.var_map.var_map["xs"][(0,)]
    assert [(p.coeff, p.constant) for p in compiled.constraint["c"].values()] == [
        ({(index,): 1.0}, -k) for k in range(3)]


def test_equal_values_merge():
    compiled = compile_model(problem_with(cx.Constraint("c", xs[1] == 5)), {}, {"xs": {(1,): 5.0}})
    assert compiled.constraint == {} and compiled.data.fixed_variables == {"xs": {(1,): 5.0}}


def test_trivial_constraint_without_combinations_fixes_nothing():
    x = cx.BinaryVar("x")
    N = cx.Placeholder("N")
    j = cx.Element("j", belong_to=N)
    problem = cx.Problem("t")
    problem += x
    problem += cx.Constraint("never", x == 1, forall=[j])
    compiled = compile_model(problem, {"N": 0})
    assert compiled.data.fixed_variables == {}
    assert compiled.constraint == {}
    assert compiled.var_map.var_map == {"x": {(): 0}} and compiled.objective.coeff == {(0,): 1.0}
    # A caller's table for the variable stays as it was.
    compiled = compile_model(problem, {"N": 0}, {"x": {(): 0}})
    assert compiled.data.fixed_variables == {"x": {(): 0}} and compiled.var_map.var_map == {}


def test_decision_variable_in_subscript_is_not_fixed():
    y = cx.IntegerVar("y", lower_bound=0, upper_bound=2)
    problem = problem_with(cx.Constraint("c", xs[y] == 3))
    # Unfixed, the position is unknown: an error naming the constraint, not a wrong fix.
    with pytest.raises(SubstituteError, match="^In constraint `c`: In constraint `c` : "):
        compile_model(problem, {})
    # With y fixed the constraint is an ordinary instance over xs[2].
    compiled = compile_model(problem, {}, {"y": {(): 2}})
    assert compiled.data.fixed_variables == {"y": {(): 2}}
    assert compiled.constraint["c"][()].coeff == {(2,): 1.0} and compiled.constraint["c"][()].constant == -3


@pytest.mark.parametrize(
    "existing, trivial, merged",
    [
        (np.array([1, 2]), np.array([1, 2]), True),
        (np.array([1, 2]), np.array([1, 3]), False),
    ],
)
def test_merge_compares_arrays_elementwise(monkeypatch, existing, trivial, merged):
    monkeypatch.setattr(compile_module, "convert_to_fixed_vars", lambda c, d: {"x": {(0,): trivial, (1,): 7}})
    problem = hand_problem(constraints=[constraint(se.Number(0), [], name="c")])
    data = InstanceData({}, {"x": {(0,): existing}}, [])
    fixed, nontrivial = compile_module.fixed_vars_from_pinfix(problem, data)
    assert fixed is data.fixed_variables
    if merged:
        assert nontrivial == {} and list(fixed["x"]) == [(0,), (1,)] and fixed["x"][(0,)] is existing
    else:
        assert list(nontrivial) == ["c"] and list(fixed["x"]) == [(0,)]


def test_forall_failure_of_a_trivial_constraint_is_not_labelled():
    d = cx.Placeholder("d", ndim=1)
    y = cx.BinaryVar("y")
    j = cx.Element("j", belong_to=2)
    problem = problem_with(cx.Constraint("c", xs[j] == 1, forall=[(j, d[y] == 1)]))
    with pytest.raises(SubstituteError) as info:
        compile_model(problem, {"d": [1, 2]})
    assert str(info.value).startswith("in forall: ") and info.value.__cause__ is not None


# --- shapes, placeholders, fixed-variable defaults -----------------------------------------------


def test_shapes_take_whole_numbers_and_the_last_node():
    S = cx.Placeholder("S")
    a = cx.BinaryVar("a", shape=(S, 2))
    b1 = cx.BinaryVar("b", shape=(3,))
    b2 = cx.BinaryVar("b", shape=(3,))  # another node of the same variable
    problem = cx.Problem("s")
    problem += a[0, 0] + b1[0]
    problem += cx.Constraint("c", b2[2] <= 1)
    compiled = compile_model(problem, {"S": 3.0})
    assert compiled.deci_var_shape == {"a": (3, 2), "b": (3,)} and type(compiled.deci_var_shape["a"][0]) is int
    assert compile_module._decision_variables(compiled.problem)["b"] is compiled.problem.constraints["c"].condition.left.variable
    # A length that is no whole number is refused rather than truncated.
    with pytest.raises(ValueError, match=r"the length of axis 0 of the decision variable `a` \(S\) is 2.9"):
        compile_model(problem, {"S": 2.9})


def test_placeholder_names_in_discovery_order():
    build, generate = EXAMPLES["bin_packing"]
    problem = compile_module.convert_problem_to_substutitable(build())
    names = [p.name for p in compile_module._get_ph_vars(problem)]
    assert names[0] == "B"  # the objective's sum over b < B
    assert {"w", "c", "C", "B"} <= set(names) and len(names) > len(set(names))


def test_default_fixed_variables_are_fresh_per_call():
    problem = problem_with(cx.Constraint("fix", xs[0] == 1))
    first = compile_model(problem, {})
    second = compile_model(problem, {})
    assert first.data.fixed_variables == {"xs": {(0,): 1}} == second.data.fixed_variables
    first.data.fixed_variables["xs"][(1,)] = 2
    assert second.data.fixed_variables == {"xs": {(0,): 1}}


