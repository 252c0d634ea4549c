// The polynomial algebra on Python records: the PyPolicy, the dict adapter and the conversions.
#include <calyxa_core/poly_python.hpp>
#include <calyxa_rt/hits.hpp>
#include <calyxa_rt/names.hpp>
#include <calyxa_rt/state.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace names = calyxa_rt::names;

namespace calyxa_core::py {
namespace rt = calyxa_rt;

namespace {

enum Slot : size_t { kCoeff = 0, kConstant = 1, kOrder = 2 };

PyObject *g_record_type = nullptr;
// The record's `mul` as the module defined it (recorded at load, rt::remember):
// `power` multiplies natively only while the class still has it, else through the method.
PyObject *g_record_mul = nullptr;
constexpr const char *kMulKey = "calyxa_core.poly.mul";

void keep_mul(bool at_load) {
    PyObject *m = at_load ? nullptr : rt::remembered(kMulKey);
    if (!m) {
        m = rt::compat::type_lookup((PyTypeObject *)g_record_type, CX_NAME("mul"));
        if (!m) m = Py_None;
        if (at_load) rt::remember(kMulKey, m);
    }
    g_record_mul = Py_NewRef(m);
}

inline nb::object steal_checked(PyObject *p) { return rt::check(p); }

PyObject *float_zero() {
    static PyObject *z = PyFloat_FromDouble(0.0);
    return z;
}

// ---- numbers as Python objects -----------------------------------------------------------------

nb::object py_add(nb::handle a, nb::handle b) {
    if (PyFloat_CheckExact(a.ptr()) && PyFloat_CheckExact(b.ptr()))
        return steal_checked(PyFloat_FromDouble(PyFloat_AS_DOUBLE(a.ptr()) + PyFloat_AS_DOUBLE(b.ptr())));
    return steal_checked(PyNumber_Add(a.ptr(), b.ptr()));
}
nb::object py_mul(nb::handle a, nb::handle b) {
    if (PyFloat_CheckExact(a.ptr()) && PyFloat_CheckExact(b.ptr()))
        return steal_checked(PyFloat_FromDouble(PyFloat_AS_DOUBLE(a.ptr()) * PyFloat_AS_DOUBLE(b.ptr())));
    return steal_checked(PyNumber_Multiply(a.ptr(), b.ptr()));
}
bool py_ne_zero(nb::handle a) {
    if (PyFloat_CheckExact(a.ptr())) return PyFloat_AS_DOUBLE(a.ptr()) != 0.0;
    if (PyLong_CheckExact(a.ptr())) return rt::truthy(a);
    nb::object r = steal_checked(PyObject_RichCompare(a.ptr(), float_zero(), Py_NE));
    return rt::truthy(r);
}
bool py_gt(nb::handle a, nb::handle b) {
    nb::object r = steal_checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_GT));
    return rt::truthy(r);
}

// ---- the dict adapter ------------------------------------------------------------------------------

/// A record seen by the adapter: slots are read natively when its type is exactly the record type.
struct PyRec {
    nb::handle obj;
    bool native;
};

/// Sorted concatenation of two exact tuples of exact ints, keeping the entry objects (as
/// tuple(sorted(a + b)) does). Null when an entry is not an int64 int: the caller falls back.
PyObject *product_key_fast(PyObject *a, PyObject *b) {
    Py_ssize_t na = PyTuple_GET_SIZE(a), nb_ = PyTuple_GET_SIZE(b), n = na + nb_;
    struct Item {
        long long v;
        PyObject *o;
    };
    Item small[16];
    std::vector<Item> big;
    Item *items = small;
    if (n > 16) {
        big.resize((size_t)n);
        items = big.data();
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *o = i < na ? PyTuple_GET_ITEM(a, i) : PyTuple_GET_ITEM(b, i - na);
        if (!PyLong_CheckExact(o)) return nullptr;
        int overflow = 0;
        long long v = rt::compat::long_as_long_long(o, &overflow);
        if (overflow) return nullptr;
        items[i] = {v, o};
    }
    if (n <= 16) {
        for (Py_ssize_t i = 1; i < n; ++i) // stable insertion sort
            for (Py_ssize_t j = i; j > 0 && items[j].v < items[j - 1].v; --j) std::swap(items[j], items[j - 1]);
    } else {
        std::stable_sort(items, items + n, [](const Item &x, const Item &y) { return x.v < y.v; });
    }
    PyObject *t = PyTuple_New(n);
    if (!t) rt::throw_error();
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(t, i, Py_NewRef(items[i].o));
    return t;
}

struct PyRing {
    using Val = nb::object;
    using Key = nb::object;
    using MapRef = nb::object;
    using Map = nb::object;
    using Rec = PyRec;
    struct Snapshot {
        std::vector<std::pair<nb::object, nb::object>> items;
        size_t size() const { return items.size(); }
    };

    PyObject *type; ///< the record type (exact-type instances use slot access)
    nb::handle cls; ///< what builds the intermediate record of power

    PyRec rec(nb::handle o) const { return PyRec{o, (PyObject *)Py_TYPE(o.ptr()) == type}; }

    nb::object get(const PyRec &r, size_t slot, PyObject *name) const {
        if (r.native) {
            if (PyObject *v = rt::record_get(r.obj, slot)) return nb::borrow(v);
        }
        return rt::getattr(r.obj, name);
    }
    void put_field(const PyRec &r, size_t slot, PyObject *name, nb::handle v) const {
        if (r.native) rt::record_set(r.obj, slot, v);
        else rt::setattr(r.obj, name, v);
    }

    MapRef coeff(const PyRec &r) const { return get(r, kCoeff, CX_NAME("coeff")); }
    Val constant(const PyRec &r) const { return get(r, kConstant, CX_NAME("constant")); }
    Val order(const PyRec &r) const { return get(r, kOrder, CX_NAME("order")); }
    void set_coeff(const PyRec &r, Map &&m) const { put_field(r, kCoeff, CX_NAME("coeff"), m); }
    void set_coeff_from(const PyRec &r, const PyRec &t) const { put_field(r, kCoeff, CX_NAME("coeff"), coeff(t)); }
    void set_constant(const PyRec &r, Val v) const { put_field(r, kConstant, CX_NAME("constant"), v); }
    void set_order(const PyRec &r, Val v) const { put_field(r, kOrder, CX_NAME("order"), v); }
    Map new_map() const { return steal_checked(PyDict_New()); }
    // The reservation hooks: hints read without running any code, and a dict cannot be presized
    // through the public API, so nothing is done.
    size_t size_hint(const MapRef &m) const {
        return PyDict_CheckExact(m.ptr()) ? (size_t)PyDict_GET_SIZE(m.ptr()) : 0;
    }
    void expect_more(const MapRef &, size_t) const {}
    void reserve_product(const Map &, const PyRec &, const PyRec &) const {}

    size_t size(const MapRef &m) const {
        if (PyDict_CheckExact(m.ptr())) return (size_t)PyDict_GET_SIZE(m.ptr());
        Py_ssize_t n = PyObject_Size(m.ptr());
        if (n < 0) rt::throw_error();
        return (size_t)n;
    }

    template <class F>
    void for_each(const MapRef &m, F &&f) const {
        for_each_item(m, std::forward<F>(f));
    }
    Snapshot snapshot(const MapRef &m) const {
        Snapshot s;
        for_each(m, [&](const nb::object &k, const nb::object &v) { s.items.emplace_back(k, v); });
        return s;
    }
    const nb::object &key_at(const Snapshot &s, size_t i) const { return s.items[i].first; }
    const nb::object &val_at(const Snapshot &s, size_t i) const { return s.items[i].second; }

    /// m[key] = v on a dict of ours.
    void put(Map &m, const Key &k, Val v) const { rt::check_int(PyDict_SetItem(m.ptr(), k.ptr(), v.ptr())); }
    /// m[key] = m[key] + v when present, else m[key] = v, on a dict of ours.
    void add_to(Map &m, const Key &k, Val v) const {
        PyObject *cur = PyDict_GetItemWithError(m.ptr(), k.ptr());
        if (cur) {
            nb::object c = nb::borrow(cur);
            v = py_add(c, v);
        } else if (PyErr_Occurred()) {
            rt::throw_error();
        }
        rt::check_int(PyDict_SetItem(m.ptr(), k.ptr(), v.ptr()));
    }
    /// The same on the receiver's own mapping, which may be any mapping.
    void add_to_ref(const MapRef &m, const Key &k, const Val &v) const {
        if (PyDict_CheckExact(m.ptr())) {
            Map mm = m;
            add_to(mm, k, v);
            return;
        }
        int has = PySequence_Contains(m.ptr(), k.ptr());
        if (has < 0) rt::throw_error();
        if (has) {
            nb::object cur = steal_checked(PyObject_GetItem(m.ptr(), k.ptr()));
            nb::object s = py_add(cur, v);
            rt::check_int(PyObject_SetItem(m.ptr(), k.ptr(), s.ptr()));
        } else {
            rt::check_int(PyObject_SetItem(m.ptr(), k.ptr(), v.ptr()));
        }
    }
    /// m[key] = v + m.get(key, 0.0) on a dict of ours.
    void add_to_or_zero(Map &m, const Key &k, Val v) const {
        PyObject *cur = PyDict_GetItemWithError(m.ptr(), k.ptr());
        if (!cur && PyErr_Occurred()) rt::throw_error();
        nb::object c = cur ? nb::borrow(cur) : nb::borrow(float_zero());
        nb::object s = py_add(v, c);
        rt::check_int(PyDict_SetItem(m.ptr(), k.ptr(), s.ptr()));
    }

    Key product_key(const Key &a, const Key &b) const {
        if (PyTuple_CheckExact(a.ptr()) && PyTuple_CheckExact(b.ptr())) {
            if (PyObject *t = product_key_fast(a.ptr(), b.ptr())) return nb::steal(t);
            if (PyErr_Occurred()) rt::throw_error();
        }
        nb::object cat = steal_checked(PyNumber_Add(a.ptr(), b.ptr()));
        nb::object lst = steal_checked(PySequence_List(cat.ptr()));
        rt::check_int(PyList_Sort(lst.ptr()));
        return steal_checked(PyList_AsTuple(lst.ptr()));
    }
    Key square_key(const Key &a) const { return steal_checked(PyNumber_Add(a.ptr(), a.ptr())); }

    Val add(const Val &a, const Val &b) const { return py_add(a, b); }
    Val mul(const Val &a, const Val &b) const { return py_mul(a, b); }
    Val square(const Val &a) const {
        nb::object two = nb::int_(2);
        return steal_checked(PyNumber_Power(a.ptr(), two.ptr(), Py_None));
    }
    bool ne_zero(const Val &a) const { return py_ne_zero(a); }
    bool gt(const Val &a, const Val &b) const { return py_gt(a, b); }
    Val pow_float(const Val &a, double e) const {
        nb::object ex = steal_checked(PyFloat_FromDouble(e));
        return steal_checked(PyNumber_Power(a.ptr(), ex.ptr(), Py_None));
    }
    Val integer(int64_t i) const { return steal_checked(PyLong_FromLongLong(i)); }

    nb::object new_record(Map &&m, Val constant, Val order) const {
        if (cls.ptr() == type) return rt::record_new(cls, {m, constant, order});
        return rt::call_kw(cls, {}, {{CX_NAME("coeff"), m}, {CX_NAME("constant"), constant}, {CX_NAME("order"), order}});
    }
    PyRec rec_of(const nb::object &o) const { return rec(o); }
    void mul_record(const PyRec &t, const PyRec &self) const {
        if (t.native &&
            rt::compat::type_lookup((PyTypeObject *)type, CX_NAME("mul")) == g_record_mul) {
            PyRing r = *this;
            PyRec tt = t, ss = self;
            algo::mul(r, tt, ss);
        } else {
            rt::call_method(t.obj, CX_NAME("mul"), {self.obj});
        }
    }
    void poll() const { PyPolicy::poll(); }
    int64_t loop_count(double e) const {
        nb::object i = steal_checked(PyLong_FromDouble(e)); // raises for infinity, as int() does
        int overflow = 0;
        long long v = rt::compat::long_as_long_long(i.ptr(), &overflow);
        if (overflow) return std::numeric_limits<int64_t>::max();
        return v - 2;
    }
};

PyRing ring_for(nb::handle cls) { return PyRing{record_type().ptr(), cls}; }

} // namespace

// ---- PyPolicy ----------------------------------------------------------------------------------------

PyNum from_object(nb::handle o) {
    PyObject *p = o.ptr();
    if (PyFloat_CheckExact(p)) return PyNum::real(PyFloat_AS_DOUBLE(p));
    if (PyLong_CheckExact(p)) {
        int overflow = 0;
        long long v = rt::compat::long_as_long_long(p, &overflow);
        if (!overflow) {
            if (v == -1 && PyErr_Occurred()) rt::throw_error();
            return PyNum::integer(v);
        }
    }
    return PyNum::object(nb::borrow(o));
}

nb::object to_object(const PyNum &n) {
    if (n.is_int()) return steal_checked(PyLong_FromLongLong(n.as_int()));
    if (n.is_float()) return steal_checked(PyFloat_FromDouble(n.as_float()));
    return n.as_object();
}

PyNum PyPolicy::add(const PyNum &a, const PyNum &b) {
    nb::object x = to_object(a), y = to_object(b);
    return from_object(steal_checked(PyNumber_Add(x.ptr(), y.ptr())));
}
PyNum PyPolicy::mul(const PyNum &a, const PyNum &b) {
    nb::object x = to_object(a), y = to_object(b);
    return from_object(steal_checked(PyNumber_Multiply(x.ptr(), y.ptr())));
}
PyNum PyPolicy::pow(const PyNum &a, const PyNum &b) {
    nb::object x = to_object(a), y = to_object(b);
    return from_object(steal_checked(PyNumber_Power(x.ptr(), y.ptr(), Py_None)));
}
bool PyPolicy::ne_zero(const PyNum &a) { return py_ne_zero(to_object(a)); }
bool PyPolicy::eq_zero(const PyNum &a) {
    nb::object x = to_object(a), zero = nb::int_(0);
    nb::object r = steal_checked(PyObject_RichCompare(x.ptr(), zero.ptr(), Py_EQ));
    return rt::truthy(r);
}
bool PyPolicy::gt(const PyNum &a, const PyNum &b) { return py_gt(to_object(a), to_object(b)); }
void PyPolicy::poll() {
    // Called between large steps (a whole multiplication, many thousand products): every time.
    if (PyErr_CheckSignals() < 0) rt::throw_error();
}
void PyPolicy::float_to_int_error(double e) {
    PyObject *r = PyLong_FromDouble(e);
    Py_XDECREF(r);
    rt::throw_error();
}

// ---- the record type -----------------------------------------------------------------------------

void set_record_type(nb::handle type) {
    Py_XINCREF(type.ptr());
    g_record_type = type.ptr();
    keep_mul(true);
}

nb::handle record_type() {
    if (!g_record_type) {
        nb::object mod = rt::import(names::kOrvastModule);
        nb::object t = rt::getattr(mod, CX_NAME(names::kSubstitutedExpression));
        if (!rt::is_record_type(t)) rt::raise(PyExc_TypeError, "SubstitutedExpression is not a record type");
        g_record_type = t.release().ptr();
        keep_mul(false);
    }
    return g_record_type;
}

// ---- conversions -----------------------------------------------------------------------------------

bool exact_indices(PyObject *tuple, IndexKey &key) {
    Py_ssize_t n = PyTuple_GET_SIZE(tuple);
    key.reserve((uint32_t)n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *e = PyTuple_GET_ITEM(tuple, i);
        if (!PyLong_CheckExact(e)) return false;
        int overflow = 0;
        long long x = rt::compat::long_as_long_long(e, &overflow);
        if (overflow) return false;
        key.push_back(x);
    }
    return true;
}

bool poly_from_record(nb::handle record, PyPoly &out) {
    PyRing r = ring_for(record_type());
    PyRec rec = r.rec(record);
    nb::object coeff = r.coeff(rec);
    if (!PyDict_CheckExact(coeff.ptr())) return false;
    PyPoly p;
    p.coeff.reserve((size_t)PyDict_GET_SIZE(coeff.ptr()));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(coeff.ptr(), &pos, &k, &v)) {
        IndexKey key;
        if (!PyTuple_CheckExact(k) || !exact_indices(k, key)) return false;
        p.coeff.set(std::move(key), from_object(v));
    }
    p.constant = from_object(r.constant(rec));
    p.order = from_object(r.order(rec));
    out = std::move(p);
    return true;
}

namespace {

/// The interpreter's hash of a tuple of ints, computed from the indices themselves (tupleobject.c
/// since 3.8: xxHash's round over the items' hashes; an int in [0, 2^61 - 1) is its own hash, as
/// an int hashes to its value modulo the prime 2^61 - 1),
/// so a result dict is filled without hashing each new tuple again. Null when an index falls
/// outside what it covers, or when the interpreter hashes otherwise (checked once, below).
struct TupleHash {
    static constexpr uint64_t kPrime1 = 11400714785074694791ULL, kPrime2 = 14029467366897019727ULL,
                              kPrime5 = 2870177450012600261ULL;
    static constexpr int64_t kModulus = (int64_t(1) << 61) - 1;
    static bool of(const IndexKey &k, Py_hash_t &out) { return of(k.data(), k.size(), out); }
    static bool of(const int64_t *p, uint32_t n, Py_hash_t &out) {
        uint64_t acc = kPrime5;
        for (uint32_t i = 0; i < n; ++i) {
            const int64_t x = p[i];
            if (x < 0 || x >= kModulus) return false;
            acc += (uint64_t)x * kPrime2;
            acc = (acc << 31) | (acc >> 33);
            acc *= kPrime1;
        }
        acc += (uint64_t)n ^ (kPrime5 ^ 3527539UL);
        if (acc == (uint64_t)-1) acc = 1546275796;
        out = (Py_hash_t)acc;
        return true;
    }
    /// Does the interpreter agree, on tuples of every length a key has and of large indices?
    static bool agrees() {
        static int known = -1;
        if (known >= 0) return known;
        known = 1;
        const IndexKey samples[] = {IndexKey(), IndexKey{0}, IndexKey{1, 2}, IndexKey{7, 0, 123456789},
                                    IndexKey{kModulus - 1, 5, 3, 2, 1}};
        for (const IndexKey &k : samples) {
            nb::object t = steal_checked(PyTuple_New((Py_ssize_t)k.size()));
            for (uint32_t j = 0; j < k.size(); ++j) PyTuple_SET_ITEM(t.ptr(), j, PyLong_FromLongLong(k[j]));
            for (uint32_t j = 0; j < k.size(); ++j)
                if (!PyTuple_GET_ITEM(t.ptr(), j)) rt::throw_error();
            Py_hash_t mine = 0, theirs = PyObject_Hash(t.ptr());
            if (theirs == -1) rt::throw_error();
            if (!of(k, mine) || mine != theirs) known = 0;
        }
        return known;
    }
};

} // namespace

bool tuple_hash(const IndexKey &key, Py_hash_t &out) { return TupleHash::agrees() && TupleHash::of(key, out); }
bool tuple_hash(const int64_t *key, uint32_t n, Py_hash_t &out) {
    return TupleHash::agrees() && TupleHash::of(key, n, out);
}

nb::object poly_to_record(PyPoly &&p, nb::handle cls) {
    // The dict dominates the memory of a large result, so it is built lean: sized once (as far
    // as the interpreter presizes), one int object per index value (as a registry hands them
    // out: the same variable appears in many keys), and a float made once for a run of equal
    // coefficients (bit for bit, so -0.0 and NaN payloads stay distinct). Ints and floats are
    // immutable: sharing them changes no value, type or order. The native entries are given up
    // as they are copied, so the peak holds the dict and what is left of them, not both whole;
    // each tuple's hash comes from its indices, not from hashing the new tuple.
    const size_t n = p.coeff.size();
    nb::object d = steal_checked(rt::compat::dict_new_presized((Py_ssize_t)n));
    std::vector<nb::object> ints;
    nb::object last_float;
    double last_bits = 0.0;
    auto index_object = [&](int64_t x) -> PyObject * {
        // Variable indices are small and dense; anything else is made per use, and so is every
        // index of a small result (which would pay for a table as large as the registry).
        constexpr int64_t kShared = int64_t(1) << 22;
        if (n < 4096 || x < 0 || x >= kShared) return steal_checked(PyLong_FromLongLong(x)).release().ptr();
        if ((size_t)x >= ints.size()) ints.resize(std::max((size_t)x + 1, ints.size() * 2));
        nb::object &o = ints[(size_t)x];
        if (!o) o = steal_checked(PyLong_FromLongLong(x));
        return nb::object(o).release().ptr();
    };
    // Tuples of ints, numbers, and dict insertions of such keys: no Python code runs here.
    rt::CollectorPause pause;
    // A large dict misses the cache on nearly every insertion: each key's hash is worked out
    // a few entries ahead, when the start of its probe is fetched, and the entry found there
    // is fetched a few entries later (the native hash is not needed once the index is gone).
    const bool fetch_ahead = n >= (size_t(1) << 15);
    constexpr uint64_t kNoHash = ~uint64_t(0);
    p.coeff.consume([&](auto &e) {
        nb::object t = steal_checked(PyTuple_New((Py_ssize_t)e.key.size()));
        for (uint32_t j = 0; j < e.key.size(); ++j) PyTuple_SET_ITEM(t.ptr(), j, index_object(e.key[j]));
        // A tuple of ints is in no cycle: untracked now (as a collection would find it), it keeps
        // the dict untracked too, so no collection walks a large result.
        PyObject_GC_UnTrack(t.ptr());
        nb::object v;
        if (e.value.is_float()) {
            double x = e.value.as_float();
            if (!last_float || std::memcmp(&x, &last_bits, sizeof x) != 0) {
                last_float = steal_checked(PyFloat_FromDouble(x));
                last_bits = x;
            }
            v = last_float;
        } else {
            v = to_object(e.value);
        }
        if (e.hash != kNoHash)
            rt::check_int(rt::compat::dict_set_known_hash(d.ptr(), t.ptr(), v.ptr(), (Py_hash_t)e.hash));
        else
            rt::check_int(PyDict_SetItem(d.ptr(), t.ptr(), v.ptr()));
    }, [&](auto &e, int stage) {
        if (stage == 0) {
            Py_hash_t hash;
            e.hash = tuple_hash(e.key, hash) ? (uint64_t)hash : kNoHash;
            if (fetch_ahead && e.hash != kNoHash) rt::compat::dict_prefetch_slot(d.ptr(), hash);
        } else if (fetch_ahead && e.hash != kNoHash) {
            rt::compat::dict_prefetch_entry(d.ptr(), (Py_hash_t)e.hash);
        }
    });
    nb::object c = to_object(p.constant), o = to_object(p.order);
    p = PyPoly();
    PyRing r = ring_for(cls);
    return r.new_record(std::move(d), c, o);
}

// ---- Python-facing operations -----------------------------------------------------------------------

void record_add(nb::handle self, nb::handle other) {
    PyRing r = ring_for(nb::handle());
    PyRec s = r.rec(self), o = r.rec(other);
    if (s.native) CX_HIT(PolyRecord);
    algo::add(r, s, o);
}

void record_mul(nb::handle self, nb::handle other) {
    PyRing r = ring_for(nb::handle());
    PyRec s = r.rec(self), o = r.rec(other);
    if (s.native) CX_HIT(PolyRecord);
    algo::mul(r, s, o);
}

void record_power(nb::handle self, nb::handle exponent, nb::handle cls) {
    double e = PyFloat_AsDouble(exponent.ptr());
    if (e == -1.0 && PyErr_Occurred()) rt::throw_error();
    PyRing r = ring_for(cls);
    PyRec s = r.rec(self);
    if (s.native) CX_HIT(PolyRecord);
    algo::power(r, s, e);
}

bool record_is_constant(nb::handle self) {
    PyRing r = ring_for(nb::handle());
    PyRec s = r.rec(self);
    nb::object order = r.order(s);
    nb::object zero = nb::int_(0);
    nb::object eq = steal_checked(PyObject_RichCompare(order.ptr(), zero.ptr(), Py_EQ));
    if (!rt::truthy(eq)) return false;
    return r.size(r.coeff(s)) == 0;
}

} // namespace calyxa_core::py
