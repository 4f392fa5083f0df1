#pragma once

// The engine's error boxes, shown through a sink the user interface
// installs. Any thread may show one.

#include <string_view>

// Message boxes that the engine shows. The user interface installs a sink
// that opens a real box; without one the text goes to stderr.
class IMessageSink {
public:
    virtual ~IMessageSink() = default;
    // An error box with an OK button.
    virtual void ShowError(std::string_view text) = 0;
};

// The sink stays installed until it is replaced; nullptr restores stderr.
// The caller keeps the sink alive while it is installed.
void SetMessageSink(IMessageSink* sink);
// Shows an error message through the installed sink. Callers must not hold
// a lock that another thread may wait for: a box may wait for the user.
void ShowErrorMessage(std::string_view text);
