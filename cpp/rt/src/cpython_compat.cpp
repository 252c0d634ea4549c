// The public-API paths of the compatibility wrappers, and the dict versions of 3.12+ (see
// calyxa_rt/cpython_compat.hpp).
#include <calyxa_rt/cpython_compat.hpp>
#include <calyxa_rt/state.hpp>

#include <unordered_map>

namespace calyxa_rt::compat {

#if !CALYXA_HAS_TYPE_LOOKUP
PyObject *type_lookup_public(PyTypeObject *type, PyObject *name) {
    PyObject *mro = type->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return nullptr; // not ready
    Py_INCREF(mro); // a lookup may run code that replaces the MRO
    PyObject *found = nullptr;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(mro); i < n && !found; ++i) {
        auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
#if PY_VERSION_HEX >= 0x030C0000
        PyObject *dict = PyType_GetDict(base); // static builtin types keep theirs elsewhere
#else
        PyObject *dict = Py_XNewRef(base->tp_dict);
#endif
        if (!dict) continue;
        found = PyDict_GetItemWithError(dict, name); // borrowed: the class keeps its dict
        Py_DECREF(dict);
        if (!found && PyErr_Occurred()) {
            PyErr_Clear();
            break;
        }
    }
    Py_DECREF(mro);
    return found;
}
#endif

unsigned int type_version_tag(PyTypeObject *type) {
#if PY_VERSION_HEX >= 0x030C0000
    (void)PyUnstable_Type_AssignVersionTag(type);
#else
    // A lookup through the method cache assigns a tag (none when the interpreter ran out).
    static PyObject *name = PyUnicode_InternFromString("__init__");
    if (!name) {
        PyErr_Clear();
        return 0;
    }
#if CALYXA_HAS_TYPE_LOOKUP
    (void)_PyType_Lookup(type, name);
#else
    // The type's own attribute lookup (not a metaclass's override) goes through the same cache;
    // `__init__` is found on every class and binds to itself.
    PyObject *found = PyType_Type.tp_getattro(reinterpret_cast<PyObject *>(type), name);
    if (found)
        Py_DECREF(found);
    else
        PyErr_Clear();
#endif
#endif
    return type->tp_version_tag;
}

#if !CALYXA_HAS_OBJECT_GETMETHOD
int object_get_method_public(PyObject *obj, PyObject *name, PyObject **method) {
    *method = nullptr;
    PyTypeObject *tp = Py_TYPE(obj);
    PyObject *descr = tp->tp_getattro == PyObject_GenericGetAttr ? type_lookup(tp, name) : nullptr;
    if (descr && !PyType_HasFeature(Py_TYPE(descr), Py_TPFLAGS_METHOD_DESCRIPTOR)) descr = nullptr;
    Py_XINCREF(descr); // the attribute lookup may run code that drops the class's reference
    PyObject *attr = PyObject_GetAttr(obj, name);
    // The class's method descriptor bound just now to `obj` is held by nobody else; an attribute
    // of the instance is also held by the instance (or is immortal), so it is never the only
    // reference.
    bool fresh = descr && attr && Py_REFCNT(attr) == 1 &&
                 (!PyMethod_Check(attr) || (PyMethod_GET_FUNCTION(attr) == descr && PyMethod_GET_SELF(attr) == obj));
    if (fresh) {
        Py_DECREF(attr);
        *method = descr;
        return 1;
    }
    Py_XDECREF(descr);
    *method = attr;
    return 0;
}
#endif

#if PY_VERSION_HEX >= 0x030C0000
namespace {

/// The versions handed out for watched dicts. A dict's entry goes at its first change (or when it
/// is freed); its next read gives it a new number, so an unchanged dict keeps its number and a
/// changed one (or another dict at the same address) never gets an old one.
struct DictVersions {
    static constexpr const char *kStateKey = "calyxa_rt.dict_versions";
    int watcher = -1; ///< -1 before the first read; -2 when the interpreter had no watcher left
    uint64_t last = 0;
    std::unordered_map<PyObject *, uint64_t> versions;
};

/// The interpreter's table, for the callback of the module copy that added the watcher.
DictVersions *g_versions = nullptr;

int on_dict_event(PyDict_WatchEvent, PyObject *dict, PyObject *, PyObject *) {
    g_versions->versions.erase(dict);
    return 0;
}

} // namespace

uint64_t watched_dict_version(PyObject *d) {
    DictVersions &s = interpreter_state<DictVersions>();
    if (s.watcher == -1) [[unlikely]] {
        g_versions = &s;
        s.watcher = PyDict_AddWatcher(on_dict_event);
        if (s.watcher < 0) {
            PyErr_Clear();
            s.watcher = -2;
        }
    }
    if (s.watcher < 0) return ++s.last; // nothing tells of changes: never the same number twice
    auto [it, added] = s.versions.try_emplace(d, 0);
    if (added) {
        if (PyDict_Watch(s.watcher, d) < 0) {
            PyErr_Clear();
            s.versions.erase(it);
            return ++s.last;
        }
        it->second = ++s.last;
    }
    return it->second;
}
#endif

} // namespace calyxa_rt::compat
