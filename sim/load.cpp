#include "load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "interpose.h"
#include "model.h"

namespace wattrun::sim {
namespace {

// The load as the device last saw it: the newest change, the extra power and energy then, and
// the load the power is heading for.
struct LoadState {
    bool configured = false;
    const char* path = nullptr;
    double cool_s = 0;  // the time constant of the fall
    double jitter = 0;  // each load's relative spread
    uint64_t seed = 0;
    uint64_t loads_drawn = 0;  // loads above 0 seen so far

    // What the file looked like at the last look, to see that it changed.
    bool file_seen = false;
    ino_t inode = 0;
    timespec modified{};
    off_t size = 0;

    int64_t change_ns = 0;  // monotonic time of the newest change (0: none yet)
    int64_t end_ns = 0;     // when a load of set length falls to 0 by itself (0: never)
    double power_w = 0;     // the extra power right after it
    double target_w = 0;    // the load it heads for
    double joules = 0;      // the extra energy up to it
    int64_t latest_ns = 0;  // the latest time asked for or changed at: nothing goes before it
};

LoadState& state()
{
    static LoadState the_state;
    return the_state;
}

int64_t ns_of(const timespec& time)
{
    return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

void configure(LoadState& load)
{
    load.configured = true;
    load.path = env_text("FAKE_MSR_LOAD_FILE");
    load.cool_s = std::fmax(env_double("FAKE_MSR_COOL_MS", 0), 0.0) / 1000.0;
    load.jitter = std::fmax(env_double("FAKE_MSR_LOAD_JITTER", 0), 0.0);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // A stream of its own, apart from the watts' jitter drawn from the same seed.
    constexpr uint64_t load_stream = 0x6C6F6164;  // "load"
    load.seed = env_u64("FAKE_MSR_SEED", static_cast<uint64_t>(ns_of(now)) ^
                                             (static_cast<uint64_t>(getpid()) << 40)) ^
                load_stream;
}

// The extra power and energy `elapsed_s` after the newest change.
void advance(const LoadState& load, double elapsed_s, double& power_w, double& joules)
{
    const double above_w = load.power_w - load.target_w;  // 0 unless falling
    if (above_w <= 0 || load.cool_s <= 0) {
        power_w = load.target_w;
        joules = load.joules + load.target_w * elapsed_s;
        return;
    }
    const double remaining = std::exp(-elapsed_s / load.cool_s);
    power_w = load.target_w + above_w * remaining;
    joules = load.joules + load.target_w * elapsed_s + above_w * load.cool_s * (1 - remaining);
}

double joules_until(const LoadState& load, int64_t at_ns)
{
    if (load.change_ns == 0 || at_ns <= load.change_ns) {
        return load.joules;
    }
    double power_w = 0;
    double joules = 0;
    advance(load, static_cast<double>(at_ns - load.change_ns) / 1e9, power_w, joules);
    return joules;
}

// The load changes to `watts` at `at_ns`: a rise at once, a fall from the power reached.
void change_to(LoadState& load, double watts, int64_t at_ns)
{
    at_ns = at_ns < load.latest_ns ? load.latest_ns : at_ns;
    if (load.change_ns != 0) {
        advance(load, static_cast<double>(at_ns - load.change_ns) / 1e9, load.power_w, load.joules);
    }
    if (watts > 0) {
        ++load.loads_drawn;
        watts *=
            std::fmax(1 + load.jitter * standard_normal_draw(load.seed, load.loads_drawn), 0.0);
    }
    load.change_ns = at_ns;
    load.target_w = watts;
    load.power_w = std::fmax(load.power_w, watts);
    load.latest_ns = at_ns;
}

// A load of set length, past its end by `at_ns`, falls to 0 at its end.
void settle(LoadState& load, int64_t at_ns)
{
    if (load.end_ns != 0 && load.end_ns <= at_ns) {
        const int64_t end_ns = load.end_ns;
        load.end_ns = 0;
        change_to(load, 0, end_ns);
    }
}

// What the file asks for: the watts, and the seconds they last (0: until the next change).
struct Request {
    double watts = 0;
    double seconds = 0;
};

// The file's numbers: "W" or "W S"; no load when it holds no positive number.
Request request_in(const char* path)
{
    const int fd = next_symbol<"open", open_function>()(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        return {};
    }
    char text[64] = {};
    const ssize_t length = next_symbol<"read", read_function>()(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0) {
        return {};
    }
    text[length] = '\0';
    char* end = nullptr;
    const double watts = std::strtod(text, &end);
    if (end == text || !std::isfinite(watts) || watts <= 0) {
        return {};
    }
    char* seconds_end = nullptr;
    const double seconds = std::strtod(end, &seconds_end);
    const bool timed = seconds_end != end && std::isfinite(seconds) && seconds > 0;
    return {watts, timed ? seconds : 0};
}

// The directory that holds `path`, into `directory`.
void directory_of(const char* path, char* directory, size_t size)
{
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        std::snprintf(directory, size, ".");
    } else if (slash == path) {
        std::snprintf(directory, size, "/");
    } else {
        std::snprintf(directory, size, "%.*s", static_cast<int>(slash - path), path);
    }
}

// A file time (the wall clock's) on the monotonic clock, kept between the last change and now.
int64_t monotonic_ns_of_file_time(const timespec& file_time, int64_t now_ns)
{
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    const int64_t at_ns = ns_of(file_time) - (ns_of(wall) - now_ns);
    return at_ns > now_ns ? now_ns : at_ns;
}

// One look at the file: a change since the last look becomes a change of the load.
void look(LoadState& load, int64_t now_ns)
{
    struct stat file {};
    if (stat(load.path, &file) == 0) {
        const bool changed = !load.file_seen || file.st_ino != load.inode ||
                             file.st_size != load.size ||
                             file.st_mtim.tv_sec != load.modified.tv_sec ||
                             file.st_mtim.tv_nsec != load.modified.tv_nsec;
        load.file_seen = true;
        load.inode = file.st_ino;
        load.size = file.st_size;
        load.modified = file.st_mtim;
        if (changed) {
            const Request request = request_in(load.path);
            const int64_t at_ns = monotonic_ns_of_file_time(file.st_mtim, now_ns);
            settle(load, at_ns);
            change_to(load, request.watts, at_ns);
            load.end_ns = request.seconds > 0
                              ? load.change_ns + static_cast<int64_t>(request.seconds * 1e9)
                              : 0;
        }
        return;
    }
    if (!load.file_seen) {
        return;
    }
    load.file_seen = false;
    char directory[4096];
    directory_of(load.path, directory, sizeof directory);
    struct stat parent {};
    const int64_t removed_ns =
        stat(directory, &parent) == 0 ? monotonic_ns_of_file_time(parent.st_mtim, now_ns) : now_ns;
    settle(load, removed_ns);
    if (load.target_w > 0) {
        change_to(load, 0, removed_ns);
    }
    load.end_ns = 0;
}

}  // namespace

bool load_file_set()
{
    LoadState& load = state();
    if (!load.configured) {
        configure(load);
    }
    return load.path != nullptr;
}

double load_joules_at(const timespec& at)
{
    if (!load_file_set()) {
        return 0;
    }
    LoadState& load = state();
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    look(load, ns_of(now));
    int64_t at_ns = ns_of(at);
    at_ns = at_ns < load.latest_ns ? load.latest_ns : at_ns;
    settle(load, at_ns);
    load.latest_ns = at_ns;
    return joules_until(load, at_ns);
}

}  // namespace wattrun::sim
