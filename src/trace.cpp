#include "trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "rapl.h"
#include "warnings.h"

namespace wattrun {
namespace {

constexpr int significant_digits = 6;  // %g's default precision

}  // namespace

std::size_t format_trace_row(char* out, std::size_t size, double pkg_w, double pp0_w, double pp1_w,
                             double dram_w, double elapsed_s)
{
    // to_chars in general form with precision 6 writes what printf's %g writes, without the
    // locale and the arbitrary-precision arithmetic of printf, which were most of a tick's own
    // instructions.
    char* const end = out + size;
    char* next = out;
    const double columns[] = {pkg_w, pp0_w, pp1_w, dram_w, elapsed_s};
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

TraceFile::TraceFile(const char* path, Warnings* warnings) : path_(path), warnings_(warnings)
{
    // Close-on-exec: the measured command has no business with our trace.
    fd_ = Fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd_.valid()) {
        report_failure();
    }
}

void TraceFile::write_row(Rapl& rapl)
{
    if (failed_) {
        return;
    }
    // Five %g numbers take at most 5 * 13 characters plus separators; the rest is headroom.
    char row[160];
    const double pkg_w = rapl.pkg_current_power();
    const double pp0_w = rapl.pp0_current_power();
    const double pp1_w = rapl.pp1_current_power();
    const double dram_w = rapl.dram_current_power();
    const double elapsed_s = rapl.total_time();
    const std::size_t length =
        format_trace_row(row, sizeof row, pkg_w, pp0_w, pp1_w, dram_w, elapsed_s);

    std::size_t written = 0;
    while (written < length) {
        const ssize_t n = ::write(fd_.get(), row + written, length - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            drop_partial_row(written);
            report_failure();
            return;
        }
        written += static_cast<std::size_t>(n);
    }
    length_ += static_cast<off_t>(length);
    ++rows_;
}

void TraceFile::drop_partial_row(std::size_t written)
{
    // A full file system takes a row up to the end of the last page or block it has and then
    // fails: cut the trace back to its last complete row, so that a reader never meets a torn one.
    // Shrinking a file needs no free space.
    if (written > 0) {
        const int write_errno = errno;
        [[maybe_unused]] const int ignored = ftruncate(fd_.get(), length_);
        errno = write_errno;
    }
}

void TraceFile::close()
{
    if (!failed_ && !fd_.close()) {
        report_failure();
    }
}

void TraceFile::report_failure()
{
    // Reported once: after the first failure the trace is known to be incomplete, and a row
    // written after a gap would hide that.
    const std::string message =
        std::string("wattrun: cannot write ") + path_ + ": " + std::strerror(errno);
    warn(message, warnings_);
    failed_ = true;
    fd_.close();
}

}  // namespace wattrun
