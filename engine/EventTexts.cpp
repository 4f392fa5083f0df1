// The event texts: reading events.txt into per-code items (literal text and
// one conversion each, checked against what the formatter can serve), and
// formatting a frame's code and data with them into a text of at most
// EventTextLimit bytes. No thread of its own; the model is read-only once
// loaded.

#include "EventTexts.h"

#include "Folders.h"
#include "Format.h"
#include "MStruct.h"
#include "MessageSink.h"
#include "Text.h"
#include "utils.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>

using platform::BoundedText;
using platform::Format;

const std::array<const char*, FuShortNameCount> FuShortNames = {"SYS#1", "CU#1", "REG#1", "RU#1",
                                                                "EU#1",  "RU#",  "NTU#"};

namespace {

using platform::ParseInteger;
using platform::Trim;
using platform::TrimRight;
using platform::UpperLatin1;

void DefaultErrorBox(const std::string& text) {
    ShowErrorMessage(text);
}

// ---------------------------------------------------------------------------
// Parsing one conversion of events.txt

enum class TSpecResult { Ok, Rejected, BadFormat };

bool IsFloatConversion(char c) {
    return c == 'f' || c == 'F' || c == 'e' || c == 'E' || c == 'g' || c == 'G';
}

// The formatter takes exactly one value per item: the item's format text
// must have a conversion that fits that value, and no other.
bool FormatFitsKind(const TEventFormatItem& item) {
    switch (item.Kind) {
    case EfkSigned:
    case EfkUnsigned:
    case EfkHex:
        return platform::IsSingleIntFormat(item.FormatText);
    case EfkFloat: {
        auto conversions = platform::FormatConversions(item.FormatText);
        return conversions.size() == 1 && IsFloatConversion(conversions[0]);
    }
    case EfkText: {
        auto conversions = platform::FormatConversions(item.FormatText);
        return conversions.size() == 1 && conversions[0] == 's';
    }
    default:
        return true;
    }
}

uint8_t SpecialKind(std::string_view spec) {
    switch (spec[1]) {
    case 'b':
        if (spec.size() < 3) return EfkNone;
        if (spec[2] == 'b') return EfkBytes;
        if (spec[2] == 'w') return EfkWords;
        if (spec[2] == 'd') return EfkDwords;
        return EfkNone;
    case 'j':
        return EfkUnitJ;
    case 'k':
        return EfkUnitk;
    case 'J':
        return EfkUnitJ1;
    case 'K':
        return EfkUnitK1;
    case 'M':
        return EfkFuName;
    case 'G':
        return EfkGroup;
    case 'N':
        return EfkNumber;
    default:
        return EfkNone;
    }
}

uint8_t LetterKind(std::string_view formatText) {
    static constexpr std::pair<char, uint8_t> letters[] = {
        {'f', EfkFloat}, {'u', EfkUnsigned}, {'d', EfkSigned}, {'x', EfkHex},
        {'X', EfkHex},   {'t', EfkDate},     {'s', EfkText},   {'O', EfkFuValue},
    };
    for (auto [letter, kind] : letters)
        if (formatText.find(letter) != std::string_view::npos) return kind;
    return EfkNone;
}

// %[n=text][text]...: a counter numbers the entries without their own value.
void ParseValueMap(std::string_view formatText, TStringArray& map) {
    int64_t counter = 0;
    size_t pos = 1;
    for (;;) {
        size_t open = formatText.find('[', pos);
        if (open == std::string_view::npos) return;
        size_t close = formatText.find(']', open + 1);
        if (close == std::string_view::npos) return;
        std::string_view entry = formatText.substr(open + 1, close - open - 1);
        TStringValue value{static_cast<int32_t>(counter), std::string(entry)};
        size_t eq = entry.find('=');
        int64_t n = 0;
        if (eq != std::string_view::npos && ParseInteger(entry.substr(0, eq), n) &&
            n >= INT32_MIN && n <= INT32_MAX) {
            value.Value = static_cast<int32_t>(n);
            value.Text = std::string(entry.substr(eq + 1));
        }
        counter = static_cast<int64_t>(value.Value) + 1;
        map.push_back(std::move(value));
        pos = close + 1;
    }
}

// The integer before the first sep of rest; rest moves past it, trimmed.
bool TakeInteger(std::string_view& rest, char sep, int64_t& value) {
    size_t at = rest.find(sep);
    if (at == std::string_view::npos) return false;
    if (!ParseInteger(Trim(rest.substr(0, at)), value)) return false;
    rest = Trim(rest.substr(at + 1));
    return true;
}

// first,count:mask%format
TSpecResult ParseDataSpec(std::string_view spec, TEventFormatItem& item) {
    std::string_view rest = spec;
    int64_t first = 0, count = 0;
    if (!TakeInteger(rest, ',', first) || !TakeInteger(rest, ':', count))
        return TSpecResult::Rejected;
    // The last byte, first + count - 1, lies within the 240 bytes of the
    // expanded data; tested without that sum, which 64-bit numbers overflow.
    if (first < 0 || count < 0 || count > 240 - first) return TSpecResult::Rejected;
    for (int64_t i = 0; i < count; ++i)
        item.ByteIndexes.push_back(static_cast<uint8_t>(first + i));
    size_t percent = rest.find('%');
    if (percent == std::string_view::npos) return TSpecResult::Rejected;
    int64_t mask = 0;
    if (!ParseInteger(Trim(rest.substr(0, percent)), mask) || mask < INT32_MIN || mask > UINT32_MAX)
        return TSpecResult::Rejected;
    item.Mask = static_cast<uint32_t>(mask);
    std::string_view formatText = rest.substr(percent);
    if (formatText.size() < 2) return TSpecResult::Rejected;
    item.Kind = formatText[1] == '[' ? static_cast<uint8_t>(EfkMap) : LetterKind(formatText);
    if (item.Kind == EfkFloat) {
        size_t f = formatText.find('f');
        std::string_view factor = Trim(formatText.substr(f + 1));
        formatText = formatText.substr(0, f + 1);
        // The surfaces' MULTIPLIER rule: no nan, inf or exponent.
        if (!factor.empty()) {
            const std::optional<double> multiplier = platform::ParseDecimal(factor);
            if (!multiplier) return TSpecResult::Rejected;
            item.Multiplier = *multiplier;
        }
    }
    item.FormatText = std::string(formatText);
    if (item.Kind == EfkMap) ParseValueMap(item.FormatText, item.ValueMap);
    return FormatFitsKind(item) ? TSpecResult::Ok : TSpecResult::BadFormat;
}

TSpecResult ParseSpec(std::string_view spec, TEventFormatItem& item) {
    if (spec.size() < 2) return TSpecResult::Rejected;
    if (spec[0] != '%') return ParseDataSpec(spec, item);
    item.Kind = SpecialKind(spec);
    item.FormatText = std::string(spec);
    return TSpecResult::Ok;
}

// ---------------------------------------------------------------------------
// FormatEvent helpers

constexpr int32_t WorkAreaSize = 256;
constexpr int32_t ExpandedLimit = 240;

// Zero-suppressed data: a bitmap byte, then one byte per set bit.
int32_t ExpandData(const uint8_t* data, int32_t length, uint8_t* work) {
    int32_t in = 0, n = 0;
    while (in < length && n < ExpandedLimit) {
        uint8_t bitmap = data[in++];
        for (int bit = 0; bit < 8 && n < ExpandedLimit; ++bit) {
            bool present = (bitmap >> bit & 1) && in < length;
            work[n++] = present ? data[in++] : 0;
        }
    }
    return n;
}

void AppendGroups(BoundedText& out, const uint8_t* work, int32_t n, int32_t size,
                  const char* format) {
    for (int32_t at = 0; at < n && !out.Full(); at += size) {
        uint32_t value = 0;
        for (int32_t j = 0; j < size && at + j < n; ++j)
            value |= static_cast<uint32_t>(work[at + j]) << (8 * j);
        out.AppendFormat(format, {value});
    }
}

void AppendMapText(BoundedText& out, const TEventFormatItem& item, int32_t value) {
    for (const TStringValue& entry : item.ValueMap) {
        if (entry.Value != value) continue;
        out.Append(entry.Text);
        return;
    }
    out.AppendFormat("%u", {static_cast<uint32_t>(value)});
}

// The items that name the unit: they still count once the text is full, so
// an event's unit does not depend on how long its text grew.
bool NamesUnit(uint8_t kind) {
    return kind == EfkUnitJ || kind == EfkUnitJ1 || kind == EfkFuName || kind == EfkFuValue;
}

void AppendUnit(const TEventFormatItem& item, uint8_t d0, TFormattedEvent& result) {
    uint32_t unit = d0 >> 5 & 7;
    result.Fu = unit;
    if (unit <= 4) {
        result.UnitName = FuShortNames[unit];
    } else if (unit <= 6) {
        int number = (d0 >> 3 & 3) + (item.Kind == EfkUnitJ1 ? 1 : 0);
        result.UnitName = Format("%s%d", {FuShortNames[unit], number});
    }
}

} // namespace

TEventTexts::TEventTexts() : ShowError(DefaultErrorBox) {
    static constexpr const char* groups[] = {"SYS", "CU", "REG", "RU", "EU", "RU", "NTU"};
    for (size_t i = 0; i < 28; ++i)
        FuNames[i] = Format("%s#%d", {groups[i / 4], i % 4 + 1});
    for (size_t i = 28; i < FuNameCount; ++i)
        FuNames[i] = "?";
}

bool TEventTexts::LoadEventStrings() {
    std::string path = DataPath("events.txt");
    if (!platform::FileExists(path)) path = ExePath("Data/events.txt");
    if (!platform::FileExists(path)) return false;
    return LoadEventStringsFrom(path);
}

bool TEventTexts::LoadEventStringsFrom(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::string line;
    // The file is 8-bit text; its texts join the engine's UTF-8 here.
    while (std::getline(file, line))
        LoadLine(platform::Latin1ToUtf8(line));
    return true;
}

void TEventTexts::LoadLine(std::string_view line) {
    line = Trim(line);
    if (line.empty() || line.front() == '*') return;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return;
    std::string_view key = Trim(line.substr(0, eq));
    std::string_view value = Trim(line.substr(eq + 1));
    int64_t code = 0;
    if (ParseInteger(key, code)) {
        LoadEntry(code, line, value);
        return;
    }
    if (platform::EqualsNoCase(key, "FUSTR")) LoadFuNames(value);
}

void TEventTexts::LoadFuNames(std::string_view value) {
    // Index 31 keeps "?" whatever the file says.
    for (;;) {
        size_t comma = value.find(',');
        if (FuNamesTaken >= FuNameCount - 1) break;
        FuNames[FuNamesTaken++] = std::string(Trim(value.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    size_t width = 0;
    for (const std::string& name : FuNames)
        width = std::max(width, name.size());
    FuNameWidth = static_cast<int32_t>(width);
}

void TEventTexts::LoadEntry(int64_t code, std::string_view line, std::string_view value) {
    if (code < 0 || code > 32766) return;
    TEventInfo info;
    info.Code = static_cast<uint16_t>(code);
    info.Line = std::string(line);
    if (!value.empty() && value.front() == '-') {
        value = {};
    } else if (!value.empty() && value.front() == '*') {
        value.remove_prefix(1);
        info.Marked = 0;
    }
    if (!value.empty()) info.Level = 0;

    std::string pending;
    size_t i = 0;
    while (i < value.size()) {
        char c = value[i];
        if (c != '<') {
            pending += c;
            ++i;
            continue;
        }
        if (i + 1 < value.size() && value[i + 1] == '<') {
            pending += '<';
            i += 2;
            continue;
        }
        size_t close = value.find('>', i + 1);
        if (close == std::string_view::npos) {
            ShowError(Format("Failed to load eventstring(%s)", {line}));
            pending.clear();
            break;
        }
        TEventFormatItem item;
        item.Prefix = std::move(pending);
        pending.clear();
        TSpecResult result = ParseSpec(Trim(value.substr(i + 1, close - i - 1)), item);
        // A format text the formatter cannot serve with its one value
        // loses the whole line: the event then shows its raw form.
        if (result == TSpecResult::BadFormat) return;
        if (result == TSpecResult::Ok) info.Items.push_back(std::move(item));
        i = close + 1;
    }
    if (!pending.empty()) {
        TEventFormatItem tail;
        tail.Prefix = std::move(pending);
        info.Items.push_back(std::move(tail));
    }
    EventInfos.push_back(std::move(info));
}

int TEventTexts::FindEventInfo(uint16_t code) const {
    uint16_t plain = code & 0x7FFF;
    for (size_t i = 0; i < EventInfos.size(); ++i)
        if (EventInfos[i].Code == plain) return static_cast<int>(i);
    return -1;
}

uint8_t TEventTexts::GetEventLevel(uint16_t code) const {
    int index = FindEventInfo(code);
    return index < 0 ? 0 : EventInfos[static_cast<size_t>(index)].Level;
}

namespace {

// The frame's data as the items read them: zero-suppressed data expanded,
// plain data copied; the count of bytes present.
int32_t ReadEventData(uint16_t code, const uint8_t* data, int32_t length, uint8_t* work) {
    if (code & 0x8000) return ExpandData(data, length, work);
    const int32_t n = std::min(length, WorkAreaSize);
    if (n > 0) std::memcpy(work, data, static_cast<size_t>(n));
    return n;
}

// The text of a code without an entry: the code and the data bytes.
std::string UnknownEventText(uint16_t code, const uint8_t* work, int32_t length) {
    std::string text = Format("Unknow=%.4x, Data=", {code});
    for (int32_t i = 0; i < std::min(length, WorkAreaSize); ++i)
        text += Format("%.2x ", {work[i]});
    return std::string(TrimRight(text));
}

// The item's value from its data bytes (at most four, low byte first) under
// its mask, or its text; false when a byte lies beyond the data.
bool ItemValue(const TEventFormatItem& item, const uint8_t* work, int32_t n, int32_t& value,
               std::string& text) {
    if (item.Kind == EfkText) {
        for (uint8_t at : item.ByteIndexes) {
            if (work[at] == 0) break;
            text += static_cast<char>(work[at]);
        }
        return true;
    }
    uint32_t raw = 0;
    const size_t used = std::min<size_t>(item.ByteIndexes.size(), 4);
    for (size_t j = 0; j < used; ++j) {
        const uint8_t at = item.ByteIndexes[j];
        if (at >= n) return false;
        raw |= static_cast<uint32_t>(work[at]) << (8 * j);
    }
    value = ExtractBits(item.Mask, static_cast<int32_t>(raw));
    return true;
}

} // namespace

TFormattedEvent TEventTexts::FormatEvent(uint16_t code, int32_t index, const uint8_t* data,
                                         int32_t length) const {
    TFormattedEvent result;
    uint8_t work[WorkAreaSize] = {};
    if (!data || length < 0) length = 0;
    const int32_t n = ReadEventData(code, data, length, work);
    if (index < 0) index = FindEventInfo(code);
    if (index < 0 || static_cast<size_t>(index) >= EventInfos.size()) {
        result.Text = UnknownEventText(code, work, length);
        return result;
    }
    // Leading blanks are dropped as they come, so the bound holds for the
    // trimmed text and blank padding before it costs nothing.
    BoundedText out(EventTextLimit, BoundedText::Leading::DropBlanks);
    for (const TEventFormatItem& item : EventInfos[static_cast<size_t>(index)].Items)
        AppendItem(out, item, work, n, result);
    result.Text = std::string(out.View());
    return result;
}

void TEventTexts::AppendItem(BoundedText& out, const TEventFormatItem& item, const uint8_t* work,
                             int32_t n, TFormattedEvent& result) const {
    if (out.Full() && !NamesUnit(item.Kind)) return;
    std::string text;
    int32_t value = 0;
    // Data bytes the frame does not carry print nothing, not even the
    // literal text before them.
    if (!ItemValue(item, work, n, value, text)) return;
    const uint8_t d0 = work[0];
    out.Append(item.Prefix);
    switch (item.Kind) {
    case EfkSigned:
    case EfkUnsigned:
    case EfkHex:
        out.AppendFormat(item.FormatText, {value});
        break;
    case EfkFloat:
        out.AppendFormat(item.FormatText, {static_cast<double>(value) * item.Multiplier});
        break;
    case EfkDate:
        out.Append(PackedDateToStr(static_cast<uint16_t>(value)));
        break;
    case EfkText:
        out.AppendFormat(item.FormatText, {platform::Latin1ToUtf8(text)});
        break;
    case EfkMap:
        AppendMapText(out, item, value);
        break;
    case EfkBytes:
        AppendGroups(out, work, n, 1, "%.2x ");
        break;
    case EfkWords:
        AppendGroups(out, work, n, 2, "%.4x");
        break;
    case EfkDwords:
        AppendGroups(out, work, n, 4, "%.8x");
        break;
    case EfkUnitJ:
    case EfkUnitJ1:
        AppendUnit(item, d0, result);
        break;
    case EfkUnitk:
        out.AppendFormat("%d", {d0 & 7});
        break;
    case EfkUnitK1:
        out.AppendFormat("%d", {(d0 & 7) + 1});
        break;
    case EfkFuName:
        result.Fu = d0 >> 3 & 31;
        result.UnitName = std::string(Trim(FuNames[result.Fu]));
        break;
    case EfkFuValue:
        result.Fu = static_cast<uint32_t>(value) >> 3 & 31;
        result.UnitName = std::string(Trim(FuNames[result.Fu]));
        break;
    case EfkGroup:
        out.AppendFormat("%d", {(d0 >> 4 & 15) + 1});
        break;
    case EfkNumber:
        out.AppendFormat("%.2d", {(d0 & 15) + 1});
        break;
    default:
        break;
    }
}

std::string TEventTexts::BuildCodeFilter(std::string word1, std::string word2) const {
    if (word1.empty() && word2.empty()) return {};
    if (word1.empty()) word1 = word2;
    if (word2.empty()) word2 = word1;
    // The texts came from a Latin-1 file: its accented letters fold too,
    // on both sides.
    word1 = UpperLatin1(word1);
    word2 = UpperLatin1(word2);
    std::string condition;
    for (const TEventInfo& info : EventInfos) {
        bool has1 = false, has2 = false;
        for (const TEventFormatItem& item : info.Items) {
            std::string prefix = UpperLatin1(item.Prefix);
            has1 = has1 || prefix.find(word1) != std::string::npos;
            has2 = has2 || prefix.find(word2) != std::string::npos;
        }
        if (has1 && has2)
            condition += Format(" or code=%d or code=%d", {info.Code, info.Code | 0x8000});
    }
    if (condition.empty()) return "code=-1";
    return std::string(Trim(std::string_view(condition).substr(4)));
}
