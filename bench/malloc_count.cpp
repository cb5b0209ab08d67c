// libbench_malloc_count.so: counts the heap allocations of the process it is preloaded into.
//
//   LD_PRELOAD=.../libbench_malloc_count.so BENCH_MALLOC_COUNT_OUT=FILE COMMAND...
//
// At exit it writes "allocs=N bytes=N" to FILE: every call of malloc, calloc, realloc and the
// aligned allocators, and the bytes they asked for. Two runs of different lengths that report the
// same count allocate nothing per tick. Like the simulated device it removes itself from
// LD_PRELOAD when loaded, so that a command the process starts is not counted as well.
//
// The real allocator is reached through glibc's __libc_* entry points rather than dlsym, which
// may itself allocate and so recurse into us before we know where to forward to.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "fd.h"
#include "interpose.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

std::atomic<unsigned long long> allocations{0};
std::atomic<unsigned long long> bytes_requested{0};

void count(size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    bytes_requested.fetch_add(size, std::memory_order_relaxed);
}

__attribute__((constructor)) void start_counting()
{
    wattrun::sim::leave_preload("bench_malloc_count");
}

// Runs after the program's own exit handlers, so its summary and teardown are counted too.
__attribute__((destructor)) void report_count()
{
    const char* path = std::getenv("BENCH_MALLOC_COUNT_OUT");
    if (path == nullptr || *path == '\0') {
        return;
    }
    char line[96];
    const int length = std::snprintf(line, sizeof line, "allocs=%llu bytes=%llu\n",
                                     allocations.load(), bytes_requested.load());
    const wattrun::Fd fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.valid() && length > 0) {
        [[maybe_unused]] const ssize_t ignored = write(fd.get(), line, static_cast<size_t>(length));
    }
}

}  // namespace

extern "C" {

void* malloc(size_t size) noexcept
{
    count(size);
    return __libc_malloc(size);
}

void* calloc(size_t count_of, size_t size) noexcept
{
    count(count_of * size);
    return __libc_calloc(count_of, size);
}

void* realloc(void* pointer, size_t size) noexcept
{
    count(size);
    return __libc_realloc(pointer, size);
}

void* memalign(size_t alignment, size_t size) noexcept
{
    count(size);
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) noexcept
{
    count(size);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, size_t alignment, size_t size) noexcept
{
    count(size);
    void* pointer = __libc_memalign(alignment, size);
    if (pointer == nullptr) {
        return ENOMEM;
    }
    *result = pointer;
    return 0;
}

void* valloc(size_t size) noexcept
{
    count(size);
    return __libc_memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), size);
}

}  // extern "C"
