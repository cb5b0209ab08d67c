// Standard input, output and error as wattrun finds and leaves them.
#pragma once

namespace wattrun {

// Puts /dev/null on each of descriptors 0, 1 and 2 that is closed (`wattrun cmd >&- 2>&-`).
// Called before anything is opened: otherwise the device or the trace would take a free standard
// number, and what is written to "standard error" (the child's exec message, say) would land in
// rapl.csv. Best effort: without /dev/null nothing better can be done.
void open_closed_standard_descriptors();

// After the last write to standard output: flushes it and returns 0 when every write reached it,
// else the error of the one that did not (`errno_after_writes`, the errno the writes left, when
// it says which; EIO else).
int standard_output_error(int errno_after_writes);

}  // namespace wattrun
