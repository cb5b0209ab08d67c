#include "trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "warnings.h"
#include "write_target.h"

namespace wattrun {

RowFile::RowFile(const char* path, const char* what, Warnings* warnings)
    : path_(path), what_(what), warnings_(warnings)
{
    // Close-on-exec: the measured command has no business with our trace. Non-blocking: the open
    // of a FIFO that no process reads would otherwise wait for a reader, for good, before the
    // command has started; the kernel refuses it at once instead (ENXIO). No O_TRUNC: the file is
    // emptied only once the lock says it is ours. A regular file behind one of our descriptors
    // (/dev/stdout, /dev/fd/N) is the shell's (`> out.csv`, `>> log`): the rows go at its end, as
    // writes to that descriptor would, and what was there stays.
    const WriteTarget target = write_target_of(path);
    appending_ = target.in_place && target.regular;
    fd_ = Fd(open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | (appending_ ? O_APPEND : 0),
                  0666));
    if (!fd_.valid()) {
        if (errno == ENXIO) {
            warn(std::string("wattrun: cannot write ") + path_ +
                     ": it is a FIFO that no process reads",
                 warnings_);
            failed_ = true;
            return;
        }
        report_failure();
        return;
    }
    // Writes wait again, as to any file: a reader that is slow to take the rows delays the tick,
    // and none is lost.
    const int flags = fcntl(fd_.get(), F_GETFL);
    if (flags != -1) {
        fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    if (!take_lock() || appending_) {
        return;
    }
    // A FIFO or a device has no length to cut (EINVAL), as O_TRUNC would have ignored it too.
    if (ftruncate(fd_.get(), 0) != 0 && errno != EINVAL) {
        report_failure();
    }
}

bool RowFile::take_lock()
{
    // Two runs writing one trace (two jobs side by side, a `wattrun make` whose recipes run
    // wattrun) would mix their rows, and two writes that meet can tear a row into a plausible wrong
    // number. An advisory write lock on the whole file keeps one run per trace. A POSIX record lock
    // rather than flock or an open file description lock, because F_GETLK names its holder's
    // process; it goes with the process, so the child does not inherit it and it ends with the
    // runner however that ends. A file system without locks (ENOLCK, EINVAL) is written unguarded:
    // a trace that two runs might share is worth more than none.
    struct flock whole_file {};
    whole_file.l_type = F_WRLCK;
    whole_file.l_whence = SEEK_SET;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (fcntl(fd_.get(), F_SETLK, &whole_file) == 0 || (errno != EAGAIN && errno != EACCES)) {
            return true;
        }
        struct flock holder = whole_file;
        if (fcntl(fd_.get(), F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK) {
            warn(std::string("wattrun: ") + path_ + " is being written by another run (process " +
                     std::to_string(holder.l_pid) + "): this run writes no " + what_ +
                     " (give it a trace of its own with -o FILE)",
                 warnings_);
            failed_ = true;
            fd_.close();
            return false;
        }
        // The holder let go between the two calls: try again.
    }
    return true;
}

bool RowFile::cut_last_row(off_t offset)
{
    // Cut first, then write the joined row: a run killed between the two lacks its last row but
    // holds no torn one. A trace that cannot be cut (a FIFO, whose reader has the row already; a
    // device, a file we append to) keeps it, and gets the closing row as measured.
    if (failed_) {
        return false;
    }
    if (appending_ || lseek(fd_.get(), offset, SEEK_SET) < 0 || ftruncate(fd_.get(), offset) != 0) {
        lseek(fd_.get(), length_, SEEK_SET);
        return false;
    }
    length_ = offset;
    --rows_;
    return true;
}

void RowFile::append(const char* text, std::size_t length, bool row)
{
    if (failed_) {
        return;
    }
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
    rows_ += row ? 1 : 0;
}

void RowFile::drop_partial_row(std::size_t written)
{
    // A full file system takes a row up to the end of the last page or block it has and then
    // fails: cut the trace back to its last complete row, so that a reader never meets a torn one.
    // Shrinking a file needs no free space.
    if (written > 0 && !appending_) {
        const int write_errno = errno;
        [[maybe_unused]] const int ignored = ftruncate(fd_.get(), length_);
        errno = write_errno;
    }
}

void RowFile::close()
{
    if (!failed_ && !fd_.close()) {
        report_failure();
    }
}

void RowFile::report_failure()
{
    // Reported once: after the first failure the trace is known to be incomplete, and a row
    // written after a gap would hide that.
    const std::string message =
        std::string("wattrun: cannot write ") + path_ + ": " + std::strerror(errno);
    warn(message, warnings_);
    failed_ = true;
    fd_.close();
}

namespace {

// The power over two intervals, the earlier and the later one, together.
double joined(double earlier_w, double earlier_s, double later_w, double later_s)
{
    return (earlier_w * earlier_s + later_w * later_s) / (earlier_s + later_s);
}

}  // namespace

TraceFile::TraceFile(const char* path, Warnings* warnings) : file_(path, "trace", warnings) {}

TraceRow TraceFile::over_both(const TraceRow& earlier, double earlier_s, const TraceRow& later,
                              double later_s)
{
    if (earlier_s + later_s <= 0) {
        return later;
    }
    const auto both = [&](double earlier_w, double later_w) {
        return joined(earlier_w, earlier_s, later_w, later_s);
    };
    return {both(earlier.pkg_w, later.pkg_w), both(earlier.pp0_w, later.pp0_w),
            both(earlier.pp1_w, later.pp1_w), both(earlier.dram_w, later.dram_w), later.elapsed_s};
}

void TraceFile::write_row(const TraceRow& row, double interval_s)
{
    last_tick_ = row;
    last_tick_interval_s_ = interval_s;
    last_tick_offset_ = file_.length();
    ticked_ = true;
    append(row);
}

void TraceFile::write_closing_row(const TraceRow& row, double interval_s)
{
    if (ticked_ && interval_s < shortest_closing_interval_s &&
        file_.cut_last_row(last_tick_offset_)) {
        append(over_both(last_tick_, last_tick_interval_s_, row, interval_s));
        return;
    }
    append(row);
}

void TraceFile::append(const TraceRow& row)
{
    if (file_.failed()) {
        return;
    }
    char text[trace_row_capacity];
    file_.append(text, format_trace_row(text, sizeof text, row));
}

GpuTraceFile::GpuTraceFile(const char* path, const Meter& meter, Warnings* warnings)
    : file_(path, "GPU trace", warnings),
      powers_w_(meter.gpu_count()),
      last_tick_w_(meter.gpu_count()),
      text_(gpu_trace_row_capacity(meter.gpu_count()))
{
    const std::string header = gpu_trace_header(meter);
    file_.append(header.data(), header.size(), false);
}

void GpuTraceFile::write_row(const Meter& meter, double elapsed_s, double interval_s)
{
    gpu_trace_row_of(meter, powers_w_);
    last_tick_w_ = powers_w_;  // same size: copies, allocates nothing
    last_tick_interval_s_ = interval_s;
    last_tick_offset_ = file_.length();
    ticked_ = true;
    append(powers_w_, elapsed_s);
}

void GpuTraceFile::write_closing_row(const Meter& meter, double elapsed_s, double interval_s)
{
    gpu_trace_row_of(meter, powers_w_);
    const double both_s = last_tick_interval_s_ + interval_s;
    if (ticked_ && interval_s < shortest_closing_interval_s && both_s > 0 &&
        file_.cut_last_row(last_tick_offset_)) {
        // A GPU that failed in either interval has no power over both: NaN, an empty field.
        for (std::size_t gpu = 0; gpu < powers_w_.size(); ++gpu) {
            powers_w_[gpu] =
                joined(last_tick_w_[gpu], last_tick_interval_s_, powers_w_[gpu], interval_s);
        }
    }
    append(powers_w_, elapsed_s);
}

void GpuTraceFile::append(std::span<const double> powers_w, double elapsed_s)
{
    if (file_.failed()) {
        return;
    }
    file_.append(text_.data(),
                 format_gpu_trace_row(text_.data(), text_.size(), powers_w, elapsed_s));
}

SharedTraceHold::SharedTraceHold(const std::string& path, bool single_run)
{
    struct stat info {};
    if (single_run || stat(path.c_str(), &info) != 0 || !S_ISFIFO(info.st_mode)) {
        return;
    }
    // Non-blocking, as the runs' own opens: with no reader the open fails at once (ENXIO).
    fd_ = Fd(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
}

}  // namespace wattrun
