// The rows of the inventory files: one per inventory record of every unit
// ("inventory.txt") and one per fitted exchange unit, shelf by shelf
// ("btinventory.txt"). Run by the polling thread; node fields are read
// through the nodes' own guards, the host's device list under the tree's
// mutex (THostNode::GetDevices).
#include "InventoryFiles.h"

#include "Format.h"
#include "MStruct.h"
#include "Text.h"
#include "datatree.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

using platform::ContainsNoCase;

namespace {

// Closes each host's block in both files with an extra line end, which leaves a blank line between
// hosts.
constexpr std::string_view LineEnd = "\r\n";
constexpr std::string_view Ostrel = "Ostrel";

// Writes one fixed-width line of "inventory.txt" in the columns of InventoryHeaderText. FwChk
// prints as four hex digits. The serial number prints as a signed 32-bit value padded with zeros
// to ten digits. A date that PackedDateToStr finds invalid prints as dashes.
void AppendInventoryRow(std::string& stream, const std::string& location, const std::string& pos,
                        const std::string& fwName, const TInventoryNormalized& record,
                        uint16_t fwDate) {
    stream += platform::Format("%-35s %-6s %-12s %.4X %-10s %.10d %-24s %-10s\r\n",
                               {location, pos, fwName, record.FwChk, PackedDateToStr(fwDate),
                                static_cast<int32_t>(record.SerNo), record.HwName,
                                PackedDateToStr(record.HwDate)});
}

// Writes one comma-separated line of "btinventory.txt". An empty field prints as padding only,
// which is how repeated exchange, MDFID and shelf text are left out.
void AppendRackRow(std::string& stream, std::string_view exchange, std::string_view mdfid,
                   std::string_view shelf, std::string_view slot, std::string_view fitted) {
    stream +=
        platform::Format("%-23s,%-13s,%-15s,%-10s,%s\r\n", {exchange, mdfid, shelf, slot, fitted});
}

std::string_view EuKindText(uint8_t kind) {
    // The node only ever holds 0-4; anything else reads as unknown rather
    // than past the table.
    return kind < EuKindNames.size() ? EuKindNames[kind] : EuKindNames[2];
}

// What the rack file shows for a listed unit ("Kalvo EU" or "Ostrel").
std::string FittedText(const TDeviceNode& unit, const std::string& name) {
    // Counts the records whose firmware name holds each text, with case ignored. Example: two "RU"
    // and three "NTU" records on a Kalvo EU unit give "EU <kind> 2RU 3NTU". With no RU record, the
    // empty "%4s" pushes the count right, as "EU <kind>     3NTU".
    int ntu = 0, ru = 0, vimbar = 0;
    for (const TInventoryNormalized& record : unit.Inventory()) {
        ntu += ContainsNoCase(record.FwName, "NTU") ? 1 : 0;
        ru += ContainsNoCase(record.FwName, "RU") ? 1 : 0;
        vimbar += ContainsNoCase(record.FwName, "Vimbar") ? 1 : 0;
    }
    // Any name without the Kalvo EU text shows as Ostrel, with its Vimbar count if it has one, for
    // example "Ostrel 2Vimbar".
    if (!ContainsNoCase(name, KalvoEu)) {
        std::string fitted(Ostrel);
        return vimbar > 0 ? platform::Format("%s %dVimbar", {fitted, vimbar}) : fitted;
    }
    std::string fitted = platform::Format("EU %s", {EuKindText(unit.EuKind.load())});
    if (ru > 0) fitted = platform::Format("%s %dRU", {fitted, ru});
    if (ntu > 0)
        fitted = ru > 0 ? platform::Format("%s %dNTU", {fitted, ntu})
                        : platform::Format("%s%4s %dNTU", {fitted, "", ntu});
    return fitted;
}

// Ascending positions; units of one position keep their order. Each
// position is read once, so a concurrent change cannot upset the sort.
void SortByPosition(std::vector<std::shared_ptr<TDeviceNode>>& units) {
    // Each unit is moved into a pair with its position and moved back after the sort. units
    // therefore ends up holding the same pointers in the new order.
    std::vector<std::pair<uint32_t, std::shared_ptr<TDeviceNode>>> keyed;
    keyed.reserve(units.size());
    for (auto& unit : units)
        keyed.emplace_back(unit->GetPosition(), std::move(unit));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < keyed.size(); ++i)
        units[i] = std::move(keyed[i].second);
}

// Loops because write may take only part of the text. A call cut short by a signal is retried. An
// error, or a write of zero bytes, returns false instead of looping.
bool WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

} // namespace

void THostNode::WriteInventory(std::string& inventory, std::string& rack) {
    // The flag is cleared before the session check, so it is cleared even when the host is skipped
    // below.
    InventoryChanged.store(0);
    const auto data = HosterData();
    if (!data || data->State.load() != SessionRunning) return;
    std::vector<std::shared_ptr<TDeviceNode>> units;
    GetDevices(units);
    // The unit from FindDevice(7, 0), if any, stays alive through em until both writers return.
    // The writers take it as a raw pointer that may be null.
    const auto em = FindDevice(7, 0);
    SortByPosition(units);
    WriteDeviceInventory(inventory, units, em.get());
    WriteRackInventory(rack, units, em.get());
}

void THostNode::WriteDeviceInventory(std::string& stream,
                                     const std::vector<std::shared_ptr<TDeviceNode>>& units,
                                     const TDeviceNode* em) const {
    // A host with neither units nor that unit adds nothing, not even the blank line that ends a
    // block.
    if (units.empty() && !em) return;
    const std::string location = platform::Format("%s(%s)", {Name(), HostAddress()});
    if (em) {
        // That unit gets one row, from its first record only, labelled with the unit's own name
        // instead of the record's firmware name.
        const auto records = em->Inventory();
        if (!records.empty())
            AppendInventoryRow(stream, location, em->GetLocationText(), em->Name(), records.front(),
                               em->FwDate.load());
    }
    for (const auto& unit : units) {
        // Position text and firmware date are read once per unit, so all rows of one unit carry
        // the same values.
        const std::string pos = unit->GetLocationText();
        const uint16_t fwDate = unit->FwDate.load();
        for (const TInventoryNormalized& record : unit->Inventory())
            AppendInventoryRow(stream, location, pos, record.FwName, record, fwDate);
    }
    stream += LineEnd;
}

void THostNode::WriteRackInventory(std::string& stream,
                                   const std::vector<std::shared_ptr<TDeviceNode>>& units,
                                   const TDeviceNode* em) const {
    // The check ignores em, so that unit alone adds nothing to the rack file.
    if (units.empty()) return;
    const bool wide = WideRack.load() != 0;
    std::string exchange = Name();
    std::string mdfid = MdfId();
    std::string shelf;
    // Rows are compared as bytes; -1 matches none.
    int currentRow = -1;
    // The "Zelk" line for em's row is written only at a row change among the units below. It
    // therefore appears only when a unit outside shelf 7 opens that row.
    const int emRow = em ? static_cast<uint8_t>(em->GetPositionRow()) : -1;
    for (const auto& unit : units) {
        // Units on shelf 7 get no line and do not open a row.
        if (unit->GetShelf() == 7) continue;
        const uint8_t row = static_cast<uint8_t>(unit->GetPositionRow());
        if (row != currentRow) {
            currentRow = row;
            // Row 3, for example, gives "WIDESHELF#03" or "SLIMSHELF#03".
            shelf = platform::Format(wide ? "WIDESHELF#%.2d" : "SLIMSHELF#%.2d", {row});
            if (row == emRow) {
                AppendRackRow(stream, exchange, mdfid, shelf, wide ? "SLOT 25" : "SLOT 14", "Zelk");
                exchange.clear();
                mdfid.clear();
                shelf.clear();
            }
        }
        const std::string name = unit->Name();
        // Units of other kinds are left out; the row's shelf text waits for
        // the next line.
        if (!ContainsNoCase(name, KalvoEu) && !ContainsNoCase(name, Ostrel)) continue;
        AppendRackRow(stream, exchange, mdfid, shelf,
                      platform::Format("SLOT %.2d", {unit->GetPositionSlot()}),
                      FittedText(*unit, name));
        // Exchange and MDFID print only on the host's first rack line, and the shelf text only on
        // its row's first line. Clearing them after each line leaves those fields empty until the
        // next row sets the shelf again.
        exchange.clear();
        mdfid.clear();
        shelf.clear();
    }
    stream += LineEnd;
}

std::string InventoryHeaderText() {
    // The padded columns plus seven spaces add up to 118 characters (35+6+12+4+10+10+24+10+7), the
    // length of the dashed line below.
    return platform::Format("%-35s %-6s %-12s %-4s %-10s %-10s %-24s %-10s\r\n",
                            {"LocationName(Ip)", "Pos", "FwName", "Chk", "FwDate", "SerNo",
                             "HwName", "HwDate"}) +
           std::string(118, '-') + std::string(LineEnd);
}

std::string RackInventoryHeaderText() {
    return platform::Format("%-23s,%-13s,%-15s,%-10s,%s\r\n",
                            {"Exchange", "MDFID", "Shelf Type", "Slot#", "Fitted"}) +
           std::string(81, '-') + std::string(LineEnd);
}

bool ReplaceFileWith(const std::string& path, std::string_view text) {
    // The temporary file sits beside path so that the rename stays on one file system. O_TRUNC
    // discards any leftover file of that name.
    const std::string temp = path + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const bool written = WriteAll(fd, text);
    // close is checked too, because a write error can first be reported there.
    const bool closed = ::close(fd) == 0;
    if (written && closed && ::rename(temp.c_str(), path.c_str()) == 0) return true;
    ::unlink(temp.c_str());
    return false;
}

bool SaveInventoryFiles(const std::vector<std::shared_ptr<THostNode>>& hosts,
                        const std::string& inventoryPath, const std::string& rackPath) {
    std::string inventory = InventoryHeaderText();
    std::string rack = RackInventoryHeaderText();
    for (const auto& host : hosts) {
        if (host) host->WriteInventory(inventory, rack);
    }
    // Both results are stored before they are combined, so a failure of the first file cannot
    // short-circuit writing the second.
    const bool inventoryWritten = ReplaceFileWith(inventoryPath, inventory);
    const bool rackWritten = ReplaceFileWith(rackPath, rack);
    return inventoryWritten && rackWritten;
}
