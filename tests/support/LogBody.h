#pragma once

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

// What a closed library log holds between its own opening and closing lines.
inline std::string LogBody(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    const std::string head = "Log surface inited";
    const std::string tail = "\n\nLog surface closed";
    EXPECT_TRUE(all.starts_with(head) && all.ends_with(tail)) << all;
    if (all.size() < head.size() + tail.size()) return {};
    return all.substr(head.size(), all.size() - head.size() - tail.size());
}
