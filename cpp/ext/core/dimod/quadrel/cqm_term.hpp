// The rule of a CQM term, for the bulk build: what dimod's arithmetic leaves of one monomial
// c * v_1 * ... * v_n of a polynomial over the single-variable models the builder makes (linear
// bias 1, offset 0). The path through `_expr_conversion` cannot share it, since there the rule is
// dimod's own arithmetic run step by step on dimod's models, which this one reproduces in doubles;
// tests/bridges/test_quadrel.py builds every example model both ways and compares the two.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quadrel::rules {

/// A binary variable is its own square: the repeats of a binary factor are dropped, the first
/// occurrence of each kept in order; an integer factor keeps every occurrence.
template <class IsBinary> inline void reduce_binary_factors(std::vector<uint32_t> &factors, IsBinary &&is_binary) {
    std::vector<uint32_t> kept;
    for (uint32_t f : factors) {
        bool repeat = is_binary(f) && std::find(kept.begin(), kept.end(), f) != kept.end();
        if (!repeat) kept.push_back(f);
    }
    factors.swap(kept);
}

/// A monomial of `n` <= 2 factors (their variables `slot`) with coefficient `c`, into model `m`,
/// as dimod's products leave it:
///   ()             c added to the offset;
///   (u,)           c added to u's linear bias, 0.0*c to the offset;
///   (u, u) binary  the same as (u,), since x*x = x (`binary_square`);
///   (u, u) integer a self-loop with bias c, 0.0*c to u's linear bias and to the offset;
///   (u, v)         an interaction with bias c, 0.0*c to u's and v's linear biases and to the
///                  offset.
/// So the variables of zero-coefficient terms stay in the model with zero biases, and an infinite
/// coefficient turns those zero biases and the offset into NaN, as dimod's products do.
///   m.offset, m.linear[position], m.position(slot) -> position, m.interaction(a, b) -> bias&
template <class Model> inline void enter_monomial(Model &m, size_t n, const uint32_t slot[2], bool binary_square, double c) {
    const double zero = 0.0 * c;
    if (n == 0) {
        m.offset += 1.0 * c;
    } else if (n == 1 || binary_square) {
        m.linear[m.position(slot[0])] += 1.0 * c;
        m.offset += zero;
    } else {
        uint32_t a = m.position(slot[0]);
        uint32_t b = slot[1] == slot[0] ? a : m.position(slot[1]);
        m.interaction(a, b) += 1.0 * c;
        m.linear[a] += zero;
        if (b != a) m.linear[b] += zero;
        m.offset += zero;
    }
}

} // namespace quadrel::rules
