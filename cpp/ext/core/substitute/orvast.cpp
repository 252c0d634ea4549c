// SubstitutedExpression: the polynomial over variable indices that every substitution yields.
//
// The record keeps a real Python dict under `coeff`, so what users and later stages see is the
// mapping itself (mutations through it count, `mul` leaves the old dict as it was, `power` hands
// over the very dict it built). The arithmetic is the shared algebra of calyxa_core, run directly
// over that dict.
#include <calyxa_core/poly_python.hpp>
#include <calyxa_rt/names.hpp>
#include <calyxa_rt/rt.hpp>

namespace names = calyxa_rt::names;

namespace rt = calyxa_rt;
namespace nb = nanobind;
namespace cpy = calyxa_core::py;

namespace {

nb::object is_constant(rt::Call &c) { return nb::bool_(cpy::record_is_constant(c[0])); }

nb::object add(rt::Call &c) {
    cpy::record_add(c[0], c[1]);
    return nb::none();
}

nb::object mul(rt::Call &c) {
    cpy::record_mul(c[0], c[1]);
    return nb::none();
}

nb::object power(rt::Call &c) {
    cpy::record_power(c[0], c[1], c.global(CX_NAME(names::kSubstitutedExpression)));
    return nb::none();
}

nb::object to_serializable(rt::Call &c) {
    nb::handle self = c[0];
    nb::list keys, values;
    cpy::for_each_item(rt::getattr(self, CX_NAME("coeff")), [&](const nb::object &k, const nb::object &v) {
        keys.append(rt::check(PySequence_List(k.ptr())));
        values.append(v);
    });
    nb::dict out;
    out["class"] = nb::str("SubstitutedExpression");
    out["coeff_key"] = keys;
    out["coeff_value"] = values;
    out["constant"] = rt::getattr(self, CX_NAME("constant"));
    out["order"] = rt::getattr(self, CX_NAME("order"));
    return out;
}

nb::object item(nb::handle data, const char *key) {
    nb::str k(key);
    return rt::check(PyObject_GetItem(data.ptr(), k.ptr()));
}

nb::object from_serializable(rt::Call &c) {
    c.arg_exact(1, &PyDict_Type, false);
    nb::handle cls = c[0], data = c[1];
    nb::object keys = item(data, "coeff_key");
    nb::object values = item(data, "coeff_value");
    nb::object coeff = rt::check(PyDict_New());
    cpy::for_each_zip(keys, values, [&](const nb::object &k, const nb::object &v) {
        nb::object key = rt::check(PySequence_Tuple(k.ptr()));
        rt::check_int(PyDict_SetItem(coeff.ptr(), key.ptr(), v.ptr()));
    });
    nb::object constant = item(data, "constant");
    nb::object order = item(data, "order");
    return rt::call_kw(cls, {}, {{CX_NAME("coeff"), coeff}, {CX_NAME("constant"), constant}, {CX_NAME("order"), order}});
}

} // namespace

NB_MODULE(orvast, m) {
    using MD = rt::MethodDef;
    nb::object type = rt::make_record(
        m, names::kSubstitutedExpression,
        {{"coeff", "dict[tuple[int, ...], float]"}, {"constant", "float"}, {"order", "int"}}, nullptr,
        {
            {{"is_constant", {rt::req("self")}, nullptr, {{"return", "bool"}}}, is_constant},
            {{"add", {rt::req("self"), rt::req("other")}}, add},
            {{"mul", {rt::req("self"), rt::req("other")}}, mul},
            {{"power", {rt::req("self"), rt::req("exponent")}, nullptr, {{"exponent", "float"}}}, power},
            {{"to_serializable", {rt::req("self")}, nullptr, {{"return", "dict"}}}, to_serializable},
            {{"from_serializable", {rt::req("cls"), rt::req("data")}, nullptr,
              {{"data", "dict"}, {"return", "'SubstitutedExpression'"}}},
             from_serializable, MD::Class},
        });
    cpy::set_record_type(type);
}
