/*
 * Checks that DebugOut writes each line plus a newline to stderr, and that while a callback is set
 * through SetDebugCapture the line goes to that callback, without the newline, and not to stderr.
 * Setting an empty function sends lines back to stderr.
 */
#include "DebugOut.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace platform;

TEST(DebugOut, LinesGoToStderrUnlessATestCapturesThem) {
    testing::internal::CaptureStderr();
    DebugOut("Connection started(3)");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Connection started(3)\n");

    std::vector<std::string> captured;
    SetDebugCapture([&](const std::string& line) { captured.push_back(line); });
    testing::internal::CaptureStderr();
    DebugOut("SQL BUSY");
    const std::string err = testing::internal::GetCapturedStderr();
    // The callback holds a reference to the local vector, so it is cleared before the test ends
    // and the vector goes away.
    SetDebugCapture({});
    EXPECT_EQ(captured, std::vector<std::string>{"SQL BUSY"});
    EXPECT_EQ(err, "");

    testing::internal::CaptureStderr();
    DebugOut("after");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "after\n");
    EXPECT_EQ(captured.size(), 1u);
}
