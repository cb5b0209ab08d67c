// The command never outlives wattrun: a wattrun that is ended without a chance to pass a signal
// on (SIGKILL, the OOM killer) takes the command with it, wherever it was in its run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using test::Launch;
using test::Result;
using test::Scratch;

// Long enough for any machine to notice, short enough that a command left running is cut.
constexpr double command_gone_within_s = 5;

pid_t pid_in(const Scratch& scratch)
{
    const std::string text = scratch.read("pid");
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// Makes this test process the reaper of its orphaned descendants, so that a command whose
// wattrun died comes to it and its end can be read; undone at the end of the test.
class OrphanReaper {
public:
    OrphanReaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~OrphanReaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
    OrphanReaper(const OrphanReaper&) = delete;
    OrphanReaper& operator=(const OrphanReaper&) = delete;
};

// Waits for the orphaned `command` to end and collects it: its wait status, or nothing when it
// still ran after `seconds` (it is then killed, so that the test leaves nothing behind).
std::optional<int> orphan_ended(pid_t command, double seconds)
{
    int wait_status = 0;
    const bool ended = test::eventually(
        [&] {
            // ECHILD until the kernel has handed the orphan over to us; 0 while it runs.
            return waitpid(command, &wait_status, WNOHANG) == command;
        },
        seconds);
    if (!ended) {
        kill(command, SIGKILL);
        waitpid(command, nullptr, 0);
        return std::nullopt;
    }
    return wait_status;
}

TEST(Lifetime, ASigkilledWattrunTakesTheCommandWithIt)
{
    const OrphanReaper reaper;
    Scratch scratch;
    Launch launch{{"sh", "-c", "echo $$ > pid.tmp && mv pid.tmp pid && exec sleep 30"}};
    std::optional<int> command_status;
    launch.while_running = [&](pid_t wattrun) {
        ASSERT_TRUE(test::eventually([&] { return pid_in(scratch) > 0; }, 10));
        usleep(150000);  // past the first tick: the command is being measured
        kill(wattrun, SIGKILL);
        command_status = orphan_ended(pid_in(scratch), command_gone_within_s);
    };
    const Result result = run_wattrun(scratch, launch);
    EXPECT_EQ(result.signal, SIGKILL);
    ASSERT_TRUE(command_status.has_value()) << "the command outlived wattrun";
    EXPECT_TRUE(WIFSIGNALED(*command_status) && WTERMSIG(*command_status) == SIGTERM)
        << "wait status " << *command_status;
}

// The processes still alive in process group `group` (zombies are dead), other than `except`.
std::vector<pid_t> alive_in_group(pid_t group, pid_t except)
{
    std::vector<pid_t> alive;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid pgrp ...; comm may hold spaces and parentheses.
        const std::size_t end_of_name = line.rfind(')');
        if (end_of_name == std::string::npos) {
            continue;
        }
        char state = 0;
        long parent = 0;
        long process_group = 0;
        if (std::sscanf(line.c_str() + end_of_name + 1, " %c %ld %ld", &state, &parent,
                        &process_group) != 3) {
            continue;
        }
        const auto pid = static_cast<pid_t>(std::stol(name));
        if (process_group == group && pid != except && state != 'Z' && state != 'X') {
            alive.push_back(pid);
        }
    }
    return alive;
}

// However early wattrun dies, even between its fork and the command's exec, nothing of its job
// lives on. The harness puts wattrun in a process group of its own, which the command shares.
TEST(Lifetime, NothingOfTheJobOutlivesAWattrunKilledAtAnyPoint)
{
    for (const useconds_t delay_us : {0U, 1000U, 3000U, 10000U, 30000U, 300000U}) {
        SCOPED_TRACE("killed after " + std::to_string(delay_us) + " us");
        Scratch scratch;
        Launch launch{{"sh", "-c", "echo $$ > pid; exec sleep 30"}};
        std::vector<pid_t> left;
        launch.while_running = [&](pid_t wattrun) {
            usleep(delay_us);
            kill(wattrun, SIGKILL);
            // Seen dead (not collected: the harness does that), then its job watched.
            siginfo_t info{};
            waitid(P_PID, static_cast<id_t>(wattrun), &info, WEXITED | WNOWAIT);
            test::eventually([&] { return alive_in_group(wattrun, wattrun).empty(); },
                             command_gone_within_s);
            left = alive_in_group(wattrun, wattrun);
            for (const pid_t pid : left) {
                kill(pid, SIGKILL);
            }
        };
        const Result result = run_wattrun(scratch, launch);
        EXPECT_EQ(result.signal, SIGKILL);
        EXPECT_TRUE(left.empty()) << left.size() << " process(es) outlived wattrun, the first "
                                  << (left.empty() ? 0 : left.front());
    }
}

}  // namespace
