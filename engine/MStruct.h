#pragma once

// The configuration module: start-up options (Config), folders (Paths),
// rack positions, packed dates and the main window's status sink. Written
// while the module starts, read by every thread afterwards.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Start-up options. Written only while the configuration module starts (and
// AddFu by the schema upgrade, still before any worker exists); read by every
// thread without a lock afterwards.
struct TConfig {
    uint8_t ShowEvents = 1;
    uint32_t UdpTimeout = 2000;
    uint32_t LostTime = 10000;
    int32_t EventKeepDays = 21;
    uint8_t EventClearForce = 0;
    uint8_t SysLog = 0;
    uint8_t AddFu = 0;
    std::string FtpServer;
    std::string FtpUser = "anonymous";
    std::string FtpPass;
    std::string FtpDir;
    std::string LoginUser;
    std::string LoginPassword;
    std::string Profile;
    std::string HostExport;
    std::vector<std::string> NedDirs;
};

// The program's folders, each ending in "/".
struct TPaths {
    std::string ExeDir;
    std::string DataDir;
    std::string BinEventDir;
    std::string EventsDir;
};

extern TConfig Config;
extern TPaths Paths;
// The profile's data root, ending in "/".
extern std::string DataRoot;

// Longest LOGIN value (user and password together, in characters, which go
// out as one Latin-1 byte each) that is accepted.
inline constexpr size_t MaxLoginLength = 252;
// Nesting limit of parameter files.
inline constexpr size_t MaxParamFileDepth = 16;

void ParseCommandLine(int argc, const char* const* argv);
void ProcessParam(std::string_view param);
void LoadParamFile(const std::string& fileName);

std::string DataPath(std::string_view name);
std::string EventsPath(std::string_view name);
std::string ExePath(std::string_view name);
// The description-file folder of that index + name; empty when the index is
// outside the list.
std::string NedPath(int index, std::string_view name);

// Turns a name into one safe path component: "/", "\", NUL and control
// characters become "_". False for "." and "..", which cannot be made safe.
bool SafePathName(std::string_view name, std::string& safe);

// The configuration module: defaults, command line, folders. False when no
// usable data folder could be set up (the reason is on stderr).
bool MStructInitialize(int argc, const char* const* argv);
void MStructFinalize();

// Rack positions: code = shelf * 10000 + row * 100 + slot; shelf, row and
// slot arguments and results are in slim-rack terms (rows of up to 14 slots).
void DecodePosition(uint32_t code, bool wide, int& shelf, int& row, int& slot);
uint32_t EncodePosition(int shelf, int row, int slot, bool wide);
std::string FormatPosition(int shelf, int row, int slot, bool wide);
std::string PositionToStr(uint32_t code, bool wide);
uint8_t MakeSlotByte(int row, int slot);
void SplitSlotByte(uint8_t slotByte, int& rowIndex, int& slot);
uint32_t EncodePositionFromSlotByte(int shelf, uint8_t slotByte, bool wide);

int32_t ExtractBits(uint32_t mask, int32_t value);

std::string PackedDateToStr(uint16_t date);
std::string PackedDateToShortStr(uint16_t date);
uint16_t StrToPackedDate(std::string_view text);
std::string UnixToStr(uint32_t seconds);

uint16_t Crc16Update(uint16_t crc, uint8_t value);

// What workers post to the main window. The window implements it and queues
// the work to its own thread; every call may come from any thread.
class IMainFormSink {
public:
    virtual ~IMainFormSink() = default;
    // Status-bar text for one panel.
    virtual void StatusText(uint16_t panel, std::string text) = 0;
    // Progress-bar operation: 0 show (value != 0) or hide, 1 minimum,
    // 2 maximum, 3 step, 4 position, 5 step once.
    virtual void Progress(uint16_t operation, int32_t value) = 0;
};

// The main window sets itself when it exists and clears it before it goes;
// clearing waits for a post in progress.
void SetMainFormSink(IMainFormSink* sink);
void PostToMainForm(uint16_t code, std::string_view text);
