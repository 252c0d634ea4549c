// What every solver road checks before it hands a compiled instance's numbers to a solver, and how
// its messages name things in the model's own terms.
//
// Compilation and evaluation keep NaN and infinities as the arithmetic makes them; a solver must
// never receive one (a sampler anneals NaN biases, CBC answers "no solution"), so each road refuses
// them where it builds the solver's input, naming where the number sits. Messages name variables
// as "x[0, 1]" and monomials as "x[0]*x[1]", never as registry index tuples.
#pragma once

#include <calyxa_rt/rt.hpp>

#include <vector>

namespace calyxa_decode {
namespace nb = nanobind;

/// NaN or an infinity: a float (numpy's float64 included) that is not finite, or a number of an
/// extension type (numpy's other scalars, Decimal) whose `float()` is not finite. Ints are finite;
/// classes written in Python are not asked (their arithmetic is their own), nor is anything
/// without a float value.
bool non_finite(PyObject *v);

/// "x" for the empty subscript tuple, "x[0, 1]" otherwise: a variable or a constraint instance.
nb::object instance_name(nb::handle label, nb::handle subscripts);

/// The registry's variables by index, read from `compiled.var_map.var_map` on first need (only
/// messages use it).
class VariableNames {
  public:
    explicit VariableNames(nb::handle compiled) : compiled_(nb::borrow(compiled)) {}
    /// "x[0]"; "variable <index>" for an index the registry does not hold.
    nb::object of(nb::handle index);
    /// "x[0]*x[1]" for a monomial key of variable indices; "1" for the empty key.
    nb::object monomial(nb::handle key);

  private:
    nb::object compiled_, by_index_;
};

/// Where a polynomial of a compiled instance sits, for messages.
struct Where {
    enum Kind { Objective, Constraint, Penalty } kind;
    nb::handle label, forall_key; ///< unset for the objective
    /// "the objective", "constraint `c`" (no forall) or "constraint `c` at forall values (1, 2)".
    nb::object text() const;
};

/// ValueError unless every coefficient and the constant of `poly` (a SubstitutedExpression) is
/// finite. The message names `where`, the monomial and the number, and the instance data's
/// placeholders that hold NaN or infinite values (where one does).
void require_finite(nb::handle poly, const Where &where, nb::handle compiled, VariableNames &names);

/// Does `poly` hold no variable any more: every coefficient equal to 0 (the interpreter's
/// comparison; NaN is not 0)? Its value is then its constant on every sample.
bool constant_only(nb::handle poly);

/// `dict_type(item)`, the copy every decoder makes of one solution sample (`position` counts the
/// samples from 0). A TypeError or ValueError of that copy is raised again, as the same type and
/// with it as the cause, saying what a sample must be: the dict constructor's own message ("cannot
/// convert dictionary update sequence element #0 to a sequence") names neither.
nb::object copy_sample(nb::handle dict_type, nb::handle item, Py_ssize_t position);

/// The placeholders of `compiled`'s instance data whose values hold NaN or an infinity, in the
/// data's order (for messages; empty when none or when the data cannot be read).
std::vector<nb::object> non_finite_placeholders(nb::handle compiled);

} // namespace calyxa_decode
