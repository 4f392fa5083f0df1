#pragma once

#include <string>
#include <string_view>

// Small text helpers with the rules the system's files and options use:
// "blank" is any character at or below the space character, and case is
// folded for the ASCII letters only.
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

inline char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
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

} // namespace platform
