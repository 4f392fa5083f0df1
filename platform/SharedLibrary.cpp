// Shared libraries through dlopen and dlsym. Any thread; the caller keeps a
// library loaded while it uses what it found in it. No locks.

#include "SharedLibrary.h"

#include <dlfcn.h>

namespace platform {

void* LoadSharedLibrary(const std::string& path) {
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* FindSharedSymbol(void* library, const char* name) {
    return library ? dlsym(library, name) : nullptr;
}

void UnloadSharedLibrary(void* library) {
    if (library) dlclose(library);
}

} // namespace platform
