// A small module that exercises the runtime layer through real call sites; the message table of
// the test suite runs against it. It also opens the native evaluator's registration scope around
// a Python callable, as a compilation does around its substitutions. And it shows the test suite
// the names the shared layers read from the modules above them, and the hit counters of the fast
// paths that depend on those names.
#include <calyxa_nodes/eval.hpp>
#include <calyxa_rt/hits.hpp>
#include <calyxa_rt/names.hpp>
#include <calyxa_rt/rt.hpp>

namespace rt = calyxa_rt;
namespace nb = nanobind;

namespace {

nb::object echo(rt::Call &c) {
    nb::list out;
    for (size_t i = 0; i < c.nargs; ++i) out.append(c[i]);
    return nb::tuple(out);
}

nb::object typed(rt::Call &c) {
    c.arg_exact(0, &PyDict_Type, false);
    c.arg_exact(1, &PyList_Type, true);
    return nb::none();
}

nb::object expect_list(rt::Call &c) {
    rt::expect_exact(c[0], &PyList_Type);
    return nb::borrow(c[0]);
}

nb::object expect_str(rt::Call &c) {
    rt::expect_exact(c[0], &PyUnicode_Type);
    return nb::borrow(c[0]);
}

nb::object unpack2(rt::Call &c) {
    auto v = rt::unpack_exact(c[0], 2);
    return nb::make_tuple(v[0], v[1]);
}

// Calls `inner` (looked up in the module namespace now); wraps a ValueError it raises.
nb::object rewrap(rt::Call &c) {
    try {
        return rt::call(c.global(CX_NAME("inner")), {});
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        nb::object exc = rt::call(nb::handle(PyExc_RuntimeError), {nb::str("wrapped")});
        if (rt::truthy(c[0])) rt::raise_from(exc, e);
        rt::raise_in_except(exc, e);
    }
}

nb::object depth(rt::Call &c) {
    rt::RecursionGuard guard(" in depth");
    long n = PyLong_AsLong(c[0].ptr());
    if (n == -1 && PyErr_Occurred()) rt::throw_error();
    if (n <= 0) return nb::int_(0);
    nb::object r = rt::call(c.fn, {nb::int_(n - 1)});
    return nb::int_(PyLong_AsLong(r.ptr()) + 1);
}

nb::object method_x(rt::Call &c) { return nb::make_tuple(c[0], c[1]); }

nb::object unbound_local(rt::Call &c) { rt::raise_unbound_local(rt::str(c[0]).c_str()); }
nb::object return_x(rt::Call &c) { return nb::borrow(c[0]); }

// A new function `f(x=(f, value))`, made now: its default refers back to it, through a tuple (a
// container the collector cannot clear), so only the function's own clear can break the cycle.
nb::object self_default(rt::Call &c) {
    nb::object box = rt::check(PyTuple_New(2));
    PyTuple_SET_ITEM(box.ptr(), 0, Py_NewRef(Py_None));
    PyTuple_SET_ITEM(box.ptr(), 1, Py_NewRef(c[0].ptr()));
    nb::object fn = rt::make_function({"f", {rt::opt("x", box)}}, return_x, c.globals());
    // The tuple is not shared yet beyond `fn` (its defaults): put the function in its first slot.
    PyObject *old = PyTuple_GET_ITEM(box.ptr(), 0);
    PyTuple_SET_ITEM(box.ptr(), 0, Py_NewRef(fn.ptr()));
    Py_DECREF(old);
    return fn;
}

// fn() with the evaluator's calls that register in `registry` sharing what they learn of it.
nb::object in_registration_scope(rt::Call &c) {
    calyxa_nodes::eval::RegistrationScope scope(c[0]);
    return rt::call(c[1], {});
}

// [(module, attribute)]: every name of calyxa_rt/names.hpp's tables; an enumeration's members
// as "Enum.MEMBER" after the enumeration itself.
nb::object cross_layer_names(rt::Call &) {
    namespace names = calyxa_rt::names;
    nb::list out;
    for (const names::Lookup &l : names::kPlainLookups)
        out.append(nb::make_tuple(nb::str(l.module), nb::str(l.attribute)));
    for (const names::EnumLookup &e : names::kEnumLookups) {
        out.append(nb::make_tuple(nb::str(e.module), nb::str(e.name)));
        for (size_t i = 0; i < e.count; ++i)
            out.append(nb::make_tuple(nb::str(e.module), nb::str((std::string(e.name) + "." + e.members[i]).c_str())));
    }
    return out;
}

// {path: count} of the fast paths' hit counters (all zero where the build does not count).
nb::object fast_path_hits(rt::Call &) {
    namespace hits = calyxa_rt::hits;
    const hits::Counts &counts = rt::interpreter_state<hits::Counts>();
    nb::dict out;
    for (int i = 0; i < hits::kPathCount; ++i) out[hits::kPathNames[i]] = nb::int_(counts.n[i]);
    return out;
}

nb::object reset_fast_path_hits(rt::Call &) {
    namespace hits = calyxa_rt::hits;
    for (uint64_t &n : rt::interpreter_state<hits::Counts>().n) n = 0;
    return nb::none();
}

// (value, overflow) as the runtime's inline int conversion reads `x`.
nb::object long_as_long_long(rt::Call &c) {
    int overflow = 0;
    long long v = rt::compat::long_as_long_long(c[0].ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) rt::throw_error();
    return nb::make_tuple(v, overflow);
}

} // namespace

NB_MODULE(_testing, m) {
    rt::def(m, {"exact2", {rt::req("a"), rt::req("b")}, "Two required.", {{"a", "int"}, {"return", "tuple"}}}, echo);
    rt::def(m, {"one_opt", {rt::req("a"), rt::opt("b", nb::none())}}, echo);
    rt::def(m, {"none", {}}, echo);
    rt::def(m, {"kwonly", {rt::req("a"), rt::kwopt("k", nb::int_(1)), rt::kwreq("r")}}, echo);
    rt::def(m, {"typed", {rt::req("d"), rt::req("l")}}, typed);
    rt::def(m, {"expect_list", {rt::req("x")}}, expect_list);
    rt::def(m, {"expect_str", {rt::req("x")}}, expect_str);
    rt::def(m, {"unpack2", {rt::req("x")}}, unpack2);
    rt::def(m, {"rewrap", {rt::req("with_cause")}}, rewrap);
    rt::def(m, {"depth", {rt::req("n")}}, depth);
    rt::def(m, {"unbound_local", {rt::req("name")}}, unbound_local);
    rt::def(m, {"self_default", {rt::req("value")}}, self_default);
    rt::def(m, {"in_registration_scope", {rt::req("registry"), rt::req("fn")}}, in_registration_scope);
    rt::def(m, {"cross_layer_names", {}}, cross_layer_names);
    rt::def(m, {"fast_path_hits", {}}, fast_path_hits);
    rt::def(m, {"long_as_long_long", {rt::req("x")}}, long_as_long_long);
    rt::def(m, {"reset_fast_path_hits", {}}, reset_fast_path_hits);
    m.attr("counts_fast_path_hits") =
#ifdef CALYXA_COUNT_HITS
        true;
#else
        false;
#endif
    rt::make_record(m, "Rec", {{"a", "int"}, {"b", "dict"}}, "A record.");
    rt::make_enum(m, "Kind", {"FIRST", "SECOND"});
    rt::make_class(m, "Thing", nb::make_tuple(nb::handle((PyObject *)&PyBaseObject_Type)),
                   {{{"method", {rt::req("self"), rt::opt("x", nb::none())}}, method_x}}, "A thing.");
}
