/*
 * Helpers shared by the node classes' Python-facing code. They raise the module's SubstituteError
 * with a message and build constant polynomial records through names looked up in the call's
 * globals. They check a record's coefficients for non-zero values and wrap C API calls so that a
 * Python error becomes a C++ exception. They also gather `extract` results and join text.
 */
#include <calyxa_nodes/node_helpers.hpp>
#include <calyxa_rt/names.hpp>

namespace names = calyxa_rt::names;

namespace calyxa_nodes {

// The error class is looked up through the call's globals, called with the message, and the
// resulting instance is raised.
void raise_substitute_error(const rt::Call &c, const std::string &message) {
    nb::object cls = c.global(CX_NAME(names::kSubstituteError));
    rt::raise_object(rt::call(cls, {nb::str(message.c_str(), message.size())}));
}

// Compares each coefficient with `!=` against the int 0 and returns at the first true result, so
// NaN counts as a variable term. An empty `coeff` gives false, and a raising comparison
// propagates.
bool has_variable_terms(nb::handle poly) {
    nb::object coeff = rt::getattr(poly, CX_NAME("coeff"));
    nb::object items = rt::call_method(coeff, CX_NAME("values"), {});
    nb::object it = rt::check(PyObject_GetIter(items.ptr()));
    static PyObject *zero = PyLong_FromLong(0);
    while (PyObject *v = PyIter_Next(it.ptr())) {
        nb::object value = nb::steal(v);
        int ne = PyObject_RichCompareBool(value.ptr(), zero, Py_NE);
        if (ne < 0) rt::throw_error();
        if (ne) return true;
    }
    // PyIter_Next returns null both at the end and on error, so the error check tells the two
    // apart.
    if (PyErr_Occurred()) rt::throw_error();
    return false;
}

void require_constant(const rt::Call &c, nb::handle poly, nb::handle operand) {
    if (!has_variable_terms(poly)) return;
    raise_substitute_error(c, "`" + rt::str(operand) + "` must be a constant, but it contains decision variables.");
}

std::string power_too_large_message(const std::string &expression) {
    return "The power `" + expression +
           "` is too large: its result would hold more than 10^9 index entries (terms times degree).";
}

// An empty `coeff` and order 0 make a record that holds only `constant`.
nb::object constant_poly(const rt::Call &c, nb::handle constant) {
    nb::object cls = c.global(CX_NAME(names::kSubstitutedExpression));
    return rt::call_kw(cls, {},
                       {{CX_NAME("coeff"), nb::dict()},
                        {CX_NAME("constant"), constant},
                        {CX_NAME("order"), nb::int_(0)}});
}

bool equals(nb::handle a, nb::handle b) {
    return rt::truthy(rt::check(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)));
}

// Members are matched with `==`, not identity. The result is the position of the first equal name
// in `names`, or -1 when none matches.
int match_kind(nb::handle kind, nb::handle enum_cls, PyObject *const *names, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (equals(kind, rt::getattr(enum_cls, names[i]))) return static_cast<int>(i);
    return -1;
}

bool is_instance(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) rt::throw_error();
    return r != 0;
}

bool contains(nb::handle container, nb::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) rt::throw_error();
    return r != 0;
}

nb::object get_item(nb::handle obj, nb::handle key) {
    return rt::check(PyObject_GetItem(obj.ptr(), key.ptr()));
}

void super_init(nb::handle cls, nb::handle self, std::initializer_list<nb::handle> args,
                std::initializer_list<std::pair<PyObject *, nb::handle>> kwargs) {
    // Calling the `super` type directly builds `super(cls, self)`, and its `__init__` then gets
    // the arguments.
    nb::object sup = rt::call(nb::handle((PyObject *)&PySuper_Type), {cls, self});
    rt::call_kw(rt::getattr(sup, CX_NAME("__init__")), args, kwargs);
}

nb::object self_match(nb::handle self, nb::handle check) {
    nb::list out;
    if (rt::truthy(rt::call(check, {self}))) out.append(self);
    return out;
}

void extend(nb::handle out, nb::handle items) {
    // An exact list is spliced in at the end of `out`. Anything else goes through `out.extend`,
    // which a subclass may override.
    if (PyList_CheckExact(items.ptr())) {
        Py_ssize_t end = PyList_GET_SIZE(out.ptr());
        rt::check_int(PyList_SetSlice(out.ptr(), end, end, items.ptr()));
    } else {
        rt::call_method(out, CX_NAME("extend"), {items});
    }
}

void extend_extract(nb::handle out, nb::handle node, nb::handle check) {
    extend(out, rt::call_method(node, CX_NAME("extract"), {check}));
}

// The result is `self` (when `check` accepts it) followed by each named child's `extract` results,
// in the order the names are given.
nb::object extract_children(nb::handle self, nb::handle check,
                            std::initializer_list<PyObject *> children) {
    nb::object out = self_match(self, check);
    for (PyObject *child : children) extend_extract(out, rt::getattr(self, child), check);
    return out;
}

nb::object text_of(nb::handle obj) {
    static PyObject *empty = rt::intern("");
    return rt::check(PyObject_Format(obj.ptr(), empty));
}

nb::object join_str(nb::handle sep, nb::handle iterable) {
    nb::list texts;
    for_each(iterable, [&](nb::object item) { texts.append(rt::check(PyObject_Str(item.ptr()))); });
    return rt::check(PyUnicode_Join(sep.ptr(), texts.ptr()));
}

} // namespace calyxa_nodes
