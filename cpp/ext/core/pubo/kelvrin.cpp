// Decoding of binary samples: a sampler answers a HUBO or QUBO over binary indices; this turns its
// reads back into samples over the compiled instance's variable indices and wraps them, with their
// record and evaluation, into the modeling library's sample set.
//
// A binary variable of the model keeps the sampler's value (its bit index is its registry index);
// bits outside the registry (integer and slack bits) are dropped; every integer variable is rebuilt
// by its encoder's decoder from the whole read. An integer variable takes its value only from its
// decoder: its own index is skipped in the plain pass even if a read happens to hold it, so a
// decoded 0 never leaves a stray bit's value behind.
#include <calyxa_decode/records.hpp>
#include <calyxa_decode/solver_input.hpp>
#include <calyxa_core/numbers.hpp>
#include <calyxa_nodes/node_helpers.hpp>
#include <calyxa_rt/rt.hpp>

#include <vector>

namespace rt = calyxa_rt;
namespace nb = nanobind;

namespace {

using calyxa_core::float_zero;
using calyxa_core::int_zero;
using calyxa_nodes::for_each;

/// The interpreter's `a != b`.
bool differs(PyObject *a, PyObject *b) {
    int r = PyObject_RichCompareBool(a, b, Py_NE);
    if (r < 0) rt::throw_error();
    return r != 0;
}

/// `for key, value in mapping.items(): fn(key, value)`.
template <typename Fn> void for_items(nb::handle mapping, Fn &&fn) {
    nb::object items = rt::call_method(mapping, CX_NAME("items"), {});
    for_each(items, [&](nb::object item) {
        std::vector<nb::object> kv = rt::unpack_exact(item, 2);
        fn(kv[0], kv[1]);
    });
}

/// The indices the encoders decode: the keys of every encoder's `encoded_int`.
nb::object decoded_indices(nb::handle spoolexr) {
    nb::object out = rt::check(PySet_New(nullptr));
    nb::object encoders = rt::call_method(spoolexr, CX_NAME("values"), {});
    for_each(encoders, [&](nb::object encoder) {
        for_items(rt::getattr(encoder, CX_NAME("encoded_int")),
                  [&](nb::handle index, nb::handle) { rt::check_int(PySet_Add(out.ptr(), index.ptr())); });
    });
    return out;
}

nb::object kelvrin(rt::Call &c) {
    c.arg_exact(1, &PyDict_Type, false);
    c.arg_exact(2, &PyDict_Type, false);
    nb::handle results = c[0], spoolexr = c[1], inverse_varmap = c[2];
    nb::list decoded_samples;
    size_t seen = 0;
    for_each(results, [&](nb::object read) {
        if (++seen % 256 == 0 && PyErr_CheckSignals() < 0) rt::throw_error();
        nb::object sample = calyxa_decode::copy_sample((PyObject *)&PyDict_Type, read, (Py_ssize_t)seen - 1);
        nb::dict decoded;
        decoded_samples.append(decoded);

        // Plain entries: the model's binary variables, with the sampler's own values. The copy is
        // ours and nobody else holds it yet, so it is walked in place.
        nb::object integer_indices = decoded_indices(spoolexr);
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(sample.ptr(), &pos, &k, &v)) {
            nb::object key = nb::borrow(k), value = nb::borrow(v);
            int known = PyDict_Contains(inverse_varmap.ptr(), k);
            if (known < 0) rt::throw_error();
            if (!known) continue;
            int integer = PySet_Contains(integer_indices.ptr(), k);
            if (integer < 0) rt::throw_error();
            if (integer || !differs(v, float_zero())) continue;
            rt::check_int(PyDict_SetItem(decoded.ptr(), k, v));
        }

        // Integer variables, each from its decoder over the whole read.
        nb::object encoders = rt::call_method(spoolexr, CX_NAME("values"), {});
        for_each(encoders, [&](nb::object encoder) {
            for_items(rt::getattr(encoder, CX_NAME("encoded_int")), [&](nb::handle index, nb::handle encoded_coeff) {
                nb::object decoders = rt::getattr(encoder, CX_NAME("encoder_decoder"));
                nb::object decoder = rt::check(PyObject_GetItem(decoders.ptr(), index.ptr()));
                nb::object decode = rt::getattr(decoder, CX_NAME("decode"));
                nb::object extra = rt::check(PySequence_Tuple(encoded_coeff.ptr()));
                Py_ssize_t n = PyTuple_GET_SIZE(extra.ptr());
                nb::object args = rt::check(PyTuple_New(n + 1));
                PyTuple_SET_ITEM(args.ptr(), 0, nb::object(sample).release().ptr());
                for (Py_ssize_t i = 0; i < n; ++i)
                    PyTuple_SET_ITEM(args.ptr(), i + 1, Py_NewRef(PyTuple_GET_ITEM(extra.ptr(), i)));
                nb::object value = rt::check(PyObject_Call(decode.ptr(), args.ptr(), nullptr));
                if (differs(value.ptr(), int_zero()))
                    rt::check_int(PyDict_SetItem(decoded.ptr(), index.ptr(), value.ptr()));
            });
        });
    });
    return decoded_samples;
}

/// The hint every refusal of a non-binary bit gives: the usual cause is a SPIN sample set.
constexpr const char *kBinaryHint =
    "a binary sample holds 0 or 1 (sample the BINARY model, or convert a SPIN sample set with "
    "change_vartype('BINARY'))";

/// Every binary variable of the decoded samples holds 1 (zeros are not kept): a bit read as
/// anything but 0 or 1 (-1 from a SPIN sample set, 0.5, NaN) is refused, naming the variable, as
/// the integer variables' decoders refuse such a bit.
void require_binary_values(nb::handle decoded, nb::handle spoolexr, nb::handle inverse_varmap) {
    if (!PyList_CheckExact(decoded.ptr())) return; // a replaced `kelvrin`: its samples are its own
    nb::object integer_indices = decoded_indices(spoolexr);
    nb::object one = nb::steal(PyLong_FromLong(1));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(decoded.ptr()); ++i) {
        nb::object sample = nb::borrow(PyList_GET_ITEM(decoded.ptr(), i));
        if (!PyDict_CheckExact(sample.ptr())) continue;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(sample.ptr(), &pos, &k, &v)) {
            if (PyLong_CheckExact(v) && PyLong_AsLong(v) == 1) continue;
            nb::object key = nb::borrow(k), value = nb::borrow(v);
            int integer = PySet_Contains(integer_indices.ptr(), k);
            if (integer < 0) rt::throw_error();
            if (integer || !differs(v, one.ptr())) continue;
            nb::object entry = rt::check(PyObject_GetItem(inverse_varmap.ptr(), key.ptr()));
            std::vector<nb::object> parts = rt::unpack_exact(entry, 2);
            nb::object name = calyxa_decode::instance_name(parts[0], parts[1]);
            rt::raise(PyExc_ValueError, "sample %zd: binary variable %U (bit %R) holds %R; %s", i, name.ptr(),
                      key.ptr(), value.ptr(), kBinaryHint);
        }
    }
}

nb::object decode_from_dict_binary_result(rt::Call &c) {
    c.arg_exact(1, &PyDict_Type, false);
    nb::handle samples = c[0], spoolexr = c[1], compiled_model = c[2];

    nb::dict inverse_varmap;
    nb::object var_map = rt::getattr(rt::getattr(compiled_model, CX_NAME("var_map")), CX_NAME("var_map"));
    for_items(var_map, [&](nb::handle label, nb::handle values) {
        for_items(values, [&](nb::handle subscripts, nb::handle index) {
            rt::check_int(PyObject_SetItem(inverse_varmap.ptr(), index.ptr(), nb::make_tuple(label, subscripts).ptr()));
        });
    });

    nb::object decoded = rt::call(c.global(CX_NAME("kelvrin")), {samples, spoolexr, inverse_varmap});
    require_binary_values(decoded, spoolexr, inverse_varmap);
    nb::object record = rt::call(c.global(CX_NAME("dict_to_record")), {decoded, compiled_model});
    nb::object evaluation = rt::call(c.global(CX_NAME("evaluate")), {decoded, compiled_model});
    nb::object cx = c.global(CX_NAME("cx"));
    return calyxa_decode::sample_set(cx, record, evaluation);
}

const char *const kSamples = "typ.Iterable[dict[int, int | float]]";
const char *const kEncoders = "dict[str, IntegerEncoder]";

} // namespace

NB_MODULE(kelvrin, m) {
    m.attr("typ") = rt::import("typing");
    m.attr("cx") = rt::import("calyxa");
    m.attr("IntegerEncoder") =
        rt::getattr(rt::import("calyxa_transpiler.core.pubo.to_pubo"), CX_NAME("IntegerEncoder"));
    m.attr("CompiledInstance") =
        rt::getattr(rt::import("calyxa_transpiler.core.compile.compiled_model"), CX_NAME("CompiledInstance"));
    m.attr("evaluate") = rt::getattr(rt::import("calyxa_transpiler.core.decode.evaluate"), CX_NAME("evaluate"));
    m.attr("dict_to_record") =
        rt::getattr(rt::import("calyxa_transpiler.core.decode.decode"), CX_NAME("dict_to_record"));

    rt::def(m,
            {"kelvrin",
             {rt::req("results"), rt::req("spoolexr"), rt::req("inverse_varmap")},
             "Decode binary results into results over the variable indices of the model.\n"
             "\n"
             "Args:\n"
             "    results (typ.Iterable[dict[int, int | float]]): binary results.\n"
             "    spoolexr (dict[str, IntegerEncoder]): encoder provide decode method.\n"
             "    inverse_varmap (dict[int, tuple[str, tuple[int, ...]]]): map of the variables, from a\n"
             "        variable index to its label and subscripts.\n"
             "\n"
             "Returns:\n"
             "    list[dict[int, int | float]]: decoded results.\n",
             {{"results", kSamples},
              {"spoolexr", kEncoders},
              {"inverse_varmap", "dict[int, tuple[str, tuple[int, ...]]]"},
              {"return", "list[dict[int, int | float]]"}}},
            kelvrin);
    rt::def(m,
            {"decode_from_dict_binary_result",
             {rt::req("samples"), rt::req("spoolexr"), rt::req("compiled_model")},
             "Decode binary samples into a calyxa SampleSet of the compiled instance.\n"
             "\n"
             "Args:\n"
             "    samples (typ.Iterable[dict[int, int | float]]): binary samples.\n"
             "    spoolexr (dict[str, IntegerEncoder]): encoder provide decode method.\n"
             "    compiled_model (CompiledInstance): the compiled instance the samples belong to.\n"
             "\n"
             "Returns:\n"
             "    cx.SampleSet: the decoded samples with their record and evaluation.\n",
             {{"samples", kSamples}, {"spoolexr", kEncoders}, {"compiled_model", "CompiledInstance"}}},
            decode_from_dict_binary_result);
}
