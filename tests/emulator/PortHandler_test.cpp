/*
 * Exercises CPortHandler on its own: weighted round robin over its queues in Pop, the refusals of
 * Push, the worker thread it starts and stops with logged steps, and the 300-byte RRItem buffer.
 * Each fixture test logs to a file in a fresh temporary folder; CloseLog destroys the LogSurface
 * before reading the file back, and TearDown removes the folder.
 */
#include "Log.h"
#include "LogBody.h"
#include "PortHandler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Concrete handler with no port to open: Start and Stop only return 1, leaving the queues and
// thread of the base class to be tested.
class TestHandler : public CPortHandler {
public:
    using CPortHandler::CPortHandler;
    int Start(std::string) override { return 1; }
    int Stop() override { return 1; }
};

// A handler whose log goes to a file the test reads back after closing it.
class PortHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so it needs the writable string buffer;
        // the folder gets a trailing slash because the log path is built by appending the file
        // name to it.
        std::string pattern = (fs::temp_directory_path() / "vessik-ph-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        Folder = pattern + "/";
        Logger = std::make_unique<LogSurface>(0, "log.txt", Folder);
    }
    void TearDown() override { fs::remove_all(Folder); }

    // Closes the log and returns what was written after its opening line.
    std::string CloseLog() {
        Logger.reset();
        return LogBody(Folder + "log.txt");
    }

    std::string Folder;
    std::unique_ptr<LogSurface> Logger;
};

struct WeightCase {
    std::vector<uint8_t> Weights;
    std::vector<uint8_t> Expected;
};

void PrintTo(const WeightCase& c, std::ostream* os) {
    *os << "weights";
    for (uint8_t w : c.Weights)
        *os << ' ' << int(w);
}

class PortHandlerWeightTest : public ::testing::TestWithParam<WeightCase> {};

// Each queue gets 10 items, more than any row pops; Kind records the queue and Count the position,
// so one run checks both which queue Pop picks and the order within a queue.
TEST_P(PortHandlerWeightTest, PopServesQueuesByWeight) {
    const WeightCase& c = GetParam();
    TestHandler handler;
    for (uint8_t w : c.Weights)
        handler.AddQueue(w);
    // Every queue holds more items than the run takes; Kind marks the queue.
    std::vector<std::unique_ptr<RRItem>> items;
    for (uint8_t q = 0; q < c.Weights.size(); ++q) {
        for (int i = 0; i < 10; ++i) {
            items.push_back(std::make_unique<RRItem>());
            items.back()->Kind = q;
            items.back()->Count = static_cast<uint32_t>(i);
            ASSERT_EQ(handler.Push(items.back().get(), q), 1);
        }
    }
    std::vector<uint8_t> order;
    // next[k] is the Count the next item taken from queue k must carry.
    std::vector<uint32_t> next(c.Weights.size(), 0);
    for (size_t i = 0; i < c.Expected.size(); ++i) {
        RRItem* item = handler.Pop();
        ASSERT_NE(item, nullptr);
        order.push_back(item->Kind);
        EXPECT_EQ(item->Count, next[item->Kind]++) << "items leave a queue first in, first out";
    }
    EXPECT_EQ(order, c.Expected);
}

// A queue of weight w gives w items per round: with {2, 1}, two from queue 0 then one from queue
// 1. As the {1, 2} and {1, 1, 3} rows show, the first pops come from the last queue before the
// round reaches queue 0. Test names follow the weights, e.g. Weights_2_1.
INSTANTIATE_TEST_SUITE_P(Weights, PortHandlerWeightTest,
                         ::testing::Values(WeightCase{{1, 1}, {0, 1, 0, 1, 0, 1}},
                                           WeightCase{{2, 1}, {0, 0, 1, 0, 0, 1, 0, 0, 1}},
                                           WeightCase{{1, 2}, {1, 0, 1, 1, 0, 1}},
                                           WeightCase{{1}, {0, 0, 0}},
                                           WeightCase{{1, 1, 3}, {2, 2, 0, 1, 2, 2, 2, 0, 1, 2}}),
                         [](const ::testing::TestParamInfo<WeightCase>& info) {
                             std::string name = "Weights";
                             for (uint8_t w : info.param.Weights)
                                 name += "_" + std::to_string(w);
                             return name;
                         });

// Pop passes over an empty queue to one holding items, and the queue event stays set until the
// last waiting item is taken.
TEST_F(PortHandlerTest, PopTakesFromTheQueueThatHasItemsWhenTheOtherIsEmpty) {
    TestHandler handler(Logger.get());
    handler.AddQueue(1);
    handler.AddQueue(1);
    RRItem a, b, c;
    handler.Push(&a, 1);
    handler.Push(&b, 1);
    EXPECT_TRUE(handler.QueueEvent().IsSet());
    EXPECT_EQ(handler.Pop(), &a);
    handler.Push(&c, 0);
    EXPECT_EQ(handler.Pop(), &c);
    EXPECT_EQ(handler.Pop(), &b);
    EXPECT_FALSE(handler.QueueEvent().IsSet()) << "the event is set exactly while items wait";
    EXPECT_EQ(handler.Pop(), nullptr);
    EXPECT_EQ(CloseLog(), "") << "an empty pop is not a failure";
}

// A null item is refused and logged; an index past the only queue is refused without a log line,
// as the single expected line shows.
TEST_F(PortHandlerTest, PushRefusesNoItemAndUnknownQueue) {
    TestHandler handler(Logger.get());
    handler.AddQueue(1);
    RRItem item;
    EXPECT_EQ(handler.Push(nullptr, 0), 0);
    EXPECT_EQ(handler.Push(&item, 1), 0);
    EXPECT_FALSE(handler.QueueEvent().IsSet());
    EXPECT_EQ(handler.Pop(), nullptr);
    EXPECT_EQ(CloseLog(), "Push failed - item == NULL");
}

// Capacity is 300 bytes, and a refused append leaves Count and the data as they were. AppendBytes
// with last argument 1 starts over (300 bytes become 4); with 0 it appends, so 4 + 297 = 301 is
// refused while 4 + 296 fills it exactly.
TEST(RRItemTest, AppendStopsAt300BytesAndLeavesTheBufferUnchanged) {
    RRItem item;
    for (int i = 0; i < 300; ++i)
        item.AppendByte(static_cast<uint8_t>(i));
    try {
        item.AppendByte(1);
        FAIL() << "the 301st byte was taken";
    } catch (const RRItemError& e) {
        EXPECT_STREQ(e.what(), "Buffer full");
    }
    EXPECT_EQ(item.Count, 300u);
    EXPECT_EQ(item.Data[299], static_cast<uint8_t>(299));

    const std::vector<uint8_t> bytes(10, 0xAB);
    item.AppendBytes(bytes.data(), 4, 1);
    EXPECT_EQ(item.Count, 4u);
    EXPECT_EQ(item.Data[0], 0xAB);
    const std::vector<uint8_t> big(297, 0x11);
    try {
        item.AppendBytes(big.data(), big.size(), 0);
        FAIL() << "297 bytes after 4 were taken";
    } catch (const RRItemError& e) {
        EXPECT_STREQ(e.what(), "Buffer not enought large");
    }
    EXPECT_EQ(item.Count, 4u);
    item.AppendBytes(big.data(), 296, 0);
    EXPECT_EQ(item.Count, 300u);
    EXPECT_EQ(item.Data[4], 0x11);
}

// A worker that serves its queue the way the library's workers do: wait for
// quit or work, pop one item per wake-up, hand it back to its sender.
int EchoProcedure(CPortHandler& handler) {
    for (;;) {
        const int which =
            platform::WaitAny({&handler.QuitEvent(), &handler.QueueEvent()}, platform::Infinite);
        if (which == 0) return 7;
        RRItem* item = handler.Pop();
        if (!item) continue;
        item->Status = 0;
        item->ReplyTo->Push(item, item->ReplyQueue);
    }
}

// Every item is bounced back to server, which drains its queue after each wake-up until all 20 are
// counted. The second StopThread adds no log lines: the expected log holds one start and one stop
// sequence, the stop deleting in reverse order of creation.
TEST_F(PortHandlerTest, ThreadServesItemsAndStopsWithItsLogLines) {
    TestHandler worker(Logger.get());
    TestHandler server(Logger.get());
    worker.AddQueue(1);
    server.AddQueue(1);
    ASSERT_EQ(worker.StartThread(EchoProcedure, "\tline"), 1);

    std::vector<RRItem> items(20);
    for (auto& item : items) {
        item.ReplyTo = &server;
        item.Status = 1;
        ASSERT_EQ(worker.Push(&item, 0), 1);
    }
    for (size_t served = 0; served < items.size();) {
        ASSERT_TRUE(server.QueueEvent().Wait(10000));
        while (RRItem* back = server.Pop()) {
            EXPECT_EQ(back->Status, 0);
            ++served;
        }
    }
    worker.StopThread("\tline");
    worker.StopThread("\tline");
    EXPECT_EQ(CloseLog(), "\n\tline\tCreate queue event SUCCESS"
                          "\n\tline\tCreate queue mutex SUCCESS"
                          "\n\tline\tCreate quit event SUCCESS"
                          "\n\tline\tStart thread SUCCESS"
                          "\n\tline\tStop thread SUCCESS(7)"
                          "\n\tline\tDelete quit event SUCCESS"
                          "\n\tline\tDelete queue mutex SUCCESS"
                          "\n\tline\tDelete queue event SUCCESS");
}

// An exception from the procedure is caught in the thread, logged with its message, and reported
// by StopThread as exit code 1.
TEST_F(PortHandlerTest, AThrowingProcedureEndsItsThreadQuietlyWithExitCode1) {
    TestHandler worker(Logger.get());
    ASSERT_EQ(
        worker.StartThread([](CPortHandler&) -> int { throw std::runtime_error("boom"); }, ""), 1);
    worker.StopThread("");
    const std::string log = CloseLog();
    EXPECT_NE(log.find("\tThread failed: boom"), std::string::npos) << log;
    EXPECT_NE(log.find("SUCCESS(1)"), std::string::npos) << log;
}

// The queues belong to the handler, not to the thread, so Push and Pop still work once StopThread
// has returned.
TEST_F(PortHandlerTest, PushingAfterStopStillWorksBecauseTheQueueOutlivesTheThread) {
    TestHandler worker(Logger.get());
    worker.AddQueue(1);
    ASSERT_EQ(worker.StartThread(
                  [](CPortHandler& h) {
                      h.QuitEvent().Wait();
                      return 0;
                  },
                  ""),
              1);
    worker.StopThread("");
    RRItem item;
    EXPECT_EQ(worker.Push(&item, 0), 1);
    EXPECT_EQ(worker.Pop(), &item);
}

} // namespace
