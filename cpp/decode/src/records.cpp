#include <calyxa_decode/records.hpp>

namespace rt = calyxa_rt;

namespace calyxa_decode {

nb::object sample_set(nb::handle cx, nb::handle record, nb::handle evaluation) {
    nb::object sample_set_class = rt::getattr(cx, CX_NAME("SampleSet"));
    nb::object measuring_time = rt::call(rt::getattr(cx, CX_NAME("MeasuringTime")), {});
    return rt::call_kw(sample_set_class, {},
                       {{CX_NAME("record"), record},
                        {CX_NAME("evaluation"), evaluation},
                        {CX_NAME("measuring_time"), measuring_time}});
}

} // namespace calyxa_decode
