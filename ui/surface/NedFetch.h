#pragma once

// The pure parts of the description-file load: the load statuses and their
// texts, the local search, the FTP path encoding and a step-wise FTP
// download. No widgets: the loader form drives these from its timer.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum SurfaceStatus : uint8_t {
    ssIdle = 0,
    ssLoading = 1,
    ssNotFound = 2,
    ssFileLoadError = 3,
    ssCorrupted = 4,
    ssLoaded = 5,
    ssNetworkError = 6,
    ssFtpError = 7,
    ssFtpServerError = 8,
    ssFtpUserError = 9,
    ssFtpPasswordError = 10,
    ssFtpFileNotFound = 11,
    ssDownloading = 12,
    ssDownloaded = 13,
};

inline constexpr std::array<std::string_view, 14> SurfaceStatusTexts{
    "Idle",
    "Loading",
    "Device file not found",
    "File load error",
    "Corrupted file",
    "Loaded success",
    "Network error",
    "Ftp error",
    "Ftp server error",
    "Ftp username error",
    "Ftp password error",
    "Ftp file not found",
    "Downloading file from ftp server",
    "File downloaded success",
};

// The text of a status; empty for a value outside the table.
std::string_view GetStatusText(uint8_t status);

// The description-file name of a device name: every "/" becomes "-".
std::string NedFileName(std::string_view name);

// Searches the folders in order; in each, the exact name first, then a
// case-insensitive match. The path found, or nothing.
std::optional<std::string> FindNedFile(const std::vector<std::string>& folders,
                                       std::string_view name);

// The URL path of FtpDir/name: every segment percent-encoded (unreserved
// characters kept), "/" only between segments. The name is the program's
// (UTF-8) and is asked for in its Latin-1 bytes, as units give it ('?' for a
// character outside Latin-1); the local folders keep the UTF-8 name. An
// empty or absolute folder starts at the server's root, any other at the
// login folder. Nothing when a byte below 0x20 or 0x7F occurs.
std::optional<std::string> EncodeFtpPath(std::string_view ftpDir, std::string_view name);

// Limits of one download; the program uses the defaults, tests shorten them.
struct TFtpLimits {
    uint16_t Port = 21;
    uint32_t ConnectTimeoutMs = 30000;
    uint32_t LowSpeedBytes = 1; // per second
    uint32_t LowSpeedSeconds = 30;
    uint64_t MaxSize = 16u << 20;
};

struct TFtpRequest {
    std::string Server;
    std::string User;
    std::string Password;
    std::string Path; // encoded, from EncodeFtpPath
    std::string LocalFile;
    TFtpLimits Limits;
};

// One FTP download into LocalFile + ".part", driven step by step so the
// caller's thread never blocks on the server. Renamed into place, after a
// sync, only when complete; every failure leaves no file.
class TFtpDownload {
public:
    static constexpr uint32_t SizeUnknown = 0xFFFFFFFFu;
    static constexpr size_t PieceSize = 512;

    TFtpDownload();
    ~TFtpDownload();
    TFtpDownload(const TFtpDownload&) = delete;
    TFtpDownload& operator=(const TFtpDownload&) = delete;

    // ssDownloading when the transfer started, else its failure status.
    SurfaceStatus Start(const TFtpRequest& request);
    // Moves the transfer on without waiting: ssDownloading while it runs,
    // then ssDownloaded or the failure status.
    SurfaceStatus Step();
    // Ends a running transfer and removes its partial file.
    void Abort();

    // The remote size (low 32 bits) once the server told it.
    uint32_t FileSize() const;
    uint64_t Received() const;

    struct TState;

private:
    SurfaceStatus Finish();

    std::unique_ptr<TState> State;
};
