#include "Text.h"

#include <gtest/gtest.h>

using namespace platform;

TEST(Text, Latin1ToUtf8) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain ASCII ~\x7F", "plain ASCII ~\x7F"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"\x80", "\xC2\x80"},
        {"Z\xFCrich", "Z\xC3\xBCrich"},
        {"\xBF\xC0\xFF", "\xC2\xBF\xC3\x80\xC3\xBF"},
    };
    for (const auto& [latin1, utf8] : cases)
        EXPECT_EQ(Latin1ToUtf8(latin1), utf8) << latin1;
}
