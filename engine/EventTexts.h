#pragma once

// The event texts of events.txt: one line per event code with literal text
// and conversions of the frame's data bytes, and the function-unit names.
// Loaded once at start-up, then read-only, so any thread may format.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class BoundedText;
}

struct TStringValue {
    int32_t Value = 0;
    std::string Text;
};
using TStringArray = std::vector<TStringValue>;

// One piece of an event text: literal text, then at most one conversion.
struct TEventFormatItem {
    std::vector<uint8_t> ByteIndexes;
    uint8_t Kind = 0;
    std::string Prefix;
    std::string FormatText;
    TStringArray ValueMap;
    double Multiplier = 1.0;
    uint32_t Mask = 0;
};
using TEventFormatItems = std::vector<TEventFormatItem>;

struct TEventInfo {
    uint16_t Code = 0;
    uint8_t Marked = 1;
    uint8_t Level = 1;
    std::string Line;
    TEventFormatItems Items;
};
using TEventInfos = std::vector<TEventInfo>;

// Conversion kinds of an item.
enum TEventFormatKind : uint8_t {
    EfkNone = 0,
    EfkSigned = 1,
    EfkUnsigned = 2,
    EfkFloat = 3,
    EfkHex = 4,
    EfkDate = 5,
    EfkText = 6,
    EfkMap = 7,
    EfkBytes = 8,
    EfkWords = 9,
    EfkDwords = 10,
    EfkUnitJ = 11,
    EfkUnitk = 12,
    EfkUnitJ1 = 13,
    EfkUnitK1 = 14,
    EfkFuName = 15,
    EfkFuValue = 16,
    EfkGroup = 17,
    EfkNumber = 18,
};

// One event's text stops at this many bytes (at a whole character): a line
// of events.txt may repeat wide conversions into hundreds of megabytes, and
// the events pane formats one text per listed row.
inline constexpr size_t EventTextLimit = 64 * 1024;

inline constexpr size_t FuNameCount = 32;
inline constexpr size_t FuShortNameCount = 7;
extern const std::array<const char*, FuShortNameCount> FuShortNames;

struct TFormattedEvent {
    std::string Text;
    uint32_t Fu = 0;
    std::string UnitName = "BASE";
};

// The model loaded from events.txt, read-only once loaded.
class TEventTexts {
public:
    using TErrorBox = std::function<void(const std::string&)>;

    TEventTexts();

    // events.txt from the data folder, else Data/events.txt beside the
    // program; false when neither exists.
    bool LoadEventStrings();
    bool LoadEventStringsFrom(const std::string& path);
    // One line of the file.
    void LoadLine(std::string_view line);

    int FindEventInfo(uint16_t code) const;
    uint8_t GetEventLevel(uint16_t code) const;
    TFormattedEvent FormatEvent(uint16_t code, int32_t index, const uint8_t* data,
                                int32_t length) const;
    std::string BuildCodeFilter(std::string word1, std::string word2) const;

    TEventInfos EventInfos;
    std::array<std::string, FuNameCount> FuNames;
    int32_t FuNameWidth = 5;
    // The modal error box of a broken line; the engine's message sink by
    // default.
    TErrorBox ShowError;

private:
    void LoadFuNames(std::string_view value);
    void LoadEntry(int64_t code, std::string_view line, std::string_view value);
    // FormatEvent's pieces: one item of a known code appended to out.
    void AppendItem(platform::BoundedText& out, const TEventFormatItem& item, const uint8_t* work,
                    int32_t n, TFormattedEvent& result) const;

    size_t FuNamesTaken = 0;
};
