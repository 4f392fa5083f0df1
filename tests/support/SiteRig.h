#pragma once

// One scripted element manager site on a leased loopback address, served
// from construction to destruction, and the host row that points the
// program at it. Tests of the whole program and of its windows take it as a
// base of their fixture.

#include "FakeElementManager.h"
#include "LoopbackLease.h"

#include <chrono>
#include <memory>
#include <string>

class TSiteRig {
public:
    explicit TSiteRig(int n);
    virtual ~TSiteRig();
    TSiteRig(const TSiteRig&) = delete;
    TSiteRig& operator=(const TSiteRig&) = delete;

    // The statement that adds host id, named name, at the site's address.
    std::string HostRow(int id, const std::string& name) const;
    int Logouts() const;
    bool LoggedIn() const;
    // The site answers nothing from now on; true once a datagram reached it
    // after that, within the limit, so a request to it waits its whole
    // time-out.
    bool SilenceWithARequestWaiting(std::chrono::seconds limit = std::chrono::seconds(60)) const;

    LoopbackLease Lease;
    fakeem::Server Server;
    std::shared_ptr<fakeem::Site> Site;
};
