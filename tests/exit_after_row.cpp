// A command for the end-to-end tests: waits until the trace argv[1] holds argv[2] rows, and exits
// at once, a fraction of a millisecond after wattrun wrote that row. So the command ends within a
// sliver of time after a tick, which a run of a fixed length does only by chance.
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

long rows_in(const char* path)
{
    std::ifstream trace(path);
    const std::string text{std::istreambuf_iterator<char>(trace), std::istreambuf_iterator<char>()};
    long rows = 0;
    for (const char c : text) {
        rows += c == '\n' ? 1 : 0;
    }
    return rows;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 3) {
        std::fputs("usage: exit_after_row TRACE ROWS\n", stderr);
        return 2;
    }
    const long wanted = std::strtol(argv[2], nullptr, 10);
    const int events = inotify_init1(IN_CLOEXEC);
    if (events < 0 || inotify_add_watch(events, argv[1], IN_MODIFY) < 0) {
        std::perror("exit_after_row: inotify");
        return 1;
    }
    char buffer[4096];
    while (rows_in(argv[1]) < wanted) {
        if (read(events, buffer, sizeof buffer) < 0) {
            std::perror("exit_after_row: read");
            return 1;
        }
    }
    return 0;
}
