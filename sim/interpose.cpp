/*
 * Rewrites LD_PRELOAD without the entries that contain a given text. Only programs started
 * afterwards are affected; what this process has loaded stays loaded.
 */
#include "interpose.h"

#include <cstdlib>
#include <cstring>

namespace wattrun::sim {

void leave_preload(const char* library)
{
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload == nullptr) {
        return;
    }
    // The dynamic loader separates entries by colons or spaces. Plain C strings: the preloaded
    // libraries stay free of libstdc++.
    const std::size_t library_length = std::strlen(library);
    char kept[4096] = "";
    std::size_t kept_length = 0;
    const char* entry = preload;
    while (*entry != '\0') {
        const std::size_t length = std::strcspn(entry, ": ");
        // An entry is not null-terminated, so the search is bounded by its length.
        const bool leaving = memmem(entry, length, library, library_length) != nullptr;
        // The 2 leaves room for a colon and the terminator; an entry that would not fit is dropped
        // whole.
        if (length > 0 && !leaving && kept_length + length + 2 < sizeof kept) {
            if (kept_length > 0) {
                kept[kept_length++] = ':';
            }
            std::memcpy(kept + kept_length, entry, length);
            kept_length += length;
            kept[kept_length] = '\0';
        }
        entry += length;
        entry += std::strspn(entry, ": ");
    }
    if (kept_length == 0) {
        unsetenv("LD_PRELOAD");
    } else {
        setenv("LD_PRELOAD", kept, 1);
    }
}

}  // namespace wattrun::sim
