#pragma once

// A real X server for end-to-end tests of the program, and the two things a
// window manager does that the tests need: find a top-level window by its
// title and ask it to close (WM_DELETE_WINDOW).

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Xvfb on the first free display number from 90; stopped at the end.
class TestXServer {
public:
    TestXServer() {
        for (int n = 90; n < 190 && Pid <= 0; ++n) {
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
            const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
            struct stat st;
            if (::stat(socket.c_str(), &st) == 0 || ::stat(lock.c_str(), &st) == 0) continue;
            Name = ":" + std::to_string(n);
            Pid = ::fork();
            if (Pid == 0) {
                ::execlp("Xvfb", "Xvfb", Name.c_str(), "-screen", "0", "1280x1024x24", "-nolisten",
                         "tcp", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            if (!WaitReady()) Stop();
        }
    }
    ~TestXServer() { Stop(); }
    TestXServer(const TestXServer&) = delete;
    TestXServer& operator=(const TestXServer&) = delete;

    bool Running() const { return Pid > 0; }
    const std::string& DisplayName() const { return Name; }

private:
    bool WaitReady() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            if (Display* d = XOpenDisplay(Name.c_str())) {
                XCloseDisplay(d);
                return true;
            }
            int status = 0;
            if (::waitpid(Pid, &status, WNOHANG) == Pid) {
                Pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void Stop() {
        if (Pid <= 0) return;
        ::kill(Pid, SIGTERM);
        ::waitpid(Pid, nullptr, 0);
        Pid = -1;
    }

    pid_t Pid = -1;
    std::string Name;
};

// One connection to the test server.
class XClient {
public:
    explicit XClient(const std::string& display) : D(XOpenDisplay(display.c_str())) {}
    ~XClient() {
        if (D) XCloseDisplay(D);
    }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    bool Connected() const { return D != nullptr; }

    // The first window (top-down) whose title starts with prefix; 0 if none.
    Window FindByTitlePrefix(const std::string& prefix) {
        return Find(DefaultRootWindow(D), prefix);
    }

    std::string Title(Window w) {
        std::string title;
        char* name = nullptr;
        if (XFetchName(D, w, &name) && name) {
            title = name;
            XFree(name);
        }
        if (!title.empty()) return title;
        XTextProperty property;
        if (XGetWMName(D, w, &property) && property.value) {
            title.assign(reinterpret_cast<char*>(property.value), property.nitems);
            XFree(property.value);
        }
        return title;
    }

    // What a window manager sends when the user clicks the close button.
    void RequestClose(Window w) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = w;
        event.xclient.message_type = XInternAtom(D, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(D, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(D, w, False, NoEventMask, &event);
        XFlush(D);
    }

private:
    Window Find(Window w, const std::string& prefix) {
        if (w != DefaultRootWindow(D) && Title(w).rfind(prefix, 0) == 0) return w;
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(D, w, &root, &parent, &children, &count)) return 0;
        std::vector<Window> list(children, children + count);
        if (children) XFree(children);
        for (Window child : list)
            if (Window found = Find(child, prefix)) return found;
        return 0;
    }

    Display* D;
};
