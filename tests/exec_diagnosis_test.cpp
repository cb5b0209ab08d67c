// The diagnosis of a failed exec, in-process: a scratch directory of commands, directories and
// scripts, a PATH, the errno execvp gave, and what the child reports and exits with.
#include "exec_diagnosis.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// A fixture that gives each test a fresh scratch tree under the temporary directory and removes it
// afterwards. Nothing is executed here: a test hands diagnose_exec_failure an errno, a command and
// a PATH, and the diagnosis is compared with what really lies on the disk. That is why bin holds a
// directory, a file without execute permission, a script with a missing interpreter and a script
// that would run.
class ExecDiagnosis : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "wattrun-exec-XXXXXX").string();
        // mkdtemp replaces the six X's in place, so it needs a writable string, and dir_ takes the
        // name only after the directory exists. A fatal failure here keeps the test body from
        // running.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        std::filesystem::create_directories(dir_ + "/bin/a-directory");
        write("bin/not-executable", "#!/bin/sh\n", 0644);
        write("bin/bad-interpreter", "#!/no/such/interpreter -x\necho never\n", 0755);
        write("bin/runnable", "#!/bin/sh\nexit 0\n", 0755);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void write(const std::string& name, const std::string& content, mode_t mode) const
    {
        std::ofstream(dir_ + "/" + name) << content;
        // The temporary stream above is already flushed and closed. A file it creates gets its
        // mode through the umask; chmod is not subject to that, so the permission bits are exactly
        // those asked for.
        chmod((dir_ + "/" + name).c_str(), mode);
    }

    std::string dir_;
};

TEST_F(ExecDiagnosis, ReasonStatusAndMessageAreAShells)
{
    const std::string bin = dir_ + "/bin";
    const std::string path = bin + ":/usr/bin:/bin";
    // The slash makes this entry PATH_MAX + 1 bytes long, so no path built from it can be looked
    // up, whatever the command's name.
    const std::string too_long_entry = "/" + std::string(PATH_MAX, 'd');
    const std::string too_long_name(NAME_MAX + 1, 'n');
    const std::string not_found = "execv failed with error 2 No such file or directory\n";
    const auto not_in_path = [&](const std::string& name) {
        return not_found + "wattrun: cannot run '" + name +
               "': no directory of PATH holds such a command\n";
    };
    struct Case {
        const char* name;
        std::string command;
        const char* path;  // nullptr: PATH unset
        // What execvp is said to have left, which need not be the error reported: a directory
        // given by its path comes in as EACCES and is reported as error 21.
        int exec_errno;
        int exit_status;
        std::string message;
    };
    // Status 127 means that the command or its interpreter was not found, 126 that something was
    // found but could not be run. The same target can give either: 'a-directory' looked up in PATH
    // is stepped over and ends as 127 with error 2, while bin + "/a-directory" is 126 with error
    // 21.
    const Case cases[] = {
        {"a name in no PATH entry", "no-such-command", path.c_str(), ENOENT, 127,
         not_in_path("no-such-command")},
        {"PATH unset: execvp's default", "no-such-command", nullptr, ENOENT, 127,
         not_in_path("no-such-command")},
        {"an empty name", "", path.c_str(), ENOENT, 127, not_in_path("")},
        {"a directory in PATH is stepped over", "a-directory", path.c_str(), EACCES, 127,
         not_in_path("a-directory")},
        {"a name longer than NAME_MAX", too_long_name, path.c_str(), ENAMETOOLONG, 127,
         not_in_path(too_long_name)},
        {"every PATH entry too long: errno as set before execvp", "sh", too_long_entry.c_str(),
         ENOENT, 127, not_in_path("sh")},
        {"every PATH entry too long: errno left at 0", "sh", too_long_entry.c_str(), 0, 127,
         not_in_path("sh")},
        {"a file in PATH without execute permission", "not-executable", path.c_str(), EACCES, 126,
         "execv failed with error 13 Permission denied\n"},
        {"a script in PATH whose interpreter is missing", "bad-interpreter", path.c_str(), ENOENT,
         127,
         not_found + "wattrun: cannot run 'bad-interpreter': its interpreter "
                     "'/no/such/interpreter' is not found\n"},
        {"a found command whose arguments are too long", "runnable", path.c_str(), E2BIG, 126,
         "execv failed with error 7 Argument list too long\n"},
        {"a path to a directory", bin + "/a-directory", path.c_str(), EACCES, 126,
         "execv failed with error 21 Is a directory\n"},
        {"a path to nothing", bin + "/no-such-file", path.c_str(), ENOENT, 127,
         not_found + "wattrun: cannot run '" + bin + "/no-such-file': there is no such file\n"},
        {"a path to a file without execute permission", bin + "/not-executable", path.c_str(),
         EACCES, 126, "execv failed with error 13 Permission denied\n"},
        {"a path to a script whose interpreter is missing", bin + "/bad-interpreter", path.c_str(),
         ENOENT, 127,
         not_found + "wattrun: cannot run '" + bin +
             "/bad-interpreter': its interpreter '/no/such/interpreter' is not found\n"},
        {"a path whose name is too long", bin + "/" + too_long_name, path.c_str(), ENAMETOOLONG,
         126, "execv failed with error 36 File name too long\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wattrun::ExecFailure failure;
        wattrun::diagnose_exec_failure(c.exec_errno, c.command.c_str(), c.path, failure);
        EXPECT_EQ(failure.exit_status, c.exit_status);
        EXPECT_EQ(std::string(failure.message, failure.length), c.message);
    }
}

TEST_F(ExecDiagnosis, AClosedDirectoryInPathHidesNothingFromNotFound)
{
    // execvp says EACCES when a PATH entry refused the search; the name is still in no entry.
    std::filesystem::create_directory(dir_ + "/closed");
    chmod((dir_ + "/closed").c_str(), 0);
    const std::string path = dir_ + "/closed:/usr/bin:/bin";
    wattrun::ExecFailure failure;
    wattrun::diagnose_exec_failure(EACCES, "no-such-command", path.c_str(), failure);
    EXPECT_EQ(failure.exit_status, 127);
    // The reason is the diagnosis's own, not the EACCES passed in.
    EXPECT_EQ(failure.reason, ENOENT);
    // remove_all has to list the directory to delete it, which mode 0 refuses to anyone but root,
    // so the mode is restored before TearDown.
    chmod((dir_ + "/closed").c_str(), 0755);
}

TEST_F(ExecDiagnosis, AMessageLongerThanItsBufferIsCutNotOverrun)
{
    // The slash makes this a path, not a name to look up in PATH. With Linux's PATH_MAX of 4096 it
    // has more than 12288 characters.
    const std::string command = dir_ + "/" + std::string(3 * PATH_MAX, 'x');
    wattrun::ExecFailure failure;
    wattrun::diagnose_exec_failure(ENOENT, command.c_str(), "/usr/bin", failure);
    EXPECT_EQ(failure.exit_status, 127);
    EXPECT_LT(failure.length, sizeof failure.message);
    // The cut must still leave most of a long message: more than 8192 bytes here.
    EXPECT_GT(failure.length, 2U * PATH_MAX);
    // The first line is 52 bytes with its line end, and must survive whole: the cut falls in the
    // line after it.
    EXPECT_EQ(std::string(failure.message, 52),
              "execv failed with error 2 No such file or directory\n");
}

}  // namespace
