// The parts of one tick, in-process on the simulated device (linked in, so its open and pread
// answer for /dev/cpu/0/msr). The simulator makes each register read a pread system call, as on
// hardware, and adds its own model's arithmetic. A loop runs with warm caches: what a tick costs
// after 100 ms asleep is measured on the running binary by the driver instead.
//
// The trace is written to the file named by BENCH_TRACE_PATH (default tick_bench_trace.csv in the
// working directory), on the same kind of file system as a real run's rapl.csv.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "fake_msr.h"
#include "output.h"
#include "rapl.h"
#include "trace.h"

namespace {

// One meter for every benchmark: opening the device is start-up, not a tick.
Rapl& meter()
{
    static Rapl the_meter;
    return the_meter;
}

const char* trace_path()
{
    const char* path = std::getenv("BENCH_TRACE_PATH");
    return path != nullptr && *path != '\0' ? path : "tick_bench_trace.csv";
}

void sample(benchmark::State& state)
{
    Rapl& rapl = meter();
    for (auto _ : state) {
        rapl.sample();
    }
    benchmark::DoNotOptimize(rapl.pkg_total_energy());
}
BENCHMARK(sample);

void format_trace_row(benchmark::State& state)
{
    char row[160];
    double elapsed_s = 0;
    for (auto _ : state) {
        elapsed_s += 0.1;
        benchmark::DoNotOptimize(
            wattrun::format_trace_row(row, sizeof row, {39.9493, 24.9683, 0, 5.9923, elapsed_s}));
    }
}
BENCHMARK(format_trace_row);

// Formatting plus the one write of a row, as a tick does it after its sample.
void write_row(benchmark::State& state)
{
    Rapl& rapl = meter();
    rapl.sample();
    wattrun::TraceFile trace(trace_path());
    for (auto _ : state) {
        trace.write_row(wattrun::trace_row_of(rapl), rapl.current_time());
    }
    trace.close();
    std::remove(trace_path());
}
BENCHMARK(write_row);

// A whole tick's work between two sleeps: sample, then row.
void sample_and_write_row(benchmark::State& state)
{
    Rapl& rapl = meter();
    wattrun::TraceFile trace(trace_path());
    for (auto _ : state) {
        rapl.sample();
        trace.write_row(wattrun::trace_row_of(rapl), rapl.current_time());
    }
    trace.close();
    std::remove(trace_path());
}
BENCHMARK(sample_and_write_row);

}  // namespace

int main(int argc, char* argv[])
{
    // The meter announces its sampling mode on standard output; do that before the benchmark's
    // own report starts, so that the report stays machine-readable after the first line.
    meter();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
