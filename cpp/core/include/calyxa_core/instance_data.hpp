// Native storage of the instance data, and the C++ API through which native code reads it.
//
// ┌──────────────────────────────────────────────────────────────────────────────────────────────┐
// │ `InstanceData` (module calyxa_transpiler.core.instance_data) converts the caller's instance  │
// │ mapping once, at construction, into an `InstanceStore`:                                      │
// │  - numbers (exact int / float / bool), rectangular nested lists or tuples of them, and       │
// │    numpy.ndarray objects of a bool, integer (fitting int64) or float64 dtype become a        │
// │    `DataArray`: shape, row-major strides and one 8-byte slot per number. Reading an entry    │
// │    gives a `DataNum` (the Python type it stands for and its value), never a Python object;   │
// │  - everything else (ragged lists, float32 arrays, strings, ...) is kept in Python form and   │
// │    read by indexing it.                                                                      │
// │ numpy scalars of a real number and zero-dimensional arrays, given as a value or inside a     │
// │ list, are read as the Python int, float or bool of the same value, and so is an entry read   │
// │ from data kept in Python form: fixed-width arithmetic (int8 wrapping around, uint8 refusing  │
// │ negation) never reaches a model. Every other entry keeps the caller's object as given: it is │
// │ the whole value (empty subscripts), and the parts with fewer subscripts than axes (a         │
// │ sub-list or numpy sub-array) are read from it. Later changes to the caller's lists or arrays │
// │ are not seen by the numeric reads.                                                           │
// │                                                                                              │
// │ Subscripts and axes follow Python's indexing: a negative one counts from the end. Errors:    │
// │  - a name that the instance lacks: KeyError "the instance data has no value named 'x'";      │
// │  - a subscript out of range: IndexError "subscript 5 is out of range for axis 0 of 'x'       │
// │    (length 3)";                                                                              │
// │  - more subscripts than the value has axes: IndexError "too many subscripts for 'x': 3       │
// │    given, but its value has 2 axes";                                                         │
// │  - an axis that the part does not have: IndexError "axis 1 is out of range for 'x' at (2,):  │
// │    it has 1 axis".                                                                           │
// │                                                                                              │
// │ A native evaluator asks `native_instance_data(obj)` once per call: it answers only for an    │
// │ object of exactly the InstanceData class whose get_value / get_length are the original ones  │
// │ (on the class and not shadowed on the instance). For anything else (Python subclasses, test  │
// │ doubles, patched classes) it answers null and the evaluator calls the Python methods.        │
// └──────────────────────────────────────────────────────────────────────────────────────────────┘
#pragma once

#include <calyxa_rt/rt.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace calyxa_core {
namespace nb = nanobind;

/// The Python type a stored number stands for.
enum class DataKind : uint8_t { Int, Float, Bool };

/// One stored number. `i` holds Int and Bool (0 or 1), `d` holds Float.
struct DataNum {
    DataKind kind;
    union {
        int64_t i;
        double d;
    };
    /// The Python int / float / bool of the same value (a new reference).
    nb::object to_python() const;
};

/// A rectangular array of numbers (ndim 0 for a lone number), row-major.
struct DataArray {
    std::vector<Py_ssize_t> shape;
    std::vector<Py_ssize_t> strides; ///< in slots
    DataKind kind = DataKind::Int;   ///< the kind of every number, unless `kinds` is filled
    std::vector<DataKind> kinds;     ///< per slot, only when the kinds are mixed
    union Slot {
        int64_t i;
        double d;
    };
    std::vector<Slot> data;

    size_t ndim() const { return shape.size(); }
    DataNum at(Py_ssize_t flat) const {
        DataNum n;
        n.kind = kinds.empty() ? kind : kinds[(size_t)flat];
        if (n.kind == DataKind::Float) n.d = data[(size_t)flat].d;
        else n.i = data[(size_t)flat].i;
        return n;
    }
};

/// The stored value of one name.
struct DataEntry {
    nb::object name;
    nb::object value;   ///< the caller's object, as given: the whole value
    bool native = false; ///< numbers held in `array`; otherwise `value` is indexed in Python
    DataArray array;
};

/// What a read with subscripts yields: a number read natively (`is_num`), or a Python object (a
/// part of a value, or an entry of a value kept in Python form).
struct DataValue {
    bool is_num = false;
    DataNum num{};
    nb::object object;
    nb::object to_python() const { return is_num ? num.to_python() : object; }
};

class StoreRef;

/// The converted instance. Built once; read-only afterwards. Owned through counted holds
/// (StoreRef): the InstanceData object holds one, and so does every reader that may run Python
/// code while it reads, so that a new `__init__` of the object meanwhile (which replaces the
/// object's store) never frees a store in use.
class InstanceStore {
  public:
    /// Read every item of `instance` (any mapping) once. `ndarray` is numpy.ndarray: only arrays of
    /// exactly that type are converted from their buffer. `generic` is numpy.generic: numpy
    /// scalars of a real number (and zero-dimensional arrays) are read as Python numbers.
    static std::unique_ptr<InstanceStore> build(nb::handle instance, nb::handle ndarray, nb::handle generic);

    /// The entry of `name`, or null when the instance lacks it.
    const DataEntry *find(nb::handle name) const;
    /// The entry of `name`; KeyError when the instance lacks it.
    const DataEntry &entry(nb::handle name) const;

    /// get_value: the whole value for no subscripts, else the entry (or part) at `subs`.
    DataValue value(const DataEntry &e, std::span<const Py_ssize_t> subs) const;
    DataValue value(nb::handle name, std::span<const Py_ssize_t> subs) const {
        return value(entry(name), subs);
    }
    /// get_length: the length along `axis` of the value, or of its part at `subs`.
    Py_ssize_t length(const DataEntry &e, std::span<const Py_ssize_t> subs, Py_ssize_t axis) const;
    Py_ssize_t length(nb::handle name, std::span<const Py_ssize_t> subs, Py_ssize_t axis) const {
        return length(entry(name), subs, axis);
    }

    /// Garbage-collector support for the owning object.
    int traverse(visitproc visit, void *arg) const;

  private:
    friend class StoreRef;
    nb::dict index_; ///< name -> position in entries_
    std::vector<DataEntry> entries_;
    nb::object ndarray_, generic_;
    size_t holds_ = 0; ///< StoreRefs (and InstanceData objects) holding the store; under the GIL
};

/// A counted hold on an InstanceStore (null or one hold).
class StoreRef {
  public:
    StoreRef() noexcept = default;
    explicit StoreRef(InstanceStore *s) noexcept : s_(s) {
        if (s_) ++s_->holds_;
    }
    /// The first hold on a newly built store.
    explicit StoreRef(std::unique_ptr<InstanceStore> s) noexcept : StoreRef(s.release()) {}
    StoreRef(const StoreRef &o) noexcept : StoreRef(o.s_) {}
    StoreRef(StoreRef &&o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    StoreRef &operator=(StoreRef o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~StoreRef() { reset(); }

    void reset() noexcept {
        InstanceStore *s = s_;
        s_ = nullptr;
        if (s && --s->holds_ == 0) delete s;
    }
    /// Hand the hold over to a raw owner (an InstanceData object's `store`).
    InstanceStore *release() noexcept {
        InstanceStore *s = s_;
        s_ = nullptr;
        return s;
    }
    /// Take over the hold of a raw owner (the pointer is left null).
    static StoreRef take(InstanceStore *&owner) noexcept {
        StoreRef r;
        r.s_ = owner;
        owner = nullptr;
        return r;
    }

    InstanceStore *get() const noexcept { return s_; }
    const InstanceStore *operator->() const noexcept { return s_; }
    const InstanceStore &operator*() const noexcept { return *s_; }
    explicit operator bool() const noexcept { return s_ != nullptr; }

  private:
    InstanceStore *s_ = nullptr;
};

/// The object layout of InstanceData (and of its Python subclasses, which add nothing here).
struct InstanceDataObject {
    PyObject_HEAD
    InstanceStore *store;      ///< one hold (StoreRef::release); null until __init__ has run
    PyObject *indices;         ///< element name -> current value
    PyObject *fixed_variables; ///< label -> subscript tuple -> fixed value
    PyObject *ph_names;        ///< the placeholder names given at construction
    PyObject *dict;            ///< the instance __dict__
};

/// Called once by the instance_data module at load: makes the type and its original methods known
/// to the native readers of every module.
void register_instance_data_type(nb::handle type, nb::handle get_value, nb::handle get_length);

/// The InstanceData type, or null when its module has not been loaded yet.
PyTypeObject *instance_data_type();

/// `obj` as an initialised InstanceData when native code may read it directly: exactly of the
/// InstanceData class, with get_value and get_length unpatched on the class and not shadowed in
/// the instance __dict__. Null otherwise (no error set): use the Python methods then.
const InstanceDataObject *native_instance_data(nb::handle obj);

} // namespace calyxa_core
