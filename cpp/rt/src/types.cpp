// Exact type tests, unpacking, and the record / enum / class factories of the runtime layer.
#include <calyxa_rt/rt.hpp>

#include <structmember.h>

#include <cstring>
#include <string>

namespace calyxa_rt {

// Only the exact type passes, so an instance of a subclass is rejected; None passes only when
// `none_ok` is set. The message names the argument, the expected type and the received type.
void arg_type_test(nb::handle obj, PyTypeObject *type, bool none_ok, const char *name) {
    if (Py_TYPE(obj.ptr()) == type) return;
    if (none_ok && obj.is_none()) return;
    raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
          name, type->tp_name, tp_name_of(obj));
}

// None always passes here, whatever `type` is; any other object must be exactly of `type`, not of
// a subclass.
void expect_exact(nb::handle obj, PyTypeObject *type) {
    if (Py_TYPE(obj.ptr()) == type || obj.is_none()) return;
    const char *declared = type == &PyUnicode_Type ? "unicode" : type->tp_name;
    raise(PyExc_TypeError, "Expected %s, got %.200s", declared, tp_name_of(obj));
}

namespace {
// Reports the expected count `n`, not how many items there were, since an iterator is not drained
// past the first extra item.
[[noreturn]] void too_many(size_t n) {
    raise(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t)n);
}
// `%.1s` prints at most one character, so "s" gives the plural and the empty string gives "value"
// when exactly one item arrived.
[[noreturn]] void need_more(size_t have) {
    raise(PyExc_ValueError, "need more than %zd value%.1s to unpack", (Py_ssize_t)have,
          have == 1 ? "" : "s");
}
} // namespace

// Needs exactly `n` items. Exact tuples and lists are judged by size before any item is touched:
// (1, 2, 3) with n = 2 raises "too many values (expected 2)", and (1,) raises "need more than 1
// value". Any other object is iterated and yields owned items in order.
std::vector<nb::object> unpack_exact(nb::handle obj, size_t n) {
    std::vector<nb::object> out;
    out.reserve(n);
    PyObject *o = obj.ptr();
    if (PyTuple_CheckExact(o) || PyList_CheckExact(o)) {
        size_t size = (size_t)Py_SIZE(o);
        if (size != n) {
            if (size > n) too_many(n);
            need_more(size);
        }
        // The item array of an exact tuple or list; each borrowed item becomes an owned reference
        // in `out`.
        PyObject **items = PySequence_Fast_ITEMS(o);
        for (size_t i = 0; i < n; ++i) out.push_back(nb::borrow(items[i]));
        return out;
    }
    nb::object it = check(PyObject_GetIter(o));
    for (size_t i = 0; i < n; ++i) {
        PyObject *item = PyIter_Next(it.ptr());
        if (!item) {
            // A null from PyIter_Next means either exhaustion or an error; an error raised by the
            // iterator is reported instead of the count message.
            if (PyErr_Occurred()) throw_error();
            need_more(i);
        }
        out.push_back(nb::steal(item));
    }
    // One more item is asked for to prove the iterator is exhausted, so an iterator of n + 1 items
    // loses that extra item before the error.
    PyObject *extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        too_many(n);
    }
    // The probe returned null: exhaustion, unless the iterator raised while being asked.
    if (PyErr_Occurred()) throw_error();
    return out;
}

// ------------------------------------------------------------------------------------------------
// Records

namespace {

// Every record type gets this attribute, holding its field names; is_record_type tests for it.
constexpr const char *kRecordMarker = "__calyxa_record_fields__";

// Field slots sit right after the object header: slot i is at sizeof(PyObject) + i *
// sizeof(PyObject *), the same offsets the member table of new_record_type uses.
inline PyObject **slots_of(PyObject *o) {
    return reinterpret_cast<PyObject **>(reinterpret_cast<char *>(o) + sizeof(PyObject));
}

// Declared early because record_base identifies the slot-defining type by comparing tp_traverse
// with this function.
int rec_traverse(PyObject *self, visitproc visit, void *arg);

/// A deferred-field record type keeps its fields as getset descriptors (members otherwise) and
/// one more slot after them for its DeferredFields.
bool is_deferred_base(PyTypeObject *base) { return base->tp_getset != nullptr; }

/// The number of fields of the record type `tp` that defined the slots (see record_base).
size_t nfields_of(PyTypeObject *tp) {
    // Counts the pointer slots after the header; a deferred type has one extra slot for its
    // DeferredFields. With 3 fields and deferral, basicsize is the header plus 4 pointers, so n =
    // 4 and 3 is returned.
    size_t n = (size_t)(((size_t)tp->tp_basicsize - sizeof(PyObject)) / sizeof(PyObject *));
    return is_deferred_base(tp) ? n - 1 : n;
}

// `i` must be below nfields_of(base); the name comes from the same descriptor table that defines
// the field.
const char *field_name(PyTypeObject *base, size_t i) {
    return is_deferred_base(base) ? base->tp_getset[i].name : base->tp_members[i].name;
}

// The record type that defined the slots: Python subclasses add a __dict__ after them and get
// the interpreter's own traverse function, the record type keeps ours.
PyTypeObject *record_base(PyTypeObject *tp) {
    while (tp && tp->tp_traverse != rec_traverse) tp = tp->tp_base;
    // Null when no type in the chain uses rec_traverse, that is when the object is not a record.
    return tp;
}

// Declared ahead because rec_traverse needs it.
DeferredFields **deferred_slot(PyObject *self);

// Visits the type as well, since each instance of a heap type holds a reference to it (released in
// rec_dealloc); then every field, then the deferred data when it has a traverse hook.
int rec_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    size_t n = nfields_of(record_base(Py_TYPE(self)));
    PyObject **s = slots_of(self);
    for (size_t i = 0; i < n; ++i) Py_VISIT(s[i]);
    if (DeferredFields **slot = deferred_slot(self); slot && *slot && (*slot)->traverse)
        if (int r = (*slot)->traverse(*slot, visit, arg)) return r;
    return 0;
}

/// The slot of a deferred-field record that holds its DeferredFields; null for other records.
DeferredFields **deferred_slot(PyObject *self) {
    PyTypeObject *base = record_base(Py_TYPE(self));
    if (!base || !is_deferred_base(base)) return nullptr;
    // The DeferredFields pointer is the slot right after the last field.
    return reinterpret_cast<DeferredFields **>(slots_of(self) + nfields_of(base));
}

// `holds` counts the holders of the data; the last release destroys it. Null is accepted and
// ignored.
void release(DeferredFields *f) noexcept {
    if (f && --f->holds == 0) f->destroy(f);
}

/// Drop the record's deferred data without making its fields.
void drop_deferred(PyObject *self) noexcept {
    // The slot is emptied before the release, so that destroy never runs while the record still
    // points at the data.
    if (DeferredFields **slot = deferred_slot(self)) {
        DeferredFields *f = *slot;
        *slot = nullptr;
        release(f);
    }
}

/// Make the deferred fields now; false with an exception set when that fails (the data is kept).
bool fill_deferred(PyObject *self) {
    DeferredFields **slot = deferred_slot(self);
    // Nothing deferred, or already filled: there is nothing to make.
    if (!slot || !*slot) return true;
    DeferredFields *f = *slot;
    try {
        // The hold keeps `f` alive through `fill` even when code run by it clears or replaces the
        // record's slot.
        DeferredHold hold(f); // fill may run code that reads the record again
        f->fill(f, self);
    } catch (...) {
        translate_current_exception(); // the error is set; its null result is ours to return
        return false;
    }
    // The data is released only when the slot still holds it; data installed by code that ran
    // during `fill` stays in place.
    if (*slot == f) {
        *slot = nullptr;
        release(f);
    }
    return true;
}

// Serves both the collector and rec_dealloc: every field is released and set to null, then the
// deferred data is dropped.
int rec_clear(PyObject *self) {
    size_t n = nfields_of(record_base(Py_TYPE(self)));
    PyObject **s = slots_of(self);
    for (size_t i = 0; i < n; ++i) Py_CLEAR(s[i]);
    drop_deferred(self);
    return 0;
}

void rec_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    // A chain of records nested a million deep is freed without a C frame per level: the
    // interpreter's trashcan defers the inner ones past a depth, as for its own containers.
    Py_TRASHCAN_BEGIN(self, rec_dealloc)
    rec_clear(self);
    // The memory is freed before the type is released, since the instance's reference is what may
    // keep a heap type alive.
    tp->tp_free(self);
    Py_DECREF(tp);
    Py_TRASHCAN_END
}

// Deferred fields are made first, so a record compares by all its values; an unset field raises
// rather than leaving a null item in the tuple.
nb::object fields_tuple(PyObject *self, size_t n) {
    if (!fill_deferred(self)) throw_error();
    nb::object t = check(PyTuple_New((Py_ssize_t)n));
    PyObject **s = slots_of(self);
    for (size_t i = 0; i < n; ++i) {
        if (!s[i]) raise(PyExc_AttributeError, "record field %zd is not set", (Py_ssize_t)i);
        PyTuple_SET_ITEM(t.ptr(), i, Py_NewRef(s[i]));
    }
    return t;
}

PyObject *rec_richcompare(PyObject *self, PyObject *other, int op) {
    // Only == and != between objects of the very same type; a record and an instance of its
    // subclass give NotImplemented, so Python falls back to its default comparison.
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(self) != Py_TYPE(other)) Py_RETURN_NOTIMPLEMENTED;
    try {
        RecursionGuard guard(" in comparison"); // nested records compare field by field
        size_t n = nfields_of(record_base(Py_TYPE(self)));
        // Equality is tuple equality of the fields in order: R(1, 2) == R(1, 3) compares (1, 2)
        // with (1, 3) and is False.
        nb::object a = fields_tuple(self, n), b = fields_tuple(other, n);
        return PyObject_RichCompare(a.ptr(), b.ptr(), op);
    } catch (...) {
        return translate_current_exception();
    }
}

PyObject *rec_repr(PyObject *self) {
    int rc = Py_ReprEnter(self);
    // A positive value means the record is already being printed higher up (a record that contains
    // itself), so "..." is shown; a negative one means an error is set.
    if (rc != 0) return rc > 0 ? PyUnicode_FromString("...") : nullptr;
    try {
        RecursionGuard guard(" while getting the repr of an object");
        // Field names come from the slot descriptors, which no class attribute can replace.
        if (!fill_deferred(self)) throw_error();
        PyTypeObject *base = record_base(Py_TYPE(self));
        // The name is read from the instance's own type, so a subclass prints its own qualname
        // while the field names come from the record base.
        nb::object qual = getattr(nb::handle((PyObject *)Py_TYPE(self)), CX_NAME("__qualname__"));
        std::string out = str(qual) + "(";
        PyObject **s = slots_of(self);
        size_t n = nfields_of(base);
        for (size_t i = 0; i < n; ++i) {
            if (i) out += ", ";
            out += field_name(base, i);
            out += "=";
            if (!s[i]) raise(PyExc_AttributeError, "record field %zd is not set", (Py_ssize_t)i);
            nb::object r = check(PyObject_Repr(s[i]));
            out += str(r);
        }
        out += ")";
        // Py_ReprLeave is called on both the success and the error path, so a failed repr leaves
        // no mark that would print "..." next time.
        Py_ReprLeave(self);
        return PyUnicode_FromStringAndSize(out.data(), (Py_ssize_t)out.size());
    } catch (...) {
        Py_ReprLeave(self);
        return translate_current_exception();
    }
}

// `closure` is the record type the function was made for; args[0] is the instance, and the rest
// are the field values in declaration order.
nb::object rec_init(Call &c) {
    PyObject *self = c.args[0];
    // Reached through the class, __init__ can be handed any object; the slots exist only in records.
    PyTypeObject *record = (PyTypeObject *)c.closure().ptr();
    if (!PyObject_TypeCheck(self, record))
        raise(PyExc_TypeError, "descriptor '__init__' requires a '%.100s' object but received a '%.100s'",
              record->tp_name, tp_name_of(self));
    // The field count comes from the instance's record base, so a Python subclass takes the same
    // arguments as its record.
    size_t n = nfields_of(record_base(Py_TYPE(self)));
    // nargs counts `self`, hence n + 1.
    if (c.nargs != n + 1) raise(PyExc_TypeError, "record initialiser does not match its type");
    PyObject **s = slots_of(self);
    // Deferred data is dropped first, so that a later read never makes fields over the values
    // given here.
    drop_deferred(self);
    // Each old value is released after the new one is stored, so calling __init__ again replaces
    // the fields.
    for (size_t i = 0; i < n; ++i) Py_XSETREF(s[i], Py_NewRef(c.args[i + 1]));
    return nb::none();
}

// Fields of a deferred-field record: the member descriptor's behaviour (T_OBJECT_EX) after the
// deferred fields are made.
void raise_unset_field(PyObject *self, size_t i) {
    // The same message a member descriptor gives for an unset slot, so both kinds of record fail
    // alike.
    PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute '%s'", Py_TYPE(self)->tp_name,
                 field_name(record_base(Py_TYPE(self)), i));
}

PyObject *deferred_get(PyObject *self, void *closure) {
    // The field index travels in the descriptor's closure pointer, set in new_record_type.
    size_t i = (size_t)(uintptr_t)closure;
    if (!slots_of(self)[i] && !fill_deferred(self)) return nullptr; // a set field is read as it is
    PyObject *v = slots_of(self)[i];
    if (!v) {
        raise_unset_field(self, i);
        return nullptr;
    }
    return Py_NewRef(v);
}

// An empty slot triggers the deferred fill first, so the value assigned here is the one that
// remains.
int deferred_set(PyObject *self, PyObject *value, void *closure) {
    size_t i = (size_t)(uintptr_t)closure;
    PyObject **s = slots_of(self);
    if (!s[i] && !fill_deferred(self)) return -1;
    // A null `value` is a delete: deleting a set field empties it, and deleting an unset one
    // raises as reading it would.
    if (!value && !s[i]) {
        raise_unset_field(self, i);
        return -1;
    }
    Py_XSETREF(s[i], Py_XNewRef(value));
    return 0;
}

nb::object new_record_type(nb::module_ &m, const char *name, std::vector<Field> fields, const char *doc,
                           bool deferred) {
    size_t n = fields.size();
    // Descriptors keep pointers to their names: give them storage for the process life.
    PyType_Slot field_slot{0, nullptr};
    if (deferred) {
        // Value-initialised with one spare entry: the all-null last entry ends the table.
        auto *getset = new PyGetSetDef[n + 1]();
        for (size_t i = 0; i < n; ++i) {
            getset[i].name = strdup(fields[i].name);
            getset[i].get = deferred_get;
            getset[i].set = deferred_set;
            getset[i].closure = (void *)(uintptr_t)i;
        }
        field_slot = {Py_tp_getset, (void *)getset};
    } else {
        auto *members = new PyMemberDef[n + 1]();
        for (size_t i = 0; i < n; ++i) {
            members[i].name = strdup(fields[i].name);
            // T_OBJECT_EX makes reading a null slot raise AttributeError instead of returning
            // None.
            members[i].type = T_OBJECT_EX;
            members[i].offset = (Py_ssize_t)(sizeof(PyObject) + i * sizeof(PyObject *));
            members[i].flags = 0;
        }
        field_slot = {Py_tp_members, (void *)members};
    }
    // Seven slots and a terminator. The hash slot makes records unhashable, as their equality
    // compares mutable fields.
    auto *slots = new PyType_Slot[8]{{Py_tp_dealloc, (void *)rec_dealloc},
                                     {Py_tp_traverse, (void *)rec_traverse},
                                     {Py_tp_clear, (void *)rec_clear},
                                     {Py_tp_richcompare, (void *)rec_richcompare},
                                     {Py_tp_repr, (void *)rec_repr},
                                     {Py_tp_hash, (void *)PyObject_HashNotImplemented},
                                     field_slot,
                                     {0, nullptr}};
    // A deferred record has one pointer slot more than fields, for its DeferredFields: 3 fields
    // give 4 slots.
    size_t nslots = n + (deferred ? 1 : 0);
    nb::object modname = m.attr("__name__");
    // A dotted spec name gives the type its __module__; renaming it afterwards keeps the short
    // name in messages that print the type's name, as for a class written in Python.
    std::string dotted = str(modname) + "." + name;
    // BASETYPE lets Python code subclass the record; HAVE_GC pairs with the traverse and clear
    // slots above.
    auto *spec = new PyType_Spec{strdup(dotted.c_str()), (int)(sizeof(PyObject) + nslots * sizeof(PyObject *)), 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
    nb::object type = check(PyType_FromSpec(spec));
    // The spec name was dotted; the type keeps the short name in __name__ and __qualname__ from
    // here on.
    setattr(type, CX_NAME("__name__"), nb::str(name));
    setattr(type, CX_NAME("__qualname__"), nb::str(name));
    setattr(type, CX_NAME("__doc__"), doc ? nb::str(doc) : nb::none());
    nb::dict ann;
    nb::list names;
    // The signature is `self` followed by one required parameter per field, in field order,
    // matching rec_init's count check.
    std::vector<Param> params{req("self")};
    for (auto &f : fields) {
        ann[f.name] = nb::str(f.annotation);
        names.append(nb::str(f.name));
        params.push_back(req(f.name));
    }
    setattr(type, CX_NAME("__annotations__"), ann);
    // __match_args__ lets a class pattern match the fields positionally.
    setattr(type, CX_NAME("__match_args__"), nb::tuple(names));
    setattr(type, CX_NAME(kRecordMarker), nb::tuple(names));
    std::string qual = std::string(name) + ".__init__";
    // The type itself is the closure that rec_init reads to check `self`; the module dict serves
    // as the function's globals.
    nb::object init = make_function(FunctionSpec{"__init__", params, nullptr, {{"return", "None"}}, qual.c_str()},
                                    rec_init, nb::borrow(PyModule_GetDict(m.ptr())), type);
    setattr(type, CX_NAME("__init__"), init);
    m.attr(name) = type;
    return type;
}

// Each method's qualname becomes "Type.method"; md.spec.qualname points into the loop's local
// string, used only by make_function in the same iteration.
void add_methods(nb::module_ &m, nb::handle type, const char *name, std::vector<MethodDef> methods) {
    nb::handle globals = PyModule_GetDict(m.ptr());
    for (auto &md : methods) {
        std::string qual = std::string(name) + "." + md.spec.name;
        const char *mname = md.spec.name;
        md.spec.qualname = qual.c_str();
        nb::object fn = make_function(md.spec, md.impl, globals);
        // Static and class methods are wrapped before being set; other kinds stay plain functions
        // and bind as instance methods.
        if (md.kind == MethodDef::Static) fn = check(PyStaticMethod_New(fn.ptr()));
        else if (md.kind == MethodDef::Class) fn = check(PyClassMethod_New(fn.ptr()));
        setattr(type, intern(mname), fn);
    }
}

} // namespace

nb::object make_record(nb::module_ &m, const char *name, std::vector<Field> fields, const char *doc) {
    return new_record_type(m, name, std::move(fields), doc, false);
}

nb::object make_deferred_record(nb::module_ &m, const char *name, std::vector<Field> fields, const char *doc,
                                std::vector<MethodDef> methods) {
    nb::object type = new_record_type(m, name, std::move(fields), doc, true);
    add_methods(m, type, name, std::move(methods));
    return type;
}

namespace {
/// The deferred slot of an object exactly of a deferred-field record type: its last slot.
DeferredFields **last_slot(PyObject *record) {
    // Assumes an object of exactly a deferred record type: it takes the last pointer slot without
    // going through record_base.
    PyTypeObject *tp = Py_TYPE(record);
    size_t n = (size_t)(((size_t)tp->tp_basicsize - sizeof(PyObject)) / sizeof(PyObject *));
    return reinterpret_cast<DeferredFields **>(slots_of(record) + (n - 1));
}
} // namespace

// The new data is installed before the old is released, so destroying the old never sees an empty
// slot.
void record_defer(nb::handle record, DeferredFields *fields) {
    DeferredFields **slot = last_slot(record.ptr());
    DeferredFields *old = *slot;
    *slot = fields;
    release(old);
}

DeferredFields *record_deferred(nb::handle record, nb::handle type) {
    // Null for any object that is not exactly of `type`, a subclass instance included, before
    // last_slot is trusted.
    if ((PyObject *)Py_TYPE(record.ptr()) != type.ptr()) return nullptr;
    return *last_slot(record.ptr());
}

void record_fill(nb::handle record) {
    if (!fill_deferred(record.ptr())) throw_error();
}

// Drops the hold on `f_` through release, which destroys the data when this was its last holder.
DeferredHold::~DeferredHold() { release(f_); }

// A borrowed pointer, null for an unset field; `i` is not checked against the field count.
PyObject *record_get(nb::handle obj, size_t i) { return slots_of(obj.ptr())[i]; }

// Stores a new reference and then releases the old value, if any.
void record_set(nb::handle obj, size_t i, nb::handle value) {
    Py_XSETREF(slots_of(obj.ptr())[i], Py_NewRef(value.ptr()));
}

// Allocates without running __init__; slots past the given values stay null from the allocator,
// and nothing is deferred.
nb::object record_new(nb::handle type, std::initializer_list<nb::handle> values) {
    PyTypeObject *tp = (PyTypeObject *)type.ptr();
    nb::object obj = check(tp->tp_alloc(tp, 0));
    PyObject **s = slots_of(obj.ptr());
    size_t i = 0;
    for (nb::handle v : values) s[i++] = Py_XNewRef(v.ptr()); // a null handle leaves its field unset
    return obj;
}

bool is_record_type(nb::handle type) {
    // HasAttr also finds the marker through inheritance, so a Python subclass of a record type
    // counts as one.
    return PyType_Check(type.ptr()) && PyObject_HasAttr(type.ptr(), CX_NAME(kRecordMarker));
}

// ------------------------------------------------------------------------------------------------
// Enums and classes

nb::object make_enum(nb::module_ &m, const char *name, std::vector<const char *> members) {
    // The functional Enum API with (name, value) pairs numbered from 1 in list order: ["A", "B"]
    // gives A = 1 and B = 2.
    nb::object Enum = import("enum").attr("Enum");
    nb::list items;
    long v = 1;
    for (const char *mname : members) items.append(nb::make_tuple(nb::str(mname), nb::int_(v++)));
    // `module` and `qualname` make the enum report the module it is stored in rather than the
    // caller's.
    nb::object e = call_kw(Enum, {nb::str(name), items},
                           {{CX_NAME("module"), m.attr("__name__")}, {CX_NAME("qualname"), nb::str(name)}});
    m.attr(name) = e;
    return e;
}

// The namespace is filled as a class body would fill it, then type(name, bases, ns) builds the
// class, which picks the metaclass from `bases`.
nb::object make_class(nb::module_ &m, const char *name, nb::handle bases, std::vector<MethodDef> methods,
                      const char *doc, std::vector<std::pair<const char *, const char *>> annotations) {
    nb::handle globals = PyModule_GetDict(m.ptr());
    nb::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = nb::str(name);
    ns["__doc__"] = doc ? nb::object(nb::str(doc)) : nb::none();
    // __annotations__ is set only when some are given.
    if (!annotations.empty()) {
        nb::dict ann;
        for (auto &[k, v] : annotations) ann[k] = nb::str(v);
        ns["__annotations__"] = ann;
    }
    for (auto &md : methods) {
        // An explicit qualname is kept; otherwise it becomes "Name.method".
        std::string qual = md.spec.qualname ? md.spec.qualname : std::string(name) + "." + md.spec.name;
        const char *mname = md.spec.name;
        md.spec.qualname = qual.c_str();
        nb::object fn = make_function(md.spec, md.impl, globals);
        if (md.kind == MethodDef::Static) fn = check(PyStaticMethod_New(fn.ptr()));
        else if (md.kind == MethodDef::Class) fn = check(PyClassMethod_New(fn.ptr()));
        ns[mname] = fn;
    }
    nb::object cls = call(nb::handle((PyObject *)&PyType_Type), {nb::str(name), bases, ns});
    m.attr(name) = cls;
    return cls;
}

// Builds the plain record, then adds the methods as attributes of the type.
nb::object make_record(nb::module_ &m, const char *name, std::vector<Field> fields, const char *doc,
                       std::vector<MethodDef> methods) {
    nb::object type = make_record(m, name, std::move(fields), doc);
    add_methods(m, type, name, std::move(methods));
    return type;
}

} // namespace calyxa_rt
