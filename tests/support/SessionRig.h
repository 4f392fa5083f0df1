#pragma once

// What a surface needs to send to a unit: the dump tests' unit behind the
// scripted element manager, answering configuration sessions, with a
// logged-in host whose devices are all that unit. Short request time-outs
// keep the tests of silent units quick.

#include "DumpRig.h"
#include "MStruct.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TSessionRig : public TDumpRig {
public:
    static constexpr uint32_t UdpTimeoutMs = 300;

    // Runs f on the unit under the site's lock.
    template <typename F> auto WithUnit(F f) {
        std::lock_guard<std::mutex> guard(Site->Lock);
        return f(Unit());
    }

    explicit TSessionRig(int n) : TDumpRig(n), SavedTimeout(Config.UdpTimeout) {
        Config.UdpTimeout = UdpTimeoutMs;
        WithUnit([](fakeem::Unit& unit) {
            unit.SessionReply = 0x00;
            unit.KeepAliveReply = 0x40;
        });
        Host->SetName("Host1");
        Host->SetUserName("operator");
        Host->LoginResult = 0;
        Host->Rights = 0xFFFFFFFF;
    }
    ~TSessionRig() { Config.UdpTimeout = SavedTimeout; }

    // A device of the host at the unit's place.
    std::shared_ptr<TDeviceNode> AddDevice(const std::string& name = "UNIT") {
        auto node = TNodeBase::New<TDeviceNode>(Tree);
        Host->AddChild(node);
        node->SetShelf(Shelf);
        node->SetSlot(SlotByte);
        node->SetName(name);
        return node;
    }

    std::vector<fakeem::Bytes> Sessions() {
        return WithUnit([](fakeem::Unit& unit) { return unit.Sessions; });
    }
    std::vector<fakeem::Bytes> SetCommands() {
        return WithUnit([](fakeem::Unit& unit) { return unit.SetCommands; });
    }
    void ClearSeen() {
        WithUnit([](fakeem::Unit& unit) {
            unit.Sessions.clear();
            unit.SetCommands.clear();
        });
    }

private:
    uint32_t SavedTimeout;
};
