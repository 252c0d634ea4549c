/*
 * Reads an exact float, or an exact int that fits in long long, as a double, and hands out zero
 * float and int objects built once.
 */
#include <calyxa_rt/cpython_compat.hpp>
#include <calyxa_core/numbers.hpp>

namespace calyxa_core {

bool exact_double(PyObject *v, double &out) {
    if (PyFloat_CheckExact(v)) {
        out = PyFloat_AS_DOUBLE(v);
        return true;
    }
    if (PyLong_CheckExact(v)) {
        int overflow = 0;
        long long x = calyxa_rt::compat::long_as_long_long(v, &overflow);
        if (overflow) return false;
        // -1 is both a valid value and the error signal, so the pending error decides; clearing it
        // lets the false return leave no exception set.
        if (x == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        out = (double)x;
        return true;
    }
    return false;
}

PyObject *float_zero() {
    // Built on the first call only; every later call returns this same object.
    static PyObject *zero = PyFloat_FromDouble(0.0);
    return zero;
}

PyObject *int_zero() {
    static PyObject *zero = PyLong_FromLong(0);
    return zero;
}

} // namespace calyxa_core
