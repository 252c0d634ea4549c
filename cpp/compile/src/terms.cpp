// The compile stage's term loops: a forall walk and one substitution per combination, driving the
// native evaluator (see calyxa_compile/terms.hpp).
#include <calyxa_compile/terms.hpp>
#include <calyxa_nodes/plan.hpp>
#include <calyxa_rt/hits.hpp>
#include <calyxa_rt/names.hpp>

namespace names = calyxa_rt::names;

namespace calyxa_compile {
namespace rt = calyxa_rt;
namespace core = calyxa_core;
using namespace calyxa_nodes::eval;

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

constexpr const char *kSprawlet = names::kSprawletModule;

/// The walk as the sprawlet module would run it: its worker, registry class and error class as
/// bound at load, the registry class with its own initialiser.
bool walk_as_loaded(const Facts &f, const rt::LoadedModule &walk) {
    PyObject *indrel = core::registry::indrel_type().ptr();
    return walk.ok && walk.pinned(CX_NAME(names::kSprawletWorker)) && walk.pinned(CX_NAME(names::kIndrel)) &&
           walk.pinned(CX_NAME(names::kSubstituteError)) && walk.orig(CX_NAME(names::kIndrel)) == indrel &&
           methods_original(f, indrel, {CX_NAME("__init__")});
}

} // namespace

struct TermSession::Impl {
    Context cx;
    rt::LoadedModule walk; ///< the sprawlet module as registered
    std::vector<Level> levels;
    std::vector<nb::object> names;
    PNode *body = nullptr;
    std::vector<int64_t> combinations;
    size_t count = 0;
};

TermSession::TermSession() : impl_(std::make_unique<Impl>()) {}
TermSession::~TermSession() = default;

std::unique_ptr<TermSession> TermSession::open(nb::handle forall, nb::handle left, nb::handle right,
                                               nb::handle var_map, nb::handle data) {
    if (eval_state().suppressed) return nullptr;
    std::unique_ptr<TermSession> session(new TermSession());
    Impl &s = *session->impl_;
    Context &cx = s.cx;
    try {
        if (!prepare(cx, var_map, data)) return nullptr;
        const Facts &f = *cx.f;
        // The test switch sends everything through the protocol.
        PyObject *force = dict_get(f.expr.dict.ptr(), CX_NAME("_force_generic"));
        if (!force || rt::truthy(force)) return nullptr;
        s.walk = rt::loaded_module(kSprawlet);
        if (!walk_as_loaded(f, s.walk) || !f.t_element || !f.element_values_ok) return nullptr;
        cx.indrel_class = nb::borrow(core::registry::indrel_type());

        if (!PyList_CheckExact(forall.ptr())) return nullptr;
        cx.lowering_scratch = true;
        for (auto &pair : items_of(forall)) {
            nb::object element, condition;
            if (!split_pair(pair, element, condition)) return nullptr;
            if (!is_type(element, f.t_element) || shadowed(element, CX_NAME("get_index_values"))) return nullptr;
            Level level;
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
            if (!f.difference_ok ||
                rt::compat::type_lookup(Py_TYPE(left.ptr()), CX_NAME("__sub__")) !=
                    f.expr_sub_method ||
                rt::compat::type_lookup(Py_TYPE(right.ptr()), CX_NAME("__rsub__")))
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
    CX_HIT(TermLoop);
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
    ++eval_state().runs.walks;
    // The walk may read names before it binds them (a range or condition that reads a later
    // element): a walk that stops early must leave `indices` as it found them for the protocol's.
    nb::object before = rt::check(PyDict_Copy(indices_of(s.cx).ptr()));
    bool done;
    try {
        done = walk(s.cx, s.levels, s.combinations);
        flush(s.cx);
    } catch (nb::python_error &e) {
        flush_unwinding(s.cx);
        nb::object error_class = nb::borrow(s.walk.orig(CX_NAME(names::kSubstituteError)));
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
    ++eval_state().runs.terms;
    PyPoly result;
    try {
        size_t width = s.levels.size();
        for (size_t i = 0; i < width; ++i)
            bind_element(s.cx, s.levels[i].slot, s.names[i], s.combinations[k * width + i]);
        result = evaluate(s.cx, s.body);
    } catch (...) {
        // The failing combination's values stay bound, as they would in the protocol.
        flush_unwinding(s.cx);
        throw;
    }
    return to_record(std::move(result));
}

void TermSession::finish() { flush(impl_->cx); }

bool is_own_sprawlet(nb::handle fn) {
    bool own = rt::loaded_value(kSprawlet, names::kSprawletFunction) == fn.ptr();
    if (own) CX_HIT(OwnSprawlet);
    return own;
}

} // namespace calyxa_compile
