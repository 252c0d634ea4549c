// The n-ary expression node's rule: sum, product, maximum or minimum of a list of expressions.
// Every operand is substituted first, in order, whatever the kind; a sum or product then folds
// the results into the first one, and a maximum or minimum looks at their constant parts only
// (each must be a constant). Shared by the node module and the native evaluator.
#pragma once

#include <calyxa_rt/rt.hpp>

#include <vector>

namespace calyxa_nodes::rules::plurix {
namespace nb = nanobind;

/// The kinds, in the declaration order of `MultipleOpeKind`.
enum class Kind { Add, Mul, Max, Min };

/// The result of no operands: 1 for a product, else 0.
inline int empty_value(Kind k) { return k == Kind::Mul ? 1 : 0; }

/// The built-in max (Kind::Max) or min (Kind::Min) of a non-empty list of constants: the running
/// value is replaced only by a strictly greater (smaller) one, so of equal values the earliest
/// wins and keeps its own number type.
inline nb::object extreme(Kind k, const std::vector<nb::object> &values) {
    int op = k == Kind::Max ? Py_GT : Py_LT;
    nb::object best = values[0];
    for (size_t i = 1; i < values.size(); ++i) {
        int better = PyObject_RichCompareBool(values[i].ptr(), best.ptr(), op);
        if (better < 0) calyxa_rt::throw_error();
        if (better) best = values[i];
    }
    return best;
}

} // namespace calyxa_nodes::rules::plurix
