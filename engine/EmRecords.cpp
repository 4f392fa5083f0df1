// The fixed records exchanged with an element manager besides the RR
// frames: control datagrams and replies, and the answers of the element
// manager's own commands. Builders write byte by byte; parsers read through
// a ByteReader, so no field is read past the bytes received.
//
// Pure functions: any thread, no shared state, no locks.

#include "EmRecords.h"

#include "ByteOrder.h"
#include "ByteReader.h"
#include "Text.h"

#include <algorithm>
#include <cstring>

namespace {

// A password change datagram: header, op, 0 to 12 characters and a zero,
// padded to at least 8 bytes.
constexpr size_t PasswordChangeDatagramMin = 8;
// Five header bytes, the op, twelve characters and the zero: 5 + 1 + 12 + 1 = 19. An empty
// password gives 5 + 3 = 8, the minimum.
constexpr size_t PasswordChangeDatagramMax = 19;
// After result 4: the holder's IPv4 address and port.
constexpr size_t HolderLength = 6;

using platform::ByteReader;
using platform::PutLE16;
using platform::PutLE32;

// Copies all N bytes of the fixed field. The caller must already have checked that N bytes fit at
// p.
template <size_t N> void PutBytes(uint8_t* p, const std::array<uint8_t, N>& field) {
    std::memcpy(p, field.data(), N);
}

// Texts travel zero-ended, so a zero inside a text would end it early on the receiving side.
bool HasZero(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// An empty view may carry a null data pointer, which memcpy must not get even for zero bytes.
void PutText(uint8_t* p, std::string_view text) {
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
}

// The 46 inventory bytes that an identity record and an inventory record
// share: firmware name, dates, hardware name, serial number, checksum.
struct UnitFields {
    // References, so that ReadUnitFields fills the members of either record type in place. The
    // struct itself is passed by value.
    std::array<uint8_t, 12>& FwName;
    uint16_t& FwDate;
    uint16_t& HwDate;
    std::array<uint8_t, 24>& HwName;
    uint32_t& SerNo;
    uint16_t& FwChk;
};

// Layout from p: firmware name 0..11, firmware date 12..13, hardware date 14..15, hardware name
// 16..39, serial number 40..43, checksum 44..45, 46 bytes in all. The caller must have checked
// that they fit.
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

// The reads are not checked one by one. Each caller tests r.Ok() once, after this and its other
// reads.
void ReadUnitFields(ByteReader& r, UnitFields f) {
    r.ReadBytes(f.FwName);
    r.ReadLE16(f.FwDate);
    r.ReadLE16(f.HwDate);
    r.ReadBytes(f.HwName);
    r.ReadLE32(f.SerNo);
    r.ReadLE16(f.FwChk);
}

bool Fits(std::span<uint8_t> out, size_t needed) {
    return out.size() >= needed;
}

} // namespace

// Results 6, 8 and 10 lie past the six names and get an empty view, as does any unknown result.
std::string_view LoginResultName(uint8_t result) {
    if (result >= LoginResultNames.size()) return {};
    return LoginResultNames[result];
}

// Compares the whole mask, not single bits. RightsOwnPassword has the same value as RightsViewer,
// so it also reads "Viewer"; a mask with extra bits falls to the default.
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

// Example: user "ab" and password "xyz" need 2 + 3 + 3 = 8 bytes. The layout is op at 0, "ab" at
// 1..2, a zero at 3, "xyz" at 4..6 and a zero at 7.
bool BuildLoginBody(std::string_view userText, std::string_view passwordText,
                    std::span<uint8_t> out, size_t& length) {
    // Element managers compare the Latin-1 bytes of both in fixed fields; a
    // '?' in place of a character would log in as someone else or fail.
    if (!platform::IsLatin1Text(userText) || !platform::IsLatin1Text(passwordText)) return false;
    // The sizes below are those of the Latin-1 bytes. A two-byte UTF-8 'é' counts as one byte
    // here.
    const std::string user = platform::Utf8ToLatin1(userText);
    const std::string password = platform::Utf8ToLatin1(passwordText);
    // The sizes are checked one by one so that no sum can wrap.
    if (user.size() > ControlBodyMax || password.size() > ControlBodyMax) return false;
    // The three extra bytes are the op and the two terminating zeros.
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

// The parser accepts nothing after the logout op, so the whole datagram is 6 bytes.
bool BuildLogoutBody(std::span<uint8_t> out, size_t& length) {
    if (!Fits(out, 1)) return false;
    out[0] = coLogout;
    length = 1;
    return true;
}

// The body is at least 3 bytes. An empty password gives [2, 0, 0] and an 8-byte datagram; "abc"
// gives [2, 'a', 'b', 'c', 0] and a 10-byte datagram. The memset supplies both the terminator and
// that pad.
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
    // The body limit is checked before the sum, so ControlHeaderLength + body.size() stays small.
    if (body.size() > ControlBodyMax || !Fits(out, ControlHeaderLength + body.size())) return false;
    out[0] = DatagramTypeControl;
    PutLE32(out.data() + 1, tag);
    if (!body.empty()) std::memcpy(out.data() + ControlHeaderLength, body.data(), body.size());
    length = ControlHeaderLength + body.size();
    return true;
}

// Type, Tag and op are read without checks. The one Ok() test below then rejects datagrams shorter
// than 6 bytes together with a wrong type.
std::optional<ControlRequest> ParseControlRequest(const uint8_t* data, size_t len) {
    ByteReader r(data, len);
    uint8_t type = 0;
    ControlRequest request;
    r.ReadU8(type);
    r.ReadLE32(request.Tag);
    r.ReadU8(request.Op);
    if (!r.Ok() || type != DatagramTypeControl) return std::nullopt;
    std::string_view user, password;
    switch (request.Op) {
    // Login needs both zero-ended texts and no byte after the second zero.
    case coLogin:
        if (!r.ReadZeroEnded(user) || !r.ReadZeroEnded(password) || r.Remaining() != 0)
            return std::nullopt;
        request.User = user;
        request.Password = password;
        return request;
    case coLogout:
        if (r.Remaining() != 0) return std::nullopt;
        return request;
    // These bounds apply to the whole datagram, header included, so 8..19 matches the builder's
    // range. The final zero guarantees the text has an end within len.
    case coChangePassword:
        if (len < PasswordChangeDatagramMin || len > PasswordChangeDatagramMax ||
            data[len - 1] != 0)
            return std::nullopt;
        // The text stops at its first zero. The padding zero of an empty password is left unread.
        r.ReadZeroEnded(password);
        request.Password = password;
        return request;
    default:
        return std::nullopt;
    }
}

// The reply length depends on the result. Result 0 gives 5 + 1 + 4 = 10 bytes, result 4 with a
// known holder gives 12, and any other result gives 6.
bool BuildControlReply(const ControlReply& reply, std::span<uint8_t> out, size_t& length) {
    size_t extra = 0;
    if (reply.Result == lrLoggedIn) extra = 4;
    if (reply.Result == lrAlreadyLoggedIn && reply.HolderKnown) extra = 6;
    size_t needed = ControlHeaderLength + 1 + extra;
    if (!Fits(out, needed)) return false;
    uint8_t* p = out.data();
    p[0] = DatagramTypeControl;
    PutLE32(p + 1, reply.Tag);
    p[5] = reply.Result;
    if (extra == 4) PutLE32(p + 6, reply.Rights);
    if (extra == 6) {
        PutBytes(p + 6, reply.HolderAddress);
        // The port goes high byte first, unlike every other multi-byte value here.
        p[10] = static_cast<uint8_t>(reply.HolderPort >> 8);
        p[11] = static_cast<uint8_t>(reply.HolderPort);
    }
    length = needed;
    return true;
}

// Splits off the 5-byte header and leaves the rest to ParseControlReplyData. That function leaves
// Tag at 0, so the tag read here is set afterwards.
std::optional<ControlReply> ParseControlReply(const uint8_t* data, size_t len) {
    ByteReader r(data, len);
    uint8_t type = 0;
    uint32_t tag = 0;
    r.ReadU8(type);
    r.ReadLE32(tag);
    if (!r.Ok() || type != DatagramTypeControl) return std::nullopt;
    const std::span<const uint8_t> body = r.Rest();
    auto reply = ParseControlReplyData(body.data(), body.size());
    if (reply) reply->Tag = tag;
    return reply;
}

// After result 4, fewer than 6 remaining bytes still make a valid reply with HolderKnown false.
// Bytes beyond what a result uses are ignored.
std::optional<ControlReply> ParseControlReplyData(const uint8_t* data, size_t len) {
    ByteReader r(data, len);
    ControlReply reply;
    if (!r.ReadU8(reply.Result)) return std::nullopt;
    if (reply.Result == lrLoggedIn && !r.ReadLE32(reply.Rights)) return std::nullopt;
    if (reply.Result == lrAlreadyLoggedIn && r.Remaining() >= HolderLength) {
        reply.HolderKnown = true;
        r.ReadBytes(reply.HolderAddress);
        r.ReadBE16(reply.HolderPort);
    }
    return reply;
}

// Example: the bytes "AB\0\0" give "AB". A field with no zero is read to its end.
std::string FieldText(std::span<const uint8_t> field) {
    if (field.empty()) return {};
    const auto* zero = static_cast<const uint8_t*>(std::memchr(field.data(), 0, field.size()));
    const size_t length = zero ? static_cast<size_t>(zero - field.data()) : field.size();
    return platform::Latin1ToUtf8(
        std::string_view(reinterpret_cast<const char*>(field.data()), length));
}

// The field is zeroed first, so a shorter text is zero-padded. A text cut to exactly the field
// size has no zero, which FieldText handles by reading to the field's end. The cut counts bytes
// and does no Latin-1 conversion.
void SetFieldText(std::span<uint8_t> field, std::string_view text) {
    std::fill(field.begin(), field.end(), 0);
    PutText(field.data(), text.substr(0, field.size()));
}

// The unit byte sits at 0 and the shared fields at 1..46, 47 bytes in all.
bool BuildIdentityRecord(const IdentityRecord& record, std::span<uint8_t> out, size_t& length) {
    if (!Fits(out, IdentityRecordLength)) return false;
    out[0] = record.Unit;
    PutUnitFields(out.data() + 1, record.FwName, record.FwDate, record.HwDate, record.HwName,
                  record.SerNo, record.FwChk);
    length = IdentityRecordLength;
    return true;
}

// Bytes past the 47th are ignored. A shorter answer fails the single Ok() test.
std::optional<IdentityRecord> ParseIdentityRecord(const uint8_t* data, size_t len) {
    ByteReader r(data, len);
    IdentityRecord record;
    r.ReadU8(record.Unit);
    ReadUnitFields(r, {record.FwName, record.FwDate, record.HwDate, record.HwName, record.SerNo,
                       record.FwChk});
    if (!r.Ok()) return std::nullopt;
    return record;
}

// Twelve fixed values fill 0..43, then MaxRun at 44 and Reserved45 at 45.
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

// The first 44 bytes are required. The last two are taken only if present, so a 45-byte answer
// sets MaxRun and leaves Reserved45 at 0.
std::optional<RingInfoRecord> ParseRingInfoRecord(const uint8_t* data, size_t len) {
    ByteReader r(data, len);
    RingInfoRecord record;
    r.ReadLE16(record.Status);
    r.ReadLE16(record.Reserved2);
    r.ReadLE32(record.ConfigLength);
    r.ReadLE32(record.ConfigAddress);
    r.ReadLE32(record.ConfigSize);
    r.ReadLE32(record.Uptime);
    r.ReadLE32(record.Clock);
    r.ReadLE32(record.Reserved24);
    r.ReadLE32(record.TimeOffset);
    r.ReadLE32(record.UtcClock);
    r.ReadLE32(record.RingSize);
    r.ReadLE32(record.WritePointer);
    if (!r.Ok()) return std::nullopt;
    uint8_t byte = 0;
    if (r.ReadU8(byte)) record.MaxRun = byte;
    if (r.ReadU8(byte)) record.Reserved45 = byte;
    return record;
}

// The header is 12 bytes, so at most 12 + 243 = 255 bytes are written.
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

// Too-long answers are refused before any read. Data views the caller's bytes, so those bytes must
// outlive the answer.
std::optional<EventReadAnswer> ParseEventReadAnswer(const uint8_t* data, size_t len) {
    if (len > EventReadHeaderLength + EventReadMaxData) return std::nullopt;
    ByteReader r(data, len);
    EventReadAnswer answer;
    r.ReadLE16(answer.Status);
    r.ReadLE16(answer.Reserved2);
    r.ReadLE32(answer.End);
    r.ReadLE32(answer.Start);
    if (!r.Ok()) return std::nullopt;
    answer.Data = r.Rest();
    return answer;
}

// Header at 0..3, shared fields at 4..49, Reserved50 at 50..51, Extra at 52..75, 76 bytes in all.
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
    ByteReader r(data, len);
    InventoryRecord record;
    r.ReadLE32(record.Header);
    ReadUnitFields(r, {record.FwName, record.FwDate, record.HwDate, record.HwName, record.SerNo,
                       record.FwChk});
    r.ReadLE16(record.Reserved50);
    r.ReadBytes(record.Extra);
    if (!r.Ok()) return std::nullopt;
    return record;
}

// The header holds only bit 31, so Kind() is 0. Reserved50 and Extra keep their zero defaults.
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

// Example: three records need 3 * 76 + 1 = 229 bytes, with the trailer at 228. The room is checked
// once here, so each BuildInventoryRecord call below has its 76 bytes.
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

// Example: 153 bytes give records at 0 and 76 and leave 1 byte. With 152 bytes only the record at
// 0 counts, because 76 remaining is not more than 76.
std::vector<InventoryRecord> ParseInventoryAnswer(const uint8_t* data, size_t len) {
    std::vector<InventoryRecord> records;
    ByteReader r(data, len);
    ByteReader one;
    // A record counts only when at least one byte follows it.
    while (r.Remaining() > InventoryRecordLength && r.Sub(InventoryRecordLength, one)) {
        const std::span<const uint8_t> bytes = one.Rest();
        // Sub hands over a 76-byte slice, which is the length ParseInventoryRecord needs. That is
        // why the dereference relies on the parse succeeding.
        records.push_back(*ParseInventoryRecord(bytes.data(), bytes.size()));
    }
    return records;
}

// Each row of 14 words spans 16 slot numbers, starting at 1, and the second half adds 128.
// Example: half 1, k 15 gives 16 + 128 + 1 + 1 = 146; k 111 gives 112 + 128 + 13 + 1 = 254.
uint8_t UnitStatusSlot(uint8_t half, size_t k) {
    return static_cast<uint8_t>((k / 14) * 16 + (half ? 128 : 0) + k % 14 + 1);
}

// Each word goes low byte first at 2k, filling 224 bytes.
bool BuildUnitStatusHalf(const UnitStatusTable& words, std::span<uint8_t> out, size_t& length) {
    if (!Fits(out, UnitStatusHalfLength)) return false;
    for (size_t k = 0; k < words.size(); ++k)
        PutLE16(out.data() + 2 * k, words[k]);
    length = UnitStatusHalfLength;
    return true;
}

// The table is prefilled with UnitNotFitted, which is what an empty answer returns. A non-empty
// answer must hold all 224 bytes; bytes after them are ignored.
std::optional<UnitStatusTable> ParseUnitStatusHalf(const uint8_t* data, size_t len) {
    UnitStatusTable words;
    words.fill(UnitNotFitted);
    if (len == 0) return words;
    ByteReader r(data, len);
    for (uint16_t& word : words)
        r.ReadLE16(word);
    if (!r.Ok()) return std::nullopt;
    return words;
}
