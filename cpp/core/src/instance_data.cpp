// Conversion of the instance into native arrays, and the reads of InstanceData.
#include <calyxa_core/instance_data.hpp>
#include <calyxa_rt/state.hpp>

#include <cstring>

namespace calyxa_core {
namespace rt = calyxa_rt;

namespace {

// numpy refuses more axes than this; nested lists deeper than it stay in Python form, which also
// bounds the recursion of the list conversion below.
constexpr size_t kMaxDims = 64;

// Accepts subclasses of list and tuple as well, so navigate and axes_of walk into subclassed
// sequences that the conversion, which checks exact types, leaves in Python form.
bool is_sequence_array(PyObject *o) { return PyList_Check(o) || PyTuple_Check(o); }

// ------------------------------------------------------------------------------------------------
// Conversion

// A Python number that stores exactly in a slot, or false.
bool convert_number(PyObject *o, DataArray::Slot &slot, DataKind &kind) {
    // Only exact ints are read here: an int beyond 64 bits overflows and returns false, which
    // keeps the whole value in Python form. The -1 test tells a stored -1 from a raised error.
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        long long v = rt::compat::long_as_long_long(o, &overflow);
        if (overflow) return false;
        if (v == -1 && PyErr_Occurred()) rt::throw_error();
        slot.i = v;
        kind = DataKind::Int;
        return true;
    }
    // A bool is not an exact int, so True and False reach this branch and are stored as 1 and 0
    // with their own kind.
    if (PyBool_Check(o)) {
        slot.i = o == Py_True;
        kind = DataKind::Bool;
        return true;
    }
    // Subclasses of float fall through to false, as do all other objects.
    if (PyFloat_CheckExact(o)) {
        slot.d = PyFloat_AS_DOUBLE(o);
        kind = DataKind::Float;
        return true;
    }
    return false;
}

/// The numpy types a value is recognised by: numpy.ndarray and numpy.generic (either may be null).
struct NumpyTypes {
    PyObject *ndarray;
    PyObject *generic;
};

// A numpy scalar (or zero-dimensional ndarray) holding a real number, as the Python int, float or
// bool of the same value; null for anything else. Fixed-width numbers would otherwise carry their
// own arithmetic into the model (int8 wraps around, uint8 refuses to be negated, float32 rounds
// differently), where the model means the numbers themselves.
nb::object numpy_number(PyObject *o, NumpyTypes np) {
    // Any numpy scalar passes by isinstance. An array passes only when its type is exactly
    // numpy.ndarray and it has no axes, so a shape-(3,) array gives null.
    bool scalar = np.generic && PyObject_TypeCheck(o, (PyTypeObject *)np.generic);
    if (!scalar) {
        if (!np.ndarray || Py_TYPE(o) != (PyTypeObject *)np.ndarray) return {};
        nb::object ndim = rt::getattr(o, CX_NAME("ndim"));
        if (!PyLong_CheckExact(ndim.ptr()) || PyLong_AsLong(ndim.ptr()) != 0) return {};
    }
    // item() yields a built-in Python object. Anything other than an exact int, exact float or
    // bool, such as a complex item, gives null.
    nb::object v = rt::call_method(o, CX_NAME("item"), {});
    if (PyLong_CheckExact(v.ptr()) || PyFloat_CheckExact(v.ptr()) || PyBool_Check(v.ptr())) return v;
    return {};
}

// Fills out.data in row-major order against the shape that convert_nested read from the first
// items, with kinds holding one kind per slot in step with the data.
struct NestedFill {
    DataArray &out;
    NumpyTypes np;
    std::vector<DataKind> kinds;

    bool fill(PyObject *o, size_t depth) {
        // Only exact lists and tuples are accepted: a subclass, or a number where another axis was
        // expected, fails the whole conversion.
        if (!(PyList_CheckExact(o) || PyTuple_CheckExact(o))) return false;
        rt::RecursionGuard guard(" while reading nested lists of the instance data");
        Py_ssize_t n = Py_SIZE(o);
        // Each sequence at a depth must have the length recorded for that axis. [[], [1]] is read
        // as shape (2, 0), and its second row of length 1 makes the array ragged, so the result is
        // false.
        if (n != out.shape[depth]) return false;
        PyObject **items = PySequence_Fast_ITEMS(o);
        // On the last axis each item must be a number, either directly or as the Python number of
        // a numpy scalar.
        if (depth + 1 == out.ndim()) {
            for (Py_ssize_t i = 0; i < n; ++i) {
                DataArray::Slot slot;
                DataKind kind;
                if (!convert_number(items[i], slot, kind)) {
                    nb::object number = numpy_number(items[i], np);
                    if (!number || !convert_number(number.ptr(), slot, kind)) return false;
                }
                out.data.push_back(slot);
                kinds.push_back(kind);
            }
            return true;
        }
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!fill(items[i], depth + 1)) return false;
        return true;
    }
};

// Strides count slots, not bytes: the last axis has 1 and each earlier one the product of the
// later lengths, so shape (2, 3, 4) gives (12, 4, 1). No axes give no strides.
void set_row_major_strides(DataArray &a) {
    a.strides.assign(a.ndim(), 1);
    for (size_t k = a.ndim(); k-- > 1;) a.strides[k - 1] = a.strides[k] * a.shape[k];
}

// When all slots share one kind, a.kinds stays untouched and a.kind is set to that kind, or Int
// when there are no slots. Mixed kinds, as in [1, 2.5], keep the per-slot list, and a.kind is the
// first slot's kind.
void settle_kinds(DataArray &a, std::vector<DataKind> &kinds) {
    a.kind = kinds.empty() ? DataKind::Int : kinds[0];
    for (DataKind k : kinds)
        if (k != a.kind) {
            a.kinds = std::move(kinds);
            return;
        }
}

// A rectangular nested list / tuple of numbers; the shape comes from the first items.
bool convert_nested(PyObject *v, DataArray &out, NumpyTypes np) {
    // The shape comes from first items, down to a non-sequence or an empty sequence: [[1, 2], [3,
    // 4]] gives (2, 2) and [] gives (0,). More than kMaxDims axes leave the value in Python form.
    PyObject *o = v;
    while (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
        if (out.shape.size() == kMaxDims) return false;
        Py_ssize_t n = Py_SIZE(o);
        out.shape.push_back(n);
        if (n == 0) break;
        o = PySequence_Fast_ITEMS(o)[0];
    }
    NestedFill f{out, np, {}};
    if (!f.fill(v, 0)) return false;
    set_row_major_strides(out);
    settle_kinds(out, f.kinds);
    return true;
}

// Releases the buffer on every return path of convert_buffer, including the early ones.
struct BufferView {
    Py_buffer view;
    bool held = false;
    ~BufferView() {
        if (held) PyBuffer_Release(&view);
    }
};

enum class BufClass { Signed, Unsigned, Float64, Bool, Other };

// The format is an optional byte-order character followed by exactly one type code, and a null
// format reads as unsigned bytes. A byte order other than the machine's, a multi-character format
// or an unexpected item size gives Other.
BufClass classify(const Py_buffer &view) {
    const char *f = view.format ? view.format : "B";
    char order = *f;
    if (order == '@' || order == '=' || order == '<' || order == '>' || order == '!') ++f;
    bool little = PY_LITTLE_ENDIAN;
    if ((order == '>' || order == '!') && little) return BufClass::Other;
    if (order == '<' && !little) return BufClass::Other;
    if (!f[0] || f[1]) return BufClass::Other;
    Py_ssize_t size = view.itemsize;
    bool int_size = size == 1 || size == 2 || size == 4 || size == 8;
    switch (f[0]) {
    case 'b': case 'h': case 'i': case 'l': case 'q': case 'n':
        return int_size ? BufClass::Signed : BufClass::Other;
    case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N':
        return int_size ? BufClass::Unsigned : BufClass::Other;
    case 'd':
        return size == 8 ? BufClass::Float64 : BufClass::Other;
    case '?':
        return size == 1 ? BufClass::Bool : BufClass::Other;
    default:
        return BufClass::Other;
    }
}

// Items are copied with memcpy because a strided item may be unaligned. A uint64 above INT64_MAX
// cannot be stored and returns false, so the whole array stays in Python form. A bool byte counts
// as true when it is nonzero.
bool read_item(const char *p, BufClass cls, Py_ssize_t size, DataArray::Slot &slot) {
    switch (cls) {
    case BufClass::Signed: {
        if (size == 1) { int8_t v; std::memcpy(&v, p, 1); slot.i = v; }
        else if (size == 2) { int16_t v; std::memcpy(&v, p, 2); slot.i = v; }
        else if (size == 4) { int32_t v; std::memcpy(&v, p, 4); slot.i = v; }
        else { int64_t v; std::memcpy(&v, p, 8); slot.i = v; }
        return true;
    }
    case BufClass::Unsigned: {
        if (size == 1) { uint8_t v; std::memcpy(&v, p, 1); slot.i = v; }
        else if (size == 2) { uint16_t v; std::memcpy(&v, p, 2); slot.i = v; }
        else if (size == 4) { uint32_t v; std::memcpy(&v, p, 4); slot.i = v; }
        else {
            uint64_t v;
            std::memcpy(&v, p, 8);
            if (v > (uint64_t)INT64_MAX) return false;
            slot.i = (int64_t)v;
        }
        return true;
    }
    case BufClass::Float64: std::memcpy(&slot.d, p, 8); return true;
    case BufClass::Bool: slot.i = *p != 0; return true;
    default: return false;
    }
}

// A numpy array of a bool, integer or float64 dtype, read through its buffer (any strides).
bool convert_buffer(PyObject *v, DataArray &out) {
    // Asks for strides and format, read-only.
    BufferView b;
    if (PyObject_GetBuffer(v, &b.view, PyBUF_RECORDS_RO) < 0) {
        PyErr_Clear(); // dtypes without a buffer form (datetime, ...) stay in Python form
        return false;
    }
    b.held = true;
    const Py_buffer &view = b.view;
    BufClass cls = classify(view);
    // Other dtypes, such as float32 or complex, stay in Python form.
    if (cls == BufClass::Other) return false;
    size_t ndim = (size_t)view.ndim;
    // A broadcast view repeats its items without storing them: copying it out could take far
    // more memory than the caller's array holds (enough to exhaust it), so it stays in Python form.
    for (size_t k = 0; k < ndim; ++k)
        if (view.strides[k] == 0 && view.shape[k] > 1) return false;
    // A zero-dimensional array has an empty shape and a total of 1, so its single item is read. A
    // zero-length axis gives a total of 0 and no reads.
    out.shape.assign(view.shape, view.shape + ndim);
    Py_ssize_t total = 1;
    for (Py_ssize_t s : out.shape) total *= s;
    out.data.resize((size_t)total);
    // The usual case, an int64 or float64 array in row-major order, holds its items as the slots
    // do: copied whole.
    static_assert(sizeof(DataArray::Slot) == 8);
    // The fast path needs 8-byte signed or float64 items with C-order byte strides, and axes of
    // length 0 or 1 skip the stride check. For an int64 array of shape (2, 3), the last axis must
    // have stride 8 and the first 24. uint64 always takes the item-by-item path for its range
    // check.
    bool row_major = view.itemsize == 8 && (cls == BufClass::Signed || cls == BufClass::Float64);
    for (size_t k = ndim, step = 8; row_major && k-- > 0; step *= (size_t)view.shape[k])
        row_major = view.shape[k] <= 1 || view.strides[k] == (Py_ssize_t)step;
    if (row_major) {
        if (total) std::memcpy(out.data.data(), view.buf, (size_t)total * 8);
        out.kind = cls == BufClass::Float64 ? DataKind::Float : DataKind::Int;
        set_row_major_strides(out);
        return true;
    }
    // Walks the indices as an odometer, last axis fastest, so slots come out in row-major order
    // whatever the strides: shape (2, 2) visits (0, 0), (0, 1), (1, 0), (1, 1).
    std::vector<Py_ssize_t> idx(ndim, 0);
    const char *base = static_cast<const char *>(view.buf);
    for (Py_ssize_t flat = 0; flat < total; ++flat) {
        const char *p = base;
        for (size_t k = 0; k < ndim; ++k) p += idx[k] * view.strides[k];
        if (!read_item(p, cls, view.itemsize, out.data[(size_t)flat])) return false;
        for (size_t k = ndim; k-- > 0;) {
            if (++idx[k] < out.shape[k]) break;
            idx[k] = 0;
        }
    }
    // Signed and unsigned arrays both become Int, while bool arrays keep the Bool kind.
    out.kind = cls == BufClass::Float64 ? DataKind::Float
               : cls == BufClass::Bool  ? DataKind::Bool
                                        : DataKind::Int;
    set_row_major_strides(out);
    return true;
}

void convert(DataEntry &e, NumpyTypes np) {
    if (nb::object number = numpy_number(e.value.ptr(), np)) e.value = std::move(number);
    PyObject *v = e.value.ptr();
    DataArray a;
    bool ok;
    if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) {
        ok = convert_nested(v, a, np);
    } else if ((PyObject *)Py_TYPE(v) == np.ndarray) {
        ok = convert_buffer(v, a);
    } else {
        DataArray::Slot slot;
        ok = convert_number(v, slot, a.kind);
        if (ok) a.data.push_back(slot);
    }
    // e.array and e.native are set only on success; otherwise reads go through e.value in Python
    // form.
    if (ok) {
        e.array = std::move(a);
        e.native = true;
    }
}

// ------------------------------------------------------------------------------------------------
// Messages

const char *axes_word(Py_ssize_t n) { return n == 1 ? "axis" : "axes"; }

// PyErr_SetObject with the formatted message keeps the name's repr in the KeyError text.
[[noreturn]] void unknown_name(nb::handle name) {
    nb::object msg = rt::check(PyUnicode_FromFormat("the instance data has no value named %R", name.ptr()));
    PyErr_SetObject(PyExc_KeyError, msg.ptr());
    throw nb::python_error();
}

[[noreturn]] void too_many(const DataEntry &e, size_t given, size_t axes) {
    rt::raise(PyExc_IndexError, "too many subscripts for %R: %zd given, but its value has %zd %s",
              e.name.ptr(), (Py_ssize_t)given, (Py_ssize_t)axes, axes_word((Py_ssize_t)axes));
}

[[noreturn]] void out_of_range(const DataEntry &e, Py_ssize_t sub, size_t axis, Py_ssize_t len) {
    rt::raise(PyExc_IndexError, "subscript %zd is out of range for axis %zd of %R (length %zd)", sub,
              (Py_ssize_t)axis, e.name.ptr(), len);
}

// With subscripts, the message names them as a tuple, e.g. axis 2 of an entry at (0,) whose
// remaining value has 1 axis.
[[noreturn]] void bad_axis(const DataEntry &e, std::span<const Py_ssize_t> subs, Py_ssize_t axis,
                           Py_ssize_t axes) {
    if (subs.empty())
        rt::raise(PyExc_IndexError, "axis %zd is out of range for %R: it has %zd %s", axis,
                  e.name.ptr(), axes, axes_word(axes));
    nb::object where = rt::check(PyTuple_New((Py_ssize_t)subs.size()));
    for (size_t k = 0; k < subs.size(); ++k)
        PyTuple_SET_ITEM(where.ptr(), (Py_ssize_t)k, rt::check(PyLong_FromSsize_t(subs[k])).release().ptr());
    rt::raise(PyExc_IndexError, "axis %zd is out of range for %R at %R: it has %zd %s", axis,
              e.name.ptr(), where.ptr(), axes, axes_word(axes));
}

// Subscripts follow Python's rule for negatives: -1 on length 5 gives 4, while -6 or 5 raises
// IndexError naming the subscript as given.
Py_ssize_t normalise(const DataEntry &e, Py_ssize_t sub, size_t axis, Py_ssize_t len) {
    Py_ssize_t i = sub < 0 ? sub + len : sub;
    if (i < 0 || i >= len) out_of_range(e, sub, axis, len);
    return i;
}

// ------------------------------------------------------------------------------------------------
// Reads of values kept in Python form (and of parts of native ones)

bool is_ndarray(PyObject *o, PyObject *ndarray) {
    // Uses isinstance, so ndarray subclasses count here even though convert reads only the exact
    // type natively.
    return ndarray && PyObject_TypeCheck(o, (PyTypeObject *)ndarray);
}

// Each length goes through __index__, and a length that overflows Py_ssize_t raises OverflowError.
std::vector<Py_ssize_t> ndarray_shape(PyObject *o) {
    nb::object shape = rt::getattr(o, CX_NAME("shape"));
    nb::object fast = rt::check(PySequence_Fast(shape.ptr(), "numpy shape is not a sequence"));
    std::vector<Py_ssize_t> out;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    for (Py_ssize_t k = 0; k < n; ++k) {
        Py_ssize_t s = PyNumber_AsSsize_t(PySequence_Fast_GET_ITEM(fast.ptr(), k), PyExc_OverflowError);
        if (s == -1 && PyErr_Occurred()) rt::throw_error();
        out.push_back(s);
    }
    return out;
}

// The object at `subs` of `e.value`: lists and tuples are indexed one axis at a time, a numpy array
// takes the remaining subscripts at once; anything else has no axes.
nb::object navigate(const DataEntry &e, std::span<const Py_ssize_t> subs, PyObject *ndarray) {
    // Lists and tuples take one subscript per axis. On reaching an array, the remaining subscripts
    // are normalised against its own shape and passed as one tuple key, so with [array of shape
    // (3, 4)] and subscripts (0, 2, -1) the array gets (2, 3). Axis numbers in errors count from
    // the start of the entry, and fewer subscripts than axes return a sub-array.
    nb::object obj = e.value;
    size_t k = 0;
    while (k < subs.size()) {
        PyObject *o = obj.ptr();
        if (is_sequence_array(o)) {
            Py_ssize_t i = normalise(e, subs[k], k, Py_SIZE(o));
            obj = nb::borrow(PySequence_Fast_ITEMS(o)[i]);
            ++k;
        } else if (is_ndarray(o, ndarray)) {
            std::vector<Py_ssize_t> shape = ndarray_shape(o);
            size_t rest = subs.size() - k;
            if (rest > shape.size()) too_many(e, subs.size(), k + shape.size());
            nb::object key = rt::check(PyTuple_New((Py_ssize_t)rest));
            for (size_t j = 0; j < rest; ++j) {
                Py_ssize_t i = normalise(e, subs[k + j], k + j, shape[j]);
                PyTuple_SET_ITEM(key.ptr(), (Py_ssize_t)j, rt::check(PyLong_FromSsize_t(i)).release().ptr());
            }
            return rt::check(PyObject_GetItem(o, key.ptr()));
        } else {
            // A number or other object that still has subscripts to apply has no more axes.
            too_many(e, subs.size(), k);
        }
    }
    return obj;
}

// The lengths of the axes of `o`, following first items through nested lists.
std::vector<Py_ssize_t> axes_of(nb::handle obj, PyObject *ndarray) {
    // Only first items are followed, so [[1, 2, 3], [4]] reports (2, 3) without checking the other
    // rows. An array's shape ends the walk, as do an empty sequence and any non-sequence.
    std::vector<Py_ssize_t> out;
    nb::object o = nb::borrow(obj);
    while (out.size() < kMaxDims) {
        if (is_sequence_array(o.ptr())) {
            Py_ssize_t n = Py_SIZE(o.ptr());
            out.push_back(n);
            if (n == 0) break;
            o = nb::borrow(PySequence_Fast_ITEMS(o.ptr())[0]);
        } else {
            if (is_ndarray(o.ptr(), ndarray)) {
                std::vector<Py_ssize_t> shape = ndarray_shape(o.ptr());
                out.insert(out.end(), shape.begin(), shape.end());
            }
            break;
        }
    }
    return out;
}

} // namespace

// ------------------------------------------------------------------------------------------------

nb::object DataNum::to_python() const {
    switch (kind) {
    case DataKind::Int: return rt::check(PyLong_FromLongLong(i));
    case DataKind::Float: return rt::check(PyFloat_FromDouble(d));
    // The Bool kind returns the True or False singleton.
    default: return nb::borrow(i ? Py_True : Py_False);
    }
}

// Entries keep the order of the mapping's items, and index_ maps each name to its entry's
// position; a repeated name would point at its last entry. Each item must unpack to exactly two
// objects.
std::unique_ptr<InstanceStore> InstanceStore::build(nb::handle instance, nb::handle ndarray, nb::handle generic) {
    auto s = std::make_unique<InstanceStore>();
    s->ndarray_ = nb::borrow(ndarray);
    s->generic_ = nb::borrow(generic);
    nb::object items = rt::check(PyMapping_Items(instance.ptr()));
    nb::object fast = rt::check(PySequence_Fast(items.ptr(), "the instance items are not a sequence"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    s->entries_.reserve((size_t)n);
    for (Py_ssize_t k = 0; k < n; ++k) {
        auto pair = rt::unpack_exact(PySequence_Fast_GET_ITEM(fast.ptr(), k), 2);
        // The position is taken before emplace_back, so it equals the position of the entry added
        // next.
        nb::object pos = rt::check(PyLong_FromSsize_t((Py_ssize_t)s->entries_.size()));
        rt::check_int(PyDict_SetItem(s->index_.ptr(), pair[0].ptr(), pos.ptr()));
        DataEntry &e = s->entries_.emplace_back();
        e.name = pair[0];
        e.value = pair[1];
        convert(e, NumpyTypes{ndarray.ptr(), generic.ptr()});
    }
    return s;
}

// Returns null for an unknown name, while an error raised in hashing or comparing the name
// propagates.
const DataEntry *InstanceStore::find(nb::handle name) const {
    PyObject *pos = PyDict_GetItemWithError(index_.ptr(), name.ptr());
    if (!pos) {
        if (PyErr_Occurred()) rt::throw_error();
        return nullptr;
    }
    return &entries_[(size_t)PyLong_AsSsize_t(pos)];
}

const DataEntry &InstanceStore::entry(nb::handle name) const {
    const DataEntry *e = find(name);
    if (!e) unknown_name(name);
    return *e;
}

// With no subscripts, the stored object itself comes back. Native entries compute a flat slot from
// normalised subscripts and strides: shape (2, 3), strides (3, 1) and subscripts (1, -1) give 1*3
// + 2*1 = 5. Only a full set of subscripts yields a native number; fewer fall back to navigate and
// return the Python sub-object.
DataValue InstanceStore::value(const DataEntry &e, std::span<const Py_ssize_t> subs) const {
    DataValue out;
    if (subs.empty()) {
        out.object = e.value;
        return out;
    }
    if (!e.native) {
        out.object = navigate(e, subs, ndarray_.ptr());
        // An entry of data kept in Python form (a float32 array, a ragged list) is read as the
        // Python number too.
        if (nb::object number = numpy_number(out.object.ptr(), NumpyTypes{ndarray_.ptr(), generic_.ptr()}))
            out.object = std::move(number);
        return out;
    }
    const DataArray &a = e.array;
    if (subs.size() > a.ndim()) too_many(e, subs.size(), a.ndim());
    Py_ssize_t flat = 0;
    for (size_t k = 0; k < subs.size(); ++k) flat += normalise(e, subs[k], k, a.shape[k]) * a.strides[k];
    if (subs.size() == a.ndim()) {
        out.is_num = true;
        out.num = a.at(flat);
    } else {
        out.object = navigate(e, subs, ndarray_.ptr());
    }
    return out;
}

// Native entries check each subscript and take the remaining axes from the tail of the shape,
// while other entries measure the navigated object with axes_of. A negative axis counts from the
// end: shape (2, 3), subscripts (0,) and axis -1 give 3.
Py_ssize_t InstanceStore::length(const DataEntry &e, std::span<const Py_ssize_t> subs,
                                 Py_ssize_t axis) const {
    std::vector<Py_ssize_t> axes;
    const Py_ssize_t *lengths;
    Py_ssize_t count;
    if (e.native) {
        const DataArray &a = e.array;
        if (subs.size() > a.ndim()) too_many(e, subs.size(), a.ndim());
        for (size_t k = 0; k < subs.size(); ++k) normalise(e, subs[k], k, a.shape[k]);
        lengths = a.shape.data() + subs.size();
        count = (Py_ssize_t)(a.ndim() - subs.size());
    } else {
        axes = axes_of(navigate(e, subs, ndarray_.ptr()), ndarray_.ptr());
        lengths = axes.data();
        count = (Py_ssize_t)axes.size();
    }
    Py_ssize_t i = axis < 0 ? axis + count : axis;
    if (i < 0 || i >= count) bad_axis(e, subs, axis, count);
    return lengths[i];
}

// Visits the index, the two numpy types and every entry's name and value.
int InstanceStore::traverse(visitproc visit, void *arg) const {
    Py_VISIT(index_.ptr());
    Py_VISIT(ndarray_.ptr());
    Py_VISIT(generic_.ptr());
    for (const DataEntry &e : entries_) {
        Py_VISIT(e.name.ptr());
        Py_VISIT(e.value.ptr());
    }
    return 0;
}

// ------------------------------------------------------------------------------------------------
// The type registry shared by every module (recorded at load, rt::remember).

namespace {
constexpr const char *kRegistryKey = "calyxa_core.InstanceData.v1";

// (type, get_value, get_length), borrowed from the load-time record, which keeps it for the life
// of the interpreter.
PyObject *registry() {
    // A found registry is cached for good, but a null result is not, so calls made before
    // registration keep looking.
    static PyObject *cached = nullptr;
    if (cached) return cached;
    cached = rt::remembered(kRegistryKey);
    return cached;
}
} // namespace

void register_instance_data_type(nb::handle type, nb::handle get_value, nb::handle get_length) {
    // The first registration wins, and later calls change nothing.
    if (rt::remembered(kRegistryKey)) return;
    rt::remember(kRegistryKey, nb::make_tuple(type, get_value, get_length));
}

PyTypeObject *instance_data_type() {
    PyObject *r = registry();
    return r ? (PyTypeObject *)PyTuple_GET_ITEM(r, 0) : nullptr;
}

// Returns the object only when its type is exactly the registered one, its store, indices and
// fixed_variables are all set, get_value and get_length resolve on the type to the registered
// objects, and the instance dict shadows neither. Subclasses get null. Under these checks, a call
// of either method on obj reaches the registered function. Any error raised by the shadow lookup
// is cleared and gives null.
const InstanceDataObject *native_instance_data(nb::handle obj) {
    PyObject *r = registry();
    if (!r) return nullptr;
    PyTypeObject *type = (PyTypeObject *)PyTuple_GET_ITEM(r, 0);
    if (Py_TYPE(obj.ptr()) != type) return nullptr;
    auto *o = reinterpret_cast<const InstanceDataObject *>(obj.ptr());
    if (!o->store || !o->indices || !o->fixed_variables) return nullptr;
    PyObject *get_value = CX_NAME("get_value"), *get_length = CX_NAME("get_length");
    if (rt::compat::type_lookup(type, get_value) != PyTuple_GET_ITEM(r, 1) ||
        rt::compat::type_lookup(type, get_length) != PyTuple_GET_ITEM(r, 2))
        return nullptr;
    // An empty or absent instance dict cannot shadow anything, so the lookups are skipped.
    if (o->dict && PyDict_GET_SIZE(o->dict)) {
        for (PyObject *name : {get_value, get_length}) {
            PyObject *shadow = PyDict_GetItemWithError(o->dict, name);
            if (shadow || PyErr_Occurred()) {
                PyErr_Clear();
                return nullptr;
            }
        }
    }
    return o;
}

} // namespace calyxa_core
