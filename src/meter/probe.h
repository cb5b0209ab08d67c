// wattrun --probe: what this machine offers, without running a command. The processor, its
// packages and dies, for each energy source whether it works here, the domains it has and, when
// it fails, why and the fix; then the GPUs.
#pragma once

namespace wattrun {

// Prints the report on standard output. Returns 0 when at least one source works, else 1.
int run_probe();

// The GPUs' part of the report, after the sources', and only once privilege has been dropped (it
// loads the vendors' libraries): each GPU found and how it would be read, or why it cannot be,
// and what keeps a GPU of the machine from being looked at, with the fix. Nothing when the
// machine has no GPU.
void probe_gpus();

}  // namespace wattrun
