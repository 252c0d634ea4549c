// Native values of polynomials on samples (see calyxa_decode/values.hpp).
#include <calyxa_decode/values.hpp>
#include <calyxa_core/numbers.hpp>
#include <calyxa_core/poly_python.hpp>
#include <calyxa_rt/hits.hpp>

#include <cstring>

namespace rt = calyxa_rt;

namespace calyxa_decode {
namespace {

// ------------------------------------------------------------------------------------------------
// numpy scalars
//
// Sampler reads arrive as numpy scalars (int8 from annealers, int64 from exact solvers). Their
// types are found once; the integer value of a scalar is read from the object itself where its
// layout was confirmed on known values at start-up (numpy's scalar objects hold the C value right
// after the object header), else through the scalar's `__index__`.

enum class NpKind { I8, I16, I32, I64, U8, U16, U32, U64 };

// One numpy integer scalar type, together with whether its value may be read straight from the
// object's memory.
struct NpInt {
    PyTypeObject *type = nullptr;
    NpKind kind;
    bool direct = false; ///< the value sits right after the object header
};

// Process-wide cache of numpy's scalar types, filled by init_numpy on the first read_value or
// make_float call that reaches numpy. `ready` stops a second fill.
struct Numpy {
    bool ready = false;
    PyTypeObject *float64 = nullptr, *bool_ = nullptr;
    PyObject *true_ = nullptr, *false_ = nullptr;
    // Entries follow NpKind's order, int8 through uint64, because init_numpy casts the loop index
    // to NpKind.
    NpInt ints[8];
    PyObject *float64_type = nullptr; ///< to build results
};

Numpy g_np;

// Reads sizeof(T) bytes starting just past the PyObject header. memcpy avoids an unaligned or
// type-punned load.
template <class T> T raw_at(PyObject *o) {
    T v;
    std::memcpy(&v, reinterpret_cast<const char *>(o) + sizeof(PyObject), sizeof(T));
    return v;
}

// Converts the raw payload to double. An int64 or uint64 beyond 2^53 is rounded to the nearest
// double.
double read_direct(PyObject *o, NpKind k) {
    switch (k) {
    case NpKind::I8: return (double)raw_at<int8_t>(o);
    case NpKind::I16: return (double)raw_at<int16_t>(o);
    case NpKind::I32: return (double)raw_at<int32_t>(o);
    case NpKind::I64: return (double)raw_at<int64_t>(o);
    case NpKind::U8: return (double)raw_at<uint8_t>(o);
    case NpKind::U16: return (double)raw_at<uint16_t>(o);
    case NpKind::U32: return (double)raw_at<uint32_t>(o);
    case NpKind::U64: return (double)raw_at<uint64_t>(o);
    }
    return 0.0;
}

/// Find numpy's scalar types (numpy is a dependency of the package, so it imports).
void init_numpy() {
    if (g_np.ready) return;
    nb::object np = rt::import("numpy");
    auto type_of = [&](const char *name) -> PyTypeObject * {
        nb::object t = rt::check(PyObject_GetAttrString(np.ptr(), name));
        if (!PyType_Check(t.ptr())) rt::raise(PyExc_TypeError, "numpy.%s is not a type", name);
        // The type is released from its holder and never decremented, so the raw pointers kept in
        // g_np stay valid.
        return (PyTypeObject *)t.release().ptr(); // kept for the life of the process
    };
    g_np.float64 = type_of("float64");
    g_np.float64_type = (PyObject *)g_np.float64;
    g_np.bool_ = type_of("bool_");
    // True_ and False_ are kept so that bool_ scalars can be recognised by identity in read_value.
    g_np.true_ = rt::check(PyObject_GetAttrString(np.ptr(), "True_")).release().ptr();
    g_np.false_ = rt::check(PyObject_GetAttrString(np.ptr(), "False_")).release().ptr();
    const char *names[8] = {"int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"};
    for (int i = 0; i < 8; ++i) {
        NpInt &e = g_np.ints[i];
        e.type = type_of(names[i]);
        e.kind = (NpKind)i;
        // Confirm the layout on two values before trusting it.
        bool ok = true;
        // 5 and 117 fit every probed type, including int8 (at most 127). Two distinct values make
        // an accidental byte match unlikely.
        for (long probe : {5L, 117L}) {
            nb::object v = rt::call(nb::handle((PyObject *)e.type), {nb::int_(probe)});
            // If the constructor returns another type, or the bytes past the header differ from
            // the probe, the type falls back to __index__ reads.
            if (Py_TYPE(v.ptr()) != e.type || read_direct(v.ptr(), e.kind) != (double)probe) ok = false;
        }
        e.direct = ok;
    }
    g_np.ready = true;
}

} // namespace

// Returns false for any type it does not take, which sends callers to the interpreter's generic
// arithmetic. The numpy flag in `out` marks values read from numpy scalars, so the result is
// rebuilt as numpy.float64.
bool read_value(PyObject *v, Value &out) {
    PyTypeObject *t = Py_TYPE(v);
    if (t == &PyFloat_Type) {
        out = {PyFloat_AS_DOUBLE(v), false};
        return true;
    }
    if (t == &PyLong_Type) {
        int overflow = 0;
        long long x = rt::compat::long_as_long_long(v, &overflow);
        if (overflow) return false; // the interpreter's correctly rounded big-int conversion
        // -1 with an error set is a failed conversion; -1 without one is the value itself.
        if (x == -1 && PyErr_Occurred()) rt::throw_error();
        out = {(double)x, false};
        return true;
    }
    if (t == &PyBool_Type) {
        out = {v == Py_True ? 1.0 : 0.0, false};
        return true;
    }
    // numpy's types are looked up only once a value is neither an exact float, int nor bool.
    init_numpy();
    // numpy.float64 subclasses Python float, so its double is read with the float macro.
    if (t == g_np.float64) {
        out = {PyFloat_AS_DOUBLE(v), true};
        return true;
    }
    if (t == g_np.bool_) {
        // A bool_ that is neither cached singleton is left to the generic path.
        if (v != g_np.true_ && v != g_np.false_) return false;
        out = {v == g_np.true_ ? 1.0 : 0.0, true};
        return true;
    }
    for (const NpInt &e : g_np.ints) {
        if (t != e.type) continue;
        if (e.direct) {
            out = {read_direct(v, e.kind), true};
            return true;
        }
        // Without a confirmed layout, the value goes through __index__ to a Python int.
        nb::object i = rt::check(PyNumber_Index(v));
        int overflow = 0;
        long long x = rt::compat::long_as_long_long(i.ptr(), &overflow);
        // Only a uint64 above the long long range overflows here, e.g. 2**63, which is then read
        // as unsigned.
        if (overflow) {
            unsigned long long u = PyLong_AsUnsignedLongLong(i.ptr());
            if (PyErr_Occurred()) rt::throw_error();
            out = {(double)u, true};
            return true;
        }
        out = {(double)x, true};
        return true;
    }
    return false;
}

// When `numpy` is set, the float is passed through numpy.float64, so a numpy input gives a numpy
// output; e.g. (5.0, true) gives float64(5.0).
nb::object make_float(double d, bool numpy) {
    nb::object f = rt::check(PyFloat_FromDouble(d));
    if (!numpy) return f;
    init_numpy();
    return rt::call(nb::handle(g_np.float64_type), {f});
}

namespace {


/// `coeff` and `constant` of a record of exactly the record type.
struct Fields {
    nb::object constant, coeff;
};

// Reads slot 0 as coeff and slot 1 as constant straight from the record. Returns false when either
// slot is empty or coeff is not an exact dict, and callers then decline the native path.
bool read_fields(nb::handle poly, Fields &f) {
    // Attribute reads of anything else (a subclass too) may run code: only exact records are
    // read natively.
    if ((PyObject *)Py_TYPE(poly.ptr()) != calyxa_core::py::record_type().ptr()) return false;
    PyObject *coeff = rt::record_get(poly, 0);
    PyObject *constant = rt::record_get(poly, 1);
    if (!coeff || !constant || !PyDict_CheckExact(coeff)) return false;
    f.constant = nb::borrow(constant);
    f.coeff = nb::borrow(coeff);
    CX_HIT(DecodeRecord);
    return true;
}

} // namespace

// Evaluates a record natively on a dict sample; an empty object means the caller must use
// poly_value_generic. For example, coeff {(0, 3): 2.0}, constant 1.0 and sample {0: numpy.int8(1),
// 3: 2} give 1 + 2*(1*2) = 5, returned as numpy.float64(5.0).
nb::object poly_value(nb::handle sample, nb::handle poly) {
    Fields f;
    if (!read_fields(poly, f)) return nb::object();
    PyObject *coeff = f.coeff.ptr();
    const Py_ssize_t size = PyDict_GET_SIZE(coeff);
    // With no terms, the constant object is returned as it is, whatever its type.
    if (size == 0) return f.constant;
    Value res;
    // From here every number is a double. A constant that exact_double declines sends the whole
    // polynomial to the generic path.
    if (!calyxa_core::exact_double(f.constant.ptr(), res.d)) return nb::object();
    FpWatch watch;
    Py_ssize_t pos = 0;
    PyObject *k, *c;
    while (PyDict_Next(coeff, &pos, &k, &c)) {
        // A sample lookup may run a stored key's `__eq__`, which may change `coeff`: the term's
        // key is held, and a change of size fails as the interpreter's iteration fails.
        nb::object key = nb::borrow(k);
        double cd;
        // A key that is not an exact tuple, or a coefficient exact_double declines, gives up the
        // native path for the whole polynomial.
        if (!PyTuple_CheckExact(k) || !calyxa_core::exact_double(c, cd)) return nb::object();
        double t = 1.0;
        Py_ssize_t n = PyTuple_GET_SIZE(k);
        for (Py_ssize_t j = 0; j < n; ++j) {
            PyObject *idx = PyTuple_GET_ITEM(k, j);
            // Only exact ints are accepted as indices; anything else declines the native path.
            if (!PyLong_CheckExact(idx)) return nb::object();
            PyObject *v = PyDict_GetItemWithError(sample.ptr(), idx);
            if (!v) {
                if (PyErr_Occurred()) rt::throw_error();
                // Multiplying by 0.0 rather than setting t to zero keeps IEEE results: an earlier
                // infinite factor gives NaN, as the generic path's float product does.
                t *= 0.0; // the int 0 of the lookup's default
                continue;
            }
            nb::object value = nb::borrow(v); // held while read: the first read finds numpy's types
            Value val;
            if (!read_value(v, val)) return nb::object();
            t *= val.d;
            // Any numpy factor marks the whole result as numpy; a missing variable does not.
            res.numpy |= val.numpy;
        }
        res.d += cd * t;
        // Checked after each term, so a term whose lookups changed coeff raises the same
        // RuntimeError as the interpreter's own iteration.
        if (PyDict_GET_SIZE(coeff) != size)
            rt::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
    FpWatch::settle(res.d);
    // FpWatch::defer decides, from the settled total and watch.raised(), whether to drop the
    // native result so the caller uses the generic path.
    if (FpWatch::defer(res, watch.raised())) return nb::object();
    return make_float(res.d, res.numpy);
}

/// The interpreter's loop, for values the native reader does not take.
nb::object poly_value_generic(nb::handle sample, nb::handle poly) {
    // The total starts from the constant object and each term starts from float 1.0, so an all-int
    // polynomial still yields a float once it has a term.
    nb::object res = rt::getattr(poly, CX_NAME("constant"));
    nb::object items = rt::call_method(rt::getattr(poly, CX_NAME("coeff")), CX_NAME("items"), {});
    nb::object it = rt::check(PyObject_GetIter(items.ptr()));
    nb::object zero = nb::int_(0);
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object pair = nb::steal(raw);
        std::vector<nb::object> kv = rt::unpack_exact(pair, 2);
        nb::object term = rt::check(PyFloat_FromDouble(1.0));
        nb::object kit = rt::check(PyObject_GetIter(kv[0].ptr()));
        while (PyObject *idx_raw = PyIter_Next(kit.ptr())) {
            nb::object idx = nb::steal(idx_raw);
            PyObject *v = PyDict_GetItemWithError(sample.ptr(), idx.ptr());
            if (!v && PyErr_Occurred()) rt::throw_error();
            // A variable absent from the sample counts as int 0.
            nb::object value = v ? nb::borrow(v) : zero;
            term = rt::check(PyNumber_InPlaceMultiply(term.ptr(), value.ptr()));
        }
        // PyIter_Next returns null on an error as well as at the end, so the error state is
        // checked after each loop.
        if (PyErr_Occurred()) rt::throw_error();
        nb::object product = rt::check(PyNumber_Multiply(kv[1].ptr(), term.ptr()));
        res = rt::check(PyNumber_InPlaceAdd(res.ptr(), product.ptr()));
    }
    if (PyErr_Occurred()) rt::throw_error();
    return res;
}

// Tries the native evaluation first and falls back to Python arithmetic when it declines.
nb::object value_of(nb::handle sample, nb::handle poly) {
    if (nb::object fast = poly_value(sample, poly); fast.is_valid()) return fast;
    return poly_value_generic(sample, poly);
}

// ------------------------------------------------------------------------------------------------
// FlatPolys

bool FlatPolys::add(nb::handle poly) {
    // Appends one polynomial in flattened form. Its coefficients go to coeff_ as terms
    // term_begin..term_end, and each term's variables go to key_pos_ as dense slots. key_begin_
    // gets each term's end offset there. index_pos_ maps an index int to its slot, and index_objs_
    // holds each slot's index object, shared across every polynomial added. Returns false when
    // read_fields or an exact-type check declines.
    Fields f;
    if (!read_fields(poly, f)) return false;
    Poly p;
    p.constant_obj = f.constant;
    // Equal begin and end mark a polynomial without terms; value() then reports it through
    // constant_obj.
    p.term_begin = p.term_end = (uint32_t)coeff_.size();
    PyObject *coeff = f.coeff.ptr();
    if (PyDict_GET_SIZE(coeff) != 0) {
        if (!calyxa_core::exact_double(f.constant.ptr(), p.constant)) return false;
        Py_ssize_t pos = 0;
        PyObject *key, *c;
        while (PyDict_Next(coeff, &pos, &key, &c)) {
            double cd;
            if (!PyTuple_CheckExact(key) || !calyxa_core::exact_double(c, cd)) return false;
            Py_ssize_t n = PyTuple_GET_SIZE(key);
            for (Py_ssize_t j = 0; j < n; ++j) {
                PyObject *idx = PyTuple_GET_ITEM(key, j);
                if (!PyLong_CheckExact(idx)) return false;
                PyObject *at = PyDict_GetItemWithError(index_pos_.ptr(), idx);
                uint32_t where;
                if (at) {
                    where = (uint32_t)PyLong_AsUnsignedLong(at);
                } else {
                    if (PyErr_Occurred()) rt::throw_error();
                    where = (uint32_t)index_objs_.size();
                    index_objs_.push_back(nb::borrow(idx));
                    nb::object w = rt::check(PyLong_FromUnsignedLong(where));
                    rt::check_int(PyDict_SetItem(index_pos_.ptr(), idx, w.ptr()));
                }
                key_pos_.push_back(where);
            }
            key_begin_.push_back((uint32_t)key_pos_.size());
            coeff_.push_back(cd);
        }
        p.term_end = (uint32_t)coeff_.size();
    }
    polys_.push_back(std::move(p));
    return true;
}

// Fills one Value per slot from a dict sample, with a missing index read as non-numpy 0.0. Returns
// false at the first value read_value does not take.
bool FlatPolys::read_sample(nb::handle sample, std::vector<Value> &dense) const {
    dense.resize(index_objs_.size());
    for (size_t i = 0; i < index_objs_.size(); ++i) {
        PyObject *v = PyDict_GetItemWithError(sample.ptr(), index_objs_[i].ptr());
        if (!v) {
            if (PyErr_Occurred()) rt::throw_error();
            dense[i] = {0.0, false};
            continue;
        }
        nb::object value = nb::borrow(v); // held while read: the first read finds numpy's types
        if (!read_value(v, dense[i])) return false;
    }
    return true;
}

// Evaluates polynomial k on a dense sample from read_sample. A polynomial without terms sets
// is_object and leaves `out` alone, so the caller uses its constant object. Otherwise the result
// is the constant plus each coefficient times the product of its slots' values, e.g. 1.0 +
// 2.0*(1*2) = 5.0.
void FlatPolys::value(size_t k, const std::vector<Value> &dense, Value &out, bool &is_object) const {
    const Poly &p = polys_[k];
    if (p.term_begin == p.term_end) {
        is_object = true;
        return;
    }
    is_object = false;
    double res = p.constant;
    bool numpy = false;
    for (uint32_t j = p.term_begin; j < p.term_end; ++j) {
        double t = 1.0;
        // Term j's slots run from key_begin_[j] up to key_begin_[j + 1].
        for (uint32_t q = key_begin_[j]; q < key_begin_[j + 1]; ++q) {
            const Value &v = dense[key_pos_[q]];
            t *= v.d;
            numpy |= v.numpy;
        }
        res += coeff_[j] * t;
    }
    out = {res, numpy};
}

} // namespace calyxa_decode
