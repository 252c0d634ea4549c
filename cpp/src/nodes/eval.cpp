// The native evaluator of node trees (see calyxa_nodes/eval.hpp).
//
// A call has two phases. `lower` reads the tree into plan nodes and decides eligibility; it has
// no effects, so a refusal (or any error while reading) leaves the caller free to take the
// protocol. `Eval` then runs the plan with the same order of effects as the protocol: each node
// below mirrors the `_substitute` of its class, step by step, and points out where it differs in
// means only (native numbers, cached registrations, native element slots).
#include <calyxa_core/instance_data.hpp>
#include <calyxa_core/poly_python.hpp>
#include <calyxa_core/registry.hpp>
#include <calyxa_nodes/bounds.hpp>
#include <calyxa_nodes/common.hpp>
#include <calyxa_nodes/eval.hpp>
#include <calyxa_nodes/monark_logic.hpp>

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace calyxa_nodes::eval {
namespace rt = calyxa_rt;
namespace core = calyxa_core;
using core::IndexKey;
using core::py::PyNum;
using core::py::PyPoly;

namespace {

// ------------------------------------------------------------------------------------------------
// What the node modules defined, shared by every module through the interpreter state

PyObject *dict_get(PyObject *d, PyObject *key) {
    PyObject *v = PyDict_GetItemWithError(d, key);
    if (!v && PyErr_Occurred()) rt::throw_error();
    return v;
}

/// The interpreter state dict (it lives as long as the interpreter).
PyObject *state_dict() {
    PyObject *state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state && PyErr_Occurred()) rt::throw_error();
    return state;
}

/// The version of a dict: it changes with every change of the dict, and no two dicts share one.
/// (Deprecated as a public field since 3.12, where it is still maintained.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
uint64_t dict_version(PyObject *d) { return reinterpret_cast<PyDictObject *>(d)->ma_version_tag; }
#pragma GCC diagnostic pop

/// The load-time registry as it stands now: its "modules" (name -> (live namespace, copy at
/// load)) and "classes" (class -> copy of its dict at load) tables, owned by the reader.
struct Registry {
    nb::object state, shared, modules, classes;
};

bool read_registry(Registry &r) {
    PyObject *state = state_dict();
    if (!state) return false;
    PyObject *shared = dict_get(state, CX_NAME("calyxa_transpiler.native_eval"));
    if (!shared || !PyDict_CheckExact(shared)) return false;
    PyObject *modules = dict_get(shared, CX_NAME("modules"));
    PyObject *classes = dict_get(shared, CX_NAME("classes"));
    if (!modules || !classes || !PyDict_CheckExact(modules) || !PyDict_CheckExact(classes)) return false;
    r.state = nb::borrow(state);
    r.shared = nb::borrow(shared);
    r.modules = nb::borrow(modules);
    r.classes = nb::borrow(classes);
    return true;
}

/// A node module: its live namespace and the copy taken when it loaded, both owned (what foreign
/// code does to the registry meanwhile cannot free them under a reader).
struct Module {
    nb::object dict, snap;
    bool ok = false;
    /// The value bound at load (borrowed from the copy).
    PyObject *orig(PyObject *name) const { return snap ? dict_get(snap.ptr(), name) : nullptr; }
    /// Is `name` still bound to what it was bound to at load?
    bool pinned(PyObject *name) const {
        PyObject *o = orig(name);
        return o && dict_get(dict.ptr(), name) == o;
    }
};

Module load_module(const Registry &r, const nb::object &name) {
    Module m;
    PyObject *entry = dict_get(r.modules.ptr(), name.ptr());
    if (!entry || !PyTuple_CheckExact(entry) || PyTuple_GET_SIZE(entry) != 2) return m;
    PyObject *dict = PyTuple_GET_ITEM(entry, 0), *snap = PyTuple_GET_ITEM(entry, 1);
    if (!PyDict_Check(dict) || !PyDict_CheckExact(snap)) return m;
    m.dict = nb::borrow(dict);
    m.snap = nb::borrow(snap);
    m.ok = true;
    return m;
}

nb::object module_name(const char *dotted) { return rt::check(PyUnicode_InternFromString(dotted)); }

// ------------------------------------------------------------------------------------------------
// Counts of native runs, for the tests that hold the native paths to the protocol: they must see
// that the native path ran. One table per interpreter (in its state), whichever module counts.

struct RunCounts {
    uint64_t trees = 0, walks = 0, terms = 0;
};

RunCounts &run_counts() {
    static RunCounts *cached = nullptr;
    if (cached) return *cached;
    PyObject *state = state_dict();
    if (!state) rt::raise(PyExc_SystemError, "native evaluation: no interpreter state");
    const char *name = "calyxa_transpiler.native_eval.runs";
    PyObject *capsule = dict_get(state, CX_NAME("calyxa_transpiler.native_eval.runs"));
    if (!capsule) {
        // Kept for the life of the process: every module's copy of this code caches the pointer.
        nb::object fresh = rt::check(PyCapsule_New(new RunCounts(), name, nullptr));
        rt::check_int(PyDict_SetItemString(state, name, fresh.ptr()));
        capsule = fresh.ptr();
    }
    void *counts = PyCapsule_GetPointer(capsule, name);
    if (!counts) rt::throw_error();
    cached = static_cast<RunCounts *>(counts);
    return *cached;
}

// ------------------------------------------------------------------------------------------------
// Plans

struct LabelMemo;

enum class K {
    Number, Difference, Element, DecVar, WholePlaceholder, Subscript, ArrayLength, Multi, Foldex,
    Pow, Mod, Monark, True, Compare, CondOp
};
enum class VarKind { Binary, Integer, Continuous };
enum class Multi { Add, Mul, Max, Min };
enum class Logic { And, Or, Xor };

struct PNode {
    K kind;
    nb::object node;
    nb::object name;  ///< Element, DecVar, Placeholder (of a Subscript too), Foldex index
    nb::object value; ///< Number
    int slot = -1;    ///< Element, Foldex: the native slot of the name
    int op = 0;       ///< Multi / Compare (Py_EQ...) / CondOp / Foldex (0 sum, 1 prod) / Monark
    bool of_variable = false; ///< Subscript: a decision variable (else a placeholder)
    bool scratch = false;     ///< part of a forall: registers in the level visit's throwaway registry
    VarKind var_kind = VarKind::Binary;
    std::vector<PNode *> kids; ///< operands, subscripts, terms
    PNode *a = nullptr, *b = nullptr; ///< left/right, lower/upper, start/end
    PNode *cond = nullptr, *operand = nullptr;
    nb::object var_node; ///< Subscript / DecVar: the DecisionVariable (its registration cache)
    nb::object bounds_field, add_method;
    core::registry::Bound bound = core::registry::Bound::Integer;
    nb::object axis;
    Py_ssize_t axis_value = 0;
    const core::DataEntry *entry = nullptr; ///< Placeholder entry, found on first use
    uint64_t entry_store = 0;               ///< ... in the store of this number (Context::store_number)
    int fixed = -1; ///< DecVar, Subscript: whether fixed_variables has the name (-1 not asked yet)
    size_t last_terms = 0;     ///< Foldex: terms of its result the last time it ran in this call
    LabelMemo *memo = nullptr; ///< what is known of the registrations of its label (checked in this call)
    bool memo_asked = false;
};

/// An element's current value as the evaluator bound it (valid) or unknown (read `indices`).
struct Slot {
    nb::object name;
    int64_t value = 0;
    bool valid = false;
    bool written = false; ///< written to `indices` in this call: its key has its place there
    bool dirty = false;   ///< `value` not yet written to `indices`
};

// ------------------------------------------------------------------------------------------------
// Eligibility that only changes with a module namespace, a class or the registry

/// What the evaluator may own, read from the modules and classes as they stand: which classes,
/// with which kind members, under which module names. Building it reads several dozen names; it
/// is kept between calls while nothing it was read from changed, which the version tags say
/// exactly: every dict read (the registry's tables, the module namespaces) and every class whose
/// attributes were looked up (node classes, kind enumerations and their metaclass, the record,
/// registry and instance-data types) is listed with its tag, and a change to any of them (a
/// patched name, a replaced method, on the class or on a base class) changes its tag.
struct Facts {
    Registry registry;
    Module expr, var, cond, plur, fold, dyr, mon, walk;
    bool usable = false; ///< the expression module is there with its record type
    // Owned classes that may be lowered (null when not eligible); kept alive by the module copies.
    PyTypeObject *t_number = nullptr, *t_difference = nullptr, *t_true = nullptr, *t_element = nullptr,
                 *t_decvar = nullptr, *t_placeholder = nullptr, *t_subscript = nullptr,
                 *t_array_length = nullptr, *t_multi = nullptr, *t_foldex = nullptr, *t_cc = nullptr,
                 *t_occ = nullptr, *t_condop = nullptr, *t_dyrex = nullptr, *t_monark = nullptr;
    bool element_values_ok = false; ///< Element.get_index_values original
    PyTypeObject *t_decvar_any = nullptr, *t_placeholder_any = nullptr; ///< as Subscript variables
    // Enumeration members, owned: compared by identity with what nodes hold.
    nb::object binary, integer, continuous;
    nb::object m_add, m_mul, m_max, m_min;
    nb::object r_sum, r_prod;
    nb::object c_eq, c_le, o_ne, o_lt;
    nb::object l_and, l_or, l_xor;
    nb::object b_pow, b_mod;
    nb::object unary[calyxa_nodes::monark_logic::kKindCount]; ///< UnaryOpeKind members, declaration order
    bool data_type_ok = false; ///< InstanceData's `indices` / `fixed_variables` the original ones
    bool indrel_ok = false;    ///< Indrel's registration methods and fields the original ones
    // The forall walk (TermSession): sprawlet's names as loaded, the registry class's initialiser,
    // the base class's subtraction and Difference's initialiser.
    bool walk_ok = false;
    bool difference_ok = false;
    PyObject *expr_sub_method = nullptr; ///< SubstitutableExpr.__sub__ as defined (borrowed from a copy)

    // What the facts were read from, with the version tags they had.
    std::vector<std::pair<nb::object, uint64_t>> dicts;
    std::vector<std::pair<nb::object, unsigned>> types;
    bool cacheable = false;

    bool current() const {
        for (const auto &[d, v] : dicts)
            if (dict_version(d.ptr()) != v) return false;
        for (const auto &[t, tag] : types)
            if (reinterpret_cast<PyTypeObject *>(t.ptr())->tp_version_tag != tag) return false;
        return true;
    }
};

PyObject *class_snapshot(const Facts &f, PyObject *cls) { return dict_get(f.registry.classes.ptr(), cls); }

/// Are `names` of class `cls` still the functions in its dict at load (looked up through the
/// MRO, as an instance would find them)?
bool methods_original(const Facts &f, PyObject *cls, std::initializer_list<PyObject *> names) {
    PyObject *snap = class_snapshot(f, cls);
    if (!snap) return false;
    for (PyObject *n : names) {
        PyObject *o = dict_get(snap, n);
        if (!o || _PyType_Lookup((PyTypeObject *)cls, n) != o) return false;
    }
    return true;
}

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
    if (!base_substitute || _PyType_Lookup((PyTypeObject *)cls, CX_NAME("substitute")) != base_substitute)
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
        auto *type = reinterpret_cast<PyTypeObject *>(t.ptr());
        // A lookup through the method cache assigns a tag (none when the interpreter ran out).
        (void)_PyType_Lookup(type, CX_NAME("__init__"));
        tag = type->tp_version_tag;
    }
    for (auto &[d, v] : f.dicts) v = dict_version(d.ptr());
}

std::shared_ptr<Facts> build_facts() {
    auto fp = std::make_shared<Facts>();
    Facts &f = *fp;
    if (!read_registry(f.registry)) return fp;
    const Registry &r = f.registry;
    f.expr = load_module(r, module_name("calyxa_transpiler.core.substitute.substitutable_expr.expression"));
    f.var = load_module(r, module_name("calyxa_transpiler.core.substitute.substitutable_expr.variable"));
    f.cond = load_module(r, module_name("calyxa_transpiler.core.substitute.substitutable_expr.conditions"));
    f.plur = load_module(r, module_name("calyxa_transpiler.core.substitute.substitutable_expr.plurix"));
    f.fold = load_module(r, module_name("calyxa_transpiler.core.substitute.substitutable_expr.foldex"));
    f.dyr = load_module(r, module_name("calyxa_transpiler.core.substitute.substitutable_expr.dyrex"));
    f.mon = load_module(r, module_name("calyxa_transpiler.core.substitute.substitutable_expr.monark"));
    f.walk = load_module(r, module_name("calyxa_transpiler.core.compile.sprawlet"));
    if (!f.expr.ok) return fp;

    // Everything read below, noted first (reading the kind members may run code of the
    // enumeration's own: a change it makes shows as a changed tag, and the facts are not kept).
    for (const nb::object *d : {&r.state, &r.shared, &r.modules, &r.classes}) note_dict(f, *d);
    for (Module *m : {&f.expr, &f.var, &f.cond, &f.plur, &f.fold, &f.dyr, &f.mon, &f.walk})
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
        if (m->ok && (!m->pinned(CX_NAME("SubstitutedExpression")) || m->orig(CX_NAME("SubstitutedExpression")) != record))
            m->ok = false;
    if (!f.expr.ok) return fp;
    for (Module *m : {&f.var, &f.plur, &f.cond, &f.dyr, &f.mon})
        if (m->ok && !m->pinned(CX_NAME("SubstituteError"))) m->ok = false;

    f.data_type_ok = data_type && methods_original(f, data_type, {CX_NAME("indices"), CX_NAME("fixed_variables")});
    f.indrel_ok = methods_original(f, indrel,
                                   {CX_NAME("add_variable"), CX_NAME("add_int_variable"), CX_NAME("add_cont_variable"),
                                    CX_NAME("var_map"), CX_NAME("integer_bound"), CX_NAME("continuous_bound")});

    PyObject *expr_base = f.expr.orig(CX_NAME("SubstitutableExpr"));
    PyObject *cond_base = f.expr.orig(CX_NAME("SubstitutableCondition"));
    PyObject *expr_sub = nullptr, *cond_sub = nullptr;
    PyObject *expr_snap = expr_base ? class_snapshot(f, expr_base) : nullptr;
    if (expr_snap) expr_sub = dict_get(expr_snap, CX_NAME("substitute"));
    if (PyObject *s = cond_base ? class_snapshot(f, cond_base) : nullptr) cond_sub = dict_get(s, CX_NAME("substitute"));

    f.t_number = owned_class(f, f.expr, CX_NAME("Number"), expr_sub);
    f.t_difference = owned_class(f, f.expr, CX_NAME("Difference"), expr_sub);
    f.t_true = owned_class(f, f.expr, CX_NAME("TrueCondition"), cond_sub);

    if (f.var.ok) {
        bool names_ok = f.var.pinned(CX_NAME("DecisionVarKind")) && f.var.pinned(CX_NAME("DecisionVariable")) &&
                        f.var.pinned(CX_NAME("Placeholder")) && f.var.pinned(CX_NAME("np"));
        if (names_ok) {
            f.t_element = owned_class(f, f.var, CX_NAME("Element"), expr_sub);
            f.element_values_ok = f.t_element && methods_original(f, (PyObject *)f.t_element, {CX_NAME("get_index_values")});
            f.t_decvar = owned_class(f, f.var, CX_NAME("DecisionVariable"), expr_sub);
            f.t_placeholder = owned_class(f, f.var, CX_NAME("Placeholder"), expr_sub);
            f.t_subscript = owned_class(f, f.var, CX_NAME("Subscript"), expr_sub);
            f.t_array_length = owned_class(f, f.var, CX_NAME("ArrayLength"), expr_sub);
            f.t_decvar_any = (PyTypeObject *)f.var.orig(CX_NAME("DecisionVariable"));
            f.t_placeholder_any = (PyTypeObject *)f.var.orig(CX_NAME("Placeholder"));
            PyObject *kinds = f.var.orig(CX_NAME("DecisionVarKind"));
            f.binary = member(kinds, CX_NAME("BINARY"));
            f.integer = member(kinds, CX_NAME("INTEGER"));
            f.continuous = member(kinds, CX_NAME("CONTINUOUS"));
        }
    }
    if (f.plur.ok && f.plur.pinned(CX_NAME("MultipleOpeKind"))) {
        f.t_multi = owned_class(f, f.plur, CX_NAME("MultipleOperator"), expr_sub, {CX_NAME("operation")});
        PyObject *kinds = f.plur.orig(CX_NAME("MultipleOpeKind"));
        f.m_add = member(kinds, CX_NAME("ADD"));
        f.m_mul = member(kinds, CX_NAME("MUL"));
        f.m_max = member(kinds, CX_NAME("MAX"));
        f.m_min = member(kinds, CX_NAME("MIN"));
    }
    if (f.fold.ok && f.fold.pinned(CX_NAME("ReductionOpeKind"))) {
        f.t_foldex = owned_class(f, f.fold, CX_NAME("Foldex"), expr_sub);
        PyObject *kinds = f.fold.orig(CX_NAME("ReductionOpeKind"));
        f.r_sum = member(kinds, CX_NAME("SUM"));
        f.r_prod = member(kinds, CX_NAME("PROD"));
    }
    if (f.dyr.ok && f.dyr.pinned(CX_NAME("BinaryOpeKind"))) {
        f.t_dyrex = owned_class(f, f.dyr, CX_NAME("Dyrex"), expr_sub, {CX_NAME("operation")});
        PyObject *kinds = f.dyr.orig(CX_NAME("BinaryOpeKind"));
        f.b_pow = member(kinds, CX_NAME("POW"));
        f.b_mod = member(kinds, CX_NAME("MOD"));
    }
    if (f.mon.ok && f.mon.pinned(CX_NAME("UnaryOpeKind"))) {
        f.t_monark = owned_class(f, f.mon, CX_NAME("Monark"), expr_sub, {CX_NAME("operation")});
        PyObject *kinds = f.mon.orig(CX_NAME("UnaryOpeKind"));
        for (int i = 0; i < calyxa_nodes::monark_logic::kKindCount; ++i)
            f.unary[i] = member(kinds, rt::intern(calyxa_nodes::monark_logic::kKindNames[i]));
    }
    if (f.cond.ok && f.cond.pinned(CX_NAME("ConstraintKind")) && f.cond.pinned(CX_NAME("OtherConstraintKind")) &&
        f.cond.pinned(CX_NAME("ConditionOperatorKind"))) {
        f.t_cc = owned_class(f, f.cond, CX_NAME("ConstraintCondition"), cond_sub);
        f.t_occ = owned_class(f, f.cond, CX_NAME("OtherConstraintCondition"), cond_sub);
        f.t_condop = owned_class(f, f.cond, CX_NAME("ConditionOperator"), cond_sub);
        PyObject *k1 = f.cond.orig(CX_NAME("ConstraintKind"));
        PyObject *k2 = f.cond.orig(CX_NAME("OtherConstraintKind"));
        PyObject *k3 = f.cond.orig(CX_NAME("ConditionOperatorKind"));
        f.c_eq = member(k1, CX_NAME("EQUAL"));
        f.c_le = member(k1, CX_NAME("LESSTHANEQUAL"));
        f.o_ne = member(k2, CX_NAME("NOTEQUAL"));
        f.o_lt = member(k2, CX_NAME("LESSTHAN"));
        f.l_and = member(k3, CX_NAME("AND"));
        f.l_or = member(k3, CX_NAME("OR"));
        f.l_xor = member(k3, CX_NAME("XOR"));
    }
    // The walk as the sprawlet module would run it: its worker, registry class and error class as
    // bound at load, the registry class with its own initialiser.
    f.walk_ok = f.walk.ok && f.walk.pinned(CX_NAME("_sprawlet")) && f.walk.pinned(CX_NAME("Indrel")) &&
                f.walk.pinned(CX_NAME("SubstituteError")) && f.walk.orig(CX_NAME("Indrel")) == indrel &&
                methods_original(f, indrel, {CX_NAME("__init__")});
    f.expr_sub_method = expr_snap ? dict_get(expr_snap, CX_NAME("__sub__")) : nullptr;
    f.difference_ok = f.expr_sub_method && f.expr.pinned(CX_NAME("SubstitutableExpr")) &&
                      f.expr.pinned(CX_NAME("Difference")) && f.t_difference &&
                      methods_original(f, (PyObject *)f.t_difference, {CX_NAME("__init__")});
    f.usable = true;

    // Kept only when nothing changed while it was read and every class has a tag.
    f.cacheable = f.current();
    for (const auto &[t, tag] : f.types)
        if (!tag) f.cacheable = false;
    return fp;
}

/// The facts for this call: the kept ones while they are current, else read anew.
std::shared_ptr<const Facts> current_facts() {
    // Never destroyed: the process may end with objects in it that the interpreter has freed.
    static auto *kept = new std::shared_ptr<const Facts>();
    if (*kept && (*kept)->current()) return *kept;
    std::shared_ptr<const Facts> fresh = build_facts();
    if (fresh->cacheable) *kept = fresh;
    else kept->reset();
    return fresh;
}

// ------------------------------------------------------------------------------------------------
// Registrations remembered between calls
//
// Every call asks the registry about each (label, subscripts) pair it meets once; a compilation
// makes several calls (the objective, each constraint and penalty term) over the same variables,
// and a large model's registry dicts are slow to ask (each lookup misses the cache). So the pairs
// are remembered per label, with their indices, for as long as the registry's dicts are exactly
// as the evaluator last saw them: its `var_map` field and the label's dict in it (and, for
// integer and continuous variables, the bound dict and the label's dict there) are the same
// objects with the same version tags. A dict's version tag changes with every change to it, so
// any registration or edit made elsewhere (through the protocol, by the caller) shows, and the
// memory is dropped. A memory begun while the label's dicts were empty knows every pair in them:
// a pair it does not know is new, and is stored without being looked up first.
//
// The memories live in a RegistrationScope (one compilation) or, outside one, for one call.
// Within a call the memory is checked at a label's first use, then trusted as the registry itself
// would be (between two leaves nothing runs that could change it, see Eval::registered).

namespace reg = core::registry;

/// Subscript tuples -> indices. A variable's subscripts are mostly small dense integers met in
/// order (y[0], y[1], ... or x[i, t] row by row): those are kept in plain arrays (one per first
/// subscript for pairs), whose neighbouring slots are read one after another, instead of a hash
/// table that every lookup of a large model enters at a random place. Anything else (other
/// lengths, negative or far-flung subscripts) moves everything to the hash table.
class KnownPairs {
  public:
    int64_t *find(const IndexKey &k, uint64_t h) {
        if (!dense_) return map_.find(k, h);
        if (k.size() != len_ || k[0] < 0 || (len_ == 2 && k[1] < 0)) return nullptr;
        std::vector<int64_t> *row = len_ == 1 ? &row0_ : (size_t)k[0] < rows_.size() ? &rows_[(size_t)k[0]] : nullptr;
        size_t at = (size_t)k[len_ - 1];
        if (!row || at >= row->size() || (*row)[at] < 0) return nullptr;
        return &(*row)[at];
    }
    void insert(IndexKey k, uint64_t h, int64_t index) {
        if (dense_ && count_ == 0 && (k.size() == 1 || k.size() == 2)) len_ = k.size();
        if (dense_ && !place(k, index)) spill();
        if (!dense_) map_.insert_new(std::move(k), h, index);
        ++count_;
    }

  private:
    /// Room for `at` in a dense array of `size` slots holding about `used` entries: kept while the
    /// array stays within a few times what it holds.
    static bool fits(int64_t at, size_t size, size_t used) {
        return at >= 0 && (size_t)at < std::max<size_t>(size, 4 * used + 1024);
    }
    static void put(std::vector<int64_t> &row, size_t at, int64_t index) {
        if (at >= row.size()) row.resize(std::max(at + 1, row.size() * 2), -1);
        row[at] = index;
    }
    bool place(const IndexKey &k, int64_t index) {
        if (k.size() != len_) return false;
        if (len_ == 1) {
            if (!fits(k[0], row0_.size(), count_)) return false;
            put(row0_, (size_t)k[0], index);
            return true;
        }
        if (!fits(k[0], rows_.size(), count_) || !fits(k[1], 0, count_)) return false;
        if ((size_t)k[0] >= rows_.size()) rows_.resize(std::max((size_t)k[0] + 1, rows_.size() * 2));
        put(rows_[(size_t)k[0]], (size_t)k[1], index);
        return true;
    }
    void spill() {
        dense_ = false;
        auto move = [&](const std::vector<int64_t> &row, const IndexKey &prefix) {
            for (size_t i = 0; i < row.size(); ++i) {
                if (row[i] < 0) continue;
                IndexKey k = prefix;
                k.push_back((int64_t)i);
                uint64_t h = k.hash();
                map_.insert_new(std::move(k), h, row[i]);
            }
        };
        move(row0_, IndexKey());
        for (size_t r = 0; r < rows_.size(); ++r) move(rows_[r], IndexKey{(int64_t)r});
        row0_ = {};
        rows_ = {};
    }

    bool dense_ = true;
    uint32_t len_ = 0; ///< the key length of the dense arrays (1 or 2; 0 before the first key)
    size_t count_ = 0;
    std::vector<int64_t> row0_;              ///< len 1: subscript -> index (-1: unknown)
    std::vector<std::vector<int64_t>> rows_; ///< len 2: first subscript -> (second -> index)
    core::OrderedMap<int64_t> map_;
};

/// What is known of one label's pairs in one registry, for one kind of variable.
struct LabelMemo {
    nb::object label;
    bool bounded = false;
    reg::Field bound_field = reg::Field::IntegerBound;
    // The dicts as last seen (owned), and their versions then.
    nb::object outer_map, outer_bounds, inner_map, inner_bounds;
    uint64_t v_outer_map = 0, v_outer_bounds = 0, v_inner_map = 0, v_inner_bounds = 0;
    bool complete = false; ///< every pair of the label's dicts is in `known`
    KnownPairs known;      ///< subscripts -> index
};

/// The memories of one registry.
struct RegistryMemo {
    nb::object registry;
    nb::dict labels[3]; ///< label -> position in `memos`, per kind (binary, integer, continuous)
    std::deque<LabelMemo> memos;
    /// Bounds of subscripted variables, read for this registry's entries (bounds.hpp): a list bound
    /// is converted once for the scope, by the evaluator and the protocol alike.
    bounds::Reader bounds;
};

/// The label's dict in `outer` (an exact dict; the label an exact str), or null.
nb::object inner_dict(const nb::object &outer, nb::handle label) {
    return nb::borrow(dict_get(outer.ptr(), label.ptr()));
}

bool plain_dict(const nb::object &d) { return !d || PyDict_CheckExact(d.ptr()); }
uint64_t version_of(const nb::object &d) { return d ? dict_version(d.ptr()) : 0; }

/// Note the registry's dicts for `m` as they are now, after a change the memory took part in
/// (a registration: the label's dicts are made by the first one).
void note_dicts(LabelMemo &m) {
    if (!m.inner_map || dict_version(m.outer_map.ptr()) != m.v_outer_map) {
        m.inner_map = inner_dict(m.outer_map, m.label);
        m.v_outer_map = dict_version(m.outer_map.ptr());
    }
    m.v_inner_map = version_of(m.inner_map);
    if (m.bounded) {
        if (!m.inner_bounds || dict_version(m.outer_bounds.ptr()) != m.v_outer_bounds) {
            m.inner_bounds = inner_dict(m.outer_bounds, m.label);
            m.v_outer_bounds = dict_version(m.outer_bounds.ptr());
        }
        m.v_inner_bounds = version_of(m.inner_bounds);
    }
}

/// Are the dicts `m` saw as it left them (the registry's fields aside)?
bool unchanged(const LabelMemo &m) {
    return dict_version(m.outer_map.ptr()) == m.v_outer_map && version_of(m.inner_map) == m.v_inner_map &&
           (!m.bounded ||
            (dict_version(m.outer_bounds.ptr()) == m.v_outer_bounds && version_of(m.inner_bounds) == m.v_inner_bounds));
}

/// Bring `m` up to the registry: kept while the dicts are the ones it saw, unchanged; begun anew
/// otherwise. False when the registry's dicts are not all plain dicts (no memory then).
bool sync(LabelMemo &m, nb::handle registry) {
    nb::object outer_map = reg::field(registry, reg::Field::VarMap);
    nb::object outer_bounds = m.bounded ? reg::field(registry, m.bound_field) : nb::object();
    if (!PyDict_CheckExact(outer_map.ptr()) || (m.bounded && !PyDict_CheckExact(outer_bounds.ptr()))) return false;
    bool same = outer_map.is(m.outer_map) && (!m.bounded || outer_bounds.is(m.outer_bounds));
    if (same && dict_version(outer_map.ptr()) != m.v_outer_map) {
        // Labels came or went: this label's dict must still be the one seen.
        same = inner_dict(outer_map, m.label).is(m.inner_map);
        if (same) m.v_outer_map = dict_version(outer_map.ptr());
    }
    if (same && m.bounded && dict_version(outer_bounds.ptr()) != m.v_outer_bounds) {
        same = inner_dict(outer_bounds, m.label).is(m.inner_bounds);
        if (same) m.v_outer_bounds = dict_version(outer_bounds.ptr());
    }
    if (same && (version_of(m.inner_map) != m.v_inner_map || (m.bounded && version_of(m.inner_bounds) != m.v_inner_bounds)))
        same = false;
    if (!same) {
        m.outer_map = std::move(outer_map);
        m.outer_bounds = std::move(outer_bounds);
        note_dicts(m);
        auto empty = [](const nb::object &d) { return !d || PyDict_GET_SIZE(d.ptr()) == 0; };
        m.complete = empty(m.inner_map) && (!m.bounded || empty(m.inner_bounds));
        m.known = KnownPairs();
    }
    return plain_dict(m.inner_map) && plain_dict(m.inner_bounds);
}

/// The memories of the registries of the open scopes, innermost last (shared by every module's
/// copy of this code through the interpreter state, like run_counts).
std::vector<RegistryMemo *> &open_memos() {
    static std::vector<RegistryMemo *> *cached = nullptr;
    if (cached) return *cached;
    PyObject *state = state_dict();
    if (!state) rt::raise(PyExc_SystemError, "native evaluation: no interpreter state");
    const char *name = "calyxa_transpiler.native_eval.registration_scopes";
    PyObject *capsule = dict_get(state, CX_NAME("calyxa_transpiler.native_eval.registration_scopes"));
    if (!capsule) {
        nb::object fresh = rt::check(PyCapsule_New(new std::vector<RegistryMemo *>(), name, nullptr));
        rt::check_int(PyDict_SetItemString(state, name, fresh.ptr()));
        capsule = fresh.ptr();
    }
    void *memos = PyCapsule_GetPointer(capsule, name);
    if (!memos) rt::throw_error();
    cached = static_cast<std::vector<RegistryMemo *> *>(memos);
    return *cached;
}

// ------------------------------------------------------------------------------------------------
// One call

struct Context {
    std::shared_ptr<const Facts> facts; ///< held for the call (a nested call may read new ones)
    const Facts *f = nullptr;

    nb::object var_map, instance_data;
    const core::InstanceDataObject *data = nullptr;
    bool registry_native = false;
    int power_record = -1; ///< `power` still builds its intermediate through the record type (-1: not asked yet)

    /// The instance store read from, held for the call: a number's operator may initialise the
    /// instance data again, which replaces its store (see Eval::store).
    core::StoreRef store;
    uint64_t store_number = 0; ///< counts the stores held in this call: entries cached with another are stale

    std::deque<PNode> arena;
    std::vector<Slot> slots;
    nb::dict slot_index; ///< name -> index into `slots` (exact str keys: no code of their own)
    /// The memories of the registrations in `var_map`: the open scope's, or this call's own.
    RegistryMemo *memo = nullptr;
    std::unique_ptr<RegistryMemo> own_memo;
    bool memo_usable = false; ///< the registry registers plainly (registers_plainly)
    /// Bounds of subscripted variables: list bounds converted once for the scope (or the call),
    /// not per entry.
    bounds::Reader own_bounds;
    bounds::Reader *bounds = &own_bounds;
    nb::object np_array; ///< `np.array`, looked up at its first use in the call

    // Forall expansion: every level visit has a registry of its own, made when first needed
    // (`Indrel({}, 0, {}, {})` through the name bound in sprawlet's namespace) and then dropped.
    bool lowering_scratch = false;
    nb::object scratch_registry;
    nb::object indrel_class;

    /// The nodes being lowered, root first; on a refusal, the path from the root to the node
    /// refused. Identities only, never dereferenced.
    std::vector<PyObject *> lowering, refused_path;

    /// Steps of long loops (reductions, forall walks, a term's combinations) since the last look
    /// for signals: a loop over billions of values must stop at Ctrl-C.
    unsigned steps = 0;
    void tick() {
        if (++steps >= 4096) [[unlikely]]
            look_for_signals();
    }
    [[gnu::noinline]] void look_for_signals() {
        steps = 0;
        if (PyErr_CheckSignals() < 0) rt::throw_error();
    }
};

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
        for (RegistryMemo *m : open_memos())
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

// ------------------------------------------------------------------------------------------------
// Lowering: read the tree, decide eligibility. Returns null for a node the evaluator does not own.

struct Refused {};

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
    int is_method = _PyObject_GetMethod(node.ptr(), name, &found);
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

PNode *lower_expr(Context &cx, nb::handle node);
PNode *lower_cond(Context &cx, nb::handle node);

PNode *make(Context &cx, K kind, nb::handle node) {
    cx.arena.emplace_back();
    PNode *p = &cx.arena.back();
    p->kind = kind;
    p->node = nb::borrow(node);
    p->scratch = cx.lowering_scratch;
    return p;
}

bool is_type(nb::handle node, PyTypeObject *t) { return t && Py_TYPE(node.ptr()) == t; }

std::vector<nb::object> items_of(nb::handle iterable) {
    std::vector<nb::object> out;
    nb::object it = rt::check(PyObject_GetIter(iterable.ptr()));
    while (PyObject *item = PyIter_Next(it.ptr())) out.push_back(nb::steal(item));
    if (PyErr_Occurred()) rt::throw_error();
    return out;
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
    if (p->var_kind == VarKind::Integer) {
        p->bounds_field = nb::borrow(CX_NAME("integer_bound"));
        p->add_method = nb::borrow(CX_NAME("add_int_variable"));
        p->bound = core::registry::Bound::Integer;
    } else {
        p->bounds_field = nb::borrow(CX_NAME("continuous_bound"));
        p->add_method = nb::borrow(CX_NAME("add_cont_variable"));
        p->bound = core::registry::Bound::Continuous;
    }
}

/// `power` builds its intermediate record through the name in its own module: still the record?
/// (Asked once per call, when a power is met.)
bool power_record_unpatched(Context &cx) {
    if (cx.power_record < 0) {
        PyObject *modules = PyImport_GetModuleDict();
        PyObject *orvast = dict_get(modules, CX_NAME("calyxa_transpiler.core.substitute.orvast"));
        if (!orvast) {
            cx.power_record = 0;
        } else {
            nb::object cls = rt::getattr(orvast, CX_NAME("SubstitutedExpression"));
            cx.power_record = cls.ptr() == core::py::record_type().ptr();
        }
    }
    return cx.power_record == 1;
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
        p->axis_value = (Py_ssize_t)PyLong_AsLongLongAndOverflow(p->axis.ptr(), &overflow);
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
        for (int i = 0; i < calyxa_nodes::monark_logic::kKindCount; ++i)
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

// ------------------------------------------------------------------------------------------------
// Evaluation

PyPoly constant_poly(PyNum c) {
    PyPoly p;
    p.constant = std::move(c);
    return p;
}

PyPoly term_poly(int64_t index) {
    PyPoly p;
    IndexKey key;
    key.push_back(index);
    p.coeff.set(std::move(key), PyNum::integer(1));
    p.order = PyNum::integer(1);
    return p;
}

bool contains(nb::handle container, nb::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) rt::throw_error();
    return r != 0;
}

nb::object getitem(nb::handle obj, nb::handle key) { return rt::check(PyObject_GetItem(obj.ptr(), key.ptr())); }

/// A key whose hash and equality run no code of their own: an exact str, or a tuple the evaluator
/// made of exact ints (`hash` then given).
bool plain_key(nb::handle key, Py_hash_t hash) { return hash != -1 || PyUnicode_CheckExact(key.ptr()); }

/// `mapping[key] if key in mapping else None`, as those two steps would do it: for an exact dict
/// and a plain key, one lookup (with the key's hash when it is known).
nb::object find_item(nb::handle mapping, nb::handle key, Py_hash_t hash = -1) {
    if (PyDict_CheckExact(mapping.ptr()) && plain_key(key, hash)) {
        PyObject *v = hash != -1 ? _PyDict_GetItem_KnownHash(mapping.ptr(), key.ptr(), hash)
                                 : PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) rt::throw_error();
        return nb::borrow(v);
    }
    if (!contains(mapping, key)) return nb::object();
    return getitem(mapping, key);
}

/// `mapping[key]`, with the key's hash when it is known (a missing key raises as the mapping does).
nb::object item_of(nb::handle mapping, nb::handle key, Py_hash_t hash = -1) {
    if (hash != -1 && PyDict_CheckExact(mapping.ptr())) {
        if (PyObject *v = _PyDict_GetItem_KnownHash(mapping.ptr(), key.ptr(), hash)) return nb::borrow(v);
        if (PyErr_Occurred()) rt::throw_error();
    }
    return getitem(mapping, key);
}

int64_t as_index(nb::handle o) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) rt::throw_error();
    if (overflow) rt::raise(PyExc_OverflowError, "variable index out of range");
    return v;
}

/// `poly` has a coefficient `!= 0` (NaN counts as non-zero).
bool has_variable_terms(const PyPoly &poly) {
    static PyObject *zero = PyLong_FromLong(0);
    for (size_t i = 0; i < poly.coeff.size(); ++i) {
        const PyNum &v = poly.coeff.entry(i).value;
        if (v.is_int()) {
            if (v.as_int() != 0) return true;
        } else if (v.is_float()) {
            if (v.as_float() != 0.0) return true;
        } else {
            int ne = PyObject_RichCompareBool(v.as_object().ptr(), zero, Py_NE);
            if (ne < 0) rt::throw_error();
            if (ne) return true;
        }
    }
    return false;
}


// ------------------------------------------------------------------------------------------------
// Small polynomials: the terms of a reduction (a product of a few leaves) without the heap.
//
// They run the very same algo::mul template as PyPoly does, over an adapter whose map is a few
// inline entries searched linearly; only the storage differs, so the arithmetic, its order and
// the key order are those of the protocol by construction. A product is only formed here when
// its size bound fits; otherwise the operands move on to PyPoly.

class SmallMap {
  public:
    static constexpr size_t kCap = 8;
    struct Entry {
        IndexKey key;
        PyNum value;
    };

    SmallMap() noexcept {} // user-provided: a value-initialised map must not zero its buffer
    SmallMap(SmallMap &&o) noexcept { take(o); }
    SmallMap &operator=(SmallMap &&o) noexcept {
        if (this != &o) {
            clear();
            take(o);
        }
        return *this;
    }
    SmallMap(const SmallMap &) = delete;
    SmallMap &operator=(const SmallMap &) = delete;
    ~SmallMap() { clear(); }

    size_t size() const { return n_; }
    Entry &at(size_t i) { return reinterpret_cast<Entry *>(buf_)[i]; }
    const Entry &at(size_t i) const { return reinterpret_cast<const Entry *>(buf_)[i]; }
    PyNum *find(const IndexKey &k) {
        for (size_t i = 0; i < n_; ++i)
            if (at(i).key == k) return &at(i).value;
        return nullptr;
    }
    void push(IndexKey k, PyNum v) {
        if (n_ == kCap) rt::raise(PyExc_SystemError, "native evaluation: small polynomial overflow");
        new (&at(n_)) Entry{std::move(k), std::move(v)};
        ++n_;
    }
    void clear() {
        for (size_t i = 0; i < n_; ++i) at(i).~Entry();
        n_ = 0;
    }

  private:
    void take(SmallMap &o) {
        for (size_t i = 0; i < o.n_; ++i) {
            new (&at(i)) Entry(std::move(o.at(i)));
            o.at(i).~Entry();
        }
        n_ = o.n_;
        o.n_ = 0;
    }
    alignas(Entry) unsigned char buf_[kCap * sizeof(Entry)];
    size_t n_ = 0;
};

struct SmallPoly {
    SmallMap coeff;
    PyNum constant = PyNum::integer(0);
    PyNum order = PyNum::integer(0);
};

/// The ring adapter of SmallPoly: NativeRing's semantics over SmallMap (what algo::mul uses).
struct SmallRing {
    using P = core::py::PyPolicy;
    using Num = PyNum;
    using Map = SmallMap;
    using Rec = SmallPoly;
    using MapRef = SmallMap *;

    MapRef coeff(const Rec &p) const { return const_cast<Map *>(&p.coeff); }
    Num constant(const Rec &p) const { return p.constant; }
    Num order(const Rec &p) const { return p.order; }
    void set_coeff(Rec &p, Map &&m) const { p.coeff = std::move(m); }
    void set_constant(Rec &p, Num v) const { p.constant = std::move(v); }
    void set_order(Rec &p, Num v) const { p.order = std::move(v); }
    Map new_map() const { return Map(); }
    size_t size(MapRef m) const { return m->size(); }
    size_t size_hint(MapRef m) const { return m->size(); }
    void expect_more(MapRef, size_t) const {}
    void reserve_product(Map &, const Rec &, const Rec &) const {}
    template <class F>
    void for_each(MapRef m, F &&f) const {
        for (size_t i = 0, n = m->size(); i < n; ++i) f(m->at(i).key, m->at(i).value);
    }
    void put(Map &m, const IndexKey &k, Num v) const {
        if (Num *cur = m.find(k)) *cur = std::move(v);
        else m.push(k, std::move(v));
    }
    void add_to(Map &m, IndexKey &&k, Num v) const {
        if (Num *cur = m.find(k)) *cur = core::num::add<P>(*cur, v);
        else m.push(std::move(k), std::move(v));
    }
    void add_to(Map &m, const IndexKey &k, Num v) const {
        if (Num *cur = m.find(k)) *cur = core::num::add<P>(*cur, v);
        else m.push(k, std::move(v));
    }
    void add_to_ref(MapRef m, const IndexKey &k, const Num &v) const {
        if (Num *cur = m->find(k)) {
            Num s = core::num::add<P>(*cur, v);
            *cur = std::move(s);
        } else {
            m->push(k, v);
        }
    }
    void add_to_or_zero(Map &m, const IndexKey &k, Num v) const {
        if (Num *cur = m.find(k)) *cur = core::num::add<P>(v, *cur);
        else m.push(k, core::num::add<P>(v, Num::real(0.0)));
    }
    IndexKey product_key(const IndexKey &a, const IndexKey &b) const { return IndexKey::product(a, b); }
    Num add(const Num &a, const Num &b) const { return core::num::add<P>(a, b); }
    Num mul(const Num &a, const Num &b) const { return core::num::mul<P>(a, b); }
    bool ne_zero(const Num &a) const { return core::num::ne_zero<P>(a); }
    bool gt(const Num &a, const Num &b) const { return core::num::gt<P>(a, b); }
    void poll() const {} // a few products at most
};

/// out *= t for a `t` made by set_leaf from one leaf: one term 1·x (constant 0, order 1) or a
/// constant (no term, order 0). This is algo::mul over SmallRing with the loops over t's terms
/// unrolled (there is at most one), nothing else changed: the new map gets t's term times out's
/// constant (when that is `!= 0`), then out's terms times t's constant (when that is `!= 0`,
/// `+ 0.0` where a key is new), then the products of terms; then the constant, then the order.
/// The products of leaves are the hot loop of a sum of products (d[i, j] * x[i] * x[j]), where
/// the generic loops cost more than the arithmetic. The differential tests hold it to algo::mul
/// (random trees with constant and variable factors of every number type, against the protocol).
void mul_leaf(SmallPoly &out, SmallPoly &t) {
    using P = core::py::PyPolicy;
    SmallMap fresh;
    PyNum c1 = out.constant;
    if (t.coeff.size() > 1 || (t.coeff.size() == 1 && !(t.constant.is_int() && t.constant.as_int() == 0))) {
        SmallRing r; // not the shape of a leaf
        core::algo::mul(r, out, t);
        return;
    }
    if (t.coeff.size() == 1) {
        auto &term = t.coeff.at(0);
        if (core::num::ne_zero<P>(c1)) fresh.push(term.key, core::num::mul<P>(term.value, c1));
        // t's constant is the int 0: its loop never runs.
        for (size_t i = 0; i < out.coeff.size(); ++i) {
            auto &e = out.coeff.at(i);
            IndexKey key = IndexKey::product(e.key, term.key);
            PyNum prod = core::num::mul<P>(e.value, term.value);
            if (PyNum *cur = fresh.find(key)) *cur = core::num::add<P>(*cur, prod);
            else fresh.push(std::move(key), std::move(prod));
        }
    } else {
        (void)core::num::ne_zero<P>(c1); // its loop, over t's terms, has none to run
        if (core::num::ne_zero<P>(t.constant)) {
            for (size_t i = 0; i < out.coeff.size(); ++i) {
                auto &e = out.coeff.at(i);
                PyNum v = core::num::mul<P>(e.value, t.constant);
                if (PyNum *cur = fresh.find(e.key)) *cur = core::num::add<P>(v, *cur);
                else fresh.push(e.key, core::num::add<P>(v, PyNum::real(0.0)));
            }
        }
    }
    out.coeff = std::move(fresh);
    out.constant = core::num::mul<P>(out.constant, t.constant);
    out.order = core::num::add<P>(out.order, t.order);
}

/// A small polynomial as a PyPoly (the same entries, constant and order).
PyPoly to_poly(SmallPoly &&s) {
    PyPoly p;
    for (size_t i = 0; i < s.coeff.size(); ++i) p.coeff.set(std::move(s.coeff.at(i).key), std::move(s.coeff.at(i).value));
    p.constant = std::move(s.constant);
    p.order = std::move(s.order);
    return p;
}

/// acc += term, step for step as algo::add does it.
void add_into(PyPoly &acc, const SmallPoly &term) {
    using P = core::py::PyPolicy;
    for (size_t i = 0; i < term.coeff.size(); ++i) {
        const auto &e = term.coeff.at(i);
        uint64_t h = e.key.hash();
        if (PyNum *cur = acc.coeff.find(e.key, h)) {
            PyNum s = core::num::add<P>(*cur, e.value);
            *cur = std::move(s);
        } else {
            acc.coeff.insert_new(e.key, h, e.value);
        }
    }
    acc.constant = core::num::add<P>(acc.constant, term.constant);
    if (core::num::gt<P>(term.order, acc.order)) acc.order = term.order;
}

/// What a leaf substitutes to: a constant, or the term 1·x_index.
struct Leaf {
    bool term = false;
    int64_t index = 0;
    PyNum constant;
};

PyPoly leaf_poly(Leaf &&l) { return l.term ? term_poly(l.index) : constant_poly(std::move(l.constant)); }

void set_leaf(SmallPoly &s, Leaf &&l) {
    s.coeff.clear();
    if (l.term) {
        IndexKey key;
        key.push_back(l.index);
        s.coeff.push(std::move(key), PyNum::integer(1));
        s.constant = PyNum::integer(0);
        s.order = PyNum::integer(1);
    } else {
        s.constant = std::move(l.constant);
        s.order = PyNum::integer(0);
    }
}

bool is_leaf(const PNode *p) {
    switch (p->kind) {
    case K::Number: case K::Element: case K::DecVar: case K::WholePlaceholder: case K::Subscript: case K::ArrayLength:
        return true;
    default:
        return false;
    }
}

/// A sum or product of at most this many leaves is formed as a small polynomial.
constexpr size_t kSmallOperands = 8;

bool is_small(const PNode *p) {
    if (is_leaf(p)) return true;
    if (p->kind != K::Multi || (p->op != (int)Multi::Add && p->op != (int)Multi::Mul)) return false;
    if (p->kids.size() > kSmallOperands) return false;
    for (const PNode *k : p->kids)
        if (!is_leaf(k)) return false;
    return true;
}

/// `indices` as the instance data holds it now, owned for the use.
nb::object indices_of(const Context &cx) {
    PyObject *d = cx.data->indices;
    if (!d) rt::raise(PyExc_AttributeError, "InstanceData object is not initialised (its __init__ has not run)");
    return nb::borrow(d);
}

/// `fixed_variables` as the instance data holds it now, owned for the use.
nb::object fixed_of(const Context &cx) {
    PyObject *d = cx.data->fixed_variables;
    if (!d) rt::raise(PyExc_AttributeError, "InstanceData object is not initialised (its __init__ has not run)");
    return nb::borrow(d);
}

/// Write the element values bound since their last write to `indices`.
void flush(Context &cx) {
    for (Slot &slot : cx.slots) {
        if (!slot.dirty) continue;
        nb::object value = rt::check(PyLong_FromLongLong(slot.value));
        rt::check_int(PyObject_SetItem(indices_of(cx).ptr(), slot.name.ptr(), value.ptr()));
        slot.dirty = false;
    }
}

/// Write what is pending while an error is on its way out: the error in flight is the one to
/// report, so a failure here (only MemoryError can happen for str keys and int values) gives way.
void flush_unwinding(Context &cx) noexcept {
    try {
        flush(cx);
    } catch (nb::python_error &) {
    }
}

class Eval {
  public:
    explicit Eval(Context &cx) : cx_(cx) {}

    PyPoly expr(PNode *p) {
        switch (p->kind) {
        case K::Number: case K::Element: case K::DecVar: case K::WholePlaceholder: case K::Subscript:
        case K::ArrayLength:
            return leaf_poly(leaf(p));
        case K::Difference: return difference(p);
        case K::Pow: return power(p);
        case K::Mod: return remainder(p);
        case K::Monark: return numeric_function(p);
        case K::Multi:
            if (is_small(p)) return small_multi(p);
            return multi(p);
        case K::Foldex: return foldex(p);
        default: break;
        }
        rt::raise(PyExc_SystemError, "native evaluation met a condition where an expression belongs");
    }

  private:
    Context &cx_;

    Leaf leaf(PNode *p) {
        switch (p->kind) {
        case K::Number: return constant_leaf(core::py::from_object(p->value));
        case K::Element: return constant_leaf(element_value(p));
        case K::DecVar: return decision_variable(p);
        case K::WholePlaceholder: {
            const core::DataEntry &e = entry_of(p);
            return constant_leaf(from_value(cx_.store->value(e, {})));
        }
        case K::Subscript: return subscript(p);
        case K::ArrayLength: return array_length(p);
        default: break;
        }
        rt::raise(PyExc_SystemError, "native evaluation: not a leaf");
    }

    static Leaf constant_leaf(PyNum c) {
        Leaf l;
        l.constant = std::move(c);
        return l;
    }
    static Leaf term_leaf(int64_t index) {
        Leaf l;
        l.term = true;
        l.index = index;
        return l;
    }

    /// A term of a reduction: small when `p` is a leaf or a sum or product of leaves that fits.
    struct Term {
        bool small = true;
        SmallPoly s;
        PyPoly p;
    };

    /// A sum or product of leaves as a polynomial. (Out of line: its buffers stay off the frame
    /// of `expr`, which every level of a deep tree holds.)
    [[gnu::noinline]] PyPoly small_multi(PNode *p) {
        Term t;
        term(p, t);
        return t.small ? to_poly(std::move(t.s)) : std::move(t.p);
    }

    void term(PNode *p, Term &out) {
        if (is_leaf(p)) {
            set_leaf(out.s, leaf(p));
            out.small = true;
            return;
        }
        if (!is_small(p)) {
            out.p = expr(p);
            out.small = false;
            return;
        }
        // Every operand first, in order, then the fold into the first one. (No guard of its own:
        // a leaf recurses only through constant_of, which holds one.)
        size_t n = p->kids.size();
        Leaf leaves[kSmallOperands];
        for (size_t i = 0; i < n; ++i) leaves[i] = leaf(p->kids[i]);
        fold(p->op == (int)Multi::Add, leaves, n, out);
    }

    /// The fold of evaluated leaves into `out`. (Out of line: its buffers are not on the frame
    /// that recursion into the leaves holds.)
    [[gnu::noinline]] void fold(bool add, Leaf *leaves, size_t n, Term &out) {
        out.small = true;
        if (n == 0) {
            set_leaf(out.s, constant_leaf(PyNum::integer(add ? 0 : 1)));
            return;
        }
        set_leaf(out.s, std::move(leaves[0]));
        SmallRing r;
        for (size_t i = 1; i < n; ++i) {
            if (out.small) {
                SmallPoly t;
                set_leaf(t, std::move(leaves[i]));
                size_t na = out.s.coeff.size(), nb = t.coeff.size();
                size_t bound = add ? na + nb : na + nb + na * nb;
                if (bound <= SmallMap::kCap) {
                    if (add) core::algo::add(r, out.s, t);
                    else mul_leaf(out.s, t);
                    continue;
                }
                out.p = to_poly(std::move(out.s));
                out.small = false;
                PyPoly q = to_poly(std::move(t));
                if (add) core::add_move(out.p, std::move(q));
                else core::mul_move(out.p, std::move(q));
                continue;
            }
            PyPoly q = leaf_poly(std::move(leaves[i]));
            if (add) core::add_move(out.p, std::move(q));
            else core::mul_move(out.p, std::move(q));
        }
    }

    // ---- operands of which only the constant counts ------------------------------------------

    /// The constant of `p`'s polynomial; SubstituteError (from `m`) when it has variable terms.
    PyNum constant_of(PNode *p, const Module &m) {
        if (p->kind == K::Number) return core::py::from_object(p->value);
        if (p->kind == K::Element) return element_value(p);
        if (p->kind == K::WholePlaceholder) return leaf(p).constant; // no way down from it
        // The one way down from a leaf (subscripts, bounds, lengths): guarded here, so leaves
        // and the sums of leaves above them need no guard of their own.
        rt::RecursionGuard guard(" while substituting an expression");
        if (constant_only(p)) return constant_value(p);
        PyPoly poly = expr(p);
        require_constant(poly, p, m);
        return std::move(poly.constant);
    }

    /// A leaf whose polynomial is always a constant: never a decision variable's term.
    static bool constant_leaf_kind(const PNode *p) {
        switch (p->kind) {
        case K::Number: case K::Element: case K::WholePlaceholder: return true;
        case K::Subscript: case K::ArrayLength: return !p->of_variable;
        default: return false;
        }
    }

    /// Such a leaf, or a small sum or product of them (`t + 1`, `i * n`): a constant that
    /// constant_value computes without making a polynomial, and that can never be refused.
    static bool constant_only(const PNode *p) {
        if (constant_leaf_kind(p)) return true;
        if (p->kind != K::Multi || !is_small(p)) return false;
        for (const PNode *k : p->kids)
            if (!constant_leaf_kind(k)) return false;
        return true;
    }

    /// `expr(p).constant` for a constant_only node, step for step as the polynomials would take it:
    /// every operand first, in order, then the fold into the first (algo::add adds the constants;
    /// algo::mul asks both constants `!= 0` before it multiplies them).
    PyNum constant_value(PNode *p) {
        if (is_leaf(p)) return leaf(p).constant;
        bool add = p->op == (int)Multi::Add;
        size_t n = p->kids.size();
        if (n == 0) return PyNum::integer(add ? 0 : 1);
        PyNum values[kSmallOperands];
        for (size_t i = 0; i < n; ++i) values[i] = leaf(p->kids[i]).constant;
        using P = core::py::PyPolicy;
        for (size_t i = 1; i < n; ++i) {
            if (add) {
                values[0] = core::num::add<P>(values[0], values[i]);
            } else {
                (void)core::num::ne_zero<P>(values[0]);
                (void)core::num::ne_zero<P>(values[i]);
                values[0] = core::num::mul<P>(values[0], values[i]);
            }
        }
        return std::move(values[0]);
    }

    void require_constant(const PyPoly &poly, PNode *p, const Module &m) {
        if (!has_variable_terms(poly)) return;
        std::string message = "`" + rt::str(p->node) + "` must be a constant, but it contains decision variables.";
        substitute_error(m, message);
    }

    [[noreturn]] void substitute_error(const Module &m, const std::string &message) {
        flush(cx_);
        nb::object cls = nb::borrow(m.orig(CX_NAME("SubstituteError")));
        rt::raise_object(rt::call(cls, {nb::str(message.c_str(), message.size())}));
    }

    /// The interpreter's `int(constant)` as an int64; false (with the int in `big`) when it does
    /// not fit.
    bool to_int(const PyNum &c, int64_t &out, nb::object &big) {
        if (c.is_int()) {
            out = c.as_int();
            return true;
        }
        nb::object i = rt::check(PyNumber_Long(core::py::to_object(c).ptr()));
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) rt::throw_error();
        if (overflow) {
            big = std::move(i);
            return false;
        }
        out = v;
        return true;
    }

    // ---- elements ----------------------------------------------------------------------------

    PyNum element_value(PNode *p) {
        if (cx_.slots[(size_t)p->slot].valid) return PyNum::integer(cx_.slots[(size_t)p->slot].value);
        flush(cx_); // the name may equal a slot's without being an exact str
        return core::py::from_object(getitem(indices_of(cx_), p->name));
    }

    void bind(PNode *p, nb::handle value) {
        rt::check_int(PyObject_SetItem(indices_of(cx_).ptr(), p->name.ptr(), value.ptr()));
    }

  public:
    /// `indices[name] = v` for an element with native slot `slot_index`.
    /// Slots are by name: a nested reduction over the same name moves it too. The first binding
    /// in a call is written at once (it gives the key its place in `indices`); later ones when
    /// something else could look (see flush).
    void bind_value(int slot_index, nb::handle name, int64_t v) {
        Slot &slot = cx_.slots[(size_t)slot_index];
        if (!slot.written) {
            nb::object value = rt::check(PyLong_FromLongLong(v));
            rt::check_int(PyObject_SetItem(indices_of(cx_).ptr(), name.ptr(), value.ptr()));
            slot.written = true;
            slot.dirty = false;
        } else {
            slot.dirty = true;
        }
        slot.value = v;
        slot.valid = true;
    }

    /// One level of a forall: its element's bounds and name, its condition.
    struct Level {
        PNode *start = nullptr, *end = nullptr, *cond = nullptr;
        nb::object name;
        int slot = -1;
    };

    /// The forall walk: every combination whose conditions hold, appended to `out` (`levels.size()`
    /// values each), with the walk's effects on `indices`. False when a range bound leaves the
    /// int64s (the caller then puts `indices` back as it was and runs the protocol's walk).
    bool expand(const std::vector<Level> &levels, std::vector<int64_t> &out) {
        std::vector<int64_t> current(levels.size(), 0);
        return visit(levels, 0, current, out);
    }

  private:
    bool visit(const std::vector<Level> &levels, size_t depth, std::vector<int64_t> &current,
               std::vector<int64_t> &out) {
        rt::RecursionGuard guard(" while expanding a forall");
        // This visit's own throwaway registry (made when something registers), the outer
        // visit's back afterwards.
        struct Scope {
            Context &cx;
            nb::object outer;
            explicit Scope(Context &c) : cx(c), outer(std::move(c.scratch_registry)) { cx.scratch_registry = nb::object(); }
            ~Scope() { cx.scratch_registry = std::move(outer); }
        } scope(cx_);
        const Level &level = levels[depth];
        // get_index_values: both bounds, then both conversions.
        PyNum start, end;
        {
            rt::RecursionGuard inner(" while enumerating an element");
            start = constant_of(level.start, cx_.f->var);
            end = constant_of(level.end, cx_.f->var);
        }
        int64_t first = 0, last = 0;
        nb::object big_first, big_last;
        bool fits = to_int(start, first, big_first);
        fits = to_int(end, last, big_last) && fits;
        if (!fits) return false;
        bool inner_follows = depth + 1 < levels.size();
        for (int64_t v = first; v < last; ++v) {
            cx_.tick();
            bind_value(level.slot, level.name, v);
            if (!rt::truthy(condition(level.cond))) continue;
            current[depth] = v;
            if (inner_follows) {
                if (!visit(levels, depth + 1, current, out)) return false;
            } else {
                out.insert(out.end(), current.begin(), current.end());
            }
        }
        return true;
    }

    // ---- instance data -----------------------------------------------------------------------

    /// The store the instance data holds now, held by the context: a new `__init__` (from a
    /// number's operator, say) replaces it, and what is read afterwards comes from the new one,
    /// as `get_value` reads it in the protocol, while the old one stays valid for a read under way.
    const core::InstanceStore &store() {
        core::InstanceStore *now = cx_.data->store;
        if (now == cx_.store.get() && now) [[likely]]
            return *now;
        return hold_store(now);
    }

    [[gnu::noinline]] const core::InstanceStore &hold_store(core::InstanceStore *now) {
        if (!now) rt::raise(PyExc_AttributeError, "InstanceData object is not initialised (its __init__ has not run)");
        cx_.store = core::StoreRef(now);
        ++cx_.store_number;
        return *now;
    }

    /// The entry of `p`'s placeholder in the current store (held by the context until the next
    /// call of `store`).
    const core::DataEntry &entry_of(PNode *p) {
        const core::InstanceStore &s = store();
        if (p->entry && p->entry_store == cx_.store_number) [[likely]]
            return *p->entry;
        return find_entry(s, p);
    }

    [[gnu::noinline]] const core::DataEntry &find_entry(const core::InstanceStore &s, PNode *p) {
        p->entry = &s.entry(p->name);
        p->entry_store = cx_.store_number;
        return *p->entry;
    }

    static PyNum from_value(const core::DataValue &v) {
        if (!v.is_num) return core::py::from_object(v.object);
        switch (v.num.kind) {
        case core::DataKind::Int: return PyNum::integer(v.num.i);
        case core::DataKind::Float: return PyNum::real(v.num.d);
        case core::DataKind::Bool: return PyNum::object(nb::borrow(v.num.i ? Py_True : Py_False));
        }
        return PyNum::integer(0);
    }

    // ---- registration ------------------------------------------------------------------------

    /// The registry `p` registers in: the caller's, or the current forall level's throwaway one.
    nb::handle registry(PNode *p) {
        if (!p->scratch) return cx_.var_map;
        if (!cx_.scratch_registry)
            cx_.scratch_registry = rt::call(cx_.indrel_class, {nb::dict(), nb::int_(0), nb::dict(), nb::dict()});
        return cx_.scratch_registry;
    }

    /// `hash` is hash(subscripts) where the evaluator made the tuple (-1 otherwise): the registry's
    /// dicts then need not compute it again.
    nb::object add_variable(PNode *p, nb::handle label, nb::handle subscripts, Py_hash_t hash = -1,
                            bool absent = false) {
        if (cx_.registry_native)
            return core::registry::add_variable_impl(registry(p), label, subscripts, hash, absent);
        return rt::call_kw(rt::getattr(registry(p), CX_NAME("add_variable")), {},
                           {{CX_NAME("label"), label}, {CX_NAME("subscripts"), subscripts}});
    }

    nb::object add_bounded(PNode *p, nb::handle label, nb::handle subscripts, nb::handle lower, nb::handle upper,
                           Py_hash_t hash = -1, bool absent = false) {
        if (cx_.registry_native)
            return core::registry::add_bounded_variable_impl(registry(p), p->bound, label, subscripts, lower, upper,
                                                             hash, absent);
        return rt::call_kw(rt::getattr(registry(p), p->add_method.ptr()), {},
                           {{CX_NAME("label"), label},
                            {CX_NAME("subscripts"), subscripts},
                            {CX_NAME("lower"), lower},
                            {CX_NAME("upper"), upper}});
    }

    /// The index of an integer or continuous pair (label, subscripts) registered before, read as
    /// `label in bounds and subscripts in bounds[label]`, then `var_map[label][subscripts]`; null
    /// when the bound dict does not have it. (A plain registry's fields are read from its slots.)
    nb::object bounded_index(PNode *p, nb::handle tuple, Py_hash_t hash) {
        namespace reg = core::registry;
        nb::handle registry = this->registry(p);
        nb::object bounds = cx_.registry_native
                                ? reg::field(registry, p->bound == reg::Bound::Integer ? reg::Field::IntegerBound
                                                                                       : reg::Field::ContinuousBound)
                                : rt::getattr(registry, p->bounds_field.ptr());
        nb::object inner = find_item(bounds, p->name);
        if (!inner) return {};
        if (PyDict_CheckExact(inner.ptr()) && hash != -1) {
            int has = _PyDict_Contains_KnownHash(inner.ptr(), tuple.ptr(), hash);
            if (has < 0) rt::throw_error();
            if (!has) return {};
        } else if (!contains(inner, tuple)) {
            return {};
        }
        nb::object numbering =
            cx_.registry_native ? reg::field(registry, reg::Field::VarMap) : rt::getattr(registry, CX_NAME("var_map"));
        return item_of(getitem(numbering, p->name), tuple, hash);
    }

    /// What is known of the registrations of `p`'s label (see RegistryMemo), or null when the
    /// registry has no memory (not a plain one, a name not an exact str, a throwaway registry).
    /// Checked against the registry at the label's first use in the call; from then on a pair met
    /// before gives the same index without asking the registry again, which is all the registry
    /// would do (nothing else runs in between that could change it).
    LabelMemo *registered(PNode *p) {
        if (p->memo_asked) return p->memo;
        p->memo_asked = true;
        if (!cx_.memo || p->scratch || !PyUnicode_CheckExact(p->name.ptr())) return nullptr;
        int kind = (int)p->var_kind;
        nb::dict &index = cx_.memo->labels[kind];
        LabelMemo *m;
        if (PyObject *at = dict_get(index.ptr(), p->name.ptr())) {
            m = &cx_.memo->memos[(size_t)PyLong_AsSsize_t(at)];
        } else {
            nb::object position = rt::check(PyLong_FromSize_t(cx_.memo->memos.size()));
            rt::check_int(PyDict_SetItem(index.ptr(), p->name.ptr(), position.ptr()));
            m = &cx_.memo->memos.emplace_back();
            m->label = p->name;
            m->bounded = p->var_kind != VarKind::Binary;
            m->bound_field = p->var_kind == VarKind::Continuous ? reg::Field::ContinuousBound : reg::Field::IntegerBound;
        }
        if (sync(*m, cx_.var_map)) p->memo = m;
        return p->memo;
    }

    // ---- leaves ------------------------------------------------------------------------------

    Leaf decision_variable(PNode *p) {
        nb::object fixed = fixed_of(cx_);
        nb::object empty = nb::steal(PyTuple_New(0));
        if (p->fixed < 0) p->fixed = contains(fixed, p->name);
        if (p->fixed) return constant_leaf(core::py::from_object(getitem(getitem(fixed, p->name), empty)));
        switch (p->var_kind) {
        case VarKind::Binary: return term_leaf(as_index(add_variable(p, p->name, empty)));
        case VarKind::Integer: {
            nb::object lower = core::py::to_object(constant_of(p->a, cx_.f->var));
            nb::object upper = core::py::to_object(constant_of(p->b, cx_.f->var));
            core::registry::check_bounds(p->bound, p->name, empty, lower, upper);
            return term_leaf(as_index(add_bounded(p, p->name, empty, lower, upper)));
        }
        case VarKind::Continuous: break;
        }
        substitute_error(cx_.f->var, "Continuous variables are not supported yet.");
    }

    /// np.array of a bound's constant (also given back in `constant`), ready to give the entry
    /// of one variable (bounds.hpp).
    bounds::Reader::Ready bound_array(PNode *bound, nb::object &constant) {
        // A number node's own value stands for its constant (np.array sees the same number).
        constant = bound->kind == K::Number ? bound->value : core::py::to_object(constant_of(bound, cx_.f->var));
        // `np.array` as numpy has it when the call first needs it: nothing in the call rebinds it.
        if (!cx_.np_array)
            cx_.np_array = rt::getattr(nb::handle(cx_.f->var.orig(CX_NAME("np"))), CX_NAME("array"));
        if (cx_.bounds->may_run_code(cx_.np_array, constant)) flush(cx_);
        return cx_.bounds->prepare(cx_.np_array, constant);
    }

    static nb::object tuple_of(const IndexKey &key) {
        nb::object t = rt::check(PyTuple_New((Py_ssize_t)key.size()));
        for (uint32_t i = 0; i < key.size(); ++i)
            PyTuple_SET_ITEM(t.ptr(), i, rt::check(PyLong_FromLongLong(key[i])).release().ptr());
        PyObject_GC_UnTrack(t.ptr()); // ints only: in no cycle (a registry keeps many of these)
        return t;
    }

    Leaf subscript(PNode *p) {
        // The subscripts, in list order, each through `int`.
        IndexKey key;
        nb::object tuple; // built when a Python side needs it
        std::vector<nb::object> objs; // the subscripts as ints, once one does not fit an int64
        bool native_key = true;
        for (PNode *s : p->kids) {
            PyNum c = constant_of(s, cx_.f->var);
            int64_t v = 0;
            nb::object big;
            bool fits = to_int(c, v, big);
            if (native_key && fits) {
                key.push_back(v);
                continue;
            }
            if (native_key) {
                native_key = false;
                for (int64_t k : key) objs.push_back(rt::check(PyLong_FromLongLong(k)));
            }
            objs.push_back(fits ? rt::check(PyLong_FromLongLong(v)) : std::move(big));
        }
        if (!native_key) {
            tuple = rt::check(PyTuple_New((Py_ssize_t)objs.size()));
            for (size_t i = 0; i < objs.size(); ++i) PyTuple_SET_ITEM(tuple.ptr(), (Py_ssize_t)i, objs[i].release().ptr());
        }
        if (!p->of_variable) {
            if (!native_key) {
                flush(cx_);
                return constant_leaf(core::py::from_object(
                    rt::call_method(cx_.instance_data, CX_NAME("get_value"), {p->name, tuple})));
            }
            const core::DataEntry &e = entry_of(p);
            static_assert(sizeof(Py_ssize_t) == sizeof(int64_t));
            std::span<const Py_ssize_t> subs(reinterpret_cast<const Py_ssize_t *>(key.data()), key.size());
            return constant_leaf(from_value(cx_.store->value(e, subs)));
        }

        // (The table is held only where it is read: on the way of every term, asked once per call.)
        if (p->fixed < 0) p->fixed = contains(fixed_of(cx_), p->name);
        if (p->fixed) {
            nb::object fixed = fixed_of(cx_);
            if (!tuple) tuple = tuple_of(key);
            nb::object values = getitem(fixed, p->name);
            if (contains(values, tuple)) return constant_leaf(core::py::from_object(getitem(values, tuple)));
        }
        // (A throwaway registry lives for one level visit: nothing is cached for it.)
        LabelMemo *memo = native_key ? registered(p) : nullptr;
        uint64_t h = native_key ? key.hash() : 0;
        if (memo)
            if (int64_t *index = memo->known.find(key, h)) return term_leaf(*index);
        // A memory that knows every pair of the label's dicts: this one is in none of them. (Asked
        // of the dicts as they are now: a variable of another kind under the same label may have
        // registered in them since.)
        bool absent = memo && memo->complete && (unchanged(*memo) || (sync(*memo, cx_.var_map) && memo->complete));
        // The tuple's hash, once: every registry dict it goes through would compute it again.
        if (!tuple) tuple = tuple_of(key);
        Py_hash_t hash = -1;
        if (native_key && !core::py::tuple_hash(key, hash) && (hash = PyObject_Hash(tuple.ptr())) == -1)
            rt::throw_error(); // exact ints: no code of their own

        int64_t index;
        if (p->var_kind == VarKind::Binary) {
            index = as_index(add_variable(p, p->name, tuple, hash, absent));
        } else if (nb::object before = absent ? nb::object() : bounded_index(p, tuple, hash)) {
            // A pair met before keeps its first bounds: they are not evaluated again.
            index = as_index(before);
        } else {
            nb::object lower_constant, upper_constant;
            auto lower_ready = bound_array(p->a, lower_constant);
            auto upper_ready = bound_array(p->b, upper_constant);
            nb::object lower = cx_.bounds->at(lower_ready, tuple);
            nb::object upper = cx_.bounds->at(upper_ready, tuple);
            core::registry::check_entry_bounds(p->bound, p->name, tuple, lower_constant, upper_constant, lower, upper);
            index = as_index(add_bounded(p, p->name, tuple, lower, upper, hash, absent));
        }
        if (memo) {
            note_dicts(*memo);
            memo->known.insert(std::move(key), h, index);
        }
        return term_leaf(index);
    }

    Leaf array_length(PNode *p) {
        if (!p->of_variable) {
            const core::DataEntry &e = entry_of(p);
            return constant_leaf(PyNum::integer(cx_.store->length(e, {}, p->axis_value)));
        }
        std::vector<nb::object> subs;
        bool fits = true;
        std::vector<Py_ssize_t> native;
        for (PNode *s : p->kids) {
            PyNum c = constant_of(s, cx_.f->var);
            int64_t v = 0;
            nb::object big;
            if (to_int(c, v, big)) {
                native.push_back((Py_ssize_t)v);
                subs.push_back(rt::check(PyLong_FromLongLong(v)));
            } else {
                fits = false;
                subs.push_back(std::move(big));
            }
        }
        if (!fits) {
            nb::object tuple = rt::check(PyTuple_New((Py_ssize_t)subs.size()));
            for (size_t i = 0; i < subs.size(); ++i) PyTuple_SET_ITEM(tuple.ptr(), (Py_ssize_t)i, subs[i].release().ptr());
            flush(cx_);
            return constant_leaf(core::py::from_object(
                rt::call_method(cx_.instance_data, CX_NAME("get_length"), {p->name, tuple, p->axis})));
        }
        const core::DataEntry &e = entry_of(p);
        return constant_leaf(PyNum::integer(cx_.store->length(e, native, p->axis_value)));
    }

    // ---- compound expressions ----------------------------------------------------------------

    [[gnu::noinline]] PyPoly difference(PNode *p) {
        rt::RecursionGuard guard(" while substituting");
        PyPoly left = expr(p->a);
        PyPoly right = expr(p->b);
        // The right side times the integer -1, entry by entry, then the constant; then added in.
        PyNum minus_one = PyNum::integer(-1);
        for (size_t i = 0; i < right.coeff.size(); ++i) {
            PyNum &v = right.coeff.entry(i).value;
            v = core::num::mul<core::py::PyPolicy>(v, minus_one);
        }
        right.constant = core::num::mul<core::py::PyPolicy>(right.constant, minus_one);
        core::add_move(left, std::move(right));
        return left;
    }

    // ---- Dyrex --------------------------------------------------------------------------------

    static double as_double(nb::handle x) {
        if (PyFloat_CheckExact(x.ptr())) return PyFloat_AS_DOUBLE(x.ptr());
        double v = PyFloat_AsDouble(x.ptr());
        if (v == -1.0 && PyErr_Occurred()) rt::throw_error();
        return v;
    }

    [[gnu::noinline]] PyPoly power(PNode *p) {
        rt::RecursionGuard guard(" while substituting an expression");
        // Both operands whatever happens next, left first.
        PyPoly left = expr(p->a);
        PyPoly right = expr(p->b);
        require_constant(right, p->b, cx_.f->dyr);
        nb::object exponent = core::py::to_object(right.constant);
        if (size_t terms = left.coeff.size()) {
            bool variables = has_variable_terms(left);
            // The polynomial power would truncate or ignore such an exponent: refused, read as
            // `power` reads it so that an exponent it refuses fails the same way.
            double e = as_double(exponent);
            if (variables && !(std::isfinite(e) && e >= 0 && e == std::trunc(e)))
                require_constant(left, p->a, cx_.f->dyr);
            // Refused before any work: it would not end (x ** 2**40), or not fit in memory.
            size_t key_len = 0;
            for (size_t i = 0; i < terms; ++i) key_len = std::max<size_t>(key_len, left.coeff.entry(i).key.size());
            if (core::power_too_large(terms, key_len, e))
                substitute_error(cx_.f->dyr, calyxa_nodes::power_too_large_message(rt::str(p->node)));
        }
        // `left.power(exponent)`: the exponent as a float parameter, then the one algorithm.
        double e = PyFloat_AsDouble(exponent.ptr());
        if (e == -1.0 && PyErr_Occurred()) rt::throw_error();
        core::power(left, e);
        return left;
    }

    [[gnu::noinline]] PyPoly remainder(PNode *p) {
        rt::RecursionGuard guard(" while substituting an expression");
        if (constant_only(p->a) && constant_only(p->b)) {
            // (t + 1) % n and the like: both constants, left first, with no polynomial made.
            PyNum a = constant_value(p->a);
            PyNum b = constant_value(p->b);
            return constant_poly(modulo(a, b));
        }
        PyPoly left = expr(p->a);
        PyPoly right = expr(p->b);
        require_constant(left, p->a, cx_.f->dyr);
        require_constant(right, p->b, cx_.f->dyr);
        return constant_poly(modulo(left.constant, right.constant));
    }

    /// `a % b` on the constants.
    static PyNum modulo(const PyNum &a, const PyNum &b) {
        if (a.is_int() && b.is_int() && b.as_int() != 0) {
            // Python's `%` on ints: the sign of the divisor.
            int64_t x = a.as_int(), y = b.as_int();
            int64_t r = y == -1 ? 0 : x % y;
            if (r != 0 && ((r < 0) != (y < 0))) r += y;
            return PyNum::integer(r);
        }
        nb::object x = core::py::to_object(a), y = core::py::to_object(b);
        return core::py::from_object(rt::check(PyNumber_Remainder(x.ptr(), y.ptr())));
    }

    // ---- Monark ------------------------------------------------------------------------------

    [[gnu::noinline]] PyPoly numeric_function(PNode *p) {
        rt::RecursionGuard guard(" while substituting an expression");
        PyPoly operand = expr(p->operand);
        require_constant(operand, p->operand, cx_.f->mon);
        // `operation(constant)`: the constant as a float parameter first, then the function.
        const PyNum &c = operand.constant;
        double x;
        if (c.is_int()) {
            x = (double)c.as_int(); // exact to nearest, as the interpreter converts an int
        } else if (c.is_float()) {
            x = c.as_float();
        } else {
            nb::object o = core::py::to_object(c);
            x = PyFloat_AsDouble(o.ptr());
            if (x == -1.0 && PyErr_Occurred()) rt::throw_error();
        }
        auto value = calyxa_nodes::monark_logic::apply((calyxa_nodes::monark_logic::Kind)p->op, x);
        return constant_poly(core::py::from_object(calyxa_nodes::monark_logic::to_python(value)));
    }

    [[gnu::noinline]] PyPoly multi(PNode *p) {
        rt::RecursionGuard guard(" while substituting an expression");
        // Every operand first, in order, whatever the fold.
        std::vector<PyPoly> results;
        results.reserve(p->kids.size());
        for (PNode *k : p->kids) results.push_back(expr(k));
        Multi kind = (Multi)p->op;
        if (kind == Multi::Add || kind == Multi::Mul) {
            if (results.empty()) return constant_poly(PyNum::integer(kind == Multi::Add ? 0 : 1));
            PyPoly acc = std::move(results[0]);
            for (size_t i = 1; i < results.size(); ++i) {
                if (kind == Multi::Add) core::add_move(acc, std::move(results[i]));
                else core::mul_move(acc, std::move(results[i]));
            }
            return acc;
        }
        if (results.empty()) return constant_poly(PyNum::integer(0));
        for (size_t i = 0; i < results.size(); ++i) require_constant(results[i], p->kids[i], cx_.f->plur);
        int op = kind == Multi::Max ? Py_GT : Py_LT;
        nb::object best = core::py::to_object(results[0].constant);
        for (size_t i = 1; i < results.size(); ++i) {
            nb::object v = core::py::to_object(results[i].constant);
            int better = PyObject_RichCompareBool(v.ptr(), best.ptr(), op);
            if (better < 0) rt::throw_error();
            if (better) best = v;
        }
        return constant_poly(core::py::from_object(best));
    }

    [[gnu::noinline]] PyPoly foldex(PNode *p) {
        rt::RecursionGuard guard(" while substituting an expression");
        // get_index_values: both bounds, then both conversions.
        PyNum start, end;
        {
            rt::RecursionGuard inner(" while enumerating an element");
            start = constant_of(p->a, cx_.f->var);
            end = constant_of(p->b, cx_.f->var);
        }
        int64_t first = 0, last = 0;
        nb::object big_first, big_last;
        bool fits = to_int(start, first, big_first);
        fits = to_int(end, last, big_last) && fits;
        PyPoly acc = constant_poly(PyNum::integer(p->op == 1 ? 1 : 0));
        // An inner sum runs once per value of the outer ones, mostly to the same number of terms:
        // its map starts at the size it reached last time instead of growing there again.
        if (p->last_terms) acc.coeff.reserve(p->last_terms);
        Slot &slot = cx_.slots[(size_t)p->slot];
        Term t; // reused: every step overwrites what it reads
        auto step = [&] {
            cx_.tick();
            if (p->cond->kind != K::True && !rt::truthy(condition(p->cond))) return;
            term(p->operand, t);
            if (p->op == 0) {
                if (t.small) add_into(acc, t.s);
                else core::add_move(acc, std::move(t.p));
            } else {
                PyPoly q = t.small ? to_poly(std::move(t.s)) : std::move(t.p);
                core::mul_move(acc, std::move(q));
            }
        };
        if (fits) {
            for (int64_t v = first; v < last; ++v) {
                bind_value(p->slot, p->name, v);
                step();
            }
            p->last_terms = acc.coeff.size();
            return acc;
        }
        nb::object lo = big_first ? big_first : rt::check(PyLong_FromLongLong(first));
        nb::object hi = big_last ? big_last : rt::check(PyLong_FromLongLong(last));
        nb::object range = rt::call(nb::handle((PyObject *)&PyRange_Type), {lo, hi});
        nb::object it = rt::check(PyObject_GetIter(range.ptr()));
        while (PyObject *item = PyIter_Next(it.ptr())) {
            nb::object value = nb::steal(item);
            bind(p, value);
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
            slot.valid = !overflow;
            slot.value = v;
            slot.written = true;
            slot.dirty = false;
            step();
        }
        if (PyErr_Occurred()) rt::throw_error();
        p->last_terms = acc.coeff.size();
        return acc;
    }

    // ---- conditions --------------------------------------------------------------------------

    static nb::object py_bool(bool b) { return nb::borrow(b ? Py_True : Py_False); }

    nb::object compare(int op, const PyNum &l, const PyNum &r) {
        if (l.is_int() && r.is_int()) {
            int64_t a = l.as_int(), b = r.as_int();
            switch (op) {
            case Py_EQ: return py_bool(a == b);
            case Py_LE: return py_bool(a <= b);
            case Py_NE: return py_bool(a != b);
            case Py_LT: return py_bool(a < b);
            }
        }
        if (l.is_float() && r.is_float()) {
            double a = l.as_float(), b = r.as_float();
            switch (op) {
            case Py_EQ: return py_bool(a == b);
            case Py_LE: return py_bool(a <= b);
            case Py_NE: return py_bool(a != b);
            case Py_LT: return py_bool(a < b);
            }
        }
        nb::object a = core::py::to_object(l), b = core::py::to_object(r);
        return rt::check(PyObject_RichCompare(a.ptr(), b.ptr(), op));
    }

    nb::object condition(PNode *p) {
        switch (p->kind) {
        case K::True: return py_bool(true);
        case K::Compare: {
            rt::RecursionGuard guard(" while substituting a condition");
            if (constant_only(p->a) && constant_only(p->b)) {
                PyNum a = constant_value(p->a);
                PyNum b = constant_value(p->b);
                return compare(p->op, a, b);
            }
            PyPoly left = expr(p->a);
            PyPoly right = expr(p->b);
            require_constant(left, p->a, cx_.f->cond);
            require_constant(right, p->b, cx_.f->cond);
            return compare(p->op, left.constant, right.constant);
        }
        case K::CondOp: {
            rt::RecursionGuard guard(" while substituting a condition");
            Logic logic = (Logic)p->op;
            std::vector<nb::object> results;
            for (PNode *t : p->kids) {
                nb::object r = condition(t);
                if (logic == Logic::Xor) {
                    results.push_back(std::move(r));
                    continue;
                }
                bool truth = rt::truthy(r);
                if (logic == Logic::And && !truth) return py_bool(false);
                if (logic == Logic::Or && truth) return py_bool(true);
            }
            if (logic == Logic::And) return py_bool(true);
            if (logic == Logic::Or) return py_bool(false);
            if (results.empty()) return py_bool(false);
            nb::object acc = results[0];
            for (size_t i = 1; i < results.size(); ++i) acc = rt::check(PyNumber_Xor(acc.ptr(), results[i].ptr()));
            return acc;
        }
        default: break;
        }
        rt::raise(PyExc_SystemError, "native evaluation met an expression where a condition belongs");
    }
};

} // namespace

void register_module(nb::module_ &m) {
    PyObject *state = state_dict();
    if (!state) rt::raise(PyExc_SystemError, "native evaluation: no interpreter state");
    PyObject *shared = dict_get(state, CX_NAME("calyxa_transpiler.native_eval"));
    if (!shared) {
        nb::dict fresh;
        fresh["modules"] = nb::dict();
        fresh["classes"] = nb::dict();
        fresh["retired"] = nb::list();
        rt::check_int(PyDict_SetItem(state, CX_NAME("calyxa_transpiler.native_eval"), fresh.ptr()));
        shared = fresh.ptr();
    }
    Registry r;
    if (!read_registry(r)) rt::raise(PyExc_SystemError, "native evaluation: the load-time registry is damaged");
    PyObject *dict = PyModule_GetDict(m.ptr());
    nb::object snap = rt::check(PyDict_Copy(dict));
    nb::object name = rt::getattr(m, CX_NAME("__name__"));
    // A module registered again (a new interpreter-level load of it) replaces its entry; the old
    // one is kept, since `loaded_value` hands out references into it.
    if (PyObject *old = dict_get(r.modules.ptr(), name.ptr())) {
        PyObject *retired = dict_get(r.shared.ptr(), CX_NAME("retired"));
        if (retired && PyList_CheckExact(retired)) rt::check_int(PyList_Append(retired, old));
    }
    rt::check_int(PyDict_SetItem(r.modules.ptr(), name.ptr(), nb::make_tuple(nb::handle(dict), snap).ptr()));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(snap.ptr(), &pos, &k, &v)) {
        if (!PyType_Check(v) || dict_get(r.classes.ptr(), v)) continue;
        nb::object copy = rt::check(PyDict_Copy(((PyTypeObject *)v)->tp_dict));
        rt::check_int(PyDict_SetItem(r.classes.ptr(), v, copy.ptr()));
    }
}

nb::dict native_run_counts() {
    const RunCounts &counts = run_counts();
    nb::dict out;
    out["trees"] = nb::int_(counts.trees);
    out["walks"] = nb::int_(counts.walks);
    out["terms"] = nb::int_(counts.terms);
    return out;
}

namespace {
/// The record of a result.
nb::object to_record(PyPoly &&result) { return core::py::poly_to_record(std::move(result), core::py::record_type()); }

/// Set while a tree too deep to read runs through the protocol: its subtrees are not read again
/// at every level on the way down.
int g_suppressed = 0;

/// The nodes that lie, in a tree that was refused while the protocol takes it, between its root
/// and the node it was refused at: each of them would be read again down to the same node when
/// the protocol calls its `substitute`, so they take the protocol at once (counted per refusal in
/// progress; identities only). A tree changed meanwhile is still right: such a node then takes
/// the protocol, which is always correct.
std::unordered_map<PyObject *, int> *g_declined = new std::unordered_map<PyObject *, int>();

struct DeclinedWhile {
    std::vector<PyObject *> path;
    explicit DeclinedWhile(std::vector<PyObject *> &&p) : path(std::move(p)) {
        for (size_t i = 1; i < path.size(); ++i) ++(*g_declined)[path[i]];
    }
    ~DeclinedWhile() {
        for (size_t i = 1; i < path.size(); ++i) {
            auto it = g_declined->find(path[i]);
            if (--it->second == 0) g_declined->erase(it);
        }
    }
};

bool declined(PyObject *node) { return !g_declined->empty() && g_declined->count(node); }

/// Errors of reading a tree that decline to the protocol, which meets them again in its own
/// order: a missing attribute (of a node built without its initialiser, or of a foreign object
/// where a node belongs). Everything else raised while reading propagates.
bool declines(const nb::python_error &err) { return err.matches(PyExc_AttributeError); }
} // namespace

nb::object try_substitute(nb::handle node, nb::handle var_map, nb::handle instance_data) {
    if (g_suppressed || declined(node.ptr())) return nb::object();
    Context cx;
    if (!prepare(cx, var_map, instance_data)) return nb::object();
    PNode *root = nullptr;
    bool too_deep = false;
    try {
        root = lower_expr(cx, node);
    } catch (Refused &) {
        // Refused at the root itself: nothing below it was read.
        if (cx.refused_path.size() < 2) return nb::object();
        DeclinedWhile scope(std::move(cx.refused_path));
        return rt::call_method(node, CX_NAME("_substitute"), {var_map, instance_data});
    } catch (nb::python_error &err) {
        if (declines(err)) return nb::object();
        if (!err.matches(PyExc_RecursionError)) throw;
        too_deep = true;
    }
    if (too_deep) {
        // Too deep to read: the protocol from here, with the subtrees not read again.
        ++g_suppressed;
        struct Restore {
            ~Restore() { --g_suppressed; }
        } restore;
        return rt::call_method(node, CX_NAME("_substitute"), {var_map, instance_data});
    }
    ++run_counts().trees;
    Eval ev(cx);
    PyPoly result;
    try {
        result = ev.expr(root);
    } catch (...) {
        // The failing values stay bound, as they would in the protocol.
        flush_unwinding(cx);
        throw;
    }
    flush(cx);
    return to_record(std::move(result));
}


RegistrationScope::RegistrationScope(nb::handle registry) {
    auto memo = std::make_unique<RegistryMemo>();
    memo->registry = nb::borrow(registry);
    open_memos().push_back(memo.get());
    memo_ = memo.release();
}

bounds::Reader *scope_bounds(nb::handle registry) {
    for (RegistryMemo *m : open_memos())
        if (m->registry.is(registry)) return &m->bounds;
    return nullptr;
}

RegistrationScope::~RegistrationScope() {
    auto &open = open_memos();
    auto *memo = static_cast<RegistryMemo *>(memo_);
    open.erase(std::remove(open.begin(), open.end(), memo), open.end());
    delete memo;
}


// ------------------------------------------------------------------------------------------------
// Terms: a forall walk and one substitution per combination

namespace {

/// `pair` as (element, condition): an exact tuple or list of two, else null.
bool split_pair(nb::handle pair, nb::object &element, nb::object &condition) {
    PyObject *o = pair.ptr();
    if (PyTuple_CheckExact(o) && PyTuple_GET_SIZE(o) == 2) {
        element = nb::borrow(PyTuple_GET_ITEM(o, 0));
        condition = nb::borrow(PyTuple_GET_ITEM(o, 1));
        return true;
    }
    if (PyList_CheckExact(o) && PyList_GET_SIZE(o) == 2) {
        element = nb::borrow(PyList_GET_ITEM(o, 0));
        condition = nb::borrow(PyList_GET_ITEM(o, 1));
        return true;
    }
    return false;
}

} // namespace

struct TermSession::Impl {
    Context cx;
    std::vector<Eval::Level> levels;
    std::vector<nb::object> names;
    PNode *body = nullptr;
    std::vector<int64_t> combinations;
    size_t count = 0;
};

TermSession::TermSession() : impl_(std::make_unique<Impl>()) {}
TermSession::~TermSession() = default;

std::unique_ptr<TermSession> TermSession::open(nb::handle forall, nb::handle left, nb::handle right,
                                               nb::handle var_map, nb::handle data) {
    if (g_suppressed) return nullptr;
    std::unique_ptr<TermSession> session(new TermSession());
    Impl &s = *session->impl_;
    Context &cx = s.cx;
    try {
        if (!prepare(cx, var_map, data)) return nullptr;
        const Facts &f = *cx.f;
        // The test switch sends everything through the protocol.
        PyObject *force = dict_get(f.expr.dict.ptr(), CX_NAME("_force_generic"));
        if (!force || rt::truthy(force)) return nullptr;
        if (!f.walk_ok || !f.t_element || !f.element_values_ok) return nullptr;
        cx.indrel_class = nb::borrow(core::registry::indrel_type());

        if (!PyList_CheckExact(forall.ptr())) return nullptr;
        cx.lowering_scratch = true;
        for (auto &pair : items_of(forall)) {
            nb::object element, condition;
            if (!split_pair(pair, element, condition)) return nullptr;
            if (!is_type(element, f.t_element) || shadowed(element, CX_NAME("get_index_values"))) return nullptr;
            Eval::Level level;
            level.start = lower_expr(cx, rt::getattr(element, CX_NAME("start")));
            level.end = lower_expr(cx, rt::getattr(element, CX_NAME("end")));
            level.name = rt::getattr(element, CX_NAME("name"));
            level.slot = slot_of(cx, level.name);
            level.cond = lower_cond(cx, condition);
            s.names.push_back(level.name);
            s.levels.push_back(std::move(level));
        }
        cx.lowering_scratch = false;

        if (left && right) {
            // `left - right`: the base class's subtraction, which makes a Difference of the two.
            if (!f.difference_ok || _PyType_Lookup(Py_TYPE(left.ptr()), CX_NAME("__sub__")) != f.expr_sub_method ||
                _PyType_Lookup(Py_TYPE(right.ptr()), CX_NAME("__rsub__")))
                return nullptr;
            s.body = make(cx, K::Difference, nb::none());
            s.body->a = lower_expr(cx, left);
            s.body->b = lower_expr(cx, right);
        } else if (left) {
            s.body = lower_expr(cx, left);
        }
    } catch (Refused &) {
        return nullptr;
    } catch (nb::python_error &err) {
        // Reading failed where the protocol fails again in its own order, or went too deep.
        if (declines(err) || err.matches(PyExc_RecursionError)) return nullptr;
        throw;
    }
    return session;
}

bool TermSession::expand() {
    Impl &s = *impl_;
    s.combinations.clear();
    s.count = 0;
    if (s.levels.empty()) {
        s.count = 1; // one combination without values; `indices` is not touched
        return true;
    }
    ++run_counts().walks;
    Eval ev(s.cx);
    // The walk may read names before it binds them (a range or condition that reads a later
    // element): a walk that stops early must leave `indices` as it found them for the protocol's.
    nb::object before = rt::check(PyDict_Copy(indices_of(s.cx).ptr()));
    bool done;
    try {
        done = ev.expand(s.levels, s.combinations);
        flush(s.cx);
    } catch (nb::python_error &e) {
        flush_unwinding(s.cx);
        nb::object error_class = nb::borrow(s.cx.f->walk.orig(CX_NAME("SubstituteError")));
        if (!e.matches(error_class)) throw;
        nb::object text = rt::check(PyObject_Format(rt::error_value(e).ptr(), nullptr));
        nb::object message = rt::check(PyUnicode_FromFormat("in forall: %U", text.ptr()));
        rt::raise_from(rt::call(error_class, {message}), e);
    }
    if (!done) {
        nb::object indices = indices_of(s.cx);
        PyDict_Clear(indices.ptr());
        rt::check_int(PyDict_Update(indices.ptr(), before.ptr()));
        s.combinations.clear();
        return false;
    }
    s.count = s.combinations.size() / s.levels.size();
    return true;
}

size_t TermSession::count() const { return impl_->count; }
size_t TermSession::width() const { return impl_->levels.size(); }
int64_t TermSession::value(size_t k, size_t i) const { return impl_->combinations[k * impl_->levels.size() + i]; }
const std::vector<nb::object> &TermSession::names() const { return impl_->names; }

nb::object TermSession::substitute(size_t k) {
    Impl &s = *impl_;
    rt::RecursionGuard guard(" while substituting");
    s.cx.tick();
    ++run_counts().terms;
    Eval ev(s.cx);
    PyPoly result;
    try {
        size_t width = s.levels.size();
        for (size_t i = 0; i < width; ++i)
            ev.bind_value(s.levels[i].slot, s.names[i], s.combinations[k * width + i]);
        result = ev.expr(s.body);
    } catch (...) {
        // The failing combination's values stay bound, as they would in the protocol.
        flush_unwinding(s.cx);
        throw;
    }
    return to_record(std::move(result));
}

void TermSession::finish() { flush(impl_->cx); }

namespace {
/// Module `dotted` of the load-time registry as it stands now (not ok when unknown).
Module registered_module(const char *dotted) {
    Registry r;
    if (!read_registry(r)) return Module();
    return load_module(r, module_name(dotted));
}
} // namespace

bool is_own_sprawlet(nb::handle fn) {
    Module walk = registered_module("calyxa_transpiler.core.compile.sprawlet");
    return walk.ok && walk.orig(CX_NAME("sprawlet")) == fn.ptr();
}

PyObject *loaded_value(const char *module_name, const char *name) {
    Module m = registered_module(module_name);
    if (!m.ok) return nullptr;
    nb::object key = rt::check(PyUnicode_InternFromString(name));
    return m.orig(key.ptr());
}

bool names_as_loaded(const char *module_name, std::initializer_list<const char *> names) {
    Module m = registered_module(module_name);
    if (!m.ok) return false;
    for (const char *name : names) {
        nb::object key = rt::check(PyUnicode_InternFromString(name));
        if (!m.pinned(key.ptr())) return false;
    }
    return true;
}

} // namespace calyxa_nodes::eval
