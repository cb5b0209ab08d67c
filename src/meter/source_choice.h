// Which energy source a run reads: the msr device (Rapl) as always, and where it cannot be used,
// the kernel's perf power events or its powercap zones (KernelMeter).
//
// `auto` tries msr first, exactly as wattrun always has: it moves on only when the msr device
// cannot be opened (any error) or its unit register cannot be read (processors whose RAPL the
// kernel reaches another way, such as Xeon 6 through TPMI), and then tries perf,
// then powercap. The msr device is checked before the meter is built, so that the choice learns of
// its failure while it can still go on. When every source fails, the msr meter's own lines and
// status come first, as scripts know them, and a line per other source after them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kernel_meter.h"
#include "processor.h"
#include "rapl.h"
#include "topology.h"

namespace wattrun {

// --source's word: "auto" as nullopt (the first source that works) or a source's name as that
// source; false for another word.
bool parse_source_request(std::string_view word, std::optional<SourceKind>& source);

// Why the msr meter could not be set up: its device did not open, or its unit register, the
// first one it reads, did not read.
struct MsrFailure {
    bool at_open = false;
    int error = 0;     // errno of the open or of the read
    unsigned cpu = 0;  // whose device
    uint32_t msr = 0;  // the register that did not read
};

// The msr device of the topology's first CPU opened and the processor's unit register read as the
// meter will, without a word on any output; nullopt when the meter can be set up that far.
std::optional<MsrFailure> check_msr_device(const Processor& processor, const Topology& topology);

// The failure in one line for --probe, "msr: ...".
std::string describe(const MsrFailure& failure);

// What the meter would have printed failing so, on the outputs it uses (the sampling-mode line
// first when the device had opened); returns the status it would have ended with.
int report(const MsrFailure& failure, const MeterReport& meter_report);

// The first of perf and powercap that can be used, opened; nullptr when neither can, with
// `failures` holding their lines (each ended by a line end).
std::unique_ptr<KernelMeter> open_kernel_source(const Processor& processor,
                                                std::string& failures);

// The line that ends the failure of every source: where to see what each one needs.
constexpr const char* probe_pointer =
    "wattrun: 'wattrun --probe' shows what each source needs on this machine\n";

}  // namespace wattrun
