#pragma once

// A real X server for end-to-end tests of the program, the things a window
// manager does that the tests need (find a top-level window by its title,
// or the dialog on screen, give it the input focus, ask it to close with
// WM_DELETE_WINDOW, cover it with another window and tell the stacking
// order), an operator's keystrokes (also with a modifier held), mouse
// clicks and held-button moves through the XTEST extension, the popup
// shown, and the pixels of a window's column or row.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Xvfb on a free display number, which the server picks itself and reports
// through a pipe once it listens (so copies of a test never race for one);
// stopped at the end.
class TestXServer {
public:
    TestXServer() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        const std::string writeEnd = std::to_string(fds[1]);
        Pid = ::fork();
        if (Pid == 0) {
            // The server ends with the test, however the test ends.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The write end stays open across exec for the server.
            ::fcntl(fds[1], F_SETFD, 0);
            ::execlp("Xvfb", "Xvfb", "-displayfd", writeEnd.c_str(), "-screen", "0", "1280x1024x24",
                     "-nolisten", "tcp", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        Name = ReadDisplay(fds[0]);
        ::close(fds[0]);
        if (Name.empty()) Stop();
    }
    ~TestXServer() { Stop(); }
    TestXServer(const TestXServer&) = delete;
    TestXServer& operator=(const TestXServer&) = delete;

    bool Running() const { return Pid > 0; }
    const std::string& DisplayName() const { return Name; }
    // Ends the server under its clients, as a server that goes away would.
    void Stop() {
        if (Pid <= 0) return;
        ::kill(Pid, SIGTERM);
        ::waitpid(Pid, nullptr, 0);
        Pid = -1;
    }

private:
    // ":N" once the server listens; empty when it ends or stays silent.
    static std::string ReadDisplay(int fd) {
        std::string number;
        pollfd wait{fd, POLLIN, 0};
        char c = 0;
        while (::poll(&wait, 1, 15000) == 1 && ::read(fd, &c, 1) == 1 && c != '\n')
            number += c;
        return number.empty() ? std::string() : ":" + number;
    }

    pid_t Pid = -1;
    std::string Name;
};

// One connection to the test server.
class XClient {
public:
    explicit XClient(const std::string& display) : D(XOpenDisplay(display.c_str())) {
        // Windows come and go while a test looks at them (a menu, a box):
        // a request about one that just went fails, as a query that finds
        // nothing. Xlib's default would end the test process without its
        // clean-up, leaving the program and the server running.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~XClient() {
        if (D) XCloseDisplay(D);
    }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    bool Connected() const { return D != nullptr; }
    // The server takes keystrokes from this client.
    bool CanType() {
        int event = 0, error = 0, major = 0, minor = 0;
        return XTestQueryExtension(D, &event, &error, &major, &minor);
    }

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

    bool Viewable(Window w) {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(D, w, &attributes) && attributes.map_state == IsViewable;
    }

    // The first viewable top-level window that its program marks as a
    // dialog (a message box, the login dialog); 0 if none.
    Window FindDialog() {
        const Atom type = XInternAtom(D, "_NET_WM_WINDOW_TYPE", False);
        const Atom dialog = XInternAtom(D, "_NET_WM_WINDOW_TYPE_DIALOG", False);
        for (Window w : Children(DefaultRootWindow(D))) {
            if (!Viewable(w)) continue;
            Atom actual = 0;
            int format = 0;
            unsigned long items = 0;
            unsigned long after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(D, w, type, 0, 16, False, XA_ATOM, &actual, &format, &items,
                                   &after, &data) != Success)
                continue;
            bool isDialog = false;
            for (unsigned long i = 0; data && format == 32 && i < items; ++i)
                isDialog = isDialog || reinterpret_cast<const Atom*>(data)[i] == dialog;
            if (data) XFree(data);
            if (isDialog) return w;
        }
        return 0;
    }

    // What a window manager does when the user clicks into a window: raise
    // it and give it the keyboard. The window must be viewable.
    void Focus(Window w) {
        XRaiseWindow(D, w);
        XSetInputFocus(D, w, RevertToParent, CurrentTime);
        XSync(D, False);
    }

    // True while w holds the input focus.
    bool Focused(Window w) {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(D, &focus, &revert);
        return focus == w;
    }

    // One press and release of the key that yields keysym (unshifted).
    void Press(KeySym keysym) {
        const KeyCode code = XKeysymToKeycode(D, keysym);
        if (code == 0) return;
        XTestFakeKeyEvent(D, code, True, CurrentTime);
        XTestFakeKeyEvent(D, code, False, CurrentTime);
        XSync(D, False);
    }

    // One press of the key that yields keysym while modifier is held, as
    // Shift+Tab.
    void PressWith(KeySym modifier, KeySym keysym) {
        Key(modifier, true);
        Press(keysym);
        Key(modifier, false);
    }

    // The key that yields keysym pressed (down) or let go, as a modifier
    // is held across a click.
    void Key(KeySym keysym, bool down) {
        const KeyCode code = XKeysymToKeycode(D, keysym);
        if (code == 0) return;
        XTestFakeKeyEvent(D, code, down ? True : False, CurrentTime);
        XSync(D, False);
    }

    // The window's top-left corner on the screen.
    bool Origin(Window w, int& x, int& y) {
        Window child = 0;
        return XTranslateCoordinates(D, w, DefaultRootWindow(D), 0, 0, &x, &y, &child);
    }

    // The mouse moved to a point of the screen, a button pressed and let go.
    void Click(int x, int y, unsigned button) {
        XTestFakeMotionEvent(D, -1, x, y, CurrentTime);
        XTestFakeButtonEvent(D, button, True, CurrentTime);
        XTestFakeButtonEvent(D, button, False, CurrentTime);
        XSync(D, False);
    }

    // The mouse moved to a point of the screen, with the buttons held as
    // they are.
    void MoveTo(int x, int y) {
        XTestFakeMotionEvent(D, -1, x, y, CurrentTime);
        XSync(D, False);
    }

    // A button pressed (down) or let go where the mouse is.
    void Button(unsigned button, bool down) {
        XTestFakeButtonEvent(D, button, down ? True : False, CurrentTime);
        XSync(D, False);
    }

    // The window's width; 0 when it is gone.
    int Width(Window w) {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(D, w, &attributes) ? attributes.width : 0;
    }
    // The window's height; 0 when it is gone.
    int Height(Window w) {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(D, w, &attributes) ? attributes.height : 0;
    }

    // The viewable top-level window that placed itself, past any window
    // manager, as a popup menu does; 0 if none.
    Window FindPopup() {
        for (Window w : Children(DefaultRootWindow(D))) {
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(D, w, &attributes) && attributes.map_state == IsViewable &&
                attributes.override_redirect)
                return w;
        }
        return 0;
    }

    // One column of a window's pixels, top to bottom, as 0xRRGGBB; empty
    // when it cannot be read.
    std::vector<unsigned long> ColumnPixels(Window w, int x, int top, int height) {
        std::vector<unsigned long> pixels;
        XImage* image =
            XGetImage(D, w, x, top, 1, static_cast<unsigned>(height), AllPlanes, ZPixmap);
        if (image == nullptr) return pixels;
        for (int y = 0; y < height; ++y)
            pixels.push_back(XGetPixel(image, 0, y) & 0xFFFFFF);
        XDestroyImage(image);
        return pixels;
    }

    // One row of a window's pixels, left to right, as 0xRRGGBB; empty when
    // it cannot be read.
    std::vector<unsigned long> RowPixels(Window w, int left, int y, int width) {
        std::vector<unsigned long> pixels;
        XImage* image =
            XGetImage(D, w, left, y, static_cast<unsigned>(width), 1, AllPlanes, ZPixmap);
        if (image == nullptr) return pixels;
        for (int x = 0; x < width; ++x)
            pixels.push_back(XGetPixel(image, x, 0) & 0xFFFFFF);
        XDestroyImage(image);
        return pixels;
    }

    // Letters, digits and the few signs whose keysym is their own code.
    void Type(const std::string& text) {
        for (char c : text)
            Press(static_cast<KeySym>(static_cast<unsigned char>(c)));
    }

    // A plain window of the test's own, mapped on top of the others, as
    // another application's window would lie over the program's.
    Window OpenCover() {
        const Window w = XCreateSimpleWindow(D, DefaultRootWindow(D), 0, 0, 1280, 1024, 0, 0, 0);
        XMapRaised(D, w);
        XSync(D, False);
        return w;
    }

    // True when top-level window a lies above top-level window b.
    bool Over(Window a, Window b) {
        // Bottom first.
        const std::vector<Window> order = Children(DefaultRootWindow(D));
        long at = -1, bAt = -1;
        for (size_t i = 0; i < order.size(); ++i) {
            if (order[i] == a) at = static_cast<long>(i);
            if (order[i] == b) bAt = static_cast<long>(i);
        }
        return at >= 0 && bAt >= 0 && at > bAt;
    }

private:
    // The child windows of w, bottom of the stacking order first; none when
    // w is gone.
    std::vector<Window> Children(Window w) {
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(D, w, &root, &parent, &children, &count)) return {};
        std::vector<Window> list(children, children + count);
        if (children) XFree(children);
        return list;
    }

    Window Find(Window w, const std::string& prefix) {
        if (w != DefaultRootWindow(D) && Title(w).rfind(prefix, 0) == 0) return w;
        for (Window child : Children(w))
            if (Window found = Find(child, prefix)) return found;
        return 0;
    }

    Display* D;
};
