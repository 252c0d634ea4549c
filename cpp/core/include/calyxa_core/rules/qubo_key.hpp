// The rule of keys over bits: a bit is its own square (x * x = x), so a monomial depends only on
// the set of its indices; what a key becomes under that rule, in a reduced polynomial and in a
// QUBO, and how the entries that come to share a key are summed.
//
// The native paths (keys as int64 indices, numbers as native values) and the generic paths
// (Python objects and the interpreter's operators: a key may hold objects whose hash, equality
// and ordering are their own) drive these templates with their own operations, so each path takes
// the steps below in this order: `binary_multiply_reduction` (spoolex) and the native reduction
// (binary_poly's `reduce`, to_pubo), and get_qubo_dict's walk of a finished HUBO (hexmold).
#pragma once

#include <cstddef>
#include <utility>

namespace calyxa_core::rules::qubo_key {

// ---- Entries that meet on one key ----------------------------------------------------------------

/// A reduction sums the entries of one reduced key in input order, the new value on the left:
/// `value + held`; the first entry of a key is `value + 0.0`, so the result holds floats (as
/// `value + result.get(key, 0.0)` does).
template <class N, class Add> inline N reduction_sum(const N *held, const N &value, const N &zero, Add &&add) {
    return held ? add(value, *held) : add(value, zero);
}

/// A QUBO (and the polynomial algebra) sums the entries of one key with the held value on the
/// left: `held + value`; the first entry of a key is the value itself.
template <class N, class Add> inline N held_sum(const N *held, const N &value, Add &&add) {
    return held ? add(*held, value) : value;
}

// ---- The reduced monomial ------------------------------------------------------------------------

/// `tuple(sorted(set(key)))`: the distinct indices first (the set is made before any ordering
/// is asked for), then in ascending order.
///
///   distinct() -> Set         the key's distinct indices
///   ascending(Set) -> Key     them in ascending order, as a key
template <class Ops> inline decltype(auto) reduced_monomial(Ops &&ops) { return ops.ascending(ops.distinct()); }

// ---- A HUBO key in a QUBO ------------------------------------------------------------------------

/// What a HUBO key of `n` indices, `m` of them distinct, is in a QUBO.
enum class Form {
    Constant, ///< the empty key: its entry is added to the constant
    Diagonal, ///< one distinct index i: the key (i, i)
    Pair,     ///< two distinct indices: the key itself when it has no repeats, else the two ascending
    Refused,  ///< three or more distinct indices: no QUBO key holds the product
};

inline Form form_of(size_t n, size_t m) {
    if (n == 0) return Form::Constant;
    if (m >= 3) return Form::Refused;
    return m == 1 ? Form::Diagonal : Form::Pair;
}

/// One HUBO entry into a QUBO. A key without repeats keeps its order ((1, 2) and (2, 1) stay
/// apart, as a sampler reads them); a key with repeats becomes its sorted distinct indices; a
/// one-index result (i,) becomes (i, i); the entry then meets the QUBO under that key
/// (`held_sum`).
///
///   size() -> n                 the key's number of indices
///   distinct() -> m             the number of distinct ones (the set of them is made here)
///   into_constant()             the empty key's entry goes into the constant
///   refuse(m)                   three or more distinct indices (does not return)
///   own() -> Key                the key as it stands
///   ascending() -> Key          its distinct indices in ascending order
///   diagonal(Key) -> Key        (i, i) of a key of the one index i
///   merge(Key)                  the entry under its QUBO key
template <class Ops> inline void qubo_entry(Ops &&ops) {
    const size_t n = ops.size();
    if (n == 0) return ops.into_constant();
    const size_t m = ops.distinct();
    const Form form = form_of(n, m);
    if (form == Form::Refused) ops.refuse(m);
    auto reduced = m == n ? ops.own() : ops.ascending();
    if (form == Form::Diagonal)
        ops.merge(ops.diagonal(std::move(reduced)));
    else
        ops.merge(std::move(reduced));
}

} // namespace calyxa_core::rules::qubo_key
