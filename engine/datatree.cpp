// The network data tree: the summary root, groups, hosts, units and their
// sub-devices, loaded from the database and kept paired with the items of
// the tree view.
//
// Threads: the GUI thread loads, adds, deletes, clears and frees nodes; the
// polling thread adds units and changes states and notes; the event worker
// finds element managers (FindOrAddHostDevice). Locks: the tree's mutex
// (TTreeContext::Mutex, recursive) guards membership, parents, children,
// states, the mirror tables and every row a node saves or deletes (Release,
// SaveToDb); each node's FieldLock guards its strings, HostLock a host's
// texts, DataLock a unit's image. Order: tree mutex, then a node lock, then
// the view's queue. Nothing here waits for the GUI thread.
#include "datatree.h"

#include "ByteOrder.h"

#include "DebugOut.h"
#include "EmRecords.h"
#include "Folders.h"
#include "Format.h"
#include "MStruct.h"
#include "MessageSink.h"
#include "Resolve.h"
#include "SQLiteAccess.h"
#include "Text.h"
#include "utils.h"

#include <algorithm>
#include <arpa/inet.h>
#include <climits>
#include <cmath>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

std::unique_ptr<TDataTree> DataTree;

namespace {

using platform::ContainsNoCase;
using platform::GetLE16;
using platform::GetLE32;

// Runs one statement whose outcome nobody looks at.
void ExecIgnoringResult(std::string_view sql, TSqlArgs args) {
    std::string error;
    SqlExec(sql, args, error);
}

// The checksum of a sub-device record: CRC-16/ARC from 0xEA54 over two zero
// bytes and record bytes 2-79.
uint16_t SubDeviceRecordCrc(const uint8_t* record) {
    static constexpr uint8_t zeros[2] = {0, 0};
    uint16_t crc = CalcCrc16(0xEA54, zeros, sizeof zeros);
    return CalcCrc16(crc, record + 2, SubDeviceRecordSize - 2);
}

constexpr std::string_view QueryingName = "Querying...";
constexpr uint8_t StatusToState[4] = {5, 2, 1, 0};

} // namespace

std::shared_ptr<TTreeContext> MakeTreeContext(std::shared_ptr<TTreeView> view,
                                              platform::Clock& clock) {
    auto context = std::make_shared<TTreeContext>();
    context->View = std::move(view);
    context->Clock = &clock;
    return context;
}

// ---------------------------------------------------------------------------
// TNodeBase

TNodeBase::TNodeBase(std::shared_ptr<TTreeContext> tree)
    : Tree_(tree ? std::move(tree) : MakeTreeContext()) {}

TNodeBase::~TNodeBase() {
    // Children that outlive their parent (held by a worker) must not point
    // at it any more.
    auto guard = LockTree();
    for (const auto& child : Children_)
        child->Parent_.reset();
}

void TNodeBase::CreateItem() {
    if (TTreeView* view = View())
        TreeNode_.store(view->CreateItem(weak_from_this(), GetImageBase() + State()));
}

void TNodeBase::CreateItemNamed(TTreeItemId parentItem, const std::string& prefix) {
    TTreeView* view = View();
    if (!view || TreeNode() != 0) return;
    std::lock_guard<std::mutex> guard(FieldLock);
    ItemText_.reserve(prefix.size() + 3 + Name_.size());
    ItemText_.assign(prefix).append(" - ").append(Name_);
    TreeNode_.store(
        view->CreateItem(weak_from_this(), GetImageBase() + State(), parentItem, ItemText_));
}

bool TNodeBase::StoreName(const std::string& text) {
    std::lock_guard<std::mutex> guard(FieldLock);
    if (Name_ == text) return false;
    Name_ = text;
    return true;
}

void TNodeBase::SetName(const std::string& text) {
    if (StoreName(text)) RefreshCaption();
}

std::string TNodeBase::Name() const {
    std::lock_guard<std::mutex> guard(FieldLock);
    return Name_;
}

std::string TNodeBase::StatusNote() const {
    std::lock_guard<std::mutex> guard(FieldLock);
    return StatusNote_;
}

std::string TNodeBase::Note() const {
    std::lock_guard<std::mutex> guard(FieldLock);
    return Note_;
}

void TNodeBase::SetUserNote(std::string note) {
    std::lock_guard<std::mutex> guard(FieldLock);
    Note_ = std::move(note);
}

void TNodeBase::SetNote(const std::string& text) {
    {
        std::lock_guard<std::mutex> guard(FieldLock);
        if (StatusNote_ == text) return;
        StatusNote_ = text;
    }
    RefreshCaption();
}

void TNodeBase::RefreshCaption() {
    if (TreeNode() == 0 || Released()) return;
    // Made and posted under one hold of the lock: a caption made from older
    // fields can never reach the view after one made from newer fields.
    std::lock_guard<std::mutex> guard(FieldLock);
    PostItemText(StatusNote_.empty() ? Name_ : Name_ + " - " + StatusNote_);
}

void TNodeBase::SetItemText(const std::string& text) {
    std::lock_guard<std::mutex> guard(FieldLock);
    PostItemText(text);
}

void TNodeBase::PostItemText(const std::string& text) {
    TTreeItemId item = TreeNode();
    TTreeView* view = View();
    if (item == 0 || !view || ItemText_ == text) return;
    ItemText_ = text;
    // Posted under the field lock, so two threads' texts reach the view in
    // the order in which they were stored.
    view->SetText(item, text);
}

uint8_t TNodeBase::MaxChildState() const {
    uint8_t state = 0;
    for (const auto& child : Children_)
        state = std::max(state, child->State());
    return state;
}

void TNodeBase::ApplyState(uint8_t state) {
    State_.store(state);
    TTreeItemId item = TreeNode();
    if (item != 0 && View()) View()->SetImage(item, GetImageBase() + state);
    if (auto parent = Parent_.lock()) parent->UpdateState();
}

void TNodeBase::SetState(uint8_t s) {
    auto guard = LockTree();
    if (s == State()) return;
    uint8_t state = std::max(s, MaxChildState());
    if (state == State()) return;
    ApplyState(state);
}

void TNodeBase::UpdateState() {
    auto guard = LockTree();
    uint8_t state = MaxChildState();
    if (state == State()) return;
    ApplyState(state);
}

bool TNodeBase::SetParent(TNodeBase* parent) {
    if (parent) {
        uint8_t kind = parent->GetKind();
        if (kind >= 8 || ((GetParentMask() >> kind) & 1) == 0) return false;
    }
    auto guard = LockTree();
    if (auto old = Parent_.lock()) old->RemoveChild(this);
    Parent_ = parent ? parent->weak_from_this() : std::weak_ptr<TNodeBase>();
    TTreeItemId item = TreeNode();
    if (parent && item != 0 && parent->TreeNode() != 0 && View())
        View()->MoveItem(item, parent->TreeNode());
    return true;
}

void TNodeBase::Release(bool deleteFromDb) {
    auto guard = LockTree();
    if (Released_.exchange(true)) return;
    for (const auto& child : Children())
        child->Release(deleteFromDb);
}

bool TNodeBase::AddChild(const std::shared_ptr<TNodeBase>& child) {
    if (!child || child.get() == this) return false;
    auto guard = LockTree();
    if (!child->SetParent(this)) return false;
    Children_.push_back(child);
    // A node moved here with its state keeps every parent above it at
    // least as high, as a state change below would.
    if (child->State() > State()) ApplyState(child->State());
    return true;
}

bool TNodeBase::AddChildByKindId(TNodeBase& start, uint8_t kind, int32_t id,
                                 const std::shared_ptr<TNodeBase>& child) {
    auto parent = start.FindByKindId(kind, id);
    return parent && parent->AddChild(child);
}

std::shared_ptr<TNodeBase> TNodeBase::FindByKindId(uint8_t kind, int32_t id) {
    auto guard = LockTree();
    if (GetKind() == kind && Id.load() == id) return shared_from_this();
    for (const auto& child : Children_) {
        if (auto found = child->FindByKindId(kind, id)) return found;
    }
    return nullptr;
}

bool TNodeBase::Contains(const TNodeBase* node) const {
    if (!node) return false;
    // Walking up from the node costs the depth of the tree, not its size.
    auto guard = LockTree();
    if (node == this) return true;
    for (auto parent = node->Parent_.lock(); parent; parent = parent->Parent_.lock()) {
        if (parent.get() == this) return true;
    }
    return false;
}

int TNodeBase::IndexOfChild(const TNodeBase* child) const {
    auto guard = LockTree();
    for (size_t i = 0; i < Children_.size(); ++i) {
        if (Children_[i].get() == child) return static_cast<int>(i);
    }
    return -1;
}

void TNodeBase::RemoveChild(TNodeBase* child) {
    auto guard = LockTree();
    int i = IndexOfChild(child);
    if (i < 0) return;
    // Keeps the child alive until the end, whoever else lets it go.
    std::shared_ptr<TNodeBase> removed = Children_[i];
    removed->Parent_.reset();
    if (removed->TreeNode() != 0 && TreeNode() != 0 && View())
        View()->SelectIfSelected(removed->TreeNode(), TreeNode());
    Children_[i] = std::move(Children_.back());
    Children_.pop_back();
    UpdateState();
}

void TNodeBase::Lock() {
    int32_t count = LockCount_.load();
    while (count < INT32_MAX && !LockCount_.compare_exchange_weak(count, count + 1)) {
    }
}

void TNodeBase::Unlock() {
    int32_t count = LockCount_.load();
    while (count > 0 && !LockCount_.compare_exchange_weak(count, count - 1)) {
    }
}

void TNodeBase::ClearLost() {
    auto guard = LockTree();
    uint8_t kind = GetKind();
    if (kind != NodeDevice && kind != NodeSubDevice) {
        for (const auto& child : Children())
            child->ClearLost();
        return;
    }
    if (State() == StateDisconnected) Free();
}

void TNodeBase::Free() {
    // The caller's reference may be the parent's, which goes below.
    auto self = shared_from_this();
    if (!Released()) Release(false);
    auto guard = LockTree();
    if (auto parent = Parent_.lock()) parent->RemoveChild(this);
    while (!Children_.empty()) {
        auto child = Children_.front();
        child->Free();
        if (!Children_.empty() && Children_.front() == child) Children_.erase(Children_.begin());
    }
    Freed_.store(true);
    TTreeItemId item = TreeNode_.exchange(0);
    if (item != 0 && View()) View()->FreeItem(item);
}

std::shared_ptr<TNodeBase> TNodeBase::Parent() const {
    auto guard = LockTree();
    return Parent_.lock();
}

std::vector<std::shared_ptr<TNodeBase>> TNodeBase::Children() const {
    auto guard = LockTree();
    return Children_;
}

size_t TNodeBase::ChildCount() const {
    auto guard = LockTree();
    return Children_.size();
}

// ---------------------------------------------------------------------------
// TGroupNode

void TGroupNode::Release(bool deleteFromDb) {
    auto guard = LockTree();
    if (Released()) return;
    if (deleteFromDb) ExecIgnoringResult("DELETE FROM hgroup WHERE id=?", {Id.load()});
    TNodeBase::Release(deleteFromDb);
}

// ---------------------------------------------------------------------------
// THostNode

THostNode::THostNode(std::shared_ptr<TTreeContext> tree) : TNodeBase(std::move(tree)) {}

void THostNode::UpdateState() {
    auto guard = LockTree();
    TNodeBase::UpdateState();
    auto data = HosterData();
    if (!data || data->State.load() != SessionRunning) TimeLeft.store(0);
}

void THostNode::Release(bool deleteFromDb) {
    auto guard = LockTree();
    if (Released()) return;
    int32_t id = Id.load();
    if (deleteFromDb) {
        ExecIgnoringResult("DELETE FROM device WHERE host=?", {id});
        ExecIgnoringResult("DELETE FROM host WHERE id=?", {id});
    }
    TNodeBase::Release(deleteFromDb);
}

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

void THostNode::SetLoginResult(uint8_t result) {
    LoginResult.store(result);
    SetUserFrom(std::string());
    SetState(result == 0 ? StateNormal : result == 1 ? StateDisconnected : StateAuthFailure);
}

uint32_t THostNode::ValidRingSize(uint32_t size) {
    return size < MinRingSize || size > MaxRingSize ? DefaultRingSize : size;
}

void THostNode::SetRingSize(uint32_t size) {
    RingSize.store(ValidRingSize(size));
}

void THostNode::LoadEventPtr(uint32_t pointer) {
    EventPtr.store(pointer);
}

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

void THostNode::SetEventWritePtr(uint32_t pointer) {
    EventWritePtr.store(pointer);
    SetNote(std::string());
    std::lock_guard<std::mutex> guard(EventLock);
    CatchUpStarted = false;
}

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

void THostNode::GetDevices(std::vector<std::shared_ptr<TDeviceNode>>& list) const {
    auto guard = LockTree();
    for (const auto& child : Children()) {
        if (child->GetKind() != NodeDevice) continue;
        auto device = std::static_pointer_cast<TDeviceNode>(child);
        if (device->GetShelf() != 7) list.push_back(std::move(device));
    }
}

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

// ---------------------------------------------------------------------------
// TDeviceNodeBase

void TDeviceNodeBase::SetName(const std::string& text) {
    if (StoreName(text)) UpdateCaption();
}

void TDeviceNodeBase::SetStatus(uint16_t word) {
    uint16_t status = Status.load();
    uint16_t next;
    do {
        next = static_cast<uint16_t>((status & 0xFFF8) | (word & 3));
    } while (!Status.compare_exchange_weak(status, next));
    SetState(StatusToState[word & 3]);
}

void TDeviceNodeBase::SetControlHeld(uint16_t value) {
    uint16_t status = Status.load();
    uint16_t next;
    do {
        next = static_cast<uint16_t>((status & ~0x40) | (value & 0x40));
    } while (!Status.compare_exchange_weak(status, next));
}

void TDeviceNodeBase::SetConfigSize(uint32_t size) {
    size = std::clamp<uint32_t>(size, 1, MaxConfigSize);
    std::lock_guard<std::mutex> guard(DataLock);
    Data.assign(size, 0);
    ConfigSize.store(size);
}

bool TDeviceNodeBase::ReadData(uint32_t offset, std::span<uint8_t> out) const {
    std::lock_guard<std::mutex> guard(DataLock);
    if (offset > Data.size() || out.size() > Data.size() - offset) return false;
    std::copy_n(Data.begin() + offset, out.size(), out.begin());
    return true;
}

bool TDeviceNodeBase::WriteData(uint32_t offset, std::span<const uint8_t> bytes) {
    std::lock_guard<std::mutex> guard(DataLock);
    if (offset > Data.size() || bytes.size() > Data.size() - offset) return false;
    std::copy(bytes.begin(), bytes.end(), Data.begin() + offset);
    return true;
}

std::vector<uint8_t> TDeviceNodeBase::CopyData() const {
    std::lock_guard<std::mutex> guard(DataLock);
    return Data;
}

std::vector<TMirrorItem> TDeviceNodeBase::MirrorTable() const {
    auto guard = LockTree();
    return MirrorTable_;
}

void TDeviceNodeBase::SetSubDeviceTable(const TArrayOfMirrorOffset& offsets) {
    auto guard = LockTree();
    if (offsets.empty()) {
        for (auto children = Children(); !children.empty(); children = Children()) {
            auto& child = children.front();
            child->Release(false);
            if (Tree()->RemoveFromMonitor && child->GetKind() == NodeSubDevice)
                Tree()->RemoveFromMonitor(static_cast<TDeviceNodeBase&>(*child));
            child->Free();
        }
        MirrorTable_.clear();
        return;
    }
    for (TMirrorItem& item : MirrorTable_) {
        if (item.SubDevice) item.SubDevice->Free();
        item.SubDevice.reset();
        item.LastRecord[0] = item.LastRecord[1] = 0;
    }
    if (!MirrorTable_.empty()) return;
    for (uint16_t offset : offsets) {
        TMirrorItem item;
        item.Offset = offset;
        MirrorTable_.push_back(std::move(item));
    }
}

std::string TDeviceNodeBase::GetNedFileName() const {
    std::string name = Name();
    if (name.empty() || name == QueryingName) return std::string();
    // Model names such as "LTU/2" are common; their files are shipped as
    // "LTU-2-...". Only what is still unsafe after that becomes "_".
    std::replace(name.begin(), name.end(), '/', '-');
    std::string safe;
    if (!SafePathName(name, safe)) return std::string();
    return platform::Format("%s-%s-%.4X.ned",
                            {safe, PackedDateToShortStr(FwDate.load()), FwChk.load()});
}

// ---------------------------------------------------------------------------
// TDeviceNode

void TDeviceNode::SetState(uint8_t s) {
    // Every report of a lost unit asks for a new identification, even when
    // the node was lost already.
    if (s == StateDisconnected) NeedIdentity.store(1);
    TDeviceNodeBase::SetState(s);
}

void TDeviceNode::Release(bool deleteFromDb) {
    auto guard = LockTree();
    if (Released()) return;
    int32_t id = Id.load();
    if (id > 0) {
        if (deleteFromDb)
            ExecIgnoringResult("DELETE FROM device WHERE id=?", {id});
        else
            ExecIgnoringResult("UPDATE device SET status=? WHERE id=?", {Status.load(), id});
    }
    TDeviceNodeBase::Release(deleteFromDb);
}

std::shared_ptr<THostNode> TDeviceNode::GetHost() const {
    auto parent = Parent();
    if (!parent || parent->GetKind() != NodeHost) return nullptr;
    return std::static_pointer_cast<THostNode>(parent);
}

bool TDeviceNode::WideRack() const {
    auto host = GetHost();
    return host && host->WideRack.load() != 0;
}

void TDeviceNode::SetSlot(uint32_t slot) {
    Slot.store(slot);
    RecomputePosition();
}

void TDeviceNode::SetShelf(uint32_t shelf) {
    Shelf.store(shelf);
    RecomputePosition();
}

void TDeviceNode::SetPosition(uint32_t position) {
    SetPositionIn(position, WideRack());
}

void TDeviceNode::SetPositionIn(uint32_t position, bool wideRack) {
    Position.store(position);
    int shelf = 0, row = 0, slot = 0;
    DecodePosition(position, wideRack, shelf, row, slot);
    Shelf.store(static_cast<uint32_t>(shelf));
    Slot.store(MakeSlotByte(row, slot));
}

void TDeviceNode::RecomputePosition() {
    Position.store(EncodePositionFromSlotByte(static_cast<int>(Shelf.load()),
                                              static_cast<uint8_t>(Slot.load()), WideRack()));
    UpdateCaption();
}

void TDeviceNode::UpdateCaption() {
    if (TreeNode() == 0) return;
    // "%s - %s" of position and name, without a format pass per unit.
    SetItemText(PositionToStr(Position.load(), WideRack()) + " - " + Name());
}

std::string TDeviceNode::GetLocationText() const {
    return platform::Format("%d%.2d.%.2d", {GetShelf(), GetPositionRow(), GetPositionSlot()});
}

void TDeviceNode::RebuildSubDevices() {
    auto guard = LockTree();
    for (size_t i = 0; i < MirrorTable_.size(); ++i) {
        TMirrorItem& item = MirrorTable_[i];
        std::array<uint8_t, SubDeviceRecordSize> record;
        // A record outside the image is left alone until the image grows.
        if (!ReadData(item.Offset, record)) continue;
        // A sub-device freed meanwhile (Clear tree) is built again.
        if (item.SubDevice && item.SubDevice->Freed()) {
            item.SubDevice.reset();
            item.LastRecord[0] = item.LastRecord[1] = 0;
        }
        const uint16_t stored = GetLE16(record.data());
        if (stored == 0) {
            if (item.SubDevice) item.SubDevice->SetState(StateDisconnected);
            item.LastRecord[0] = item.LastRecord[1] = 0;
            continue;
        }
        const uint16_t crc = SubDeviceRecordCrc(record.data());
        if (stored != crc || GetLE16(item.LastRecord.data()) == crc) continue;
        // System numbers are one byte.
        if (!item.SubDevice && i >= 255) continue;
        if (!item.SubDevice) {
            auto sub = TNodeBase::New<TSubDeviceNode>(Tree());
            AddChild(sub);
            item.SubDevice = sub;
            sub->SetSysNo(static_cast<uint8_t>(i + 1));
        }
        TSubDeviceNode& sub = *item.SubDevice;
        sub.SetName(FieldText({record.data() + 8, 12}));
        sub.FwChk.store(GetLE16(record.data() + 52));
        sub.FwDate.store(GetLE16(record.data() + 20));
        sub.SetStatus(GetLE16(record.data() + 2));
        item.LastRecord = record;
    }
}

void TDeviceNode::SetStatusGeneration(uint16_t word) {
    const uint16_t status = Status.load();
    std::lock_guard<std::mutex> guard(InventoryLock);
    const bool stale = InventoryStale.load() == 1 || ((word ^ status) & 0x0F00) != 0 ||
                       Inventory_.empty() || EuKind.load() == 0;
    InventoryStale.store(stale ? 1 : 0);
    uint16_t current = status;
    uint16_t next;
    do {
        next = static_cast<uint16_t>((current & ~0x0F00) | (word & 0x0F00));
    } while (!Status.compare_exchange_weak(current, next));
    if (stale) Inventory_.clear();
}

bool TDeviceNode::AddInventoryRecord(std::span<const uint8_t> chunk) {
    if (chunk.size() < InventoryChunkSize) return false;
    const uint8_t* p = chunk.data();
    const uint8_t kind = p[2];
    if (kind == 0) EuKind.store(ContainsNoCase(Name(), KalvoEu) ? 0 : 1);
    TInventoryNormalized record;
    record.Kind = kind;
    record.FwName = FieldText({p + 4, 12});
    record.FwDate = GetLE16(p + 16);
    record.HwDate = GetLE16(p + 18);
    record.HwName = FieldText({p + 20, 24});
    record.SerNo = GetLE32(p + 44);
    record.FwChk = GetLE16(p + 48);
    record.Extra = FieldText({p + 52, 24});
    std::lock_guard<std::mutex> guard(InventoryLock);
    Inventory_.push_back(std::move(record));
    return true;
}

uint32_t TDeviceNode::GetMemoryReadAddress() {
    {
        std::lock_guard<std::mutex> guard(InventoryLock);
        if (Inventory_.empty() || !ContainsNoCase(Inventory_.front().FwName, KalvoEu)) return 0;
    }
    EuKind.store(2);
    struct TVariantAddress {
        uint16_t FwDate;
        uint16_t FwChk;
        uint32_t Address;
    };
    static constexpr TVariantAddress addresses[] = {
        {5196, 17949, 0x30004CC8},
        {5507, 31124, 0x30004D74},
        {5518, 17040, 0x300034C0},
    };
    for (const auto& entry : addresses) {
        if (entry.FwDate == FwDate.load() && entry.FwChk == FwChk.load()) return entry.Address;
    }
    return 0;
}

uint32_t TDeviceNode::FindTypeId(const std::string& name, uint16_t fwDate, uint16_t fwChk) const {
    std::string error;
    sqlite3_stmt* stmt = nullptr;
    if (SqlPrepare(stmt, "SELECT id FROM devtype WHERE fwname=? AND fwdate=? AND fwchksum=?",
                   {name, fwDate, fwChk}, error) &&
        SqlStep(stmt, error)) {
        uint32_t id = static_cast<uint32_t>(SqlColumnInt(stmt, 0));
        SqlFinalize(stmt);
        return id;
    }
    SqlFinalize(stmt);
    int64_t id = SqlInsert("INSERT INTO devtype(fwname, fwdate, fwchksum) VALUES(?, ?, ?)",
                           {name, fwDate, fwChk}, error);
    return static_cast<uint32_t>(id);
}

void TDeviceNode::SaveToDb() {
    const uint32_t typeId = FindTypeId(Name(), FwDate.load(), FwChk.load());
    // Release deletes rows under the same mutex: a unit that was released
    // (its host deleted) or left the tree is never written back.
    auto guard = LockTree();
    auto host = GetHost();
    if (!host || Released() || host->Released()) return;
    std::string error;
    if (Id.load() == 0) {
        // A unit seen before (its node cleared from the tree meanwhile)
        // gets its old row back instead of a second one.
        sqlite3_stmt* stmt = nullptr;
        if (SqlPrepare(stmt,
                       "SELECT id FROM device WHERE host=? AND position=? ORDER BY id LIMIT 1",
                       {host->Id.load(), GetPosition()}, error) &&
            SqlStep(stmt, error))
            Id.store(SqlColumnInt(stmt, 0));
        SqlFinalize(stmt);
    }
    if (Id.load() == 0) {
        int64_t id =
            SqlInsert("INSERT INTO device(host, devtype, position, status) VALUES(?, ?, ?, ?)",
                      {host->Id.load(), typeId, GetPosition(), Status.load()}, error);
        Id.store(static_cast<int32_t>(id));
    } else if (typeId != TypeId.load()) {
        ExecIgnoringResult("UPDATE device SET devtype=? WHERE id=?", {typeId, Id.load()});
        if (TreeNode() != 0 && View()) View()->Reselect(TreeNode());
    }
    TypeId.store(typeId);
}

std::vector<TInventoryNormalized> TDeviceNode::Inventory() const {
    std::lock_guard<std::mutex> guard(InventoryLock);
    return Inventory_;
}

size_t TDeviceNode::InventoryCount() const {
    std::lock_guard<std::mutex> guard(InventoryLock);
    return Inventory_.size();
}

void TDeviceNode::ClearInventory() {
    std::lock_guard<std::mutex> guard(InventoryLock);
    Inventory_.clear();
}

// ---------------------------------------------------------------------------
// TSubDeviceNode

std::shared_ptr<TDeviceNodeBase> TSubDeviceNode::ParentDevice() const {
    auto parent = Parent();
    if (!parent || parent->GetKind() != NodeDevice) return nullptr;
    return std::static_pointer_cast<TDeviceNodeBase>(parent);
}

std::shared_ptr<THostNode> TSubDeviceNode::GetHost() const {
    auto device = ParentDevice();
    return device ? device->GetHost() : nullptr;
}

uint32_t TSubDeviceNode::GetSlot() const {
    auto device = ParentDevice();
    return device ? device->GetSlot() : 0;
}

uint32_t TSubDeviceNode::GetShelf() const {
    auto device = ParentDevice();
    return device ? device->GetShelf() : 0;
}

uint32_t TSubDeviceNode::GetPosition() const {
    auto device = ParentDevice();
    return device ? device->GetPosition() : 0;
}

void TSubDeviceNode::UpdateCaption() {
    if (TreeNode() == 0) return;
    const uint8_t sysNo = SysNo.load();
    SetItemText(sysNo != 0 ? platform::Format("%d - %s", {sysNo, Name()}) : Name());
}

void TSubDeviceNode::SetSysNo(uint8_t sysNo) {
    SysNo.store(sysNo);
    UpdateCaption();
}

std::string TSubDeviceNode::GetLocationText() const {
    auto device = ParentDevice();
    return platform::Format("%s - Sys#%d",
                            {device ? device->GetLocationText() : std::string(), SysNo.load()});
}

void TSubDeviceNode::RebuildSubDevices() {
    if (auto device = ParentDevice()) device->RebuildSubDevices();
}

// ---------------------------------------------------------------------------
// TDataTree

TDataTree::TDataTree(std::shared_ptr<TTreeView> view, const std::string& userName,
                     const std::string& password, THostStarter startHost, platform::Clock& clock)
    : Context_(MakeTreeContext(view && view->ShowsItems() ? std::move(view) : nullptr, clock)),
      StartHost_(std::move(startHost)) {
    Load(userName, password);
}

TDataTree::~TDataTree() {
    std::lock_guard<std::recursive_mutex> guard(Mutex());
    TTreeView* view = Context_->View.get();
    if (view) view->BeginUpdate();
    // One transaction for the rows every node saves, instead of one each.
    std::string error;
    const bool transaction = SqlExec("BEGIN", error);
    Root_->Release(false);
    // A transaction left open on the shared connection would swallow every
    // later statement and be rolled back when the database closes.
    if (transaction && !SqlExec("COMMIT", error)) {
        platform::DebugOut(platform::Format("Tree not saved: %s", {error}));
        SqlExec("ROLLBACK", error);
    }
    Root_->Free();
    Context_->Root = nullptr;
    Root_.reset();
    if (view) view->EndUpdate();
}

void TDataTree::Load(const std::string& userName, const std::string& password) {
    std::lock_guard<std::recursive_mutex> guard(Mutex());
    TTreeView* view = Context_->View.get();
    Root_ = TNodeBase::New<TSummaryNode>(Context_);
    Context_->Root = Root_.get();
    Root_->SetName("Summary");
    if (view) {
        view->SetTopItem(Root_->TreeNode());
        view->BeginUpdate();
    }
    TGroupMap groups;
    THostMap hosts;
    LoadGroups(groups);
    LoadHosts(groups, hosts, userName, password);
    LoadDevices(hosts);
    if (!view) return;
    view->SortAll();
    view->SetTopItem(Root_->TreeNode());
    view->Expand(Root_->TreeNode(), false, true);
    view->Expand(Root_->TreeNode(), true, false);
    view->EndUpdate();
}

void TDataTree::LoadGroups(TGroupMap& groups) {
    std::string error;
    std::string name;
    std::string note;
    sqlite3_stmt* stmt = nullptr;
    if (!SqlPrepare(stmt, "SELECT id, name, parent, expanded, note FROM hgroup ORDER BY parent",
                    error))
        return;
    while (SqlStep(stmt, error)) {
        const int32_t parentId = SqlColumnInt(stmt, 2);
        TNodeBase* parent = Root_.get();
        if (parentId != 0) {
            auto found = groups.find(parentId);
            // A group whose parent is missing is not loaded.
            if (found == groups.end()) continue;
            parent = found->second;
        }
        auto group = TNodeBase::New<TGroupNode>(Context_);
        group->Id.store(SqlColumnInt(stmt, 0));
        SqlColumnText(stmt, 1, name);
        group->SetName(name);
        SqlColumnText(stmt, 4, note);
        group->SetUserNote(note);
        parent->AddChild(group);
        group->Expanded.store(SqlColumnInt(stmt, 3) > 0 ? 1 : 0);
        groups[group->Id.load()] = group.get();
    }
    SqlFinalize(stmt);
}

void TDataTree::LoadHosts(const TGroupMap& groups, THostMap& hosts, const std::string& userName,
                          const std::string& password) {
    std::string error;
    std::string text;
    sqlite3_stmt* stmt = nullptr;
    if (!SqlPrepare(stmt,
                    "SELECT id, name, address, hgroup, expanded, note, eventptr, widerack, mdfid "
                    "FROM host",
                    error))
        return;
    while (SqlStep(stmt, error)) {
        const int32_t groupId = SqlColumnInt(stmt, 3);
        TNodeBase* parent = Root_.get();
        if (groupId != 0) {
            auto found = groups.find(groupId);
            if (found == groups.end()) continue;
            parent = found->second;
        }
        auto host = TNodeBase::New<THostNode>(Context_);
        host->Id.store(SqlColumnInt(stmt, 0));
        SqlColumnText(stmt, 1, text);
        host->SetName(text);
        SqlColumnText(stmt, 5, text);
        host->SetUserNote(text);
        parent->AddChild(host);
        host->WideRack.store(SqlColumnInt(stmt, 7) > 0 ? 1 : 0);
        SqlColumnText(stmt, 8, text);
        host->SetMdfId(text);
        host->SetUserName(userName);
        host->SetPassword(password);
        SqlColumnText(stmt, 2, text);
        host->SetAddress(text);
        if (StartHost_) StartHost_(host);
        host->LoadEventPtr(static_cast<uint32_t>(SqlColumnInt(stmt, 6)));
        host->Expanded.store(0);
        if (Context_->View) Context_->View->Expand(host->TreeNode(), false, false);
        hosts[host->Id.load()] = host.get();
    }
    SqlFinalize(stmt);
}

void TDataTree::LoadDevices(const THostMap& hosts) {
    std::string error;
    std::string name;
    sqlite3_stmt* stmt = nullptr;
    if (!SqlPrepare(stmt,
                    "SELECT d.id, d.host, d.position, d.status, t.fwname, t.fwdate, t.fwchksum "
                    "FROM device as d, devtype as t WHERE d.devtype = t.id",
                    error))
        return;
    while (SqlStep(stmt, error)) {
        auto found = hosts.find(SqlColumnInt(stmt, 1));
        // A device whose host is missing is not loaded.
        if (found == hosts.end()) continue;
        THostNode& host = *found->second;
        const bool wideRack = host.WideRack.load() != 0;
        // The unit is complete before it joins its host, and its item is
        // made last: the view gets one command per unit (item, place,
        // caption, final image), and the host takes the unit's state
        // without looking at its siblings.
        auto device = std::make_shared<TDeviceNode>(Context_);
        device->Id.store(SqlColumnInt(stmt, 0));
        device->SetPositionIn(static_cast<uint32_t>(SqlColumnInt(stmt, 2)), wideRack);
        device->SetStatus(static_cast<uint16_t>(SqlColumnInt(stmt, 3)));
        SqlColumnText(stmt, 4, name);
        device->StoreName(name);
        device->FwDate.store(static_cast<uint16_t>(SqlColumnInt(stmt, 5)));
        device->FwChk.store(static_cast<uint16_t>(SqlColumnInt(stmt, 6)));
        if (!host.AddChild(device)) {
            device->Free();
            continue;
        }
        if (Context_->View)
            device->CreateItemNamed(host.TreeNode(),
                                    PositionToStr(device->Position.load(), wideRack));
    }
    SqlFinalize(stmt);
}

template <typename T> std::shared_ptr<T> TDataTree::AddNode(TNodeBase* parent) {
    std::lock_guard<std::recursive_mutex> guard(Mutex());
    if (!parent || !Root_->Contains(parent)) return nullptr;
    auto node = TNodeBase::New<T>(Context_);
    if (parent->AddChild(node)) return node;
    node->Free();
    return nullptr;
}

std::shared_ptr<TGroupNode> TDataTree::AddGroup(TNodeBase* parent) {
    return AddNode<TGroupNode>(parent);
}

std::shared_ptr<THostNode> TDataTree::AddHost(TNodeBase* parent) {
    return AddNode<THostNode>(parent);
}

bool TDataTree::StartHost(THostNode* host) {
    std::lock_guard<std::recursive_mutex> guard(Mutex());
    if (!host || !Root_->Contains(host)) return false;
    if (StartHost_) StartHost_(std::static_pointer_cast<THostNode>(host->shared_from_this()));
    return true;
}

namespace {

// The unit of a host of the tree, added when missing; the tree's mutex is
// held.
std::shared_ptr<TDeviceNode> FindOrAddDeviceLocked(THostNode& host, uint32_t shelf, uint32_t slot) {
    if (auto device = host.FindDevice(shelf, slot)) return device;
    const std::shared_ptr<TTreeContext>& tree = host.Tree();
    TTreeView* view = tree->View.get();
    if (view) {
        view->BeginUpdate();
        view->PushTopItem();
    }
    auto device = TNodeBase::New<TDeviceNode>(tree);
    host.AddChild(device);
    device->SetShelf(shelf);
    device->SetSlot(slot);
    if (view) {
        view->PopTopItem();
        view->EndUpdate();
    }
    return device;
}

} // namespace

std::shared_ptr<TDeviceNode> TDataTree::FindOrAddDevice(THostNode* host, uint32_t shelf,
                                                        uint32_t slot) {
    std::lock_guard<std::recursive_mutex> guard(Mutex());
    if (!IsHost(host)) return nullptr;
    return FindOrAddDeviceLocked(*host, shelf, slot);
}

std::shared_ptr<TDeviceNode> FindOrAddHostDevice(THostNode& host, uint32_t shelf, uint32_t slot) {
    // The context outlives the tree for as long as any node refers to it.
    const std::shared_ptr<TTreeContext> tree = host.Tree();
    std::lock_guard<std::recursive_mutex> guard(tree->Mutex);
    if (!tree->Root || !tree->Root->Contains(&host)) return nullptr;
    return FindOrAddDeviceLocked(host, shelf, slot);
}

void TDataTree::GetHostDevices(THostNode* host, std::vector<std::shared_ptr<TDeviceNode>>& list) {
    list.clear();
    std::lock_guard<std::recursive_mutex> guard(Mutex());
    if (IsHost(host)) host->GetDevices(list);
}

uint8_t TDataTree::GetNodeKind(const TNodeBase* node) {
    std::lock_guard<std::recursive_mutex> guard(Context_->Mutex);
    return node && Root_->Contains(node) ? node->GetKind() : NodeNotInTree;
}

bool TDataTree::IsHost(const TNodeBase* node) const {
    return node && Root_ && Root_->Contains(node) && node->GetKind() == NodeHost;
}

// ---------------------------------------------------------------------------
// Module start and end

bool DataTreeInitialize() {
    ClearEmulationBinding();
    return true;
}

void DataTreeFinalize() {
    UnbindEmulationLibrary();
}
