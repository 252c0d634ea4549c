// The last step of the QUBO road: a sampler's response to a Hexmold's dictionary becomes the
// modeling library's sample set, decoded and evaluated on the model, with the sampler's own
// occurrence counts and energies.
//
// The response is read through `samples()`, the rows of `record` (item 2 of a row is its count)
// and `record.energy`; the sampler library is never imported. Read i must be paired with record row
// i. A dimod sample set keeps its record in its own row order while `samples()` sorts by energy,
// so for a response that has `variables` and `record.sample` (a dimod sample set) the reads are
// taken from the record's sample rows, in row order, with the values as plain Python numbers;
// any other response gives its reads through one call of `samples()`. A response whose reads
// and rows differ in number cannot be paired and is refused before anything is decoded.
#include <calyxa_rt/rt.hpp>

#include <algorithm>
#include <vector>

namespace rt = calyxa_rt;
namespace nb = nanobind;

namespace {

/// `getattr(obj, name)`, or null when the attribute is missing (only AttributeError counts as
/// missing, as for `hasattr`).
nb::object attr_or_null(nb::handle obj, PyObject *name) {
    PyObject *v = PyObject_GetAttr(obj.ptr(), name);
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rt::throw_error();
    PyErr_Clear();
    return nb::object();
}

/// One read of a record's sample rows: `dict(zip(labels, row.tolist()))`. The closure is the
/// tuple of labels.
nb::object read_of_row(rt::Call &c) {
    nb::handle labels = c.closure();
    nb::object values = rt::call_method(c[0], CX_NAME("tolist"), {});
    nb::object fast = rt::check(PySequence_Fast(values.ptr(), "a sample row must give a list of values"));
    Py_ssize_t n = std::min(PyTuple_GET_SIZE(labels.ptr()), PySequence_Fast_GET_SIZE(fast.ptr()));
    nb::object read = rt::check(_PyDict_NewPresized(n));
    for (Py_ssize_t j = 0; j < n; ++j)
        rt::check_int(PyDict_SetItem(read.ptr(), PyTuple_GET_ITEM(labels.ptr(), j),
                                     PySequence_Fast_GET_ITEM(fast.ptr(), j)));
    return read;
}

nb::object decode_from_ondrel(rt::Call &c) {
    nb::handle response = c[0], hexmold = c[1], compiled_model = c[2];

    // The reads, in the record's order, and how many there are.
    nb::object reads;
    Py_ssize_t read_count;
    nb::object variables = attr_or_null(response, CX_NAME("variables"));
    nb::object table = variables ? attr_or_null(rt::getattr(response, CX_NAME("record")), CX_NAME("sample")) : nb::object();
    if (variables && table) {
        nb::object labels = rt::check(PySequence_Tuple(variables.ptr()));
        read_count = PyObject_Size(table.ptr());
        if (read_count < 0) rt::throw_error();
        nb::object row_reader = rt::make_function({"read_of_row", {rt::req("row")}}, read_of_row, c.globals(), labels);
        reads = rt::call(nb::handle((PyObject *)&PyMap_Type), {row_reader, table});
    } else {
        reads = rt::check(PySequence_List(rt::call_method(response, CX_NAME("samples"), {}).ptr()));
        read_count = PyList_GET_SIZE(reads.ptr());
    }

    nb::list num_occurrences;
    nb::object record_rows = rt::getattr(response, CX_NAME("record"));
    nb::object it = rt::check(PyObject_GetIter(record_rows.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object row = nb::steal(raw);
        nb::object two = nb::int_(2);
        num_occurrences.append(rt::check(PyObject_GetItem(row.ptr(), two.ptr())));
    }
    if (PyErr_Occurred()) rt::throw_error();
    if (read_count != PyList_GET_SIZE(num_occurrences.ptr()))
        rt::raise(PyExc_ValueError,
                  "The response has %zd samples but %zd record rows: each sample needs the row of its "
                  "occurrences and energy.",
                  read_count, PyList_GET_SIZE(num_occurrences.ptr()));

    nb::object sample_set = rt::call(c.global(CX_NAME("decode_from_dict_binary_result")),
                                     {reads, rt::getattr(hexmold, CX_NAME("spoolexr")), compiled_model});

    // Each record type is looked up before its arguments are read, as a call statement does.
    nb::object record_type = rt::getattr(c.global(CX_NAME("cx")), CX_NAME("Record"));
    nb::object solution = rt::getattr(rt::getattr(sample_set, CX_NAME("record")), CX_NAME("solution"));
    nb::object record = rt::call_kw(record_type, {},
                                    {{CX_NAME("solution"), solution}, {CX_NAME("num_occurrences"), num_occurrences}});
    rt::setattr(sample_set, CX_NAME("record"), record);

    nb::object evaluation_type = rt::getattr(c.global(CX_NAME("cx")), CX_NAME("Evaluation"));
    nb::object energy = rt::getattr(rt::getattr(response, CX_NAME("record")), CX_NAME("energy"));
    auto evaluated = [&](PyObject *name) {
        return rt::getattr(rt::getattr(sample_set, CX_NAME("evaluation")), name);
    };
    nb::object objective = evaluated(CX_NAME("objective"));
    nb::object violations = evaluated(CX_NAME("constraint_violations"));
    nb::object forall = evaluated(CX_NAME("constraint_forall"));
    nb::object values = evaluated(CX_NAME("constraint_values"));
    nb::object penalty = evaluated(CX_NAME("penalty"));
    nb::object evaluation = rt::call_kw(evaluation_type, {},
                                        {{CX_NAME("energy"), energy},
                                         {CX_NAME("objective"), objective},
                                         {CX_NAME("constraint_violations"), violations},
                                         {CX_NAME("constraint_forall"), forall},
                                         {CX_NAME("constraint_values"), values},
                                         {CX_NAME("penalty"), penalty}});
    rt::setattr(sample_set, CX_NAME("evaluation"), evaluation);
    return sample_set;
}

} // namespace

NB_MODULE(quenchback, m) {
    m.attr("cx") = rt::import("calyxa");
    m.attr("CompiledInstance") =
        rt::getattr(rt::import("calyxa_transpiler.core.compile.compiled_model"), CX_NAME("CompiledInstance"));
    m.attr("Hexmold") = rt::getattr(rt::import("calyxa_transpiler.core.pubo.hexmold"), CX_NAME("Hexmold"));
    m.attr("decode_from_dict_binary_result") = rt::getattr(rt::import("calyxa_transpiler.core.pubo.kelvrin"),
                                                           CX_NAME("decode_from_dict_binary_result"));

    rt::def(m,
            {"decode_from_ondrel",
             {rt::req("response"), rt::req("hexmold"), rt::req("compiled_model")},
             "decode from ondrel response to calyxa SampleSet.\n"
             "\n"
             "Args:\n"
             "    response (od.Response): the response of a sampler to the dictionary of `hexmold`.\n"
             "    hexmold (Hexmold): the builder of that dictionary; its integer encoders decode the reads.\n"
             "    compiled_model (CompiledInstance): the compiled instance the builder was made from.\n"
             "\n"
             "Returns:\n"
             "    cx.SampleSet: the decoded sample set, with the sampler's occurrence counts and energies.\n",
             {{"response", "'od.Response'"},
              {"hexmold", "Hexmold"},
              {"compiled_model", "CompiledInstance"},
              {"return", "cx.SampleSet"}}},
            decode_from_ondrel);
}
