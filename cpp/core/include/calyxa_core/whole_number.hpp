// calyxa_core/whole_number.hpp: reading a number as a Python int when it is a whole number.
//
// Bounds and coefficients arrive in whatever form the instance data had: Python ints and floats,
// numpy scalars, 0-d arrays. The integer encodings and the slack of an inequality need them as
// exact Python ints, and only when they are finite whole numbers.
#pragma once

#include <calyxa_rt/rt.hpp>

namespace calyxa_core {
namespace nb = nanobind;

/// `value` as a Python int when it is a finite whole number: ints, bools, numpy integers and
/// integer 0-d arrays by their index; floats, numpy floats and float 0-d arrays by their value
/// (3.0 counts, 2.5 and inf do not). A null object for anything else; errors other than the
/// TypeError of a value that is not a number at all propagate.
nb::object whole_number(nb::handle value);

} // namespace calyxa_core
