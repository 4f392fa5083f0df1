#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// The fixed account table of the library's server and what its control
// requests answer. The operations on the table are members of CUdpServer.

constexpr size_t AccountCount = 16;
constexpr size_t AccountUserSize = 20;
constexpr size_t AccountPasswordSize = 12;
// FindAccount and FindSession return this when nothing matches.
constexpr size_t NoAccount = AccountCount;
// Seconds a session lives after a login or a renewal.
constexpr int16_t SessionCountdownStart = 60;
// Bit of a rights mask that allows changing one's own password.
constexpr uint32_t RightChangePassword = 0x08000000;

struct AccountEntry {
    // IPv4 address of the session's client as in its socket address
    // (network byte order); 0 = no session.
    uint32_t ClientAddress = 0;
    // UDP port of that client, host byte order.
    uint16_t ClientPort = 0;
    int16_t Countdown = 0;
    uint32_t Rights = 0;
    // Zero-filled; a name of exactly 20 characters has no terminating zero.
    char User[AccountUserSize] = {};
    char Password[AccountPasswordSize] = {};
};

struct BuiltInAccount {
    std::string_view User;
    uint32_t Rights;
    // Used unless the settings file's [Accounts] section names another.
    std::string_view Password;
};

// Entries 0 to 4 of every new server; the two service accounts come first.
extern const std::array<BuiltInAccount, 5> BuiltInAccounts;

// Stored for an account whose configured password no login can carry. A
// login's password never holds a zero byte and an empty one compares as all
// zeros, so a zero followed by another byte matches no login.
inline constexpr std::string_view NoLoginPassword{"\0\x01", 2};

enum ControlOp : uint8_t { OpLogin = 0, OpLogout = 1, OpChangePassword = 2 };

// LoginResult values of a control reply.
enum LoginResult : uint8_t {
    LoginOk = 0,
    LoggedOut = 1,
    UnknownUser = 2,
    WrongPassword = 3,
    AccountInUse = 4,
    NoFreeSession = 5,
    PasswordChanged = 6,
    PasswordChangeDenied = 8,
    NoSession = 10,
};

// State byte of a session event.
enum SessionState : uint8_t {
    SessionLogin = 0,
    SessionLogout = 1,
    SessionUnknownUser = 2,
    SessionWrongPassword = 3,
    SessionInUse = 4,
    SessionNoFree = 5,
    SessionPasswordChanged = 6,
    SessionTimedOut = 7,
};

constexpr uint16_t SessionEventCode = 4;
constexpr size_t SessionEventDataSize = 32;
using SessionEventData = std::array<uint8_t, SessionEventDataSize>;

// Lays out a session event: User char[20], Rights LE, ClientAddress as
// stored (its bytes in network order), ClientPort LE, State, one zero byte.
SessionEventData BuildSessionEvent(const char* user, size_t userLength, uint32_t rights,
                                   uint32_t clientAddress, uint16_t clientPort, uint8_t state);
