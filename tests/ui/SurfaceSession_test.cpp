/*
 * Calls the surface's session and sending helpers directly with literal inputs; no widget or unit
 * is involved. The tests cover the open, close and keep-alive frames, keep-alive pacing, rights
 * filtered by the login result, the session button and ALLOW rules, and how an edit's text is
 * encoded for each send mode.
 */
#include "SurfaceSession.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using Bytes = std::vector<uint8_t>;
using TOutcome = TEditSend::TOutcome;

TEST(SurfaceSessionTest, SessionFramesCarryTheUserAndRefuseOversizedNames) {
    // Open and close frames differ only in their first byte, 0x40 or 0x00. A 253-byte name is
    // accepted and a 254-byte name is refused.
    EXPECT_EQ(SessionData(true, "op"), (Bytes{0x40, 0x40, 'o', 'p'}));
    EXPECT_EQ(SessionData(false, "op"), (Bytes{0x00, 0x40, 'o', 'p'}));
    EXPECT_EQ(KeepAliveData(), (Bytes{0x40, 0x40}));
    EXPECT_TRUE(SessionData(true, std::string(253, 'u')).has_value());
    EXPECT_FALSE(SessionData(true, std::string(254, 'u')).has_value());
}

// The unit compares the user name's Latin-1 bytes; the limit counts those.
TEST(SurfaceSessionTest, SessionFramesCarryTheUserAsLatin1Bytes) {
    // 253 two-byte UTF-8 characters make 506 bytes of text but 253 Latin-1 bytes, so they fit the
    // limit, and one more character is refused.
    std::string umlauts253;
    for (int i = 0; i < 253; ++i)
        umlauts253 += "\xC3\xB6";
    struct Case {
        bool Open;
        std::string User; // engine text, UTF-8
        std::optional<Bytes> Data;
    };
    const Case cases[] = {
        {true, "B\xC3\xB6rje", Bytes{0x40, 0x40, 'B', 0xF6, 'r', 'j', 'e'}},
        {false, "B\xC3\xB6rje", Bytes{0x00, 0x40, 'B', 0xF6, 'r', 'j', 'e'}},
        {true, umlauts253,
         [] {
             Bytes data{0x40, 0x40};
             data.insert(data.end(), 253, 0xF6);
             return data;
         }()},
        {true, umlauts253 + "\xC3\xB6", std::nullopt},
        {true, "\xC5\x81ukasz", std::nullopt},
        {false, "op\xE2\x82\xAC", std::nullopt},
    };
    for (const Case& c : cases) {
        // Only the first 12 bytes are traced, which keeps the long cases readable.
        SCOPED_TRACE(testing::PrintToString(c.User.substr(0, 12)));
        EXPECT_EQ(SessionData(c.Open, c.User), c.Data);
    }
}

TEST(SurfaceSessionTest, KeepAliveRetriesSoonUnlessTheUnitStillHoldsTheSession) {
    // The long period needs both a reply and bit 0x40 in it. A reply without that bit, or no
    // reply, retries after 5000 ms.
    EXPECT_EQ(KeepAlivePeriodMs(true, 0x40), 30000u);
    EXPECT_EQ(KeepAlivePeriodMs(true, 0x00), 5000u);
    EXPECT_EQ(KeepAlivePeriodMs(false, 0x40), 5000u);
}

TEST(SurfaceSessionTest, RightsCountOnlyWhileLoggedIn) {
    EXPECT_EQ(EffectiveRights(0, 0x48000000), 0x48000000u);
    // Any non-zero login result, including 255, drops the rights to zero.
    for (uint8_t result : {1, 2, 5, 255})
        EXPECT_EQ(EffectiveRights(result, 0xFFFFFFFF), 0u);
}

TEST(SurfaceSessionTest, SessionButtonNeedsMoreThanViewing) {
    // View-only rights 0x08000000 or zero rights leave the button disabled. So does a false first
    // argument, even with every right set.
    EXPECT_FALSE(SessionButtonEnabled(true, 0x08000000));
    EXPECT_FALSE(SessionButtonEnabled(true, 0));
    EXPECT_TRUE(SessionButtonEnabled(true, 0x48000000));
    EXPECT_FALSE(SessionButtonEnabled(false, 0xFFFFFFFF));
}

TEST(SurfaceSessionTest, AllowMasksAgainstRights) {
    struct Case {
        uint32_t Allow;
        uint32_t Rights;
        bool Enabled;
    };
    // In these cases an ALLOW of 0 is refused with view-only rights but accepted with 0x48000000.
    // Non-zero masks are traced against each set of rights, and a false first argument disables
    // the entry every time.
    const Case cases[] = {
        {0x08000000, 0x08000000, true},  {0x00000000, 0x08000000, false},
        {0x00000000, 0x48000000, true},  {0x80000000, 0x48000000, false},
        {0xC0000000, 0x48000000, true},  {0x00000001, 0xF7FFFFFF, true},
        {0x80000000, 0x00000000, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EntryEnabled(true, c.Allow, c.Rights), c.Enabled)
            << std::hex << c.Allow << " / " << c.Rights;
        EXPECT_FALSE(EntryEnabled(false, c.Allow, c.Rights));
    }
}

TEST(SurfaceSessionTest, EditTextEncodingsBySendMode) {
    const Bytes prefix{0x10, 0x20};
    struct Case {
        int Mode;
        const char* Text;
        TOutcome Outcome;
        Bytes Data;
    };
    // Mode 2 reads $ and 0x as hex and leading zeros as decimal ("010" gives 10). It takes one
    // byte for 0 and 10, two for 300 and 0x1FF, and four for -1 and $FFFFFFFF. Mode 4 always takes
    // four bytes and refuses 2147483648 and $100000000. Mode 6 sends nothing for 1999 or month 13,
    // and mode 7 sends nothing at all.
    const Case cases[] = {
        {0, "", TOutcome::Send, {0x10, 0x20}},
        {0, " ab", TOutcome::Send, {0x10, 0x20, ' ', 'a', 'b'}},
        {2, " 300 ", TOutcome::Send, {0x10, 0x20, 0x2C, 0x01}},
        {2, "0", TOutcome::Send, {0x10, 0x20, 0x00}},
        {2, "-1", TOutcome::Send, {0x10, 0x20, 0xFF, 0xFF, 0xFF, 0xFF}},
        {2, "$1FF", TOutcome::Send, {0x10, 0x20, 0xFF, 0x01}},
        {2, "0x1FF", TOutcome::Send, {0x10, 0x20, 0xFF, 0x01}},
        {2, "$FFFFFFFF", TOutcome::Send, {0x10, 0x20, 0xFF, 0xFF, 0xFF, 0xFF}},
        {2, "010", TOutcome::Send, {0x10, 0x20, 0x0A}},
        {4, "1", TOutcome::Send, {0x10, 0x20, 0x01, 0x00, 0x00, 0x00}},
        {6, "2011-03-05", TOutcome::Send, {0x10, 0x20, 0x65, 0x16}},
        {6, "1999-03-05", TOutcome::Nothing, {}},
        {6, "2011-13-05", TOutcome::Nothing, {}},
        {7, "1", TOutcome::Nothing, {}},
        {2, "12a", TOutcome::Error, {}},
        {4, "2147483648", TOutcome::Error, {}},
        {4, "$100000000", TOutcome::Error, {}},
    };
    for (const Case& c : cases) {
        const TEditSend send = EncodeEditSend(c.Mode, c.Text, prefix);
        EXPECT_EQ(send.Outcome, c.Outcome) << c.Mode << " " << c.Text;
        // Data is compared only for Send, because Nothing and Error carry no frame to check.
        if (c.Outcome == TOutcome::Send) {
            EXPECT_EQ(send.Data, c.Data) << c.Mode << " " << c.Text;
        }
    }
}

TEST(SurfaceSessionTest, UnbuiltModesExplainThemselves) {
    // Text carries the message the surface shows for the modes that cannot send, and for text that
    // is not an integer.
    EXPECT_EQ(EncodeEditSend(1, "A0", {}).Text, "Hex sending not implemented");
    EXPECT_EQ(EncodeEditSend(3, "12:00", {}).Text, "Time sending not implemented");
    EXPECT_EQ(EncodeEditSend(5, "A0", {}).Text, "Fixhex sending not implemented");
    EXPECT_EQ(EncodeEditSend(2, "x", {}).Text, "'x' is not a valid integer value");
}
