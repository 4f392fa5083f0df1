// Description-file reader: cuts the 8-bit text into lines, sections and
// key/value pairs, and reads the numbers, colours and string sections the
// builders share. GUI thread only (one load at a time per surface); holds no
// lock and no widget.

#include "NedReader.h"

#include "Text.h"

#include <algorithm>

namespace {

// Reads description files held as a byte string in a TMemoryStream: ReadLine cuts trimmed
// non-blank lines, ReadSection gathers a bracketed header and its key/value lines, and
// SplitKeyValue upper-cases keys so FindKey and KeyValue can compare exactly. Values are split
// with NextToken and Unescape and read as numbers or colour names through ParseIntDefault,
// ParseNedInt and ColorByName. AddStringSection turns a section whose keys are integers into a
// TStringSection, one per upper-case name. ReadSection passes the line after each section back
// through its line argument, so one string must be carried through a run of calls.
constexpr char CR = 13;
constexpr char LF = 10;

bool IsLineEnd(char c) {
    return c == CR || c == LF;
}

// "[*" opens a comment line, not a section. A header needs at least three characters, and its
// closing bracket is checked in ReadSection.
bool IsHeader(std::string_view line) {
    return line.size() >= 3 && line[0] == '[' && line[1] != '*';
}

struct TNamedColor {
    std::string_view Name;
    uint32_t Value;
};

// Searched in order and case-insensitively by ColorByName, so "CLRED" and "clred" find the same
// entry.
constexpr TNamedColor NamedColors[] = {
    {"clBlack", 0x000000},
    {"clMaroon", 0x000080},
    {"clGreen", 0x008000},
    {"clOlive", 0x008080},
    {"clNavy", 0x800000},
    {"clPurple", 0x800080},
    {"clTeal", 0x808000},
    {"clGray", 0x808080},
    {"clSilver", 0xC0C0C0},
    {"clRed", 0x0000FF},
    {"clLime", 0x00FF00},
    {"clYellow", 0x00FFFF},
    {"clBlue", 0xFF0000},
    {"clFuchsia", 0xFF00FF},
    {"clAqua", 0xFFFF00},
    {"clWhite", 0xFFFFFF},
    {"clMoneyGreen", 0xC0DCC0},
    {"clSkyBlue", 0xF0CAA6},
    {"clCream", 0xF0FBFF},
    {"clMedGray", 0xA4A0A0},
    {"clNone", clNone},
    {"clDefault", clDefault},
    {"clScrollBar", SystemColorBit | 0},
    {"clBackground", SystemColorBit | 1},
    {"clActiveCaption", SystemColorBit | 2},
    {"clInactiveCaption", SystemColorBit | 3},
    {"clMenu", SystemColorBit | 4},
    {"clWindow", SystemColorBit | 5},
    {"clWindowFrame", SystemColorBit | 6},
    {"clMenuText", SystemColorBit | 7},
    {"clWindowText", SystemColorBit | 8},
    {"clCaptionText", SystemColorBit | 9},
    {"clActiveBorder", SystemColorBit | 10},
    {"clInactiveBorder", SystemColorBit | 11},
    {"clAppWorkSpace", SystemColorBit | 12},
    {"clHighlight", SystemColorBit | 13},
    {"clHighlightText", SystemColorBit | 14},
    {"clBtnFace", SystemColorBit | 15},
    {"clBtnShadow", SystemColorBit | 16},
    {"clGrayText", SystemColorBit | 17},
    {"clBtnText", SystemColorBit | 18},
    {"clInactiveCaptionText", SystemColorBit | 19},
    {"clBtnHighlight", SystemColorBit | 20},
    {"cl3DDkShadow", SystemColorBit | 21},
    {"cl3DLight", SystemColorBit | 22},
    {"clInfoText", SystemColorBit | 23},
    {"clInfoBk", SystemColorBit | 24},
    {"clHotLight", SystemColorBit | 26},
    {"clGradientActiveCaption", SystemColorBit | 27},
    {"clGradientInactiveCaption", SystemColorBit | 28},
    {"clMenuHighlight", SystemColorBit | 29},
    {"clMenuBar", SystemColorBit | 30},
};
static_assert(std::size(NamedColors) == 52);

// The overflow check runs after every digit, so the result always fits 32 bits; "4294967296" is
// refused at its last digit.
std::optional<uint32_t> ParseDigits(std::string_view digits, unsigned base) {
    if (digits.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        value = value * base + d;
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

// The fields of a string-section value: first text, second text, back
// colour, font colour, one ignored field, then style words. A missing field
// keeps its default and ends the line.
void ReadItemFields(std::string rest, TStringSectionItem& item) {
    std::string field;
    // Fields are comma-separated and each is unescaped, so a comma inside a text is written as
    // '~'.
    auto next = [&] { return TNedReader::NextToken(rest, field, true, ','); };
    // A colour field may be a number or a colour name; an empty or unreadable one gives clBtnFace.
    auto color = [&] {
        return static_cast<uint32_t>(
            TNedReader::ParseIntDefault(field, static_cast<int32_t>(clBtnFace)));
    };
    if (!next()) return;
    item.Texts[0] = TNedReader::Unescape(field);
    if (!next()) return;
    item.Texts[1] = TNedReader::Unescape(field);
    if (!next()) return;
    item.BackColor = color();
    if (!next()) return;
    item.FontColor = color();
    // The fifth field is read and dropped; everything after it is style words.
    if (!next()) return;
    // Unknown words are ignored, and case does not matter. For example,
    // "'On','Off',clRed,clWhite,0,bold,italic" sets both texts, both colours and Bold plus Italic.
    while (next()) {
        const std::string word = platform::UpperAscii(field);
        if (word == "BOLD")
            item.Style |= StyleBold;
        else if (word == "ITALIC")
            item.Style |= StyleItalic;
        else if (word == "UNDERLINE")
            item.Style |= StyleUnderline;
        else if (word == "STRIKEOUT")
            item.Style |= StyleStrikeOut;
    }
}

// False when the key is no integer.
bool ParseStringItem(const TSectionData& line, TStringSectionItem& item) {
    auto number = ParseNedInt(line.Key);
    if (!number) return false;
    item.Number = *number;
    ReadItemFields(line.Value, item);
    // Whenever the back colour ends up clBtnFace, whether by default or as written, the font
    // colour is forced to clBtnText, overriding the fourth field.
    if (item.BackColor == clBtnFace) item.FontColor = clBtnText;
    return true;
}

} // namespace

// Accepts an optional sign, then "$", "x", "X" or "0x" for hex; leading blanks are skipped,
// trailing ones are not.
std::optional<int32_t> ParseNedInt(std::string_view text) {
    text = platform::TrimLeft(text);
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    unsigned base = 10;
    if (!text.empty() && (text[0] == '$' || text[0] == 'x' || text[0] == 'X')) {
        base = 16;
        text.remove_prefix(1);
    } else if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // At most eight hex digits are allowed, so "$FFFFFFFF" passes and "$1FFFFFFFF" does not.
    if (base == 16 && text.size() > 8) return std::nullopt;
    auto magnitude = ParseDigits(text, base);
    if (!magnitude) return std::nullopt;
    if (base == 16) {
        // Hex keeps the 32-bit pattern: "$FFFFFFFF" and "-$1" both give -1.
        const uint32_t bits = negative ? 0u - *magnitude : *magnitude;
        return static_cast<int32_t>(bits);
    }
    // Decimal is range-checked instead: "-2147483648" is accepted and "2147483648" is refused.
    const uint64_t limit = negative ? 0x80000000ull : 0x7FFFFFFFull;
    if (*magnitude > limit) return std::nullopt;
    const int64_t value = negative ? -static_cast<int64_t>(*magnitude) : *magnitude;
    return static_cast<int32_t>(value);
}

std::optional<uint32_t> ColorByName(std::string_view name) {
    for (const TNamedColor& color : NamedColors)
        if (platform::EqualsNoCase(color.Name, name)) return color.Value;
    return std::nullopt;
}

// Runs of CR and LF are skipped first, so blank lines never come back; a line of only spaces comes
// back empty. At the end of the stream the line is cleared, false is returned, and Position stays
// at the end.
bool TNedReader::ReadLine(TMemoryStream& stream, std::string& line) {
    const std::string& bytes = stream.Bytes;
    size_t pos = stream.Position;
    while (pos < bytes.size() && IsLineEnd(bytes[pos]))
        ++pos;
    if (pos >= bytes.size()) {
        stream.Position = pos;
        line.clear();
        return false;
    }
    const size_t start = pos;
    while (pos < bytes.size() && !IsLineEnd(bytes[pos]))
        ++pos;
    stream.Position = pos;
    line = platform::Trim(std::string_view(bytes).substr(start, pos - start));
    return true;
}

// line is both input and output: pass the line left by the previous call, or an empty one to
// start. On return it holds the next section's header, or is empty at the end of the stream.
bool TNedReader::ReadSection(TMemoryStream& stream, std::string& line, TSectionInfo& section) {
    section.Data.clear();
    // Anything before the next header is skipped, including a "[*" line that ended the previous
    // section.
    while (!IsHeader(line))
        if (!ReadLine(stream, line)) return false;
    const size_t close = line.find(']');
    // A header without ']' fails the call; "[Main]" gives the name "MAIN".
    if (close == std::string::npos) return false;
    section.Name = platform::UpperAscii(std::string_view(line).substr(1, close - 1));
    // A line blank after trimming belongs to the section and is skipped.
    while (ReadLine(stream, line) && (line.empty() || line.front() != '[')) {
        if (line.empty() || line.front() == '*') continue;
        SplitKeyValue(line, section.Data.emplace_back());
    }
    return true;
}

// Without '=', the whole line becomes the key and the value is empty. Otherwise the key is trimmed
// and upper-cased and the value trimmed, so "color = 5" gives "COLOR" and "5".
void TNedReader::SplitKeyValue(std::string_view line, TSectionData& data) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
        data.Key = line;
        data.Value.clear();
        return;
    }
    data.Key = platform::UpperAscii(platform::Trim(line.substr(0, eq)));
    data.Value = platform::Trim(line.substr(eq + 1));
}

// The comparison is exact, so callers pass upper-case keys. With duplicate keys the first one
// wins.
int TNedReader::FindKey(std::string_view key, const TSectionInfo& section) {
    for (size_t i = 0; i < section.Data.size(); ++i)
        if (section.Data[i].Key == key) return static_cast<int>(i);
    return -1;
}

const std::string* TNedReader::KeyValue(const TSectionInfo& section, std::string_view key) {
    const int i = FindKey(key, section);
    return i < 0 ? nullptr : &section.Data[static_cast<size_t>(i)].Value;
}

// '|' becomes CR and '~' becomes ',', then one quote is stripped from each end independently, so
// "'a~b|c'" gives "a,b" followed by CR and "c".
std::string TNedReader::Unescape(std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '|', CR);
    std::replace(out.begin(), out.end(), '~', ',');
    std::string_view trimmed = platform::Trim(out);
    if (!trimmed.empty() && trimmed.front() == '\'') trimmed.remove_prefix(1);
    if (!trimmed.empty() && trimmed.back() == '\'') trimmed.remove_suffix(1);
    return std::string(trimmed);
}

int32_t TNedReader::ParseIntDefault(std::string_view text, int32_t def) {
    const std::string_view trimmed = platform::Trim(text);
    // A '?' or a comma anywhere in the text makes it unreadable, so the default is returned.
    // Colour names are tried before numbers.
    if (trimmed.empty() || trimmed.find_first_of("?,") != std::string_view::npos) return def;
    if (auto color = ColorByName(trimmed)) return static_cast<int32_t>(*color);
    return ParseNedInt(trimmed).value_or(def);
}

// Returns false only when nothing but blanks is left, clearing rest. The last token, which has no
// separator after it, is always unescaped.
bool TNedReader::NextToken(std::string& rest, std::string& token, bool unescape, char separator) {
    const std::string_view trimmed = platform::Trim(rest);
    if (trimmed.empty()) {
        rest.clear();
        return false;
    }
    const size_t sep = trimmed.find(separator);
    if (sep == std::string_view::npos) {
        token = Unescape(trimmed);
        rest.clear();
        return true;
    }
    const std::string_view before = platform::Trim(trimmed.substr(0, sep));
    token = unescape ? Unescape(before) : std::string(before);
    rest = std::string(trimmed.substr(sep + 1));
    return true;
}

int TNedReader::FindStringSection(std::string_view name) const {
    const std::string upper = platform::UpperAscii(name);
    for (size_t i = 0; i < StringSections.size(); ++i)
        if (StringSections[i].Name == upper) return static_cast<int>(i);
    return -1;
}

// Returns the new index, or -1 for a name already present or for any key that is not an integer;
// on failure nothing is stored.
int TNedReader::AddStringSection(const TSectionInfo& section) {
    if (FindStringSection(section.Name) >= 0) return -1;
    TStringSection added;
    added.Name = section.Name;
    added.Items.reserve(section.Data.size());
    for (const TSectionData& line : section.Data)
        if (!ParseStringItem(line, added.Items.emplace_back())) return -1;
    StringSections.push_back(std::move(added));
    return static_cast<int>(StringSections.size() - 1);
}
