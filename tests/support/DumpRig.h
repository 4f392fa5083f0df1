#pragma once

// A unit with a configuration memory for configuration-dump tests: a host
// on its own loopback address served by the scripted element manager, the
// real Connection thread as the request sink, the device node of the unit,
// and a temporary folder for .dcf files.

#include "PolledHostRig.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

class TDumpRig : public TPolledHostRig {
public:
    static constexpr int Shelf = 2;
    static constexpr uint8_t SlotByte = 0x13;
    static constexpr uint32_t ConfigAddress = 0x00012340;
    static constexpr uint16_t ConfigLength = 600;
    static inline const std::string UnitName = "LTU-2048";

    // n: the last octet of the loopback address, one per test program.
    explicit TDumpRig(int n) : TPolledHostRig(n) {
        fakeem::Unit unit;
        unit.Name = UnitName;
        unit.HasConfigMemory = true;
        unit.ConfigAddress = ConfigAddress;
        unit.ConfigMemory = Pattern(ConfigLength);
        {
            std::lock_guard<std::mutex> guard(Site->Lock);
            Site->AddUnit(Shelf, SlotByte, unit);
        }
        Tree = MakeTreeContext();
        StartPolling(Tree, 2000);
        Device = TNodeBase::New<TDeviceNode>(Tree);
        Host->AddChild(Device);
        Device->SetShelf(Shelf);
        Device->SetSlot(SlotByte);
        Device->SetName(UnitName);
        Device->ConfigAddress = ConfigAddress;
        Device->ConfigLength = ConfigLength;
        Device->MaxRun = 255;

        std::string pattern =
            (std::filesystem::temp_directory_path() / "telvoran_dump_XXXXXX").string();
        Folder = mkdtemp(pattern.data());
    }
    ~TDumpRig() override {
        StopPolling();
        std::error_code ec;
        std::filesystem::remove_all(Folder, ec);
    }

    // The bytes the unit's memory starts with.
    static fakeem::Bytes Pattern(size_t n) {
        fakeem::Bytes b(n);
        for (size_t i = 0; i < n; ++i)
            b[i] = static_cast<uint8_t>(i * 7 + 3);
        return b;
    }

    // The unit's state; hold Site->Lock while the server runs.
    fakeem::Unit& Unit() { return Site->Units.at({Shelf, SlotByte}); }
    std::vector<fakeem::MemoryAccess> Accesses() {
        std::lock_guard<std::mutex> guard(Site->Lock);
        return Unit().MemoryAccesses;
    }
    void ClearAccesses() {
        std::lock_guard<std::mutex> guard(Site->Lock);
        Unit().MemoryAccesses.clear();
    }

    std::shared_ptr<TTreeContext> Tree;
    std::shared_ptr<TDeviceNode> Device;
    std::string Folder;
};
