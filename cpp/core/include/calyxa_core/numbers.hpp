// Small number helpers shared by the modules that compute with Python numbers natively.
#pragma once

#include <Python.h>

namespace calyxa_core {

/// The value of an exact float, or of an exact int within the int64s converted as the interpreter
/// converts an int meeting a float (correctly rounded). False for anything else (bool, big ints,
/// subclasses, numpy scalars), which the callers leave to the interpreter's arithmetic.
bool exact_double(PyObject *v, double &out);

/// The float 0.0 and the int 0, made once (borrowed; they live as long as the process).
PyObject *float_zero();
PyObject *int_zero();

} // namespace calyxa_core
