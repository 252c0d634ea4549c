// The condition nodes' rules: how two constants compare, and how the and / or / exclusive-or of a
// list of conditions combines its terms' results. Shared by the node module and the native
// evaluator.
#pragma once

#include <calyxa_rt/rt.hpp>

#include <vector>

namespace calyxa_nodes::rules::conditions {
namespace nb = nanobind;

/// The comparisons a condition can make, in the order of the two kind enumerations
/// (`ConstraintKind`: EQUAL, LESSTHANEQUAL; `OtherConstraintKind`: NOTEQUAL, LESSTHAN).
enum class Compare { Equal, LessEqual, NotEqual, Less };

/// The interpreter's rich comparison operator of `op`.
inline int py_op(Compare op) {
    switch (op) {
    case Compare::Equal: return Py_EQ;
    case Compare::LessEqual: return Py_LE;
    case Compare::NotEqual: return Py_NE;
    case Compare::Less: return Py_LT;
    }
    return Py_EQ;
}

/// The combinations, in the declaration order of `ConditionOperatorKind`.
enum class Logic { And, Or, Xor };

/// The exclusive-or of `values` folded from the left with each value's own `^`; a new value per
/// step, nothing changed in place. No values: false (there is no first term to start from).
inline nb::object xor_fold(const std::vector<nb::object> &values) {
    if (values.empty()) return nb::borrow(Py_False);
    nb::object acc = values[0];
    for (size_t i = 1; i < values.size(); ++i) acc = calyxa_rt::check(PyNumber_Xor(acc.ptr(), values[i].ptr()));
    return acc;
}

/// The terms' results combined, each term substituted by `next(result&)` (false after the last):
/// And stops at the first false result and Or at the first true one (later terms are neither
/// substituted nor registered); Xor substitutes them all and folds them.
template <class Next> nb::object combine(Logic logic, Next &&next) {
    std::vector<nb::object> results;
    nb::object r;
    while (next(r)) {
        if (logic == Logic::Xor) {
            results.push_back(std::move(r));
            continue;
        }
        bool truth = calyxa_rt::truthy(r);
        if (logic == Logic::And && !truth) return nb::borrow(Py_False);
        if (logic == Logic::Or && truth) return nb::borrow(Py_True);
    }
    if (logic == Logic::And) return nb::borrow(Py_True);
    if (logic == Logic::Or) return nb::borrow(Py_False);
    return xor_fold(results);
}

} // namespace calyxa_nodes::rules::conditions
