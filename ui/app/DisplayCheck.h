#pragma once

// Whether the display the toolkit is going to open can be reached, asked
// before the toolkit starts, so that the start can name the display that
// does not answer (the toolkit would only say that no platform opened).

#include <optional>
#include <string>

// The name of the display that cannot be opened; nothing when the display
// answers or the platform needs none (offscreen and the like).
std::optional<std::string> UnreachableDisplay();
