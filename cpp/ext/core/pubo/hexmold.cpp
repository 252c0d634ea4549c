// Hexmold: the binary polynomials of one compiled problem (objective, the linear and squared
// penalty term of every constraint instance, every custom penalty instance) with the integer
// encoders of its variables, turned into the HUBO or QUBO dictionary a sampler consumes.
//
// ┌──────────────────────────────────────────────────────────────────────────────────────────────┐
// │ The cost of a large problem is the weighted accumulation of every term into the HUBO         │
// │ (hubo[key] = value * weight + hubo.get(key, 0.0), millions of times) and, for a QUBO, the    │
// │ reduction of its keys. Both run on the very dicts the caller gets back, walking the source   │
// │ dict with the hash it stored for each key (keys are tuples, whose hash is not cached), so    │
// │ the dict semantics (key identity, order, the 0.0 entries that stay) are the interpreter's    │
// │ own.                                                                                         │
// │                                                                                              │
// │ An entry takes the native arm when its key is an exact tuple of exact ints (its hash and its │
// │ comparisons then run no Python code, and the stored hash is hash(key)) and the value, the    │
// │ weight and the current entry are exact floats (or ints a double holds as the interpreter     │
// │ converts them): the double arithmetic in the same operand order gives the same bits as the   │
// │ interpreter's. A key not held yet costs one lookup (the entry an absent key gives is set     │
// │ unless one is there); an objective whose entries are all kept is copied whole. Every other   │
// │ entry takes the interpreter's operators, one at a time, in the same place of the walk. A     │
// │ walk that ran foreign code checks that its source dict kept its size, as the dict iterator   │
// │ does.                                                                                        │
// │                                                                                              │
// │ get_qubo_dict builds the QUBO directly, without a HUBO, while the HUBO's keys map one to one │
// │ onto QUBO keys (see "Where the entries go"), and else reduces the finished HUBO.             │
// │                                                                                              │
// │ The outer loops (labels, instances, detail pairs, the constant) always go through the object │
// │ protocol in the documented order: they run once per instance, not per term. The native arms  │
// │ read a missing detail pair as the default pair bound at load, so they are taken only while   │
// │ the module's two default names are still bound as at load (`names_as_loaded`).               │
// │                                                                                              │
// │ `_force_generic` (module attribute, false at load) sends every entry through the operators;  │
// │ `_native_entries` and `_direct_builds` count the entries the native arms took and the QUBOs  │
// │ built directly, for the tests that hold the paths together.                                  │
// └──────────────────────────────────────────────────────────────────────────────────────────────┘
#include <calyxa_core/binary_poly.hpp>
#include <calyxa_core/numbers.hpp>
#include <calyxa_core/rules/qubo_key.hpp>
#include <calyxa_decode/solver_input.hpp>
#include <calyxa_nodes/node_helpers.hpp>
#include <calyxa_rt/rt.hpp>
#include <calyxa_rt/state.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace rt = calyxa_rt;
namespace nb = nanobind;
namespace qubo_key = calyxa_core::rules::qubo_key;
namespace bp = calyxa_core::binary_poly;

namespace {

using calyxa_core::exact_double;
using calyxa_core::float_zero;
using calyxa_core::int_zero;
using calyxa_decode::non_finite;
using calyxa_nodes::for_each;
using Where = calyxa_decode::Where;

constexpr const char *kModule = "calyxa_transpiler.core.pubo.hexmold";
constexpr const char *kEqualDefault = "EQUAL_CONST_DETAILPARAM_DEFALUT";
constexpr const char *kIneqDefault = "INEQ_CONST_DETAILPARAM_DEFALUT";

// ------------------------------------------------------------------------------------------------
// Numbers and keys

/// The interpreter's `value != 0.0` (NaN is not zero).
bool not_zero(PyObject *value) {
    double x;
    if (exact_double(value, x)) return x != 0.0;
    int r = PyObject_RichCompareBool(value, float_zero(), Py_NE);
    if (r < 0) rt::throw_error();
    return r != 0;
}

/// The interpreter's `value == 0.0` (its own test: an object need not make `!=` its negation).
bool equals_zero(PyObject *value) {
    double x;
    if (exact_double(value, x)) return x == 0.0;
    int r = PyObject_RichCompareBool(value, float_zero(), Py_EQ);
    if (r < 0) rt::throw_error();
    return r != 0;
}

/// An exact tuple of exact ints: its hash is hash(key) whatever dict stored it, and hashing or
/// comparing it runs no Python code.
bool plain_key(PyObject *key) {
    if (!PyTuple_CheckExact(key)) return false;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(key); i < n; ++i)
        if (!PyLong_CheckExact(PyTuple_GET_ITEM(key, i))) return false;
    return true;
}

nb::object new_float(double x) { return rt::check(PyFloat_FromDouble(x)); }

/// `target += value`, as the statement does it (in-place first).
void add_in_place(nb::object &target, nb::handle value) {
    target = rt::check(PyNumber_InPlaceAdd(target.ptr(), value.ptr()));
}

// ------------------------------------------------------------------------------------------------
// What a sampler must not receive
//
// Every coefficient that goes into the dictionary, and the constant, is finite: a NaN or an
// infinity (from the data, from a weight, or from a product that overflows) is refused where it is
// made, naming the term it comes from. The native arms test the double they have just computed;
// the interpreter's arms test the object.

/// A non-finite number as messages show it: as a plain float (nan, inf), whichever arm made it.
nb::object shown(nb::handle number) {
    double x = PyFloat_AsDouble(number.ptr());
    if (x == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return nb::borrow(number);
    }
    return rt::check(PyFloat_FromDouble(x));
}

[[noreturn]] void raise_non_finite_entry(const Where &from, PyObject *key, PyObject *number) {
    nb::object place = from.text();
    nb::object value = shown(number);
    rt::raise(PyExc_ValueError,
              "%U gives the coefficient %R on the bits %R; a sampler takes finite numbers only (check the "
              "instance data, the multipliers and the detail parameters)",
              place.ptr(), value.ptr(), key);
}

[[noreturn]] void raise_non_finite_constant(const Where &from, nb::handle number) {
    nb::object place = from.text();
    nb::object value = shown(number);
    rt::raise(PyExc_ValueError,
              "%U gives the constant %R; a sampler takes finite numbers only (check the instance data, the "
              "multipliers and the detail parameters)",
              place.ptr(), value.ptr());
}

void require_finite_entry(const Where &from, PyObject *key, double x) {
    if (!std::isfinite(x)) {
        nb::object value = rt::check(PyFloat_FromDouble(x));
        raise_non_finite_entry(from, key, value.ptr());
    }
}

void require_finite_entry(const Where &from, PyObject *key, PyObject *value) {
    if (non_finite(value)) raise_non_finite_entry(from, key, value);
}

// ------------------------------------------------------------------------------------------------
// Walking a source dict

/// Checks for signals every this many entries of a long walk.
constexpr size_t kSignalStride = 1 << 14;

/// `for key, value in source.items(): fn(key, value, hash)`.
///
/// An exact dict is walked in place when `native` holds, `hash` being the hash stored for the
/// key; `fn` returns whether it ran foreign code, after which the dict must still have its size
/// ("dictionary changed size during iteration", as the dict iterator says). Anything else is
/// walked through `items()` with `hash` -1.
template <typename Fn> void walk_items(nb::handle source, bool native, Fn &&fn) {
    if (native && PyDict_CheckExact(source.ptr())) {
        PyObject *d = source.ptr();
        Py_ssize_t size = PyDict_GET_SIZE(d), pos = 0;
        PyObject *k, *v;
        Py_hash_t h;
        size_t seen = 0;
        while (rt::compat::dict_next_with_hash(d, &pos, &k, &v, &h)) {
            if (++seen % kSignalStride == 0 && PyErr_CheckSignals() < 0) rt::throw_error();
            // Strong references: foreign code in `fn` may drop the dict's own.
            nb::object key = nb::borrow(k), value = nb::borrow(v);
            if (fn(key.ptr(), value.ptr(), h) && PyDict_GET_SIZE(d) != size)
                rt::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        }
        return;
    }
    nb::object items = rt::call_method(source, CX_NAME("items"), {});
    nb::object it = rt::check(PyObject_GetIter(items.ptr()));
    size_t seen = 0;
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        if (++seen % kSignalStride == 0 && PyErr_CheckSignals() < 0) rt::throw_error();
        std::vector<nb::object> kv = rt::unpack_exact(item, 2);
        fn(kv[0].ptr(), kv[1].ptr(), (Py_hash_t)-1);
    }
    if (PyErr_Occurred()) rt::throw_error();
}

/// A binary model's coefficients as a walk reads them. A native walk of a model whose dict is
/// still deferred (the PUBO build's own models) reads its entries, held for the walk, and never
/// makes the dict; any other walk reads `model.coeff`, which makes it.
class Coeff {
  public:
    /// `model_type`: the deferred models' type (bp::model_type(), read once per build).
    Coeff(nb::handle model, bool native, PyObject *model_type) {
        if (native)
            if (bp::DeferredCoeff *d = bp::deferred_coeff(model, model_type)) {
                hold_.emplace(d);
                return;
            }
        mapping_ = rt::getattr(model, CX_NAME("coeff"));
    }
    const bp::DeferredCoeff *entries() const {
        return hold_ ? static_cast<const bp::DeferredCoeff *>(hold_->get()) : nullptr;
    }
    nb::handle mapping() const { return mapping_; }

    /// walk_items over the coefficients (the entries in their order, each with its hash).
    template <typename Fn> void walk(bool native, Fn &&fn, PyObject *probed = nullptr) const {
        if (const bp::DeferredCoeff *e = entries()) {
            // The hold keeps the entries and their objects whatever `fn` runs: no references
            // need taking here.
            size_t i = 0;
            e->for_each(
                [&](PyObject *key, PyObject *value, Py_hash_t h) {
                    if (++i % kSignalStride == 0 && PyErr_CheckSignals() < 0) rt::throw_error();
                    fn(key, value, h);
                },
                [&](Py_hash_t h, int stage) {
                    // Into the dict `probed`, which does not hold most of these keys yet: each
                    // key's place is fetched ahead of its insertion.
                    if (!probed) return;
                    if (stage == 0) rt::compat::dict_prefetch_slot(probed, h);
                    else rt::compat::dict_prefetch_entry(probed, h);
                });
            return;
        }
        walk_items(mapping_, native, fn);
    }

  private:
    nb::object mapping_;
    std::optional<rt::DeferredHold> hold_;
};

/// Add `count` to the module's counter `name` (a test hook).
void report(const rt::Call &c, PyObject *name, size_t count) {
    if (!count) return;
    nb::handle globals = c.globals();
    PyObject *old = PyDict_GetItemWithError(globals.ptr(), name);
    if (!old && PyErr_Occurred()) rt::throw_error();
    nb::object total = nb::steal(PyLong_FromSize_t(count));
    if (old && PyLong_CheckExact(old)) total = rt::check(PyNumber_Add(old, total.ptr()));
    rt::check_int(PyDict_SetItem(globals.ptr(), name, total.ptr()));
}

/// A new (a, a) or (a, b) tuple of ints only, untracked at once (it is in no cycle, and leaves
/// the dict that holds it untracked).
nb::object pair_key(PyObject *a, PyObject *b) {
    nb::object t = rt::check(PyTuple_Pack(2, a, b));
    PyObject_GC_UnTrack(t.ptr());
    return t;
}

/// The indices of a plain key of one or two int64 indices; false for any other key.
bool small_key(PyObject *key, long long &i, long long &j) {
    Py_ssize_t n = PyTuple_GET_SIZE(key);
    if (n != 1 && n != 2) return false;
    int overflow = 0;
    i = rt::compat::long_as_long_long(PyTuple_GET_ITEM(key, 0), &overflow);
    if (overflow) return false;
    j = i;
    if (n == 2) j = rt::compat::long_as_long_long(PyTuple_GET_ITEM(key, 1), &overflow);
    return !overflow;
}

// ------------------------------------------------------------------------------------------------
// Where the entries go
//
// get_qubo_dict's result is the HUBO's entries under their QUBO keys. While that mapping of keys
// is one to one on the keys met so far (a pair of two indices stays itself; (i,) becomes (i, i)
// as long as no HUBO key (i, i) claims it too, and the other way round), each QUBO entry is the
// HUBO entry it comes from, made by the same operations in the same order, and the QUBO's order
// is the HUBO's. So get_qubo_dict, when the instance's get_hubo_dict is this module's own, builds
// the QUBO directly ("direct" build): the HUBO is never made, which saves a dict as large as the
// result and the walk that copies it. The first key that breaks the mapping (the empty key, three
// or more indices, a diagonal claimed by the other form, anything but a plain key of int64
// indices) turns the build into a HUBO build: the HUBO so far is rebuilt, in order, from the QUBO
// so far, and the QUBO is made from the finished HUBO as usual.

/// One build of the HUBO's entries, and whether (and how often) the native arms were taken.
struct Build {
    bool native = false;
    PyObject *model_type = nullptr; ///< the deferred binary models' type (borrowed; null: none loaded)
    size_t native_entries = 0;
    nb::object dict; ///< the HUBO, or the QUBO while `direct`
    bool direct = false;
    struct Diagonal {
        nb::object target; ///< the QUBO key (i, i)
        Py_hash_t hash;
        bool from_single; ///< claimed by the HUBO key (i,); else by the HUBO key (i, i) itself
    };
    std::unordered_map<long long, Diagonal> diagonals; ///< by i, in a direct build
};

/// Turn a direct build into a HUBO build: the HUBO of the entries so far, in their order.
void leave_direct(Build &b) {
    PyObject *qubo = b.dict.ptr();
    nb::object hubo = rt::check(rt::compat::dict_new_presized(PyDict_GET_SIZE(qubo)));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    Py_hash_t h;
    while (rt::compat::dict_next_with_hash(qubo, &pos, &k, &v, &h)) {
        long long i = 0, j = 1;
        // Every key of a direct build is a plain pair of int64 indices.
        if (small_key(k, i, j) && i == j && b.diagonals.at(i).from_single) {
            nb::object single = rt::check(PyTuple_Pack(1, PyTuple_GET_ITEM(k, 0)));
            PyObject_GC_UnTrack(single.ptr());
            rt::check_int(PyDict_SetItem(hubo.ptr(), single.ptr(), v));
        } else {
            rt::check_int(rt::compat::dict_set_known_hash(hubo.ptr(), k, v, h));
        }
    }
    b.dict = std::move(hubo);
    b.direct = false;
    b.diagonals.clear();
}

/// The key (and its hash, -1 when not known) under which the entry of the HUBO key `key` (hash
/// `h`, -1 when not known) is held in `b.dict`. In a direct build a key that breaks the one to
/// one mapping first turns the build into a HUBO build.
std::pair<PyObject *, Py_hash_t> place_of(Build &b, PyObject *key, Py_hash_t h) {
    if (!b.direct) return {key, h};
    long long i, j;
    if (plain_key(key) && small_key(key, i, j)) {
        // One or two indices: a pair is its own QUBO key; a diagonal is (i, i).
        if (qubo_key::form_of((size_t)PyTuple_GET_SIZE(key), i != j ? 2 : 1) == qubo_key::Form::Pair) return {key, h};
        bool single = PyTuple_GET_SIZE(key) == 1;
        auto found = b.diagonals.find(i);
        if (found == b.diagonals.end()) {
            Build::Diagonal d;
            d.target = single ? pair_key(PyTuple_GET_ITEM(key, 0), PyTuple_GET_ITEM(key, 0)) : nb::borrow(key);
            d.hash = single || h == -1 ? PyObject_Hash(d.target.ptr()) : h;
            if (d.hash == -1) rt::throw_error();
            d.from_single = single;
            found = b.diagonals.emplace(i, std::move(d)).first;
        }
        if (found->second.from_single == single) return {found->second.target.ptr(), found->second.hash};
    }
    leave_direct(b);
    return {key, h};
}

void set_item(PyObject *dict, PyObject *key, PyObject *value, Py_hash_t h) {
    if (h != -1)
        rt::check_int(rt::compat::dict_set_known_hash(dict, key, value, h));
    else
        rt::check_int(PyDict_SetItem(dict, key, value));
}

// ------------------------------------------------------------------------------------------------
// The HUBO

/// `hubo[key] = value * weight + hubo.get(key, absent)` for a value that is not 0.0, with the
/// interpreter's operators.
void accumulate_entry(Build &b, const Where &from, PyObject *key, PyObject *value, PyObject *weight,
                      PyObject *absent) {
    if (!not_zero(value)) return;
    nb::object product = rt::check(PyNumber_Multiply(value, weight));
    auto [target, h] = place_of(b, key, -1);
    PyObject *found = PyDict_GetItemWithError(b.dict.ptr(), target);
    if (!found && PyErr_Occurred()) rt::throw_error();
    nb::object current = nb::borrow(found ? found : absent);
    nb::object sum = rt::check(PyNumber_Add(product.ptr(), current.ptr()));
    require_finite_entry(from, key, sum.ptr());
    set_item(b.dict.ptr(), target, sum.ptr(), h);
}

/// Every (key, value) of `coeff` whose value is not 0.0 into the HUBO, weighted by `weight`;
/// `absent` is the current value of a key the HUBO does not hold yet (0.0 for constraint terms,
/// the int 0 for custom penalty terms; both add alike to a float).
void accumulate(Build &b, const Where &from, nb::handle model, nb::handle weight, PyObject *absent) {
    double wt = 0.0, absent_value = 0.0;
    bool native = b.native && PyFloat_CheckExact(weight.ptr()) && exact_double(absent, absent_value);
    if (native) wt = PyFloat_AS_DOUBLE(weight.ptr());
    Coeff coeff(model, native, b.model_type);
    // The entry an absent key gets is one float object per run of bit-identical values (a
    // penalty's terms mostly repeat a few values), so whether a key was absent is told by the
    // dict's size, not by the object it holds.
    nb::object last;
    double last_made = 0.0;
    coeff.walk(native, [&](PyObject *key, PyObject *value, Py_hash_t h) {
        double x, current;
        if (h != -1 && plain_key(key) && exact_double(value, x)) {
            if (!(x != 0.0)) return false;
            auto [target, th] = place_of(b, key, h);
            // One lookup for a key the HUBO does not hold yet (most of them): the entry as it
            // would be for an absent key goes in unless one is there.
            const double made = x * wt + absent_value;
            require_finite_entry(from, key, made);
            if (!last || std::memcmp(&made, &last_made, sizeof made) != 0) {
                last = new_float(made);
                last_made = made;
            }
            const Py_ssize_t held = PyDict_GET_SIZE(b.dict.ptr());
            PyObject *found = rt::compat::dict_setdefault_known_hash(b.dict.ptr(), target, last.ptr(), th);
            if (!found) rt::throw_error();
            if (PyDict_GET_SIZE(b.dict.ptr()) != held) {
                ++b.native_entries;
                return false;
            }
            if (exact_double(found, current)) {
                const double total = x * wt + current;
                require_finite_entry(from, key, total);
                nb::object sum = new_float(total);
                set_item(b.dict.ptr(), target, sum.ptr(), th);
                ++b.native_entries;
                return false;
            }
        }
        accumulate_entry(b, from, key, value, weight.ptr(), absent);
        return true;
    }, native ? b.dict.ptr() : nullptr);
}

/// A pair of two different int64 indices (it is its own QUBO key).
bool distinct_pair(PyObject *key) {
    long long i, j;
    return PyTuple_GET_SIZE(key) == 2 && small_key(key, i, j) && i != j;
}

/// Would the objective's entry of a plain key go into the HUBO as it stands, under its own key (a
/// finite non-zero number, and in a direct build a key that is its own QUBO key)?
bool kept_as_is(const Build &b, PyObject *key, PyObject *value) {
    double x;
    return exact_double(value, x) && x != 0.0 && std::isfinite(x) &&
           (!b.direct || distinct_pair(key));
}

/// The objective's entries into the HUBO one by one (`b.dict` made by the caller).
void copy_walk(Build &b, const Coeff &source, bool native) {
    source.walk(native, [&](PyObject *key, PyObject *value, Py_hash_t h) {
        double x;
        if (h != -1 && plain_key(key) && exact_double(value, x)) {
            if (x != 0.0) {
                require_finite_entry(Where{Where::Objective, {}, {}}, key, x);
                auto [target, th] = place_of(b, key, h);
                set_item(b.dict.ptr(), target, value, th);
            }
            ++b.native_entries;
            return false;
        }
        if (not_zero(value)) {
            require_finite_entry(Where{Where::Objective, {}, {}}, key, value);
            auto [target, th] = place_of(b, key, -1);
            set_item(b.dict.ptr(), target, value, th);
        }
        return true;
    });
}

/// `{key: value for key, value in coeff.items() if value != 0.0}`, the HUBO's first entries
/// (`coeff` the objective model's).
void copy_nonzero(Build &b, nb::handle model) {
    Coeff source(model, b.native, b.model_type);
    if (const bp::DeferredCoeff *e = source.entries()) {
        // The entries are plain keys with their hashes and exact numbers. When every one is kept
        // the HUBO starts as the dict the model would make (a copy of the table it was read
        // from, where it can be); else the walk takes the native arm for each, into a dict
        // sized for all of them. Whether every one is kept is known from the entries' maker, or
        // asked of each entry.
        bool all_kept = e->finite_nonzero_floats && (!b.direct || e->distinct_pairs);
        if (!all_kept) {
            all_kept = true;
            e->for_each([&](PyObject *key, PyObject *value, Py_hash_t) {
                all_kept = all_kept && kept_as_is(b, key, value);
            });
        }
        if (all_kept) {
            b.native_entries += e->size();
            b.dict = e->to_dict();
            return;
        }
        b.dict = rt::check(rt::compat::dict_new_presized((Py_ssize_t)e->size()));
        copy_walk(b, source, true);
        return;
    }
    nb::handle coeff = source.mapping();
    bool native = b.native && PyDict_CheckExact(coeff.ptr());
    if (native) {
        // Plain keys and non-zero numbers only (the common case): the comprehension keeps every
        // entry, in order, with its key and value objects, which is what the dict's own copy
        // makes, without hashing and inserting entry by entry. A direct build takes the copy
        // when every key is also its own QUBO key.
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        bool all_kept = true;
        while (all_kept && PyDict_Next(coeff.ptr(), &pos, &k, &v)) all_kept = plain_key(k) && kept_as_is(b, k, v);
        if (all_kept) {
            b.native_entries += (size_t)PyDict_GET_SIZE(coeff.ptr());
            b.dict = rt::check(PyDict_Copy(coeff.ptr()));
            return;
        }
    }
    b.dict = rt::check(native ? rt::compat::dict_new_presized(PyDict_GET_SIZE(coeff.ptr()))
                              : PyDict_New());
    copy_walk(b, source, native);
}

/// `float(number)` of a weight the caller gave, as a finite double: a TypeError (from the
/// conversion's) when it is not a real number, a ValueError when it is NaN or infinite. `what`
/// names the weight ("the multiplier of `c`").
double finite_weight(PyObject *number, nb::handle what) {
    double x = PyFloat_AsDouble(number);
    if (x == -1.0 && PyErr_Occurred()) {
        nb::python_error caught;
        if (!caught.matches(PyExc_TypeError) && !caught.matches(PyExc_ValueError)) throw caught;
        nb::object message = rt::check(PyUnicode_FromFormat("%U must be a real number, not %.200s %R", what.ptr(),
                                                            Py_TYPE(number)->tp_name, number));
        rt::raise_from(rt::call(nb::handle(PyExc_TypeError), {message}), caught);
    }
    if (!std::isfinite(x)) rt::raise(PyExc_ValueError, "%U is %R; weights must be finite numbers", what.ptr(), number);
    return x;
}

/// A detail pair converted to its two doubles (mu, lambda): any sequence of exactly two finite
/// numbers. `label` and `forall_key` name it in messages.
std::pair<double, double> detail_pair(nb::handle pair, const Where &of) {
    PyObject *p = pair.ptr();
    if (!PySequence_Check(p))
        rt::raise(PyExc_TypeError, "Expected a sequence of size %zd, got %.200s", (Py_ssize_t)2, Py_TYPE(p)->tp_name);
    Py_ssize_t n = PySequence_Size(p);
    if (n < 0) rt::throw_error();
    if (n != 2) rt::raise(PyExc_TypeError, "Expected a sequence of size %zd, got size %zd", (Py_ssize_t)2, n);
    double out[2];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        nb::object item = rt::check(PySequence_GetItem(p, i));
        out[i] = PyFloat_AsDouble(item.ptr());
        if (PyFloat_CheckExact(item.ptr()) && std::isfinite(out[i])) continue;
        if (out[i] == -1.0 && PyErr_Occurred()) PyErr_Clear(); // converted again below, for its message
        nb::object place = of.text();
        nb::object what =
            rt::check(PyUnicode_FromFormat("the %s detail parameter of %U", i == 0 ? "first" : "second", place.ptr()));
        out[i] = finite_weight(item.ptr(), what);
    }
    return {out[0], out[1]};
}

/// `_detail_parameters[label].get(forall_key, <default>)` as two doubles. The default pair is the
/// module's `default_name`, looked up now; on the native path (where that name is still bound as
/// at load) an exact inner dict without the key gives the loaded pair's doubles directly.
std::pair<double, double> instance_pair(const rt::Call &c, const Build &b, nb::handle details, const Where &of,
                                        PyObject *default_name, std::pair<double, double> loaded_default) {
    nb::handle label = of.label, forall_key = of.forall_key;
    nb::object inner = rt::check(PyObject_GetItem(details.ptr(), label.ptr()));
    if (b.native && PyDict_CheckExact(inner.ptr())) {
        PyObject *found = PyDict_GetItemWithError(inner.ptr(), forall_key.ptr());
        if (!found && PyErr_Occurred()) rt::throw_error();
        if (!found) return loaded_default;
        nb::object pair = nb::borrow(found);
        return detail_pair(pair, of);
    }
    nb::object fallback = c.global(default_name);
    return detail_pair(rt::call_method(inner, CX_NAME("get"), {forall_key, fallback}), of);
}

/// `mapping.get(label, 1)` for the exact dict of multipliers; a given multiplier must be a finite
/// real number.
nb::object multiplier(nb::handle multipliers, nb::handle label) {
    PyObject *found = PyDict_GetItemWithError(multipliers.ptr(), label.ptr());
    if (!found && PyErr_Occurred()) rt::throw_error();
    if (!found) return nb::int_(1);
    nb::object a = nb::borrow(found);
    PyObject *p = a.ptr();
    if (PyLong_CheckExact(p) || (PyFloat_CheckExact(p) && std::isfinite(PyFloat_AS_DOUBLE(p)))) return a;
    PyNumberMethods *number = Py_TYPE(p)->tp_as_number;
    if (!PyNumber_Check(p) && !(number && number->nb_multiply)) // a str, a list, None: no weight at all
        rt::raise(PyExc_TypeError, "the multiplier of `%S` must be a real number, not %.200s %R", label.ptr(),
                  Py_TYPE(p)->tp_name, p);
    if (non_finite(p))
        rt::raise(PyExc_ValueError, "the multiplier of `%S` is %R; weights must be finite numbers", label.ptr(), p);
    return a;
}

/// One UserWarning for the multipliers whose labels name no constraint or custom penalty of the
/// builder: they are ignored, which a typo would make silent. (One dict may serve several models,
/// so it is not an error.)
void warn_unknown_labels(nb::handle multipliers, nb::handle penalty, nb::handle custom_penalty) {
    if (!PyDict_GET_SIZE(multipliers.ptr())) return;
    nb::object unknown = rt::check(PyList_New(0));
    nb::object keys = rt::check(PyDict_Keys(multipliers.ptr()));
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(keys.ptr()); i < n; ++i) {
        PyObject *label = PyList_GET_ITEM(keys.ptr(), i);
        int in_penalty = PySequence_Contains(penalty.ptr(), label);
        if (in_penalty < 0) rt::throw_error();
        int in_custom = in_penalty ? 0 : PySequence_Contains(custom_penalty.ptr(), label);
        if (in_custom < 0) rt::throw_error();
        if (!in_penalty && !in_custom) rt::check_int(PyList_Append(unknown.ptr(), rt::check(PyObject_Repr(label)).ptr()));
    }
    if (!PyList_GET_SIZE(unknown.ptr())) return;
    nb::object known = rt::check(PyList_New(0));
    for (nb::handle mapping : {penalty, custom_penalty}) {
        nb::object it = rt::check(PyObject_GetIter(mapping.ptr()));
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            nb::object label = nb::steal(raw);
            rt::check_int(PyList_Append(known.ptr(), rt::check(PyObject_Repr(label.ptr())).ptr()));
        }
        if (PyErr_Occurred()) rt::throw_error();
    }
    nb::object sep = nb::str(", ");
    nb::object unknown_text = rt::check(PyUnicode_Join(sep.ptr(), unknown.ptr()));
    nb::object known_text = rt::check(PyUnicode_Join(sep.ptr(), known.ptr()));
    if (PyErr_WarnFormat(PyExc_UserWarning, 1,
                         "multipliers for labels the model does not have are ignored: %U (its constraints and "
                         "custom penalties: %U)",
                         unknown_text.ptr(), PyList_GET_SIZE(known.ptr()) ? known_text.ptr() : nb::str("none").ptr()) < 0)
        rt::throw_error();
}

/// Give `label` its empty entry in the detail parameters unless it has one.
void ensure_detail_entry(nb::handle details, nb::handle label) {
    int has = PyDict_Contains(details.ptr(), label.ptr());
    if (has < 0) rt::throw_error();
    if (!has) rt::check_int(PyDict_SetItem(details.ptr(), label.ptr(), nb::dict().ptr()));
}

nb::object times_double(nb::handle a, double x) {
    nb::object f = new_float(x);
    return rt::check(PyNumber_Multiply(a.ptr(), f.ptr()));
}

/// `for key, value in mapping.items(): fn(key, value)` through the protocol (these loops run once
/// per label or instance, and the mapping may be anything with `items()`).
template <typename Fn> void for_items(nb::handle mapping, Fn &&fn) {
    walk_items(mapping, false, [&](PyObject *k, PyObject *v, Py_hash_t) {
        fn(nb::handle(k), nb::handle(v));
        return true;
    });
}

/// A build whose native arms are allowed unless forced off or a name they read as loaded was
/// rebound.
Build new_build(const rt::Call &c) {
    Build b;
    b.native = !rt::force_generic(c) &&
               calyxa_rt::names_as_loaded(kModule, {kEqualDefault, kIneqDefault});
    b.model_type = bp::model_type();
    return b;
}

/// The HUBO of `self` with the given (checked) multipliers and detail parameters into `b.dict`;
/// returns the constant.
nb::object build_hubo(const rt::Call &c, Build &b, nb::handle self, nb::handle multipliers_arg,
                      nb::handle details_arg) {
    // The default pairs as bound at load: (0, 1) and (1, 1).
    const std::pair<double, double> equal_default{0.0, 1.0}, ineq_default{1.0, 1.0};

    copy_nonzero(b, rt::getattr(self, CX_NAME("objective")));
    nb::object constant = rt::getattr(rt::getattr(self, CX_NAME("objective")), CX_NAME("constant"));
    if (non_finite(constant.ptr())) raise_non_finite_constant(Where{Where::Objective, {}, {}}, constant);

    nb::object multipliers = multipliers_arg.is_none() ? nb::object(nb::dict()) : nb::borrow(multipliers_arg);
    nb::object details = details_arg.is_none() ? nb::object(nb::dict()) : nb::borrow(details_arg);
    warn_unknown_labels(multipliers, rt::getattr(self, CX_NAME("penalty")), rt::getattr(self, CX_NAME("custom_penalty")));

    // Constraints: the squared term weighted by A * lambda, the linear term by A * mu.
    for_items(rt::getattr(self, CX_NAME("penalty")), [&](nb::handle label, nb::handle instances) {
        nb::object a = multiplier(multipliers, label);
        ensure_detail_entry(details, label);
        if (equals_zero(a.ptr())) return;
        for_items(instances, [&](nb::handle forall_key, nb::handle quad) {
            nb::object constraint = rt::check(
                PyObject_GetItem(rt::getattr(self, CX_NAME("constraint_expr")).ptr(), label.ptr()));
            nb::object kind = rt::getattr(rt::getattr(constraint, CX_NAME("condition")), CX_NAME("kind"));
            nb::object equal = rt::getattr(rt::getattr(c.global(CX_NAME("subs_expr")), CX_NAME("ConstraintKind")),
                                           CX_NAME("EQUAL"));
            int is_equal = PyObject_RichCompareBool(kind.ptr(), equal.ptr(), Py_EQ);
            if (is_equal < 0) rt::throw_error();
            const Where from{Where::Constraint, label, forall_key};
            auto [mu, lambda] = is_equal ? instance_pair(c, b, details, from, CX_NAME(kEqualDefault), equal_default)
                                         : instance_pair(c, b, details, from, CX_NAME(kIneqDefault), ineq_default);

            nb::object weight = times_double(a, lambda);
            if (not_zero(weight.ptr())) {
                accumulate(b, from, quad, weight, float_zero());
                nb::object part = rt::check(PyNumber_Multiply(rt::getattr(quad, CX_NAME("constant")).ptr(), weight.ptr()));
                add_in_place(constant, rt::check(PyNumber_Float(part.ptr())));
                if (non_finite(constant.ptr())) raise_non_finite_constant(from, constant);
            }
            weight = times_double(a, mu);
            if (not_zero(weight.ptr())) {
                nb::object by_key = rt::check(
                    PyObject_GetItem(rt::getattr(self, CX_NAME("linear_penalty")).ptr(), label.ptr()));
                nb::object linear = rt::check(PyObject_GetItem(by_key.ptr(), forall_key.ptr()));
                accumulate(b, from, linear, weight, float_zero());
                add_in_place(constant,
                             rt::check(PyNumber_Multiply(rt::getattr(linear, CX_NAME("constant")).ptr(), weight.ptr())));
                if (non_finite(constant.ptr())) raise_non_finite_constant(from, constant);
            }
        });
    });

    // Custom penalties: weighted by A times the first number of their pair, whatever it is.
    for_items(rt::getattr(self, CX_NAME("custom_penalty")), [&](nb::handle label, nb::handle instances) {
        nb::object a = multiplier(multipliers, label);
        ensure_detail_entry(details, label);
        for_items(instances, [&](nb::handle forall_key, nb::handle term) {
            const Where from{Where::Penalty, label, forall_key};
            auto pair = instance_pair(c, b, details, from, CX_NAME(kIneqDefault), ineq_default);
            nb::object weight = times_double(a, pair.first);
            accumulate(b, from, term, weight, int_zero());
            add_in_place(constant,
                         rt::check(PyNumber_Multiply(rt::getattr(term, CX_NAME("constant")).ptr(), weight.ptr())));
            if (non_finite(constant.ptr())) raise_non_finite_constant(from, constant);
        });
    });
    return constant;
}

nb::object get_hubo_dict(rt::Call &c) {
    c.arg_exact(1, &PyDict_Type, true);
    c.arg_exact(2, &PyDict_Type, true);
    Build b = new_build(c);
    nb::object constant = build_hubo(c, b, c[0], c[1], c[2]);
    report(c, CX_NAME("_native_entries"), b.native_entries);
    return nb::make_tuple(b.dict, constant);
}

// ------------------------------------------------------------------------------------------------
// The QUBO
//
// Keys are the HUBO's, reduced for binary variables: x * x = x, so a key with repeated indices
// becomes its sorted distinct indices, a one-index key (i,) the pair (i, i), and keys that then
// coincide are summed (existing + new) where the first of them stood. A key without repeats keeps
// its order ((1, 2) and (2, 1) stay apart, as a sampler reads them). The empty key is a constant
// and goes into the constant; a key of three or more distinct indices has no place in a QUBO.
// The rule is calyxa_core/rules/qubo_key.hpp's `qubo_entry`, driven natively for plain keys and
// with the interpreter's objects for any other (the direct build above takes only the keys its
// `form_of` maps one to one).

/// A HUBO key of three or more distinct bits, met while the QUBO is made; get_qubo_dict turns it
/// into its ValueError, naming where the key comes from and what its bits are.
struct CubicKey {
    nb::object key;
    Py_ssize_t distinct;
};

[[noreturn]] void raise_cubic(PyObject *key, Py_ssize_t distinct) { throw CubicKey{nb::borrow(key), distinct}; }

/// What bit `bit` of a builder stands for: "y[0] (bit 1 of its encoding)" for a bit of an integer
/// variable's encoding, else "binary variable 3" (a binary variable's bit is its registry index).
nb::object bit_meaning(nb::handle self, nb::handle bit) {
    nb::object found;
    nb::object encoders = rt::call_method(rt::getattr(self, CX_NAME("spoolexr")), CX_NAME("values"), {});
    for_each(encoders, [&](nb::handle encoder) {
        if (found) return;
        nb::object decoders = rt::getattr(encoder, CX_NAME("encoder_decoder"));
        nb::object values = rt::call_method(decoders, CX_NAME("values"), {});
        for_each(values, [&](nb::handle decoder) {
            if (found) return;
            PyObject *bits = PyObject_GetAttr(decoder.ptr(), CX_NAME("bits"));
            if (!bits) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rt::throw_error();
                PyErr_Clear();
                return;
            }
            nb::object held = nb::steal(bits);
            Py_ssize_t at = PySequence_Index(held.ptr(), bit.ptr());
            if (at < 0) {
                if (!PyErr_ExceptionMatches(PyExc_ValueError)) rt::throw_error();
                PyErr_Clear();
                return;
            }
            nb::object name = rt::getattr(decoder, CX_NAME("name"));
            found = rt::check(PyUnicode_FromFormat("%S (bit %zd of its encoding)", name.ptr(), at));
        });
    });
    return found ? found : rt::check(PyUnicode_FromFormat("binary variable %R", bit.ptr()));
}

/// Where the first term over the distinct bits of `key` is in a builder: the objective, a
/// constraint instance or a custom penalty instance; null when none holds it.
nb::object term_source(nb::handle self, nb::handle key) {
    nb::object wanted = rt::check(PyFrozenSet_New(key.ptr()));
    auto holds = [&](nb::handle model) {
        bool found = false;
        for_each(rt::call_method(rt::getattr(model, CX_NAME("coeff")), CX_NAME("keys"), {}),
                                   [&](nb::handle k) {
                                       if (found) return;
                                       nb::object bits = rt::check(PyFrozenSet_New(k.ptr()));
                                       found = rt::truthy(rt::check(PyObject_RichCompare(bits.ptr(), wanted.ptr(), Py_EQ)));
                                   });
        return found;
    };
    if (holds(rt::getattr(self, CX_NAME("objective")))) return Where{Where::Objective, {}, {}}.text();
    nb::object source;
    for (auto [field, kind] : {std::pair{CX_NAME("penalty"), Where::Constraint}, {CX_NAME("custom_penalty"), Where::Penalty}}) {
        for_items(rt::getattr(self, field), [&](nb::handle label, nb::handle instances) {
            if (source) return;
            for_items(instances, [&](nb::handle forall_key, nb::handle model) {
                if (!source && holds(model)) source = Where{kind, label, forall_key}.text();
            });
        });
        if (source) return source;
    }
    return {};
}

[[noreturn]] void raise_cubic_of(nb::handle self, const CubicKey &cubic) {
    nb::object meanings = rt::check(PyList_New(0));
    nb::object distinct = rt::check(PySequence_List(rt::check(PySet_New(cubic.key.ptr())).ptr()));
    if (PyList_Sort(distinct.ptr()) < 0) PyErr_Clear(); // unorderable bits stay as the set has them
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(distinct.ptr()); i < n; ++i)
        rt::check_int(PyList_Append(meanings.ptr(), bit_meaning(self, PyList_GET_ITEM(distinct.ptr(), i)).ptr()));
    nb::object bits = rt::check(PyUnicode_Join(nb::str(", ").ptr(), meanings.ptr()));
    nb::object source = term_source(self, cubic.key);
    nb::object from = source ? rt::check(PyUnicode_FromFormat(" It is a product in %U of %U.", source.ptr(), bits.ptr()))
                             : rt::check(PyUnicode_FromFormat(" Its bits: %U.", bits.ptr()));
    rt::raise(PyExc_ValueError,
              "Cannot make a QUBO: the HUBO key %R has %zd distinct indices, but a QUBO key holds at most two.%U "
              "A sampler of higher orders takes get_hubo_dict's dictionary.",
              cubic.key.ptr(), cubic.distinct, from.ptr());
}

/// `qubo[key] = qubo[key] + value` when the key is there, else `qubo[key] = value`.
void merge_entry(PyObject *qubo, PyObject *key, PyObject *value, Py_hash_t h) {
    PyObject *found = h != -1 ? rt::compat::dict_get_known_hash(qubo, key, h)
                              : PyDict_GetItemWithError(qubo, key);
    if (!found && PyErr_Occurred()) rt::throw_error();
    nb::object existing = nb::borrow(found), given = nb::borrow(value);
    nb::object stored = qubo_key::held_sum(found ? &existing : nullptr, given, [](const nb::object &a, const nb::object &b) {
        if (PyFloat_CheckExact(a.ptr()) && PyFloat_CheckExact(b.ptr()))
            return new_float(PyFloat_AS_DOUBLE(a.ptr()) + PyFloat_AS_DOUBLE(b.ptr()));
        return rt::check(PyNumber_Add(a.ptr(), b.ptr()));
    });
    // Two HUBO entries that meet in one QUBO key may overflow together.
    if (found && non_finite(stored.ptr()))
        rt::raise(PyExc_ValueError,
                  "the QUBO coefficient on %R comes to %R as HUBO entries meet there; a sampler takes finite "
                  "numbers only",
                  key, stored.ptr());
    set_item(qubo, key, stored.ptr(), h);
}

/// The empty HUBO key's entry into the constant, which must stay finite.
void add_constant_term(nb::object &constant, PyObject *value) {
    add_in_place(constant, value);
    if (non_finite(constant.ptr()))
        rt::raise(PyExc_ValueError,
                  "the QUBO constant comes to %R with the HUBO's constant monomial; a sampler takes finite numbers only",
                  constant.ptr());
}

/// One HUBO entry into the QUBO with the interpreter's objects: `len(key)`, `set(key)`, and for a
/// key with repeats `tuple(sorted(...))` of the set.
void qubo_entry_generic(PyObject *qubo, nb::object &constant, PyObject *key, PyObject *value) {
    struct Generic {
        PyObject *qubo;
        nb::object &constant;
        PyObject *key, *value;
        nb::object set = {};

        size_t size() {
            Py_ssize_t n = PyObject_Size(key);
            if (n < 0) rt::throw_error();
            return (size_t)n;
        }
        void into_constant() { add_constant_term(constant, value); }
        size_t distinct() {
            set = rt::check(PySet_New(key));
            return (size_t)PySet_GET_SIZE(set.ptr());
        }
        [[noreturn]] void refuse(size_t m) { raise_cubic(key, (Py_ssize_t)m); }
        nb::object own() { return nb::borrow(key); }
        nb::object ascending() {
            nb::object sorted = rt::check(PySequence_List(set.ptr()));
            rt::check_int(PyList_Sort(sorted.ptr()));
            return rt::check(PyList_AsTuple(sorted.ptr()));
        }
        nb::object diagonal(const nb::object &reduced) {
            nb::object i = rt::check(PySequence_GetItem(reduced.ptr(), 0));
            return rt::check(PyTuple_Pack(2, i.ptr(), i.ptr()));
        }
        void merge(const nb::object &target) { merge_entry(qubo, target.ptr(), value, -1); }
    };
    qubo_key::qubo_entry(Generic{qubo, constant, key, value});
}

/// The QUBO key of an entry as the native walk knows it: the tuple (the HUBO key itself wherever
/// that is already the QUBO key; else a new one, held by the entry's `made`), its hash (-1 when
/// not known), and whether the key is new to the QUBO for certain.
struct PlacedKey {
    PyObject *tuple;
    Py_hash_t hash;
    bool fresh;
};

/// qubo_entry's steps for a plain key of int64 indices (`scratch`), which run no Python code
/// before the merge. `place` puts an entry in the QUBO; `diagonal_indices` holds the indices i
/// whose (i, i) the QUBO holds; `merged_only` is set once a key may meet one held already;
/// `sorted` is room for the distinct indices of a longer key.
template <class Place> struct NativeEntry {
    Place &place;
    std::unordered_set<long long> &diagonal_indices;
    bool &merged_only;
    const std::vector<long long> &scratch;
    std::vector<long long> &sorted;
    PyObject *key, *value;
    Py_hash_t h;
    nb::object &constant;
    size_t m = 0;       ///< distinct indices of a key of three or more
    nb::object made{}; ///< a QUBO key made for the entry

    size_t size() const { return scratch.size(); }
    void into_constant() { add_constant_term(constant, value); }
    size_t distinct() {
        const size_t n = scratch.size();
        if (n <= 2) return n == 2 && scratch[0] != scratch[1] ? 2 : 1;
        sorted.assign(scratch.begin(), scratch.end());
        std::sort(sorted.begin(), sorted.end());
        return m = (size_t)(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
    }
    [[noreturn]] void refuse(size_t count) { raise_cubic(key, (Py_ssize_t)count); }
    /// Two distinct indices keep their order: the HUBO's own distinct keys, never met twice.
    PlacedKey own() { return {key, h, scratch.size() == 2}; }
    PlacedKey ascending() {
        // (i, i) is the QUBO's form already.
        if (scratch.size() == 2) return {key, h, diagonal_indices.insert(scratch[0]).second};
        // The int objects of the key itself, the smaller index first.
        auto object_of = [&](long long x) {
            for (size_t i = 0; i < scratch.size(); ++i)
                if (scratch[i] == x) return PyTuple_GET_ITEM(key, (Py_ssize_t)i);
            return (PyObject *)nullptr; // not reached: x is one of the key's indices
        };
        made = pair_key(object_of(sorted[0]), object_of(sorted[m - 1]));
        merged_only = true;
        return {made.ptr(), -1, false};
    }
    PlacedKey diagonal(const PlacedKey &reduced) {
        if (PyTuple_GET_SIZE(reduced.tuple) == 2) return reduced; // (i, i) already
        PyObject *i = PyTuple_GET_ITEM(key, 0);
        made = pair_key(i, i);
        return {made.ptr(), -1, diagonal_indices.insert(scratch[0]).second};
    }
    void merge(const PlacedKey &target) { place(target.tuple, value, target.hash, target.fresh); }
};

/// The QUBO of a finished HUBO; `constant` gains the empty key's entry.
nb::object qubo_of(Build &b, nb::handle hubo, nb::object &constant) {
    b.native = b.native && PyDict_CheckExact(hubo.ptr());
    nb::object qubo = rt::check(b.native
                                    ? rt::compat::dict_new_presized(PyDict_GET_SIZE(hubo.ptr()))
                                    : PyDict_New());
    // Until a key is reduced or taken by the interpreter, the QUBO holds only the HUBO's own pairs
    // of two distinct indices (distinct keys of the HUBO, so never met twice) and diagonal pairs
    // (i, i), whose indices are tracked: a key known to be new is inserted without looking for it
    // first, which halves the lookups of the walk.
    bool merged_only = false;
    std::unordered_set<long long> diagonal;
    auto place = [&](PyObject *target, PyObject *value, Py_hash_t h, bool fresh) {
        if (fresh && !merged_only) {
            if (h == -1) h = PyObject_Hash(target);
            if (h == -1) rt::throw_error();
            rt::check_int(rt::compat::dict_set_known_hash(qubo.ptr(), target, value, h));
        } else {
            merge_entry(qubo.ptr(), target, value, h);
        }
    };
    std::vector<long long> scratch, sorted;
    walk_items(hubo, b.native, [&](PyObject *key, PyObject *value, Py_hash_t h) {
        if (h == -1 || !plain_key(key)) {
            merged_only = true;
            qubo_entry_generic(qubo.ptr(), constant, key, value);
            return true;
        }
        Py_ssize_t n = PyTuple_GET_SIZE(key);
        if (n == 0) {
            add_constant_term(constant, value);
            return true; // the constant's addition may be anything's
        }
        // Indices beyond the int64s are compared by the interpreter.
        scratch.clear();
        for (Py_ssize_t i = 0; i < n; ++i) {
            int overflow = 0;
            long long x = rt::compat::long_as_long_long(PyTuple_GET_ITEM(key, i), &overflow);
            if (overflow) {
                merged_only = true;
                qubo_entry_generic(qubo.ptr(), constant, key, value);
                return true;
            }
            scratch.push_back(x);
        }
        ++b.native_entries;
        qubo_key::qubo_entry(NativeEntry<decltype(place)>{place, diagonal, merged_only, scratch, sorted, key, value, h, constant});
        return false;
    });
    return qubo;
}

nb::object get_qubo_dict(rt::Call &c) {
    c.arg_exact(1, &PyDict_Type, true);
    c.arg_exact(2, &PyDict_Type, true);
    nb::handle self = c[0];
    nb::object method = rt::getattr(self, CX_NAME("get_hubo_dict"));
    Build b = new_build(c);
    nb::object hubo, constant;
    // The instance's own get_hubo_dict is this module's: its HUBO is built here, directly as the
    // QUBO where it can be (its argument tests are the ones made above).
    if (b.native && PyMethod_Check(method.ptr()) && PyMethod_GET_SELF(method.ptr()) == self.ptr() &&
        rt::function_has_impl(PyMethod_GET_FUNCTION(method.ptr()), get_hubo_dict)) {
        b.direct = true;
        constant = build_hubo(c, b, self, c[1], c[2]);
        if (b.direct) {
            report(c, CX_NAME("_native_entries"), b.native_entries);
            report(c, CX_NAME("_direct_builds"), 1);
            return nb::make_tuple(b.dict, constant);
        }
        hubo = std::move(b.dict);
    } else {
        nb::object result = rt::call_kw(method, {}, {{CX_NAME("multipliers"), c[1]}, {CX_NAME("detail_parameters"), c[2]}});
        std::vector<nb::object> parts = rt::unpack_exact(result, 2);
        hubo = parts[0];
        constant = parts[1];
        // The QUBO walk runs natively unless forced off; it reads no module name.
        b.native = !rt::force_generic(c);
    }
    nb::object qubo;
    try {
        qubo = qubo_of(b, hubo, constant);
    } catch (const CubicKey &cubic) {
        raise_cubic_of(self, cubic);
    }
    report(c, CX_NAME("_native_entries"), b.native_entries);
    return nb::make_tuple(qubo, constant);
}

// ------------------------------------------------------------------------------------------------

const char *const kMultipliersAnn = "typ.Optional[dict[str, float]]";
const char *const kDetailAnn = "typ.Optional[dict[str, dict[tuple[int, ...], tuple[float, float]]]]";
const char *const kBinaryModels = "dict[str, dict[tuple[int, ...], BinaryModel]]";
const char *const kNorms = "dict[str, dict[tuple[int, ...], float]]";

const char *const kHexmoldDoc =
    "A class to build a PUBO from a problem and an instance.\n"
    "\n"
    "Attributes:\n"
    "    objective (BinaryModel): a binary model of the objective function\n"
    "    linear_penalty (dict[str, dict[tuple[int, ...], BinaryModel]]): a binary model of linear penalties,\n"
    "        g_k(x) - C_k per constraint label and forall key\n"
    "    penalty (dict[str, dict[tuple[int, ...], BinaryModel]]): a binary model of penalties,\n"
    "        (g_k(x) - C_k)^2 per constraint label and forall key\n"
    "    custom_penalty (dict[str, dict[tuple[int, ...], BinaryModel]]): a binary model of custom penalties\n"
    "    spoolexr (dict[str, IntegerEncoder]): the integer encoder of each decision variable, by label\n"
    "    constraint_expr (dict[str, Constraint]): a constraint expression\n"
    "    obj_norm (float): a normalization factor of the objective function\n"
    "    const_norm (dict[str, dict[tuple[int, ...], float]]): a normalization factor of constraints\n"
    "    pena_norm (dict[str, dict[tuple[int, ...], float]]): a normalization factor of penalties\n";

const char *const kHuboDoc =
    "Get a HUBO from the built PUBO.\n"
    "\n"
    "The penalty of a constraint is\n"
    "    A_label * [sum_k lambda_k (g_k(x) - C_k)^2 + sum_k mu_k (g_k(x) - C_k)]\n"
    "where A_label is set by `multipliers` (default 1) and (mu_k, lambda_k) by `detail_parameters`\n"
    "(defaults lambda = 1, mu = 0 for a penalty from an equality constraint, lambda = 1, mu = 1 from\n"
    "an inequality constraint). A custom penalty is weighted by A_label * mu_k (default 1).\n"
    "\n"
    "Args:\n"
    "    multipliers (typ.Optional[dict[str, float]], optional): a multiplier for each penalty. Defaults to None.\n"
    "    detail_parameters (typ.Optional[dict[str, dict[tuple[int, ...], tuple[float, float]]]], optional):\n"
    "        detail parameters for each penalty. Defaults to None.\n"
    "\n"
    "Returns:\n"
    "    tuple[dict[tuple[int, ...], float], float]: a HUBO dictionary and a constant term\n";

const char *const kQuboDoc =
    "Get a QUBO COO format dictionary.\n"
    "\n"
    "Please see the document of `get_hubo_dict` for the detail.\n"
    "\n"
    "The variables are binary, so a HUBO key with repeated indices is reduced to its sorted\n"
    "distinct indices and a one-index key (i,) becomes (i, i); keys that coincide then are summed\n"
    "where the first of them stood. The empty key is added to the constant. A key of three or more\n"
    "distinct indices raises ValueError.\n";

} // namespace

NB_MODULE(hexmold, m) {
    m.attr("typ") = rt::import("typing");
    m.attr("dataclass") = rt::getattr(rt::import("dataclasses"), CX_NAME("dataclass"));
    nb::object int_encoder = rt::import("calyxa_transpiler.core.pubo.int_encoder");
    m.attr("BinaryModel") = rt::getattr(int_encoder, CX_NAME("BinaryModel"));
    m.attr("IntegerEncoder") = rt::getattr(int_encoder, CX_NAME("IntegerEncoder"));
    m.attr("subs_expr") = rt::import("calyxa_transpiler.core.substitute.substitutable_expr");
    m.attr("Constraint") = rt::getattr(rt::import("calyxa_transpiler.core.compile.tessaly"), CX_NAME("Constraint"));

    m.attr(kEqualDefault) = nb::make_tuple(0, 1);
    m.attr(kIneqDefault) = nb::make_tuple(1, 1);

    using MD = rt::MethodDef;
    const std::vector<rt::Param> params{rt::req("self"), rt::kwopt("multipliers", nb::none()),
                                        rt::kwopt("detail_parameters", nb::none())};
    rt::make_record(m, "Hexmold",
                    {{"objective", "BinaryModel"},
                     {"linear_penalty", kBinaryModels},
                     {"penalty", kBinaryModels},
                     {"custom_penalty", kBinaryModels},
                     {"spoolexr", "dict[str, IntegerEncoder]"},
                     {"constraint_expr", "dict[str, Constraint]"},
                     {"obj_norm", "float"},
                     {"const_norm", kNorms},
                     {"pena_norm", kNorms}},
                    kHexmoldDoc,
                    {
                        MD{{"get_hubo_dict",
                            params,
                            kHuboDoc,
                            {{"multipliers", kMultipliersAnn},
                             {"detail_parameters", kDetailAnn},
                             {"return", "tuple[dict[tuple[int, ...], float], float]"}}},
                           get_hubo_dict},
                        MD{{"get_qubo_dict",
                            params,
                            kQuboDoc,
                            {{"multipliers", kMultipliersAnn}, {"detail_parameters", kDetailAnn}}},
                           get_qubo_dict},
                    });

    // Test switches: every entry through the interpreter's operators when true; the number of
    // entries the native arms took, and of the QUBOs built directly.
    m.attr("_force_generic") = false;
    m.attr("_native_entries") = 0;
    m.attr("_direct_builds") = 0;
    // What `names_as_loaded` compares against on every call.
    calyxa_rt::register_module(m);
}
