#pragma once

// Racks of RR units behind a pseudo-terminal that answer what a line manager
// and the monitor ask: identity ('O'), ring information ('O' [1]), clock
// ('t'), their own event rings ('A'), inventory ('E') and a memory byte
// ('L'). The line framing is RackEmulator.h's.

#include "RackEmulator.h"

#include <functional>
#include <optional>

namespace rack {

// One unit as it answers on the line.
struct UnitModel {
    // The address the unit reports in its identity.
    uint8_t Reports = 0;
    std::string Name = "UNIT";
    uint16_t FwDate = 0x2A21;
    uint16_t Status = 0x0001;
    // Ring information: time offset and longest event answer.
    uint32_t TimeOffset = 0;
    uint8_t MaxAnswer = 255;
    // Answers every event read with start and end pointer 0.
    bool RingRestarted = false;
    // Its event records back to back; a pointer is an offset into them.
    Bytes Events;
    // Its inventory records of 76 bytes, one per page of 'E'.
    std::vector<Bytes> Inventory;
};

inline void PutLE(Bytes& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

inline uint32_t GetLE32(const uint8_t* in) {
    return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
           (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
}

inline uint16_t Crc16Modbus(const Bytes& bytes) {
    uint16_t crc = 0xFFFF;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : (crc >> 1);
    }
    return crc;
}

// A unit's own event record: length, time, code, data, CRC-16/MODBUS.
inline Bytes UnitEventRecord(uint32_t time, uint16_t code, const Bytes& data) {
    Bytes record{static_cast<uint8_t>(9 + data.size())};
    PutLE(record, time, 4);
    PutLE(record, code, 2);
    record.insert(record.end(), data.begin(), data.end());
    PutLE(record, Crc16Modbus(record), 2);
    return record;
}

inline Bytes IdentityOf(const UnitModel& unit) {
    Bytes answer{unit.Reports};
    Bytes name(12, 0);
    std::copy_n(unit.Name.begin(), std::min<size_t>(unit.Name.size(), 12), name.begin());
    answer.insert(answer.end(), name.begin(), name.end());
    PutLE(answer, unit.FwDate, 2);
    PutLE(answer, 0x2A22, 2);
    Bytes hardware(24, 0);
    std::copy_n("RACK UNIT", 9, hardware.begin());
    answer.insert(answer.end(), hardware.begin(), hardware.end());
    PutLE(answer, 1000u + unit.Reports, 4);
    PutLE(answer, 0xBEEF, 2);
    return answer;
}

inline Bytes RingInfoOf(const UnitModel& unit) {
    Bytes answer;
    PutLE(answer, unit.Status, 2);
    PutLE(answer, 0, 2);
    PutLE(answer, 64, 4);     // configuration length
    PutLE(answer, 0x1000, 4); // configuration address
    PutLE(answer, 512, 4);    // configuration size
    PutLE(answer, 77, 4);     // uptime
    PutLE(answer, 0, 4);      // clock
    PutLE(answer, 0, 4);
    PutLE(answer, unit.TimeOffset, 4);
    PutLE(answer, 0, 4);                                         // UTC clock
    PutLE(answer, 0x8000, 4);                                    // ring size
    PutLE(answer, static_cast<uint32_t>(unit.Events.size()), 4); // write pointer
    answer.push_back(unit.MaxAnswer);
    answer.push_back(0);
    return answer;
}

class UnitRack {
public:
    UnitRack() {
        Worker = std::thread([this] { Run(); });
    }

    ~UnitRack() {
        Stopping = true;
        Line.Wake();
        Worker.join();
    }

    UnitRack(const UnitRack&) = delete;
    UnitRack& operator=(const UnitRack&) = delete;

    const std::string& Path() const { return Line.Path(); }

    // The unit that answers requests to address.
    void AddUnit(uint8_t address, UnitModel unit) {
        std::lock_guard lock(Mutex);
        Units[address] = std::move(unit);
    }
    // The unit falls silent.
    void RemoveUnit(uint8_t address) {
        std::lock_guard lock(Mutex);
        Units.erase(address);
    }
    void AddEvent(uint8_t address, const Bytes& record) {
        std::lock_guard lock(Mutex);
        Bytes& events = Units.at(address).Events;
        events.insert(events.end(), record.begin(), record.end());
    }
    void SetRingRestarted(uint8_t address, bool restarted) {
        std::lock_guard lock(Mutex);
        Units.at(address).RingRestarted = restarted;
    }

    std::vector<Request> Requests() const {
        std::lock_guard lock(Mutex);
        return Received;
    }
    // Waits until a request that test accepts has been handled.
    bool WaitFor(const std::function<bool(const Request&)>& test, int timeoutMs) {
        std::unique_lock lock(Mutex);
        return Arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            return std::any_of(Received.begin(), Received.end(), test);
        });
    }
    size_t Count(const std::function<bool(const Request&)>& test) const {
        std::lock_guard lock(Mutex);
        return static_cast<size_t>(std::count_if(Received.begin(), Received.end(), test));
    }
    // Requests that test accepts and that no unit answered.
    size_t CountUnanswered(const std::function<bool(const Request&)>& test) const {
        std::lock_guard lock(Mutex);
        size_t n = 0;
        for (size_t i = 0; i < Received.size(); ++i)
            if (!Answered[i] && test(Received[i])) ++n;
        return n;
    }

    static bool IsBroadcast(const Request& r) { return rack::IsBroadcast(r); }

private:
    void Run() {
        RequestDecoder decoder;
        while (!Stopping) {
            uint8_t buffer[256];
            const ssize_t n = Line.Read(buffer, sizeof buffer);
            for (ssize_t i = 0; i < n; ++i)
                if (decoder.Feed(buffer[i])) Handle(decoder.Last);
        }
    }

    void Handle(const Request& request) {
        std::optional<Bytes> answer;
        {
            std::lock_guard lock(Mutex);
            if (request.CrcOk && !IsBroadcast(request)) answer = AnswerOf(request);
        }
        if (answer) WriteAll(EncodeAnswer(*answer));
        std::lock_guard lock(Mutex);
        Received.push_back(request);
        Answered.push_back(answer.has_value());
        Arrived.notify_all();
    }

    // Direct frames reach their address; the two-hop rack probe is answered
    // by the rack's first unit; longer routes are not answered.
    std::optional<Bytes> AnswerOf(const Request& request) {
        if (request.Addresses.empty() || request.Addresses.size() > 2) return std::nullopt;
        auto unit = Units.find(request.Addresses[0]);
        if (unit == Units.end()) return std::nullopt;
        std::optional<Bytes> data = DataOf(request, unit->second);
        if (!data) return std::nullopt;
        Bytes answer{request.Sequence, request.Command, static_cast<uint8_t>(data->size())};
        answer.insert(answer.end(), data->begin(), data->end());
        return answer;
    }

    static std::optional<Bytes> DataOf(const Request& request, const UnitModel& unit) {
        switch (request.Command) {
        case 'O':
            if (request.Payload.empty() || request.Payload[0] == 0) return IdentityOf(unit);
            return RingInfoOf(unit);
        case 'A':
            if (request.Payload.size() != 4) return std::nullopt;
            return EventsOf(unit, GetLE32(request.Payload.data()));
        case 'E': {
            // The page's record and one byte more; nothing past the last.
            const size_t page = request.Payload.empty() ? 0 : request.Payload[0];
            if (page >= unit.Inventory.size()) return Bytes{};
            Bytes answer = unit.Inventory[page];
            answer.push_back(0xFF);
            return answer;
        }
        case 'L':
            return Bytes{0};
        default:
            return Bytes{};
        }
    }

    static Bytes EventsOf(const UnitModel& unit, uint32_t asked) {
        const uint32_t size = static_cast<uint32_t>(unit.Events.size());
        uint32_t start = std::min(asked, size);
        uint32_t count = std::min<uint32_t>(size - start, std::min(243, unit.MaxAnswer - 12));
        if (unit.RingRestarted) start = count = 0;
        Bytes answer;
        PutLE(answer, unit.Status, 2);
        PutLE(answer, 0, 2);
        PutLE(answer, start + count, 4);
        PutLE(answer, start, 4);
        answer.insert(answer.end(), unit.Events.begin() + start,
                      unit.Events.begin() + start + count);
        return answer;
    }

    void WriteAll(const Bytes& bytes) { Line.WriteAll(bytes, Stopping); }

    PtyLine Line;
    std::atomic<bool> Stopping{false};
    mutable std::mutex Mutex;
    std::condition_variable Arrived;
    std::map<uint8_t, UnitModel> Units;
    std::vector<Request> Received;
    std::vector<bool> Answered;
    std::thread Worker;
};

} // namespace rack
