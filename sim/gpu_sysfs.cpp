/*
 * Answers opens, preads and directory reads under two sysfs roots from one simulated set of GPUs.
 * An open is routed by root, then by card number or bus id, then by file name. Fixed text is
 * written into a descriptor when it is opened, whereas power and energy files take a slot in a
 * shared table, so that a pread can format the reading of that moment. Directories come from a
 * small pool of listings whose addresses serve as the DIR pointers. close must be told of
 * descriptors, since the settings are read again only once no slot is in use.
 */
#include "gpu_sysfs.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "gpu_model.h"
#include "interpose.h"
#include "machine.h"

namespace wattrun::sim {
namespace {

// Neither root ends in a slash: under() and open() look at the character after the prefix to tell
// the directory itself from what lies in it.
constexpr const char* drm_root = "/sys/class/drm";
constexpr const char* pci_root = "/sys/bus/pci/devices";
// The package channel of an xe card that also has a card channel: the GPU package alone, less
// than the whole board, so that reading the wrong channel shows.
constexpr double package_share = 0.8;

enum class TickFile { power, energy, package_energy };

// A slot of the table that pread searches. An fd of -1 marks it free, and position is the index
// into State::gpus that format_tick_file reads through.
struct OpenTickFile {
    int fd = -1;
    unsigned position = 0;
    TickFile file = TickFile::power;
};

struct Listing {
    bool open = false;
    // Sized for the DRM root, the longest listing: "version" and three names per card, so two
    // cards make 7.
    char names[3 * max_gpus + 1][32] = {};
    int count = 0;
    int next = 0;
    dirent entry{};
};

struct State {
    SimGpus gpus;
    timespec started{};
    // A slot is held per open, not per file: the same file opened twice takes two.
    OpenTickFile tick_files[4 * max_gpus];
    int open_tick_files = 0;
    Listing listings[4];
};

State& state()
{
    static State the_state;
    return the_state;
}

// The settings anew and the clock restarted, while no file that is read at every tick is open.
void configure_if_idle()
{
    // Slots refer to GPUs by index and readings count from `started`, so changing either under an
    // open file would make its counter jump. Until the first tick file is open the clock restarts
    // at every open and opendir, which puts time 0 at that file's opening; files opened after it
    // share the same clock.
    State& s = state();
    if (s.open_tick_files == 0) {
        read_gpu_settings(s.gpus);
        clock_gettime(CLOCK_MONOTONIC, &s.started);
    }
}

bool has_card(const SimGpu& gpu)
{
    return (is_amd(gpu) || is_intel(gpu)) && gpu.driver_bound;
}

bool has_hwmon(const SimGpu& gpu)
{
    return has_card(gpu) && gpu.kind != GpuKind::intel_integrated;
}

// The GPU of DRM card `card`: the cards are the AMD and Intel GPUs with a driver, in order.
const SimGpu* gpu_of_card(unsigned card)
{
    const SimGpus& gpus = state().gpus;
    unsigned number = 0;
    for (unsigned i = 0; i < gpus.count; ++i) {
        // The short circuit counts only GPUs that have a card. With an NVIDIA GPU first and a
        // bound AMD GPU second, card 0 is the one at index 1.
        if (has_card(gpus.gpu[i]) && number++ == card) {
            return &gpus.gpu[i];
        }
    }
    return nullptr;
}

// Whatever is neither AMD nor one of the two i915 kinds comes out as "xe", NVIDIA included, so
// call this only for a GPU that has a card.
const char* driver_of(const SimGpu& gpu)
{
    if (is_amd(gpu)) {
        return "amdgpu";
    }
    return gpu.kind == GpuKind::intel_i915 || gpu.kind == GpuKind::intel_integrated ? "i915" : "xe";
}

unsigned vendor_of(const SimGpu& gpu)
{
    return gpu.kind == GpuKind::nvidia ? 0x10de : is_amd(gpu) ? 0x1002 : 0x8086;
}

unsigned device_id_of(const SimGpu& gpu)
{
    switch (gpu.kind) {
    case GpuKind::amd:
        return 0x744C;
    case GpuKind::amd_apu:
        return 0x15BF;
    case GpuKind::intel_integrated:
        return 0xA7A0;
    case GpuKind::nvidia:
        return 0x20B0;
    default:
        return 0x56A0;
    }
}

// Bus 3, device 0 gives "0000:03:00.0", 12 characters. The PCI listing, the uevent text and the
// path matching in open_pci_file all use this form, which lets a caller go from one to the other.
void bus_id_of(const SimGpu& gpu, char* text, size_t size)
{
    std::snprintf(text, size, "0000:%02x:%02x.0", pci_bus_of(gpu), pci_device_of(gpu));
}

int no_such_file()
{
    errno = ENOENT;
    return -1;
}

int open_tick_file(const SimGpu& gpu, TickFile file, int flags)
{
    State& s = state();
    for (OpenTickFile& slot : s.tick_files) {
        if (slot.fd >= 0) {
            continue;
        }
        // The descriptor is opened on empty text, because pread takes the answer from
        // format_tick_file. The slot is filled only on success, so a failed open leaves it free.
        const int fd = open_text("fake-hwmon", "", flags);
        if (fd >= 0) {
            slot = {fd, gpu.position, file};
            ++s.open_tick_files;
        }
        return fd;
    }
    errno = EMFILE;
    return -1;
}

// A file of the GPU's hwmon directory.
int open_hwmon_file(const SimGpu& gpu, const char* name, int flags)
{
    if (std::strcmp(name, "name") == 0) {
        char text[16];
        std::snprintf(text, sizeof text, "%s\n", driver_of(gpu));
        return open_text("fake-hwmon", text, flags);
    }
    if (is_amd(gpu)) {
        // An AMD GPU has one of the two power files, chosen by its settings; asking for the other
        // one fails with ENOENT.
        return std::strcmp(name, gpu.power_input ? "power1_input" : "power1_average") == 0
                   ? open_tick_file(gpu, TickFile::power, flags)
                   : no_such_file();
    }
    const bool card_channel = gpu.kind == GpuKind::intel_xe;
    // intel_xe has both channels and intel_xe_pkg only the second, which is how a reader meets a
    // card without energy1_input.
    const bool package_channel = gpu.kind == GpuKind::intel_xe || gpu.kind == GpuKind::intel_xe_pkg;
    if (gpu.kind == GpuKind::intel_i915 && std::strcmp(name, "energy1_input") == 0) {
        return open_tick_file(gpu, TickFile::energy, flags);
    }
    if (card_channel && std::strcmp(name, "energy1_input") == 0) {
        return open_tick_file(gpu, TickFile::energy, flags);
    }
    if (card_channel && std::strcmp(name, "energy1_label") == 0) {
        return open_text("fake-hwmon", "card\n", flags);
    }
    if (package_channel && std::strcmp(name, "energy2_input") == 0) {
        // Next to a card channel the package shows its reduced share; where it is the only channel
        // it carries the full counter.
        return open_tick_file(gpu, card_channel ? TickFile::package_energy : TickFile::energy,
                              flags);
    }
    if (package_channel && std::strcmp(name, "energy2_label") == 0) {
        return open_text("fake-hwmon", "pkg\n", flags);
    }
    return no_such_file();
}

// A file of /sys/class/drm/cardN/device/.
int open_device_file(const SimGpu& gpu, const char* name, int flags)
{
    char text[256];
    if (std::strcmp(name, "uevent") == 0) {
        char bus_id[16];
        bus_id_of(gpu, bus_id, sizeof bus_id);
        std::snprintf(text, sizeof text,
                      "DRIVER=%s\nPCI_CLASS=30000\nPCI_ID=%04X:%04X\nPCI_SUBSYS_ID=%04X:0000\n"
                      "PCI_SLOT_NAME=%s\n",
                      driver_of(gpu), vendor_of(gpu), device_id_of(gpu), vendor_of(gpu), bus_id);
        return open_text("fake-drm", text, flags);
    }
    if (is_amd(gpu) && std::strcmp(name, "mem_info_vram_total") == 0) {
        // In bytes: 536870912 (512 MiB) for an APU and 17179869184 (16 GiB) for the others.
        std::snprintf(text, sizeof text, "%llu\n",
                      gpu.kind == GpuKind::amd_apu ? 512ULL << 20 : 16ULL << 30);
        return open_text("fake-drm", text, flags);
    }
    if (is_amd(gpu) && std::strcmp(name, "product_name") == 0) {
        std::snprintf(text, sizeof text, "%s\n", gpu.name);
        return open_text("fake-drm", text, flags);
    }
    if (is_amd(gpu) && std::strcmp(name, "unique_id") == 0) {
        std::snprintf(text, sizeof text, "%s\n", gpu.uuid);
        return open_text("fake-drm", text, flags);
    }
    unsigned hwmon = 0;
    int consumed = 0;
    // sscanf returns 1 as soon as the number is read, even if the slash after it is absent; only a
    // nonzero `consumed` proves that the whole pattern matched. For "hwmon/hwmon2/energy1_input"
    // it is 13, which leaves "energy1_input". The number must be the GPU's position, not its card
    // number.
    if (has_hwmon(gpu) && std::sscanf(name, "hwmon/hwmon%u/%n", &hwmon, &consumed) == 1 &&
        consumed > 0 && hwmon == gpu.position) {
        return open_hwmon_file(gpu, name + consumed, flags);
    }
    return no_such_file();
}

int open_drm_file(const char* relative, int flags)
{
    unsigned card = 0;
    int consumed = 0;
    // The same %n check turns away "card0-DP-1/...", where the number is read but "/device/" does
    // not follow. "card0/device/uevent" gives 13 and leaves "uevent".
    if (std::sscanf(relative, "card%u/device/%n", &card, &consumed) != 1 || consumed == 0) {
        return no_such_file();
    }
    const SimGpu* gpu = gpu_of_card(card);
    return gpu != nullptr ? open_device_file(*gpu, relative + consumed, flags) : no_such_file();
}

int open_pci_file(const char* relative, int flags)
{
    const SimGpus& gpus = state().gpus;
    for (unsigned i = 0; i < gpus.count; ++i) {
        char bus_id[16];
        bus_id_of(gpus.gpu[i], bus_id, sizeof bus_id);
        const char* name = after_prefix(relative, bus_id);
        // The slash shows that the bus id ended here and was not merely the start of a longer
        // name.
        if (name == nullptr || *name != '/') {
            continue;
        }
        char text[16];
        if (std::strcmp(name, "/vendor") == 0) {
            std::snprintf(text, sizeof text, "0x%04x\n", vendor_of(gpus.gpu[i]));
        } else if (std::strcmp(name, "/class") == 0) {
            std::snprintf(text, sizeof text, "0x%06x\n",
                          gpus.gpu[i].kind == GpuKind::nvidia ? 0x030200U : 0x030000U);
        } else {
            return no_such_file();
        }
        return open_text("fake-pci", text, flags);
    }
    return no_such_file();
}

// The reading of a file read at every tick, or -1 with errno.
int format_tick_file(const OpenTickFile& file, char* text, size_t size)
{
    State& s = state();
    const SimGpu& gpu = s.gpus.gpu[file.position];
    const int64_t elapsed_ms = ms_since(s.started);
    // Checked ahead of the logging, so a read of a lost GPU leaves no event from here.
    if (is_lost(gpu, elapsed_ms)) {
        errno = ENODEV;  // the device is gone from the bus
        return -1;
    }
    if (file.file == TickFile::power) {
        log_gpu_event("hwmon", "power", gpu.position);
        return std::snprintf(text, size, "%llu\n",
                             static_cast<unsigned long long>(power_w(gpu, elapsed_ms) * 1e6));
    }
    log_gpu_event("hwmon", "energy", gpu.position);
    const double share = file.file == TickFile::package_energy ? package_share : 1.0;
    // The counters start apart, 1000 J at position 0 and 2000 J at position 1, so that mixing up
    // two GPUs shows in the values.
    const double start_j = 1000.0 * (gpu.position + 1);
    // The share scales the whole reading, not just its growth: 1500 J on the card is 1200 J on the
    // package, written as 1200000000 microjoules.
    const double joules = share * counter_reading_j(gpu, elapsed_ms, start_j);
    return std::snprintf(text, size, "%llu\n", static_cast<unsigned long long>(joules * 1e6));
}

void add_name(Listing& listing, const char* name)
{
    // Names beyond the array are dropped, and one longer than 31 characters is cut.
    if (listing.count < static_cast<int>(sizeof listing.names / sizeof listing.names[0])) {
        std::snprintf(listing.names[listing.count++], sizeof listing.names[0], "%s", name);
    }
}

// The names of directory `path` into `listing`; false when the simulation has no such directory.
bool fill_listing(const char* path, Listing& listing)
{
    const SimGpus& gpus = state().gpus;
    listing.count = 0;
    char name[32];
    if (std::strcmp(path, drm_root) == 0) {
        add_name(listing, "version");
        unsigned card = 0;
        for (unsigned i = 0; i < gpus.count; ++i) {
            if (!has_card(gpus.gpu[i])) {
                continue;
            }
            std::snprintf(name, sizeof name, "card%u", card);
            add_name(listing, name);
            std::snprintf(name, sizeof name, "card%u-DP-1", card);
            add_name(listing, name);
            // Render nodes count from 128, so card 1 has renderD129.
            std::snprintf(name, sizeof name, "renderD%u", 128 + card);
            add_name(listing, name);
            ++card;
        }
        return true;
    }
    if (std::strcmp(path, pci_root) == 0) {
        // No has_card test here: a GPU without a bound driver is still on the bus, though it has
        // no card.
        for (unsigned i = 0; i < gpus.count; ++i) {
            bus_id_of(gpus.gpu[i], name, sizeof name);
            add_name(listing, name);
        }
        return true;
    }
    const char* relative = after_prefix(path, drm_root);
    unsigned card = 0;
    int consumed = 0;
    if (relative != nullptr &&
        std::sscanf(relative, "/card%u/device/hwmon%n", &card, &consumed) == 1 && consumed > 0 &&
        relative[consumed] == '\0') {
        const SimGpu* gpu = gpu_of_card(card);
        if (gpu != nullptr && has_hwmon(*gpu)) {
            std::snprintf(name, sizeof name, "hwmon%u", gpu->position);
            add_name(listing, name);
            return true;
        }
    }
    return false;
}

// Accepts "/sys/class/drm" and "/sys/class/drm/card0" but not "/sys/class/drmx".
bool under(const char* path, const char* root)
{
    const char* rest = after_prefix(path, root);
    return rest != nullptr && (*rest == '\0' || *rest == '/');
}

}  // namespace

bool GpuSysfs::open(const char* path, int flags, int& fd)
{
    const bool drm = under(path, drm_root);
    if (!drm && !under(path, pci_root)) {
        return false;
    }
    // Has to come before the lookup, which depends on the GPUs just configured.
    configure_if_idle();
    const char* relative = after_prefix(path, drm ? drm_root : pci_root);
    // A root itself cannot be opened as a file. A failure here is still a claimed call, so it
    // never falls through to the machine's own sysfs.
    fd = *relative == '/'
             ? (drm ? open_drm_file(relative + 1, flags) : open_pci_file(relative + 1, flags))
             : no_such_file();
    if (fd >= 0) {
        // The process measuring has what it came for; what it runs goes without the simulation.
        leave_preload("fake_msr");
    }
    return true;
}

bool GpuSysfs::pread(int fd, void* buffer, size_t size, off_t offset, ssize_t& result)
{
    // Free slots hold -1 and would otherwise match.
    if (fd < 0) {
        return false;
    }
    for (const OpenTickFile& file : state().tick_files) {
        if (file.fd != fd) {
            continue;
        }
        // A real sysfs read is a system call that formats the attribute anew: make one too.
        [[maybe_unused]] const ssize_t crossing =
            next_symbol<"pread", pread_function>()(fd, buffer, size, offset);
        char text[32];
        const int length = format_tick_file(file, text, sizeof text);
        if (length < 0) {
            result = -1;
            return true;
        }
        const auto available = static_cast<size_t>(length);
        // An offset at or past the end answers 0 bytes, the end of the file. "35500000\n" is 9
        // bytes: a pread of 4096 at 0 gives 9, one at 9 gives 0. As the text is formatted per
        // call, a value read in pieces could mix two readings.
        const size_t start =
            static_cast<size_t>(offset) < available ? static_cast<size_t>(offset) : available;
        const size_t answered = available - start < size ? available - start : size;
        std::memcpy(buffer, text + start, answered);
        result = static_cast<ssize_t>(answered);
        return true;
    }
    return false;
}

// Told of descriptors of any kind before they are closed, so the slot is gone before the kernel
// can hand the number out again. Without the fd >= 0 test a close(-1) would match the free slots
// and drive the count below 0.
void GpuSysfs::close(int fd)
{
    State& s = state();
    for (OpenTickFile& file : s.tick_files) {
        if (fd >= 0 && file.fd == fd) {
            file.fd = -1;
            --s.open_tick_files;
        }
    }
}

bool GpuSysfs::opendir(const char* path, DIR*& directory)
{
    if (path == nullptr || (!under(path, drm_root) && !under(path, pci_root))) {
        return false;
    }
    configure_if_idle();
    for (Listing& listing : state().listings) {
        if (listing.open) {
            continue;
        }
        // The slot is marked open only after this succeeds, so a missing directory does not use
        // one up.
        if (!fill_listing(path, listing)) {
            errno = ENOENT;
            directory = nullptr;
            return true;
        }
        listing.open = true;
        listing.next = 0;
        // The pointer is no real DIR; readdir and closedir only compare it with the pool's
        // addresses.
        directory = reinterpret_cast<DIR*>(&listing);
        return true;
    }
    errno = EMFILE;
    directory = nullptr;
    return true;
}

bool GpuSysfs::readdir(DIR* directory, dirent*& entry)
{
    for (Listing& listing : state().listings) {
        if (directory != reinterpret_cast<DIR*>(&listing)) {
            continue;
        }
        if (listing.next >= listing.count) {
            // The end is a null entry with errno left alone, which is how readdir's callers tell
            // it from an error.
            entry = nullptr;
            return true;
        }
        listing.entry = {};
        listing.entry.d_type = DT_DIR;
        std::snprintf(listing.entry.d_name, sizeof listing.entry.d_name, "%s",
                      listing.names[listing.next++]);
        // The entry lives in the listing, so the next readdir on the same directory overwrites it.
        entry = &listing.entry;
        return true;
    }
    return false;
}

bool GpuSysfs::closedir(DIR* directory)
{
    for (Listing& listing : state().listings) {
        if (directory == reinterpret_cast<DIR*>(&listing)) {
            listing.open = false;
            return true;
        }
    }
    // Not one of the pool's addresses, so the call is declined.
    return false;
}

}  // namespace wattrun::sim
