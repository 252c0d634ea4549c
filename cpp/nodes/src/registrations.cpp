// Registrations remembered between calls (see plan.hpp).
#include <calyxa_nodes/plan.hpp>

#include <algorithm>

namespace calyxa_nodes::eval {

namespace {

/// The label's dict in `outer` (an exact dict; the label an exact str), or null.
nb::object inner_dict(const nb::object &outer, nb::handle label) {
    return nb::borrow(dict_get(outer.ptr(), label.ptr()));
}

bool plain_dict(const nb::object &d) { return !d || PyDict_CheckExact(d.ptr()); }
uint64_t version_of(const nb::object &d) { return d ? dict_version(d.ptr()) : 0; }

} // namespace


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

RegistrationScope::RegistrationScope(nb::handle registry) {
    auto memo = std::make_unique<RegistryMemo>();
    memo->registry = nb::borrow(registry);
    eval_state().open_memos.push_back(memo.get());
    memo_ = memo.release();
}

bounds::Reader *scope_bounds(nb::handle registry) {
    for (RegistryMemo *m : eval_state().open_memos)
        if (m->registry.is(registry)) return &m->bounds;
    return nullptr;
}

RegistrationScope::~RegistrationScope() {
    auto &open = eval_state().open_memos;
    auto *memo = static_cast<RegistryMemo *>(memo_);
    open.erase(std::remove(open.begin(), open.end(), memo), open.end());
    delete memo;
}


} // namespace calyxa_nodes::eval
