// calyxa_nodes/bounds.hpp: the bounds of one entry of a subscripted decision variable.
//
// ┌──────────────────────────────────────────────────────────────────────────────────────────────┐
// │ A subscripted integer or continuous variable takes, for each entry it registers, the bounds  │
// │ `np.array(constant)[subscripts]` of its bound expressions' constants (the zero-dimensional   │
// │ array itself when the constant has no axes). Done literally, each new entry copies the whole │
// │ bound array (a list is converted anew), which makes a model of n such entries cost n^2.      │
// │                                                                                              │
// │ The reader below gives the same objects while reading only the entry, as long as `np.array` │
// │ is numpy's own function (as numpy had it when the variable module loaded):                   │
// │ - an exact ndarray is indexed in place: the entry of a copy is a new number scalar equal to  │
// │   the array's own entry, of the same dtype (an object array's entry is the very object, as  │
// │   a copy shares it);                                                                         │
// │ - an exact list or tuple is converted once per reader: the dtype numpy infers depends on     │
// │   every entry, so it cannot be read from one entry. The conversion is kept while the reader │
// │   lives (one compilation's registration scope, else one evaluator call), so a list changed   │
// │   by code running in the middle of it is not seen again; nothing in the package changes one; │
// │ - everything that would not be a new scalar of its own comes from a fresh copy, as in the    │
// │   plain `np.array(constant)[subscripts]`: a part of the array (fewer subscripts than axes, a │
// │   view into the copy), a zero-dimensional array (stored as the copy itself), an entry of a   │
// │   structured dtype (a view).                                                                 │
// │ The order of effects is kept: both constants are made ready (and converted) before either is │
// │ indexed, as `np.array` of each came before either was indexed.                               │
// └──────────────────────────────────────────────────────────────────────────────────────────────┘
#pragma once

#include <calyxa_rt/rt.hpp>

#include <vector>

namespace calyxa_nodes::bounds {
namespace nb = nanobind;

/// Record numpy's `array`, `ndarray` and `void` as `np` (the module the variable module binds)
/// holds them now: called once, at the variable module's load. Shared through the interpreter
/// state, so every module's copy of the reader compares with the same objects.
void remember_numpy(nb::handle np);

class Reader {
  public:
    /// One bound's constant, ready to be indexed: `np.array(constant)`, or what reads the same.
    struct Ready {
        nb::object array;
        nb::object array_fn; ///< the `np.array` it was made ready with (a part is copied with it)
        bool shared = false; ///< not a copy of our own: the caller's ndarray, or a kept conversion
    };

    /// Whether `prepare(array_fn, constant)` may run code of the caller's (a replaced np.array,
    /// or numpy converting anything but an array, a number or a list kept already): callers that
    /// defer writes others could look at make them first.
    bool may_run_code(nb::handle array_fn, nb::handle constant) const;

    /// `array_fn(constant)` (`array_fn` being `np.array` as the caller looked it up), or the
    /// constant itself / its kept conversion when indexing it gives what the copy would give.
    Ready prepare(nb::handle array_fn, nb::handle constant);

    /// The bound of the entry at `subscripts` (a tuple of ints): `ready[subscripts]` when it has
    /// axes, else the zero-dimensional array.
    nb::object at(const Ready &ready, nb::handle subscripts);

  private:
    struct Kept {
        nb::object constant, array; ///< the constant is held: its identity stays its own
    };
    std::vector<Kept> kept_;
    size_t next_ = 0; ///< the slot the next conversion replaces once the table is full
};

} // namespace calyxa_nodes::bounds
