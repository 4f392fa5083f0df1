// The leased, served site of TSiteRig. The site's counters are read under
// its Lock while the server's thread answers.

#include "SiteRig.h"

#include <mutex>
#include <thread>

// Members are built in declaration order (Lease, Server, Site), so AddSite receives a lease that
// already exists, and Start runs only once Site is set.
TSiteRig::TSiteRig(int n) : Lease(n), Site(Server.AddSite(Lease)) {
    Server.Start();
}

TSiteRig::~TSiteRig() {
    // The server is stopped in the body, before any member's destructor runs, so its thread is no
    // longer answering while Site, Server and Lease are destroyed.
    Server.Stop();
}

std::string TSiteRig::HostRow(int id, const std::string& name) const {
    return "INSERT INTO host(id, name, address, hgroup) VALUES(" + std::to_string(id) + ", '" +
           name + "', '" + Lease.Get() + "', 0)";
}

int TSiteRig::Logouts() const {
    std::lock_guard<std::mutex> guard(Site->Lock);
    return Site->Logouts;
}

bool TSiteRig::LoggedIn() const {
    std::lock_guard<std::mutex> guard(Site->Lock);
    return Site->LoggedIn;
}

bool TSiteRig::SilenceWithARequestWaiting(std::chrono::seconds limit) const {
    uint64_t before = 0;
    {
        std::lock_guard<std::mutex> guard(Site->Lock);
        Site->Silent = true;
        // The count is taken under the same lock that silences the site, so any later rise is a
        // datagram that met a silent site: for example, before is 12 and the next datagram makes
        // it 13.
        before = Site->Datagrams;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(Site->Lock);
            if (Site->Datagrams > before) return true;
        }
        // The deadline is checked only after the count, so a datagram that arrives just before
        // giving up still counts.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
