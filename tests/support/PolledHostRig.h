#pragma once

// A scripted element manager site on a leased address, the connection
// module started, and a host node of a tree at the site's address: the rig
// of tests that read units' images through the device monitor.

#include "MStruct.h"
#include "SiteRig.h"
#include "connection.h"
#include "datatree.h"

#include <memory>

class TPolledHostRig : public TSiteRig {
public:
    explicit TPolledHostRig(int n) : TSiteRig(n) {}

    // False when the connection module did not start.
    bool StartPolling(const std::shared_ptr<TTreeContext>& tree,
                      uint32_t timeoutMs = Config.UdpTimeout) {
        if (!ConnectionInitialize(timeoutMs)) return false;
        Host = TNodeBase::New<THostNode>(tree);
        Host->IPv4 = Lease.NetOrder();
        return true;
    }
    // Lets the host node go before the fixture's tree does.
    void StopPolling() {
        ConnectionFinalize();
        Server.Stop();
        Host.reset();
    }

    std::shared_ptr<THostNode> Host;
};
