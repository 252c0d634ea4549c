// The modeling library's result records, as every decoder builds them.
#pragma once

#include <calyxa_rt/rt.hpp>

namespace calyxa_decode {
namespace nb = nanobind;

/// `cx.SampleSet(record=record, evaluation=evaluation, measuring_time=cx.MeasuringTime())`, with
/// the interpreter's order of effects: `SampleSet` is looked up, then `MeasuringTime` is looked up
/// and called, then the sample set is made.
nb::object sample_set(nb::handle cx, nb::handle record, nb::handle evaluation);

} // namespace calyxa_decode
