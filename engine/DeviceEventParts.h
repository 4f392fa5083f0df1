#pragma once

// What the event worker's sources share (DeviceEvent.cpp, DeviceEventWrite.cpp,
// DeviceEventListing.cpp, DeviceEventFiles.cpp, DeviceEventMerge.cpp): a
// statement run on the shared connection and the unit that owns a node's
// events. Not for use outside them.

#include <memory>

struct sqlite3;
class TDeviceNodeBase;
class TNodeBase;

namespace deviceevent {

// Runs one statement; false (with a debug line) when it fails.
bool ExecOn(sqlite3* db, const char* sql);

// The unit whose file holds a node's events: a sub-device's events are its
// parent device's. nullptr for a node that is neither.
std::shared_ptr<TDeviceNodeBase> EventDevice(TNodeBase& node);

} // namespace deviceevent
