#pragma once

#include "Format.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// The library's diagnostic trace: plain messages, no time stamps, no line
// ends added (every message brings its own), written to stdout and/or a log
// file that is truncated when the log opens. One object per running server;
// every thread of the library writes through it.
class LogSurface {
public:
    // Longest message written; longer text is cut.
    static constexpr size_t MaxMessage = 998;
    // The log file stops growing at this size, after FileFullLine.
    static constexpr uint64_t MaxFileBytes = 64u << 20;
    static constexpr const char* FileFullLine = "\nLog file size limit reached. Logging stopped";

    // console non-zero: write to the console (stdout). logFile non-empty:
    // write to folder + logFile, truncating it. folder is the program folder
    // (with a trailing "/") unless given.
    LogSurface(int console, const std::string& logFile);
    LogSurface(int console, const std::string& logFile, const std::string& folder);
    ~LogSurface();
    LogSurface(const LogSurface&) = delete;
    LogSurface& operator=(const LogSurface&) = delete;

    // Formats printf-style with the system's formatter and writes the result
    // to every open sink.
    template <typename... Args> void Write(std::string_view format, const Args&... args) {
        WriteArgs(format, {platform::FormatArg(args)...});
    }
    void WriteArgs(std::string_view format, std::initializer_list<platform::FormatArg> args);

    // Writes "Error: %d" with the calling thread's last error (errno); 0.
    int LogLastError();

    // 0 no console asked; 1 console asked and the process had one.
    int ConsoleState() const { return ConsoleStateValue; }
    bool FileOpen() const { return File != nullptr; }
    // Tests reach the file limit with a small one.
    void SetFileLimit(uint64_t bytes);

private:
    std::FILE* File = nullptr;
    int ConsoleHandle = -1;
    int ConsoleStateValue = 0;
    // Present only when a sink was asked; guards the buffer and every write.
    std::optional<std::mutex> LogMutex;
    uint64_t FileBytes = 0;
    uint64_t FileLimit = MaxFileBytes;
    char Message[MaxMessage + 2] = {};

    void Open(int console, const std::string& logFile, const std::string& folder);
    void WriteSinks(const char* text, size_t size);
};
