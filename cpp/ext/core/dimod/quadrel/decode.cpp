// The dimod bridge, decoding: `DimodBuilder.decode_from_cqm_result`, a dimod sample set of the
// builder's model as a calyxa sample set.
//
// Decoding reads each field of the sample set's record once. The sample matrix is read through
// the buffer protocol; its values are handed out as the numpy scalars that indexing the matrix
// gives (one object per distinct value), which is what dimod's sample views hold. Row i is
// sample i.
#include <calyxa_core/poly_python.hpp>
#include <calyxa_decode/records.hpp>
#include <calyxa_decode/solver_input.hpp>
#include <calyxa_decode/values.hpp>
#include <calyxa_nodes/node_helpers.hpp>
#include <calyxa_rt/rt.hpp>

#include "quadrel.hpp"

#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

namespace rt = calyxa_rt;
namespace nb = nanobind;
using calyxa_core::py::for_each_item;
using calyxa_nodes::for_each;
using calyxa_nodes::items_of;

namespace quadrel {
namespace {

/// The sample matrix of a dimod record (rows: samples, columns: the sample set's variables),
/// read through the buffer protocol where its element type is a plain number, else element by
/// element through numpy's indexing. Values are handed out as the numpy scalars that indexing
/// gives, one object per distinct value of the matrix.
class SampleMatrix {
  public:
    SampleMatrix(nb::handle array, size_t columns, bool force_generic) : array_(nb::borrow(array)) {
        if (!force_generic && open(columns)) {
            ++g_native_reads;
            return;
        }
        native_ = false;
        nb::object shape = rt::getattr(array, CX_NAME("shape"));
        std::vector<nb::object> dims = rt::unpack_exact(shape, 2);
        rows_ = PyLong_AsSsize_t(dims[0].ptr());
        if (rows_ == -1 && PyErr_Occurred()) rt::throw_error();
    }
    ~SampleMatrix() {
        if (have_view_) PyBuffer_Release(&view_);
    }
    SampleMatrix(const SampleMatrix &) = delete;
    SampleMatrix &operator=(const SampleMatrix &) = delete;

    Py_ssize_t rows() const { return rows_; }

    /// The value at (i, j) unless it equals 0.0 (NaN does not): a borrowed numpy scalar, or null.
    PyObject *nonzero(Py_ssize_t i, Py_ssize_t j) {
        if (!native_) {
            nb::object v = element(i, j);
            nb::object zero = py_float(0.0);
            if (rt::truthy(rt::check(PyObject_RichCompare(v.ptr(), zero.ptr(), Py_EQ)))) return nullptr;
            generic_values_.push_back(std::move(v));
            return generic_values_.back().ptr();
        }
        const char *p = static_cast<const char *>(view_.buf) + i * view_.strides[0] + j * view_.strides[1];
        uint64_t bits = 0;
        std::memcpy(&bits, p, (size_t)view_.itemsize);
        if (is_zero(p)) return nullptr;
        auto it = scalars_.find(bits);
        if (it != scalars_.end()) return it->second.ptr();
        return scalars_.emplace(bits, element(i, j)).first->second.ptr();
    }
    /// Drop the values handed out by the generic reading (their owners hold them by now).
    void release_row() { generic_values_.clear(); }

  private:
    enum class Kind { Bool, Signed, Unsigned, Float32, Float64 };
    nb::object array_;
    Py_buffer view_{};
    bool have_view_ = false, native_ = true;
    Kind kind_ = Kind::Signed;
    Py_ssize_t rows_ = 0;
    std::unordered_map<uint64_t, nb::object> scalars_;
    std::vector<nb::object> generic_values_;

    nb::object element(Py_ssize_t i, Py_ssize_t j) {
        nb::object at = nb::make_tuple(rt::check(PyLong_FromSsize_t(i)), rt::check(PyLong_FromSsize_t(j)));
        return rt::check(PyObject_GetItem(array_.ptr(), at.ptr()));
    }

    bool open(size_t columns) {
        if (PyObject_GetBuffer(array_.ptr(), &view_, PyBUF_RECORDS_RO) < 0) {
            PyErr_Clear(); // not a buffer: read through indexing
            return false;
        }
        have_view_ = true;
        if (view_.ndim != 2 || (size_t)view_.shape[1] != columns || !view_.format) return false;
        const char *f = view_.format;
        if (*f == '<' || *f == '=' || *f == '@') ++f; // this platform is little-endian
        if (!f[0] || f[1]) return false;
        switch (f[0]) {
        case '?': kind_ = Kind::Bool; break;
        case 'b': case 'h': case 'i': case 'l': case 'q': kind_ = Kind::Signed; break;
        case 'B': case 'H': case 'I': case 'L': case 'Q': kind_ = Kind::Unsigned; break;
        case 'f': kind_ = Kind::Float32; break;
        case 'd': kind_ = Kind::Float64; break;
        default: return false;
        }
        if (view_.itemsize < 1 || view_.itemsize > 8) return false;
        rows_ = view_.shape[0];
        return true;
    }

    bool is_zero(const char *p) const {
        switch (kind_) {
        case Kind::Float32: {
            float v;
            std::memcpy(&v, p, sizeof v);
            return v == 0.0f;
        }
        case Kind::Float64: {
            double v;
            std::memcpy(&v, p, sizeof v);
            return v == 0.0;
        }
        default:
            for (Py_ssize_t b = 0; b < view_.itemsize; ++b)
                if (p[b]) return false;
            return true;
        }
    }
};

/// One column of the sample set: its variable label unpacked, where it goes in the record and,
/// once needed, its registry index.
struct Column {
    nb::object name, subscripts;     ///< items 0 and 1 of the label
    std::vector<nb::object> coords;  ///< the subscripts, item by item
    Py_ssize_t entry = -1;           ///< position among the record's labels, -1: not recorded
    nb::object index;                ///< registry index, looked up on first need
};

struct Entry {
    nb::object label, shape, samples; ///< samples: the record's list of entries of this label
    size_t ndim = 0;
    std::vector<std::pair<std::vector<nb::object>, nb::object>> fixed; ///< non-zero fixed values
    nb::object coords, values; ///< the current sample's
};

/// `coords[d].append(subscripts[d])` for every position d of the subscripts; a subscript past
/// the entry's dimensions raises the IndexError of the tuple of coordinate lists.
void append_subscripts(Entry &e, const std::vector<nb::object> &subscripts) {
    for (size_t d = 0; d < subscripts.size(); ++d) {
        if (d >= e.ndim) rt::raise(PyExc_IndexError, "tuple index out of range");
        rt::check_int(PyList_Append(PyTuple_GET_ITEM(e.coords.ptr(), (Py_ssize_t)d), subscripts[d].ptr()));
    }
}
} // namespace

/// The record holds, per decision-variable label and sample, the sample's non-zero values in
/// column order, then the label's non-zero fixed values. The objective values are the compiled
/// objective's value on each sample (no custom penalty a `get_model` call weighted in, no
/// orientation), computed on the index sample that the sample set's variables give through the
/// registry; violations are evaluated for the samples dimod marks infeasible, NaN counting as a
/// violation, and a sample dimod marks feasible shows the violations of the constant constraint
/// instances (those dimod cannot check). A model without variables needs no feasibility field.
nb::object decode_from_cqm_result(rt::Call &c) {
    nb::handle self = c[0], sampleset = c[1];
    nb::object compiled = rt::getattr(self, CX_NAME("compiled_model"));

    // Every variable label must unpack into (label, subscripts).
    std::vector<Column> columns;
    for_each(rt::getattr(sampleset, CX_NAME("variables")), [&](nb::object v) {
        std::vector<nb::object> parts = rt::unpack_exact(v, 2);
        Column col;
        col.coords = items_of(rt::check(PySequence_List(parts[1].ptr())));
        col.name = std::move(parts[0]);
        col.subscripts = std::move(parts[1]);
        columns.push_back(std::move(col));
    });

    // The record's labels: every decision-variable label, in deci_var_shape's order.
    nb::dict solution, position;
    std::vector<Entry> entries;
    for_each_item(rt::getattr(compiled, CX_NAME("deci_var_shape")), [&](const nb::object &label, const nb::object &shape) {
        Entry e;
        e.label = label;
        e.shape = shape;
        Py_ssize_t n = PyObject_Length(shape.ptr());
        if (n < 0) rt::throw_error();
        e.ndim = (size_t)n;
        nb::object at = rt::check(PyLong_FromSize_t(entries.size()));
        rt::check_int(PyDict_SetItem(position.ptr(), label.ptr(), at.ptr()));
        e.samples = nb::list();
        rt::check_int(PyDict_SetItem(solution.ptr(), label.ptr(), e.samples.ptr()));
        entries.push_back(std::move(e));
    });
    auto entry_of = [&](nb::handle label) -> Py_ssize_t {
        PyObject *at = PyDict_GetItemWithError(position.ptr(), label.ptr());
        if (!at) {
            if (PyErr_Occurred()) rt::throw_error();
            return -1;
        }
        return PyLong_AsSsize_t(at);
    };
    for (Column &col : columns) col.entry = entry_of(col.name);

    // Fixed variables have no dimod variable; their non-zero values follow the sample's in every
    // entry, as in the records of the other decoders.
    nb::object zero = py_float(0.0);
    for_each_item(rt::getattr(rt::getattr(compiled, CX_NAME("data")), CX_NAME("fixed_variables")),
                  [&](const nb::object &label, const nb::object &values) {
                      Py_ssize_t at = entry_of(label);
                      if (at < 0) return;
                      for_each_item(values, [&](const nb::object &subscripts, const nb::object &value) {
                          if (!rt::truthy(rt::check(PyObject_RichCompare(value.ptr(), zero.ptr(), Py_NE)))) return;
                          entries[(size_t)at].fixed.emplace_back(items_of(subscripts), value);
                      });
                  });

    // The record: row i of the sample matrix is sample i.
    nb::object record = rt::getattr(sampleset, CX_NAME("record"));
    auto field = [&](const char *name) {
        nb::object key = rt::check(PyUnicode_FromString(name));
        return rt::check(PyObject_GetItem(record.ptr(), key.ptr()));
    };
    SampleMatrix matrix(field("sample"), columns.size(), rt::force_generic(c));
    for (Py_ssize_t i = 0; i < matrix.rows(); ++i) {
        for (Entry &e : entries) {
            e.coords = rt::check(PyTuple_New((Py_ssize_t)e.ndim));
            for (size_t d = 0; d < e.ndim; ++d) PyTuple_SET_ITEM(e.coords.ptr(), (Py_ssize_t)d, rt::check(PyList_New(0)).release().ptr());
            e.values = rt::check(PyList_New(0));
        }
        for (size_t j = 0; j < columns.size(); ++j) {
            PyObject *value = matrix.nonzero(i, (Py_ssize_t)j);
            if (!value || columns[j].entry < 0) continue;
            Entry &e = entries[(size_t)columns[j].entry];
            append_subscripts(e, columns[j].coords);
            rt::check_int(PyList_Append(e.values.ptr(), value));
        }
        matrix.release_row();
        for (Entry &e : entries) {
            for (const auto &[subscripts, value] : e.fixed) {
                append_subscripts(e, subscripts);
                rt::check_int(PyList_Append(e.values.ptr(), value.ptr()));
            }
            nb::object triple = nb::make_tuple(e.coords, e.values, e.shape);
            rt::check_int(PyList_Append(e.samples.ptr(), triple.ptr()));
        }
        if (PyErr_CheckSignals() < 0) rt::throw_error();
    }
    nb::object cx = c.global(CX_NAME("cx"));
    nb::object occurrences = rt::call_method(field("num_occurrences"), CX_NAME("tolist"), {});
    nb::object result_record = rt::call_kw(rt::getattr(cx, CX_NAME("Record")), {},
                                           {{CX_NAME("solution"), solution}, {CX_NAME("num_occurrences"), occurrences}});

    // Per sample: its index sample (from the sample set's variables through the registry), the
    // objective's value on it, and for samples dimod marks infeasible the violations.
    nb::object np = c.global(CX_NAME("np"));
    nb::object np_array = rt::getattr(np, CX_NAME("array")), np_abs = rt::getattr(np, CX_NAME("abs")),
               np_sum = rt::getattr(np, CX_NAME("sum")), int_zero = py_int(0);
    // The violation sum of one label's values, as `evaluate` makes it: absolute values for an
    // equality, the positive values for an inequality (at or below 0 is met; NaN is not).
    auto violation_sum = [&](nb::handle values, Sense sense) {
        nb::object array = rt::call(np_array, {values});
        if (sense == Sense::Equal) {
            array = rt::call(np_abs, {array});
        } else {
            nb::object feas = rt::check(PyObject_RichCompare(array.ptr(), int_zero.ptr(), Py_LE));
            rt::check_int(PyObject_SetItem(array.ptr(), feas.ptr(), zero.ptr()));
        }
        return rt::call(np_sum, {array});
    };

    // Constraint instances without variables are constants that dimod does not check (it marks
    // every sample feasible whatever their value): their violation, the same on every sample, is
    // counted here, so a sample dimod calls feasible still shows a constant instance it violates.
    nb::dict violations;
    std::vector<nb::object> violation_lists, constant_violations;
    for_each_item(rt::getattr(compiled, CX_NAME("constraint")), [&](const nb::object &label, const nb::object &terms) {
        violation_lists.push_back(nb::list());
        rt::check_int(PyDict_SetItem(violations.ptr(), label.ptr(), violation_lists.back().ptr()));
        nb::object constants = rt::check(PyList_New(0));
        for_each_item(terms, [&](const nb::object &, const nb::object &expr) {
            if (calyxa_decode::constant_only(expr))
                rt::check_int(PyList_Append(constants.ptr(), rt::getattr(expr, CX_NAME("constant")).ptr()));
        });
        constant_violations.push_back(PyList_GET_SIZE(constants.ptr())
                                          ? violation_sum(constants, constraint_sense(c, compiled, label))
                                          : nb::object(zero));
    });
    nb::object flags;
    try {
        flags = rt::call_method(field("is_feasible"), CX_NAME("tolist"), {});
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_KeyError)) throw;
        if (!columns.empty()) {
            nb::object error = rt::call(
                nb::handle(PyExc_ValueError),
                {nb::str("decode_from_cqm_result needs a sample set of the builder's constrained model, as a CQM "
                         "sampler's `sample_cqm` or `dimod.SampleSet.from_samples_cqm(samples, model)` give it: "
                         "this one has no field 'is_feasible'")});
            rt::raise_from(error, e);
        }
        // A model without variables: dimod's solvers give no feasibility for it; every sample is
        // the same, checked through the constant instances alone.
        flags = rt::check(PyList_New(0));
        for (Py_ssize_t r = 0; r < matrix.rows(); ++r) rt::check_int(PyList_Append(flags.ptr(), Py_True));
    }
    nb::object registry = rt::getattr(rt::getattr(compiled, CX_NAME("var_map")), CX_NAME("var_map"));
    nb::object objective_poly = rt::getattr(compiled, CX_NAME("objective"));
    calyxa_decode::FlatPolys flat;
    bool flat_ok = flat.add(objective_poly);
    std::vector<calyxa_decode::Value> dense;
    nb::object objectives = rt::check(PyList_New(0));
    Py_ssize_t i = 0;
    for_each(flags, [&](nb::object flag) {
        if (i >= matrix.rows()) rt::raise(PyExc_IndexError, "list index out of range");
        nb::object sample = rt::check(PyDict_New());
        for (size_t j = 0; j < columns.size(); ++j) {
            Column &col = columns[j];
            if (col.entry < 0) continue;
            PyObject *value = matrix.nonzero(i, (Py_ssize_t)j);
            if (!value) continue;
            if (!col.index) {
                nb::object inner = rt::check(PyObject_GetItem(registry.ptr(), col.name.ptr()));
                col.index = rt::check(PyObject_GetItem(inner.ptr(), col.subscripts.ptr()));
            }
            rt::check_int(PyDict_SetItem(sample.ptr(), col.index.ptr(), value));
        }
        matrix.release_row();
        nb::object objective;
        if (flat_ok && flat.read_sample(sample, dense)) {
            calyxa_decode::Value out;
            bool is_object = false;
            flat.value(0, dense, out, is_object);
            objective = is_object ? nb::borrow(flat.constant_object(0)) : calyxa_decode::make_float(out.d, out.numpy);
        } else {
            objective = calyxa_decode::value_of(sample, objective_poly);
        }
        rt::check_int(PyList_Append(objectives.ptr(), objective.ptr()));

        if (rt::truthy(flag)) {
            for (size_t l = 0; l < violation_lists.size(); ++l)
                rt::check_int(PyList_Append(violation_lists[l].ptr(), constant_violations[l].ptr()));
        } else {
            nb::object raw = rt::call(c.global(CX_NAME("eval_constraint")), {sample, compiled});
            for_each_item(raw, [&](const nb::object &label, const nb::object &by_key) {
                nb::object values = rt::check(PySequence_List(rt::call_method(by_key, CX_NAME("values"), {}).ptr()));
                nb::object total = violation_sum(values, constraint_sense(c, compiled, label));
                nb::object list = rt::check(PyObject_GetItem(violations.ptr(), label.ptr()));
                rt::check_int(PyList_Append(list.ptr(), total.ptr()));
            });
        }
        ++i;
        if (PyErr_CheckSignals() < 0) rt::throw_error();
    });
    nb::object energies = rt::call_method(field("energy"), CX_NAME("tolist"), {});
    nb::object evaluation = rt::call_kw(rt::getattr(cx, CX_NAME("Evaluation")), {},
                                        {{CX_NAME("energy"), energies},
                                         {CX_NAME("objective"), objectives},
                                         {CX_NAME("constraint_violations"), violations}});
    return calyxa_decode::sample_set(cx, result_record, evaluation);
}

} // namespace quadrel
