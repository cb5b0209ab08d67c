// Where a write to a file name lands. The result (-j) and the traces (-o) are written either in
// place, into a file that is not ours to replace (a device, a FIFO, a terminal, one of wattrun's
// own descriptors through /dev/stdout or /dev/fd/N), or as a file of their own at a name: a new
// one, or a regular file that the result replaces whole. A symbolic link stands for its target.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <memory>
#include <string>

namespace wattrun {

struct WriteTarget {
    // The name with its symbolic links followed: the file itself, or the new name where it is
    // to be created (the end of a dangling link). Beside it is where a result's temporary goes.
    std::string path;
    bool exists = false;
    bool directory = false;
    bool regular = false;
    // Written where it is, never replaced nor cut: a file that is neither regular nor a directory,
    // or any file behind a descriptor's link in /proc (/dev/stdout, /dev/fd/N), which stands for
    // what the descriptor is, a pipe or a file that a shell opened for appending.
    bool in_place = false;
    dev_t device = 0;
    ino_t inode = 0;
    // Why the links could not be followed (ELOOP, EACCES, ENOTDIR ...), or 0.
    int error = 0;
};

// Follows `name`'s symbolic links to the file that a write to it reaches.
WriteTarget write_target_of(const std::string& name);

// Whether two names reach one file: the same device and inode where both exist, else the same
// absolute path (see absolute_path_of).
bool same_file(const WriteTarget& a, const WriteTarget& b);

// `path` as an absolute name with "." and ".." and doubled slashes gone, its directory's own
// links resolved where that directory exists: `./t.csv`, `sub/../t.csv` and `$PWD/t.csv` give
// one name.
std::string absolute_path_of(const std::string& path);

// A directory being read, closed with its owner.
struct DirectoryCloser {
    void operator()(DIR* directory) const noexcept { closedir(directory); }
};
using OpenDirectory = std::unique_ptr<DIR, DirectoryCloser>;

// The directory part of `path` ("." for a bare name) and the name in it.
std::string directory_of(const std::string& path);
std::string file_name_of(const std::string& path);

}  // namespace wattrun
