#pragma once

// A loopback address of its own for a test that serves port 7777, so that
// copies of a test program can run side by side: the test's own 127.0.0.N
// while no other copy holds it, else 127.0.K.N for the first K that is free.
// The copies agree through one lock file per address, held while the lease
// lives; a lease must outlive the server that binds its address.

#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <unistd.h>

class LoopbackLease {
public:
    explicit LoopbackLease(int n) {
        for (int k = 0; k < 64; ++k) {
            const std::string address = "127.0." + std::to_string(k) + "." + std::to_string(n);
            const std::string lock =
                (std::filesystem::temp_directory_path() / ("vessik-test-" + address + ".lock"))
                    .string();
            const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0) continue;
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
                Fd = fd;
                Address = address;
                return;
            }
            close(fd);
        }
        throw std::runtime_error("no loopback address is free");
    }
    ~LoopbackLease() { close(Fd); }
    LoopbackLease(const LoopbackLease&) = delete;
    LoopbackLease& operator=(const LoopbackLease&) = delete;

    const std::string& Get() const { return Address; }

private:
    int Fd = -1;
    std::string Address;
};
