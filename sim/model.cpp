#include "model.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "interpose.h"

namespace wattrun::sim {
namespace {

namespace regs = rapl_registers;

// 1/8 W, 2^-16 J (15.3 uJ), 2^-10 s: Sandy Bridge's, the default processor's.
constexpr uint64_t default_unit = (uint64_t{0xA} << regs::time_unit_shift) |
                                  (uint64_t{0x10} << regs::energy_unit_shift) |
                                  (uint64_t{0x3} << regs::power_unit_shift);
// 35 W thermal design power, 12 W minimum, 70 W maximum, 17.6 ms window, in the units above.
constexpr uint64_t default_power_info = (uint64_t{18} << regs::time_window_shift) |
                                        (uint64_t{560} << regs::maximum_power_shift) |
                                        (uint64_t{96} << regs::minimum_power_shift) |
                                        (uint64_t{280} << regs::thermal_spec_power_shift);

struct Named {
    const char* name;
    int value;
};

// The open errors the msr driver and its device node give, as wattrun tells them apart.
constexpr Named open_errnos[] = {{"ENOENT", ENOENT}, {"EACCES", EACCES}, {"EPERM", EPERM},
                                 {"ENXIO", ENXIO},   {"ENODEV", ENODEV}, {"EIO", EIO}};
constexpr const char open_errnos_accepted[] =
    "ENOENT, EACCES, EPERM, ENXIO, ENODEV, EIO, or an errno number";

constexpr Named faults[] = {{"eio", static_cast<int>(Fault::eio)},
                            {"short", static_cast<int>(Fault::short_read)}};
constexpr const char faults_accepted[] = "eio, short";

template <size_t N>
bool look_up(const Named (&table)[N], const char* text, int& value)
{
    for (const Named& entry : table) {
        if (std::strcmp(text, entry.name) == 0) {
            value = entry.value;
            return true;
        }
    }
    return false;
}

// A setting the device does not know is refused aloud: ignored, it would quietly test the wrong
// thing.
// Said once per process: wattrun may open the device more than once (auto's first look at it,
// then the meter).
int refuse(const char* name, const char* text, const char* accepted)
{
    static bool said = false;
    if (!said) {
        std::fprintf(stderr, "fake_msr: unknown %s=%s (accepted: %s)\n", name, text, accepted);
        said = true;
    }
    return EINVAL;
}

// FAKE_MSR_OPEN_ERRNO: a name of the table or a positive errno number.
int requested_open_errno()
{
    const char* text = env_text("FAKE_MSR_OPEN_ERRNO");
    if (text == nullptr) {
        return 0;
    }
    int value = 0;
    if (look_up(open_errnos, text, value)) {
        return value;
    }
    char* end = nullptr;
    const long number = std::strtol(text, &end, 10);
    if (*end == '\0' && number > 0 && number < 4096) {
        return static_cast<int>(number);
    }
    return refuse("FAKE_MSR_OPEN_ERRNO", text, open_errnos_accepted);
}

// FAKE_MSR_FAULT into `fault`: false if it names no fault the device knows.
bool requested_fault(Fault& fault)
{
    fault = Fault::none;
    const char* text = env_text("FAKE_MSR_FAULT");
    int value = 0;
    if (text == nullptr) {
        return true;
    }
    if (!look_up(faults, text, value)) {
        return false;
    }
    fault = static_cast<Fault>(value);
    return true;
}

void configure_wave(Wave& wave)
{
    wave.period_s = env_double("FAKE_MSR_WAVE_MS", 0) / 1000.0;
    wave.depth = std::fmin(std::fmax(env_double("FAKE_MSR_WAVE_DEPTH", 0.5), 0.0), 1.0);
}

void open_log(Model& model)
{
    if (model.log_fd >= 0) {
        close(model.log_fd);
        model.log_fd = -1;
    }
    const char* log_path = env_text("FAKE_MSR_LOG");
    if (log_path != nullptr) {
        model.log_fd = next_symbol<"open", open_function>()(
            log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
}

double half_to_the(uint64_t exponent)
{
    return std::pow(0.5, static_cast<double>(exponent));
}

bool counts_memory_in_fixed_units(const Processor& cpu)
{
    return std::strcmp(cpu.vendor, "GenuineIntel") == 0 &&
           regs::in_table(regs::fixed_memory_energy_unit_models, cpu.family, cpu.model);
}

// The energy a domain has used after `elapsed_ms`: the integral of its power, which for the wave
// has a closed form, so the counter stays exact however rarely it is read.
double joules_after(const Wave& wave, double watts, int64_t elapsed_ms)
{
    if (wave.period_s <= 0) {
        return watts * static_cast<double>(elapsed_ms) / 1000.0;
    }
    const double t = static_cast<double>(elapsed_ms) / 1000.0;
    const double omega = 2 * M_PI / wave.period_s;
    return watts * (t + wave.depth / omega * (1 - std::cos(omega * t)));
}

int64_t ns_since(const timespec& since, const timespec& now)
{
    return (static_cast<int64_t>(now.tv_sec) - since.tv_sec) * 1000000000 +
           (static_cast<int64_t>(now.tv_nsec) - since.tv_nsec);
}

bool register_value(const Model& model, uint32_t msr, int64_t elapsed_ns, uint64_t& value)
{
    for (int i = 0; i < model.pin_count; ++i) {
        if (model.pins[i].msr == msr) {
            value = model.pins[i].value;
            return true;
        }
    }
    if (msr == regs::MSR_RAPL_POWER_UNIT) {
        value = model.unit;
        return true;
    }
    if (msr == regs::MSR_PKG_POWER_INFO) {
        value = model.power_info;
        return true;
    }
    const int64_t elapsed_ms = elapsed_ns / 1000000;
    for (const auto& counter : model.counters) {
        if (counter.msr == msr) {
            value = (counter.start + counts_after(model, counter, elapsed_ms)) &
                    regs::energy_counter_mask;
            return true;
        }
    }
    return false;
}

void log_read(const Model& model, const timespec& now, uint32_t msr, uint64_t value)
{
    if (model.log_fd < 0) {
        return;
    }
    char line[96];
    const int length =
        std::snprintf(line, sizeof line, "%lld,0x%x,%llu\n",
                      static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec, msr,
                      static_cast<unsigned long long>(value));
    if (length > 0) {
        [[maybe_unused]] const ssize_t ignored =
            write(model.log_fd, line, static_cast<size_t>(length));
    }
}

}  // namespace

const char* env_text(const char* name)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? text : nullptr;
}

double env_double(const char* name, double fallback)
{
    const char* text = env_text(name);
    return text != nullptr ? std::strtod(text, nullptr) : fallback;
}

uint64_t env_u64(const char* name, uint64_t fallback)
{
    const char* text = env_text(name);
    return text != nullptr ? std::strtoull(text, nullptr, 0) : fallback;
}

void configure_energy(Model& model)
{
    model.unit = env_u64("FAKE_MSR_UNIT", default_unit);
    model.energy_unit_j = half_to_the((model.unit >> regs::energy_unit_shift) & regs::energy_unit_mask);
    model.memory_unit_j = counts_memory_in_fixed_units(simulated_processor())
                              ? half_to_the(regs::fixed_memory_energy_unit_exponent)
                              : model.energy_unit_j;
    model.power_info = env_u64("FAKE_MSR_POWER_INFO", default_power_info);
    for (auto& counter : model.counters) {
        counter.watts = env_double(counter.watts_name, counter.default_watts);
        counter.start = env_u64(counter.start_name, 0) & regs::energy_counter_mask;
    }
    configure_wave(model.wave);
    clock_gettime(CLOCK_MONOTONIC, &model.opened);
}

uint64_t counts_after(const Model& model, const Counter& counter, int64_t elapsed_ms)
{
    const double unit_j = &counter == &model.memory() ? model.memory_unit_j : model.energy_unit_j;
    return static_cast<uint64_t>(
        std::floor(joules_after(model.wave, counter.watts, elapsed_ms) / unit_j));
}

int configure(Model& model)
{
    if (const int failure = requested_open_errno(); failure != 0) {
        return failure;
    }
    if (!requested_fault(model.fault)) {
        return refuse("FAKE_MSR_FAULT", env_text("FAKE_MSR_FAULT"), faults_accepted);
    }
    const char* fault_reg = env_text("FAKE_MSR_FAULT_REG");
    model.fault_reg = fault_reg != nullptr ? std::strtol(fault_reg, nullptr, 0) : -1;
    model.fault_after_ms = static_cast<long>(env_u64("FAKE_MSR_FAULT_AFTER_MS", 0));
    open_log(model);
    configure_energy(model);
    return 0;
}

ssize_t answer_read(const Model& model, void* buffer, size_t size, off_t offset)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t elapsed_ns = ns_since(model.opened, now);
    const auto msr = static_cast<uint32_t>(offset);

    const bool faulty = model.fault != Fault::none &&
                        (model.fault_reg < 0 || model.fault_reg == static_cast<long>(msr)) &&
                        elapsed_ns >= model.fault_after_ms * 1000000;
    if (faulty && model.fault == Fault::eio) {
        errno = EIO;
        return -1;
    }
    uint64_t value = 0;
    if (size != sizeof value || !register_value(model, msr, elapsed_ns, value)) {
        errno = EIO;
        return -1;
    }
    log_read(model, now, msr, value);
    const size_t answered = faulty ? sizeof value / 2 : sizeof value;
    std::memcpy(buffer, &value, answered);
    return static_cast<ssize_t>(answered);
}

void pin(Model& model, uint32_t msr, uint64_t value)
{
    for (int i = 0; i < model.pin_count; ++i) {
        if (model.pins[i].msr == msr) {
            model.pins[i].value = value;
            return;
        }
    }
    if (model.pin_count < static_cast<int>(sizeof model.pins / sizeof model.pins[0])) {
        model.pins[model.pin_count++] = {msr, value};
    }
}

void unpin_all(Model& model)
{
    model.pin_count = 0;
}

Processor simulated_processor()
{
    const char* vendor = env_text("FAKE_MSR_CPU_VENDOR");
    return {vendor != nullptr ? vendor : "GenuineIntel",
            static_cast<unsigned>(env_u64("FAKE_MSR_CPU_FAMILY", 6)),
            static_cast<unsigned>(env_u64("FAKE_MSR_CPU_MODEL", 0x2A))};
}

int write_cpuinfo(char* text, size_t size)
{
    // The meter needs only the identity lines.
    const Processor cpu = simulated_processor();
    const int length = std::snprintf(text, size,
                                     "processor\t: 0\n"
                                     "vendor_id\t: %s\n"
                                     "cpu family\t: %u\n"
                                     "model\t\t: %u\n"
                                     "model name\t: Simulated RAPL processor\n"
                                     "stepping\t: 0\n"
                                     "flags\t\t: fpu msr\n"
                                     "\n",
                                     cpu.vendor, cpu.family, cpu.model);
    return length > 0 && static_cast<size_t>(length) < size ? length : -1;
}

}  // namespace wattrun::sim
