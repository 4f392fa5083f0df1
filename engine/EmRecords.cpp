#include "EmRecords.h"

#include "ByteOrder.h"

#include <algorithm>
#include <cstring>

namespace {

using platform::GetLE16;
using platform::GetLE32;
using platform::PutLE16;
using platform::PutLE32;

template <size_t N> void PutBytes(uint8_t* p, const std::array<uint8_t, N>& field) {
    std::memcpy(p, field.data(), N);
}

template <size_t N> void GetBytes(const uint8_t* p, std::array<uint8_t, N>& field) {
    std::memcpy(field.data(), p, N);
}

bool HasZero(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

void PutText(uint8_t* p, std::string_view text) {
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
}

// Length of the zero-ended text at data, or nothing when no zero comes
// before end.
std::optional<size_t> ZeroEnded(const uint8_t* data, size_t end) {
    const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(data, 0, end));
    if (!zero) return std::nullopt;
    return static_cast<size_t>(zero - data);
}

std::string TextAt(const uint8_t* data, size_t length) {
    return std::string(reinterpret_cast<const char*>(data), length);
}

// The 46 inventory bytes that an identity record and an inventory record
// share: firmware name, dates, hardware name, serial number, checksum.
struct UnitFields {
    std::array<uint8_t, 12>& FwName;
    uint16_t& FwDate;
    uint16_t& HwDate;
    std::array<uint8_t, 24>& HwName;
    uint32_t& SerNo;
    uint16_t& FwChk;
};

void PutUnitFields(uint8_t* p, const std::array<uint8_t, 12>& fwName, uint16_t fwDate,
                   uint16_t hwDate, const std::array<uint8_t, 24>& hwName, uint32_t serNo,
                   uint16_t fwChk) {
    PutBytes(p, fwName);
    PutLE16(p + 12, fwDate);
    PutLE16(p + 14, hwDate);
    PutBytes(p + 16, hwName);
    PutLE32(p + 40, serNo);
    PutLE16(p + 44, fwChk);
}

void GetUnitFields(const uint8_t* p, UnitFields f) {
    GetBytes(p, f.FwName);
    f.FwDate = GetLE16(p + 12);
    f.HwDate = GetLE16(p + 14);
    GetBytes(p + 16, f.HwName);
    f.SerNo = GetLE32(p + 40);
    f.FwChk = GetLE16(p + 44);
}

bool Fits(std::span<uint8_t> out, size_t needed) {
    return out.size() >= needed;
}

} // namespace

std::string_view LoginResultName(uint8_t result) {
    if (result >= LoginResultNames.size()) return {};
    return LoginResultNames[result];
}

std::string_view RightsName(RightsMask rights) {
    switch (rights) {
    case RightsNone:
        return "None";
    case RightsViewer:
        return "Viewer";
    case RightsOperator:
        return "Operator";
    case RightsAdministrator:
        return "Administrator";
    case RightsBuiltInUser:
        return "BuiltIn User";
    default:
        return "Unknow right";
    }
}

bool BuildLoginBody(std::string_view user, std::string_view password, std::span<uint8_t> out,
                    size_t& length) {
    // The sizes are checked one by one so that no sum can wrap.
    if (user.size() > ControlBodyMax || password.size() > ControlBodyMax) return false;
    size_t needed = user.size() + password.size() + 3;
    if (needed > ControlBodyMax || !Fits(out, needed)) return false;
    if (HasZero(user) || HasZero(password)) return false;
    uint8_t* p = out.data();
    p[0] = coLogin;
    PutText(p + 1, user);
    p[1 + user.size()] = 0;
    PutText(p + 2 + user.size(), password);
    p[needed - 1] = 0;
    length = needed;
    return true;
}

bool BuildLogoutBody(std::span<uint8_t> out, size_t& length) {
    if (!Fits(out, 1)) return false;
    out[0] = coLogout;
    length = 1;
    return true;
}

bool BuildPasswordChangeBody(std::string_view password, std::span<uint8_t> out, size_t& length) {
    if (password.size() > PasswordChangeMax || HasZero(password)) return false;
    size_t needed = std::max<size_t>(password.size() + 2, 3);
    if (!Fits(out, needed)) return false;
    uint8_t* p = out.data();
    std::memset(p, 0, needed);
    p[0] = coChangePassword;
    PutText(p + 1, password);
    length = needed;
    return true;
}

bool BuildControlDatagram(uint32_t tag, std::span<const uint8_t> body, std::span<uint8_t> out,
                          size_t& length) {
    if (body.size() > ControlBodyMax || !Fits(out, ControlHeaderLength + body.size())) return false;
    out[0] = ControlDatagramType;
    PutLE32(out.data() + 1, tag);
    if (!body.empty()) std::memcpy(out.data() + ControlHeaderLength, body.data(), body.size());
    length = ControlHeaderLength + body.size();
    return true;
}

std::optional<ControlRequest> ParseControlRequest(const uint8_t* data, size_t len) {
    if (len < ControlHeaderLength + 1 || data[0] != ControlDatagramType) return std::nullopt;
    ControlRequest request;
    request.Tag = GetLE32(data + 1);
    request.Op = data[5];
    const uint8_t* body = data + 6;
    size_t bodyLength = len - 6;
    switch (request.Op) {
    case coLogin: {
        auto user = ZeroEnded(body, bodyLength);
        if (!user) return std::nullopt;
        size_t at = *user + 1;
        auto password = ZeroEnded(body + at, bodyLength - at);
        if (!password || at + *password + 1 != bodyLength) return std::nullopt;
        request.User = TextAt(body, *user);
        request.Password = TextAt(body + at, *password);
        return request;
    }
    case coLogout:
        if (len != 6) return std::nullopt;
        return request;
    case coChangePassword:
        if (len < 8 || len > 19 || data[len - 1] != 0) return std::nullopt;
        request.Password = TextAt(body, *ZeroEnded(body, bodyLength));
        return request;
    default:
        return std::nullopt;
    }
}

bool BuildControlReply(const ControlReply& reply, std::span<uint8_t> out, size_t& length) {
    size_t extra = 0;
    if (reply.Result == lrLoggedIn) extra = 4;
    if (reply.Result == lrAlreadyLoggedIn && reply.HolderKnown) extra = 6;
    size_t needed = ControlHeaderLength + 1 + extra;
    if (!Fits(out, needed)) return false;
    uint8_t* p = out.data();
    p[0] = ControlDatagramType;
    PutLE32(p + 1, reply.Tag);
    p[5] = reply.Result;
    if (extra == 4) PutLE32(p + 6, reply.Rights);
    if (extra == 6) {
        PutBytes(p + 6, reply.HolderAddress);
        p[10] = static_cast<uint8_t>(reply.HolderPort >> 8);
        p[11] = static_cast<uint8_t>(reply.HolderPort);
    }
    length = needed;
    return true;
}

std::optional<ControlReply> ParseControlReply(const uint8_t* data, size_t len) {
    if (len < ControlHeaderLength + 1 || data[0] != ControlDatagramType) return std::nullopt;
    auto reply = ParseControlReplyData(data + ControlHeaderLength, len - ControlHeaderLength);
    if (reply) reply->Tag = GetLE32(data + 1);
    return reply;
}

std::optional<ControlReply> ParseControlReplyData(const uint8_t* data, size_t len) {
    if (len < 1) return std::nullopt;
    ControlReply reply;
    reply.Result = data[0];
    if (reply.Result == lrLoggedIn) {
        if (len < 5) return std::nullopt;
        reply.Rights = GetLE32(data + 1);
    }
    if (reply.Result == lrAlreadyLoggedIn && len >= 7) {
        reply.HolderKnown = true;
        GetBytes(data + 1, reply.HolderAddress);
        reply.HolderPort = static_cast<uint16_t>((data[5] << 8) | data[6]);
    }
    return reply;
}

std::string FieldText(std::span<const uint8_t> field) {
    auto length = ZeroEnded(field.data(), field.size());
    return TextAt(field.data(), length.value_or(field.size()));
}

void SetFieldText(std::span<uint8_t> field, std::string_view text) {
    std::fill(field.begin(), field.end(), 0);
    PutText(field.data(), text.substr(0, field.size()));
}

bool BuildIdentityRecord(const IdentityRecord& record, std::span<uint8_t> out, size_t& length) {
    if (!Fits(out, IdentityRecordLength)) return false;
    out[0] = record.Unit;
    PutUnitFields(out.data() + 1, record.FwName, record.FwDate, record.HwDate, record.HwName,
                  record.SerNo, record.FwChk);
    length = IdentityRecordLength;
    return true;
}

std::optional<IdentityRecord> ParseIdentityRecord(const uint8_t* data, size_t len) {
    if (len < IdentityRecordLength) return std::nullopt;
    IdentityRecord record;
    record.Unit = data[0];
    GetUnitFields(data + 1, {record.FwName, record.FwDate, record.HwDate, record.HwName,
                             record.SerNo, record.FwChk});
    return record;
}

bool BuildRingInfoRecord(const RingInfoRecord& record, std::span<uint8_t> out, size_t& length) {
    if (!Fits(out, RingInfoRecordLength)) return false;
    uint8_t* p = out.data();
    PutLE16(p + 0, record.Status);
    PutLE16(p + 2, record.Reserved2);
    PutLE32(p + 4, record.ConfigLength);
    PutLE32(p + 8, record.ConfigAddress);
    PutLE32(p + 12, record.ConfigSize);
    PutLE32(p + 16, record.Uptime);
    PutLE32(p + 20, record.Clock);
    PutLE32(p + 24, record.Reserved24);
    PutLE32(p + 28, record.TimeOffset);
    PutLE32(p + 32, record.UtcClock);
    PutLE32(p + 36, record.RingSize);
    PutLE32(p + 40, record.WritePointer);
    p[44] = record.MaxRun.value_or(0);
    p[45] = record.Reserved45;
    length = RingInfoRecordLength;
    return true;
}

std::optional<RingInfoRecord> ParseRingInfoRecord(const uint8_t* data, size_t len) {
    if (len < RingInfoRecordMinLength) return std::nullopt;
    RingInfoRecord record;
    record.Status = GetLE16(data + 0);
    record.Reserved2 = GetLE16(data + 2);
    record.ConfigLength = GetLE32(data + 4);
    record.ConfigAddress = GetLE32(data + 8);
    record.ConfigSize = GetLE32(data + 12);
    record.Uptime = GetLE32(data + 16);
    record.Clock = GetLE32(data + 20);
    record.Reserved24 = GetLE32(data + 24);
    record.TimeOffset = GetLE32(data + 28);
    record.UtcClock = GetLE32(data + 32);
    record.RingSize = GetLE32(data + 36);
    record.WritePointer = GetLE32(data + 40);
    if (len > 44) record.MaxRun = data[44];
    if (len > 45) record.Reserved45 = data[45];
    return record;
}

bool BuildEventReadAnswer(const EventReadAnswer& answer, std::span<uint8_t> out, size_t& length) {
    size_t needed = EventReadHeaderLength + answer.Data.size();
    if (answer.Data.size() > EventReadMaxData || !Fits(out, needed)) return false;
    uint8_t* p = out.data();
    PutLE16(p + 0, answer.Status);
    PutLE16(p + 2, answer.Reserved2);
    PutLE32(p + 4, answer.End);
    PutLE32(p + 8, answer.Start);
    if (!answer.Data.empty())
        std::memcpy(p + EventReadHeaderLength, answer.Data.data(), answer.Data.size());
    length = needed;
    return true;
}

std::optional<EventReadAnswer> ParseEventReadAnswer(const uint8_t* data, size_t len) {
    if (len < EventReadHeaderLength || len > EventReadHeaderLength + EventReadMaxData)
        return std::nullopt;
    EventReadAnswer answer;
    answer.Status = GetLE16(data + 0);
    answer.Reserved2 = GetLE16(data + 2);
    answer.End = GetLE32(data + 4);
    answer.Start = GetLE32(data + 8);
    answer.Data =
        std::span<const uint8_t>(data + EventReadHeaderLength, len - EventReadHeaderLength);
    return answer;
}

bool BuildInventoryRecord(const InventoryRecord& record, std::span<uint8_t> out, size_t& length) {
    if (!Fits(out, InventoryRecordLength)) return false;
    uint8_t* p = out.data();
    PutLE32(p, record.Header);
    PutUnitFields(p + 4, record.FwName, record.FwDate, record.HwDate, record.HwName, record.SerNo,
                  record.FwChk);
    PutLE16(p + 50, record.Reserved50);
    PutBytes(p + 52, record.Extra);
    length = InventoryRecordLength;
    return true;
}

std::optional<InventoryRecord> ParseInventoryRecord(const uint8_t* data, size_t len) {
    if (len < InventoryRecordLength) return std::nullopt;
    InventoryRecord record;
    record.Header = GetLE32(data);
    GetUnitFields(data + 4, {record.FwName, record.FwDate, record.HwDate, record.HwName,
                             record.SerNo, record.FwChk});
    record.Reserved50 = GetLE16(data + 50);
    GetBytes(data + 52, record.Extra);
    return record;
}

InventoryRecord InventoryRecordOf(const IdentityRecord& identity) {
    InventoryRecord record;
    record.Header = InventoryRecordInUse;
    record.FwName = identity.FwName;
    record.FwDate = identity.FwDate;
    record.HwDate = identity.HwDate;
    record.HwName = identity.HwName;
    record.SerNo = identity.SerNo;
    record.FwChk = identity.FwChk;
    return record;
}

bool BuildInventoryAnswer(std::span<const InventoryRecord> records, uint8_t trailer,
                          std::span<uint8_t> out, size_t& length) {
    size_t needed = records.size() * InventoryRecordLength + 1;
    if (!Fits(out, needed)) return false;
    size_t at = 0;
    for (const auto& record : records) {
        size_t written = 0;
        BuildInventoryRecord(record, out.subspan(at), written);
        at += written;
    }
    out[at] = trailer;
    length = needed;
    return true;
}

std::vector<InventoryRecord> ParseInventoryAnswer(const uint8_t* data, size_t len) {
    std::vector<InventoryRecord> records;
    for (size_t at = 0; len > InventoryRecordLength && at <= len - InventoryRecordLength - 1;
         at += InventoryRecordLength)
        records.push_back(*ParseInventoryRecord(data + at, len - at));
    return records;
}

uint8_t UnitStatusSlot(uint8_t half, size_t k) {
    return static_cast<uint8_t>((k / 14) * 16 + (half ? 128 : 0) + k % 14 + 1);
}

bool BuildUnitStatusHalf(const UnitStatusTable& words, std::span<uint8_t> out, size_t& length) {
    if (!Fits(out, UnitStatusHalfLength)) return false;
    for (size_t k = 0; k < words.size(); ++k)
        PutLE16(out.data() + 2 * k, words[k]);
    length = UnitStatusHalfLength;
    return true;
}

std::optional<UnitStatusTable> ParseUnitStatusHalf(const uint8_t* data, size_t len) {
    UnitStatusTable words;
    words.fill(UnitNotFitted);
    if (len == 0) return words;
    if (len < UnitStatusHalfLength) return std::nullopt;
    for (size_t k = 0; k < words.size(); ++k)
        words[k] = GetLE16(data + 2 * k);
    return words;
}
