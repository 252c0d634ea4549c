// The compile stage's term loops, run natively.
#pragma once

#include <calyxa_rt/rt.hpp>

#include <memory>
#include <vector>

namespace calyxa_compile {
namespace nb = nanobind;

/// One constraint or penalty term over its forall, natively: the forall walk of `sprawlet` and
/// then one substitution per combination, with one plan for all of them (the tree is read once)
/// and the element values kept in native slots, written through to `indices` before anything
/// else can look and at the end.
class TermSession {
  public:
    /// A session for `forall` and the body `left - right` (a constraint's sides), `left` alone
    /// (a penalty's expression, `right` null) or nothing (`left` null: the walk only; `var_map`
    /// may then be null too). Null when the evaluator does not own all of it, when the walk's
    /// module names are not those bound at load, or while the protocol is forced: nothing has
    /// happened then. Names read here are read once for the whole term.
    static std::unique_ptr<TermSession> open(nb::handle forall, nb::handle left, nb::handle right,
                                             nb::handle var_map, nb::handle data);
    ~TermSession();

    /// Walk the forall as `sprawlet` does, with its effects on `indices` and its errors (a
    /// SubstituteError comes wrapped as `sprawlet` wraps it). False when a range left the int64s:
    /// then `indices` is as it was before the walk, nothing found may be used, and the protocol's
    /// walk runs instead.
    bool expand();
    size_t count() const; ///< combinations found (1 for an empty forall)
    size_t width() const; ///< values per combination
    int64_t value(size_t k, size_t i) const;
    const std::vector<nb::object> &names() const; ///< the element names, forall order

    /// Bind combination `k` in `indices` and substitute the body: a new record.
    nb::object substitute(size_t k);
    /// Write the bindings still pending to `indices`.
    void finish();

  private:
    TermSession();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// Is `fn` the forall walk's own `sprawlet`, as its module bound it at load?
bool is_own_sprawlet(nb::handle fn);

} // namespace calyxa_compile
