// Where the JSON result (-j FILE) goes, made ready before the command starts, so that a long run
// does not end in a result with nowhere to go, and put in place when the run has ended.
//
// A regular FILE, or a new name, gets a temporary file beside it, created at the start, which the
// document is written to and then renamed over FILE: a reader sees the whole result or none. A
// FILE that is not a regular file (a device, a FIFO, a terminal, /dev/stdout, /dev/fd/N) is not
// ours to replace: it is opened at the start and written where it is, so that
// `wattrun -q -j /dev/stdout make | jq .` works and a FIFO's reader gets the document. A symbolic
// link stands for its target: the temporary goes beside the target, which the rename replaces.
//
// A temporary is named after its result and the process that made it, `.FILE.wattrun-PID.tmp`
// (FILE cut short and a hash of it added where the name would pass the file system's limit).
// One that a killed wattrun left is removed by the next run of the same result: only an empty
// one (a result was never written into it), of our user, whose process is gone and whose lock
// nobody holds; every live run holds a lock on its own.
#pragma once

#include <string>

#include "fd.h"
#include "write_target.h"

namespace wattrun {

class ResultFile {
public:
    // Makes `path` ready to take the result; see ready(). `program` begins the failure's line.
    explicit ResultFile(std::string path, const char* program = "wattrun");
    // Removes the temporary, unless commit() kept it.
    ~ResultFile();
    ResultFile(const ResultFile&) = delete;
    ResultFile& operator=(const ResultFile&) = delete;
    ResultFile(ResultFile&&) = delete;
    ResultFile& operator=(ResultFile&&) = delete;

    // Whether the result can be put in place; when not, failure() says why.
    [[nodiscard]] bool ready() const { return failure_.empty(); }

    // What went wrong, as the line wattrun prints (without its line end):
    //   PROGRAM: cannot write FILE: REASON
    //   PROGRAM: cannot put the result in place at FILE: REASON; it is in TEMPORARY
    [[nodiscard]] const std::string& failure() const { return failure_; }

    // Writes `document` and puts it in place. False with failure() set: when the rename fails,
    // the temporary, which holds the whole document, is kept and named; after any other failure
    // nothing is left.
    bool commit(const std::string& document);

private:
    void prepare_in_place();
    void prepare_replacement();
    bool commit_in_place(const std::string& document);
    bool commit_replacement(const std::string& document);
    void fail(int error);
    void fail(const std::string& reason);

    const char* program_;
    std::string path_;  // as given, for messages
    WriteTarget target_;
    Fd fd_;
    std::string temporary_;
    bool truncate_in_place_ = false;  // a regular file written in place (a mount point)
    bool kept_ = false;
    std::string failure_;
};

// The name of the temporary that process `pid` makes for a result whose own name (without its
// directory) is `name`, in a directory whose names hold at most `name_max` bytes; `attempt` > 0
// for a further try when the first name is taken.
std::string temporary_name_of(const std::string& name, long pid, int attempt = 0,
                              std::size_t name_max = 255);

}  // namespace wattrun
