// The power trace, rapl.csv: one row per tick, written as it is measured so that a run that ends
// badly keeps every row taken before.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "fd.h"
#include "output.h"

namespace wattrun {

struct Warnings;

class TraceFile {
public:
    // Creates or empties `path`. A file that cannot be opened is reported once as a warning (kept
    // in `warnings` when given) and the run goes on without a trace.
    explicit TraceFile(const char* path, Warnings* warnings = nullptr);

    // Appends `row`, formatted by format_trace_row, with a single write.
    void write_row(const TraceRow& row);

    // Closes the file, reporting a failure the kernel only admits at close.
    void close();

    // The complete rows the file holds.
    [[nodiscard]] std::size_t rows() const { return rows_; }

private:
    void drop_partial_row(std::size_t written);
    void report_failure();

    const char* path_;
    Warnings* warnings_;
    Fd fd_;
    off_t length_ = 0;  // the complete rows written so far, in bytes
    std::size_t rows_ = 0;
    bool failed_ = false;
};

}  // namespace wattrun
