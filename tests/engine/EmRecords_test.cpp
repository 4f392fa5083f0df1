/*
 * Tests the byte layouts of the element manager records: control requests (login, logout, password
 * change) wrapped in datagrams, control replies, and the identity, ring info, event read,
 * inventory and unit status answers. Most tests build a record from set fields, compare it with a
 * literal byte table, then parse that table back and compare the fields. Other cases feed cut,
 * oversized or malformed input and expect the builder or parser to refuse it. Multi-byte numbers
 * in these tables are little-endian; the holder port of a reply is the one big-endian field.
 */
#include "EmRecords.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the characters unchanged, one byte each, so a test can spell Latin-1 bytes such as "\xF6"
// directly and compare them with built output.
Bytes Text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Appends the parts in the order given; the tests use it to build expected datagrams from a header
// and a body.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The array starts zeroed, so a short text leaves zero bytes after it, as the record name fields
// hold them.
template <size_t N> std::array<uint8_t, N> Field(std::string_view text) {
    std::array<uint8_t, N> field{};
    SetFieldText(field, text);
    return field;
}

// Runs a builder into a roomy buffer and returns what it wrote.
template <typename Build> Bytes Built(Build build) {
    // 600 bytes is more than any record built here needs; the largest expected table is 77 bytes.
    // The 0xEE fill is cut off by the resize below.
    Bytes out(600, 0xEE);
    size_t length = 0;
    // A refused build is reported as a test failure, but the function still returns the first
    // length bytes so the caller's comparison also runs.
    EXPECT_TRUE(build(std::span<uint8_t>(out), length));
    out.resize(length);
    return out;
}

} // namespace

// The login body is op 0, the user, a zero, the password and a zero: 1 + 5 + 1 + 6 + 1 = 14 bytes.
TEST(ControlRequestTest, LoginBodyAndDatagram) {
    Bytes body =
        Built([](auto out, size_t& n) { return BuildLoginBody("admin", "s3cret", out, n); });
    const Bytes expected = {0x00, 'a', 'd', 'm', 'i', 'n', 0x00,
                            's',  '3', 'c', 'r', 'e', 't', 0x00};
    EXPECT_EQ(body, expected);

    Bytes datagram =
        Built([&](auto out, size_t& n) { return BuildControlDatagram(0x1238, body, out, n); });
    // The datagram puts five bytes before the body: type 0, then tag 0x1238 as 0x38 0x12 0x00
    // 0x00.
    EXPECT_EQ(datagram, Cat({{0x00, 0x38, 0x12, 0x00, 0x00}, expected}));
    // 19 bytes: 8 fixed bytes (5 header, op and two zeros) plus the 5 + 6 text bytes.
    EXPECT_EQ(datagram.size(), 8u + 5 + 6);

    auto parsed = ParseControlRequest(datagram.data(), datagram.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->Tag, 0x1238u);
    EXPECT_EQ(parsed->Op, coLogin);
    EXPECT_EQ(parsed->User, "admin");
    EXPECT_EQ(parsed->Password, "s3cret");
}

// A body takes user + password + 3 bytes and may never pass 255, however large the buffer: 126 +
// 126 + 3 = 255 is built, while 127 + 126 and 253 + 0 both give 256 and are refused. A zero inside
// either text is refused as well, since it would end the field early.
TEST(ControlRequestTest, LoginBuilderRefusesWhatDoesNotFit) {
    struct Case {
        std::string user;
        std::string password;
        size_t room;
        bool built;
    };
    const Case cases[] = {
        {std::string(126, 'u'), std::string(126, 'p'), 255, true}, // 252 together: 255 bytes
        {std::string(127, 'u'), std::string(126, 'p'), 255, false},
        {std::string(253, 'u'), "", 600, false},
        {"", std::string(253, 'p'), 600, false},
        {std::string(300, 'u'), std::string(300, 'p'), 600, false},
        {std::string("ad\0min", 6), "pw", 255, false},
        {"admin", std::string("p\0w", 3), 255, false},
        {"admin", "pw", 9, false}, // needs 10
        {"admin", "pw", 10, true},
        {"", "", 3, true},
    };
    for (const auto& c : cases) {
        Bytes out(c.room, 0xEE);
        size_t length = 0;
        EXPECT_EQ(BuildLoginBody(c.user, c.password, out, length), c.built)
            << c.user.size() << "+" << c.password.size() << " in " << c.room;
        if (c.built) {
            EXPECT_EQ(length, c.user.size() + c.password.size() + 3);
        }
    }
}

// Element managers compare Latin-1 bytes: the texts go out as those, and
// one that has a character without such a byte is not built.
TEST(ControlRequestTest, LoginTextsGoOutAsTheirLatin1Bytes) {
    struct Case {
        std::string User; // engine text, UTF-8
        std::string Password;
        std::optional<Bytes> Body; // nothing: refused
    };
    const std::string ue(126, 'u');
    std::string umlauts, umlautsLatin1;
    for (int i = 0; i < 126; ++i) {
        umlauts += "\xC3\xBC";
        umlautsLatin1 += '\xFC';
    }
    const Case cases[] = {
        {"B\xC3\xB6rje", "k\xC3\xA4sekuchen12",
         Cat({{0}, Text("B\xF6rje"), {0}, Text("k\xE4sekuchen12"), {0}})},
        {"admin", "\xC3\xBF\xC2\xA0", Cat({{0}, Text("admin"), {0}, {0xFF, 0xA0}, {0}})},
        // 252 characters fill the body whatever their UTF-8 length.
        {umlauts, ue, Cat({{0}, Text(umlautsLatin1), {0}, Text(ue), {0}})},
        {umlauts + "\xC3\xBC", ue, std::nullopt},
        {"\xC5\x82ukasz", "secret", std::nullopt},
        {"admin", "pay\xE2\x82\xAC", std::nullopt},
        {"admin", "\xF0\x9F\x98\x80", std::nullopt},
    };
    for (const Case& c : cases) {
        // The trace prints both texts with escapes, so a failing case shows its exact bytes.
        SCOPED_TRACE(testing::PrintToString(c.User) + " " + testing::PrintToString(c.Password));
        Bytes out(600, 0xEE);
        size_t length = 0;
        const bool built = BuildLoginBody(c.User, c.Password, out, length);
        // ASSERT stops this case on a mismatch, so *c.Body below is only read when a body is
        // expected.
        ASSERT_EQ(built, c.Body.has_value());
        if (!built) continue;
        out.resize(length);
        EXPECT_EQ(out, *c.Body);
    }
}

TEST(ControlRequestTest, LogoutAndPasswordChange) {
    Bytes logout = Built([](auto out, size_t& n) { return BuildLogoutBody(out, n); });
    // Logout is the op byte 1 alone, and the datagram is the 5-byte header plus that byte: 6
    // bytes.
    EXPECT_EQ(logout, Bytes({0x01}));
    Bytes datagram =
        Built([&](auto out, size_t& n) { return BuildControlDatagram(8, logout, out, n); });
    EXPECT_EQ(datagram, Bytes({0x00, 0x08, 0x00, 0x00, 0x00, 0x01}));
    auto parsed = ParseControlRequest(datagram.data(), datagram.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->Op, coLogout);

    Bytes change =
        Built([](auto out, size_t& n) { return BuildPasswordChangeBody("newpw", out, n); });
    // A password change is op 2, the password and a closing zero.
    EXPECT_EQ(change, Bytes({0x02, 'n', 'e', 'w', 'p', 'w', 0x00}));
    // An empty password gets a second zero so the datagram is 8 bytes long.
    Bytes empty = Built([](auto out, size_t& n) { return BuildPasswordChangeBody("", out, n); });
    EXPECT_EQ(empty, Bytes({0x02, 0x00, 0x00}));
    // Both bodies must parse back to the same password; the padded empty one must give "", not a
    // stray zero character.
    for (const auto& [password, body] : {std::pair<std::string, Bytes>{"newpw", change},
                                         std::pair<std::string, Bytes>{"", empty}}) {
        Bytes d =
            Built([&](auto out, size_t& n) { return BuildControlDatagram(16, body, out, n); });
        auto p = ParseControlRequest(d.data(), d.size());
        ASSERT_TRUE(p);
        EXPECT_EQ(p->Op, coChangePassword);
        EXPECT_EQ(p->Password, password);
    }

    Bytes out(64);
    size_t length = 0;
    // 12 characters give 1 + 12 + 1 = 14 bytes, or 19 with the header; 13 characters are refused
    // whatever the room.
    EXPECT_TRUE(BuildPasswordChangeBody(std::string(12, 'x'), out, length));
    EXPECT_EQ(length, 14u);
    EXPECT_FALSE(BuildPasswordChangeBody(std::string(13, 'x'), out, length));
    EXPECT_FALSE(BuildPasswordChangeBody(std::string("a\0b", 3), out, length));
    // An empty span has no room even for the single op byte.
    EXPECT_FALSE(BuildLogoutBody({}, length));
}

// Each datagram breaks exactly one rule, and the parser must refuse every one of them. A logout
// must be exactly 6 bytes. A change body ends at its first zero and may only carry the padding
// zero when its password is empty. The 20-byte change is one byte over the 19 that 12 password
// characters make.
TEST(ControlRequestTest, MalformedRequestsAreRefused) {
    const Bytes header = {0x00, 0x08, 0x00, 0x00, 0x00};
    const Bytes cases[] = {
        {0x00, 0x08, 0x00, 0x00, 0x00},                         // no op
        Cat({{0x01, 0x08, 0x00, 0x00, 0x00}, {0x01}}),          // not type 0
        Cat({header, {0x03}}),                                  // unknown op
        Cat({header, {0x00, 'a', 'b', 0x00, 'p', 0x00, 0x00}}), // byte after the password
        Cat({header, {0x00, 'a', 'b', 0x00, 'p'}}),             // password not ended
        Cat({header, {0x00, 'a', 'b'}}),                        // user not ended
        Cat({header, {0x01, 0x00}}),                            // logout of 7 bytes
        Cat({header, {0x02, 0x00}}),                            // change of 7 bytes
        Cat({header, {0x02, 'a', 'b'}}),                        // change not ended by zero
        Cat({header, {0x02}, Bytes(12, 'x'), {0x00, 0x00}}),    // change of 20 bytes
    };
    for (const auto& c : cases)
        EXPECT_FALSE(ParseControlRequest(c.data(), c.size())) << c.size();
}

// A reply is type 0, the 4-byte tag and a result byte, followed by fields that depend on the
// result. A login carries the rights mask, here 0x48000000 sent as 00 00 00 48. "Already logged
// in" may name the holder as four address bytes plus a big-endian port (8080 = 0x1F90), or name no
// holder.
TEST(ControlReplyTest, BuildAndParseAgainstByteTables) {
    struct Case {
        ControlReply reply;
        Bytes bytes;
    };
    ControlReply loggedIn;
    loggedIn.Tag = 0x1238;
    loggedIn.Result = lrLoggedIn;
    loggedIn.Rights = RightsOperator;
    ControlReply held;
    held.Tag = 0x10;
    held.Result = lrAlreadyLoggedIn;
    held.HolderKnown = true;
    held.HolderAddress = {10, 0, 0, 5};
    held.HolderPort = 8080;
    ControlReply heldQuiet;
    heldQuiet.Tag = 0x18;
    heldQuiet.Result = lrAlreadyLoggedIn;
    ControlReply noSession;
    noSession.Tag = 0xAABBCCDD;
    noSession.Result = lrNoSession;
    const Case cases[] = {
        {loggedIn, {0x00, 0x38, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x48}},
        {held, {0x00, 0x10, 0x00, 0x00, 0x00, 0x04, 0x0A, 0x00, 0x00, 0x05, 0x1F, 0x90}},
        {heldQuiet, {0x00, 0x18, 0x00, 0x00, 0x00, 0x04}},
        {noSession, {0x00, 0xDD, 0xCC, 0xBB, 0xAA, 0x0A}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Built([&](auto out, size_t& n) { return BuildControlReply(c.reply, out, n); }),
                  c.bytes);
        auto parsed = ParseControlReply(c.bytes.data(), c.bytes.size());
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->Tag, c.reply.Tag);
        EXPECT_EQ(parsed->Result, c.reply.Result);
        EXPECT_EQ(parsed->Rights, c.reply.Rights);
        EXPECT_EQ(parsed->HolderKnown, c.reply.HolderKnown);
        EXPECT_EQ(parsed->HolderAddress, c.reply.HolderAddress);
        EXPECT_EQ(parsed->HolderPort, c.reply.HolderPort);

        // The same from the reply data alone (what follows the header).
        auto data = ParseControlReplyData(c.bytes.data() + 5, c.bytes.size() - 5);
        ASSERT_TRUE(data);
        EXPECT_EQ(data->Tag, 0u);
        EXPECT_EQ(data->Rights, c.reply.Rights);
        EXPECT_EQ(data->HolderPort, c.reply.HolderPort);
    }
}

// A result needs at least 6 bytes. A login result also needs all four rights bytes, so 9 bytes are
// refused, and a first byte other than 0 is refused.
TEST(ControlReplyTest, ShortRepliesAreNotValid) {
    const Bytes cases[] = {
        {},
        {0x00, 0x38, 0x12, 0x00, 0x00},                         // no result
        {0x00, 0x38, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x48}, // rights cut short
        {0x01, 0x38, 0x12, 0x00, 0x00, 0x01},                   // not type 0
    };
    for (const auto& c : cases)
        EXPECT_FALSE(ParseControlReply(c.data(), c.size())) << c.size();
    EXPECT_FALSE(ParseControlReplyData(nullptr, 0));
    const Bytes cut = {0x00, 0x00, 0x00, 0x48};
    // Result 0 followed by only three rights bytes.
    EXPECT_FALSE(ParseControlReplyData(cut.data(), cut.size()));

    // A holder cut short is simply not known.
    const Bytes partial = {0x04, 0x0A, 0x00, 0x00, 0x05, 0x1F};
    auto reply = ParseControlReplyData(partial.data(), partial.size());
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->HolderKnown);
    EXPECT_EQ(reply->HolderPort, 0);
}

// Only results 0 to 5 have texts; every other value gives an empty string.
TEST(ControlReplyTest, DisplayTexts) {
    const std::pair<uint8_t, std::string_view> results[] = {
        {0, "Logged in"},
        {1, "Logged out"},
        {2, "Invalid user"},
        {3, "Wrong password"},
        {4, "User is already logged in"},
        {5, "Connection number is exceeded"},
        {6, ""},
        {8, ""},
        {10, ""},
        {255, ""},
    };
    for (const auto& [result, text] : results)
        EXPECT_EQ(LoginResultName(result), text);

    // Rights are named by the whole mask. 0x40000000, which is one bit of the operator mask, is
    // not named, and neither is 1.
    const std::pair<RightsMask, std::string_view> rights[] = {
        {0, "None"},
        {0x08000000, "Viewer"},
        {0x48000000, "Operator"},
        {0xFFFFFFFF, "Administrator"},
        {0xF7FFFFFF, "BuiltIn User"},
        {0x40000000, "Unknow right"},
        {1, "Unknow right"},
    };
    for (const auto& [mask, text] : rights)
        EXPECT_EQ(RightsName(mask), text);
}

// 47 bytes: the unit byte, a 12-byte firmware name, firmware and hardware dates, a 24-byte
// hardware name, the serial number and the firmware checksum.
TEST(AnswerRecordsTest, IdentityRecord) {
    const Bytes expected = Cat({
        {0x0E},
        Text("Zelk-LOCAL"),
        {0x00, 0x00},
        {0x56, 0x34, 0x2B, 0x1A},
        Text("x86 PC PLATFORM"),
        Bytes(9, 0x00),
        {0x04, 0x03, 0x02, 0x01, 0xEF, 0xBE},
    });
    ASSERT_EQ(expected.size(), 47u);

    IdentityRecord r;
    r.Unit = 14;
    r.FwName = Field<12>("Zelk-LOCAL");
    r.FwDate = 0x3456;
    r.HwDate = 0x1A2B;
    r.HwName = Field<24>("x86 PC PLATFORM");
    r.SerNo = 0x01020304;
    r.FwChk = 0xBEEF;
    EXPECT_EQ(Built([&](auto out, size_t& n) { return BuildIdentityRecord(r, out, n); }), expected);

    auto parsed = ParseIdentityRecord(expected.data(), expected.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->Unit, 14);
    EXPECT_EQ(FieldText(parsed->FwName), "Zelk-LOCAL");
    EXPECT_EQ(parsed->FwDate, 0x3456);
    EXPECT_EQ(parsed->HwDate, 0x1A2B);
    EXPECT_EQ(FieldText(parsed->HwName), "x86 PC PLATFORM");
    EXPECT_EQ(parsed->SerNo, 0x01020304u);
    EXPECT_EQ(parsed->FwChk, 0xBEEF);

    // One byte short is refused, both when parsing and when building into 46 bytes of room.
    EXPECT_FALSE(ParseIdentityRecord(expected.data(), 46));
    Bytes small(46);
    size_t n = 0;
    EXPECT_FALSE(BuildIdentityRecord(r, small, n));
}

TEST(AnswerRecordsTest, FieldTextStopsAtZeroOrFieldEnd) {
    // The 16 letters are cut to the 12-byte field, and a field with no zero yields all of its
    // bytes.
    EXPECT_EQ(FieldText(Field<12>("ABCDEFGHIJKLMNOP")), "ABCDEFGHIJKL");
    EXPECT_EQ(FieldText(Field<12>("AB")), "AB");
    EXPECT_EQ(FieldText(Field<12>("")), "");
}

// Names travel as Latin-1 and become UTF-8 text; a full field of high bytes
// keeps all of them.
TEST(AnswerRecordsTest, FieldTextReadsLatin1) {
    EXPECT_EQ(FieldText(Field<12>("Z\xFCrich")), "Z\xC3\xBCrich");
    // Each byte becomes the code point of the same value: 0x7F stays, 0x80 becomes C2 80, 0xC3
    // becomes C3 83 and 0xFF becomes C3 BF. None of the four is taken as a terminator.
    EXPECT_EQ(FieldText(Field<4>("\x7F\x80\xC3\xFF")), "\x7F\xC2\x80\xC3\x83\xC3\xBF");
}

TEST(AnswerRecordsTest, RingInfoRecord) {
    const Bytes expected = {
        0x03, 0x00, 0x00, 0x00, // status, reserved
        0x10, 0x00, 0x00, 0x00, // config length 16
        0x00, 0x00, 0x00, 0x00, // config address
        0x00, 0x00, 0x00, 0x00, // config size
        0x44, 0x33, 0x22, 0x11, // uptime
        0x00, 0x00, 0x00, 0x65, // clock
        0x00, 0x00, 0x00, 0x00, // reserved
        0x01, 0x00, 0x00, 0x00, // time offset 1
        0x00, 0x00, 0x00, 0x00, // utc clock
        0x00, 0x00, 0x20, 0x00, // ring size 0x200000
        0x4B, 0x00, 0x00, 0x01, // write pointer lap 1, offset 75
        0xFF, 0x00,             // max run, reserved
    };
    // Eleven 4-byte words, then one MaxRun byte and one reserved byte.
    ASSERT_EQ(expected.size(), 46u);
    RingInfoRecord r;
    r.Status = 3;
    r.ConfigLength = 16;
    r.Uptime = 0x11223344;
    r.Clock = 0x65000000;
    r.TimeOffset = 1;
    r.RingSize = 0x200000;
    r.WritePointer = 0x0100004B;
    r.MaxRun = 255;
    EXPECT_EQ(Built([&](auto out, size_t& n) { return BuildRingInfoRecord(r, out, n); }), expected);

    auto parsed = ParseRingInfoRecord(expected.data(), expected.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->Status, 3);
    EXPECT_EQ(parsed->ConfigLength, 16u);
    EXPECT_EQ(parsed->Uptime, 0x11223344u);
    EXPECT_EQ(parsed->Clock, 0x65000000u);
    EXPECT_EQ(parsed->TimeOffset, 1u);
    EXPECT_EQ(parsed->UtcClock, 0u);
    EXPECT_EQ(parsed->RingSize, 0x200000u);
    EXPECT_EQ(parsed->WritePointer, 0x0100004Bu);
    EXPECT_EQ(parsed->MaxRun, 255);

    // 44 bytes still carry everything up to the write pointer, but no MaxRun.
    auto shorter = ParseRingInfoRecord(expected.data(), 44);
    ASSERT_TRUE(shorter);
    EXPECT_EQ(shorter->WritePointer, 0x0100004Bu);
    EXPECT_FALSE(shorter->MaxRun);
    EXPECT_EQ(ParseRingInfoRecord(expected.data(), 45)->MaxRun, 255);
    EXPECT_FALSE(ParseRingInfoRecord(expected.data(), 43));
}

TEST(AnswerRecordsTest, EventReadAnswer) {
    const Bytes ring = {0x1D, 0x00, 0x10};
    EventReadAnswer a;
    a.Status = 3;
    a.End = 0x010000F3;
    a.Start = 0x01000000;
    a.Data = ring;
    // A 12-byte header (the status byte with three zeros, then End and Start), followed by the
    // ring bytes as given.
    const Bytes expected = {0x03, 0x00, 0x00, 0x00, 0xF3, 0x00, 0x00, 0x01,
                            0x00, 0x00, 0x00, 0x01, 0x1D, 0x00, 0x10};
    EXPECT_EQ(Built([&](auto out, size_t& n) { return BuildEventReadAnswer(a, out, n); }),
              expected);

    auto parsed = ParseEventReadAnswer(expected.data(), expected.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->Status, 3);
    EXPECT_EQ(parsed->End, 0x010000F3u);
    EXPECT_EQ(parsed->Start, 0x01000000u);
    EXPECT_EQ(Bytes(parsed->Data.begin(), parsed->Data.end()), ring);

    // A header with no data is a valid, empty answer; 11 bytes are refused.
    auto empty = ParseEventReadAnswer(expected.data(), 12);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->Data.empty());
    EXPECT_FALSE(ParseEventReadAnswer(expected.data(), 11));

    // An answer is at most 255 bytes, so it can carry at most 255 - 12 = 243 ring bytes, and 256
    // are refused.
    Bytes full(255, 0x5A);
    EXPECT_EQ(ParseEventReadAnswer(full.data(), 255)->Data.size(), 243u);
    Bytes over(256, 0x5A);
    EXPECT_FALSE(ParseEventReadAnswer(over.data(), over.size()));

    // 12 + 244 = 256 bytes passes that limit, so the build is refused even with 600 bytes of room.
    Bytes tooMuch(244);
    a.Data = tooMuch;
    Bytes out(600);
    size_t n = 0;
    EXPECT_FALSE(BuildEventReadAnswer(a, out, n));
}

TEST(AnswerRecordsTest, InventoryAnswer) {
    // The emulated element manager's answer: header word, identity bytes
    // 1..46, 26 zero bytes, one trailing 0xFF.
    const Bytes expected = Cat({
        {0x48, 0x00, 0x00, 0x80},
        Text("Zelk-LOCAL"),
        {0x00, 0x00},
        {0x00, 0x00, 0x00, 0x00},
        Text("x86 PC PLATFORM"),
        Bytes(9, 0x00),
        {0x01, 0x00, 0x00, 0x00, 0x00, 0x00},
        Bytes(26, 0x00),
        {0xFF},
    });
    ASSERT_EQ(expected.size(), 77u);

    InventoryRecord r;
    r.Header = 0x80000048;
    r.FwName = Field<12>("Zelk-LOCAL");
    r.HwName = Field<24>("x86 PC PLATFORM");
    r.SerNo = 1;
    const InventoryRecord records[] = {r};
    EXPECT_EQ(
        Built([&](auto out, size_t& n) { return BuildInventoryAnswer(records, 0xFF, out, n); }),
        expected);

    auto parsed = ParseInventoryAnswer(expected.data(), expected.size());
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].Header, 0x80000048u);
    // Kind is header byte 2; for 0x80000048 that byte is 0, while the 0x48 sits in byte 0.
    EXPECT_EQ(parsed[0].Kind(), 0);
    EXPECT_EQ(FieldText(parsed[0].FwName), "Zelk-LOCAL");
    EXPECT_EQ(FieldText(parsed[0].HwName), "x86 PC PLATFORM");
    EXPECT_EQ(parsed[0].SerNo, 1u);
    EXPECT_EQ(FieldText(parsed[0].Extra), "");
}

TEST(AnswerRecordsTest, InventoryRecordFieldsAndCounts) {
    InventoryRecord r;
    r.Header = 0x80120000;
    r.FwName = Field<12>("FW-NAME");
    r.FwDate = 0x1111;
    r.HwDate = 0x2222;
    r.HwName = Field<24>("HW");
    r.SerNo = 0x33333333;
    r.FwChk = 0x4444;
    r.Reserved50 = 0x5555;
    r.Extra = Field<24>("more text");
    Bytes one = Built([&](auto out, size_t& n) { return BuildInventoryRecord(r, out, n); });
    // Offsets: name 4-15, dates 16 and 18, hardware name 20-43, serial 44, checksum 48, Reserved50
    // at 50, Extra 52-75.
    ASSERT_EQ(one.size(), 76u);
    EXPECT_EQ(one[2], 0x12);
    EXPECT_EQ(Bytes(one.begin() + 4, one.begin() + 11), Text("FW-NAME"));
    EXPECT_EQ(one[16], 0x11);
    EXPECT_EQ(one[18], 0x22);
    EXPECT_EQ(one[20], 'H');
    EXPECT_EQ(one[44], 0x33);
    EXPECT_EQ(one[48], 0x44);
    EXPECT_EQ(one[50], 0x55);
    EXPECT_EQ(Bytes(one.begin() + 52, one.begin() + 61), Text("more text"));

    auto back = ParseInventoryRecord(one.data(), one.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Kind(), 0x12);
    EXPECT_EQ(back->FwChk, 0x4444);
    EXPECT_EQ(FieldText(back->Extra), "more text");
    EXPECT_FALSE(ParseInventoryRecord(one.data(), 75));

    // A record counts only when a byte follows it.
    Bytes two = Cat({one, one});
    // With 76-byte records, 76 bytes give none, 77 give one, 152 still give one and 153 give two.
    const std::pair<size_t, size_t> counts[] = {{0, 0}, {76, 0}, {77, 1}, {152, 1}, {153, 2}};
    for (const auto& [length, records] : counts) {
        Bytes answer = Cat({two, {0xFF}});
        EXPECT_EQ(ParseInventoryAnswer(answer.data(), length).size(), records) << length;
    }
}

TEST(AnswerRecordsTest, InventoryRecordInUseIsHeaderBit31) {
    // Only bit 31 decides; 0x7FFFFFFF, with every other bit set, is not in use.
    const std::pair<uint32_t, bool> cases[] = {
        {0x80000000, true},  {0x80120048, true},  {0xFFFFFFFF, true},
        {0x00000000, false}, {0x7FFFFFFF, false}, {0x00120000, false},
    };
    for (const auto& [header, inUse] : cases) {
        InventoryRecord r;
        r.Header = header;
        EXPECT_EQ(r.InUse(), inUse) << std::hex << header;
    }
}

TEST(AnswerRecordsTest, InventoryRecordOfIdentityCarriesItsFields) {
    IdentityRecord id;
    id.Unit = 14;
    id.FwName = Field<12>("Zelk-TEST");
    id.FwDate = 0x1A21;
    id.HwDate = 0x0B0C;
    id.HwName = Field<24>("fake manager");
    id.SerNo = 77;
    id.FwChk = 0x4321;
    const Bytes identity =
        Built([&](auto out, size_t& n) { return BuildIdentityRecord(id, out, n); });
    auto parsed = ParseIdentityRecord(identity.data(), identity.size());
    ASSERT_TRUE(parsed);

    // InventoryRecordOf takes its fields from the parsed identity. The header it sets shows in use
    // and kind 0.
    const InventoryRecord r = InventoryRecordOf(*parsed);
    EXPECT_TRUE(r.InUse());
    EXPECT_EQ(r.Kind(), 0);
    const Bytes record =
        Built([&](auto out, size_t& n) { return BuildInventoryRecord(r, out, n); });
    ASSERT_EQ(record.size(), 76u);
    // The header reads 0x80000000; the identity's unit number (14) appears nowhere in the record.
    EXPECT_EQ(Bytes(record.begin(), record.begin() + 4), Bytes({0x00, 0x00, 0x00, 0x80}));
    // Bytes 1..46 of the identity are bytes 4..49 of the record.
    EXPECT_EQ(Bytes(record.begin() + 4, record.begin() + 50),
              Bytes(identity.begin() + 1, identity.end()));
    EXPECT_EQ(Bytes(record.begin() + 50, record.end()), Bytes(26, 0x00));
}

TEST(AnswerRecordsTest, UnitStatusHalf) {
    // Each of the table's words is written as 2 little-endian bytes, and the tests below check a
    // 224-byte half.
    UnitStatusTable words;
    words.fill(UnitNotFitted);
    words[0] = 0x0001;
    words[13] = 0x0502;
    Bytes bytes = Built([&](auto out, size_t& n) { return BuildUnitStatusHalf(words, out, n); });
    ASSERT_EQ(bytes.size(), 224u);
    // An unset word keeps UnitNotFitted and goes out as FF FF; word 13 (0x0502) lands at bytes 26
    // and 27 as 02 05.
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), Bytes({0x01, 0x00, 0xFF, 0xFF}));
    EXPECT_EQ(bytes[26], 0x02);
    EXPECT_EQ(bytes[27], 0x05);

    auto parsed = ParseUnitStatusHalf(bytes.data(), bytes.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, words);

    // No data at all parses to a table with every word not fitted.
    auto empty = ParseUnitStatusHalf(nullptr, 0);
    ASSERT_TRUE(empty);
    for (uint16_t w : *empty)
        EXPECT_EQ(w, UnitNotFitted);
    // A length that is neither 0 nor the full 224 bytes is refused, among the lengths tried here.
    EXPECT_FALSE(ParseUnitStatusHalf(bytes.data(), 223));
    EXPECT_FALSE(ParseUnitStatusHalf(bytes.data(), 2));
}

TEST(AnswerRecordsTest, UnitStatusSlotBytes) {
    // The six cases fit slots in runs of 14. Within a run k goes to the low nibble 1..14, the high
    // nibble counts runs (k 14 gives 0x11), and half 1 adds 0x80.
    const std::tuple<uint8_t, size_t, uint8_t> cases[] = {
        {0, 0, 0x01}, {0, 13, 0x0E}, {0, 14, 0x11}, {0, 111, 0x7E}, {1, 0, 0x81}, {1, 111, 0xFE},
    };
    for (const auto& [half, k, slot] : cases)
        EXPECT_EQ(UnitStatusSlot(half, k), slot) << k;
}
