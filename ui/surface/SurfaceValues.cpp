// Pure surface logic: values from a configuration image, display texts,
// edit masks and read runs. Called on the GUI thread on a snapshot of the
// image, so nothing here locks.

#include "SurfaceValues.h"

#include "Format.h"
#include "MStruct.h"
#include "Text.h"
#include "utils.h"

#include <algorithm>
#include <iterator>

namespace {

// Reinterprets the bits as two's complement, so 0xFFFFFFFF reads as -1 in the decimal and float
// texts.
int32_t AsSigned(uint32_t value) {
    return static_cast<int32_t>(value);
}

bool FormatTakesFloat(std::string_view format) {
    // A format with no conversion counts as taking a float and is printed as it stands; two or
    // more conversions never fit one value.
    const std::vector<char> conversions = platform::FormatConversions(format);
    if (conversions.size() > 1) return false;
    return conversions.empty() ||
           std::string_view("fFeEgG").find(conversions[0]) != std::string_view::npos;
}

// A FORMAT text that cannot take its one value is shown as it stands.
std::string FormatOrLiteral(std::string_view format, bool fits, platform::FormatArg arg) {
    // The caller decides whether the format can take the argument; returning the text unformatted
    // keeps a mismatched conversion from reading a value of the wrong type.
    if (!fits) return std::string(format);
    return platform::FormatV(format, {arg});
}

// Delphi-style mask characters and their input-mask equivalents.
char MaskChar(char c) {
    // '0' and '9' swap places, and any character without a mapping returns 0 so TranslateEditMask
    // falls through to its later branches.
    switch (c) {
    case 'L':
        return 'A';
    case 'l':
        return 'a';
    case 'A':
        return 'N';
    case 'a':
        return 'n';
    case 'C':
        return 'X';
    case 'c':
        return 'x';
    case '0':
        return '9';
    case '9':
        return '0';
    case '#':
        return '#';
    default:
        return 0;
    }
}

// Characters in this set would act as mask commands, so literal copies of them get a backslash.
bool IsInputMaskMeta(char c) {
    return std::string_view("AaNnXx90Dd#HhBb><!;[]{}\\").find(c) != std::string_view::npos;
}

} // namespace

uint8_t ImageByte(TImage image, uint32_t offset) {
    return offset < image.size() ? image[offset] : 0;
}

uint32_t RawEntryValue(const TComponentInfo& entry, TImage image) {
    uint32_t raw = 0;
    // At most four bytes fit the result; the first offset is the lowest byte, so offsets {7,3}
    // with bytes 0x34 and 0x12 give 0x1234.
    const size_t n = std::min<size_t>(entry.Offsets.size(), 4);
    for (size_t i = 0; i < n; ++i)
        raw |= static_cast<uint32_t>(ImageByte(image, entry.Offsets[i])) << (8 * i);
    return raw;
}

uint32_t GetEntryValue(const TComponentInfo& entry, TImage image) {
    const size_t n = entry.Offsets.size();
    // Five or more offsets mean a stamped entry, for which no value is read.
    if (n == 0 || n >= StampOffsets) return 0;
    for (uint16_t offset : entry.Offsets)
        if (offset >= image.size()) return 0;
    // The raw little-endian value passes to ExtractBits with the entry's Index, and the result is
    // reinterpreted as unsigned.
    return static_cast<uint32_t>(ExtractBits(entry.Index, AsSigned(RawEntryValue(entry, image))));
}

uint32_t GetEntryStamp(const TComponentInfo& entry, TImage image) {
    if (entry.Offsets.empty()) return 0;
    // Start and length are both clamped. With a 100-byte image, first offset 98 and 6 offsets,
    // only bytes 98 and 99 are hashed. The bytes are contiguous from the first offset, not the
    // listed offsets.
    const size_t start = std::min<size_t>(entry.Offsets.front(), image.size());
    const size_t length = std::min(entry.Offsets.size(), image.size() - start);
    return CalcCrc32(image.data() + start, length);
}

uint32_t GetCompareValue(const TComponentInfo& entry, TImage image) {
    // Stamped entries compare by hash, so a change to any of their hashed bytes is noticed even
    // though they have no value.
    if (entry.Offsets.size() >= StampOffsets) return GetEntryStamp(entry, image);
    return GetEntryValue(entry, image);
}

std::string GetEntryString(const TComponentInfo& entry, TImage image) {
    std::string text;
    for (uint16_t offset : entry.Offsets) {
        const uint8_t byte = ImageByte(image, offset);
        // A byte past the image end reads as 0, so it also ends the string.
        if (byte == 0) break;
        text.push_back(static_cast<char>(byte));
    }
    return text;
}

int FindTabIndex(const TStringSection& section, uint32_t value) {
    for (size_t i = 0; i < section.Items.size(); ++i)
        if (static_cast<uint32_t>(section.Items[i].Number) == value) return static_cast<int>(i);
    return 0;
}

const TStringSectionItem* FindStringItem(const std::vector<TStringSection>& sections,
                                         int32_t section, uint32_t value) {
    if (section < 0 || static_cast<size_t>(section) >= sections.size()) return nullptr;
    const TStringSection& found = sections[static_cast<size_t>(section)];
    // When no item has the number, FindTabIndex returns 0 and the first item is used.
    if (found.Items.empty()) return nullptr;
    return &found.Items[static_cast<size_t>(FindTabIndex(found, value))];
}

std::string CounterText(uint32_t value, std::string_view format) {
    if (format.empty()) format = "%d";
    // The format must hold exactly one integer conversion, or it is shown literally.
    return FormatOrLiteral(format, platform::IsSingleIntFormat(format), AsSigned(value));
}

std::string FloatValueText(uint32_t value, double multiplier, std::string_view format) {
    if (format.empty()) format = "%f";
    // Scaling happens after the signed reinterpretation, so 0xFFFFFFFE with multiplier 0.5 formats
    // -1.0.
    const double scaled = static_cast<double>(AsSigned(value)) * multiplier;
    return FormatOrLiteral(format, FormatTakesFloat(format), scaled);
}

std::string HexDumpText(const TComponentInfo& entry, TImage image) {
    std::string text;
    text.reserve(entry.Offsets.size() * 2);
    for (uint16_t offset : entry.Offsets)
        text += platform::Format("%.2x", {ImageByte(image, offset)});
    return text;
}

std::string IpText(uint32_t value) {
    // The lowest byte comes first, so 0x0100A8C0 shows as 192.168.0.1.
    return platform::Format("%d.%d.%d.%d",
                            {value & 0xFF, value >> 8 & 0xFF, value >> 16 & 0xFF, value >> 24});
}

std::string MacText(const TComponentInfo& entry, TImage image) {
    std::string text;
    // Uses at most six offsets; each byte is written as uppercase hex followed by a colon.
    const size_t n = std::min<size_t>(entry.Offsets.size(), 6);
    for (size_t i = 0; i < n; ++i)
        text = platform::Format("%s%.2X:", {text, ImageByte(image, entry.Offsets[i])});
    // Drops the trailing colon; an entry without offsets gives an empty text.
    if (!text.empty()) text.pop_back();
    return text;
}

std::string SecCounterText(uint32_t value) {
    // 90061 seconds give 1 day with 3661 left, shown as "1d 01:01:01"; below one day the day part
    // is left out.
    const uint32_t days = value / 86400, rest = value % 86400;
    const uint32_t h = rest / 3600, m = rest % 3600 / 60, s = rest % 60;
    if (days > 0) return platform::Format("%dd %.2d:%.2d:%.2d", {days, h, m, s});
    return platform::Format("%.2d:%.2d:%.2d", {h, m, s});
}

std::string DateTimeText(uint32_t value) {
    return UnixToStr(value);
}

std::string DateWText(uint32_t value) {
    return PackedDateToStr(static_cast<uint16_t>(value));
}

bool EditValueText(const TComponentInfo& entry, TImage image, std::string& text) {
    // The value is read before the switch, though mode 0 shows the string and does not use it.
    const uint32_t value = GetEntryValue(entry, image);
    switch (entry.StrSection) {
    case 0:
        text = GetEntryString(entry, image);
        return true;
    case 1:
    case 5:
        text = platform::Format("%x", {value});
        return true;
    case 2:
    case 4:
        text = platform::Format("%d", {AsSigned(value)});
        return true;
    case 6:
        text = DateWText(value);
        return true;
    // Any other SENDMODE returns false and leaves the caller's text untouched.
    default:
        return false;
    }
}

std::string LocationLine(const TComponentInfo& entry, TImage image) {
    const size_t n = entry.Offsets.size();
    if (n == 0) return {};
    const uint16_t first = entry.Offsets.front();
    // Stamped entries show their start offset, their count and their bytes as a string instead of
    // raw and extracted values.
    if (n >= StampOffsets)
        return platform::Format("String($%.2X,%d) = %s", {first, n, GetEntryString(entry, image)});
    // "%.x" prints nothing for 0 with this formatter; "%x" gives the same
    // digits otherwise.
    return platform::Format(
        "$%.8x,%d:$%.8x($%x) -> $%x",
        {first, n, RawEntryValue(entry, image), entry.Index, GetEntryValue(entry, image)});
}

std::string TranslateEditMask(std::string_view mask) {
    // Fields are separated by ';': the first is the pattern, the second is skipped, and the third
    // supplies the blank character.
    const size_t fieldEnd = mask.find(';');
    const std::string_view pattern = mask.substr(0, fieldEnd);
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        // The escape and its character are copied as a pair, so the escaped character is never
        // translated.
        if (c == '\\' && i + 1 < pattern.size()) {
            out += '\\';
            out += pattern[++i];
        } else if (c == '<' && i + 1 < pattern.size() && pattern[i + 1] == '>') {
            out += '!';
            ++i;
        } else if (c == '>' || c == '<') {
            out += c;
        } else if (c == '!') {
            continue; // leading blanks: the input mask has no such option
        } else if (char m = MaskChar(c)) {
            out += m;
        } else if (c == '_') {
            out += ' ';
        } else {
            // Example: "!000;1;_" drops '!', turns 000 into 999 and appends ";_", giving "999;_".
            if (IsInputMaskMeta(c)) out += '\\';
            out += c;
        }
    }
    // The third field is the blank character.
    if (fieldEnd != std::string_view::npos) {
        const size_t second = mask.find(';', fieldEnd + 1);
        if (second != std::string_view::npos && second + 1 < mask.size())
            (out += ';') += mask[second + 1];
    }
    return out;
}

void SortOffsets(TTabOffsets& offsets) {
    std::sort(offsets.begin(), offsets.end());
}

void SortUniqueOffsets(TTabOffsets& offsets) {
    SortOffsets(offsets);
    // std::unique removes only adjacent repeats, which is why the sort comes first.
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
}

TTabOffsets PageOffsets(TTabOffsets own, const TTabOffsets& common) {
    SortUniqueOffsets(own);
    TTabOffsets merged;
    merged.reserve(own.size() + common.size());
    // set_union needs both inputs sorted. An offset present in both lists is written once.
    std::set_union(own.begin(), own.end(), common.begin(), common.end(),
                   std::back_inserter(merged));
    return merged;
}

TTabRanges MakeRuns(const TTabOffsets& offsets, uint8_t maxRun) {
    TTabRanges runs;
    if (maxRun == 0 || offsets.empty()) return runs;
    size_t start = 0, last = 0;
    // Each run is capped at maxRun bytes from its first offset. The sum is taken in 32 bits so a
    // high uint16 offset cannot wrap.
    uint32_t limit = offsets[0] + uint32_t{maxRun};
    auto close = [&] {
        // The length is at most maxRun because every member is below limit, so it fits the
        // uint8_t.
        runs.push_back({offsets[start], static_cast<uint8_t>(offsets[last] - offsets[start] + 1)});
    };
    for (size_t i = 0; i < offsets.size(); ++i) {
        // Offsets must be ascending, so the gap is never negative. For {10,12,40} with maxRun 16,
        // 12 joins and 40 starts a new run, giving {10,3} and {40,1}.
        if (offsets[i] < limit && uint32_t{offsets[i]} - offsets[last] < RunGapLimit) {
            last = i;
            continue;
        }
        close();
        start = last = i;
        limit = offsets[i] + uint32_t{maxRun};
    }
    // The last open run is closed after the loop; when the input is not empty there is always one.
    close();
    return runs;
}
