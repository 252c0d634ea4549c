"""Bad models and bad instance data: a clear error naming the culprit, or a correct result.

Every case was once compiled into a silently wrong instance. Each table row builds a model (or
fails to build it), compiles it with its instance data and fixed values, and states the outcome:
an exception of a given type whose message matches, or a compiled instance that the independent
evaluator agrees with (plus what the row checks of it). Nothing of the caller's data or fixed
values may change on an error.
"""

from __future__ import annotations

import copy
import math
import random

import numpy as np
import pytest

import calyxa as cx
from agreement import check_agreement
from calyxa_transpiler.core.compile.compile import compile_model
from calyxa_transpiler.core.compile.halvex import halvex
from calyxa_transpiler.core.indrel import Indrel
from calyxa_transpiler.exceptions import SubstituteError

x = cx.BinaryVar("x", shape=(3,))
y = cx.BinaryVar("y")
n = cx.IntegerVar("n", lower_bound=0, upper_bound=3)
xs = cx.Placeholder("xs", ndim=1)
W = cx.Placeholder("W")
K = cx.Placeholder("K")
N = cx.Placeholder("N")
i = cx.Element("i", belong_to=cx.Range(0, 3))
j = cx.Element("j", belong_to=cx.Range(0, 3))
i_again = cx.Element("i", belong_to=cx.Range(0, 5))  # another element named i


def assembled(objective=None, constraints=(), penalties=()):
    """A problem whose parts are set directly, past the checks `+=` makes: what compilation sees
    of a problem changed after it was built."""
    problem = cx.Problem("bad")
    if objective is not None:
        problem.objective = objective
    for c in constraints:
        problem.constraints[c.label] = c
    for p in penalties:
        problem.custom_penalty_terms[p.label] = p
    return problem


def built(objective=None, constraints=(), penalties=()):
    problem = cx.Problem("ok")
    if objective is not None:
        problem += objective
    for term in (*constraints, *penalties):
        problem += term
    return problem


# --- 1. elements read outside their sum, or bound again inside one ------------------------------

ELEMENTS = [
    ("nested-sum-same-element", lambda: assembled(cx.sum(i, cx.sum(i, x[i]) + xs[i])),
     ValueError, r"^in the objective: a sum over 'i' binds the element 'i' again inside a sum, product or forall over 'i'"),
    ("sum-inside-forall-over-it", lambda: assembled(constraints=[cx.Constraint("c", cx.sum(i, x[i]) + xs[i] <= 5, forall=[i])]),
     ValueError, r"^in constraint 'c': a sum over 'i' binds the element 'i' again"),
    ("two-elements-one-name", lambda: assembled(cx.sum(i, cx.sum(i_again, xs[i_again]) * x[i])),
     ValueError, r"binds the element 'i' again"),
    ("forall-twice", lambda: assembled(constraints=[cx.Constraint("c", x[i] <= 1, forall=[i, i_again])]),
     ValueError, r"^in constraint 'c': a forall entry binds the element 'i' again"),
    ("read-after-its-sum", lambda: assembled(cx.sum(i, x[i]) + xs[i]),
     KeyError, r"in the objective: the element 'i' is used outside every sum, product and forall over it"),
    ("read-after-its-sum-in-constraint", lambda: assembled(constraints=[cx.Constraint("c", cx.sum(j, x[j]) <= xs[j])]),
     KeyError, r"in constraint 'c': the element 'j' is used outside"),
    ("outer-condition-reads-inner", lambda: assembled(constraints=[cx.Constraint("c", x[i] <= xs[j], forall=[(i, j < 2), j])]),
     KeyError, r"in constraint 'c': the element 'j' is used outside"),
    ("element-in-a-shape", lambda: assembled(cx.sum(i, cx.BinaryVar("z", shape=(i,))[0])),
     KeyError, r"z's shape or bounds: the element 'i' is used outside"),
    ("array-element-shares-range-name",
     lambda: assembled(constraints=[cx.Constraint("a", x[i] <= 1, forall=[i]),
                                    cx.Constraint("b", cx.Element("i", belong_to=xs) <= 1,
                                                  forall=[cx.Element("i", belong_to=xs)])]),
     ValueError, r"^in constraint 'b': two elements named 'i' run over different sets \(range\(0, 3\) and xs\)"),
]


@pytest.mark.parametrize("name, make, error, message", ELEMENTS, ids=[row[0] for row in ELEMENTS])
def test_element_scopes(name, make, error, message):
    problem = make()
    with pytest.raises(error, match=message):
        compile_model(problem, {"xs": [1, 2, 3]})
    # The same model built with += is refused as it is built.
    with pytest.raises(error, match=message):
        built(problem.objective, problem.constraints.values(), problem.custom_penalty_terms.values())


def test_well_scoped_elements_still_compile():
    # Siblings may reuse a name; an inner sum reads the outer element; forall conditions and
    # inner ranges read the elements before them.
    problem = built(cx.sum(i, x[i]) + cx.sum(i_again, xs[i_again]) + cx.sum(i, cx.sum(j, xs[j] * x[i], j < i)),
                    [cx.Constraint("c", x[j] <= xs[i], forall=[(i, i > 0), (cx.Element("j", belong_to=cx.Range(0, i)), j < i)])])
    data = {"xs": [1, 2, 3, 4, 5]}
    check_agreement(problem, data, compile_model(problem, data), random.Random(0))


# --- 2. a value of the wrong dimension for a placeholder ------------------------------------------

TWO_D = np.array([[1, 2], [3, 4], [5, 6]])
PLACEHOLDERS = [
    ("list-for-scalar", 3 * W + y, {"W": [1, 2]}, ValueError,
     r"^the placeholder 'W' has 0 dimensions, but the instance data gives it \[1, 2\], which is not a number"),
    ("str-for-scalar", 2 * W * y, {"W": "ab"}, TypeError, r"^the placeholder 'W' has 0 dimensions, but .* 'ab'"),
    ("array-for-scalar", W * y, {"W": np.array([1.5, 2.5])}, ValueError, r"^the placeholder 'W' has 0 dimensions"),
    ("none-for-scalar", W * y, {"W": None}, TypeError, r"^the placeholder 'W' has 0 dimensions, but .* None"),
    ("complex-for-scalar", W * y, {"W": 1 + 2j}, TypeError, r"'W' .* \(1\+2j\), which is not a number"),
    ("2d-list-for-1d", cx.sum(i, xs[i] * x[i]), {"xs": [[1, 2], [3, 4], [5, 6]]}, ValueError,
     r"^the placeholder 'xs' has 1 dimension, but its entry at \(0,\) is \[1, 2\], which is not a number"),
    ("2d-array-for-1d", cx.sum(i, xs[i] * x[i]), {"xs": TWO_D}, ValueError, r"^the placeholder 'xs' has 1 dimension"),
    ("text-entry", cx.sum(i, xs[i] * x[i]), {"xs": [1, "2", 3]}, TypeError,
     r"'xs' has 1 dimension, but its entry at \(1,\) is '2'"),
    ("scalar-for-1d", cx.sum(i, xs[i] * x[i]), {"xs": 4}, ValueError, r"'xs' has 1 dimension, but .* 4, a number where"),
    ("string-array", cx.sum(i, xs[i] * x[i]), {"xs": np.array(["1", "2", "3"])}, TypeError, r"'xs' .* does not hold numbers"),
]


@pytest.mark.parametrize("name, objective, data, error, message", PLACEHOLDERS, ids=[row[0] for row in PLACEHOLDERS])
def test_placeholder_values_must_match_their_dimensions(name, objective, data, error, message):
    problem = built(objective)
    before = copy.deepcopy(data)
    with pytest.raises(error, match=message):
        compile_model(problem, data)
    with pytest.raises(error, match=message):
        halvex(objective, data, {}, Indrel({}, 0, {}, {}))
    assert repr(data) == repr(before)


def test_placeholders_of_forall_ranges_are_checked_too():
    k = cx.Element("k", belong_to=N)
    problem = built(constraints=[cx.Constraint("c", x[k] <= 1, forall=[k])])
    with pytest.raises(TypeError, match=r"^the placeholder 'N' has 0 dimensions, but .* '3'"):
        compile_model(problem, {"N": "3"})


def test_ragged_rows_and_nan_are_data():
    rows = cx.Placeholder("rows", ndim=2)
    r = cx.Element("r", belong_to=cx.Range(0, rows.shape[0]))
    c = cx.Element("c", belong_to=cx.Range(0, rows[r].shape[0]))
    problem = built(cx.sum(r, cx.sum(c, rows[r, c] * x[c])) + W * y)
    data = {"rows": [[1.5], [2, np.int8(3)], [np.array(4.0), 5, 6]], "W": math.nan}
    compiled = compile_model(problem, data)
    check_agreement(problem, data, compiled, random.Random(1))


# --- 3. numpy's fixed-width numbers ------------------------------------------------------------

@pytest.mark.parametrize(
    "value",
    [np.int8(-128), np.array(-128, dtype=np.int8), np.int16(-32768), np.uint8(200), np.float32(0.1), np.float16(0.5),
     np.bool_(True)],
    ids=["int8", "0d-int8", "int16", "uint8", "float32", "float16", "bool"],
)
def test_numpy_scalars_are_read_as_python_numbers(value):
    problem = built(y, [cx.Constraint("c", y <= W), cx.Constraint("d", 2 * y >= -W)])
    compiled = compile_model(problem, {"W": value})
    plain = value.item()
    assert compiled.constraint["c"][()].constant == -plain and type(compiled.constraint["c"][()].constant) is type(-plain)
    check_agreement(problem, {"W": value}, compiled, random.Random(2))


def test_numpy_unsigned_data_can_be_negated():
    data = {"xs": [np.uint8(3), np.uint8(0), np.uint8(255)], "W": np.array([7], dtype=np.uint8)[0]}
    problem = built(cx.sum(i, -xs[i] * x[i]) - W)
    compiled = compile_model(problem, data)
    assert compiled.objective.constant == -7
    check_agreement(problem, data, compiled, random.Random(3))


# --- 4. trivial constraints whose value lies outside the variable's domain ------------------------
# They stay constraints: the model is infeasible, and every evaluation of a solution shows it.

@pytest.mark.parametrize(
    "constraint, data, label",
    [
        (cx.Constraint("c", y == 5), {}, "y"),
        (cx.Constraint("c", n == 7), {}, "n"),
        (cx.Constraint("c", n == -1), {}, "n"),
        (cx.Constraint("c", y == 0.5), {}, "y"),
        (cx.Constraint("c", n == W), {"W": 1.5}, "n"),
        (cx.Constraint("c", y == W), {"W": math.nan}, "y"),
        (cx.Constraint("c", x[i] == xs[i], forall=[i]), {"xs": [0, 1, 2]}, "x"),  # only x[2] is outside
        (cx.Constraint("c", cx.IntegerVar("m", shape=(3,), lower_bound=0, upper_bound=xs)[i] == 2, forall=[i]),
         {"xs": [2, 2, 1]}, "m"),
    ],
    ids=["binary-5", "integer-above", "integer-below", "binary-half", "integer-fraction", "nan", "one-of-a-forall",
         "array-bound"],
)
def test_values_outside_the_domain_are_not_fixed(constraint, data, label):
    problem = built(y + n, [constraint])
    compiled = compile_model(problem, data)
    assert label not in compiled.data.fixed_variables
    assert list(compiled.constraint) == ["c"] and label in compiled.var_map.var_map
    if not any(isinstance(v, float) and math.isnan(v) for v in data.values()):
        check_agreement(problem, data, compiled, random.Random(4))


def test_values_inside_the_domain_are_still_fixed():
    problem = built(y + n, [cx.Constraint("a", y == 1), cx.Constraint("b", n == 3.0)])
    compiled = compile_model(problem, {})
    assert compiled.constraint == {} and compiled.data.fixed_variables == {"y": {(): 1}, "n": {(): 3.0}}
    check_agreement(problem, {}, compiled, random.Random(5))


# --- 5. positions and shapes of decision variables -----------------------------------------------

k_neg = cx.Element("k", belong_to=cx.Range(-1, 0))
POSITIONS = [
    ("subscript-beyond", lambda: built(x[K]), {"K": 7}, SubstituteError,
     r"^In objective: the decision variable `x` is used at \(7,\), outside its shape \(3,\)"),
    ("negative-subscript", lambda: built(cx.sum(k_neg, x[k_neg])), {}, SubstituteError,
     r"^In objective: the decision variable `x` is used at \(-1,\), outside its shape \(3,\)"),
    ("beyond-in-a-forall", lambda: built(constraints=[cx.Constraint("c", x[i + 1] <= 1, forall=[i])]), {},
     SubstituteError, r"^In constraint `c` forall=\{'i': 2\}: the decision variable `x` is used at \(3,\)"),
    ("beyond-in-a-penalty", lambda: built(penalties=[cx.CustomPenaltyTerm("p", x[i + K], forall=[i])]), {"K": 1},
     SubstituteError, r"^In penalty `p` forall=\{'i': 2\}: the decision variable `x` is used at \(3,\)"),
    ("trivial-beyond", lambda: built(constraints=[cx.Constraint("c", x[K] == 1)]), {"K": 3},
     SubstituteError, r"^In constraint `c` : the decision variable `x` is used at \(3,\)"),
    ("shape-text", lambda: built(cx.BinaryVar("v", shape=(N,))[0]), {"N": "3"}, ValueError,
     r"^the length of axis 0 of the decision variable `v` \(N\) is '3', not a non-negative integer"),
    ("shape-fraction", lambda: built(cx.BinaryVar("v", shape=(N,))[0]), {"N": 2.5}, ValueError, r"`v` \(N\) is 2.5"),
    ("shape-negative", lambda: built(cx.BinaryVar("v", shape=(N,))[0]), {"N": -1}, ValueError, r"`v` \(N\) is -1"),
    ("shape-nan", lambda: built(cx.BinaryVar("v", shape=(N,))[0]), {"N": math.nan}, ValueError, r"`v` \(N\) is nan"),
]


@pytest.mark.parametrize("name, make, data, error, message", POSITIONS, ids=[row[0] for row in POSITIONS])
def test_positions_outside_the_shape(name, make, data, error, message):
    with pytest.raises(error, match=message):
        compile_model(make(), data)


def test_halvex_checks_positions_too():
    registry = Indrel({}, 0, {}, {})
    with pytest.raises(SubstituteError, match=r"the decision variable `x` is used at \(7,\), outside its shape"):
        halvex(x[K], {"K": 7}, {}, registry)


BUILD_REFUSED = [
    ("literal-shape-fraction", lambda: cx.BinaryVar("v", shape=(2.5,)), ValueError,
     r"the length of axis 0 of v must be a non-negative integer, not 2.5"),
    ("literal-shape-negative", lambda: cx.BinaryVar("v", shape=(3, -1)), ValueError, r"axis 1 of v .* not -1"),
    ("literal-shape-text", lambda: cx.BinaryVar("v", shape=("3",)), TypeError, r"a shape entry must be a number"),
    ("literal-subscript-beyond", lambda: x[7], IndexError, r"subscript 7 is out of range for axis 0 of x \(length 3\)"),
    ("literal-subscript-negative", lambda: x[-1], IndexError, r"subscripts count from 0, got -1"),
    ("literal-subscript-negative-node", lambda: x[cx.NumberLit(-1)], IndexError, r"subscript -1 is out of range"),
    ("literal-bounds-reversed", lambda: cx.IntegerVar("m", lower_bound=5, upper_bound=3), ValueError,
     r"m has the lower bound 5 above its upper bound 3"),
    ("nan-bound", lambda: cx.IntegerVar("m", lower_bound=math.nan, upper_bound=3), ValueError, r"NaN"),
    ("text-bound", lambda: cx.IntegerVar("m", lower_bound="0", upper_bound=3), TypeError, r"lower bound of m"),
    ("two-kinds-one-name", lambda: built(y + cx.IntegerVar("y", lower_bound=0, upper_bound=5)), ValueError,
     r"two decision variables are named 'y': BinaryVar y with shape \(\), and IntegerVar y with shape \(\) and bounds \[0, 5\]"),
    ("two-shapes-one-name", lambda: built(x[0] + cx.BinaryVar("x", shape=(4,))[3]), ValueError,
     r"BinaryVar x with shape \(3,\), and BinaryVar x with shape \(4,\)"),
    ("two-bounds-one-name", lambda: built(n + cx.IntegerVar("n", lower_bound=0, upper_bound=9)), ValueError,
     r"bounds \[0, 3\], and IntegerVar n with shape \(\) and bounds \[0, 9\]"),
    ("two-dims-one-placeholder", lambda: built(W * y + cx.sum(i, cx.Placeholder("W", ndim=1)[i])), ValueError,
     r"the placeholder 'W' is used with 1 dimension\(s\) but also with 0"),
    ("across-items", lambda: built(y, [cx.Constraint("c", cx.BinaryVar("y", shape=(2,))[1] <= 1)]), ValueError,
     r"^in constraint 'c': two decision variables are named 'y'"),
]


@pytest.mark.parametrize("name, make, error, message", BUILD_REFUSED, ids=[row[0] for row in BUILD_REFUSED])
def test_refused_while_the_model_is_built(name, make, error, message):
    with pytest.raises(error, match=message):
        make()


def test_one_name_for_two_variables_is_refused_at_compile_too():
    problem = assembled(y + cx.IntegerVar("y", lower_bound=0, upper_bound=5))
    with pytest.raises(ValueError, match=r"two decision variables are named 'y'"):
        compile_model(problem, {})
    # The same definition written twice is one variable.
    again = built(cx.IntegerVar("m", lower_bound=0, upper_bound=N) + cx.IntegerVar("m", lower_bound=0, upper_bound=N))
    assert compile_model(again, {"N": 4}).var_map.var_map == {"m": {(): 0}}


# --- 6. bounds of integer and continuous variables -------------------------------------------------

L, U = cx.Placeholder("L"), cx.Placeholder("U")
ms = cx.IntegerVar("ms", shape=(3,), lower_bound=0, upper_bound=xs)
BOUNDS = [
    ("reversed", cx.IntegerVar("m", lower_bound=L, upper_bound=U), {"L": 5, "U": 3}, SubstituteError,
     r"^In objective: the integer variable `m` at \(\) has the bounds \[5, 3\]: the lower bound is above the upper bound"),
    ("nan", cx.IntegerVar("m", lower_bound=L, upper_bound=U), {"L": math.nan, "U": 3}, SubstituteError,
     r"`m` at \(\) has the bounds \[nan, 3\]: a bound cannot be NaN"),
    ("text", cx.IntegerVar("m", lower_bound=L, upper_bound=U), {"L": "a", "U": 3}, TypeError, r"placeholder 'L'"),
    ("one-entry-reversed", cx.sum(i, ms[i]), {"xs": [1, -2, 3]}, SubstituteError,
     r"^In objective: the integer variable `ms` at \(1,\) has the bounds \[array\(0\), (np\.int64\()?-2\)?\]: the lower bound is above"),
    ("one-entry-nan", cx.sum(i, ms[i]), {"xs": [1.0, 2.0, math.nan]}, SubstituteError,
     r"`ms` at \(2,\) .*a bound cannot be NaN"),
    ("continuous", cx.sum(i, cx.ContinuousVar("cv", shape=(3,), lower_bound=L, upper_bound=0)[i]), {"L": 0.5},
     SubstituteError, r"the continuous variable `cv` at \(0,\) has the bounds \[0.5, 0\]"),
]


@pytest.mark.parametrize("name, objective, data, error, message", BOUNDS, ids=[row[0] for row in BOUNDS])
def test_bounds_are_checked_per_entry(name, objective, data, error, message):
    with pytest.raises(error, match=message):
        compile_model(built(objective), data)


def test_bounds_in_a_constraint_name_it():
    problem = built(constraints=[cx.Constraint("c", cx.IntegerVar("m", lower_bound=L, upper_bound=U) <= 1)])
    with pytest.raises(SubstituteError, match=r"^In constraint `c`: In constraint `c` : the integer variable `m`"):
        compile_model(problem, {"L": 2, "U": 1})


# --- 7. fixed values, unknown node classes --------------------------------------------------------

FIXED = [
    ("empty-for-scalar", {"y": {}}, ValueError,
     r"^the fixed values of 'y' hold nothing, but y is a scalar decision variable: fix it as \{\(\): value\}"),
    ("number-for-table", {"y": 5}, TypeError,
     r"^the fixed values of 'y' must be a dict from positions \(tuples of ints\) to values, not int"),
    ("list-key", {"x": {0: 1}}, ValueError, r"the fixed values of 'x' have the key 0, but a position of x is a tuple of 1 int"),
    ("short-key", {"x": {(): 1}}, ValueError, r"the key \(\), but a position of x is a tuple of 1 int"),
    ("outside-shape", {"x": {(3,): 1}}, ValueError, r"^the fixed value of x at \(3,\) lies outside its shape \(3,\)"),
    ("negative-position", {"x": {(-1,): 1}}, ValueError, r"x at \(-1,\) lies outside its shape"),
    ("binary-5", {"y": {(): 5}}, ValueError, r"^the fixed value of y at \(\): 5 is neither 0 nor 1"),
    ("integer-outside", {"n": {(): 4}}, ValueError, r"^the fixed value of n at \(\): 4 is outside the bounds \[0, 3\]"),
    ("integer-fraction", {"n": {(): 1.5}}, ValueError, r"1.5 is not a whole number, as the integer variable `n` must be"),
    ("nan", {"n": {(): math.nan}}, ValueError, r"^the fixed value of n at \(\): nan is not a number"),
    ("text", {"n": {(): "1"}}, ValueError, r"'1' is not a number"),
]


@pytest.mark.parametrize("name, fixed, error, message", FIXED, ids=[row[0] for row in FIXED])
def test_malformed_fixed_values(name, fixed, error, message):
    problem = built(cx.sum(i, x[i]) + y + n, [cx.Constraint("c", y <= 1)])
    before = copy.deepcopy(fixed)
    with pytest.raises(error, match=message):
        compile_model(problem, {}, fixed)
    assert fixed == before
    with pytest.raises(error, match=message):
        halvex(cx.sum(i, x[i]) + y + n, {}, fixed, Indrel({}, 0, {}, {}))


def test_fixed_numpy_numbers_are_read_as_python_numbers():
    inner = {(): np.int8(-1) + np.int8(2)}
    fixed = {"n": inner, "x": {(0,): np.uint8(1)}, "unused": {"anything": "goes"}}
    problem = built(-n + cx.sum(i, -x[i]))
    # A label no variable has is read by nothing: said once, as it may be a typo.
    with pytest.warns(UserWarning, match=r"^fixed values for labels the model does not have are ignored: 'unused' "
                                         r"\(its decision variables: "):
        compiled = compile_model(problem, {}, fixed)
    assert compiled.objective.constant == -2 and type(compiled.objective.constant) is int
    assert fixed["n"] is inner and type(inner[()]) is np.int8  # the caller's values stay as given
    check_agreement(problem, {}, compiled, random.Random(6))


def test_caller_data_is_unchanged_by_a_late_error():
    data = {"xs": np.array([1, 2, 3]), "K": 7}
    fixed = {"x": {(0,): 1}}
    before = (copy.deepcopy(data), copy.deepcopy(fixed))
    with pytest.raises(SubstituteError):
        compile_model(built(x[K] + cx.sum(i, xs[i] * x[i]), [cx.Constraint("f", x[1] == 0)]), data, fixed)
    assert repr((data, fixed)) == repr(before)


class Unconverted(cx.Expression):
    """An expression class of the user's that the transpiler has no converter for."""


def test_unknown_expression_class_is_named():
    node = Unconverted()
    assert str(node) == "Unconverted" and repr(node) == "<Unconverted Unconverted>"
    with pytest.raises(SubstituteError,
                       match=r"^Unconverted \+ y -> Unconverted -> Cannot convert <class '.*Unconverted'> to substitutable"):
        compile_model(built(node + y), {})
