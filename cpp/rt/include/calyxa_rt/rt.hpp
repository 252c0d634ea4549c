// calyxa_rt: the one place where the Python-visible behaviour of every extension module is made.
//
// ┌──────────────────────────────────────────────────────────────────────────────────────────────┐
// │ Every public callable of the package is a `calyxa_rt.function` object (see Function below):  │
// │ it parses its arguments with the exact messages users see from the package ("f() takes       │
// │ exactly 2 positional arguments (3 given)", unexpected / repeated keywords), carries          │
// │ __name__, __qualname__, __module__, __doc__, __annotations__ (strings, never evaluated),    │
// │ __defaults__ and __signature__ (for inspect.signature and help(), made from the same         │
// │ table), binds as a method, and looks names up in its module's namespace at call time.        │
// │                                                                                              │
// │ Implementations are plain C++ functions `nb::object impl(Call &)`. They report failures by   │
// │ throwing nb::python_error (the Python error indicator packed into a C++ exception); the      │
// │ function object turns it back into the Python error at the boundary. Helpers below cover the │
// │ remaining exact behaviours: argument type tests, held-value/result type tests, unpacking,    │
// │ raising with __cause__ or __context__, record (dataclass-like) and enum factories, Python   │
// │ classes with native methods, and a recursion guard that also watches the C stack.            │
// └──────────────────────────────────────────────────────────────────────────────────────────────┘
#pragma once

#include <nanobind/nanobind.h>
#include <calyxa_rt/cpython_compat.hpp> // the private CPython calls, behind wrappers

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace calyxa_rt {
namespace nb = nanobind;

// ------------------------------------------------------------------------------------------------
// Errors

/// Throw the error currently set in the interpreter as a C++ exception.
[[noreturn]] void throw_error();
/// Set `type(message)` (printf-style, PyUnicode_FromFormat codes) and throw it.
[[noreturn]] void raise(PyObject *type, const char *fmt, ...);
/// Throw `exc` (an exception instance) as the current error.
[[noreturn]] void raise_object(nb::handle exc);
/// Throw `exc` as if raised inside `except caught:` with `raise exc from caught`:
/// __cause__ and __context__ both set to the caught exception.
[[noreturn]] void raise_from(nb::handle exc, const nb::python_error &caught);
/// Throw `exc` as if raised inside `except caught:` without `from`: only __context__ set.
[[noreturn]] void raise_in_except(nb::handle exc, const nb::python_error &caught);
/// UnboundLocalError for the local variable `name`, worded as the running interpreter words it.
[[noreturn]] void raise_unbound_local(const char *name);
/// The caught exception object (a new reference).
nb::object error_value(const nb::python_error &caught);
/// Check a CPython result: throw the pending error if `p` is null. Returns a new reference.
inline nb::object check(PyObject *p) {
    if (!p) throw_error();
    return nb::steal(p);
}
inline void check_int(int rc) {
    if (rc < 0) throw_error();
}

// ------------------------------------------------------------------------------------------------
// Names: interned strings made once per call site.

/// An interned str built on first use, kept for the life of the process.
PyObject *intern(const char *s);
#define CX_NAME(literal)                                                                           \
    ([]() -> PyObject * {                                                                          \
        static PyObject *cx_name_ = ::calyxa_rt::intern(literal);                                  \
        return cx_name_;                                                                           \
    }())

// ------------------------------------------------------------------------------------------------
// Functions

struct Call;
using Impl = nb::object (*)(Call &);

/// One parameter of a signature.
struct Param {
    const char *name;
    nb::object default_value{}; ///< null: required
    bool kwonly = false;
    bool star = false; ///< `*name`: the extra positional arguments as a tuple
};

/// Convenience constructors for Param lists.
inline Param req(const char *name) { return Param{name, {}, false}; }
inline Param opt(const char *name, nb::object def) { return Param{name, std::move(def), false}; }
inline Param kwopt(const char *name, nb::object def) { return Param{name, std::move(def), true}; }
inline Param kwreq(const char *name) { return Param{name, {}, true}; }
/// `*name`, placed right after the positional parameters (before any keyword-only one).
inline Param star(const char *name) { return Param{name, {}, false, true}; }

/// Everything a function object shows to Python besides its behaviour.
struct FunctionSpec {
    const char *name;
    std::vector<Param> params;                                    ///< self included for methods
    const char *doc = nullptr;                                    ///< None when null
    std::vector<std::pair<const char *, const char *>> annotations; ///< "return" for the result
    const char *qualname = nullptr; ///< defaults to name (or Class.name for methods)
};

/// Arguments of one call, resolved against the signature (defaults filled in).
struct Call {
    PyObject *const *args; ///< borrowed, one per parameter
    PyObject *fn;          ///< the function object being called
    size_t nargs;

    nb::handle operator[](size_t i) const { return args[i]; }
    /// The module namespace the function was defined in (its globals).
    nb::handle globals() const;
    /// A name of the module namespace (then builtins) looked up now; NameError if absent.
    nb::object global(PyObject *name) const;
    /// The object attached to this function at creation (closures), or None.
    nb::handle closure() const;
    /// Exact type test of argument `i` ("Argument '%.200s' has incorrect type ...").
    void arg_exact(size_t i, PyTypeObject *type, bool none_ok) const;
    const char *param_name(size_t i) const;
};

/// The calling function's module test switch `_force_generic`, read now (false when the module
/// has none). Modules with a native fast path keep their generic path reachable through it.
bool force_generic(const Call &c);

/// Create a function object (not bound anywhere). `globals` is the module dict names are looked
/// up in; `module_name` fills __module__.
nb::object make_function(FunctionSpec spec, Impl impl, nb::handle globals, nb::handle closure = {});

/// Define a module-level function `spec.name` in module `m`.
nb::object def(nb::module_ &m, FunctionSpec spec, Impl impl);

/// Is `obj` one of our function objects, and is it the one made from `impl`?
bool is_function(nb::handle obj);
bool function_has_impl(nb::handle obj, Impl impl);

// ------------------------------------------------------------------------------------------------
// Exact type tests and unpacking

/// "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)" unless `obj` is exactly
/// of `type` (or None where allowed).
void arg_type_test(nb::handle obj, PyTypeObject *type, bool none_ok, const char *name);
/// "Expected %s, got %.200s" unless `obj` is exactly of `type` or None. Used for values held in a
/// declared local and for declared results. A str declaration prints "unicode".
void expect_exact(nb::handle obj, PyTypeObject *type);
/// Unpack `obj` into exactly `n` values: tuples and lists of that length, or any iterable that
/// yields exactly `n` items.
std::vector<nb::object> unpack_exact(nb::handle obj, size_t n);

// ------------------------------------------------------------------------------------------------
// Records, enums, classes

/// One field of a record: its name and its declared type as an annotation string.
struct Field {
    const char *name;
    const char *annotation;
};

/// A plain record type (dataclass-like): __init__ over the fields in order, by position or name,
/// no defaults; field-wise ==; repr "Name(a=..., b=...)"; unhashable; mutable; subclassable.
/// Field values are stored in fixed slots, read natively with record_get / record_set.
nb::object make_record(nb::module_ &m, const char *name, std::vector<Field> fields,
                       const char *doc = nullptr);
/// Native slot access. `i` is the field index in declaration order; no type test on `obj`.
PyObject *record_get(nb::handle obj, size_t i); ///< borrowed; null when unset (or deferred)
void record_set(nb::handle obj, size_t i, nb::handle value);
/// Build an instance of a record type natively from owned field values (no __init__ call).
nb::object record_new(nb::handle type, std::initializer_list<nb::handle> values);
/// Is `type` a record type made by make_record (or a subclass of one)?
bool is_record_type(nb::handle type);

/// A plain enum.Enum subclass with members numbered 1, 2, 3 in declaration order.
nb::object make_enum(nb::module_ &m, const char *name, std::vector<const char *> members);

/// Methods of a class, built into function objects with qualname "Class.name".
struct MethodDef {
    FunctionSpec spec;
    Impl impl;
    enum Kind { Instance, Static, Class } kind = Instance;
};

/// A Python class created as `type(name, bases, namespace)`: instances carry a __dict__ and can be
/// subclassed from Python; the methods are native function objects. The class is also set as an
/// attribute of `m`.
nb::object make_class(nb::module_ &m, const char *name, nb::handle bases, std::vector<MethodDef> methods,
                      const char *doc = nullptr,
                      std::vector<std::pair<const char *, const char *>> annotations = {});
/// A record type (as above) that also carries methods: each becomes a native function object on
/// the type with qualname "Name.method" (Static / Class kinds wrapped as such).
nb::object make_record(nb::module_ &m, const char *name, std::vector<Field> fields, const char *doc,
                       std::vector<MethodDef> methods);

/// Native data from which a record of a deferred-field type (make_deferred_record) makes the
/// fields it left unset, the first time anything reads any field. The fields are made by
/// `fill(self, record)` (it sets the unset slots with record_set); the data is then released
/// (`destroy`) once nobody holds it. `kind` tells the native readers what the data is; they
/// read it without making the fields while they hold it (DeferredHold).
struct DeferredFields {
    uint32_t kind = 0;
    void (*fill)(DeferredFields *self, PyObject *record) = nullptr;
    void (*destroy)(DeferredFields *self) noexcept = nullptr;
    /// Visit the Python objects the data holds that may lead back to the record (the garbage
    /// collector sees cycles through them); null when it holds none.
    int (*traverse)(DeferredFields *self, visitproc visit, void *arg) = nullptr;
    size_t holds = 1; ///< the record's own hold, and one per DeferredHold
};
/// A record type as make_record's whose instances may carry DeferredFields: reading, setting or
/// deleting a deferred field, comparing and repr first make the deferred fields (so the record
/// then behaves exactly as if it had been built with them); the other fields are read and set as
/// they are. __init__ drops the deferred data.
nb::object make_deferred_record(nb::module_ &m, const char *name, std::vector<Field> fields, const char *doc,
                                std::vector<MethodDef> methods);
/// Give `record` (exactly of a type make_deferred_record made, its deferred fields unset) the
/// data `fields` to make them from; the record takes the hold `fields` was made with.
void record_defer(nb::handle record, DeferredFields *fields);
/// The deferred data of `record` when it is exactly of `type` (a type make_deferred_record made;
/// each module links its own copy of this layer, so the type is named by the caller), else null.
DeferredFields *record_deferred(nb::handle record, nb::handle type);
/// Make the deferred fields of `record` now (nothing when it has none).
void record_fill(nb::handle record);
/// A hold on deferred data: it outlives a fill that runs meanwhile (foreign code may read the
/// record while a native reader walks the data).
class DeferredHold {
  public:
    explicit DeferredHold(DeferredFields *f) : f_(f) { if (f_) ++f_->holds; }
    ~DeferredHold();
    DeferredHold(const DeferredHold &) = delete;
    DeferredHold &operator=(const DeferredHold &) = delete;
    DeferredFields *get() const { return f_; }

  private:
    DeferredFields *f_;
};

// ------------------------------------------------------------------------------------------------
// Recursion

/// The cyclic collector held off for a native loop that makes many objects and runs no Python
/// code (key tuples of ints, numbers, dict insertions of such keys): every allocation of a
/// tracked object counts towards the next collection, and a loop that makes a million tuples
/// would otherwise start hundreds of collections that find nothing (its tuples are untracked as
/// they are made). The collector is left as it was found: it runs at the next allocation after
/// the loop if the loop brought it over its threshold. Never hold one across code that may run
/// Python code (a number's operator, a patched name, an exception's construction excepted).
class CollectorPause {
  public:
    CollectorPause() : was_enabled_(PyGC_Disable()) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause &) = delete;
    CollectorPause &operator=(const CollectorPause &) = delete;

  private:
    int was_enabled_;
};

/// Enter one level of native recursion: RecursionError when the interpreter's recursion limit is
/// reached or when the C stack runs low, whichever comes first (so a raised recursion limit can
/// never turn into a stack overflow).
class RecursionGuard {
  public:
    explicit RecursionGuard(const char *where);
    ~RecursionGuard();
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

// ------------------------------------------------------------------------------------------------
// Interruption

/// A step of a long native loop (over values, combinations, terms): every few thousand steps
/// (counted per thread), a pending signal is handled and its error (KeyboardInterrupt for
/// Ctrl-C) thrown. Native code runs no bytecode, so without this a loop over billions of values
/// could not be stopped. Handling a signal runs Python code (its handler): hold no borrowed
/// reference across a step.
inline void signal_point() {
    static thread_local unsigned steps = 0;
    if (++steps >= 4096) {
        steps = 0;
        if (PyErr_CheckSignals() < 0) throw_error();
    }
}

// ------------------------------------------------------------------------------------------------
// Small helpers used by most modules

/// getattr(obj, name) with a borrowed interned name.
inline nb::object getattr(nb::handle obj, PyObject *name) {
    return check(PyObject_GetAttr(obj.ptr(), name));
}
inline void setattr(nb::handle obj, PyObject *name, nb::handle value) {
    check_int(PyObject_SetAttr(obj.ptr(), name, value.ptr()));
}
/// Call `callable(*args)` with positional arguments.
nb::object call(nb::handle callable, std::initializer_list<nb::handle> args);
/// Call `callable(*args, **{kwnames: kwvalues})` (vectorcall layout: kw values follow args).
nb::object call_kw(nb::handle callable, std::initializer_list<nb::handle> args,
                   std::initializer_list<std::pair<PyObject *, nb::handle>> kwargs);
/// Call method `name` of `obj` with positional arguments.
nb::object call_method(nb::handle obj, PyObject *name, std::initializer_list<nb::handle> args);
/// Truth value with the interpreter's rules.
inline bool truthy(nb::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw_error();
    return r != 0;
}
/// Import a module by full dotted name.
nb::object import(const char *dotted);
/// str(obj) as std::string.
std::string str(nb::handle obj);
/// The type name of obj (tp_name).
inline const char *tp_name_of(nb::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

/// Translate a C++ exception in flight to the Python error indicator; used at every boundary
/// where C++ code returns to the interpreter. Returns null for convenience.
PyObject *translate_current_exception() noexcept;

} // namespace calyxa_rt
