// wattrun-compare: says whether the command measured in B costs less energy and time than the one
// measured in A, from two JSON results of repeated runs (wattrun -r N -j FILE), or, with --run,
// from runs of the two commands it makes itself (ab_plan.h). Its command line is
// compare_options.h's, its exit statuses are in exit_status.h.
#include <cstdio>
#include <string>

#include "ab_plan.h"
#include "compare_exports.h"
#include "compare_options.h"
#include "comparison.h"
#include "exit_status.h"
#include "standard_streams.h"
#include "verdict.h"

namespace {

// One side's benchmark in the exports: the statistics of its result's counted runs.
wattrun::ExportedBenchmark side_benchmark(const wattrun::CompareCommandLine& line, char side,
                                          const wattrun::MeasuredSeries& series)
{
    wattrun::ExportedBenchmark benchmark = wattrun::exported_benchmark(
        wattrun::statistics_of(series),
        wattrun::side_benchmark_name(line.plan.name, side, series.path));
    benchmark.processor = series.processor.value_or("");
    benchmark.idle_power_w = series.idle_power_w;
    return benchmark;
}

// The two results read back, their sentences, the verdict, and the exports.
int compare_results(const wattrun::CompareCommandLine& line)
{
    // The exports' places are made ready before anything is read, as wattrun's before it runs.
    wattrun::CompareExports exports(line.plan.exports);
    if (!exports.prepare()) {
        return wattrun::exit_bad_result;
    }
    std::string error;
    const auto a = wattrun::read_series(line.a_path, error);
    const auto b = a ? wattrun::read_series(line.b_path, error) : std::nullopt;
    if (!a || !b) {
        std::fprintf(stderr, "wattrun-compare: %s\n", error.c_str());
        exports.skip("nothing was compared");
        return wattrun::exit_bad_result;
    }
    for (const auto* series : {&*a, &*b}) {
        if (const auto warning = wattrun::incomplete_series_warning(*series)) {
            std::fprintf(stderr, "wattrun-compare: warning: %s\n", warning->c_str());
        }
    }
    if (a->processor && b->processor && *a->processor != *b->processor) {
        std::fprintf(stderr,
                     "wattrun-compare: warning: %s and %s were measured on different processors "
                     "(%s; %s): their joules do not compare\n",
                     line.a_path, line.b_path, a->processor->c_str(), b->processor->c_str());
    }
    for (const std::string& warning : wattrun::gpu_warnings(*a, *b)) {
        std::fprintf(stderr, "wattrun-compare: warning: %s\n", warning.c_str());
    }
    std::puts(wattrun::describe_series("A", *a).c_str());
    std::puts(wattrun::describe_series("B", *b).c_str());
    for (const std::string& sentence : wattrun::compare(*a, *b)) {
        std::puts(sentence.c_str());
    }
    const wattrun::Verdict verdict = wattrun::verdict_of(*a, *b, line.threshold);
    const std::string verdict_text = wattrun::verdict_line(verdict);
    std::puts(verdict_text.c_str());
    std::fflush(stdout);
    if (!exports.write(wattrun::compared_figures(side_benchmark(line, 'A', *a),
                                                 side_benchmark(line, 'B', *b),
                                                 wattrun::package_ratio(verdict), verdict_text))) {
        return wattrun::exit_bad_result;
    }
    return wattrun::verdict_fails(line.fail_on, verdict.outcome) ? wattrun::exit_verdict_holds
                                                                 : wattrun::exit_compared;
}

}  // namespace

int main(int argc, char* argv[])
{
    wattrun::open_closed_standard_descriptors();
    const wattrun::CompareCommandLine line = wattrun::parse_compare_command_line(argc, argv);
    if (line.exit_status) {
        return *line.exit_status;
    }
    if (line.run) {
        return wattrun::compare_by_running(line.plan);
    }
    return compare_results(line);
}
