// The binding of the emulation library: loads "libvessik.so", looks up
// Vessik_Start and Vessik_Stop, starts it once and stops and unloads it at
// the end. Whichever thread stores a local host binds it; BindingLock guards
// every field of EmulationBinding, and no message box is shown under it.

#include "VessikBinding.h"

#include "Folders.h"
#include "MessageSink.h"
#include "SharedLibrary.h"

#include <mutex>

TEmulationBinding EmulationBinding;

namespace {

std::mutex BindingLock;

// Loads and starts the library; the failure text, or nullptr. BindingLock
// is held.
const char* LoadAndStart() {
    std::string folder =
        EmulationBinding.Folder.empty() ? platform::ProgramDir() : EmulationBinding.Folder;
    if (!folder.empty() && folder.back() != '/') folder += '/';
    void* library = platform::LoadSharedLibrary(folder + VessikLibraryName);
    if (!library) return "Failed to load vessik library";
    auto start = platform::FindSharedFunction<int32_t (*)()>(library, "Vessik_Start");
    auto stop = platform::FindSharedFunction<void (*)()>(library, "Vessik_Stop");
    if (!start || !stop) {
        platform::UnloadSharedLibrary(library);
        return "Failed to load vessik function addresses";
    }
    EmulationBinding.VessikLibrary = library;
    EmulationBinding.VessikStart = start;
    EmulationBinding.VessikStop = stop;
    start();
    return nullptr;
}

void ClearLocked() {
    EmulationBinding.VessikLibrary = nullptr;
    EmulationBinding.VessikStart = nullptr;
    EmulationBinding.VessikStop = nullptr;
}

} // namespace

void SetVessikFolder(std::string folder) {
    std::lock_guard<std::mutex> guard(BindingLock);
    EmulationBinding.Folder = std::move(folder);
}

bool BindEmulationLibrary() {
    const char* failure = nullptr;
    {
        std::lock_guard<std::mutex> guard(BindingLock);
        if (EmulationBinding.VessikLibrary) return true;
        failure = LoadAndStart();
    }
    // Shown without the lock: a message box may wait for the user.
    if (failure) ShowErrorMessage(failure);
    return failure == nullptr;
}

void ClearEmulationBinding() {
    std::lock_guard<std::mutex> guard(BindingLock);
    ClearLocked();
}

void UnbindEmulationLibrary() {
    std::lock_guard<std::mutex> guard(BindingLock);
    if (!EmulationBinding.VessikLibrary) return;
    if (EmulationBinding.VessikStop) EmulationBinding.VessikStop();
    platform::UnloadSharedLibrary(EmulationBinding.VessikLibrary);
    ClearLocked();
}
