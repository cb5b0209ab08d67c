/*
 * Prepares the export files, then either writes them all from one set of figures or reports each
 * as skipped. prepare must succeed before write, which otherwise has no files and returns true
 * having written nothing.
 */
#include "compare_exports.h"

#include <cstdio>

namespace wattrun {

bool CompareExports::prepare()
{
    for (const ExportRequest& request : requests_) {
        auto file = std::make_unique<ResultFile>(request.path, "wattrun-compare");
        if (!file->ready()) {
            std::fprintf(stderr, "%s\n", file->failure().c_str());
            // One failure drops the files already made ready, so it is all or none.
            files_.clear();
            return false;
        }
        files_.push_back(std::move(file));
    }
    return true;
}

bool CompareExports::write(const ExportedFigures& figures)
{
    bool written = true;
    // files_[i] belongs to requests_[i]; the list is held by reference and must not change after
    // prepare. A failed file does not stop the others.
    for (std::size_t i = 0; i < files_.size(); ++i) {
        if (!files_[i]->commit(requests_[i].format->format(figures))) {
            std::fprintf(stderr, "%s\n", files_[i]->failure().c_str());
            written = false;
        }
    }
    files_.clear();
    return written;
}

void CompareExports::skip(const std::string& reason)
{
    for (const ExportRequest& request : requests_) {
        std::fprintf(stderr, "wattrun-compare: not writing %s: %s\n", request.path, reason.c_str());
    }
    files_.clear();
}

std::string side_benchmark_name(const char* name, char side, const std::string& what)
{
    if (name != nullptr) {
        return std::string(name) + " (" + side + ")";
    }
    // The string is built from the character first, since adding a char to a literal would move a
    // pointer instead of joining text.
    return std::string(1, side) + ": " + what;
}

}  // namespace wattrun
