// Per-interpreter state and the load-time tables (see calyxa_rt/state.hpp).
#include <calyxa_rt/state.hpp>

namespace calyxa_rt {

namespace {

/// The interpreter state dict (it lives as long as the interpreter).
PyObject *state_dict() {
    PyObject *state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    // PyInterpreterState_GetDict can return null without setting an error, so a SystemError is
    // raised in that case and any pending error is passed on otherwise.
    if (!state) {
        if (!PyErr_Occurred()) raise(PyExc_SystemError, "no interpreter state dict");
        throw_error();
    }
    return state;
}

// Returns a borrowed value, or null when the key is absent; it throws only when the lookup itself
// fails, so callers can tell a missing key from a failure.
PyObject *dict_get(PyObject *d, PyObject *key) {
    PyObject *v = PyDict_GetItemWithError(d, key);
    if (!v && PyErr_Occurred()) throw_error();
    return v;
}

// The objects table holds capsules made by interpreter_object; the loaded table is the load-time
// registry.
constexpr const char *kObjectsKey = "calyxa_rt.objects";
constexpr const char *kLoadedKey = "calyxa_rt.loaded";

/// The dict under `key` in the interpreter state, made on first use.
PyObject *state_table(const char *key, void (*fill)(PyObject *)) {
    PyObject *state = state_dict();
    nb::object name = check(PyUnicode_InternFromString(key));
    if (PyObject *t = dict_get(state, name.ptr())) {
        // Any other value under the key is refused rather than used as a table.
        if (!PyDict_CheckExact(t)) raise(PyExc_SystemError, "the interpreter state entry %s is damaged", key);
        return t;
    }
    nb::dict fresh;
    // The table is filled before it is stored, so a throwing fill leaves nothing half-built in the
    // state dict.
    if (fill) fill(fresh.ptr());
    check_int(PyDict_SetItem(state, name.ptr(), fresh.ptr()));
    return fresh.ptr(); // kept alive by the state dict
}

PyObject *loaded_holder() {
    // The registry holds three dicts (modules, classes, values) and the retired list.
    return state_table(kLoadedKey, [](PyObject *d) {
        for (const char *name : {"modules", "classes", "values"}) {
            nb::dict table;
            check_int(PyDict_SetItemString(d, name, table.ptr()));
        }
        nb::list retired;
        check_int(PyDict_SetItemString(d, "retired", retired.ptr()));
    });
}

PyObject *holder_table(PyObject *holder, const char *name) {
    PyObject *t = PyDict_GetItemString(holder, name);
    // Both types are accepted because "retired" is a list and the other entries are dicts.
    if (!t || !(PyDict_CheckExact(t) || PyList_CheckExact(t)))
        raise(PyExc_SystemError, "the load-time registry is damaged (%s)", name);
    return t;
}

nb::object interned(const char *s) { return check(PyUnicode_InternFromString(s)); }

} // namespace

void *interpreter_object(const char *key, void *(*make)()) {
    PyObject *objects = state_table(kObjectsKey, nullptr);
    if (PyObject *capsule = PyDict_GetItemString(objects, key)) {
        // The capsule's name must equal the key, or the pointer lookup fails and throws.
        void *p = PyCapsule_GetPointer(capsule, key);
        if (!p) throw_error();
        return p;
    }
    // make runs only on the first request in this interpreter; later calls get the same pointer.
    void *p = make();
    // No destructor: the object outlives the interpreter's own finalisation order (see header).
    nb::object capsule = check(PyCapsule_New(p, key, nullptr));
    check_int(PyDict_SetItemString(objects, key, capsule.ptr()));
    return p;
}

void register_module(nb::module_ &m) {
    PyObject *holder = loaded_holder();
    PyObject *modules = holder_table(holder, "modules"), *classes = holder_table(holder, "classes");
    PyObject *dict = PyModule_GetDict(m.ptr());
    // The copy keeps each name's value at registration, so later rebinding in the live module dict
    // can be detected.
    nb::object snap = check(PyDict_Copy(dict));
    nb::object name = getattr(m, CX_NAME("__name__"));
    // Registering a module name again keeps the earlier (dict, snapshot) pair alive in the retired
    // list instead of dropping it.
    if (PyObject *old = dict_get(modules, name.ptr()))
        check_int(PyList_Append(holder_table(holder, "retired"), old));
    check_int(PyDict_SetItem(modules, name.ptr(), nb::make_tuple(nb::handle(dict), snap).ptr()));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(snap.ptr(), &pos, &k, &v)) {
        // Classes are keyed by the type object; a type already recorded keeps the dict copied the
        // first time it was seen.
        if (!PyType_Check(v) || dict_get(classes, v)) continue;
        nb::object copy = check(PyDict_Copy(((PyTypeObject *)v)->tp_dict));
        check_int(PyDict_SetItem(classes, v, copy.ptr()));
    }
}

bool read_loaded(LoadedTables &t) {
    // Unlike loaded_holder, this never creates the registry: any absent or damaged part gives
    // false.
    PyObject *state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state) return false;
    PyObject *holder = dict_get(state, CX_NAME("calyxa_rt.loaded"));
    if (!holder || !PyDict_CheckExact(holder)) return false;
    PyObject *modules = dict_get(holder, CX_NAME("modules"));
    PyObject *classes = dict_get(holder, CX_NAME("classes"));
    if (!modules || !classes || !PyDict_CheckExact(modules) || !PyDict_CheckExact(classes)) return false;
    t.holder = nb::borrow(holder);
    t.modules = nb::borrow(modules);
    t.classes = nb::borrow(classes);
    return true;
}

// Null when the module has no snapshot or the name was not in it at registration.
PyObject *LoadedModule::orig(PyObject *name) const { return snap ? dict_get(snap.ptr(), name) : nullptr; }

bool LoadedModule::pinned(PyObject *name) const {
    PyObject *o = orig(name);
    // Compares by identity: after `mod.f = g` the live value differs from the snapshot's, so
    // pinned("f") is false.
    return o && dict_get(dict.ptr(), name) == o;
}

LoadedModule loaded_module(const LoadedTables &t, const char *module_name) {
    LoadedModule m;
    nb::object name = interned(module_name);
    PyObject *entry = dict_get(t.modules.ptr(), name.ptr());
    // A malformed entry yields a default LoadedModule whose ok stays false.
    if (!entry || !PyTuple_CheckExact(entry) || PyTuple_GET_SIZE(entry) != 2) return m;
    PyObject *dict = PyTuple_GET_ITEM(entry, 0), *snap = PyTuple_GET_ITEM(entry, 1);
    if (!PyDict_Check(dict) || !PyDict_CheckExact(snap)) return m;
    m.dict = nb::borrow(dict);
    m.snap = nb::borrow(snap);
    m.ok = true;
    return m;
}

LoadedModule loaded_module(const char *module_name) {
    LoadedTables t;
    if (!read_loaded(t)) return LoadedModule();
    return loaded_module(t, module_name);
}

// True only when every listed name still holds its load-time object; an empty list gives true for
// any registered module.
bool names_as_loaded(const char *module_name, std::initializer_list<const char *> names) {
    LoadedModule m = loaded_module(module_name);
    if (!m.ok) return false;
    for (const char *name : names)
        if (!m.pinned(interned(name).ptr())) return false;
    return true;
}

PyObject *loaded_value(const char *module_name, const char *name) {
    LoadedModule m = loaded_module(module_name);
    if (!m.ok) return nullptr;
    return m.orig(interned(name).ptr());
}

void remember(const char *key, nb::handle value) {
    PyObject *values = holder_table(loaded_holder(), "values");
    // The first value stored under a key stays; function_type relies on this so every module gets
    // one shared type.
    if (PyDict_GetItemString(values, key)) return;
    check_int(PyDict_SetItemString(values, key, value.ptr()));
}

PyObject *remembered(const char *key) {
    // Never creates anything; returns a borrowed value kept alive by the registry, or null when
    // any level is missing.
    PyObject *state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state) return nullptr;
    PyObject *holder = PyDict_GetItemString(state, kLoadedKey);
    if (!holder || !PyDict_CheckExact(holder)) return nullptr;
    PyObject *values = PyDict_GetItemString(holder, "values");
    if (!values || !PyDict_CheckExact(values)) return nullptr;
    return PyDict_GetItemString(values, key);
}

} // namespace calyxa_rt
