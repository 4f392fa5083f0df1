#pragma once

#include "Clock.h"
#include "EventRing.h"
#include "ManagerRecords.h"
#include "PortHandler.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <span>
#include <string>
#include <vector>

class CLineManager;
class CRRSerial;

// Unix time in milliseconds (the system's calendar clock), the element
// manager's source of Clock and Uptime unless a test gives another.
const platform::Clock& WallClock();

// What the element manager gives a line manager to send to its units.
struct DownloadJobSpec {
    // Word r, bit s - 1: unit r * 16 + s.
    std::array<uint16_t, 16> AddressSet{};
    const uint8_t* Image = nullptr;
    uint32_t Length = 0;
    uint32_t Base = 0;
    // Bytes already sent: the job starts at this offset.
    uint32_t Progress = 0;
    uint16_t Period = 0;
    uint8_t ChunkSize = 0;
    // 0: plain form; else every frame is wrapped for this sub-address.
    uint8_t SubAddress = 0;
};

// The element manager that the library plays: it answers the requests that
// the UDP server relays to port 7, keeps the event ring, owns one line
// manager per serial line and runs the download session.
class CManager : public CPortHandler {
public:
    using SerialLines = std::map<uint8_t, CRRSerial*>;

    static constexpr uint8_t OwnUnit = 14;
    static constexpr uint32_t ImageSize = 0x200000;
    static constexpr size_t HeaderSize = 176;
    // Status, zero, length and up to 255 data bytes.
    static constexpr size_t AnswerAreaSize = 258;
    using AnswerArea = std::array<uint8_t, AnswerAreaSize>;
    // A download owner silent this long loses its session.
    static constexpr uint64_t OwnerWatchMs = 20000;
    // The request thread wakes at least this often, so Clock follows the
    // system clock to the second and the session watch runs on time.
    static constexpr uint32_t PassWaitMs = 10;

    // Download session states.
    enum : uint32_t {
        DownloadIdle = 0,
        DownloadOpen = 3,
        DownloadHeader = 6,
        DownloadData = 7,
        DownloadVerified = 9,
        DownloadSending = 11,
        DownloadDone = 12,
    };

    // lines: the serial lines that opened, by port number 1..4. ticks
    // drives the download session's timing, wall the Clock.
    CManager(const SerialLines& lines, LogSurface* logger,
             const platform::Clock& ticks = platform::SystemClock(),
             const platform::Clock& wall = WallClock());
    ~CManager() override;

    // Writes the start-up event, starts a line manager per serial line and
    // the request thread; 1 when the request thread runs.
    int Start(std::string prefix) override;
    // Ends the request thread, then the line managers; 1.
    int Stop() override;

    // Queues a request relayed from client (its address decides who owns
    // the download session). 1 queued, 0 failed.
    int PushRequest(RRItem* item, const sockaddr_in& client);
    // Queues requests of one datagram from client together.
    int PushRequests(std::span<RRItem* const> items, const sockaddr_in& client);

    // Walks the frame in item. For a well-formed frame to the element
    // manager: the position of its command byte, answer[0] holding the
    // sequence. Otherwise the item has been answered and sent back.
    static std::optional<size_t> ParseRequest(RRItem& item, AnswerArea& answer);
    // Puts the answer (silent 0) or no answer (status 1) into the item and
    // returns it to its ReplyTo.
    static void SendAnswer(const AnswerArea& answer, RRItem& item, int silent);

    // Stops a running job and falls back to the last good state.
    void AbortDownload();

    // Read by the line managers from their own threads.
    vessik::EventRing& Ring() { return EventStore; }
    uint32_t Clock() const { return EventStore.Clock(); }
    uint32_t Uptime() const { return UptimeValue.load(); }
    // Offset 32 of the ring information: whether Clock runs in UTC.
    uint32_t UtcClockWord() const { return 0; }
    std::array<uint8_t, 16> GetSetIpText() const;
    const platform::Clock& Ticks() const { return TickClock; }

    const std::map<uint8_t, std::unique_ptr<CLineManager>>& GetLineManagers() const {
        return LineManagers;
    }
    const std::array<uint8_t, vessik::IdentityRecordLength>& Identity() const {
        return IdentityBytes;
    }

private:
    struct Sender {
        uint32_t Address = 0;
        uint16_t Port = 0;
        bool operator==(const Sender&) const = default;
    };

    // Fills the answer's status nibble, length and data.
    class AnswerWriter;

    struct DownloadSession {
        uint32_t State = DownloadIdle;
        Sender Owner;
        bool Open = false;
        bool Verified = false;
        bool HeaderValid = false;
        std::array<uint8_t, HeaderSize> Header{};
        std::vector<uint8_t> Image;
        uint64_t LastOwnerTick = 0;
        uint32_t Progress = 0;
    };

    SerialLines PortMap;
    std::map<uint8_t, std::unique_ptr<CLineManager>> LineManagers;
    const platform::Clock& TickClock;
    const platform::Clock& Wall;
    std::array<uint8_t, vessik::IdentityRecordLength> IdentityBytes{};
    std::array<uint8_t, vessik::IdentityFieldsLength> InventoryBlock{};
    vessik::EventRing EventStore;
    std::atomic<uint32_t> UptimeValue{0};
    mutable std::mutex IpTextLock;
    std::array<uint8_t, 16> SetIpText{};
    DownloadSession Session;
    std::mutex SendersLock;
    std::map<const RRItem*, Sender> Senders;

    int ThreadProc();
    uint32_t WallSeconds() const;
    void AdvanceClock();
    // One queued item; false when the queue was empty.
    bool ServeOne();
    void Serve(RRItem& item);
    Sender TakeSender(const RRItem* item);
    void ForgetSenders(std::span<RRItem* const> items);
    void Handle(uint8_t command, const uint8_t* payload, uint8_t length, const Sender& from,
                AnswerWriter& out);
    void ReadInfo(const uint8_t* payload, uint8_t length, AnswerWriter& out);
    void SetTime(uint8_t length, AnswerWriter& out);
    void ScanUnits(const uint8_t* payload, uint8_t length, AnswerWriter& out);
    void ReadEvents(const uint8_t* payload, uint8_t length, AnswerWriter& out);
    void ReadInventory(const uint8_t* payload, uint8_t length, AnswerWriter& out);
    void SetCommand(const uint8_t* payload, uint8_t length, AnswerWriter& out);
    void Download(const uint8_t* payload, uint8_t length, const Sender& from, AnswerWriter& out);
    void DownloadOwnerOp(uint8_t op, const uint8_t* payload, uint8_t length, AnswerWriter& out);
    void DownloadHeaderOp(const uint8_t* payload, AnswerWriter& out);
    void DownloadDataOp(const uint8_t* payload, uint8_t length, AnswerWriter& out);
    void DownloadVerifyOp(AnswerWriter& out);
    void DownloadStartOp(const uint8_t* payload, AnswerWriter& out);
    void WatchDownload();
    // Line managers selected by the header's line mask.
    std::vector<CLineManager*> SelectedLines() const;
    uint32_t ImageLength() const;
};
