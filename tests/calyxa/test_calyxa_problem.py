"""Problems, constraints and penalty terms, and the result records."""

import enum

import pytest

import calyxa as cx

N = cx.Placeholder("N")
x = cx.BinaryVar("x", shape=(N,))
y = cx.BinaryVar("y")
i = cx.Element("i", belong_to=N)
j = cx.Element("j", belong_to=N)
ONE_HOT = cx.sum(i, x[i]) == 1


@pytest.fixture
def problem():
    return cx.Problem("p")


# --- building ---------------------------------------------------------------------


def test_new_problem_has_a_convertible_zero_objective():
    problem = cx.Problem("")
    assert (problem.name, problem.sense) == ("", cx.ProblemSense.MINIMIZE)
    assert isinstance(problem.objective, cx.NumberLit) and problem.objective.value == 0
    assert problem.constraints == {} and problem.custom_penalty_terms == {}


def test_first_expression_sets_the_objective_and_later_ones_add(problem):
    same = problem
    problem += y
    assert problem is same and problem.objective is y
    problem += 2 * y
    problem += 3
    assert str(problem.objective) == "y + 2 * y + 3"
    assert len(problem.objective.terms) == 3


def test_terms_are_kept_under_their_labels_in_order(problem):
    first = cx.Constraint("one_hot", ONE_HOT)
    penalty = cx.CustomPenaltyTerm("pair", x[i] * x[j], forall=[i, j])
    last = cx.Constraint("at_most", y <= 1)
    problem += first
    problem += penalty
    problem += last
    assert list(problem.constraints.items()) == [("one_hot", first), ("at_most", last)]
    assert problem.custom_penalty_terms == {"pair": penalty}
    assert (first.label, first.expression) == ("one_hot", ONE_HOT)
    assert isinstance(problem.objective, cx.NumberLit)  # constraints leave the objective alone


@pytest.mark.parametrize("forall, expected", [
    (None, []),
    ([], []),
    ([i], [(i, None)]),
    ((i, j), [(i, None), (j, None)]),
    ([(i, i != 0)], [(i, "i != 0")]),
    ([i, [j, None], (j, i != j)], [(i, None), (j, None), (j, "i != j")]),
])
def test_forall_is_normalised_to_element_condition_tuples(forall, expected):
    for term in (cx.Constraint("c", ONE_HOT, forall=forall), cx.CustomPenaltyTerm("p", y, forall=forall)):
        assert all(type(entry) is tuple for entry in term.forall)
        assert [(e, None if c is None else str(c)) for e, c in term.forall] == expected


def test_problem_text_shows_forall_and_conditions(problem):
    problem += cx.sum(i, x[i])
    problem += cx.Constraint("pairs", x[i] + x[j] <= 1, forall=[i, (j, j != i)])
    problem += cx.CustomPenaltyTerm("spread", (cx.sum(i, x[i]) - 2) ** 2)
    assert str(problem) == (
        "Problem 'p' (minimize)\n"
        "  objective: sum_{i}(x[i])\n"
        "  constraints:\n"
        "    pairs: x[i] + x[j] <= 1  forall i, (j | j != i)\n"
        "  custom penalty terms:\n"
        "    spread: (sum_{i}(x[i]) - 2) ** 2"
    )


def test_problem_sense_is_an_enum_of_two_members():
    assert issubclass(cx.ProblemSense, enum.Enum)
    assert [s.name for s in cx.ProblemSense] == ["MINIMIZE", "MAXIMIZE"]
    assert cx.Problem("q", cx.ProblemSense.MAXIMIZE).sense is cx.ProblemSense.MAXIMIZE


# --- misuse -----------------------------------------------------------------------


@pytest.mark.parametrize("first, second", [
    (cx.Constraint("dup", ONE_HOT), cx.Constraint("dup", y <= 1)),
    (cx.Constraint("dup", ONE_HOT), cx.CustomPenaltyTerm("dup", y)),
    (cx.CustomPenaltyTerm("dup", y), cx.Constraint("dup", ONE_HOT)),
    (cx.CustomPenaltyTerm("dup", y), cx.CustomPenaltyTerm("dup", y)),
])
def test_a_label_is_used_once_among_constraints_and_penalties(problem, first, second):
    problem += first
    with pytest.raises(ValueError, match="label 'dup' is already used"):
        problem += second
    assert [*problem.constraints.values(), *problem.custom_penalty_terms.values()] == [first]


@pytest.mark.parametrize("sense", ["MAXIMIZE", 1, None, True])
def test_sense_other_than_the_two_members_is_refused(sense):
    with pytest.raises(ValueError, match="sense must be cx.ProblemSense"):
        cx.Problem("p", sense=sense)


@pytest.mark.parametrize("build, error, message", [
    (lambda p: p.__iadd__(y <= 1), TypeError, "wrap the condition y <= 1 in cx.Constraint"),
    (lambda p: p.__iadd__("y"), TypeError, "objective must be a number or a calyxa expression"),
    (lambda p: p.__iadd__(x), TypeError, "x has 1 dimension(s) left"),
    (lambda p: cx.Problem(None), TypeError, "problem name must be a str"),
    (lambda p: cx.Constraint("c", y + 1), TypeError, "condition of constraint 'c' must be a condition"),
    (lambda p: cx.Constraint("c", 3 == 3), TypeError, "not bool"),
    (lambda p: cx.Constraint(7, ONE_HOT), TypeError, "label must be a non-empty str"),
    (lambda p: cx.CustomPenaltyTerm("q", y == 1), TypeError, "penalty 'q' must be an expression"),
    (lambda p: cx.Constraint("c", ONE_HOT, forall=i), TypeError, "forall must be a list"),
    (lambda p: cx.Constraint("c", ONE_HOT, forall=[(i, True)]), TypeError, "forall entry"),
    (lambda p: cx.Constraint("c", ONE_HOT, forall=[y]), TypeError, "forall entry"),
])
def test_misuse_of_problems_raises_a_clear_error(problem, build, error, message):
    with pytest.raises(error) as caught:
        build(problem)
    assert message in str(caught.value)


# --- result records ---------------------------------------------------------------


def test_result_records_store_what_they_are_given():
    solution = {"x": [(([0, 2],), [1.0, 1.0], (3,))]}
    record = cx.Record(solution=solution, num_occurrences=[1])
    assert record.solution is solution and record.num_occurrences == [1]

    objective = [1.5]
    evaluation = cx.Evaluation(energy=[2.0], objective=objective, constraint_violations={})
    assert evaluation.objective is objective and evaluation.energy == [2.0]
    assert evaluation.penalty is None and evaluation.constraint_forall is None  # not computed
    with pytest.raises(TypeError):
        cx.Evaluation([1.5])  # fields are named, never positional

    sample_set = cx.SampleSet(record=record, evaluation=evaluation, measuring_time=cx.MeasuringTime())
    replacement = cx.Record(solution={}, num_occurrences=[])
    sample_set.record = replacement
    sample_set.evaluation = cx.Evaluation(objective=[])
    assert sample_set.record is replacement and sample_set.evaluation.objective == []
