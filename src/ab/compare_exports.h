// wattrun-compare's exports (--export-FORMAT=FILE, exporters.h): each file made ready before
// anything is read or run, as the JSON result is, and written at the end from both sides'
// figures and the verdict, whatever the status --fail-on gives. A comparison that did not come
// to a verdict writes none of them, and says so.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "exporters.h"
#include "result_file.h"

namespace wattrun {

class CompareExports {
public:
    explicit CompareExports(const std::vector<ExportRequest>& requests) : requests_(requests) {}

    // Makes every file ready; false after the line that says which cannot be written and why.
    bool prepare();

    // Writes each file; false after a line for each that could not be written.
    bool write(const ExportedFigures& figures);

    // Writes none, with one line for each that says why ("nothing was compared").
    void skip(const std::string& reason);

private:
    const std::vector<ExportRequest>& requests_;
    std::vector<std::unique_ptr<ResultFile>> files_;  // a ResultFile neither moves nor copies
};

// A side's benchmark name in the exports: "NAME (A)" with --name, else "A: " and what the side
// is (its command, its result's file name).
std::string side_benchmark_name(const char* name, char side, const std::string& what);

}  // namespace wattrun
