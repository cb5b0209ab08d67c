#include "standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace wattrun {

void open_closed_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lower ones are open by now, so open gives this very number.
        const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            close(opened);
        }
    }
}

int standard_output_error(int errno_after_writes)
{
    // A write that failed leaves the stream's error flag set; errno is that of the write only if
    // nothing has failed since, so a lost one is reported as the generic EIO.
    if (std::fflush(stdout) != 0) {
        return errno != 0 ? errno : EIO;
    }
    if (std::ferror(stdout) != 0) {
        return errno_after_writes != 0 ? errno_after_writes : EIO;
    }
    return 0;
}

}  // namespace wattrun
