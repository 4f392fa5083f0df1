#include "AllocationWatch.h"
#include "CaseName.h"
#include "DebugOut.h"
#include "DeviceEvent.h"
#include "EnvGuard.h"
#include "EventFileMaker.h"
#include "EventFileMessages.h"
#include "SyncWatch.h"

#include "DebugOut.h"
#include "MStruct.h"
#include "MessageSink.h"
#include "SQLiteAccess.h"
#include "Text.h"
#include "datatree.h"
#include "hoster.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <initializer_list>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Helpers

// Bitwise CRC-16/MODBUS, independent of the table in the module.
uint16_t ReferenceCrc(const uint8_t* p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

Bytes MakeFrame(uint32_t time, uint16_t position, uint16_t code, const Bytes& data = {},
                uint32_t source = 0) {
    Bytes f(EventFrameMinLen + data.size(), 0);
    f[0] = static_cast<uint8_t>(f.size());
    platform::PutLE32(&f[1], time);
    platform::PutLE32(&f[5], source);
    platform::PutLE16(&f[9], position);
    for (int i = 0; i < 12; ++i)
        f[11 + i] = static_cast<uint8_t>('A' + i);
    platform::PutLE16(&f[23], 0x1A2F);
    platform::PutLE16(&f[25], code);
    std::copy(data.begin(), data.end(), f.begin() + 27);
    platform::PutLE16(&f[f.size() - 2], ReferenceCrc(f.data(), f.size() - 2));
    return f;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint32_t> Times(TEventRef* ref) {
    std::vector<uint32_t> times;
    for (; ref; ref = ref->Next)
        times.push_back(EventFrameTime(ref->Frame));
    return times;
}

// Data, events and program folders under a fresh temporary root.
class DeviceEventFolders : public ::testing::Test {
protected:
    DeviceEventFolders()
        : Root(MakeRoot()), Docs("XDG_DOCUMENTS_DIR", Root), DataHome("XDG_DATA_HOME", Root),
          ConfigHome("XDG_CONFIG_HOME", Root), Home("HOME", Root), SavedPaths(Paths) {
        Paths.ExeDir = Root + "/bin/";
        Paths.DataDir = Root + "/Data/";
        Paths.EventsDir = Paths.DataDir + "Events/";
        fs::create_directories(Paths.ExeDir);
        fs::create_directories(Paths.EventsDir);
    }
    ~DeviceEventFolders() override {
        Paths = SavedPaths;
        std::error_code ec;
        fs::remove_all(Root, ec);
    }

    static std::string MakeRoot() {
        std::string pattern = (fs::temp_directory_path() / "telvoran_event_XXXXXX").string();
        return mkdtemp(pattern.data());
    }

    // A worker whose period never ends: it writes when the test asks it to,
    // when it stops, and when a clear request wakes it.
    std::shared_ptr<TDeviceEvent> NewWorker() {
        auto worker = TThreadBase::New<TDeviceEvent>("EventWorker", 0xFFFFFFFFu);
        Workers.push_back(worker);
        return worker;
    }

    void TearDown() override { StopWorkers(); }

    void StopWorkers() {
        for (auto& w : Workers) {
            w->Stop();
            w->Destroy();
        }
        Workers.clear();
    }

    std::string Root;
    EnvGuard Docs, DataHome, ConfigHome, Home;
    TPaths SavedPaths;
    std::vector<std::shared_ptr<TDeviceEvent>> Workers;
};

TEventHost Host(int32_t id, const std::string& name, uint8_t wide = 0) {
    TEventHost h;
    h.Id = id;
    h.Name = name;
    h.WideRack = wide;
    h.IPv4 = 0x0100000A; // 10.0.0.1 in network order
    return h;
}

// ---------------------------------------------------------------------------
// Frames and times

TEST(DeviceEventFrame, CrcIsModbus) {
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(EventCrc(check, sizeof check), 0x4B37);
    Bytes any(300);
    for (size_t i = 0; i < any.size(); ++i)
        any[i] = static_cast<uint8_t>(i * 37 + 11);
    for (size_t n = 0; n <= any.size(); ++n)
        ASSERT_EQ(EventCrc(any.data(), n), ReferenceCrc(any.data(), n)) << n;
    Bytes f = MakeFrame(5, 0x0123, 7, {1, 2, 3});
    EXPECT_TRUE(EventFrameValid(f));
    f[28] ^= 1;
    EXPECT_FALSE(EventFrameValid(f));
    SealEventFrame(f.data());
    EXPECT_TRUE(EventFrameValid(f));
    Bytes shortOne = MakeFrame(5, 0x0123, 7);
    shortOne.pop_back();
    EXPECT_FALSE(EventFrameValid(shortOne));
}

// The re-seal folds only the change into the CRC; on random frames of every
// length, and changes anywhere the CRC covers, it must agree with a full
// computation over the changed frame.
TEST(DeviceEventFrame, ResealAgreesWithAFullComputation) {
    std::mt19937 rng(20240611);
    for (int round = 0; round < 4000; ++round) {
        const size_t length = EventFrameMinLen + rng() % (EventFrameMaxLen - EventFrameMinLen + 1);
        Bytes f(length);
        for (uint8_t& b : f)
            b = static_cast<uint8_t>(rng());
        f[0] = static_cast<uint8_t>(length);
        SealEventFrame(f.data());
        // Mostly the stamped fields (Time and Source), sometimes any run.
        size_t at = EventFrameField::Time;
        size_t count = 8;
        if (round % 4 == 3) {
            at = 1 + rng() % (length - 3);
            count = 1 + rng() % (length - 2 - at);
        }
        const Bytes before(f.begin() + static_cast<long>(at),
                           f.begin() + static_cast<long>(at + count));
        for (size_t i = 0; i < count; ++i)
            if (rng() % 3 != 0) f[at + i] = static_cast<uint8_t>(rng());
        ResealEventFrame(f.data(), at, before.data(), count);
        ASSERT_EQ(platform::GetLE16(&f[length - 2]), ReferenceCrc(f.data(), length - 2))
            << "length " << length << " at " << at << " count " << count;
    }
    // A change reaching into the CRC itself is sealed whole.
    Bytes f = MakeFrame(5, 0x0123, 7, {1, 2, 3});
    const Bytes tail(f.end() - 3, f.end());
    f[f.size() - 3] ^= 0x5A;
    ResealEventFrame(f.data(), f.size() - 3, tail.data(), 3);
    EXPECT_TRUE(EventFrameValid(f));
}
TEST(DeviceEventTime, SystemTimeToUnixAndEpoch) {
    TSystemTime t;
    t.Year = 2007;
    t.Month = 1;
    t.Day = 1;
    EXPECT_EQ(SystemTimeToUnix(t), 1167609600u);
    t = {};
    t.Year = 2024;
    t.Month = 2;
    t.Day = 29;
    t.Hour = 23;
    t.Minute = 59;
    t.Second = 58;
    EXPECT_EQ(SystemTimeToUnix(t), 1709251198u);
    EXPECT_EQ(EventEpoch, 1167609600u);
}

// A zone of UTC+1 with daylight time, without the zone database.
constexpr const char* CentralEuropeZone = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr int64_t July2024 = 1719835200;    // 2024-07-01 12:00 UTC
constexpr int64_t January2024 = 1704110400; // 2024-01-01 12:00 UTC

// The bias is that of the clock's moment, not of the system's time.
TEST(DeviceEventTime, UtcBiasFollowsDaylightTime) {
    eventfiles::ZoneGuard zone(CentralEuropeZone);
    EXPECT_EQ(UtcBiasSecondsAt(July2024), 7200);
    EXPECT_EQ(UtcBiasSecondsAt(January2024), 3600);
    platform::ManualClock clock(0, July2024);
    EXPECT_EQ(UtcBiasSeconds(clock), 7200);
    clock.SetUnixSeconds(January2024);
    EXPECT_EQ(UtcBiasSeconds(clock), 3600);
    EXPECT_EQ(UtcBiasSeconds(), UtcBiasSecondsAt(std::time(nullptr)));
}

// ---------------------------------------------------------------------------
// events.txt

TEventTexts Texts(std::initializer_list<std::string> lines,
                  std::vector<std::string>* boxes = nullptr) {
    TEventTexts texts;
    texts.ShowError = [boxes](const std::string& text) {
        if (boxes) boxes->push_back(text);
    };
    for (const std::string& line : lines)
        texts.LoadLine(line);
    return texts;
}

struct ItemShape {
    uint8_t Kind;
    std::string Prefix;
    std::string FormatText;
    Bytes Indexes;
};

struct LineCase {
    std::string Line;
    bool MakesEntry;
    uint16_t Code;
    uint8_t Level;
    uint8_t Marked;
    std::vector<ItemShape> Items;
};

class DeviceEventLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(DeviceEventLines, LoadsModel) {
    const LineCase& c = GetParam();
    TEventTexts texts = Texts({c.Line});
    if (!c.MakesEntry) {
        EXPECT_TRUE(texts.EventInfos.empty());
        return;
    }
    ASSERT_EQ(texts.EventInfos.size(), 1u);
    const TEventInfo& info = texts.EventInfos[0];
    EXPECT_EQ(info.Code, c.Code);
    EXPECT_EQ(info.Level, c.Level);
    EXPECT_EQ(info.Marked, c.Marked);
    size_t first = c.Line.find_first_not_of(' ');
    size_t last = c.Line.find_last_not_of(' ');
    EXPECT_EQ(info.Line, c.Line.substr(first, last - first + 1));
    ASSERT_EQ(info.Items.size(), c.Items.size());
    for (size_t i = 0; i < c.Items.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(info.Items[i].Kind, c.Items[i].Kind);
        EXPECT_EQ(info.Items[i].Prefix, c.Items[i].Prefix);
        EXPECT_EQ(info.Items[i].FormatText, c.Items[i].FormatText);
        EXPECT_EQ(info.Items[i].ByteIndexes, c.Items[i].Indexes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, DeviceEventLines,
    ::testing::Values(
        LineCase{"", false, 0, 0, 0, {}}, LineCase{"   ", false, 0, 0, 0, {}},
        LineCase{"*5=comment", false, 0, 0, 0, {}}, LineCase{"=5", false, 0, 0, 0, {}},
        LineCase{"5 no equals", false, 0, 0, 0, {}}, LineCase{"NAME=5", false, 0, 0, 0, {}},
        LineCase{"-1=negative", false, 0, 0, 0, {}}, LineCase{"32767=too big", false, 0, 0, 0, {}},
        LineCase{"32766=Top", true, 32766, 0, 1, {{0, "Top", "", {}}}},
        LineCase{"  12 = -Power ok  ", true, 12, 1, 1, {}}, LineCase{"13=", true, 13, 1, 1, {}},
        LineCase{"14=*Marked", true, 14, 0, 0, {{0, "Marked", "", {}}}},
        LineCase{"15=*", true, 15, 1, 0, {}},
        LineCase{
            "7=Fan <0,1:0%d> rpm", true, 7, 0, 1, {{1, "Fan ", "%d", {0}}, {0, " rpm", "", {}}}},
        LineCase{"7=< 4 , 2 : 0 %.4x>", true, 7, 0, 1, {{4, "", "%.4x", {4, 5}}}},
        LineCase{"8=a<<b", true, 8, 0, 1, {{0, "a<b", "", {}}}},
        LineCase{"9=<0,1:0%[Off][On]>", true, 9, 0, 1, {{7, "", "%[Off][On]", {0}}}},
        LineCase{"10=<0,2:0%.1f0.5>", true, 10, 0, 1, {{3, "", "%.1f", {0, 1}}}},
        LineCase{"11=x<239,2:0%d>y<239,1:0%d>", true, 11, 0, 1, {{1, "y", "%d", {239}}}},
        LineCase{"16=a<0,1:0%.1fmV>b", true, 16, 0, 1, {{0, "b", "", {}}}},
        LineCase{"16=a<0,1:%d>b<,1:0%d>c<0,1:0>d<0:0%d>e", true, 16, 0, 1, {{0, "e", "", {}}}},
        LineCase{"17=<0,1:0%u dBu><1,1:0%X><2,1:0%t><3,2:0%s><4,1:0%O><5,1:0%q>",
                 true,
                 17,
                 0,
                 1,
                 {{2, "", "%u dBu", {0}},
                  {4, "", "%X", {1}},
                  {5, "", "%t", {2}},
                  {6, "", "%s", {3, 4}},
                  {16, "", "%O", {4}},
                  {0, "", "%q", {5}}}},
        LineCase{"18=<%bb><%bw><%bd><%bx><%b><%j><%k><%J><%K><%M><%G><%N><%z>",
                 true,
                 18,
                 0,
                 1,
                 {{8, "", "%bb", {}},
                  {9, "", "%bw", {}},
                  {10, "", "%bd", {}},
                  {0, "", "%bx", {}},
                  {0, "", "%b", {}},
                  {11, "", "%j", {}},
                  {12, "", "%k", {}},
                  {13, "", "%J", {}},
                  {14, "", "%K", {}},
                  {15, "", "%M", {}},
                  {17, "", "%G", {}},
                  {18, "", "%N", {}},
                  {0, "", "%z", {}}}},
        LineCase{"19=a<%>b<>c<x>d", true, 19, 0, 1, {{0, "d", "", {}}}},
        // Format texts the formatter cannot serve with the item's one value
        // lose the whole line.
        LineCase{"20=<0,1:0%d%d>", false, 0, 0, 0, {}},
        LineCase{"20=<0,1:0%d %s>", false, 0, 0, 0, {}},
        LineCase{"20=ok <0,1:0%*d>", false, 0, 0, 0, {}},
        LineCase{"20=<0,1:0%d %.2f0.5>", false, 0, 0, 0, {}},
        LineCase{"20=<0,1:0%d of>", false, 0, 0, 0, {}},
        LineCase{"20=<0,1:0%s %s>", false, 0, 0, 0, {}},
        LineCase{"20=<0,1:0%d %hz>", false, 0, 0, 0, {}}));

TEST(DeviceEventTexts, UnclosedConversionShowsBoxAndKeepsEarlierItems) {
    std::vector<std::string> boxes;
    TEventTexts texts = Texts({"20=abc <0,1:0%d> def <1,1:0%d", "21=ok"}, &boxes);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "Failed to load eventstring(20=abc <0,1:0%d> def <1,1:0%d)");
    ASSERT_EQ(texts.EventInfos.size(), 2u);
    ASSERT_EQ(texts.EventInfos[0].Items.size(), 1u);
    EXPECT_EQ(texts.EventInfos[0].Items[0].Prefix, "abc ");
    const uint8_t data[] = {7};
    EXPECT_EQ(texts.FormatEvent(20, -1, data, 1).Text, "abc 7");
}

TEST(DeviceEventTexts, ValueMapsAndMasks) {
    TEventTexts texts = Texts({"1=<0,1:0%[2=Low][High][junk]x[9=Nine][Open>"});
    const TEventFormatItem& item = texts.EventInfos.at(0).Items.at(0);
    ASSERT_EQ(item.ValueMap.size(), 4u);
    EXPECT_EQ(item.ValueMap[0].Value, 2);
    EXPECT_EQ(item.ValueMap[0].Text, "Low");
    EXPECT_EQ(item.ValueMap[1].Value, 3);
    EXPECT_EQ(item.ValueMap[1].Text, "High");
    EXPECT_EQ(item.ValueMap[2].Value, 4);
    EXPECT_EQ(item.ValueMap[2].Text, "junk");
    EXPECT_EQ(item.ValueMap[3].Value, 9);
    EXPECT_EQ(item.ValueMap[3].Text, "Nine");

    TEventTexts masks = Texts({"1=<0,2:0x80000F00%d>", "2=<0,2:$C0000F00%d>", "3=<0,2:3840%d>"});
    EXPECT_EQ(masks.EventInfos[0].Items[0].Mask, 0x80000F00u);
    EXPECT_EQ(masks.EventInfos[1].Items[0].Mask, 0xC0000F00u);
    EXPECT_EQ(masks.EventInfos[2].Items[0].Mask, 0x00000F00u);
}

TEST(DeviceEventTexts, FunctionUnitNames) {
    TEventTexts defaults;
    EXPECT_EQ(defaults.FuNames[0], "SYS#1");
    EXPECT_EQ(defaults.FuNames[7], "CU#4");
    EXPECT_EQ(defaults.FuNames[11], "REG#4");
    EXPECT_EQ(defaults.FuNames[12], "RU#1");
    EXPECT_EQ(defaults.FuNames[19], "EU#4");
    EXPECT_EQ(defaults.FuNames[23], "RU#4");
    EXPECT_EQ(defaults.FuNames[27], "NTU#4");
    EXPECT_EQ(defaults.FuNames[28], "?");
    EXPECT_EQ(defaults.FuNames[31], "?");
    EXPECT_EQ(defaults.FuNameWidth, 5);

    TEventTexts some = Texts({"fustr= A , Longer name ,,C"});
    EXPECT_EQ(some.FuNames[0], "A");
    EXPECT_EQ(some.FuNames[1], "Longer name");
    EXPECT_EQ(some.FuNames[2], "");
    EXPECT_EQ(some.FuNames[3], "C");
    EXPECT_EQ(some.FuNames[4], "CU#1");
    EXPECT_EQ(some.FuNameWidth, 11);

    std::string forty = "FUSTR=";
    for (int i = 0; i < 40; ++i)
        forty += (i ? "," : "") + std::to_string(i);
    TEventTexts many = Texts({forty});
    EXPECT_EQ(many.FuNames[30], "30");
    EXPECT_EQ(many.FuNames[31], "?");

    // The limit counts over every FUSTR line of the file.
    std::string twenty = "FUSTR=";
    for (int i = 0; i < 20; ++i)
        twenty += (i ? ",a" : "a") + std::to_string(i);
    TEventTexts two = Texts({twenty, twenty});
    EXPECT_EQ(two.FuNames[19], "a19");
    EXPECT_EQ(two.FuNames[20], "a0");
    EXPECT_EQ(two.FuNames[30], "a10");
    EXPECT_EQ(two.FuNames[31], "?");
}

// ---------------------------------------------------------------------------
// FormatEvent

struct FormatCase {
    std::string Line;
    uint16_t Code;
    Bytes Data;
    std::string Text;
    uint32_t Fu = 0;
    std::string Unit = "BASE";
};

class DeviceEventFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(DeviceEventFormat, Formats) {
    const FormatCase& c = GetParam();
    TEventTexts texts = Texts({"FUSTR=S0,S1,S2, Three ", c.Line});
    TFormattedEvent e = texts.FormatEvent(c.Code, -1, c.Data.empty() ? nullptr : c.Data.data(),
                                          static_cast<int32_t>(c.Data.size()));
    EXPECT_EQ(e.Text, c.Text);
    EXPECT_EQ(e.Fu, c.Fu);
    EXPECT_EQ(e.UnitName, c.Unit);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceEventFormat,
    ::testing::Values(
        FormatCase{"", 4, {1, 2}, "Unknow=0004, Data=01 02"},
        FormatCase{"", 4, {}, "Unknow=0004, Data="},
        FormatCase{"", 0x8004, {0x09, 0x41, 0x42, 0x01, 0x43}, "Unknow=8004, Data=41 00 00 42 00"},
        FormatCase{"7=Fan <0,1:0%d> rpm", 7, {0x20}, "Fan 32 rpm"},
        FormatCase{"7=Fan <0,1:0%d> rpm", 7, {}, "rpm"},
        FormatCase{"7=Fan <0,1:0%d> rpm", 0x8007, {0x01, 0x20}, "Fan 32 rpm"},
        FormatCase{"8=a<<b", 8, {}, "a<b"}, FormatCase{"9=<0,1:0%[Off][On]>", 9, {1}, "On"},
        FormatCase{"9=<0,1:0%[Off][On]>", 9, {2}, "2"},
        FormatCase{"9=<0,1:0xC0000003%[-1=Minus][Zero]>", 9, {3}, "Minus"},
        FormatCase{"10=<0,2:0%.1f0.5>", 10, {0x0A, 0x00}, "5.0"},
        FormatCase{"10=<0,1:0%f>", 10, {3}, "3.00"},
        FormatCase{"10=<0,1:0xC00000FF%.2f-0.25>", 10, {0xFC}, "1.00"},
        FormatCase{"12=-Power ok", 12, {}, ""},
        // Byte 12 of zero-suppressed data lies inside the expanded 16 bytes.
        FormatCase{"15=v<12,1:0%d>", 0x800F, {0x09, 0x41, 0x42, 0x01, 0x43}, "v0"},
        FormatCase{"15=v<8,1:0%d>", 0x800F, {0x09, 0x41, 0x42, 0x01, 0x43}, "v67"},
        FormatCase{"15=v<16,1:0%d>", 0x800F, {0x09, 0x41, 0x42, 0x01, 0x43}, ""},
        FormatCase{"16=<0,2:0%x>", 16, {0xAB, 0x0C}, "CAB"},
        FormatCase{"16=<0,2:0%.6x>", 16, {0xAB, 0x0C}, "000CAB"},
        FormatCase{"16=<0,2:0%X>", 16, {0xab, 0x0c}, "CAB"},
        FormatCase{"16=<0,1:0%.3d>", 16, {7}, "007"},
        FormatCase{"16=<0,4:0%u>", 16, {0xFF, 0xFF, 0xFF, 0xFF}, "4294967295"},
        FormatCase{"16=<0,4:0%d>", 16, {0xFF, 0xFF, 0xFF, 0xFF}, "-1"},
        FormatCase{"16=<0,2:0%d>", 16, {0x01, 0x80}, "32769"},
        FormatCase{"16=<0,1:0%d>", 16, {0xF6}, "246"},
        FormatCase{"16=<0,1:0xC00000FF%d>", 16, {0xF6}, "-10"},
        FormatCase{"16=<0,2:0x80000F00%d>", 16, {0x00, 0x0A}, "10"},
        FormatCase{"16=<0,2:0xC0000F00%d>", 16, {0x00, 0x0A}, "-6"},
        FormatCase{"16=<0,2:0xA0000003%d>", 16, {0x01, 0x00}, "2"},
        FormatCase{"16=<0,1:0%5d|>", 16, {42}, "42|"},
        FormatCase{"16=<0,1:0%-5d|>", 16, {42}, "42   |"},
        FormatCase{"17=<0,2:0%t>", 17, {0x2F, 0x1A}, "2013-01-15"},
        FormatCase{"17=<0,2:0%t>", 17, {0x00, 0x00}, "----------"},
        FormatCase{"17=[<0,4:0%s>]", 17, {'A', 'B', 0, 'C'}, "[AB]"},
        FormatCase{"17=[<0,4:0%s>]", 17, {'A'}, "[A]"},
        // Text from a unit is Latin-1; the event text is UTF-8.
        FormatCase{"17=[<0,4:0%s>]", 17, {'Z', 0xFC, 'r', 0}, "[Z\xC3\xBCr]"},
        // A width or precision counts characters, not the bytes of their
        // UTF-8 form.
        FormatCase{"17=[<0,4:0%.3s>]", 17, {0x61, 0xE9, 0xE9, 0x62}, "[a\xC3\xA9\xC3\xA9]"},
        FormatCase{"17=[<0,4:0%5s>]", 17, {'Z', 0xFC, 'r', 0}, "[  Z\xC3\xBCr]"},
        FormatCase{"17=[<0,4:0%-5s>]", 17, {0xE9, 0xE9, 0}, "[\xC3\xA9\xC3\xA9   ]"},
        FormatCase{"17=[<0,4:0%4.2s>]", 17, {0xFC, 0xFC, 0xFC, 0}, "[  \xC3\xBC\xC3\xBC]"},
        FormatCase{"18=<%bb>", 18, {1, 2, 3}, "01 02 03 "},
        FormatCase{"18=<%bw>", 18, {1, 2, 3}, "02010003"},
        FormatCase{"18=<%bd>", 18, {1, 2, 3, 4, 5}, "0403020100000005"},
        FormatCase{"18=x<%bb>", 18, {}, "x"}, FormatCase{"19=<%J>", 19, {0xE8}, "", 7},
        FormatCase{"19=<%J>", 19, {0xA8}, "", 5, "RU#2"},
        FormatCase{"19=<%j>", 19, {0xA8}, "", 5, "RU#1"},
        FormatCase{"19=<%j>", 19, {0xD0}, "", 6, "NTU#2"},
        FormatCase{"19=<%j>", 19, {0x20}, "", 1, "CU#1"},
        FormatCase{"19=<%j>", 19, {}, "", 0, "SYS#1"},
        FormatCase{"19=<%k>/<%K>/<%G>/<%N>", 19, {0x3D}, "5/6/4/14"},
        FormatCase{"19=<%N>", 19, {0x05}, "06"}, FormatCase{"19=<%M>", 19, {0x18}, "", 3, "Three"},
        FormatCase{"19=<%M>", 19, {0xF8}, "", 31, "?"},
        FormatCase{"19=<1,1:0%O>", 19, {0x00, 0x21}, "", 4, "CU#1"},
        FormatCase{"19=a<1,1:0%O>", 19, {0x00}, ""},
        // Rejected line: the raw form is shown.
        FormatCase{"20=Two <0,1:0%d%d>", 20, {5}, "Unknow=0014, Data=05"}));

TEST(DeviceEventFormatLookup, FirstOfDuplicateCodesAndExplicitIndex) {
    TEventTexts texts = Texts({"5=first", "5=second", "6=-hidden"});
    EXPECT_EQ(texts.FormatEvent(5, -1, nullptr, 0).Text, "first");
    EXPECT_EQ(texts.FormatEvent(5, 1, nullptr, 0).Text, "second");
    EXPECT_EQ(texts.FormatEvent(5, 7, nullptr, 0).Text, "Unknow=0005, Data=");
    EXPECT_EQ(texts.FindEventInfo(0x8005), 0);
    EXPECT_EQ(texts.FindEventInfo(9), -1);
    EXPECT_EQ(texts.GetEventLevel(6), 1);
    EXPECT_EQ(texts.GetEventLevel(0x8006), 1);
    EXPECT_EQ(texts.GetEventLevel(5), 0);
    EXPECT_EQ(texts.GetEventLevel(9), 0);
}

TEST(DeviceEventFormatLookup, LongDataStaysInsideTheWorkArea) {
    TEventTexts texts = Texts({"1=<%bb>", "2=<239,1:0%d>"});
    Bytes big(400, 0x11);
    EXPECT_EQ(texts.FormatEvent(1, -1, big.data(), 400).Text.size(), 256u * 3);
    Bytes packed(400, 0xFF);
    EXPECT_EQ(texts.FormatEvent(0x8002, -1, packed.data(), 400).Text, "255");
    EXPECT_EQ(texts.FormatEvent(3, -1, big.data(), 400).Text.size(),
              std::string("Unknow=0003, Data=").size() + 256 * 3 - 1);
}

TEST(DeviceEventCodeFilter, MatchesLiteralTextOnly) {
    TEventTexts texts = Texts(
        {"5=Power on", "9=Power fail <0,1:0%d> Volt", "11=Fan <0,1:0%d>", "12=<0,1:0%[Power]>"});
    EXPECT_EQ(texts.BuildCodeFilter("power", ""), "code=5 or code=32773 or code=9 or code=32777");
    EXPECT_EQ(texts.BuildCodeFilter("", "POWER"), "code=5 or code=32773 or code=9 or code=32777");
    EXPECT_EQ(texts.BuildCodeFilter("fail", "volt"), "code=9 or code=32777");
    EXPECT_EQ(texts.BuildCodeFilter("fan", "volt"), "code=-1");
    EXPECT_EQ(texts.BuildCodeFilter("", ""), "");
}

TEST_F(DeviceEventFolders, LoadEventStringsLooksInDataThenProgramFolder) {
    TEventTexts texts;
    EXPECT_FALSE(texts.LoadEventStrings());
    fs::create_directories(Paths.ExeDir + "Data");
    std::ofstream(Paths.ExeDir + "Data/events.txt") << "1=program\r\n";
    EXPECT_TRUE(texts.LoadEventStrings());
    EXPECT_EQ(texts.FormatEvent(1, -1, nullptr, 0).Text, "program");
    std::ofstream(Paths.DataDir + "events.txt") << "* comment\r\n1=data\r\n";
    TEventTexts fromData;
    EXPECT_TRUE(fromData.LoadEventStrings());
    ASSERT_EQ(fromData.EventInfos.size(), 1u);
    EXPECT_EQ(fromData.FormatEvent(1, -1, nullptr, 0).Text, "data");
}

// The file is 8-bit text: its Latin-1 reads as the same characters in UTF-8,
// in texts and in the unit names, and the code filter finds them.
TEST_F(DeviceEventFolders, EventFileIsReadAsLatin1) {
    std::ofstream(Paths.DataDir + "events.txt", std::ios::binary)
        << "FUSTR=Z\xFCrich,B\r\n1=Temperatur \xFC"
           "ber <0,1:0%d>\xB0"
           "C<%M>\r\n";
    TEventTexts texts;
    ASSERT_TRUE(texts.LoadEventStrings());
    const uint8_t data[] = {2};
    const TFormattedEvent event = texts.FormatEvent(1, -1, data, 1);
    EXPECT_EQ(event.Text, "Temperatur \xC3\xBC"
                          "ber 2\xC2\xB0"
                          "C");
    EXPECT_EQ(event.UnitName, "Z\xC3\xBCrich");
    EXPECT_EQ(texts.BuildCodeFilter("\xC3\xBC", ""), "code=1 or code=32769");
}

// ---------------------------------------------------------------------------
// Downloads into files

class DeviceEventFiles : public DeviceEventFolders {};

TEST_F(DeviceEventFiles, TwoFramesAndAPartialThird) {
    auto worker = NewWorker();
    Bytes a = MakeFrame(1200000000, 0x0123, 1, {1});
    Bytes b = MakeFrame(1200000001, 0x0123, 2, {2, 3});
    Bytes c = MakeFrame(1200000002, 0x0123, 3, {4, 5, 6});
    std::array<uint8_t, EventBufSize> buf{};
    uint32_t count = 0;
    Bytes download = Concat({a, b, Bytes(c.begin(), c.begin() + 10)});
    AppendEventBytes(count, buf, download);
    worker->ParseEventBuffer(count, buf, Host(3, "North hall"));
    ASSERT_EQ(count, 10u);
    EXPECT_TRUE(std::equal(c.begin(), c.begin() + 10, buf.begin()));

    // The rest of the third frame comes with the next download.
    AppendEventBytes(count, buf, Bytes(c.begin() + 10, c.end()));
    worker->ParseEventBuffer(count, buf, Host(3, "North hall"));
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(worker->WriteQueuedEvents());

    std::string path = Paths.EventsDir + "0003 - North hall/103.03.dat";
    Bytes file = ReadFile(path);
    ASSERT_EQ(file.size(), a.size() + b.size() + c.size());
    // Stored frames carry the host's address and a fresh CRC.
    size_t at = 0;
    for (const Bytes* f : {&a, &b, &c}) {
        Bytes stored(file.begin() + static_cast<long>(at),
                     file.begin() + static_cast<long>(at + f->size()));
        EXPECT_TRUE(EventFrameValid(stored));
        EXPECT_EQ(Bytes(stored.begin() + 5, stored.begin() + 9), (Bytes{10, 0, 0, 1}));
        EXPECT_TRUE(std::equal(f->begin() + 9, f->end() - 2, stored.begin() + 9));
        at += f->size();
    }
}

TEST_F(DeviceEventFiles, GarbageBadCrcAndShortLengthsAreSkipped) {
    auto worker = NewWorker();
    Bytes good = MakeFrame(1200000000, 0x0101, 1, {9});
    Bytes bad = MakeFrame(1200000000, 0x0101, 2, {9});
    bad[27] ^= 0xFF;
    std::array<uint8_t, EventBufSize> buf{};
    uint32_t count = 0;
    AppendEventBytes(count, buf, Concat({{0, 28, 3}, bad, good}));
    worker->ParseEventBuffer(count, buf, Host(1, "h"));
    // A byte of the broken frame reads as the length of a frame that has not
    // fully arrived: the scan waits for the next download.
    EXPECT_EQ(count, 63u);
    AppendEventBytes(count, buf, Bytes(255, 0));
    worker->ParseEventBuffer(count, buf, Host(1, "h"));
    EXPECT_EQ(count, 255u);
    worker->WriteQueuedEvents();
    Bytes file = ReadFile(Paths.EventsDir + "0001 - h/101.01.dat");
    ASSERT_EQ(file.size(), good.size());
    EXPECT_EQ(EventFrameCode(file.data()), 1);
}

TEST_F(DeviceEventFiles, WithoutFramesOnlyTheLast284BytesWait) {
    auto worker = NewWorker();
    std::array<uint8_t, EventBufSize> buf{};
    uint32_t count = 0;
    Bytes noise(300);
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<uint8_t>(200 + i % 50);
    AppendEventBytes(count, buf, noise);
    worker->ParseEventBuffer(count, buf, Host(1, "h"));
    ASSERT_EQ(count, 284u);
    EXPECT_TRUE(std::equal(noise.end() - 284, noise.end(), buf.begin()));

    // Leading bytes below 29 are dropped as well.
    Bytes low(300, 200);
    for (size_t i = 10; i < 30; ++i)
        low[i] = 3;
    count = 0;
    AppendEventBytes(count, buf, low);
    worker->ParseEventBuffer(count, buf, Host(1, "h"));
    EXPECT_EQ(count, 270u);
}

TEST_F(DeviceEventFiles, BufferNeverOverflows) {
    std::array<uint8_t, EventBufSize> buf{};
    uint32_t count = 0;
    Bytes chunk(243);
    for (int round = 0; round < 30; ++round) {
        std::fill(chunk.begin(), chunk.end(), static_cast<uint8_t>(round));
        AppendEventBytes(count, buf, chunk);
        ASSERT_LE(count, EventBufSize);
    }
    EXPECT_EQ(count, EventBufSize);
    EXPECT_EQ(buf[EventBufSize - 1], 29);
    EXPECT_EQ(buf[EventBufSize - 243], 29);
    EXPECT_EQ(buf[EventBufSize - 244], 28);

    Bytes huge(EventBufSize + 100, 7);
    huge.back() = 8;
    AppendEventBytes(count, buf, huge);
    EXPECT_EQ(count, EventBufSize);
    EXPECT_EQ(buf[EventBufSize - 1], 8);

    // A count past the buffer from a caller is taken as a full buffer.
    auto worker = NewWorker();
    count = EventBufSize + 5000;
    worker->ParseEventBuffer(count, buf, Host(1, "h"));
    EXPECT_LE(count, 284u);
}

TEST_F(DeviceEventFiles, TimesBeforeTheEpochGetTheHostOffset) {
    auto worker = NewWorker();
    TEventHost host = Host(2, "h");
    host.TimeOffset = 1167700000;
    worker->AddEvent(MakeFrame(1000, 0x0101, 1), host);
    worker->AddEvent(MakeFrame(1300000000, 0x0101, 1), host);
    worker->AddEvent(MakeFrame(EventEpoch - 1, 0x0101, 1), host);
    Bytes tooShort = MakeFrame(5, 0x0101, 1);
    tooShort.resize(20);
    worker->AddEvent(tooShort, host);
    worker->WriteQueuedEvents();
    Bytes file = ReadFile(Paths.EventsDir + "0002 - h/101.01.dat");
    ASSERT_EQ(file.size(), 3u * 29);
    EXPECT_EQ(EventFrameTime(file.data()), 1167701000u);
    EXPECT_EQ(EventFrameTime(file.data() + 29), 1300000000u);
    EXPECT_EQ(EventFrameTime(file.data() + 58), EventEpoch - 1 + 1167700000u);
}

// A downloaded frame has its CRC checked once; the stamped Source and the
// corrected Time are folded into it, and the stored frame must still check.
TEST_F(DeviceEventFiles, DownloadedFramesKeepValidCrcsAfterStamping) {
    auto worker = NewWorker();
    TEventHost host = Host(2, "h");
    host.TimeOffset = 1167700000;
    Bytes early = MakeFrame(1000, 0x0101, 1, {9, 8, 7}, 0xDEADBEEF);
    Bytes late = MakeFrame(1300000000, 0x0101, 2, Bytes(226, 0x33));
    std::array<uint8_t, EventBufSize> buf{};
    uint32_t count = 0;
    AppendEventBytes(count, buf, Concat({early, late}));
    worker->ParseEventBuffer(count, buf, host);
    EXPECT_TRUE(worker->WriteQueuedEvents());
    Bytes file = ReadFile(Paths.EventsDir + "0002 - h/101.01.dat");
    ASSERT_EQ(file.size(), early.size() + late.size());
    Bytes first(file.begin(), file.begin() + static_cast<long>(early.size()));
    Bytes second(file.begin() + static_cast<long>(early.size()), file.end());
    EXPECT_TRUE(EventFrameValid(first));
    EXPECT_TRUE(EventFrameValid(second));
    EXPECT_EQ(EventFrameTime(first.data()), 1167701000u);
    EXPECT_EQ(Bytes(first.begin() + 5, first.begin() + 9), (Bytes{10, 0, 0, 1}));
    EXPECT_EQ(EventFrameTime(second.data()), 1300000000u);
}

// Frames are queued into the other buffer set while a pass writes: a file
// write that hangs must not hold up the download, and what came meanwhile
// is appended by the next pass.
TEST_F(DeviceEventFiles, QueueingDoesNotWaitForAFileWrite) {
    auto worker = NewWorker();
    std::mutex gate;
    std::condition_variable changed;
    bool writing = false, release = false;
    worker->SetFileWriter([&](int fd, const void* p, size_t n) {
        std::unique_lock<std::mutex> lock(gate);
        writing = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
        return ::write(fd, p, n);
    });
    TEventHost host = Host(9, "h");
    worker->AddEvent(MakeFrame(1200000000, 0x0101, 1), host);
    std::thread pass([&] { worker->WriteQueuedEvents(); });
    {
        std::unique_lock<std::mutex> lock(gate);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return writing; }));
    }
    // The writer is stuck inside the pass; queueing still goes through.
    std::array<uint8_t, EventBufSize> buf{};
    uint32_t count = 0;
    AppendEventBytes(count, buf, MakeFrame(1200000001, 0x0101, 2));
    worker->ParseEventBuffer(count, buf, host, [](uint32_t) { return 29u; });
    EXPECT_EQ(count, 0u);
    {
        std::lock_guard<std::mutex> lock(gate);
        release = true;
    }
    changed.notify_all();
    pass.join();
    std::string path = Paths.EventsDir + "0009 - h/101.01.dat";
    EXPECT_EQ(ReadFile(path).size(), 29u);
    EXPECT_TRUE(worker->WriteQueuedEvents());
    Bytes file = ReadFile(path);
    ASSERT_EQ(file.size(), 58u);
    EXPECT_EQ(EventFrameCode(file.data() + 29), 2);
}

TEST_F(DeviceEventFiles, FramesOfOnePeriodGoOnceToEachFile) {
    auto worker = NewWorker();
    int writes = 0;
    worker->SetFileWriter([&](int fd, const void* p, size_t n) {
        ++writes;
        return ::write(fd, p, n);
    });
    TEventHost host = Host(4, "Rack");
    for (int i = 0; i < 10; ++i)
        worker->AddEvent(MakeFrame(1200000000 + i, i % 3 ? 0x0101 : 0x0212, 1), host);
    EXPECT_TRUE(worker->WriteQueuedEvents());
    EXPECT_EQ(writes, 2);
    EXPECT_EQ(worker->AppendCount(), 2u);
    EXPECT_EQ(ReadFile(Paths.EventsDir + "0004 - Rack/101.01.dat").size(), 6u * 29);
    EXPECT_EQ(ReadFile(Paths.EventsDir + "0004 - Rack/202.02.dat").size(), 4u * 29);
    // Nothing new: nothing written.
    EXPECT_TRUE(worker->WriteQueuedEvents());
    EXPECT_EQ(writes, 2);
}

TEST_F(DeviceEventFiles, WideRackLocationAndUnsafeHostNames) {
    auto worker = NewWorker();
    // Slot byte 0x1D in shelf 1 of a wide rack: row 2, slot 13 -> wide row 1, slot 25.
    worker->AddEvent(MakeFrame(1200000000, 0x011D, 1), Host(5, "a/b\\c\td", 1));
    worker->AddEvent(MakeFrame(1200000000, 0x0101, 1), Host(6, ".."));
    worker->AddEvent(MakeFrame(1200000000, 0x0101, 1), Host(7, "."));
    EXPECT_TRUE(worker->WriteQueuedEvents());
    EXPECT_TRUE(fs::exists(Paths.EventsDir + "0005 - a_b_c_d/101.25.dat"));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Paths.EventsDir))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"0005 - a_b_c_d"});
    EXPECT_EQ(EventFilePath(6, "..", "101.01"), "");
}

TEST_F(DeviceEventFiles, RenamedHostMovesItsFolder) {
    auto worker = NewWorker();
    worker->AddEvent(MakeFrame(1200000000, 0x0101, 1), Host(7, "North"));
    worker->WriteQueuedEvents();
    fs::create_directories(Paths.EventsDir + "0070 - Other");
    worker->AddEvent(MakeFrame(1200000001, 0x0101, 1), Host(7, "South"));
    worker->WriteQueuedEvents();
    EXPECT_FALSE(fs::exists(Paths.EventsDir + "0007 - North"));
    EXPECT_EQ(ReadFile(Paths.EventsDir + "0007 - South/101.01.dat").size(), 58u);
    EXPECT_TRUE(fs::exists(Paths.EventsDir + "0070 - Other"));
}

TEST_F(DeviceEventFiles, ShortWriteIsUndoneAndRetriedNextPeriod) {
    auto worker = NewWorker();
    TEventHost host = Host(8, "h");
    worker->AddEvent(MakeFrame(1200000000, 0x0101, 1), host);
    worker->WriteQueuedEvents();
    std::string path = Paths.EventsDir + "0008 - h/101.01.dat";
    Bytes before = ReadFile(path);
    ASSERT_EQ(before.size(), 29u);

    int failures = 2;
    worker->SetFileWriter([&](int fd, const void* p, size_t n) -> ssize_t {
        if (failures-- == 2) return ::write(fd, p, n / 2); // disk full half way
        if (failures >= 0) {
            errno = ENOSPC;
            return -1;
        }
        return ::write(fd, p, n);
    });
    worker->AddEvent(MakeFrame(1200000001, 0x0101, 2), host);
    worker->AddEvent(MakeFrame(1200000002, 0x0101, 3), host);
    EXPECT_FALSE(worker->WriteQueuedEvents());
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_FALSE(worker->WriteQueuedEvents());
    EXPECT_EQ(ReadFile(path), before);

    // A frame queued meanwhile follows the retried ones.
    worker->AddEvent(MakeFrame(1200000003, 0x0101, 4), host);
    EXPECT_TRUE(worker->WriteQueuedEvents());
    Bytes after = ReadFile(path);
    ASSERT_EQ(after.size(), 4u * 29);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(EventFrameCode(after.data() + 29 * i), i + 1);
}

// The worker's own loop appends what was queued at the end of each period,
// without being asked and without a stop.
TEST_F(DeviceEventFiles, WorkerAppendsOnItsOwnEachPeriod) {
    auto worker = TThreadBase::New<TDeviceEvent>("EventWorker", 10u);
    Workers.push_back(worker);
    const std::string path = Paths.EventsDir + "0013 - h/101.01.dat";
    auto waitForSize = [&](size_t size) {
        for (int i = 0; i < 500 && ReadFile(path).size() < size; ++i)
            usleep(10000);
        return ReadFile(path).size();
    };
    worker->AddEvent(MakeFrame(1200000000, 0x0101, 1), Host(13, "h"));
    EXPECT_EQ(waitForSize(29), 29u);
    worker->AddEvent(MakeFrame(1200000001, 0x0101, 2), Host(13, "h"));
    EXPECT_EQ(waitForSize(58), 58u);
    EXPECT_FALSE(worker->Terminated());
    EXPECT_EQ(worker->AppendCount(), 2u);
}

TEST_F(DeviceEventFiles, StopWritesWhatIsQueued) {
    auto worker = NewWorker();
    worker->AddEvent(MakeFrame(1200000000, 0x0101, 1), Host(9, "h"));
    worker->Stop();
    EXPECT_EQ(ReadFile(Paths.EventsDir + "0009 - h/101.01.dat").size(), 29u);
}

TEST_F(DeviceEventFiles, LocalEventCarriesTheElementManagerIdentity) {
    eventfiles::ZoneGuard zone(CentralEuropeZone);
    platform::ManualClock clock(0, July2024);
    auto worker = TThreadBase::New<TDeviceEvent>("EventWorker", 0xFFFFFFFFu, clock);
    Workers.push_back(worker);
    TEventHost host = Host(10, "h");
    host.UtcClock = 1;
    worker->AddLocalEvent(host, EventCodeLost, 0x0E, "ElementManager16", 0x1A2F);
    worker->WriteQueuedEvents();
    Bytes file = ReadFile(Paths.EventsDir + "0010 - h/701.14.dat");
    ASSERT_EQ(file.size(), 29u);
    EXPECT_TRUE(EventFrameValid(file));
    EXPECT_EQ(EventFrameTime(file.data()), July2024);
    EXPECT_EQ(EventFramePosition(file.data()), 0x070E);
    EXPECT_EQ(std::string(file.begin() + 11, file.begin() + 23), "ElementManag");
    EXPECT_EQ(platform::GetLE16(&file[23]), 0x1A2F);
    EXPECT_EQ(EventFrameCode(file.data()), EventCodeLost);

    // A host whose clock runs on local time gets the local wall time.
    worker->AddLocalEvent(Host(10, "h"), EventCodeLogin, 0, "EM", 0);
    worker->WriteQueuedEvents();
    file = ReadFile(Paths.EventsDir + "0010 - h/701.00.dat");
    ASSERT_EQ(file.size(), 29u);
    EXPECT_EQ(EventFrameTime(file.data()), July2024 + 7200);
    EXPECT_EQ(std::string(file.begin() + 11, file.begin() + 23),
              std::string("EM\0\0\0\0\0\0\0\0\0\0", 12));
}

// The element manager of a tree host names the local events; a device and its
// sub-devices read the file the worker wrote for their unit.
TEST_F(DeviceEventFiles, TreeNodesAndTheirFiles) {
    auto worker = NewWorker();
    DataTree = std::make_unique<TDataTree>(nullptr, "", "", nullptr);
    std::shared_ptr<THostNode> host = DataTree->AddHost(DataTree->Root().get());
    ASSERT_TRUE(host);
    host->Id = 3;
    host->SetName("North/hall");
    host->IPv4 = 0x0100007F;
    host->UtcClock = 1;
    std::shared_ptr<TDeviceNode> em = DataTree->FindOrAddDevice(host.get(), 7, 0x0E);
    em->SetName("ElementManager16");
    em->FwDate = 0x1A2F;
    std::shared_ptr<TDeviceNode> unit = DataTree->FindOrAddDevice(host.get(), 1, 0x23);
    auto sub = TNodeBase::New<TSubDeviceNode>(host->Tree());
    ASSERT_TRUE(unit->AddChild(sub));
    sub->SetSysNo(2);

    worker->AddLocalEvent(*host, EventCodeLogin);
    std::array<uint8_t, EventBufSize> buf{};
    uint32_t count = 0;
    AppendEventBytes(count, buf, MakeFrame(1200000000, 0x0123, 42, {1, 2}));
    worker->ParseEventBuffer(count, buf, *host);
    EXPECT_TRUE(worker->WriteQueuedEvents());

    EXPECT_TRUE(fs::exists(Paths.EventsDir + "0003 - North_hall/701.14.dat"));
    TEventRef* local = worker->GetDeviceEvents(*em, 0);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->Next, nullptr);
    EXPECT_EQ(EventFrameCode(local->Frame), EventCodeLogin);
    EXPECT_EQ(EventFramePosition(local->Frame), 0x070E);
    EXPECT_EQ(std::string(local->Frame + 11, local->Frame + 23), "ElementManag");
    EXPECT_EQ(platform::GetLE16(local->Frame + 23), 0x1A2F);
    EXPECT_EQ(Bytes(local->Frame + 5, local->Frame + 9), (Bytes{127, 0, 0, 1}));

    TEventRef* own = worker->GetDeviceEvents(*unit, 0);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(EventFrameCode(own->Frame), 42);
    TEventRef* bySub = worker->GetDeviceEvents(*sub, 0);
    ASSERT_NE(bySub, nullptr);
    EXPECT_EQ(EventFrameCode(bySub->Frame), 42);
    EXPECT_EQ(worker->GetDeviceEvents(*host, 0), nullptr);

    // A host outside the tree has no element manager to name its events.
    auto loose = TNodeBase::New<THostNode>(host->Tree());
    loose->Id = 4;
    loose->SetName("Loose");
    worker->AddLocalEvent(*loose, EventCodeLost);
    worker->WriteQueuedEvents();
    Bytes file = ReadFile(Paths.EventsDir + "0004 - Loose/701.00.dat");
    ASSERT_EQ(file.size(), 29u);
    EXPECT_EQ(EventFrameCode(file.data()), EventCodeLost);
    DataTree.reset();
}

// The login event the monitor writes itself names the element manager as
// the frames of the ring do: its Latin-1 bytes, one per character, twelve
// characters at most; a character outside Latin-1 is '?'.
TEST_F(DeviceEventFiles, LoginEventIdentityIsTheNamesLatin1Bytes) {
    auto worker = NewWorker();
    auto tree = std::make_unique<TDataTree>(nullptr, "", "", nullptr);
    std::shared_ptr<THostNode> host = tree->AddHost(tree->Root().get());
    host->Id = 6;
    host->SetName("West");
    std::shared_ptr<TDeviceNode> em = tree->FindOrAddDevice(host.get(), 7, 0x0E);
    struct Case {
        std::string Name; // as the program keeps it
        std::string Identity;
    } cases[] = {
        // From the wire: Latin-1 read into UTF-8 and back, the twelfth
        // character whole.
        {platform::Latin1ToUtf8("Zentralrack\xFC-2"), "Zentralrack\xFC"},
        {platform::Latin1ToUtf8("\xC4\xD6\xDC\xE4\xF6\xFC\xDF\xC4\xD6\xDC\xE4\xF6\xFC"),
         "\xC4\xD6\xDC\xE4\xF6\xFC\xDF\xC4\xD6\xDC\xE4\xF6"},
        {"\xE2\x82\xACuro-\xCE\xA9mega-Station", "?uro-?mega-S"},
        {"EM", std::string("EM\0\0\0\0\0\0\0\0\0\0", 12)},
    };
    size_t frames = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Identity);
        em->SetName(c.Name);
        worker->AddLocalEvent(*host, EventCodeLogin);
        worker->WriteQueuedEvents();
        const Bytes file = ReadFile(Paths.EventsDir + "0006 - West/701.14.dat");
        ASSERT_EQ(file.size(), 29u * ++frames);
        const uint8_t* frame = file.data() + file.size() - 29;
        EXPECT_TRUE(EventFrameValid(std::span<const uint8_t>(frame, 29)));
        EXPECT_EQ(EventFrameCode(frame), EventCodeLogin);
        EXPECT_EQ(std::string(frame + 11, frame + 23), c.Identity);
    }
}

// The event worker finds a host's element manager through the host's own
// tree, never through the global one that the GUI thread frees at shutdown.
TEST_F(DeviceEventFiles, LocalEventsFindTheElementManagerWithoutTheGlobalTree) {
    auto worker = NewWorker();
    ASSERT_FALSE(DataTree);
    auto tree = std::make_unique<TDataTree>(nullptr, "", "", nullptr);
    std::shared_ptr<THostNode> host = tree->AddHost(tree->Root().get());
    host->Id = 5;
    host->SetName("South");
    tree->FindOrAddDevice(host.get(), 7, 0x0E)->SetName("ElementManager16");
    worker->AddLocalEvent(*host, EventCodeLogin);
    worker->WriteQueuedEvents();
    Bytes file = ReadFile(Paths.EventsDir + "0005 - South/701.14.dat");
    ASSERT_EQ(file.size(), 29u);
    EXPECT_EQ(std::string(file.begin() + 11, file.begin() + 23), "ElementManag");

    // Still held by the worker after the tree is gone: no element manager.
    tree.reset();
    worker->AddLocalEvent(*host, EventCodeLost);
    worker->WriteQueuedEvents();
    file = ReadFile(Paths.EventsDir + "0005 - South/701.00.dat");
    ASSERT_EQ(file.size(), 29u);
    EXPECT_EQ(EventFrameCode(file.data()), EventCodeLost);
}

// ---------------------------------------------------------------------------
// Listing

TEST_F(DeviceEventFiles, ListingIsNewestFirstAndStableForEqualTimes) {
    auto worker = NewWorker();
    std::string path = Paths.EventsDir + "list.dat";
    Bytes f10 = MakeFrame(10, 0x0101, 1), f30a = MakeFrame(30, 0x0101, 2),
          f20 = MakeFrame(20, 0x0101, 3), f30b = MakeFrame(30, 0x0101, 4);
    WriteFile(path, Concat({f10, f30a, f20, f30b}));
    TEventRef* refs = worker->GetDeviceEvents(path, 0);
    EXPECT_EQ(Times(refs), (std::vector<uint32_t>{30, 30, 20, 10}));
    EXPECT_EQ(EventFrameCode(refs->Frame), 4);
    EXPECT_EQ(EventFrameCode(refs->Next->Frame), 2);
    EXPECT_EQ(Times(worker->GetDeviceEvents(path, 20)), (std::vector<uint32_t>{30, 30, 20}));
    EXPECT_EQ(worker->GetDeviceEvents(path, 31), nullptr);
    EXPECT_EQ(worker->GetDeviceEvents(Paths.EventsDir + "missing.dat", 0), nullptr);
    EXPECT_EQ(worker->LoadedFileSize(), 0u);
}

TEST_F(DeviceEventFiles, WalkStopsAtCutFrameOrBadLength) {
    auto worker = NewWorker();
    std::string path = Paths.EventsDir + "cut.dat";
    Bytes a = MakeFrame(1, 0x0101, 1), b = MakeFrame(2, 0x0101, 2, {1, 2, 3});
    WriteFile(path, Concat({a, b, Bytes(b.begin(), b.end() - 1)}));
    EXPECT_TRUE(worker->LoadEventFile(path));
    EXPECT_EQ(Times(worker->BuildSortedList(0)), (std::vector<uint32_t>{2, 1}));

    WriteFile(path, Concat({a, {0, 0, 0}, b}));
    EXPECT_TRUE(worker->LoadEventFile(path));
    EXPECT_EQ(Times(worker->BuildSortedList(0)), (std::vector<uint32_t>{1}));

    WriteFile(path, Concat({a, {28}, b}));
    EXPECT_EQ(Times(worker->GetDeviceEvents(path, 0)), (std::vector<uint32_t>{1}));

    WriteFile(path, {});
    EXPECT_TRUE(worker->LoadEventFile(path));
    EXPECT_EQ(worker->BuildSortedList(0), nullptr);
}

// A busy unit's file outgrows the 10 MB of the old file-image heap: it
// still lists, whole while it fits the listing limit.
TEST_F(DeviceEventFiles, FileAboveTenMegabytesLists) {
    auto worker = NewWorker();
    std::string path = Paths.EventsDir + "big.dat";
    Bytes frame = MakeFrame(0, 0x0101, 1, Bytes(31, 0x1D));
    const size_t count = (11u << 20) / frame.size() + 1;
    Bytes image;
    image.reserve(count * frame.size());
    for (size_t i = 0; i < count; ++i) {
        platform::PutLE32(frame.data() + EventFrameField::Time, static_cast<uint32_t>(i));
        SealEventFrame(frame.data());
        image.insert(image.end(), frame.begin(), frame.end());
    }
    WriteFile(path, image);
    ASSERT_TRUE(worker->LoadEventFile(path));
    EXPECT_EQ(worker->LoadedFileSize(), image.size());
    std::vector<uint32_t> times = Times(worker->BuildSortedList(0));
    ASSERT_EQ(times.size(), count);
    EXPECT_EQ(times.front(), count - 1);
}

// Beyond the limit only the newest bytes are read; the cut falls inside a
// frame, whose rest (with length-like bytes in its data) is not listed.
TEST_F(DeviceEventFiles, LargerFileListsItsNewestFramesOnly) {
    auto worker = NewWorker();
    std::string path = Paths.EventsDir + "tail.dat";
    std::vector<Bytes> frames;
    for (uint32_t t = 1; t <= 40; ++t)
        frames.push_back(MakeFrame(t, 0x0101, 1, Bytes(t % 7 + 3, 40)));
    Bytes image;
    for (const Bytes& f : frames)
        image.insert(image.end(), f.begin(), f.end());
    WriteFile(path, image);
    size_t tail = 0;
    for (size_t i = 30; i < 40; ++i)
        tail += frames[i].size();
    worker->SetListingLimit(tail + 17); // frame 30 is cut 17 bytes before its end
    ASSERT_TRUE(worker->LoadEventFile(path));
    EXPECT_EQ(worker->LoadedFileSize(), tail + 17);
    std::vector<uint32_t> expected;
    for (uint32_t t = 40; t >= 31; --t)
        expected.push_back(t);
    EXPECT_EQ(Times(worker->BuildSortedList(0)), expected);
}

// A listing's link lists keep their memory for a reload of the same file,
// also one that grew or shrank a little; a listing of another file, or of
// a much smaller one, gives it back first.
TEST_F(DeviceEventFiles, ListingKeepsItsListsForAReloadOnly) {
    auto worker = NewWorker();
    const std::string unit = Root + "/unit.dat", other = Root + "/other.dat";
    auto write = [](const std::string& path, uint32_t frames) {
        Bytes all;
        for (uint32_t i = 0; i < frames; ++i) {
            const Bytes f = MakeFrame(1200000000 + i, 0x0103, 1);
            all.insert(all.end(), f.begin(), f.end());
        }
        WriteFile(path, all);
    };
    write(unit, 20000);
    ASSERT_EQ(Times(worker->GetDeviceEvents(unit, 0)).size(), 20000u);
    worker->FreeLoadedFile();
    EXPECT_EQ(worker->LoadedFileSize(), 0u);
    const size_t kept = worker->ListingBytes();
    EXPECT_GE(kept, 2 * 20000 * sizeof(TEventRef)) << "the lists went with the file image";

    struct TStep {
        const char* What;
        std::string Path;
        uint32_t Frames;
        bool Kept;
    };
    for (const TStep& step : {TStep{"a reload", unit, 20000, true},
                              TStep{"a reload after more events", unit, 20500, true},
                              TStep{"a reload after a few went", unit, 15000, true},
                              TStep{"another file, half as large", other, 10000, false},
                              TStep{"the first file again", unit, 20000, true},
                              TStep{"a much smaller file", unit, 100, false}}) {
        SCOPED_TRACE(step.What);
        write(step.Path, step.Frames);
        const std::vector<uint32_t> times = Times(worker->GetDeviceEvents(step.Path, 0));
        ASSERT_EQ(times.size(), step.Frames);
        EXPECT_EQ(times.front(), 1200000000 + step.Frames - 1);
        worker->FreeLoadedFile();
        if (step.Kept)
            EXPECT_EQ(worker->ListingBytes(), kept);
        else
            EXPECT_LE(worker->ListingBytes(), kept * 3 / 4);
    }
    EXPECT_LT(worker->ListingBytes(), kept / 8) << "a much smaller file kept the lists";
    worker->ReleaseListingMemory();
    EXPECT_EQ(worker->ListingBytes(), 0u);
}

// The worker gives a listing's memory back when asked, on its own thread,
// and trims the heap only after giving back memory of real size. A listing
// after the request takes the memory up again: nothing goes then.
TEST_F(DeviceEventFiles, ListingIsGivenBackOnTheWorkerAndTrimmedOnlyWhenLarge) {
    struct TCase {
        const char* What;
        uint32_t Frames;      // listed before the request; 0: none
        bool ListAfterAsking; // a listing follows the request
        size_t Trims;
        bool Released;
    };
    const std::string path = Root + "/unit.dat";
    for (const TCase& c : {TCase{"nothing listed", 0, false, 0, true},
                           TCase{"a small listing", 1000, false, 0, true},
                           TCase{"a large listing", 40000, false, 1, true},
                           TCase{"a listing after the request", 40000, true, 0, false}}) {
        SCOPED_TRACE(c.What);
        auto worker = NewWorker();
        eventfiles::TTrimRecorder trims;
        trims.Attach(*worker);
        Bytes all;
        for (uint32_t i = 0; i < std::max(c.Frames, 1u); ++i) {
            const Bytes f = MakeFrame(1200000000 + i, 0x0103, 1);
            all.insert(all.end(), f.begin(), f.end());
        }
        WriteFile(path, all);
        auto list = [&] {
            ASSERT_EQ(Times(worker->GetDeviceEvents(path, 0)).size(), all.size() / 29);
            worker->FreeLoadedFile();
        };
        if (c.Frames) list();
        {
            // Held: the worker serves the request once the test let go of it.
            std::lock_guard<std::mutex> lister(worker->ListingLock);
            worker->ReleaseListingSoon();
            if (c.ListAfterAsking) list();
        }
        worker->Stop();
        EXPECT_EQ(worker->ListingBytes() == 0, c.Released);
        EXPECT_EQ(trims.Threads(), std::vector<std::string>(c.Trims, "EventWorker"));
    }
}

TEST_F(DeviceEventFiles, ListingAfterWrites) {
    auto worker = NewWorker();
    TEventHost host = Host(11, "h");
    for (uint32_t t : {1200000005u, 1200000001u, 1200000003u})
        worker->AddEvent(MakeFrame(t, 0x0101, 1), host);
    worker->WriteQueuedEvents();
    TEventRef* refs = worker->GetDeviceEvents(EventFilePath(11, "h", "101.01"), 1200000002);
    EXPECT_EQ(Times(refs), (std::vector<uint32_t>{1200000005, 1200000003}));
}

// ---------------------------------------------------------------------------
// Purge

TEST_F(DeviceEventFiles, DeleteOldEventFilesKeepsNewFramesOnly) {
    fs::create_directories(Paths.EventsDir + "0001 - a");
    fs::create_directories(Paths.EventsDir + "0002 - b");
    Bytes f100 = MakeFrame(100, 0x0101, 1), f200 = MakeFrame(200, 0x0101, 2, {5}),
          f300 = MakeFrame(300, 0x0101, 3);
    Bytes broken = MakeFrame(250, 0x0101, 9);
    broken[27] ^= 1;
    std::string mixed = Paths.EventsDir + "0001 - a/101.01.dat";
    std::string old = Paths.EventsDir + "0001 - a/101.02.dat";
    std::string fresh = Paths.EventsDir + "0002 - b/101.01.dat";
    std::string other = Paths.EventsDir + "0002 - b/notes.txt";
    WriteFile(mixed, Concat({f100, {1, 2}, f200, broken, f300}));
    WriteFile(old, Concat({f100, f100}));
    WriteFile(fresh, Concat({f200, f300}));
    WriteFile(other, f100);

    TDeviceEvent::DeleteOldEventFiles(200);
    EXPECT_EQ(ReadFile(mixed), Concat({f200, f300}));
    EXPECT_FALSE(fs::exists(old));
    EXPECT_EQ(ReadFile(fresh), Concat({f200, f300}));
    EXPECT_EQ(ReadFile(other), f100);
    EXPECT_FALSE(fs::exists(mixed + ".tmp"));

    TDeviceEvent::DeleteOldEventFiles(0);
    EXPECT_TRUE(fs::exists(fresh));
    TDeviceEvent::DeleteOldEventFiles(1000);
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_FALSE(fs::exists(mixed));
}

// The purge of the database start-up reaches the event files through the
// seam the event module installs.
TEST_F(DeviceEventFiles, PurgeAtStartDropsOldFramesFromTheFiles) {
    const TConfig savedConfig = Config;
    const std::string savedRoot = DataRoot;
    DataRoot = Root + "/";
    Config.EventKeepDays = 1;
    Config.EventClearForce = 1;
    const int64_t now = 1200000000;
    platform::ManualClock clock(0, now);
    SetPurgeClock(clock);
    DeviceEventInstallPurge();

    fs::create_directories(Paths.EventsDir + "0001 - a");
    const std::string path = Paths.EventsDir + "0001 - a/101.01.dat";
    Bytes old = MakeFrame(now - 86400 - 1, 0x0101, 1), kept = MakeFrame(now - 86400, 0x0101, 2);
    WriteFile(path, Concat({old, kept}));
    testing::internal::CaptureStdout();
    PurgeOldEvents();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ReadFile(path), kept);
    EXPECT_EQ(EventDelTime, now - 86400);

    SetDeleteOldEventFiles({});
    SetPurgeClock(platform::SystemClock());
    Config = savedConfig;
    DataRoot = savedRoot;
}

// What the purge keeps of a file read whole: the frames found the way a
// download is scanned (a bad length or CRC moves on by one byte) whose time
// is not before the cut-off, back to back.
Bytes KeptByPurge(const Bytes& image, int64_t cutOff) {
    Bytes kept;
    size_t p = 0;
    while (p + EventFrameMinLen <= image.size()) {
        const size_t length = image[p];
        if (length < EventFrameMinLen || p + length > image.size() ||
            ReferenceCrc(&image[p], length - 2) !=
                (image[p + length - 2] | image[p + length - 1] << 8)) {
            ++p;
            continue;
        }
        if (static_cast<int64_t>(EventFrameTime(&image[p])) >= cutOff)
            kept.insert(kept.end(), image.begin() + static_cast<ptrdiff_t>(p),
                        image.begin() + static_cast<ptrdiff_t>(p + length));
        p += length;
    }
    return kept;
}

// The purge streams each file through a bounded buffer: the memory it takes
// does not grow with the file, and the file comes out as if it had been read
// whole, whatever the buffer's size and wherever the old frames lie (from the
// start, or only late in the file, after more than a buffer that stays):
// frames cut by the buffer's end, a frame cut by the file's end, a length
// byte below 29, and broken frames and stray bytes between good ones.
TEST_F(DeviceEventFiles, PurgeStreamsALargeFileThroughABoundedBuffer) {
    enum class TOld { First, Late, All };
    enum class TEnd { Frames, CutFrame, BadLength };
    struct TCase {
        size_t Chunk; // 0: the purge's own
        TOld Old;
        TEnd End;
    };
    const int64_t cutOff = 1200000000;
    const std::string folder = Paths.EventsDir + "0001 - North";
    const std::string path = folder + "/103.03.dat";
    fs::create_directories(folder);
    std::mt19937 random(9);
    for (const TCase& c :
         {TCase{0, TOld::First, TEnd::Frames}, TCase{0, TOld::Late, TEnd::CutFrame},
          TCase{300, TOld::First, TEnd::BadLength}, TCase{511, TOld::Late, TEnd::BadLength},
          TCase{4096, TOld::Late, TEnd::Frames}, TCase{1000, TOld::All, TEnd::CutFrame}}) {
        const size_t frames = c.Chunk ? 20000 : 60000;
        Bytes file;
        file.reserve(frames * 70);
        auto add = [&](bool mayDrop, bool old) {
            Bytes data(random() % 60);
            for (uint8_t& b : data)
                b = static_cast<uint8_t>(random());
            // An offset of 0 puts a frame right at the cut-off, which stays.
            const uint32_t offset = static_cast<uint32_t>(random() % 1000);
            Bytes f = MakeFrame(static_cast<uint32_t>(old ? cutOff - 1 - offset : cutOff + offset),
                                0x0123, 30, data);
            if (mayDrop && random() % 400 == 0) f[EventFrameField::Code] ^= 0x40;
            if (mayDrop && random() % 400 == 0) file.push_back(static_cast<uint8_t>(random() % 29));
            file.insert(file.end(), f.begin(), f.end());
        };
        for (size_t i = 0; i < frames; ++i) {
            const bool late = i > frames * 3 / 4;
            const bool mayDrop = c.Old != TOld::Late || late;
            const bool old = c.Old == TOld::All || (c.Old == TOld::First && i < frames / 3) ||
                             (c.Old == TOld::Late && late && random() % 3 == 0);
            add(mayDrop, old);
        }
        if (c.End == TEnd::CutFrame) {
            const Bytes f = MakeFrame(static_cast<uint32_t>(cutOff + 5), 0x0123, 30, {1, 2, 3});
            file.insert(file.end(), f.begin(), f.end() - 5);
        } else if (c.End == TEnd::BadLength) {
            file.push_back(3);
            for (size_t i = 0; i < 200; ++i)
                add(false, false);
        }
        const Bytes expected = KeptByPurge(file, cutOff);
        WriteFile(path, file);

        allocation_watch::Watch([&] {
            if (c.Chunk)
                TDeviceEvent::DeleteOldEventFiles(cutOff, c.Chunk);
            else
                TDeviceEvent::DeleteOldEventFiles(cutOff);
        });

        if (expected.empty()) {
            EXPECT_FALSE(fs::exists(path)) << "chunk " << c.Chunk << ": nothing stays";
        } else {
            EXPECT_TRUE(ReadFile(path) == expected)
                << "chunk " << c.Chunk << ": " << ReadFile(path).size() << " bytes, "
                << expected.size() << " expected";
        }
        const size_t bound = c.Chunk ? 4096 : (2u << 20);
        EXPECT_LE(allocation_watch::Largest, bound) << "a purge of " << file.size() << " bytes";
        EXPECT_FALSE(fs::exists(path + ".tmp"));
    }
}

// A rewrite killed midway leaves its temporary file; the next purge removes
// every such file of the host folders, and nothing else.
// A rewrite killed midway leaves its temporary file; the next start removes
// it, whether or not the purge is due, and nothing else.
TEST_F(DeviceEventFiles, StartRemovesWhatKilledRewritesLeft) {
    struct TEntry {
        std::string Name; // under the events folder
        bool Folder;
        bool Leftover;
    };
    const std::vector<TEntry> entries = {
        {"0001 - North/103.03.dat.tmp", false, true},
        {"0001 - North/104.01.dat.tmp", false, true}, // its file is gone
        {"0002 - South/101.01.dat.tmp", false, true},
        {"0001 - North/notes.tmp", false, false},
        {"0001 - North/103.03.tmp", false, false},
        {"0001 - North/.dat.tmp", false, false},
        {"0001 - North/103.03.dat.tmp.1", false, false},
        {"0001 - North/103.03.dat.TMP", false, false},
        {"0001 - North/old.dat.tmp", true, false},
        {"101.01.dat.tmp", false, false}, // not in a host folder
    };
    std::ofstream(Paths.DataDir + "events.txt") << "1=one\n";
    for (const bool purgeDue : {false, true}) {
        SCOPED_TRACE(purgeDue ? "purge due" : "purge not due");
        fs::create_directories(Paths.EventsDir + "0001 - North");
        fs::create_directories(Paths.EventsDir + "0002 - South");
        for (const TEntry& e : entries) {
            if (e.Folder)
                fs::create_directories(Paths.EventsDir + e.Name);
            else
                WriteFile(Paths.EventsDir + e.Name, Bytes(1000, 0x55));
        }
        const Bytes old = MakeFrame(100, 0x0123, 1);
        const Bytes kept = MakeFrame(300, 0x0123, 2);
        WriteFile(Paths.EventsDir + "0001 - North/103.03.dat", Concat({old, kept}));

        // The start's order: the purge when due, then the event module.
        if (purgeDue) TDeviceEvent::DeleteOldEventFiles(200);
        ASSERT_TRUE(DeviceEventInitialize());
        DeviceEventFinalize();
        for (const TEntry& e : entries)
            EXPECT_EQ(fs::exists(Paths.EventsDir + e.Name), !e.Leftover) << e.Name;
        EXPECT_EQ(ReadFile(Paths.EventsDir + "0001 - North/103.03.dat"),
                  purgeDue ? kept : Concat({old, kept}));
        fs::remove_all(Paths.EventsDir);
    }
}

// ---------------------------------------------------------------------------
// Repair of a file cut short

// The event-file lines of the debug output while it lives.
class EventFileLines {
public:
    EventFileLines() {
        platform::SetDebugCapture([this](const std::string& line) {
            std::lock_guard<std::mutex> guard(M);
            if (line.find("Event file") != std::string::npos) Lines.push_back(line);
        });
    }
    ~EventFileLines() { platform::SetDebugCapture({}); }
    EventFileLines(const EventFileLines&) = delete;
    EventFileLines& operator=(const EventFileLines&) = delete;
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> guard(M);
        std::vector<std::string> lines;
        lines.swap(Lines);
        return lines;
    }

private:
    std::mutex M;
    std::vector<std::string> Lines;
};

// The times of frames that follow each other, in file order.
std::vector<uint32_t> FrameTimes(const Bytes& frames) {
    std::vector<uint32_t> times;
    for (size_t at = 0; at < frames.size(); at += frames[at])
        times.push_back(EventFrameTime(&frames[at]));
    return times;
}

// Times newest first, as a listing gives them.
std::vector<uint32_t> NewestFirst(std::vector<uint32_t> times) {
    std::stable_sort(times.begin(), times.end(), std::greater<>());
    return times;
}

// Frames of unit 101.01 with growing times and data of 0 to 40 bytes.
Bytes UnitFrames(size_t count, uint32_t time) {
    Bytes file;
    for (size_t i = 0; i < count; ++i) {
        const Bytes f = MakeFrame(time + static_cast<uint32_t>(i), 0x0101, 30,
                                  Bytes(i % 41, static_cast<uint8_t>(i)));
        file.insert(file.end(), f.begin(), f.end());
    }
    return file;
}

// The bytes without their last cut ones.
Bytes Cut(const Bytes& bytes, size_t cut) {
    return Bytes(bytes.begin(), bytes.end() - static_cast<ptrdiff_t>(cut));
}

// Frames that follow each other, without the last one.
Bytes WithoutLastFrame(const Bytes& frames) {
    size_t last = 0;
    for (size_t at = 0; at < frames.size(); at += frames[at])
        last = at;
    return Bytes(frames.begin(), frames.begin() + static_cast<ptrdiff_t>(last));
}

// Before the first append of a run to a file, a file whose frames do not
// walk to its very end is repaired: every whole frame with a valid CRC stays
// in order, the rest goes, the repair names the file and the bytes dropped,
// and every frame appended behind is listed. A file that walks to its end
// meets the append as it was: same inode, same time of change, nothing
// made, renamed or deleted in its folder, and nothing said. Files larger
// than the buffer are walked across its ends.
TEST_F(DeviceEventFiles, FileCutShortIsRepairedBeforeTheFirstAppend) {
    const Bytes a = MakeFrame(1100000000, 0x0101, 30), b = MakeFrame(1100000001, 0x0101, 30, {1}),
                c = MakeFrame(1100000002, 0x0101, 30, Bytes(20, 9));
    // A length byte that leads past the next frame's start, then bytes no
    // frame starts in.
    const Bytes garbage = {200, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 40, 1, 2, 3, 4, 5, 6, 7,
                           8,   9, 0, 1, 2, 3, 4, 5, 6, 7, 8,  9,  0,  1, 2, 3, 4, 5, 6, 7};
    const Bytes many = UnitFrames(2000, 1100000000);
    const Bytes later = UnitFrames(5, 1150000000);
    struct TCase {
        const char* Name;
        size_t Chunk; // 0: the worker's own
        Bytes File;   // as found before the run
        Bytes Kept;   // what stays of it; the file itself when it walks to its end
    };
    const std::vector<TCase> cases = {
        {"last frame cut by 10 bytes", 0, Concat({a, b, Cut(c, 10)}), Concat({a, b})},
        {"only the last frame's length byte", 0, Concat({a, b, Cut(c, c.size() - 1)}),
         Concat({a, b})},
        {"a length byte below 29 inside", 0, Concat({a, {3}, b, c}), Concat({a, b, c})},
        {"garbage inside", 0, Concat({a, garbage, b, c}), Concat({a, b, c})},
        {"a frame cut inside and one at the end", 0, Concat({a, Cut(b, 1), c, Cut(c, 10)}),
         Concat({a, c})},
        {"nothing whole", 0, Cut(c, 20), {}},
        {"many buffers, cut by 10 bytes", 512, Cut(many, 10), WithoutLastFrame(many)},
        {"many buffers, a zero length byte late", 512, Concat({many, {0}, later}),
         Concat({many, later})},
        {"many buffers, whole", 512, many, many},
        {"whole", 0, Concat({a, b, c}), Concat({a, b, c})},
        {"empty", 0, {}, {}},
    };
    const std::string folder = Paths.EventsDir + "0020 - h";
    const std::string path = folder + "/101.01.dat";
    const std::vector<uint32_t> added = {1200000000, 1200000001, 1200000002};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        WriteFile(path, c.File);
        const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(
            ::inotify_add_watch(watch, folder.c_str(),
                                IN_CREATE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE),
            0);
        EventFileLines lines;

        auto worker = NewWorker();
        if (c.Chunk) worker->SetRewriteChunk(c.Chunk);
        // What the append meets: the file as the check left it.
        std::optional<struct stat> met;
        Bytes metBytes;
        worker->SetFileWriter([&](int fd, const void* p, size_t n) {
            if (!met) {
                met.emplace();
                ::fstat(fd, &*met);
                metBytes = ReadFile(path);
            }
            return ::write(fd, p, n);
        });
        for (uint32_t t : added)
            worker->AddEvent(MakeFrame(t, 0x0101, 1), Host(20, "h"));
        EXPECT_TRUE(worker->WriteQueuedEvents());

        ASSERT_TRUE(met.has_value());
        EXPECT_TRUE(metBytes == c.Kept)
            << metBytes.size() << " bytes met, " << c.Kept.size() << " kept";
        std::vector<uint32_t> expected = FrameTimes(c.Kept);
        expected.insert(expected.end(), added.begin(), added.end());
        EXPECT_EQ(Times(worker->GetDeviceEvents(path, 0)), NewestFirst(expected));
        EXPECT_FALSE(fs::exists(path + ".tmp"));

        alignas(inotify_event) char events[4096];
        const ssize_t n = ::read(watch, events, sizeof events);
        ::close(watch);
        if (c.Kept == c.File) {
            EXPECT_EQ(lines.Take(), std::vector<std::string>{});
            EXPECT_EQ(n, -1) << "the folder saw a change";
            EXPECT_EQ(met->st_ino, before.st_ino);
            EXPECT_EQ(met->st_mtim.tv_sec, before.st_mtim.tv_sec);
            EXPECT_EQ(met->st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        } else {
            const std::vector<std::string> said = lines.Take();
            EXPECT_EQ(said.size(), 1u);
            const std::string dropped =
                " " + std::to_string(c.File.size() - c.Kept.size()) + " bytes dropped";
            for (const std::string& line : said) {
                EXPECT_NE(line.find(path), std::string::npos) << line;
                EXPECT_NE(line.find(dropped), std::string::npos) << line;
            }
        }
    }
}

// The check runs once per file and run: a file cut again behind an append
// of the same run is appended to as it is, and repaired before the first
// append of the next run.
TEST_F(DeviceEventFiles, FileIsCheckedOncePerRun) {
    const std::string path = Paths.EventsDir + "0021 - h/101.01.dat";
    fs::create_directories(Paths.EventsDir + "0021 - h");
    const Bytes old = UnitFrames(10, 1100000000);
    WriteFile(path, Cut(old, 10));
    EventFileLines lines;
    const TEventHost host = Host(21, "h");

    auto first = NewWorker();
    first->AddEvent(MakeFrame(1200000000, 0x0101, 1), host);
    EXPECT_TRUE(first->WriteQueuedEvents());
    EXPECT_EQ(lines.Take().size(), 1u);
    ::truncate(path.c_str(), static_cast<off_t>(fs::file_size(path) - 10));
    const Bytes cutAgain = ReadFile(path);
    first->AddEvent(MakeFrame(1200000001, 0x0101, 1), host);
    EXPECT_TRUE(first->WriteQueuedEvents());
    EXPECT_EQ(lines.Take(), std::vector<std::string>{});
    const Bytes appended = ReadFile(path);
    ASSERT_EQ(appended.size(), cutAgain.size() + 29);
    EXPECT_TRUE(std::equal(cutAgain.begin(), cutAgain.end(), appended.begin()));
    StopWorkers();

    auto second = NewWorker();
    second->AddEvent(MakeFrame(1200000002, 0x0101, 1), host);
    EXPECT_TRUE(second->WriteQueuedEvents());
    // The frame cut again (19 of its 29 bytes) goes; the one behind it stays.
    const std::vector<std::string> said = lines.Take();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find(" 19 bytes dropped"), std::string::npos) << said[0];
    std::vector<uint32_t> expected = FrameTimes(WithoutLastFrame(old));
    expected.insert(expected.end(), {1200000001, 1200000002});
    EXPECT_EQ(Times(second->GetDeviceEvents(path, 0)), NewestFirst(expected));
}

// A repair that cannot write its temporary file appends nothing behind the
// cut frame and loses nothing: the frames wait for the next period, the
// file stays as it was, and the failure is said once; once the repair can
// write, the waiting frames follow the repaired file's.
TEST_F(DeviceEventFiles, RepairThatCannotWriteKeepsTheFramesWaiting) {
    const std::string path = Paths.EventsDir + "0022 - h/101.01.dat";
    fs::create_directories(path + ".tmp"); // in the way of the temporary file
    const Bytes old = UnitFrames(4, 1100000000);
    const Bytes file = Cut(old, 10);
    WriteFile(path, file);
    EventFileLines lines;
    const TEventHost host = Host(22, "h");
    auto worker = NewWorker();
    worker->AddEvent(MakeFrame(1200000000, 0x0101, 1), host);
    worker->AddEvent(MakeFrame(1200000001, 0x0101, 1), host);
    EXPECT_FALSE(worker->WriteQueuedEvents());
    EXPECT_TRUE(ReadFile(path) == file);
    worker->AddEvent(MakeFrame(1200000002, 0x0101, 1), host);
    EXPECT_FALSE(worker->WriteQueuedEvents());
    EXPECT_TRUE(ReadFile(path) == file);
    std::vector<std::string> said = lines.Take();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("not repaired"), std::string::npos) << said[0];
    EXPECT_NE(said[0].find(path), std::string::npos) << said[0];
    EXPECT_EQ(worker->AppendCount(), 0u);

    fs::remove(path + ".tmp");
    EXPECT_TRUE(worker->WriteQueuedEvents());
    said = lines.Take();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("repaired, "), std::string::npos) << said[0];
    std::vector<uint32_t> expected = FrameTimes(WithoutLastFrame(old));
    expected.insert(expected.end(), {1200000000, 1200000001, 1200000002});
    const Bytes written = ReadFile(path);
    EXPECT_EQ(FrameTimes(written), expected);
    EXPECT_EQ(Times(worker->GetDeviceEvents(path, 0)), NewestFirst(expected));
}

// ---------------------------------------------------------------------------
// Events still in the database

class DeviceEventDb : public DeviceEventFiles {
protected:
    void SetUp() override {
        ASSERT_EQ(sqlite3_open((Root + "/trelm.db").c_str(), &Db), SQLITE_OK);
        Exec("CREATE TABLE host (id INTEGER PRIMARY KEY, name TEXT, widerack INTEGER)");
        Exec("CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, host INTEGER, position "
             "INTEGER, code INTEGER, edate INTEGER, data BLOB, fu INTEGER)");
        Exec("INSERT INTO host VALUES (1, 'North', 0), (2, 'Wide', 1)");
    }
    void TearDown() override {
        DeviceEventFiles::TearDown();
        if (DbHandle == Db) DbHandle = nullptr;
        sqlite3_close(Db);
    }
    void Exec(const std::string& sql) {
        ASSERT_EQ(sqlite3_exec(Db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    }
    void AddRow(int host, int position, int code, int64_t date, const Bytes& data) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(
            Db, "INSERT INTO events(host, position, code, edate, data) VALUES(?,?,?,?,?)", -1, &st,
            nullptr);
        sqlite3_bind_int(st, 1, host);
        sqlite3_bind_int(st, 2, position);
        sqlite3_bind_int(st, 3, code);
        sqlite3_bind_int64(st, 4, date);
        sqlite3_bind_blob(st, 5, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_finalize(st);
    }
    int Rows() {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(Db, "SELECT count(*) FROM events", -1, &st, nullptr);
        sqlite3_step(st);
        int n = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
        return n;
    }
    sqlite3* Db = nullptr;
};

TEST_F(DeviceEventDb, MergeMovesEveryRowThenEmptiesTheTable) {
    AddRow(1, 10312, 5, 1200000000, {1, 2});
    AddRow(1, 10312, 0x8006, 1200000001, {0x01, 7});
    AddRow(2, 10225, 7, 1200000002, {});
    AddRow(3, 10101, 8, 1200000003, {});            // host gone
    AddRow(1, 10312, 9, 1200000004, Bytes(227, 1)); // cannot be a frame
    auto worker = NewWorker();

    std::vector<int> rowsAtWrite;
    worker->SetFileWriter([&](int fd, const void* p, size_t n) {
        rowsAtWrite.push_back(Rows());
        return ::write(fd, p, n);
    });
    EXPECT_TRUE(worker->MergeDbToFiles(Db));
    EXPECT_EQ(rowsAtWrite, (std::vector<int>{5, 5}));
    EXPECT_EQ(Rows(), 0);

    Bytes north = ReadFile(Paths.EventsDir + "0001 - North/103.12.dat");
    ASSERT_EQ(north.size(), 31u + 31u);
    EXPECT_TRUE(EventFrameValid(north));
    EXPECT_EQ(EventFrameTime(north.data()), 1200000000u);
    EXPECT_EQ(EventFramePosition(north.data()), 0x012C);
    EXPECT_EQ(EventFrameCode(north.data()), 5);
    EXPECT_EQ(north[27], 1);
    EXPECT_EQ(EventFrameCode(north.data() + 31), 0x8006);
    Bytes wide = ReadFile(Paths.EventsDir + "0002 - Wide/102.25.dat");
    ASSERT_EQ(wide.size(), 29u);
    EXPECT_EQ(EventFramePosition(wide.data()), 0x013E);
}

TEST_F(DeviceEventDb, FailedMergeKeepsRowsAndLeavesFilesAsTheyWere) {
    AddRow(1, 10101, 1, 1200000000, {});
    AddRow(2, 10101, 2, 1200000001, {});
    fs::create_directories(Paths.EventsDir + "0001 - North");
    std::string existing = Paths.EventsDir + "0001 - North/101.01.dat";
    Bytes earlier = MakeFrame(1100000000, 0x0101, 1);
    WriteFile(existing, earlier);
    auto worker = NewWorker();

    int calls = 0;
    worker->SetFileWriter([&](int fd, const void* p, size_t n) -> ssize_t {
        return ++calls == 2 ? -1 : ::write(fd, p, n);
    });
    EXPECT_FALSE(worker->MergeDbToFiles(Db));
    EXPECT_EQ(Rows(), 2);
    EXPECT_EQ(ReadFile(existing), earlier);
    EXPECT_FALSE(fs::exists(Paths.EventsDir + "0002 - Wide/101.01.dat"));

    worker->SetFileWriter([](int fd, const void* p, size_t n) { return ::write(fd, p, n); });
    EXPECT_TRUE(worker->MergeDbToFiles(Db));
    EXPECT_EQ(Rows(), 0);
    EXPECT_EQ(ReadFile(existing).size(), 58u);
    EXPECT_EQ(ReadFile(Paths.EventsDir + "0002 - Wide/101.01.dat").size(), 29u);

    // An empty table has nothing to move.
    EXPECT_TRUE(worker->MergeDbToFiles(Db));
}

TEST_F(DeviceEventDb, AddFUInfoFillsTheUnitColumn) {
    AddRow(1, 10101, 30, 0, {0x18});
    AddRow(1, 10101, 30, 0, {0x28});
    AddRow(1, 10101, 31, 0, {0x28});
    auto worker = NewWorker();
    worker->Texts = Texts({"30=<%M>"});
    worker->AddFUInfo(Db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(Db, "SELECT fu FROM events ORDER BY id", -1, &st, nullptr);
    std::vector<int> fus;
    while (sqlite3_step(st) == SQLITE_ROW)
        fus.push_back(sqlite3_column_int(st, 0));
    sqlite3_finalize(st);
    EXPECT_EQ(fus, (std::vector<int>{3, 5, 0}));
}

// ---------------------------------------------------------------------------
// Clearing a unit's events

class DeviceEventClear : public DeviceEventDb {
protected:
    void SetUp() override {
        DeviceEventDb::SetUp();
        DbHandle = Db;
    }
    void TearDown() override {
        // A running worker may still be saving through the handle.
        StopWorkers();
        DbHandle = nullptr;
        DeviceEventDb::TearDown();
    }
    // A tree the test builds by hand: this partial schema holds none to load.
    std::unique_ptr<TDataTree> HandBuiltTree() {
        DbHandle = nullptr;
        auto tree = std::make_unique<TDataTree>(nullptr, "", "", nullptr);
        DbHandle = Db;
        return tree;
    }
    // A clear request wakes a running worker, which would serve it behind
    // the test's back: this one's thread has returned, so only the test's
    // own calls write and clear.
    std::shared_ptr<TDeviceEvent> HandDrivenWorker() {
        auto worker = NewWorker();
        worker->Stop();
        return worker;
    }
    int RowsOf(int host, int position) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(Db, "SELECT count(*) FROM events WHERE host=? AND position=?", -1, &st,
                           nullptr);
        sqlite3_bind_int(st, 1, host);
        sqlite3_bind_int(st, 2, position);
        sqlite3_step(st);
        int n = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
        return n;
    }
};

TEST_F(DeviceEventClear, DeletesTheFileAndOnlyThatUnitsRows) {
    auto worker = HandDrivenWorker();
    TEventHost north = Host(1, "North");
    worker->AddEvent(MakeFrame(1200000000, 0x0103, 1), north);
    worker->AddEvent(MakeFrame(1200000001, 0x0104, 1), north);
    worker->WriteQueuedEvents();
    AddRow(1, 10103, 5, 1200000000, {});
    AddRow(1, 10104, 5, 1200000000, {});
    AddRow(2, 10103, 5, 1200000000, {});
    AddRow(1, 10103, 6, 1200000000, {});

    std::vector<bool> results;
    worker->PostClearRequest(
        {1, "North", "101.03", 0x0103, 10103, [&](bool cleared) { results.push_back(cleared); }});
    EXPECT_TRUE(fs::exists(Paths.EventsDir + "0001 - North/101.03.dat"));
    worker->ServeClearRequests();
    EXPECT_EQ(results, (std::vector<bool>{true}));
    EXPECT_FALSE(fs::exists(Paths.EventsDir + "0001 - North/101.03.dat"));
    EXPECT_TRUE(fs::exists(Paths.EventsDir + "0001 - North/101.04.dat"));
    EXPECT_EQ(RowsOf(1, 10103), 0);
    EXPECT_EQ(RowsOf(1, 10104), 1);
    EXPECT_EQ(RowsOf(2, 10103), 1);

    // A unit without a file is cleared too; a name that cannot be a folder
    // is not.
    worker->PostClearRequest(
        {1, "North", "101.03", 0x0103, 10103, [&](bool cleared) { results.push_back(cleared); }});
    worker->PostClearRequest(
        {1, "..", "101.03", 0x0103, 10103, [&](bool cleared) { results.push_back(cleared); }});
    worker->ServeClearRequests();
    EXPECT_EQ(results, (std::vector<bool>{true, true, false}));
}

TEST_F(DeviceEventClear, FramesWaitingForARetryDoNotBringTheFileBack) {
    auto worker = HandDrivenWorker();
    TEventHost north = Host(1, "North");
    worker->AddEvent(MakeFrame(1200000000, 0x0103, 1), north);
    worker->WriteQueuedEvents();
    worker->SetFileWriter([](int, const void*, size_t) -> ssize_t { return -1; });
    worker->AddEvent(MakeFrame(1200000001, 0x0103, 2), north);
    worker->AddEvent(MakeFrame(1200000002, 0x0104, 3), north);
    EXPECT_FALSE(worker->WriteQueuedEvents());

    worker->PostClearRequest({1, "North", "101.03", 0x0103, 10103, nullptr});
    worker->ServeClearRequests();
    worker->SetFileWriter([](int fd, const void* p, size_t n) { return ::write(fd, p, n); });
    EXPECT_TRUE(worker->WriteQueuedEvents());
    EXPECT_FALSE(fs::exists(Paths.EventsDir + "0001 - North/101.03.dat"));
    EXPECT_EQ(ReadFile(Paths.EventsDir + "0001 - North/101.04.dat").size(), 29u);
}

TEST_F(DeviceEventClear, RunningWorkerClearsATreeDeviceAndKeepsWriting) {
    auto worker = TThreadBase::New<TDeviceEvent>("EventWorker", 20);
    Workers.push_back(worker);
    DataTree = HandBuiltTree();
    std::shared_ptr<THostNode> host = DataTree->AddHost(DataTree->Root().get());
    host->Id = 1;
    host->SetName("North");
    std::shared_ptr<TDeviceNode> unit = DataTree->FindOrAddDevice(host.get(), 1, 0x23);
    const std::string path = Paths.EventsDir + "0001 - North/103.03.dat";
    const uint32_t code = unit->GetPosition();

    worker->AddEvent(MakeFrame(1200000000, 0x0123, 1), *host);
    AddRow(1, static_cast<int>(code), 5, 1200000000, {});
    for (int i = 0; i < 500 && !fs::exists(path); ++i)
        usleep(10000);
    ASSERT_TRUE(fs::exists(path));

    platform::Event done(true, false);
    std::atomic<bool> result{false};
    ASSERT_TRUE(worker->ClearDeviceEvents(*unit, [&](bool cleared) {
        result = cleared;
        done.Set();
    }));
    ASSERT_TRUE(done.Wait(5000));
    EXPECT_TRUE(result);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(RowsOf(1, static_cast<int>(code)), 0);
    EXPECT_FALSE(worker->ClearDeviceEvents(*host, nullptr));

    worker->AddEvent(MakeFrame(1200000005, 0x0123, 1), *host);
    // The file appears before its frame is written into it.
    for (int i = 0; i < 500 && ReadFile(path).size() < 29; ++i)
        usleep(10000);
    EXPECT_EQ(ReadFile(path).size(), 29u);
    DataTree.reset();
}

// A sub-device lists only its own system's events from its parent's file,
// so its clear takes only those: the parent's and the other systems' frames
// and rows stay.
TEST_F(DeviceEventClear, SubDeviceTakesOnlyItsSystemsFramesAndRows) {
    auto worker = TThreadBase::New<TDeviceEvent>("EventWorker", 20);
    Workers.push_back(worker);
    worker->Texts = Texts({"30=<%M> alarm", "31=Door"});
    DataTree = HandBuiltTree();
    std::shared_ptr<THostNode> host = DataTree->AddHost(DataTree->Root().get());
    host->Id = 1;
    host->SetName("North");
    std::shared_ptr<TDeviceNode> unit = DataTree->FindOrAddDevice(host.get(), 1, 0x23);
    auto sub = TNodeBase::New<TSubDeviceNode>(host->Tree());
    ASSERT_TRUE(unit->AddChild(sub));
    sub->SetSysNo(2);
    const std::string path = Paths.EventsDir + "0001 - North/103.03.dat";
    const int code = static_cast<int>(unit->GetPosition());

    // Units by the first data byte's bits 3-7: 0x10 is system 2, 0x08 unit 1.
    const Bytes unit1 = MakeFrame(1200000000, 0x0123, 30, {0x08});
    const Bytes door = MakeFrame(1200000002, 0x0123, 31);
    const Bytes unit4 = MakeFrame(1200000004, 0x0123, 30, {0x20});
    fs::create_directories(Paths.EventsDir + "0001 - North");
    WriteFile(path, Concat({MakeFrame(1200000001, 0x0123, 30, {0x10}), unit1,
                            MakeFrame(1200000003, 0x0123, 30, {0x10, 9}), door, unit4}));
    for (int fu : {2, 1, 0, 2, 4})
        Exec("INSERT INTO events(host, position, code, edate, data, fu) VALUES(1, " +
             std::to_string(code) + ", 30, 1200000000, x'00', " + std::to_string(fu) + ")");
    Exec("INSERT INTO events(host, position, code, edate, data, fu) VALUES(1, 10304, 30, 0, x'00', "
         "2)");

    platform::Event done(true, false);
    std::atomic<bool> result{false};
    ASSERT_TRUE(worker->ClearDeviceEvents(*sub, [&](bool cleared) {
        result = cleared;
        done.Set();
    }));
    ASSERT_TRUE(done.Wait(10000));
    EXPECT_TRUE(result);
    EXPECT_EQ(ReadFile(path), Concat({unit1, door, unit4}));
    EXPECT_EQ(RowsOf(1, code), 3);
    EXPECT_EQ(RowsOf(1, 10304), 1) << "another unit's rows of the same system stay";
    for (const auto& entry : fs::directory_iterator(Paths.EventsDir + "0001 - North"))
        EXPECT_EQ(entry.path().filename(), "103.03.dat") << "no temporary file is left";

    // The device itself takes the whole file and all its rows.
    done.Reset();
    ASSERT_TRUE(worker->ClearDeviceEvents(*unit, [&](bool cleared) {
        result = cleared;
        done.Set();
    }));
    ASSERT_TRUE(done.Wait(10000));
    EXPECT_TRUE(result);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(RowsOf(1, code), 0);
    DataTree.reset();
}

// A sub-device's clear streams its parent's file through a bounded buffer:
// the memory it takes does not grow with the file, and the file comes out as
// if it had been read whole, whatever the buffer's size and wherever the
// system's frames lie (from the start, or only after more than a buffer that
// stays): frames cut by the buffer's end, a frame cut by the file's end, and
// what follows a length byte below 29 (kept as it is, the system's frames
// too).
TEST_F(DeviceEventClear, SubDeviceClearStreamsALargeFile) {
    enum class TEnd { Frames, CutFrame, BadLength };
    struct TCase {
        size_t Chunk; // 0: the worker's own
        TEnd End;
        bool Late = false; // the system's frames only in the last quarter
    };
    const std::string folder = Paths.EventsDir + "0001 - North";
    const std::string path = folder + "/103.03.dat";
    fs::create_directories(folder);
    std::mt19937 random(5);
    for (const TCase& c :
         {TCase{0, TEnd::Frames}, TCase{0, TEnd::CutFrame}, TCase{300, TEnd::BadLength},
          TCase{4096, TEnd::CutFrame}, TCase{511, TEnd::Frames}, TCase{0, TEnd::CutFrame, true},
          TCase{511, TEnd::BadLength, true}}) {
        auto worker = HandDrivenWorker();
        worker->Texts = Texts({"30=<%M> alarm"});
        if (c.Chunk) worker->SetRewriteChunk(c.Chunk);
        const size_t frames = c.Chunk ? 20000 : 60000;
        Bytes file, expected;
        file.reserve(frames * 60);
        expected.reserve(frames * 60);
        bool systemFrames = !c.Late;
        auto add = [&](bool keepAll) {
            // Units by the first data byte's bits 3-7: 0x10 is system 2.
            const bool system = systemFrames && random() % 3 == 0;
            Bytes data(1 + random() % 60);
            for (uint8_t& b : data)
                b = static_cast<uint8_t>(random());
            data[0] = system ? 0x10 : 0x08;
            const Bytes f =
                MakeFrame(1200000000 + static_cast<uint32_t>(file.size()), 0x0123, 30, data);
            file.insert(file.end(), f.begin(), f.end());
            if (keepAll || !system) expected.insert(expected.end(), f.begin(), f.end());
        };
        for (size_t i = 0; i < frames; ++i) {
            if (i == frames * 3 / 4) systemFrames = true;
            add(false);
        }
        if (c.End == TEnd::CutFrame) {
            const Bytes f = MakeFrame(1300000000, 0x0123, 30, {0x10, 1, 2, 3});
            file.insert(file.end(), f.begin(), f.end() - 5);
            expected.insert(expected.end(), f.begin(), f.end() - 5);
        } else if (c.End == TEnd::BadLength) {
            file.push_back(3);
            expected.push_back(3);
            for (size_t i = 0; i < 500; ++i)
                add(true);
        }
        WriteFile(path, file);

        std::vector<bool> results;
        TDeviceEvent::TClearRequest request{
            1, "North", "103.03", 0x0123, 10303, [&](bool cleared) { results.push_back(cleared); },
            2};
        worker->PostClearRequest(request);
        allocation_watch::Watch([&] { worker->ServeClearRequests(); });

        EXPECT_EQ(results, (std::vector<bool>{true}));
        EXPECT_TRUE(ReadFile(path) == expected)
            << "chunk " << c.Chunk << ": " << ReadFile(path).size() << " bytes, " << expected.size()
            << " expected";
        const size_t bound = c.Chunk ? 4096 : (2u << 20);
        EXPECT_LE(allocation_watch::Largest, bound) << "a clear of " << file.size() << " bytes";
        EXPECT_FALSE(fs::exists(path + ".tmp"));
    }
}

// A clear request does not wait for the next writing period: the pane shows
// "Deleting" until the worker reports back.
TEST_F(DeviceEventClear, RequestWakesTheWorkerAtOnce) {
    auto worker = TThreadBase::New<TDeviceEvent>("EventWorker", 600000);
    Workers.push_back(worker);
    TEventHost north = Host(1, "North");
    worker->AddEvent(MakeFrame(1200000000, 0x0103, 1), north);
    platform::Event done(true, false);
    worker->PostClearRequest({1, "North", "101.03", 0x0103, 10103, [&](bool) { done.Set(); }});
    ASSERT_TRUE(done.Wait(5000)) << "the clear waited for the ten-minute period";
    // The pass the request started wrote the queued frame; the clear took it.
    EXPECT_FALSE(fs::exists(Paths.EventsDir + "0001 - North/101.03.dat"));
    worker->AddEvent(MakeFrame(1200000001, 0x0104, 1), north);
    done.Reset();
    worker->PostClearRequest({1, "North", "101.05", 0x0105, 10105, [&](bool) { done.Set(); }});
    ASSERT_TRUE(done.Wait(5000)) << "a second request wakes it again";
    EXPECT_EQ(ReadFile(Paths.EventsDir + "0001 - North/101.04.dat").size(), 29u);
}

// ---------------------------------------------------------------------------
// What every rewrite of an event file does: the purge and a clear

class DeviceEventRewrite : public DeviceEventClear {
protected:
    enum class TRewriter { Purge, SubDeviceClear, UnitClear };
    static const char* NameOf(TRewriter how) {
        switch (how) {
        case TRewriter::Purge:
            return "purge";
        case TRewriter::SubDeviceClear:
            return "sub-device clear";
        case TRewriter::UnitClear:
            return "unit clear";
        }
        return "";
    }

    // Purges with the cut-off, or clears unit 103.03 of host 1 or its
    // system 2 (frames whose first data byte is 0x10), through a buffer of
    // chunk bytes.
    void Rewrite(TRewriter how, int64_t cutOff, size_t chunk) {
        if (how == TRewriter::Purge) {
            TDeviceEvent::DeleteOldEventFiles(cutOff, chunk);
            return;
        }
        auto worker = HandDrivenWorker();
        worker->Texts = Texts({"30=<%M> alarm"});
        worker->SetRewriteChunk(chunk);
        std::vector<bool> results;
        worker->PostClearRequest({1, "North", "103.03", 0x0123, 10303,
                                  [&](bool cleared) { results.push_back(cleared); },
                                  how == TRewriter::SubDeviceClear ? 2 : -1});
        worker->ServeClearRequests();
        EXPECT_EQ(results, (std::vector<bool>{true})) << NameOf(how);
    }

    // Frames of unit 1 (first data byte 0x08), and when system is set of
    // system 2 too, every third; times count up from time.
    static Bytes UnitFile(size_t frames, uint32_t time, bool system) {
        Bytes file;
        for (size_t i = 0; i < frames; ++i) {
            const uint8_t unit = system && i % 3 == 1 ? 0x10 : 0x08;
            const Bytes f = MakeFrame(time + static_cast<uint32_t>(i), 0x0123, 30,
                                      {unit, static_cast<uint8_t>(i), 7, 7, 7});
            file.insert(file.end(), f.begin(), f.end());
        }
        return file;
    }

    const std::string Folder = Paths.EventsDir + "0001 - North";
    const std::string Path = Folder + "/103.03.dat";
};

// A rewrite that would take nothing out leaves the file alone: same inode,
// same time of change, and no file made, changed, renamed or deleted in
// its folder, however many buffers the file fills.
TEST_F(DeviceEventRewrite, RemovingNothingWritesNothing) {
    struct TCase {
        TRewriter How;
        size_t Chunk;
    };
    fs::create_directories(Folder);
    for (const TCase& c : {TCase{TRewriter::Purge, 512}, TCase{TRewriter::Purge, EventRewriteChunk},
                           TCase{TRewriter::SubDeviceClear, 512},
                           TCase{TRewriter::SubDeviceClear, EventRewriteChunk}}) {
        // Every frame after the cut-off, none of system 2.
        const Bytes file = UnitFile(3000, 1200000000, false);
        WriteFile(Path, file);
        const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, Path.c_str(), past, 0), 0);
        struct stat before {
        }, after{};
        ASSERT_EQ(::stat(Path.c_str(), &before), 0);
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, Folder.c_str(),
                                      IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                          IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE),
                  0);

        Rewrite(c.How, 1200000000, c.Chunk);

        // The events of what was done are queued before its calls return.
        alignas(inotify_event) char events[4096];
        const ssize_t n = ::read(watch, events, sizeof events);
        const int readError = errno;
        ::close(watch);
        EXPECT_EQ(n, -1) << NameOf(c.How) << ": the folder saw a change";
        if (n < 0) {
            EXPECT_EQ(readError, EAGAIN);
        }
        for (ssize_t at = 0; n > 0 && at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(events + at);
            ADD_FAILURE() << NameOf(c.How) << ": mask " << std::hex << e->mask << " on "
                          << (e->len ? e->name : "the folder");
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
        ASSERT_EQ(::stat(Path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << NameOf(c.How);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << NameOf(c.How);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << NameOf(c.How);
        EXPECT_TRUE(ReadFile(Path) == file) << NameOf(c.How);
    }
}

// A rewrite is on the disk before it takes the name, and its folder is
// synced once the name shows the new file, or once the name is gone when
// nothing stayed: a power loss never brings cleared or purged events back.
TEST_F(DeviceEventRewrite, FolderIsSyncedOnceTheNameShowsTheResult) {
    struct TCase {
        TRewriter How;
        bool SomethingStays;
    };
    fs::create_directories(Folder);
    struct stat folder {};
    ASSERT_EQ(::stat(Folder.c_str(), &folder), 0);
    for (const TCase& c :
         {TCase{TRewriter::Purge, true}, TCase{TRewriter::Purge, false},
          TCase{TRewriter::SubDeviceClear, true}, TCase{TRewriter::SubDeviceClear, false},
          TCase{TRewriter::UnitClear, false}}) {
        Bytes file;
        if (c.How == TRewriter::Purge)
            file = Concat({UnitFile(50, 1100000000, false),
                           UnitFile(c.SomethingStays ? 50 : 0, 1200000000, false)});
        else if (c.How == TRewriter::SubDeviceClear && !c.SomethingStays)
            file = Concat({MakeFrame(1200000000, 0x0123, 30, {0x10}),
                           MakeFrame(1200000001, 0x0123, 30, {0x10, 1})});
        else
            file = UnitFile(100, 1200000000, true);
        WriteFile(Path, file);
        struct stat earlier {
        }, written{};
        ASSERT_EQ(::stat(Path.c_str(), &earlier), 0);
        syncwatch::Watch(Path);
        Rewrite(c.How, 1200000000, EventRewriteChunk);
        const std::vector<TSyncSeen> seen = syncwatch::Stop();
        const bool named = ::stat(Path.c_str(), &written) == 0;
        ASSERT_EQ(named, c.SomethingStays) << NameOf(c.How);
        if (named) {
            ASSERT_NE(written.st_ino, earlier.st_ino) << NameOf(c.How);
            auto synced = std::find_if(seen.begin(), seen.end(), [&](const TSyncSeen& s) {
                return s.Inode == written.st_ino;
            });
            ASSERT_NE(synced, seen.end()) << NameOf(c.How) << ": the new file was never synced";
            EXPECT_EQ(synced->NameInode, earlier.st_ino)
                << NameOf(c.How) << ": synced after it took the name";
        }
        const ino_t result = named ? written.st_ino : 0;
        EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                                [&](const TSyncSeen& s) {
                                    return s.Folder && s.Inode == folder.st_ino &&
                                           s.NameInode == result;
                                }))
            << NameOf(c.How) << (c.SomethingStays ? ", a file stays" : ", nothing stays")
            << ": the folder was not synced after the change";
    }
}

// ---------------------------------------------------------------------------
// Module start and end

TEST_F(DeviceEventFolders, ModuleCreatesAndStopsTheWorker) {
    std::ofstream(Paths.DataDir + "events.txt") << "1=one\n";
    ASSERT_TRUE(DeviceEventInitialize());
    ASSERT_TRUE(EventWorker);
    EXPECT_EQ(EventWorker->Name(), "EventWorker");
    EXPECT_EQ(EventWorker->FormatEvent(1, -1, nullptr, 0).Text, "one");
    EventWorker->AddEvent(MakeFrame(1200000000, 0x0101, 1), Host(12, "h"));
    DeviceEventFinalize();
    EXPECT_FALSE(EventWorker);
    EXPECT_EQ(ReadFile(Paths.EventsDir + "0012 - h/101.01.dat").size(), 29u);
}

} // namespace

class DeviceEventPointer : public DeviceEventDb {
protected:
    void SetUp() override {
        DeviceEventDb::SetUp();
        Exec("ALTER TABLE host ADD COLUMN eventptr INTEGER DEFAULT 0");
        DbHandle = Db;
    }
    int64_t Stored(int host) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(Db, "SELECT eventptr FROM host WHERE id=?", -1, &st, nullptr);
        sqlite3_bind_int(st, 1, host);
        sqlite3_step(st);
        const int64_t value = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return value;
    }
    // Downloaded bytes parsed with the ring pointer of the first byte kept;
    // between is run after the frames are cut, before they are queued.
    static void Download(TDeviceEvent& worker, const TEventHost& host, const Bytes& bytes,
                         uint32_t pointer, const std::function<void()>& between = {}) {
        std::array<uint8_t, EventBufSize> buf{};
        uint32_t count = 0;
        AppendEventBytes(count, buf, bytes);
        worker.ParseEventBuffer(count, buf, host, [&](uint32_t kept) {
            if (between) between();
            return pointer - kept;
        });
    }
};

// The stored ring pointer of a host never passes frames that are not on
// disk: it is saved by the writing pass that put them there, in one
// transaction for every such host, and held back while a host's frames
// wait for a retry or the connection is inside another transaction.
TEST_F(DeviceEventPointer, PointerIsSavedOnlyOnceTheHostsFramesAreOnDisk) {
    auto worker = NewWorker();
    bool northFails = true;
    worker->SetFileWriter([&](int fd, const void* p, size_t n) -> ssize_t {
        char path[PATH_MAX] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        (void)!::readlink(link.c_str(), path, sizeof path - 1);
        if (northFails && std::string(path).find("North") != std::string::npos) return -1;
        return ::write(fd, p, n);
    });
    Download(*worker, Host(1, "North"), MakeFrame(1200000000, 0x0101, 1), 0x85000010);
    Download(*worker, Host(2, "Wide"), MakeFrame(1200000001, 0x0101, 2), 0x200);
    EXPECT_FALSE(worker->WriteQueuedEvents());
    EXPECT_EQ(Stored(1), 0) << "its frame waits for a retry";
    EXPECT_EQ(Stored(2), 0x200);

    // A transaction of another thread is open on the shared connection.
    northFails = false;
    Exec("BEGIN");
    EXPECT_TRUE(worker->WriteQueuedEvents());
    Exec("ROLLBACK");
    EXPECT_EQ(Stored(1), 0);
    EXPECT_TRUE(worker->WriteQueuedEvents());
    EXPECT_EQ(Stored(1), static_cast<int32_t>(0x85000010u)) << "signed 32-bit, as loaded";
    EXPECT_EQ(ReadFile(Paths.EventsDir + "0001 - North/101.01.dat").size(), 29u);
}

// A download's frames and the pointer behind them enter the queue in one
// step: a writing pass can only come before both or after both, so the pass
// that writes the frames saves the pointer too, and a kill repeats at most
// one pass of frames.
TEST_F(DeviceEventPointer, FramesAndTheirPointerLandInTheSamePass) {
    auto worker = NewWorker();
    const Bytes third = MakeFrame(1200000003, 0x0101, 4);
    const Bytes bytes = Concat({MakeFrame(1200000001, 0x0101, 2), MakeFrame(1200000002, 0x0101, 3),
                                Bytes(third.begin(), third.begin() + 10)});
    const std::string path = Paths.EventsDir + "0001 - North/101.01.dat";
    bool ranBetween = false;
    Download(*worker, Host(1, "North"), bytes, 0x100 + 58 + 10, [&] {
        EXPECT_TRUE(worker->WriteQueuedEvents());
        ranBetween = true;
    });
    ASSERT_TRUE(ranBetween);
    EXPECT_FALSE(fs::exists(path)) << "the pass in between took nothing";
    EXPECT_EQ(Stored(1), 0);

    EXPECT_TRUE(worker->WriteQueuedEvents());
    EXPECT_EQ(ReadFile(path).size(), 58u);
    EXPECT_EQ(Stored(1), 0x100 + 58) << "the first byte of the frame not yet whole";
}

// The Hoster's own pointer rule through the ring's end: what the writing
// pass saves is the first byte not yet in a file, on the next lap, and
// after lap 255 on lap 128.
// A pointer save that the database refuses: the pointer stays where it was
// stored, one message says so (not one per period), and the first period
// after the database takes writes again saves the newest pointer.
TEST_F(DeviceEventPointer, AFailingSaveIsReportedOnceAndTriedAgainWithTheNewestPointer) {
    struct TSink : IMessageSink {
        void ShowError(std::string_view text) override { Messages.emplace_back(text); }
        std::vector<std::string> Messages;
    } sink;
    std::vector<std::string> debug;
    auto worker = NewWorker();
    SetMessageSink(&sink);
    platform::SetDebugCapture([&](const std::string& line) { debug.push_back(line); });
    struct TRestore {
        ~TRestore() {
            platform::SetDebugCapture({});
            SetMessageSink(nullptr);
        }
    } restore;
    Exec("PRAGMA query_only = 1");
    Download(*worker, Host(1, "North"), MakeFrame(1200000001, 0x0101, 1), 0x100);
    EXPECT_TRUE(worker->WriteQueuedEvents());
    Download(*worker, Host(1, "North"), MakeFrame(1200000002, 0x0101, 2), 0x200);
    EXPECT_TRUE(worker->WriteQueuedEvents());
    EXPECT_TRUE(worker->WriteQueuedEvents());
    EXPECT_EQ(Stored(1), 0);
    ASSERT_EQ(sink.Messages.size(), 1u) << ::testing::PrintToString(sink.Messages);
    EXPECT_NE(sink.Messages[0].find("event pointers"), std::string::npos) << sink.Messages[0];
    EXPECT_NE(sink.Messages[0].find("attempt to write a readonly database"), std::string::npos);

    Exec("PRAGMA query_only = 0");
    EXPECT_TRUE(worker->WriteQueuedEvents());
    EXPECT_EQ(Stored(1), 0x200);
    EXPECT_EQ(sink.Messages.size(), 1u);
    EXPECT_EQ(std::count_if(debug.begin(), debug.end(),
                            [](const std::string& line) {
                                return line.find("takes the event pointers again") !=
                                       std::string::npos;
                            }),
              1)
        << ::testing::PrintToString(debug);
}

TEST_F(DeviceEventPointer, HostersMarkIsSavedAcrossTheRingsEnd) {
    auto worker = NewWorker();
    constexpr uint32_t ring = 1000;
    struct TDownload {
        THosterData Data;
        void Take(TDeviceEvent& events, const TEventHost& host, const Bytes& bytes) {
            AppendEventBytes(Data.EventBufCount, Data.EventBuf, bytes);
            const size_t held = Data.EventBufCount;
            events.ParseEventBuffer(Data.EventBufCount, Data.EventBuf, host, [&](uint32_t kept) {
                return THoster::MarkAfterParse(Data, held, kept, ring);
            });
        }
    };
    const Bytes third = MakeFrame(1200000003, 0x0101, 3);

    // Two whole frames and the start of a third; the buffer's first byte
    // lies 20 bytes before the end of lap 3.
    TDownload north;
    north.Data.EventBufPtr = 0x03000000u | (ring - 20);
    north.Take(*worker, Host(1, "North"),
               Concat({MakeFrame(1200000001, 0x0101, 1), MakeFrame(1200000002, 0x0101, 2),
                       Bytes(third.begin(), third.begin() + 10)}));
    EXPECT_TRUE(worker->WriteQueuedEvents());
    EXPECT_EQ(Stored(1), 0x04000000 | (58 - 20));
    north.Take(*worker, Host(1, "North"), Bytes(third.begin() + 10, third.end()));
    EXPECT_TRUE(worker->WriteQueuedEvents());
    EXPECT_EQ(Stored(1), 0x04000000 | (58 - 20 + 29));
    EXPECT_EQ(ReadFile(Paths.EventsDir + "0001 - North/101.01.dat").size(), 3u * 29u);

    TDownload wide;
    wide.Data.EventBufPtr = 0xFF000000u | (ring - 10);
    wide.Take(*worker, Host(2, "Wide"), MakeFrame(1200000004, 0x0101, 4));
    EXPECT_TRUE(worker->WriteQueuedEvents());
    EXPECT_EQ(Stored(2), static_cast<int32_t>(0x80000000u | 19));
}

// ---------------------------------------------------------------------------
// Files that refuse their frames

namespace {

// How a unit's file is kept from taking frames, and how that ends.
struct TRefusal {
    std::string Name;
    // Blocks the file of host "0001 - North", unit 101.01; the worker is
    // given for the faults reached through its seams.
    std::function<void(TDeviceEvent&, const std::string& folder)> Block;
    std::function<void(TDeviceEvent&, const std::string& folder)> Unblock;
    std::string Reason; // the system's text the message gives
};

void PrintTo(const TRefusal& refusal, std::ostream* out) {
    *out << refusal.Name;
}

void RefuseOpens(TDeviceEvent& worker, int error) {
    worker.SetFileOpener([error](const char* path, int flags, mode_t mode) {
        if (std::string_view(path).find("0001 - North") == std::string_view::npos)
            return ::open(path, flags, mode);
        errno = error;
        return -1;
    });
}

void OpenAll(TDeviceEvent& worker, const std::string&) {
    worker.SetFileOpener(
        [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); });
}

TRefusal OpenRefusal(std::string name, int error) {
    return {std::move(name),
            [error](TDeviceEvent& w, const std::string&) { RefuseOpens(w, error); }, OpenAll,
            std::generic_category().message(error)};
}

const TRefusal Refusals[] = {
    {"FolderInTheWayOfTheFile",
     [](TDeviceEvent&, const std::string& folder) {
         fs::create_directories(folder + "/101.01.dat");
     },
     [](TDeviceEvent&, const std::string& folder) { fs::remove(folder + "/101.01.dat"); },
     "Is a directory"},
    {"FileInTheWayOfTheHostFolder",
     [](TDeviceEvent&, const std::string& folder) { std::ofstream(folder) << "x"; },
     [](TDeviceEvent&, const std::string& folder) { fs::remove(folder); }, "Not a directory"},
    OpenRefusal("ReadOnlyFileSystem", EROFS),
    OpenRefusal("NoPermission", EACCES),
    OpenRefusal("DiskOrInodesFull", ENOSPC),
    OpenRefusal("QuotaSpent", EDQUOT),
    {"DiskFullOnWrite",
     [](TDeviceEvent& w, const std::string&) {
         w.SetFileWriter([](int fd, const void* p, size_t n) -> ssize_t {
             char path[PATH_MAX] = {};
             const std::string link = "/proc/self/fd/" + std::to_string(fd);
             (void)!::readlink(link.c_str(), path, sizeof path - 1);
             if (std::string(path).find("0001 - North") == std::string::npos)
                 return ::write(fd, p, n);
             errno = ENOSPC;
             return -1;
         });
     },
     [](TDeviceEvent& w, const std::string&) {
         w.SetFileWriter([](int fd, const void* p, size_t n) { return ::write(fd, p, n); });
     },
     "No space left on device"},
};

} // namespace

class DeviceEventRefusal : public DeviceEventPointer,
                           public ::testing::WithParamInterface<TRefusal> {
protected:
    void SetUp() override {
        DeviceEventPointer::SetUp();
        SetMessageSink(&Messages);
    }
    void TearDown() override {
        DeviceEventPointer::TearDown();
        SetMessageSink(nullptr);
    }
    TEventFileMessages Messages;
};

// A file that cannot be opened, created or written keeps its frames for the
// next period and holds its host's stored pointer before them; other hosts
// go on. One message when the refusals start and one when all is written.
TEST_P(DeviceEventRefusal, FramesWaitAndThePointerStaysUntilTheFileTakesThem) {
    const TRefusal& refusal = GetParam();
    auto worker = NewWorker();
    const std::string folder = Paths.EventsDir + "0001 - North";
    const std::string path = folder + "/101.01.dat";
    refusal.Block(*worker, folder);

    Download(*worker, Host(1, "North"), MakeFrame(1200000001, 0x0101, 1), 0x1000);
    Download(*worker, Host(2, "Wide"), MakeFrame(1200000002, 0x0101, 2), 0x200);
    EXPECT_FALSE(worker->WriteQueuedEvents());
    EXPECT_EQ(Stored(1), 0) << "its frame waits";
    EXPECT_EQ(Stored(2), 0x200) << "another host goes on";
    std::vector<std::string> said = Messages.Taken();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find(path), std::string::npos) << said[0];
    EXPECT_NE(said[0].find(refusal.Reason), std::string::npos) << said[0];
    EXPECT_NE(said[0].find(" 1 file"), std::string::npos) << said[0];

    // Periods go by with more frames: nothing more is said, nothing stored.
    for (uint32_t i = 2; i <= 4; ++i) {
        Download(*worker, Host(1, "North"), MakeFrame(1200000000 + 10 * i, 0x0101, 10 + i),
                 0x1000 + i);
        EXPECT_FALSE(worker->WriteQueuedEvents());
    }
    EXPECT_EQ(Stored(1), 0);
    EXPECT_EQ(Messages.Taken().size(), 1u);
    EXPECT_EQ(worker->WaitingBytes(), 4u * 29);

    refusal.Unblock(*worker, folder);
    Download(*worker, Host(1, "North"), MakeFrame(1200000050, 0x0101, 15), 0x1005);
    EXPECT_TRUE(worker->WriteQueuedEvents());
    const Bytes file = ReadFile(path);
    ASSERT_EQ(file.size(), 5u * 29) << "every frame once";
    const uint16_t codes[] = {1, 12, 13, 14, 15};
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(EventFrameCode(file.data() + 29 * i), codes[i]) << "in order, frame " << i;
    EXPECT_EQ(Stored(1), 0x1005);
    EXPECT_EQ(worker->WaitingBytes(), 0u);
    said = Messages.Taken();
    ASSERT_EQ(said.size(), 2u);
    EXPECT_EQ(said[1], "Event files are written again: every frame that waited is on disk.");

    EXPECT_TRUE(worker->WriteQueuedEvents());
    EXPECT_EQ(Messages.Taken().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Faults, DeviceEventRefusal, ::testing::ValuesIn(Refusals), CaseName());

// Waiting frames are bounded by holding their hosts back, not by dropping:
// past the limit the hosts whose frames wait are held, the others are not,
// and no frame is given up however long the file refuses.
TEST_F(DeviceEventPointer, WaitingFramesHoldTheirHostsBackAtTheLimit) {
    auto worker = NewWorker();
    worker->SetWaitingLimit(3 * 29);
    RefuseOpens(*worker, ENOSPC);
    Download(*worker, Host(1, "North"), MakeFrame(1200000001, 0x0101, 1), 0x100);
    Download(*worker, Host(2, "Wide"), MakeFrame(1200000001, 0x0101, 1), 0x200);
    EXPECT_FALSE(worker->WriteQueuedEvents());
    EXPECT_FALSE(worker->HoldsBack(1)) << "below the limit";
    Download(*worker, Host(1, "North"),
             Concat({MakeFrame(1200000002, 0x0102, 2), MakeFrame(1200000003, 0x0101, 3)}), 0x300);
    EXPECT_FALSE(worker->WriteQueuedEvents());
    EXPECT_TRUE(worker->HoldsBack(1));
    EXPECT_FALSE(worker->HoldsBack(2)) << "its frames are on disk";
    EXPECT_EQ(Stored(1), 0);

    OpenAll(*worker, {});
    EXPECT_TRUE(worker->WriteQueuedEvents());
    EXPECT_FALSE(worker->HoldsBack(1));
    EXPECT_EQ(Stored(1), 0x300);
    EXPECT_EQ(ReadFile(Paths.EventsDir + "0001 - North/101.01.dat").size(), 2u * 29);
    EXPECT_EQ(ReadFile(Paths.EventsDir + "0001 - North/101.02.dat").size(), 29u);
}

// A file that refuses its frames for many periods, below the limit, keeps
// every frame however many megabytes wait for it: none is dropped for size,
// and the host is not held back.
TEST_F(DeviceEventPointer, LongRefusalBelowTheLimitKeepsEveryFrame) {
    auto worker = NewWorker();
    RefuseOpens(*worker, ENOSPC);
    constexpr size_t PerDownload = EventBufSize / 255;
    constexpr size_t PerPass = (12u << 20) / 255;
    constexpr size_t Passes = 3; // more than 32 MiB in all
    Bytes chunk = Concat({});
    for (size_t i = 0; i < PerDownload; ++i)
        chunk = Concat({chunk, MakeFrame(0, 0x0101, 7, Bytes(226, 0x5A))});
    uint32_t time = 1200000000;
    uint32_t pointer = 0;
    for (size_t pass = 0; pass < Passes; ++pass) {
        for (size_t n = 0; n < PerPass; n += PerDownload) {
            for (size_t i = 0; i < PerDownload; ++i) {
                platform::PutLE32(&chunk[255 * i + 1], time++);
                SealEventFrame(&chunk[255 * i]);
            }
            pointer += static_cast<uint32_t>(chunk.size());
            Download(*worker, Host(1, "North"), chunk, pointer);
        }
        EXPECT_FALSE(worker->WriteQueuedEvents());
        EXPECT_FALSE(worker->HoldsBack(1));
    }
    const size_t frames = time - 1200000000u;
    EXPECT_EQ(worker->WaitingBytes(), frames * 255);
    EXPECT_EQ(Stored(1), 0);

    OpenAll(*worker, {});
    EXPECT_TRUE(worker->WriteQueuedEvents());
    EXPECT_EQ(Stored(1), static_cast<int32_t>(pointer));
    const std::string path = Paths.EventsDir + "0001 - North/101.01.dat";
    ASSERT_EQ(fs::file_size(path), frames * 255);
    Bytes file(frames * 255);
    std::ifstream(path, std::ios::binary)
        .read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size()));
    size_t inOrder = 0;
    for (size_t i = 0; i < frames; ++i)
        inOrder += EventFrameTime(&file[255 * i]) == 1200000000u + i;
    EXPECT_EQ(inOrder, frames);
}
