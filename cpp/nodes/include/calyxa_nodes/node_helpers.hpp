// Helpers shared by the node modules (expression, variable, conditions, plurix, monark, foldex,
// dyrex) and the compilation modules that walk node trees.
//
// Each is one interpreter-level step written once, so that every node takes it the same way:
// the same calls, in the same order, with the same messages.
#pragma once

#include <calyxa_rt/rt.hpp>

#include <initializer_list>
#include <vector>

namespace calyxa_nodes {
namespace nb = nanobind;
namespace rt = calyxa_rt;

// ------------------------------------------------------------------------------------------------
// Errors and constant parts

/// Raise `SubstituteError(message)`, the class taken from the calling function's module namespace
/// (every node module binds `SubstituteError` at load).
[[noreturn]] void raise_substitute_error(const rt::Call &c, const std::string &message);

/// Does `poly` (a SubstitutedExpression) have a decision-variable term, i.e. a key of `coeff`
/// whose coefficient is non-zero by the interpreter's `!=` (NaN counts as non-zero)?
bool has_variable_terms(nb::handle poly);

/// Where only the constant part of an operand's polynomial is used (subscripts, element bounds,
/// variable bounds, comparison sides, MAX/MIN and function operands, exponents, ...), variable
/// terms would be dropped silently: refuse them with one message form for every site.
///   "`<operand text>` must be a constant, but it contains decision variables."
void require_constant(const rt::Call &c, nb::handle poly, nb::handle operand);

/// The refusal of a power whose result would be too large to form (calyxa_core's
/// power_too_large), naming the expression by its text:
///   "The power `<expression text>` is too large: its result would hold more than 10^9 index
///   entries (terms times degree)."
std::string power_too_large_message(const std::string &expression);

/// `SubstitutedExpression(coeff={}, constant=constant, order=0)`, the class looked up in the
/// calling function's module namespace now, built with named fields as every producer does.
nb::object constant_poly(const rt::Call &c, nb::handle constant);

// ------------------------------------------------------------------------------------------------
// The interpreter's operators

/// `a == b` taken as a truth value.
bool equals(nb::handle a, nb::handle b);

/// The position of the first of `names` (members of `enum_cls`, looked up one at a time in
/// declaration order) that `kind` equals by the interpreter's `==`, or -1. A member of another
/// enumeration never matches, even where the numbers agree.
int match_kind(nb::handle kind, nb::handle enum_cls, PyObject *const *names, size_t count);
inline int match_kind(nb::handle kind, nb::handle enum_cls,
                      std::initializer_list<PyObject *> names) {
    return match_kind(kind, enum_cls, names.begin(), names.size());
}

/// `isinstance(obj, cls)`.
bool is_instance(nb::handle obj, nb::handle cls);

/// `key in container`.
bool contains(nb::handle container, nb::handle key);

/// `obj[key]`.
nb::object get_item(nb::handle obj, nb::handle key);

/// `for item in iterable: fn(item)`.
template <typename Fn> void for_each(nb::handle iterable, Fn &&fn) {
    nb::object it = rt::check(PyObject_GetIter(iterable.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) fn(nb::steal(raw));
    if (PyErr_Occurred()) rt::throw_error();
}

/// `list(iterable)`, as owned objects.
inline std::vector<nb::object> items_of(nb::handle iterable) {
    std::vector<nb::object> out;
    for_each(iterable, [&](nb::object item) { out.push_back(std::move(item)); });
    return out;
}

/// `super(cls, self).__init__(*args, **kwargs)`.
void super_init(nb::handle cls, nb::handle self, std::initializer_list<nb::handle> args,
                std::initializer_list<std::pair<PyObject *, nb::handle>> kwargs = {});

// ------------------------------------------------------------------------------------------------
// Extraction

/// [self] when check(self) holds, else [].
nb::object self_match(nb::handle self, nb::handle check);

/// `out.extend(items)` (`out` is a list), with the child's result as it comes.
void extend(nb::handle out, nb::handle items);

/// `out.extend(node.extract(check))`.
void extend_extract(nb::handle out, nb::handle node, nb::handle check);

/// The pre-order of `extract` for a node with the given child attributes: [self] when
/// check(self) holds, then each child's own `extract(check)`, in the order given (each attribute
/// is read just before its child is asked).
nb::object extract_children(nb::handle self, nb::handle check,
                            std::initializer_list<PyObject *> children);

// ------------------------------------------------------------------------------------------------
// Text forms

/// format(obj, ""), the text a parent embeds for a child (as an f-string does).
nb::object text_of(nb::handle obj);

/// `sep.join(str(item) for item in iterable)`, each item's text taken as it is reached.
nb::object join_str(nb::handle sep, nb::handle iterable);

} // namespace calyxa_nodes
