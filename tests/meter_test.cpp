// The meter in-process, on the simulated device with pinned register values, so that every count
// and unit is known exactly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fake_msr.h"
#include "msr_meter.h"
#include "output.h"
#include "processor.h"
#include "rapl_registers.h"
#include "timing.h"

namespace {

namespace registers = wattrun::rapl_registers;

constexpr uint32_t unit_msr = registers::MSR_RAPL_POWER_UNIT;
constexpr uint32_t pkg_msr = registers::MSR_PKG_ENERGY_STATUS;
constexpr uint32_t pp0_msr = registers::MSR_PP0_ENERGY_STATUS;
constexpr uint32_t pp1_msr = registers::MSR_PP1_ENERGY_STATUS;
constexpr uint32_t dram_msr = registers::MSR_DRAM_ENERGY_STATUS;

constexpr uint64_t one_joule_per_count = 0;  // every unit field zero: scale factors of 1

class Meter : public ::testing::Test {
protected:
    void SetUp() override { fake_msr_unpin_all(); }
    void TearDown() override { fake_msr_unpin_all(); }

    // A meter whose counters all start at `start` with the given unit register. Pinned registers
    // read on every simulated processor, whatever its vendor has.
    static std::unique_ptr<wattrun::Meter> meter_at(uint64_t start,
                                                    uint64_t unit = one_joule_per_count)
    {
        fake_msr_pin(unit_msr, unit);
        fake_msr_pin(registers::MSR_PKG_POWER_INFO, 0);
        for (const uint32_t msr : {pkg_msr, pp0_msr, pp1_msr, dram_msr}) {
            fake_msr_pin(msr, start);
        }
        return open_msr_meter();
    }

    // Moves the pinned counters and lets the clock advance before the meter samples them.
    static void sample_at(wattrun::Meter& rapl, uint64_t pkg, uint64_t pp0, uint64_t dram)
    {
        fake_msr_pin(pkg_msr, pkg);
        fake_msr_pin(pp0_msr, pp0);
        fake_msr_pin(dram_msr, dram);
        usleep(2000);
        ASSERT_TRUE(rapl.sample());
    }
};

TEST_F(Meter, EnergyUnitsComeFromBits12To8OfTheUnitRegister)
{
    struct Case {
        uint64_t unit;
        uint64_t counts;
        double joules;
    };
    const Case cases[] = {
        {0xA1003, 65536, 1.0},           // energy field 16: 15.26 uJ per count
        {0x00000, 5, 5.0},               // all fields zero
        {0x00E00, 16384, 1.0},           // field 14
        {0x01F00, 0x80000000, 1.0},      // field 31, the widest
        {0xFF00F, 65536, 1.0},           // field 16 among set power, time and reserved bits
        {0x0A000 | 0x1000, 65536, 1.0},  // bits 15:13 are not part of the field
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unit);
        const auto rapl = meter_at(1000, c.unit);
        sample_at(*rapl, 1000 + c.counts, 1000, 1000);
        EXPECT_DOUBLE_EQ(rapl->total_energy(wattrun::Domain::package), c.joules);
    }
}

TEST_F(Meter, CounterDifferencesAreTakenModulo2To32)
{
    struct Case {
        uint64_t before;
        uint64_t after;
        double counts;
    };
    const Case cases[] = {
        {7, 7, 0},
        {5, 9, 4},
        {0x100000000 - 256, 16, 272},
        {0xFFFFFFFF - 256, 16, 273},
        {0xFFFFFFFF, 0, 1},
        {0, 0xFFFFFFFF, 4294967295.0},
    };
    // The upper half of an energy status register is reserved and must not leak into counts.
    constexpr uint64_t reserved_bits = 0xDEAD00000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + " -> " + std::to_string(c.after));
        const auto rapl = meter_at(c.before);
        sample_at(*rapl, c.after | reserved_bits, c.after, c.after);
        EXPECT_DOUBLE_EQ(rapl->total_energy(wattrun::Domain::package), c.counts);
        EXPECT_DOUBLE_EQ(rapl->total_energy(wattrun::Domain::cores), c.counts);
        EXPECT_DOUBLE_EQ(rapl->total_energy(wattrun::Domain::memory), c.counts);
        EXPECT_GE(rapl->current_power(wattrun::Domain::package), 0.0);
    }
}

// The models are written out here, from the kernel's and turbostat's lists, and not taken from
// rapl_registers.h: a wrong or missing row in that table shows as a wrong memory reading below.
TEST_F(Meter, ServerPartsCountMemoryInFixedUnits)
{
    struct Case {
        const char* vendor;
        const char* family;
        const char* model;
        double memory_joules;  // for 65536 counts with a unit register of 2^-14 J
    };
    constexpr double fixed = 1.0;
    constexpr double from_unit_register = 4.0;
    const Case cases[] = {
        {"GenuineIntel", "6", "0x3F", fixed},                // Haswell-EP/EX
        {"GenuineIntel", "6", "0x4F", fixed},                // Broadwell-EP/EX
        {"GenuineIntel", "6", "0x56", fixed},                // Broadwell-DE
        {"GenuineIntel", "6", "0x55", fixed},                // Skylake-SP, Cascade/Cooper Lake
        {"GenuineIntel", "6", "0x6A", fixed},                // Ice Lake-SP
        {"GenuineIntel", "6", "0x6C", fixed},                // Ice Lake-D
        {"GenuineIntel", "6", "0x57", fixed},                // Knights Landing
        {"GenuineIntel", "6", "0x85", fixed},                // Knights Mill
        {"GenuineIntel", "6", "0x8F", from_unit_register},   // Sapphire Rapids
        {"GenuineIntel", "6", "0x8C", from_unit_register},   // Tiger Lake, a client part
        {"GenuineIntel", "15", "0x55", from_unit_register},  // the model number in another family
        {"AuthenticAMD", "6", "0x55", from_unit_register},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.vendor) + " " + c.family + " " + c.model);
        setenv("FAKE_MSR_CPU_VENDOR", c.vendor, 1);
        setenv("FAKE_MSR_CPU_FAMILY", c.family, 1);
        setenv("FAKE_MSR_CPU_MODEL", c.model, 1);
        const auto rapl = meter_at(1000, 0xA0E03);
        sample_at(*rapl, 1000 + 16384, 1000 + 16384, 1000 + 65536);
        EXPECT_DOUBLE_EQ(rapl->total_energy(wattrun::Domain::memory), c.memory_joules);
        EXPECT_NEAR(rapl->current_power(wattrun::Domain::memory) * rapl->current_time(),
                    c.memory_joules, 1e-9);
        // The other domains keep the unit register's scale.
        EXPECT_DOUBLE_EQ(rapl->total_energy(wattrun::Domain::package), 1.0);
        EXPECT_DOUBLE_EQ(rapl->total_energy(wattrun::Domain::cores), 1.0);
    }
    unsetenv("FAKE_MSR_CPU_VENDOR");
    unsetenv("FAKE_MSR_CPU_FAMILY");
    unsetenv("FAKE_MSR_CPU_MODEL");

    // A row for a model that the list above does not name is wrong too.
    for (const registers::ModelRow& row : registers::fixed_memory_energy_unit_models) {
        SCOPED_TRACE(row.name);
        const bool listed = std::any_of(std::begin(cases), std::end(cases), [&row](const Case& c) {
            return c.memory_joules == fixed && std::stoul(c.family) == row.family &&
                   std::stoul(c.model, nullptr, 16) == row.model;
        });
        EXPECT_TRUE(listed);
    }
}

TEST(Cpuinfo, TheFirstProcessorsIdentityIsRead)
{
    using Vendor = registers::Vendor;
    struct Case {
        const char* text;
        Vendor vendor_kind;
        unsigned family;
        unsigned model;
        bool rapl_flag;
        const char* vendor = "";
        const char* model_name = "";
    };
    const Case cases[] = {
        {"processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 85\n"
         "model name\t: Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz\nstepping\t: 4\n\n"
         "processor\t: 1\nvendor_id\t: AuthenticAMD\ncpu family\t: 25\nmodel\t\t: 1\n"
         "flags\t\t: fpu rapl\n",
         Vendor::intel, 6, 85, false, "GenuineIntel", "Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz"},
        {"vendor_id\t: AuthenticAMD\ncpu family\t: 25\nmodel\t\t: 1\n", Vendor::amd, 25, 1, false,
         "AuthenticAMD"},
        {"vendor_id\t: AuthenticAMD\ncpu family\t: 23\nmodel\t\t: 49\n"
         "flags\t\t: fpu vme msr rapl hw_pstate\n",
         Vendor::amd, 23, 49, true, "AuthenticAMD"},
        {"vendor_id\t: HygonGenuine\ncpu family\t: 24\nflags\t\t: fpu msr rapl\n", Vendor::hygon,
         24, 0, true, "HygonGenuine"},
        // A flag that only starts with the word is another flag.
        {"vendor_id\t: AuthenticAMD\nflags\t\t: rapl_x xrapl msr\n", Vendor::amd, 0, 0, false,
         "AuthenticAMD"},
        {"vendor_id\t: CentaurHauls\ncpu family\t: 6\n", Vendor::other, 6, 0, false,
         "CentaurHauls"},
        {"processor\t: 0\nmodel\t\t: 63", Vendor::other, 0, 63, false},  // cut short, no vendor
        {"", Vendor::other, 0, 0, false},
        {"model\t\t: x\nvendor_id : GenuineIntel\n", Vendor::intel, 0, 0, false, "GenuineIntel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const wattrun::Processor processor = wattrun::parse_cpuinfo(c.text);
        EXPECT_EQ(processor.vendor_kind, c.vendor_kind);
        EXPECT_EQ(processor.family, c.family);
        EXPECT_EQ(processor.model, c.model);
        EXPECT_EQ(processor.rapl_flag, c.rapl_flag);
        EXPECT_EQ(processor.vendor, c.vendor);
        EXPECT_EQ(processor.model_name, c.model_name);
    }
}

TEST_F(Meter, SamplesMemoryAndNeverTheUncorePlane)
{
    const auto rapl = meter_at(100);
    fake_msr_pin(pp1_msr, 5000);
    sample_at(*rapl, 100, 100, 160);
    EXPECT_EQ(rapl->total_energy(wattrun::Domain::uncore), 0.0);
    EXPECT_EQ(rapl->current_power(wattrun::Domain::uncore), 0.0);
    EXPECT_EQ(rapl->average_power(wattrun::Domain::uncore), 0.0);
    EXPECT_DOUBLE_EQ(rapl->total_energy(wattrun::Domain::memory), 60.0);
}

TEST_F(Meter, CurrentPowerCoversTheNewestIntervalAndTotalsTheWholeRun)
{
    const auto rapl = meter_at(0);
    sample_at(*rapl, 100, 10, 1);
    sample_at(*rapl, 400, 30, 4);

    const double interval_s = rapl->current_time();
    ASSERT_GT(interval_s, 0.0);
    EXPECT_NEAR(rapl->current_power(wattrun::Domain::package) * interval_s, 300.0, 1e-9);
    EXPECT_NEAR(rapl->current_power(wattrun::Domain::cores) * interval_s, 20.0, 1e-9);
    EXPECT_NEAR(rapl->current_power(wattrun::Domain::memory) * interval_s, 3.0, 1e-9);

    EXPECT_DOUBLE_EQ(rapl->total_energy(wattrun::Domain::package), 400.0);
    EXPECT_DOUBLE_EQ(rapl->total_energy(wattrun::Domain::cores), 30.0);
    EXPECT_DOUBLE_EQ(rapl->total_energy(wattrun::Domain::memory), 4.0);
    const double run_s = rapl->total_time();
    EXPECT_GT(run_s, interval_s);
    EXPECT_DOUBLE_EQ(rapl->average_power(wattrun::Domain::package), 400.0 / run_s);
    EXPECT_DOUBLE_EQ(rapl->average_power(wattrun::Domain::cores), 30.0 / run_s);
    EXPECT_DOUBLE_EQ(rapl->average_power(wattrun::Domain::memory), 4.0 / run_s);
}

// Every reading of the meter, in the order of its declarations.
std::vector<double> all_readings(const wattrun::Meter& rapl)
{
    return {rapl.current_power(wattrun::Domain::package),
            rapl.current_power(wattrun::Domain::cores),
            rapl.current_power(wattrun::Domain::uncore),
            rapl.current_power(wattrun::Domain::memory),
            rapl.average_power(wattrun::Domain::package),
            rapl.average_power(wattrun::Domain::cores),
            rapl.average_power(wattrun::Domain::uncore),
            rapl.average_power(wattrun::Domain::memory),
            rapl.total_energy(wattrun::Domain::package),
            rapl.total_energy(wattrun::Domain::cores),
            rapl.total_energy(wattrun::Domain::uncore),
            rapl.total_energy(wattrun::Domain::memory),
            rapl.total_time(),
            rapl.current_time()};
}

long long clock_ns(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Spins until every clock a reading could consult has moved on: the monotonic clock by more than
// the microsecond of the timeval the meter keeps, its coarse variant by a tick of the scheduler,
// the wall clock, and this process's processor time. A reading that reads any of them then differs.
void let_every_clock_move()
{
    const clockid_t clocks[] = {CLOCK_MONOTONIC, CLOCK_MONOTONIC_COARSE, CLOCK_REALTIME,
                                CLOCK_PROCESS_CPUTIME_ID};
    long long start_ns[std::size(clocks)];
    for (std::size_t i = 0; i < std::size(clocks); ++i) {
        start_ns[i] = clock_ns(clocks[i]);
    }
    for (std::size_t i = 0; i < std::size(clocks); ++i) {
        while (clock_ns(clocks[i]) - start_ns[i] < 2000) {
        }
    }
}

TEST_F(Meter, ReadingsDoNotChangeBetweenSamples)
{
    const auto rapl = meter_at(0);
    sample_at(*rapl, 100, 10, 1);
    const double power_w = rapl->current_power(wattrun::Domain::package);
    const double run_s = rapl->total_time();
    sample_at(*rapl, 100, 10, 1);  // a sample with no energy used leaves the totals alone
    EXPECT_DOUBLE_EQ(rapl->total_energy(wattrun::Domain::package), 100.0);
    EXPECT_EQ(rapl->current_power(wattrun::Domain::package), 0.0);
    EXPECT_GT(rapl->total_time(), run_s);
    EXPECT_GT(power_w, 0.0);
    // The readings are those of the last sample: however long one waits, none of them moves, so a
    // reading that consults a clock instead of the snapshot is caught every time.
    const std::vector<double> after_the_sample = all_readings(*rapl);
    let_every_clock_move();
    EXPECT_EQ(all_readings(*rapl), after_the_sample);
}

TEST_F(Meter, ResetLeavesNothingCounted)
{
    const auto rapl = meter_at(0xFFFFFFF0);
    EXPECT_EQ(rapl->total_energy(wattrun::Domain::package), 0.0);
    EXPECT_EQ(rapl->total_energy(wattrun::Domain::memory), 0.0);
    // The start mark is taken just after the second priming sample, and a preemption between
    // the two clock reads is all that parts them.
    EXPECT_LE(rapl->total_time(), 0.0);
    EXPECT_GT(rapl->total_time(), -test::scheduling_slack_s);
}

TEST(TraceRow, NumbersTakeTheShortestOfFixedAndExponentForm)
{
    struct Case {
        double values[5];
        std::string row;
    };
    const Case cases[] = {
        {{12.3456789, 0.05, 0, 1.5e-05, 100.2}, "12.3457,0.05,0,1.5e-05,100.2\n"},
        {{1234567, -0.0, 6, 0.1, 1e-7}, "1.23457e+06,-0,6,0.1,1e-07\n"},
        {{NAN, INFINITY, -INFINITY, 0, 3}, "nan,inf,-inf,0,3\n"},
    };
    for (const Case& c : cases) {
        char row[160];
        const std::size_t length = wattrun::format_trace_row(
            row, sizeof row, {c.values[0], c.values[1], c.values[2], c.values[3], c.values[4]});
        EXPECT_EQ(std::string(row, length), c.row);
    }
}

TEST(TraceRow, MatchesPrintfsGeneralFormExactly)
{
    // Rounding boundaries, the switch between fixed and exponent form, and a spread of random
    // magnitudes from a fixed seed.
    std::vector<double> values = {0.0001,   0.00001,  0.000099999949, 0.0000999995, 999999.4,
                                  999999.5, 999999.6, 9.999995,       9.9999949,    123456.5,
                                  0.5,      1e300,    5e-324,         -2.5e-7,      100000,
                                  1000000,  99999.95, 1.0000005,      4.0000005};
    std::mt19937_64 random(2026);
    std::uniform_real_distribution<double> exponent(-12.0, 12.0);
    std::uniform_real_distribution<double> mantissa(1.0, 10.0);
    for (int i = 0; i < 200000; ++i) {
        values.push_back(mantissa(random) * std::pow(10.0, std::floor(exponent(random))));
    }
    for (const double value : values) {
        char expected[160];
        const int expected_length = std::snprintf(expected, sizeof expected, "%g,%g,%g,%g,%g\n",
                                                  value, -value, value, value, value);
        char row[160];
        const std::size_t length =
            wattrun::format_trace_row(row, sizeof row, {value, -value, value, value, value});
        ASSERT_EQ(std::string(row, length),
                  std::string(expected, static_cast<std::size_t>(expected_length)))
            << "for " << value;
    }
}

}  // namespace
