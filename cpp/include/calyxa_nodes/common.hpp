// Helpers shared by the node modules (variable, conditions, plurix, monark, foldex, dyrex).
#pragma once

#include <calyxa_rt/rt.hpp>

namespace calyxa_nodes {
namespace nb = nanobind;
namespace rt = calyxa_rt;

/// Raise `SubstituteError(message)`, the class taken from the calling function's module namespace
/// (every node module binds `SubstituteError` at load).
[[noreturn]] void raise_substitute_error(const rt::Call &c, const std::string &message);

/// Does `poly` (a SubstitutedExpression) have a decision-variable term, i.e. a key of `coeff`
/// whose coefficient is non-zero by the interpreter's `!=` (NaN counts as non-zero)?
bool has_variable_terms(nb::handle poly);

/// Where only the constant part of an operand's polynomial is used (subscripts, element bounds,
/// variable bounds, comparison sides, MAX/MIN and function operands, exponents, ...), variable
/// terms would be dropped silently: refuse them with one message form for every site.
///   "`<operand text>` must be a constant, but it contains decision variables."
void require_constant(const rt::Call &c, nb::handle poly, nb::handle operand);

} // namespace calyxa_nodes
