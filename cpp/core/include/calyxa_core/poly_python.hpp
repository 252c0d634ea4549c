// calyxa_core/poly_python.hpp: the polynomial algebra at the Python boundary.
//
// Two ways to run the one algebra of poly.hpp:
//  - on Python records (`SubstitutedExpression` with a Python dict under `coeff`), for the
//    Python-facing methods: record_add / record_mul / record_power run the algo:: templates over
//    the dict itself, so an add is O(len(other)) and every number keeps its Python type;
//  - on native PyPoly values (Poly<PyPolicy>), for native callers that build polynomials without
//    touching Python objects per term, converted from and to records at the boundary.
#pragma once

#include <calyxa_core/poly.hpp>
#include <calyxa_rt/rt.hpp>

#include <type_traits>

namespace calyxa_core::py {
namespace nb = nanobind;

/// `for key, value in mapping.items(): f(key, value)`, with strong references to both during the
/// call. A plain dict is walked directly and, as the interpreter does, a change of its size during
/// the walk raises RuntimeError; any other mapping goes through its `items()`. An `f` that returns
/// a bool ends the walk by returning false.
template <class F>
void for_each_item(nb::handle mapping, F &&f) {
    // f's answer: go on (true) or stop (false); an f without one always goes on.
    auto go_on = [&f](nb::object &key, nb::object &val) {
        if constexpr (std::is_same_v<std::invoke_result_t<F &, nb::object &, nb::object &>, bool>)
            return f(key, val);
        else
            return (f(key, val), true);
    };
    PyObject *d = mapping.ptr();
    if (PyDict_CheckExact(d)) {
        nb::object hold = nb::borrow(mapping);
        Py_ssize_t pos = 0, n = PyDict_GET_SIZE(d);
        PyObject *k, *v;
        while (PyDict_Next(d, &pos, &k, &v)) {
            nb::object key = nb::borrow(k), val = nb::borrow(v);
            if (!go_on(key, val)) return;
            if (PyDict_GET_SIZE(d) != n)
                calyxa_rt::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        }
        return;
    }
    nb::object items = calyxa_rt::call_method(mapping, CX_NAME("items"), {});
    nb::object it = calyxa_rt::check(PyObject_GetIter(items.ptr()));
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object pair = nb::steal(item);
        auto kv = calyxa_rt::unpack_exact(pair, 2);
        if (!go_on(kv[0], kv[1])) return;
    }
    if (PyErr_Occurred()) calyxa_rt::throw_error();
}

/// `for a, b in zip(first, second): f(a, b)`: stops at the end of the shorter one (an item of the
/// first is taken before the second is asked for its next item).
template <class F>
void for_each_zip(nb::handle first, nb::handle second, F &&f) {
    nb::object ia = calyxa_rt::check(PyObject_GetIter(first.ptr()));
    nb::object ib = calyxa_rt::check(PyObject_GetIter(second.ptr()));
    for (;;) {
        PyObject *a = PyIter_Next(ia.ptr());
        if (!a) break;
        nb::object oa = nb::steal(a);
        PyObject *b = PyIter_Next(ib.ptr());
        if (!b) break;
        nb::object ob = nb::steal(b);
        f(oa, ob);
    }
    if (PyErr_Occurred()) calyxa_rt::throw_error();
}

/// The policy for numbers the core does not compute itself: the interpreter's own operators.
struct PyPolicy {
    using Object = nb::object;
    using Num = Number<nb::object>;
    static Num add(const Num &a, const Num &b);
    static Num mul(const Num &a, const Num &b);
    static Num pow(const Num &a, const Num &b);
    static bool ne_zero(const Num &a);
    static bool eq_zero(const Num &a);
    static bool gt(const Num &a, const Num &b);
    [[noreturn]] static void float_to_int_error(double e);
    /// A pending signal's error (KeyboardInterrupt for Ctrl-C), thrown.
    static void poll();
};

using PyNum = Number<nb::object>;
using PyPoly = Poly<PyPolicy>;

/// A Python number as a tagged number: exact ints in int64 range and exact floats are unboxed,
/// everything else (bool, big int, numpy scalar, array, ...) is kept as an object.
PyNum from_object(nb::handle o);
/// Back to a Python object (a new int / float, or the object itself).
nb::object to_object(const PyNum &n);

/// The `SubstitutedExpression` type: set by its module when it loads, looked up on first use by
/// other modules.
void set_record_type(nb::handle type);
nb::handle record_type();

/// Read a record into a native polynomial. False (and `out` unspecified) when the record cannot be
/// represented natively: `coeff` not exactly a dict, or a key that is not a tuple of int64 ints.
bool poly_from_record(nb::handle record, PyPoly &out);
/// A new record of type `cls` (built natively when `cls` is the record type, else called with
/// the named fields) holding the polynomial; `p` is left empty.
nb::object poly_to_record(PyPoly &&p, nb::handle cls);

/// The indices of `tuple` (an exact tuple) into `key`: false when an item is not an exact int
/// or does not fit an int64 (`key` then holds the indices read so far).
bool exact_indices(PyObject *tuple, IndexKey &key);

/// The interpreter's hash of the tuple of the ints `key`, computed from the indices (no tuple
/// needed): false when an index is negative or not below 2^61 - 1, or when this interpreter
/// hashes tuples otherwise (checked against it once).
bool tuple_hash(const IndexKey &key, Py_hash_t &out);
bool tuple_hash(const int64_t *key, uint32_t n, Py_hash_t &out);

/// The Python-facing operations, on records or any objects with coeff / constant / order.
/// `cls` is what power calls to build its intermediate record (the module's
/// `SubstitutedExpression`, looked up at call time).
void record_add(nb::handle self, nb::handle other);
void record_mul(nb::handle self, nb::handle other);
void record_power(nb::handle self, nb::handle exponent, nb::handle cls);
bool record_is_constant(nb::handle self);

} // namespace calyxa_core::py
