#pragma once

// The blocking senders of the device surfaces: request records for one
// unit, posted to the Connection thread and waited for on the caller's
// thread. No lock of their own.

#include "Clock.h"
#include "RRProtocol.h"

#include <cstdint>
#include <span>
#include <vector>

class TDeviceNodeBase;

// The parent unit forwards the inner command of '@' to one sub-device.
inline constexpr uint8_t RoutedCommand = 0x40;
// Opens or closes a configuration session.
inline constexpr uint8_t SessionCommand = 'S';
// How long a routed 'S' waits for the sub-device to report it done.
inline constexpr uint64_t SessionPollLimitMs = 5000;
// Inner data that fits a routed frame beside the system number and command.
inline constexpr size_t RoutedDataMax = 253;
// SendCommands result when there is no block to send.
inline constexpr uint8_t NoCommandBlocks = 3;

// Addresses the record to the node's unit: an RR request to its element
// manager (address 0 without a host), the unit's shelf as the port.
void AddressRequest(const TDeviceNodeBase& node, TRequestRecord& record);
// Zeroes the record and fills it for an RR request to the node's unit, with
// a new manual-reset completion event that CloseRequest frees.
void InitRequest(const TDeviceNodeBase& node, TRequestRecord& record);
// Hands the records to the Connection thread. Without one they complete at
// once as a transfer break, so that no waiter is left hanging.
void PostRequests(std::span<TRequestRecord* const> records);
// Frees the record's completion event. The record must not be posted.
void CloseRequest(TRequestRecord& record);

// The senders below block the calling thread until their records complete.

// Sends cmd with data to the node's sub-device through its parent unit.
// 0 only when cmd is 'S' and the completion poll that follows got a reply
// with data (the poll reply stays in the record); 1 in every other case.
uint8_t SendRouted(TRequestRecord& record, const TDeviceNodeBase& node,
                   std::span<const uint8_t> data, uint8_t cmd,
                   platform::Clock& clock = platform::SystemClock());

// 0 with the unit's reply byte, or 1.
uint8_t SendCommand(uint8_t& reply, const TDeviceNodeBase& node, std::span<const uint8_t> data,
                    uint8_t cmd, platform::Clock& clock = platform::SystemClock());

// Sends cmd once per block and waits for every request. NoCommandBlocks when
// there is no block, otherwise 0; the blocks' own outcomes are not reported.
uint8_t SendCommands(const TDeviceNodeBase& node, uint8_t cmd,
                     const std::vector<std::vector<uint8_t>>& blocks,
                     platform::Clock& clock = platform::SystemClock());
