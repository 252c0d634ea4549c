// Reading a number as a Python int when it is a whole number.
#include <calyxa_core/whole_number.hpp>

#include <cmath>

namespace calyxa_core {
namespace rt = calyxa_rt;

nb::object whole_number(nb::handle value) {
    PyObject *v = value.ptr();
    if (PyLong_CheckExact(v)) return nb::borrow(value);
    if (PyIndex_Check(v)) {
        if (PyObject *i = PyNumber_Index(v)) return nb::steal(i);
        // An array of floats has the index slot too and refuses with a TypeError: its value may
        // still be whole.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) rt::throw_error();
        PyErr_Clear();
    }
    double d = PyFloat_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) rt::throw_error();
        PyErr_Clear();
        return nb::object();
    }
    if (!std::isfinite(d) || std::floor(d) != d) return nb::object();
    return rt::check(PyLong_FromDouble(d));
}

} // namespace calyxa_core
