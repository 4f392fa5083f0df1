#pragma once

#include <cstdint>
#include <string>

// A serial line as the racks' RS-485 link uses it: raw bytes, 8 data bits,
// one stop bit, no flow control, held by this process alone.
namespace platform {

// Device path of a port name: COMn is /dev/ttyS(n-1), a name that starts
// with "/" is the path itself; any other name gives "".
std::string SerialDevicePath(const std::string& name);

// Opens an existing device non-blocking, takes it exclusively and sets it
// raw at the rate; 0 with fd set, or the error number (EINVAL for a rate
// the line cannot run at, EBUSY for a device open already, by root too).
// Nothing stays open on failure.
int OpenSerialLine(const std::string& path, uint32_t baudRate, int& fd);
// Gives the exclusive hold up and closes; close's result.
int CloseSerialLine(int fd);
// Drops what was written but not yet sent.
void DiscardSerialOutput(int fd);

} // namespace platform
