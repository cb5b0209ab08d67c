// wattrun --probe: what this machine offers, without running a command. The processor, its
// packages and dies, and for each energy source whether it works here, the domains it has and,
// when it fails, why and the fix.
#pragma once

namespace wattrun {

// Prints the report on standard output. Returns 0 when at least one source works, else 1.
int run_probe();

}  // namespace wattrun
