// The python-mip bridge, decoding: `MIPBuilder.decode_from_mip`, a solved model's solutions as a
// sample set.
//
// Solver names do not mark where a label ends ("x_1_2" may be x[1, 2] or x_1[2]), so
// names are matched against a table rebuilt from the registry with the naming walk; a name
// shared by several variable keys hands out its keys in creation order. Solution k is read
// with `xi(k)`, a single solution with `x` (CBC aborts the process on `xi(0)` for a model
// without integer variables). Objective values are the compiled objective on each decoded
// sample: python-mip's own values flip their sign under MAXIMIZE.
#include <calyxa_core/poly_python.hpp>
#include <calyxa_decode/records.hpp>
#include <calyxa_nodes/node_helpers.hpp>
#include <calyxa_rt/rt.hpp>

#include "lintrex.hpp"

#include <string>
#include <vector>

namespace rt = calyxa_rt;
namespace nb = nanobind;
using calyxa_core::py::for_each_item;
using calyxa_nodes::equals;

namespace lintrex {
namespace {

/// Solver name -> the registry indices of that name, in creation order.
struct NameTable {
    nb::object slots = rt::check(PyDict_New()); ///< name -> slot number
    std::vector<std::vector<nb::object>> indices;
    std::vector<size_t> taken;

    explicit NameTable(const Registry &reg) {
        std::string buf;
        walk_variables(
            reg, [](nb::handle) {}, [](VarKind) {},
            [&](nb::handle label, nb::handle subscripts, nb::handle index, nb::handle) {
                nb::object name = make_name(buf, label, subscripts);
                PyObject *slot = PyDict_GetItemWithError(slots.ptr(), name.ptr());
                if (!slot && PyErr_Occurred()) rt::throw_error();
                if (slot) {
                    indices[PyLong_AsSize_t(slot)].push_back(nb::borrow(index));
                } else {
                    nb::object number = nb::steal(PyLong_FromSize_t(indices.size()));
                    rt::check_int(PyDict_SetItem(slots.ptr(), name.ptr(), number.ptr()));
                    indices.emplace_back().push_back(nb::borrow(index));
                }
            });
        taken.assign(indices.size(), 0);
    }

    /// The next registry index of `name`; KeyError when the name is unknown or used up.
    nb::object take(nb::handle name) {
        PyObject *slot = PyDict_GetItemWithError(slots.ptr(), name.ptr());
        if (!slot) {
            if (PyErr_Occurred()) rt::throw_error();
            PyErr_SetObject(PyExc_KeyError, name.ptr());
            rt::throw_error();
        }
        size_t s = PyLong_AsSize_t(slot);
        if (taken[s] == indices[s].size()) {
            PyErr_SetObject(PyExc_KeyError, name.ptr());
            rt::throw_error();
        }
        return indices[s][taken[s]++];
    }
};
} // namespace

nb::object decode_from_mip(rt::Call &c) {
    nb::handle self = c[0], status = c[1], model = c[2];
    nb::object compiled_model = rt::getattr(self, CX_NAME("compiled_model"));
    nb::object mip = c.global(CX_NAME("mip"));

    nb::object model_vars = rt::getattr(model, CX_NAME("vars"));
    Py_ssize_t var_count = PyObject_Length(model_vars.ptr());
    if (var_count < 0) rt::throw_error();
    nb::object count = rt::check(PyNumber_Index(rt::getattr(model, CX_NAME("num_solutions")).ptr()));
    Py_ssize_t n = PyLong_AsSsize_t(count.ptr());
    if (n == -1 && PyErr_Occurred()) rt::throw_error();
    // A model without variables (every variable fixed) leaves the solver nothing to decide, and
    // CBC reports no solution for it ("Model has no variables"); its constraint instances were
    // all decided when it was built, so its one solution is the empty one.
    if (var_count == 0) n = 1;

    // Which registry index each of the model's variables stands for, read once, when there is a
    // solution to place: without one no name is decoded (a variable of the caller's is no error).
    std::vector<nb::object> vars, index_of;
    if (n > 0) {
        Registry reg(compiled_model);
        NameTable table(reg);
        size_t step = 0;
        calyxa_nodes::for_each(model_vars, [&](nb::object v) {
            check_signals(++step);
            nb::object name = rt::getattr(v, CX_NAME("name"));
            index_of.push_back(table.take(name));
            vars.push_back(std::move(v));
        });
    }

    // One sample per solution, each variable read once per solution.
    nb::list results;
    for (Py_ssize_t k = 0; k < n; ++k) {
        nb::object sample = rt::check(PyDict_New());
        nb::object pass = nb::steal(PyLong_FromSsize_t(k));
        for (size_t i = 0; i < vars.size(); ++i) {
            check_signals(i + 1);
            nb::object value = n == 1 ? rt::getattr(vars[i], CX_NAME("x"))
                                      : rt::call_method(vars[i], CX_NAME("xi"), {pass});
            rt::check_int(PyDict_SetItem(sample.ptr(), index_of[i].ptr(), value.ptr()));
        }
        results.append(sample);
    }

    nb::object record = rt::call(c.global(CX_NAME("dict_to_record")), {results, compiled_model});
    nb::object cx = c.global(CX_NAME("cx"));
    nb::object evaluation;
    nb::object optimal = rt::getattr(rt::getattr(mip, CX_NAME("OptimizationStatus")), CX_NAME("OPTIMAL"));
    if (equals(status, optimal)) {
        // Every constraint reported as met; the objective values computed on the samples.
        nb::object evaluated = rt::call(c.global(CX_NAME("evaluate")), {results, compiled_model});
        nb::object objectives = rt::call_method(rt::getattr(evaluated, CX_NAME("objective")), CX_NAME("tolist"), {});
        nb::object np_array = rt::getattr(c.global(CX_NAME("np")), CX_NAME("array"));
        nb::dict violations, forall;
        nb::list values;
        for (Py_ssize_t i = 0; i < n; ++i) values.append(nb::dict());
        for_each_item(rt::getattr(compiled_model, CX_NAME("constraint")), [&](const nb::object &label, const nb::object &terms) {
            nb::list zeros, keys;
            for (Py_ssize_t i = 0; i < n; ++i) zeros.append(nb::float_(0.0));
            size_t count_terms = 0;
            for_each_item(terms, [&](const nb::object &key, const nb::object &) {
                keys.append(rt::check(PySequence_List(key.ptr())));
                ++count_terms;
            });
            rt::check_int(PyDict_SetItem(violations.ptr(), label.ptr(), zeros.ptr()));
            nb::object keys_array = rt::call(np_array, {keys});
            rt::check_int(PyDict_SetItem(forall.ptr(), label.ptr(), keys_array.ptr()));
            for (Py_ssize_t i = 0; i < n; ++i) {
                nb::list row;
                for (size_t j = 0; j < count_terms; ++j) row.append(nb::float_(0.0));
                nb::object array = rt::call(np_array, {row});
                rt::check_int(PyDict_SetItem(PyList_GET_ITEM(values.ptr(), i), label.ptr(), array.ptr()));
            }
        });
        evaluation = rt::call_kw(rt::getattr(cx, CX_NAME("Evaluation")), {},
                                 {{CX_NAME("objective"), objectives},
                                  {CX_NAME("constraint_violations"), violations},
                                  {CX_NAME("constraint_forall"), forall},
                                  {CX_NAME("constraint_values"), values}});
    } else {
        evaluation = rt::call(c.global(CX_NAME("evaluate")), {results, compiled_model});
    }
    return calyxa_decode::sample_set(cx, record, evaluation);
}

} // namespace lintrex
