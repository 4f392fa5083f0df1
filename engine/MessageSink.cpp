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
