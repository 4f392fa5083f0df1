/*
 * Drives the account and session handling of CUdpServer through HandleControl with hand-built
 * control datagrams, and reads back each queued reply through Pop and TakeRequest. It also decodes
 * the session events the server writes into an EventRing. A ManualClock supplies the time, and
 * Tick moves it one second at a time, calling SessionCountdown after each step. NewEvents keeps
 * its read pointer between calls, so each test sees only the events written since its previous
 * call. The tests cover built-in accounts, login and renewal, refused logins, the session limit,
 * ignored malformed datagrams, logout, password change and the exact byte layout of a session
 * event.
 */
#include "Accounts.h"
#include "CaseName.h"
#include "EventRing.h"
#include "UdpServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The port is stored in network order, so Send can compare it directly with the client address the
// server records for its reply.
sockaddr_in Client(const char* address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// A control datagram is a type byte 0, the four bytes 0x11 to 0x44, the op byte at index 5, and
// then the op's data; Reply expects those four bytes back unchanged.
Bytes Control(uint8_t op, const Bytes& data) {
    Bytes d{0, 0x11, 0x22, 0x33, 0x44, op};
    d.insert(d.end(), data.begin(), data.end());
    return d;
}

Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// The layout is user, zero, password, zero. For "admin" with an empty password this gives 6 + 5 +
// 1 + 1 = 13 bytes, the size the empty-password test asserts.
Bytes LoginDatagram(const std::string& user, const std::string& password) {
    Bytes data = Text(user);
    data.push_back(0);
    const Bytes pw = Text(password);
    data.insert(data.end(), pw.begin(), pw.end());
    data.push_back(0);
    return Control(OpLogin, data);
}

Bytes ChangeDatagram(const std::string& password) {
    Bytes data = Text(password);
    data.push_back(0);
    return Control(OpChangePassword, data);
}

Bytes Reply(uint8_t result) {
    return {0, 0x11, 0x22, 0x33, 0x44, result};
}

// Rights follow the result byte with the low byte first, so 0x08000000 is appended as 00 00 00 08.
Bytes Reply(uint8_t result, uint32_t rights) {
    Bytes r = Reply(result);
    for (int i = 0; i < 4; ++i)
        r.push_back(static_cast<uint8_t>(rights >> (8 * i)));
    return r;
}

// Mirrors the 32-byte session event as Decode reads it: name at 0..19, rights at 20..23, address
// at 24..27, port at 28..29 and state at 30.
struct SessionEvent {
    std::string User;
    uint32_t Rights = 0;
    Bytes Address;
    uint16_t Port = 0;
    uint8_t State = 0;
    uint16_t Code = 0;
};

// A server without its network part, with a hand-driven clock and an event
// ring that receives its session events.
class AccountsTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so Clock and Ring exist before Server takes the
    // clock. The ring gets no log surface, and SetEventRing routes the server's session events
    // into it.
    AccountsTest() : Ring(14, vessik::FrameIdentity{}, nullptr), Server(Clock) {
        Server.SetEventRing(&Ring);
    }

    // Sends one datagram; returns the reply datagram (type byte first), or
    // nothing when none was queued.
    std::optional<Bytes> Send(const Bytes& datagram, const sockaddr_in& from) {
        Server.HandleControl(datagram.data(), datagram.size(), from);
        // Only one reply item may be queued; a second Pop that returns anything fails the test
        // with "one reply per datagram".
        RRItem* item = Server.Pop();
        if (!item) return std::nullopt;
        EXPECT_EQ(Server.Pop(), nullptr) << "one reply per datagram";
        std::unique_ptr<UdpRequest> request = Server.TakeRequest(item);
        EXPECT_NE(request, nullptr);
        if (!request) return std::nullopt;
        EXPECT_EQ(item->Kind, 0);
        EXPECT_EQ(request->Client.sin_addr.s_addr, from.sin_addr.s_addr);
        EXPECT_EQ(request->Client.sin_port, from.sin_port);
        // The type byte 0 is put back in front because the item's data starts after it, and
        // Reply's expected values include it.
        Bytes reply{0};
        reply.insert(reply.end(), item->Data, item->Data + item->Count);
        return reply;
    }

    // Session events written since the last call.
    std::vector<SessionEvent> NewEvents() {
        std::vector<SessionEvent> events;
        for (;;) {
            // Reads chunk by chunk and parses whole frames out of each chunk. A frame cut off at
            // the chunk's end fails ParseEventFrame, and ReadPointer moves only past the bytes
            // that parsed, so the cut frame is read again from its start on the next pass.
            const vessik::EventChunk chunk = Ring.ReadEvents(ReadPointer);
            if (chunk.Count == 0) break;
            size_t used = 0;
            while (used < chunk.Count) {
                vessik::TEventFrame frame;
                if (!vessik::ParseEventFrame(chunk.Bytes.data() + used, chunk.Count - used,
                                             frame)) {
                    break;
                }
                used += frame.Length;
                events.push_back(Decode(frame));
            }
            // If a chunk starts with a frame that does not parse, nothing was used, and breaking
            // here stops the loop from asking for the same chunk forever.
            if (used == 0) break;
            ReadPointer = vessik::AdvancePointer(chunk.Start, static_cast<uint32_t>(used));
        }
        return events;
    }

    // Packed frames are expanded into a zeroed buffer, so trailing zeros that packing dropped come
    // back as zeros. An unpacked frame must carry exactly SessionEventDataSize bytes.
    static SessionEvent Decode(const vessik::TEventFrame& frame) {
        uint8_t data[SessionEventDataSize] = {};
        if (frame.Code & vessik::CodePackedFlag) {
            vessik::ZeroExpand(frame.Data.data(), frame.DataLength(), data, sizeof data);
        } else {
            EXPECT_EQ(frame.DataLength(), SessionEventDataSize);
            std::memcpy(data, frame.Data.data(), SessionEventDataSize);
        }
        SessionEvent e;
        e.Code = frame.Code;
        // strnlen is capped at 20 because a 20-character name fills bytes 0..19 with no zero after
        // it, as UnknownUserEventCarriesTheNameAsSent uses.
        e.User.assign(reinterpret_cast<const char*>(data),
                      strnlen(reinterpret_cast<const char*>(data), 20));
        // Rights are little-endian. data[23] is cast before the shift because a uint8_t promotes
        // to int, and shifting 0xFF left by 24 would overflow a signed int.
        e.Rights =
            data[20] | data[21] << 8 | data[22] << 16 | static_cast<uint32_t>(data[23]) << 24;
        e.Address.assign(data + 24, data + 28);
        e.Port = static_cast<uint16_t>(data[28] | data[29] << 8);
        e.State = data[30];
        EXPECT_EQ(data[31], 0);
        return e;
    }

    // Each step advances the clock by exactly 1000 ms before the countdown pass, the smallest gap
    // that CountdownPassesNeedAFullSecondBetweenThem shows takes one second off.
    void Tick(int seconds) {
        for (int i = 0; i < seconds; ++i) {
            Clock.Advance(1000);
            Server.SessionCountdown();
        }
    }

    platform::ManualClock Clock;
    vessik::EventRing Ring;
    CUdpServer Server;
    // Starts at the ring's first byte, and NewEvents moves it forward past every frame it parsed.
    uint32_t ReadPointer = 0;
    const sockaddr_in A = Client("127.0.0.5", 4000);
    const std::string AdminPassword{BuiltInAccounts[2].Password};
};

// FindAccount returns the slot index, so each built-in account must sit at its own position in
// BuiltInAccounts. The two service passwords are 12 characters, the longest a login accepts, as
// the 13-character malformed case shows.
TEST_F(AccountsTest, BuiltInAccountsAreInPlace) {
    for (size_t i = 0; i < BuiltInAccounts.size(); ++i) {
        EXPECT_EQ(Server.FindAccount(BuiltInAccounts[i].User), i);
        EXPECT_EQ(Server.Account(i).Rights, BuiltInAccounts[i].Rights);
    }
    EXPECT_EQ(BuiltInAccounts[0].Password.size(), 12u);
    EXPECT_EQ(BuiltInAccounts[1].Password.size(), 12u);
    EXPECT_EQ(Server.FindAccount("Admin"), NoAccount) << "names are case-sensitive";
    EXPECT_EQ(Server.FindAccount(""), NoAccount);
    EXPECT_EQ(Server.GetOpenSessions(), 0);
}

TEST_F(AccountsTest, LoginFromANewClientAndItsRenewal) {
    EXPECT_EQ(Send(LoginDatagram("admin", AdminPassword), A), Reply(LoginOk, 0xFFFFFFFF));
    EXPECT_EQ(Server.GetOpenSessions(), 1);
    const AccountEntry& entry = Server.Account(2);
    EXPECT_EQ(entry.ClientAddress, A.sin_addr.s_addr);
    EXPECT_EQ(entry.ClientPort, 4000);
    EXPECT_EQ(entry.Countdown, 60);
    auto events = NewEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].User, "admin");
    EXPECT_EQ(events[0].Rights, 0xFFFFFFFFu);
    EXPECT_EQ(events[0].Address, (Bytes{127, 0, 0, 5}));
    EXPECT_EQ(events[0].Port, 4000);
    EXPECT_EQ(events[0].State, SessionLogin);
    // 0x8004 is code 4 with the packed bit set. The short name leaves zero bytes, so packing the
    // 32 bytes makes them shorter.
    EXPECT_EQ(events[0].Code, 0x8004) << "a short name leaves zeros to suppress";

    // A renewal 30 seconds in puts the countdown back to 60 and reuses the same session.
    Tick(30);
    EXPECT_EQ(Send(LoginDatagram("admin", AdminPassword), A), Reply(LoginOk, 0xFFFFFFFF));
    EXPECT_EQ(Server.Account(2).Countdown, 60);
    EXPECT_EQ(Server.GetOpenSessions(), 1);
    EXPECT_TRUE(NewEvents().empty()) << "a renewal writes no event";
}

struct RefusedLogin {
    const char* Name;
    std::string User;
    std::string Password;
    uint8_t Result;
};

// Lets GoogleTest print a case by its Name instead of dumping its raw bytes.
void PrintTo(const RefusedLogin& c, std::ostream* os) {
    *os << c.Name;
}

class AccountsLoginTest : public AccountsTest,
                          public ::testing::WithParamInterface<RefusedLogin> {};

TEST_P(AccountsLoginTest, RefusedLoginAnswersAndWritesItsEvent) {
    const RefusedLogin& c = GetParam();
    // A refused login still writes one event, with rights 0 and the refusal result as its state
    // byte.
    EXPECT_EQ(Send(LoginDatagram(c.User, c.Password), A), Reply(c.Result));
    EXPECT_EQ(Server.GetOpenSessions(), 0);
    auto events = NewEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].User, c.User);
    EXPECT_EQ(events[0].Rights, 0u);
    EXPECT_EQ(events[0].State, c.Result);
}

INSTANTIATE_TEST_SUITE_P(
    Results, AccountsLoginTest,
    ::testing::Values(RefusedLogin{"UnknownUser", "nobody", "whatever", UnknownUser},
                      RefusedLogin{"CaseMatters", "ADMIN", "admin", UnknownUser},
                      RefusedLogin{"WrongPassword", "operator", "wrong", WrongPassword},
                      RefusedLogin{"EmptyPassword", "viewer", "", WrongPassword},
                      RefusedLogin{"LongestName", std::string(20, 'u'), "pw", UnknownUser}),
    CaseName{});

// A second port on the same address counts as another client. It is refused while the first
// client's session runs, and it gets in after 60 seconds without a renewal.
TEST_F(AccountsTest, AnAccountHeldByAnotherClientAnswers4UntilItsSessionRunsOut) {
    const sockaddr_in otherPort = Client("127.0.0.5", 4001);
    ASSERT_EQ(Send(LoginDatagram("viewer", "viewer"), A), Reply(LoginOk, 0x08000000));
    NewEvents();
    EXPECT_EQ(Send(LoginDatagram("viewer", "viewer"), otherPort), Reply(AccountInUse));
    auto events = NewEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].State, SessionInUse);
    EXPECT_EQ(events[0].Rights, 0u);
    EXPECT_EQ(events[0].Port, 4001);

    // After 59 one-second passes the countdown is at 1 and the session is still held; the 60th
    // pass ends it and writes one timed-out event carrying the holder's port, 4000.
    Tick(59);
    // 4 is the slot of the viewer account.
    EXPECT_EQ(Server.FindSession(A), 4u);
    EXPECT_TRUE(NewEvents().empty());
    Tick(1);
    EXPECT_EQ(Server.FindSession(A), NoAccount);
    EXPECT_EQ(Server.GetOpenSessions(), 0);
    events = NewEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].State, SessionTimedOut);
    EXPECT_EQ(events[0].User, "viewer");
    EXPECT_EQ(events[0].Rights, 0x08000000u);
    EXPECT_EQ(events[0].Port, 4000);

    EXPECT_EQ(Send(LoginDatagram("viewer", "viewer"), otherPort), Reply(LoginOk, 0x08000000));
}

// A pass takes one second off only if at least 1000 ms have passed since the last pass that
// counted. At 999 ms nothing happens; at 1000 ms one second goes, and the repeat at the same time
// does nothing. After a 5000 ms gap the count still drops by only one.
TEST_F(AccountsTest, CountdownPassesNeedAFullSecondBetweenThem) {
    ASSERT_EQ(Send(LoginDatagram("viewer", "viewer"), A), Reply(LoginOk, 0x08000000));
    Clock.Advance(999);
    Server.SessionCountdown();
    EXPECT_EQ(Server.Account(4).Countdown, 60);
    Clock.Advance(1);
    Server.SessionCountdown();
    Server.SessionCountdown();
    EXPECT_EQ(Server.Account(4).Countdown, 59);
    Clock.Advance(5000);
    Server.SessionCountdown();
    EXPECT_EQ(Server.Account(4).Countdown, 58) << "one second per pass, however late";
}

TEST_F(AccountsTest, SixSessionsAreTheLimitWithoutTheFirstServiceAccount) {
    // Adds seven extra accounts in slots 5 to 11 so that one more login than the limit can be
    // tried.
    for (size_t i = 5; i < 12; ++i) {
        Server.SetAccount("user" + std::to_string(i), "pw", i, 0x08000000);
    }
    for (int i = 5; i < 11; ++i) {
        ASSERT_EQ(Send(LoginDatagram("user" + std::to_string(i), "pw"), A),
                  Reply(LoginOk, 0x08000000))
            << i;
    }
    EXPECT_EQ(Server.GetOpenSessions(), 6);
    NewEvents();
    EXPECT_EQ(Send(LoginDatagram("user11", "pw"), A), Reply(NoFreeSession));
    const std::string service{BuiltInAccounts[0].User};
    // Service account 0 is refused too once six sessions are open, so it does not bypass the limit
    // when it is not already holding a session.
    EXPECT_EQ(Send(LoginDatagram(service, std::string(BuiltInAccounts[0].Password)), A),
              Reply(NoFreeSession));
    auto events = NewEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].State, SessionNoFree);
    EXPECT_EQ(events[0].User, "user11");
    EXPECT_EQ(events[1].State, SessionNoFree);
    EXPECT_EQ(Server.GetOpenSessions(), 6);
}

// With service account 0 logged in first, six more sessions still fit, seven in all, and an eighth
// login is refused.
TEST_F(AccountsTest, TheFirstServiceAccountHoldingASessionAllowsSeven) {
    for (size_t i = 5; i < 12; ++i) {
        Server.SetAccount("user" + std::to_string(i), "pw", i, 0x08000000);
    }
    const std::string service{BuiltInAccounts[0].User};
    ASSERT_EQ(Send(LoginDatagram(service, std::string(BuiltInAccounts[0].Password)), A),
              Reply(LoginOk, 0xF7FFFFFF));
    for (int i = 5; i < 11; ++i) {
        ASSERT_EQ(Send(LoginDatagram("user" + std::to_string(i), "pw"), A),
                  Reply(LoginOk, 0x08000000))
            << i;
    }
    EXPECT_EQ(Server.GetOpenSessions(), 7);
    EXPECT_EQ(Send(LoginDatagram("user11", "pw"), A), Reply(NoFreeSession));
    EXPECT_EQ(Server.GetOpenSessions(), 7);
}

TEST_F(AccountsTest, MalformedControlDatagramsAreIgnored) {
    // Each case gets no reply and no event. A login needs at least 8 bytes and a user of 1 to 20
    // bytes followed by its zero. The password may be at most 12 bytes and must end in its zero,
    // the datagram's last byte. Ops other than the known ones are ignored.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"shorter than 6", {0, 1, 2, 3, 4}},
        {"login shorter than 8", Control(OpLogin, {'a'})},
        {"first user byte 0", Control(OpLogin, {0, 'a', 0, 'b', 0})},
        {"second user byte 0", Control(OpLogin, {'a', 0, 'b', 0})},
        {"user of 21 characters", LoginDatagram(std::string(21, 'u'), "pw")},
        {"byte after the password",
         [] {
             Bytes d = LoginDatagram("admin", "admin");
             d.push_back(0);
             return d;
         }()},
        {"password of 13 characters", LoginDatagram("admin", std::string(13, 'p'))},
        {"password without its zero",
         [] {
             Bytes d = LoginDatagram("admin", "admin");
             d.pop_back();
             return d;
         }()},
        {"user without its zero", Control(OpLogin, Text("admin"))},
        {"unknown op", Control(3, Text("admin"))},
    };
    for (const auto& [name, datagram] : cases) {
        EXPECT_EQ(Send(datagram, A), std::nullopt) << name;
    }
    EXPECT_TRUE(NewEvents().empty());
    EXPECT_EQ(Server.GetOpenSessions(), 0);
}

TEST_F(AccountsTest, EmptyPasswordLogsInWhenTheDatagramIsExactly8PlusTheUserName) {
    ASSERT_EQ(Send(LoginDatagram("admin", AdminPassword), A), Reply(LoginOk, 0xFFFFFFFF));
    // A change datagram whose data is two zero bytes is accepted and sets an empty password; it
    // writes the second event, after the login's own.
    EXPECT_EQ(Send(Control(OpChangePassword, {0, 0}), A), Reply(PasswordChanged));
    auto events = NewEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].State, SessionPasswordChanged);
    EXPECT_EQ(events[1].User, "admin");
    EXPECT_EQ(events[1].Rights, 0xFFFFFFFFu);

    // The old password no longer works, while the empty one logs in only with the exact 13-byte
    // datagram.
    EXPECT_EQ(Send(LoginDatagram("admin", AdminPassword), A), Reply(WrongPassword));
    const Bytes empty = LoginDatagram("admin", "");
    ASSERT_EQ(empty.size(), 8u + 5u);
    EXPECT_EQ(Send(empty, A), Reply(LoginOk, 0xFFFFFFFF));
}

// An account configured with a character outside Latin-1 holds a password
// that none of the logins the checks accept can match, the empty one, the
// '?' a sender puts for that character and the value's own bytes included.
TEST_F(AccountsTest, NoLoginMatchesTheNoLoginPassword) {
    Server.SetAccount(BuiltInAccounts[3].User, NoLoginPassword, 3, BuiltInAccounts[3].Rights);
    const std::string tries[] = {
        "", "\x01", "?", "z?oty", "z\xC5\x82oty", "z\xB3oty", std::string(12, '\xFF'),
    };
    for (const std::string& password : tries) {
        EXPECT_EQ(Send(LoginDatagram("operator", password), A), Reply(WrongPassword))
            << testing::PrintToString(password);
    }
    EXPECT_EQ(Server.GetOpenSessions(), 0);
}

// With no session, both logout and password change get NoSession whatever their length. Once
// bound, a logout must be exactly 6 bytes; it writes an event but leaves the session and its
// countdown running.
TEST_F(AccountsTest, LogoutAnswersAndKeepsTheSessionBound) {
    const Bytes logout = Control(OpLogout, {});
    Bytes longLogout = logout;
    longLogout.push_back(0);
    EXPECT_EQ(Send(longLogout, A), Reply(NoSession)) << "no session: 10 whatever the length";
    EXPECT_EQ(Send(Control(OpChangePassword, {'x', 0}), A), Reply(NoSession));

    ASSERT_EQ(Send(LoginDatagram("operator", "operator"), A), Reply(LoginOk, 0x48000000));
    NewEvents();
    EXPECT_EQ(Send(longLogout, A), std::nullopt) << "a bound client's logout is exactly 6 bytes";
    Tick(10);
    EXPECT_EQ(Send(logout, A), Reply(LoggedOut));
    auto events = NewEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].State, SessionLogout);
    EXPECT_EQ(events[0].User, "operator");
    EXPECT_EQ(events[0].Rights, 0x48000000u);
    EXPECT_EQ(events[0].Address, (Bytes{127, 0, 0, 5}));
    EXPECT_EQ(events[0].Port, 4000);

    EXPECT_EQ(Server.FindSession(A), 3u);
    EXPECT_EQ(Server.GetOpenSessions(), 1);
    // 60 minus the 10 seconds ticked shows that the logout neither reset nor stopped the
    // countdown.
    EXPECT_EQ(Server.Account(3).Countdown, 50);
    EXPECT_EQ(Send(logout, A), Reply(LoggedOut)) << "still bound after a logout";
}

TEST_F(AccountsTest, PasswordChangeNeedsTheRightAndAWellFormedDatagram) {
    const std::string service{BuiltInAccounts[1].User};
    const std::string servicePassword{BuiltInAccounts[1].Password};
    ASSERT_EQ(Send(LoginDatagram(service, servicePassword), A), Reply(LoginOk, 0xF7FFFFFF));
    NewEvents();
    // Service account 1 is denied, writes no event, and keeps its 12-character password unchanged.
    EXPECT_EQ(Send(ChangeDatagram("newpass"), A), Reply(PasswordChangeDenied));
    EXPECT_TRUE(NewEvents().empty());
    EXPECT_EQ(Server.FindAccount(service), 1u);
    EXPECT_EQ(std::string(Server.Account(1).Password, 12), servicePassword);

    const sockaddr_in b = Client("127.0.0.6", 5000);
    ASSERT_EQ(Send(LoginDatagram("viewer", "viewer"), b), Reply(LoginOk, 0x08000000));
    NewEvents();
    Bytes noZero = ChangeDatagram("abc");
    // Overwrites the terminating zero so the new password has no end marker.
    noZero.back() = 'd';
    EXPECT_EQ(Send(noZero, b), std::nullopt);
    // 6 + 13 + 1 = 20 bytes is ignored, while 12 characters (19 bytes) is accepted.
    EXPECT_EQ(Send(ChangeDatagram(std::string(13, 'p')), b), std::nullopt) << "20 bytes";
    EXPECT_EQ(Send(ChangeDatagram(std::string(12, 'p')), b), Reply(PasswordChanged));
    EXPECT_EQ(std::string(Server.Account(4).Password, 12), std::string(12, 'p'));
    EXPECT_EQ(Send(ChangeDatagram("v2"), b), Reply(PasswordChanged));
    // Byte 2 being zero after a 12-byte password proves the whole field was zeroed before "v2" was
    // copied in.
    EXPECT_EQ(std::string(Server.Account(4).Password, 3), std::string("v2\0", 3))
        << "the old password is cleared first";
    EXPECT_EQ(NewEvents().size(), 2u);
    EXPECT_EQ(Send(LoginDatagram("viewer", "v2"), b), Reply(LoginOk, 0x08000000));
}

// A 20-character name has no zero in the name field. Decode's 20-byte cap still recovers it, and
// the event stays packed because the rights and the last byte are zero.
TEST_F(AccountsTest, UnknownUserEventCarriesTheNameAsSent) {
    const std::string user = "abcdefghijklmnopqrst";
    ASSERT_EQ(Send(LoginDatagram(user, "x"), A), Reply(UnknownUser));
    auto events = NewEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].User, user);
    EXPECT_EQ(events[0].Code, 0x8004);
}

// Without a ring, login and the 60-second timeout still work, and the test ring receives nothing.
TEST_F(AccountsTest, WithoutAnEventStoreSessionsStillWork) {
    Server.SetEventRing(nullptr);
    EXPECT_EQ(Send(LoginDatagram("viewer", "viewer"), A), Reply(LoginOk, 0x08000000));
    Tick(60);
    EXPECT_EQ(Server.GetOpenSessions(), 0);
    EXPECT_TRUE(NewEvents().empty());
}

// Rights go in little-endian, so 0x48000000 puts 0x48 at byte 23. The address is copied as it lies
// in memory, so htonl(0x7F000009) gives 127, 0, 0, 9, and port 0x1234 appears as 0x34, 0x12.
TEST(SessionEventTest, LayoutIsByteExact) {
    const uint32_t address = htonl(0x7F000009);
    const SessionEventData data =
        BuildSessionEvent("op", 2, 0x48000000, address, 0x1234, SessionWrongPassword);
    SessionEventData expected{};
    expected[0] = 'o';
    expected[1] = 'p';
    expected[23] = 0x48;
    expected[24] = 127;
    expected[27] = 9;
    expected[28] = 0x34;
    expected[29] = 0x12;
    expected[30] = 3;
    EXPECT_EQ(data, expected);
}

} // namespace
