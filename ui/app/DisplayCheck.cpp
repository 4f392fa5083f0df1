// The display test of the program's start: an X server is asked through
// Xlib, a Wayland compositor by a connection to its socket. Runs on the main
// thread before any other thread exists.

#include "DisplayCheck.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

std::string EnvText(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

bool XServerAnswers(const std::string& name) {
    Display* display = XOpenDisplay(name.c_str());
    if (display == nullptr) return false;
    XCloseDisplay(display);
    return true;
}

// The socket is the name itself when it is a path, else a name in the
// runtime folder.
bool CompositorAnswers(const std::string& name) {
    const std::string path = name.front() == '/' ? name : EnvText("XDG_RUNTIME_DIR") + "/" + name;
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

} // namespace

std::optional<std::string> UnreachableDisplay() {
    const std::string platform = EnvText("QT_QPA_PLATFORM");
    const std::string xName = EnvText("DISPLAY");
    const std::string waylandName = EnvText("WAYLAND_DISPLAY");
    const bool x = !xName.empty() && (platform.empty() || platform.starts_with("xcb"));
    const bool wayland =
        !waylandName.empty() && (platform.empty() || platform.starts_with("wayland"));
    if (!x && !wayland) return std::nullopt;
    // Without a platform named, the toolkit takes whichever of the two
    // answers.
    if (x && XServerAnswers(xName)) return std::nullopt;
    if (wayland && CompositorAnswers(waylandName)) return std::nullopt;
    return x ? xName : waylandName;
}
