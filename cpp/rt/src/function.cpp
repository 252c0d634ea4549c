// The function object of the runtime layer: exact argument parsing, Python-visible metadata,
// method binding and call-time namespace lookups.
//
// ┌──────────────────────────────────────────────────────────────────────────────────────────────┐
// │ Argument parsing follows one fixed algorithm, so every function of the package reports the  │
// │ same errors in the same order:                                                               │
// │  1. more positional arguments than positional parameters, or (without keywords) fewer than  │
// │     the required ones: "f() takes exactly|at least|at most N positional argument(s) (M      │
// │     given)"; "exactly" when there are no defaults;                                           │
// │  2. with keywords, each missing required parameter is looked up by name in order; the first │
// │     one absent gives the same count error, with its own position as the number given;        │
// │  3. every keyword must then name a parameter not already given by position: otherwise        │
// │     "f() got multiple values for keyword argument 'k'" or "f() got an unexpected keyword     │
// │     argument 'k'", in keyword order;                                                          │
// │  4. defaults fill the rest; a required keyword-only parameter still missing gives            │
// │     "f() needs keyword-only argument k".                                                     │
// │ A `*name` parameter takes the extra positional arguments as a tuple (never "at most"); it    │
// │ cannot be given by keyword.                                                                  │
// │ A method's counts include `self`, since binding passes it as the first positional argument.  │
// │                                                                                              │
// │ The type is created once per interpreter and shared by every extension module through the    │
// │ interpreter's state dict, so functions of all modules are one type.                          │
// └──────────────────────────────────────────────────────────────────────────────────────────────┘
#include <calyxa_rt/rt.hpp>
#include <calyxa_rt/state.hpp>

#include <structmember.h>

#include <cstring>
#include <memory>
#include <string>

namespace calyxa_rt {
namespace {

struct FunctionData {
    std::string name;
    std::vector<std::string> param_names;
    std::vector<PyObject *> interned; ///< interned parameter names, same order
    size_t npos = 0;                  ///< positional-or-keyword parameters
    size_t nreq = 0;                  ///< required positional parameters (a prefix)
    size_t nparams = 0;               ///< npos + star + keyword-only
    bool has_star = false;            ///< parameter npos is `*name`
    std::vector<nb::object> defaults; ///< per parameter; null when required
};

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Impl impl;
    FunctionData *data;
    PyObject *name, *qualname, *module, *doc, *annotations, *defaults, *kwdefaults, *globals,
        *closure, *dict;
};

#define CX_FN(o) reinterpret_cast<FunctionObject *>(o)

[[noreturn]] void argtuple_invalid(const FunctionData &d, size_t found) {
    bool exact = d.nreq == d.npos && !d.has_star;
    size_t expected;
    const char *more_or_less;
    if (found < d.nreq) {
        expected = d.nreq;
        more_or_less = "at least";
    } else {
        expected = d.npos;
        more_or_less = "at most";
    }
    if (exact) more_or_less = "exactly";
    raise(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
          d.name.c_str(), more_or_less, (Py_ssize_t)expected, expected == 1 ? "" : "s",
          (Py_ssize_t)found);
}

// Index of `key` among the parameter names in [from, to), or -1. Identity first (the usual case:
// interned keyword names), then string equality.
Py_ssize_t find_param(const FunctionData &d, PyObject *key, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
        if (d.interned[i] == key && !(d.has_star && i == d.npos)) return (Py_ssize_t)i;
    for (size_t i = from; i < to; ++i) {
        if (d.has_star && i == d.npos) continue;
        int eq = PyUnicode_Compare(d.interned[i], key) == 0;
        if (PyErr_Occurred()) throw_error();
        if (eq) return (Py_ssize_t)i;
    }
    return -1;
}

void parse(const FunctionData &d, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
           PyObject **values, nb::object &star) {
    size_t given = (size_t)nargs;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (given > d.npos && !d.has_star) argtuple_invalid(d, given);
    size_t n = given < d.npos ? given : d.npos; // positional parameters filled by position
    for (size_t i = 0; i < n; ++i) values[i] = args[i];
    for (size_t i = n; i < d.nparams; ++i) values[i] = nullptr;
    if (d.has_star) {
        star = check(PyTuple_New((Py_ssize_t)(given - n)));
        for (size_t i = n; i < given; ++i) PyTuple_SET_ITEM(star.ptr(), i - n, Py_NewRef(args[i]));
        values[d.npos] = star.ptr();
    }
    if (nkw == 0) {
        if (n < d.nreq) argtuple_invalid(d, n);
    } else {
        PyObject *const *kwvalues = args + nargs;
        // Required positional parameters missing by position must come by name, in order.
        for (size_t i = n; i < d.nreq; ++i) {
            Py_ssize_t j = -1;
            for (Py_ssize_t k = 0; k < nkw; ++k)
                if (PyTuple_GET_ITEM(kwnames, k) == d.interned[i]) { j = k; break; }
            if (j < 0)
                for (Py_ssize_t k = 0; k < nkw; ++k) {
                    if (PyUnicode_Compare(PyTuple_GET_ITEM(kwnames, k), d.interned[i]) == 0) {
                        j = k;
                        break;
                    }
                    if (PyErr_Occurred()) throw_error();
                }
            if (j < 0) argtuple_invalid(d, i);
        }
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t idx = find_param(d, key, n, d.nparams);
            if (idx >= 0) {
                values[idx] = kwvalues[k];
                continue;
            }
            if (find_param(d, key, 0, n) >= 0)
                raise(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                      d.name.c_str(), key);
            raise(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", d.name.c_str(),
                  key);
        }
    }
    for (size_t i = n; i < d.nparams; ++i) {
        if (values[i]) continue;
        if (d.defaults[i]) {
            values[i] = d.defaults[i].ptr();
        } else if (i >= d.npos) {
            raise(PyExc_TypeError, "%s() needs keyword-only argument %s", d.name.c_str(),
                  d.param_names[i].c_str());
        } else {
            argtuple_invalid(d, i); // unreachable: required ones were checked above
        }
    }
}

PyObject *fn_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    FunctionObject *f = CX_FN(self);
    const FunctionData &d = *f->data;
    PyObject *small[12];
    std::unique_ptr<PyObject *[]> big;
    PyObject **values = small;
    if (d.nparams > 12) {
        big.reset(new PyObject *[d.nparams]);
        values = big.get();
    }
    try {
        nb::object star; // owns the `*name` tuple for the duration of the call
        parse(d, args, PyVectorcall_NARGS(nargsf), kwnames, values, star);
        Call call{values, self, d.nparams};
        return f->impl(call).release().ptr();
    } catch (...) {
        return translate_current_exception();
    }
}

int fn_traverse(PyObject *self, visitproc visit, void *arg) {
    FunctionObject *f = CX_FN(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->annotations);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->globals);
    Py_VISIT(f->closure);
    Py_VISIT(f->dict);
    if (f->data)
        for (auto &o : f->data->defaults)
            if (o) Py_VISIT(o.ptr());
    return 0;
}

int fn_clear(PyObject *self) {
    FunctionObject *f = CX_FN(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->closure);
    Py_CLEAR(f->dict);
    // The defaults are visited above: a cycle through one is only broken if they go here too.
    // (A cleared default leaves its parameter required, which only a collected object can meet.)
    if (f->data)
        for (auto &o : f->data->defaults) o.reset();
    return 0;
}

void fn_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    fn_clear(self);
    delete CX_FN(self)->data;
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject *fn_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *fn_repr(PyObject *self) {
    // __qualname__ can be set to anything or deleted: fall back to the name given at creation.
    PyObject *qualname = CX_FN(self)->qualname;
    if (qualname && PyUnicode_Check(qualname))
        return PyUnicode_FromFormat("<function %U at %p>", qualname, self);
    return PyUnicode_FromFormat("<function %s at %p>", CX_FN(self)->data->name.c_str(), self);
}

PyMemberDef fn_members[] = {
    {"__name__", T_OBJECT, offsetof(FunctionObject, name), 0, nullptr},
    {"__qualname__", T_OBJECT, offsetof(FunctionObject, qualname), 0, nullptr},
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__annotations__", T_OBJECT, offsetof(FunctionObject, annotations), 0, nullptr},
    {"__defaults__", T_OBJECT, offsetof(FunctionObject, defaults), READONLY, nullptr},
    {"__kwdefaults__", T_OBJECT, offsetof(FunctionObject, kwdefaults), READONLY, nullptr},
    {"__globals__", T_OBJECT, offsetof(FunctionObject, globals), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// `__signature__`, which inspect.signature (and so help() and IDEs) reads before anything else:
// made on each read from the parameter table the calls are parsed with, the defaults they are
// filled in with and the annotations as they stand now (strings, never evaluated). A signature
// assigned to the function is kept in its __dict__, as a Python function keeps one, and wins.
PyObject *fn_get_signature(PyObject *self, void *) {
    try {
        FunctionObject *f = CX_FN(self);
        if (f->dict) {
            PyObject *assigned = PyDict_GetItemWithError(f->dict, CX_NAME("__signature__"));
            if (assigned) return Py_NewRef(assigned);
            if (PyErr_Occurred()) throw_error();
        }
        nb::object inspect = import("inspect");
        nb::object parameter = getattr(inspect, CX_NAME("Parameter"));
        nb::object empty = getattr(parameter, CX_NAME("empty"));
        nb::object positional = getattr(parameter, CX_NAME("POSITIONAL_OR_KEYWORD"));
        nb::object var_positional = getattr(parameter, CX_NAME("VAR_POSITIONAL"));
        nb::object keyword_only = getattr(parameter, CX_NAME("KEYWORD_ONLY"));
        // __annotations__ can be replaced by anything: only a dict is read.
        PyObject *annotations = f->annotations && PyDict_Check(f->annotations) ? f->annotations : nullptr;
        auto annotation_of = [&](PyObject *name) -> nb::object {
            if (!annotations) return empty;
            PyObject *a = PyDict_GetItemWithError(annotations, name);
            if (!a) {
                if (PyErr_Occurred()) throw_error();
                return empty;
            }
            return nb::borrow(a);
        };
        const FunctionData &d = *f->data;
        nb::list params;
        for (size_t i = 0; i < d.nparams; ++i) {
            nb::handle kind = d.has_star && i == d.npos ? var_positional : i < d.npos ? positional : keyword_only;
            nb::handle def = d.defaults[i] ? nb::handle(d.defaults[i]) : nb::handle(empty);
            params.append(call_kw(parameter, {d.interned[i], kind},
                                  {{CX_NAME("default"), def}, {CX_NAME("annotation"), annotation_of(d.interned[i])}}));
        }
        return call_kw(getattr(inspect, CX_NAME("Signature")), {params},
                       {{CX_NAME("return_annotation"), annotation_of(CX_NAME("return"))}})
            .release()
            .ptr();
    } catch (...) {
        return translate_current_exception();
    }
}

int fn_set_signature(PyObject *self, PyObject *value, void *) {
    PyObject *dict = PyObject_GenericGetDict(self, nullptr);
    if (!dict) return -1;
    int rc;
    if (value) {
        rc = PyDict_SetItem(dict, CX_NAME("__signature__"), value);
    } else {
        rc = PyDict_DelItem(dict, CX_NAME("__signature__"));
        if (rc < 0 && PyErr_ExceptionMatches(PyExc_KeyError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_AttributeError, "__signature__");
        }
    }
    Py_DECREF(dict);
    return rc;
}

PyGetSetDef fn_getset[] = {{"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
                           {"__signature__", fn_get_signature, fn_set_signature, nullptr, nullptr},
                           {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot fn_slots[] = {{Py_tp_dealloc, (void *)fn_dealloc},
                          {Py_tp_traverse, (void *)fn_traverse},
                          {Py_tp_clear, (void *)fn_clear},
                          {Py_tp_call, (void *)PyVectorcall_Call},
                          {Py_tp_descr_get, (void *)fn_descr_get},
                          {Py_tp_repr, (void *)fn_repr},
                          {Py_tp_members, (void *)fn_members},
                          {Py_tp_getset, (void *)fn_getset},
                          {0, nullptr}};

PyType_Spec fn_spec = {"calyxa_rt.function", sizeof(FunctionObject), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                           Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                       fn_slots};

// The one function type of the interpreter, shared by every module through the interpreter's
// state (see state.hpp).
PyTypeObject *function_type() {
    static PyTypeObject *type = nullptr;
    if (type) return type;
    const char *key = "calyxa_rt.function.v1";
    PyObject *existing = remembered(key);
    if (existing) {
        type = (PyTypeObject *)existing;
        return type;
    }
    PyObject *t = PyType_FromSpec(&fn_spec);
    if (!t) throw_error();
    // The dotted spec name put the string "calyxa_rt" under __module__ in the type dict, hiding
    // the per-function __module__ member: put the member descriptor back.
    PyObject *descr = PyDescr_NewMember((PyTypeObject *)t, &fn_members[2]);
    if (!descr || PyDict_SetItemString(((PyTypeObject *)t)->tp_dict, "__module__", descr) < 0)
        throw_error();
    Py_DECREF(descr);
    PyType_Modified((PyTypeObject *)t);
    remember(key, t);
    Py_DECREF(t); // the interpreter's state keeps it alive for the life of the interpreter
    type = (PyTypeObject *)t;
    return type;
}

} // namespace

nb::handle Call::globals() const { return CX_FN(fn)->globals; }

nb::object Call::global(PyObject *name) const {
    PyObject *g = CX_FN(fn)->globals;
    PyObject *v = PyDict_GetItemWithError(g, name);
    if (!v) {
        if (PyErr_Occurred()) throw_error();
        v = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
        if (!v) {
            if (PyErr_Occurred()) throw_error();
            raise(PyExc_NameError, "name '%U' is not defined", name);
        }
    }
    return nb::borrow(v);
}

nb::handle Call::closure() const { return CX_FN(fn)->closure; }

const char *Call::param_name(size_t i) const { return CX_FN(fn)->data->param_names[i].c_str(); }

void Call::arg_exact(size_t i, PyTypeObject *type, bool none_ok) const {
    arg_type_test(args[i], type, none_ok, param_name(i));
}

nb::object make_function(FunctionSpec spec, Impl impl, nb::handle globals, nb::handle closure) {
    PyTypeObject *tp = function_type();
    auto data = std::make_unique<FunctionData>();
    data->name = spec.name;
    bool seen_default = false;
    for (auto &p : spec.params) {
        data->param_names.emplace_back(p.name);
        data->interned.push_back(intern(p.name));
        data->defaults.push_back(p.default_value);
        if (data->has_star && !p.kwonly)
            raise(PyExc_SystemError, "%s: positional parameter after *%s", spec.name, spec.params[data->npos].name);
        if (p.star) {
            if (p.kwonly || p.default_value || data->has_star || data->param_names.size() != data->npos + 1)
                raise(PyExc_SystemError, "%s: misplaced *%s", spec.name, p.name);
            data->has_star = true;
        } else if (!p.kwonly) {
            ++data->npos;
            if (p.default_value) seen_default = true;
            else if (seen_default)
                raise(PyExc_SystemError, "%s: required parameter after a default", spec.name);
            else ++data->nreq;
        }
    }
    data->nparams = spec.params.size();

    // (PyObject_GC_New takes the reference a heap type's instance holds to its type.)
    FunctionObject *f = PyObject_GC_New(FunctionObject, tp);
    if (!f) throw_error();
    f->vectorcall = fn_vectorcall;
    f->impl = impl;
    f->data = data.release();
    f->name = f->qualname = f->module = f->doc = f->annotations = f->defaults = f->kwdefaults =
        f->globals = f->closure = f->dict = nullptr;
    nb::object self = nb::steal((PyObject *)f);

    f->name = nb::str(spec.name).release().ptr();
    f->qualname = nb::str(spec.qualname ? spec.qualname : spec.name).release().ptr();
    PyObject *modname = globals ? PyDict_GetItemString(globals.ptr(), "__name__") : nullptr;
    f->module = Py_NewRef(modname ? modname : Py_None);
    f->doc = spec.doc ? nb::str(spec.doc).release().ptr() : Py_NewRef(Py_None);
    nb::dict ann;
    for (auto &[k, v] : spec.annotations) ann[k] = nb::str(v);
    f->annotations = ann.release().ptr();
    nb::list defs;
    nb::dict kwdefs;
    for (auto &p : spec.params) {
        if (!p.default_value || p.star) continue;
        if (p.kwonly) kwdefs[p.name] = p.default_value;
        else defs.append(p.default_value);
    }
    f->defaults = nb::len(defs) ? PyList_AsTuple(defs.ptr()) : Py_NewRef(Py_None);
    f->kwdefaults = nb::len(kwdefs) ? kwdefs.release().ptr() : Py_NewRef(Py_None);
    f->globals = Py_NewRef(globals ? globals.ptr() : Py_None);
    f->closure = Py_NewRef(closure ? closure.ptr() : Py_None);
    PyObject_GC_Track((PyObject *)f);
    return self;
}

nb::object def(nb::module_ &m, FunctionSpec spec, Impl impl) {
    const char *name = spec.name;
    nb::object fn = make_function(std::move(spec), impl, nb::borrow(PyModule_GetDict(m.ptr())));
    m.attr(name) = fn;
    return fn;
}

bool is_function(nb::handle obj) { return Py_TYPE(obj.ptr()) == function_type(); }

bool function_has_impl(nb::handle obj, Impl impl) {
    return is_function(obj) && CX_FN(obj.ptr())->impl == impl;
}

bool force_generic(const Call &c) {
    PyObject *flag = PyDict_GetItemWithError(c.globals().ptr(), CX_NAME("_force_generic"));
    if (!flag) {
        if (PyErr_Occurred()) throw_error();
        return false;
    }
    return truthy(flag);
}

} // namespace calyxa_rt
