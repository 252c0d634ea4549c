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
#include <calyxa_nodes/node_helpers.hpp>
#include <calyxa_rt/rt.hpp>
#include <calyxa_rt/state.hpp>

#include <algorithm>
#include <vector>

namespace rt = calyxa_rt;
namespace nb = nanobind;

namespace {

using calyxa_nodes::for_each;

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
    nb::object read = rt::check(rt::compat::dict_new_presized(n));
    for (Py_ssize_t j = 0; j < n; ++j)
        rt::check_int(PyDict_SetItem(read.ptr(), PyTuple_GET_ITEM(labels.ptr(), j),
                                     PySequence_Fast_GET_ITEM(fast.ptr(), j)));
    return read;
}

// ------------------------------------------------------------------------------------------------
// What the reads may hold
//
// A read is over the bits of the builder's binary model: the registry indices of the binary
// variables, the bits of the integer variables' encodings and the slack bits of inequalities.
// Bits a read leaves out count as 0 (a constraint whose multiplier is 0 leaves its bits out of the
// dictionary), but a label that is no bit (a sample set relabelled to strings, a read of another
// model) would otherwise be dropped without a word and decode as zeros: it is refused.

/// `fn(index)` for every index of every key of a coefficient mapping.
template <typename Fn> void for_key_indices(nb::handle coeff, Fn &&fn) {
    for_each(rt::call_method(coeff, CX_NAME("keys"), {}), [&](nb::object key) { for_each(key, fn); });
}

/// `fn(value)` for every value of a mapping.
template <typename Fn> void for_values(nb::handle mapping, Fn &&fn) {
    for_each(rt::call_method(mapping, CX_NAME("values"), {}), fn);
}

class ModelBits {
  public:
    ModelBits(nb::handle hexmold, nb::handle compiled) : hexmold_(hexmold), compiled_(compiled) {}

    /// A ValueError unless `label` is a bit of the model.
    void require(nb::handle label) {
        if (contains(label)) return;
        Py_ssize_t count = PySet_GET_SIZE(bits_.ptr());
        nb::object shown = count ? summary() : nb::str("none");
        rt::raise(PyExc_ValueError,
                  "the response holds the variable %R, which is not a bit of the binary model (its %zd bits are "
                  "the ints %U); decode the reads of this builder's dictionary, with its own labels",
                  label.ptr(), count, shown.ptr());
    }

  private:
    nb::handle hexmold_, compiled_;
    nb::object bits_;
    int stage_ = 0; ///< the models read so far: 0 none, 1 the penalties, 2 the objective too

    void add(nb::handle bit) { rt::check_int(PySet_Add(bits_.ptr(), bit.ptr())); }

    bool member(nb::handle label) {
        int r = PySet_Contains(bits_.ptr(), label.ptr());
        if (r < 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) rt::throw_error();
            PyErr_Clear(); // an unhashable label is no bit
            return false;
        }
        return r != 0;
    }

    bool contains(nb::handle label) {
        if (!bits_) {
            // The binary variables and the encodings' bits: what most reads hold.
            bits_ = rt::check(PySet_New(nullptr));
            nb::object registry = rt::getattr(compiled_, CX_NAME("var_map"));
            nb::object integer_bound = rt::getattr(registry, CX_NAME("integer_bound"));
            nb::object continuous_bound = rt::getattr(registry, CX_NAME("continuous_bound"));
            nb::object var_map = rt::getattr(registry, CX_NAME("var_map"));
            nb::object labels = rt::check(PySequence_List(rt::call_method(var_map, CX_NAME("items"), {}).ptr()));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(labels.ptr()); ++i) {
                std::vector<nb::object> kv = rt::unpack_exact(PyList_GET_ITEM(labels.ptr(), i), 2);
                int integer = PySequence_Contains(integer_bound.ptr(), kv[0].ptr());
                int continuous = integer ? 0 : PySequence_Contains(continuous_bound.ptr(), kv[0].ptr());
                if (integer < 0 || continuous < 0) rt::throw_error();
                if (integer || continuous) continue;
                for_values(kv[1], [&](nb::object index) { add(index); });
            }
            for_values(rt::getattr(hexmold_, CX_NAME("spoolexr")), [&](nb::object encoder) {
                for_values(rt::getattr(encoder, CX_NAME("encoded_int")), [&](nb::object encoded) {
                    if (!PyTuple_Check(encoded.ptr()) || PyTuple_GET_SIZE(encoded.ptr()) < 1) return;
                    nb::handle coeff = PyTuple_GET_ITEM(encoded.ptr(), 0);
                    if (PyDict_Check(coeff.ptr())) for_key_indices(coeff, [&](nb::object bit) { add(bit); });
                });
            });
        }
        if (member(label)) return true;
        if (stage_ == 0) {
            // The slack bits (in the linear terms of the inequalities) and the custom penalties'
            // bits: read once, on first need.
            stage_ = 1;
            for (PyObject *field : {CX_NAME("linear_penalty"), CX_NAME("custom_penalty")})
                for_values(rt::getattr(hexmold_, field), [&](nb::object instances) {
                    for_values(instances, [&](nb::object model) {
                        for_key_indices(rt::getattr(model, CX_NAME("coeff")), [&](nb::object bit) { add(bit); });
                    });
                });
            if (member(label)) return true;
        }
        if (stage_ == 1) {
            // The objective's, last: the largest model, whose bits the others already hold when the
            // builder comes from `transpile_to_pubo`.
            stage_ = 2;
            for_key_indices(rt::getattr(rt::getattr(hexmold_, CX_NAME("objective")), CX_NAME("coeff")),
                            [&](nb::object bit) { add(bit); });
            return member(label);
        }
        return false;
    }

    /// "0 to 11", or the first few bits in order when they are not consecutive.
    nb::object summary() {
        nb::object sorted = rt::check(PySequence_List(bits_.ptr()));
        if (PyList_Sort(sorted.ptr()) < 0) {
            PyErr_Clear();
            return rt::check(PyObject_Repr(sorted.ptr()));
        }
        Py_ssize_t n = PyList_GET_SIZE(sorted.ptr());
        PyObject *first = PyList_GET_ITEM(sorted.ptr(), 0), *last = PyList_GET_ITEM(sorted.ptr(), n - 1);
        nb::object span = rt::check(PyNumber_Subtract(last, first));
        nb::object expected = nb::steal(PyLong_FromSsize_t(n - 1));
        if (n > 1 && rt::truthy(rt::check(PyObject_RichCompare(span.ptr(), expected.ptr(), Py_EQ))))
            return rt::check(PyUnicode_FromFormat("%S to %S", first, last));
        nb::object head = rt::check(PyList_GetSlice(sorted.ptr(), 0, 8));
        nb::object text = rt::check(PyObject_Repr(head.ptr()));
        return n > 8 ? rt::check(PyUnicode_FromFormat("%U ... %S", text.ptr(), last)) : text;
    }
};

/// A SPIN sample set (a response with `vartype` SPIN) holds -1 for a bit that is off: it is refused
/// before anything is decoded (a read of all ones would otherwise pass the value checks).
void require_binary_vartype(nb::handle response) {
    nb::object vartype = attr_or_null(response, CX_NAME("vartype"));
    if (!vartype) return;
    nb::object name = attr_or_null(vartype, CX_NAME("name"));
    if (!name || !PyUnicode_Check(name.ptr()) || PyUnicode_CompareWithASCIIString(name.ptr(), "SPIN") != 0) return;
    rt::raise(PyExc_ValueError,
              "the response is a SPIN sample set; the dictionary is over binary variables: sample the BINARY "
              "model, or convert the sample set with change_vartype('BINARY')");
}

nb::object decode_from_ondrel(rt::Call &c) {
    nb::handle response = c[0], hexmold = c[1], compiled_model = c[2];

    // The reads, in the record's order, and how many there are.
    nb::object reads;
    Py_ssize_t read_count;
    nb::object variables = attr_or_null(response, CX_NAME("variables"));
    nb::object table = variables ? attr_or_null(rt::getattr(response, CX_NAME("record")), CX_NAME("sample")) : nb::object();
    // The labels are checked for the module's own decoder, which would drop what is no bit; a
    // replaced one reads the reads its own way.
    const bool check_labels = calyxa_rt::names_as_loaded(
        "calyxa_transpiler.core.pubo.quenchback", {"decode_from_dict_binary_result"});
    ModelBits bits(hexmold, compiled_model);
    if (variables && table) {
        require_binary_vartype(response);
        nb::object labels = rt::check(PySequence_Tuple(variables.ptr()));
        for (Py_ssize_t j = 0; check_labels && j < PyTuple_GET_SIZE(labels.ptr()); ++j)
            bits.require(PyTuple_GET_ITEM(labels.ptr(), j));
        read_count = PyObject_Size(table.ptr());
        if (read_count < 0) rt::throw_error();
        nb::object row_reader = rt::make_function({"read_of_row", {rt::req("row")}}, read_of_row, c.globals(), labels);
        reads = rt::call(nb::handle((PyObject *)&PyMap_Type), {row_reader, table});
    } else {
        reads = rt::check(PySequence_List(rt::call_method(response, CX_NAME("samples"), {}).ptr()));
        read_count = PyList_GET_SIZE(reads.ptr());
        for (Py_ssize_t i = 0; check_labels && i < read_count; ++i) {
            nb::object read = nb::borrow(PyList_GET_ITEM(reads.ptr(), i));
            if (!PyDict_Check(read.ptr()) && !PyObject_HasAttr(read.ptr(), CX_NAME("keys"))) continue; // dict() judges it
            nb::object labels = rt::check(PySequence_List(rt::call_method(read, CX_NAME("keys"), {}).ptr()));
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(labels.ptr()); ++j) bits.require(PyList_GET_ITEM(labels.ptr(), j));
        }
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
    calyxa_rt::register_module(m);
}
