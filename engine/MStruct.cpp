// The configuration module: start-up options from the command line and "@"
// parameter files, the data root and its folders, rack position codes, packed
// dates, and the sink through which workers post status text to the main
// window. Options and folders are written on the main thread while the
// module starts and only read afterwards, without a lock; SinkLock guards
// the main window's sink, so the window can withdraw it while workers post.

#include "MStruct.h"

#include "Folders.h"
#include "Format.h"
#include "Text.h"
#include "utils.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

TConfig Config;
TPaths Paths;
std::string DataRoot;

namespace {

using platform::Trim;
using platform::UpperAscii;

// Tells "ECLEAR not given" apart from every value a user can give.
constexpr int32_t EventKeepDaysUnset = 2147483647;
constexpr int32_t EventKeepDaysDefault = 21;

using TFileId = std::pair<dev_t, ino_t>;

// The parameter files being read, outermost first.
struct TParamFiles {
    // Holds the device and inode of each file, so a file reached again under another name still
    // counts as open.
    std::vector<TFileId> Open;
};

void ApplyParam(std::string_view param, TParamFiles& files);

// Accepts an optional sign followed by decimal digits only; an empty text or a lone sign fails.
// Digits are summed in 64 bits and stop past 2147483648. So "-2147483648" parses, while
// "2147483648" is turned down at the final check.
bool ParseInt32(std::string_view text, int32_t& result) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return false;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
        if (value > int64_t{2147483648}) return false;
    }
    if (negative) value = -value;
    if (value > 2147483647) return false;
    result = static_cast<int32_t>(value);
    return true;
}

// UDP and LOST are unsigned: a negative value is ignored like a non-number.
void SetUnsigned(std::string_view value, uint32_t& field) {
    int32_t number = 0;
    if (ParseInt32(value, number) && number >= 0) field = static_cast<uint32_t>(number);
}

void SetLogin(std::string_view value) {
    auto colon = value.find(':');
    std::string user(value.substr(0, colon));
    // Without a colon, the whole value is the user name and the password already set is kept.
    std::string password = colon == std::string_view::npos ? Config.LoginPassword
                                                           : std::string(value.substr(colon + 1));
    // The credentials go out as Latin-1 bytes (the element managers compare
    // those); the value itself is not echoed, it holds a password.
    if (!platform::IsLatin1Text(user) || !platform::IsLatin1Text(password)) {
        std::fprintf(stderr, "LOGIN value holds a character outside Latin-1: ignored\n");
        return;
    }
    // The limit covers user name and password together, counted in Latin-1 bytes rather than UTF-8
    // bytes.
    if (platform::Utf8ToLatin1(user).size() + platform::Utf8ToLatin1(password).size() >
        MaxLoginLength) {
        std::fprintf(stderr, "LOGIN value too long (more than %zu characters): ignored\n",
                     MaxLoginLength);
        return;
    }
    Config.LoginUser = std::move(user);
    Config.LoginPassword = std::move(password);
}

void AddNedDir(std::string_view value) {
    if (value.empty()) return;
    std::string dir(value);
    if (dir.back() != '/' && dir.back() != '\\') dir += '/';
    Config.NedDirs.push_back(std::move(dir));
}

// key arrives upper-cased. Unknown keys are ignored. ECFORCE, SYSLOG and HIDEEVENT ignore their
// value and only switch a setting.
void ApplyOption(const std::string& key, std::string_view value) {
    int32_t number = 0;
    if (key == "UDP") return SetUnsigned(value, Config.UdpTimeout);
    if (key == "LOST") return SetUnsigned(value, Config.LostTime);
    if (key == "ECLEAR") {
        // A value that does not parse keeps the earlier setting, which at start-up is the unset
        // marker.
        if (ParseInt32(value, number)) Config.EventKeepDays = number;
        return;
    }
    if (key == "ECFORCE") {
        Config.EventClearForce = 1;
        return;
    }
    if (key == "SYSLOG") {
        Config.SysLog = 1;
        return;
    }
    if (key == "FTPSERVER") {
        Config.FtpServer = value;
        return;
    }
    if (key == "FTPUSER") {
        Config.FtpUser = value;
        return;
    }
    if (key == "FTPPASS") {
        Config.FtpPass = value;
        return;
    }
    if (key == "FTPDIR") {
        Config.FtpDir = value;
        for (char& c : Config.FtpDir)
            if (c == '\\') c = '/';
        return;
    }
    if (key == "LOGIN") return SetLogin(value);
    if (key == "PROFILE") {
        Config.Profile = value;
        return;
    }
    if (key == "HOSTEXPORT") {
        Config.HostExport = value;
        return;
    }
    if (key == "NEDDIR") return AddNedDir(value);
    if (key == "HIDEEVENT") Config.ShowEvents = 0;
}

bool FileIdOf(const std::string& path, TFileId& id) {
    struct stat st {};
    // Only regular files qualify, so for a folder or a missing name the caller tries the other
    // spelling or gives up.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    id = {st.st_dev, st.st_ino};
    return true;
}

// std::getline splits at LF only, so a CRLF line keeps its CR, which is removed here. A UTF-8 byte
// order mark is dropped from any line that begins with one.
std::string_view StripLineEnds(std::string_view line) {
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (line.starts_with(bom)) line.remove_prefix(bom.size());
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Reads a file named as given, else upper-cased. A file already being read
// is skipped, so files that name each other end.
void ReadParamFile(const std::string& name, TParamFiles& files) {
    std::string path = name;
    TFileId id;
    if (!FileIdOf(path, id)) {
        path = UpperAscii(name);
        if (!FileIdOf(path, id)) return;
    }
    // Nesting is limited to MaxParamFileDepth files. A deeper "@" reference is ignored without a
    // message.
    if (files.Open.size() >= MaxParamFileDepth) return;
    for (const TFileId& open : files.Open)
        if (open == id) return;
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    // A file counts as open only while its lines are applied. It is popped afterwards, so a later,
    // non-nested reference may read it again.
    files.Open.push_back(id);
    std::string line;
    while (std::getline(in, line))
        ApplyParam(StripLineEnds(line), files);
    files.Open.pop_back();
}

void ApplyParam(std::string_view param, TParamFiles& files) {
    auto eq = param.find('=');
    std::string_view keyText = param.substr(0, eq);
    // Only the value is trimmed, so a key with surrounding spaces matches no option. Without '=',
    // the value is empty.
    std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : Trim(param.substr(eq + 1));
    if (keyText.starts_with('/')) keyText.remove_prefix(1);
    if (keyText.empty()) return;
    // The file name is what follows '@', up to any '='. So "@opts.txt" and "/@opts.txt" read the
    // same file.
    if (keyText.front() == '@') return ReadParamFile(std::string(keyText.substr(1)), files);
    ApplyOption(UpperAscii(keyText), value);
}

std::string CurrentFolder() {
    char buf[4096];
    if (!getcwd(buf, sizeof buf)) return {};
    return buf;
}

// The documents folder may be missing on a fresh account; it is created with
// its parents, the data root below it as one folder.
bool FormDataRoot() {
    std::string documents = platform::CommonDocumentsDir();
    if (documents.empty()) documents = CurrentFolder();
    if (documents.empty()) {
        std::fprintf(stderr, "Cannot determine the documents folder\n");
        return false;
    }
    if (documents.back() == '/') documents.pop_back();
    if (Config.Profile.empty()) {
        DataRoot = documents + "/Telvoran.v3/";
    } else {
        std::string profile;
        if (!SafePathName(Config.Profile, profile)) {
            std::fprintf(stderr, "Invalid profile name \"%s\"\n", Config.Profile.c_str());
            return false;
        }
        DataRoot = platform::Format("%s/Telvoran_%s.v3/", {documents, profile});
    }
    // Only the documents folder is created here. The data root and its subfolders come later, in
    // CreateFolders.
    platform::CreateFolderTree(documents);
    return true;
}

void CreateFolders() {
    // Parents come before their subfolders. NedDirs[0] is the data root's "Ned/" folder, which
    // MStructInitialize inserts before calling this. Afterwards only the Data and Events folders
    // are checked.
    platform::CreateFolder(DataRoot);
    platform::CreateFolder(Paths.DataDir);
    platform::CreateFolder(Config.NedDirs[0]);
    platform::CreateFolder(Paths.BinEventDir);
    platform::CreateFolder(Paths.EventsDir);
}

bool IsLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

bool IsValidDate(int year, int month, int day) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return false;
    int last = days[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
    return day <= last;
}

struct TDate {
    int Year, Month, Day;
};

TDate UnpackDate(uint16_t date) {
    // Bits 15-9 hold the year after 2000, bits 8-5 the month and bits 4-0 the day. So years run
    // from 2000 to 2127, and a month field of 0 or 13-15 is invalid.
    return {2000 + (date >> 9), (date >> 5) & 0x0F, date & 0x1F};
}

bool ParseDigits(std::string_view text, int& value) {
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return !text.empty();
}

// PostToMainForm holds SinkLock while it calls the sink. So SetMainFormSink(nullptr) waits for a
// post in progress, and no post reaches the old sink after it returns. StatusText must not post or
// set the sink itself, because std::mutex is not recursive.
std::mutex SinkLock;
IMainFormSink* MainFormSink = nullptr;

} // namespace

void ParseCommandLine(int argc, const char* const* argv) {
    // argv[0] is skipped. The arguments are applied one by one in order, so a later option
    // overrides an earlier one.
    for (int i = 1; i < argc; ++i)
        ProcessParam(argv[i]);
}

void ProcessParam(std::string_view param) {
    TParamFiles files;
    ApplyParam(param, files);
}

void LoadParamFile(const std::string& fileName) {
    TParamFiles files;
    ReadParamFile(fileName, files);
}

std::string DataPath(std::string_view name) {
    return Paths.DataDir + std::string(name);
}

std::string EventsPath(std::string_view name) {
    return Paths.EventsDir + std::string(name);
}

std::string ExePath(std::string_view name) {
    return Paths.ExeDir + std::string(name);
}

std::string NedPath(int index, std::string_view name) {
    if (index < 0 || static_cast<size_t>(index) >= Config.NedDirs.size()) return {};
    return Config.NedDirs[static_cast<size_t>(index)] + std::string(name);
}

bool SafePathName(std::string_view name, std::string& safe) {
    // "." and ".." are refused. Other names have separators and control characters replaced by
    // '_', so "a/b" becomes "a_b" and stays a single folder name.
    if (name == "." || name == "..") return false;
    safe.assign(name);
    for (char& c : safe)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < ' ' || c == '\x7F') c = '_';
    return true;
}

bool MStructInitialize(int argc, const char* const* argv) {
    Config = TConfig{};
    // The marker lets an ECLEAR from the command line win. The default is set only if no ECLEAR
    // value parsed.
    Config.EventKeepDays = EventKeepDaysUnset;
    ParseCommandLine(argc, argv);
    if (Config.EventKeepDays == EventKeepDaysUnset) Config.EventKeepDays = EventKeepDaysDefault;
    Paths.ExeDir = platform::ProgramDir();
    // Profile must already be read from the command line, because it names the data root.
    if (!FormDataRoot()) return false;
    Paths.DataDir = DataRoot + "Data/";
    Paths.BinEventDir = Paths.DataDir + "BinEvent/";
    Paths.EventsDir = Paths.DataDir + "Events/";
    // The two default Ned folders go in front. NedPath(0) is the data root's folder, NedPath(1)
    // the program folder's, and NEDDIR entries follow from index 2.
    Config.NedDirs.insert(Config.NedDirs.begin(), {DataRoot + "Ned/", Paths.ExeDir + "Ned/"});
    CreateFolders();
    for (const std::string* folder : {&Paths.DataDir, &Paths.EventsDir}) {
        if (platform::FolderExists(*folder)) continue;
        // The folder that failed, with the system's reason: its own creation
        // tried once more, or what stands in its place.
        std::string reason = std::strerror(ENOTDIR);
        // EEXIST means something else already holds the name, so the ENOTDIR text stays as the
        // reason.
        if (!platform::CreateFolder(*folder) && errno != EEXIST) reason = std::strerror(errno);
        if (platform::FolderExists(*folder)) continue;
        std::fprintf(stderr, "Cannot create the data folder \"%s\": %s\n", folder->c_str(),
                     reason.c_str());
        return false;
    }
    return true;
}

void MStructFinalize() {
    Config = TConfig{};
    Paths = TPaths{};
    DataRoot.clear();
}

// The code holds decimal parts: shelf*10000 + row*100 + slot. On a wide rack each stored row spans
// two shown rows. Slots 1-12 go to the odd row, 13-24 to the even row less 12, and 25 to slot 14
// of the even row. Example: 30213 wide gives shelf 3, row 4, slot 1.
void DecodePosition(uint32_t code, bool wide, int& shelf, int& row, int& slot) {
    shelf = static_cast<int>(code / 10000);
    row = static_cast<int>(code % 10000 / 100);
    slot = static_cast<int>(code % 100);
    if (row < 1) row = 1;
    if (!wide) return;
    row *= 2;
    if (slot <= 12)
        --row;
    else if (slot == 25)
        slot = 14;
    else
        slot -= 12;
}

// Inverse of DecodePosition. On a wide rack an even shown row adds 12 to the slot, with 14
// becoming 25, and two shown rows fold into one. Example: shelf 3, row 4, slot 14 wide gives
// 30225.
uint32_t EncodePosition(int shelf, int row, int slot, bool wide) {
    if (row < 1) row = 1;
    if (wide) {
        if ((row - 1) % 2 == 1) {
            slot += 12;
            if (slot == 26) slot = 25;
        }
        row = (row - 1) / 2 + 1;
    }
    return static_cast<uint32_t>(shelf) * 10000u + static_cast<uint32_t>(row) * 100u +
           static_cast<uint32_t>(slot);
}

std::string FormatPosition(int shelf, int row, int slot, bool wide) {
    // The text comes from the encoded code, so slim shelf 3, row 2, slot 5 prints "302.05". The
    // shelf part has at most six digits, so 16 bytes are enough.
    const uint32_t code = EncodePosition(shelf, row, slot, wide);
    // "%d%.2d.%.2d" of the code's three parts, written directly: a tree load
    // makes one per unit, and a format pass costs more than the rest of it.
    char text[16];
    char* end = std::to_chars(text, text + sizeof text, code / 10000).ptr;
    const uint32_t rowPart = code % 10000 / 100;
    const uint32_t slotPart = code % 100;
    *end++ = static_cast<char>('0' + rowPart / 10);
    *end++ = static_cast<char>('0' + rowPart % 10);
    *end++ = '.';
    *end++ = static_cast<char>('0' + slotPart / 10);
    *end++ = static_cast<char>('0' + slotPart % 10);
    return std::string(text, end);
}

std::string PositionToStr(uint32_t code, bool wide) {
    int shelf = 0, row = 0, slot = 0;
    // Example: 30213 wide decodes to shelf 3, row 4, slot 1, which encodes back to "302.13". A
    // stored row of 0 comes out as 01.
    DecodePosition(code, wide, shelf, row, slot);
    return FormatPosition(shelf, row, slot, wide);
}

// Puts the row less one in the high four bits and the slot in the low four bits: row 3, slot 5
// gives 0x25.
uint8_t MakeSlotByte(int row, int slot) {
    if (row < 1) row = 1;
    return static_cast<uint8_t>(
        (static_cast<unsigned>(row - 1) << 4 | static_cast<unsigned>(slot)) & 0xFF);
}

void SplitSlotByte(uint8_t slotByte, int& rowIndex, int& slot) {
    rowIndex = slotByte >> 4;
    slot = slotByte & 0x0F;
}

uint32_t EncodePositionFromSlotByte(int shelf, uint8_t slotByte, bool wide) {
    return EncodePosition(shelf, (slotByte >> 4) + 1, slotByte & 0x0F, wide);
}

// The top three mask bits are flags. Bit 29 inverts the low 29 bits of value, and bit 30 reads the
// result as signed. If no flag is set, value comes back unchanged. The other mask bits pick bits
// of value, highest first, packed into the low end of the result.
int32_t ExtractBits(uint32_t mask, int32_t value) {
    constexpr uint32_t invertBit = 1u << 29, signBit = 1u << 30, activeBit = 1u << 31;
    if ((mask & (invertBit | signBit | activeBit)) == 0) return value;
    uint32_t bits = static_cast<uint32_t>(value);
    if (mask & invertBit) bits ^= 0x1FFFFFFF;
    uint32_t result = 0;
    int n = 0;
    for (int i = 28; i >= 0; --i) {
        if ((mask >> i & 1) == 0) continue;
        result = result << 1 | (bits >> i & 1);
        ++n;
    }
    if (n == 0) return 0;
    // Example: mask bit 31 | bit 30 | 0xF0 with value 0xA0 picks 1010. That is 10 unsigned, or 10
    // - 16 = -6 signed.
    if ((mask & signBit) && (result >> (n - 1) & 1))
        return static_cast<int32_t>(result) - static_cast<int32_t>(1u << n);
    return static_cast<int32_t>(result);
}

std::string PackedDateToStr(uint16_t date) {
    TDate d = UnpackDate(date);
    // An invalid date prints as dashes of the same width. This includes 0, which StrToPackedDate
    // returns on failure.
    if (!IsValidDate(d.Year, d.Month, d.Day)) return "----------";
    return platform::Format("%.4d-%.2d-%.2d", {d.Year, d.Month, d.Day});
}

std::string PackedDateToShortStr(uint16_t date) {
    TDate d = UnpackDate(date);
    if (!IsValidDate(d.Year, d.Month, d.Day)) return "------";
    return platform::Format("%.2d%.2d%.2d", {d.Year % 100, d.Month, d.Day});
}

uint16_t StrToPackedDate(std::string_view text) {
    int year = 0, month = 0, day = 0;
    if (text.size() < 10) return 0;
    // The characters at offsets 4 and 7 are not checked, so any separator is accepted. Text past
    // ten characters is ignored.
    if (!ParseDigits(text.substr(0, 4), year) || !ParseDigits(text.substr(5, 2), month) ||
        !ParseDigits(text.substr(8, 2), day))
        return 0;
    if (year < 2000 || !IsValidDate(year, month, day)) return 0;
    uint32_t packed = static_cast<uint32_t>(day) | static_cast<uint32_t>(month) << 5 |
                      static_cast<uint32_t>(year - 2000) << 9;
    // A year from 2128 on puts 128 or more above bit 9, which is at least 65536, so it gives 0.
    return packed > 0xFFFF ? 0 : static_cast<uint16_t>(packed);
}

std::string UnixToStr(uint32_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm utc {};
    gmtime_r(&t, &utc);
    return platform::Format(
        "%.4d-%.2d-%.2d %.2d:%.2d:%.2d",
        {utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec});
}

uint16_t Crc16Update(uint16_t crc, uint8_t value) {
    // Feeds one byte through CalcCrc16, continuing from crc.
    return CalcCrc16(crc, &value, 1);
}

void SetMainFormSink(IMainFormSink* sink) {
    std::lock_guard<std::mutex> guard(SinkLock);
    MainFormSink = sink;
}

void PostToMainForm(uint16_t code, std::string_view text) {
    std::lock_guard<std::mutex> guard(SinkLock);
    if (!MainFormSink) return;
    MainFormSink->StatusText(code, std::string(text));
}
