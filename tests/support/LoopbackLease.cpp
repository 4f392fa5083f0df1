// Loopback leases through lock files in the temporary folder. The table of
// LeasedLoopback is guarded by its own mutex.

#include "LoopbackLease.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

namespace {

// The constructor tries 127.0.k.n for k from 0 to 63.
constexpr int Networks = 64;

std::string LockPath(const std::string& address) {
    return (std::filesystem::temp_directory_path() / ("vessik-test-" + address + ".lock")).string();
}

} // namespace

LoopbackLease::LoopbackLease(int n) {
    for (int k = 0; k < Networks; ++k) {
        const std::string address = "127.0." + std::to_string(k) + "." + std::to_string(n);
        // A lock file per candidate address, held under an exclusive flock, claims that address
        // across processes. The descriptor stays open, keeping the lock, until the destructor
        // closes it. Example: n = 5 with k = 2 free gives Host 0x7F000205.
        const int fd = open(LockPath(address).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            Fd = fd;
            Address = address;
            Host = 0x7F000000u | static_cast<uint32_t>(k) << 8 | static_cast<uint32_t>(n & 0xFF);
            return;
        }
        close(fd);
    }
    throw std::runtime_error("no loopback address is free");
}

LoopbackLease::~LoopbackLease() {
    close(Fd);
}

uint32_t LoopbackLease::NetOrder() const {
    return htonl(Host);
}

// Each n gets one lease, kept for the life of the process, so repeated calls return the same
// address.
uint32_t LeasedLoopback(int n) {
    static std::mutex lock;
    static std::map<int, std::unique_ptr<LoopbackLease>> leases;
    std::lock_guard<std::mutex> guard(lock);
    auto& lease = leases[n];
    if (!lease) lease = std::make_unique<LoopbackLease>(n);
    return lease->HostOrder();
}
