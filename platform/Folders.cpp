// The folders the platform provides: the program's own folder, the XDG
// documents, data and configuration folders (falling back on $HOME), folder
// creation and sync, tests for files and folders, and the build's version.
// Any thread; reads the environment, keeps no state, no locks.

#include "Folders.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Uses the variable when it is set and non-empty, else $HOME plus the suffix, else empty; with
// XDG_CONFIG_HOME unset and HOME=/home/u, ConfigDir gets "/home/u/.config".
std::string EnvOr(const char* name, const char* homeSuffix) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
    const char* home = std::getenv("HOME");
    if (!home || !*home) return {};
    return std::string(home) + homeSuffix;
}

std::string StripTrailingSlash(std::string path) {
    // The size guard keeps a lone "/" as the root, while "/a//" becomes "/a".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

} // namespace

std::string ProgramDir() {
    std::string buf(4096, '\0');
    // readlink does not end the text with a zero and returns its length, so the buffer is cut to
    // n; the slash kept by slash + 1 gives the trailing "/".
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return "./";
    buf.resize(static_cast<size_t>(n));
    auto slash = buf.rfind('/');
    if (slash == std::string::npos) return "./";
    return buf.substr(0, slash + 1);
}

std::string CommonDocumentsDir() {
    return StripTrailingSlash(EnvOr("XDG_DOCUMENTS_DIR", "/Documents"));
}

std::string AppDataDir() {
    return StripTrailingSlash(EnvOr("XDG_DATA_HOME", "/.local/share"));
}

std::string ConfigDir() {
    return StripTrailingSlash(EnvOr("XDG_CONFIG_HOME", "/.config"));
}

bool FolderExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A folder's own descriptor is synced to make its entries durable; the descriptor is closed
// whether or not fsync succeeds.
bool SyncFolder(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

bool CreateFolder(const std::string& path) {
    if (path.empty()) return false;
    if (mkdir(path.c_str(), 0777) == 0) return true;
    // An existing folder counts as success, but a file of that name fails.
    return errno == EEXIST && FolderExists(path);
}

bool CreateFolderTree(const std::string& path) {
    if (path.empty()) return false;
    // Starting at 1 skips the root slash; "/a/b/c" creates "/a", "/a/b", then the full path.
    for (size_t pos = 1; pos < path.size(); ++pos) {
        if (path[pos] != '/') continue;
        std::string part = path.substr(0, pos);
        if (!FolderExists(part) && !CreateFolder(part)) return false;
    }
    return FolderExists(path) || CreateFolder(path);
}

// Two levels, so a version macro expands to its value before # makes it text.
#define TELVORAN_STR2(x) #x
#define TELVORAN_STR(x) TELVORAN_STR2(x)

std::string BuildVersion() {
    return TELVORAN_STR(TELVORAN_VERSION_MAJOR) "." TELVORAN_STR(TELVORAN_VERSION_MINOR) "." TELVORAN_STR(
        TELVORAN_VERSION_PATCH) "." TELVORAN_STR(TELVORAN_VERSION_TWEAK);
}

} // namespace platform
