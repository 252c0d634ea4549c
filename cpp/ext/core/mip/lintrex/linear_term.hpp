// The rule of a linear row: what each monomial of a polynomial is in a python-mip row. Both
// builds take it from here: `_expr_lintrex` (one python-mip term per monomial, summed by
// python-mip's `xsum`) and the bulk build (the same row made at once). How the numbers of a row
// are then combined is written twice: the per-expression path must leave them to python-mip's own
// arithmetic, step by step (`coeff * var` and `xsum`'s merging), which the bulk build mirrors on
// the coefficient objects; tests/bridges/test_lintrex.py builds every example model both ways.
#pragma once

#include <cstddef>

namespace lintrex::rules {

enum class Term {
    Constant, ///< the empty monomial: a number of the row's constant
    Variable, ///< `coeff * x` for the first index's variable x
    Skipped,  ///< a product a linear row cannot hold, whose coefficient is 0: it adds nothing
    Declined, ///< the bulk build leaves the expression to the per-expression path
};

/// One monomial, in this order: its degree; for a degree of one or more its first index; a
/// degree of three or more, or two different indices, is refused unless the coefficient is 0;
/// then the first index's variable is looked up (a missing one raises the mapping's KeyError);
/// a square (i, i) is that variable when it is binary (x * x = x), and is otherwise refused
/// unless the coefficient is 0.
///
///   degree() -> n            first()                the first index
///   same_indices() -> bool   the first index == the second (the interpreter's ==)
///   zero() -> bool           coefficient == 0
///   refuse()                 the row cannot hold the monomial (does not return)
///   variable() -> bool       the first index's variable looked up; false: declined
///   binary() -> bool         that variable is binary
template <class Ops> inline Term linear_term(Ops &&ops) {
    const size_t n = ops.degree();
    if (n == 0) return Term::Constant;
    ops.first();
    if (n > 2 || (n == 2 && !ops.same_indices())) {
        if (ops.zero()) return Term::Skipped;
        ops.refuse();
    }
    if (!ops.variable()) return Term::Declined;
    if (n == 2 && !ops.binary()) {
        if (ops.zero()) return Term::Skipped;
        ops.refuse();
    }
    return Term::Variable;
}

} // namespace lintrex::rules
