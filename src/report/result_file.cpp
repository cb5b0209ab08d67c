#include "result_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

namespace wattrun {
namespace {

constexpr std::string_view temporary_mark = ".wattrun-";
constexpr std::string_view temporary_end = ".tmp";
// The longest "PID[-ATTEMPT]" a temporary's name holds: a 32-bit pid and three digits of attempt.
constexpr std::size_t longest_process_part = 10 + 1 + 3;
constexpr int most_attempts = 100;
constexpr std::size_t hash_digits = 16;

// FNV-1a: names that share the part that fits still get temporaries of their own.
std::uint64_t hash_of(std::string_view text)
{
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : text) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    return hash;
}

// `name` cut to at most `length` bytes, not inside a UTF-8 character.
std::string_view cut(std::string_view name, std::size_t length)
{
    if (name.size() <= length) {
        return name;
    }
    while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0U) == 0x80U) {
        --length;
    }
    return name.substr(0, length);
}

// What every temporary of the result `name` starts with: ".NAME.wattrun-", or, where that would
// not leave room for the rest within `name_max`, the name cut short with "~HASH" after it.
std::string temporary_prefix_of(const std::string& name, std::size_t name_max)
{
    const std::size_t rest = temporary_mark.size() + longest_process_part + temporary_end.size();
    std::string prefix = ".";
    if (1 + name.size() + rest <= name_max) {
        prefix.append(name);
    } else {
        const std::size_t room =
            name_max > 1 + rest + 1 + hash_digits ? name_max - (1 + rest + 1 + hash_digits) : 0;
        char hash[hash_digits + 1];
        std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(hash_of(name)));
        prefix.append(cut(name, room)).append("~").append(hash);
    }
    prefix.append(temporary_mark);
    return prefix;
}

// The process that made a temporary, from the part of its name after the prefix
// ("PID.tmp" or "PID-ATTEMPT.tmp"); 0 for a name that is not one of ours.
long process_of(std::string_view rest)
{
    if (!rest.ends_with(temporary_end)) {
        return 0;
    }
    rest.remove_suffix(temporary_end.size());
    long pid = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (error != std::errc() || pid <= 0 || end == rest.data() || *rest.data() == '0') {
        return 0;
    }
    std::string_view attempt(end, static_cast<std::size_t>(rest.data() + rest.size() - end));
    if (attempt.empty()) {
        return pid;
    }
    if (!attempt.starts_with('-') || attempt.size() == 1 || attempt[1] == '0') {
        return 0;
    }
    attempt.remove_prefix(1);
    int number = 0;
    const auto [attempt_end, attempt_error] =
        std::from_chars(attempt.data(), attempt.data() + attempt.size(), number);
    if (attempt_error != std::errc() || attempt_end != attempt.data() + attempt.size()) {
        return 0;
    }
    return pid;
}

bool process_is_gone(long pid)
{
    return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Whether a live process holds a lock on the open file `fd`: every run holds one on its
// temporary. A file system without locks (ENOLCK) cannot tell, which counts as held.
bool locked_by_someone(int fd)
{
    struct flock whole_file {};
    whole_file.l_type = F_WRLCK;
    whole_file.l_whence = SEEK_SET;
    return fcntl(fd, F_GETLK, &whole_file) != 0 || whole_file.l_type != F_UNLCK;
}

// A temporary that a killed run of this result left: ours by name and by owner, a plain file of
// one link that holds nothing (no result was ever written into it), made by a process that is
// gone, and locked by nobody.
bool is_leftover(int directory_fd, const char* name, long pid)
{
    const Fd file(openat(directory_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    return file.valid() && fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) &&
           info.st_uid == geteuid() && info.st_nlink == 1 && info.st_size == 0 &&
           process_is_gone(pid) && !locked_by_someone(file.get());
}

void remove_leftovers(const std::string& directory, const std::string& prefix)
{
    const OpenDirectory entries(opendir(directory.c_str()));
    if (!entries) {
        return;
    }
    while (const struct dirent* entry = readdir(entries.get())) {
        const std::string_view name(entry->d_name);
        if (!name.starts_with(prefix)) {
            continue;
        }
        const long pid = process_of(name.substr(prefix.size()));
        if (pid != 0 && is_leftover(dirfd(entries.get()), entry->d_name, pid)) {
            unlinkat(dirfd(entries.get()), entry->d_name, 0);
        }
    }
}

std::size_t name_max_of(const std::string& directory)
{
    const long name_max = pathconf(directory.c_str(), _PC_NAME_MAX);
    return name_max > 0 && name_max < 255 ? static_cast<std::size_t>(name_max) : 255;
}

// Whether we may replace another user's file in a sticky directory: CAP_FOWNER.
bool may_override_ownership()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    return (data[CAP_FOWNER / 32].effective & (1U << (CAP_FOWNER % 32))) != 0;
}

// In a sticky directory (/tmp) only the owner of a file, or of the directory, may rename over it.
bool sticky_keeps_us_out(const struct stat& directory, const struct stat& file)
{
    const uid_t us = geteuid();
    return (directory.st_mode & S_ISVTX) != 0 && file.st_uid != us && directory.st_uid != us &&
           !may_override_ownership();
}

bool write_all(int fd, const std::string& text)
{
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// The mode a plain new file gets: 0666 less the umask (the temporary's own 0600 would hide the
// result from the user's other tools).
mode_t new_file_mode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// `name` in the directory of `path`: bare when `path` is.
std::string beside(const std::string& path, const std::string& name)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? name : path.substr(0, slash + 1) + name;
}

}  // namespace

std::string temporary_name_of(const std::string& name, long pid, int attempt, std::size_t name_max)
{
    std::string temporary = temporary_prefix_of(name, name_max);
    temporary.append(std::to_string(pid));
    if (attempt > 0) {
        temporary.append("-").append(std::to_string(attempt));
    }
    temporary.append(temporary_end);
    return temporary;
}

ResultFile::ResultFile(std::string path, const char* program)
    : program_(program), path_(std::move(path)), target_(write_target_of(path_))
{
    if (target_.error != 0) {
        fail(target_.error);
    } else if (target_.directory) {
        fail(EISDIR);
    } else if (target_.in_place) {
        prepare_in_place();
    } else {
        prepare_replacement();
    }
}

ResultFile::~ResultFile()
{
    if (!temporary_.empty() && !kept_) {
        unlink(temporary_.c_str());
    }
}

void ResultFile::prepare_in_place()
{
    // Opened now and held: a FIFO's reader waits for the document rather than for an end of
    // file, and a FIFO that nobody reads is found before the command runs (the non-blocking open
    // refuses it, ENXIO, where a blocking one would wait for good). No O_CREAT: the file is there,
    // and is never made; no O_TRUNC, which a device or a FIFO ignores anyway.
    int flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    fd_ = Fd(open(target_.path.c_str(), flags));
    if (!fd_.valid()) {
        if (errno == ENXIO) {
            fail("it is a FIFO that no process reads");
        } else {
            fail(errno);
        }
        return;
    }
    // Writes wait, as to any file, for a reader that is slow to take them. A regular file reached
    // through a descriptor's link is one a shell opened (`> out.json`, `>> log`): the document
    // goes at its end, after whatever wattrun's standard output already wrote there.
    flags = fcntl(fd_.get(), F_GETFL);
    if (flags != -1 && target_.regular) {
        flags |= O_APPEND;
    }
    if (flags != -1) {
        fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK);
    }
}

void ResultFile::prepare_replacement()
{
    const std::string directory = directory_of(target_.path);
    if (target_.exists) {
        struct stat directory_info {};
        struct stat file_info {};
        if (stat(directory.c_str(), &directory_info) != 0 ||
            stat(target_.path.c_str(), &file_info) != 0) {
            fail(errno);
            return;
        }
        if (directory_info.st_dev != file_info.st_dev) {
            // A file mounted over a name (a container's bind-mounted result) cannot be renamed
            // over: it is written where it is instead, emptied only when the result is there.
            fd_ = Fd(open(target_.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
            if (!fd_.valid()) {
                fail(errno);
            }
            truncate_in_place_ = true;
            return;
        }
        if (sticky_keeps_us_out(directory_info, file_info)) {
            fail(
                "it is another user's file in a sticky directory, where only its owner may "
                "replace it (choose another FILE for -j)");
            return;
        }
    }
    const std::string name = file_name_of(target_.path);
    const std::size_t name_max = name_max_of(directory);
    remove_leftovers(directory, temporary_prefix_of(name, name_max));
    for (int attempt = 0; attempt < most_attempts; ++attempt) {
        const std::string temporary =
            beside(target_.path, temporary_name_of(name, getpid(), attempt, name_max));
        fd_ = Fd(open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd_.valid()) {
            temporary_ = temporary;
            break;
        }
        if (errno != EEXIST) {
            fail(errno);
            return;
        }
    }
    if (!fd_.valid()) {
        fail(EEXIST);
        return;
    }
    // The lock says "a live run's" to the next run's search for leftovers. It goes with the
    // process, however that ends; the command, a child, never holds it.
    struct flock whole_file {};
    whole_file.l_type = F_WRLCK;
    whole_file.l_whence = SEEK_SET;
    [[maybe_unused]] const int locked = fcntl(fd_.get(), F_SETLK, &whole_file);
}

bool ResultFile::commit(const std::string& document)
{
    if (!ready()) {
        return false;
    }
    return temporary_.empty() ? commit_in_place(document) : commit_replacement(document);
}

bool ResultFile::commit_in_place(const std::string& document)
{
    // A device's or a pipe's write failure (/dev/full's ENOSPC, a reader gone: EPIPE) is the
    // result's failure as much as a full disk's is.
    const bool emptied =
        !truncate_in_place_ || (ftruncate(fd_.get(), 0) == 0 && lseek(fd_.get(), 0, SEEK_SET) == 0);
    if (!emptied || !write_all(fd_.get(), document) || !fd_.close()) {
        fail(errno);
        fd_.close();
        return false;
    }
    return true;
}

bool ResultFile::commit_replacement(const std::string& document)
{
    if (fchmod(fd_.get(), new_file_mode()) != 0 || !write_all(fd_.get(), document) ||
        fsync(fd_.get()) != 0 || !fd_.close()) {
        // A document cut short is no result: nothing is left.
        fail(errno);
        fd_.close();
        return false;
    }
    if (rename(temporary_.c_str(), target_.path.c_str()) != 0) {
        // The whole document is in the temporary: it stays, and the message names it.
        failure_ = std::string(program_) + ": cannot put the result in place at " + path_ + ": " +
                   std::strerror(errno) + "; it is in " + temporary_;
        kept_ = true;
        return false;
    }
    temporary_.clear();
    return true;
}

void ResultFile::fail(int error)
{
    fail(std::strerror(error));
}

void ResultFile::fail(const std::string& reason)
{
    failure_ = std::string(program_) + ": cannot write " + path_ + ": " + reason;
}

}  // namespace wattrun
