// Host nodes of the network tree: a host's rows, its address, its
// credentials and session texts, the event-ring pointers and the catch-up
// estimate shown in its caption, and the lookup of its units.
//
// Threads: the GUI thread stores, deletes and frees hosts; the polling
// thread sets the login result, ring pointers and session texts; the event
// worker reads the pointers and finds units. Locks: the tree's mutex guards
// the host's children and its rows (Release); HostLock guards its strings
// and polling record, EventLock the catch-up estimate; counters are atomics.
#include "datatree.h"

#include "Format.h"
#include "Resolve.h"
#include "SQLiteAccess.h"
#include "utils.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

THostNode::THostNode(std::shared_ptr<TTreeContext> tree) : TNodeBase(std::move(tree)) {}

void THostNode::UpdateState() {
    auto guard = LockTree();
    TNodeBase::UpdateState();
    auto data = HosterData();
    if (!data || data->State.load() != SessionRunning) TimeLeft.store(0);
}

// Does nothing for a host already released. With deleteFromDb, the host's device rows go before
// its own host row, so no device row is left pointing at a deleted host.
void THostNode::Release(bool deleteFromDb) {
    auto guard = LockTree();
    if (Released()) return;
    int32_t id = Id.load();
    if (deleteFromDb) {
        SqlExecIgnoringResult("DELETE FROM device WHERE host=?", {id});
        SqlExecIgnoringResult("DELETE FROM host WHERE id=?", {id});
    }
    TNodeBase::Release(deleteFromDb);
}

// The text is kept even when it does not resolve. IPv4 is cleared first, so an empty or
// unresolvable address leaves 0 rather than the previous host's address. Only a loopback address
// binds the emulation library.
void THostNode::SetAddress(const std::string& text) {
    {
        std::lock_guard<std::mutex> guard(HostLock);
        HostAddress_ = text;
    }
    IPv4.store(0);
    if (text.empty()) return;
    const std::optional<uint32_t> address = platform::ResolveIPv4(text);
    if (!address) return;
    IPv4.store(*address);
    if (*address == platform::LoopbackIPv4()) BindEmulationLibrary();
}

// A result of 0 maps to normal, 1 to disconnected, and any other value to an authentication
// failure. The session's UserFrom text is cleared in every case.
void THostNode::SetLoginResult(uint8_t result) {
    LoginResult.store(result);
    SetUserFrom(std::string());
    SetState(result == 0 ? StateNormal : result == 1 ? StateDisconnected : StateAuthFailure);
}

// Sizes outside MinRingSize..MaxRingSize fall back to DefaultRingSize, so a zero size never
// reaches a division.
uint32_t THostNode::ValidRingSize(uint32_t size) {
    return size < MinRingSize || size > MaxRingSize ? DefaultRingSize : size;
}

void THostNode::SetRingSize(uint32_t size) {
    RingSize.store(ValidRingSize(size));
}

void THostNode::LoadEventPtr(uint32_t pointer) {
    EventPtr.store(pointer);
}

// A pointer keeps its lap count in the top 8 bits and its ring offset in the low 24. While the
// writer is still on lap 0, the fraction is read offset over write offset. On the same lap it is 1
// minus gap over ring: ring 1000, read 400, write 600 gives 0.8. With the writer a lap ahead, the
// gap wraps: read 900 and write 100 give 1 - 200/1000 = 0.8.
double THostNode::ReadFraction(uint32_t pointer, uint32_t writePointer) const {
    const double ring = ValidRingSize(RingSize.load());
    const uint32_t readLap = pointer >> 24;
    const uint32_t writeLap = writePointer >> 24;
    const double readOffset = pointer & 0xFFFFFF;
    const double writeOffset = writePointer & 0xFFFFFF;
    if (writeLap == 0) return writeOffset > 0 ? readOffset / writeOffset : 1.0;
    if (readLap == writeLap) return std::min(1.0, 1.0 - (writeOffset - readOffset) / ring);
    return 1.0 - (writeOffset + ring - readOffset) / ring;
}

// The caller holds EventLock, which guards the catch-up fields. The first call only records the
// start, and TimeLeft is in ms. Example: a start of 0.5 at 0 ms and 0.6 at 1000 ms give a rate of
// 0.0001 per ms, so left = 0.4/0.0001 = 4000 ms. The negated comparisons also reject NaN.
void THostNode::UpdateEstimate(double fraction, uint64_t now) {
    if (!CatchUpStarted) {
        CatchUpStarted = true;
        CatchUpStartMs = now;
        CatchUpStartFraction = fraction;
        return;
    }
    if (fraction >= 1.0) return;
    // Without time or progress since the start there is no estimate.
    if (now <= CatchUpStartMs) return;
    double rate = (fraction - CatchUpStartFraction) / static_cast<double>(now - CatchUpStartMs);
    if (!(rate > 0)) return;
    double left = std::round((1.0 - fraction) / rate);
    if (!(left >= 0)) return;
    TimeLeft.store(left >= static_cast<double>(UINT32_MAX) ? UINT32_MAX
                                                           : static_cast<uint32_t>(left));
}

// TimeLeft is zeroed before the estimate, so any early return in UpdateEstimate shows 0. An
// unknown write pointer (0) leaves the note untouched. The note is set only after EventLock is
// released.
void THostNode::SetEventPtr(uint32_t pointer) {
    EventPtr.store(pointer);
    std::unique_lock<std::mutex> guard(EventLock);
    const uint64_t now = Tree()->Clock->NowMs();
    TimeLeft.store(0);
    const uint32_t writePointer = EventWritePtr.load();
    if (writePointer == 0) return;
    const double fraction = ReadFraction(pointer, writePointer);
    UpdateEstimate(fraction, now);
    guard.unlock();
    SetNote(
        platform::Format("Event(%.2f%% left:%s)", {fraction * 100, MsToTimeStr(TimeLeft.load())}));
}

// A new write pointer restarts the catch-up, so the next SetEventPtr records a fresh starting
// point instead of mixing two runs.
void THostNode::SetEventWritePtr(uint32_t pointer) {
    EventWritePtr.store(pointer);
    SetNote(std::string());
    std::lock_guard<std::mutex> guard(EventLock);
    CatchUpStarted = false;
}

// Shelf 7 matches the first device stored on shelf 7, whatever the slot. Other shelves need both
// shelf and slot to match. Returns null when nothing matches.
std::shared_ptr<TDeviceNode> THostNode::FindDevice(uint32_t shelf, uint32_t slot) const {
    auto guard = LockTree();
    for (const auto& child : Children()) {
        if (child->GetKind() != NodeDevice) continue;
        auto device = std::static_pointer_cast<TDeviceNode>(child);
        if (shelf == 7 ? device->Shelf.load() == 7
                       : device->GetShelf() == shelf && device->GetSlot() == slot)
            return device;
    }
    return nullptr;
}

// Appends to list without clearing it, and leaves out devices on shelf 7.
void THostNode::GetDevices(std::vector<std::shared_ptr<TDeviceNode>>& list) const {
    auto guard = LockTree();
    for (const auto& child : Children()) {
        if (child->GetKind() != NodeDevice) continue;
        auto device = std::static_pointer_cast<TDeviceNode>(child);
        if (device->GetShelf() != 7) list.push_back(std::move(device));
    }
}

// Each string accessor copies under HostLock, so the polling thread can replace the value while
// another thread reads it.
std::string THostNode::UserName() const {
    std::lock_guard<std::mutex> guard(HostLock);
    return UserName_;
}

std::string THostNode::Password() const {
    std::lock_guard<std::mutex> guard(HostLock);
    return Password_;
}

void THostNode::SetUserName(std::string user) {
    std::lock_guard<std::mutex> guard(HostLock);
    UserName_ = std::move(user);
}

void THostNode::SetPassword(std::string password) {
    std::lock_guard<std::mutex> guard(HostLock);
    Password_ = std::move(password);
}

// Both values are read under one lock, so a user name is never paired with a password from a
// different update.
void THostNode::GetCredentials(std::string& user, std::string& password) const {
    std::lock_guard<std::mutex> guard(HostLock);
    user = UserName_;
    password = Password_;
}

std::string THostNode::UserFrom() const {
    std::lock_guard<std::mutex> guard(HostLock);
    return UserFrom_;
}

void THostNode::SetUserFrom(std::string text) {
    std::lock_guard<std::mutex> guard(HostLock);
    UserFrom_ = std::move(text);
}

std::string THostNode::MdfId() const {
    std::lock_guard<std::mutex> guard(HostLock);
    return MdfId_;
}

void THostNode::SetMdfId(std::string text) {
    std::lock_guard<std::mutex> guard(HostLock);
    MdfId_ = std::move(text);
}

std::string THostNode::HostAddress() const {
    std::lock_guard<std::mutex> guard(HostLock);
    return HostAddress_;
}

std::shared_ptr<THosterDataBase> THostNode::HosterData() const {
    std::lock_guard<std::mutex> guard(HostLock);
    return HosterData_;
}

void THostNode::SetHosterData(std::shared_ptr<THosterDataBase> data) {
    std::lock_guard<std::mutex> guard(HostLock);
    HosterData_ = std::move(data);
}
