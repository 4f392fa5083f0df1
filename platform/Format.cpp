// The one formatter: printf-like conversions with the system's rules (upper-
// case hexadecimal, zero-padding precisions, two decimals for a bare %f),
// into a string, a caller's buffer or a text bounded at a size, and the
// checks of format texts read from files. Pure functions: any thread, no
// shared state, no locks.

#include "Format.h"

#include "Text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace platform {

int64_t FormatArg::AsInt() const {
    switch (kind_) {
    case Kind::Int:
        return int_;
    case Kind::Float:
        if (!std::isfinite(float_)) return 0;
        if (float_ >= 9.2e18 || float_ <= -9.2e18) return 0;
        return static_cast<int64_t>(float_);
    case Kind::Text:
        return 0;
    }
    return 0;
}

double FormatArg::AsFloat() const {
    switch (kind_) {
    case Kind::Int:
        return static_cast<double>(int_);
    case Kind::Float:
        return float_;
    case Kind::Text:
        return 0;
    }
    return 0;
}

std::string_view FormatArg::TextView(char* buf, size_t capacity) const {
    if (kind_ == Kind::Text) return text_;
    if (kind_ == Kind::Float) {
        std::string_view fmt = "%f";
        return std::string_view(buf, FormatInto(buf, capacity, fmt, {float_}));
    }
    int n = std::snprintf(buf, capacity, "%lld", static_cast<long long>(int_));
    return std::string_view(buf, n > 0 ? std::min(static_cast<size_t>(n), capacity) : 0);
}

std::string FormatArg::AsText() const {
    switch (kind_) {
    case Kind::Int:
        return std::to_string(int_);
    case Kind::Float:
        return Format("%f", {float_});
    case Kind::Text:
        return std::string(text_);
    }
    return {};
}

namespace {

struct Spec {
    bool left = false, plus = false, space = false, zero = false, alt = false;
    int width = -1;
    int precision = -1;
    char conv = '?';
};

bool IsConversion(char c) {
    switch (c) {
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o':
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 's':
    case 'c':
        return true;
    default:
        return false;
    }
}

// Parses the spec after a '%' at fmt[pos]; pos ends after the conversion.
// star values are taken from takeInt.
template <typename TakeInt> Spec ParseSpec(std::string_view fmt, size_t& pos, TakeInt takeInt) {
    Spec s;
    for (; pos < fmt.size(); ++pos) {
        char c = fmt[pos];
        if (c == '-')
            s.left = true;
        else if (c == '+')
            s.plus = true;
        else if (c == ' ')
            s.space = true;
        else if (c == '0')
            s.zero = true;
        else if (c == '#')
            s.alt = true;
        else
            break;
    }
    if (pos < fmt.size() && fmt[pos] == '*') {
        ++pos;
        int64_t w = takeInt();
        if (w < 0) {
            s.left = true;
            // Clamped before the negation: INT64_MIN has no positive twin.
            w = w < -4096 ? 4096 : -w;
        }
        s.width = static_cast<int>(w > 4096 ? 4096 : w);
    } else {
        int w = -1;
        while (pos < fmt.size() && fmt[pos] >= '0' && fmt[pos] <= '9') {
            w = (w < 0 ? 0 : w) * 10 + (fmt[pos] - '0');
            if (w > 4096) w = 4096;
            ++pos;
        }
        s.width = w;
    }
    if (pos < fmt.size() && fmt[pos] == '.') {
        ++pos;
        if (pos < fmt.size() && fmt[pos] == '*') {
            ++pos;
            int64_t p = takeInt();
            s.precision = p < 0 ? -1 : static_cast<int>(p > 4096 ? 4096 : p);
        } else {
            int p = 0;
            while (pos < fmt.size() && fmt[pos] >= '0' && fmt[pos] <= '9') {
                p = p * 10 + (fmt[pos] - '0');
                if (p > 4096) p = 4096;
                ++pos;
            }
            s.precision = p;
        }
    }
    while (pos < fmt.size() &&
           (fmt[pos] == 'h' || fmt[pos] == 'l' || fmt[pos] == 'L' || fmt[pos] == 'q' ||
            fmt[pos] == 'j' || fmt[pos] == 'z' || fmt[pos] == 't'))
        ++pos;
    if (pos < fmt.size() && IsConversion(fmt[pos])) {
        s.conv = fmt[pos];
        ++pos;
    }
    return s;
}

// Where formatted text goes: a growing string, or a fixed buffer that keeps
// what fits and allocates nothing.
class StringOut {
public:
    explicit StringOut(std::string& s) : s_(s) {}
    void Put(std::string_view v) { s_.append(v); }
    void Fill(size_t n, char c) { s_.append(n, c); }

private:
    std::string& s_;
};

class BufferOut {
public:
    BufferOut(char* buf, size_t capacity) : buf_(buf), capacity_(capacity) {}
    void Put(std::string_view v) {
        const size_t n = std::min(v.size(), capacity_ - size_);
        if (n == 0) return;
        std::memcpy(buf_ + size_, v.data(), n);
        size_ += n;
    }
    void Fill(size_t n, char c) {
        n = std::min(n, capacity_ - size_);
        std::memset(buf_ + size_, c, n);
        size_ += n;
    }
    size_t Size() const { return size_; }

private:
    char* buf_;
    size_t capacity_;
    size_t size_ = 0;
};

// Writes prefix, zeros and body, padded with spaces to the conversion's width;
// bodyWidth is what body counts for in it (its bytes unless given).
template <typename Out>
void Pad(Out& out, std::string_view prefix, size_t zeros, std::string_view body, const Spec& s,
         size_t bodyWidth = std::string_view::npos) {
    const size_t width = s.width > 0 ? static_cast<size_t>(s.width) : 0;
    if (bodyWidth == std::string_view::npos) bodyWidth = body.size();
    const size_t size = prefix.size() + zeros + bodyWidth;
    const size_t fill = size < width ? width - size : 0;
    if (!s.left) out.Fill(fill, ' ');
    out.Put(prefix);
    out.Fill(zeros, '0');
    out.Put(body);
    if (s.left) out.Fill(fill, ' ');
}

template <typename Out> void FormatInteger(Out& out, const Spec& s, int64_t value) {
    bool negative = false;
    uint64_t magnitude;
    char digitBuf[32];
    int length = 0;
    char conv = s.conv;
    if (conv == 'd' || conv == 'i') {
        negative = value < 0;
        magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        length = std::snprintf(digitBuf, sizeof digitBuf, "%llu",
                               static_cast<unsigned long long>(magnitude));
    } else {
        // Unsigned views keep the 32-bit width of the original values when
        // they fit, so -1 prints as FFFFFFFF rather than 16 digits.
        uint64_t u = static_cast<uint64_t>(value);
        if (value < 0 && value >= INT32_MIN) u &= 0xFFFFFFFFu;
        const char* f = conv == 'u' ? "%llu" : conv == 'o' ? "%llo" : "%llX";
        length = std::snprintf(digitBuf, sizeof digitBuf, f, static_cast<unsigned long long>(u));
        magnitude = u;
    }
    std::string_view digits(digitBuf, length > 0 ? static_cast<size_t>(length) : 0);
    size_t zeros = 0;
    if (s.precision >= 0) {
        if (s.precision == 0 && magnitude == 0) digits = {};
        if (digits.size() < static_cast<size_t>(s.precision))
            zeros = static_cast<size_t>(s.precision) - digits.size();
    }
    std::string_view prefix;
    if (negative)
        prefix = "-";
    else if ((conv == 'd' || conv == 'i') && s.plus)
        prefix = "+";
    else if ((conv == 'd' || conv == 'i') && s.space)
        prefix = " ";
    char prefixBuf[4] = {};
    if (s.alt && (conv == 'x' || conv == 'X') && magnitude != 0) {
        if (!prefix.empty()) std::memcpy(prefixBuf, prefix.data(), prefix.size());
        prefixBuf[prefix.size()] = '0';
        prefixBuf[prefix.size() + 1] = conv;
        prefix = std::string_view(prefixBuf, prefix.size() + 2);
    }
    if (s.zero && !s.left && s.precision < 0 && s.width > 0) {
        size_t want = static_cast<size_t>(s.width);
        if (prefix.size() + digits.size() < want) zeros = want - prefix.size() - digits.size();
    }
    Pad(out, prefix, zeros, digits, s);
}

template <typename Out> void FormatFloat(Out& out, const Spec& s, double value) {
    char f[32];
    size_t n = 0;
    f[n++] = '%';
    if (s.left) f[n++] = '-';
    if (s.plus) f[n++] = '+';
    if (s.space) f[n++] = ' ';
    if (s.zero) f[n++] = '0';
    if (s.alt) f[n++] = '#';
    if (s.width > 0) n += static_cast<size_t>(std::snprintf(f + n, sizeof f - n, "%d", s.width));
    int precision = s.precision;
    if (precision < 0 && (s.conv == 'f' || s.conv == 'F')) precision = 2;
    if (precision >= 0)
        n += static_cast<size_t>(
            std::snprintf(f + n, sizeof f - n, ".%d", precision > 300 ? 300 : precision));
    f[n++] = s.conv;
    f[n] = '\0';
    char stackBuf[128];
    int length = std::snprintf(stackBuf, sizeof stackBuf, f, value);
    if (length < 0) return;
    if (static_cast<size_t>(length) < sizeof stackBuf) {
        out.Put(std::string_view(stackBuf, static_cast<size_t>(length)));
        return;
    }
    // Only a wide field or a huge value gets here.
    std::string big(static_cast<size_t>(length) + 1, '\0');
    std::snprintf(big.data(), big.size(), f, value);
    big.resize(static_cast<size_t>(length));
    out.Put(big);
}

// Room for any number as text: the longest is a double's "%f", a sign, the
// digits of the largest value, the point and two decimals.
constexpr size_t NumberTextCapacity = 1 + std::numeric_limits<double>::max_exponent10 + 1 + 3;

// Texts are UTF-8: a width or precision counts characters, so a column
// lines up and a cut never splits a character.
template <typename Out> void FormatText(Out& out, const Spec& s, const FormatArg& a) {
    char numberBuf[NumberTextCapacity];
    std::string_view text = a.TextView(numberBuf, sizeof numberBuf);
    if (s.precision >= 0) text = Utf8Prefix(text, static_cast<size_t>(s.precision));
    // Characters are counted only where a width asks for them.
    Pad(out, {}, 0, text, s, s.width > 0 ? Utf8Length(text) : text.size());
}

// A number is the Latin-1 character of its low byte, a text gives its first
// character: either way one whole UTF-8 character, never a lone byte.
template <typename Out> void FormatChar(Out& out, const Spec& s, const FormatArg& a) {
    char encoded[2];
    std::string_view text;
    if (a.kind() == FormatArg::Kind::Text) {
        char unused[1];
        text = Utf8Prefix(a.TextView(unused, 0), 1);
    } else {
        const auto byte = static_cast<unsigned char>(a.AsInt());
        text = std::string_view(encoded, Latin1CharToUtf8(byte, encoded));
    }
    Pad(out, {}, 0, text, s, text.empty() ? 0 : 1);
}

template <typename Out>
void FormatTo(Out& out, std::string_view fmt, const FormatArg* args, size_t count) {
    size_t next = 0;
    auto take = [&]() -> const FormatArg* { return next < count ? &args[next++] : nullptr; };
    auto takeInt = [&]() -> int64_t {
        const FormatArg* a = take();
        return a ? a->AsInt() : 0;
    };

    for (size_t pos = 0; pos < fmt.size();) {
        char c = fmt[pos];
        if (c != '%') {
            size_t end = fmt.find('%', pos);
            if (end == std::string_view::npos) end = fmt.size();
            out.Put(fmt.substr(pos, end - pos));
            pos = end;
            continue;
        }
        if (pos + 1 < fmt.size() && fmt[pos + 1] == '%') {
            out.Put("%");
            pos += 2;
            continue;
        }
        size_t start = pos;
        ++pos;
        Spec s = ParseSpec(fmt, pos, takeInt);
        if (s.conv == '?') {
            // Not a conversion we know: keep the text as it stands.
            out.Put(fmt.substr(start, pos - start));
            continue;
        }
        const FormatArg* a = take();
        if (!a) continue;
        switch (s.conv) {
        case 's':
            FormatText(out, s, *a);
            break;
        case 'c':
            FormatChar(out, s, *a);
            break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
            FormatFloat(out, s, a->AsFloat());
            break;
        default:
            FormatInteger(out, s, a->AsInt());
            break;
        }
    }
}

std::string FormatToString(std::string_view fmt, const FormatArg* args, size_t count) {
    std::string out;
    out.reserve(fmt.size() + 16);
    StringOut sink(out);
    FormatTo(sink, fmt, args, count);
    return out;
}

// BoundedText as the formatter's output.
class BoundedOut {
public:
    explicit BoundedOut(BoundedText& text) : text_(text) {}
    void Put(std::string_view v) { text_.Append(v); }
    void Fill(size_t n, char c) { text_.AppendFill(n, c); }

private:
    BoundedText& text_;
};

} // namespace

bool BoundedText::DropsBlank(char c) const {
    return dropBlanks_ && text_.empty() && IsBlank(c);
}

// Grows by doubling as a string does, but never past the limit: a text
// that ends at the limit holds no more memory than it needs.
void BoundedText::Reserve(size_t more) {
    const size_t need = text_.size() + more;
    if (need <= text_.capacity()) return;
    text_.reserve(std::min(limit_, std::max(need, 2 * text_.capacity())));
}

void BoundedText::Append(std::string_view piece) {
    if (full_) return;
    while (!piece.empty() && DropsBlank(piece.front()))
        piece.remove_prefix(1);
    const size_t room = limit_ - text_.size();
    size_t take = piece.size();
    if (take > room) {
        // Pieces begin at a character, so whole characters are counted
        // from there; a character that would cross the limit stays out.
        take = 0;
        for (size_t next; take < room; take = next) {
            next = take + Utf8CharSize(piece, take);
            if (next > room) break;
        }
        full_ = true;
    }
    Reserve(take);
    text_.append(piece.substr(0, take));
    if (text_.size() == limit_) full_ = true;
}

void BoundedText::AppendFill(size_t count, char c) {
    if (full_ || DropsBlank(c)) return;
    const size_t room = limit_ - text_.size();
    if (count >= room) {
        count = room;
        full_ = true;
    }
    Reserve(count);
    text_.append(count, c);
}

void BoundedText::AppendFormat(std::string_view fmt, std::initializer_list<FormatArg> args) {
    if (full_) return;
    BoundedOut out(*this);
    FormatTo(out, fmt, args.begin(), args.size());
}

std::string FormatV(std::string_view fmt, const std::vector<FormatArg>& args) {
    return FormatToString(fmt, args.data(), args.size());
}

std::string Format(std::string_view fmt, std::initializer_list<FormatArg> args) {
    return FormatToString(fmt, args.begin(), args.size());
}

size_t FormatInto(char* buf, size_t capacity, std::string_view fmt,
                  std::initializer_list<FormatArg> args) {
    BufferOut sink(buf, capacity);
    FormatTo(sink, fmt, args.begin(), args.size());
    return sink.Size();
}

std::vector<char> FormatConversions(std::string_view fmt) {
    std::vector<char> result;
    for (size_t pos = 0; pos < fmt.size();) {
        if (fmt[pos] != '%') {
            ++pos;
            continue;
        }
        if (pos + 1 < fmt.size() && fmt[pos + 1] == '%') {
            pos += 2;
            continue;
        }
        ++pos;
        int stars = 0;
        Spec s = ParseSpec(fmt, pos, [&] {
            ++stars;
            return int64_t{0};
        });
        for (int i = 0; i < stars; ++i)
            result.push_back('*');
        result.push_back(s.conv);
    }
    return result;
}

bool IsSingleIntFormat(std::string_view fmt) {
    auto convs = FormatConversions(fmt);
    if (convs.empty()) return true;
    if (convs.size() > 1) return false;
    switch (convs[0]) {
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'c':
        return true;
    default:
        return false;
    }
}

} // namespace platform
