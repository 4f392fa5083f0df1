// Serial-line setup on termios: device paths of port names, opening a line
// exclusively and raw at a rate, and giving it up again.
// Any thread; each call works on the descriptor it is given. No locks.

#include "SerialLine.h"

#include <cerrno>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace platform {

namespace {

struct BaudEntry {
    uint32_t Rate;
    speed_t Speed;
};

constexpr BaudEntry BaudRates[] = {
    {50, B50},         {75, B75},         {110, B110},        {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},        {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},      {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400},  {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}};

// 0 when the rate has no line speed.
speed_t LineSpeed(uint32_t rate) {
    for (const BaudEntry& entry : BaudRates)
        if (entry.Rate == rate) return entry.Speed;
    return 0;
}

// Raw line: no echo, no canonical input, no signals, no translation, no flow
// control, 8 data bits, one stop bit, no parity check. Parity itself stays
// as found on the device, as the racks' wiring expects.
void MakeRaw(termios& t) {
    const tcflag_t parity = t.c_cflag & (PARENB | PARODD);
    cfmakeraw(&t);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | PARMRK);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | CRTSCTS | PARENB | PARODD);
    t.c_cflag |= CS8 | CLOCAL | CREAD | parity;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
}

// Sets the line up; 0 or the error.
int ConfigureLine(int fd, speed_t speed) {
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) return errno;
    if (speed == 0) return EINVAL;
    MakeRaw(settings);
    if (cfsetispeed(&settings, speed) != 0 || cfsetospeed(&settings, speed) != 0) return errno;
    if (tcsetattr(fd, TCSANOW, &settings) != 0) return errno;
    return 0;
}

} // namespace

std::string SerialDevicePath(const std::string& name) {
    if (!name.empty() && name[0] == '/') return name;
    if (name.size() < 4 || name.size() > 6 || strncasecmp(name.c_str(), "COM", 3) != 0) return "";
    int number = 0;
    for (size_t i = 3; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return "";
        number = number * 10 + (name[i] - '0');
    }
    if (number < 1) return "";
    return "/dev/ttyS" + std::to_string(number - 1);
}

int OpenSerialLine(const std::string& path, uint32_t baudRate, int& fd) {
    if (path.empty()) return ENOENT;
    const int handle = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (handle < 0) return errno;
    // The line is this process's alone. The terminal's exclusive flag does
    // not stop root; the lock does, also against a second port of this
    // process naming the same device, and it goes with the descriptor. It
    // comes first, so that a failed open leaves the holder's flag alone.
    if (::flock(handle, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno == EWOULDBLOCK ? EBUSY : errno;
        ::close(handle);
        return error;
    }
    if (::ioctl(handle, TIOCEXCL) != 0) {
        const int error = errno;
        ::close(handle);
        return error;
    }
    const int error = ConfigureLine(handle, LineSpeed(baudRate));
    if (error != 0) {
        CloseSerialLine(handle);
        return error;
    }
    fd = handle;
    return 0;
}

// The exclusive hold is on the device, not on this
// descriptor: it would outlive the close while anyone else keeps the device
// open, and keep the line from being opened again.
int CloseSerialLine(int fd) {
    ::ioctl(fd, TIOCNXCL);
    return ::close(fd);
}

void DiscardSerialOutput(int fd) {
    if (fd >= 0) tcflush(fd, TCOFLUSH);
}

} // namespace platform
