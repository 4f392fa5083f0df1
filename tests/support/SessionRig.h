#pragma once

// What a surface needs to send to a unit: a scripted element manager on a
// loopback address of its own with one unit, the connection thread, and a
// logged-in host whose devices are that unit. Short request time-outs keep
// the tests of silent units quick.

#include "FakeElementManager.h"
#include "LoopbackLease.h"
#include "MStruct.h"
#include "connection.h"
#include "datatree.h"

#include <arpa/inet.h>
#include <memory>
#include <mutex>
#include <string>

class TSessionRig {
public:
    static constexpr int Shelf = 2;
    static constexpr uint8_t Slot = 5;
    static constexpr uint32_t UdpTimeoutMs = 300;

    explicit TSessionRig(int leaseNumber) : Lease(leaseNumber), SavedTimeout(Config.UdpTimeout) {
        Site = Server.AddSite(ntohl(inet_addr(Lease.Get().c_str())));
        fakeem::Unit unit;
        unit.SessionReply = 0x00;
        unit.KeepAliveReply = 0x40;
        Site->AddUnit(Shelf, Slot, unit);
        Server.Start();
        Config.UdpTimeout = UdpTimeoutMs;
        Started = ConnectionInitialize(Config.UdpTimeout);
        Host = TNodeBase::New<THostNode>(Tree);
        Host->SetName("Host1");
        Host->IPv4 = inet_addr(Lease.Get().c_str());
        Host->SetUserName("operator");
        Host->LoginResult = 0;
        Host->Rights = 0xFFFFFFFF;
    }
    ~TSessionRig() {
        ConnectionFinalize();
        Server.Stop();
        Config.UdpTimeout = SavedTimeout;
    }
    TSessionRig(const TSessionRig&) = delete;
    TSessionRig& operator=(const TSessionRig&) = delete;

    // A device of the host at the unit's place.
    std::shared_ptr<TDeviceNode> AddDevice(const std::string& name = "UNIT") {
        auto node = TNodeBase::New<TDeviceNode>(Tree);
        Host->AddChild(node);
        node->SetShelf(Shelf);
        node->SetSlot(Slot);
        node->SetName(name);
        return node;
    }

    // Runs f on the unit under the site's lock.
    template <typename F> auto WithUnit(F f) {
        std::lock_guard<std::mutex> guard(Site->Lock);
        return f(Site->Units.at({Shelf, Slot}));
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

    LoopbackLease Lease;
    fakeem::Server Server;
    std::shared_ptr<fakeem::Site> Site;
    std::shared_ptr<TTreeContext> Tree = MakeTreeContext();
    std::shared_ptr<THostNode> Host;
    bool Started = false;

private:
    uint32_t SavedTimeout;
};
