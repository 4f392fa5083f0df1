// Description-file fetch: statuses, local search, FTP path encoding and the
// step-wise libcurl download.
//
// Threads: only the GUI thread enters; a download is driven by its caller's
// timer through curl's multi interface, so no call waits on the server.
// Nothing here logs: the FTP password must never reach a trace.

#include "NedFetch.h"

#include "Folders.h"
#include "Text.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <unistd.h>

namespace fs = std::filesystem;

// Maps load statuses to their texts, turns device names into file names, finds a description file
// in a list of local folders, builds the percent-encoded FTP path, and runs one libcurl FTP
// download step by step. A download is Start, then repeated Step calls until one returns something
// other than ssDownloading; Step hands a clean end to Finish, which checks the size, syncs and
// renames the part file into place. All transfer state lives in one TState that the curl write and
// trace callbacks reach through their user pointers. Start replaces that state, while Abort and
// the destructor close it and delete any part file still named in it.
std::string_view GetStatusText(uint8_t status) {
    return status < SurfaceStatusTexts.size() ? SurfaceStatusTexts[status] : std::string_view();
}

// Only '/' is replaced, so "a/b/c" gives "a-b-c"; every other byte is kept as it is.
std::string NedFileName(std::string_view name) {
    std::string file(name);
    for (char& c : file)
        if (c == '/') c = '-';
    return file;
}

namespace {

// The folder is joined to the name as is, so it must end in its separator. A directory that can't
// be read ends the search with nothing. Directory order is unspecified, so when two names differ
// only in case, either may be returned.
std::optional<std::string> FindInFolder(const std::string& folder, std::string_view name) {
    const std::string exact = folder + std::string(name);
    if (platform::FileExists(exact)) return exact;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (!platform::EqualsNoCase(it->path().filename().string(), name)) continue;
        if (platform::FileExists(it->path().string())) return it->path().string();
    }
    return std::nullopt;
}

// Bytes are compared unsigned, so Latin-1 bytes above 0x7F pass and only C0 controls and DEL are
// refused.
bool HasControlByte(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// Letters, digits and "-._~" pass through; everything else, including '/', '%' and any byte above
// 0x7F, gets escaped.
bool Unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Each escaped byte becomes '%' plus two upper-case hex digits, so a space gives "%20" and byte
// 0xE9 gives "%E9".
void AppendEncoded(std::string& out, std::string_view segment) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    for (unsigned char c : segment) {
        if (Unreserved(c)) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        out.push_back('%');
        out.push_back(Hex[c >> 4]);
        out.push_back(Hex[c & 15]);
    }
}

} // namespace

std::optional<std::string> FindNedFile(const std::vector<std::string>& folders,
                                       std::string_view name) {
    // An empty name would make folder + name the folder itself, so it is refused before any folder
    // is touched.
    if (name.empty()) return std::nullopt;
    for (const std::string& folder : folders)
        if (auto path = FindInFolder(folder, name)) return path;
    return std::nullopt;
}

std::optional<std::string> EncodeFtpPath(std::string_view ftpDir, std::string_view name) {
    // Servers keep the files under the names units give, in Latin-1.
    const std::string remoteName = platform::Utf8ToLatin1(name);
    if (HasControlByte(ftpDir) || HasControlByte(remoteName) || remoteName.empty())
        return std::nullopt;
    std::string path;
    // "FtpDir/name" of an empty or absolute folder starts at the server's
    // root; "%2F" first makes curl go there instead of the login folder.
    if (ftpDir.empty() || ftpDir.front() == '/') path = "%2F";
    // Empty segments from leading, doubled or trailing slashes are dropped, so no "//" reaches the
    // URL.
    while (!ftpDir.empty()) {
        const size_t slash = ftpDir.find('/');
        const std::string_view segment = ftpDir.substr(0, slash);
        if (!segment.empty()) {
            if (!path.empty()) path.push_back('/');
            AppendEncoded(path, segment);
        }
        ftpDir = slash == std::string_view::npos ? std::string_view() : ftpDir.substr(slash + 1);
    }
    if (!path.empty()) path.push_back('/');
    AppendEncoded(path, remoteName);
    return path;
}

// Shared by Start, Step, Finish and both curl callbacks, which get its address as their user data;
// it must outlive the easy handle, which Close removes first.
struct TFtpDownload::TState {
    CURLM* Multi = nullptr;
    CURL* Easy = nullptr;
    int Fd = -1;
    std::string PartFile;
    std::string LocalFile;
    uint64_t MaxSize = 0;
    uint64_t Received = 0;
    uint32_t FileSize = SizeUnknown;
    bool TooLarge = false;
    bool SaveFailed = false;
    bool Running = false;
    // The last command sent on the control connection (its verb only), to
    // tell a refused user name from a refused password.
    std::string LastCommand;
    // The server accepted the login; a time-out before it is the server's.
    bool LoggedIn = false;

    // Destroying a state mid-transfer removes its part file; after a finished download PartFile is
    // empty, so nothing is unlinked.
    ~TState() { Close(false); }

    // The easy handle leaves the multi handle before either is cleaned up. The pointers are
    // nulled, so a second call does nothing.
    void CloseCurl() {
        if (Easy && Multi) curl_multi_remove_handle(Multi, Easy);
        if (Easy) curl_easy_cleanup(Easy);
        if (Multi) curl_multi_cleanup(Multi);
        Easy = nullptr;
        Multi = nullptr;
        Running = false;
    }

    // Ends the transfer; the partial file is kept only to be renamed.
    void Close(bool keepPart) {
        CloseCurl();
        if (Fd >= 0) ::close(Fd);
        Fd = -1;
        if (!keepPart && !PartFile.empty()) ::unlink(PartFile.c_str());
    }

    // Writes at most PieceSize bytes per call, advancing by what write reports; 1300 bytes go out
    // as 512, 512 and 276. EINTR retries, while an error or a zero write fails.
    bool WritePieces(const char* data, size_t size) {
        while (size > 0) {
            const size_t piece = std::min(size, PieceSize);
            const ssize_t n = ::write(Fd, data, piece);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
};

namespace {

using TState = TFtpDownload::TState;

// Returning fewer bytes than offered makes curl end the transfer with a write error; the flags set
// here let MapResult report the real cause. Exactly MaxSize bytes in total are accepted, and one
// more is refused before it is written.
size_t WriteBody(char* data, size_t size, size_t count, void* user) {
    auto* state = static_cast<TState*>(user);
    const size_t bytes = size * count;
    if (state->Received + bytes > state->MaxSize) {
        state->TooLarge = true;
        return 0;
    }
    if (!state->WritePieces(data, bytes)) {
        state->SaveFailed = true;
        return 0;
    }
    state->Received += bytes;
    return bytes;
}

// A reply beginning "230" marks the login accepted. Of each outgoing command only the upper-cased
// verb is kept, so "PASS secret" is stored as "PASS" and the password never lands in the state.
// Returning 0 is what curl expects of this callback.
int TraceCommand(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto* state = static_cast<TState*>(user);
    const std::string_view line(data, size);
    if (type == CURLINFO_HEADER_IN && line.substr(0, 3) == "230") state->LoggedIn = true;
    if (type != CURLINFO_HEADER_OUT) return 0;
    state->LastCommand = platform::UpperAscii(line.substr(0, line.find(' ')));
    return 0;
}

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The flags come first because a write abort reaches here as a write error, which the switch would
// only map to ssFtpError.
SurfaceStatus MapResult(CURLcode code, const TState& state) {
    if (state.SaveFailed) return ssFileLoadError;
    if (state.TooLarge) return ssFtpFileNotFound;
    switch (code) {
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT:
        return ssNetworkError;
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
        return ssFtpServerError;
    case CURLE_OPERATION_TIMEDOUT:
        // A server that took the connection but never greeted or answered
        // the login is as unreachable as one that refused it.
        return state.LoggedIn ? ssFtpFileNotFound : ssFtpServerError;
    case CURLE_LOGIN_DENIED:
        // A refusal right after PASS blames the password; any other refusal blames the user name.
        return state.LastCommand == "PASS" ? ssFtpPasswordError : ssFtpUserError;
    case CURLE_REMOTE_FILE_NOT_FOUND:
    case CURLE_REMOTE_ACCESS_DENIED:
    case CURLE_FTP_COULDNT_RETR_FILE:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
    case CURLE_FTP_WEIRD_PASV_REPLY:
    case CURLE_FTP_WEIRD_227_FORMAT:
    case CURLE_FTP_CANT_GET_HOST:
    case CURLE_FTP_ACCEPT_FAILED:
    case CURLE_FTP_ACCEPT_TIMEOUT:
    case CURLE_GOT_NOTHING:
        return ssFtpFileNotFound;
    default:
        return ssFtpError;
    }
}

} // namespace

TFtpDownload::TFtpDownload() : State(std::make_unique<TState>()) {}

TFtpDownload::~TFtpDownload() = default;

SurfaceStatus TFtpDownload::Start(const TFtpRequest& request) {
    // Aborting first deletes the previous transfer's part file before the fresh state forgets its
    // name, and the new state starts its counters at zero.
    Abort();
    State = std::make_unique<TState>();
    TState& s = *State;
    GlobalInit();
    s.Multi = curl_multi_init();
    s.Easy = curl_easy_init();
    if (!s.Multi || !s.Easy) {
        s.Close(false);
        return ssNetworkError;
    }
    s.LocalFile = request.LocalFile;
    s.PartFile = request.LocalFile + ".part";
    s.MaxSize = request.Limits.MaxSize;
    s.Fd = ::open(s.PartFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (s.Fd < 0) {
        // The name is cleared so Close won't unlink a file this call failed to open.
        s.PartFile.clear();
        s.Close(false);
        return ssFileLoadError;
    }
    const std::string url =
        "ftp://" + request.Server + ":" + std::to_string(request.Limits.Port) + "/" + request.Path;
    CURL* e = s.Easy;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(e, CURLOPT_USERNAME, request.User.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, request.Password.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.Limits.ConnectTimeoutMs));
    // A transfer that stays below LowSpeedBytes per second for LowSpeedSeconds ends as a time-out;
    // the defaults are 1 byte/s for 30 s.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.Limits.LowSpeedBytes));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.Limits.LowSpeedSeconds));
    // This refuses only a size the server announces; WriteBody enforces the same limit on data
    // that arrives unannounced.
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.Limits.MaxSize));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);
    // The trace only remembers command verbs and whether the login was
    // accepted; with a trace function set, curl writes nothing of its own.
    curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, TraceCommand);
    curl_easy_setopt(e, CURLOPT_DEBUGDATA, &s);
    // Curl only calls the debug function when verbose is on.
    curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
    if (curl_multi_add_handle(s.Multi, e) != CURLM_OK) {
        s.Close(false);
        return ssNetworkError;
    }
    s.Running = true;
    return ssDownloading;
}

SurfaceStatus TFtpDownload::Step() {
    TState& s = *State;
    // After completion or a failure the handles are gone, so further calls get ssFtpError.
    if (!s.Running) return ssFtpError;
    int running = 0;
    if (curl_multi_perform(s.Multi, &running) != CURLM_OK) {
        s.Close(false);
        return ssNetworkError;
    }
    curl_off_t length = -1;
    // The announced size is picked up as soon as curl knows it and kept in 32 bits; until then
    // FileSize stays SizeUnknown and the progress has no total.
    if (curl_easy_getinfo(s.Easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0)
        s.FileSize = static_cast<uint32_t>(length);
    int left = 0;
    CURLMsg* message = curl_multi_info_read(s.Multi, &left);
    // The multi handle holds one easy handle, so the first DONE message is this transfer's end.
    if (!message || message->msg != CURLMSG_DONE) return ssDownloading;
    const CURLcode code = message->data.result;
    if (code != CURLE_OK) {
        const SurfaceStatus status = MapResult(code, s);
        s.Close(false);
        return status;
    }
    return Finish();
}

SurfaceStatus TFtpDownload::Finish() {
    TState& s = *State;
    s.CloseCurl();
    // A size told and not reached is a torn transfer.
    if (s.FileSize != SizeUnknown && s.Received != s.FileSize) {
        s.Close(false);
        return ssFtpFileNotFound;
    }
    // Fd is set to -1 before Close on every path, so the descriptor is never closed twice.
    if (::fsync(s.Fd) != 0 || ::close(s.Fd) != 0) {
        s.Fd = -1;
        s.Close(false);
        return ssFileLoadError;
    }
    s.Fd = -1;
    if (std::rename(s.PartFile.c_str(), s.LocalFile.c_str()) != 0) {
        s.Close(false);
        return ssFileLoadError;
    }
    // Clearing the name keeps Abort and the destructor from unlinking a path that now belongs to
    // nobody.
    s.PartFile.clear();
    return ssDownloaded;
}

void TFtpDownload::Abort() {
    if (State) State->Close(false);
}

uint32_t TFtpDownload::FileSize() const {
    return State->FileSize;
}

uint64_t TFtpDownload::Received() const {
    return State->Received;
}
