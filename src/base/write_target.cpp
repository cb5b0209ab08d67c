#include "write_target.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

namespace wattrun {
namespace {

// The kernel's own limit on the links one name may pass through (MAXSYMLINKS).
constexpr int max_link_hops = 40;

// /proc/PID/fd/N is a link that the kernel follows to the descriptor's open file, which need have
// no name (a pipe, a socket, a deleted file): its text is no path to follow by hand.
bool in_proc(const std::string& directory)
{
    struct statfs file_system {};
    return statfs(directory.c_str(), &file_system) == 0 && file_system.f_type == PROC_SUPER_MAGIC;
}

void take_file(WriteTarget& target, const struct stat& info)
{
    target.exists = true;
    target.directory = S_ISDIR(info.st_mode);
    target.regular = S_ISREG(info.st_mode);
    target.device = info.st_dev;
    target.inode = info.st_ino;
}

// The kernel's fs.protected_symlinks, for the links we follow by hand: in a sticky directory that
// everyone may write (/tmp), a link is followed only for its owner or the directory's, so that
// another user's link there cannot aim our result at a file of ours.
bool link_is_untrusted(const std::string& path, const struct stat& link)
{
    struct stat directory {};
    if (stat(directory_of(path).c_str(), &directory) != 0) {
        return false;
    }
    const bool shared_sticky =
        (directory.st_mode & S_ISVTX) != 0 && (directory.st_mode & S_IWOTH) != 0;
    return shared_sticky && link.st_uid != geteuid() && link.st_uid != directory.st_uid;
}

std::string link_text(const std::string& path)
{
    std::vector<char> text(PATH_MAX);
    const ssize_t length = readlink(path.c_str(), text.data(), text.size());
    if (length < 0) {
        return {};
    }
    if (length == 0 || static_cast<std::size_t>(length) >= text.size()) {
        errno = ENAMETOOLONG;
        return {};
    }
    return {text.data(), static_cast<std::size_t>(length)};
}

std::string current_directory()
{
    const std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
    return cwd ? cwd.get() : "/";
}

// Drops ".", "" and each ".." with the part before it, from an absolute path.
std::string lexically_normal(const std::string& absolute)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= absolute.size()) {
        std::size_t end = absolute.find('/', start);
        if (end == std::string::npos) {
            end = absolute.size();
        }
        const std::string part = absolute.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string normal;
    for (const std::string& part : parts) {
        normal.append("/").append(part);
    }
    return normal.empty() ? "/" : normal;
}

}  // namespace

std::string directory_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string file_name_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

WriteTarget write_target_of(const std::string& name)
{
    WriteTarget target;
    target.path = name;
    for (int hop = 0; hop < max_link_hops; ++hop) {
        if (in_proc(directory_of(target.path))) {
            // The open follows the descriptor's link; nothing is ever created in /proc.
            target.in_place = true;
            struct stat info {};
            if (stat(target.path.c_str(), &info) == 0) {
                take_file(target, info);
            }
            return target;
        }
        struct stat info {};
        if (lstat(target.path.c_str(), &info) != 0) {
            // ENOENT: a new name, which the write creates.
            target.error = errno == ENOENT ? 0 : errno;
            return target;
        }
        if (!S_ISLNK(info.st_mode)) {
            take_file(target, info);
            target.in_place = !target.regular && !target.directory;
            return target;
        }
        if (link_is_untrusted(target.path, info)) {
            target.error = EACCES;
            return target;
        }
        const std::string text = link_text(target.path);
        if (text.empty()) {
            target.error = errno;
            return target;
        }
        target.path = text.front() == '/' ? text : directory_of(target.path) + "/" + text;
    }
    target.error = ELOOP;
    return target;
}

bool same_file(const WriteTarget& a, const WriteTarget& b)
{
    if (a.exists && b.exists) {
        return a.device == b.device && a.inode == b.inode;
    }
    return absolute_path_of(a.path) == absolute_path_of(b.path);
}

std::string absolute_path_of(const std::string& path)
{
    const std::string name = file_name_of(path);
    const std::unique_ptr<char, decltype(&std::free)> directory(
        realpath(directory_of(path).c_str(), nullptr), &std::free);
    if (directory) {
        return lexically_normal(std::string(directory.get()) + "/" + name);
    }
    return lexically_normal(path.starts_with('/') ? path : current_directory() + "/" + path);
}

}  // namespace wattrun
