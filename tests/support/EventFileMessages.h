#pragma once

// A message sink that keeps the event writer's messages about its files,
// from whatever thread shows them ("Failed to load events.txt" is not kept).

#include "MessageSink.h"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class TEventFileMessages : public IMessageSink {
public:
    void ShowError(std::string_view text) override {
        std::lock_guard<std::mutex> guard(Lock);
        if (text.starts_with("Event file")) Texts.emplace_back(text);
    }
    std::vector<std::string> Taken() {
        std::lock_guard<std::mutex> guard(Lock);
        return Texts;
    }

private:
    std::mutex Lock;
    std::vector<std::string> Texts;
};
