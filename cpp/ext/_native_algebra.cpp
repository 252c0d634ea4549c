// Internal: drives the native algebra (Poly<PyPolicy>, no Python object per term) from Python, so
// the test suite can hold it to the same results as the record methods and the benchmarks can
// time it C++ to C++.
#include <calyxa_core/poly_python.hpp>
#include <calyxa_rt/rt.hpp>

#include <chrono>
#include <vector>

namespace rt = calyxa_rt;
namespace nb = nanobind;
namespace cc = calyxa_core;
namespace cpy = calyxa_core::py;

namespace {

cpy::PyPoly to_poly(nb::handle rec) {
    cpy::PyPoly p;
    if (!cpy::poly_from_record(rec, p))
        rt::raise(PyExc_ValueError, "record is not representable natively");
    return p;
}

// Each returns a new record: op applied to a native copy of `a`; `a` is unchanged.
nb::object add(rt::Call &c) {
    cpy::PyPoly a = to_poly(c[0]);
    if (c[0].ptr() == c[1].ptr()) {
        cc::add(a, a);
    } else {
        cpy::PyPoly b = to_poly(c[1]);
        cc::add(a, b);
    }
    return cpy::poly_to_record(std::move(a), cpy::record_type());
}

nb::object mul(rt::Call &c) {
    cpy::PyPoly a = to_poly(c[0]);
    if (c[0].ptr() == c[1].ptr()) {
        cc::mul(a, a);
    } else {
        cpy::PyPoly b = to_poly(c[1]);
        cc::mul(a, b);
    }
    return cpy::poly_to_record(std::move(a), cpy::record_type());
}

nb::object power(rt::Call &c) {
    double e = PyFloat_AsDouble(c[1].ptr());
    if (e == -1.0 && PyErr_Occurred()) rt::throw_error();
    cpy::PyPoly a = to_poly(c[0]);
    cc::power(a, e);
    return cpy::poly_to_record(std::move(a), cpy::record_type());
}

// tuple_hash(key): the hash a result dict is given for a key of ints without hashing its tuple,
// or None where the interpreter's own hash is used instead (or the key is no native key).
nb::object tuple_hash(rt::Call &c) {
    if (!PyTuple_CheckExact(c[0].ptr())) rt::raise(PyExc_TypeError, "key must be a tuple");
    cc::IndexKey key;
    Py_hash_t h = 0;
    if (!cpy::exact_indices(c[0].ptr(), key) || !cpy::tuple_hash(key, h)) return nb::none();
    return nb::steal(PyLong_FromSsize_t(h));
}

nb::object is_constant(rt::Call &c) { return nb::bool_(cc::is_constant(to_poly(c[0]))); }

// time_op(op, a, b, repeats): seconds for `repeats` runs of the native op on fresh copies of `a`
// (copies made before the clock starts). op is "add", "mul" or "power" (b is then the exponent).
nb::object time_op(rt::Call &c) {
    std::string op = rt::str(c[0]);
    long repeats = PyLong_AsLong(c[3].ptr());
    if (repeats == -1 && PyErr_Occurred()) rt::throw_error();
    if (repeats < 1) rt::raise(PyExc_ValueError, "repeats must be positive");
    cpy::PyPoly a = to_poly(c[1]);
    cpy::PyPoly b;
    double e = 0;
    if (op == "power") {
        e = PyFloat_AsDouble(c[2].ptr());
        if (e == -1.0 && PyErr_Occurred()) rt::throw_error();
    } else if (op == "add" || op == "mul") {
        b = to_poly(c[2]);
    } else {
        rt::raise(PyExc_ValueError, "unknown op");
    }
    std::vector<cpy::PyPoly> copies((size_t)repeats, a);
    auto t0 = std::chrono::steady_clock::now();
    for (auto &p : copies) {
        if (op == "add") cc::add(p, b);
        else if (op == "mul") cc::mul(p, b);
        else cc::power(p, e);
    }
    auto t1 = std::chrono::steady_clock::now();
    copies.clear();
    return nb::float_(std::chrono::duration<double>(t1 - t0).count());
}

} // namespace

NB_MODULE(_native_algebra, m) {
    rt::def(m, {"add", {rt::req("a"), rt::req("b")}}, add);
    rt::def(m, {"mul", {rt::req("a"), rt::req("b")}}, mul);
    rt::def(m, {"power", {rt::req("a"), rt::req("exponent")}}, power);
    rt::def(m, {"is_constant", {rt::req("a")}}, is_constant);
    rt::def(m, {"tuple_hash", {rt::req("key")}}, tuple_hash);
    rt::def(m, {"time_op", {rt::req("op"), rt::req("a"), rt::req("b"), rt::req("repeats")}}, time_op);
}
