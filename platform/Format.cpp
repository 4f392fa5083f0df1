#include "Format.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace platform {

int64_t FormatArg::AsInt() const {
    switch (kind_) {
    case Kind::Int: return int_;
    case Kind::Float:
        if (!std::isfinite(float_)) return 0;
        if (float_ >= 9.2e18 || float_ <= -9.2e18) return 0;
        return static_cast<int64_t>(float_);
    case Kind::Text: return 0;
    }
    return 0;
}

double FormatArg::AsFloat() const {
    switch (kind_) {
    case Kind::Int: return static_cast<double>(int_);
    case Kind::Float: return float_;
    case Kind::Text: return 0;
    }
    return 0;
}

std::string FormatArg::AsText() const {
    switch (kind_) {
    case Kind::Int: return std::to_string(int_);
    case Kind::Float: return Format("%f", {float_});
    case Kind::Text: return std::string(text_);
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
    case 'd': case 'i': case 'u': case 'x': case 'X': case 'o':
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G':
    case 's': case 'c':
        return true;
    default:
        return false;
    }
}

// Parses the spec after a '%' at fmt[pos]; pos ends after the conversion.
// star values are taken from takeInt.
template <typename TakeInt>
Spec ParseSpec(std::string_view fmt, size_t& pos, TakeInt takeInt) {
    Spec s;
    for (; pos < fmt.size(); ++pos) {
        char c = fmt[pos];
        if (c == '-') s.left = true;
        else if (c == '+') s.plus = true;
        else if (c == ' ') s.space = true;
        else if (c == '0') s.zero = true;
        else if (c == '#') s.alt = true;
        else break;
    }
    if (pos < fmt.size() && fmt[pos] == '*') {
        ++pos;
        int64_t w = takeInt();
        if (w < 0) {
            s.left = true;
            w = -w;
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
    while (pos < fmt.size() && (fmt[pos] == 'h' || fmt[pos] == 'l' || fmt[pos] == 'L' ||
                                fmt[pos] == 'q' || fmt[pos] == 'j' || fmt[pos] == 'z' ||
                                fmt[pos] == 't'))
        ++pos;
    if (pos < fmt.size() && IsConversion(fmt[pos])) {
        s.conv = fmt[pos];
        ++pos;
    }
    return s;
}

void Pad(std::string& out, const std::string& body, const Spec& s) {
    size_t width = s.width > 0 ? static_cast<size_t>(s.width) : 0;
    if (body.size() >= width) {
        out += body;
        return;
    }
    size_t fill = width - body.size();
    if (s.left) {
        out += body;
        out.append(fill, ' ');
    } else {
        out.append(fill, ' ');
        out += body;
    }
}

void FormatInteger(std::string& out, const Spec& s, int64_t value) {
    bool negative = false;
    uint64_t magnitude;
    std::string digits;
    char conv = s.conv;
    if (conv == 'd' || conv == 'i') {
        negative = value < 0;
        magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        digits = std::to_string(magnitude);
    } else {
        // Unsigned views keep the 32-bit width of the original values when
        // they fit, so -1 prints as FFFFFFFF rather than 16 digits.
        uint64_t u = static_cast<uint64_t>(value);
        if (value < 0 && value >= INT32_MIN) u &= 0xFFFFFFFFu;
        char buf[32];
        if (conv == 'u') std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(u));
        else if (conv == 'o') std::snprintf(buf, sizeof buf, "%llo", static_cast<unsigned long long>(u));
        else std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(u));
        digits = buf;
        magnitude = u;
    }
    if (s.precision >= 0) {
        if (s.precision == 0 && magnitude == 0) digits.clear();
        if (digits.size() < static_cast<size_t>(s.precision))
            digits.insert(0, static_cast<size_t>(s.precision) - digits.size(), '0');
    }
    std::string prefix;
    if (negative) prefix = "-";
    else if ((conv == 'd' || conv == 'i') && s.plus) prefix = "+";
    else if ((conv == 'd' || conv == 'i') && s.space) prefix = " ";
    if (s.alt && (conv == 'x' || conv == 'X') && magnitude != 0) prefix += conv == 'x' ? "0x" : "0X";
    if (s.zero && !s.left && s.precision < 0 && s.width > 0) {
        size_t want = static_cast<size_t>(s.width);
        if (prefix.size() + digits.size() < want)
            digits.insert(0, want - prefix.size() - digits.size(), '0');
    }
    Pad(out, prefix + digits, s);
}

void FormatFloat(std::string& out, const Spec& s, double value) {
    std::string f = "%";
    if (s.left) f += '-';
    if (s.plus) f += '+';
    if (s.space) f += ' ';
    if (s.zero) f += '0';
    if (s.alt) f += '#';
    if (s.width > 0) f += std::to_string(s.width);
    int precision = s.precision;
    if (precision < 0 && (s.conv == 'f' || s.conv == 'F')) precision = 2;
    if (precision >= 0) f += "." + std::to_string(precision > 300 ? 300 : precision);
    f += s.conv;
    char stackBuf[128];
    int n = std::snprintf(stackBuf, sizeof stackBuf, f.c_str(), value);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof stackBuf) {
        out.append(stackBuf, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), f.c_str(), value);
    big.resize(static_cast<size_t>(n));
    out += big;
}

} // namespace

std::string FormatV(std::string_view fmt, const std::vector<FormatArg>& args) {
    std::string out;
    out.reserve(fmt.size() + 16);
    size_t next = 0;
    auto take = [&]() -> const FormatArg* { return next < args.size() ? &args[next++] : nullptr; };
    auto takeInt = [&]() -> int64_t {
        const FormatArg* a = take();
        return a ? a->AsInt() : 0;
    };

    for (size_t pos = 0; pos < fmt.size();) {
        char c = fmt[pos];
        if (c != '%') {
            size_t end = fmt.find('%', pos);
            if (end == std::string_view::npos) end = fmt.size();
            out.append(fmt.substr(pos, end - pos));
            pos = end;
            continue;
        }
        if (pos + 1 < fmt.size() && fmt[pos + 1] == '%') {
            out += '%';
            pos += 2;
            continue;
        }
        size_t start = pos;
        ++pos;
        Spec s = ParseSpec(fmt, pos, takeInt);
        if (s.conv == '?') {
            // Not a conversion we know: keep the text as it stands.
            out.append(fmt.substr(start, pos - start));
            continue;
        }
        const FormatArg* a = take();
        if (!a) continue;
        switch (s.conv) {
        case 's': {
            std::string text = a->AsText();
            if (s.precision >= 0 && text.size() > static_cast<size_t>(s.precision))
                text.resize(static_cast<size_t>(s.precision));
            Pad(out, text, s);
            break;
        }
        case 'c': {
            std::string one;
            if (a->kind() == FormatArg::Kind::Text) {
                std::string t = a->AsText();
                if (!t.empty()) one = t.substr(0, 1);
            } else {
                one = std::string(1, static_cast<char>(a->AsInt()));
            }
            Pad(out, one, s);
            break;
        }
        case 'f': case 'F': case 'e': case 'E': case 'g': case 'G':
            FormatFloat(out, s, a->AsFloat());
            break;
        default:
            FormatInteger(out, s, a->AsInt());
            break;
        }
    }
    return out;
}

std::string Format(std::string_view fmt, std::initializer_list<FormatArg> args) {
    return FormatV(fmt, std::vector<FormatArg>(args));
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
        for (int i = 0; i < stars; ++i) result.push_back('*');
        result.push_back(s.conv);
    }
    return result;
}

bool IsSingleIntFormat(std::string_view fmt) {
    auto convs = FormatConversions(fmt);
    if (convs.empty()) return true;
    if (convs.size() > 1) return false;
    switch (convs[0]) {
    case 'd': case 'i': case 'u': case 'x': case 'X': case 'c':
        return true;
    default:
        return false;
    }
}

} // namespace platform
