// calyxa_core/binary_poly.hpp: coefficient dicts over binary indices, natively.
//
// ┌──────────────────────────────────────────────────────────────────────────────────────────────┐
// │ The PUBO stage works on pairs (coefficient dict, constant) whose keys are tuples of binary   │
// │ indices. Squaring a penalty, multiplying two such polynomials and reducing keys to their     │
// │ sorted distinct indices create many terms that fall on the same key; done on Python dicts,   │
// │ each of those terms is a float object and a tuple object that live only until the next      │
// │ addition. Here a dict whose keys are exact tuples of int64 ints and whose values are exact   │
// │ floats or int64 ints is read once into a TermList, the terms are accumulated in an           │
// │ insertion-ordered native map (calyxa_core::OrderedMap), and one dict is built at the end:    │
// │ one key tuple per result entry (the input's own tuple wherever a result key is an input     │
// │ key), one int object per index value, one float object per run of bit-identical values.     │
// │                                                                                              │
// │ Numbers are PyNum (poly_python.hpp): int64 and double arithmetic in the interpreter's        │
// │ operand order, int64 overflow handed to the interpreter, so every result keeps the value and │
// │ the type that the same additions and products on Python numbers give. Anything the native    │
// │ reader refuses (other key or value types, dict subclasses) is left to the caller's generic   │
// │ path, which does the same steps on Python objects.                                           │
// └──────────────────────────────────────────────────────────────────────────────────────────────┘
#pragma once

#include <calyxa_core/poly.hpp>
#include <calyxa_core/poly_python.hpp>
#include <calyxa_rt/rt.hpp>

#include <cstdint>
#include <vector>

namespace calyxa_core::binary_poly {
namespace nb = nanobind;
using Num = py::PyNum;

/// One entry of a coefficient dict: its key as indices (with the hash), its value, and the key
/// tuple itself when there is one to reuse (null: built from the indices when a dict is made).
struct Term {
    IndexKey key;
    uint64_t hash;
    Num value;
    nb::object key_object;
};
using TermList = std::vector<Term>;

/// An exact float, or an exact int within int64, as a native number; false for anything else.
bool native_number(nb::handle obj, Num &out);

/// Read an exact dict whose keys are exact tuples of exact int64 ints and whose values are
/// native numbers, in its iteration order. False (with `out` unspecified) for any other entry.
/// Runs no Python code.
bool read_terms(nb::handle dict, TermList &out);

/// The result of an operation: coefficients under first-entered order.
class Accumulator {
  public:
    struct Slot {
        Num value;
        nb::object key_object;
    };

    void reserve(size_t n) { map_.reserve(n); }
    size_t size() const { return map_.size(); }
    /// Enter `term` under `key`: a new key takes the term, a present one becomes `held + term`.
    void enter(IndexKey &&key, uint64_t hash, Num term, const nb::object &key_object);
    void enter(const Term &t) { enter(IndexKey(t.key), t.hash, t.value, t.key_object); }
    /// Enter `value` so that the key holds `value + held`, or `value + 0.0` when new.
    void enter_left_of_held(IndexKey &&key, uint64_t hash, const Num &value, const nb::object &key_object);

    /// The entries as a TermList (the accumulator is left empty).
    TermList release();
    /// A new exact dict of the entries, in order (the accumulator is left empty).
    nb::object to_dict();

  private:
    OrderedMap<Slot> map_;
};

/// The square of (terms, constant) with every cross term of k_i and a later k_j entered under
/// the concatenated key k_i + k_j as (2 * c_i) * c_j, followed by c_i ** 2 + (2.0 * constant) * c_i
/// under k_i itself, key by key in order. The squared constant is the caller's to compute.
Accumulator square(const TermList &terms, double constant);
/// The product of (a, ka) and (b, kb): ka * b_t under each key of b (when ka != 0), then a_s * kb
/// under each key of a (when kb != 0), then a_s * b_t under a_s's key followed by b_t's, for every
/// s in order and t in order. The constant ka * kb is the caller's to compute.
Accumulator multiply(const TermList &a, const Num &ka, const TermList &b, const Num &kb);
/// The sum: the entries of a, then each entry of b added in (held + b_t).
Accumulator add(const TermList &a, const TermList &b);
/// Every key reduced to its distinct indices in ascending order; values that meet on one reduced
/// key are summed in input order, each new value on the left (value + held, or value + 0.0).
Accumulator reduce(const TermList &terms);

/// `PyErr_CheckSignals` every so many steps of a long loop.
class SignalCheck {
  public:
    void tick() {
        if (++count_ >= (1u << 16)) {
            count_ = 0;
            if (PyErr_CheckSignals() < 0) calyxa_rt::throw_error();
        }
    }

  private:
    unsigned count_ = 0;
};

// ---- the generic path: the same steps on Python objects, for everything the reader refuses ----

/// `result[key] = result[key] + term` when present, else `result[key] = term` (result a dict).
void enter_object(nb::handle result, nb::handle key, nb::object term);
/// The key of a product term: the left key's indices followed by the right key's, a new tuple.
nb::object concat_key_object(nb::handle a, nb::handle b);
/// `x != 0` as a truth value (a NaN is not zero).
bool ne_zero_object(nb::handle x);
/// The items of a mapping as strong pairs, in iteration order.
std::vector<std::pair<nb::object, nb::object>> items_of(nb::handle mapping);

/// The module's `_force_generic` switch (looked up in the calling function's module now).
bool force_generic(const calyxa_rt::Call &c);

} // namespace calyxa_core::binary_poly
