// The leased, served site of TSiteRig. The site's counters are read under
// its Lock while the server's thread answers.

#include "SiteRig.h"

#include <mutex>

TSiteRig::TSiteRig(int n) : Lease(n), Site(Server.AddSite(Lease)) {
    Server.Start();
}

TSiteRig::~TSiteRig() {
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
