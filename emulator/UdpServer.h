#pragma once

#include "Accounts.h"
#include "Clock.h"
#include "Log.h"
#include "PortHandler.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace vessik {
class EventRing;
}

// One relayed RRO record or control reply, from its arrival until its
// answer has been sent.
struct UdpRequest {
    UdpRequest();

    sockaddr_in Client{};
    // Word 1 of the request's RRO record header, echoed in the answer.
    uint16_t RroWord1 = 0;
    RRItem Item;
};

// The local management server that Vessik_Start creates: it keeps the
// accounts and the sessions of its clients and answers their control
// datagrams.
class CUdpServer : public CPortHandler {
public:
    explicit CUdpServer(const platform::Clock& clock = platform::SystemClock());
    ~CUdpServer() override;

    // Reads the settings file, opens the log and brings the server up;
    // 1 running, 0 failed. The argument is not used.
    int Start(std::string name) override;
    // Takes down what Start brought up, the log last; 1.
    int Stop() override;

    // Accounts and sessions; all run on the server's thread.
    void SetAccount(std::string_view user, std::string_view password, size_t entry,
                    uint32_t rights);
    // The first entry whose non-empty user name equals user (first 20
    // characters, case-sensitive); NoAccount when none.
    size_t FindAccount(std::string_view user) const;
    // The entry whose session belongs to this address and port; NoAccount.
    size_t FindSession(const sockaddr_in& sender) const;
    // Answers one type-0 datagram: the reply goes onto queue 0 of this server
    // and into the request map; malformed datagrams are ignored.
    void HandleControl(const uint8_t* datagram, size_t length, const sockaddr_in& sender);
    // Notes the time from which the session countdown runs.
    void StartSessionCountdown();
    // Ends sessions whose countdown ran out; call it at least every 10 ms.
    void SessionCountdown();

    // Where session events are written; none: they are not kept.
    void SetEventRing(vessik::EventRing* ring) { EventStore = ring; }
    // Removes the request that holds item from the request map.
    std::unique_ptr<UdpRequest> TakeRequest(RRItem* item);

    const AccountEntry& Account(size_t entry) const { return AccountTable.at(entry); }
    uint8_t GetOpenSessions() const { return OpenSessions; }
    const std::string& GetIniPath() const { return IniPath; }
    const std::vector<std::string>& GetPortNames() const { return PortNames; }
    int GetBaudRate() const { return BaudRate; }
    // The address the server serves, network byte order.
    in_addr GetBindAddress() const { return BindAddress; }

protected:
    std::string IniPath;
    std::vector<std::string> PortNames;
    int BaudRate = 0;
    in_addr BindAddress{};
    std::map<RRItem*, std::unique_ptr<UdpRequest>> RequestMap;
    std::array<AccountEntry, AccountCount> AccountTable{};
    uint8_t OpenSessions = 0;

private:
    const platform::Clock& SessionClock;
    uint64_t LastCountdownMs = 0;
    vessik::EventRing* EventStore = nullptr;
    std::unique_ptr<LogSurface> LogObject;

    void HandleLogin(const uint8_t* datagram, size_t length, const sockaddr_in& sender);
    void HandleLogout(const uint8_t* datagram, size_t length, const sockaddr_in& sender);
    void HandleChangePassword(const uint8_t* datagram, size_t length, const sockaddr_in& sender);
    // A reply with the request's tag and result, entered in the request map;
    // nullptr (and a DISCARD line) when it cannot be allocated.
    UdpRequest* NewReply(const uint8_t* datagram, const sockaddr_in& sender, uint8_t result);
    void QueueReply(UdpRequest* reply);
    void AddSessionEvent(const SessionEventData& data);
    void AddSessionEvent(const AccountEntry& entry, uint8_t state);
};
