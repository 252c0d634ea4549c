// The plan of the native evaluator: what reading a tree makes of it, and what a driver of the
// evaluator (a single substitution here, the term loops of the compile stage) works with.
//
// A call has two phases. Lowering (lower.cpp) reads the tree into plan nodes and decides
// eligibility; it has no effects, so a refusal (or any error while reading) leaves the caller free
// to take the protocol. Evaluation (run_plan.cpp) then runs the plan with the same order of
// effects as the protocol. What may be owned at all is read from the modules and classes once and
// kept while they are unchanged (facts.cpp); what a compilation learns of its registry's
// registrations is kept across its calls (registrations.cpp).
#pragma once

#include <calyxa_core/instance_data.hpp>
#include <calyxa_core/poly_python.hpp>
#include <calyxa_core/registry.hpp>
#include <calyxa_nodes/bounds.hpp>
#include <calyxa_nodes/eval.hpp>
#include <calyxa_nodes/node_helpers.hpp>
#include <calyxa_nodes/rules/conditions.hpp>
#include <calyxa_nodes/rules/monark.hpp>
#include <calyxa_nodes/rules/plurix.hpp>
#include <calyxa_nodes/rules/variable.hpp>
#include <calyxa_rt/state.hpp>

#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

namespace calyxa_nodes::eval {
namespace rt = calyxa_rt;
namespace core = calyxa_core;
using core::IndexKey;
using core::py::PyNum;
using core::py::PyPoly;
using Module = rt::LoadedModule;
using Registry = rt::LoadedTables;

inline PyObject *dict_get(PyObject *d, PyObject *key) {
    PyObject *v = PyDict_GetItemWithError(d, key);
    if (!v && PyErr_Occurred()) rt::throw_error();
    return v;
}

/// The version of a dict: it changes with every change of the dict, and no two dicts share one.
inline uint64_t dict_version(PyObject *d) { return rt::compat::dict_version(d); }

// ------------------------------------------------------------------------------------------------
// Plans

struct LabelMemo;

enum class K {
    Number, Difference, Element, DecVar, WholePlaceholder, Subscript, ArrayLength, Multi, Foldex,
    Pow, Mod, Monark, True, Compare, CondOp
};
using VarKind = rules::variable::Kind;
using Multi = rules::plurix::Kind;
using Logic = rules::conditions::Logic;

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
    int64_t length = 0;       ///< ArrayLength of a whole placeholder: its value ...
    uint64_t length_store = 0; ///< ... read in the store of this number
    int fixed = -1; ///< DecVar, Subscript: whether fixed_variables has the name (-1 not asked yet)
    size_t last_terms = 0;     ///< Foldex: terms of its result the last time it ran in this call
    LabelMemo *memo = nullptr; ///< what is known of the registrations of its label (checked in this call)
    bool memo_asked = false;
    mutable int8_t small = -1; ///< a leaf, or a sum or product of a few leaves (-1 not asked yet)
    mutable int8_t nested = -1; ///< a sum or product of a few such small operands (-1 not asked yet)
    PyNum number;               ///< Number: `value` read natively, when it is an int64 or a double
    bool number_read = false;   ///< ... and `number` holds it
    /// Foldex: a sum whose operand is a sum of leaves and of small sums and products of leaves,
    /// whose operands go straight into the result (-1 not asked yet; see Eval::foldex).
    mutable int8_t spread = -1;
    mutable int8_t leaf_products = -1; ///< a sum whose operands are leaves and small products of leaves
    /// A binary variable's Subscript in such an operand: an earlier leaf of the same operand with
    /// the same label and subscripts (`x[e[0]]` twice in `x[e[0]] + x[e[1]] - 2 * x[e[0]] * x[e[1]]`).
    /// Within one evaluation of the operand it registers the same pair, so its index is reused.
    PNode *twin = nullptr;
    bool twinned = false;    ///< ... some later leaf is its twin: its index is kept
    int64_t kept_index = 0;  ///< the index it gave, valid while Context::epoch is `kept_epoch`
    uint64_t kept_epoch = 0;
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
    Module expr, var, cond, plur, fold, dyr, mon;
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
    nb::object unary[calyxa_nodes::rules::monark::kKindCount]; ///< UnaryOpeKind members, declaration order
    bool data_type_ok = false; ///< InstanceData's `indices` / `fixed_variables` the original ones
    bool indrel_ok = false;    ///< Indrel's registration methods and fields the original ones
    // A constraint's body `left - right`: the base class's subtraction and Difference's initialiser.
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

/// The facts for this call: the kept ones while they are current, else read anew.
std::shared_ptr<const Facts> current_facts();
/// Are `names` of class `cls` still the functions in its dict at load (looked up through the
/// MRO, as an instance would find them)?
bool methods_original(const Facts &f, PyObject *cls, std::initializer_list<PyObject *> names);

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
    /// The index of the subscripts `k[0..n)`, or null.
    const int64_t *find(const int64_t *k, uint32_t n) {
        if (!dense_) return map_.find(IndexKey(k, n));
        if (n != len_ || k[0] < 0) return nullptr;
        const std::vector<int64_t> *row = &row0_;
        if (n == 2) {
            if ((size_t)k[0] >= rows_.size() || k[1] < 0) return nullptr;
            row = &rows_[(size_t)k[0]];
        }
        size_t at = (size_t)k[n - 1];
        if (at >= row->size() || (*row)[at] < 0) return nullptr;
        return &(*row)[at];
    }
    int64_t *find(const IndexKey &k) {
        if (!dense_) return map_.find(k);
        if (k.size() != len_ || k[0] < 0 || (len_ == 2 && k[1] < 0)) return nullptr;
        std::vector<int64_t> *row = len_ == 1 ? &row0_ : (size_t)k[0] < rows_.size() ? &rows_[(size_t)k[0]] : nullptr;
        size_t at = (size_t)k[len_ - 1];
        if (!row || at >= row->size() || (*row)[at] < 0) return nullptr;
        return &(*row)[at];
    }
    void insert(IndexKey k, int64_t index) {
        if (dense_ && count_ == 0 && (k.size() == 1 || k.size() == 2)) len_ = k.size();
        if (dense_ && !place(k, index)) spill();
        if (!dense_) {
            uint64_t h = k.hash();
            map_.insert_new(std::move(k), h, index);
        }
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

/// Note the registry's dicts for `m` as they are now, after a change the memory took part in.
void note_dicts(LabelMemo &m);
/// Are the registry's dicts for `m` exactly as last noted?
bool unchanged(const LabelMemo &m);
/// Bring `m` up to date with `registry` at a label's first use in a call: kept while unchanged,
/// else begun anew. False when the label's dicts are not plain dicts (the memory is not used).
bool sync(LabelMemo &m, nb::handle registry);

// ------------------------------------------------------------------------------------------------
// One call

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
    /// Moves whenever an element is bound or code other than the evaluator's may have run (a
    /// node that is not a leaf, a call into Python, an object number): an index kept by a leaf
    /// (PNode::kept_index) is reused only while it stands where it stood when the leaf ran.
    uint64_t epoch = 1;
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
bool prepare(Context &cx, nb::handle var_map, nb::handle instance_data);

// ------------------------------------------------------------------------------------------------
// Lowering (lower.cpp): read the tree, decide eligibility

/// Thrown where the evaluator does not own a node; `Context::refused_path` says where.
struct Refused {};

PNode *lower_expr(Context &cx, nb::handle node);
PNode *lower_cond(Context &cx, nb::handle node);
PNode *make(Context &cx, K kind, nb::handle node);
/// The slot of an element name (refused unless an exact str).
int slot_of(Context &cx, nb::handle name);
/// Is `name` one of the instance's own attributes, shadowing the class's method?
bool shadowed(nb::handle node, PyObject *name);
bool shadowed(nb::handle node, std::initializer_list<PyObject *> names);
inline bool is_type(nb::handle node, PyTypeObject *t) { return t && Py_TYPE(node.ptr()) == t; }
using calyxa_nodes::items_of;
/// Errors of reading a tree that decline to the protocol, which meets them again in its own
/// order: a missing attribute (of a node built without its initialiser, or of a foreign object
/// where a node belongs). Everything else raised while reading propagates.
inline bool declines(const nb::python_error &err) { return err.matches(PyExc_AttributeError); }

// ------------------------------------------------------------------------------------------------
// Evaluation (run_plan.cpp)

/// One level of a forall: its element's bounds and name, its condition.
struct Level {
    PNode *start = nullptr, *end = nullptr, *cond = nullptr;
    nb::object name;
    int slot = -1;
};

/// The polynomial of the plan `p`.
PyPoly evaluate(Context &cx, PNode *p);
/// The forall walk: every combination whose conditions hold, appended to `out` (`levels.size()`
/// values each), with the walk's effects on `indices`. False when a range bound leaves the
/// int64s (the caller then puts `indices` back as it was and runs the protocol's walk).
bool walk(Context &cx, const std::vector<Level> &levels, std::vector<int64_t> &out);
/// `indices[name] = v` for the element of native slot `slot`.
void bind_element(Context &cx, int slot, nb::handle name, int64_t v);
/// `indices` as the instance data holds it now, owned for the use.
nb::object indices_of(const Context &cx);
/// Write the element values bound since their last write to `indices`.
void flush(Context &cx);
/// The same while an error is on its way out: that error is the one to report.
void flush_unwinding(Context &cx) noexcept;
/// The record of a result.
nb::object to_record(PyPoly &&result);

// ------------------------------------------------------------------------------------------------
// The evaluator's state, one for the interpreter (every module's copy of this code shares it)

struct RunCounts {
    uint64_t trees = 0, walks = 0, terms = 0;
};

struct EvalState {
    static constexpr const char *kStateKey = "calyxa_nodes.eval";
    /// Native runs begun, for the tests that must see that the native path ran.
    RunCounts runs;
    /// The memories of the registries of the open scopes, innermost last.
    std::vector<RegistryMemo *> open_memos;
    /// The kept facts (see current_facts).
    std::shared_ptr<const Facts> facts;
    /// Set while a tree too deep to read runs through the protocol: its subtrees are not read
    /// again at every level on the way down.
    int suppressed = 0;
    /// The nodes that lie, in a tree that was refused while the protocol takes it, between its
    /// root and the node it was refused at: each of them would be read again down to the same
    /// node when the protocol calls its `substitute`, so they take the protocol at once (counted
    /// per refusal in progress; identities only). A tree changed meanwhile is still right: such a
    /// node then takes the protocol, which is always correct.
    std::unordered_map<PyObject *, int> declined;
};

inline EvalState &eval_state() { return rt::interpreter_state<EvalState>(); }

} // namespace calyxa_nodes::eval
