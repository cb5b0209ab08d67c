// The power trace, rapl.csv: one row per tick, written as it is measured so that a run that ends
// badly keeps every row taken before.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "fd.h"
#include "output.h"

namespace wattrun {

struct Warnings;

class TraceFile {
public:
    // Creates or empties `path`, once it holds the file's lock; a regular file reached through
    // one of our descriptors (/dev/stdout, /dev/fd/N) is added to instead. A file that cannot be
    // opened (a FIFO that no process reads among them: the open never waits) is reported once as
    // a warning (kept in `warnings` when given) and the run goes on without a trace; so is one
    // that another run holds, which is left as it is.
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

    // The counters update about once a millisecond: five updates keep a row's error within 20%.
    static constexpr double shortest_closing_interval_s = 0.005;

    // Closes the file, reporting a failure the kernel only admits at close.
    void close();

    // The complete rows the file holds.
    [[nodiscard]] std::size_t rows() const { return rows_; }

private:
    static TraceRow over_both(const TraceRow& earlier, double earlier_s, const TraceRow& later,
                              double later_s);

    bool take_lock();
    bool cut_last_row();
    void append(const TraceRow& row);
    void drop_partial_row(std::size_t written);
    void report_failure();

    const char* path_;
    Warnings* warnings_;
    Fd fd_;
    off_t length_ = 0;  // the complete rows written so far, in bytes
    std::size_t rows_ = 0;
    bool failed_ = false;
    bool appending_ = false;  // a file not ours alone: never cut, rows only added at its end
    TraceRow last_tick_{};
    double last_tick_interval_s_ = 0;
    off_t last_tick_offset_ = 0;  // where the last tick's row starts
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
