// CUdpServer, the library's local management server: its start and stop,
// the UDP thread that relays RRO records to the port handlers and packs
// their answers per client, and the bounded waits that keep a request's
// hand-offs cheap. The account and session half is in Accounts.cpp.
//
// Threads: Start and Stop run on the caller (the monitor's main thread).
// The server's thread alone touches the socket, RequestMap, InFlight, the
// held-back answer and the receive and relay buffers while it runs; PortMap
// is filled before it starts and emptied after it ends. The handlers' threads
// only push answered items onto the server's queue, under its queue lock.

#include "UdpServer.h"

#include "Manager.h"
#include "ManagerRecords.h"
#include "RRSerial.h"
#include "Settings.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

using vessik::GetLE16;
using vessik::PutLE16;

constexpr uint8_t DatagramControl = 0;
constexpr uint8_t DatagramRro = 1;
constexpr size_t RecordHeader = 4;
constexpr size_t MinRecordLeft = 7;
constexpr size_t MaxRecordLength = 300;
// RRO record header: word 0 holds the length (with the status above it in
// an answer), word 1 the port in its low bits.
constexpr uint16_t RecordLengthMask = 0x3FF;
constexpr unsigned RecordStatusShift = 10;
constexpr uint16_t RecordPortMask = 7;
// An RR control byte with this bit announces another address pair.
constexpr uint8_t AddressFollowsFlag = 0x08;
// Datagrams taken, and answer datagrams sent, in one pass of the thread.
constexpr size_t BurstPerPass = 64;
// A pass waits at most this long, so sessions count down on time.
constexpr int PassWaitMs = 10;
// How long the thread stays awake for the element manager's answers.
constexpr std::chrono::microseconds AwakeWait{50};

// Relayed requests wait this long at most, by command.
constexpr uint16_t LongTimeoutMs = 2500;
constexpr uint16_t QuickTimeoutMs = 100;
constexpr uint16_t DefaultTimeoutMs = 160;

// The command of an RR frame follows its last address and control pair; a
// control byte with bit 3 set announces another pair.
uint16_t CommandTimeout(const uint8_t* frame, size_t length) {
    size_t control = 1;
    while (control < length && (frame[control] & AddressFollowsFlag) != 0)
        control += 2;
    const size_t command = control + 1;
    if (control >= length || command >= length) return LongTimeoutMs;
    switch (frame[command]) {
    case 0x40:
    case 'A':
    case 'E':
    case 'O':
    case 'P':
    case 'e':
    case 't':
        return QuickTimeoutMs;
    case 'D':
    case 's':
        return LongTimeoutMs;
    default:
        return DefaultTimeoutMs;
    }
}

bool SameClient(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

void AppendRecord(std::vector<uint8_t>& datagram, const UdpRequest& request) {
    const RRItem& item = request.Item;
    const uint32_t count = std::min<uint32_t>(item.Count, RRItem::DataSize);
    uint8_t header[RecordHeader];
    PutLE16(header, static_cast<uint16_t>(((count + RecordHeader) & RecordLengthMask) |
                                          (item.Status << RecordStatusShift)));
    PutLE16(header + 2, request.RroWord1);
    datagram.insert(datagram.end(), header, header + RecordHeader);
    datagram.insert(datagram.end(), item.Data, item.Data + count);
}

} // namespace

UdpRequest::UdpRequest() {
    Item.Kind = 1;
    Item.ReplyQueue = 0;
    Item.Timeout = 60;
}

CUdpServer::ReceiveSlots::ReceiveSlots() {
    for (size_t i = 0; i < ReceiveBatch; ++i) {
        Buffers[i].resize(ReceiveBufferSize);
        Vectors[i] = {Buffers[i].data(), Buffers[i].size()};
        Headers[i].msg_hdr.msg_name = &Senders[i];
        Headers[i].msg_hdr.msg_namelen = sizeof Senders[i];
        Headers[i].msg_hdr.msg_iov = &Vectors[i];
        Headers[i].msg_hdr.msg_iovlen = 1;
    }
}

CUdpServer::CUdpServer(const platform::Clock& clock) : SessionClock(clock) {
    Relayed.reserve(MaxRecordsPerDatagram);
    RelayedItems.reserve(MaxRecordsPerDatagram);
    for (size_t i = 0; i < BuiltInAccounts.size(); ++i) {
        const BuiltInAccount& account = BuiltInAccounts[i];
        SetAccount(account.User, account.Password, i, account.Rights);
    }
    AddQueue(1);
    StartSessionCountdown();
}

CUdpServer::~CUdpServer() {
    // Whatever Start brought up must end before the fields its threads use.
    if (LogObject || Manager || !SerialLines.empty() || Socket >= 0) Stop();
}

int CUdpServer::Start(std::string) {
    IniPath = Settings().DataFolder + "vessik.ini";
    const VessikIni ini = ReadVessikIni(IniPath);
    LogObject = std::make_unique<LogSurface>(ini.Console, ini.LogFile, Settings().ExeFolder);
    Logger = LogObject.get();
    for (size_t i = 0; i < ini.AccountPasswords.size(); ++i) {
        SetAccount(BuiltInAccounts[i].User, ini.AccountPasswords[i], i, BuiltInAccounts[i].Rights);
    }

    Log("\n\n----- Start Management Server -----");
    Log("\nConfig file: %s", IniPath);
    for (const std::string& user : ini.UnmatchableAccounts)
        Log("\nAccount %s password has a character outside Latin-1. NO LOGIN", user);
    for (const std::string& user : ini.LongAccounts)
        Log("\nAccount %s password is longer than 12 characters; only the first 12 count", user);
    Log("\n\nStart port handler(s)");
    BaudRate = ini.BaudRate;
    StartSerialLines(ini.PortNames);

    Log("\n\nStart device manager(aka Zelk)");
    StartManager();

    Log("\n");
    Log("\nInit Windows Socket");
    WinsockStarted = true;
    if (!OpenSocket(ini.BindAddress)) return 0;

    Log("\n\nCreate udp handler");
    if (!StartThread([this](CPortHandler&) { return ThreadProc(); }, "")) return 0;
    Log("\n\n----- Run Management Server -----");
    return 1;
}

void CUdpServer::StartSerialLines(const std::vector<std::string>& names) {
    PortNames.clear();
    for (size_t i = 0; i < names.size() && i < VessikIni::MaxPorts; ++i) {
        const auto port = static_cast<uint8_t>(i + 1);
        PortNames.push_back(names[i]);
        auto line = std::make_unique<CRRSerial>(Logger, static_cast<uint32_t>(BaudRate));
        if (!line->Open(names[i])) continue;
        PortMap[port] = line.get();
        SerialLines[port] = std::move(line);
    }
}

void CUdpServer::StartManager() {
    CManager::SerialLines lines;
    for (const auto& [port, line] : SerialLines)
        lines[port] = line.get();
    auto manager = std::make_unique<CManager>(lines, Logger);
    if (!manager->Start("")) return;
    Manager = std::move(manager);
    PortMap[ManagerPort] = Manager.get();
    SetEventRing(&Manager->Ring());
}

int CUdpServer::OpenSocket(const std::string& bindAddress) {
    Log("\n\tCreate receive event ");
    ReceiveEventCreated = true;
    Log("SUCCESS");
    Log("\n\tCreate send event ");
    SendEventCreated = true;
    Log("SUCCESS");
    Log("\n\tCreate socket ");
    Socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (Socket < 0) {
        Log("Socket error: %d", errno);
        return 0;
    }
    Log("SUCCESS");
    Log("\n\tBind udp port ");
    if (inet_pton(AF_INET, bindAddress.c_str(), &BindAddress) != 1) {
        Log("Socket error: %d", EINVAL);
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(ServerPort);
    address.sin_addr = BindAddress;
    if (::bind(Socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        Log("Socket error: %d", errno);
        return 0;
    }
    return 1;
}

int CUdpServer::Stop() {
    Log("\n\n----- Stop Management Server -----");
    Log("\nStop udp handler");
    StopThread("");
    if (Manager) {
        Log("\nStop device manager");
        Manager->Stop();
        if (EventStore == &Manager->Ring()) EventStore = nullptr;
        Manager.reset();
        PortMap.erase(ManagerPort);
    }
    Log("\n\nStop port handler(s)");
    for (auto& [port, handler] : PortMap)
        handler->Stop();
    SerialLines.clear();
    PortMap.clear();
    // Requests whose answers never came back.
    FreeHeldBack();
    ClearOwnQueue();
    RequestMap.clear();
    InFlight.fill(0);
    QueuedReplies = 0;
    if (WinsockStarted) {
        Log("\n\nClean Windows Socket");
        if (ReceiveEventCreated) Log("\n\tDelete receive event");
        if (SendEventCreated) Log("\n\tDelete send event");
        if (Socket >= 0) {
            Log("\n\tClose socket");
            ::close(Socket);
            Socket = -1;
        }
        ReceiveEventCreated = SendEventCreated = WinsockStarted = false;
    }
    Logger = nullptr;
    LogObject.reset();
    return 1;
}

std::unique_ptr<UdpRequest> CUdpServer::TakeRequest(RRItem* item) {
    auto it = RequestMap.find(item);
    if (it == RequestMap.end()) return nullptr;
    std::unique_ptr<UdpRequest> request = std::move(it->second);
    RequestMap.erase(it);
    return request;
}

std::unique_ptr<UdpRequest> CUdpServer::TakeAnswered(RRItem* item) {
    std::unique_ptr<UdpRequest> request = TakeRequest(item);
    if (request && request->Item.Kind == 1) {
        size_t& count = InFlight[request->RroWord1 & RecordPortMask];
        if (count > 0) --count;
    }
    if (request && request->Item.Kind == 0 && QueuedReplies > 0) --QueuedReplies;
    return request;
}

void CUdpServer::FreeHeldBack() {
    if (HeldBack) TakeAnswered(HeldBack);
    HeldBack = nullptr;
    AnswerPending = false;
}

// Items still queued belong to requests about to be freed.
void CUdpServer::ClearOwnQueue() {
    std::lock_guard lock(QueueMutex);
    for (auto& [index, queue] : Queues)
        queue.Items.clear();
    Count = 0;
    QueueEventObject.Reset();
}

void CUdpServer::SocketError(const char* what, int code) {
    Log(what);
    Log("Socket error: %d", code);
}

// ---- The server's thread

int CUdpServer::ThreadProc() {
    StartSessionCountdown();
    const int quitFd = QuitEvent().Fd();
    for (;;) {
        // A failure in one pass loses what it was handling; the server
        // goes on, as Vessik_Start said it would.
        try {
            if (!ServePass(quitFd)) break;
        } catch (const std::exception& e) {
            Log("\nUDP handler failure: %s", e.what());
        } catch (...) {
            Log("\nUDP handler failure");
        }
    }
    FreeHeldBack();
    return 0;
}

bool CUdpServer::ServePass(int quitFd) {
    SessionCountdown();
    // While the socket cannot take a datagram, answers wait in the queue and
    // only the socket wakes the thread; otherwise answers back from the
    // handlers are sent before it sleeps.
    const bool armed = !SendOutstanding && !AnswerPending && ArmDoorbell();
    const bool sleep = SendOutstanding || armed;
    const auto socketEvents = static_cast<short>(POLLIN | (SendOutstanding ? POLLOUT : 0));
    pollfd fds[3] = {
        {quitFd, POLLIN, 0}, {Socket, socketEvents, 0}, {armed ? DoorbellFd() : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 3, sleep ? PassWaitMs : 0);
    if (armed) DisarmDoorbell(ready > 0 && (fds[2].revents & POLLIN) != 0);
    if (ready < 0) {
        if (errno != EINTR) SocketError("\nWait for events failed. ", errno);
        return true;
    }
    if ((fds[1].revents & POLLIN) != 0 && ReceiveDatagrams() > 0) AwaitManagerAnswers();
    if (SendOutstanding && (fds[1].revents & (POLLOUT | POLLERR)) != 0) {
        SendOutstanding = !SendOutgoing();
    }
    if (!SendOutstanding && (AnswerPending || QueuedItems() > 0)) SendAnswers();
    return (fds[0].revents & POLLIN) == 0;
}

void CUdpServer::AwaitManagerAnswers() {
    // The element manager answers within microseconds: waiting awake, for a
    // bounded time, until all its answers are back spares this thread a
    // sleep and a wake-up per request, and they go out packed together.
    // Each look gives the processor up, so a manager that shares it runs.
    const auto until = std::chrono::steady_clock::now() + AwakeWait;
    while (QueuedItems() < InFlight[ManagerPort]) {
        sched_yield();
        if (std::chrono::steady_clock::now() >= until) return;
    }
}

size_t CUdpServer::ReceiveDatagrams() {
    size_t taken = 0;
    while (taken < BurstPerPass) {
        for (mmsghdr& header : Receive.Headers)
            header.msg_hdr.msg_namelen = sizeof(sockaddr_in);
        const int n = ::recvmmsg(Socket, Receive.Headers.data(), ReceiveBatch,
                                 MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                SocketError("\nUDP receive completion failed. ", errno);
            }
            return taken;
        }
        for (int i = 0; i < n; ++i)
            TakeDatagram(static_cast<size_t>(i));
        taken += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < ReceiveBatch) return taken;
    }
    return taken;
}

void CUdpServer::TakeDatagram(size_t slot) {
    const mmsghdr& header = Receive.Headers[slot];
    // A datagram longer than the buffer arrived cut: it is not taken.
    if ((header.msg_hdr.msg_flags & MSG_TRUNC) != 0) {
        SocketError("\nUDP receive completion failed. ", EMSGSIZE);
        return;
    }
    HandleDatagram(Receive.Buffers[slot].data(), header.msg_len, Receive.Senders[slot]);
}

void CUdpServer::HandleDatagram(const uint8_t* datagram, size_t length, const sockaddr_in& sender) {
    if (length == 0) {
        Log("\nReceived udp packet too small. DROP");
        return;
    }
    if (datagram[0] == DatagramControl) return HandleControl(datagram, length, sender);
    if (datagram[0] == DatagramRro) return HandleRecords(datagram, length, sender);
    Log("\nUnknow udp packet type. DROP");
}

void CUdpServer::HandleRecords(const uint8_t* datagram, size_t length, const sockaddr_in& sender) {
    size_t pos = 1;
    while (pos < length) {
        size_t used = 0;
        if (!RelayRecord(datagram + pos, length - pos, sender, used)) break;
        pos += used;
    }
    PushRelayed(sender);
}

// Each handler gets a datagram's records for it in one push: one wake-up,
// and it serves them together instead of being woken for each.
void CUdpServer::PushRelayed(const sockaddr_in& sender) {
    for (size_t begin = 0; begin < Relayed.size();) {
        CPortHandler* handler = Relayed[begin].Handler;
        size_t end = begin;
        RelayedItems.clear();
        for (; end < Relayed.size() && Relayed[end].Handler == handler; ++end)
            RelayedItems.push_back(Relayed[end].Item);
        const int pushed = handler == Manager.get() ? Manager->PushRequests(RelayedItems, sender)
                                                    : handler->PushAll(RelayedItems, 0);
        if (!pushed)
            for (RRItem* item : RelayedItems)
                TakeAnswered(item);
        begin = end;
    }
    Relayed.clear();
}

bool CUdpServer::RelayRecord(const uint8_t* record, size_t left, const sockaddr_in& sender,
                             size_t& used) {
    if (left < MinRecordLeft) {
        Log("\nReceived RRO packet too small. DROP");
        return false;
    }
    const uint16_t word0 = GetLE16(record);
    const uint16_t word1 = GetLE16(record + 2);
    const uint16_t length = word0 & RecordLengthMask;
    if (length > left) {
        Log("\nReceived RRO packet size and udp received size mismatch. DROP");
        return false;
    }
    // Shorter than its own header: the walk could not go on.
    if (length < RecordHeader) {
        Log("\nReceived RRO packet too small. DROP");
        return false;
    }
    used = length;
    const uint8_t port = word1 & RecordPortMask;
    if (port > 4 && port != ManagerPort) {
        Log("\nRRO port invalid. DISCARD");
        return true;
    }
    if (length > MaxRecordLength) {
        Log("\nRR packet larger then buffer size. DISCARD");
        return true;
    }
    auto handler = PortMap.find(port);
    if (handler == PortMap.end()) {
        Log("\nPort not associated. DISCARD");
        return true;
    }
    if (InFlight[port] >= MaxQueuedPerPort) {
        Log("\nPort queue full. DISCARD");
        return true;
    }
    Relay(record, length, word1, handler->second, sender);
    return true;
}

void CUdpServer::Relay(const uint8_t* record, uint16_t length, uint16_t word1,
                       CPortHandler* handler, const sockaddr_in& sender) {
    try {
        RelayNew(record, length, word1, handler, sender);
    } catch (const std::bad_alloc&) {
        Log("\nBuffer allocation fail. DISCARD");
    }
}

void CUdpServer::RelayNew(const uint8_t* record, uint16_t length, uint16_t word1,
                          CPortHandler* handler, const sockaddr_in& sender) {
    auto request = std::make_unique<UdpRequest>();
    const uint8_t port = word1 & RecordPortMask;
    const uint8_t* frame = record + RecordHeader;
    const size_t frameLength = length - RecordHeader;
    request->Client = sender;
    request->RroWord1 = word1;
    RRItem& item = request->Item;
    item.AppendBytes(frame, frameLength, 1);
    item.ReplyTo = this;
    item.ReplyQueue = 0;
    item.Timeout = port == ManagerPort ? LongTimeoutMs : CommandTimeout(frame, frameLength);
    RequestMap.emplace(&item, std::move(request));
    // From here the request map owns the request; room for every record of
    // a datagram was reserved, so this does not allocate.
    ++InFlight[port];
    Relayed.push_back({&item, handler});
}

// ---- Answers

bool CUdpServer::NextAnswer(std::vector<uint8_t>& datagram, sockaddr_in& client) {
    datagram.clear();
    std::unique_ptr<UdpRequest> request;
    while (!request) {
        RRItem* item = HeldBack ? HeldBack : Pop();
        HeldBack = nullptr;
        if (!item) {
            AnswerPending = false;
            return false;
        }
        request = TakeAnswered(item);
    }
    if (PackingHook) PackingHook();
    client = request->Client;
    const RRItem& item = request->Item;
    if (item.Kind == 0) {
        datagram.push_back(DatagramControl);
        datagram.insert(datagram.end(), item.Data,
                        item.Data + std::min<uint32_t>(item.Count, RRItem::DataSize));
        return true;
    }
    datagram.push_back(DatagramRro);
    AppendRecord(datagram, *request);
    for (;;) {
        RRItem* next = Pop();
        if (!next) {
            AnswerPending = false;
            return true;
        }
        auto it = RequestMap.find(next);
        if (it == RequestMap.end()) continue;
        const UdpRequest& candidate = *it->second;
        const size_t size = std::min<uint32_t>(next->Count, RRItem::DataSize) + RecordHeader;
        if (next->Kind != 1 || !SameClient(candidate.Client, client) ||
            datagram.size() + size > MaxAnswerDatagram) {
            HeldBack = next;
            AnswerPending = true;
            return true;
        }
        AppendRecord(datagram, candidate);
        TakeAnswered(next);
    }
}

void CUdpServer::SendAnswers() {
    for (size_t i = 0; i < BurstPerPass && !SendOutstanding; ++i) {
        if (!NextAnswer(Outgoing, OutgoingTo)) return;
        SendOutstanding = !SendOutgoing();
    }
}

bool CUdpServer::SendOutgoing() {
    const ssize_t n =
        ::sendto(Socket, Outgoing.data(), Outgoing.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&OutgoingTo), sizeof OutgoingTo);
    if (n >= 0) return true;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    // The answer is lost; its client's request times out.
    SocketError("\nSending failed. ", errno);
    return true;
}
