// Solution records: samples keyed by variable index, turned back into the modeling library's
// record of sparse solutions, one entry per decision-variable label and sample.
//
// ┌──────────────────────────────────────────────────────────────────────────────────────────────┐
// │ A decoder calls this once over thousands of samples, each read at every registered index,   │
// │ so the registry and the fixed variables are read once per call into native tables (label ->  │
// │ (subscript items, index) rows) and each sample is then only a run of lookups and zero tests. │
// │ A sample that is exactly a dict is looked up directly (what `dict.get` does, without the     │
// │ method call); any other sample is asked through its own `get(index, 0.0)`. Exact floats,     │
// │ ints and bools, and numpy's own real scalars, are tested against zero natively (for all of   │
// │ them the truth value is `!= 0.0`); anything else with the interpreter's `!=`, so number      │
// │ objects keep their own comparison. Values are recorded as the sample holds them.             │
// │                                                                                              │
// │ The order of effects is that of a plain loop over the samples: the first sample's values are │
// │ all read before the fixed values are tested and before the shapes are read, so a bad shape or │
// │ an unknown label fails where the loop would fail, and nothing is read for an empty `results`.│
// │ Fixed values do not depend on the sample: they are tested once and the kept ones repeat in   │
// │ every entry. Subscript tuples of different lengths within one label would give misaligned   │
// │ lists, so they are refused before any sample is read.                                        │
// └──────────────────────────────────────────────────────────────────────────────────────────────┘
#include <calyxa_core/poly_python.hpp>
#include <calyxa_rt/rt.hpp>

#include <atomic>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <vector>

namespace rt = calyxa_rt;
namespace nb = nanobind;
using calyxa_core::py::for_each_item;

namespace {

/// Samples read through the exact-dict path since load; the differential test reads it to see
/// that the path it compares against `get` really ran.
std::atomic<uint64_t> fast_samples{0};

/// One subscript tuple of a label: where its items start in the pool, and the index (registered
/// rows) or the fixed value (fixed rows).
struct Row {
    size_t subs;
    nb::object item;
};

struct Label {
    nb::object label;
    nb::object out;            ///< the label's list in `solution`
    Py_ssize_t ndim = -1;      ///< -1 until a subscript tuple has been seen
    nb::object first_subs;     ///< the tuple that set `ndim`, for the length error
    std::vector<Row> reg;      ///< registered rows, registry order
    std::vector<Row> fixed;    ///< fixed rows, fixed-variable order
    std::vector<Row> fixed_kept; ///< the fixed rows whose value is not zero
    std::vector<nb::object> shape;
};

/// Is `t` one of numpy's own real scalar types (bool, signed and unsigned integers, floats)?
/// Sampler reads arrive as these, and numpy's `!=` against a Python float costs about a
/// microsecond each, while their truth value is exactly `value != 0.0` (NaN is true, -0.0 false)
/// and is read without any conversion. Their types are static (never heap types), so a Python
/// subclass, which could override `__ne__` or `__bool__`, is never taken for one; known types are
/// remembered by address, as numpy's types live as long as the process.
bool is_numpy_real_scalar(PyTypeObject *t) {
    static PyTypeObject *known[32];
    static size_t n_known = 0;
    if (t->tp_flags & Py_TPFLAGS_HEAPTYPE) return false;
    for (size_t i = 0; i < n_known; ++i)
        if (known[i] == t) return true;
    std::string_view name(t->tp_name);
    if (!name.starts_with("numpy.")) return false;
    name.remove_prefix(6);
    static constexpr std::string_view names[] = {
        "bool",   "bool_",  "int8",     "int16",     "int32",   "int64",      "uint8",
        "uint16", "uint32", "uint64",   "byte",      "ubyte",   "short",      "ushort",
        "intc",   "uintc",  "int_",     "uint",      "long",    "ulong",      "longlong",
        "ulonglong", "intp", "uintp",   "float16",   "float32", "float64",    "half",
        "single", "double", "float_",   "longdouble", "float96", "float128"};
    for (std::string_view known_name : names)
        if (name == known_name) {
            if (n_known < std::size(known)) known[n_known++] = t;
            return true;
        }
    return false;
}

/// `value != 0.0` for the values tested without running Python code: 1 or 0, or -1 for any
/// other value. NaN counts as non-zero; 0, 0.0, -0.0 and False as zero.
int native_nonzero(PyObject *v) {
    PyTypeObject *t = Py_TYPE(v);
    if (t == &PyFloat_Type) return PyFloat_AS_DOUBLE(v) != 0.0;
    // An exact int, a bool or a numpy real scalar is non-zero exactly when it is true, and its
    // truth test cannot fail.
    if (t == &PyLong_Type || t == &PyBool_Type || is_numpy_real_scalar(t))
        return PyObject_IsTrue(v) != 0;
    return -1;
}

/// `value != 0.0` as an `if` reads it.
bool nonzero(PyObject *v, PyObject *zero) {
    int r = native_nonzero(v);
    if (r >= 0) return r != 0;
    return rt::truthy(rt::check(PyObject_RichCompare(v, zero, Py_NE)));
}

/// Read the items of one subscript tuple into the pool and check its length against the label's.
size_t add_subscripts(Label &l, nb::handle subs, std::vector<nb::object> &pool) {
    size_t at = pool.size();
    Py_ssize_t n;
    if (PyTuple_CheckExact(subs.ptr())) {
        n = PyTuple_GET_SIZE(subs.ptr());
        for (Py_ssize_t k = 0; k < n; ++k) pool.push_back(nb::borrow(PyTuple_GET_ITEM(subs.ptr(), k)));
    } else {
        // Anything else is read as a sequence would be: its len() and its items by position.
        n = PyObject_Size(subs.ptr());
        if (n < 0) rt::throw_error();
        for (Py_ssize_t k = 0; k < n; ++k) pool.push_back(rt::check(PySequence_GetItem(subs.ptr(), k)));
    }
    if (l.ndim < 0) {
        l.ndim = n;
        l.first_subs = nb::borrow(subs);
    } else if (n != l.ndim) {
        rt::raise(PyExc_ValueError,
                  "the subscripts of decision variable %R differ in length: %R and %R",
                  l.label.ptr(), l.first_subs.ptr(), subs.ptr());
    }
    return at;
}

/// `a > b` for subscripts: exact ints in the int64s natively, anything else by the interpreter.
bool greater(PyObject *a, PyObject *b) {
    if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) {
        int oa = 0, ob = 0;
        long long x = rt::compat::long_as_long_long(a, &oa), y = rt::compat::long_as_long_long(b, &ob);
        if (oa == 0 && ob == 0) return x > y;
        PyErr_Clear(); // the overflow flag carries no error; compare as the interpreter does
    }
    int r = PyObject_RichCompareBool(a, b, Py_GT);
    if (r < 0) rt::throw_error();
    return r != 0;
}

/// The shape of a label that `deci_var_shape` lacks (partial compilation keeps none): per axis
/// the largest subscript of all the label's tuples, plus one; () for a label without subscripts.
void infer_shape(Label &l, const std::vector<nb::object> &pool) {
    nb::object one = nb::int_(1);
    for (Py_ssize_t k = 0; k < l.ndim; ++k) {
        PyObject *top = nullptr;
        for (const auto *rows : {&l.reg, &l.fixed})
            for (const Row &row : *rows) {
                PyObject *s = pool[row.subs + (size_t)k].ptr();
                if (!top || greater(s, top)) top = s;
            }
        // Items stay alive in the pool; `top` is only borrowed from it.
        l.shape.push_back(rt::check(PyNumber_Add(top, one.ptr())));
    }
}

/// The label's shape as recorded: the items of `deci_var_shape[label]`, None read as 0.
void read_shape(Label &l, nb::handle shapes, const std::vector<nb::object> &pool) {
    nb::object shape;
    if (PyDict_CheckExact(shapes.ptr())) {
        PyObject *s = PyDict_GetItemWithError(shapes.ptr(), l.label.ptr());
        if (!s && PyErr_Occurred()) rt::throw_error();
        if (s) shape = nb::borrow(s);
    } else {
        int has = PySequence_Contains(shapes.ptr(), l.label.ptr());
        if (has < 0) rt::throw_error();
        if (has) shape = rt::check(PyObject_GetItem(shapes.ptr(), l.label.ptr()));
    }
    if (!shape.is_valid()) return infer_shape(l, pool);
    nb::object zero = nb::int_(0);
    nb::object it = rt::check(PyObject_GetIter(shape.ptr()));
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object d = nb::steal(item);
        l.shape.push_back(d.is_none() ? zero : d);
    }
    if (PyErr_Occurred()) rt::throw_error();
}

/// The entry (subscript lists, values, shape) of one label for one sample: `kept` holds its
/// registered rows with a value that is not zero, in registry order.
nb::object make_entry(const Label &l, const Row *kept, size_t n_kept,
                      const std::vector<nb::object> &pool) {
    const size_t n = n_kept + l.fixed_kept.size();
    auto row = [&](size_t i) -> const Row & {
        return i < n_kept ? kept[i] : l.fixed_kept[i - n_kept];
    };
    nb::object subs = rt::check(PyTuple_New(l.ndim));
    for (Py_ssize_t k = 0; k < l.ndim; ++k) {
        PyObject *list = PyList_New((Py_ssize_t)n);
        if (!list) rt::throw_error();
        PyTuple_SET_ITEM(subs.ptr(), k, list);
        for (size_t i = 0; i < n; ++i)
            PyList_SET_ITEM(list, (Py_ssize_t)i, nb::object(pool[row(i).subs + (size_t)k]).release().ptr());
    }
    nb::object values = rt::check(PyList_New((Py_ssize_t)n));
    for (size_t i = 0; i < n; ++i)
        PyList_SET_ITEM(values.ptr(), (Py_ssize_t)i, nb::object(row(i).item).release().ptr());
    nb::object shape = rt::check(PyTuple_New((Py_ssize_t)l.shape.size()));
    for (size_t k = 0; k < l.shape.size(); ++k)
        PyTuple_SET_ITEM(shape.ptr(), (Py_ssize_t)k, nb::object(l.shape[k]).release().ptr());
    return rt::check(PyTuple_Pack(3, subs.ptr(), values.ptr(), shape.ptr()));
}

nb::object dict_to_record(rt::Call &c) {
    nb::handle results = c[0], compiled_model = c[1];
    const bool force_generic = rt::force_generic(c);

    // The registry's labels, then those only the fixed variables hold (every element of such a
    // variable was fixed, so none was registered), each with its rows.
    std::vector<Label> labels;
    std::vector<nb::object> pool;
    nb::dict position; // label -> its place in `labels`
    nb::dict solution;
    size_t n_reg = 0;
    for_each_item(rt::getattr(rt::getattr(compiled_model, CX_NAME("var_map")), CX_NAME("var_map")),
                  [&](const nb::object &label, const nb::object &inner) {
                      rt::check_int(PyDict_SetItem(position.ptr(), label.ptr(),
                                                   nb::int_(labels.size()).ptr()));
                      labels.push_back(Label{label, nb::list()});
                      Label &l = labels.back();
                      for_each_item(inner, [&](const nb::object &subs, const nb::object &index) {
                          l.reg.push_back(Row{add_subscripts(l, subs, pool), index});
                      });
                      n_reg += l.reg.size();
                  });
    for_each_item(
        rt::getattr(rt::getattr(compiled_model, CX_NAME("data")), CX_NAME("fixed_variables")),
        [&](const nb::object &label, const nb::object &inner) {
            PyObject *at = PyDict_GetItemWithError(position.ptr(), label.ptr());
            if (!at && PyErr_Occurred()) rt::throw_error();
            Label fresh{label, nb::list()};
            Label &l = at ? labels[PyLong_AsSize_t(at)] : fresh;
            for_each_item(inner, [&](const nb::object &subs, const nb::object &value) {
                l.fixed.push_back(Row{add_subscripts(l, subs, pool), value});
            });
            // A label with nothing fixed and nothing registered is a variable the model never
            // uses: like any such variable it is not recorded.
            if (!at && !l.fixed.empty()) {
                rt::check_int(PyDict_SetItem(position.ptr(), label.ptr(),
                                             nb::int_(labels.size()).ptr()));
                labels.push_back(std::move(fresh));
            }
        });
    for (const Label &l : labels) rt::check_int(PyDict_SetItem(solution.ptr(), l.label.ptr(), l.out.ptr()));

    nb::object zero = nb::steal(PyFloat_FromDouble(0.0));
    if (!zero.is_valid()) rt::throw_error();
    std::vector<Row> kept;             // this sample's non-zero registered rows, label after label
    std::vector<size_t> ends(labels.size());
    kept.reserve(n_reg);
    size_t count = 0;
    nb::object it = rt::check(PyObject_GetIter(results.ptr()));
    while (PyObject *next = PyIter_Next(it.ptr())) {
        nb::object sample = nb::steal(next);
        ++count;
        kept.clear();
        const bool fast = !force_generic && PyDict_CheckExact(sample.ptr());
        if (fast) fast_samples.fetch_add(1, std::memory_order_relaxed);
        for (size_t li = 0; li < labels.size(); ++li) {
            for (const Row &row : labels[li].reg) {
                nb::object value;
                if (fast) {
                    PyObject *v = PyDict_GetItemWithError(sample.ptr(), row.item.ptr());
                    if (!v) {
                        if (PyErr_Occurred()) rt::throw_error();
                        continue; // `get` would give its default 0.0, which is dropped
                    }
                    // A value tested natively runs no code, so it is only held when it is kept;
                    // any other is held first, as its `!=` may change the dict.
                    int r = native_nonzero(v);
                    if (r == 0) continue;
                    value = nb::borrow(v);
                    if (r == 1) {
                        kept.push_back(Row{row.subs, std::move(value)});
                        continue;
                    }
                } else {
                    PyObject *args[] = {sample.ptr(), row.item.ptr(), zero.ptr()};
                    value = rt::check(PyObject_VectorcallMethod(CX_NAME("get"), args, 3, nullptr));
                }
                if (nonzero(value.ptr(), zero.ptr())) kept.push_back(Row{row.subs, std::move(value)});
            }
            ends[li] = kept.size();
        }
        if (count == 1) {
            for (Label &l : labels)
                for (const Row &row : l.fixed)
                    if (nonzero(row.item.ptr(), zero.ptr())) l.fixed_kept.push_back(row);
            nb::object shapes = rt::getattr(compiled_model, CX_NAME("deci_var_shape"));
            for (Label &l : labels) {
                read_shape(l, shapes, pool);
                if (l.ndim < 0) rt::raise_object(rt::call(nb::handle(PyExc_KeyError), {l.label}));
            }
        }
        for (size_t li = 0, begin = 0; li < labels.size(); begin = ends[li++]) {
            nb::object entry = make_entry(labels[li], kept.data() + begin, ends[li] - begin, pool);
            rt::check_int(PyList_Append(labels[li].out.ptr(), entry.ptr()));
        }
        if (PyErr_CheckSignals() < 0) rt::throw_error();
    }
    if (PyErr_Occurred()) rt::throw_error();

    nb::object occurrences = rt::check(PyList_New((Py_ssize_t)count));
    nb::object one = nb::int_(1);
    for (size_t i = 0; i < count; ++i)
        PyList_SET_ITEM(occurrences.ptr(), (Py_ssize_t)i, nb::object(one).release().ptr());
    nb::object record = rt::getattr(c.global(CX_NAME("cx")), CX_NAME("Record"));
    return rt::call_kw(record, {},
                       {{CX_NAME("solution"), solution}, {CX_NAME("num_occurrences"), occurrences}});
}

nb::object fast_path_samples(rt::Call &) {
    return nb::int_(fast_samples.load(std::memory_order_relaxed));
}

} // namespace

NB_MODULE(decode, m) {
    m.attr("typ") = rt::import("typing");
    m.attr("cx") = rt::import("calyxa");
    m.attr("CompiledInstance") = rt::getattr(
        rt::import("calyxa_transpiler.core.compile.compiled_model"), CX_NAME("CompiledInstance"));
    // Test switch: when true, exact dicts are read through their `get` like any other sample.
    m.attr("_force_generic") = false;

    rt::def(m,
            {"dict_to_record",
             {rt::req("results"), rt::req("compiled_model")},
             "convert to cx.Record from dict result\n\n"
             "Args:\n"
             "    results: the solution samples, each mapping a variable index to its value and\n"
             "        read only through `get(index, 0.0)`; iterated once, in order.\n"
             "    compiled_model: the compiled instance the samples belong to.\n\n"
             "Returns:\n"
             "    cx.Record: per decision-variable label one sparse entry per sample (a tuple of\n"
             "    subscript lists, the list of non-zero values and the shape), registered labels\n"
             "    first, then the labels whose every element is fixed; `num_occurrences` holds 1\n"
             "    per sample.",
             {{"results", "typ.Iterable[dict[int, int | float]]"},
              {"compiled_model", "CompiledInstance"},
              {"return", "cx.Record"}}},
            dict_to_record);
    rt::def(m,
            {"_fast_path_samples",
             {},
             "The number of samples read as exact dicts, without calling `get`, since load.",
             {}},
            fast_path_samples);
}
