// The engine's error boxes: one installed sink (the user interface's box, a
// test's recorder) or stderr. Any thread may show a message; the sink
// pointer is an atomic, so installing and showing need no lock.

#include "MessageSink.h"

#include <atomic>
#include <cstdio>

namespace {

std::atomic<IMessageSink*> Sink{nullptr};

} // namespace

void SetMessageSink(IMessageSink* sink) {
    Sink.store(sink);
}

void ShowErrorMessage(std::string_view text) {
    if (IMessageSink* sink = Sink.load()) {
        sink->ShowError(text);
        return;
    }
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}
