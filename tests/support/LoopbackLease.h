#pragma once

// A loopback address of its own for a test that serves port 7777, so that
// copies of a test program can run side by side: the test's own 127.0.0.N
// while no other copy holds it, else 127.0.K.N for the first K that is free.
// The copies agree through one lock file per address, held while the lease
// lives; a lease must outlive the server that binds its address.

#include <cstdint>
#include <string>

class LoopbackLease {
public:
    explicit LoopbackLease(int n);
    ~LoopbackLease();
    LoopbackLease(const LoopbackLease&) = delete;
    LoopbackLease& operator=(const LoopbackLease&) = delete;

    // Dotted, as a host row or a configuration file holds it.
    const std::string& Get() const { return Address; }
    uint32_t HostOrder() const { return Host; }
    uint32_t NetOrder() const;

private:
    int Fd = -1;
    std::string Address;
    uint32_t Host = 0;
};

// The address leased for n, host order: leased on first use and held until
// the test program ends, for tests that name their peers by number.
uint32_t LeasedLoopback(int n);
