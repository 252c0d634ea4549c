// The bounds of one entry of a subscripted decision variable (see calyxa_nodes/bounds.hpp).
#include <calyxa_nodes/bounds.hpp>
#include <calyxa_rt/state.hpp>

namespace calyxa_nodes::bounds {
namespace rt = calyxa_rt;

namespace {

constexpr const char *kNumpyKey = "calyxa_nodes.bounds.numpy";

/// numpy's `array`, `ndarray` and `void` as recorded at the variable module's load.
struct Numpy {
    PyObject *array = nullptr, *ndarray = nullptr, *void_type = nullptr;
};

/// The record, or null before the variable module loaded. Kept by this copy of the code once
/// read: the objects are held for the life of the process.
const Numpy *numpy_as_loaded() {
    static Numpy known;
    if (known.array) return &known;
    PyObject *entry = rt::remembered(kNumpyKey);
    if (!entry || !PyTuple_CheckExact(entry) || PyTuple_GET_SIZE(entry) != 3) return nullptr;
    known.ndarray = Py_NewRef(PyTuple_GET_ITEM(entry, 1));
    known.void_type = Py_NewRef(PyTuple_GET_ITEM(entry, 2));
    known.array = Py_NewRef(PyTuple_GET_ITEM(entry, 0));
    return &known;
}

nb::object getitem(nb::handle obj, nb::handle key) { return rt::check(PyObject_GetItem(obj.ptr(), key.ptr())); }

/// How many conversions of lists a reader keeps (a model rarely has more than a few list bounds).
constexpr size_t kKept = 32;

} // namespace

void remember_numpy(nb::handle np) {
    if (rt::remembered(kNumpyKey)) return;
    nb::object entry = nb::make_tuple(rt::getattr(np, CX_NAME("array")), rt::getattr(np, CX_NAME("ndarray")),
                                      rt::getattr(np, CX_NAME("void")));
    for (size_t i = 1; i < 3; ++i)
        if (!PyType_Check(PyTuple_GET_ITEM(entry.ptr(), (Py_ssize_t)i))) return;
    rt::remember(kNumpyKey, entry);
}

bool Reader::may_run_code(nb::handle array_fn, nb::handle constant) const {
    const Numpy *np = numpy_as_loaded();
    if (!np || array_fn.ptr() != np->array) return true;
    PyObject *c = constant.ptr();
    if (Py_TYPE(c) == (PyTypeObject *)np->ndarray || PyLong_CheckExact(c) || PyFloat_CheckExact(c) || PyBool_Check(c))
        return false;
    if (PyList_CheckExact(c) || PyTuple_CheckExact(c))
        for (const Kept &k : kept_)
            if (k.constant.ptr() == c) return false;
    return true;
}

Reader::Ready Reader::prepare(nb::handle array_fn, nb::handle constant) {
    const Numpy *np = numpy_as_loaded();
    PyObject *c = constant.ptr();
    if (np && array_fn.ptr() == np->array) {
        if (Py_TYPE(c) == (PyTypeObject *)np->ndarray) return {nb::borrow(constant), nb::borrow(array_fn), true};
        if (PyList_CheckExact(c) || PyTuple_CheckExact(c)) {
            for (const Kept &k : kept_)
                if (k.constant.ptr() == c) return {k.array, nb::borrow(array_fn), true};
            nb::object array = rt::call(array_fn, {constant});
            if (Py_TYPE(array.ptr()) != (PyTypeObject *)np->ndarray) return {std::move(array), nb::borrow(array_fn), false};
            if (kept_.size() < kKept) {
                kept_.push_back(Kept{nb::borrow(constant), array});
            } else {
                kept_[next_] = Kept{nb::borrow(constant), array};
                next_ = (next_ + 1) % kKept;
            }
            return {std::move(array), nb::borrow(array_fn), true};
        }
    }
    return {rt::call(array_fn, {constant}), nb::borrow(array_fn), false};
}

nb::object Reader::at(const Ready &ready, nb::handle subscripts) {
    const nb::object &array = ready.array;
    const Numpy *np = numpy_as_loaded();
    if (!np || Py_TYPE(array.ptr()) != (PyTypeObject *)np->ndarray || !PyTuple_Check(subscripts.ptr())) {
        // What a replaced np.array made: `ndim` and indexing as it defines them.
        nb::object ndim = rt::getattr(array, CX_NAME("ndim"));
        nb::object zero = nb::int_(0);
        if (rt::truthy(rt::check(PyObject_RichCompare(ndim.ptr(), zero.ptr(), Py_GT)))) return getitem(array, subscripts);
        return array;
    }
    // An exact ndarray: its `ndim` is an int.
    Py_ssize_t ndim = PyLong_AsSsize_t(rt::getattr(array, CX_NAME("ndim")).ptr());
    if (ndim == -1 && PyErr_Occurred()) rt::throw_error();
    if (!ready.shared) return ndim > 0 ? getitem(array, subscripts) : array; // our own copy
    if (ndim > 0 && ndim <= PyTuple_GET_SIZE(subscripts.ptr())) {
        // One entry (or, with too many subscripts, the IndexError a copy would raise as well).
        nb::object entry = getitem(array, subscripts);
        if (!PyObject_TypeCheck(entry.ptr(), (PyTypeObject *)np->void_type)) return entry;
    }
    // A part of the array, a zero-dimensional array, a structured entry: views or the array
    // itself, so they come from a fresh copy, as `np.array(constant)[subscripts]` gives them.
    nb::object copy = rt::call(ready.array_fn, {array});
    if (ndim > 0) return getitem(copy, subscripts);
    return copy;
}

} // namespace calyxa_nodes::bounds
