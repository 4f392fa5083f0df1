// The server's account table and control datagrams: login, logout and
// password change answered as control replies, the session countdown that
// ends silent sessions, and the session events written to the ring.
//
// Threads: the constructor and Start fill the table on the caller's thread
// before the server's thread runs; after that only the server's thread
// enters here. The table and OpenSessions need no lock for that reason;
// session events go into the ring under its store lock (EventRing).

#include "Accounts.h"

#include "ByteOrder.h"
#include "EventRing.h"
#include "UdpServer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

// Five fixed accounts, each given as user name, 32-bit rights mask and password in that field
// order.
const std::array<BuiltInAccount, 5> BuiltInAccounts = {{
    {"_mnguser@cmng", 0xF7FFFFFF, "Cmng7Rq2Lx9v"},
    {"_utluser@cmng", 0xF7FFFFFF, "Cutl4Wz8Kp3m"},
    {"admin", 0xFFFFFFFF, "admin"},
    {"operator", 0x48000000, "operator"},
    {"viewer", 0x08000000, "viewer"},
}};

namespace {

// Offsets in a control datagram.
constexpr size_t TagOffset = 1;
constexpr size_t TagSize = 4;
constexpr size_t OpOffset = 5;
constexpr size_t DataOffset = 6;
// Six bytes is the shortest control datagram: the type byte, four tag bytes and the op byte;
// HandleControl drops anything shorter without a reply.
constexpr size_t MinControlLength = 6;

// A session event's data: user name, rights, client address and port, state.
constexpr size_t SessionRightsOffset = AccountUserSize;
// The rights sit right after the user field, the address 4 bytes later, the port 8 bytes later and
// the state byte 10 bytes later.
constexpr size_t SessionAddressOffset = SessionRightsOffset + 4;
constexpr size_t SessionPortOffset = SessionAddressOffset + 4;
constexpr size_t SessionStateOffset = SessionPortOffset + 2;

using platform::PutLE16;
using platform::PutLE32;

// Bytes before the first zero from offset, counting at most limit bytes and
// none past the datagram's end.
size_t TextLength(const uint8_t* datagram, size_t length, size_t offset, size_t limit) {
    size_t n = 0;
    // Callers pass a limit one above the field size, so a name that fills the field with no zero
    // returns the limit and is rejected as too long.
    while (n < limit && offset + n < length && datagram[offset + n] != 0)
        ++n;
    return n;
}

// The address is compared as stored in network order, but the port after ntohs, because sessions
// store the port in host order.
bool SameClient(const AccountEntry& entry, const sockaddr_in& sender) {
    return entry.ClientAddress == sender.sin_addr.s_addr &&
           entry.ClientPort == ntohs(sender.sin_port);
}

} // namespace

SessionEventData BuildSessionEvent(const char* user, size_t userLength, uint32_t rights,
                                   uint32_t clientAddress, uint16_t clientPort, uint8_t state) {
    // Value-initialised, so a short user name leaves zeros in the rest of the field.
    SessionEventData data{};
    std::memcpy(data.data(), user, std::min(userLength, AccountUserSize));
    PutLE32(data.data() + SessionRightsOffset, rights);
    // The address is copied raw and stays in network byte order, while rights and port are written
    // little-endian.
    std::memcpy(data.data() + SessionAddressOffset, &clientAddress, sizeof clientAddress);
    PutLE16(data.data() + SessionPortOffset, clientPort);
    data[SessionStateOffset] = state;
    return data;
}

void CUdpServer::SetAccount(std::string_view user, std::string_view password, size_t entry,
                            uint32_t rights) {
    // at() throws std::out_of_range for an entry beyond the table.
    AccountEntry& account = AccountTable.at(entry);
    // Both fields are zeroed first because FindAccount and the login check compare whole fields
    // with memcmp, so padding must be zero.
    std::memset(account.User, 0, sizeof account.User);
    std::memset(account.Password, 0, sizeof account.Password);
    std::memcpy(account.User, user.data(), std::min(user.size(), AccountUserSize));
    std::memcpy(account.Password, password.data(), std::min(password.size(), AccountPasswordSize));
    account.Rights = rights;
}

size_t CUdpServer::FindAccount(std::string_view user) const {
    // The query is zero-padded to the field width so the memcmp below matches only the identical
    // padded name; slots whose first byte is zero are skipped, so an empty name never matches.
    char name[AccountUserSize] = {};
    std::memcpy(name, user.data(), std::min(user.size(), AccountUserSize));
    for (size_t i = 0; i < AccountCount; ++i) {
        const AccountEntry& entry = AccountTable[i];
        if (entry.User[0] == 0) continue;
        if (std::memcmp(entry.User, name, AccountUserSize) == 0) return i;
    }
    return NoAccount;
}

size_t CUdpServer::FindSession(const sockaddr_in& sender) const {
    // A session is identified by the sender's address and port; a ClientAddress of zero marks a
    // slot with no session.
    for (size_t i = 0; i < AccountCount; ++i) {
        if (AccountTable[i].ClientAddress != 0 && SameClient(AccountTable[i], sender)) return i;
    }
    return NoAccount;
}

void CUdpServer::HandleControl(const uint8_t* datagram, size_t length, const sockaddr_in& sender) {
    if (length < MinControlLength) return;
    // Unknown op codes are ignored and get no reply.
    switch (datagram[OpOffset]) {
    case OpLogin:
        HandleLogin(datagram, length, sender);
        break;
    case OpLogout:
        HandleLogout(datagram, length, sender);
        break;
    case OpChangePassword:
        HandleChangePassword(datagram, length, sender);
        break;
    default:
        break;
    }
}

void CUdpServer::HandleLogin(const uint8_t* datagram, size_t length, const sockaddr_in& sender) {
    // A user name of fewer than two characters is dropped without a reply.
    if (length < 8 || datagram[DataOffset] == 0 || datagram[DataOffset + 1] == 0) return;
    const size_t userLength = TextLength(datagram, length, DataOffset, AccountUserSize + 1);
    // An empty password leaves the datagram at exactly 8 + user length bytes.
    if (userLength > AccountUserSize || userLength + 8 > length) return;
    const size_t passwordOffset = DataOffset + userLength + 1;
    const size_t passwordLength =
        TextLength(datagram, length, passwordOffset, AccountPasswordSize + 1);
    // The datagram must be 6 header bytes, user, zero, password, zero: for user "admin" and a
    // 5-byte password that is 5 + 5 + 8 = 18 bytes, and any extra or missing byte drops it.
    if (passwordLength > AccountPasswordSize || userLength + passwordLength + 8 != length) return;

    // The reply starts as UnknownUser; the real result is written into the same byte at the end.
    UdpRequest* reply = NewReply(datagram, sender, UnknownUser);
    if (!reply) return;
    const auto* user = reinterpret_cast<const char*>(datagram + DataOffset);
    uint32_t eventRights = 0;
    uint8_t result = UnknownUser;
    bool renewal = false;
    const size_t index = FindAccount(std::string_view(user, userLength));
    if (index != NoAccount) {
        AccountEntry& entry = AccountTable[index];
        char password[AccountPasswordSize] = {};
        std::memcpy(password, datagram + passwordOffset, passwordLength);
        // Both sides are zero-padded to the field, so the passwords must match byte for byte,
        // length included.
        if (std::memcmp(entry.Password, password, AccountPasswordSize) != 0) {
            result = WrongPassword;
        } else if (entry.ClientAddress != 0) {
            renewal = SameClient(entry, sender);
            result = renewal ? LoginOk : AccountInUse;
            if (renewal) entry.Countdown = SessionCountdownStart;
        } else {
            // Six sessions may be open, or seven when the account in slot 0 holds one.
            const uint8_t limit = AccountTable[0].ClientAddress != 0 ? 7 : 6;
            if (OpenSessions < limit) {
                ++OpenSessions;
                entry.ClientAddress = sender.sin_addr.s_addr;
                entry.ClientPort = ntohs(sender.sin_port);
                entry.Countdown = SessionCountdownStart;
                eventRights = entry.Rights;
                result = LoginOk;
            } else {
                result = NoFreeSession;
            }
        }
        if (result == LoginOk) {
            // On success the reply grows from 5 to 9 bytes: tag, result, then the rights mask
            // little-endian.
            PutLE32(reply->Item.Data + reply->Item.Count, entry.Rights);
            reply->Item.Count += 4;
        }
    }
    reply->Item.Data[TagSize] = result;
    QueueReply(reply);
    // Only a renewal writes no event; failed logins are logged too, with the result as state and
    // zero rights.
    if (renewal) return;
    AddSessionEvent(BuildSessionEvent(user, userLength, eventRights, sender.sin_addr.s_addr,
                                      ntohs(sender.sin_port), result));
}

void CUdpServer::HandleLogout(const uint8_t* datagram, size_t length, const sockaddr_in& sender) {
    const size_t index = FindSession(sender);
    if (index == NoAccount) {
        if (UdpRequest* reply = NewReply(datagram, sender, NoSession)) QueueReply(reply);
        return;
    }
    // A known client's logout must be exactly the 6-byte header, or it is dropped without a reply.
    if (length != MinControlLength) return;
    UdpRequest* reply = NewReply(datagram, sender, LoggedOut);
    if (!reply) return;
    QueueReply(reply);
    // The session stays bound until its countdown runs out.
    AddSessionEvent(AccountTable[index], SessionLogout);
}

void CUdpServer::HandleChangePassword(const uint8_t* datagram, size_t length,
                                      const sockaddr_in& sender) {
    const size_t index = FindSession(sender);
    if (index == NoAccount) {
        if (UdpRequest* reply = NewReply(datagram, sender, NoSession)) QueueReply(reply);
        return;
    }
    // The datagram must end in a zero and be 8 to 19 bytes long, so the new password text holds 1
    // to 12 bytes before that zero.
    if (length < 8 || length > 19 || datagram[length - 1] != 0) return;
    AccountEntry& entry = AccountTable[index];
    // Without the change-password right the client gets PasswordChangeDenied and nothing is
    // changed or logged.
    if ((entry.Rights & RightChangePassword) == 0) {
        if (UdpRequest* reply = NewReply(datagram, sender, PasswordChangeDenied)) {
            QueueReply(reply);
        }
        return;
    }
    UdpRequest* reply = NewReply(datagram, sender, PasswordChanged);
    // The reply is allocated before the password is touched, so a full queue or failed allocation
    // leaves the old password in place.
    if (!reply) return;
    const size_t newLength = TextLength(datagram, length, DataOffset, AccountPasswordSize);
    std::memset(entry.Password, 0, sizeof entry.Password);
    std::memcpy(entry.Password, datagram + DataOffset, newLength);
    QueueReply(reply);
    AddSessionEvent(entry, SessionPasswordChanged);
}

UdpRequest* CUdpServer::NewReply(const uint8_t* datagram, const sockaddr_in& sender,
                                 uint8_t result) {
    // A flood of control datagrams must not grow the queue without bound.
    if (QueuedReplies >= MaxQueuedReplies) {
        Log("\nReply queue full. DISCARD");
        return nullptr;
    }
    try {
        // RequestMap owns the request, keyed by its item's address; the raw pointer returned lets
        // callers extend the reply before queueing.
        auto reply = std::make_unique<UdpRequest>();
        UdpRequest* raw = reply.get();
        raw->Client = sender;
        raw->Item.Kind = 0;
        // Echoing the client's four tag bytes at the start of the reply lets the client match it
        // to its request; the result byte follows at index 4.
        std::memcpy(raw->Item.Data, datagram + TagOffset, TagSize);
        raw->Item.Data[TagSize] = result;
        raw->Item.Count = TagSize + 1;
        RequestMap.emplace(&raw->Item, std::move(reply));
        ++QueuedReplies;
        return raw;
    } catch (const std::bad_alloc&) {
        Log("\nBuffer allocation fail. DISCARD");
        return nullptr;
    }
}

void CUdpServer::QueueReply(UdpRequest* reply) {
    Push(&reply->Item, 0);
}

void CUdpServer::AddSessionEvent(const SessionEventData& data) {
    // With no event store, session events are dropped silently.
    if (!EventStore) return;
    EventStore->AddEvent(data.data(), SessionEventCode, data.size(), true);
}

void CUdpServer::AddSessionEvent(const AccountEntry& entry, uint8_t state) {
    // The whole user field is passed, so the event carries the stored name with its zero padding.
    AddSessionEvent(BuildSessionEvent(entry.User, AccountUserSize, entry.Rights,
                                      entry.ClientAddress, entry.ClientPort, state));
}

void CUdpServer::StartSessionCountdown() {
    // Sets the starting point from which SessionCountdown measures its first second.
    LastCountdownMs = SessionClock.NowMs();
}

void CUdpServer::SessionCountdown() {
    const uint64_t now = SessionClock.NowMs();
    // The difference is taken in whichever direction is positive, so a clock that steps back still
    // counts as time passing instead of wrapping the unsigned subtraction.
    const uint64_t passed = now >= LastCountdownMs ? now - LastCountdownMs : LastCountdownMs - now;
    // Each countdown drops by one per call at most: a 3.5 s gap still subtracts only one, since
    // LastCountdownMs is reset to now.
    if (passed < 1000) return;
    for (AccountEntry& entry : AccountTable) {
        if (entry.ClientAddress == 0) continue;
        if (--entry.Countdown > 0) continue;
        // The event is written before the slot is cleared so it still carries the client's address
        // and port; logout leaves the slot bound, and only this path frees it.
        AddSessionEvent(entry, SessionTimedOut);
        --OpenSessions;
        entry.ClientAddress = 0;
        entry.ClientPort = 0;
    }
    LastCountdownMs = now;
}
