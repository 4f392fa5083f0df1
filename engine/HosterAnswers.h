#pragma once

// What the polling thread reads from a completed request record: the element
// manager's RR port and commands, and readers of the answer layouts
// (identity, ring information, unit status, event read). Shared by the
// session steps (hoster.cpp) and the running phase (HosterRunning.cpp).

#include "EmRecords.h"
#include "RRProtocol.h"
#include "datatree.h"

#include <array>
#include <cstdint>
#include <optional>

namespace hoster {

inline constexpr uint8_t CmdIdentity = 'O';
inline constexpr uint8_t CmdSetTime = 't';
inline constexpr uint8_t CmdScan = 'N';
inline constexpr uint8_t CmdEventRead = 'A';
inline constexpr uint8_t CmdInventory = 'E';
inline constexpr uint8_t CmdMemoryRead = 'L';

inline std::optional<IdentityRecord> IdentityOf(const TRequestRecord& record) {
    return ParseIdentityRecord(record.RR.RData.data(), record.RR.RLen);
}

inline std::optional<RingInfoRecord> RingInfoOf(const TRequestRecord& record) {
    return ParseRingInfoRecord(record.RR.RData.data(), record.RR.RLen);
}

inline std::optional<UnitStatusTable> UnitStatusOf(const TRequestRecord& record) {
    return ParseUnitStatusHalf(record.RR.RData.data(), record.RR.RLen);
}

inline std::optional<EventReadAnswer> EventAnswerOf(const TRequestRecord& record) {
    return ParseEventReadAnswer(record.RR.RData.data(), record.RR.RLen);
}

inline void AddInventory(TDeviceNode& dev, const InventoryRecord& record) {
    std::array<uint8_t, InventoryRecordLength> bytes{};
    size_t length = 0;
    if (BuildInventoryRecord(record, bytes, length)) dev.AddInventoryRecord(bytes);
}

} // namespace hoster
