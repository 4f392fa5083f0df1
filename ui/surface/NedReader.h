#pragma once

// The description-file (".ned") reader: lines, sections, key/value pairs,
// the value helpers that the surface builders share (unescaping, tokens,
// numbers and colours) and the string sections that entries name. Pure
// logic: no widget code, so it is tested and fuzzed without a display.
// Files are 8-bit text read as Latin-1; strings here hold those bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Colour words of description files: 0x00BBGGRR, or 0xFF000000 plus a
// system-colour index.
inline constexpr uint32_t clNone = 0x1FFFFFFF;
inline constexpr uint32_t clDefault = 0x20000000;
inline constexpr uint32_t clWindow = 0xFF000005;
inline constexpr uint32_t clBtnFace = 0xFF00000F;
inline constexpr uint32_t clBtnShadow = 0xFF000010;
inline constexpr uint32_t clBtnText = 0xFF000012;
inline constexpr uint32_t SystemColorBit = 0xFF000000;

// Font-style bits of a string item.
inline constexpr uint8_t StyleBold = 1;
inline constexpr uint8_t StyleItalic = 2;
inline constexpr uint8_t StyleUnderline = 4;
inline constexpr uint8_t StyleStrikeOut = 8;

// The whole file in memory, read byte by byte.
struct TMemoryStream {
    std::string Bytes;
    size_t Position = 0;

    size_t Size() const { return Bytes.size(); }
    bool AtEnd() const { return Position >= Bytes.size(); }
};

struct TSectionData {
    std::string Key;
    std::string Value;
};

struct TSectionInfo {
    std::string Name;
    std::vector<TSectionData> Data;
};

struct TStringSectionItem {
    int32_t Number = 0;
    std::array<std::string, 2> Texts;
    uint32_t BackColor = clBtnFace;
    uint32_t FontColor = clWindow;
    uint8_t Style = 0;
};

struct TStringSection {
    std::string Name;
    std::vector<TStringSectionItem> Items;
};

// A description-file integer: optional leading blanks and sign, then decimal
// (must fit 32-bit signed) or hexadecimal after "$", "x" or "0x" (up to 8
// digits, a 32-bit pattern). Anything else is no number.
std::optional<int32_t> ParseNedInt(std::string_view text);
// A colour word by its toolkit name (case-insensitive), if it has one.
std::optional<uint32_t> ColorByName(std::string_view name);

// What the surface inherits: the reader state of one load and its helpers.
class TNedReader {
public:
    // The file of the load in progress; the loader owns its life.
    std::unique_ptr<TMemoryStream> DescStream;
    // The last line read; carries a header line over to the next section.
    std::string CurrentLine;
    std::vector<TStringSection> StringSections;

    // The next line, trimmed (possibly empty); false at the end.
    static bool ReadLine(TMemoryStream& stream, std::string& line);
    static bool ReadSection(TMemoryStream& stream, std::string& line, TSectionInfo& section);
    static void SplitKeyValue(std::string_view line, TSectionData& data);
    static int FindKey(std::string_view key, const TSectionInfo& section);
    static std::string Unescape(std::string_view text);
    static int32_t ParseIntDefault(std::string_view text, int32_t def);
    static bool NextToken(std::string& rest, std::string& token, bool unescape, char separator);

    int FindStringSection(std::string_view name) const;
    // Index of the new section; -1 for a name in use or an item key that is
    // no integer (the file is corrupt).
    int AddStringSection(const TSectionInfo& section);

    // The value of key, or nullptr when the section lacks it.
    static const std::string* KeyValue(const TSectionInfo& section, std::string_view key);
};
