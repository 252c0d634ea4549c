/*
 * Builds one sample-set object. The class named by names::kSampleSet is looked up on `cx` and
 * called with the record, the evaluation and a fresh measuring-time value, all passed as keyword
 * arguments.
 */
#include <calyxa_decode/records.hpp>
#include <calyxa_rt/names.hpp>

namespace names = calyxa_rt::names;

namespace rt = calyxa_rt;

namespace calyxa_decode {

nb::object sample_set(nb::handle cx, nb::handle record, nb::handle evaluation) {
    nb::object sample_set_class = rt::getattr(cx, CX_NAME(names::kSampleSet));
    nb::object measuring_time = rt::call(rt::getattr(cx, CX_NAME(names::kMeasuringTime)), {});
    return rt::call_kw(sample_set_class, {},
                       {{CX_NAME("record"), record},
                        {CX_NAME("evaluation"), evaluation},
                        {CX_NAME("measuring_time"), measuring_time}});
}

} // namespace calyxa_decode
