// State that is one per interpreter, and what the modules bound when they loaded.
//
// Every extension module links its own copy of the static libraries, with hidden symbols, so a
// `static` variable in them exists once per module. Whatever must be one for the interpreter (a
// count that one module bumps and a test reads through another, a cache, a flag that one module
// sets while another's code runs, the names a module bound at load) lives in the interpreter
// state dict instead, under one key of this layer, and every module's copy finds it there. This
// header is the only way in: nothing else writes to the interpreter state.
#pragma once

#include <calyxa_rt/rt.hpp>

#include <initializer_list>

namespace calyxa_rt {
namespace nb = nanobind;

/// The interpreter's one object of type T, default-constructed on first use, found under
/// `T::kStateKey`. Never destroyed: it may hold references that the interpreter's finalisation
/// frees first. Each module's copy keeps the pointer it found.
void *interpreter_object(const char *key, void *(*make)());

template <class T> T &interpreter_state() {
    static T *found = nullptr;
    if (!found) [[unlikely]]
        found = static_cast<T *>(interpreter_object(T::kStateKey, []() -> void * { return new T(); }));
    return *found;
}

// ------------------------------------------------------------------------------------------------
// What was bound at load
//
// A native fast path may only be taken while what it stands in for is as the module defined it:
// a patched module attribute or class method must be called, as Python code would call it. So
// modules record at load what they defined, and the fast paths compare with that at call time.

/// Record, at the end of a module's body, its namespace as bound at load and the class dicts of
/// the classes in it (the first registration of a class wins). A module registered again (a new
/// load of it) replaces its entry; the old one is kept, since `loaded_value` hands out
/// references into it.
void register_module(nb::module_ &m);

/// Are `names` of the module `module_name` (one that called `register_module`) all still bound
/// to what they were bound to at load? False for a module never registered or a name it did not
/// define.
bool names_as_loaded(const char *module_name, std::initializer_list<const char *> names);

/// The value `name` of module `module_name` had at load (borrowed: kept for the life of the
/// interpreter; null when unknown).
PyObject *loaded_value(const char *module_name, const char *name);

/// Record `value` under `key` unless something was recorded there before (the first load wins),
/// for what is not a module name: a class's method as defined, numpy's functions as imported.
void remember(const char *key, nb::handle value);

/// What `remember` recorded under `key` (borrowed, kept for the life of the interpreter), or null.
PyObject *remembered(const char *key);

/// The tables of registered modules as they stand now: "modules" (name -> (live namespace, copy
/// at load)) and "classes" (class -> copy of its dict at load), and the dict holding them, owned
/// by the reader. Readers that keep conclusions drawn from them watch these dicts' versions.
struct LoadedTables {
    nb::object holder, modules, classes;
};
bool read_loaded(LoadedTables &t);

/// A registered module: its live namespace and the copy taken when it loaded, both owned (what
/// foreign code does to the tables meanwhile cannot free them under a reader).
struct LoadedModule {
    nb::object dict, snap;
    bool ok = false;
    /// The value bound at load (borrowed from the copy), or null.
    PyObject *orig(PyObject *name) const;
    /// Is `name` still bound to what it was bound to at load?
    bool pinned(PyObject *name) const;
};
LoadedModule loaded_module(const LoadedTables &t, const char *module_name);
/// The module as registered now (not ok when unknown).
LoadedModule loaded_module(const char *module_name);

} // namespace calyxa_rt
