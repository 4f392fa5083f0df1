// Device nodes of the network tree: the units of a host and the
// sub-devices (systems) a unit reports in its configuration image. A unit's
// status, image, inventory and row; the mirror table that makes, updates
// and frees the sub-devices from the image's records.
//
// Threads: the polling thread identifies units, sets their status, image
// size and inventory, and writes their rows; the device monitor writes the
// image; the GUI thread reads it, rebuilds the sub-devices and frees nodes.
// Locks: the tree's mutex guards membership, the mirror table and the rows
// (Release, SaveToDb); DataLock guards the image, InventoryLock the
// inventory; status words and counters are atomics.
#include "datatree.h"

#include "ByteOrder.h"
#include "EmRecords.h"
#include "Format.h"
#include "MStruct.h"
#include "SQLiteAccess.h"
#include "Text.h"
#include "utils.h"

#include <algorithm>
#include <utility>

namespace {

using platform::ContainsNoCase;
using platform::GetLE16;
using platform::GetLE32;

// The checksum of a sub-device record: CRC-16/ARC from 0xEA54 over two zero
// bytes and record bytes 2-79.
uint16_t SubDeviceRecordCrc(const uint8_t* record) {
    // The stored checksum sits in record bytes 0-1, so the sum is taken as if those two bytes were
    // zero. This lets RebuildSubDevices compare it with the value read from bytes 0-1 of the same
    // record.
    static constexpr uint8_t zeros[2] = {0, 0};
    uint16_t crc = CalcCrc16(0xEA54, zeros, sizeof zeros);
    return CalcCrc16(crc, record + 2, SubDeviceRecordSize - 2);
}

// A node that still has this name gets no .ned file name from GetNedFileName.
constexpr std::string_view QueryingName = "Querying...";
// SetStatus indexes this by the low two bits of the status word: 0 gives 5, 1 gives 2, 2 gives 1
// and 3 gives 0.
constexpr uint8_t StatusToState[4] = {5, 2, 1, 0};

} // namespace

// ---------------------------------------------------------------------------
// TDeviceNodeBase

void TDeviceNodeBase::SetName(const std::string& text) {
    // The caption is redrawn only when StoreName returns true.
    if (StoreName(text)) UpdateCaption();
}

void TDeviceNodeBase::SetStatus(uint16_t word) {
    uint16_t status = Status.load();
    uint16_t next;
    do {
        // Bits 0-2 are cleared, the word's bits 0-1 are put in, and bits 3-15 are kept. Status
        // 0x0F45 with word 0x0006 becomes 0x0F42. The compare-exchange loop retries when
        // SetControlHeld or SetStatusGeneration changed Status in between, so their bits are not
        // lost.
        next = static_cast<uint16_t>((status & 0xFFF8) | (word & 3));
    } while (!Status.compare_exchange_weak(status, next));
    SetState(StatusToState[word & 3]);
}

void TDeviceNodeBase::SetControlHeld(uint16_t value) {
    uint16_t status = Status.load();
    uint16_t next;
    do {
        // Only bit 6 of value is copied in. A value of 0x00C0 sets just 0x40 and leaves every
        // other status bit as it was.
        next = static_cast<uint16_t>((status & ~0x40) | (value & 0x40));
    } while (!Status.compare_exchange_weak(status, next));
}

void TDeviceNodeBase::SetConfigSize(uint32_t size) {
    // A size of zero becomes one byte. The image is rebuilt zero-filled, so its earlier contents
    // are lost. ConfigSize is stored under DataLock after the resize. A reader that sees a stale
    // size still has its write checked again here by WriteData.
    size = std::clamp<uint32_t>(size, 1, MaxConfigSize);
    std::lock_guard<std::mutex> guard(DataLock);
    Data.assign(size, 0);
    ConfigSize.store(size);
}

bool TDeviceNodeBase::ReadData(uint32_t offset, std::span<uint8_t> out) const {
    std::lock_guard<std::mutex> guard(DataLock);
    // Checking offset > size first keeps size - offset from wrapping. With a size of 100, an
    // offset of 90 and 20 bytes, the check 20 > 10 fails, so nothing is copied. A read is all or
    // nothing.
    if (offset > Data.size() || out.size() > Data.size() - offset) return false;
    std::copy_n(Data.begin() + offset, out.size(), out.begin());
    return true;
}

bool TDeviceNodeBase::WriteData(uint32_t offset, std::span<const uint8_t> bytes) {
    std::lock_guard<std::mutex> guard(DataLock);
    // This is the same all-or-nothing bound as ReadData, so a device monitor answer that overruns
    // a shrunken image is refused whole.
    if (offset > Data.size() || bytes.size() > Data.size() - offset) return false;
    std::copy(bytes.begin(), bytes.end(), Data.begin() + offset);
    return true;
}

std::vector<uint8_t> TDeviceNodeBase::CopyData() const {
    std::lock_guard<std::mutex> guard(DataLock);
    // The caller gets its own copy and can read it without holding DataLock.
    return Data;
}

std::vector<TMirrorItem> TDeviceNodeBase::MirrorTable() const {
    auto guard = LockTree();
    return MirrorTable_;
}

void TDeviceNodeBase::SetSubDeviceTable(const TArrayOfMirrorOffset& offsets) {
    auto guard = LockTree();
    if (offsets.empty()) {
        // The child list is fetched again after each Release(false) and Free, and the loop stops
        // once it comes back empty. This way no list that the frees have changed is walked.
        for (auto children = Children(); !children.empty(); children = Children()) {
            auto& child = children.front();
            child->Release(false);
            child->Free();
        }
        MirrorTable_.clear();
        return;
    }
    // Every existing sub-device is freed, and LastRecord is zeroed so that the next
    // RebuildSubDevices builds each one again from the image.
    for (TMirrorItem& item : MirrorTable_) {
        if (item.SubDevice) item.SubDevice->Free();
        item.SubDevice.reset();
        item.LastRecord[0] = item.LastRecord[1] = 0;
    }
    // The new offsets are taken only when the table was empty. A table that already exists keeps
    // its offsets.
    if (!MirrorTable_.empty()) return;
    for (uint16_t offset : offsets) {
        TMirrorItem item;
        item.Offset = offset;
        MirrorTable_.push_back(std::move(item));
    }
}

std::string TDeviceNodeBase::GetNedFileName() const {
    std::string name = Name();
    // Names are first made file-safe: a '/' becomes '-', as in "LTU-2". SafePathName then handles
    // the rest, and its failure gives an empty name.
    if (name.empty() || name == QueryingName) return std::string();
    // Model names such as "LTU/2" are common; their files are shipped as
    // "LTU-2-...". Only what is still unsafe after that becomes "_".
    std::replace(name.begin(), name.end(), '/', '-');
    std::string safe;
    if (!SafePathName(name, safe)) return std::string();
    // %.4X pads the checksum to four uppercase hex digits, so FwChk 0x1A2B ends the name in
    // "-1A2B.ned".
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
    // The tree lock shuts out SaveToDb, which checks Released() under the same mutex. A second
    // Release returns here. Only a node with a row (id > 0) touches the database: its row is
    // either deleted or has its status saved.
    auto guard = LockTree();
    if (Released()) return;
    int32_t id = Id.load();
    if (id > 0) {
        if (deleteFromDb)
            SqlExecIgnoringResult("DELETE FROM device WHERE id=?", {id});
        else
            SaveState(id);
    }
    TDeviceNodeBase::Release(deleteFromDb);
}

void TDeviceNode::SaveState(int32_t id) {
    std::string error;
    const bool saved = SqlExec("UPDATE device SET status=? WHERE id=?", {Status.load(), id}, error);
    // With no whole-tree save running, the result is noted alone. Otherwise it is listed under a
    // label such as unit "host 101.02", and only the first error is kept.
    TTreeSaves* saves = Tree()->Saves;
    if (!saves) {
        NoteSave(TSaveKind::NodeStates, saved, error);
        return;
    }
    // The whole tree saves: its end names what was not saved.
    auto host = GetHost();
    std::string name = platform::Format("unit \"%s %s\"",
                                        {host ? host->Name() : std::string(), GetLocationText()});
    if (saved) {
        saves->Saved.push_back(std::move(name));
        return;
    }
    saves->Unsaved.push_back(std::move(name));
    if (saves->Error.empty()) saves->Error = error;
}

std::shared_ptr<THostNode> TDeviceNode::GetHost() const {
    auto parent = Parent();
    // This is null when the parent is missing or is not a host node. WideRack then counts as
    // false.
    if (!parent || parent->GetKind() != NodeHost) return nullptr;
    return std::static_pointer_cast<THostNode>(parent);
}

bool TDeviceNode::WideRack() const {
    auto host = GetHost();
    return host && host->WideRack.load() != 0;
}

void TDeviceNode::SetSlot(uint32_t slot) {
    // Position is derived from shelf and slot together, so setting either one re-encodes it and
    // renews the caption.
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
    // This is the reverse of RecomputePosition: the position is split into shelf and a slot byte
    // made from row and slot, using the host's rack width given by SetPosition.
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
    // A node with no tree item gets no caption.
    if (TreeNode() == 0) return;
    // "%s - %s" of position and name, without a format pass per unit.
    SetItemText(PositionToStr(Position.load(), WideRack()) + " - " + Name());
}

std::string TDeviceNode::GetLocationText() const {
    // Shelf 1, row 2 and slot 3 give "102.03".
    return platform::Format("%d%.2d.%.2d", {GetShelf(), GetPositionRow(), GetPositionSlot()});
}

void TDeviceNode::RebuildSubDevices() {
    // Under the tree lock, each mirror item reads one whole sub-device record from its offset in
    // the image.
    auto guard = LockTree();
    for (size_t i = 0; i < MirrorTable_.size(); ++i) {
        TMirrorItem& item = MirrorTable_[i];
        std::array<uint8_t, SubDeviceRecordSize> record;
        // A record outside the image is left alone until the image grows.
        if (!ReadData(item.Offset, record)) continue;
        // A sub-device freed meanwhile (Clear tree) is built again.
        if (item.SubDevice && item.SubDevice->Freed()) {
            // The entry is dropped and LastRecord zeroed, so the record below is applied to a new
            // node even when it has not changed.
            item.SubDevice.reset();
            item.LastRecord[0] = item.LastRecord[1] = 0;
        }
        const uint16_t stored = GetLE16(record.data());
        // A zero checksum marks an empty record. An existing sub-device is marked disconnected but
        // kept. LastRecord is zeroed so that the next valid record is applied.
        if (stored == 0) {
            if (item.SubDevice) item.SubDevice->SetState(StateDisconnected);
            item.LastRecord[0] = item.LastRecord[1] = 0;
            continue;
        }
        const uint16_t crc = SubDeviceRecordCrc(record.data());
        // A record whose checksum does not match is skipped. So is one whose checksum equals that
        // of the last record applied, since bytes 0-1 of LastRecord hold that checksum.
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
        // The name is read from bytes 8-19, FwDate from 20, FwChk from 52 and the status word from
        // 2.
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
    // The inventory counts as stale when it was stale already, when bits 8-11 of the word differ
    // from those of the status, when it is empty, or when EuKind is 0. Status 0x0300 with word
    // 0x0400 is stale.
    const bool stale = InventoryStale.load() == 1 || ((word ^ status) & 0x0F00) != 0 ||
                       Inventory_.empty() || EuKind.load() == 0;
    InventoryStale.store(stale ? 1 : 0);
    uint16_t current = status;
    uint16_t next;
    do {
        // Only bits 8-11 are replaced. The loop starts from the status read before the lock and
        // retries on any concurrent change.
        next = static_cast<uint16_t>((current & ~0x0F00) | (word & 0x0F00));
    } while (!Status.compare_exchange_weak(current, next));
    if (stale) Inventory_.clear();
}

bool TDeviceNode::AddInventoryRecord(std::span<const uint8_t> chunk) {
    // A chunk shorter than InventoryChunkSize adds nothing.
    if (chunk.size() < InventoryChunkSize) return false;
    const uint8_t* p = chunk.data();
    const uint8_t kind = p[2];
    // Only a record of kind 0 sets EuKind: 0 when the node's name contains KalvoEu (case ignored),
    // and 1 otherwise.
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
    // The record is parsed outside the lock, and only the append is guarded.
    std::lock_guard<std::mutex> guard(InventoryLock);
    Inventory_.push_back(std::move(record));
    return true;
}

uint32_t TDeviceNode::GetMemoryReadAddress() {
    {
        std::lock_guard<std::mutex> guard(InventoryLock);
        // Only a unit whose first inventory record names KalvoEu gets an address. It also gets
        // EuKind 2.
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
        // Both FwDate and FwChk must match an entry. Any other pair gives 0.
        if (entry.FwDate == FwDate.load() && entry.FwChk == FwChk.load()) return entry.Address;
    }
    return 0;
}

uint32_t TDeviceNode::FindTypeId(const std::string& name, uint16_t fwDate, uint16_t fwChk,
                                 std::string& error) const {
    sqlite3_stmt* stmt = nullptr;
    // A matching row gives its id. When the select yields no row and no error, a new devtype row
    // is inserted. An error gives 0, which SaveToDb treats as failure.
    if (SqlPrepare(stmt, "SELECT id FROM devtype WHERE fwname=? AND fwdate=? AND fwchksum=?",
                   {name, fwDate, fwChk}, error) &&
        SqlStep(stmt, error)) {
        uint32_t id = static_cast<uint32_t>(SqlColumnInt(stmt, 0));
        SqlFinalize(stmt);
        return id;
    }
    SqlFinalize(stmt);
    if (!error.empty()) return 0;
    int64_t id = SqlInsert("INSERT INTO devtype(fwname, fwdate, fwchksum) VALUES(?, ?, ?)",
                           {name, fwDate, fwChk}, error);
    return static_cast<uint32_t>(id);
}

void TDeviceNode::SaveToDb() {
    std::string error;
    // The type lookup runs before the tree lock is taken.
    const uint32_t typeId = FindTypeId(Name(), FwDate.load(), FwChk.load(), error);
    if (typeId == 0) {
        // Tried again when the unit is identified next.
        NoteSave(TSaveKind::DeviceRows, false, error);
        return;
    }
    // Release deletes rows under the same mutex: a unit that was released
    // (its host deleted) or left the tree is never written back.
    auto guard = LockTree();
    auto host = GetHost();
    if (!host || Released() || host->Released()) return;
    if (Id.load() == 0) {
        // A unit seen before (its node cleared from the tree meanwhile)
        // gets its old row back instead of a second one.
        sqlite3_stmt* stmt = nullptr;
        // Of the rows with the same host and position, the one with the lowest id is reused.
        if (SqlPrepare(stmt,
                       "SELECT id FROM device WHERE host=? AND position=? ORDER BY id LIMIT 1",
                       {host->Id.load(), GetPosition()}, error) &&
            SqlStep(stmt, error))
            Id.store(SqlColumnInt(stmt, 0));
        SqlFinalize(stmt);
        if (!error.empty()) return NoteSave(TSaveKind::DeviceRows, false, error);
    }
    if (Id.load() == 0) {
        int64_t id =
            SqlInsert("INSERT INTO device(host, devtype, position, status) VALUES(?, ?, ?, ?)",
                      {host->Id.load(), typeId, GetPosition(), Status.load()}, error);
        // A zero id from the insert counts as a failed save, and Id stays 0.
        if (id == 0) return NoteSave(TSaveKind::DeviceRows, false, error);
        Id.store(static_cast<int32_t>(id));
    } else if (typeId != TypeId.load()) {
        if (!SqlExec("UPDATE device SET devtype=? WHERE id=?", {typeId, Id.load()}, error))
            return NoteSave(TSaveKind::DeviceRows, false, error);
        // After a type change, the tree item is reselected through the view.
        if (TreeNode() != 0 && View()) View()->Reselect(TreeNode());
    }
    TypeId.store(typeId);
    NoteSave(TSaveKind::DeviceRows, true, {});
}

std::vector<TInventoryNormalized> TDeviceNode::Inventory() const {
    // Callers get a copy taken under InventoryLock.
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
    // This is null unless the parent is a device node. The slot, shelf and position getters below
    // then give 0.
    if (!parent || parent->GetKind() != NodeDevice) return nullptr;
    return std::static_pointer_cast<TDeviceNodeBase>(parent);
}

std::shared_ptr<THostNode> TSubDeviceNode::GetHost() const {
    auto device = ParentDevice();
    return device ? device->GetHost() : nullptr;
}

uint32_t TSubDeviceNode::GetSlot() const {
    auto device = ParentDevice();
    // A system has no place of its own: the device monitor's read of it goes to the parent unit's
    // shelf and slot, with SysNo as the fourth request byte.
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
    // System 3 named "X" shows "3 - X". System number 0 shows the name alone.
    SetItemText(sysNo != 0 ? platform::Format("%d - %s", {sysNo, Name()}) : Name());
}

void TSubDeviceNode::SetSysNo(uint8_t sysNo) {
    SysNo.store(sysNo);
    UpdateCaption();
}

std::string TSubDeviceNode::GetLocationText() const {
    auto device = ParentDevice();
    // This gives "102.03 - Sys#3", or " - Sys#3" without a parent unit.
    return platform::Format("%s - Sys#%d",
                            {device ? device->GetLocationText() : std::string(), SysNo.load()});
}

void TSubDeviceNode::RebuildSubDevices() {
    // The parent's rebuild covers every one of its systems, not only this one.
    if (auto device = ParentDevice()) device->RebuildSubDevices();
}
