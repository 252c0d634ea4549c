"""The three solver roads at the edges a user reaches by fixing variables, by data that zero out a
constraint, or by a small mistake: each case ends in the result `evaluate` gives, or in an error
that names its culprit in the model's own terms.
"""

import dimod
import mip
import numpy as np
import pytest

import calyxa as cx
from calyxa_transpiler.core.compile.compile import compile_model
from calyxa_transpiler.core.decode import evaluate
from calyxa_transpiler.core.dimod import transpile_quadrel_cqm
from calyxa_transpiler.core.mip import transpile_lintrex
from calyxa_transpiler.core.pubo import decode_from_dict_binary_result, decode_from_ondrel, transpile_to_pubo

b = cx.Placeholder("b")
w = cx.Placeholder("w", ndim=1)
x = cx.BinaryVar("x", shape=(3,))
y = cx.IntegerVar("y", lower_bound=0, upper_bound=3)
i = cx.Element("i", belong_to=3)


def model(*constraints, objective=None):
    problem = cx.Problem("edges")
    problem += cx.sum(i, x[i]) + y if objective is None else objective
    for constraint in constraints:
        problem += constraint
    return problem


# x[1] fixed to 1: `x[1] <= b` keeps no variable; with b = 0 it is violated by 1 on every sample.
FIXED_AWAY = model(cx.Constraint("cap", x[1] <= b), cx.Constraint("pick", x[0] + x[2] + y >= 1))
# w = 0 zeroes every coefficient of `sum w[i] x[i] == 2`: violated by 2 whatever the sample.
ZEROED = model(cx.Constraint("weighted", cx.sum(i, w[i] * x[i]) == 2))


def compiled(problem, data, fixed=None):
    return compile_model(problem, data, fixed)


# --------------------------------------------------------------------------------------------------
# CQM road: decoding counts what dimod cannot check


@pytest.mark.parametrize(
    "problem, data, fixed, label, violation",
    [
        (FIXED_AWAY, {"b": 0}, {"x": {(1,): 1}}, "cap", 1),
        (FIXED_AWAY, {"b": 1}, {"x": {(1,): 1}}, "cap", 0),
        (ZEROED, {"w": [0, 0, 0]}, None, "weighted", 2),
    ],
)
def test_cqm_constant_instances_count_on_every_sample(problem, data, fixed, label, violation):
    ci = compiled(problem, data, fixed)
    builder = transpile_quadrel_cqm(ci)
    answers = dimod.ExactCQMSolver().sample_cqm(builder.get_model())
    result = builder.decode_from_cqm_result(answers)
    expected = evaluate(({v: 0 for v in range(ci.var_map.var_num)} for _ in range(1)), ci)
    assert expected.constraint_violations[label][0] == violation
    got = result.evaluation.constraint_violations[label]
    assert len(got) == len(answers) and all(v == violation for v in got)
    # Every sample, feasible or not by dimod's flags, agrees with `evaluate` on every label.
    registry = ci.var_map.var_map
    for k, sample in enumerate(answers.samples()):
        by_index = {registry[name][subs]: value for (name, subs), value in sample.items()}
        for name, sums in evaluate([by_index], ci).constraint_violations.items():
            assert result.evaluation.constraint_violations[name][k] == pytest.approx(sums[0]), (name, k)


def test_cqm_decoding_needs_the_builders_sample_set():
    builder = transpile_quadrel_cqm(compiled(model(), {}))
    plain = dimod.SampleSet.from_samples([{("y", ()): 1}], "INTEGER", [0.0])  # no feasibility field
    with pytest.raises(ValueError, match=r"needs a sample set of the builder's constrained model, .*"
                                         r"from_samples_cqm\(samples, model\)` give it: this one has no field "
                                         r"'is_feasible'"):
        builder.decode_from_cqm_result(plain)


def test_cqm_model_without_variables_decodes_to_its_constant():
    ci = compiled(model(objective=cx.Placeholder("k") * 2), {"k": 2.5})
    builder = transpile_quadrel_cqm(ci)
    cqm = builder.get_model()
    for answers in (dimod.ExactCQMSolver().sample_cqm(cqm), dimod.SampleSet.from_samples_cqm([{}], cqm),
                    dimod.SampleSet.from_samples([{}], "INTEGER", energy=[5.0])):
        result = builder.decode_from_cqm_result(answers)
        assert result.evaluation.objective == [5.0] * len(answers)


@pytest.mark.parametrize(
    "problem, data, error, culprit",
    [
        (model(objective=cx.IntegerVar("big", lower_bound=0, upper_bound=10**20)), {}, ValueError,
         r"integer variable big has the bounds \[0, 100000000000000000000\], which dimod cannot take"),
        (model(objective=b * x[0]), {"b": float("nan")}, ValueError,
         r"the objective has the coefficient nan on x\[0\]; a solver takes finite numbers only "
         r"\(NaN or infinite values in the instance data: placeholder 'b'\)"),
        (model(cx.Constraint("c", cx.sum(i, w[i] * x[i]) <= 1), objective=x[0]), {"w": [1, np.inf, 0]}, ValueError,
         r"constraint `c` has the coefficient inf on x\[1\]"),
        (model(objective=x[0] * x[1] * y), {}, ValueError,
         r"^the objective has the term x\[0\]\*x\[1\]\*y, which a CQM cannot hold"),
    ],
)
def test_cqm_refusals_name_their_culprit(problem, data, error, culprit):
    with pytest.raises(error, match=culprit):
        transpile_quadrel_cqm(compiled(problem, data))


def test_cqm_binary_squares_are_the_variable_in_any_order():
    # y * x * x is y * x: dimod's own products refuse an interaction times a variable. A product of
    # three variables that the data zero out holds nothing and is left out.
    ci = compiled(model(objective=y + x[0] + y * x[0] * x[0] + b * x[0] * x[1] * x[2]), {"b": 0})
    objective = transpile_quadrel_cqm(ci)._objective
    assert objective.quadratic == {(("x", (0,)), ("y", ())): 1.0}
    assert objective.linear == {("y", ()): 1.0, ("x", (0,)): 1.0}


# --------------------------------------------------------------------------------------------------
# MIP road: no row without variables ever reaches the solver


def test_mip_constant_instances_are_decided_before_the_solver():
    # Met: left out of the solver's model, reported as met.
    ci = compiled(FIXED_AWAY, {"b": 1}, {"x": {(1,): 1}})
    builder = transpile_lintrex(ci)
    model_ = builder.get_model()
    assert [c.name for c in model_.constrs] == ["pick_"]
    model_.verbose = 0
    status = model_.optimize()
    assert status == mip.OptimizationStatus.OPTIMAL
    assert builder.decode_from_mip(status, model_).evaluation.constraint_violations["cap"] == [0.0]


def test_mip_row_whose_terms_cancel_is_decided_too():
    # x - x**2 is 0 for a binary x: the row would be 0 * x <= -1 (CBC crashes on it).
    with pytest.raises(ValueError, match=r"^constraint `c` has no variable left, and its value 1 .* is above 0"):
        transpile_lintrex(compiled(model(cx.Constraint("c", x[0] - x[0] ** 2 >= 1)), {}))
    builder = transpile_lintrex(compiled(model(cx.Constraint("c", x[0] - x[0] ** 2 <= 0)), {}))
    assert not builder.get_model().constrs


def test_mip_model_without_variables_decodes_its_one_solution():
    # Every variable fixed: CBC has nothing to decide and reports no solution; the empty solution
    # is the model's only one, and its objective is the fixed values'.
    ci = compiled(FIXED_AWAY, {"b": 1}, {"x": {(0,): 1, (1,): 1, (2,): 0}, "y": {(): 2}})
    builder = transpile_lintrex(ci)
    model_ = builder.get_model()
    model_.verbose = 0
    assert not model_.vars
    result = builder.decode_from_mip(model_.optimize(), model_)
    assert result.evaluation.objective.tolist() == [4.0]
    assert result.evaluation.constraint_violations == {"cap": [0.0], "pick": [0.0]}


@pytest.mark.parametrize(
    "problem, data, fixed, culprit",
    [
        (FIXED_AWAY, {"b": 0}, {"x": {(1,): 1}},
         r"^constraint `cap` has no variable left, and its value 1 \(left side minus right side\) is above 0"),
        (ZEROED, {"w": [0, 0, 0]}, None, r"^constraint `weighted` has no variable left, and its value -2 .* is not 0"),
        (model(objective=x[0] * x[1]), {}, None, r"^the objective has the term x\[0\]\*x\[1\], which a MIP model cannot"),
        (model(cx.Constraint("c", x[0] * y <= 1)), {}, None, r"^constraint `c` has the term x\[0\]\*y, which"),
        (model(cx.Constraint("c", x[0] <= b, forall=[])), {"b": np.inf}, None, r"^constraint `c` has the constant -inf"),
    ],
)
def test_mip_refusals_name_their_culprit(problem, data, fixed, culprit):
    with pytest.raises(ValueError, match=culprit):
        transpile_lintrex(compiled(problem, data, fixed))


# --------------------------------------------------------------------------------------------------
# QUBO road: weights and reads


def qubo_road():
    ci = compiled(model(cx.Constraint("one", cx.sum(i, x[i]) == 1), cx.Constraint("cap", x[0] + y <= 2)), {})
    return ci, transpile_to_pubo(ci)


@pytest.mark.parametrize(
    "kwargs, error, culprit",
    [
        ({"multipliers": {"one": float("nan")}}, ValueError, "the multiplier of `one` is nan"),
        ({"multipliers": {"one": "10"}}, TypeError, "the multiplier of `one` must be a real number, not str '10'"),
        ({"detail_parameters": {"cap": {(): (1, float("inf"))}}}, ValueError,
         r"the second detail parameter of constraint `cap` is inf"),
        ({"multipliers": {"one": 1e308}, "detail_parameters": {"one": {(): (0, 1e10)}}}, ValueError,
         r"constraint `one` gives the coefficient inf on the bits"),
    ],
)
def test_qubo_weights_are_finite_numbers(kwargs, error, culprit):
    _, pubo = qubo_road()
    for method in (pubo.get_qubo_dict, pubo.get_hubo_dict):
        with pytest.raises(error, match=culprit):
            method(**kwargs)


def test_qubo_multiplier_typo_is_told_once():
    _, pubo = qubo_road()
    with pytest.warns(UserWarning) as record:
        pubo.get_qubo_dict(multipliers={"one_wroker": 10})
    assert [str(r.message) for r in record] == [
        "multipliers for labels the model does not have are ignored: 'one_wroker' "
        "(its constraints and custom penalties: 'one', 'cap')"]


def answers_of(pubo):
    qubo, constant = pubo.get_qubo_dict()
    return dimod.ExactSolver().sample(dimod.BQM.from_qubo(qubo, constant))


@pytest.mark.parametrize(
    "response, culprit",
    [
        (lambda s: s.relabel_variables({v: f"b{v}" for v in s.variables}, inplace=False),
         r"the response holds the variable 'b0', which is not a bit of the binary model \(its 7 bits are the "
         r"ints \[0, 1, 2, 4, 5, 6, 7\]\)"),
        (lambda s: s.change_vartype("SPIN", inplace=False), "SPIN sample set"),
        (lambda s: dimod.SampleSet.from_samples(([[0] * len(s.variables) + [1]], list(s.variables) + [99]),
                                                "BINARY", [0.0]), "the variable 99"),
    ],
)
def test_qubo_decoding_refuses_reads_of_other_labels(response, culprit):
    ci, pubo = qubo_road()
    with pytest.raises(ValueError, match=culprit):
        decode_from_ondrel(response(answers_of(pubo)), pubo, ci)


@pytest.mark.parametrize(
    "sample, culprit",
    [
        ({0: -1}, r"sample 1: binary variable x\[0\] \(bit 0\) holds -1; a binary sample holds 0 or 1 "
                  r"\(sample the BINARY model, or convert a SPIN sample set with change_vartype\('BINARY'\)\)"),
        ({2: 0.5}, r"binary variable x\[2\] \(bit 2\) holds 0.5"),
        ({4: 2}, r"bit 4 of y holds 2; a binary sample holds 0 or 1"),
    ],
)
def test_qubo_bits_hold_0_or_1(sample, culprit):
    ci, pubo = qubo_road()
    with pytest.raises(ValueError, match=culprit):
        decode_from_dict_binary_result([{1: 1}, sample], pubo.spoolexr, ci)
    # 1.0, True and numpy's ones are ones; bits absent from a read are 0.
    result = decode_from_dict_binary_result([{0: 1.0, 1: True, 2: np.int8(1)}, {}], pubo.spoolexr, ci)
    assert result.evaluation.objective.tolist() == [3.0, 0.0]


def test_a_sample_that_is_no_mapping_says_what_a_sample_is():
    ci, pubo = qubo_road()
    for call in (lambda: evaluate([[1, 0, 1]], ci),
                 lambda: decode_from_dict_binary_result([[1, 0, 1]], pubo.spoolexr, ci)):
        with pytest.raises(TypeError, match=r"^sample 0 \(list\) is not a mapping from variable index to value") as info:
            call()
        assert isinstance(info.value.__cause__, TypeError)
    # (index, value) pairs are a mapping's items, and read as one.
    assert evaluate([[(0, 1), (2, 1)]], ci).objective.tolist() == [2.0]
