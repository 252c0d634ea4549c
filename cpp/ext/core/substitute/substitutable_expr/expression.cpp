// The node base classes: SubstitutableExpr, SubstitutableCondition, the constant leaf Number, the
// always-true TrueCondition, and Difference, the left-minus-right expression that compilation forms
// for every constraint.
//
// They are Python classes with native methods (rt::make_class), so the node classes of the other
// node modules, and Python subclasses, derive from them. `substitute` always ends in the node's own
// `_substitute`, looked up on the instance, so an override in any subclass takes effect.
#include <calyxa_nodes/eval.hpp>
#include <calyxa_nodes/node_helpers.hpp>
#include <calyxa_rt/names.hpp>
#include <calyxa_rt/rt.hpp>
#include <calyxa_rt/state.hpp>

namespace names = calyxa_rt::names;

namespace rt = calyxa_rt;
namespace nb = nanobind;
namespace nodes = calyxa_nodes;

namespace {

const char *const kCheck = "typ.Callable[[SubstitutableExpr], bool]";
const char *const kNodes = "list[SubstitutableExpr]";

// ------------------------------------------------------------------------------------------------
// Plain helpers (no rt::Call)

/// The type name of `self` as a class written in Python shows it.
std::string class_name(nb::handle self) {
    return rt::str(rt::getattr(nb::handle((PyObject *)Py_TYPE(self.ptr())), CX_NAME("__name__")));
}

/// Multiply every coefficient and the constant of `poly` by the integer -1, in place. Integer
/// coefficients stay integers (a multiplication through `mul` would make them floats).
void negate_in_place(nb::handle poly) {
    static PyObject *minus_one = PyLong_FromLong(-1);
    nb::object coeff = rt::getattr(poly, CX_NAME("coeff"));
    // The keys first: the products may run arbitrary code, and the mapping must not change size
    // while it is being walked.
    nb::object keys = rt::check(PyMapping_Keys(coeff.ptr()));
    nb::object fast = rt::check(PySequence_Fast(keys.ptr(), "coefficient keys are not a sequence"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject *key = PySequence_Fast_GET_ITEM(fast.ptr(), k);
        nb::object value = rt::check(PyObject_GetItem(coeff.ptr(), key));
        nb::object negated = rt::check(PyNumber_Multiply(value.ptr(), minus_one));
        rt::check_int(PyObject_SetItem(coeff.ptr(), key, negated.ptr()));
    }
    nb::object constant = rt::getattr(poly, CX_NAME("constant"));
    rt::setattr(poly, CX_NAME("constant"), rt::check(PyNumber_Multiply(constant.ptr(), minus_one)));
}

/// left - right over two fresh polynomials: negate `right` in place, add it into `left` with
/// `add`; the result is `left` (its keys first, then the right side's new keys).
nb::object subtract_into(nb::handle left, nb::handle right) {
    negate_in_place(right);
    rt::call_method(left, CX_NAME("add"), {right});
    return nb::borrow(left);
}

/// The text form every node has unless its class gives its own: the class name and the node's
/// attributes, in the order its initialiser set them, as name=text.
nb::object generic_str(nb::handle self) {
    rt::RecursionGuard guard(" while getting the str of a node");
    std::string out = class_name(self) + "(";
    PyObject *dict = PyObject_GetAttr(self.ptr(), CX_NAME("__dict__"));
    if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rt::throw_error();
        PyErr_Clear();
    } else if (nb::object owned = nb::steal(dict); PyDict_Check(dict)) {
        // A snapshot of the items: str() of a value may run any code.
        nb::object items = rt::check(PyDict_Items(dict));
        Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        for (Py_ssize_t k = 0; k < n; ++k) {
            PyObject *item = PyList_GET_ITEM(items.ptr(), k);
            if (k) out += ", ";
            out += rt::str(PyTuple_GET_ITEM(item, 0)) + "=" + rt::str(PyTuple_GET_ITEM(item, 1));
        }
    }
    out += ")";
    return nb::str(out.c_str(), out.size());
}

[[noreturn]] void not_defined(nb::handle self, const char *method) {
    rt::raise(PyExc_NotImplementedError, "%s does not define %s", class_name(self).c_str(), method);
}

// ------------------------------------------------------------------------------------------------
// SubstitutableExpr

nb::object expr_init(rt::Call &) { return nb::none(); }

nb::object expr_substitute(rt::Call &c) {
    rt::RecursionGuard guard(" while substituting");
    // A tree of the package's own nodes runs natively; anything else, or a tree with a node the
    // evaluator does not own, through the node's own `_substitute`.
    if (!rt::force_generic(c))
        if (nb::object result = calyxa_nodes::eval::try_substitute(c[0], c[1], c[2])) return result;
    return rt::call_method(c[0], CX_NAME("_substitute"), {c[1], c[2]});
}

nb::object expr_underscore_substitute(rt::Call &c) { not_defined(c[0], "_substitute"); }

nb::object expr_extract(rt::Call &c) { not_defined(c[0], "extract"); }

nb::object is_instance_of_closure(rt::Call &c) {
    int r = PyObject_IsInstance(c[0].ptr(), c.closure().ptr());
    if (r < 0) rt::throw_error();
    return nb::bool_(r != 0);
}

nb::object expr_extract_type(rt::Call &c) {
    nb::object check = rt::make_function({"check", {rt::req("node")}, nullptr, {}, "SubstitutableExpr.extract_type.<locals>.check"},
                                         is_instance_of_closure, c.globals(), c[1]);
    return rt::call_method(c[0], CX_NAME("extract"), {check});
}

nb::object expr_sub(rt::Call &c) {
    int r = PyObject_IsInstance(c[1].ptr(), c.global(CX_NAME(names::kSubstitutableExpr)).ptr());
    if (r < 0) rt::throw_error();
    if (!r) return nb::borrow(Py_NotImplemented);
    return rt::call(c.global(CX_NAME(names::kDifference)), {c[0], c[1]});
}

nb::object node_str(rt::Call &c) { return generic_str(c[0]); }

nb::object native_runs(rt::Call &) { return calyxa_nodes::eval::native_run_counts(); }

// ------------------------------------------------------------------------------------------------
// SubstitutableCondition

nb::object cond_substitute(rt::Call &c) {
    rt::RecursionGuard guard(" while substituting");
    return rt::call_method(c[0], CX_NAME("_substitute"), {c[1], c[2]});
}

nb::object cond_extract_expr(rt::Call &c) { not_defined(c[0], "extract_expr"); }

// ------------------------------------------------------------------------------------------------
// Number

nb::object number_init(rt::Call &c) {
    rt::setattr(c[0], CX_NAME("value"), c[1]);
    return nb::none();
}

nb::object number_substitute(rt::Call &c) {
    return nodes::constant_poly(c, rt::getattr(c[0], CX_NAME("value")));
}

nb::object number_extract(rt::Call &c) { return nodes::self_match(c[0], c[1]); }

nb::object number_str(rt::Call &c) {
    return rt::check(PyObject_Str(rt::getattr(c[0], CX_NAME("value")).ptr()));
}

// ------------------------------------------------------------------------------------------------
// TrueCondition

nb::object true_substitute(rt::Call &) { return nb::borrow(Py_True); }

nb::object true_extract_expr(rt::Call &) { return nb::list(); }

nb::object true_str(rt::Call &) { return nb::str("True"); }

// ------------------------------------------------------------------------------------------------
// Difference

nb::object difference_init(rt::Call &c) {
    rt::setattr(c[0], CX_NAME("left"), c[1]);
    rt::setattr(c[0], CX_NAME("right"), c[2]);
    return nb::none();
}

nb::object difference_substitute(rt::Call &c) {
    nb::object left = rt::call_method(rt::getattr(c[0], CX_NAME("left")), CX_NAME("substitute"), {c[1], c[2]});
    nb::object right = rt::call_method(rt::getattr(c[0], CX_NAME("right")), CX_NAME("substitute"), {c[1], c[2]});
    return subtract_into(left, right);
}

nb::object difference_extract(rt::Call &c) {
    rt::RecursionGuard guard(" while extracting nodes");
    return nodes::extract_children(c[0], c[1], {CX_NAME("left"), CX_NAME("right")});
}

nb::object difference_str(rt::Call &c) {
    rt::RecursionGuard guard(" while getting the str of a node");
    nb::object left = rt::getattr(c[0], CX_NAME("left"));
    nb::object right = rt::getattr(c[0], CX_NAME("right"));
    int nested = PyObject_IsInstance(right.ptr(), c.global(CX_NAME(names::kDifference)).ptr());
    if (nested < 0) rt::throw_error();
    std::string text = rt::str(left);
    text.append(nested ? " - (" : " - ");
    text.append(rt::str(right));
    if (nested) text.push_back(')');
    return nb::str(text.c_str(), text.size());
}

// ------------------------------------------------------------------------------------------------

const char *const kSubDoc =
    "The expression ``self - other`` (a ``Difference``) for two expressions.\n\n"
    "Its ``substitute`` substitutes the left side first, then the right side, multiplies every\n"
    "coefficient and the constant of the right side's result by the integer -1 directly (not\n"
    "through ``mul``, which would turn integer coefficients into floats), and adds that into the\n"
    "left side's result with ``add``: integer coefficients stay integers, and the left side's keys\n"
    "come first. Its ``extract`` and ``extract_type`` see both sides, left first.";

rt::MethodDef str_method(rt::Impl impl) { return {{"__str__", {rt::req("self")}, nullptr, {{"return", "str"}}}, impl}; }

rt::MethodDef substitute_method(rt::Impl impl, const char *name, const char *doc, const char *result) {
    return {{name, {rt::req("self"), rt::req("var_map"), rt::req("instance_data")}, doc,
             {{"var_map", "Indrel"}, {"instance_data", "InstanceData"}, {"return", result}}},
            impl};
}

rt::MethodDef extract_method(rt::Impl impl) {
    return {{"extract", {rt::req("self"), rt::req("check")}, nullptr, {{"check", kCheck}, {"return", kNodes}}}, impl};
}

nb::object bases(nb::handle cls) { return nb::make_tuple(cls); }

} // namespace

NB_MODULE(expression, m) {
    m.attr(names::kSubstitutedExpression) =
        rt::import(names::kOrvastModule).attr(names::kSubstitutedExpression);
    // Internal, for tests: substitute every tree through the Python-level protocol.
    m.attr("_force_generic") = false;
    rt::def(m, {"_native_runs", {},
                "Internal, for tests: how many native runs have begun so far, as a dict: \"trees\" "
                "(single substitutions), \"walks\" (forall walks), \"terms\" (substitutions of a "
                "term's combinations)."},
            native_runs);

    nb::object expr = rt::make_class(
        m, names::kSubstitutableExpr, bases(nb::handle((PyObject *)&PyBaseObject_Type)),
        {{{"__init__", {rt::req("self")}, nullptr, {{"return", "None"}}}, expr_init},
         substitute_method(expr_substitute, "substitute",
                           "The node's polynomial: the result of its own ``_substitute``, new on every call.",
                           "SubstitutedExpression"),
         substitute_method(expr_underscore_substitute, "_substitute", nullptr, "SubstitutedExpression"),
         extract_method(expr_extract),
         {{"extract_type", {rt::req("self"), rt::req("cls")},
           "The nodes that are instances of ``cls``, in the pre-order of ``extract``, repeats kept.",
           {{"cls", "type"}, {"return", kNodes}}},
          expr_extract_type},
         {{"__sub__", {rt::req("self"), rt::req("other")}, kSubDoc,
           {{"other", "SubstitutableExpr"}, {"return", "SubstitutableExpr"}}},
          expr_sub},
         str_method(node_str)},
        "Base of every expression node: ``substitute`` ends in the node's own ``_substitute``.");

    rt::make_class(
        m, names::kSubstitutableCondition, bases(nb::handle((PyObject *)&PyBaseObject_Type)),
        {{{"__init__", {rt::req("self")}, nullptr, {{"return", "None"}}}, expr_init},
         substitute_method(cond_substitute, "substitute",
                           "The condition's truth value: the result of its own ``_substitute``, unchanged.",
                           "bool"),
         substitute_method(expr_underscore_substitute, "_substitute", nullptr, "bool"),
         {{"extract_expr", {rt::req("self"), rt::req("check")}, nullptr, {{"check", kCheck}, {"return", kNodes}}},
          cond_extract_expr},
         str_method(node_str)},
        "Base of every condition node: ``substitute`` ends in the node's own ``_substitute``.");

    rt::make_class(m, names::kNumber, bases(expr),
                   {{{"__init__", {rt::req("self"), rt::req("value")}, nullptr,
                      {{"value", "int | float"}, {"return", "None"}}},
                     number_init},
                    substitute_method(number_substitute, "_substitute", nullptr, "SubstitutedExpression"),
                    extract_method(number_extract),
                    str_method(number_str)},
                   "A constant: substitutes to a polynomial with no terms and the value as its constant.");

    rt::make_class(m, names::kTrueCondition, bases(m.attr(names::kSubstitutableCondition)),
                   {{{"__init__", {rt::req("self")}, nullptr, {{"return", "None"}}}, expr_init},
                    substitute_method(true_substitute, "_substitute", nullptr, "bool"),
                    {{"extract_expr", {rt::req("self"), rt::req("check")}, nullptr,
                      {{"check", kCheck}, {"return", kNodes}}},
                     true_extract_expr},
                    str_method(true_str)},
                   "The condition that always holds: that of a reduction or forall entry without one.");

    rt::make_class(m, names::kDifference, bases(expr),
                   {{{"__init__", {rt::req("self"), rt::req("left"), rt::req("right")}, nullptr,
                      {{"left", "SubstitutableExpr"}, {"right", "SubstitutableExpr"}, {"return", "None"}}},
                     difference_init},
                    substitute_method(difference_substitute, "_substitute", kSubDoc, "SubstitutedExpression"),
                    extract_method(difference_extract),
                    str_method(difference_str)},
                   kSubDoc);
    // What the native evaluator compares against on every call.
    calyxa_rt::register_module(m);
}
