#pragma once

// The debugger output of the platform, and the hook tests capture it with.
// Any thread.

#include <functional>
#include <string>
#include <string_view>

namespace platform {

// Writes one line of diagnostics (the debugger output of the original
// platform) to stderr, or to the capture hook when one is set.
void DebugOut(std::string_view line);

using DebugCapture = std::function<void(const std::string& line)>;
// Tests route the lines to themselves; an empty function restores stderr.
void SetDebugCapture(DebugCapture capture);

} // namespace platform
