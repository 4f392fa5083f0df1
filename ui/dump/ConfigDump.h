#pragma once

#include "RRProtocol.h"
#include "ThreadBase.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class TDeviceNodeBase;

// ---------------------------------------------------------------------------
// The .dcf file: a 62-byte header, then the configuration bytes.
//   0 version uint32 (1)   4 name: length byte + 30 chars   35 date: length
//   byte + 20 chars   56 address uint32   60 length uint16   62 data
// Numbers are little-endian; unused name and date bytes are 0.

inline constexpr size_t DcfHeaderSize = 62;
inline constexpr uint32_t DcfVersion = 1;
inline constexpr size_t DcfNameMax = 30;
inline constexpr size_t DcfDateMax = 20;
// Largest file that can match a header: the length field is 16 bits.
inline constexpr size_t DcfFileMax = DcfHeaderSize + 0xFFFF;

struct TDcfHeader {
    uint32_t Version = DcfVersion;
    std::string Name; // Latin-1, at most 30 bytes
    std::string Date; // at most 20 characters
    uint32_t Address = 0;
    uint16_t Length = 0;
};

// Writes the header into out; the name and the date are cut to their room.
void WriteDcfHeader(const TDcfHeader& header, std::span<uint8_t, DcfHeaderSize> out);
// Reads the header; nothing when a length byte passes its field (30, 20).
std::optional<TDcfHeader> ReadDcfHeader(std::span<const uint8_t, DcfHeaderSize> in);

// ---------------------------------------------------------------------------
// Outcomes of a dump: the thread's result is an index into these texts.

enum TConfigDumpResult : int {
    cdError = 0,
    cdNoStream = 1,
    cdReadFailed = 2,
    cdFileWriteFailed = 3,
    cdSaved = 4,
    cdFileReadFailed = 5,
    cdFileTooSmall = 6,
    cdFileSizeMismatch = 7,
    cdVersionMismatch = 8,
    cdNameMismatch = 9,
    cdLengthMismatch = 10,
    cdAddressMismatch = 11,
    cdWriteFailed = 12,
    cdApplyFailed = 13,
    cdLoaded = 14,
};

inline constexpr std::array<std::string_view, 15> ConfigDumpMessages{
    "Error",
    "Cannot create memory stream",
    "Cannot read configuration from device",
    "Cannot write configuration file",
    "Configuration saved successfull",
    "Cannot read configuration file",
    "Configuration file too small",
    "Configuration file size mismatches",
    "Configuration file version mismatches",
    "Device name mismatches",
    "Configuration size mismatches",
    "Configuration address mismatches",
    "Cannot load configuration to device",
    "Cannot apply loaded configuration",
    "Configuration load successfull",
};

// Unit commands of the dump.
inline constexpr uint8_t DumpReadCommand = 'L';
inline constexpr uint8_t DumpWriteCommand = 'l';
inline constexpr uint8_t DumpApplyCommand = 's';
inline constexpr std::array<uint8_t, 3> DumpApplyData{0x00, 0x00, 0x40};
// Address and selector in front of the data of a write.
inline constexpr size_t DumpWriteOverhead = 5;
inline constexpr uint32_t DumpRequestTimeoutMs = 3000;
inline constexpr int DumpTries = 3;
inline constexpr uint32_t DumpWriteRetryPauseMs = 200;

// How far a dump has come; written by the dump thread, read by the form.
struct TDumpProgress {
    std::atomic<uint32_t> Max{0};
    std::atomic<uint32_t> Position{0};
};

// ---------------------------------------------------------------------------
// The dump thread: one request record at a time to one unit, completed back
// into this thread's queue by the request sink (the Connection thread).

class TDumpThread : public TThreadBase {
public:
    TDumpThread(std::shared_ptr<TDeviceNodeBase> node, std::string fileName,
                std::shared_ptr<TThreadBase> sink, std::shared_ptr<TDumpProgress> progress);
    ~TDumpThread() override;

    const std::string& FileName() const { return FileName_; }

protected:
    // Sends one command and waits until the sink hands the record back (the
    // sink completes it within its time-out). True when it was answered
    // with result 0 and reply status 0.
    bool Request(uint8_t cmd, std::span<const uint8_t> data);
    bool ReadBlock(uint32_t address, uint8_t selector, uint8_t count);
    bool WriteBlock(uint32_t address, uint8_t selector, std::span<const uint8_t> data);
    // Reads size bytes from address in chunks of at most limit into stream.
    bool ReadConfig(std::vector<uint8_t>& stream, uint32_t address, uint32_t limit, uint32_t size);
    // Writes data to address in frames of at most limit bytes.
    bool WriteConfig(std::span<const uint8_t> data, uint32_t address, uint32_t limit);
    // The local date and time as the header holds it.
    static std::string DateText();
    bool Stopping() const { return StopEvent.IsSet(); }
    void SetProgress(uint32_t position, uint32_t max);

    std::shared_ptr<TThreadBase> Sink;
    std::shared_ptr<TDumpProgress> Progress;
    std::shared_ptr<TDeviceNodeBase> Node;
    TRequestRecord Record;
    std::string FileName_;

private:
    uint8_t SlotByte = 0;
};

class TConfigDump : public TDumpThread {
public:
    // load: write the file into the unit; otherwise save the unit into it.
    TConfigDump(std::shared_ptr<TDeviceNodeBase> node, bool load, std::string fileName,
                std::shared_ptr<TThreadBase> sink, std::shared_ptr<TDumpProgress> progress);

    // True once the dump has ended; Result is final from then on.
    bool Ended() const { return Ended_.load(); }
    // Index into ConfigDumpMessages.
    int Result() const { return Result_.load(); }
    std::string_view ResultText() const;

protected:
    void Execute() override;

private:
    int Save();
    int Load();
    // The header checks of a loaded file; cdLoaded when all pass.
    int CheckFile(const std::vector<uint8_t>& file, uint64_t fileSize, TDcfHeader& header) const;

    const uint8_t Direction;
    std::atomic<int> Result_{cdError};
    std::atomic<bool> Ended_{false};
};

// Writes bytes to a temporary file beside path and renames it into place.
bool SaveDcfFile(const std::string& path, std::span<const uint8_t> bytes);
// Reads at most DcfFileMax bytes of the file; size is its whole size.
bool LoadDcfFile(const std::string& path, std::vector<uint8_t>& bytes, uint64_t& size);
