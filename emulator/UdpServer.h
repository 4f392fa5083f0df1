#pragma once

#include "Accounts.h"
#include "Clock.h"
#include "Log.h"
#include "PortHandler.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <span>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <vector>

namespace vessik {
class EventRing;
}
class CManager;
class CRRSerial;

// One relayed RRO record or control reply, from its arrival until its
// answer has been sent.
struct UdpRequest {
    UdpRequest();

    sockaddr_in Client{};
    // Word 1 of the request's RRO record header, echoed in the answer.
    uint16_t RroWord1 = 0;
    RRItem Item;
};

// The local management server that Vessik_Start creates. It opens the
// serial lines, starts the element manager, and serves UDP port 7777: control
// datagrams go to the accounts, RRO records are relayed to the handler of
// their port, and the handlers' answers are packed per client and sent back.
class CUdpServer : public CPortHandler {
public:
    static constexpr uint16_t ServerPort = 7777;
    static constexpr size_t ReceiveBufferSize = 1601;
    // Largest answer datagram: what the monitor reads.
    static constexpr size_t MaxAnswerDatagram = 1400;
    // Items one handler may hold for the server at a time.
    static constexpr size_t MaxQueuedPerPort = 256;
    // Control replies waiting to be sent at a time.
    static constexpr size_t MaxQueuedReplies = 256;
    static constexpr uint8_t ManagerPort = 7;

    explicit CUdpServer(const platform::Clock& clock = platform::SystemClock());
    ~CUdpServer() override;

    // Reads the settings file, opens the log and brings up the serial lines,
    // the element manager, the socket and the server's thread, in that
    // order; 1 running, 0 failed. The argument is not used.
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
    // Relays the RRO records of one type-1 datagram to their handlers.
    void HandleRecords(const uint8_t* datagram, size_t length, const sockaddr_in& sender);
    // Notes the time from which the session countdown runs.
    void StartSessionCountdown();
    // Ends sessions whose countdown ran out; call it at least every 10 ms.
    void SessionCountdown();

    // Where session events are written; none: they are not kept.
    void SetEventRing(vessik::EventRing* ring) { EventStore = ring; }
    // Removes the request that holds item from the request map.
    std::unique_ptr<UdpRequest> TakeRequest(RRItem* item);

    // The next answer datagram from the items back on the server's queue,
    // packed for one client; false when there is nothing to send.
    bool NextAnswer(std::vector<uint8_t>& datagram, sockaddr_in& client);

    const AccountEntry& Account(size_t entry) const { return AccountTable.at(entry); }
    uint8_t GetOpenSessions() const { return OpenSessions; }
    const std::string& GetIniPath() const { return IniPath; }
    const std::vector<std::string>& GetPortNames() const { return PortNames; }
    int GetBaudRate() const { return BaudRate; }
    // The address the server serves, network byte order.
    in_addr GetBindAddress() const { return BindAddress; }
    CManager* GetManager() const { return Manager.get(); }
    // Requests whose answers have not been sent yet.
    size_t PendingRequests() const { return RequestMap.size(); }

protected:
    std::string IniPath;
    std::vector<std::string> PortNames;
    int BaudRate = 0;
    in_addr BindAddress{};
    // Handlers by RRO port: the serial lines that opened and the element
    // manager at 7. Filled before the thread starts, emptied after it ends.
    std::map<uint8_t, CPortHandler*> PortMap;
    std::map<RRItem*, std::unique_ptr<UdpRequest>> RequestMap;
    std::array<AccountEntry, AccountCount> AccountTable{};
    uint8_t OpenSessions = 0;
    // Runs before each answer is packed; tests make packing fail with it.
    std::function<void()> PackingHook;

private:
    const platform::Clock& SessionClock;
    uint64_t LastCountdownMs = 0;
    vessik::EventRing* EventStore = nullptr;
    std::unique_ptr<LogSurface> LogObject;
    std::map<uint8_t, std::unique_ptr<CRRSerial>> SerialLines;
    std::unique_ptr<CManager> Manager;
    bool WinsockStarted = false;
    bool ReceiveEventCreated = false;
    bool SendEventCreated = false;
    int Socket = -1;
    // Items each port's handler holds for the server.
    std::array<size_t, 8> InFlight{};
    // Control replies on the server's own queue.
    size_t QueuedReplies = 0;
    // An answer that did not fit the last datagram.
    RRItem* HeldBack = nullptr;
    bool AnswerPending = false;
    // A datagram the socket could not take yet.
    std::vector<uint8_t> Outgoing;
    sockaddr_in OutgoingTo{};
    bool SendOutstanding = false;
    // Datagrams taken with one receive call, each with its buffer and sender.
    static constexpr size_t ReceiveBatch = 16;
    struct ReceiveSlots {
        ReceiveSlots();
        std::array<std::vector<uint8_t>, ReceiveBatch> Buffers;
        std::array<iovec, ReceiveBatch> Vectors{};
        std::array<sockaddr_in, ReceiveBatch> Senders{};
        std::array<mmsghdr, ReceiveBatch> Headers{};
    };
    ReceiveSlots Receive;
    // The records of the datagram in hand, relayed once it has been walked.
    struct RelayedRecord {
        RRItem* Item;
        CPortHandler* Handler;
    };
    // A record takes at least its 4-byte header.
    static constexpr size_t MaxRecordsPerDatagram = ReceiveBufferSize / 4;
    std::vector<RelayedRecord> Relayed;
    std::vector<RRItem*> RelayedItems;

    void HandleLogin(const uint8_t* datagram, size_t length, const sockaddr_in& sender);
    void HandleLogout(const uint8_t* datagram, size_t length, const sockaddr_in& sender);
    void HandleChangePassword(const uint8_t* datagram, size_t length, const sockaddr_in& sender);
    // A reply with the request's tag and result, entered in the request map;
    // nullptr (and a DISCARD line) when it cannot be allocated.
    UdpRequest* NewReply(const uint8_t* datagram, const sockaddr_in& sender, uint8_t result);
    void QueueReply(UdpRequest* reply);
    void AddSessionEvent(const SessionEventData& data);
    void AddSessionEvent(const AccountEntry& entry, uint8_t state);

    void StartSerialLines(const std::vector<std::string>& names);
    void StartManager();
    int OpenSocket(const std::string& bindAddress);
    int ThreadProc();
    // One pass of the thread; false when the quit event was seen.
    bool ServePass(int quitFd);
    // Waits briefly, awake, until the element manager has answered.
    void AwaitManagerAnswers();
    // Takes and handles what the socket holds, a burst at most; how many.
    size_t ReceiveDatagrams();
    void TakeDatagram(size_t slot);
    void HandleDatagram(const uint8_t* datagram, size_t length, const sockaddr_in& sender);
    // Relays one record; false when the rest of the datagram is dropped.
    bool RelayRecord(const uint8_t* record, size_t left, const sockaddr_in& sender, size_t& used);
    void Relay(const uint8_t* record, uint16_t length, uint16_t word1, CPortHandler* handler,
               const sockaddr_in& sender);
    // Relay's work; throws std::bad_alloc when the request cannot be made.
    void RelayNew(const uint8_t* record, uint16_t length, uint16_t word1, CPortHandler* handler,
                  const sockaddr_in& sender);
    void PushRelayed(const sockaddr_in& sender);
    void SendAnswers();
    // Sends Outgoing; false when the socket cannot take it yet.
    bool SendOutgoing();
    // The request of an item back from a handler, with its port's count
    // updated; nullptr for an item that is not the server's.
    std::unique_ptr<UdpRequest> TakeAnswered(RRItem* item);
    void FreeHeldBack();
    void ClearOwnQueue();
    void SocketError(const char* what, int code);
};
