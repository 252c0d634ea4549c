"""Partial compilation against a caller's registry (module halvex)."""

import pytest

import calyxa as cx
from calyxa_transpiler.core.compile import halvex as halvex_module
from calyxa_transpiler.core.indrel import Indrel
from calyxa_transpiler.exceptions import SubstituteError

halvex = halvex_module.halvex

x = cx.BinaryVar("x", shape=(4,))
y = cx.IntegerVar("y", lower_bound=0, upper_bound=3)
d = cx.Placeholder("d", ndim=1)
i = cx.Element("i", belong_to=3)


def registry():
    return Indrel({}, 0, {}, {})


def test_expression_goes_to_the_objective():
    var_map = registry()
    result = halvex(cx.sum(i, d[i] * x[i]), {"d": [2, 3, 4]}, {}, var_map)
    assert result.var_map is var_map and var_map.var_map == {"x": {(0,): 0, (1,): 1, (2,): 2}}
    assert result.objective.coeff == {(0,): 2.0, (1,): 3.0, (2,): 4.0}
    assert result.constraint == {} and result.penalty == {} and result.deci_var_shape == {}
    assert result.problem.name == ""


def test_constraint_and_penalty_instances():
    var_map = registry()
    result = halvex(cx.Constraint("c", x[i] <= d[i], forall=[i]), {"d": [2, 3, 4]}, {}, var_map)
    assert list(result.constraint) == ["c"] and list(result.constraint["c"]) == [(0,), (1,), (2,)]
    assert [p.constant for p in result.constraint["c"].values()] == [-2, -3, -4]
    assert result.objective.coeff == {} and result.penalty == {}
    result = halvex(cx.CustomPenaltyTerm("p", x[i] * x[i + 1], forall=[i]), {}, {}, var_map)
    assert list(result.penalty["p"]) == [(0,), (1,), (2,)] and result.constraint == {}
    # The second call reuses the first call's indices and appends x[3].
    assert var_map.var_map == {"x": {(0,): 0, (1,): 1, (2,): 2, (3,): 3}}
    assert [list(p.coeff) for p in result.penalty["p"].values()] == [[(0, 1)], [(1, 2)], [(2, 3)]]


def test_trivial_constraint_stays_a_constraint():
    var_map = registry()
    result = halvex(cx.Constraint("fix", y == 2), {}, {}, var_map)
    assert result.data.fixed_variables == {}
    assert var_map.var_map == {"y": {(): 0}} and var_map.integer_bound["y"][()].upper == 3
    assert result.constraint["fix"][()].coeff == {(0,): 1.0} and result.constraint["fix"][()].constant == -2


def test_fixed_variables_substitute_as_constants():
    var_map = registry()
    result = halvex(x[0] + x[1], {}, {"x": {(1,): 1}}, var_map)
    assert var_map.var_map == {"x": {(0,): 0}} and result.objective.constant == 1


def test_failure_leaves_registrations_and_has_no_prefix():
    var_map = registry()
    with pytest.raises(SubstituteError) as info:
        halvex(x[0] + d[y], {"d": [1, 2]}, {}, var_map)
    assert not str(info.value).startswith("In objective")
    assert var_map.var_map["x"] == {(0,): 0}
    with pytest.raises(SubstituteError, match="^In constraint `c`: In constraint `c` forall=\\{'i': 0\\}: "):
        halvex(cx.Constraint("c", d[y] + x[i] <= 1, forall=[i]), {"d": [1, 2]}, {}, var_map)


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((x[0], {}, None, registry()), TypeError,
         "Argument 'fixed_variables' has incorrect type (expected dict, got NoneType)"),
        ((x[0], None, None, registry()), TypeError,
         "Argument 'instance_data' has incorrect type (expected dict, got NoneType)"),
        ((x[0], {}, {}), TypeError, "halvex() takes exactly 4 positional arguments (3 given)"),
        ((cx.EqualOp(x[0], 1), {}, {}, registry()), TypeError, None),  # the modeling library refuses
    ],
)
def test_argument_errors(args, error, message):
    with pytest.raises(error) as info:
        halvex(*args)
    if message is not None:
        assert str(info.value) == message


