// INI files read and written with the classic profile semantics: sections
// and keys without regard to case, defaults for missing keys, whole-section
// reads, and saves through a temporary file renamed into place. An object
// belongs to one thread at a time; no locks.

#include "ProfileFile.h"

#include "Text.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace platform {

namespace {
std::string TrimSpaces(std::string_view text) {
    return std::string(Trim(text));
}
} // namespace

namespace {

bool IsHeader(const std::string& trimmed) {
    return trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.find(']') != std::string::npos;
}

std::string HeaderName(const std::string& trimmed) {
    return TrimSpaces(std::string_view(trimmed).substr(1, trimmed.find(']') - 1));
}

bool IsComment(const std::string& trimmed) {
    return trimmed.empty() || trimmed[0] == ';';
}

} // namespace

// Lines are cleared before the open, so a file that cannot be read leaves the object empty rather
// than holding an earlier file.
bool ProfileFile::Load(const std::string& path) {
    Lines.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream buf;
    buf << in.rdbuf();
    LoadText(buf.str());
    return true;
}

void ProfileFile::LoadText(std::string_view text) {
    Lines.clear();
    // A UTF-8 byte order mark is dropped so that it cannot become part of the first line and stop
    // that line from being seen as a header.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    size_t pos = 0;
    // Splits on '\n' and strips one trailing '\r', so CRLF files read like LF files; a final '\n'
    // adds no empty line because the loop ends once pos reaches the size. Example: "a\r\nb\n"
    // gives the lines "a" and "b".
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string line(text.substr(pos, end - pos));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Lines.push_back(std::move(line));
        pos = end + 1;
    }
}

// The first matching header wins, so a later section of the same name is never read or written.
long ProfileFile::FindSection(std::string_view section) const {
    for (size_t i = 0; i < Lines.size(); ++i) {
        std::string t = TrimSpaces(Lines[i]);
        if (IsHeader(t) && EqualsNoCase(HeaderName(t), section)) return static_cast<long>(i);
    }
    return -1;
}

// A section runs up to the next header line or the end of the file; every caller checks that
// header is not -1 before calling.
size_t ProfileFile::SectionEnd(long header) const {
    size_t i = static_cast<size_t>(header) + 1;
    while (i < Lines.size() && !IsHeader(TrimSpaces(Lines[i])))
        ++i;
    return i;
}

// Comments and lines without '=' are skipped. The key is the trimmed text before the first '=', so
// the line "Port = 3" matches "port". The first match in the section wins.
long ProfileFile::FindKey(long header, std::string_view key) const {
    if (header < 0) return -1;
    size_t end = SectionEnd(header);
    for (size_t i = static_cast<size_t>(header) + 1; i < end; ++i) {
        std::string t = TrimSpaces(Lines[i]);
        if (IsComment(t)) continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        if (EqualsNoCase(TrimSpaces(std::string_view(t).substr(0, eq)), key))
            return static_cast<long>(i);
    }
    return -1;
}

bool ProfileFile::HasKey(std::string_view section, std::string_view key) const {
    return FindKey(FindSection(section), key) >= 0;
}

std::string ProfileFile::ReadString(std::string_view section, std::string_view key,
                                    std::string_view defaultValue) const {
    long line = FindKey(FindSection(section), key);
    if (line < 0) return std::string(defaultValue);
    const std::string& l = Lines[static_cast<size_t>(line)];
    // The value is everything after the first '=', so it may itself contain '='. Quotes are
    // removed only when both ends carry the same quote character: "\"x\"" gives x, while "'x\""
    // stays as it is.
    std::string value = TrimSpaces(std::string_view(l).substr(l.find('=') + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return value;
}

int64_t ProfileFile::ReadInt(std::string_view section, std::string_view key,
                             int64_t defaultValue) const {
    // Checked first because an empty ReadString result cannot tell a missing key from an empty
    // value. A missing key gives the default; an empty value gives 0.
    if (!HasKey(section, key)) return defaultValue;
    std::string v = ReadString(section, key, "");
    size_t i = 0;
    bool negative = false;
    if (i < v.size() && (v[i] == '-' || v[i] == '+')) negative = v[i++] == '-';
    int64_t result = 0;
    // Digits are read up to the first non-digit, so "12abc" gives 12. Reading stops once the value
    // passes 0xFFFFFFFF, which keeps the int64 from overflowing: "99999999999" stops at
    // 9999999999.
    if (i + 1 < v.size() && v[i] == '0' && (v[i + 1] == 'x' || v[i + 1] == 'X')) {
        for (i += 2; i < v.size() && std::isxdigit(static_cast<unsigned char>(v[i])); ++i) {
            int d = std::isdigit(static_cast<unsigned char>(v[i]))
                        ? v[i] - '0'
                        : (std::toupper(v[i]) - 'A' + 10);
            result = (result << 4) | d;
            if (result > 0xFFFFFFFFLL) break;
        }
    } else {
        for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
            result = result * 10 + (v[i] - '0');
            if (result > 0xFFFFFFFFLL) break;
        }
    }
    return negative ? -result : result;
}

std::vector<std::string> ProfileFile::ReadSectionLines(std::string_view section) const {
    std::vector<std::string> out;
    long header = FindSection(section);
    if (header < 0) return out;
    size_t end = SectionEnd(header);
    for (size_t i = static_cast<size_t>(header) + 1; i < end; ++i) {
        std::string t = TrimSpaces(Lines[i]);
        if (!IsComment(t)) out.push_back(t);
    }
    return out;
}

void ProfileFile::WriteString(std::string_view section, std::string_view key,
                              std::string_view value) {
    // The key and value are written as given, without quoting or trimming. A replaced line loses
    // its old spacing.
    std::string line = std::string(key) + "=" + std::string(value);
    long header = FindSection(section);
    if (header < 0) {
        // A new section goes at the end of the file, after one blank line unless the file is empty
        // or already ends with a blank line.
        if (!Lines.empty() && !TrimSpaces(Lines.back()).empty()) Lines.emplace_back();
        Lines.push_back("[" + std::string(section) + "]");
        Lines.push_back(line);
        return;
    }
    long existing = FindKey(header, key);
    if (existing >= 0) {
        Lines[static_cast<size_t>(existing)] = line;
        return;
    }
    // After the section's last non-empty line, so blank separators stay put.
    size_t at = SectionEnd(header);
    // Example: for the lines "[A]", "x=1", "", "[B]", SectionEnd is 3, the loop steps back to 2,
    // and the new key lands before the blank line.
    while (at > static_cast<size_t>(header) + 1 && TrimSpaces(Lines[at - 1]).empty())
        --at;
    Lines.insert(Lines.begin() + static_cast<long>(at), line);
}

void ProfileFile::WriteInt(std::string_view section, std::string_view key, int64_t value) {
    WriteString(section, key, std::to_string(value));
}

bool ProfileFile::Save(const std::string& path) const {
    // Any leftover ".tmp" file is truncated. Every line is written with "\n", so a CRLF file is
    // saved with LF endings.
    std::string temp = path + ".tmp";
    {
        // The inner scope closes the stream before the rename, so the rename only sees a fully
        // flushed file.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        for (const auto& l : Lines)
            out << l << "\n";
        out.flush();
        if (!out) {
            unlink(temp.c_str());
            return false;
        }
    }
    // On failure the temporary file is removed and the target is left untouched.
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

} // namespace platform
