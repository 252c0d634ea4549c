// InstanceData: the instance during a substitution (placeholder values, fixed decision variables,
// current element values). The values live in a native store (calyxa_core/instance_data.hpp), so
// that reading an entry costs no numpy scalar and a native evaluator can read without Python calls.
#include <calyxa_core/instance_data.hpp>

#include <structmember.h>

#include <cstddef>

namespace rt = calyxa_rt;
namespace nb = nanobind;
namespace cc = calyxa_core;

namespace {

using Obj = cc::InstanceDataObject;

// Set once at module load. self_of checks every method's self against it, so no method may run
// before the type exists.
PyTypeObject *the_type = nullptr;

// ------------------------------------------------------------------------------------------------
// Type slots

int traverse(PyObject *self, visitproc visit, void *arg) {
    Obj *o = reinterpret_cast<Obj *>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(o->indices);
    Py_VISIT(o->fixed_variables);
    Py_VISIT(o->ph_names);
    Py_VISIT(o->dict);
    if (o->store) return o->store->traverse(visit, arg);
    return 0;
}

// Each field is set to null, so after clear the getters report the object as not initialised
// instead of reading freed memory.
int clear(PyObject *self) {
    Obj *o = reinterpret_cast<Obj *>(self);
    Py_CLEAR(o->indices);
    Py_CLEAR(o->fixed_variables);
    Py_CLEAR(o->ph_names);
    Py_CLEAR(o->dict);
    cc::StoreRef::take(o->store); // released here (a reader may still hold it)
    return 0;
}

// Tracking stops before clear so the collector never sees a half-cleared object. The type is
// released last because the instance held a reference to its heap type.
void dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// The closure is the byte offset of the field inside Obj, taken from offsetof in getset. A null
// field, as after `__new__` without `__init__` or after clear, raises AttributeError.
PyObject *get_member(PyObject *self, void *closure) {
    PyObject *v = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + (size_t)closure);
    if (!v) {
        PyErr_SetString(PyExc_AttributeError, "InstanceData object is not initialised (its __init__ has not run)");
        return nullptr;
    }
    return Py_NewRef(v);
}

// A null value means deletion, which is refused. Py_XSETREF stores the new reference before
// releasing the old one.
int set_member(PyObject *self, PyObject *value, void *closure) {
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "InstanceData attributes cannot be deleted");
        return -1;
    }
    Py_XSETREF(*reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + (size_t)closure),
               Py_NewRef(value));
    return 0;
}

// ph_names has no setter, so it is read-only from Python. indices and fixed_variables can be
// replaced but not deleted.
PyGetSetDef getset[] = {
    {"indices", get_member, set_member, "Element name -> the element's current value.",
     (void *)offsetof(Obj, indices)},
    {"fixed_variables", get_member, set_member,
     "Decision-variable label -> subscript tuple -> fixed value (a copy of the caller's outer mapping).",
     (void *)offsetof(Obj, fixed_variables)},
    {"ph_names", get_member, nullptr, "The placeholder names given at construction.",
     (void *)offsetof(Obj, ph_names)},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// `__dictoffset__` tells the type where the instance dict lives, so instances accept arbitrary
// extra attributes through `__dict__`.
PyMemberDef members[] = {{"__dictoffset__", T_PYSSIZET, offsetof(Obj, dict), READONLY, nullptr},
                         {nullptr, 0, 0, 0, nullptr}};

// ------------------------------------------------------------------------------------------------
// Methods

Obj *self_of(rt::Call &c, const char *method) {
    // The methods are plain functions set on the type, so they can be called with any object as
    // self. The check, which also accepts subclasses, stops another object's memory being read as
    // an Obj.
    PyObject *self = c[0].ptr();
    if (!PyObject_TypeCheck(self, the_type))
        rt::raise(PyExc_TypeError, "descriptor '%s' for 'InstanceData' objects doesn't apply to a '%.100s' object",
                  method, rt::tp_name_of(c[0]));
    return reinterpret_cast<Obj *>(self);
}

/// The store, held for the read: converting the subscripts may run Python code (`__index__`) that
/// initialises the object again.
cc::StoreRef store_of(rt::Call &c, const char *method) {
    // A new hold is returned, so re-initialising the object during the read does not free the
    // store in use.
    Obj *o = self_of(c, method);
    if (!o->store)
        rt::raise(PyExc_AttributeError, "InstanceData object is not initialised (its __init__ has not run)");
    return cc::StoreRef(o->store);
}

// Subscripts as native integers: any sequence of objects with __index__ (ints, numpy integers).
struct Subscripts {
    Py_ssize_t small[16];
    std::vector<Py_ssize_t> big;
    std::span<const Py_ssize_t> span;

    explicit Subscripts(nb::handle subs) {
        // Tuples and lists are read in place and other iterables are copied. A non-sequence raises
        // TypeError with this message, and `fast` keeps the items alive while they are read.
        nb::object fast = rt::check(PySequence_Fast(subs.ptr(), "subscripts must be a tuple of integers"));
        Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
        Py_ssize_t *out = small;
        if (n > 16) {
            big.resize((size_t)n);
            out = big.data();
        }
        for (Py_ssize_t k = 0; k < n; ++k) {
            // Values outside Py_ssize_t raise IndexError instead of being clipped. Because -1 is a
            // valid (negative) subscript, it counts as a failure only when an exception is set.
            Py_ssize_t v = PyNumber_AsSsize_t(PySequence_Fast_GET_ITEM(fast.ptr(), k), PyExc_IndexError);
            if (v == -1 && PyErr_Occurred()) rt::throw_error();
            out[k] = v;
        }
        span = std::span<const Py_ssize_t>(out, (size_t)n);
    }
};

// The new store, the fixed-variable copy and the indices are all built before the object is
// touched, so a failure anywhere leaves its previous state whole.
nb::object init(rt::Call &c) {
    Obj *o = self_of(c, "__init__");
    nb::object np = c.global(CX_NAME("np"));
    cc::StoreRef store(
        cc::InstanceStore::build(c[1], rt::getattr(np, CX_NAME("ndarray")), rt::getattr(np, CX_NAME("generic"))));
    // A copy of the outer mapping: compilation merges trivial-constraint values into it and must
    // never change the caller's dict.
    nb::object fixed = PyDict_Check(c[2].ptr())
                           ? rt::check(PyDict_Copy(c[2].ptr()))
                           : rt::call(nb::handle((PyObject *)&PyDict_Type), {c[2]});
    // When indices is None each object gets its own new dict, so no two instances share one
    // mutable default.
    nb::object indices = c[4].is_none() ? nb::object(nb::dict()) : nb::borrow(c[4]);
    // release() gives the reference to the field, and Py_XSETREF drops the previous value, so
    // calling `__init__` again does not leak.
    Py_XSETREF(o->indices, indices.release().ptr());
    Py_XSETREF(o->fixed_variables, fixed.release().ptr());
    // ph_names is stored as given, not copied.
    Py_XSETREF(o->ph_names, Py_NewRef(c[3].ptr()));
    // The old store goes with the object's hold on it: a reader still holding it keeps it.
    cc::StoreRef old = cc::StoreRef::take(o->store);
    // The object's hold moves to the new store. The old hold is released when `old` goes out of
    // scope.
    o->store = store.release();
    return nb::none();
}

nb::object get_value(rt::Call &c) {
    cc::StoreRef store = store_of(c, "get_value");
    Subscripts subs(c[2]);
    return store->value(c[1], subs.span).to_python();
}

nb::object get_length(rt::Call &c) {
    cc::StoreRef store = store_of(c, "get_length");
    Subscripts subs(c[2]);
    // A negative axis is accepted; IndexError is the error for an axis too large for Py_ssize_t.
    Py_ssize_t axis = PyNumber_AsSsize_t(c[3].ptr(), PyExc_IndexError);
    if (axis == -1 && PyErr_Occurred()) rt::throw_error();
    return rt::check(PyLong_FromSsize_t(store->length(c[1], subs.span, axis)));
}

const char *kDoc =
    "The instance during a substitution.\n\n"
    "``InstanceData(instance, fixed_variables, ph_names, indices=None)``: ``instance`` maps names to\n"
    "numbers, nested lists or numpy arrays; it is read once, numeric lists and arrays into native\n"
    "storage. ``fixed_variables`` is copied (the outer mapping only). ``indices`` is the mapping of\n"
    "current element values; each object gets a new empty dict when none is given.\n\n"
    "``get_value(name, ())`` is the caller's value as given; with subscripts it is the entry there\n"
    "(a Python int, float or bool for numeric data) or the part there. ``get_length(name,\n"
    "subscripts, axis)`` is the length along ``axis`` of the value or of its part. Negative\n"
    "subscripts and axes count from the end. An unknown name raises KeyError; a subscript out of\n"
    "range, too many subscripts or an axis the part lacks raise IndexError.";

} // namespace

// `np` is a module global because init reads numpy's ndarray and generic through c.global.
NB_MODULE(instance_data, m) {
    m.attr("np") = rt::import("numpy");

    PyType_Slot slots[] = {{Py_tp_dealloc, (void *)dealloc},
                           {Py_tp_traverse, (void *)traverse},
                           {Py_tp_clear, (void *)clear},
                           {Py_tp_getset, (void *)getset},
                           {Py_tp_members, (void *)members},
                           {0, nullptr}};
    // BASETYPE allows Python subclasses. HAVE_GC is needed because instances hold references that
    // can form cycles, which is what traverse and clear serve.
    PyType_Spec spec = {"calyxa_transpiler.core.instance_data.InstanceData", (int)sizeof(Obj), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
    nb::object type = rt::check(PyType_FromSpec(&spec));
    // A borrowed pointer: `type` stays alive because it is stored as the module's InstanceData
    // attribute at the end.
    the_type = (PyTypeObject *)type.ptr();
    rt::setattr(type, CX_NAME("__doc__"), nb::str(kDoc));

    nb::handle globals = PyModule_GetDict(m.ptr());
    // The methods are built with the module dict as globals, so c.global inside them finds `np`.
    nb::object fn_init = rt::make_function(
        {"__init__",
         {rt::req("self"), rt::req("instance"), rt::req("fixed_variables"), rt::req("ph_names"),
          rt::opt("indices", nb::none())},
         nullptr,
         {{"instance", "dict"}, {"fixed_variables", "dict"}, {"ph_names", "list[str]"},
          {"indices", "dict[str, int] | None"}, {"return", "None"}},
         "InstanceData.__init__"},
        init, globals);
    nb::object fn_value = rt::make_function(
        {"get_value",
         {rt::req("self"), rt::req("name"), rt::req("subscripts")},
         "The whole value of ``name`` for ``()``, else its entry (or part) at ``subscripts``.",
         {{"name", "str"}, {"subscripts", "tuple[int, ...]"}},
         "InstanceData.get_value"},
        get_value, globals);
    nb::object fn_length = rt::make_function(
        {"get_length",
         {rt::req("self"), rt::req("name"), rt::req("subscripts"), rt::req("axis")},
         "The length along ``axis`` of the value of ``name``, or of its part at ``subscripts``.",
         {{"name", "str"}, {"subscripts", "tuple[int, ...]"}, {"axis", "int"}, {"return", "int"}},
         "InstanceData.get_length"},
        get_length, globals);
    rt::setattr(type, CX_NAME("__init__"), fn_init);
    rt::setattr(type, CX_NAME("get_value"), fn_value);
    rt::setattr(type, CX_NAME("get_length"), fn_length);
    // The dotted spec name gave __module__; the short name reads as for a class written in Python.
    rt::setattr(type, CX_NAME("__name__"), nb::str("InstanceData"));
    rt::setattr(type, CX_NAME("__qualname__"), nb::str("InstanceData"));

    // The native side is given the type and the two method objects.
    cc::register_instance_data_type(type, fn_value, fn_length);
    m.attr("InstanceData") = type;
}
