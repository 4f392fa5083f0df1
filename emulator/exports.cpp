// The library's only entry points: start and stop the one local server.
//
// Threads: the host program calls them from one thread (its main thread);
// the folders are set up and freed by the library's load and unload.

#include "Settings.h"
#include "UdpServer.h"

#define VESSIK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The library's server; none while no start is pending or running.
CUdpServer* Server = nullptr;

// Prepares the library's folders when it is loaded and forgets them when it
// is unloaded.
struct LibraryLoad {
    LibraryLoad() noexcept {
        try {
            LoadSettings();
        } catch (...) {
            FreeSettings();
        }
    }
    ~LibraryLoad() { FreeSettings(); }
} Load;

} // namespace

VESSIK_EXPORT int Vessik_Start() {
    if (Server) return 0;
    try {
        Server = new CUdpServer();
        return Server->Start("");
    } catch (...) {
        // A server that failed its start stays until Vessik_Stop.
        return 0;
    }
}

VESSIK_EXPORT void Vessik_Stop() {
    if (!Server) return;
    try {
        Server->Stop();
    } catch (...) {
    }
    delete Server;
    Server = nullptr;
}
