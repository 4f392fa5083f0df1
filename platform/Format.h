#pragma once

// The system's one printf-like formatter and the checks of format texts
// read from files. Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One argument of Format: an integer, a floating value or a text.
class FormatArg {
public:
    enum class Kind { Int, Float, Text };

    template <typename T>
    requires std::is_integral_v<T> FormatArg(T v)
        : kind_(Kind::Int), int_(static_cast<int64_t>(v)) {}
    FormatArg(double v) : kind_(Kind::Float), float_(v) {}
    FormatArg(float v) : kind_(Kind::Float), float_(v) {}
    FormatArg(const char* v) : kind_(Kind::Text), text_(v ? v : "") {}
    FormatArg(std::string_view v) : kind_(Kind::Text), text_(v) {}
    FormatArg(const std::string& v) : kind_(Kind::Text), text_(v) {}

    Kind kind() const { return kind_; }
    int64_t AsInt() const;
    double AsFloat() const;
    std::string AsText() const;
    // The value as text without allocating: a text as it is, a number
    // written into buf (capacity bytes, cut to fit).
    std::string_view TextView(char* buf, size_t capacity) const;

private:
    Kind kind_;
    int64_t int_ = 0;
    double float_ = 0;
    std::string_view text_;
};

// The system's one formatter, printf-like with these rules: %d and %i signed
// decimal, %u unsigned decimal, %x and %X upper-case hexadecimal, a precision
// on an integer pads with zeros, %f without a precision gives two decimals,
// %e and %g as usual, %s text (UTF-8: its width and precision count
// characters; a number prints whole), %c one character (of a number, the
// Latin-1 character of its low byte), %% a percent sign. Flags
// "-", "+", " ", "0", "#", a width and a precision ("*" takes an argument)
// are honoured; length modifiers (h, l, ll, ...) are accepted and ignored.
// A conversion without an argument produces nothing; an argument of another
// kind is converted (a text for %d reads as 0, a number for %s as decimal).
std::string Format(std::string_view fmt, std::initializer_list<FormatArg> args);
std::string FormatV(std::string_view fmt, const std::vector<FormatArg>& args);
// The same into a caller's buffer of capacity bytes, without allocating;
// text beyond the capacity is cut. Returns the bytes written (no NUL added).
size_t FormatInto(char* buf, size_t capacity, std::string_view fmt,
                  std::initializer_list<FormatArg> args);

// Text built from pieces and formats that stops at a limit of bytes. What
// lies past the limit is never built: a piece that does not fit is cut after
// its last whole UTF-8 character, padding is written only as far as it fits,
// and once anything was left out nothing more is added, so the text is
// always the start of what an unbounded build would give. With DropBlanks,
// blanks before the first other character are left out as they come (at no
// cost), so a text trimmed on the left is bounded after its trim.
class BoundedText {
public:
    enum class Leading { Keep, DropBlanks };

    explicit BoundedText(size_t limit, Leading leading = Leading::Keep)
        : limit_(limit), dropBlanks_(leading == Leading::DropBlanks) {}

    void Append(std::string_view piece);
    void AppendFill(size_t count, char c);
    // As Format, into this text.
    void AppendFormat(std::string_view fmt, std::initializer_list<FormatArg> args);

    // True once the limit was reached or a piece did not fit.
    bool Full() const { return full_; }
    std::string_view View() const { return text_; }

private:
    bool DropsBlank(char c) const;
    void Reserve(size_t more);

    std::string text_;
    size_t limit_;
    bool dropBlanks_;
    bool full_ = false;
};

// The conversion letters of a format text in order ('d', 'x', 's', ...;
// "%%" is not one). An unknown or unfinished conversion yields '?'.
std::vector<char> FormatConversions(std::string_view fmt);

// True when fmt holds at most one conversion and that one can take a single
// integer value (d i u x X c, or none at all). Format texts from files are
// checked with it before they are used.
bool IsSingleIntFormat(std::string_view fmt);

} // namespace platform
