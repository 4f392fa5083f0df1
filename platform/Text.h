#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Small text helpers with the rules the system's files and options use:
// "blank" is any character at or below the space character, and case is
// folded for the ASCII letters only, unless a helper says otherwise.
namespace platform {

inline bool IsBlank(char c) {
    return static_cast<unsigned char>(c) <= ' ';
}

inline std::string_view TrimLeft(std::string_view text) {
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    return text;
}

inline std::string_view TrimRight(std::string_view text) {
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

inline std::string_view Trim(std::string_view text) {
    return TrimRight(TrimLeft(text));
}

inline std::string UpperAscii(std::string_view text) {
    std::string upper(text);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

// UTF-8 text with its ASCII and Latin-1 letters in upper case (o with
// diaeresis becomes O with diaeresis), for searches that ignore case in the
// texts of the system's 8-bit files. A letter whose upper case lies outside
// Latin-1 (sharp s, y with diaeresis, micro sign) stays as it is, like every
// other character.
inline std::string UpperLatin1(std::string_view text) {
    std::string upper(text);
    for (size_t i = 0; i < upper.size(); ++i) {
        const auto byte = static_cast<unsigned char>(upper[i]);
        if (byte >= 'a' && byte <= 'z') {
            upper[i] = static_cast<char>(byte - 'a' + 'A');
            continue;
        }
        if (byte != 0xC3 || i + 1 == upper.size()) continue;
        // U+00E0..U+00FE are C3 A0..C3 BE, their upper cases C3 80..C3 9E;
        // U+00F7 is the division sign. The follower stays above 0x7F and is
        // never C3, so the loop's next look at it changes nothing.
        const auto next = static_cast<unsigned char>(upper[i + 1]);
        if (next >= 0xA0 && next <= 0xBE && next != 0xB7)
            upper[i + 1] = static_cast<char>(next - 0x20);
    }
    return upper;
}

// An integer as people write it in the system's files and inputs: decimal
// with an optional sign, or hexadecimal after "$" or "0x"; no blanks. What
// int64_t cannot hold is not a number: it never wraps into another value.
inline bool ParseInteger(std::string_view text, int64_t& value) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (!text.empty() && text.front() == '$') {
        base = 16;
        text.remove_prefix(1);
    } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return false;
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    // A negative number reaches one further than a positive one.
    constexpr uint64_t lowest = uint64_t{1} << 63;
    if (magnitude > (negative ? lowest : lowest - 1)) return false;
    // The negation is done unsigned, so the lowest value has no overflow.
    value = static_cast<int64_t>(negative ? 0 - magnitude : magnitude);
    return true;
}

// A decimal number with '.' whatever the locale: an optional sign, digits
// and an optional fraction (either side of the point may be empty, not
// both); anything else, or a value out of range, none.
inline std::optional<double> ParseDecimal(std::string_view text) {
    text = Trim(text);
    auto digits = [&](size_t from) {
        while (from < text.size() && text[from] >= '0' && text[from] <= '9')
            ++from;
        return from;
    };
    // Only an optional sign, digits and an optional fraction: the number
    // reader alone would take nan, inf and exponents, and no '+'. Files
    // written as ".5" or "5." always read, so either side may be empty.
    const size_t sign = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    size_t end = digits(sign);
    size_t digitCount = end - sign;
    if (end < text.size() && text[end] == '.') {
        const size_t fraction = end + 1;
        end = digits(fraction);
        digitCount += end - fraction;
    }
    if (digitCount == 0 || end != text.size()) return std::nullopt;
    const std::string_view number = text.substr(text[0] == '+' ? 1 : 0);
    double value = 0;
    const auto [last, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || last != number.data() + number.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

inline char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when a and b are equal, ASCII letter case ignored.
inline bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

// True when word occurs in text, ASCII letter case ignored.
inline bool ContainsNoCase(std::string_view text, std::string_view word) {
    if (word.size() > text.size()) return false;
    for (size_t i = 0; i + word.size() <= text.size(); ++i) {
        size_t k = 0;
        while (k < word.size() && LowerAscii(text[i + k]) == LowerAscii(word[k]))
            ++k;
        if (k == word.size()) return true;
    }
    return false;
}

// One Latin-1 byte as its UTF-8 form in out; the bytes written (1 or 2).
inline size_t Latin1CharToUtf8(unsigned char byte, char (&out)[2]) {
    if (byte < 0x80) {
        out[0] = static_cast<char>(byte);
        return 1;
    }
    out[0] = static_cast<char>(0xC0 | byte >> 6);
    out[1] = static_cast<char>(0x80 | (byte & 0x3F));
    return 2;
}

// Latin-1 bytes (what units, element managers and the system's 8-bit files
// carry) as UTF-8, the encoding of every string the program keeps.
inline std::string Latin1ToUtf8(std::string_view text) {
    std::string utf8;
    utf8.reserve(text.size());
    char encoded[2];
    for (char c : text)
        utf8.append(encoded, Latin1CharToUtf8(static_cast<unsigned char>(c), encoded));
    return utf8;
}

// The bytes of the UTF-8 character at text[pos] (pos inside text): a
// well-formed sequence, or 1 for a byte that begins none, which stands for
// itself (text that is not valid UTF-8 is taken as Latin-1).
inline size_t Utf8CharSize(std::string_view text, size_t pos) {
    const auto at = [&](size_t i) -> unsigned {
        return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : 0u;
    };
    const unsigned lead = at(0);
    if (lead < 0xC2 || lead > 0xF4) return 1;
    const auto tail = [&](size_t i) { return at(i) >= 0x80 && at(i) <= 0xBF; };
    if (lead <= 0xDF) return tail(1) ? 2 : 1;
    // The second byte's range keeps out overlong forms, surrogates and
    // code points above U+10FFFF.
    const unsigned second = at(1);
    const unsigned low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    const unsigned high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    if (second < low || second > high) return 1;
    if (lead <= 0xEF) return tail(2) ? 3 : 1;
    return tail(2) && tail(3) ? 4 : 1;
}

// True when all of text is well-formed UTF-8. Files that may be saved either
// way are read as UTF-8 only when this holds for the whole value, so one
// stray byte does not turn the rest of a Latin-1 value into other bytes.
inline bool IsValidUtf8(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        const size_t size = Utf8CharSize(text, pos);
        if (size == 1 && static_cast<unsigned char>(text[pos]) >= 0x80) return false;
        pos += size;
    }
    return true;
}

// The number of characters of text, as Utf8CharSize counts them.
inline size_t Utf8Length(std::string_view text) {
    size_t count = 0;
    for (size_t pos = 0; pos < text.size(); pos += Utf8CharSize(text, pos))
        ++count;
    return count;
}

// The first count characters of text (all of it when it has fewer).
inline std::string_view Utf8Prefix(std::string_view text, size_t count) {
    size_t pos = 0;
    for (; pos < text.size() && count > 0; --count)
        pos += Utf8CharSize(text, pos);
    return text.substr(0, pos);
}

// True when every character of text has a Latin-1 byte, so Utf8ToLatin1
// gives it back without a '?'; a byte that is not part of valid UTF-8
// stands for itself and counts as Latin-1.
inline bool IsLatin1Text(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        const size_t size = Utf8CharSize(text, pos);
        if (size > 2 || (size == 2 && static_cast<unsigned char>(text[pos]) > 0xC3)) return false;
        pos += size;
    }
    return true;
}

// Engine text (UTF-8) as the Latin-1 bytes units and other installations
// compare: a character above U+00FF becomes '?', a byte that is not part of
// valid UTF-8 is kept as it is.
inline std::string Utf8ToLatin1(std::string_view text) {
    std::string latin1;
    latin1.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        const size_t size = Utf8CharSize(text, pos);
        const auto lead = static_cast<unsigned char>(text[pos]);
        if (size == 1)
            latin1.push_back(text[pos]);
        else if (size == 2 && lead <= 0xC3)
            latin1.push_back(static_cast<char>((lead & 0x1F) << 6 |
                                               (static_cast<unsigned char>(text[pos + 1]) & 0x3F)));
        else
            latin1.push_back('?');
        pos += size;
    }
    return latin1;
}

} // namespace platform
