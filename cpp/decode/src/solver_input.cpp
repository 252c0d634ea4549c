/*
 * Checks a polynomial's coefficients and constant for NaN or infinity before a solver sees them,
 * and raises a ValueError naming where the bad number sits. Where::text names the objective,
 * constraint or penalty with its forall values. VariableNames turns a term's variable indices into
 * `label[subscripts]` text from the compiled model's var_map. non_finite_placeholders appends the
 * placeholders whose instance data hold non-finite values. VariableNames builds its index-to-name
 * dict only on its first lookup, so the names cost nothing until a check fails. constant_only and
 * copy_sample are separate helpers for reading polynomials and samples.
 */
#include <calyxa_core/numbers.hpp>
#include <calyxa_core/poly_python.hpp>
#include <calyxa_decode/solver_input.hpp>

#include <cmath>

namespace rt = calyxa_rt;

namespace calyxa_decode {

namespace {

/// Does `value` (a number, a nested list or tuple, or an array) hold NaN or an infinity? Values
/// that are none of these hold none.
bool holds_non_finite(nb::handle value, nb::handle np, int depth = 0) {
    // Past 64 levels of nesting the rest is taken as finite, so a deeply nested or self-containing
    // list cannot recurse without end.
    if (depth > 64) return false;
    PyObject *v = value.ptr();
    if (PyList_Check(v) || PyTuple_Check(v)) {
        // Any element holding a non-finite value makes the whole sequence report true; an empty
        // list or tuple reports false.
        nb::object items = rt::check(PySequence_Fast(v, "a sequence"));
        for (Py_ssize_t i = 0, n = PySequence_Fast_GET_SIZE(items.ptr()); i < n; ++i)
            if (holds_non_finite(PySequence_Fast_GET_ITEM(items.ptr(), i), np, depth + 1)) return true;
        return false;
    }
    nb::object ndarray = rt::getattr(np, CX_NAME("ndarray"));
    int is_array = PyObject_IsInstance(v, ndarray.ptr());
    if (is_array < 0) rt::throw_error();
    // numpy.isfinite is applied elementwise, and the array holds a non-finite value unless every
    // result is true. For example, array([1.0, inf]) gives [True, False], so all() is false and
    // this returns true.
    if (is_array) {
        try {
            nb::object finite = rt::call(rt::getattr(np, CX_NAME("isfinite")), {value});
            return !rt::truthy(rt::call_method(finite, CX_NAME("all"), {}));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_TypeError)) throw; // an array of objects that are not numbers
            return false;
        }
    }
    // Anything that is not a list, tuple or array is judged as a single number by non_finite.
    return non_finite(v);
}

nb::object placeholder_note(nb::handle compiled) {
    std::vector<nb::object> names = non_finite_placeholders(compiled);
    // With no such placeholder the note is empty, so the message ends after its main sentence.
    if (names.empty()) return nb::str("");
    nb::object quoted = rt::check(PyList_New(0));
    for (const nb::object &n : names)
        rt::check_int(PyList_Append(quoted.ptr(), rt::check(PyObject_Repr(n.ptr())).ptr()));
    nb::object joined = rt::check(PyUnicode_Join(nb::str(", ").ptr(), quoted.ptr()));
    // For example, names ['a', 'b'] give " (NaN or infinite values in the instance data:
    // placeholders 'a', 'b')". A single name drops the plural s.
    return rt::check(PyUnicode_FromFormat(" (NaN or infinite values in the instance data: placeholder%s %U)",
                                          names.size() == 1 ? "" : "s", joined.ptr()));
}

[[noreturn]] void raise_non_finite(const Where &where, const char *what, nb::handle number, nb::handle term,
                                   nb::handle compiled) {
    nb::object place = where.text();
    nb::object note = placeholder_note(compiled);
    // With a term, the message also names the monomial, e.g. "constraint `c` has the coefficient
    // nan on x[0]*y; a solver takes finite numbers only".
    if (term)
        rt::raise(PyExc_ValueError, "%U has the %s %R on %U; a solver takes finite numbers only%U", place.ptr(), what,
                  number.ptr(), term.ptr(), note.ptr());
    rt::raise(PyExc_ValueError, "%U has the %s %R; a solver takes finite numbers only%U", place.ptr(), what,
              number.ptr(), note.ptr());
}

} // namespace

// Floats are tested directly. Python ints never count, since they have no NaN or infinity. Any
// other value is converted to double only as the condition below allows.
bool non_finite(PyObject *v) {
    if (PyFloat_Check(v)) return !std::isfinite(PyFloat_AS_DOUBLE(v));
    PyTypeObject *type = Py_TYPE(v);
    // Only the number types of extension libraries (numpy's scalars, Decimal) are asked for their
    // value: a class written in Python may compute symbolically, and its `float` is its own.
    if (PyLong_Check(v) || (type->tp_flags & Py_TPFLAGS_HEAPTYPE) || !type->tp_as_number ||
        !type->tp_as_number->nb_float)
        return false;
    double d = PyFloat_AsDouble(v);
    // -1.0 with an error set is the C API's failure signal. A real -1.0 has no error set and falls
    // through to the finite check.
    if (d == -1.0 && PyErr_Occurred()) {
        // Errors other than these three, such as interruptions or memory errors, propagate instead
        // of being judged finite.
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
            !PyErr_ExceptionMatches(PyExc_OverflowError))
            rt::throw_error();
        PyErr_Clear(); // no float value (or too large for one): the solver library judges it
        return false;
    }
    return !std::isfinite(d);
}

// For example, label `x` with subscripts (1, 2) gives "x[1, 2]", and empty subscripts give just
// "x". Each part is rendered with str().
nb::object instance_name(nb::handle label, nb::handle subscripts) {
    nb::object text = rt::check(PyObject_Str(label.ptr()));
    nb::object items = rt::check(PySequence_Tuple(subscripts.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    if (n == 0) return text;
    nb::object parts = rt::check(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(parts.ptr(), i, rt::check(PyObject_Str(PyTuple_GET_ITEM(items.ptr(), i))).release().ptr());
    nb::object joined = rt::check(PyUnicode_Join(nb::str(", ").ptr(), parts.ptr()));
    return rt::check(PyUnicode_FromFormat("%U[%U]", text.ptr(), joined.ptr()));
}

nb::object VariableNames::of(nb::handle index) {
    // The index-to-name dict is built once, on the first lookup, from var_map.var_map. That
    // mapping holds each label's own mapping from subscripts to variable index.
    if (!by_index_) {
        nb::object names = rt::check(PyDict_New());
        nb::object registry = rt::getattr(rt::getattr(compiled_, CX_NAME("var_map")), CX_NAME("var_map"));
        calyxa_core::py::for_each_item(registry, [&](const nb::object &label, const nb::object &inner) {
            calyxa_core::py::for_each_item(inner, [&](const nb::object &subscripts, const nb::object &i) {
                // If two entries carry the same index, the entry read later replaces the earlier
                // name.
                rt::check_int(PyObject_SetItem(names.ptr(), i.ptr(), instance_name(label, subscripts).ptr()));
                return true;
            });
            return true;
        });
        by_index_ = names;
    }
    PyObject *found = PyDict_GetItemWithError(by_index_.ptr(), index.ptr());
    if (found) return nb::borrow(found);
    if (PyErr_Occurred()) rt::throw_error();
    // An index absent from the registry is shown by its repr, e.g. "variable 7".
    return rt::check(PyUnicode_FromFormat("variable %R", index.ptr()));
}

// A key is a sequence of variable indices. For example, (0, 3) with names x[0] and y gives
// "x[0]*y", and the empty key of a constant term gives "1".
nb::object VariableNames::monomial(nb::handle key) {
    nb::object items = rt::check(PySequence_Tuple(key.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    if (n == 0) return nb::str("1");
    nb::object parts = rt::check(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(parts.ptr(), i, of(PyTuple_GET_ITEM(items.ptr(), i)).release().ptr());
    return rt::check(PyUnicode_Join(nb::str("*").ptr(), parts.ptr()));
}

nb::object Where::text() const {
    if (kind == Objective) return nb::str("the objective");
    const char *noun = kind == Constraint ? "constraint" : "penalty";
    // forall_key is measured with len(). An empty key means there are no forall values, so they
    // are left out of the text.
    Py_ssize_t n = PyObject_Length(forall_key.ptr());
    if (n < 0) rt::throw_error();
    if (n == 0) return rt::check(PyUnicode_FromFormat("%s `%S`", noun, label.ptr()));
    return rt::check(PyUnicode_FromFormat("%s `%S` at forall values %R", noun, label.ptr(), forall_key.ptr()));
}

// Coefficients are checked in coeff's iteration order, then the constant. The first non-finite
// number raises, so a message reports only one value.
void require_finite(nb::handle poly, const Where &where, nb::handle compiled, VariableNames &names) {
    nb::object coeff = rt::getattr(poly, CX_NAME("coeff"));
    calyxa_core::py::for_each_item(coeff, [&](const nb::object &key, const nb::object &value) {
        if (non_finite(value.ptr())) raise_non_finite(where, "coefficient", value, names.monomial(key), compiled);
        return true;
    });
    nb::object constant = rt::getattr(poly, CX_NAME("constant"));
    if (non_finite(constant.ptr())) raise_non_finite(where, "constant", constant, nb::handle(), compiled);
}

// Stops at the first coefficient that is not zero; an empty coeff gives true. The constant is
// never looked at.
bool constant_only(nb::handle poly) {
    bool only = true;
    calyxa_core::py::for_each_item(rt::getattr(poly, CX_NAME("coeff")), [&](const nb::object &, const nb::object &value) {
        double x;
        // A coefficient that exact_double reads is compared as a double, so -0.0 counts as zero.
        // Any other value is compared to int 0 with Python's ==, and an error from that comparison
        // propagates.
        if (calyxa_core::exact_double(value.ptr(), x)) {
            only = x == 0.0;
        } else {
            int r = PyObject_RichCompareBool(value.ptr(), calyxa_core::int_zero(), Py_EQ);
            if (r < 0) rt::throw_error();
            only = r != 0;
        }
        return only;
    });
    return only;
}

// Converts a sample with dict_type(item). A TypeError or ValueError becomes the same type with a
// message naming the sample's position and type, chained to the original error. Any other error
// propagates unchanged.
nb::object copy_sample(nb::handle dict_type, nb::handle item, Py_ssize_t position) {
    try {
        return rt::call(dict_type, {item});
    } catch (nb::python_error &e) {
        PyObject *type = e.matches(PyExc_TypeError) ? PyExc_TypeError : e.matches(PyExc_ValueError) ? PyExc_ValueError : nullptr;
        if (!type) throw;
        nb::object message = rt::check(PyUnicode_FromFormat(
            "sample %zd (%.200s) is not a mapping from variable index to value: give each sample as a dict such "
            "as {0: 1, 3: 1}, or as (index, value) pairs",
            position, Py_TYPE(item.ptr())->tp_name));
        rt::raise_from(rt::call(nb::handle(type), {message}), e);
    }
}

// Each placeholder name's value is fetched with get_value(name, ()) and scanned by
// holds_non_finite. The names whose values hold NaN or infinity are returned in ph_names order.
std::vector<nb::object> non_finite_placeholders(nb::handle compiled) {
    std::vector<nb::object> out;
    try {
        nb::object data = rt::getattr(compiled, CX_NAME("data"));
        nb::object names = rt::getattr(data, CX_NAME("ph_names"));
        nb::object np = rt::import("numpy");
        nb::object it = rt::check(PyObject_GetIter(names.ptr()));
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            nb::object name = nb::steal(raw);
            nb::object value;
            try {
                value = rt::call_method(data, CX_NAME("get_value"), {name, nb::tuple()});
            } catch (nb::python_error &e) {
                // Only Exception subclasses are skipped; KeyboardInterrupt and similar errors pass
                // through.
                if (!e.matches(PyExc_Exception)) throw;
                continue; // a name without data: nothing to report for it
            }
            if (holds_non_finite(value, np)) out.push_back(name);
        }
        // PyIter_Next returns null both at the end and on an error, so only a set error is raised.
        if (PyErr_Occurred()) rt::throw_error();
    } catch (nb::python_error &e) {
        // Only a note of a message: data that cannot be read leave it out. Interruptions and
        // memory errors are not Exceptions and pass.
        if (!e.matches(PyExc_Exception)) throw;
        // Partial results are dropped, so a failed scan reports no placeholders rather than only
        // some of them.
        out.clear();
    }
    return out;
}

} // namespace calyxa_decode
