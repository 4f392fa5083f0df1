// The event-text file that ships beside the program: it is copied into the
// build output, loads without a broken line, and gives every event that the
// monitor and the library raise themselves a readable text. The frames are
// built by the library's own writers and the monitor's local-event builder,
// so a change of their layouts shows here. After them, lines and files at
// the edges of the reader and the formatter, and lines whose texts would
// grow past the bound of one event's text.

#include "AllocationWatch.h"
#include "DeviceEvent.h"
#include "EventTexts.h"
#include "MStruct.h"
#include "MessageSink.h"
#include "Text.h"

#include "Accounts.h"
#include "EventRing.h"
#include "ManagerRecords.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class TRecordingSink : public IMessageSink {
public:
    void ShowError(std::string_view text) override { Boxes.emplace_back(text); }
    std::vector<std::string> Boxes;
};

// The program folder of the build and an empty data folder, as on a fresh
// machine.
class ShippedEventTexts : public ::testing::Test {
protected:
    ShippedEventTexts() : SavedPaths(Paths) {
        std::string pattern = (fs::temp_directory_path() / "telvoran_texts_XXXXXX").string();
        Root = mkdtemp(pattern.data());
        Paths.ExeDir = TELVORAN_BUILT_BIN_DIR;
        Paths.DataDir = Root + "/Data/";
        Paths.EventsDir = Paths.DataDir + "Events/";
        fs::create_directories(Paths.EventsDir);
    }
    ~ShippedEventTexts() override {
        Paths = SavedPaths;
        std::error_code ec;
        fs::remove_all(Root, ec);
    }

    // Loads the texts the way the start-up does and fails on any error box.
    TEventTexts LoadShipped() {
        TEventTexts texts;
        texts.ShowError = [this](const std::string& text) { Boxes.push_back(text); };
        EXPECT_TRUE(texts.LoadEventStrings());
        EXPECT_TRUE(Boxes.empty()) << Boxes.front();
        return texts;
    }

    TPaths SavedPaths;
    std::string Root;
    std::vector<std::string> Boxes;
};

struct TFrame {
    uint16_t Code = 0;
    std::vector<uint8_t> Data;
};

// Every frame in the library's ring, oldest first.
std::vector<TFrame> RingFrames(const vessik::EventRing& ring) {
    std::vector<uint8_t> bytes;
    for (uint32_t at = 0; at != ring.WritePointer();) {
        vessik::EventChunk chunk = ring.ReadEvents(at);
        if (chunk.End == chunk.Start) break;
        bytes.insert(bytes.end(), chunk.Bytes.begin(), chunk.Bytes.begin() + chunk.Count);
        at = chunk.End;
    }
    std::vector<TFrame> frames;
    for (size_t p = 0; p < bytes.size();) {
        const uint8_t* f = bytes.data() + p;
        EXPECT_TRUE(EventFrameValid(std::span<const uint8_t>(f, bytes.size() - p)));
        frames.push_back(
            {EventFrameCode(f),
             std::vector<uint8_t>(EventFrameData(f), EventFrameData(f) + EventFrameDataLength(f))});
        p += f[0];
    }
    return frames;
}

std::string TextOf(const TEventTexts& texts, const TFrame& frame) {
    return texts
        .FormatEvent(frame.Code, -1, frame.Data.empty() ? nullptr : frame.Data.data(),
                     static_cast<int32_t>(frame.Data.size()))
        .Text;
}

vessik::FrameIdentity EmIdentity(const uint8_t* identityRecord) {
    vessik::FrameIdentity identity{};
    std::memcpy(identity.data(), identityRecord + 1, identity.size());
    return identity;
}

} // namespace

TEST_F(ShippedEventTexts, BuildOutputHoldsTheSourceFile) {
    const std::string shipped = ReadText(ExePath("Data/events.txt"));
    ASSERT_FALSE(shipped.empty());
    EXPECT_EQ(shipped, ReadText(TELVORAN_EVENTS_TXT_SOURCE));
}

TEST_F(ShippedEventTexts, EveryEntryLoadsWhole) {
    TEventTexts texts = LoadShipped();
    // A line with a rejected format text is dropped whole: all four stay.
    ASSERT_EQ(texts.EventInfos.size(), 4u);
    for (uint16_t code : {0, 2, 3, 4}) {
        int index = texts.FindEventInfo(code);
        ASSERT_GE(index, 0) << code;
        EXPECT_EQ(texts.GetEventLevel(code), 0) << code;
        EXPECT_EQ(texts.GetEventLevel(code | 0x8000), 0) << code;
    }
    // The unit names the system gives; the unnamed last four keep "?".
    EXPECT_EQ(texts.FuNames[0], "SYS#1");
    EXPECT_EQ(texts.FuNames[13], "RU#2");
    EXPECT_EQ(texts.FuNames[27], "NTU#4");
    for (size_t i = 28; i < FuNameCount; ++i)
        EXPECT_EQ(texts.FuNames[i], "?") << i;
}

TEST_F(ShippedEventTexts, LibraryEventsReadAsText) {
    TEventTexts texts = LoadShipped();

    vessik::IdentityRecord em;
    em.Unit = 14;
    std::memcpy(em.FwName.data(), "Zelk-LOCAL", 10);
    em.FwDate = static_cast<uint16_t>(23 << 9 | 5 << 5 | 17);
    std::memcpy(em.HwName.data(), "vessik v3.0.0.1", 15);
    em.SerNo = 4000000001u;
    em.FwChk = 0xBEEF;
    uint8_t record[vessik::IdentityRecordLength] = {};
    vessik::WriteIdentityRecord(em, record);

    vessik::EventRing ring(14, EmIdentity(record), nullptr);
    ring.AddEvent(record + 1, 0, vessik::IdentityFieldsLength, false);
    ring.AddUnitStateEvent(EmIdentity(record), 0x0111, 2);
    ring.AddUnitStateEvent(EmIdentity(record), 0x0111, 3);
    const uint32_t client = 0x0A01A8C0; // 192.168.1.10 as the socket holds it
    struct {
        const char* User;
        uint32_t Rights;
        uint8_t State;
    } sessions[] = {
        {"admin", 0xFFFFFFFF, SessionLogin},
        {"operator", 0x48000000, SessionLogout},
        {"nobody", 0, SessionUnknownUser},
        {"viewer", 0, SessionWrongPassword},
        {"viewer", 0, SessionInUse},
        {"_mnguser@cmng", 0xF7FFFFFF, SessionNoFree},
        {"viewer", 0x08000000, SessionPasswordChanged},
        {"twenty-characters-xy", 0x12345678, SessionTimedOut},
    };
    for (const auto& s : sessions) {
        SessionEventData data =
            BuildSessionEvent(s.User, std::strlen(s.User), s.Rights, client, 50123, s.State);
        ring.AddEvent(data.data(), SessionEventCode, data.size(), true);
    }

    std::vector<TFrame> frames = RingFrames(ring);
    ASSERT_EQ(frames.size(), 11u);
    EXPECT_EQ(frames[3].Code, 0x8004); // session events travel zero-suppressed
    const char* expected[] = {
        "Element manager started: Zelk-LOCAL, firmware date 2023-05-17, hardware vessik "
        "v3.0.0.1, hardware date ----------, serial number 4000000001, firmware checksum BEEF",
        "Login ok / unit found",
        "Host lost / unit lost",
        "Session login accepted: user admin, rights Administrator, client 192.168.1.10:50123",
        "Session logout: user operator, rights Operator, client 192.168.1.10:50123",
        "Session unknown user: user nobody, rights None, client 192.168.1.10:50123",
        "Session wrong password: user viewer, rights None, client 192.168.1.10:50123",
        "Session account held by another client: user viewer, rights None, client "
        "192.168.1.10:50123",
        "Session no free session: user _mnguser@cmng, rights BuiltIn User, client "
        "192.168.1.10:50123",
        "Session password changed: user viewer, rights Viewer, client 192.168.1.10:50123",
        "Session session timed out: user twenty-characters-xy, rights 305419896, client "
        "192.168.1.10:50123",
    };
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(TextOf(texts, frames[i]), expected[i]) << i;
        EXPECT_EQ(texts.FormatEvent(frames[i].Code, -1, nullptr, 0).UnitName, "BASE");
    }
}

TEST_F(ShippedEventTexts, MonitorLocalEventsReadAsText) {
    TEventTexts texts = LoadShipped();
    EXPECT_EQ(texts.FormatEvent(EventCodeLogin, -1, nullptr, 0).Text, "Login ok / unit found");
    EXPECT_EQ(texts.FormatEvent(EventCodeLost, -1, nullptr, 0).Text, "Host lost / unit lost");
    EXPECT_EQ(texts.BuildCodeFilter("lost", ""), "code=3 or code=32771");
}

TEST_F(ShippedEventTexts, DataFolderFileTakesItsPlace) {
    std::ofstream(Paths.DataDir + "events.txt") << "2=Site login\n";
    TEventTexts texts;
    ASSERT_TRUE(texts.LoadEventStrings());
    EXPECT_EQ(texts.FormatEvent(2, -1, nullptr, 0).Text, "Site login");
    EXPECT_EQ(texts.FindEventInfo(0), -1);
}

TEST_F(ShippedEventTexts, StartShowsNoLoadFailure) {
    TRecordingSink sink;
    SetMessageSink(&sink);
    auto worker = TThreadBase::New<TDeviceEvent>("EventWorker", 0xFFFFFFFFu);
    worker->Stop();
    worker->Destroy();
    EXPECT_TRUE(sink.Boxes.empty()) << sink.Boxes.front();
    EXPECT_EQ(worker->FormatEvent(EventCodeLogin, -1, nullptr, 0).Text, "Login ok / unit found");

    // The same start without the shipped file does complain.
    Paths.ExeDir = Root + "/nowhere/";
    auto bare = TThreadBase::New<TDeviceEvent>("EventWorker", 0xFFFFFFFFu);
    bare->Stop();
    bare->Destroy();
    SetMessageSink(nullptr);
    ASSERT_EQ(sink.Boxes.size(), 1u);
    EXPECT_EQ(sink.Boxes[0], "Failed to load events.txt");
}

// ---------------------------------------------------------------------------
// Lines of an events.txt, one by one

namespace {

TEventTexts TextsOf(std::initializer_list<std::string> lines) {
    TEventTexts texts;
    texts.ShowError = [](const std::string& text) { ADD_FAILURE() << "box: " << text; };
    for (const std::string& line : lines)
        texts.LoadLine(line);
    return texts;
}

std::string TextOf(const TEventTexts& texts, uint16_t code, const std::vector<uint8_t>& data) {
    return texts
        .FormatEvent(code, -1, data.empty() ? nullptr : data.data(),
                     static_cast<int32_t>(data.size()))
        .Text;
}

struct MultiplierCase {
    std::string Factor;
    bool Read;
    std::string Text; // of the value 10
};

} // namespace

// A kind-3 factor reads as the surfaces' MULTIPLIER does: a plain decimal,
// else the item goes with its literal text.
TEST(EventTextsMultiplier, IsAPlainDecimal) {
    const MultiplierCase cases[] = {
        {"", true, "v10.0w"},    {"0.5", true, "v5.0w"}, {"+2", true, "v20.0w"},
        {"-.5", true, "v-5.0w"}, {"5.", true, "v50.0w"}, {" 0.25 ", true, "v2.5w"},
        {"nan", false, "w"},     {"NaN", false, "w"},    {"-nan", false, "w"},
        {"inf", false, "w"},     {"-inf", false, "w"},   {"INFINITY", false, "w"},
        {"1e308", false, "w"},   {"1E2", false, "w"},    {"2.5e-1", false, "w"},
        {"0x10", false, "w"},    {"0,5", false, "w"},    {"1" + std::string(400, '0'), false, "w"},
    };
    for (const MultiplierCase& c : cases) {
        SCOPED_TRACE(c.Factor);
        TEventTexts texts = TextsOf({"10=v<0,2:0%.1f" + c.Factor + ">w"});
        ASSERT_EQ(texts.EventInfos.size(), 1u);
        const TEventFormatItems& items = texts.EventInfos[0].Items;
        ASSERT_EQ(items.size(), c.Read ? 2u : 1u);
        if (c.Read) {
            EXPECT_EQ(items[0].FormatText, "%.1f");
        }
        EXPECT_EQ(TextOf(texts, 10, {0x0A, 0x00}), c.Text);
    }
}

struct CharCase {
    std::string Line;
    std::vector<uint8_t> Data;
    std::string Text;
};

// The event text is UTF-8: "%c" of a byte above 0x7F is its Latin-1
// character, never the lone byte.
TEST(EventTextsCharacter, IsTheByteAsLatin1) {
    const CharCase cases[] = {
        {"1=Grade <0,1:0%c(u)>", {0xE4}, "Grade \xC3\xA4(u)"},
        {"1=Grade <0,1:0%c(u)>", {0x41}, "Grade A(u)"},
        {"1=Grade <0,1:0%c(u)>", {0x80}, "Grade \xC2\x80(u)"},
        {"1=Grade <0,1:0%c(u)>", {0xFF}, "Grade \xC3\xBF(u)"},
        // Only the low byte of a wider value counts.
        {"1=<0,2:0%c(x)>", {0xFC, 0x01}, "\xC3\xBC(x)"},
        {"1=<0,1:0%c (dB)>", {0xB0}, "\xC2\xB0 (dB)"},
        {"1=<0,1:0%3c|u>", {0xE9}, "\xC3\xA9|u"},
        {"1=[<0,1:0%-3c|u>]", {0xE9}, "[\xC3\xA9  |u]"},
    };
    for (const CharCase& c : cases) {
        SCOPED_TRACE(c.Line);
        EXPECT_EQ(TextOf(TextsOf({c.Line}), 1, c.Data), c.Text);
    }
}

struct FilterCase {
    std::string Word1, Word2;
    std::string Condition;
};

// Case is folded for the Latin-1 letters as for ASCII, in the filter words
// and in the texts alike.
TEST(EventTextsCodeFilter, FoldsLatin1Letters) {
    TEventTexts texts = TextsOf({
        "1=St\xC3\xB6rung <0,1:0%d>",
        "2=NETZST\xC3\x96RUNG",
        "3=Stoerung",
        "4=\xC3\x9C"
        "bertemperatur L\xC3\xBC"
        "fter",
        "5=Wert <0,1:0%[st\xC3\xB6rung]>",
    });
    const FilterCase cases[] = {
        {"ST\xC3\x96RUNG", "", "code=1 or code=32769 or code=2 or code=32770"},
        {"st\xC3\xB6rung", "", "code=1 or code=32769 or code=2 or code=32770"},
        {"", "sT\xC3\xB6RuNg", "code=1 or code=32769 or code=2 or code=32770"},
        {"St\xC3\xB6rung", "netz", "code=2 or code=32770"},
        {"netzst\xC3\xB6rung", "", "code=2 or code=32770"},
        {"\xC3\xBC"
         "bertemperatur",
         "L\xC3\x9C"
         "FTER",
         "code=4 or code=32772"},
        {"stoerung", "", "code=3 or code=32771"},
        {"wert", "", "code=5 or code=32773"},
        {"st\xC3\xB6rung", "wert", "code=-1"},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.Word1 + "|" + c.Word2));
        EXPECT_EQ(texts.BuildCodeFilter(c.Word1, c.Word2), c.Condition);
    }
}

// ---------------------------------------------------------------------------
// Numbers beyond any range in a whole events.txt

namespace {

class EventTextsFile : public ::testing::Test {
protected:
    EventTextsFile() {
        std::string pattern = (fs::temp_directory_path() / "telvoran_evtxt_XXXXXX").string();
        Root = mkdtemp(pattern.data());
    }
    ~EventTextsFile() override {
        std::error_code ec;
        fs::remove_all(Root, ec);
    }

    std::string Root;
};

struct LoadedCase {
    uint16_t Code;
    std::string Text; // of the data byte 5
};

} // namespace

// Byte ranges and masks whose numbers overflow or pass the 64-bit range lose
// their item, like any bad item; the file around them loads, at once and
// with no more byte indexes than the data can hold.
TEST_F(EventTextsFile, NumbersPastAnyRangeLoseTheirItemOnly) {
    const std::string path = Root + "/events.txt";
    std::ofstream(path, std::ios::binary) << "1=<0,1:0%u> first\r\n"
                                             "2=a<$7FFFFFFFFFFFFFFF,$7FFFFFFFFFFFFFFF:0%u>b\r\n"
                                             "3=a<1,$7FFFFFFFFFFFFFFF:0%u>b\r\n"
                                             "4=a<$7FFFFFFFFFFFFFFF,2:0%u>b\r\n"
                                             "5=a<-$8000000000000000,1:0%u>b\r\n"
                                             "6=a<0,-$8000000000000000:0%u>b\r\n"
                                             "7=a<$FFFFFFFFFFFFFFFF,1:0%u>b\r\n"
                                             "8=a<0,$FFFFFFFFFFFFFFFF:0%u>b\r\n"
                                             "9=a<0,1:$FFFFFFFFFFFFFFFF%u>b\r\n"
                                             "10=a<0,1:-$8000000000000000%u>b\r\n"
                                             "11=a<0,1:99999999999999999999%u>b\r\n"
                                             "12=a<99999999999999999999,1:0%u>b\r\n"
                                             "13=a<239,2:0%u>b\r\n"
                                             "$FFFFFFFFFFFFFFFF=not a code\r\n"
                                             "-9223372036854775808=not a code\r\n"
                                             "14=<0,1:$0F%u> last\r\n";
    TEventTexts texts;
    texts.ShowError = [](const std::string& text) { ADD_FAILURE() << "box: " << text; };
    ASSERT_TRUE(texts.LoadEventStringsFrom(path));
    ASSERT_EQ(texts.EventInfos.size(), 14u);
    for (const TEventInfo& info : texts.EventInfos)
        for (const TEventFormatItem& item : info.Items)
            EXPECT_LE(item.ByteIndexes.size(), 240u) << info.Line;

    const LoadedCase cases[] = {
        {1, "5 first"}, {2, "b"}, {3, "b"},  {4, "b"},  {5, "b"},  {6, "b"},  {7, "b"},
        {8, "b"},       {9, "b"}, {10, "b"}, {11, "b"}, {12, "b"}, {13, "b"}, {14, "5 last"},
    };
    for (const LoadedCase& c : cases) {
        ASSERT_GE(texts.FindEventInfo(c.Code), 0) << c.Code;
        EXPECT_EQ(TextOf(texts, c.Code, {5}), c.Text) << c.Code;
    }
}

// ---------------------------------------------------------------------------
// The bound of one event's text

namespace {

std::string Repeat(std::string_view piece, size_t count) {
    std::string text;
    text.reserve(piece.size() * count);
    for (size_t i = 0; i < count; ++i)
        text += piece;
    return text;
}

// head, then piece again and again until the text passes size.
std::string RepeatPast(std::string head, std::string_view piece, size_t size) {
    while (head.size() <= size)
        head += piece;
    return head;
}

bool IsValidUtf8(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        const size_t size = platform::Utf8CharSize(text, pos);
        if (size == 1 && static_cast<unsigned char>(text[pos]) >= 0x80) return false;
        pos += size;
    }
    return true;
}

struct BoundCase {
    const char* Name;
    std::string Line;
    std::vector<uint8_t> Data;
    // The start of the text without a bound: all of it, or past the bound.
    std::string Unbounded;
    uint32_t Fu = 0;
    std::string UnitName = "BASE";
};

} // namespace

// However an events.txt line repeats or widens its conversions, one event's
// text is the start of the text it would make, cut before the first
// character that would cross the bound, and the unit is still named; the
// work stays within a few times the bound instead of growing with the line.
TEST(EventTextsBound, LongTextsStopAtTheBoundOnAWholeCharacter) {
    constexpr size_t Limit = EventTextLimit;
    const std::string wideInt = std::string(4095, ' ') + "1";
    const std::string latin1 = platform::Latin1ToUtf8("a" + std::string(40000, '\xE4'));
    const BoundCase cases[] = {
        {"the fuzz line: 80,000 wide conversions",
         "1=" + Repeat("<0,1:0%4096d>", 80000),
         {1},
         RepeatPast("1", wideInt, Limit)},
        {"only blanks from 80,000 wide text conversions",
         "1=" + Repeat("<0,2:0%4096s>", 80000),
         {0, 0},
         ""},
        {"one conversion wider than the bound",
         "1=<0,1:0%d" + std::string(100000, 'w') + ">",
         {7},
         "7" + std::string(100000, 'w')},
        {"a width past any number", "1=<0,1:0%99999999d>|", {7}, "7|"},
        {"Latin-1 text whose last character crosses the bound", "1=" + latin1, {}, latin1},
        {"a data text whose character crosses the bound",
         "1=" + std::string(Limit - 1, 'p') + "<0,2:0%s>",
         {0xE4, 0xF6},
         std::string(Limit - 1, 'p') + "\xC3\xA4\xC3\xB6"},
        {"the unit is named after the text is full",
         "1=" + std::string(Limit + 10, 'x') + "<%M>",
         {0x18},
         std::string(Limit + 10, 'x'),
         3,
         "SYS#4"},
        {"just under the bound",
         "1=" + std::string(Limit - 1, 'u'),
         {},
         std::string(Limit - 1, 'u')},
        {"at the bound", "1=" + std::string(Limit, 'u'), {}, std::string(Limit, 'u')},
        {"just over the bound",
         "1=" + std::string(Limit + 1, 'u'),
         {},
         std::string(Limit + 1, 'u')},
    };
    for (const BoundCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TEventTexts texts = TextsOf({c.Line});
        ASSERT_EQ(texts.EventInfos.size(), 1u);
        TFormattedEvent event;
        allocation_watch::Watch([&] {
            event = texts.FormatEvent(1, -1, c.Data.empty() ? nullptr : c.Data.data(),
                                      static_cast<int32_t>(c.Data.size()));
        });

        const std::string& text = event.Text;
        EXPECT_LE(text.size(), Limit);
        EXPECT_TRUE(IsValidUtf8(text));
        EXPECT_TRUE(c.Unbounded.starts_with(text))
            << text.size() << " bytes, not the start of the unbounded text";
        if (c.Unbounded.size() <= Limit) {
            EXPECT_EQ(text.size(), c.Unbounded.size());
        } else {
            // Only a character that would cross the bound is left out.
            EXPECT_GT(text.size() + platform::Utf8CharSize(c.Unbounded, text.size()), Limit)
                << text.size() << " bytes";
        }
        EXPECT_EQ(event.Fu, c.Fu);
        EXPECT_EQ(event.UnitName, c.UnitName);
        EXPECT_LE(allocation_watch::Largest, 2 * Limit);
        EXPECT_LE(allocation_watch::Total, 8 * Limit);
    }
}
