// What the evaluator may own, read from the modules and classes as they stand (see plan.hpp),
// and the set-up of one call.
#include <calyxa_nodes/plan.hpp>
#include <calyxa_rt/names.hpp>

namespace names = calyxa_rt::names;

namespace calyxa_nodes::eval {

namespace {

PyObject *class_snapshot(const Facts &f, PyObject *cls) { return dict_get(f.registry.classes.ptr(), cls); }


/// The class `name` of module `m` when it is still bound as at load and `substitute` and
/// `_substitute` (plus `more`) are the original functions; else null. Its attributes must be
/// found the generic way (no `__getattr__` / `__getattribute__`): instances are looked at with
/// the generic lookup (see `shadowed`).
PyTypeObject *owned_class(const Facts &f, const Module &m, PyObject *name, PyObject *base_substitute,
                          std::initializer_list<PyObject *> more = {}) {
    if (!m.ok) return nullptr;
    PyObject *cls = m.orig(name);
    if (!cls || !PyType_Check(cls) || !m.pinned(name)) return nullptr;
    if (((PyTypeObject *)cls)->tp_getattro != PyObject_GenericGetAttr) return nullptr;
    if (!base_substitute ||
        rt::compat::type_lookup((PyTypeObject *)cls, CX_NAME("substitute")) != base_substitute)
        return nullptr;
    if (!methods_original(f, cls, {CX_NAME("_substitute")})) return nullptr;
    if (more.size() && !methods_original(f, cls, more)) return nullptr;
    return (PyTypeObject *)cls;
}

/// A member of an enumeration, owned (a class can make its attributes afresh on every read).
nb::object member(PyObject *enum_cls, PyObject *name) { return rt::check(PyObject_GetAttr(enum_cls, name)); }

/// The classes the facts depend on: given before anything is read, so that their tags are known.
void note_type(Facts &f, PyObject *t) {
    if (!t || !PyType_Check(t)) return;
    for (auto &[known, tag] : f.types)
        if (known.ptr() == t) return;
    f.types.emplace_back(nb::borrow(t), 0u);
}

void note_dict(Facts &f, const nb::object &d) {
    if (d) f.dicts.emplace_back(d, 0u);
}

/// Give every noted class a version tag and record it, and every noted dict's version.
void record_tags(Facts &f) {
    for (auto &[t, tag] : f.types) {
        tag = rt::compat::type_version_tag(reinterpret_cast<PyTypeObject *>(t.ptr()));
    }
    for (auto &[d, v] : f.dicts) v = dict_version(d.ptr());
}

std::shared_ptr<Facts> build_facts() {
    auto fp = std::make_shared<Facts>();
    Facts &f = *fp;
    if (!rt::read_loaded(f.registry)) return fp;
    const Registry &r = f.registry;
    f.expr = rt::loaded_module(r, names::kExpressionModule);
    f.var = rt::loaded_module(r, names::kVariableModule);
    f.cond = rt::loaded_module(r, names::kConditionsModule);
    f.plur = rt::loaded_module(r, names::kPlurixModule);
    f.fold = rt::loaded_module(r, names::kFoldexModule);
    f.dyr = rt::loaded_module(r, names::kDyrexModule);
    f.mon = rt::loaded_module(r, names::kMonarkModule);
    if (!f.expr.ok) return fp;

    // Everything read below, noted first (reading the kind members may run code of the
    // enumeration's own: a change it makes shows as a changed tag, and the facts are not kept).
    for (const nb::object *d : {&r.holder, &r.modules, &r.classes}) note_dict(f, *d);
    for (Module *m : {&f.expr, &f.var, &f.cond, &f.plur, &f.fold, &f.dyr, &f.mon})
        if (m->ok) note_dict(f, m->dict);
    PyObject *record = core::py::record_type().ptr();
    PyObject *indrel = core::registry::indrel_type().ptr();
    PyObject *data_type = (PyObject *)core::instance_data_type();
    for (PyObject *t : {record, indrel, data_type}) note_type(f, t);
    for (Module *m : {&f.expr, &f.var, &f.cond, &f.plur, &f.fold, &f.dyr, &f.mon}) {
        if (!m->ok) continue;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(m->snap.ptr(), &pos, &k, &v)) {
            if (!PyType_Check(v)) continue;
            note_type(f, v);
            note_type(f, (PyObject *)Py_TYPE(v)); // the metaclass (EnumType for the kinds)
        }
    }
    record_tags(f);

    // The record type and what the protocol would call on records.
    if (!methods_original(f, record, {CX_NAME("add"), CX_NAME("mul"), CX_NAME("power"), CX_NAME("__init__")}))
        return fp;
    for (Module *m : {&f.expr, &f.var, &f.plur, &f.fold, &f.dyr, &f.mon})
        if (m->ok && (!m->pinned(CX_NAME(names::kSubstitutedExpression)) ||
                      m->orig(CX_NAME(names::kSubstitutedExpression)) != record))
            m->ok = false;
    if (!f.expr.ok) return fp;
    for (Module *m : {&f.var, &f.plur, &f.cond, &f.dyr, &f.mon})
        if (m->ok && !m->pinned(CX_NAME(names::kSubstituteError))) m->ok = false;

    f.data_type_ok = data_type && methods_original(f, data_type, {CX_NAME("indices"), CX_NAME("fixed_variables")});
    f.indrel_ok = methods_original(f, indrel,
                                   {CX_NAME("add_variable"), CX_NAME("add_int_variable"), CX_NAME("add_cont_variable"),
                                    CX_NAME("var_map"), CX_NAME("integer_bound"), CX_NAME("continuous_bound")});

    PyObject *expr_base = f.expr.orig(CX_NAME(names::kSubstitutableExpr));
    PyObject *cond_base = f.expr.orig(CX_NAME(names::kSubstitutableCondition));
    PyObject *expr_sub = nullptr, *cond_sub = nullptr;
    PyObject *expr_snap = expr_base ? class_snapshot(f, expr_base) : nullptr;
    if (expr_snap) expr_sub = dict_get(expr_snap, CX_NAME("substitute"));
    if (PyObject *s = cond_base ? class_snapshot(f, cond_base) : nullptr) cond_sub = dict_get(s, CX_NAME("substitute"));

    f.t_number = owned_class(f, f.expr, CX_NAME(names::kNumber), expr_sub);
    f.t_difference = owned_class(f, f.expr, CX_NAME(names::kDifference), expr_sub);
    f.t_true = owned_class(f, f.expr, CX_NAME(names::kTrueCondition), cond_sub);

    if (f.var.ok) {
        bool names_ok = f.var.pinned(CX_NAME(names::decision_var_kind::kName)) &&
                        f.var.pinned(CX_NAME(names::kDecisionVariable)) && f.var.pinned(CX_NAME(names::kPlaceholder)) &&
                        f.var.pinned(CX_NAME(names::kNumpyBinding));
        if (names_ok) {
            f.t_element = owned_class(f, f.var, CX_NAME(names::kElement), expr_sub);
            f.element_values_ok = f.t_element && methods_original(f, (PyObject *)f.t_element, {CX_NAME("get_index_values")});
            f.t_decvar = owned_class(f, f.var, CX_NAME(names::kDecisionVariable), expr_sub);
            f.t_placeholder = owned_class(f, f.var, CX_NAME(names::kPlaceholder), expr_sub);
            f.t_subscript = owned_class(f, f.var, CX_NAME(names::kSubscript), expr_sub);
            f.t_array_length = owned_class(f, f.var, CX_NAME(names::kArrayLength), expr_sub);
            f.t_decvar_any = (PyTypeObject *)f.var.orig(CX_NAME(names::kDecisionVariable));
            f.t_placeholder_any = (PyTypeObject *)f.var.orig(CX_NAME(names::kPlaceholder));
            PyObject *kinds = f.var.orig(CX_NAME(names::decision_var_kind::kName));
            f.binary = member(kinds, CX_NAME(names::decision_var_kind::kBinary));
            f.integer = member(kinds, CX_NAME(names::decision_var_kind::kInteger));
            f.continuous = member(kinds, CX_NAME(names::decision_var_kind::kContinuous));
        }
    }
    if (f.plur.ok && f.plur.pinned(CX_NAME(names::multiple_ope_kind::kName))) {
        f.t_multi = owned_class(f, f.plur, CX_NAME(names::kMultipleOperator), expr_sub, {CX_NAME("operation")});
        PyObject *kinds = f.plur.orig(CX_NAME(names::multiple_ope_kind::kName));
        f.m_add = member(kinds, CX_NAME(names::multiple_ope_kind::kAdd));
        f.m_mul = member(kinds, CX_NAME(names::multiple_ope_kind::kMul));
        f.m_max = member(kinds, CX_NAME(names::multiple_ope_kind::kMax));
        f.m_min = member(kinds, CX_NAME(names::multiple_ope_kind::kMin));
    }
    if (f.fold.ok && f.fold.pinned(CX_NAME(names::reduction_ope_kind::kName))) {
        f.t_foldex = owned_class(f, f.fold, CX_NAME(names::kFoldex), expr_sub);
        PyObject *kinds = f.fold.orig(CX_NAME(names::reduction_ope_kind::kName));
        f.r_sum = member(kinds, CX_NAME(names::reduction_ope_kind::kSum));
        f.r_prod = member(kinds, CX_NAME(names::reduction_ope_kind::kProd));
    }
    if (f.dyr.ok && f.dyr.pinned(CX_NAME(names::binary_ope_kind::kName))) {
        f.t_dyrex = owned_class(f, f.dyr, CX_NAME(names::kDyrex), expr_sub, {CX_NAME("operation")});
        PyObject *kinds = f.dyr.orig(CX_NAME(names::binary_ope_kind::kName));
        f.b_pow = member(kinds, CX_NAME(names::binary_ope_kind::kPow));
        f.b_mod = member(kinds, CX_NAME(names::binary_ope_kind::kMod));
    }
    if (f.mon.ok && f.mon.pinned(CX_NAME(names::unary_ope_kind::kName))) {
        f.t_monark = owned_class(f, f.mon, CX_NAME(names::kMonark), expr_sub, {CX_NAME("operation")});
        PyObject *kinds = f.mon.orig(CX_NAME(names::unary_ope_kind::kName));
        for (int i = 0; i < calyxa_nodes::rules::monark::kKindCount; ++i)
            f.unary[i] = member(kinds, rt::intern(calyxa_nodes::rules::monark::kKindNames[i]));
    }
    if (f.cond.ok && f.cond.pinned(CX_NAME(names::constraint_kind::kName)) &&
        f.cond.pinned(CX_NAME(names::other_constraint_kind::kName)) &&
        f.cond.pinned(CX_NAME(names::condition_operator_kind::kName))) {
        f.t_cc = owned_class(f, f.cond, CX_NAME(names::kConstraintCondition), cond_sub);
        f.t_occ = owned_class(f, f.cond, CX_NAME(names::kOtherConstraintCondition), cond_sub);
        f.t_condop = owned_class(f, f.cond, CX_NAME(names::kConditionOperator), cond_sub);
        PyObject *k1 = f.cond.orig(CX_NAME(names::constraint_kind::kName));
        PyObject *k2 = f.cond.orig(CX_NAME(names::other_constraint_kind::kName));
        PyObject *k3 = f.cond.orig(CX_NAME(names::condition_operator_kind::kName));
        f.c_eq = member(k1, CX_NAME(names::constraint_kind::kEqual));
        f.c_le = member(k1, CX_NAME(names::constraint_kind::kLessThanEqual));
        f.o_ne = member(k2, CX_NAME(names::other_constraint_kind::kNotEqual));
        f.o_lt = member(k2, CX_NAME(names::other_constraint_kind::kLessThan));
        f.l_and = member(k3, CX_NAME(names::condition_operator_kind::kAnd));
        f.l_or = member(k3, CX_NAME(names::condition_operator_kind::kOr));
        f.l_xor = member(k3, CX_NAME(names::condition_operator_kind::kXor));
    }
    f.expr_sub_method = expr_snap ? dict_get(expr_snap, CX_NAME("__sub__")) : nullptr;
    f.difference_ok = f.expr_sub_method && f.expr.pinned(CX_NAME(names::kSubstitutableExpr)) &&
                      f.expr.pinned(CX_NAME(names::kDifference)) && f.t_difference &&
                      methods_original(f, (PyObject *)f.t_difference, {CX_NAME("__init__")});
    f.usable = true;

    // Kept only when nothing changed while it was read and every class has a tag.
    f.cacheable = f.current();
    for (const auto &[t, tag] : f.types)
        if (!tag) f.cacheable = false;
    return fp;
}

} // namespace

/// Are `names` of class `cls` still the functions in its dict at load (looked up through the
/// MRO, as an instance would find them)?
bool methods_original(const Facts &f, PyObject *cls, std::initializer_list<PyObject *> names) {
    PyObject *snap = class_snapshot(f, cls);
    if (!snap) return false;
    for (PyObject *n : names) {
        PyObject *o = dict_get(snap, n);
        if (!o || rt::compat::type_lookup((PyTypeObject *)cls, n) != o) return false;
    }
    return true;
}

/// The facts for this call: the kept ones while they are current, else read anew.
std::shared_ptr<const Facts> current_facts() {
    std::shared_ptr<const Facts> &kept = eval_state().facts;
    if (kept && kept->current()) return kept;
    std::shared_ptr<const Facts> fresh = build_facts();
    if (fresh->cacheable) kept = fresh;
    else kept.reset();
    return fresh;
}

/// Set up the context for one call; false when the root cannot be evaluated natively at all.
bool prepare(Context &cx, nb::handle var_map, nb::handle instance_data) {
    cx.facts = current_facts();
    cx.f = cx.facts.get();
    if (!cx.f->usable) return false;
    // The instance data: a plain InstanceData whose members are the original ones, holding
    // plain dicts (a mapping of another kind runs code of its own on every read and write).
    cx.data = core::native_instance_data(instance_data);
    if (!cx.data || !cx.f->data_type_ok || !PyDict_CheckExact(cx.data->indices) ||
        !PyDict_CheckExact(cx.data->fixed_variables))
        return false;
    cx.instance_data = nb::borrow(instance_data);
    cx.var_map = nb::borrow(var_map);
    // Any registry but the plain one runs code of its own on every registration: the protocol
    // then. (No registry: a forall walk alone, whose throwaway registries are plain ones.)
    cx.registry_native =
        (!var_map || (PyObject *)Py_TYPE(var_map.ptr()) == core::registry::indrel_type().ptr()) && cx.f->indrel_ok;
    if (cx.registry_native && var_map && core::registry::registers_plainly(var_map)) {
        cx.memo_usable = true;
        for (RegistryMemo *m : eval_state().open_memos)
            if (m->registry.is(var_map)) cx.memo = m;
        if (cx.memo) cx.bounds = &cx.memo->bounds;
        if (!cx.memo) {
            cx.own_memo = std::make_unique<RegistryMemo>();
            cx.own_memo->registry = nb::borrow(var_map);
            cx.memo = cx.own_memo.get();
        }
    }
    return cx.registry_native;
}

} // namespace calyxa_nodes::eval
