// How the tasks of one node of a Slurm job step meet, so that the node's first task measures the
// node until the last of them has ended (wattrun --per-node). Slurm starts a node's tasks side by
// side with no barrier between them, in no set order, so they meet in a directory of their own:
//
//   /tmp/wattrun-UID-JOB.STEP-NODE/, mode 0700, owned by the user
//     task-L      every task L (its SLURM_LOCALID) registers by this file, which it holds locked
//                 (flock) for as long as it lives: a free lock is a task that has gone
//     go-K        made by the first task right before its command of run K (1 without -r) starts
//     run-L-K     task L holds it locked while its command of run K runs
//     end         made by the first task when its series is over, before it lets go of task-0
//     skip        made before `end` by a first task that measures nothing and runs nothing
//                 (--unmeasurable=skip): the others then run nothing either, and say skipped
//
// The first task (SLURM_LOCALID 0) measures. When its own command of run K has ended it goes on
// measuring until every other task's run-L-K is free (that command has ended), or that task has
// gone; a task that has not registered at all 10 s after the first task's command ended is given
// up with a warning. The other tasks open no meter: each runs its command of run K once go-K is
// there, and stops when `end` is or the first task has gone. A file that is locked before it gets
// its name (made under a temporary name, locked, renamed) is never seen unlocked by mistake.
//
// The directory is in /tmp and not $TMPDIR: Slurm sets TMPDIR for some tasks of a step and not
// for others, and a node's tasks must all find the same place. Every file is opened without
// following symbolic links, relative to the directory's own descriptor, and a directory that is
// not the user's own with no access for others is refused, so that no other user can plant or
// watch the files. The first task removes the directory when it is done.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fd.h"
#include "monotonic_clock.h"
#include "runner.h"
#include "signal_block.h"
#include "slurm_step.h"
#include "warnings.h"

namespace wattrun {

// How long a task waits for another to show up before it goes on without it.
constexpr double rendezvous_wait_s = 10;

// The node's directory, open.
class NodeDirectory {
public:
    // Makes it or opens the one another task of the node made. Empty, with `error` set to one line
    // that names it and the reason, when it cannot be made or opened, or is not safe to use.
    static std::optional<NodeDirectory> open(const SlurmStep& step, std::string& error);

    [[nodiscard]] int fd() const { return fd_.get(); }
    [[nodiscard]] const std::string& path() const { return path_; }

    // Every file in it and then the directory itself removed; what cannot be is left.
    void remove() const;

private:
    NodeDirectory(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    Fd fd_;
    std::string path_;
};

// The node's first task: the companions of each of its runs are the node's other tasks.
class NodeLeader final : public RunCompanions {
public:
    // Registers as the node's first task. Empty with `error` set when the directory cannot be used.
    static std::unique_ptr<NodeLeader> open(const SlurmStep& step, Warnings* warnings,
                                            std::string& error);
    ~NodeLeader() override;
    NodeLeader(const NodeLeader&) = delete;
    NodeLeader& operator=(const NodeLeader&) = delete;

    void run_starts() override;
    [[nodiscard]] bool all_ended() override;

    // The node's tasks the measurement covered: all but those that never showed up.
    [[nodiscard]] std::size_t tasks_measured() const;

    // Tells the other tasks that there are no more runs, waits a little for them to go, and removes
    // the directory. Done by the destructor when not before; once only.
    void finish();

    // Tells the other tasks that the node is skipped: none runs its command, and each ends with
    // the status of a skipped test, as this one does; then finish().
    void skip();

private:
    NodeLeader(const SlurmStep& step, NodeDirectory directory, Fd registration, Warnings* warnings);
    [[nodiscard]] bool has_ended(std::size_t local_id, bool waited_long_enough);
    void warn_of_missing(const std::vector<std::size_t>& missing) const;

    SlurmStep step_;
    NodeDirectory directory_;
    Fd registration_;
    Warnings* warnings_;
    std::size_t run_ = 0;                           // the run under way, 1 for the first
    std::vector<bool> ended_;                       // by SLURM_LOCALID, in the run under way
    std::vector<bool> never_showed_up_;             // by SLURM_LOCALID, in any run so far
    std::optional<struct timespec> command_ended_;  // when the run's own command ended
    bool finished_ = false;
};

// What a task that is not its node's first ends with: its last command's exit status (the skipped
// status when the first task skipped the node), or the signal to end by (the one that ended its
// command, or one it received).
struct CompanionOutcome {
    int exit_status = 0;
    int ending_signal = 0;
};

// The life of a task that is not its node's first: `runs` runs of `command` (its warm-ups and
// runs), each started when the node's first task starts its own, none measured. Its own failures
// are said on standard error.
CompanionOutcome run_as_companion(const SlurmStep& step, char* const command[], std::size_t runs);

}  // namespace wattrun
