#pragma once

// Loading a shared library and looking up its exports (the stand-in for
// LoadLibrary, GetProcAddress and FreeLibrary). Any thread may call these;
// the caller keeps a handle from being unloaded while it is in use.

#include <string>

namespace platform {

// The library's handle, or nullptr when it cannot be loaded. Its symbols
// are resolved at once and kept out of the global namespace.
void* LoadSharedLibrary(const std::string& path);
// The address of the exported symbol, or nullptr when it has none.
void* FindSharedSymbol(void* library, const char* name);
// Unloads a handle that is not nullptr.
void UnloadSharedLibrary(void* library);

// An export as a function pointer of the caller's type.
template <typename TFunction> TFunction FindSharedFunction(void* library, const char* name) {
    return reinterpret_cast<TFunction>(FindSharedSymbol(library, name));
}

} // namespace platform
