/*
 * Finds GPUs in sysfs by two routes and reads their hwmon files. One walks the DRM cards and keeps
 * those with a driver and a PCI slot, each with the hwmon directory of that driver; the other
 * walks the PCI bus and sees display controllers whether or not a driver is bound. Both build on
 * the sorted directory listing, skip an entry whose files cannot be read, and give bus ids in
 * lower case so that they can be compared as text. HwmonFile keeps one descriptor open for
 * repeated reads.
 */
#include "gpu_sysfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "kernel_files.h"

namespace wattrun {
namespace {

std::string drm_directory()
{
    return std::string(sysfs_root) + "/class/drm";
}

std::string pci_devices_directory()
{
    return std::string(sysfs_root) + "/bus/pci/devices";
}

// "card3", not "card3-DP-1" (an output) nor "renderD128".
bool is_card(std::string_view name)
{
    constexpr std::string_view prefix = "card";
    return name.size() > prefix.size() && name.starts_with(prefix) &&
           std::all_of(name.begin() + prefix.size(), name.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// The value of `key` in a uevent file's KEY=VALUE lines, or empty.
std::string uevent_value(std::string_view uevent, std::string_view key)
{
    while (!uevent.empty()) {
        const auto end = uevent.find('\n');
        const std::string_view line = uevent.substr(0, end);
        // The '=' must follow the key directly, so a longer key that starts with the same letters
        // does not match. For "PCI_ID=1002:744C" the key is 6 long, line[6] is '=' and the value
        // starts at 7. The size test comes first because it keeps that index within the line.
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
            return std::string(line.substr(key.size() + 1));
        }
        // A last line without a newline has to end the loop explicitly: npos + 1 wraps to 0, and
        // substr(0) would give the same text for ever.
        uevent = end == std::string_view::npos ? std::string_view{} : uevent.substr(end + 1);
    }
    return {};
}

std::string lower_case(std::string text)
{
    for (char& c : text) {
        // tolower() is undefined for negative values other than EOF, which a plain char may hold,
        // hence the cast.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// The card's hwmon directory whose name is the driver's: "amdgpu", "i915" (the card's, not an
// i915_gtN of one GT), "xe".
std::string hwmon_of(const std::string& device_dir, const std::string& driver)
{
    const std::string hwmon_root = device_dir + "/hwmon";
    for (const std::string& entry : list_directory(hwmon_root)) {
        std::string name;
        if (entry.starts_with("hwmon") &&
            read_kernel_file(hwmon_root + "/" + entry + "/name", name) == 0 && name == driver) {
            return hwmon_root + "/" + entry;
        }
    }
    return {};
}

}  // namespace

std::vector<std::string> list_directory(const std::string& path)
{
    // A directory that cannot be opened gives the same empty result as an empty one, so callers
    // can loop over it without a check.
    std::vector<std::string> names;
    DIR* const directory = opendir(path.c_str());
    if (directory == nullptr) {
        return names;
    }
    while (const dirent* entry = readdir(directory)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    closedir(directory);
    // readdir() promises no order; find_pci_displays() returns its entries in this one without
    // sorting again.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<DrmCard> find_drm_cards()
{
    std::vector<DrmCard> cards;
    for (const std::string& entry : list_directory(drm_directory())) {
        if (!is_card(entry)) {
            continue;
        }
        DrmCard card;
        card.device_dir = drm_directory() + "/" + entry + "/device";
        std::string uevent;
        if (read_kernel_file(card.device_dir + "/uevent", uevent) != 0) {
            continue;
        }
        card.driver = uevent_value(uevent, "DRIVER");
        card.pci_bus_id = lower_case(uevent_value(uevent, "PCI_SLOT_NAME"));
        card.pci_id = lower_case(uevent_value(uevent, "PCI_ID"));
        if (card.driver.empty() || card.pci_bus_id.empty()) {
            continue;  // not a PCI device with a driver bound (a virtual display)
        }
        // May stay empty; the card is kept all the same, and the caller has to check before it
        // builds a path from it.
        card.hwmon_dir = hwmon_of(card.device_dir, card.driver);
        cards.push_back(std::move(card));
    }
    // The listing is by card name, where "card10" comes before "card2" and the number says nothing
    // of the slot, so the cards are sorted anew.
    std::sort(cards.begin(), cards.end(),
              [](const DrmCard& a, const DrmCard& b) { return a.pci_bus_id < b.pci_bus_id; });
    return cards;
}

std::vector<PciDisplay> find_pci_displays()
{
    constexpr uint64_t display_class = 0x03;
    std::vector<PciDisplay> displays;
    for (const std::string& entry : list_directory(pci_devices_directory())) {
        const std::string device = pci_devices_directory() + "/" + entry;
        std::string text;
        uint64_t vendor = 0;
        uint64_t pci_class = 0;
        // `text` serves both files in turn: the vendor is parsed before the class overwrites it,
        // and the first step that fails skips the device.
        if (read_kernel_file(device + "/vendor", text) != 0 || !parse_unsigned(text, vendor) ||
            read_kernel_file(device + "/class", text) != 0 || !parse_unsigned(text, pci_class)) {
            continue;
        }
        // The class has three bytes, the top one being the kind of device: 0x030200 >> 16 is 0x03,
        // so a 3D controller counts as well as a VGA one (0x030000).
        if (pci_class >> 16 == display_class) {
            displays.push_back({lower_case(entry), vendor});
        }
    }
    return displays;  // listed sorted, and bus ids sort as they are written
}

bool HwmonFile::open(std::string path)
{
    path_ = std::move(path);
    fd_ = Fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    return fd_.valid();
}

bool HwmonFile::read(uint64_t& value)
{
    char text[32];
    // pread() leaves the file offset alone, so each call starts at the beginning without a seek.
    const ssize_t length = pread(fd_.get(), text, sizeof text - 1, 0);
    if (length < 0) {
        // Saved at once, because later library calls may change errno before failure_text() is
        // asked.
        read_errno_ = errno;
        return false;
    }
    std::size_t end = static_cast<std::size_t>(length);
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == ' ')) {
        --end;
    }
    // Zero marks a read that worked, so that if the parse then fails, failure_text() says "not a
    // number" and not the error of an earlier read.
    read_errno_ = 0;
    return parse_unsigned(std::string_view(text, end), value);
}

std::string HwmonFile::failure_text() const
{
    return path_ + ": " + (read_errno_ != 0 ? std::strerror(read_errno_) : "not a number");
}

}  // namespace wattrun
