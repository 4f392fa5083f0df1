#pragma once

// Whether the display the toolkit is going to open can be reached. The
// toolkit ends the process when it cannot open its display, so the program
// asks first, before anything is opened or started.

#include <optional>
#include <string>

// The name of the display that cannot be opened; nothing when the display
// answers or the platform needs none (offscreen and the like).
std::optional<std::string> UnreachableDisplay();
