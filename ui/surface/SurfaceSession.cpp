/*
 * Builds the bytes of session and keep-alive frames, decides from login result, rights and ALLOW
 * masks whether the session button and inputs are enabled, and turns an edit's text into one block
 * by its send mode. The functions keep no state. The surface calls SessionData and
 * KeepAlivePeriodMs around its session commands, calls the rights tests when it enables or sends,
 * and calls EncodeEditSend on Enter, which relies on ParseWholeNumber and the byte helpers below.
 */
#include "SurfaceSession.h"

#include "MStruct.h"
#include "Text.h"

#include <limits>

std::optional<std::vector<uint8_t>> SessionData(bool open, std::string_view userText) {
    // The unit compares the name as the element manager does: Latin-1 bytes.
    if (!platform::IsLatin1Text(userText)) return std::nullopt;
    const std::string user = platform::Utf8ToLatin1(userText);
    if (user.size() > SessionUserMax) return std::nullopt;
    std::vector<uint8_t> data{open ? SessionHeldBit : uint8_t{0}, SessionHeldBit};
    data.insert(data.end(), user.begin(), user.end());
    return data;
}

std::vector<uint8_t> KeepAliveData() {
    return {SessionHeldBit, SessionHeldBit};
}

uint32_t KeepAlivePeriodMs(bool answered, uint8_t reply) {
    // An answered reply with 0x40 set keeps the 30000 ms pace; no answer, or the bit clear,
    // retries after 5000 ms.
    return answered && (reply & SessionHeldBit) != 0 ? SessionKeepAliveMs : SessionRetryMs;
}

uint32_t EffectiveRights(uint8_t loginResult, uint32_t rights) {
    return loginResult == 0 ? rights : 0;
}

bool SessionButtonEnabled(bool allowed, uint32_t rights) {
    // The mask drops only 0x08000000, so rights of exactly 0x08000000 leave the button disabled,
    // while 0x08000001 enables it.
    return allowed && (rights & 0xF7FFFFFFu) != 0;
}

bool EntryEnabled(bool open, uint32_t allow, uint32_t rights) {
    // Rights with 0x40000000 open any entry whose ALLOW lacks the top bit: with allow 0x2 and
    // rights 0x40000000 it is enabled, but with allow 0x80000002 it is not.
    const bool operatorOpens = (allow & 0x80000000u) == 0 && (rights & 0x40000000u) != 0;
    return open && (operatorOpens || (allow & rights) != 0);
}

std::optional<int32_t> ParseWholeNumber(std::string_view text) {
    int64_t value = 0;
    if (!platform::ParseInteger(text, value)) return std::nullopt;
    // Hexadecimal is a 32-bit pattern; decimal must fit a signed value.
    const std::string_view digits =
        text.substr(!text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0);
    const bool hex = digits.front() == '$' || (digits.size() > 2 && digits[0] == '0' &&
                                               (digits[1] == 'x' || digits[1] == 'X'));
    // "$FFFFFFFF" parses to 4294967295 and becomes -1; the same number in decimal is out of range
    // and gives nothing.
    if (hex && value >= -int64_t{0xFFFFFFFF} && value <= int64_t{0xFFFFFFFF})
        return static_cast<int32_t>(static_cast<uint32_t>(value));
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(value);
}

namespace {

TEditSend Message(const char* text) {
    TEditSend send;
    send.Outcome = TEditSend::TOutcome::Message;
    send.Text = text;
    return send;
}

void AppendLittleEndian(std::vector<uint8_t>& data, uint32_t value, size_t count) {
    for (size_t i = 0; i < count; ++i)
        data.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Bytes a value needs, at least one; a negative value takes all four.
size_t MinimalByteCount(int32_t value) {
    if (value < 0) return 4;
    size_t count = 1;
    // Each shift drops a byte: 255 needs 1, 256 needs 2, 0x123456 needs 3.
    for (auto rest = static_cast<uint32_t>(value) >> 8; rest != 0; rest >>= 8)
        ++count;
    return count;
}

} // namespace

TEditSend EncodeEditSend(int sendMode, std::string_view text, const std::vector<uint8_t>& prefix) {
    TEditSend send;
    send.Data = prefix;
    switch (sendMode) {
    case 0:
        send.Data.insert(send.Data.end(), text.begin(), text.end());
        send.Outcome = TEditSend::TOutcome::Send;
        return send;
    case 1:
        return Message("Hex sending not implemented");
    case 3:
        return Message("Time sending not implemented");
    case 5:
        return Message("Fixhex sending not implemented");
    case 2:
    case 4: {
        const std::string_view trimmed = platform::Trim(text);
        const std::optional<int32_t> value = ParseWholeNumber(trimmed);
        if (!value) {
            send.Outcome = TEditSend::TOutcome::Error;
            send.Text = "'" + std::string(trimmed) + "' is not a valid integer value";
            // The error carries no prefix, so the caller has nothing to send.
            send.Data.clear();
            return send;
        }
        // "300" appends 2C 01 in mode 2 and 2C 01 00 00 in mode 4; "-1" appends FF FF FF FF in
        // both.
        AppendLittleEndian(send.Data, static_cast<uint32_t>(*value),
                           sendMode == 4 ? 4 : MinimalByteCount(*value));
        send.Outcome = TEditSend::TOutcome::Send;
        return send;
    }
    case 6: {
        const uint16_t date = StrToPackedDate(platform::Trim(text));
        // A packed value of 0 yields Nothing: no frame and no box.
        if (date == 0) return TEditSend{};
        AppendLittleEndian(send.Data, date, 2);
        send.Outcome = TEditSend::TOutcome::Send;
        return send;
    }
    default:
        return TEditSend{};
    }
}
