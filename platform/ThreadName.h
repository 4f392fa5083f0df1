#pragma once

// Thread names for debuggers and the thread ids of trace lines. Any thread.

#include <string_view>

namespace platform {

// Names the calling thread for debuggers and tools such as top -H; the
// kernel keeps at most 15 characters.
void SetCurrentThreadName(std::string_view name);

// A small number that identifies the calling thread in trace lines.
int CurrentThreadId();

} // namespace platform
