#pragma once

// The binding of the element-manager emulation library "libvessik.so": it
// is loaded and started when the first host resolves to 127.0.0.1 (on the
// GUI thread, or whichever thread stores a host) and stopped and unloaded
// when the data tree module ends. BindingLock (in the source) guards every
// field of EmulationBinding.

#include <cstdint>
#include <string>

struct TEmulationBinding {
    void* VessikLibrary = nullptr;
    int32_t (*VessikStart)() = nullptr;
    void (*VessikStop)() = nullptr;
    // Where "libvessik.so" is loaded from; empty: the program folder.
    std::string Folder;
};

extern TEmulationBinding EmulationBinding;

inline constexpr const char* VessikLibraryName = "libvessik.so";

// Tests load the library from another folder.
void SetVessikFolder(std::string folder);
// Loads the library and starts it, once while it stays loaded. False after
// a failure, which is shown and tried again at the next call.
bool BindEmulationLibrary();
// Forgets any binding (the module's start).
void ClearEmulationBinding();
// Stops the library and unloads it when it was bound.
void UnbindEmulationLibrary();
