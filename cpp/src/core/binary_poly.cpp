// Coefficient dicts over binary indices: the native reader, the operations and the dict builder.
#include <calyxa_core/binary_poly.hpp>

#include <algorithm>
#include <cstring>

namespace calyxa_core::binary_poly {
namespace rt = calyxa_rt;

namespace {

/// The indices of `a` followed by those of `b`, as they stand (the key of a product term).
IndexKey concat(const IndexKey &a, const IndexKey &b) {
    // Keeps order and duplicates: (1, 2) and (2, 3) give (1, 2, 2, 3); reduce removes repeats
    // later.
    IndexKey k;
    k.reserve(a.size() + b.size());
    for (int64_t v : a) k.push_back(v);
    for (int64_t v : b) k.push_back(v);
    return k;
}

/// The distinct indices of `a` in ascending order; `same` tells whether that is `a` itself.
IndexKey reduced(const IndexKey &a, bool &same) {
    // Keys up to 16 indices are sorted in a stack buffer, longer ones in a vector. (3, 1, 3) gives
    // (1, 3) with `same` false; (1, 3) gives (1, 3) with `same` true.
    int64_t small[16];
    std::vector<int64_t> big;
    int64_t *d = small;
    uint32_t n = a.size();
    if (n > 16) {
        big.assign(a.begin(), a.end());
        d = big.data();
    } else {
        std::memcpy(small, a.data(), sizeof(int64_t) * n);
    }
    std::sort(d, d + n);
    int64_t *end = std::unique(d, d + n);
    uint32_t m = (uint32_t)(end - d);
    // `same` holds only when no index repeated and the key was already ascending, which lets the
    // caller reuse its hash and tuple.
    same = m == n && std::equal(d, end, a.begin());
    return IndexKey(d, m);
}

/// One int object per index value for the tuples of one result (the same index appears in many
/// keys). Small dense indices share a table; anything else is made per use.
class IntPool {
  public:
    // Returns a new reference that the caller owns. Values in [0, 2^22) are made once and shared
    // from the table; others are made on each call.
    PyObject *get(int64_t x) {
        constexpr int64_t kShared = int64_t(1) << 22;
        if (x < 0 || x >= kShared) return rt::check(PyLong_FromLongLong(x)).release().ptr();
        // The table grows to at least twice its size: from empty, x = 10 gives 11 entries, and
        // then x = 12 gives max(13, 22) = 22.
        if ((size_t)x >= ints_.size()) ints_.resize(std::max((size_t)x + 1, ints_.size() * 2));
        nb::object &o = ints_[(size_t)x];
        if (!o) o = rt::check(PyLong_FromLongLong(x));
        return nb::object(o).release().ptr();
    }

  private:
    std::vector<nb::object> ints_;
};

} // namespace

// Only exact floats and ints are native; bool and int subclasses, and ints beyond long long,
// return false so that the caller takes another path.
bool native_number(nb::handle obj, Num &out) {
    PyObject *p = obj.ptr();
    if (PyFloat_CheckExact(p)) {
        out = Num::real(PyFloat_AS_DOUBLE(p));
        return true;
    }
    if (PyLong_CheckExact(p)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
        if (overflow) return false;
        // -1 is a valid value, so only a set error means the conversion failed.
        if (v == -1 && PyErr_Occurred()) rt::throw_error();
        out = Num::integer(v);
        return true;
    }
    return false;
}

// False for anything without a native form: not an exact dict, a key that is not an exact tuple, a
// non-int or oversized index, a value native_number rejects. `out` may then hold a partial list.
bool read_terms(nb::handle dict, TermList &out) {
    PyObject *d = dict.ptr();
    if (!PyDict_CheckExact(d)) return false;
    out.clear();
    out.reserve((size_t)PyDict_GET_SIZE(d));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) {
        if (!PyTuple_CheckExact(k)) return false;
        Term t;
        Py_ssize_t n = PyTuple_GET_SIZE(k);
        t.key.reserve((uint32_t)n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *e = PyTuple_GET_ITEM(k, i);
            if (!PyLong_CheckExact(e)) return false;
            int overflow = 0;
            long long x = PyLong_AsLongLongAndOverflow(e, &overflow);
            if (overflow) return false;
            t.key.push_back(x);
        }
        if (!native_number(v, t.value)) return false;
        // The hash is computed once here and reused by every operation that enters this key.
        t.hash = t.key.hash();
        // The original tuple is kept so that to_dict can reuse it for an unchanged key instead of
        // building a new one.
        t.key_object = nb::borrow(k);
        out.push_back(std::move(t));
    }
    return true;
}

void Accumulator::enter(IndexKey &&key, uint64_t hash, Num term, const nb::object &key_object) {
    // A repeated key adds its term to the held value as held + term; a new key keeps its term and
    // the first key object seen.
    if (Slot *cur = map_.find(key, hash)) cur->value = num::add<py::PyPolicy>(cur->value, term);
    else map_.insert_new(std::move(key), hash, Slot{std::move(term), key_object});
}

void Accumulator::enter_left_of_held(IndexKey &&key, uint64_t hash, const Num &value,
                                     const nb::object &key_object) {
    // Here the new value goes on the left (value + held), and a key met for the first time gets
    // value + 0.0, so both orders of operands are the ones reduce needs.
    if (Slot *cur = map_.find(key, hash)) cur->value = num::add<py::PyPolicy>(value, cur->value);
    else map_.insert_new(std::move(key), hash, Slot{num::add<py::PyPolicy>(value, Num::real(0.0)), key_object});
}

TermList Accumulator::release() {
    auto entries = map_.release();
    TermList out;
    out.reserve(entries.size());
    for (auto &e : entries)
        out.push_back(Term{std::move(e.key), e.hash, std::move(e.value.value), std::move(e.value.key_object)});
    return out;
}

nb::object Accumulator::to_dict() {
    const size_t n = map_.size();
    map_.drop_index(); // read in order from here on: its table need not outlive the build
    nb::object d = rt::check(_PyDict_NewPresized((Py_ssize_t)n));
    IntPool ints;
    nb::object last_float;
    double last_bits = 0.0;
    SignalCheck signals;
    for (size_t i = 0; i < n; ++i) {
        auto &e = map_.entry(i);
        nb::object key = std::move(e.value.key_object);
        // Product and reduced keys carry no tuple; one is built from pooled ints and handed to the
        // tuple, which takes ownership.
        if (!key) {
            key = rt::check(PyTuple_New((Py_ssize_t)e.key.size()));
            for (uint32_t j = 0; j < e.key.size(); ++j) PyTuple_SET_ITEM(key.ptr(), j, ints.get(e.key[j]));
            // A tuple of ints is in no cycle: untracked now, as a collection would leave it.
            PyObject_GC_UnTrack(key.ptr());
        }
        nb::object value;
        const Num &v = e.value.value;
        if (v.is_float()) {
            double x = v.as_float();
            // Bit patterns are compared, so a run of equal floats shares one object, 0.0 and -0.0
            // stay distinct, and a NaN reuses the object made for an identical NaN.
            if (!last_float || std::memcmp(&x, &last_bits, sizeof x) != 0) {
                last_float = rt::check(PyFloat_FromDouble(x));
                last_bits = x;
            }
            value = last_float;
        } else {
            value = py::to_object(v);
        }
        // Insertion order of the entries becomes the dict's order.
        rt::check_int(PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()));
        signals.tick();
    }
    // Empties the map once its entries have been moved into the dict.
    map_.release();
    return d;
}

// Enters the terms of (sum of v_i·x_i + c) squared except the constant's square: each pair i < j
// gives 2·v_i·v_j on the concatenated key, and each term gives v_i² + 2c·v_i on its own key.
Accumulator square(const TermList &terms, double constant) {
    using P = py::PyPolicy;
    const size_t n = terms.size();
    Accumulator out;
    // n singles plus n(n-1)/2 pairs: n = 4 reserves 4 + 6 = 10. `n - (n > 0)` keeps n = 0 from
    // wrapping.
    out.reserve(n + n * (n - (n > 0)) / 2);
    const Num two = Num::integer(2), two_constant = Num::real(2.0 * constant);
    const nb::object none;
    SignalCheck signals;
    for (size_t i = 0; i < n; ++i) {
        const Term &ti = terms[i];
        const Num twice = num::mul<P>(two, ti.value);
        for (size_t j = i + 1; j < n; ++j) {
            const Term &tj = terms[j];
            IndexKey key = concat(ti.key, tj.key);
            uint64_t h = key.hash();
            out.enter(std::move(key), h, num::mul<P>(twice, tj.value), none);
            signals.tick();
        }
        Num own = num::add<P>(num::square<P>(ti.value), num::mul<P>(two_constant, ti.value));
        out.enter(IndexKey(ti.key), ti.hash, std::move(own), ti.key_object);
    }
    return out;
}

// The terms of (A + ka)(B + kb) without ka·kb: ka times each term of B, each term of A times kb,
// then every product of terms. A zero constant skips its pass entirely.
Accumulator multiply(const TermList &a, const Num &ka, const TermList &b, const Num &kb) {
    using P = py::PyPolicy;
    Accumulator out;
    out.reserve(a.size() + b.size() + a.size() * b.size());
    const nb::object none;
    SignalCheck signals;
    if (num::ne_zero<P>(ka))
        for (const Term &t : b) out.enter(IndexKey(t.key), t.hash, num::mul<P>(ka, t.value), t.key_object);
    if (num::ne_zero<P>(kb))
        for (const Term &s : a) out.enter(IndexKey(s.key), s.hash, num::mul<P>(s.value, kb), s.key_object);
    for (const Term &s : a) {
        for (const Term &t : b) {
            IndexKey key = concat(s.key, t.key);
            uint64_t h = key.hash();
            out.enter(std::move(key), h, num::mul<P>(s.value, t.value), none);
            signals.tick();
        }
    }
    return out;
}

// Terms of `a` are entered before those of `b`, so a shared key holds a's value plus b's.
Accumulator add(const TermList &a, const TermList &b) {
    Accumulator out;
    out.reserve(a.size() + b.size());
    for (const Term &s : a) out.enter(s);
    for (const Term &t : b) out.enter(t);
    return out;
}

// Keys differing only in order and repeated indices merge: (2, 1, 2) and (1, 2) both enter under
// (1, 2). The hash and tuple are reused only when the key came out unchanged.
Accumulator reduce(const TermList &terms) {
    Accumulator out;
    out.reserve(terms.size());
    const nb::object none;
    SignalCheck signals;
    for (const Term &t : terms) {
        bool same = false;
        IndexKey key = reduced(t.key, same);
        uint64_t h = same ? t.hash : key.hash();
        out.enter_left_of_held(std::move(key), h, t.value, same ? t.key_object : none);
        signals.tick();
    }
    return out;
}

// Generic path: result[key] becomes held + term when the key is present, else term.
void enter_object(nb::handle result, nb::handle key, nb::object term) {
    PyObject *cur = PyDict_GetItemWithError(result.ptr(), key.ptr());
    if (cur) {
        // Owned before the addition, since PyNumber_Add may run code that removes the entry and
        // frees the borrowed value.
        nb::object held = nb::borrow(cur);
        term = rt::check(PyNumber_Add(held.ptr(), term.ptr()));
    } else if (PyErr_Occurred()) {
        rt::throw_error();
    }
    rt::check_int(PyDict_SetItem(result.ptr(), key.ptr(), term.ptr()));
}

// Accepts any two sequences and joins them as one tuple.
nb::object concat_key_object(nb::handle a, nb::handle b) {
    nb::object ta = rt::check(PySequence_Tuple(a.ptr()));
    nb::object tb = rt::check(PySequence_Tuple(b.ptr()));
    return rt::check(PySequence_Concat(ta.ptr(), tb.ptr()));
}

// Truth of x != 0: a NaN counts as non-zero, and a type that defines != decides for itself.
bool ne_zero_object(nb::handle x) {
    nb::object zero = nb::int_(0);
    return rt::truthy(rt::check(PyObject_RichCompare(x.ptr(), zero.ptr(), Py_NE)));
}

std::vector<std::pair<nb::object, nb::object>> items_of(nb::handle mapping) {
    std::vector<std::pair<nb::object, nb::object>> out;
    py::for_each_item(mapping, [&](const nb::object &k, const nb::object &v) { out.emplace_back(k, v); });
    return out;
}

// Reads `_force_generic` from the call's module globals; an absent name means false.
bool force_generic(const rt::Call &c) {
    PyObject *flag = PyDict_GetItemWithError(c.globals().ptr(), CX_NAME("_force_generic"));
    if (!flag) {
        if (PyErr_Occurred()) rt::throw_error();
        return false;
    }
    return rt::truthy(flag);
}

} // namespace calyxa_core::binary_poly
