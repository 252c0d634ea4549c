// Lowering: read a tree into plan nodes and decide whether the evaluator owns it (see plan.hpp).
// Returns null for a node the evaluator does not own.
#include <calyxa_nodes/plan.hpp>
#include <calyxa_rt/hits.hpp>
#include <calyxa_rt/names.hpp>

namespace names = calyxa_rt::names;

namespace calyxa_nodes::eval {

// ------------------------------------------------------------------------------------------------
// Lowering: read the tree, decide eligibility. Returns null for a node the evaluator does not own.

/// Refuse the tree at the node being lowered, noting the path down to it.
[[noreturn]] void refuse(Context &cx) {
    cx.refused_path = cx.lowering;
    throw Refused{};
}

/// A node on the lowering path while it is read.
struct Lowering {
    Context &cx;
    Lowering(Context &c, nb::handle node) : cx(c) { cx.lowering.push_back(node.ptr()); }
    ~Lowering() { cx.lowering.pop_back(); }
};

/// Is `name` one of the instance's own attributes (shadowing the class's method)? Asked as the
/// interpreter's method lookup asks it, which reads attributes still kept inline without making
/// an instance `__dict__` of them (looking must change nothing: a dict per node costs memory).
/// Only for owned classes: their attribute lookup is the generic one and `name` is one of our
/// functions on the class, a method descriptor.
bool shadowed(nb::handle node, PyObject *name) {
    PyObject *found = nullptr;
    int is_method = rt::compat::object_get_method(node.ptr(), name, &found);
    if (!found) rt::throw_error();
    Py_DECREF(found);
    return !is_method;
}

bool shadowed(nb::handle node, std::initializer_list<PyObject *> names) {
    for (PyObject *n : names)
        if (shadowed(node, n)) return true;
    return false;
}

/// The slot of an element name. Names other than exact str are left to the protocol: a str
/// subclass equal to a slot's name shares its entry in `indices` without being seen as the same.
int slot_of(Context &cx, nb::handle name) {
    if (!PyUnicode_CheckExact(name.ptr())) refuse(cx);
    if (PyObject *known = dict_get(cx.slot_index.ptr(), name.ptr())) return (int)PyLong_AsLong(known);
    nb::object index = rt::check(PyLong_FromSize_t(cx.slots.size()));
    rt::check_int(PyDict_SetItem(cx.slot_index.ptr(), name.ptr(), index.ptr()));
    cx.slots.push_back(Slot{nb::borrow(name)});
    return (int)cx.slots.size() - 1;
}

PNode *make(Context &cx, K kind, nb::handle node) {
    cx.arena.emplace_back();
    PNode *p = &cx.arena.back();
    p->kind = kind;
    p->node = nb::borrow(node);
    p->scratch = cx.lowering_scratch;
#ifdef CALYXA_COUNT_HITS
    // One counter per kind, in the order of K (from the first node kind's counter on).
    static_assert((int)K::CondOp - (int)K::Number == (int)rt::hits::Path::EvalConditionOperator -
                                                         (int)rt::hits::Path::EvalNumber);
    rt::hits::bump(rt::hits::Path((int)rt::hits::Path::EvalNumber + (int)kind));
#endif
    return p;
}

std::vector<PNode *> lower_list(Context &cx, nb::handle list, bool conditions) {
    // Only real lists: iterating anything else could run code.
    if (!PyList_CheckExact(list.ptr())) refuse(cx);
    std::vector<PNode *> out;
    for (auto &item : items_of(list)) out.push_back(conditions ? lower_cond(cx, item) : lower_expr(cx, item));
    return out;
}

VarKind var_kind_of(Context &cx, nb::handle kind) {
    if (kind.is(cx.f->binary)) return VarKind::Binary;
    if (kind.is(cx.f->integer)) return VarKind::Integer;
    if (kind.is(cx.f->continuous)) return VarKind::Continuous;
    refuse(cx);
}

/// The decision variable of a leaf: its name, kind and, where they are read, its bounds.
void lower_variable(Context &cx, PNode *p, nb::handle variable) {
    p->var_node = nb::borrow(variable);
    p->name = rt::getattr(variable, CX_NAME("name"));
    p->var_kind = var_kind_of(cx, rt::getattr(variable, CX_NAME("kind")));
    if (p->var_kind != VarKind::Binary) {
        p->a = lower_expr(cx, rt::getattr(variable, CX_NAME("lower")));
        p->b = lower_expr(cx, rt::getattr(variable, CX_NAME("upper")));
    }
    if (p->var_kind != VarKind::Binary) {
        rules::variable::Registration how = rules::variable::registration(p->var_kind);
        // The names interned once per kind (constants, kept for the life of the process).
        static PyObject *names[2][2] = {};
        PyObject **known = names[p->var_kind == VarKind::Integer ? 0 : 1];
        if (!known[0]) {
            known[1] = rt::intern(how.add_method);
            known[0] = rt::intern(how.bounds_field);
        }
        p->bounds_field = nb::borrow(known[0]);
        p->add_method = nb::borrow(known[1]);
        p->bound = how.bound;
    }
}

/// `power` builds its intermediate record through the name in its own module: still the record?
/// (Asked once per call, when a power is met.)
bool power_record_unpatched(Context &cx) {
    if (cx.power_record < 0) {
        PyObject *modules = PyImport_GetModuleDict();
        PyObject *orvast = dict_get(modules, CX_NAME(names::kOrvastModule));
        if (!orvast) {
            cx.power_record = 0;
        } else {
            nb::object cls = rt::getattr(orvast, CX_NAME(names::kSubstitutedExpression));
            cx.power_record = cls.ptr() == core::py::record_type().ptr();
        }
    }
    if (cx.power_record != 1) return false;
    CX_HIT(LowerPowerRecord);
    return true;
}

/// Is `t` one of the owned expression classes?
bool owned_expr_type(const Facts &f, PyTypeObject *t) {
    return t && (t == f.t_number || t == f.t_difference || t == f.t_element || t == f.t_decvar ||
                 t == f.t_placeholder || t == f.t_subscript || t == f.t_array_length || t == f.t_multi ||
                 t == f.t_dyrex || t == f.t_monark || t == f.t_foldex);
}

PNode *lower_expr(Context &cx, nb::handle node) {
    rt::RecursionGuard guard(" while substituting");
    Lowering on_path(cx, node);
    const Facts &f = *cx.f;
    PyTypeObject *t = Py_TYPE(node.ptr());
    if (!owned_expr_type(f, t) || shadowed(node, {CX_NAME("substitute"), CX_NAME("_substitute")})) refuse(cx);
    if (t == f.t_number) {
        PNode *p = make(cx, K::Number, node);
        p->value = rt::getattr(node, CX_NAME("value"));
        return p;
    }
    if (t == f.t_difference) {
        PNode *p = make(cx, K::Difference, node);
        p->a = lower_expr(cx, rt::getattr(node, CX_NAME("left")));
        p->b = lower_expr(cx, rt::getattr(node, CX_NAME("right")));
        return p;
    }
    if (t == f.t_element) {
        PNode *p = make(cx, K::Element, node);
        p->name = rt::getattr(node, CX_NAME("name"));
        p->slot = slot_of(cx, p->name);
        return p;
    }
    if (t == f.t_decvar) {
        PNode *p = make(cx, K::DecVar, node);
        lower_variable(cx, p, node);
        return p;
    }
    if (t == f.t_placeholder) {
        PNode *p = make(cx, K::WholePlaceholder, node);
        p->name = rt::getattr(node, CX_NAME("name"));
        return p;
    }
    if (t == f.t_subscript) {
        PNode *p = make(cx, K::Subscript, node);
        nb::object variable = rt::getattr(node, CX_NAME("variable"));
        p->kids = lower_list(cx, rt::getattr(node, CX_NAME("subscripts")), false);
        if (is_type(variable, f.t_decvar_any)) {
            p->of_variable = true;
            lower_variable(cx, p, variable);
        } else if (is_type(variable, f.t_placeholder_any)) {
            p->name = rt::getattr(variable, CX_NAME("name"));
        } else {
            refuse(cx);
        }
        return p;
    }
    if (t == f.t_array_length) {
        PNode *p = make(cx, K::ArrayLength, node);
        nb::object array = rt::getattr(node, CX_NAME("array"));
        p->axis = rt::getattr(node, CX_NAME("axis"));
        if (!PyLong_CheckExact(p->axis.ptr())) refuse(cx);
        if (is_type(array, f.t_placeholder_any)) {
            p->name = rt::getattr(array, CX_NAME("name"));
        } else if (is_type(array, f.t_subscript)) {
            p->of_variable = true; // the part of a subscripted node
            p->kids = lower_list(cx, rt::getattr(array, CX_NAME("subscripts")), false);
            p->name = rt::getattr(rt::getattr(array, CX_NAME("variable")), CX_NAME("name"));
        } else {
            refuse(cx);
        }
        int overflow = 0;
        p->axis_value = (Py_ssize_t)rt::compat::long_as_long_long(p->axis.ptr(), &overflow);
        if (overflow) refuse(cx);
        return p;
    }
    if (t == f.t_multi) {
        if (shadowed(node, CX_NAME("operation"))) refuse(cx);
        PNode *p = make(cx, K::Multi, node);
        p->kids = lower_list(cx, rt::getattr(node, CX_NAME("operands")), false);
        nb::object kind = rt::getattr(node, CX_NAME("kind"));
        if (kind.is(f.m_add)) p->op = (int)Multi::Add;
        else if (kind.is(f.m_mul)) p->op = (int)Multi::Mul;
        else if (kind.is(f.m_max)) p->op = (int)Multi::Max;
        else if (kind.is(f.m_min)) p->op = (int)Multi::Min;
        else refuse(cx);
        return p;
    }
    if (t == f.t_dyrex) {
        if (shadowed(node, CX_NAME("operation"))) refuse(cx);
        nb::object kind = rt::getattr(node, CX_NAME("kind"));
        K k = K::Pow;
        if (kind.is(f.b_pow)) k = K::Pow;
        else if (kind.is(f.b_mod)) k = K::Mod;
        else refuse(cx);
        if (k == K::Pow && !power_record_unpatched(cx)) refuse(cx);
        PNode *p = make(cx, k, node);
        p->a = lower_expr(cx, rt::getattr(node, CX_NAME("left")));
        p->b = lower_expr(cx, rt::getattr(node, CX_NAME("right")));
        return p;
    }
    if (t == f.t_monark) {
        if (shadowed(node, CX_NAME("operation"))) refuse(cx);
        PNode *p = make(cx, K::Monark, node);
        p->operand = lower_expr(cx, rt::getattr(node, CX_NAME("operand")));
        // Read after the operand, as the protocol reads it (after the operand's substitution).
        nb::object kind = rt::getattr(node, CX_NAME("kind"));
        p->op = -1;
        for (int i = 0; i < calyxa_nodes::rules::monark::kKindCount; ++i)
            if (kind.is(f.unary[i])) p->op = i;
        if (p->op < 0) refuse(cx);
        return p;
    }
    // t == f.t_foldex
    PNode *p = make(cx, K::Foldex, node);
    nb::object index = rt::getattr(node, CX_NAME("index"));
    if (!f.element_values_ok || !is_type(index, f.t_element) || shadowed(index, CX_NAME("get_index_values")))
        refuse(cx);
    p->a = lower_expr(cx, rt::getattr(index, CX_NAME("start")));
    p->b = lower_expr(cx, rt::getattr(index, CX_NAME("end")));
    p->name = rt::getattr(index, CX_NAME("name"));
    p->slot = slot_of(cx, p->name);
    p->cond = lower_cond(cx, rt::getattr(node, CX_NAME("condition")));
    p->operand = lower_expr(cx, rt::getattr(node, CX_NAME("operand")));
    nb::object kind = rt::getattr(node, CX_NAME("kind"));
    if (kind.is(f.r_sum)) p->op = 0;
    else if (kind.is(f.r_prod)) p->op = 1;
    else refuse(cx);
    return p;
}

PNode *lower_cond(Context &cx, nb::handle node) {
    rt::RecursionGuard guard(" while substituting");
    Lowering on_path(cx, node);
    const Facts &f = *cx.f;
    PyTypeObject *t = Py_TYPE(node.ptr());
    bool owned = t && (t == f.t_true || t == f.t_cc || t == f.t_occ || t == f.t_condop);
    if (!owned || shadowed(node, {CX_NAME("substitute"), CX_NAME("_substitute")})) refuse(cx);
    if (t == f.t_true) return make(cx, K::True, node);
    if (t == f.t_cc || t == f.t_occ) {
        PNode *p = make(cx, K::Compare, node);
        p->a = lower_expr(cx, rt::getattr(node, CX_NAME("left")));
        p->b = lower_expr(cx, rt::getattr(node, CX_NAME("right")));
        nb::object kind = rt::getattr(node, CX_NAME("kind"));
        if (t == f.t_cc && kind.is(f.c_eq)) p->op = Py_EQ;
        else if (t == f.t_cc && kind.is(f.c_le)) p->op = Py_LE;
        else if (t == f.t_occ && kind.is(f.o_ne)) p->op = Py_NE;
        else if (t == f.t_occ && kind.is(f.o_lt)) p->op = Py_LT;
        else refuse(cx);
        return p;
    }
    // t == f.t_condop
    PNode *p = make(cx, K::CondOp, node);
    nb::object kind = rt::getattr(node, CX_NAME("kind"));
    if (kind.is(f.l_and)) p->op = (int)Logic::And;
    else if (kind.is(f.l_or)) p->op = (int)Logic::Or;
    else if (kind.is(f.l_xor)) p->op = (int)Logic::Xor;
    else refuse(cx);
    p->kids = lower_list(cx, rt::getattr(node, CX_NAME("terms")), true);
    return p;
}

} // namespace calyxa_nodes::eval
