// What every LD_PRELOAD interposer of this project shares: the C library's definition that ours
// hides, the mode argument of open, leaving LD_PRELOAD, and one interposer per call shape of the
// calls that a simulation answers (open, openat, open's fortified form, pread, its fortified form,
// read, syscall for perf_event_open, close). The simulated device's directory calls, which no
// other interposer needs, are its own (fake_msr.cpp).
//
// A simulation is a type with static hooks that claim a call or decline it; a declined call goes
// on to the next definition untouched:
//   static bool open(const char* path, int flags, int& fd);   // true: `fd` (or -1 and errno)
//   static bool pread(int fd, void* buffer, size_t size, off_t offset, ssize_t& result);
//   static bool read(int fd, void* buffer, size_t size, ssize_t& result);
//   static bool syscall(long number, const long (&arguments)[6], long& result);
//   static void close(int fd);                                 // told before every close
// and a source defines the entry points it needs, one line each:
//   WATTRUN_INTERPOSE_OPEN(Simulation, open)
//   WATTRUN_INTERPOSE_PREAD(Simulation, pread64)
//
// Nothing here uses libstdc++: the simulated device that includes it links without it, since it is
// preloaded into every process of a run up to the one that opens a device (wrappers such as env
// and strace included), and loading libstdc++ into each would add to the start-up time that the
// benchmarks measure. Everything but the entry points is hidden, so that two interposers preloaded
// together (the device and the allocation counter) each keep their own copy of this code and of
// its next symbols instead of one's silently serving the other.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstddef>

#pragma GCC visibility push(hidden)

namespace wattrun::sim {

// A symbol's name as a template argument, so that each interposed symbol has its own next one.
template <std::size_t N>
struct SymbolName {
    // Implicit, so that a plain string literal is the argument.
    constexpr SymbolName(const char (&name)[N])
    {
        for (std::size_t i = 0; i < N; ++i) {
            text[i] = name[i];
        }
    }
    char text[N]{};
};

// The definition of `name` that ours hides (the next preloaded library's or the C library's),
// looked up once.
template <SymbolName name, typename Function>
Function next_symbol()
{
    static const auto next = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name.text));
    return next;
}

// The mode argument of open and openat: there only when the flags create a file, and reading it
// otherwise would take whatever the caller left in the register.
inline mode_t open_mode_argument(int flags, va_list args)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

// Removes from LD_PRELOAD every entry whose path contains `library`. Done once the library has what
// it came for, so that the commands the process starts run without it.
void leave_preload(const char* library);

using open_function = int (*)(const char*, int, ...);
using openat_function = int (*)(int, const char*, int, ...);
using fortified_open_function = int (*)(const char*, int);
using pread_function = ssize_t (*)(int, void*, size_t, off_t);
using fortified_pread_function = ssize_t (*)(int, void*, size_t, off_t, size_t);
using close_function = int (*)(int);
using read_function = ssize_t (*)(int, void*, size_t);
using syscall_function = long (*)(long, ...);

template <typename Simulation, SymbolName name>
int interposed_open(const char* path, int flags, mode_t mode)
{
    int fd = -1;
    if (Simulation::open(path, flags, fd)) {
        return fd;
    }
    return next_symbol<name, open_function>()(path, flags, mode);
}

template <typename Simulation, SymbolName name>
int interposed_openat(int dir_fd, const char* path, int flags, mode_t mode)
{
    int fd = -1;
    if (Simulation::open(path, flags, fd)) {
        return fd;
    }
    return next_symbol<name, openat_function>()(dir_fd, path, flags, mode);
}

// The fortified opens that _FORTIFY_SOURCE builds call when the flags are not constant.
template <typename Simulation, SymbolName name>
int interposed_fortified_open(const char* path, int flags)
{
    int fd = -1;
    if (Simulation::open(path, flags, fd)) {
        return fd;
    }
    return next_symbol<name, fortified_open_function>()(path, flags);
}

template <typename Simulation, SymbolName name>
ssize_t interposed_pread(int fd, void* buffer, size_t size, off_t offset)
{
    ssize_t result = 0;
    if (Simulation::pread(fd, buffer, size, offset, result)) {
        return result;
    }
    return next_symbol<name, pread_function>()(fd, buffer, size, offset);
}

// The fortified preads, which also pass the size of the buffer.
template <typename Simulation, SymbolName name>
ssize_t interposed_fortified_pread(int fd, void* buffer, size_t size, off_t offset,
                                   size_t buffer_size)
{
    ssize_t result = 0;
    if (Simulation::pread(fd, buffer, size, offset, result)) {
        return result;
    }
    return next_symbol<name, fortified_pread_function>()(fd, buffer, size, offset, buffer_size);
}

template <typename Simulation, SymbolName name>
ssize_t interposed_read(int fd, void* buffer, size_t size)
{
    ssize_t result = 0;
    if (Simulation::read(fd, buffer, size, result)) {
        return result;
    }
    return next_symbol<name, read_function>()(fd, buffer, size);
}

// syscall(2) takes at most six arguments, each a register wide: passing six longs on is what the
// C library's own syscall() does with whatever it is given.
template <typename Simulation, SymbolName name>
long interposed_syscall(long number, const long (&arguments)[6])
{
    long result = 0;
    if (Simulation::syscall(number, arguments, result)) {
        return result;
    }
    return next_symbol<name, syscall_function>()(number, arguments[0], arguments[1], arguments[2],
                                                 arguments[3], arguments[4], arguments[5]);
}

template <typename Simulation, SymbolName name>
int interposed_close(int fd)
{
    Simulation::close(fd);
    return next_symbol<name, close_function>()(fd);
}

}  // namespace wattrun::sim

#pragma GCC visibility pop

// The entry points, one per call shape. Macros because a C function's name cannot come from a
// template, and because the variadic ones must read their mode argument from their own va_list.
// A source that uses them must be built without _FORTIFY_SOURCE (sim_flags in sim/CMakeLists.txt
// undefines it), whose inline wrappers would collide with these definitions.

#define WATTRUN_INTERPOSE_OPEN(Simulation, name)                                      \
    extern "C" int name(const char* path, int flags, ...)                             \
    {                                                                                 \
        va_list args;                                                                 \
        va_start(args, flags);                                                        \
        const mode_t mode = ::wattrun::sim::open_mode_argument(flags, args);          \
        va_end(args);                                                                 \
        return ::wattrun::sim::interposed_open<Simulation, #name>(path, flags, mode); \
    }

#define WATTRUN_INTERPOSE_OPENAT(Simulation, name)                                              \
    extern "C" int name(int dir_fd, const char* path, int flags, ...)                           \
    {                                                                                           \
        va_list args;                                                                           \
        va_start(args, flags);                                                                  \
        const mode_t mode = ::wattrun::sim::open_mode_argument(flags, args);                    \
        va_end(args);                                                                           \
        return ::wattrun::sim::interposed_openat<Simulation, #name>(dir_fd, path, flags, mode); \
    }

#define WATTRUN_INTERPOSE_FORTIFIED_OPEN(Simulation, name)                                \
    extern "C" int name(const char* path, int flags)                                      \
    {                                                                                     \
        return ::wattrun::sim::interposed_fortified_open<Simulation, #name>(path, flags); \
    }

#define WATTRUN_INTERPOSE_PREAD(Simulation, name)                                             \
    extern "C" ssize_t name(int fd, void* buffer, size_t size, off_t offset)                  \
    {                                                                                         \
        return ::wattrun::sim::interposed_pread<Simulation, #name>(fd, buffer, size, offset); \
    }

#define WATTRUN_INTERPOSE_FORTIFIED_PREAD(Simulation, name)                                        \
    extern "C" ssize_t name(int fd, void* buffer, size_t size, off_t offset, size_t buffer_size)   \
    {                                                                                              \
        return ::wattrun::sim::interposed_fortified_pread<Simulation, #name>(fd, buffer, size,     \
                                                                             offset, buffer_size); \
    }

#define WATTRUN_INTERPOSE_READ(Simulation, name)                                     \
    extern "C" ssize_t name(int fd, void* buffer, size_t size)                       \
    {                                                                                \
        return ::wattrun::sim::interposed_read<Simulation, #name>(fd, buffer, size); \
    }

#define WATTRUN_INTERPOSE_SYSCALL(Simulation, name)                                      \
    extern "C" long name(long number, ...)                                               \
    {                                                                                    \
        va_list args;                                                                    \
        va_start(args, number);                                                          \
        long arguments[6];                                                               \
        for (long& argument : arguments) {                                               \
            argument = va_arg(args, long);                                               \
        }                                                                                \
        va_end(args);                                                                    \
        return ::wattrun::sim::interposed_syscall<Simulation, #name>(number, arguments); \
    }

#define WATTRUN_INTERPOSE_CLOSE(Simulation, name)                       \
    extern "C" int name(int fd)                                         \
    {                                                                   \
        return ::wattrun::sim::interposed_close<Simulation, #name>(fd); \
    }
