/*
 * Tests port-name mapping and the opening and closing of serial lines, using a pseudo-terminal's
 * slave as the device. A successful open must leave the line raw, 8N1 without flow control,
 * nonblocking and at the requested rate, and pass bytes through unchanged. A failed open must
 * return its errno, leave the caller's fd untouched and leave no descriptor open, which is checked
 * by counting /proc/self/fd.
 */
#include "SerialLine.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

using platform::CloseSerialLine;
using platform::OpenSerialLine;
using platform::SerialDevicePath;

namespace {

// Open descriptors of this process.
size_t OpenDescriptors() {
    size_t n = 0;
    // The listing also holds ".", ".." and the descriptor opendir uses, but these are the same on
    // every call, so two counts still differ only by real leaks.
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            ++n;
        closedir(dir);
    }
    return n;
}

// A pseudo-terminal whose slave plays the serial device.
class PseudoLine {
public:
    PseudoLine() {
        char name[128] = {};
        // Path stays empty when openpty fails, and each test checks it before use.
        if (openpty(&Master, &Slave, name, nullptr, nullptr) == 0) Path = name;
    }
    ~PseudoLine() {
        if (Slave >= 0) close(Slave);
        if (Master >= 0) close(Master);
    }
    int Master = -1;
    int Slave = -1;
    std::string Path;
};

} // namespace

TEST(SerialDevicePath, MapsPortNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"COM1", "/dev/ttyS0"}, {"COM12", "/dev/ttyS11"},
        {"com3", "/dev/ttyS2"}, {"/dev/pts/4", "/dev/pts/4"},
        {"COM0", ""},           {"COM", ""},
        {"COMx", ""},           {"COM1x", ""},
        {"ttyUSB0", ""},        {"", ""},
        {"COM99999", ""},
    };
    // COMn maps to /dev/ttyS(n-1) in any letter case, paths pass through as given, and anything
    // else, including COM0, gives an empty string.
    for (const auto& [name, path] : cases)
        EXPECT_EQ(SerialDevicePath(name), path) << name;
}

TEST(SerialLine, OpensRawAtTheRateAndPassesBytesUntranslated) {
    PseudoLine pty;
    ASSERT_FALSE(pty.Path.empty());
    int fd = -1;
    ASSERT_EQ(OpenSerialLine(pty.Path, 57600, fd), 0);
    ASSERT_GE(fd, 0);

    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B57600));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B57600));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR), 0u);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "reads must not block";

    // CR, LF, ^C, XON, XOFF and a high-bit byte would be translated, swallowed or stripped by a
    // cooked, flow-controlled or 7-bit line, so receiving them unchanged shows the line is raw.
    const uint8_t sent[] = {0x0D, 0x0A, 0x03, 0x11, 0x13, 0xAC};
    ASSERT_EQ(write(pty.Master, sent, sizeof sent), static_cast<ssize_t>(sizeof sent));
    pollfd p{fd, POLLIN, 0};
    // The descriptor is nonblocking, so a read made right away could fail with EAGAIN before the
    // bytes cross the pty; poll waits up to 2000 ms.
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    uint8_t got[16] = {};
    ASSERT_EQ(read(fd, got, sizeof got), static_cast<ssize_t>(sizeof sent));
    EXPECT_EQ(0, memcmp(sent, got, sizeof sent));

    platform::DiscardSerialOutput(fd);
    EXPECT_EQ(CloseSerialLine(fd), 0);
}

// A failed open gives the error and leaves nothing open.
TEST(SerialLine, FailuresGiveTheErrorAndLeaveNothingOpen) {
    PseudoLine pty;
    ASSERT_FALSE(pty.Path.empty());
    struct Case {
        std::string Path;
        uint32_t Rate;
        int Error;
    };
    const Case cases[] = {
        {pty.Path, 12345, EINVAL}, // no such line speed
        {"", 9600, ENOENT},        // a port name that maps to nothing
        {"/dev/no-such-line", 9600, ENOENT},
        {"/dev/null", 9600, ENOTTY}, // not a terminal
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Path + " at " + std::to_string(c.Rate));
        const size_t before = OpenDescriptors();
        // Any value other than -7 after a failure shows that the call wrote to fd.
        int fd = -7;
        EXPECT_EQ(OpenSerialLine(c.Path, c.Rate, fd), c.Error);
        EXPECT_EQ(fd, -7) << "fd is set only on success";
        EXPECT_EQ(OpenDescriptors(), before);
    }
}

// Root opens a terminal whatever its exclusive flag says: a line open
// already is refused as busy all the same, and is free again once closed.
TEST(SerialLine, ALineOpenAlreadyIsBusyUntilItCloses) {
    PseudoLine pty;
    ASSERT_FALSE(pty.Path.empty());
    int first = -1;
    ASSERT_EQ(OpenSerialLine(pty.Path, 57600, first), 0);
    const size_t before = OpenDescriptors();
    int second = -7;
    EXPECT_EQ(OpenSerialLine(pty.Path, 57600, second), EBUSY);
    EXPECT_EQ(second, -7);
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(CloseSerialLine(first), 0);
    // A second open succeeding here shows that closing the first one released the busy state.
    ASSERT_EQ(OpenSerialLine(pty.Path, 57600, second), 0);
    EXPECT_EQ(CloseSerialLine(second), 0);
}
