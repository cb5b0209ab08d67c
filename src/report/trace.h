// The power trace, rapl.csv, and the GPUs' trace beside it: one row per tick, written as it is
// measured so that a run that ends badly keeps every row taken before.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "fd.h"
#include "meter.h"
#include "output.h"

namespace wattrun {

struct Warnings;

// A file that a run writes row by row, as it measures (the trace, the GPUs' trace): created or
// emptied once its lock is ours, every row one write, a row that a full disk tears cut off again,
// and the first failure reported once. `what` names it in the messages ("trace", "GPU trace").
class RowFile {
public:
    // Creates or empties `path`, once it holds the file's lock; a regular file reached through
    // one of our descriptors (/dev/stdout, /dev/fd/N) is added to instead. A file that cannot be
    // opened (a FIFO that no process reads among them: the open never waits) is reported once as
    // a warning (kept in `warnings` when given) and the run goes on without it; so is one that
    // another run holds, which is left as it is.
    RowFile(const char* path, const char* what, Warnings* warnings);

    // Appends `length` bytes with a single write: a row (counted in rows()) or a header line.
    // After a failure, nothing.
    void append(const char* text, std::size_t length, bool row = true);
    // Cuts the file back to `offset`, the start of its last row, which it then no longer holds;
    // false, leaving it as it was, where it cannot be cut (a FIFO, a device, a file we append to).
    bool cut_last_row(off_t offset);
    void close();

    [[nodiscard]] off_t length() const { return length_; }
    [[nodiscard]] std::size_t rows() const { return rows_; }
    [[nodiscard]] bool failed() const { return failed_; }

private:
    bool take_lock();
    void drop_partial_row(std::size_t written);
    void report_failure();

    const char* path_;
    const char* what_;
    Warnings* warnings_;
    Fd fd_;
    off_t length_ = 0;  // the complete rows written so far, in bytes
    std::size_t rows_ = 0;
    bool failed_ = false;
    bool appending_ = false;  // a file not ours alone: never cut, rows only added at its end
};

// The counters update about once a millisecond: a closing interval shorter than this holds five
// updates or fewer, which over so little time read as a spike or a drop.
constexpr double shortest_closing_interval_s = 0.005;

class TraceFile {
public:
    // The trace at `path`, as RowFile opens it.
    explicit TraceFile(const char* path, Warnings* warnings = nullptr);

    // Appends a tick's row, the powers over the `interval_s` its sample closed, with a single
    // write.
    void write_row(const TraceRow& row, double interval_s);

    // Appends the closing row, taken when the command ended. A closing interval shorter than
    // shortest_closing_interval_s holds a counter update or none, which over so little time reads
    // as a spike or a drop: the last tick's row is then replaced by one over its interval and the
    // closing one together, ending at the end of the run. Each row still shows the power over the
    // interval since the one before, so the rows' powers times their intervals still add up to
    // the summary's energy. A trace that cannot be rewritten (a FIFO) gets the row as measured.
    void write_closing_row(const TraceRow& row, double interval_s);

    // Closes the file, reporting a failure the kernel only admits at close.
    void close() { file_.close(); }

    // The complete rows the file holds.
    [[nodiscard]] std::size_t rows() const { return file_.rows(); }

private:
    static TraceRow over_both(const TraceRow& earlier, double earlier_s, const TraceRow& later,
                              double later_s);

    void append(const TraceRow& row);

    RowFile file_;
    TraceRow last_tick_{};
    double last_tick_interval_s_ = 0;
    off_t last_tick_offset_ = 0;  // where the last tick's row starts
    bool ticked_ = false;
};

// The GPUs' trace beside the package's (gpu_trace_path): a header line that names each GPU, then
// a row at each of the package trace's instants, each GPU's power over the same interval and the
// same time, written by the same rules (TraceFile's closing row included), so that its rows and
// the package's line up one for one.
class GpuTraceFile {
public:
    // The GPU trace at `path` of the GPUs `meter` measures, its header written.
    GpuTraceFile(const char* path, const Meter& meter, Warnings* warnings = nullptr);

    // The meter's newest GPU row at `elapsed_s`, over the `interval_s` its sample closed.
    void write_row(const Meter& meter, double elapsed_s, double interval_s);
    // The closing row, joined with the last tick's as TraceFile joins them.
    void write_closing_row(const Meter& meter, double elapsed_s, double interval_s);
    void close() { file_.close(); }
    // The complete rows the file holds, its header not counted.
    [[nodiscard]] std::size_t rows() const { return file_.rows(); }

private:
    void append(std::span<const double> powers_w, double elapsed_s);

    RowFile file_;
    // Allocated once, for every row: the newest powers, the last tick's, and a row's text.
    std::vector<double> powers_w_;
    std::vector<double> last_tick_w_;
    std::vector<char> text_;
    double last_tick_interval_s_ = 0;
    off_t last_tick_offset_ = 0;
    bool ticked_ = false;
};

// A FIFO that every run of a series writes its rows to (see run_trace_path), held open for writing
// from before the first run to after the last. Its reader sees an end of file whenever no process
// has it open for writing, and would stop at the end of the first run: held, it reads the series'
// rows as one stream. Holds nothing for a single run, a trace that is no FIFO, or a FIFO that no
// process reads (each run then warns that it writes no trace, as a single run does).
class SharedTraceHold {
public:
    SharedTraceHold(const std::string& path, bool single_run);

private:
    Fd fd_;
};

}  // namespace wattrun
