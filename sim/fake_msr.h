// In-process control of the simulated msr device, for tests linked against it.
#pragma once

#include <cstdint>

extern "C" {
// Until unpinned, reads of register `msr` return `value` instead of the simulated one.
void fake_msr_pin(uint32_t msr, uint64_t value);
void fake_msr_unpin_all();
}
