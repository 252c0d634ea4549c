// The leaves through which instance data and decision variables enter a polynomial: elements,
// decision variables, placeholders, subscripts and array lengths.
//
// The order in which a leaf evaluates its parts fixes the index numbering of every compiled
// model, so it is kept strictly: subscripts first, then the fixed-value test, then the bounds
// (lower before upper), then the registration.
//
// The per-leaf logic sits in namespace `leaves` as plain functions over the module namespace and
// `Operands`, which evaluates constant operands (subscripts, bounds, element ranges) through the
// Python-level protocol. The kinds and how each registers are the rule of
// calyxa_nodes/rules/variable.hpp, which the native evaluator applies too, in the same order.
#include <calyxa_core/registry.hpp>
#include <calyxa_nodes/bounds.hpp>
#include <calyxa_nodes/eval.hpp>
#include <calyxa_nodes/node_helpers.hpp>
#include <calyxa_nodes/rules/variable.hpp>
#include <calyxa_rt/names.hpp>
#include <calyxa_rt/rt.hpp>
#include <calyxa_rt/state.hpp>

namespace names = calyxa_rt::names;

namespace rt = calyxa_rt;
namespace nb = nanobind;
namespace cn = calyxa_nodes;

namespace leaves {

/// Evaluates an operand of which only the constant part counts, through the Python-level
/// protocol: the child's public `substitute`, then the constant of its result; SubstituteError
/// when that has decision-variable terms (they would otherwise be dropped without a word, e.g.
/// `d[x]` reading `d[0]`).
class Operands {
  public:
    // Stores only references: `c_` points at the caller's Call, and both handles are borrowed from
    // that call's arguments, so an Operands has to live on the stack of the method it serves, as
    // every caller here builds it.
    Operands(const rt::Call &c, nb::handle var_map, nb::handle instance_data)
        : c_(c), var_map_(var_map), instance_data_(instance_data) {}
    // The child is substituted with the real var_map before the check, so anything it registers
    // stays registered even when the check then raises; going through public `substitute` instead
    // of `_substitute` keeps the Python-level entry point in the path.
    nb::object constant_of(nb::handle node) {
        nb::object poly = rt::call_method(node, CX_NAME("substitute"), {var_map_, instance_data_});
        cn::require_constant(c_, poly, node);
        return rt::getattr(poly, CX_NAME("constant"));
    }

  private:
    // Kept only so that require_constant can report the error with this call's context.
    const rt::Call &c_;
    nb::handle var_map_, instance_data_;
};

/// What a leaf substitutes to: a constant, or the term 1·x_index of a registered variable.
struct Leaf {
    // The test in `polynomial` is on the pointer, not on Python truthiness, so a constant 0 still
    // counts as set.
    nb::object constant; ///< set for a constant
    // When `constant` is set this field is ignored; otherwise it holds what var_map's add method
    // returned.
    nb::object index;    ///< set for a variable term
};

using Kind = cn::rules::variable::Kind;

/// This module's namespace: the names a leaf looks up when it runs (so patching a module
/// attribute changes behaviour), whoever drives the evaluation.
struct Names {
    // Borrowed from the running call (`c.globals()`), which keeps the module dict alive.
    nb::handle globals;
    // Resolves a name as the interpreter does for a global: the module dict, then builtins, then
    // NameError; a lookup that failed with an exception rethrows it instead of falling through.
    nb::object get(PyObject *name) const {
        PyObject *v = PyDict_GetItemWithError(globals.ptr(), name);
        if (!v) {
            if (PyErr_Occurred()) rt::throw_error();
            v = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
            if (!v) {
                if (PyErr_Occurred()) rt::throw_error();
                rt::raise(PyExc_NameError, "name '%U' is not defined", name);
            }
        }
        // A new reference, so the result stays valid even if the module attribute is rebound while
        // the leaf runs.
        return nb::borrow(v);
    }
};

// SubstituteError is looked up at raise time, so the class bound in the module namespace at that
// moment is the one raised.
[[noreturn]] void substitute_error(const Names &ns, const std::string &message) {
    rt::raise_object(rt::call(ns.get(CX_NAME(names::kSubstituteError)), {nb::str(message.c_str(), message.size())}));
}

// PyTuple_New returns a new reference, hence steal; this key stands for an unsubscripted variable
// and for the whole value of a placeholder.
inline nb::object empty_tuple() { return nb::steal(PyTuple_New(0)); }

using cn::contains;
using cn::get_item;
using cn::is_instance;

/// The interpreter's `int(value)`: an exact int unchanged, a float truncated toward zero.
inline nb::object to_int(nb::handle value) { return rt::check(PyNumber_Long(value.ptr())); }

/// Compare `kind` for equality with the members of DecisionVarKind, in declaration order.
Kind kind_of(const Names &ns, nb::handle kind) {
    // The cast below relies on this name order, Binary, Integer, Continuous, matching the first
    // three values of `Kind`.
    int which = cn::match_kind(kind, ns.get(CX_NAME(names::decision_var_kind::kName)),
                               {CX_NAME(names::decision_var_kind::kBinary), CX_NAME(names::decision_var_kind::kInteger),
                                CX_NAME(names::decision_var_kind::kContinuous)});
    // A kind equal to none of the three (match_kind gives -1) becomes Other, which callers turn
    // into SubstituteError.
    return which < 0 ? Kind::Other : Kind(which);
}

// The message carries the kind's text, so an unexpected value can be told apart from a misspelt
// member.
[[noreturn]] void unknown_kind(const Names &ns, nb::handle kind) {
    substitute_error(ns, "Unknown decision variable kind (" + rt::str(cn::text_of(kind)) + ").");
}

/// The subscript tuple: each subscript's constant through `int`, in list order.
nb::object subscript_tuple(Operands &ops, nb::handle nodes) {
    // Collected into a list, then frozen to a tuple so it can key `fixed_variables` and the bound
    // dictionaries.
    nb::list out;
    // Evaluated one by one in list order, each through `int`: 2.7 becomes 2 and -1.5 becomes -1.
    cn::for_each(nodes, [&](nb::object node) { out.append(to_int(ops.constant_of(node))); });
    return nb::tuple(out);
}

/// The current value of an element: `instance_data.indices[name]`, unconverted.
nb::object element_value(nb::handle element, nb::handle instance_data) {
    // `indices` is read on every call, so an element substitutes to whatever value the enclosing
    // loop has stored under its name at that moment.
    nb::object indices = rt::getattr(instance_data, CX_NAME("indices"));
    return get_item(indices, rt::getattr(element, CX_NAME("name")));
}

/// range(int(start), int(end)); both bounds are evaluated before either is converted.
nb::object index_range(Operands &ops, nb::handle element) {
    // Both constants are computed before either conversion, so a failing `end` is reported even
    // when `start` would not convert.
    nb::object start = ops.constant_of(rt::getattr(element, CX_NAME("start")));
    nb::object end = ops.constant_of(rt::getattr(element, CX_NAME("end")));
    nb::object first = to_int(start);
    nb::object last = to_int(end);
    // The range type is called directly, not the name `range`, so patching `range` in the module
    // has no effect here; start 0.0 and end 3.9 give range(0, 3), i.e. 0, 1, 2.
    return rt::call(nb::handle((PyObject *)&PyRange_Type), {first, last});
}

/// A decision variable used without subscripts: its fixed value, or its index under
/// (label, ()). Integer bounds go to the registry as plain constants on every substitution.
Leaf decision_variable(const Names &ns, Operands &ops, nb::handle var_map, nb::handle instance_data,
                       nb::handle node) {
    // The fixed test comes before the kind test, so a fixed variable is neither registered nor has
    // its bounds evaluated.
    nb::object name = rt::getattr(node, CX_NAME("name"));
    nb::object fixed = rt::getattr(instance_data, CX_NAME("fixed_variables"));
    // No contains test guards the inner lookup: a name present in `fixed_variables` must hold an
    // entry under the empty tuple.
    if (contains(fixed, name)) return {get_item(get_item(fixed, name), empty_tuple()), {}};
    nb::object kind = rt::getattr(node, CX_NAME("kind"));
    switch (kind_of(ns, kind)) {
    case Kind::Binary:
        // A binary variable registers under (name, ()) with no bounds; the returned index becomes
        // the term's variable.
        return {{}, rt::call_kw(rt::getattr(var_map, CX_NAME("add_variable")), {},
                                {{CX_NAME("label"), name}, {CX_NAME("subscripts"), empty_tuple()}})};
    case Kind::Integer: {
        // Lower is evaluated before upper, and both before registration, so any variables their
        // substitution touches come first in the numbering.
        nb::object lower = ops.constant_of(rt::getattr(node, CX_NAME("lower")));
        nb::object upper = ops.constant_of(rt::getattr(node, CX_NAME("upper")));
        // The pair is checked before `add_int_variable`, so a rejected pair registers nothing.
        calyxa_core::registry::check_bounds(calyxa_core::registry::Bound::Integer, name, empty_tuple(), lower, upper);
        return {{}, rt::call_kw(rt::getattr(var_map, CX_NAME("add_int_variable")), {},
                                {{CX_NAME("label"), name},
                                 {CX_NAME("subscripts"), empty_tuple()},
                                 {CX_NAME("lower"), lower},
                                 {CX_NAME("upper"), upper}})};
    }
    case Kind::Continuous:
        // substitute_error does not return, so this case never reaches Other.
        substitute_error(ns, "Continuous variables are not supported yet.");
    case Kind::Other:
        break;
    }
    // Reached only from Other through the `break`.
    unknown_kind(ns, kind);
}

/// One bound of a subscripted variable: np.array of the bound's constant (np looked up now),
/// ready to give its entry (or sub-array) at the subscripts, or the zero-dimensional array itself
/// (calyxa_nodes/bounds.hpp: only the entry is read where that gives the same object).
cn::bounds::Reader::Ready bound_array(const Names &ns, cn::bounds::Reader &reader, nb::handle constant) {
    // `np` is looked up in the module namespace now rather than bound once, so rebinding that
    // module attribute changes which `array` prepares the bound.
    return reader.prepare(rt::getattr(ns.get(CX_NAME(names::kNumpyBinding)), CX_NAME("array")), constant);
}

/// A subscripted decision variable or placeholder.
Leaf subscript(const Names &ns, Operands &ops, nb::handle var_map, nb::handle instance_data, nb::handle node) {
    // The subscripts are evaluated before the variable's type is examined, so their errors come
    // first even for a placeholder.
    nb::object subscripts = subscript_tuple(ops, rt::getattr(node, CX_NAME("subscripts")));
    nb::object variable = rt::getattr(node, CX_NAME("variable"));
    if (is_instance(variable, ns.get(CX_NAME(names::kDecisionVariable)))) {
        nb::object name = rt::getattr(variable, CX_NAME("name"));
        nb::object fixed = rt::getattr(instance_data, CX_NAME("fixed_variables"));
        // Fixing works per entry: with fixed {"x": {(0,): 1}}, x[0] substitutes to 1, while x[1]
        // falls through and is registered.
        if (contains(fixed, name)) {
            nb::object values = get_item(fixed, name);
            if (contains(values, subscripts)) return {get_item(values, subscripts), {}};
        }
        nb::object kind = rt::getattr(variable, CX_NAME("kind"));
        Kind k = kind_of(ns, kind);
        // Binary entries register without bounds and without consulting the bound dictionaries
        // below.
        if (k == Kind::Binary)
            return {{}, rt::call_kw(rt::getattr(var_map, CX_NAME("add_variable")), {},
                                    {{CX_NAME("label"), name}, {CX_NAME("subscripts"), subscripts}})};
        // Other raises before any bound dictionary is read.
        if (k == Kind::Other) unknown_kind(ns, kind);
        // For the remaining kinds the rule gives the var_map attribute holding bounds already
        // registered, the add method to call and the kind of bound check, so a single path serves
        // them all.
        cn::rules::variable::Registration how = cn::rules::variable::registration(k);
        // Interned so that the strings serve as attribute names like the CX_NAME constants; both
        // are new references, released when the function returns.
        nb::object bounds_field = rt::check(PyUnicode_InternFromString(how.bounds_field));
        nb::object add = rt::check(PyUnicode_InternFromString(how.add_method));
        calyxa_core::registry::Bound which = how.bound;
        // A pair met before keeps its first bounds: they are not evaluated again.
        nb::object bounds = rt::getattr(var_map, bounds_field.ptr());
        // Registered only when the name and this exact subscript tuple are both already present in
        // that kind's bound dictionary.
        if (contains(bounds, name) && contains(get_item(bounds, name), subscripts)) {
            // The index comes from var_map's own numbering, the same one the add method filled
            // when the pair was first met.
            nb::object numbering = rt::getattr(var_map, CX_NAME("var_map"));
            return {{}, get_item(get_item(numbering, name), subscripts)};
        }
        // Within a compilation's scope, its reader (a list bound converted once for the whole
        // compilation); else one for this entry.
        cn::bounds::Reader own;
        // Null outside a compilation scope; the local `own` then serves, and it lives until the
        // function returns, so the reference below never outlives it.
        cn::bounds::Reader *scoped = cn::eval::scope_bounds(var_map);
        cn::bounds::Reader &reader = scoped ? *scoped : own;
        // Lower is evaluated and prepared before upper is evaluated, keeping the leaf's strict
        // order of evaluation.
        nb::object lower_constant = ops.constant_of(rt::getattr(variable, CX_NAME("lower")));
        auto lower_ready = bound_array(ns, reader, lower_constant);
        nb::object upper_constant = ops.constant_of(rt::getattr(variable, CX_NAME("upper")));
        auto upper_ready = bound_array(ns, reader, upper_constant);
        // Each prepared bound is read at the subscripts; a scalar bound gives the same value for
        // every entry.
        nb::object lower = reader.at(lower_ready, subscripts);
        nb::object upper = reader.at(upper_ready, subscripts);
        // The full constants go in as well as the entries read from them; the check runs before
        // the add call, so a failing entry registers nothing.
        calyxa_core::registry::check_entry_bounds(which, name, subscripts, lower_constant, upper_constant, lower,
                                                  upper);
        // Called with keywords only, so the add method's parameter order does not matter.
        return {{}, rt::call_kw(rt::getattr(var_map, add.ptr()), {},
                                {{CX_NAME("label"), name},
                                 {CX_NAME("subscripts"), subscripts},
                                 {CX_NAME("lower"), lower},
                                 {CX_NAME("upper"), upper}})};
    }
    // A subscripted placeholder is read from the instance data: no fixed test and nothing
    // registered.
    if (is_instance(variable, ns.get(CX_NAME(names::kPlaceholder)))) {
        nb::object name = rt::getattr(variable, CX_NAME("name"));
        return {rt::call_method(instance_data, CX_NAME("get_value"), {name, subscripts}), {}};
    }
    // A variable that is neither a DecisionVariable nor a Placeholder reaches this.
    substitute_error(ns, "Unknown variable type.");
}

/// The length of a placeholder, or of the part of a subscripted node at its subscripts.
nb::object array_length(const Names &ns, Operands &ops, nb::handle instance_data, nb::handle node) {
    // Only the array's type decides the path; the axis is passed along unevaluated, as stored at
    // construction.
    nb::object array = rt::getattr(node, CX_NAME("array"));
    if (is_instance(array, ns.get(CX_NAME(names::kPlaceholder)))) {
        nb::object name = rt::getattr(array, CX_NAME("name"));
        // A placeholder asks for the whole value's length, with the empty tuple as subscripts and
        // the axis as a keyword.
        return rt::call_kw(rt::getattr(instance_data, CX_NAME("get_length")), {name, empty_tuple()},
                           {{CX_NAME("axis"), rt::getattr(node, CX_NAME("axis"))}});
    }
    if (is_instance(array, ns.get(CX_NAME(names::kSubscript)))) {
        // For a subscript, its subscripts are evaluated first and then the length of the sub-array
        // at them is asked, with the axis passed positionally.
        nb::object subscripts = subscript_tuple(ops, rt::getattr(array, CX_NAME("subscripts")));
        nb::object name = rt::getattr(rt::getattr(array, CX_NAME("variable")), CX_NAME("name"));
        return rt::call_method(instance_data, CX_NAME("get_length"),
                               {name, subscripts, rt::getattr(node, CX_NAME("axis"))});
    }
    // Any other array type ends in SubstituteError.
    substitute_error(ns, "Unknown variable type.");
}

} // namespace leaves

namespace {

using leaves::Leaf;

// The classes of this module, for the `super()` calls of the initialisers (a method's own class,
// as a `__class__` cell would give it, never a name looked up at call time).
PyObject *cls_Variable, *cls_Element, *cls_DecisionVariable, *cls_Placeholder, *cls_Subscript, *cls_ArrayLength;


// SubstitutedExpression is looked up at call time; a variable with index 5 becomes coeff {(5,):
// 1}, constant 0 and order 1, i.e. the single term 1·x_5.
nb::object polynomial(const rt::Call &c, const Leaf &leaf) {
    if (leaf.constant) return cn::constant_poly(c, leaf.constant);
    nb::object cls = c.global(CX_NAME(names::kSubstitutedExpression));
    nb::dict coeff;
    // The key is a one-element tuple: a degree-one monomial over that variable.
    coeff[nb::make_tuple(leaf.index)] = nb::int_(1);
    return rt::call_kw(cls, {},
                       {{CX_NAME("coeff"), coeff}, {CX_NAME("constant"), nb::int_(0)},
                        {CX_NAME("order"), nb::int_(1)}});
}

// Wraps a value as a Leaf with no index, so it takes the constant branch of `polynomial`.
nb::object constant_polynomial(const rt::Call &c, nb::object value) { return polynomial(c, Leaf{std::move(value), {}}); }

using cn::super_init;

// ---- Variable --------------------------------------------------------------------------------

nb::object variable_init(rt::Call &c) {
    // Exact type checks: a str subclass, or a bool passed as ndim, is refused.
    c.arg_exact(1, &PyUnicode_Type, false);
    c.arg_exact(2, &PyLong_Type, false);
    rt::setattr(c[0], CX_NAME("name"), c[1]);
    rt::setattr(c[0], CX_NAME("ndim"), c[2]);
    // Calls the initialiser that follows Variable in the instance's method order, with no
    // arguments.
    super_init(cls_Variable, c[0], {});
    return nb::none();
}

// Variable has no child nodes, so only the node itself can match.
nb::object variable_extract(rt::Call &c) { return cn::self_match(c[0], c[1]); }

// The name is returned as stored, with no formatting.
nb::object variable_str(rt::Call &c) { return rt::getattr(c[0], CX_NAME("name")); }

// ---- Element ---------------------------------------------------------------------------------

nb::object element_init(rt::Call &c) {
    // Only the name's type is checked; `start` and `end` are stored as given, to be evaluated at
    // substitution time.
    c.arg_exact(1, &PyUnicode_Type, false);
    rt::setattr(c[0], CX_NAME("start"), c[2]);
    rt::setattr(c[0], CX_NAME("end"), c[3]);
    // An element always has one dimension; its name goes up to Variable's initialiser, with ndim
    // passed as a keyword.
    super_init(cls_Element, c[0], {c[1]}, {{CX_NAME("ndim"), nb::int_(1)}});
    return nb::none();
}

nb::object element_substitute(rt::Call &c) {
    // var_map (c[1]) is not used: an element only reads its current value from instance_data
    // (c[2]).
    return constant_polynomial(c, leaves::element_value(c[0], c[2]));
}

nb::object element_get_index_values(rt::Call &c) {
    // Builds its own Operands, so `start` and `end` are evaluated with the var_map and
    // instance_data given to this call.
    rt::RecursionGuard guard(" while enumerating an element");
    leaves::Operands ops(c, c[1], c[2]);
    return leaves::index_range(ops, c[0]);
}

nb::object element_extract(rt::Call &c) {
    rt::RecursionGuard guard(" while extracting nodes");
    // Searches `start` then `end`, the children this node keeps.
    return cn::extract_children(c[0], c[1], {CX_NAME("start"), CX_NAME("end")});
}

// ---- DecisionVariable ------------------------------------------------------------------------

nb::object decision_variable_init(rt::Call &c) {
    // The shape has to be an exact tuple, since its length gives the dimension count.
    c.arg_exact(1, &PyUnicode_Type, false);
    c.arg_exact(2, &PyTuple_Type, false);
    rt::setattr(c[0], CX_NAME("shape"), c[2]);
    rt::setattr(c[0], CX_NAME("kind"), c[3]);
    rt::setattr(c[0], CX_NAME("lower"), c[4]);
    rt::setattr(c[0], CX_NAME("upper"), c[5]);
    // ndim is the shape's length: shape (n, m) gives 2, and () gives 0 for a scalar variable.
    nb::object ndim = nb::int_(PyTuple_GET_SIZE(c[2].ptr()));
    // name and ndim go up to Variable, which stores them.
    super_init(cls_DecisionVariable, c[0], {c[1], ndim});
    return nb::none();
}

// DecisionVarKind is looked up in the module namespace on each call, not cached.
nb::object kind_member(rt::Call &c, PyObject *member) {
    return rt::getattr(c.global(CX_NAME(names::decision_var_kind::kName)), member);
}

// A class method: c[0] is the class it was called on, so a subclass builds an instance of itself.
nb::object create_binaryvar(rt::Call &c) {
    c.arg_exact(1, &PyUnicode_Type, false);
    c.arg_exact(2, &PyTuple_Type, false);
    nb::object kind = kind_member(c, CX_NAME(names::decision_var_kind::kBinary));
    nb::object number = c.global(CX_NAME(names::kNumber));
    // The bounds 0 and 1 are wrapped as Number nodes, so they substitute like any other bound
    // expression.
    nb::object lower = rt::call(number, {nb::int_(0)});
    nb::object upper = rt::call(number, {nb::int_(1)});
    return rt::call_kw(c[0], {c[1], c[2], kind}, {{CX_NAME("lower"), lower}, {CX_NAME("upper"), upper}});
}

nb::object create_bounded(rt::Call &c, PyObject *member) {
    c.arg_exact(1, &PyUnicode_Type, false);
    c.arg_exact(2, &PyTuple_Type, false);
    // Bounds are passed positionally after the kind, matching the initialiser's parameter order.
    return rt::call(c[0], {c[1], c[2], kind_member(c, member), c[3], c[4]});
}

// Both factories share one body, differing only in the kind member they pass.
nb::object create_intvar(rt::Call &c) { return create_bounded(c, CX_NAME(names::decision_var_kind::kInteger)); }
nb::object create_contvar(rt::Call &c) { return create_bounded(c, CX_NAME(names::decision_var_kind::kContinuous)); }

nb::object decision_variable_substitute(rt::Call &c) {
    // Names wraps this module's dict, so every name the leaf needs is resolved through it when the
    // leaf runs.
    rt::RecursionGuard guard(" while substituting a decision variable");
    leaves::Operands ops(c, c[1], c[2]);
    return polynomial(c, leaves::decision_variable(leaves::Names{c.globals()}, ops, c[1], c[2], c[0]));
}

nb::object decision_variable_extract(rt::Call &c) {
    rt::RecursionGuard guard(" while extracting nodes");
    // The bound expressions are this node's children; the shape is not searched.
    return cn::extract_children(c[0], c[1], {CX_NAME("lower"), CX_NAME("upper")});
}

// ---- Placeholder -----------------------------------------------------------------------------

nb::object placeholder_init(rt::Call &c) {
    // A placeholder stores nothing of its own; name and ndim go to Variable.
    c.arg_exact(1, &PyUnicode_Type, false);
    c.arg_exact(2, &PyLong_Type, false);
    super_init(cls_Placeholder, c[0], {c[1], c[2]});
    return nb::none();
}

nb::object placeholder_substitute(rt::Call &c) {
    // The empty tuple asks for the whole value, whatever the number of dimensions.
    nb::object name = rt::getattr(c[0], CX_NAME("name"));
    // var_map is unused; the placeholder contributes only a constant.
    return constant_polynomial(c, rt::call_method(c[2], CX_NAME("get_value"), {name, leaves::empty_tuple()}));
}

nb::object placeholder_getitem(rt::Call &c) {
    // The collected subscripts are copied into a new list, the exact type Subscript's initialiser
    // requires.
    nb::object subscripts = rt::check(PySequence_List(c[1].ptr()));
    // Subscript is looked up in the module namespace at call time rather than taken from
    // `cls_Subscript`.
    return rt::call(c.global(CX_NAME(names::kSubscript)), {c[0], subscripts});
}

// ---- Subscript -------------------------------------------------------------------------------

nb::object subscript_init(rt::Call &c) {
    // Only the subscripts' type is checked; the variable may be any object until substitution
    // examines it.
    c.arg_exact(2, &PyList_Type, false);
    rt::setattr(c[0], CX_NAME("variable"), c[1]);
    rt::setattr(c[0], CX_NAME("subscripts"), c[2]);
    super_init(cls_Subscript, c[0], {});
    return nb::none();
}

nb::object subscript_getitem(rt::Call &c) {
    nb::object variable = rt::getattr(c[0], CX_NAME("variable"));
    // Indexing a subscript again yields one flat Subscript on the same variable: own [i] plus more
    // [j] give [i, j].
    nb::object own = rt::getattr(c[0], CX_NAME("subscripts"));
    nb::object more = rt::check(PySequence_List(c[1].ptr()));
    // List addition makes a new list, so the original node's `subscripts` is left unchanged.
    nb::object joined = rt::check(PyNumber_Add(own.ptr(), more.ptr()));
    return rt::call(c.global(CX_NAME(names::kSubscript)), {variable, joined});
}

nb::object subscript_substitute(rt::Call &c) {
    rt::RecursionGuard guard(" while substituting a subscript");
    leaves::Operands ops(c, c[1], c[2]);
    // Turns either a constant (fixed entry or placeholder value) or a registered index into a
    // polynomial.
    return polynomial(c, leaves::subscript(leaves::Names{c.globals()}, ops, c[1], c[2], c[0]));
}

nb::object subscript_extract(rt::Call &c) {
    rt::RecursionGuard guard(" while extracting nodes");
    // The variable is searched first, then each subscript in list order, which fixes the order of
    // the result.
    nb::object out = cn::extract_children(c[0], c[1], {CX_NAME("variable")});
    cn::for_each(rt::getattr(c[0], CX_NAME("subscripts")),
                 [&](nb::object node) { cn::extend_extract(out, node, c[1]); });
    return out;
}

nb::object subscript_str(rt::Call &c) {
    rt::RecursionGuard guard(" while formatting a subscript");
    // A variable whose str is "x" with subscripts "i" and "j" gives "x[i, j]".
    nb::object variable = rt::check(PyObject_Str(rt::getattr(c[0], CX_NAME("variable")).ptr()));
    nb::object inner = cn::join_str(nb::str(", "), rt::getattr(c[0], CX_NAME("subscripts")));
    return rt::check(PyUnicode_FromFormat("%U[%U]", variable.ptr(), inner.ptr()));
}

// ---- ArrayLength -----------------------------------------------------------------------------

nb::object array_length_init(rt::Call &c) {
    // The axis must be an exact int; the array is stored unchecked and its type is examined at
    // substitution.
    c.arg_exact(2, &PyLong_Type, false);
    rt::setattr(c[0], CX_NAME("array"), c[1]);
    rt::setattr(c[0], CX_NAME("axis"), c[2]);
    super_init(cls_ArrayLength, c[0], {});
    return nb::none();
}

nb::object array_length_substitute(rt::Call &c) {
    rt::RecursionGuard guard(" while substituting an array length");
    leaves::Operands ops(c, c[1], c[2]);
    // Whatever get_length returns becomes the constant of the polynomial.
    return constant_polynomial(c, leaves::array_length(leaves::Names{c.globals()}, ops, c[2], c[0]));
}

nb::object array_length_extract(rt::Call &c) {
    rt::RecursionGuard guard(" while extracting nodes");
    // Only the array is searched; the axis is a plain int, not a node.
    return cn::extract_children(c[0], c[1], {CX_NAME("array")});
}

// ---- Signatures ------------------------------------------------------------------------------

using A = std::vector<std::pair<const char *, const char *>>;
// Annotation strings refer to the name `typ`, bound to the typing module at module initialisation.
const char *const kCheck = "typ.Callable[[SubstitutableExpr], bool]";
const char *const kNodes = "list[SubstitutableExpr]";

// Every leaf registers its implementation under `_substitute` with this one signature.
rt::MethodDef substitute_method(rt::Impl impl) {
    return {{"_substitute",
             {rt::req("self"), rt::req("var_map"), rt::req("instance_data")},
             nullptr,
             {{"var_map", "Indrel"}, {"instance_data", "InstanceData"}, {"return", "SubstitutedExpression"}}},
            impl};
}

// The shared `extract` signature: a predicate on nodes in, a list of nodes out.
rt::MethodDef extract_method(rt::Impl impl) {
    return {{"extract", {rt::req("self"), rt::req("check")}, nullptr, {{"check", kCheck}, {"return", kNodes}}},
            impl};
}

// A single-base tuple for a class held by raw pointer.
nb::object bases(PyObject *cls) { return nb::make_tuple(nb::handle(cls)); }

} // namespace

// The names bound below live in the module namespace, which the leaves search at call time, so
// replacing one of these attributes changes what the leaves use.
NB_MODULE(variable, m) {
    m.attr("typ") = rt::import("typing");
    m.attr("enum") = rt::import("enum");
    m.attr(names::kNumpyBinding) = rt::import("numpy");
    // The numpy module is handed to the bounds helpers here as well as bound under its module
    // name.
    cn::bounds::remember_numpy(m.attr(names::kNumpyBinding));
    nb::object expression = rt::import(names::kExpressionModule);
    m.attr(names::kSubstitutableExpr) = expression.attr(names::kSubstitutableExpr);
    m.attr(names::kNumber) = expression.attr(names::kNumber);
    m.attr(names::kSubstitutedExpression) = rt::import(names::kOrvastModule).attr(names::kSubstitutedExpression);
    m.attr(names::kSubstituteError) = rt::import(names::kExceptionsModule).attr(names::kSubstituteError);
    m.attr(names::kIndrel) = rt::import(names::kIndrelModule).attr(names::kIndrel);
    m.attr(names::kInstanceData) = rt::import(names::kInstanceDataModule).attr(names::kInstanceData);

    // Every class below derives from SubstitutableExpr, directly or through Variable.
    nb::object base = m.attr(names::kSubstitutableExpr);
    // release() hands the class reference to the static pointer, so the class lives as long as the
    // process and super_init never sees a freed class.
    cls_Variable = rt::make_class(
                       m, "Variable", nb::make_tuple(base),
                       {{{"__init__", {rt::req("self"), rt::req("name"), rt::req("ndim")}, nullptr,
                          {{"name", "str"}, {"ndim", "int"}}},
                         variable_init},
                        extract_method(variable_extract),
                        {{"__str__", {rt::req("self")}, nullptr, {{"return", "str"}}}, variable_str}},
                       "A named leaf: the common base of elements, decision variables and placeholders.",
                       {{"name", "str"}, {"ndim", "int"}})
                       .release()
                       .ptr();

    // Derives from Variable, whose initialiser receives the element's name and ndim.
    cls_Element = rt::make_class(
                      m, names::kElement, bases(cls_Variable),
                      {{{"__init__", {rt::req("self"), rt::req("name"), rt::req("start"), rt::req("end")}, nullptr,
                         {{"name", "str"}, {"start", "SubstitutableExpr"}, {"end", "SubstitutableExpr"}}},
                        element_init},
                       substitute_method(element_substitute),
                       {{"get_index_values",
                         {rt::req("self"), rt::req("var_map"), rt::req("instance_data")},
                         nullptr,
                         {{"var_map", "Indrel"}, {"instance_data", "InstanceData"}, {"return", "typ.Iterable[int]"}}},
                        element_get_index_values},
                       extract_method(element_extract)},
                      "A bound index running over the integers from `start` (included) to `end` (excluded).",
                      {{"start", "SubstitutableExpr"}, {"end", "SubstitutableExpr"}})
                      .release()
                      .ptr();

    // Created before DecisionVariable, whose annotations and factories name this enum.
    rt::make_enum(m, names::decision_var_kind::kName, names::member_list(names::decision_var_kind::kMembers));

    // Shared by create_intvar and create_contvar, which differ only in the kind they pass.
    const A bounded = {{"name", "str"},
                       {"shape", "tuple[SubstitutableExpr, ...]"},
                       {"lower", "SubstitutableExpr"},
                       {"upper", "SubstitutableExpr"},
                       {"return", "DecisionVariable"}};
    // The factories are registered as class methods, which is why their first argument is the
    // class.
    cls_DecisionVariable =
        rt::make_class(
            m, names::kDecisionVariable, bases(cls_Variable),
            {{{"__init__",
               {rt::req("self"), rt::req("name"), rt::req("shape"), rt::req("kind"), rt::req("lower"), rt::req("upper")},
               nullptr,
               {{"name", "str"},
                {"shape", "tuple[SubstitutableExpr, ...]"},
                {"kind", "DecisionVarKind"},
                {"lower", "SubstitutableExpr"},
                {"upper", "SubstitutableExpr"}}},
              decision_variable_init},
             {{"create_binaryvar",
               {rt::req("cls"), rt::req("name"), rt::req("shape")},
               nullptr,
               {{"name", "str"}, {"shape", "tuple[SubstitutableExpr, ...]"}, {"return", "DecisionVariable"}}},
              create_binaryvar,
              rt::MethodDef::Class},
             {{"create_intvar", {rt::req("cls"), rt::req("name"), rt::req("shape"), rt::req("lower"), rt::req("upper")},
               nullptr, bounded},
              create_intvar,
              rt::MethodDef::Class},
             {{"create_contvar",
               {rt::req("cls"), rt::req("name"), rt::req("shape"), rt::req("lower"), rt::req("upper")}, nullptr,
               bounded},
              create_contvar,
              rt::MethodDef::Class},
             substitute_method(decision_variable_substitute),
             extract_method(decision_variable_extract)},
            "A binary, integer or continuous decision variable with a shape and two bound expressions.",
            {{"shape", "tuple[SubstitutableExpr, ...]"},
             {"kind", "DecisionVarKind"},
             {"lower", "SubstitutableExpr"},
             {"upper", "SubstitutableExpr"}})
            .release()
            .ptr();

    // No `__str__` of its own, so a placeholder prints its name through Variable.
    cls_Placeholder = rt::make_class(
                          m, names::kPlaceholder, bases(cls_Variable),
                          {{{"__init__", {rt::req("self"), rt::req("name"), rt::req("ndim")}, nullptr,
                             {{"name", "str"}, {"ndim", "int"}}},
                            placeholder_init},
                           substitute_method(placeholder_substitute),
                           {{"__getitem__", {rt::req("self"), rt::star("subscript")}, nullptr,
                             {{"subscript", "SubstitutableExpr"}, {"return", "Subscript"}}},
                            placeholder_getitem}},
                          "A piece of instance data, substituted as its whole value.")
                          .release()
                          .ptr();

    // Derives from SubstitutableExpr directly, not from Variable, and so has neither a name nor an
    // ndim of its own.
    cls_Subscript =
        rt::make_class(
            m, names::kSubscript, nb::make_tuple(base),
            {{{"__init__", {rt::req("self"), rt::req("variable"), rt::req("subscripts")}, nullptr,
               {{"variable", "typ.Union[DecisionVariable, Placeholder]"}, {"subscripts", kNodes}}},
              subscript_init},
             {{"__getitem__", {rt::req("self"), rt::star("subscript")}, nullptr,
               {{"subscript", "SubstitutableExpr"}, {"return", "Subscript"}}},
              subscript_getitem},
             substitute_method(subscript_substitute),
             extract_method(subscript_extract),
             {{"__str__", {rt::req("self")}, nullptr, {{"return", "str"}}}, subscript_str}},
            "A decision variable or placeholder with one subscript expression per axis.",
            {{"variable", "typ.Union[DecisionVariable, Placeholder]"}, {"subscripts", kNodes}})
            .release()
            .ptr();

    // Subscript evaluation for a subscripted array goes through the same Operands path as the
    // other leaves.
    cls_ArrayLength =
        rt::make_class(m, names::kArrayLength, nb::make_tuple(base),
                       {{{"__init__", {rt::req("self"), rt::req("array"), rt::req("axis")}, nullptr,
                          {{"array", "typ.Union[Placeholder, Subscript, DecisionVariable]"}, {"axis", "int"}}},
                         array_length_init},
                        substitute_method(array_length_substitute),
                        extract_method(array_length_extract)},
                       "The length of an instance-data array along one axis.",
                       {{"array", "typ.Union[Placeholder, Subscript, DecisionVariable]"}, {"axis", "int"}})
            .release()
            .ptr();
    // What the native evaluator compares against on every call.
    calyxa_rt::register_module(m);
}
