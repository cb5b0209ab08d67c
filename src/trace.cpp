#include "trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "warnings.h"

namespace wattrun {

TraceFile::TraceFile(const char* path, Warnings* warnings) : path_(path), warnings_(warnings)
{
    // Close-on-exec: the measured command has no business with our trace.
    fd_ = Fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd_.valid()) {
        report_failure();
    }
}

void TraceFile::write_row(const TraceRow& row)
{
    if (failed_) {
        return;
    }
    char text[trace_row_capacity];
    const std::size_t length = format_trace_row(text, sizeof text, row);

    std::size_t written = 0;
    while (written < length) {
        const ssize_t n = ::write(fd_.get(), text + written, length - written);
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
