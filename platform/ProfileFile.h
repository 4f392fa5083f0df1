#pragma once

// INI files with the classic profile semantics. An object belongs to one
// thread at a time.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A settings file in the INI form, read with the semantics of the classic
// profile functions: section and key names compare case-insensitively, a
// value is trimmed and loses one pair of enclosing quotes, a missing key
// gives the caller's default, and a section can be read whole as lines.
// Writing keeps every other line as it was and replaces the file atomically.
class ProfileFile {
public:
    // Reads the file; false (and empty contents) when it cannot be read.
    bool Load(const std::string& path);
    void LoadText(std::string_view text);

    std::string ReadString(std::string_view section, std::string_view key,
                           std::string_view defaultValue) const;
    // A leading decimal (or 0x hexadecimal) number; the default when the key
    // is missing, 0 when its value does not start with a number.
    int64_t ReadInt(std::string_view section, std::string_view key, int64_t defaultValue) const;
    bool HasKey(std::string_view section, std::string_view key) const;
    // Every non-empty, non-comment line of the section, trimmed, as it stands.
    std::vector<std::string> ReadSectionLines(std::string_view section) const;

    void WriteString(std::string_view section, std::string_view key, std::string_view value);
    void WriteInt(std::string_view section, std::string_view key, int64_t value);
    // Writes to a temporary file beside the target and renames it into place.
    bool Save(const std::string& path) const;

private:
    std::vector<std::string> Lines;

    // Index of the section's header line, or -1.
    long FindSection(std::string_view section) const;
    // Index of the key's line inside the section starting after header, or -1.
    long FindKey(long header, std::string_view key) const;
    // One past the last line that belongs to the section.
    size_t SectionEnd(long header) const;
};

} // namespace platform
