// The meter over the msr device, set up as wattrun sets it up but without a word on standard
// output, for the in-process tests, the fuzz target and the benchmarks. Null when the device or
// a register fails, after the lines that say so.
#pragma once

#include <memory>
#include <utility>

#include "meter.h"
#include "msr_source.h"
#include "processor.h"
#include "topology.h"

inline std::unique_ptr<wattrun::Meter> open_msr_meter()
{
    int failure_status = 0;
    const wattrun::Processor processor = wattrun::read_processor();
    std::unique_ptr<wattrun::MsrSource> source = wattrun::MsrSource::open(
        processor, wattrun::read_topology(wattrun::scopes_of(wattrun::register_set_of(processor))),
        {false, nullptr}, failure_status);
    if (!source) {
        return nullptr;
    }
    auto meter = std::make_unique<wattrun::Meter>(std::move(source));
    if (!meter->reset()) {
        return nullptr;
    }
    return meter;
}
