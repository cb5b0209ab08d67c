// A vendor's library loaded at run time (NVML, ROCm SMI), so that wattrun neither builds against
// nor needs a GPU driver: where the library is missing, its GPUs are simply not measured.
//
// Loaded only after privilege has been dropped. A set-user-ID or file-capability wattrun runs in
// the dynamic loader's secure mode from its start, which the drop does not end: the loader then
// ignores LD_LIBRARY_PATH and finds the library only in the system's directories (ld.so.cache),
// so that no library a user points at runs in a process that had privilege. An unprivileged
// wattrun (the tests' stand-in libraries in sim/) follows LD_LIBRARY_PATH as any program does.
#pragma once

#include <string>

namespace wattrun {

class SharedLibrary {
public:
    // dlopen(`name`) with every symbol bound now; loaded() says whether it worked.
    explicit SharedLibrary(const char* name);
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;
    ~SharedLibrary();

    [[nodiscard]] bool loaded() const { return handle_ != nullptr; }
    // The loader's reason when it did not load.
    [[nodiscard]] const std::string& error() const { return error_; }

    // `function` set to the library's `symbol`; false when the library has no such symbol.
    template <typename Function>
    bool find(const char* symbol, Function& function) const
    {
        void* const address = find_address(symbol);
        function = reinterpret_cast<Function>(address);
        return address != nullptr;
    }

private:
    [[nodiscard]] void* find_address(const char* symbol) const;

    void* handle_ = nullptr;
    std::string error_;
};

}  // namespace wattrun
