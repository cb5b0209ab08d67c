/*
 * Lets the tasks of one node meet through files and flock locks in a shared directory: a held lock
 * means that its owner is alive or its command is running, and the kernel drops it with the
 * owner's last descriptor, even after a crash. The first task opens a NodeLeader, announces each
 * run with run_starts() and then asks all_ended() until the others' locks are free; finish()
 * writes the end marker and clears the directory. The other tasks go through run_as_companion(),
 * which looks for the go marker of its next run and holds a locked file while the command runs.
 * Both sides count runs from 1 and must stay in step, because the number is part of the file
 * names.
 */
#include "node_rendezvous.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "child.h"
#include "exit_status.h"

namespace wattrun {
namespace {

// How often a task that waits for the node's first task looks again.
constexpr int companion_poll_ms = 10;

std::string task_file(std::size_t local_id)
{
    return "task-" + std::to_string(local_id);
}

std::string go_file(std::size_t run)
{
    return "go-" + std::to_string(run);
}

// Task and run are both in the name (task 2 in run 3 gives run-2-3), so a file left from an
// earlier run is not taken for the current one.
std::string run_file(std::size_t local_id, std::size_t run)
{
    return "run-" + std::to_string(local_id) + "-" + std::to_string(run);
}

const char* const end_file = "end";
const char* const skip_file = "skip";

// A node name as one component of a path (Slurm's names hold no '/', but nothing here relies on
// that).
std::string path_component(const std::string& name)
{
    std::string component = name;
    for (char& c : component) {
        if (c == '/') {
            c = '_';
        }
    }
    return component;
}

// Looks at the name itself, so a symbolic link counts as present even if it leads nowhere. Any
// failure of fstatat reads as "not there", not just a missing file.
bool exists_at(int directory, const std::string& name)
{
    struct stat info {};
    return fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// `free` also stands for a file that cannot be opened or locked for some reason other than
// contention: such an error then reads as an owner that has gone, and does not keep the caller
// waiting.
enum class Lock { absent, held, free };

// Whether the file `name` is there, and whether someone holds its lock.
Lock lock_of(int directory, const std::string& name)
{
    const Fd file(openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) {
        return errno == ENOENT ? Lock::absent : Lock::free;
    }
    // The probe takes a shared lock, which conflicts with the owner's exclusive one but not with
    // other probes. Several tasks can therefore test task-0 at the same moment without mistaking
    // each other for its owner. LOCK_NB turns a conflict into EWOULDBLOCK instead of a wait.
    while (flock(file.get(), LOCK_SH | LOCK_NB) != 0) {
        if (errno != EINTR) {
            return errno == EWOULDBLOCK ? Lock::held : Lock::free;
        }
    }
    return Lock::free;  // ours for a moment, let go as the descriptor closes
}

// The file `name` in `directory`, locked, made under a temporary name and then renamed, so that
// no one sees it unlocked. Invalid with errno set on failure.
Fd create_locked(int directory, const std::string& name)
{
    // The process id keeps the temporary names of different tasks apart, and O_EXCL makes the call
    // fail if the name is already taken. O_CLOEXEC matters for the lock too: a command that
    // inherited the descriptor would keep the lock held after this task had gone.
    const std::string temporary = "." + name + "." + std::to_string(getpid());
    Fd file(openat(directory, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0600));
    if (!file.valid()) {
        return file;
    }
    int locked = 0;
    while ((locked = flock(file.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    // The lock belongs to the open file and not to its name, so it survives the rename. An older
    // file of the same name is replaced in one step.
    if (locked != 0 || renameat(directory, temporary.c_str(), directory, name.c_str()) != 0) {
        // unlinkat may change errno, and the callers report the reason from it.
        const int failure = errno;
        unlinkat(directory, temporary.c_str(), 0);
        errno = failure;
        return Fd();
    }
    return file;
}

// The file's existence is the whole message; it stays empty. Without O_EXCL, a marker that is
// already there counts as success.
bool create_marker(int directory, const std::string& name)
{
    const Fd file(
        openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    return file.valid();
}

double seconds_since(const struct timespec& start)
{
    const struct timespec now = monotonic_now();
    // The nanosecond part may be negative and then corrects the whole seconds: from 1.9 s to 3.1 s
    // gives 2 + (-0.8) = 1.2.
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

std::string describe_node(const SlurmStep& step)
{
    return "node " + step.names.node;
}

}  // namespace

// --- The directory -------------------------------------------------------------------------------

std::optional<NodeDirectory> NodeDirectory::open(const SlurmStep& step, std::string& error)
{
    // Each part of the name must come out the same in all tasks of the node, or they would not
    // meet: user 1000, job 42, step 0 on n1 gives /tmp/wattrun-1000-42.0-n1.
    const std::string path = "/tmp/wattrun-" + std::to_string(geteuid()) + "-" + step.names.job_id +
                             "." + step.names.step_id + "-" + path_component(step.names.node);
    const auto fail = [&](const std::string& why) {
        error =
            "cannot use " + path + ", where the tasks of " + describe_node(step) + " meet: " + why;
        return std::nullopt;
    };
    // EEXIST is the usual case for every task but the quickest. What exists under that name is
    // judged below.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(std::strerror(errno));
    }
    // The `::` is needed, since plain open would name this static member function.
    Fd directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory.valid()) {
        return fail(errno == ELOOP || errno == ENOTDIR
                        ? std::string("it is not a directory (a symbolic link?): remove it")
                        : std::string(std::strerror(errno)));
    }
    // The checks look at the open descriptor and not at the path again, so they apply to the very
    // directory that the later calls work in.
    struct stat info {};
    if (fstat(directory.get(), &info) != 0) {
        return fail(std::strerror(errno));
    }
    if (info.st_uid != geteuid()) {
        return fail("it belongs to user " + std::to_string(info.st_uid) +
                    ", not to you: remove it");
    }
    // 077 covers the bits of group and others: mode 0750 leaves 050 and is refused, 0700 leaves 0
    // and passes.
    if ((info.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return fail(std::string("others have access to it (mode ") + mode + "): remove it");
    }
    return NodeDirectory(std::move(directory), path);
}

void NodeDirectory::remove() const
{
    // closedir() also closes the descriptor it was given, so the listing gets a duplicate and fd_
    // stays open for the unlinkat calls and for its owner.
    const int listing = fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    DIR* const entries = listing >= 0 ? fdopendir(listing) : nullptr;
    if (entries == nullptr) {
        if (listing >= 0) {
            ::close(listing);
        }
        return;
    }
    while (const struct dirent* entry = readdir(entries)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            unlinkat(fd_.get(), entry->d_name, 0);
        }
    }
    closedir(entries);
    // rmdir takes only an empty directory, so one with an entry that could not be unlinked stays.
    rmdir(path_.c_str());
}

// --- The node's first task -----------------------------------------------------------------------

std::unique_ptr<NodeLeader> NodeLeader::open(const SlurmStep& step, Warnings* warnings,
                                             std::string& error)
{
    std::optional<NodeDirectory> directory = NodeDirectory::open(step, error);
    if (!directory) {
        return nullptr;
    }
    // From here on the companions see task-0 as held. Before, they find it absent and count that
    // time against their own wait.
    Fd registration = create_locked(directory->fd(), task_file(0));
    if (!registration.valid()) {
        error = "cannot register in " + directory->path() + ": " + std::strerror(errno);
        return nullptr;
    }
    // The constructor is private, which std::make_unique could not reach.
    return std::unique_ptr<NodeLeader>(
        new NodeLeader(step, std::move(*directory), std::move(registration), warnings));
}

NodeLeader::NodeLeader(const SlurmStep& step, NodeDirectory directory, Fd registration,
                       Warnings* warnings)
    : step_(step),
      directory_(std::move(directory)),
      registration_(std::move(registration)),
      warnings_(warnings),
      ended_(step.node_tasks, false),
      never_showed_up_(step.node_tasks, false)
{
}

// Covers the ways out that did not call finish(): the other tasks still find `end` and need not
// guess why the first task left.
NodeLeader::~NodeLeader()
{
    finish();
}

// Call this right before the first task's own command starts. It clears what was known of the
// previous run and creates the go marker last, as the others may start at once when they see it.
// never_showed_up_ is left as it is, since it holds for the whole series.
void NodeLeader::run_starts()
{
    ++run_;
    ended_.assign(step_.node_tasks, false);
    ended_[0] = true;  // this task: its command is the run's own
    command_ended_.reset();
    create_marker(directory_.fd(), go_file(run_));
}

// Looks at the run's file before the registration, because a task stays registered after its
// command has ended: a held task-L alone cannot tell "not started yet" from "done". Only when the
// run's file is absent does the registration decide.
bool NodeLeader::has_ended(std::size_t local_id, bool waited_long_enough)
{
    const int directory = directory_.fd();
    const std::string run = run_file(local_id, run_);
    switch (lock_of(directory, run)) {
    case Lock::held:
        return false;
    case Lock::free:
        // The answer can be had only once: with the file gone, a second call would find the task
        // registered and report it as still to come. all_ended() therefore stores it in ended_ and
        // does not ask again in this run.
        unlinkat(directory, run.c_str(), 0);
        return true;
    case Lock::absent:
        break;
    }
    // Its command of this run has not started: it is on its way (registered and alive), gone
    // (registered, its lock free), or was never seen.
    switch (lock_of(directory, task_file(local_id))) {
    case Lock::held:
        return false;
    case Lock::free:
        return true;
    case Lock::absent:
        break;
    }
    // A task that did not show up for an earlier run is not waited for again.
    if (!waited_long_enough && !never_showed_up_[local_id]) {
        return false;
    }
    never_showed_up_[local_id] = true;
    return true;
}

// The first call in a run sets the moment from which the wait for unregistered tasks counts, so it
// must not come before the first task's own command has ended. Later calls reuse that moment until
// run_starts() clears it.
bool NodeLeader::all_ended()
{
    if (!command_ended_) {
        command_ended_ = monotonic_now();
    }
    const bool waited_long_enough = seconds_since(*command_ended_) >= rendezvous_wait_s;
    std::vector<std::size_t> missing;
    bool all = true;
    // Goes through all the tasks even after one is found running, so that each end is recorded and
    // the tasks given up in this call share one warning.
    for (std::size_t local_id = 1; local_id < step_.node_tasks; ++local_id) {
        if (ended_[local_id]) {
            continue;
        }
        // True when the task had not been given up before this call, whether or not it was ever
        // registered. A warning is thus due only when has_ended() sets the flag, and not again in
        // later runs.
        const bool seen_before = !never_showed_up_[local_id];
        ended_[local_id] = has_ended(local_id, waited_long_enough);
        if (ended_[local_id] && seen_before && never_showed_up_[local_id]) {
            missing.push_back(local_id);
        }
        all = all && ended_[local_id];
    }
    if (!missing.empty()) {
        warn_of_missing(missing);
    }
    return all;
}

void NodeLeader::warn_of_missing(const std::vector<std::size_t>& missing) const
{
    std::string ids;
    for (const std::size_t local_id : missing) {
        ids += (ids.empty() ? "" : ", ") + std::to_string(local_id);
    }
    char line[512];
    // snprintf cuts the text to the buffer, so a very long list of ids shortens the warning and
    // does not overrun it.
    std::snprintf(line, sizeof line,
                  "wattrun: warning: %zu of the %zu tasks of %s (SLURM_LOCALID %s) did not show "
                  "up within %g s of the end of the first task's command: the measurement does not "
                  "cover them (does every task run wattrun --per-node?)",
                  missing.size(), step_.node_tasks, describe_node(step_).c_str(), ids.c_str(),
                  rendezvous_wait_s);
    warn(line, warnings_);
}

// A task given up in one run stays out of the count even if it turns up later, because its flag is
// not cleared: with 4 tasks and one flag set, the result is 3.
std::size_t NodeLeader::tasks_measured() const
{
    std::size_t missing = 0;
    for (const bool never : never_showed_up_) {
        missing += never ? 1 : 0;
    }
    return step_.node_tasks - missing;
}

void NodeLeader::finish()
{
    if (finished_) {
        return;
    }
    // Set before the work, so that the destructor, or a finish() after skip(), does nothing more.
    finished_ = true;
    const int directory = directory_.fd();
    create_marker(directory, end_file);
    // The other tasks go as soon as they see `end` or have run their last command; the files go
    // once they have (or after a while, if one lingers: its own files are then gone under it).
    const struct timespec start = monotonic_now();
    // Starts at 1, since this process itself still holds task-0. All tasks share one start time,
    // so the whole loop waits about 10 s at most and not 10 s for each task.
    for (std::size_t local_id = 1; local_id < step_.node_tasks; ++local_id) {
        while (lock_of(directory, task_file(local_id)) == Lock::held &&
               seconds_since(start) < rendezvous_wait_s) {
            const struct timespec pause = {0, companion_poll_ms * 1000000L};
            nanosleep(&pause, nullptr);
        }
    }
    // Let go only after `end` exists: a companion that finds task-0 free looks for `end` once more
    // and, without it, concludes that the first task died.
    registration_.close();
    directory_.remove();
}

void NodeLeader::skip()
{
    if (!finished_) {
        // Must come before the `end` that finish() writes, as a companion looks for `skip` only
        // once it has seen `end`. After finish() the directory has been cleared, so nothing is
        // written.
        create_marker(directory_.fd(), skip_file);
    }
    finish();
}

// --- The node's other tasks ----------------------------------------------------------------------

namespace {

// What a companion task waits for before each run.
enum class Go { run, stop, leader_gone, leader_missing, signal };

// Keeps what must last from one run to the next: the time this task began to wait and whether it
// has seen the first task alive. The wait for a missing first task thus counts from construction,
// not from each run. The directory is held by reference and must outlive this object.
class Companion {
public:
    explicit Companion(const NodeDirectory& directory)
        : directory_(directory), started_(monotonic_now())
    {
    }

    // Waits until the first task starts run `run`, or ends the series, or has gone.
    Go wait_for_run(std::size_t run, const SignalBlock& signals, int& signal_number)
    {
        const int directory = directory_.fd();
        for (;;) {
            // Looked for before `end`, so that a slow task still does a run that was announced
            // even if the series has been closed since.
            if (exists_at(directory, go_file(run))) {
                return Go::run;
            }
            if (exists_at(directory, end_file)) {
                return Go::stop;
            }
            switch (lock_of(directory, task_file(0))) {
            case Lock::held:
                leader_seen_ = true;
                break;
            case Lock::free:
                // `end` comes before the first task lets go: look once more for it.
                return exists_at(directory, end_file) ? Go::stop : Go::leader_gone;
            case Lock::absent:
                // Once seen, an absent task-0 means that the directory is being cleared or is
                // gone, not that the first task is late.
                if (leader_seen_) {
                    return exists_at(directory, end_file) ? Go::stop : Go::leader_gone;
                }
                if (seconds_since(started_) >= rendezvous_wait_s) {
                    return Go::leader_missing;
                }
                break;
            }
            siginfo_t info{};
            const struct timespec pause = {0, companion_poll_ms * 1000000L};
            // This is both the pause between two looks and the place where a signal can end the
            // waiting. SIGCHLD and signals that the caller ignores only lead to another look.
            const int taken = signals.wait_for(pause, info);
            if (taken > 0 && taken != SIGCHLD && !signals.ignored_by_caller(taken)) {
                signal_number = taken;
                return Go::signal;
            }
        }
    }

private:
    const NodeDirectory& directory_;
    struct timespec started_;
    bool leader_seen_ = false;
};

void say(const SlurmStep& step, const std::string& what)
{
    std::fprintf(stderr, "wattrun: %s (SLURM_LOCALID %zu of %s)\n", what.c_str(), step.local_id,
                 describe_node(step).c_str());
}

// Runs the command once and waits for its end.
CompanionOutcome run_once(const SignalBlock& signals, char* const command[])
{
    Child child(signals);
    if (!child.start(command)) {
        std::fprintf(stderr, "wattrun: cannot start '%s': %s\n", command[0], std::strerror(errno));
        return {exit_runner_failed, 0};
    }
    // Waits in slices of a second; only the end of the child leaves the loop.
    while (!child.ended_before(after_ms(1000))) {
    }
    // A signal that this task received goes before the one that ended the child, so the task
    // reports what it was told to do.
    const int ending_signal =
        child.received_signal() != 0 ? child.received_signal() : child.ending_signal();
    return {child.exit_code(), ending_signal};
}

}  // namespace

CompanionOutcome run_as_companion(const SlurmStep& step, char* const command[], std::size_t runs)
{
    std::string error;
    const std::optional<NodeDirectory> directory = NodeDirectory::open(step, error);
    if (!directory) {
        std::fprintf(stderr, "wattrun: %s\n", error.c_str());
        return {exit_runner_failed, 0};
    }
    // Held until the function returns. Closing it sooner would tell the first task that this one
    // has gone, and it would no longer wait for commands that have yet to start.
    const Fd registration = create_locked(directory->fd(), task_file(step.local_id));
    if (!registration.valid()) {
        std::fprintf(stderr, "wattrun: cannot register in %s: %s\n", directory->path().c_str(),
                     std::strerror(errno));
        return {exit_runner_failed, 0};
    }
    const SignalBlock signals;
    Companion companion(*directory);
    CompanionOutcome outcome;
    bool ran = false;
    bool on_our_own = false;  // the first task never came: run without waiting for it
    for (std::size_t run = 1; run <= runs; ++run) {
        int signal_number = 0;
        // After the first task has been given up, the later runs start at once instead of waiting
        // out the limit again.
        const Go go = on_our_own ? Go::run : companion.wait_for_run(run, signals, signal_number);
        if (go == Go::signal) {
            // The status is that of the last run done, or 0 if none was; the signal is what the
            // caller is to end by.
            return {outcome.exit_status, signal_number};
        }
        if (go == Go::leader_missing) {
            char line[160];
            std::snprintf(line, sizeof line,
                          "warning: the node's first task did not show up within %g s: the "
                          "command runs unmeasured",
                          rendezvous_wait_s);
            say(step, line);
            on_our_own = true;
        } else if (go != Go::run) {
            // `skip` counts only before this task's first run and together with `end`.
            if (!ran && go == Go::stop && exists_at(directory->fd(), skip_file)) {
                return {exit_skipped, 0};  // the first task has said why
            }
            if (!ran) {
                say(step, go == Go::stop ? "the node's first task ended its runs before this "
                                           "task's first: the command was not run"
                                         : "the node's first task ended before its command "
                                           "started: the command was not run");
                return {exit_runner_failed, 0};
            }
            if (go == Go::leader_gone) {
                say(step, "the node's first task ended before its runs were done: no more runs");
            }
            // Some runs were done, so the result is the last one's and not a failure.
            break;
        }
        // Held while the command runs; let go as it ends, when this Fd closes.
        const Fd running = create_locked(directory->fd(), run_file(step.local_id, run));
        outcome = run_once(signals, command);
        ran = true;
        // A signal drops the remaining runs. A command that merely fails does not, and its status
        // is replaced by that of the next run.
        if (outcome.ending_signal != 0) {
            break;
        }
    }
    if (on_our_own) {
        // No first task removes the directory: the last to use it does.
        directory->remove();
    }
    return outcome;
}

}  // namespace wattrun
