// Registration of decision variables in an Indrel registry.
#include <calyxa_core/registry.hpp>
#include <calyxa_rt/hits.hpp>
#include <calyxa_rt/names.hpp>
#include <calyxa_rt/state.hpp>

#include <climits>
#include <cmath>

namespace names = calyxa_rt::names;

namespace calyxa_core::registry {
namespace rt = calyxa_rt;

namespace {

enum Slot : size_t { kVarMap = 0, kVarNum = 1, kIntegerBound = 2, kContinuousBound = 3 };

PyObject *g_type = nullptr;
PyObject *g_globals = nullptr;
PyObject *g_bound_type = nullptr;
// The registration method `add_variable` as the module defined it: a class whose method was
// replaced later (a patch, a mock) must be called through that method, as Python code would. The
// module records it at load (rt::remember), so every module compares with the original even if
// it first registers a variable after the class was patched.
PyObject *g_add_variable = nullptr;
constexpr const char *kMethodKey = "calyxa_core.registry.add_variable";

void keep_add_variable(bool at_load) {
    PyObject *entry = at_load ? nullptr : rt::remembered(kMethodKey);
    nb::object made;
    if (!entry) {
        auto lookup = [](const char *name) {
            PyObject *m = rt::compat::type_lookup((PyTypeObject *)g_type, rt::intern(name));
            return nb::borrow(m ? m : Py_None);
        };
        made = lookup("add_variable");
        if (at_load) rt::remember(kMethodKey, made);
        entry = made.ptr();
    }
    g_add_variable = Py_NewRef(entry);
}

/// Exactly an Indrel whose method `name` is still the module's own `orig`.
bool runs_natively(nb::handle registry, PyObject *name, PyObject *orig) {
    bool native = (PyObject *)Py_TYPE(registry.ptr()) == g_type &&
                  rt::compat::type_lookup((PyTypeObject *)g_type, name) == orig;
    if (native) CX_HIT(RegistryNative);
    return native;
}

void ensure_loaded() {
    if (g_type) return;
    nb::object mod = rt::import(names::kIndrelModule);
    nb::object t = rt::getattr(mod, CX_NAME(names::kIndrel));
    if (!rt::is_record_type(t)) rt::raise(PyExc_TypeError, "Indrel is not a record type");
    g_globals = Py_NewRef(PyModule_GetDict(mod.ptr()));
    g_bound_type = rt::getattr(mod, CX_NAME(names::kIntegerBound)).release().ptr();
    g_type = t.release().ptr();
    keep_add_variable(false);
}

struct Reg {
    nb::handle obj;
    bool native;
    nb::object get(size_t slot, PyObject *name) const {
        if (native)
            if (PyObject *v = rt::record_get(obj, slot)) return nb::borrow(v);
        return rt::getattr(obj, name);
    }
    void set(size_t slot, PyObject *name, nb::handle v) const {
        if (native) rt::record_set(obj, slot, v);
        else rt::setattr(obj, name, v);
    }
};

Reg reg_of(nb::handle o) {
    ensure_loaded();
    return Reg{o, (PyObject *)Py_TYPE(o.ptr()) == g_type};
}

/// mapping[key], or null when absent (`key in mapping` then `mapping[key]`). `hash` is the key's
/// hash when the caller has it (-1: not known): a dict then does not compute it again.
nb::object lookup(nb::handle mapping, nb::handle key, Py_hash_t hash = -1) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *v = hash == -1 ? PyDict_GetItemWithError(mapping.ptr(), key.ptr())
                                 : rt::compat::dict_get_known_hash(mapping.ptr(), key.ptr(), hash);
        if (!v && PyErr_Occurred()) rt::throw_error();
        return nb::borrow(v);
    }
    int has = PySequence_Contains(mapping.ptr(), key.ptr());
    if (has < 0) rt::throw_error();
    if (!has) return nb::object();
    return rt::check(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

void store(nb::handle mapping, nb::handle key, nb::handle value, Py_hash_t hash = -1) {
    if (hash != -1 && PyDict_CheckExact(mapping.ptr()))
        rt::check_int(rt::compat::dict_set_known_hash(mapping.ptr(), key.ptr(), value.ptr(), hash));
    else
        rt::check_int(PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()));
}

/// mapping[key] after `if key not in mapping: mapping[key] = {}`.
nb::object inner_of(nb::handle mapping, nb::handle key) {
    if (nb::object inner = lookup(mapping, key)) return inner;
    nb::object fresh = rt::check(PyDict_New());
    store(mapping, key, fresh);
    if (PyDict_CheckExact(mapping.ptr())) return fresh;
    return rt::check(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

nb::object module_global(PyObject *name) {
    PyObject *v = PyDict_GetItemWithError(g_globals, name);
    if (!v) {
        if (PyErr_Occurred()) rt::throw_error();
        rt::raise(PyExc_NameError, "name '%U' is not defined", name);
    }
    return nb::borrow(v);
}

} // namespace

void set_indrel_module(nb::handle indrel_type, nb::handle bound_type, nb::handle module_dict) {
    g_type = Py_NewRef(indrel_type.ptr());
    g_bound_type = Py_NewRef(bound_type.ptr());
    g_globals = Py_NewRef(module_dict.ptr());
    keep_add_variable(true);
}

nb::handle indrel_type() {
    ensure_loaded();
    return g_type;
}

nb::object add_variable_impl(nb::handle registry, nb::handle label, nb::handle subscripts, Py_hash_t hash,
                             bool absent) {
    rt::arg_type_test(label, &PyUnicode_Type, false, "label");
    rt::arg_type_test(subscripts, &PyTuple_Type, false, "subscripts");
    Reg r = reg_of(registry);
    nb::object inner = inner_of(r.get(kVarMap, CX_NAME("var_map")), label);
    nb::object result = absent ? nb::object() : lookup(inner, subscripts, hash);
    if (!result) {
        nb::object index = r.get(kVarNum, CX_NAME("var_num"));
        store(inner, subscripts, index, hash);
        // var_num += 1, then var_num - 1 is the result. In a plain Indrel whose var_num is an int
        // that fits (and is still the one stored), that is the number stored: the same value,
        // returned without being made again.
        long long v = 0;
        int overflow = 1;
        if (r.native && PyLong_CheckExact(index.ptr())) {
            v = rt::compat::long_as_long_long(index.ptr(), &overflow);
            if (v == -1 && PyErr_Occurred()) rt::throw_error();
        }
        if (!overflow && v < LLONG_MAX && r.get(kVarNum, CX_NAME("var_num")).is(index)) {
            r.set(kVarNum, CX_NAME("var_num"), rt::check(PyLong_FromLongLong(v + 1)));
            result = std::move(index);
        } else {
            nb::object one = nb::int_(1);
            nb::object next = rt::check(PyNumber_Add(r.get(kVarNum, CX_NAME("var_num")).ptr(), one.ptr()));
            r.set(kVarNum, CX_NAME("var_num"), next);
            result = rt::check(PyNumber_Subtract(r.get(kVarNum, CX_NAME("var_num")).ptr(), one.ptr()));
        }
    }
    rt::expect_exact(result, &PyLong_Type);
    return result;
}

nb::object field(nb::handle registry, Field which) {
    static PyObject *const names[] = {CX_NAME("var_map"), CX_NAME("var_num"), CX_NAME("integer_bound"),
                                      CX_NAME("continuous_bound")};
    size_t slot = (size_t)which;
    return reg_of(registry).get(slot, names[slot]);
}

bool registers_plainly(nb::handle registry) {
    Reg r = reg_of(registry);
    if (!r.native) return false;
    PyObject *num = rt::record_get(registry, kVarNum);
    PyObject *cls = PyDict_GetItemWithError(g_globals, CX_NAME(names::kIntegerBound));
    if (!cls && PyErr_Occurred()) rt::throw_error();
    bool plain = num && PyLong_CheckExact(num) && cls == g_bound_type;
    if (plain) CX_HIT(RegistryPlain);
    return plain;
}

namespace {

PyObject *g_ndarray = nullptr, *g_generic = nullptr, *g_integer = nullptr;

/// `bound` as a Python int or float when it is a number (a numpy number or a zero-dimensional
/// array is read as the number it holds), else null. Bounds of subscripted variables arrive as
/// zero-dimensional arrays, one per registered entry: they cost one `item()` call.
nb::object bound_number(nb::handle bound) {
    PyObject *b = bound.ptr();
    if (PyLong_Check(b) || PyFloat_Check(b)) return nb::borrow(bound);
    if (PyUnicode_Check(b) || PyBytes_Check(b) || PyByteArray_Check(b)) return {};
    if (!g_ndarray) {
        nb::object np = rt::import("numpy");
        g_generic = rt::getattr(np, CX_NAME("generic")).release().ptr();
        g_integer = rt::getattr(np, CX_NAME("integer")).release().ptr();
        g_ndarray = rt::getattr(np, CX_NAME("ndarray")).release().ptr();
    }
    // A numpy integer (an entry of an integer array): its `item()` is its `__index__`, an int of
    // the same value, had without a method call.
    if (PyObject_TypeCheck(b, (PyTypeObject *)g_integer)) return rt::check(PyNumber_Index(b));
    bool array = PyObject_TypeCheck(b, (PyTypeObject *)g_ndarray);
    if (array || PyObject_TypeCheck(b, (PyTypeObject *)g_generic)) {
        if (array) {
            // A part of an array bound (more axes than subscripts) is no bound of one variable.
            nb::object ndim = rt::getattr(bound, CX_NAME("ndim"));
            if (!PyLong_Check(ndim.ptr()) || PyLong_AsLong(ndim.ptr()) != 0) return {};
        }
        nb::object item = rt::call_method(bound, CX_NAME("item"), {});
        if (PyLong_Check(item.ptr()) || PyFloat_Check(item.ptr())) return item;
        return {};
    }
    if (!PyNumber_Check(b)) return {};
    if (PyObject *real = PyNumber_Float(b)) return nb::steal(real);
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) rt::throw_error();
    PyErr_Clear();
    return {};
}

bool is_nan(nb::handle number) { return PyFloat_Check(number.ptr()) && std::isnan(PyFloat_AS_DOUBLE(number.ptr())); }

[[noreturn]] void bad_bounds(Bound which, nb::handle label, nb::handle subscripts, nb::handle lower, nb::handle upper,
                             const char *why) {
    nb::object message = rt::check(PyUnicode_FromFormat(
        "the %s variable `%S` at %R has the bounds [%.80R, %.80R]: %s",
        which == Bound::Integer ? "integer" : "continuous", label.ptr(), subscripts.ptr(), lower.ptr(), upper.ptr(),
        why));
    nb::object error_type = rt::getattr(rt::import(names::kExceptionsModule), CX_NAME(names::kSubstituteError));
    rt::raise_object(rt::call(error_type, {message}));
}

} // namespace

namespace {

/// A plain int or float as a double when it converts exactly (NaN included), else false.
bool exact_double(PyObject *o, double &out) {
    if (PyFloat_CheckExact(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (!PyLong_CheckExact(o)) return false;
    int overflow = 0;
    long long v = rt::compat::long_as_long_long(o, &overflow);
    if (v == -1 && PyErr_Occurred()) rt::throw_error();
    if (overflow || v > (1LL << 53) || v < -(1LL << 53)) return false;
    out = (double)v;
    return true;
}

} // namespace

namespace {

/// The check of bounds `lower` and `upper` (named in the message) whose numbers are `lo` and `up`
/// (null: not numbers).
void check_numbers(Bound which, nb::handle label, nb::handle subscripts, nb::handle lower, nb::handle upper,
                   const nb::object &lo, const nb::object &up) {
    if (!lo || !up) bad_bounds(which, label, subscripts, lower, upper, "a bound must be a number");
    if (is_nan(lo) || is_nan(up)) bad_bounds(which, label, subscripts, lower, upper, "a bound cannot be NaN");
    int above = PyObject_RichCompareBool(lo.ptr(), up.ptr(), Py_GT);
    if (above < 0) rt::throw_error();
    if (above) bad_bounds(which, label, subscripts, lower, upper, "the lower bound is above the upper bound");
}

bool plain(nb::handle o) { return PyLong_CheckExact(o.ptr()) || PyFloat_CheckExact(o.ptr()); }

} // namespace

void check_bounds(Bound which, nb::handle label, nb::handle subscripts, nb::handle lower, nb::handle upper) {
    // Plain numbers, as most bounds are: decided without a Python call.
    double lo_d, up_d;
    if (exact_double(lower.ptr(), lo_d) && exact_double(upper.ptr(), up_d) && !std::isnan(lo_d) &&
        !std::isnan(up_d) && lo_d <= up_d)
        return;
    nb::object lo = bound_number(lower);
    nb::object up = bound_number(upper);
    check_numbers(which, label, subscripts, lower, upper, lo, up);
}

void check_entry_bounds(Bound which, nb::handle label, nb::handle subscripts, nb::handle lower_constant,
                        nb::handle upper_constant, nb::handle lower, nb::handle upper) {
    if (plain(lower_constant) && plain(upper_constant)) {
        check_bounds(which, label, subscripts, lower_constant, upper_constant);
        return;
    }
    // One side plain (`0` beside an array of upper bounds): its entry is the zero-dimensional
    // array made of it, whose number is that very value, so the constant stands for it without
    // asking the array; the message still shows the entries.
    nb::object lo = plain(lower_constant) ? nb::borrow(lower_constant) : bound_number(lower);
    nb::object up = plain(upper_constant) ? nb::borrow(upper_constant) : bound_number(upper);
    check_numbers(which, label, subscripts, lower, upper, lo, up);
}

nb::object add_bounded_variable_impl(nb::handle registry, Bound which, nb::handle label, nb::handle subscripts,
                                     nb::handle lower, nb::handle upper, Py_hash_t hash, bool absent) {
    Reg r = reg_of(registry);
    nb::object bounds = which == Bound::Integer ? r.get(kIntegerBound, CX_NAME("integer_bound"))
                                                : r.get(kContinuousBound, CX_NAME("continuous_bound"));
    nb::object inner = inner_of(bounds, label);
    nb::object cls = module_global(CX_NAME(names::kIntegerBound));
    nb::object bound = cls.ptr() == g_bound_type
                           ? rt::record_new(cls, {lower, upper})
                           : rt::call_kw(cls, {}, {{CX_NAME("lower"), lower}, {CX_NAME("upper"), upper}});
    store(inner, subscripts, bound, hash);
    nb::object result = runs_natively(registry, CX_NAME("add_variable"), g_add_variable)
                             ? add_variable_impl(registry, label, subscripts, hash, absent)
                             : rt::call_method(registry, CX_NAME("add_variable"), {label, subscripts});
    rt::expect_exact(result, &PyLong_Type);
    return result;
}

} // namespace calyxa_core::registry
