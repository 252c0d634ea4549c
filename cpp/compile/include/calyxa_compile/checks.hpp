// Checks of the instance data, the fixed values and the registered variables against the model.
//
// ┌──────────────────────────────────────────────────────────────────────────────────────────────┐
// │ Each runs once per placeholder, label or registered entry, never per term, so a valid model  │
// │ pays nothing measurable for them:                                                            │
// │  - placeholder values, once the instance data is stored: a placeholder of n dimensions must  │
// │    hold numbers at depth n (a list where a number is used would otherwise flow into the      │
// │    arithmetic: 3 * [1, 2] is [1, 2, 1, 2, 1, 2]);                                            │
// │  - the caller's fixed values, before trivial constraints are merged in: a dict per label     │
// │    from position tuples to numbers in the variable's domain;                                 │
// │  - the positions of fixed values (before) and of registered variables (at the end of a       │
// │    compilation) against the evaluated shape: decision variables do not count from the end,  │
// │    so a negative position is refused too; an axis of length None takes any non-negative     │
// │    position.                                                                                 │
// │ The domain of a variable (binary 0/1, integer whole and within bounds, continuous within     │
// │ bounds) also decides whether a trivial constraint may fix a value (module pinfix).           │
// └──────────────────────────────────────────────────────────────────────────────────────────────┘
#pragma once

#include <calyxa_rt/rt.hpp>

#include <string>

namespace calyxa_compile {
namespace nb = nanobind;
namespace rt = calyxa_rt;

/// The shape of the decision variable `variable` (labelled `label`): each entry of its `shape`
/// substituted against `registry` and `data`, its constant unchanged when exactly an int, else
/// through `int` when it is a whole float; None stays None. Any other length (negative,
/// fractional, not a number) raises ValueError naming the variable and the axis.
nb::object evaluated_shape(nb::handle label, nb::handle variable, nb::handle data, nb::handle registry);

/// Is `subscripts` a position inside `shape` (a tuple of ints and Nones): a tuple of as many ints
/// as axes, each at least 0 and below the axis length?
bool inside_shape(nb::handle subscripts, nb::handle shape);

/// Why `value` cannot be the value of `variable` (a DecisionVariable) at `subscripts`, or "" when
/// it can. Bounds are evaluated as the variable's registration does (against `registry`).
std::string outside_domain(const rt::Call &c, nb::handle variable, nb::handle subscripts, nb::handle value,
                           nb::handle data, nb::handle registry);

/// Every placeholder of the problem (forall lists included) that the instance holds: its value
/// must have numbers exactly at the depth of its dimensions. ValueError (TypeError for a value
/// that is no number at all) naming the placeholder and the position.
void check_placeholder_values(const rt::Call &c, nb::handle subs_problem, nb::handle data);

/// The caller's fixed values in `data.fixed_variables`: a dict per label; for a label of a
/// decision variable in `variables` (label -> DecisionVariable), positions inside its shape
/// mapped to numbers in its domain (numpy numbers are read as Python numbers, in the instance
/// data's own copy), and a value under () for a scalar variable. TypeError / ValueError naming
/// the label and the position.
void check_fixed_values(const rt::Call &c, nb::handle variables, nb::handle data);

/// After substitution: every position registered in `var_map` of a label in `shapes` must lie
/// inside the shape. SubstituteError otherwise, prefixed with where the variable is used (found
/// in the objective, constraint and penalty polynomials). Fixed positions need no check here:
/// the caller's are checked before compilation, and trivial constraints fix none outside.
void check_positions(const rt::Call &c, nb::handle subs_problem, nb::handle shapes, nb::handle var_map,
                     nb::handle objective, nb::handle constraints, nb::handle penalties);

} // namespace calyxa_compile
