// Evaluation of solutions against a compiled instance: per-sample values (`calc_expr`,
// `eval_constraint`) and the evaluation record over many samples (`evaluate`).
//
// ┌──────────────────────────────────────────────────────────────────────────────────────────────┐
// │ `evaluate` is the hot loop of every decoder: thousands of samples over the same compiled     │
// │ instance. When nothing it depends on was replaced (this module's functions and names, the    │
// │ value module's `_tallion`, numpy's `array` / `abs` / `empty`), and every polynomial is a     │
// │ plain record of ints and floats, it reads the polynomials once into flat arrays and          │
// │ evaluates each sample natively (calyxa_decode/values.hpp: the same double operations in the │
// │ same order). Violation arrays are filled natively and summed by numpy's own `sum`; penalty   │
// │ sums go through the built-in `sum`, whose float algorithm differs between interpreter        │
// │ versions. A sample whose values the native reader does not take or whose values the          │
// │ interpreter must compute (a NaN, a floating-point exception where numpy took part: FpWatch), │
// │ and every call where something was replaced, take the generic path: `calc_expr` through the  │
// │ module namespace and the numpy calls, one by one, as written below in `process_label`.       │
// └──────────────────────────────────────────────────────────────────────────────────────────────┘
#include <calyxa_core/poly_python.hpp>
#include <calyxa_decode/solver_input.hpp>
#include <calyxa_decode/values.hpp>
#include <calyxa_rt/state.hpp>

#include <cmath>
#include <cstring>
#include <memory>

namespace rt = calyxa_rt;
namespace nb = nanobind;
namespace cpy = calyxa_core::py;
using calyxa_decode::FlatPolys;
using calyxa_decode::Value;

namespace {

const char *const kModule = "calyxa_transpiler.core.decode.evaluate";
const char *const kTallionModule = "calyxa_transpiler.core.decode.tallion";

/// numpy's functions as bound when this module loaded (kept for the life of the process).
PyObject *g_np_array = nullptr, *g_np_abs = nullptr, *g_np_empty = nullptr;
/// The value module's namespace (a strong reference kept for the life of the process).
PyObject *g_tallion_dict = nullptr;
/// Samples evaluated natively since load (tests check that the native path ran).
unsigned long long g_native_samples = 0;

// ------------------------------------------------------------------------------------------------
// Per-sample values

/// Is the value module's entry the one it defined, computing natively?
bool tallion_is_own(const rt::Call &c) {
    PyObject *fn = calyxa_rt::loaded_value(kModule, "tallion");
    if (!fn || c.global(CX_NAME("tallion")).ptr() != fn) return false;
    if (!calyxa_rt::names_as_loaded(kTallionModule, {"tallion", "_tallion"})) return false;
    PyObject *force = PyDict_GetItemWithError(g_tallion_dict, CX_NAME("_force_generic"));
    if (!force) {
        if (PyErr_Occurred()) rt::throw_error();
        return false;
    }
    return !rt::truthy(force);
}

/// `tallion(sample, expr)` through the module namespace, or its result computed here when the
/// entry is the value module's own (the same computation, without two calls per polynomial).
struct ValueFn {
    const rt::Call &c;
    bool own;
    nb::object fn;
    explicit ValueFn(const rt::Call &call) : c(call), own(tallion_is_own(call)) {
        if (!own) fn = c.global(CX_NAME("tallion"));
    }
    nb::object operator()(nb::handle sample, nb::handle expr) const {
        if (own) return calyxa_decode::value_of(sample, expr);
        return rt::call(fn, {sample, expr});
    }
};

/// label -> forall key -> value, over `compiled.<field>`, as a new dict of new dicts.
nb::dict values_by_label(const ValueFn &value, nb::handle sample, nb::handle terms) {
    nb::dict result;
    cpy::for_each_item(terms, [&](const nb::object &label, const nb::object &instances) {
        nb::dict inner;
        rt::check_int(PyDict_SetItem(result.ptr(), label.ptr(), inner.ptr()));
        cpy::for_each_item(instances, [&](const nb::object &key, const nb::object &expr) {
            nb::object v = value(sample, expr);
            rt::check_int(PyDict_SetItem(inner.ptr(), key.ptr(), v.ptr()));
        });
    });
    return result;
}

nb::object eval_constraint(rt::Call &c) {
    c.arg_exact(0, &PyDict_Type, false);
    ValueFn value(c);
    return values_by_label(value, c[0], rt::getattr(c[1], CX_NAME("constraint")));
}

nb::object calc_expr(rt::Call &c) {
    c.arg_exact(0, &PyDict_Type, false);
    nb::handle sample = c[0], compiled = c[1];
    ValueFn value(c);
    nb::object objective = value(sample, rt::getattr(compiled, CX_NAME("objective")));
    nb::object constraint = rt::call(c.global(CX_NAME("eval_constraint")), {sample, compiled});
    nb::object penalty = values_by_label(value, sample, rt::getattr(compiled, CX_NAME("penalty")));
    return rt::call_kw(c.global(CX_NAME("CalculatedExpression")), {},
                       {{CX_NAME("objective"), objective},
                        {CX_NAME("constraint"), constraint},
                        {CX_NAME("penalty"), penalty}});
}

// ------------------------------------------------------------------------------------------------
// evaluate

/// The kind of constraint `label`, read anew: compiled.problem.constraints[label].condition.kind;
/// true when it equals ConstraintKind.EQUAL of the node package.
bool is_equal_kind(const rt::Call &c, nb::handle compiled, nb::handle label) {
    nb::object constraints = rt::getattr(rt::getattr(compiled, CX_NAME("problem")), CX_NAME("constraints"));
    nb::object constraint = rt::check(PyObject_GetItem(constraints.ptr(), label.ptr()));
    nb::object kind = rt::getattr(rt::getattr(constraint, CX_NAME("condition")), CX_NAME("kind"));
    nb::object equal = rt::getattr(rt::getattr(c.global(CX_NAME("subs_expr")), CX_NAME("ConstraintKind")),
                                   CX_NAME("EQUAL"));
    return rt::truthy(rt::check(PyObject_RichCompare(kind.ptr(), equal.ptr(), Py_EQ)));
}

/// The containers `evaluate` fills.
struct Accumulator {
    nb::list objectives;
    nb::dict const_violation, constraint_forall, pena_violation;
    nb::list constraint_values;
    nb::dict current; ///< this sample's dict of violation arrays
};

/// `np.array([list(key) for key in values])`, the forall rows of a label (first sample only).
nb::object forall_rows(const rt::Call &c, nb::handle keys_of) {
    nb::list rows;
    nb::object it = rt::check(PyObject_GetIter(keys_of.ptr()));
    while (PyObject *k = PyIter_Next(it.ptr())) {
        nb::object key = nb::steal(k);
        rows.append(rt::check(PySequence_List(key.ptr())));
    }
    if (PyErr_Occurred()) rt::throw_error();
    return rt::call(rt::getattr(c.global(CX_NAME("np")), CX_NAME("array")), {rows});
}

/// One label of one sample, from the label's raw values as Python objects: the violation array
/// (absolute for EQUAL, clipped at 0 through a mask otherwise), its numpy sum appended.
void process_label(const rt::Call &c, nb::handle compiled, Accumulator &acc, nb::handle label,
                   nb::handle values_list) {
    nb::object np = c.global(CX_NAME("np"));
    nb::object arr = rt::call(rt::getattr(np, CX_NAME("array")), {values_list});
    if (is_equal_kind(c, compiled, label)) {
        arr = rt::call(rt::getattr(np, CX_NAME("abs")), {arr});
    } else {
        nb::object zero = nb::int_(0);
        nb::object feas = rt::check(PyObject_RichCompare(arr.ptr(), zero.ptr(), Py_LE));
        nb::object fzero = rt::check(PyFloat_FromDouble(0.0));
        rt::check_int(PyObject_SetItem(arr.ptr(), feas.ptr(), fzero.ptr()));
    }
    nb::object total = rt::call(rt::getattr(np, CX_NAME("sum")), {arr});
    rt::check_int(PyList_Append(rt::check(PyObject_GetItem(acc.const_violation.ptr(), label.ptr())).ptr(),
                                total.ptr()));
    rt::check_int(PyDict_SetItem(acc.current.ptr(), label.ptr(), arr.ptr()));
}

/// The penalty sum of one label: the built-in `sum` (through the namespace) over its values.
void process_penalty(const rt::Call &c, Accumulator &acc, nb::handle label, nb::handle values_list) {
    nb::object total = rt::call(c.global(CX_NAME("sum")), {values_list});
    rt::check_int(PyList_Append(rt::check(PyObject_GetItem(acc.pena_violation.ptr(), label.ptr())).ptr(),
                                total.ptr()));
}

/// A new list of a dict's values (`list(d.values())`).
nb::object values_list(nb::handle d) {
    nb::object values = rt::call_method(d, CX_NAME("values"), {});
    return rt::check(PySequence_List(values.ptr()));
}

/// The generic step for one sample (already copied into a plain dict).
void generic_sample(const rt::Call &c, nb::handle compiled, Accumulator &acc, nb::handle sample, bool first) {
    nb::object ce = rt::call(c.global(CX_NAME("calc_expr")), {sample, compiled});
    acc.objectives.append(rt::getattr(ce, CX_NAME("objective")));
    acc.current = nb::dict();
    acc.constraint_values.append(acc.current);
    cpy::for_each_item(rt::getattr(ce, CX_NAME("constraint")), [&](const nb::object &label, const nb::object &values) {
        if (first) {
            nb::object rows = forall_rows(c, values);
            rt::check_int(PyDict_SetItem(acc.constraint_forall.ptr(), label.ptr(), rows.ptr()));
        }
        process_label(c, compiled, acc, label, values_list(values));
    });
    cpy::for_each_item(rt::getattr(ce, CX_NAME("penalty")), [&](const nb::object &label, const nb::object &values) {
        process_penalty(c, acc, label, values_list(values));
    });
}

/// The compiled instance read once: every polynomial flat, labels with their instance ranges.
struct Plan {
    FlatPolys polys; ///< objective first, then constraint instances, then penalty instances
    struct Label {
        nb::object label, instances; ///< the label and its dict of instances
        size_t begin = 0, end = 0;   ///< its polynomials in `polys`
    };
    std::vector<Label> constraints, penalties;

    bool read_terms(nb::handle terms, std::vector<Label> &out) {
        if (!PyDict_CheckExact(terms.ptr())) return false;
        Py_ssize_t pos = 0;
        PyObject *label, *instances;
        while (PyDict_Next(terms.ptr(), &pos, &label, &instances)) {
            if (!PyDict_CheckExact(instances)) return false;
            Label l{nb::borrow(label), nb::borrow(instances), polys.size(), 0};
            Py_ssize_t ipos = 0;
            PyObject *key, *expr;
            while (PyDict_Next(instances, &ipos, &key, &expr))
                if (!polys.add(expr)) return false;
            l.end = polys.size();
            out.push_back(std::move(l));
        }
        return true;
    }

    bool read(nb::handle compiled) {
        nb::object objective = rt::getattr(compiled, CX_NAME("objective"));
        if (!polys.add(objective)) return false;
        return read_terms(rt::getattr(compiled, CX_NAME("constraint")), constraints) &&
               read_terms(rt::getattr(compiled, CX_NAME("penalty")), penalties);
    }
};

/// May `evaluate` run natively in this call (before the compiled instance is read)?
bool native_allowed(const rt::Call &c) {
    nb::handle g = c.globals();
    if (rt::force_generic(c)) return false;
    if (!calyxa_rt::names_as_loaded(kModule, {"calc_expr", "eval_constraint", "CalculatedExpression",
                                                        "np", "subs_expr", "cx"}))
        return false;
    if (!tallion_is_own(c)) return false;
    // Built-ins the generic path reaches through the namespace must not be shadowed there.
    for (PyObject *name : {CX_NAME("dict"), CX_NAME("sum"), CX_NAME("list")}) {
        if (PyDict_GetItemWithError(g.ptr(), name)) return false;
        if (PyErr_Occurred()) rt::throw_error();
    }
    nb::object np = c.global(CX_NAME("np"));
    return rt::getattr(np, CX_NAME("array")).ptr() == g_np_array &&
           rt::getattr(np, CX_NAME("abs")).ptr() == g_np_abs &&
           rt::getattr(np, CX_NAME("empty")).ptr() == g_np_empty;
}

/// A new float64 array holding `values`.
nb::object float_array(const std::vector<double> &values) {
    nb::object arr = rt::call(nb::handle(g_np_empty), {nb::int_(values.size())});
    Py_buffer view;
    rt::check_int(PyObject_GetBuffer(arr.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS));
    if (view.len != (Py_ssize_t)(values.size() * sizeof(double))) {
        PyBuffer_Release(&view);
        rt::raise(PyExc_SystemError, "numpy.empty gave an array of unexpected size");
    }
    if (!values.empty()) std::memcpy(view.buf, values.data(), view.len);
    PyBuffer_Release(&view);
    return arr;
}

/// Per-sample buffers of the native step, kept across samples.
struct NativeBuffers {
    std::vector<Value> dense;  ///< the sample's values, by position of their index
    std::vector<Value> values; ///< every polynomial's value
    std::vector<char> stored;  ///< per polynomial: no term, its value is the stored constant
};

/// The native step for one sample: false (nothing done) when a value of the sample is not
/// native-readable, or when a value must come from the interpreter's arithmetic (FpWatch).
bool native_sample(const rt::Call &c, nb::handle compiled, Accumulator &acc, Plan &plan, nb::handle sample,
                   bool first, NativeBuffers &buf) {
    if (!plan.polys.read_sample(sample, buf.dense)) return false;
    // Every value first, so that the sample can still be declined before anything is recorded.
    const size_t count = plan.polys.size();
    buf.values.resize(count);
    buf.stored.resize(count);
    {
        calyxa_decode::FpWatch watch;
        for (size_t k = 0; k < count; ++k) {
            bool is_object;
            plan.polys.value(k, buf.dense, buf.values[k], is_object);
            buf.stored[k] = is_object;
        }
        const bool raised = watch.raised();
        for (size_t k = 0; k < count; ++k)
            if (!buf.stored[k] && calyxa_decode::FpWatch::defer(buf.values[k], raised)) return false;
    }
    auto as_object = [&](size_t k) -> nb::object {
        if (buf.stored[k]) return nb::borrow(plan.polys.constant_object(k));
        return calyxa_decode::make_float(buf.values[k].d, buf.values[k].numpy);
    };
    acc.objectives.append(as_object(0));
    acc.current = nb::dict();
    acc.constraint_values.append(acc.current);
    std::vector<double> doubles;
    for (const Plan::Label &l : plan.constraints) {
        if (first) {
            nb::object rows = forall_rows(c, l.instances);
            rt::check_int(PyDict_SetItem(acc.constraint_forall.ptr(), l.label.ptr(), rows.ptr()));
        }
        // float64 when every value is a float (numpy infers float64 from floats alone); any
        // other stored constant makes the array as numpy would from the objects themselves.
        doubles.clear();
        bool floats = true;
        for (size_t k = l.begin; k < l.end && floats; ++k) {
            if (buf.stored[k]) {
                PyObject *o = plan.polys.constant_object(k).ptr();
                if (!PyFloat_CheckExact(o)) floats = false;
                else doubles.push_back(PyFloat_AS_DOUBLE(o));
            } else {
                doubles.push_back(buf.values[k].d);
            }
        }
        if (!floats) {
            nb::list objs;
            for (size_t k = l.begin; k < l.end; ++k) objs.append(as_object(k));
            process_label(c, compiled, acc, l.label, objs);
            continue;
        }
        if (is_equal_kind(c, compiled, l.label)) {
            for (double &d : doubles) d = std::fabs(d);
        } else {
            for (double &d : doubles)
                if (d <= 0) d = 0.0;
        }
        nb::object arr = float_array(doubles);
        nb::object total = rt::call(rt::getattr(c.global(CX_NAME("np")), CX_NAME("sum")), {arr});
        rt::check_int(PyList_Append(rt::check(PyObject_GetItem(acc.const_violation.ptr(), l.label.ptr())).ptr(),
                                    total.ptr()));
        rt::check_int(PyDict_SetItem(acc.current.ptr(), l.label.ptr(), arr.ptr()));
    }
    for (const Plan::Label &l : plan.penalties) {
        nb::list objs;
        for (size_t k = l.begin; k < l.end; ++k) objs.append(as_object(k));
        process_penalty(c, acc, l.label, objs);
    }
    ++g_native_samples;
    return true;
}

/// {label: [] for label in terms.keys()}, each with its own list.
nb::dict prekeyed(nb::handle terms) {
    nb::dict out;
    nb::object keys = rt::call_method(terms, CX_NAME("keys"), {});
    nb::object it = rt::check(PyObject_GetIter(keys.ptr()));
    while (PyObject *k = PyIter_Next(it.ptr())) {
        nb::object label = nb::steal(k);
        rt::check_int(PyDict_SetItem(out.ptr(), label.ptr(), nb::list().ptr()));
    }
    if (PyErr_Occurred()) rt::throw_error();
    return out;
}

nb::object evaluate(rt::Call &c) {
    nb::handle samples = c[0], compiled = c[1];
    Accumulator acc;
    acc.const_violation = prekeyed(rt::getattr(compiled, CX_NAME("constraint")));
    acc.pena_violation = prekeyed(rt::getattr(compiled, CX_NAME("penalty")));

    std::unique_ptr<Plan> plan;
    bool native = native_allowed(c);
    nb::object it = rt::check(PyObject_GetIter(samples.ptr()));
    NativeBuffers buffers;
    size_t i = 0;
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        nb::object sample = calyxa_decode::copy_sample(c.global(CX_NAME("dict")), item, (Py_ssize_t)i);
        if (native && !plan) {
            plan = std::make_unique<Plan>();
            if (!plan->read(compiled)) native = false;
        }
        bool first = i == 0;
        if (!native || !native_sample(c, compiled, acc, *plan, sample, first, buffers))
            generic_sample(c, compiled, acc, sample, first);
        ++i;
        if (PyErr_CheckSignals() < 0) rt::throw_error();
    }
    if (PyErr_Occurred()) rt::throw_error();

    nb::object np = c.global(CX_NAME("np"));
    nb::object objective = rt::call_kw(rt::getattr(np, CX_NAME("array")), {acc.objectives},
                                       {{CX_NAME("dtype"), rt::getattr(np, CX_NAME("float64"))}});
    return rt::call_kw(rt::getattr(c.global(CX_NAME("cx")), CX_NAME("Evaluation")), {},
                       {{CX_NAME("objective"), objective},
                        {CX_NAME("constraint_violations"), acc.const_violation},
                        {CX_NAME("constraint_forall"), acc.constraint_forall},
                        {CX_NAME("constraint_values"), acc.constraint_values},
                        {CX_NAME("penalty"), acc.pena_violation}});
}

nb::object native_samples(rt::Call &) { return nb::steal(PyLong_FromUnsignedLongLong(g_native_samples)); }

} // namespace

NB_MODULE(evaluate, m) {
    m.attr("typ") = rt::import("typing");
    m.attr("dataclass") = rt::getattr(rt::import("dataclasses"), CX_NAME("dataclass"));
    nb::object np = rt::import("numpy");
    m.attr("np") = np;
    m.attr("cx") = rt::import("calyxa");
    m.attr("CompiledInstance") = rt::getattr(rt::import("calyxa_transpiler.core"), CX_NAME("CompiledInstance"));
    m.attr("subs_expr") = rt::import("calyxa_transpiler.core.substitute.substitutable_expr");
    nb::object tallion_module = rt::import(kTallionModule);
    m.attr("tallion") = rt::getattr(tallion_module, CX_NAME("tallion"));
    g_tallion_dict = nb::borrow(PyModule_GetDict(tallion_module.ptr())).release().ptr();
    g_np_array = rt::getattr(np, CX_NAME("array")).release().ptr();
    g_np_abs = rt::getattr(np, CX_NAME("abs")).release().ptr();
    g_np_empty = rt::getattr(np, CX_NAME("empty")).release().ptr();

    rt::def(m,
            {"evaluate",
             {rt::req("samples"), rt::req("compiled_model")},
             "Evaluate solution samples against a compiled instance.\n\n"
             "Args:\n"
             "    samples: solution samples, each a mapping from variable index to value (any\n"
             "        iterable, walked once; each sample is copied into a plain dict first).\n"
             "    compiled_model: the compiled instance the samples belong to.\n\n"
             "Returns:\n"
             "    cx.Evaluation: the objective values (float64 array, one per sample), the\n"
             "    constraint violations per label and sample (EQUAL: absolute values, otherwise\n"
             "    the positive part), the forall keys of every constraint, the violation arrays\n"
             "    per sample, and the penalty sums per label and sample.",
             {{"samples", "typ.Iterable[dict[int, int | float]]"},
              {"compiled_model", "CompiledInstance"},
              {"return", "cx.Evaluation"}}},
            evaluate);
    rt::make_record(m, "CalculatedExpression",
                    {{"objective", "float"},
                     {"constraint", "dict[str, dict[tuple[int, ...], float]]"},
                     {"penalty", "dict[str, dict[tuple[int, ...], float]]"}});
    rt::def(m,
            {"calc_expr",
             {rt::req("sample"), rt::req("compiled_model")},
             "The objective value, the raw constraint values (left side minus right side) and the\n"
             "penalty values of one solution sample.",
             {{"sample", "dict[int, int | float]"},
              {"compiled_model", "CompiledInstance"},
              {"return", "CalculatedExpression"}}},
            calc_expr);
    rt::def(m,
            {"eval_constraint",
             {rt::req("sample"), rt::req("compield_model")},
             "The raw value (left side minus right side) of every constraint instance on one\n"
             "solution sample: label -> forall key -> value.",
             {{"sample", "dict[int, int | float]"}, {"compield_model", "CompiledInstance"}}},
            eval_constraint);
    rt::def(m, {"_native_samples", {}, "Samples evaluated natively since load (a diagnostic for tests).", {}},
            native_samples);
    m.attr("_force_generic") = nb::bool_(false); // tests: every sample through the generic path
    calyxa_rt::register_module(m);
}
