#pragma once

// Records what each fsync of the test process meets while a test watches a
// file's name: the synced file's inode, kind and size, and the inode the
// watched name had at that moment (0: no such file). It replaces fsync for
// the whole program, so include it in one source file of a test program only.

#include <dlfcn.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

struct TSyncSeen {
    ino_t Inode = 0;
    bool Folder = false;
    off_t Size = 0;
    ino_t NameInode = 0;
};

namespace syncwatch {
inline std::mutex Lock;
inline std::string WatchedName;
inline std::vector<TSyncSeen> Seen;

// From now on, syncs are recorded against path.
inline void Watch(const std::string& path) {
    std::lock_guard<std::mutex> guard(Lock);
    WatchedName = path;
    Seen.clear();
}

// Stops the watch; what it saw.
inline std::vector<TSyncSeen> Stop() {
    std::lock_guard<std::mutex> guard(Lock);
    WatchedName.clear();
    std::vector<TSyncSeen> seen;
    seen.swap(Seen);
    return seen;
}
} // namespace syncwatch

extern "C" int fsync(int fd) {
    using TFsync = int (*)(int);
    static const auto real = reinterpret_cast<TFsync>(::dlsym(RTLD_NEXT, "fsync"));
    {
        std::lock_guard<std::mutex> guard(syncwatch::Lock);
        struct stat file {
        }, name{};
        if (!syncwatch::WatchedName.empty() && ::fstat(fd, &file) == 0) {
            const bool named = ::stat(syncwatch::WatchedName.c_str(), &name) == 0;
            syncwatch::Seen.push_back(
                {file.st_ino, S_ISDIR(file.st_mode), file.st_size, named ? name.st_ino : 0});
        }
    }
    return real(fd);
}
