/*
 * Wraps dlopen, dlsym and dlclose in one owning object: the constructor opens the library or keeps
 * the loader's reason, lookups then go through the handle, and the destructor closes it.
 */
#include "shared_library.h"

#include <dlfcn.h>

namespace wattrun {

SharedLibrary::SharedLibrary(const char* name) : handle_(dlopen(name, RTLD_NOW | RTLD_LOCAL))
{
    if (handle_ == nullptr) {
        const char* const why = dlerror();
        error_ = why != nullptr ? why : name;
    }
}

SharedLibrary::~SharedLibrary()
{
    if (handle_ != nullptr) {
        dlclose(handle_);
    }
}

void* SharedLibrary::find_address(const char* symbol) const
{
    return handle_ != nullptr ? dlsym(handle_, symbol) : nullptr;
}

}  // namespace wattrun
