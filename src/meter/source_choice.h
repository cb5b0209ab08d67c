// Which energy source a run reads: the msr device (msr_source.h) by default, and where it cannot
// be used, the kernel's perf power events or its powercap zones.
//
// `auto` tries msr first: its registers are the ones every other source reads through the kernel,
// with the least in between, and its lines and statuses are the ones scripts match. It moves on
// only when the msr device cannot be opened (any error) or its unit register cannot be read
// (processors whose RAPL the kernel reaches another way, such as Xeon 6 through TPMI), and then
// tries perf, then powercap. The msr device is checked before the source is set up, so that the
// choice learns of its failure while it can still go on. When every source fails, the msr
// source's own lines and status come first, then a line per other source.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "energy_source.h"
#include "processor.h"
#include "topology.h"

namespace wattrun {

// Why the msr source could not be set up: its device did not open, or its unit register, the
// first one it reads, did not read.
struct MsrFailure {
    bool at_open = false;
    int error = 0;     // errno of the open or of the read
    unsigned cpu = 0;  // whose device
    uint32_t msr = 0;  // the register that did not read
};

// The msr device of the topology's first CPU opened and the processor's unit register read as the
// source will, without a word on any output; nullopt when the source can be set up that far.
std::optional<MsrFailure> check_msr_device(const Processor& processor, const Topology& topology);

// The failure in one line for --probe, "msr: ...".
std::string probe_line(const MsrFailure& failure);

// A kernel source (perf or powercap) opened without a word; null when it cannot be used, with
// `failure` saying why and how to fix it in one line.
std::unique_ptr<EnergySource> open_kernel_source(SourceKind kind, const Processor& processor,
                                                 std::string& failure);

// The source `request` names (nullopt: auto), set up before privilege is dropped, its
// sampling-mode line and set-up warnings reported. Null when none can be used, after the lines
// that say why on standard error; `failure_status` is then wattrun's status (2, 3 or 127).
std::unique_ptr<EnergySource> open_source(const std::optional<SourceKind>& request,
                                          const Processor& processor, const MeterReport& report,
                                          int& failure_status);

// Why none of the sources `request` allows (nullopt: auto's msr, perf and powercap) can be used
// here: one line per source, as --probe says it ("msr: /dev/cpu/0/msr: No such file or
// directory", "perf: ..."), in the order they are tried. Empty when one of them can, whose own
// set-up may still fail later as open_source reports it. Prints nothing and keeps nothing open.
std::vector<std::string> unusable_sources(const std::optional<SourceKind>& request,
                                          const Processor& processor);

// The line that ends the failure of every source: where to see what each one needs.
constexpr const char* probe_pointer =
    "wattrun: 'wattrun --probe' shows what each source needs on this machine\n";

}  // namespace wattrun
