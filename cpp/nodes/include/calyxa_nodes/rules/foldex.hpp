// The reduction node's rule: the sum or product of an operand over the values of an element,
// counting only the values a condition accepts. The node module drives it through the Python
// protocol, the native evaluator with its own bindings and polynomials: one order of effects.
#pragma once

namespace calyxa_nodes::rules::foldex {

/// The kinds, in the declaration order of `ReductionOpeKind`.
enum class Kind { Sum, Prod, Unknown };

/// One reduction over the element's values, in their order: each value is bound first (and stays
/// bound: the last one outlives the reduction, also when the condition refused it), then the
/// condition decides whether the operand's term is formed and folded into the accumulator. The
/// term is a polynomial of its own, folded whole: a nested reduction's sum is complete before it
/// meets the outer accumulator, which keeps float results identical to the Python fold.
///
///   next(value&) -> bool      the next value of the element, false at the end
///   bind(value)               make it the element's current value
///   accepts() -> bool         the condition for the bound value
///   fold_term()               substitute the operand and fold it in (add or mul)
template <class Value, class Next, class Bind, class Accepts, class FoldTerm>
inline void reduce(Next &&next, Bind &&bind, Accepts &&accepts, FoldTerm &&fold_term) {
    Value value;
    while (next(value)) {
        bind(value);
        if (!accepts()) continue;
        fold_term();
    }
}

/// The accumulator's start: 1 for a product, else 0.
inline int start_value(bool product) { return product ? 1 : 0; }

} // namespace calyxa_nodes::rules::foldex
