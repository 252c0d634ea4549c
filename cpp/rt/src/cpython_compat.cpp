// The public-API paths of the compatibility wrappers, and the dict versions of 3.12+ (see
// calyxa_rt/cpython_compat.hpp).
#include <calyxa_rt/cpython_compat.hpp>
#include <calyxa_rt/state.hpp>

#include <vector>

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
                 (!PyMethod_Check(attr) ||
                  (PyMethod_GET_FUNCTION(attr) == descr && PyMethod_GET_SELF(attr) == obj));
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

/// The versions handed out for watched dicts: dict -> its version, 0 once it changed since the
/// last read (the next read gives it a new number). An entry goes when its dict is freed, so an
/// unchanged dict keeps its number and a changed one (or a new dict at the same address) never
/// gets an old one. Registry dicts change on every registration and are read on every call, so
/// both cost one probe of an open-addressing table here.
struct DictVersions {
    static constexpr const char *kStateKey = "calyxa_rt.dict_versions";
    struct Slot {
        PyObject *dict = nullptr;
        uint64_t version = 0;
    };
    int watcher = -1; ///< -1 before the first read; -2 when the interpreter had no watcher left
    uint64_t last = 0;
    std::vector<Slot> slots = std::vector<Slot>(size_t(1) << kFirstBits); ///< linear probing
    unsigned shift = 64 - kFirstBits; ///< 64 - log2(slots.size())
    size_t used = 0;
    static constexpr unsigned kFirstBits = 6;

    /// Fibonacci hashing: the top bits of the address times 2^64 / phi.
    size_t home(PyObject *d) const {
        return (size_t)((uintptr_t)d * 0x9E3779B97F4A7C15ull >> shift);
    }
    size_t next(size_t i) const { return (i + 1) & (slots.size() - 1); }
    /// The slot of `d`, or the empty slot where it would go.
    size_t find(PyObject *d) const {
        size_t i = home(d);
        while (slots[i].dict && slots[i].dict != d) i = next(i);
        return i;
    }
    void insert(PyObject *d, uint64_t version) {
        if (4 * (used + 1) > slots.size()) { // at most a quarter full: short probe runs
            std::vector<Slot> old(slots.size() * 2);
            old.swap(slots);
            --shift;
            for (const Slot &s : old)
                if (s.dict) slots[find(s.dict)] = s;
        }
        slots[find(d)] = {d, version};
        ++used;
    }
    /// Remove `d`'s entry, moving later entries of its probe run back into the gap.
    void erase(PyObject *d) {
        size_t mask = slots.size() - 1, gap = find(d);
        if (!slots[gap].dict) return;
        slots[gap] = {};
        --used;
        for (size_t i = next(gap); slots[i].dict; i = next(i)) {
            // Moved when its home is not in (gap, i] (cyclically): the gap is on its probe path.
            if (((i - home(slots[i].dict)) & mask) >= ((i - gap) & mask)) {
                slots[gap] = slots[i];
                slots[i] = {};
                gap = i;
            }
        }
    }
};

/// The interpreter's table as this module copy found it (the callback is the one of the copy
/// that added the watcher).
DictVersions *g_versions = nullptr;

int on_dict_event(PyDict_WatchEvent event, PyObject *dict, PyObject *, PyObject *) {
    DictVersions &s = *g_versions;
    if (event == PyDict_EVENT_DEALLOCATED) {
        s.erase(dict);
    } else {
        size_t i = s.find(dict);
        if (s.slots[i].dict) s.slots[i].version = 0;
    }
    return 0;
}

/// The first read of `d` (and every read when the interpreter has no watcher for us).
[[gnu::noinline]] uint64_t first_version(PyObject *d) {
    if (!g_versions) g_versions = &interpreter_state<DictVersions>();
    DictVersions &s = *g_versions;
    if (s.watcher == -1) {
        s.watcher = PyDict_AddWatcher(on_dict_event);
        if (s.watcher < 0) {
            PyErr_Clear();
            s.watcher = -2;
        }
    }
    if (s.watcher < 0 || PyDict_Watch(s.watcher, d) < 0) {
        PyErr_Clear();
        return ++s.last; // nothing tells of its changes: never the same number twice
    }
    s.insert(d, ++s.last);
    return s.last;
}

} // namespace

uint64_t watched_dict_version(PyObject *d) {
    if (!g_versions) [[unlikely]]
        return first_version(d);
    DictVersions &s = *g_versions;
    for (size_t i = s.home(d);; i = s.next(i)) {
        DictVersions::Slot &e = s.slots[i];
        if (e.dict == d) return e.version ? e.version : (e.version = ++s.last);
        if (!e.dict) return first_version(d);
    }
}
#endif

} // namespace calyxa_rt::compat
