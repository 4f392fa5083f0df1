// LogSurface, the library's trace: messages formatted into one buffer and
// written to the console and/or the log file, which stops at its size limit.
//
// Threads: every thread of the library writes through one object. LogMutex
// guards the buffer, the file and its byte count; it exists only when a
// sink was asked for, so a silent log costs no lock. Opening and closing
// run on the caller of the server's Start and Stop.

#include "Log.h"

#include "Folders.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Opens path for writing, emptied, when it is a regular file or does not
// exist yet. Nothing else is opened: a FIFO without a reader would hold the
// server's start in the open, and opening a device can act on it. The open
// never blocks, and the kind is checked again on what was opened, for a name
// replaced in between.
std::FILE* OpenLogFile(const std::string& path) {
    struct stat named {};
    if (::stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) return nullptr;
    // Not inherited by programs the host process starts.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    struct stat info {};
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || ::ftruncate(fd, 0) != 0 || flags < 0 ||
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "w");
    if (!file) ::close(fd);
    return file;
}

} // namespace

LogSurface::LogSurface(int console, const std::string& logFile)
    : LogSurface(console, logFile, platform::ProgramDir()) {}

LogSurface::LogSurface(int console, const std::string& logFile, const std::string& folder) {
    Open(console, logFile, folder);
    Write("Log surface inited");
}

LogSurface::~LogSurface() {
    Write("\n\nLog surface closed");
    if (LogMutex) {
        std::lock_guard lock(*LogMutex);
        if (File) std::fclose(File);
        File = nullptr;
        ConsoleHandle = -1;
    }
}

void LogSurface::Open(int console, const std::string& logFile, const std::string& folder) {
    bool asked = false;
    if (console != 0) {
        asked = true;
        // A process on this platform has its console already: stdout.
        if (fcntl(STDOUT_FILENO, F_GETFD) != -1) {
            ConsoleStateValue = 1;
            ConsoleHandle = STDOUT_FILENO;
        }
    }
    if (!logFile.empty()) {
        asked = true;
        std::string path = folder;
        if (!path.empty() && path.back() != '/') path += '/';
        path += logFile;
        File = OpenLogFile(path);
    }
    if (asked) LogMutex.emplace();
}

void LogSurface::WriteArgs(std::string_view format,
                           std::initializer_list<platform::FormatArg> args) {
    if (!LogMutex || (ConsoleHandle < 0 && File == nullptr)) return;
    std::lock_guard lock(*LogMutex);
    // Into the fixed buffer: no allocation per message.
    const size_t size =
        platform::FormatInto(Message, MaxMessage, format.substr(0, MaxMessage), args);
    Message[size] = '\0';
    WriteSinks(Message, size);
}

void LogSurface::WriteSinks(const char* text, size_t size) {
    if (ConsoleStateValue != 0 && ConsoleHandle >= 0) {
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(ConsoleHandle, text + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    }
    if (!File) return;
    if (FileBytes + size > FileLimit) {
        // Junk from the network must not fill the disk: one last line, then
        // the file stays as it is.
        std::fputs(FileFullLine, File);
        std::fclose(File);
        File = nullptr;
        return;
    }
    FileBytes += size;
    // Each message reaches the file at once, so the trace is readable while
    // the server runs and survives a crash of the host program.
    std::fwrite(text, 1, size, File);
    std::fflush(File);
}

void LogSurface::SetFileLimit(uint64_t bytes) {
    if (!LogMutex) return;
    std::lock_guard lock(*LogMutex);
    FileLimit = bytes;
}

int LogSurface::LogLastError() {
    const int code = errno;
    Write("Error: %d", code);
    return 0;
}
