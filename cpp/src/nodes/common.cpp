/*
 * Raises the module's SubstituteError (looked up among the call's globals) when a polynomial meant
 * to be a constant has a coefficient that compares `!= 0` in its `coeff` mapping.
 */
#include <calyxa_nodes/common.hpp>

namespace calyxa_nodes {

void raise_substitute_error(const rt::Call &c, const std::string &message) {
    nb::object cls = c.global(CX_NAME("SubstituteError"));
    rt::raise_object(rt::call(cls, {nb::str(message.c_str(), message.size())}));
}

bool has_variable_terms(nb::handle poly) {
    nb::object coeff = rt::getattr(poly, CX_NAME("coeff"));
    nb::object items = rt::call_method(coeff, CX_NAME("values"), {});
    nb::object it = rt::check(PyObject_GetIter(items.ptr()));
    // Created once and never released, so each comparison reuses the same int object; a NaN
    // coefficient compares unequal to it and counts as a variable term.
    static PyObject *zero = PyLong_FromLong(0);
    while (PyObject *v = PyIter_Next(it.ptr())) {
        nb::object value = nb::steal(v);
        int ne = PyObject_RichCompareBool(value.ptr(), zero, Py_NE);
        if (ne < 0) rt::throw_error();
        if (ne) return true;
    }
    if (PyErr_Occurred()) rt::throw_error();
    return false;
}

// Returns quietly when every coefficient equals zero, including a polynomial with no coefficients
// at all.
void require_constant(const rt::Call &c, nb::handle poly, nb::handle operand) {
    if (!has_variable_terms(poly)) return;
    raise_substitute_error(c, "`" + rt::str(operand) + "` must be a constant, but it contains decision variables.");
}

} // namespace calyxa_nodes
