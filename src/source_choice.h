// Which energy source a run reads: the msr device (Rapl) as always, and where it cannot be used,
// the kernel's perf power events or its powercap zones (KernelMeter).
//
// `auto` tries msr first, exactly as wattrun always has: it moves on only when the msr device of
// CPU 0 cannot be opened (any error) or its unit register cannot be read (processors whose RAPL
// the kernel reaches another way, such as Xeon 6 through TPMI), and then tries perf, then
// powercap. When every source fails, the msr meter's own messages and status come first, as
// scripts know them, and a line per other source after them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kernel_meter.h"
#include "processor.h"

namespace wattrun {

enum class SourceRequest { automatic, msr, perf, powercap };

// "auto", "msr", "perf", "powercap" as a request; nullopt for another word.
std::optional<SourceRequest> parse_source_request(std::string_view word);

// Whether the msr device of CPU 0 opens and its unit register reads, found without a word on any
// output. `why` says what failed otherwise, in one line that starts with "msr: ".
bool msr_is_usable(std::string& why);

// The first of perf and powercap that can be used, opened; nullptr when neither can, with
// `failures` holding their lines (each ended by a line end).
std::unique_ptr<KernelMeter> open_kernel_source(const Processor& processor,
                                                std::string& failures);

// Prints `lines` on standard error when the process exits: the other sources' lines after the
// msr meter's own, which end the process where they are printed.
void print_at_exit(std::string lines);

}  // namespace wattrun
