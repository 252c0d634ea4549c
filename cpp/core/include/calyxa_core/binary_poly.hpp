// calyxa_core/binary_poly.hpp: coefficient dicts over binary indices, natively.
//
// ┌──────────────────────────────────────────────────────────────────────────────────────────────┐
// │ The PUBO stage works on pairs (coefficient dict, constant) whose keys are tuples of binary   │
// │ indices. Squaring a penalty, multiplying two such polynomials and reducing keys to their     │
// │ sorted distinct indices create many terms that fall on the same key; done on Python dicts,   │
// │ each such term is a float object and a tuple object that live only until the next addition. │
// │                                                                                              │
// │ Here a dict whose keys are exact tuples of int64 ints and whose values are exact floats or   │
// │ int64 ints is read once into a TermList, and the terms of an operation are entered into an   │
// │ Accumulator: a compact open-addressing table (entry index and a hash tag per slot, so a      │
// │ probe touches one cache line) over values kept as native numbers, in first-entered order.    │
// │ A key tuple is made only for a key seen for the first time, from the int objects of the      │
// │ input keys (an input key that is a result key as it stands is reused); a term that meets a  │
// │ held key is added natively and makes no object. The dict is built once, at the end, with    │
// │ one float object per run of bit-identical values.                                            │
// │                                                                                              │
// │ Numbers are PyNum (poly_python.hpp): int64 and double arithmetic in the interpreter's        │
// │ operand order, int64 overflow handed to the interpreter, so every result keeps the value and │
// │ the type that the same additions and products on Python numbers give. Anything the reader    │
// │ refuses (other keys or values, dict subclasses) is left to the caller's generic path, which  │
// │ takes the same steps on Python objects (the *_object helpers below).                         │
// └──────────────────────────────────────────────────────────────────────────────────────────────┘
#pragma once

#include <calyxa_core/poly.hpp>
#include <calyxa_core/poly_python.hpp>
#include <calyxa_core/rules/qubo_key.hpp>
#include <calyxa_rt/rt.hpp>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace calyxa_core::binary_poly {
namespace nb = nanobind;
using Num = py::PyNum;

/// The hash of a sequence of indices (the accumulator's own; not the interpreter's tuple hash).
uint64_t hash_indices(const int64_t *p, uint32_t n) noexcept;

/// One entry of a coefficient dict: its key as indices (with their hash), its value, and the
/// key tuple itself (an exact tuple of exact int64 ints) with the interpreter's hash of it when
/// a dict that held it told it (-1 when not known).
struct Term {
    IndexKey key;
    uint64_t hash;
    Num value;
    nb::object key_object;
    Py_hash_t key_hash = -1;
};
using TermList = std::vector<Term>;

/// An exact float, or an exact int within int64, as a native number; false for anything else.
bool native_number(nb::handle obj, Num &out);

/// Read an exact dict whose keys are exact tuples of exact int64 ints and whose values are
/// native numbers, in its iteration order. False (with `out` unspecified) for any other entry.
/// Runs no Python code.
bool read_terms(nb::handle dict, TermList &out);

/// A binary model's coefficient dict kept as its entries, in order, until the model's `coeff` is
/// first read (the model type is a deferred-field record, calyxa_rt::make_deferred_record): each
/// key tuple (exact, of exact int64 ints) with the interpreter's hash of it, and each value
/// object, all owned. A reader that holds it (calyxa_rt::DeferredHold) walks the entries as it
/// would walk the dict; the dict, once made, holds the same objects in the same order.
struct DeferredCoeff : calyxa_rt::DeferredFields {
    static constexpr uint32_t kKind = 0x42494e4d;
    struct Entry {
        PyObject *key, *value; ///< owned
        Py_hash_t hash;
    };
    std::vector<Entry> entries;
    /// A dict that held exactly these keys, in this order, under these hashes when the entries
    /// were read from it (its version then in `source_version`), or null. While it is unchanged,
    /// the dict of the entries is made as its copy (the interpreter copies a table whole) with
    /// each value set by its key: no insertion and no growth.
    nb::object source;
    uint64_t source_version = 0;
    /// Or, instead of `entries` (then empty): a dict of exactly these entries, in order, that no
    /// one else sees (a copy of the polynomial's dict with its values replaced where they
    /// stand). Its stored hashes are the entries' hashes.
    nb::object table;
    /// What the maker of the entries knows of all of them (false: not known): every value is a
    /// finite non-zero float; every key is two different int64 indices.
    bool finite_nonzero_floats = false, distinct_pairs = false;

    DeferredCoeff();
    ~DeferredCoeff();
    DeferredCoeff(const DeferredCoeff &) = delete;
    DeferredCoeff &operator=(const DeferredCoeff &) = delete;
    size_t size() const { return table ? (size_t)PyDict_GET_SIZE(table.ptr()) : entries.size(); }
    void reserve(size_t n) { entries.reserve(n); }
    /// Append an entry, taking a new reference to the key and value (hash -1: computed here).
    void push(PyObject *key, PyObject *value, Py_hash_t hash);
    /// The dict of the entries (a new one each time).
    nb::object to_dict() const;
    /// fn(key, value, hash) for every entry, in order (borrowed: held by the coefficients,
    /// whatever fn runs, as long as they live); `ahead(hash, stage)` is told of the entries to
    /// come as walk_ahead tells (only where they are held as entries, not as a table).
    template <typename Fn> void for_each(Fn &&fn) const {
        for_each(std::forward<Fn>(fn), [](Py_hash_t, int) {});
    }
    template <typename Fn, typename Ahead> void for_each(Fn &&fn, Ahead &&ahead) const {
        if (table) {
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            Py_hash_t h;
            while (calyxa_rt::compat::dict_next_stored_hash(table.ptr(), &pos, &k, &v, &h)) fn(k, v, h);
            return;
        }
        walk_ahead(
            entries.size(), [&](size_t i) { fn(entries[i].key, entries[i].value, entries[i].hash); },
            [&](size_t j, int stage) { ahead(entries[j].hash, stage); });
    }
};

/// Where the model type (the binary model record, made by make_deferred_record) is remembered
/// when its module loads (calyxa_rt/state.hpp's `remember`).
inline constexpr const char *kModelTypeKey = "calyxa_core.binary_model_type";
/// The remembered model type (borrowed), or null before its module loaded. Callers read it once
/// per call and hand it to the two functions below.
PyObject *model_type();
/// A new record of `model_type` (exactly the remembered one; fields coeff, constant) whose coeff
/// is `coeff`, made when first read.
nb::object deferred_model(nb::handle model_type, std::unique_ptr<DeferredCoeff> coeff, nb::handle constant);
/// The deferred entries of a model record exactly of `model_type` (the remembered one, or null)
/// whose coeff has not been made yet; null otherwise.
DeferredCoeff *deferred_coeff(nb::handle model, PyObject *model_type);
/// read_terms over deferred entries.
bool read_terms(const DeferredCoeff &coeff, TermList &out);

/// The result of an operation: values under keys in first-entered order.
class Accumulator {
  public:
    Accumulator() = default;
    Accumulator(Accumulator &&o) noexcept;
    Accumulator &operator=(Accumulator &&o) noexcept;
    Accumulator(const Accumulator &) = delete;
    Accumulator &operator=(const Accumulator &) = delete;
    ~Accumulator() { clear(); }

    /// Promise that no key will be entered twice (the caller has shown that the keys of its terms
    /// are all different): no table is kept and no key is looked up. Call before anything else.
    void keys_all_new() { distinct_ = true; }
    /// Room for `n` keys without growing.
    void reserve(size_t n);
    size_t size() const { return values_.size(); }

    /// Enter `term` under the key of indices `idx[0..n)` (hash `h`): a held key becomes
    /// `held + term` (`term + held` with `left`); a new one takes `term` (`term + 0.0` with
    /// `left`) and the key tuple `make_key()` returns (a new reference; called only then), whose
    /// interpreter hash is `key_hash` (-1 when not known). The two orders are rules::qubo_key's
    /// `held_sum` and `reduction_sum`.
    template <class MakeKey>
    void enter(const int64_t *idx, uint32_t n, uint64_t h, const Num &term, MakeKey &&make_key,
               bool left = false, Py_hash_t key_hash = -1) {
        namespace rule = rules::qubo_key;
        auto add = [](const Num &a, const Num &b) { return num::add<py::PyPolicy>(a, b); };
        if (Num *held = distinct_ ? nullptr : find(idx, n, h)) {
            *held = left ? rule::reduction_sum(held, term, Num::real(0.0), add) : rule::held_sum(held, term, add);
            return;
        }
        Num value = left ? rule::reduction_sum<Num>(nullptr, term, Num::real(0.0), add) : term;
        PyObject *key = make_key();
        if (!key) calyxa_rt::throw_error();
        append(key, h, std::move(value), key_hash);
    }
    /// Enter a term under an input term's own key.
    void enter_own(const Term &t, const Num &term) {
        enter(t.key.data(), t.key.size(), t.hash, term, [&] { return Py_NewRef(t.key_object.ptr()); }, false,
              t.key_hash);
    }

    /// The entries as a TermList (the accumulator is left empty).
    TermList release();
    /// A new exact dict of the entries, in order (the accumulator is left empty).
    nb::object to_dict();
    /// The entries as deferred coefficients, the values made as to_dict makes them (the
    /// accumulator is left empty).
    std::unique_ptr<DeferredCoeff> to_deferred();

  private:
    Num *find(const int64_t *idx, uint32_t n, uint64_t h);
    void append(PyObject *key, uint64_t h, Num value, Py_hash_t key_hash);
    void rehash(size_t slots);
    void clear() noexcept;

    std::vector<Num> values_;
    std::vector<PyObject *> keys_; ///< owned tuples, one per entry
    std::vector<Py_hash_t> key_hashes_; ///< the interpreter's hash of each tuple, -1 when not known
    std::vector<uint64_t> table_;  ///< 0 empty, else (hash tag << 32) | (entry index + 1)
    bool distinct_ = false;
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
/// key are summed in input order, each new value on the left (value + held, or value + 0.0):
/// rules::qubo_key's `reduced_monomial` and `reduction_sum`.
Accumulator reduce(const TermList &terms);
/// reduce(square(terms, constant).release()), the same entries in the same order. When the keys
/// of `terms` have one length (no two entries of the square meet) each entry of the square goes
/// straight to its reduced key, without a tuple of the concatenated key unless it is kept.
Accumulator square_reduced(const TermList &terms, double constant);
/// square_reduced(terms, constant).to_deferred(), with keys of one index each (a one-hot row)
/// going straight into the deferred entries.
std::unique_ptr<DeferredCoeff> square_reduced_deferred(const TermList &terms, double constant);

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

// ---- the generic path: the same steps on Python objects ------------------------------------------

/// `result[key] = result[key] + term` when present, else `result[key] = term` (result a dict).
void enter_object(nb::handle result, nb::handle key, nb::object term);
/// The key of a product term: the left key's indices followed by the right key's, a new tuple.
nb::object concat_key_object(nb::handle a, nb::handle b);
/// `x != 0` as a truth value (a NaN is not zero).
bool ne_zero_object(nb::handle x);
/// The items of a mapping as strong pairs, in iteration order.
std::vector<std::pair<nb::object, nb::object>> items_of(nb::handle mapping);


} // namespace calyxa_core::binary_poly
