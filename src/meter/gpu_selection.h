// Which GPUs a run measures beside the package (--gpu), opened after privilege is dropped:
// - auto, the default: every GPU found that can be read, except where the job says which are its
//   own: CUDA_VISIBLE_DEVICES for NVIDIA's, ROCR_VISIBLE_DEVICES and then HIP_VISIBLE_DEVICES
//   (which counts within it) for AMD's, so that a job on a shared node is charged for its own
//   GPUs. Set, such a variable names GPUs by UUID, exactly, or by integer index in PCI bus order
//   among that vendor's GPUs this process may open (the order nvidia-smi shows; CUDA counts that
//   way with CUDA_DEVICE_ORDER=PCI_BUS_ID, and a warning says so when it is not set and the order
//   matters); empty, it names none; its first entry that names no GPU ends it, as for CUDA, with a
//   warning. A MIG instance ("MIG-...") is measured as its parent GPU, marked shared. No GPU, no
//   library, a driver that is not loaded: nothing is measured, and nothing is said.
// - LIST: the GPUs named, comma-separated, by wattrun's index (--probe's numbers: every GPU found,
//   in PCI bus order) or UUID. One that cannot be read ends wattrun before anything starts.
// - none: no GPU; no library is loaded and no GPU file read.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gpu.h"

namespace wattrun {

enum class GpuMode { automatic, list, none };

struct GpuRequest {
    GpuMode mode = GpuMode::automatic;
    std::vector<std::string> entries;  // LIST's names: indices ("1") and UUIDs ("GPU-...")
};

// What --gpu's word must be, for the message of one that is not.
constexpr const char* gpu_request_expected =
    "auto, none, or a comma-separated list of GPU indices and UUIDs, such as 0,2 or "
    "GPU-8932f937-d72c-4106-c12f-20bd9faed9f6";

// --gpu's word: "auto", "none", or a comma-separated list of whole numbers and UUIDs (GPU-... or
// MIG-...); false for anything else (an empty entry among them).
bool parse_gpu_request(std::string_view word, GpuRequest& request);

// Every GPU the backends find, numbered in PCI bus order, with what they could not look at.
GpuDiscovery discover_gpus(Warnings* warnings);

// The GPUs `request` asks for, each read once, in the order of their index; warnings (about the
// visibility variables, and later a GPU's) go to `warnings` too. With a LIST that cannot be met:
// none, after the lines that say why and the fix on standard error, with `failure_status` set to
// 127.
std::vector<std::unique_ptr<Gpu>> open_gpus(const GpuRequest& request, Warnings* warnings,
                                            int& failure_status);

}  // namespace wattrun
