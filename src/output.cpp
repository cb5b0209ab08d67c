#include "output.h"

#include <charconv>
#include <cstdio>
#include <system_error>

namespace wattrun {
namespace {

constexpr int significant_digits = 6;  // %g's default precision

}  // namespace

std::size_t format_trace_row(char* out, std::size_t size, const TraceRow& row)
{
    // to_chars in general form with precision 6 writes what printf's %g writes, without the
    // locale and the arbitrary-precision arithmetic of printf, which were most of a tick's own
    // instructions.
    char* const end = out + size;
    char* next = out;
    const double columns[] = {row.pkg_w, row.pp0_w, row.pp1_w, row.dram_w, row.elapsed_s};
    for (const double value : columns) {
        const auto [written, error] =
            std::to_chars(next, end, value, std::chars_format::general, significant_digits);
        if (error != std::errc() || written == end) {
            return 0;
        }
        *written = ',';
        next = written + 1;
    }
    next[-1] = '\n';
    return static_cast<std::size_t>(next - out);
}

void print_summary(const Summary& summary)
{
    std::printf("PARENT: Child's exit code is: %d\n", summary.exit_code);
    std::fflush(stdout);
    std::printf("\n");
    std::fflush(stdout);
    std::printf("\tTotal Energy:\t%g J\n", summary.energy_j);
    std::fflush(stdout);
    std::printf("\tAverage Power:\t%g W\n", summary.average_power_w);
    std::fflush(stdout);
    std::printf("\tTime:\t%g sec\n", summary.time_s);
    std::fflush(stdout);
}

void report_stopped_early(double measured_s)
{
    std::fprintf(stderr,
                 "wattrun: the measurement stopped early, after %g s, when a register could not "
                 "be read: the summary covers only that time\n",
                 measured_s);
}

}  // namespace wattrun
