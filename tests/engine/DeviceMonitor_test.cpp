#include "DeviceMonitor.h"

#include "Event.h"
#include "LoopbackLease.h"
#include "MStruct.h"
#include "PolledHostRig.h"
#include "utils.h"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr auto WaitLimit = std::chrono::milliseconds(5000);

template <typename F> bool WaitFor(F condition, std::chrono::milliseconds limit = WaitLimit) {
    const auto end = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > end) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

Bytes Pattern(size_t size, uint8_t seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

Bytes Image(const TDeviceNodeBase& node) {
    return node.CopyData();
}

bool AllZero(const Bytes& b) {
    return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; });
}

// Holds the element manager's answer to the first read of one unit until the
// test lets it go, so the test can act while the read is in flight.
class ReadGate {
public:
    void Arm(fakeem::Site& site, uint8_t port, uint8_t addr) {
        std::lock_guard<std::mutex> guard(site.Lock);
        site.OnRead = [this, port, addr](const fakeem::ImageRead& read) {
            if (read.Port != port || read.Addr != addr) return;
            std::unique_lock<std::mutex> lock(M);
            if (Used) return;
            Used = true;
            Arrived = true;
            Changed.notify_all();
            Changed.wait_for(lock, WaitLimit, [this] { return Open; });
        };
    }
    bool WaitArrived() {
        std::unique_lock<std::mutex> lock(M);
        return Changed.wait_for(lock, WaitLimit, [this] { return Arrived; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(M);
        Open = true;
        Changed.notify_all();
    }

private:
    std::mutex M;
    std::condition_variable Changed;
    bool Used = false;
    bool Arrived = false;
    bool Open = false;
};

class DeviceMonitorTest : public ::testing::Test, protected TPolledHostRig {
protected:
    DeviceMonitorTest() : TPolledHostRig(171) {}

    void SetUp() override {
        SavedTimeout = Config.UdpTimeout;
        Config.UdpTimeout = 2000;
        ASSERT_TRUE(StartPolling(Tree));
    }

    void TearDown() override {
        if (Monitor) Monitor->Stop();
        Gate.Release();
        Monitor.reset();
        StopPolling();
        Config.UdpTimeout = SavedTimeout;
    }

    // A unit in the tree and at the element manager, its image patterned.
    std::shared_ptr<TDeviceNode> AddUnit(int shelf, uint8_t slot, uint32_t size = 256,
                                         bool silent = false) {
        auto unit = TNodeBase::New<TDeviceNode>(Tree);
        EXPECT_TRUE(Host->AddChild(unit));
        unit->SetShelf(static_cast<uint32_t>(shelf));
        unit->SetSlot(slot);
        unit->SetConfigSize(size);
        fakeem::Unit scripted;
        scripted.Image = Pattern(size, slot);
        scripted.Silent = silent;
        std::lock_guard<std::mutex> guard(Site->Lock);
        Site->AddUnit(shelf, slot, std::move(scripted));
        return unit;
    }

    void Start() { Monitor = TThreadBase::New<TDeviceMonitor>(); }

    std::vector<fakeem::ImageRead> Reads() const {
        std::lock_guard<std::mutex> guard(Site->Lock);
        return Site->Reads;
    }

    size_t ReadCount() const { return Reads().size(); }

    // Waits until the node's image holds the unit's bytes over the run.
    bool Copied(const TDeviceNodeBase& node, const TTabRange& run, uint8_t seed) {
        const Bytes expected = Pattern(node.ConfigSize.load(), seed);
        return WaitFor([&] {
            const Bytes image = Image(node);
            return node.Updated.load() == 1 &&
                   std::equal(image.begin() + run.Start, image.begin() + run.Start + run.Length,
                              expected.begin() + run.Start);
        });
    }

    // Clears Updated and waits until a later pass sets it again.
    bool NextUpdate(TDeviceNodeBase& node) {
        node.Updated = 0;
        return WaitFor([&] { return node.Updated.load() == 1; });
    }

    // Polls a run of the held unit and one of the other unit; true once the
    // held unit's read waits at the element manager.
    bool HoldRead(const std::shared_ptr<TDeviceNode>& held, TTabRange run,
                  const std::shared_ptr<TDeviceNode>& other) {
        Gate.Arm(*Site, static_cast<uint8_t>(held->GetShelf()),
                 static_cast<uint8_t>(held->GetSlot()));
        Start();
        Monitor->AddItems({run}, held);
        Monitor->AddItems({{0, 16}}, other);
        return Gate.WaitArrived();
    }

    // Lets the held answer go. The other unit's answer travels in the held
    // datagram or a later one, so once it is copied the held one was judged.
    bool ReleaseRead(TDeviceNode& other) {
        other.Updated = 0;
        Gate.Release();
        return WaitFor([&] { return other.Updated.load() == 1; });
    }

    uint32_t SavedTimeout = 0;
    std::shared_ptr<TTreeContext> Tree = MakeTreeContext();
    std::shared_ptr<TDeviceMonitor> Monitor;
    ReadGate Gate;
};

TEST_F(DeviceMonitorTest, EightRunsAreReadSixAtATimeInRotation) {
    auto unit = AddUnit(1, 0x12);
    TTabRanges runs;
    for (uint16_t k = 0; k < 8; ++k)
        runs.push_back({static_cast<uint16_t>(k * 16), 16});
    Start();
    Monitor->AddItems(runs, unit);
    ASSERT_TRUE(WaitFor([&] { return ReadCount() >= 12; }));

    const std::vector<fakeem::ImageRead> reads = Reads();
    const int expected[] = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3};
    for (size_t i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reads[i].Port, 1);
        EXPECT_EQ(reads[i].Addr, 0x12);
        EXPECT_EQ(reads[i].Data, (Bytes{static_cast<uint8_t>(expected[i] * 16), 0, 16}));
    }
    EXPECT_TRUE(Copied(*unit, {0, 128}, 0x12));
}

TEST_F(DeviceMonitorTest, ReadRequestCarriesTheSystemNumberOfASubDevice) {
    Config.UdpTimeout = 1234;
    auto unit = AddUnit(2, 0x25, 0x200);
    auto sub = TNodeBase::New<TSubDeviceNode>(Tree);
    ASSERT_TRUE(unit->AddChild(sub));
    sub->SetSysNo(3);
    sub->SetConfigSize(0x200);

    struct Case {
        std::shared_ptr<TDeviceNodeBase> Node;
        Bytes Data;
    } cases[] = {{sub, {0x20, 0x01, 0x14, 0x03}}, {unit, {0x20, 0x01, 0x14}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Data.size());
        TRequestRecord record;
        platform::Event done;
        TDeviceMonitor::InitRequest(record, done);
        ASSERT_TRUE(TDeviceMonitor::BuildReadRequest({c.Node, 0x0120, 20}, record));
        EXPECT_EQ(record.Kind, RequestKindRR);
        EXPECT_EQ(record.Event, &done);
        EXPECT_EQ(ntohs(record.PortBE), 7777);
        EXPECT_EQ(record.Address, Host->IPv4.load());
        EXPECT_EQ(record.Port, 2);
        EXPECT_EQ(record.Timeout, 1234u);
        EXPECT_EQ(record.RR.Cmd, 'P');
        EXPECT_EQ(record.RR.Addr, 0x25);
        EXPECT_EQ(record.RR.Routed, 0);
        EXPECT_EQ(Bytes(record.RR.Data.begin(), record.RR.Data.begin() + record.RR.Len), c.Data);
    }

    // The same read at the element manager, and its answer in the image.
    Start();
    Monitor->AddItems({{0x0120, 20}}, sub);
    EXPECT_TRUE(Copied(*sub, {0x0120, 20}, 0x25));
    const fakeem::ImageRead first = Reads().front();
    EXPECT_EQ(first.Port, 2);
    EXPECT_EQ(first.Addr, 0x25);
    EXPECT_EQ(first.Data, (Bytes{0x20, 0x01, 0x14, 0x03}));
    EXPECT_TRUE(AllZero(Image(*unit)));
}

TEST_F(DeviceMonitorTest, PollListKeepsOneEntryPerRegistration) {
    auto a = AddUnit(1, 1);
    auto b = AddUnit(1, 2);
    const TTabRanges page{{0, 10}, {32, 20}};
    Monitor = std::make_shared<TDeviceMonitor>(); // not started: the list alone

    Monitor->AddItems(page, a);
    Monitor->AddItems({{0, 10}}, b);
    Monitor->AddItems(page, a);
    Monitor->RemoveItems(page, *a);
    Monitor->RemoveItems({{64, 4}}, *a); // not listed: passed over

    auto count = [&](const TDeviceNodeBase& node, TTabRange run) {
        const TMonitorQueryArray list = Monitor->Snapshot();
        return std::count_if(list.begin(), list.end(), [&](const TMonitorQuery& q) {
            return q.Node.get() == &node && q.Offset == run.Start && q.Length == run.Length;
        });
    };
    EXPECT_EQ(Monitor->Snapshot().size(), 3u);
    EXPECT_EQ(count(*a, page[0]), 1);
    EXPECT_EQ(count(*a, page[1]), 1);
    EXPECT_EQ(count(*b, {0, 10}), 1);

    // Entries moved into a freed place are examined again.
    Monitor->AddItems(page, a);
    Monitor->RemoveDevice(*a);
    EXPECT_FALSE(Monitor->Contains(*a));
    EXPECT_TRUE(Monitor->Contains(*b));
    EXPECT_EQ(Monitor->Snapshot().size(), 1u);
    Monitor.reset();
}

TEST_F(DeviceMonitorTest, AnswerOfARunRemovedInFlightIsDropped) {
    auto held = AddUnit(1, 1);
    auto other = AddUnit(1, 2);
    ASSERT_TRUE(HoldRead(held, {0, 16}, other));

    Monitor->RemoveItems({{0, 16}}, *held);
    ASSERT_TRUE(ReleaseRead(*other));
    EXPECT_EQ(held->Updated.load(), 0);
    EXPECT_TRUE(AllZero(Image(*held)));
}

TEST_F(DeviceMonitorTest, UnitsThatNeverAnswerLeaveTheirImagesAndHoldNoOneUp) {
    Config.UdpTimeout = 200;
    auto silent = AddUnit(1, 3, 64, true); // the element manager reports no answer
    auto live = AddUnit(1, 4, 64);
    // A host whose element manager never replies: every read times out.
    LoopbackLease nobody(172);
    auto lostHost = TNodeBase::New<THostNode>(Tree);
    lostHost->IPv4 = nobody.NetOrder();
    auto lost = TNodeBase::New<TDeviceNode>(Tree);
    ASSERT_TRUE(lostHost->AddChild(lost));
    lost->SetShelf(1);
    lost->SetSlot(5);
    lost->SetConfigSize(64);

    Start();
    Monitor->AddItems({{0, 32}}, silent);
    Monitor->AddItems({{0, 32}}, lost);
    Monitor->AddItems({{0, 32}}, live);
    ASSERT_TRUE(Copied(*live, {0, 32}, 4));
    for (int pass = 0; pass < 3; ++pass)
        ASSERT_TRUE(NextUpdate(*live));

    const std::vector<fakeem::ImageRead> reads = Reads();
    EXPECT_GE(std::count_if(reads.begin(), reads.end(),
                            [](const fakeem::ImageRead& r) { return r.Addr == 3; }),
              3);
    for (const auto& node : {silent, lost}) {
        EXPECT_EQ(node->Updated.load(), 0);
        EXPECT_TRUE(AllZero(Image(*node)));
    }
}

TEST_F(DeviceMonitorTest, AnswerForAResizedImageIsDropped) {
    auto unit = AddUnit(1, 6, 256);
    auto other = AddUnit(1, 7);
    ASSERT_TRUE(HoldRead(unit, {200, 40}, other));

    unit->SetConfigSize(220); // the run no longer fits
    ASSERT_TRUE(ReleaseRead(*other));
    Monitor->RemoveDevice(*unit);
    EXPECT_EQ(unit->Updated.load(), 0);
    EXPECT_TRUE(AllZero(Image(*unit)));
}

TEST_F(DeviceMonitorTest, NodeFreedWhileItsReadIsInFlight) {
    auto unit = AddUnit(1, 8);
    auto other = AddUnit(1, 9);
    ASSERT_TRUE(HoldRead(unit, {0, 64}, other));

    // As the tree does it: out of the poll list, then freed.
    Monitor->RemoveDevice(*unit);
    unit->Free();
    std::weak_ptr<TDeviceNode> gone = unit;
    unit.reset();
    ASSERT_TRUE(ReleaseRead(*other));
    // The slot lets the node go when it is filled again.
    EXPECT_TRUE(WaitFor([&] { return gone.expired(); }));
}

// What a node's image holds before an answer reaches it.
constexpr uint8_t Marker = 0xEE;

// Waits until the monitor has finished passes passes in all.
bool PassesDone(const TDeviceMonitor& monitor, uint64_t passes) {
    return WaitFor([&] { return monitor.PassCount() >= passes; });
}

// A reply shorter than its run changes only the bytes it brings; an empty
// one changes nothing and raises no update.
TEST_F(DeviceMonitorTest, OnlyTheBytesOfTheReplyAreCopied) {
    auto shortUnit = AddUnit(1, 13, 64);
    auto emptyUnit = AddUnit(1, 14, 64);
    {
        std::lock_guard<std::mutex> guard(Site->Lock);
        Site->Units.at({1, 13}).Image.resize(40); // {32, 16} gets 8 bytes
        Site->Units.at({1, 14}).Image.resize(16); // {32, 16} gets none
    }
    for (const auto& unit : {shortUnit, emptyUnit})
        ASSERT_TRUE(unit->WriteData(0, Bytes(64, Marker)));
    Start();
    Monitor->AddItems({{32, 16}}, shortUnit);
    Monitor->AddItems({{32, 16}}, emptyUnit);
    // Every pass reads both runs and judges both answers before it counts.
    ASSERT_TRUE(PassesDone(*Monitor, 2));
    Monitor->Stop();

    Bytes expected(64, Marker);
    const Bytes unitImage = Pattern(64, 13);
    std::copy(unitImage.begin() + 32, unitImage.begin() + 40, expected.begin() + 32);
    EXPECT_EQ(Image(*shortUnit), expected);
    EXPECT_EQ(shortUnit->Updated.load(), 1);
    EXPECT_EQ(Image(*emptyUnit), Bytes(64, Marker));
    EXPECT_EQ(emptyUnit->Updated.load(), 0);
    const std::vector<fakeem::ImageRead> reads = Reads();
    EXPECT_GE(std::count_if(reads.begin(), reads.end(),
                            [](const fakeem::ImageRead& r) { return r.Addr == 14; }),
              2);
}

// A shelf above 255 cannot be a port: the node is never read, not even on
// the shelf its number would be cut to.
TEST_F(DeviceMonitorTest, NodeOnAShelfAbove255IsNeverRead) {
    auto far = AddUnit(1, 15); // at the element manager on shelf 1
    far->SetShelf(256 + 1);
    auto live = AddUnit(1, 16);
    Start();
    Monitor->AddItems({{0, 16}}, far);
    Monitor->AddItems({{0, 16}}, live);
    ASSERT_TRUE(PassesDone(*Monitor, 3));
    Monitor->Stop();

    const std::vector<fakeem::ImageRead> reads = Reads();
    EXPECT_EQ(std::count_if(reads.begin(), reads.end(),
                            [](const fakeem::ImageRead& r) { return r.Addr == 15; }),
              0);
    EXPECT_EQ(far->Updated.load(), 0);
    EXPECT_TRUE(AllZero(Image(*far)));
    EXPECT_TRUE(Copied(*live, {0, 16}, 16));
}

// Once no page polls them, the monitor keeps no node alive: neither one
// deleted from the tree nor one whose last surface closed.
TEST_F(DeviceMonitorTest, SlotsLetGoOfTheNodesOfTheLastPass) {
    Config.UdpTimeout = 10000; // the held read must not time out first
    auto deleted = AddUnit(1, 17);
    auto closed = AddUnit(1, 18);
    const long treeRefs = closed.use_count();
    // Every pass that reads the deleted unit reads the other one too: the
    // held pass holds both.
    Gate.Arm(*Site, 1, 17);
    Start();
    Monitor->AddItems({{0, 16}}, closed);
    Monitor->AddItems({{0, 16}}, deleted);
    ASSERT_TRUE(Gate.WaitArrived());

    // Meanwhile both leave the poll list; the read in flight still needs
    // its node.
    Monitor->RemoveDevice(*deleted);
    deleted->Free();
    std::weak_ptr<TDeviceNode> gone = deleted;
    deleted.reset();
    Monitor->RemoveItems({{0, 16}}, *closed);
    EXPECT_FALSE(gone.expired());
    ASSERT_TRUE(Monitor->Snapshot().empty());

    const uint64_t passes = Monitor->PassCount();
    Gate.Release();
    ASSERT_TRUE(PassesDone(*Monitor, passes + 1));
    EXPECT_TRUE(gone.expired());
    EXPECT_EQ(closed.use_count(), treeRefs);
}

TEST_F(DeviceMonitorTest, StopReturnsWhileAReadIsHeld) {
    auto unit = AddUnit(1, 10);
    Gate.Arm(*Site, 1, 10);
    Start();
    Monitor->SetStopLimitMs(10000);
    Monitor->AddItems({{0, 16}}, unit);
    ASSERT_TRUE(Gate.WaitArrived());

    const auto start = Clock::now();
    Monitor->Stop();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(5000));
    // The held answer reaches the records after the thread has gone.
    Gate.Release();
    ConnectionFinalize();
    EXPECT_EQ(unit->Updated.load(), 0);
}

TEST_F(DeviceMonitorTest, PassesGoOnAndStopReturnsWithoutAConnection) {
    auto unit = AddUnit(1, 11);
    ConnectionFinalize();
    ASSERT_FALSE(Connection);
    Start();
    Monitor->SetStopLimitMs(10000);
    Monitor->AddItems({{0, 16}}, unit);
    // Passes complete at once as transfer breaks; nothing reaches the unit.
    EXPECT_TRUE(WaitFor([&] { return Monitor->PassCount() >= 3; }));
    const auto start = Clock::now();
    Monitor->Stop();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(5000));
    EXPECT_EQ(ReadCount(), 0u);
    EXPECT_EQ(unit->Updated.load(), 0);
}

// A sub-device record as a unit's image holds it: in service, its
// checksum in place.
std::array<uint8_t, SubDeviceRecordSize> SystemRecord() {
    std::array<uint8_t, SubDeviceRecordSize> record{};
    record[2] = 3;
    record[8] = 'S';
    const uint8_t zeros[2] = {0, 0};
    const uint16_t crc = CalcCrc16(CalcCrc16(0xEA54, zeros, 2), record.data() + 2, 78);
    record[0] = static_cast<uint8_t>(crc);
    record[1] = static_cast<uint8_t>(crc >> 8);
    return record;
}

// A group with a host of two units, the first with a system, every device
// in the poll list of a running monitor that watches the tree. Without a
// Connection thread each read completes at once, so the monitor keeps
// reading the tree while the tree frees nodes.
class DeviceMonitorTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ConnectionFinalize();
        Tree = MakeTreeContext();
        Group = TNodeBase::New<TGroupNode>(Tree);
        Host = TNodeBase::New<THostNode>(Tree);
        ASSERT_TRUE(Group->AddChild(Host));
        for (auto* unit : {&Unit, &Other}) {
            *unit = TNodeBase::New<TDeviceNode>(Tree);
            ASSERT_TRUE(Host->AddChild(*unit));
            (*unit)->SetShelf(1);
            (*unit)->SetConfigSize(SubDeviceRecordSize);
        }
        Unit->SetSlot(1);
        Other->SetSlot(2);
        Unit->SetSubDeviceTable({0});
        Unit->WriteData(0, SystemRecord());
        Unit->RebuildSubDevices();
        ASSERT_EQ(Unit->MirrorTable().size(), 1u);
        Sub = Unit->MirrorTable()[0].SubDevice;
        ASSERT_TRUE(Sub);

        Monitor = TThreadBase::New<TDeviceMonitor>();
        Monitor->WatchTree(*Tree);
        for (const std::shared_ptr<TDeviceNodeBase>& node : Devices())
            Monitor->AddItems({{0, 16}, {16, 8}}, node);
        ASSERT_TRUE(WaitFor([&] { return Monitor->PassCount() >= 1; }));
    }
    void TearDown() override {
        if (!Monitor) return;
        Monitor->Stop();
        Monitor.reset();
    }

public:
    std::vector<std::shared_ptr<TDeviceNodeBase>> Devices() const { return {Unit, Sub, Other}; }

    std::shared_ptr<TTreeContext> Tree;
    std::shared_ptr<TGroupNode> Group;
    std::shared_ptr<THostNode> Host;
    std::shared_ptr<TDeviceNode> Unit;
    std::shared_ptr<TDeviceNode> Other;
    std::shared_ptr<TSubDeviceNode> Sub;
    std::shared_ptr<TDeviceMonitor> Monitor;
};

// Every path of the tree that frees a device takes it out of the poll list
// on its own; the window calls nothing on the monitor.
TEST_F(DeviceMonitorTreeTest, EveryFreedDeviceLeavesThePollList) {
    struct Case {
        const char* Path;
        std::function<void(DeviceMonitorTreeTest&)> Free;
        // Per device of Devices(): still listed afterwards.
        std::vector<bool> Listed;
    };
    const Case cases[] = {
        {"Delete of the group",
         [](DeviceMonitorTreeTest& t) {
             t.Group->Release(true);
             t.Group->Free();
         },
         {false, false, false}},
        {"Delete of the host",
         [](DeviceMonitorTreeTest& t) {
             t.Host->Release(true);
             t.Host->Free();
         },
         {false, false, false}},
        {"Clear tree",
         [](DeviceMonitorTreeTest& t) {
             t.Unit->SetState(StateDisconnected);
             t.Group->ClearLost();
         },
         {false, false, true}},
        {"Clear tree on a lost system",
         [](DeviceMonitorTreeTest& t) {
             t.Sub->SetState(StateDisconnected);
             t.Sub->ClearLost();
         },
         {true, false, true}},
        {"a new mirror table over the old one",
         [](DeviceMonitorTreeTest& t) { t.Unit->SetSubDeviceTable({0}); },
         {true, false, true}},
        {"the mirror table emptied",
         [](DeviceMonitorTreeTest& t) { t.Unit->SetSubDeviceTable({}); },
         {true, false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Path);
        TearDown();
        SetUp();
        c.Free(*this);
        const auto devices = Devices();
        for (size_t i = 0; i < devices.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(devices[i]->Freed(), !c.Listed[i]);
            EXPECT_EQ(Monitor->Contains(*devices[i]), c.Listed[i]);
        }
        // The monitor goes on reading what is left.
        if (Monitor->Snapshot().empty()) continue;
        const uint64_t passes = Monitor->PassCount();
        EXPECT_TRUE(WaitFor([&] { return Monitor->PassCount() > passes; }));
    }
}

// The tree holds the monitor weakly: a tree freed after its monitor frees
// its devices all the same.
TEST_F(DeviceMonitorTreeTest, TreeOutlivesItsMonitor) {
    std::weak_ptr<TDeviceMonitor> gone = Monitor;
    Monitor->Stop();
    Monitor.reset();
    EXPECT_TRUE(gone.expired());
    Group->Release(false);
    Group->Free();
    EXPECT_TRUE(Unit->Freed());
    EXPECT_TRUE(Sub->Freed());
}

} // namespace
