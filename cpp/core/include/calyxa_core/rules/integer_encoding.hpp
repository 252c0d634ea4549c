// The rule of integer variables over bits: the log encoding of a bounded integer variable, the
// substitution of encodings into a monomial, and the value of an encoding on a binary sample.
//
// int_encoder makes and decodes encodings in Python ints (a sampler's numpy int8 read must not
// wrap a weight); to_pubo substitutes them into every polynomial, with Python objects on its
// generic path and with native numbers on its native path. Each drives the templates below with
// its own operations, so both substitutions take the same steps in the same order.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace calyxa_core::rules::integer_encoding {

// ---- The log encoding ----------------------------------------------------------------------------

/// An integer variable x in [lower, upper] is lower + sum_k w_k b_k over `m` = bit_length(width)
/// fresh bits from `bit` on (width = upper - lower): w_k = 2^k for every bit but the last, whose
/// weight width - (2^(m-1) - 1) makes the largest sum exactly the width, so every value of the
/// range is reachable and none beyond it. `emit(bit, weight)` is called for each bit in order.
template <class Int, class Add, class Sub, class Emit>
inline void log_weights(const Int &width, size_t m, Int bit, const Int &zero, const Int &one, Add &&add,
                        Sub &&sub, Emit &&emit) {
    Int weight = one, placed = zero;
    for (size_t k = 0; k < m; ++k) {
        Int w = k + 1 < m ? weight : sub(width, placed);
        emit(bit, w);
        placed = add(placed, w);
        weight = add(weight, weight);
        bit = add(bit, one);
    }
}

// ---- Substituting encodings into a monomial ------------------------------------------------------

/// The monomial `value * f_1 * ... * f_k` with every integer factor replaced by its encoding
/// polynomial, expanded factor by factor in key order. `terms` holds the monomial as one term on
/// entry (its value, no bits) and its expansion on return. A bit factor is appended to every
/// term; an integer factor lower + sum_b w_b * bits_b replaces every term t by t * lower (only
/// when lower != 0) followed by t * w_b on t's bits then bits_b, for each b in the encoding's
/// order. The encoding of a factor is looked up just before that factor is expanded.
///
///   encoding(p) -> const E *        the encoding of factor p, null for a bit
///   append_bit(Term &, p)           factor p appended to a term's bits
///   lower_nonzero(const E &)
///   times_lower(const Term &, const E &) -> Term
///   bit_terms(const E &)            the encoding's (bits_b, w_b) in order, iterable
///   times_weight(const Term &, const B &) -> Term
template <class Term, class Ops>
inline void substitute(std::vector<Term> &terms, std::vector<Term> &next, size_t factors, Ops &&ops) {
    for (size_t p = 0; p < factors; ++p) {
        const auto *e = ops.encoding(p);
        if (!e) {
            for (Term &t : terms) ops.append_bit(t, p);
            continue;
        }
        next.clear();
        for (const Term &t : terms) {
            if (ops.lower_nonzero(*e)) next.push_back(ops.times_lower(t, *e));
            for (const auto &b : ops.bit_terms(*e)) next.push_back(ops.times_weight(t, b));
        }
        std::swap(terms, next);
    }
}

/// Where each term of a substitution goes, in order: a term without bits into the constant
/// (`constant + value`), any other under its bits (`held + value`, rules::qubo_key's `held_sum`).
///   no_bits(const Term &) -> bool,  into_constant(Term &),  enter(Term &)
template <class Term, class Ops> inline void place_terms(std::vector<Term> &terms, Ops &&ops) {
    for (Term &t : terms) {
        if (ops.no_bits(t))
            ops.into_constant(t);
        else
            ops.enter(t);
    }
}

// ---- Decoding ------------------------------------------------------------------------------------

/// The value of an encoding polynomial on a binary sample: the constant plus, in the polynomial's
/// order, the weight of every term whose bits are all 1. Every bit of every term is read (so each
/// is checked), also after one of them was 0.
///   for_each_term(fn(key, weight))     the polynomial's terms in order
///   all_set(key) -> bool               reads every bit of the key
///   add(value, weight) -> Value
template <class Value, class ForEachTerm, class AllSet, class Add>
inline Value decode(Value constant, ForEachTerm &&for_each_term, AllSet &&all_set, Add &&add) {
    Value value = std::move(constant);
    for_each_term([&](const auto &key, const auto &weight) {
        if (all_set(key)) value = add(value, weight);
    });
    return value;
}

} // namespace calyxa_core::rules::integer_encoding
