// The interpreter's private functions, behind one set of wrappers.
//
// The tree calls a few CPython functions that are not public API: the dict calls that reuse a
// key's known hash, the type's MRO lookup, the method lookup that does not bind, the presized dict
// and the bit count of an int. They are faster than their public equivalents, but each interpreter
// release may remove or change them. This header is the only place they are named: each wrapper
// calls the private function on the interpreters whose public headers still declare it (3.11 to
// 3.13, as listed per wrapper), and the public-API equivalent elsewhere, with the same results
// and errors. Building with CALYXA_PUBLIC_API_ONLY (CMake option of the same name) takes the
// public path on every interpreter, so the suite can test it.
//
// `dict_version` is here for the same reason: the evaluator's caches ask whether a dict changed,
// which 3.11 answers with the dict's public version field, and 3.12+ (where that field is
// deprecated) through a dict watcher.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#if defined(CALYXA_PUBLIC_API_ONLY)
#define CALYXA_PRIVATE_UPTO(hex) 0
#else
/// The private function is declared by the public headers of every release before `hex`.
#define CALYXA_PRIVATE_UPTO(hex) (PY_VERSION_HEX < (hex))
#endif

// Per function: the first release (as PY_VERSION_HEX) whose headers no longer declare it, or the
// first release after the newest one it was checked against.
#define CALYXA_HAS_DICT_GETITEM_KNOWNHASH CALYXA_PRIVATE_UPTO(0x030E0000)
#define CALYXA_HAS_DICT_SETITEM_KNOWNHASH CALYXA_PRIVATE_UPTO(0x030D0000)
#define CALYXA_HAS_DICT_CONTAINS_KNOWNHASH CALYXA_PRIVATE_UPTO(0x030D0000)
#define CALYXA_HAS_DICT_NEXT_WITH_HASH CALYXA_PRIVATE_UPTO(0x030D0000)
#define CALYXA_HAS_DICT_NEWPRESIZED CALYXA_PRIVATE_UPTO(0x030E0000)
#define CALYXA_HAS_TYPE_LOOKUP CALYXA_PRIVATE_UPTO(0x030E0000)
#define CALYXA_HAS_OBJECT_GETMETHOD CALYXA_PRIVATE_UPTO(0x030D0000)
#define CALYXA_HAS_LONG_NUMBITS CALYXA_PRIVATE_UPTO(0x030E0000)

namespace calyxa_rt::compat {

/// `d[key]` for a dict `d` and `key`'s hash `hash`: borrowed, or null (with an error set when
/// the lookup failed, none when the key is missing).
inline PyObject *dict_get_known_hash(PyObject *d, PyObject *key, Py_hash_t hash) {
#if CALYXA_HAS_DICT_GETITEM_KNOWNHASH
    return _PyDict_GetItem_KnownHash(d, key, hash);
#else
    (void)hash;
    return PyDict_GetItemWithError(d, key);
#endif
}

/// `d[key] = value` for a dict `d` and `key`'s hash `hash` (-1 when not known): 0, or -1 with an
/// error set.
inline int dict_set_known_hash(PyObject *d, PyObject *key, PyObject *value, Py_hash_t hash) {
#if CALYXA_HAS_DICT_SETITEM_KNOWNHASH
    if (hash != -1) return _PyDict_SetItem_KnownHash(d, key, value, hash);
#else
    (void)hash;
#endif
    return PyDict_SetItem(d, key, value);
}

/// `key in d` for a dict `d` and `key`'s hash `hash`: 1, 0, or -1 with an error set.
inline int dict_contains_known_hash(PyObject *d, PyObject *key, Py_hash_t hash) {
#if CALYXA_HAS_DICT_CONTAINS_KNOWNHASH
    return _PyDict_Contains_KnownHash(d, key, hash);
#elif CALYXA_HAS_DICT_GETITEM_KNOWNHASH
    if (_PyDict_GetItem_KnownHash(d, key, hash)) return 1;
    return PyErr_Occurred() ? -1 : 0;
#else
    (void)hash;
    return PyDict_Contains(d, key);
#endif
}

/// PyDict_Next that also gives the hash the dict stored for the key where the interpreter tells
/// it, and -1 (not known) elsewhere: unlike dict_next_with_hash, never hashes the key. Borrowed
/// key and value.
inline int dict_next_stored_hash(PyObject *d, Py_ssize_t *pos, PyObject **key, PyObject **value,
                                 Py_hash_t *hash) {
#if CALYXA_HAS_DICT_NEXT_WITH_HASH
    return _PyDict_Next(d, pos, key, value, hash);
#else
    *hash = -1;
    return PyDict_Next(d, pos, key, value);
#endif
}

/// PyDict_Next that also gives the key's hash (the one the dict stored, or the key's hash
/// computed again; -1, with no error set, in the unlikely case that computing it fails: the
/// hash is then not known). Borrowed key and value.
inline int dict_next_with_hash(PyObject *d, Py_ssize_t *pos, PyObject **key, PyObject **value,
                               Py_hash_t *hash) {
    if (!dict_next_stored_hash(d, pos, key, value, hash)) return 0;
    if (*hash == -1 && (*hash = PyObject_Hash(*key)) == -1) PyErr_Clear();
    return 1;
}

/// `d.setdefault(key, value)` for a dict `d` and `key`'s hash `hash` (-1 when not known), for a
/// key whose hash and comparisons run no Python code: the value held (borrowed), or null with an
/// error set. Where the interpreter takes a known hash, a lookup and an insertion that both reuse
/// it; else PyDict_SetDefault.
inline PyObject *dict_setdefault_known_hash(PyObject *d, PyObject *key, PyObject *value,
                                            Py_hash_t hash) {
#if CALYXA_HAS_DICT_GETITEM_KNOWNHASH && CALYXA_HAS_DICT_SETITEM_KNOWNHASH
    if (hash != -1) {
        if (PyObject *found = _PyDict_GetItem_KnownHash(d, key, hash)) return found;
        if (PyErr_Occurred() || _PyDict_SetItem_KnownHash(d, key, value, hash) < 0) return nullptr;
        return value;
    }
#else
    (void)hash;
#endif
    return PyDict_SetDefault(d, key, value);
}

/// A new empty dict, sized for `n` items where the interpreter allows it (new reference, or null
/// with an error set).
inline PyObject *dict_new_presized(Py_ssize_t n) {
#if CALYXA_HAS_DICT_NEWPRESIZED
    return _PyDict_NewPresized(n);
#else
    (void)n;
    return PyDict_New();
#endif
}

#if !CALYXA_HAS_TYPE_LOOKUP
/// The public MRO walk (cpython_compat.cpp).
PyObject *type_lookup_public(PyTypeObject *type, PyObject *name);
#endif

/// `name` as found in the dicts of `type`'s MRO, without binding it (borrowed), or null when
/// no class in the MRO has it. Never leaves an error set.
inline PyObject *type_lookup(PyTypeObject *type, PyObject *name) {
#if CALYXA_HAS_TYPE_LOOKUP
    return _PyType_Lookup(type, name);
#else
    return type_lookup_public(type, name);
#endif
}

/// Give `type` a version tag if it has none (the tag changes, or is cleared, whenever the type or
/// a base class changes) and return it: 0 when the interpreter could not give one.
unsigned int type_version_tag(PyTypeObject *type);

#if !CALYXA_HAS_OBJECT_GETMETHOD
/// The public equivalent of the unbound method lookup (cpython_compat.cpp).
int object_get_method_public(PyObject *obj, PyObject *name, PyObject **method);
#endif

/// The method lookup of a call `obj.name(...)`: 1 with `*method` the function found on the class
/// (a method descriptor, not shadowed by an attribute of the instance) to be called with `obj`
/// first; 0 with `*method` the attribute as `obj.name` gives it; 0 with `*method` null and an
/// error set when the lookup failed. `*method` is a new reference.
inline int object_get_method(PyObject *obj, PyObject *name, PyObject **method) {
#if CALYXA_HAS_OBJECT_GETMETHOD
    return _PyObject_GetMethod(obj, name, method);
#else
    return object_get_method_public(obj, name, method);
#endif
}

/// The number of bits of `abs(v)` for an int `v` (`v.bit_length()`); (size_t)-1 with an error
/// set when it does not fit a size_t or the call failed.
inline size_t long_num_bits(PyObject *v) {
#if CALYXA_HAS_LONG_NUMBITS
    return _PyLong_NumBits(v);
#else
    // int.bit_length(v): what int defines, whatever a subclass of int overrides.
    PyObject *bits =
        PyObject_CallMethod(reinterpret_cast<PyObject *>(&PyLong_Type), "bit_length", "O", v);
    if (!bits) return (size_t)-1;
    size_t n = PyLong_AsSize_t(bits);
    Py_DECREF(bits);
    return n;
#endif
}

/// PyLong_AsLongLongAndOverflow, with the same results and errors, read inline for an exact int
/// that the interpreter keeps in one digit (|v| < 2**30, every variable index and most
/// coefficients): the conversions of the large walks over keys and values make no call then.
inline long long long_as_long_long(PyObject *v, int *overflow) {
#if PY_VERSION_HEX >= 0x030C0000
    if (PyLong_CheckExact(v) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(v))) {
        *overflow = 0;
        return (long long)PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(v));
    }
#elif !defined(CALYXA_PUBLIC_API_ONLY)
    if (PyLong_CheckExact(v)) {
        const Py_ssize_t size = Py_SIZE(v); // the sign times the number of digits
        if (size >= -1 && size <= 1) {
            *overflow = 0;
            return (long long)size * (long long)reinterpret_cast<PyLongObject *>(v)->ob_digit[0];
        }
    }
#endif
    return PyLong_AsLongLongAndOverflow(v, overflow);
}

/// The layout of a dict's table (its keys object: a header, the index slots, then the entries in
/// insertion order) is the same on every interpreter from 3.11 to 3.13 with the GIL.
#if defined(Py_GIL_DISABLED)
#define CALYXA_HAS_DICT_KEYS_LAYOUT 0
#else
#define CALYXA_HAS_DICT_KEYS_LAYOUT CALYXA_PRIVATE_UPTO(0x030E0000)
#endif

/// An entry of a dict's table whose keys are not all str.
struct DictEntry {
    Py_hash_t hash;
    PyObject *key, *value;
};

#if CALYXA_HAS_DICT_KEYS_LAYOUT
/// The header of a dict's table (its keys object).
struct DictKeys {
    Py_ssize_t refcnt;
    uint8_t log2_size, log2_index_bytes, kind;
    uint32_t version;
    Py_ssize_t usable, nentries;
    char indices[1]; // 1 << log2_index_bytes bytes of slots, then the entries
};
inline DictKeys *dict_keys(PyObject *d) {
    return reinterpret_cast<DictKeys *>(reinterpret_cast<PyDictObject *>(d)->ma_keys);
}
#endif

/// The entries of `d`, in its order, as its table holds them, where this layer knows that layout
/// and the table holds one entry per item (none deleted, keys not all str, values not split
/// off); else null. Exactly PyDict_GET_SIZE(d) entries. Replacing a value where it stands (a new
/// reference in, the old one released, the dict's GC tracking kept right) is what `d[key] =
/// value` does for a key `d` holds, except that `d` is not told it changed (its version, its
/// watchers): only for a dict no one else has seen yet, such as a fresh copy.
inline DictEntry *dict_entries_in_order(PyObject *d) {
#if CALYXA_HAS_DICT_KEYS_LAYOUT
    auto *mp = reinterpret_cast<PyDictObject *>(d);
    DictKeys *k = dict_keys(d);
    if (mp->ma_values || k->kind != 0 || k->nentries != mp->ma_used) return nullptr;
    return reinterpret_cast<DictEntry *>(k->indices + ((size_t)1 << k->log2_index_bytes));
#else
    (void)d;
    return nullptr;
#endif
}

/// A hint that `d` is soon probed for a key of hash `h`: the index slot the probe starts at is
/// fetched into the cache ahead (only the table's header is read; a no-op where this layer does
/// not know the table's layout).
inline void dict_prefetch_slot(PyObject *d, Py_hash_t h) {
#if CALYXA_HAS_DICT_KEYS_LAYOUT
    const DictKeys *k = dict_keys(d);
    const size_t mask = ((size_t)1 << k->log2_size) - 1;
    const unsigned shift = (unsigned)(k->log2_index_bytes - k->log2_size); // log2 of a slot's bytes
    __builtin_prefetch(k->indices + (((size_t)h & mask) << shift));
#else
    (void)d, (void)h;
#endif
}

/// The second stage of dict_prefetch_slot, once the slot has arrived: the entry it names (where
/// it names one) is fetched ahead too.
inline void dict_prefetch_entry(PyObject *d, Py_hash_t h) {
#if CALYXA_HAS_DICT_KEYS_LAYOUT
    const DictKeys *k = dict_keys(d);
    const size_t slot = (size_t)h & (((size_t)1 << k->log2_size) - 1);
    int64_t ix;
    switch (k->log2_index_bytes - k->log2_size) {
    case 0: ix = reinterpret_cast<const int8_t *>(k->indices)[slot]; break;
    case 1: ix = reinterpret_cast<const int16_t *>(k->indices)[slot]; break;
    case 2: ix = reinterpret_cast<const int32_t *>(k->indices)[slot]; break;
    default: ix = reinterpret_cast<const int64_t *>(k->indices)[slot]; break;
    }
    if (ix >= 0 && k->kind == 0)
        __builtin_prefetch(k->indices + ((size_t)1 << k->log2_index_bytes) + (size_t)ix * sizeof(DictEntry));
#else
    (void)d, (void)h;
#endif
}

#if PY_VERSION_HEX >= 0x030C0000
/// The version of a dict through a dict watcher (cpython_compat.cpp).
uint64_t watched_dict_version(PyObject *d);
#endif

/// The version of a dict: it changes with every change of the dict, no two dicts share one, and
/// it is never 0. (3.11 keeps one in every dict; later interpreters tell a watcher of each change.)
inline uint64_t dict_version(PyObject *d) {
#if PY_VERSION_HEX >= 0x030C0000
    return watched_dict_version(d);
#else
    return reinterpret_cast<PyDictObject *>(d)->ma_version_tag;
#endif
}

} // namespace calyxa_rt::compat
