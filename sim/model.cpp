#include "model.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "interpose.h"
#include "load.h"

namespace wattrun::sim {
namespace {

namespace regs = rapl_registers;

// 1/8 W, 2^-16 J (15.3 uJ), 2^-10 s: Sandy Bridge's and Zen 2's, and valid for every part.
constexpr uint64_t default_unit = (uint64_t{0xA} << regs::time_unit_shift) |
                                  (uint64_t{0x10} << regs::energy_unit_shift) |
                                  (uint64_t{0x3} << regs::power_unit_shift);
// 35 W thermal design power, 12 W minimum, 70 W maximum, 17.6 ms window, in the units above.
constexpr uint64_t default_power_info =
    (uint64_t{18} << regs::time_window_shift) | (uint64_t{560} << regs::maximum_power_shift) |
    (uint64_t{96} << regs::minimum_power_shift) | (uint64_t{280} << regs::thermal_spec_power_shift);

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
int refuse(const char* name, const char* text, const char* accepted)
{
    // Said once per process: wattrun may set the machine up more than once (auto's first look at
    // the msr device, the meter, the perf and powercap views).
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

void configure_step(Step& step)
{
    step.at_ms = static_cast<int64_t>(env_u64("FAKE_MSR_STEP_MS", 0));
    step.factor = std::fmax(env_double("FAKE_MSR_STEP_FACTOR", 1), 0.0);
}

void configure_jitter(Jitter& jitter)
{
    jitter.fraction = std::fmax(env_double("FAKE_MSR_JITTER", 0), 0.0);
    jitter.segment_ms = static_cast<int64_t>(env_u64("FAKE_MSR_JITTER_MS", 0));
    // Unseeded, every open draws differently, as two runs of a real machine do.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t unseeded = static_cast<uint64_t>(now.tv_nsec) ^
                              (static_cast<uint64_t>(now.tv_sec) << 30) ^
                              (static_cast<uint64_t>(getpid()) << 48);
    jitter.seed = env_u64("FAKE_MSR_SEED", unseeded);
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

// The machine when nothing is set: a one-package Haswell client (0x3C), which has all four
// counters, with four cores of two threads.
constexpr const char* default_vendor = "GenuineIntel";
constexpr unsigned default_family = 6;
constexpr unsigned default_model = 0x3C;
constexpr unsigned default_cores = 4;
constexpr unsigned default_threads = 2;

bool is_intel(const Machine& machine)
{
    return std::strcmp(machine.vendor, "GenuineIntel") == 0;
}

bool intel_model_in(const Machine& machine, const auto& table)
{
    return is_intel(machine) && regs::in_table(table, machine.family, machine.model);
}

// A CPU list as the kernel writes it ("0-3,8,10-11") into one bit a CPU: false when the text is
// not one, or names a CPU past the largest machine.
bool parse_cpu_list(const char* text, unsigned char (&bits)[max_cpus / 8])
{
    while (*text != '\0') {
        char* end = nullptr;
        const unsigned long first = std::strtoul(text, &end, 10);
        unsigned long last = first;
        if (end == text) {
            return false;
        }
        if (*end == '-') {
            const char* second = end + 1;
            last = std::strtoul(second, &end, 10);
            if (end == second) {
                return false;
            }
        }
        if (last < first || last >= max_cpus || (*end != ',' && *end != '\0')) {
            return false;
        }
        for (unsigned long cpu = first; cpu <= last; ++cpu) {
            bits[cpu / 8] = static_cast<unsigned char>(bits[cpu / 8] | (1U << (cpu % 8)));
        }
        text = *end == ',' ? end + 1 : end;
    }
    return true;
}

// FAKE_MSR_OFFLINE: the CPUs taken offline, as a CPU list; false when it is not one.
bool read_offline(unsigned char (&offline)[max_cpus / 8])
{
    std::memset(offline, 0, sizeof offline);
    const char* text = env_text("FAKE_MSR_OFFLINE");
    if (text != nullptr && !parse_cpu_list(text, offline)) {
        std::memset(offline, 0, sizeof offline);
        return false;
    }
    return true;
}

// A CPU list as the kernel writes it ("0-63,128-191", a line end after it), from CPUs given in
// ascending order.
class CpuListWriter {
public:
    CpuListWriter(char* text, size_t size) : text_(text), size_(size) {}

    void add(unsigned cpu)
    {
        if (count_ > 0 && cpu == last_ + 1) {
            last_ = cpu;
            return;
        }
        flush();
        first_ = last_ = cpu;
        ++count_;
    }

    // The list's length, or -1 when it is empty or does not fit.
    int finish()
    {
        flush();
        if (count_ == 0 || failed_ || length_ + 1 >= size_) {
            return -1;
        }
        text_[length_++] = '\n';
        text_[length_] = '\0';
        return static_cast<int>(length_);
    }

private:
    // Writes the range in progress.
    void flush()
    {
        if (count_ == 0 || failed_) {
            return;
        }
        const char* separator = length_ == 0 ? "" : ",";
        const int written = first_ == last_ ? std::snprintf(text_ + length_, size_ - length_,
                                                            "%s%u", separator, first_)
                                            : std::snprintf(text_ + length_, size_ - length_,
                                                            "%s%u-%u", separator, first_, last_);
        if (written < 0 || static_cast<size_t>(written) >= size_ - length_) {
            failed_ = true;
            return;
        }
        length_ += static_cast<size_t>(written);
    }

    char* text_;
    size_t size_;
    size_t length_ = 0;
    unsigned first_ = 0;
    unsigned last_ = 0;
    unsigned count_ = 0;  // ranges begun
    bool failed_ = false;
};

// The list of the online CPUs that share `place`'s package, and its die from `depth` 1 on, and
// its core at `depth` 2. They are visited in ascending order without a look at the others: thread
// by thread (the first threads are numbered first), die by die, core by core.
int write_group_list(const Machine& machine, const Place& place, int depth, char* text, size_t size)
{
    CpuListWriter list(text, size);
    const unsigned cores_in_machine = machine.packages * machine.dies * machine.cores;
    const unsigned first_die = depth >= 1 ? place.die : 0;
    const unsigned end_die = depth >= 1 ? place.die + 1 : machine.dies;
    const unsigned first_core = depth >= 2 ? place.core : 0;
    const unsigned end_core = depth >= 2 ? place.core + 1 : machine.cores;
    for (unsigned thread = 0; thread < machine.threads; ++thread) {
        for (unsigned die = first_die; die < end_die; ++die) {
            for (unsigned core = first_core; core < end_core; ++core) {
                const unsigned cpu =
                    first_cpu_of(machine, place.package, die, core) + thread * cores_in_machine;
                if (machine.online(cpu)) {
                    list.add(cpu);
                }
            }
        }
    }
    return list.finish();
}

unsigned env_count(const char* name, unsigned fallback)
{
    const uint64_t value = env_u64(name, fallback);
    return value >= 1 && value <= max_cpus ? static_cast<unsigned>(value) : fallback;
}

// FAKE_MSR_ABSENT: the domains a test takes away, comma-separated (pkg, pp0, pp1, dram), as a
// processor without them would have them: their registers fail, their perf events and powercap
// zones are missing.
void remove_absent_domains(Model& model)
{
    constexpr const char* names[regs::domain_count] = {"pkg", "pp0", "pp1", "dram"};
    const char* absent = env_text("FAKE_MSR_ABSENT");
    for (std::size_t domain = 0; absent != nullptr && domain < regs::domain_count; ++domain) {
        const std::size_t length = std::strlen(names[domain]);
        for (const char* at = absent; (at = std::strstr(at, names[domain])) != nullptr;
             at += length) {
            const bool starts = at == absent || at[-1] == ',';
            const bool ends = at[length] == '\0' || at[length] == ',';
            if (starts && ends) {
                model.has_domain[domain] = false;
            }
        }
    }
}

// Which counters the machine's processor has: its vendor's registers, less those that its model
// lacks (rapl_registers.h). The meter probes for them; this is what it finds.
void choose_registers(Model& model)
{
    const Machine& machine = model.machine;
    model.registers =
        is_amd_or_hygon(machine) ? &regs::amd_register_set : &regs::intel_register_set;
    for (std::size_t domain = 0; domain < regs::domain_count; ++domain) {
        model.has_domain[domain] = model.registers->energy[domain].msr != 0;
    }
    if (intel_model_in(machine, regs::models_without_memory_counter)) {
        model.has_domain[static_cast<std::size_t>(regs::Domain::memory)] = false;
    }
    if (intel_model_in(machine, regs::models_without_cores_counter)) {
        model.has_domain[static_cast<std::size_t>(regs::Domain::cores)] = false;
    }
    remove_absent_domains(model);
}

// The power of one instance of a domain's counter: a package's watts are shared by its dies on
// Intel; AMD's cores counter counts one physical core.
double instance_watts(const Model& model, std::size_t domain)
{
    switch (model.registers->energy[domain].scope) {
    case regs::Scope::die:
        return model.counters[domain].watts / model.machine.dies;
    case regs::Scope::core:
        return model.core_watts;
    case regs::Scope::package:
        break;
    }
    return model.counters[domain].watts;
}

// SplitMix64 (Steele, Lea and Flood, "Fast splittable pseudorandom number generators", 2014): a
// well-mixed 64-bit value for each input, so the n-th segment's draw needs no state.
uint64_t split_mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EB;
    return x ^ (x >> 31);
}

// The factor of segment `segment`: 1 + fraction * z, z standard normal, never below 0 (a counter
// does not run backwards).
double jitter_factor(const Jitter& jitter, uint64_t segment)
{
    return std::fmax(1 + jitter.fraction * standard_normal_draw(jitter.seed, segment), 0.0);
}

// joules_after with the jitter: each segment's energy times its factor. Summed from the open on in
// the same order at every read, so the counter never goes back; a read costs one term per
// segment elapsed, which is nothing at the segments and runs tests use.
double jittered_joules_after(const Model& model, double watts, int64_t elapsed_ms)
{
    const Jitter& jitter = model.jitter;
    if (jitter.fraction <= 0) {
        return joules_after(model.wave, watts, elapsed_ms);
    }
    if (jitter.segment_ms <= 0) {
        return jitter_factor(jitter, 0) * joules_after(model.wave, watts, elapsed_ms);
    }
    double joules = 0;
    uint64_t segment = 0;
    for (int64_t start = 0; start < elapsed_ms; start += jitter.segment_ms, ++segment) {
        const int64_t end = std::min(start + jitter.segment_ms, elapsed_ms);
        joules += jitter_factor(jitter, segment) *
                  (joules_after(model.wave, watts, end) - joules_after(model.wave, watts, start));
    }
    return joules;
}

// jittered_joules_after with the step: the energy up to the step as it was, and the energy since
// then times the step's factor (never below 0, so the counter never goes back).
double stepped_joules_after(const Model& model, double watts, int64_t elapsed_ms)
{
    const double joules = jittered_joules_after(model, watts, elapsed_ms);
    const Step& step = model.step;
    if (step.at_ms <= 0 || elapsed_ms <= step.at_ms) {
        return joules;
    }
    const double before_j = jittered_joules_after(model, watts, step.at_ms);
    return before_j + step.factor * (joules - before_j);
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
    if (msr == model.registers->unit_msr) {
        value = model.unit;
        return true;
    }
    if (model.registers->power_info_msr != 0 && msr == model.registers->power_info_msr) {
        value = model.power_info;
        return true;
    }
    const int64_t elapsed_ms = elapsed_ns / 1000000;
    for (std::size_t domain = 0; domain < regs::domain_count; ++domain) {
        if (model.registers->energy[domain].msr == msr && model.has_domain[domain]) {
            value = (model.counters[domain].start + instance_counts(model, domain, elapsed_ms)) &
                    model.counter_mask;
            return true;
        }
    }
    return false;
}

void log_read(const Model& model, const timespec& now, unsigned cpu, uint32_t msr, uint64_t value)
{
    if (model.log_fd < 0) {
        return;
    }
    char line[112];
    const int length =
        std::snprintf(line, sizeof line, "%lld,%u,0x%x,%llu\n",
                      static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec, cpu, msr,
                      static_cast<unsigned long long>(value));
    if (length > 0) {
        [[maybe_unused]] const ssize_t ignored =
            write(model.log_fd, line, static_cast<size_t>(length));
    }
}

}  // namespace

double standard_normal_draw(uint64_t seed, uint64_t index)
{
    // Box and Muller, from two well-mixed uniform draws.
    constexpr double per_53_bits = 1.0 / 9007199254740992.0;  // 2^-53
    const uint64_t first = split_mix(seed ^ split_mix(2 * index));
    const uint64_t second = split_mix(seed ^ split_mix(2 * index + 1));
    const double u1 = (static_cast<double>(first >> 11) + 1) * per_53_bits;  // in (0, 1]
    const double u2 = static_cast<double>(second >> 11) * per_53_bits;
    return std::sqrt(-2 * std::log(u1)) * std::cos(2 * M_PI * u2);
}

bool is_amd_or_hygon(const Machine& machine)
{
    const regs::Vendor vendor = regs::vendor_of(machine.vendor);
    return vendor == regs::Vendor::amd || vendor == regs::Vendor::hygon;
}

const char* after_prefix(const char* text, const char* prefix)
{
    if (text == nullptr) {
        return nullptr;
    }
    const size_t length = std::strlen(prefix);
    return std::strncmp(text, prefix, length) == 0 ? text + length : nullptr;
}

const char* env_text(const char* name)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? text : nullptr;
}

bool env_is(const char* name, const char* word)
{
    const char* text = env_text(name);
    return text != nullptr && std::strcmp(text, word) == 0;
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

double unit_j_of(const Model& model, std::size_t domain)
{
    return domain == static_cast<std::size_t>(regs::Domain::memory) ? model.memory_unit_j
                                                                    : model.energy_unit_j;
}

uint64_t instance_counts(const Model& model, std::size_t domain, int64_t elapsed_ms)
{
    double joules = stepped_joules_after(model, instance_watts(model, domain), elapsed_ms);
    if (domain == static_cast<std::size_t>(regs::Domain::package) && load_file_set()) {
        // The command's load, on top of the set power, shared by the dies as the watts are.
        timespec at = model.opened;
        at.tv_sec += elapsed_ms / 1000;
        at.tv_nsec += (elapsed_ms % 1000) * 1000000;
        if (at.tv_nsec >= 1000000000) {
            at.tv_sec += 1;
            at.tv_nsec -= 1000000000;
        }
        const double load_j = load_joules_at(at) - model.load_j_at_open;
        joules += model.registers->energy[domain].scope == regs::Scope::die
                      ? load_j / model.machine.dies
                      : load_j;
    }
    return static_cast<uint64_t>(std::floor(joules / unit_j_of(model, domain)));
}

Machine simulated_machine()
{
    Machine machine{};
    machine.vendor = env_text("FAKE_MSR_CPU_VENDOR") != nullptr ? env_text("FAKE_MSR_CPU_VENDOR")
                                                                : default_vendor;
    machine.family = static_cast<unsigned>(env_u64("FAKE_MSR_CPU_FAMILY", default_family));
    machine.model = static_cast<unsigned>(env_u64("FAKE_MSR_CPU_MODEL", default_model));
    // The kernel shows "rapl" on AMD and Hygon parts whose CPUID says they have RAPL: those of
    // family 0x17 (Zen) and later, unless the flags are set otherwise.
    constexpr unsigned first_rapl_family = 0x17;
    const char* flags = env_text("FAKE_MSR_CPU_FLAGS");
    const bool has_rapl = is_amd_or_hygon(machine) && machine.family >= first_rapl_family;
    machine.flags = flags != nullptr ? flags : has_rapl ? "fpu msr rapl" : "fpu msr";
    machine.packages = env_count("FAKE_MSR_PACKAGES", 1);
    machine.dies = env_count("FAKE_MSR_DIES", 1);
    machine.cores = env_count("FAKE_MSR_CORES", default_cores);
    machine.threads = env_count("FAKE_MSR_THREADS", default_threads);
    if (machine.cpu_count() > max_cpus) {
        machine.packages = 1;
        machine.dies = 1;
        machine.cores = default_cores;
        machine.threads = default_threads;
    }
    read_offline(machine.offline);
    return machine;
}

Place place_of(const Machine& machine, unsigned cpu)
{
    const unsigned cores_in_machine = machine.packages * machine.dies * machine.cores;
    const unsigned core_index = cpu % cores_in_machine;
    return {core_index / (machine.dies * machine.cores), core_index / machine.cores % machine.dies,
            core_index % machine.cores, cpu / cores_in_machine};
}

// Thread t of core c of die d of package p is CPU ((t * packages + p) * dies + d) * cores + c: the
// first threads come first.
unsigned first_cpu_of(const Machine& machine, unsigned package, unsigned die, unsigned core)
{
    return (package * machine.dies + die) * machine.cores + core;
}

unsigned core_id_of(const Machine& machine, const Place& place)
{
    return place.die * machine.cores + place.core;
}

int configure(Model& model)
{
    if (!requested_fault(model.fault)) {
        return refuse("FAKE_MSR_FAULT", env_text("FAKE_MSR_FAULT"), faults_accepted);
    }
    if (unsigned char offline[max_cpus / 8]; !read_offline(offline)) {
        return refuse("FAKE_MSR_OFFLINE", env_text("FAKE_MSR_OFFLINE"),
                      "a CPU list such as 4-7,12");
    }
    model.machine = simulated_machine();
    choose_registers(model);
    model.unit = env_u64("FAKE_MSR_UNIT", default_unit);
    model.energy_unit_j =
        half_to_the((model.unit >> regs::energy_unit_shift) & regs::energy_unit_mask);
    if (intel_model_in(model.machine, regs::atom_energy_unit_models)) {
        // These Atom parts count in 2^E microjoules.
        model.energy_unit_j = std::ldexp(
            1e-6,
            static_cast<int>((model.unit >> regs::energy_unit_shift) & regs::energy_unit_mask));
    }
    model.memory_unit_j = intel_model_in(model.machine, regs::fixed_memory_energy_unit_models)
                              ? half_to_the(regs::fixed_memory_energy_unit_exponent)
                              : model.energy_unit_j;
    model.power_info = env_u64("FAKE_MSR_POWER_INFO", default_power_info);
    model.counter_mask =
        env_u64("FAKE_MSR_COUNTER_BITS", 32) == 64 ? ~uint64_t{0} : regs::energy_counter_mask;
    for (auto& counter : model.counters) {
        counter.watts = env_double(counter.watts_name, counter.default_watts);
        counter.start = env_u64(counter.start_name, 0) & model.counter_mask;
    }
    const std::size_t cores = static_cast<std::size_t>(regs::Domain::cores);
    model.core_watts =
        env_double("FAKE_MSR_CORE_W",
                   model.counters[cores].watts / (model.machine.dies * model.machine.cores));
    const char* fault_reg = env_text("FAKE_MSR_FAULT_REG");
    model.fault_reg = fault_reg != nullptr ? std::strtol(fault_reg, nullptr, 0) : -1;
    const char* fault_cpu = env_text("FAKE_MSR_FAULT_CPU");
    model.fault_cpu = fault_cpu != nullptr ? std::strtol(fault_cpu, nullptr, 0) : -1;
    model.fault_after_ms = static_cast<long>(env_u64("FAKE_MSR_FAULT_AFTER_MS", 0));
    open_log(model);
    configure_wave(model.wave);
    configure_jitter(model.jitter);
    configure_step(model.step);
    clock_gettime(CLOCK_MONOTONIC, &model.opened);
    model.load_j_at_open = load_joules_at(model.opened);
    return 0;
}

int open_errno_for(unsigned cpu)
{
    return open_errno_for(cpu, simulated_machine());
}

int open_errno_for(unsigned cpu, const Machine& machine)
{
    const int failure = requested_open_errno();
    const char* only_cpu = env_text("FAKE_MSR_OPEN_ERRNO_CPU");
    if (failure != 0 && (only_cpu == nullptr || std::strtoul(only_cpu, nullptr, 0) == cpu)) {
        return failure;
    }
    return machine.online(cpu) ? 0 : ENXIO;
}

ssize_t answer_read(const Model& model, unsigned cpu, void* buffer, size_t size, off_t offset)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t elapsed_ns = ns_since(model.opened, now);
    const auto msr = static_cast<uint32_t>(offset);

    const bool faulty = model.fault != Fault::none &&
                        (model.fault_reg < 0 || model.fault_reg == static_cast<long>(msr)) &&
                        (model.fault_cpu < 0 || model.fault_cpu == static_cast<long>(cpu)) &&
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
    log_read(model, now, cpu, msr, value);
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

int write_cpuinfo_entry(const Machine& machine, unsigned cpu, char* text, size_t size)
{
    const Place place = place_of(machine, cpu);
    const int length =
        std::snprintf(text, size,
                      "processor\t: %u\n"
                      "vendor_id\t: %s\n"
                      "cpu family\t: %u\n"
                      "model\t\t: %u\n"
                      "model name\t: Simulated RAPL processor\n"
                      "stepping\t: 0\n"
                      "physical id\t: %u\n"
                      "siblings\t: %u\n"
                      "core id\t\t: %u\n"
                      "cpu cores\t: %u\n"
                      "flags\t\t: %s\n"
                      "\n",
                      cpu, machine.vendor, machine.family, machine.model, place.package,
                      machine.dies * machine.cores * machine.threads, core_id_of(machine, place),
                      machine.dies * machine.cores, machine.flags);
    return length > 0 && static_cast<size_t>(length) < size ? length : -1;
}

int write_sysfs_cpu_file(const Machine& machine, const char* relative_path, char* text, size_t size)
{
    if (std::strcmp(relative_path, "online") == 0) {
        CpuListWriter list(text, size);
        for (unsigned cpu = 0; cpu < machine.cpu_count(); ++cpu) {
            if (machine.online(cpu)) {
                list.add(cpu);
            }
        }
        return list.finish();
    }
    const char* cpu_text = after_prefix(relative_path, "cpu");
    if (cpu_text == nullptr || *cpu_text < '0' || *cpu_text > '9') {
        return -1;
    }
    char* rest = nullptr;
    const unsigned long number = std::strtoul(cpu_text, &rest, 10);
    const char* name = after_prefix(rest, "/topology/");
    // An offline CPU's topology directory is gone.
    if (name == nullptr || number >= max_cpus || !machine.online(static_cast<unsigned>(number))) {
        return -1;
    }
    const Place place = place_of(machine, static_cast<unsigned>(number));
    struct List {
        const char* name;
        int depth;
    };
    constexpr List lists[] = {{"package_cpus_list", 0},
                              {"core_siblings_list", 0},
                              {"die_cpus_list", 1},
                              {"core_cpus_list", 2},
                              {"thread_siblings_list", 2}};
    for (const List& list : lists) {
        if (std::strcmp(name, list.name) == 0) {
            return write_group_list(machine, place, list.depth, text, size);
        }
    }
    unsigned value = 0;
    if (std::strcmp(name, "physical_package_id") == 0) {
        value = place.package;
    } else if (std::strcmp(name, "die_id") == 0) {
        value = place.die;
    } else if (std::strcmp(name, "core_id") == 0) {
        value = core_id_of(machine, place);
    } else {
        return -1;
    }
    const int length = std::snprintf(text, size, "%u\n", value);
    return length > 0 && static_cast<size_t>(length) < size ? length : -1;
}

}  // namespace wattrun::sim
