// Binary models and the log encoding of bounded integer variables (the rule, with its
// substitution and its decoding, is calyxa_core/rules/integer_encoding.hpp).
//
// A sampler of QUBOs sees only bits. An integer variable x in [lower, upper] becomes
// x = lower + sum_k w_k b_k over fresh bits b_k, with the weights 1, 2, 4, ..., 2^(m-2) and a last
// weight that makes the largest sum exactly upper - lower: every value of the range is reachable
// and none beyond it. The encoding polynomial (coefficients over one-bit keys, constant lower) is
// what the substitution of an integer variable into a binary polynomial uses, and decoding a
// sample evaluates the same polynomial, in Python ints (sampler reads are numpy int8: a weight
// times a bit must not wrap).
#include <calyxa_core/binary_poly.hpp>
#include <calyxa_core/poly_python.hpp>
#include <calyxa_core/rules/integer_encoding.hpp>
#include <calyxa_core/whole_number.hpp>
#include <calyxa_rt/rt.hpp>
#include <calyxa_rt/state.hpp>

namespace rt = calyxa_rt;
namespace nb = nanobind;
namespace encoding = calyxa_core::rules::integer_encoding;
using calyxa_core::whole_number;

namespace {

nb::object py_int(long long v) { return rt::check(PyLong_FromLongLong(v)); }

nb::object log_encoding(rt::Call &c) {
    c.arg_exact(0, &PyUnicode_Type, false);
    c.arg_exact(3, &PyLong_Type, false);
    nb::handle name = c[0], first_bit = c[3];
    nb::object lower = whole_number(c[1]);
    nb::object upper = lower ? whole_number(c[2]) : nb::object();
    if (!lower || !upper)
        rt::raise(PyExc_ValueError,
                  "the bounds of integer variable %U must be finite whole numbers, got lower=%S, upper=%S",
                  name.ptr(), c[1].ptr(), c[2].ptr());
    nb::object width = rt::check(PyNumber_Subtract(upper.ptr(), lower.ptr()));
    nb::object zero = py_int(0);
    if (rt::truthy(rt::check(PyObject_RichCompare(width.ptr(), zero.ptr(), Py_LT))))
        rt::raise(PyExc_ValueError, "integer variable %U has its lower bound %S above its upper bound %S",
                  name.ptr(), lower.ptr(), upper.ptr());

    // m = width.bit_length() bits: weights 1, 2, ..., 2^(m-2), then width - (2^(m-1) - 1).
    size_t m = (size_t)rt::compat::long_num_bits(width.ptr());
    if (m == (size_t)-1) rt::throw_error();
    nb::object bits = rt::check(PyTuple_New((Py_ssize_t)m));
    nb::object weights = rt::check(PyTuple_New((Py_ssize_t)m));
    Py_ssize_t k = 0;
    encoding::log_weights(
        width, m, nb::borrow(first_bit), zero, py_int(1),
        [](const nb::object &a, const nb::object &b) { return rt::check(PyNumber_Add(a.ptr(), b.ptr())); },
        [](const nb::object &a, const nb::object &b) { return rt::check(PyNumber_Subtract(a.ptr(), b.ptr())); },
        [&](const nb::object &bit, const nb::object &w) {
            PyTuple_SET_ITEM(bits.ptr(), k, nb::object(bit).release().ptr());
            PyTuple_SET_ITEM(weights.ptr(), k, nb::object(w).release().ptr());
            ++k;
        });
    return rt::call(c.global(CX_NAME("LogEncoding")), {name, lower, upper, bits, weights});
}

/// The encoding polynomial of a LogEncoding: ({(bit,): weight, ...}, lower).
nb::object polynomial(rt::Call &c) {
    nb::handle self = c[0];
    nb::object bits = rt::getattr(self, CX_NAME("bits"));
    nb::object weights = rt::getattr(self, CX_NAME("weights"));
    nb::object coeff = rt::check(PyDict_New());
    calyxa_core::py::for_each_zip(bits, weights, [&](const nb::object &b, const nb::object &w) {
        nb::object key = rt::check(PyTuple_Pack(1, b.ptr()));
        rt::check_int(PyDict_SetItem(coeff.ptr(), key.ptr(), w.ptr()));
    });
    return nb::make_tuple(coeff, rt::getattr(self, CX_NAME("lower")));
}

/// Is the sample's value of `bit` a one? Absent bits are 0 (a bit that no coefficient reaches is
/// not handed to the sampler); anything but 0 or 1 is not a binary value.
bool bit_is_set(nb::handle sample, nb::handle bit, nb::handle name) {
    nb::object value;
    if (PyDict_CheckExact(sample.ptr())) {
        PyObject *v = PyDict_GetItemWithError(sample.ptr(), bit.ptr());
        if (!v) {
            if (PyErr_Occurred()) rt::throw_error();
            return false;
        }
        value = nb::borrow(v);
    } else {
        PyObject *v = PyObject_GetItem(sample.ptr(), bit.ptr());
        if (!v) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) rt::throw_error();
            PyErr_Clear();
            return false;
        }
        value = nb::steal(v);
    }
    PyObject *v = value.ptr();
    if (PyLong_CheckExact(v) || PyBool_Check(v)) {
        int overflow = 0;
        long long x = rt::compat::long_as_long_long(v, &overflow);
        if (!overflow && (x == 0 || x == 1)) return x == 1;
    } else {
        static PyObject *zero = PyLong_FromLong(0), *one = PyLong_FromLong(1);
        if (rt::truthy(rt::check(PyObject_RichCompare(v, zero, Py_EQ)))) return false;
        if (rt::truthy(rt::check(PyObject_RichCompare(v, one, Py_EQ)))) return true;
    }
    rt::raise(PyExc_ValueError,
              "bit %S of %U holds %R; a binary sample holds 0 or 1 (sample the BINARY model, or convert a SPIN "
              "sample set with change_vartype('BINARY'))",
              bit.ptr(), name.ptr(), v);
}

/// constant + the coefficients of the keys whose bits are all set, added in the polynomial's order.
nb::object decode(rt::Call &c) {
    nb::handle self = c[0], sample = c[1], coeff = c[2];
    nb::object name = rt::getattr(self, CX_NAME("name"));
    auto all_set = [&](const nb::object &key) {
        bool on = true;
        nb::object it = rt::check(PyObject_GetIter(key.ptr()));
        while (PyObject *b = PyIter_Next(it.ptr())) {
            nb::object bit = nb::steal(b);
            if (!bit_is_set(sample, bit, name)) on = false; // every bit is read, so each is checked
        }
        if (PyErr_Occurred()) rt::throw_error();
        return on;
    };
    return encoding::decode(
        nb::borrow(c[3]), [&](auto &&fn) { calyxa_core::py::for_each_item(coeff, fn); }, all_set,
        [](const nb::object &value, const nb::object &w) { return rt::check(PyNumber_Add(value.ptr(), w.ptr())); });
}

} // namespace

NB_MODULE(int_encoder, m) {
    m.attr("typ") = rt::import("typing");

    // The binary models of a large problem hold millions of entries that a QUBO build reads
    // natively: the PUBO build defers the dict of a model until it is first read.
    nb::object binary_model = rt::make_deferred_record(m, "BinaryModel", {{"coeff", "dict[tuple[int, ...], float]"}, {"constant", "float"}},
                    "A polynomial over binary indices.\n\n"
                    "    Attributes:\n"
                    "        coeff (dict[tuple[int, ...], float]): monomial key (the sorted distinct binary\n"
                    "            indices of its factors) to coefficient.\n"
                    "        constant (float): the constant term.\n"
                    "    ",
                    {});
    calyxa_rt::remember(calyxa_core::binary_poly::kModelTypeKey, binary_model);

    rt::make_record(
        m, "LogEncoding",
        {{"name", "str"}, {"lower", "int"}, {"upper", "int"}, {"bits", "tuple[int, ...]"},
         {"weights", "tuple[int, ...]"}},
        "The log encoding of one bounded integer variable: value = lower + sum(weight * bit).\n\n"
        "    Attributes:\n"
        "        name (str): the variable, as messages name it (\"y[2]\").\n"
        "        lower (int): its lower bound.\n"
        "        upper (int): its upper bound.\n"
        "        bits (tuple[int, ...]): the binary indices of its bits.\n"
        "        weights (tuple[int, ...]): the weight of each bit: 1, 2, ..., 2^(m-2) and a last\n"
        "            weight that makes the largest value exactly `upper`.\n"
        "    ",
        {
            {{"polynomial", {rt::req("self")},
              "The encoding polynomial: ({(bit,): weight, ...}, lower).",
              {{"return", "tuple[dict[tuple[int, ...], int], int]"}}},
             polynomial},
            {{"decode", {rt::req("self"), rt::req("sample"), rt::req("coeff"), rt::req("constant")},
              "The value of an encoding polynomial on a binary sample.\n\n"
              "Args:\n"
              "    sample: binary index to 0 or 1; an absent index is 0.\n"
              "    coeff: monomial key (binary indices) to coefficient.\n"
              "    constant: the constant term.\n\n"
              "Returns:\n"
              "    constant plus the coefficients of the keys whose bits are all 1, in Python ints.",
              {{"sample", "typ.Mapping[int, int | float]"},
               {"coeff", "dict[tuple[int, ...], int]"},
               {"constant", "int"},
               {"return", "int"}}},
             decode},
        });

    rt::make_record(
        m, "IntegerEncoder",
        {{"label", "str"},
         {"encoded_int", "dict[int, tuple[dict[tuple[int, ...], int], int]]"},
         {"encoder_decoder", "dict[int, LogEncoding]"}},
        "The binary encodings of the integer variables of one label.\n\n"
        "    Attributes:\n"
        "        label (str): the decision-variable label.\n"
        "        encoded_int (dict[int, tuple[dict[tuple[int, ...], int], int]]): variable index to\n"
        "            its encoding polynomial (coefficients over bit keys, constant), the extra\n"
        "            arguments of its decoder.\n"
        "        encoder_decoder (dict[int, LogEncoding]): variable index to its encoding; decode a\n"
        "            sample with `encoder_decoder[i].decode(sample, *encoded_int[i])`.\n"
        "    ");

    rt::def(m,
            {"log_encoding",
             {rt::req("name"), rt::req("lower"), rt::req("upper"), rt::req("first_bit")},
             "Log-encode an integer variable in [lower, upper] on bits first_bit, first_bit + 1, ...\n\n"
             "Args:\n"
             "    name: the variable, for messages.\n"
             "    lower: lower bound, a finite whole number (int, float, numpy scalar, 0-d array).\n"
             "    upper: upper bound, likewise, at least `lower`.\n"
             "    first_bit: the binary index of the first bit.\n\n"
             "Returns:\n"
             "    LogEncoding: upper - lower = 0 gives no bits, 1 one bit of weight 1, any other width\n"
             "    width.bit_length() bits.\n\n"
             "Raises:\n"
             "    ValueError: a bound that is not a finite whole number, or lower above upper.",
             {{"name", "str"},
              {"lower", "int | float"},
              {"upper", "int | float"},
              {"first_bit", "int"},
              {"return", "LogEncoding"}}},
            log_encoding);
}
