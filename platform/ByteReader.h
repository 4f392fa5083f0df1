#pragma once

#include "ByteOrder.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace platform {

// A read cursor over bytes from outside (a datagram, a frame, a record).
// Every read is checked against what remains: one that does not fit reads
// nothing, yields zero, and leaves the reader failed, so a parser reads its
// fields in order and asks Ok() once. The bytes are not copied and must
// outlive the reader.
class ByteReader {
public:
    ByteReader() = default;
    ByteReader(const uint8_t* data, size_t length) : Data(data), Length(data ? length : 0) {}
    explicit ByteReader(std::span<const uint8_t> bytes) : ByteReader(bytes.data(), bytes.size()) {}

    // False once any read did not fit.
    bool Ok() const { return !Failed; }
    size_t Remaining() const { return Length - Pos; }
    size_t Position() const { return Pos; }
    // The bytes not read yet.
    std::span<const uint8_t> Rest() const { return {Data + Pos, Remaining()}; }

    bool ReadU8(uint8_t& v) {
        const uint8_t* p = Claim(1);
        v = p ? p[0] : 0;
        return p != nullptr;
    }
    bool ReadLE16(uint16_t& v) {
        const uint8_t* p = Claim(2);
        v = p ? GetLE16(p) : 0;
        return p != nullptr;
    }
    bool ReadLE32(uint32_t& v) {
        const uint8_t* p = Claim(4);
        v = p ? GetLE32(p) : 0;
        return p != nullptr;
    }
    bool ReadBE16(uint16_t& v) {
        const uint8_t* p = Claim(2);
        v = p ? GetBE16(p) : 0;
        return p != nullptr;
    }
    // Fills out whole, or zeroes it.
    bool ReadBytes(std::span<uint8_t> out) {
        const uint8_t* p = Claim(out.size());
        if (p && !out.empty()) std::memcpy(out.data(), p, out.size());
        if (!p && !out.empty()) std::memset(out.data(), 0, out.size());
        return p != nullptr;
    }
    template <size_t N> bool ReadBytes(std::array<uint8_t, N>& out) {
        return ReadBytes(std::span<uint8_t>(out));
    }
    // A view of the next n bytes.
    bool Take(size_t n, std::span<const uint8_t>& view) {
        const uint8_t* p = Claim(n);
        view = p ? std::span<const uint8_t>(p, n) : std::span<const uint8_t>();
        return p != nullptr;
    }
    // A reader over the next n bytes; this one moves past them.
    bool Sub(size_t n, ByteReader& sub) {
        const uint8_t* p = Claim(n);
        sub = p ? ByteReader(p, n) : ByteReader();
        if (!p) sub.Failed = true;
        return p != nullptr;
    }
    bool Skip(size_t n) { return Claim(n) != nullptr; }
    // The text up to the next zero byte, which is read too.
    bool ReadZeroEnded(std::string_view& text) {
        text = {};
        const uint8_t* start = Data + Pos;
        const void* zero = Ok() && Remaining() > 0 ? std::memchr(start, 0, Remaining()) : nullptr;
        if (!zero) {
            Failed = true;
            return false;
        }
        const auto n = static_cast<size_t>(static_cast<const uint8_t*>(zero) - start);
        Pos += n + 1;
        text = std::string_view(reinterpret_cast<const char*>(start), n);
        return true;
    }

private:
    // The next n bytes, or null (and failed) when fewer remain.
    const uint8_t* Claim(size_t n) {
        if (Failed || n > Remaining()) {
            Failed = true;
            return nullptr;
        }
        const uint8_t* p = Data + Pos;
        Pos += n;
        return p;
    }

    const uint8_t* Data = nullptr;
    size_t Length = 0;
    size_t Pos = 0;
    bool Failed = false;
};

} // namespace platform
