#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The fixed records exchanged with an element manager besides the RR frames:
// control datagrams (login, logout, password change) and their replies, and
// the answers of the element manager's own commands at port 7. Multi-byte
// values are little-endian unless noted.
//
// Builders write into out and set length; they return false, writing
// nothing that counts, when the record does not fit. Parsers return nothing
// for a record too short for its layout and never read past len.

// ---- Control datagrams: [0] type 0, [1..4] Tag, [5] op or result, ...

// Byte 0 of every datagram to and from an element manager.
inline constexpr uint8_t DatagramTypeControl = 0;
inline constexpr uint8_t DatagramTypeRro = 1;
inline constexpr size_t ControlHeaderLength = 5;
// The body (op and op data) travels in TControlBody.Data.
inline constexpr size_t ControlBodyMax = 255;
inline constexpr size_t PasswordChangeMax = 12;

enum ControlOp : uint8_t {
    coLogin = 0,
    coLogout = 1,
    coChangePassword = 2,
};

enum LoginResult : uint8_t {
    lrLoggedIn = 0,
    lrLoggedOut = 1,
    lrInvalidUser = 2,
    lrWrongPassword = 3,
    lrAlreadyLoggedIn = 4,
    lrNoFreeSession = 5,
    lrPasswordChanged = 6,
    lrChangeNotPermitted = 8,
    lrNoSession = 10,
};

// Texts of the results 0..5; the others have none.
inline constexpr std::array<std::string_view, 6> LoginResultNames{
    "Logged in",
    "Logged out",
    "Invalid user",
    "Wrong password",
    "User is already logged in",
    "Connection number is exceeded",
};

using RightsMask = uint32_t;
inline constexpr RightsMask RightsNone = 0;
inline constexpr RightsMask RightsViewer = 0x08000000;
inline constexpr RightsMask RightsOperator = 0x48000000;
inline constexpr RightsMask RightsAdministrator = 0xFFFFFFFF;
inline constexpr RightsMask RightsBuiltInUser = 0xF7FFFFFF;
// Lets an account change its own password.
inline constexpr RightsMask RightsOwnPassword = 0x08000000;

// The text of a result, empty for results without one.
std::string_view LoginResultName(uint8_t result);
// "None", "Viewer", "Operator", "Administrator", "BuiltIn User", or
// "Unknow right" for any other mask.
std::string_view RightsName(RightsMask rights);

// Login body: [0] user [0] password [0], the texts (engine text, UTF-8) as
// their Latin-1 bytes. Refused when a character has no Latin-1 byte, when
// the body passes 255 bytes (user and password together over 252
// characters) or a text holds a zero byte.
bool BuildLoginBody(std::string_view user, std::string_view password, std::span<uint8_t> out,
                    size_t& length);
// Logout body: [1].
bool BuildLogoutBody(std::span<uint8_t> out, size_t& length);
// Password change body: [2] password [0], padded with one more zero when the
// password is empty so that the datagram reaches its 8-byte minimum.
// Refused for more than 12 characters or a zero byte in the text.
bool BuildPasswordChangeBody(std::string_view password, std::span<uint8_t> out, size_t& length);
// A whole control datagram: type 0, Tag (low byte first), body.
bool BuildControlDatagram(uint32_t tag, std::span<const uint8_t> body, std::span<uint8_t> out,
                          size_t& length);

// The texts as they travel: Latin-1 bytes.
struct ControlRequest {
    uint32_t Tag = 0;
    uint8_t Op = coLogin;
    std::string User;     // login only
    std::string Password; // login and password change
};

// A whole control request datagram. Nothing for ops 3 and above, and for a
// body that does not have its op's layout: login with exactly two zero-ended
// texts, logout of exactly 6 bytes, password change of 8 to 19 bytes ending
// in zero.
std::optional<ControlRequest> ParseControlRequest(const uint8_t* data, size_t len);

struct ControlReply {
    uint32_t Tag = 0;
    uint8_t Result = lrLoggedIn;
    // Present after result 0.
    RightsMask Rights = 0;
    // After result 4 an element manager may name the client that holds the
    // account: its IPv4 address, first part first, and port.
    bool HolderKnown = false;
    std::array<uint8_t, 4> HolderAddress{};
    uint16_t HolderPort = 0;
};

// A whole reply datagram: type 0, Tag, result, then the rights after result
// 0 or the holder (port most significant byte first) after result 4 when
// HolderKnown.
bool BuildControlReply(const ControlReply& reply, std::span<uint8_t> out, size_t& length);
// A whole reply datagram.
std::optional<ControlReply> ParseControlReply(const uint8_t* data, size_t len);
// The reply data after the 5-byte header (TControlBody.RData): result first.
// Tag stays 0. Result 0 without four bytes of rights is not a valid reply.
std::optional<ControlReply> ParseControlReplyData(const uint8_t* data, size_t len);

// ---- Answers of the element manager at port 7 (RR answer data)

// Text of a zero-padded name field: up to the first zero or the field's
// end. Names travel as Latin-1; the text is UTF-8, like every engine string.
std::string FieldText(std::span<const uint8_t> field);
// Writes text into a field, cut to its size, zero-padded.
void SetFieldText(std::span<uint8_t> field, std::string_view text);

// Answer of 'O' page 0. Bytes 1..46 are a unit's inventory fields.
inline constexpr size_t IdentityRecordLength = 47;
struct IdentityRecord {
    uint8_t Unit = 0;
    std::array<uint8_t, 12> FwName{};
    uint16_t FwDate = 0;
    uint16_t HwDate = 0;
    std::array<uint8_t, 24> HwName{};
    uint32_t SerNo = 0;
    uint16_t FwChk = 0;
};
bool BuildIdentityRecord(const IdentityRecord& record, std::span<uint8_t> out, size_t& length);
std::optional<IdentityRecord> ParseIdentityRecord(const uint8_t* data, size_t len);

// Answer of 'O' page 1. Fewer than 44 bytes is not a valid record; MaxRun
// (byte 44) is present only in answers that reach it.
inline constexpr size_t RingInfoRecordLength = 46;
inline constexpr size_t RingInfoRecordMinLength = 44;
struct RingInfoRecord {
    uint16_t Status = 0;
    uint16_t Reserved2 = 0;
    uint32_t ConfigLength = 0;
    uint32_t ConfigAddress = 0;
    uint32_t ConfigSize = 0;
    uint32_t Uptime = 0;
    uint32_t Clock = 0;
    uint32_t Reserved24 = 0;
    uint32_t TimeOffset = 0;
    uint32_t UtcClock = 0;
    uint32_t RingSize = 0;
    uint32_t WritePointer = 0;
    std::optional<uint8_t> MaxRun;
    uint8_t Reserved45 = 0;
};
// Always writes all 46 bytes (MaxRun 0 when absent).
bool BuildRingInfoRecord(const RingInfoRecord& record, std::span<uint8_t> out, size_t& length);
std::optional<RingInfoRecord> ParseRingInfoRecord(const uint8_t* data, size_t len);

// Answer of 'A': 12 to 255 bytes. End equal to Start: no event at the asked
// pointer.
inline constexpr size_t EventReadHeaderLength = 12;
inline constexpr size_t EventReadMaxData = 243;
struct EventReadAnswer {
    uint16_t Status = 0;
    uint16_t Reserved2 = 0;
    uint32_t End = 0;
    uint32_t Start = 0;
    // Ring bytes. A parsed answer views the caller's buffer.
    std::span<const uint8_t> Data;
};
// Refused when Data holds more than 243 bytes.
bool BuildEventReadAnswer(const EventReadAnswer& answer, std::span<uint8_t> out, size_t& length);
// Nothing below 12 or above 255 bytes.
std::optional<EventReadAnswer> ParseEventReadAnswer(const uint8_t* data, size_t len);

// One 76-byte inventory record; the answer of 'E' is a run of them, and a
// record counts only when at least one byte follows it.
inline constexpr size_t InventoryRecordLength = 76;
// Header bit 31: the record holds a unit's data; others are skipped.
inline constexpr uint32_t InventoryRecordInUse = 0x80000000;
struct InventoryRecord {
    uint32_t Header = 0; // bytes 0..3; byte 2 is the kind
    std::array<uint8_t, 12> FwName{};
    uint16_t FwDate = 0;
    uint16_t HwDate = 0;
    std::array<uint8_t, 24> HwName{};
    uint32_t SerNo = 0;
    uint16_t FwChk = 0;
    uint16_t Reserved50 = 0;
    std::array<uint8_t, 24> Extra{};

    uint8_t Kind() const { return static_cast<uint8_t>(Header >> 16); }
    bool InUse() const { return (Header & InventoryRecordInUse) != 0; }
};
bool BuildInventoryRecord(const InventoryRecord& record, std::span<uint8_t> out, size_t& length);
std::optional<InventoryRecord> ParseInventoryRecord(const uint8_t* data, size_t len);
// The record that stands for a unit known only by its identity: in use,
// kind 0, the identity's inventory fields, the rest zero.
InventoryRecord InventoryRecordOf(const IdentityRecord& identity);
// The records followed by one trailing byte.
bool BuildInventoryAnswer(std::span<const InventoryRecord> records, uint8_t trailer,
                          std::span<uint8_t> out, size_t& length);
// The records at 0, 76, 152, ... that have at least one byte after them.
std::vector<InventoryRecord> ParseInventoryAnswer(const uint8_t* data, size_t len);

// Answer of 'N' [0][shelf][half]: 112 status words; 0xFFFF where no unit is
// fitted. An empty answer (no line manager, or no unit found) means no unit.
inline constexpr size_t UnitStatusHalfWords = 112;
inline constexpr size_t UnitStatusHalfLength = UnitStatusHalfWords * 2;
inline constexpr uint16_t UnitNotFitted = 0xFFFF;
using UnitStatusTable = std::array<uint16_t, UnitStatusHalfWords>;

// Slot byte of word k of a half: 14 words per row, 8 rows per half.
uint8_t UnitStatusSlot(uint8_t half, size_t k);
bool BuildUnitStatusHalf(const UnitStatusTable& words, std::span<uint8_t> out, size_t& length);
// Nothing for an answer of 1 to 223 bytes; an empty answer gives every word
// 0xFFFF.
std::optional<UnitStatusTable> ParseUnitStatusHalf(const uint8_t* data, size_t len);
