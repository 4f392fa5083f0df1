// The configuration dump thread against a scripted element manager on its
// own loopback address, through the real Connection thread: the chunks it
// asks for, the .dcf bytes it writes, every check of a loaded file, units
// that refuse, and a stop while a request is in flight.

#include "ConfigDump.h"

#include "DumpRig.h"
#include "FileBytes.h"
#include "Text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

namespace fs = std::filesystem;
using fakeem::Bytes;
using namespace std::chrono_literals;

namespace {

// The start address and the unit name come from the rig, so the header and chunk checks below
// compare against the same values the scripted unit is built with.
constexpr uint32_t ConfigAddress = TDumpRig::ConfigAddress;
const std::string& UnitName = TDumpRig::UnitName;

// The header as a second reading of the layout: 4 version, 1+30 name,
// 1+20 date, 4 address, 2 length.
Bytes ExpectedHeader(const std::string& name, const std::string& date, uint32_t address,
                     uint16_t length) {
    // The bytes add up to 4 + 1 + 30 + 1 + 20 + 4 + 2 = 62. The save tests compare exactly the
    // first 62 bytes of a file with this, and expect 62 + 600 = 662 bytes in all.
    Bytes h;
    fakeem::PutLe32(h, 1);
    h.push_back(static_cast<uint8_t>(name.size()));
    fakeem::PutText(h, name, 30);
    h.push_back(static_cast<uint8_t>(date.size()));
    fakeem::PutText(h, date, 20);
    fakeem::PutLe32(h, address);
    fakeem::PutLe16(h, length);
    return h;
}

// Polls Ended every 2 ms and returns false once the limit passes. A dump that hangs then fails the
// expectation rather than blocking the test.
bool WaitEnded(const TConfigDump& dump, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!dump.Ended()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The dump against the rig's unit; each test has a .dcf path of its own.
class ConfigDumpTest : public ::testing::Test {
protected:
    // Each test gets the rig's site, unit node and folder. The .dcf path lies inside that folder,
    // so a file left by one test is not seen by another.
    ConfigDumpTest()
        : Rig(161), Site(Rig.Site), Device(Rig.Device), Folder(Rig.Folder),
          File(Folder + "/unit.dcf") {}

    fakeem::Unit& TheUnit() { return Rig.Unit(); }

    // Runs one dump to its end and gives its result.
    int Run(bool load, const std::string& file) {
        // Stop and Destroy run even when WaitEnded timed out, and always in that order. The result
        // is read only after both.
        auto dump = TThreadBase::New<TConfigDump>(Device, load, file, Connection, Progress);
        EXPECT_TRUE(WaitEnded(*dump));
        dump->Stop();
        dump->Destroy();
        return dump->Result();
    }

    std::vector<fakeem::MemoryAccess> Accesses() { return Rig.Accesses(); }
    void ClearAccesses() { Rig.ClearAccesses(); }
    fakeem::Server& Server() { return Rig.Server; }

    TDumpRig Rig;
    std::shared_ptr<fakeem::Site> Site;
    std::shared_ptr<TDeviceNode> Device;
    std::shared_ptr<TDumpProgress> Progress = std::make_shared<TDumpProgress>();
    std::string Folder;
    std::string File;
};

} // namespace

// Field offsets: version 0–3, name length 4, name 5–34, date length 35, date 36–55, address 56–59,
// length 60–61. A 35-character name is written and read back as its first 30 characters.
TEST(DcfHeader, WriteAndReadFollowTheLayout) {
    TDcfHeader header;
    header.Name = std::string(35, 'N');
    header.Date = "2024.02.29 23:59:58";
    header.Address = 0xA1B2C3D4;
    header.Length = 0xBEEF;
    std::array<uint8_t, DcfHeaderSize> bytes{};
    WriteDcfHeader(header, bytes);
    const Bytes expected =
        ExpectedHeader(std::string(30, 'N'), "2024.02.29 23:59:58", 0xA1B2C3D4, 0xBEEF);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), expected);

    std::optional<TDcfHeader> read = ReadDcfHeader(bytes);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->Name, std::string(30, 'N'));
    EXPECT_EQ(read->Date, header.Date);
    EXPECT_EQ(read->Address, header.Address);
    EXPECT_EQ(read->Length, header.Length);

    // Byte 4 is the name length. A value of 31 no longer fits the 30-byte field, so the header is
    // refused.
    bytes[4] = 31;
    EXPECT_FALSE(ReadDcfHeader(bytes));
    bytes[4] = 30;
    // The name length is restored to 30 so that only the date length, 21 against a 20-byte field,
    // causes the refusal.
    bytes[35] = 21;
    EXPECT_FALSE(ReadDcfHeader(bytes));
}

// The texts are compared byte for byte as they stand, since the form shows them unchanged in its
// outcome box.
TEST(ConfigDumpMessagesTest, FifteenTextsInOrder) {
    ASSERT_EQ(ConfigDumpMessages.size(), 15u);
    EXPECT_EQ(ConfigDumpMessages[cdError], "Error");
    EXPECT_EQ(ConfigDumpMessages[cdSaved], "Configuration saved successfull");
    EXPECT_EQ(ConfigDumpMessages[cdNameMismatch], "Device name mismatches");
    EXPECT_EQ(ConfigDumpMessages[cdLoaded], "Configuration load successfull");
}

// With 600 bytes and runs of at most 255, the reads start at +0, +255 and +510. The last one asks
// for 600 − 510 = 90 bytes.
TEST_F(ConfigDumpTest, SaveReadsInChunksAndWritesHeaderAndBlock) {
    ASSERT_EQ(Run(false, File), cdSaved);

    const std::vector<fakeem::MemoryAccess> reads = Accesses();
    ASSERT_EQ(reads.size(), 3u);
    const uint32_t starts[] = {ConfigAddress, ConfigAddress + 255, ConfigAddress + 510};
    const size_t counts[] = {255, 255, 90};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(reads[i].Cmd, 'L');
        EXPECT_EQ(reads[i].Address, starts[i]);
        EXPECT_EQ(reads[i].Count, counts[i]);
        EXPECT_EQ(reads[i].Data[4], 0) << "selector";
    }

    const Bytes file = ReadFileBytes(File);
    ASSERT_EQ(file.size(), 662u);
    // The date's length byte is at offset 35 and its text starts at 36. The written date is read
    // back this way before the whole header is compared.
    const std::string date(file.begin() + 36, file.begin() + 36 + file[35]);
    EXPECT_TRUE(std::regex_match(date, std::regex(R"(\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d)"))) << date;
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 62),
              ExpectedHeader(UnitName, date, ConfigAddress, 600));
    EXPECT_EQ(Bytes(file.begin() + 62, file.end()), TDumpRig::Pattern(600));
    EXPECT_EQ(Progress->Position.load(), 600u);
    EXPECT_EQ(Progress->Max.load(), 600u);
    // No .tmp file may remain next to the .dcf after a successful save.
    EXPECT_FALSE(fs::exists(File + ".tmp"));
}

// Frames carry 5 bytes before the data: Data[4] is the selector and the data starts at Data[5]. A
// run of 255 leaves 250 data bytes per frame, so 600 bytes go out as 250, 250 and 100, followed by
// one 's' apply.
TEST_F(ConfigDumpTest, LoadWritesInFramesThenApplies) {
    ASSERT_EQ(Run(false, File), cdSaved);
    {
        std::lock_guard<std::mutex> guard(Site->Lock);
        // The unit's memory is zeroed before the load, so the final comparison can pass only if
        // the written frames really carried the block.
        TheUnit().ConfigMemory.assign(600, 0);
        TheUnit().MemoryAccesses.clear();
    }
    ASSERT_EQ(Run(true, File), cdLoaded);

    const std::vector<fakeem::MemoryAccess> sent = Accesses();
    ASSERT_EQ(sent.size(), 4u);
    const uint32_t starts[] = {ConfigAddress, ConfigAddress + 250, ConfigAddress + 500};
    const size_t counts[] = {250, 250, 100};
    const Bytes block = TDumpRig::Pattern(600);
    // at is the offset into the block: 0, then 250, then 500.
    size_t at = 0;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sent[i].Cmd, 'l');
        EXPECT_EQ(sent[i].Address, starts[i]);
        EXPECT_EQ(sent[i].Data.size(), counts[i] + 5);
        EXPECT_EQ(sent[i].Data[4], 0) << "selector";
        EXPECT_EQ(Bytes(sent[i].Data.begin() + 5, sent[i].Data.end()),
                  Bytes(block.begin() + static_cast<std::ptrdiff_t>(at),
                        block.begin() + static_cast<std::ptrdiff_t>(at + counts[i])));
        at += counts[i];
    }
    EXPECT_EQ(sent[3].Cmd, 's');
    EXPECT_EQ(sent[3].Data, (Bytes{0x00, 0x00, 0x40}));
    std::lock_guard<std::mutex> guard(Site->Lock);
    EXPECT_EQ(TheUnit().ConfigMemory, block);
    EXPECT_EQ(TheUnit().Applies, 1);
}

// A length of 0 produces a 62-byte header with no reads. Loading it sends nothing but the apply.
TEST_F(ConfigDumpTest, EmptyBlockSavesTheHeaderAndLoadsOnlyTheApply) {
    Device->ConfigLength = 0;
    ASSERT_EQ(Run(false, File), cdSaved);
    EXPECT_EQ(ReadFileBytes(File).size(), 62u);
    EXPECT_TRUE(Accesses().empty());
    ASSERT_EQ(Run(true, File), cdLoaded);
    const std::vector<fakeem::MemoryAccess> sent = Accesses();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Cmd, 's');
}

TEST_F(ConfigDumpTest, LongNameIsCutToThirtyOnBothSides) {
    Device->SetName("A unit name that is longer than thirty characters");
    ASSERT_EQ(Run(false, File), cdSaved);
    const Bytes file = ReadFileBytes(File);
    EXPECT_EQ(file[4], 30);
    // The file holds the first 30 characters of the 50-character name. The load succeeds because
    // the unit's name is cut the same way before it is compared.
    EXPECT_EQ(std::string(file.begin() + 5, file.begin() + 35), "A unit name that is longer tha");
    EXPECT_EQ(Run(true, File), cdLoaded);
}

// Units give their names in Latin-1 and other installations write them so:
// the header holds one Latin-1 byte a character ('?' outside Latin-1), cut
// at 30, and a saved file loads back into the same unit.
TEST_F(ConfigDumpTest, NameIsWrittenAndComparedAsLatin1) {
    // The string called thirty holds 29 characters, so the next character is the thirtieth. It
    // takes two bytes in UTF-8 but one in Latin-1, and it must be kept whole, not split.
    const std::string thirty = "Zentraler Leitungsabschluss U";
    ASSERT_EQ(thirty.size(), 29u);
    const struct {
        std::string Name; // as the program keeps it
        std::string Header;
    } cases[] = {
        {platform::Latin1ToUtf8("Z\xE4hler \xDC/2"), "Z\xE4hler \xDC/2"},
        // The thirtieth character stays whole.
        {platform::Latin1ToUtf8(thirty + "\xFCx"), thirty + "\xFC"},
        {platform::Latin1ToUtf8(std::string(31, '\xE9')), std::string(30, '\xE9')},
        {"Rack \xE2\x82\xAC"
         "1",
         "Rack ?1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Header);
        Device->SetName(c.Name);
        ASSERT_EQ(Run(false, File), cdSaved);
        const Bytes file = ReadFileBytes(File);
        // The length byte counts Latin-1 bytes, not UTF-8 bytes. For 31 copies of a two-byte
        // character it is 30.
        EXPECT_EQ(file[4], c.Header.size());
        EXPECT_EQ(std::string(file.begin() + 5, file.begin() + 5 + file[4]), c.Header);
        // Each saved file must load back into the same unit, so the load compares names in Latin-1
        // as well.
        EXPECT_EQ(Run(true, File), cdLoaded);
    }
}

// A file another installation saved for a unit of the same Latin-1 name
// loads; the name's UTF-8 bytes are another name.
TEST_F(ConfigDumpTest, FileOfALatin1NameFromElsewhereLoads) {
    Device->SetName(platform::Latin1ToUtf8("Z\xE4hler-2048"));
    // Header length and address match the unit, so only the name bytes decide between loading and
    // a mismatch.
    const auto fileWithName = [](const std::string& name) {
        Bytes file = ExpectedHeader(name, "2024.02.29 23:59:58", ConfigAddress, 600);
        const Bytes block = TDumpRig::Pattern(600);
        file.insert(file.end(), block.begin(), block.end());
        return file;
    };
    WriteFileBytes(File, fileWithName("Z\xE4hler-2048"));
    EXPECT_EQ(Run(true, File), cdLoaded);
    // This file carries the UTF-8 bytes of the same name, which differ from the unit's Latin-1
    // name.
    WriteFileBytes(File, fileWithName("Z\xC3\xA4hler-2048"));
    // Accesses are cleared so that the empty check sees only the refused load.
    ClearAccesses();
    EXPECT_EQ(Run(true, File), cdNameMismatch);
    EXPECT_TRUE(Accesses().empty());
}

// Each check of a loaded file on a corrupted copy of a good one; none of
// them lets anything reach the unit.
TEST_F(ConfigDumpTest, EveryHeaderCheckOfLoad) {
    // Every case starts from the bytes of a real save, so each spoiled copy differs from a good
    // file in one place only.
    ASSERT_EQ(Run(false, File), cdSaved);
    const Bytes good = ReadFileBytes(File);
    struct TCase {
        const char* What;
        std::function<void(Bytes&, TDeviceNode&)> Spoil;
        int Expected;
    };
    const TCase cases[] = {
        {"good file", [](Bytes&, TDeviceNode&) {}, cdLoaded},
        {"61 bytes", [](Bytes& f, TDeviceNode&) { f.resize(61); }, cdFileTooSmall},
        {"empty", [](Bytes& f, TDeviceNode&) { f.clear(); }, cdFileTooSmall},
        {"version 2", [](Bytes& f, TDeviceNode&) { f[0] = 2; }, cdVersionMismatch},
        {"version in a high byte", [](Bytes& f, TDeviceNode&) { f[3] = 1; }, cdVersionMismatch},
        {"one byte more", [](Bytes& f, TDeviceNode&) { f.push_back(0); }, cdFileSizeMismatch},
        {"one byte less", [](Bytes& f, TDeviceNode&) { f.pop_back(); }, cdFileSizeMismatch},
        {"header only", [](Bytes& f, TDeviceNode&) { f.resize(62); }, cdFileSizeMismatch},
        {"other name", [](Bytes& f, TDeviceNode&) { f[5] = 'X'; }, cdNameMismatch},
        {"name length 31", [](Bytes& f, TDeviceNode&) { f[4] = 31; }, cdNameMismatch},
        {"date length 21", [](Bytes& f, TDeviceNode&) { f[35] = 21; }, cdNameMismatch},
        {"unit of another length", [](Bytes&, TDeviceNode& d) { d.ConfigLength = 599; },
         cdLengthMismatch},
        {"other address", [](Bytes& f, TDeviceNode&) { f[57] ^= 1; }, cdAddressMismatch},
        {"no room for data in a write", [](Bytes&, TDeviceNode& d) { d.MaxRun = 5; },
         cdWriteFailed},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        Bytes file = good;
        // These are reset every time because some cases change the unit node, and the change would
        // otherwise carry over into the next case.
        Device->ConfigLength = 600;
        Device->MaxRun = 255;
        c.Spoil(file, *Device);
        WriteFileBytes(File, file);
        ClearAccesses();
        EXPECT_EQ(Run(true, File), c.Expected);
        // Only a good file sends frames. Every failure must leave the unit untouched.
        if (c.Expected != cdLoaded) {
            EXPECT_TRUE(Accesses().empty());
        }
    }
    EXPECT_EQ(Run(true, Folder + "/missing.dcf"), cdFileReadFailed);
    // A missing path and a path that names a folder both fail as a file read.
    EXPECT_EQ(Run(true, Folder), cdFileReadFailed);
}

// A unit that refuses writes gets the first frame three times. After that the load gives up
// without sending later frames or the apply.
TEST_F(ConfigDumpTest, UnitThatRefusesWritesIsAFailure) {
    ASSERT_EQ(Run(false, File), cdSaved);
    {
        std::lock_guard<std::mutex> guard(Site->Lock);
        TheUnit().WriteNibble = 2;
        TheUnit().MemoryAccesses.clear();
    }
    EXPECT_EQ(Run(true, File), cdWriteFailed);
    const std::vector<fakeem::MemoryAccess> sent = Accesses();
    ASSERT_EQ(sent.size(), 3u) << "three tries of the first frame, no apply";
    for (const auto& access : sent) {
        EXPECT_EQ(access.Cmd, 'l');
        EXPECT_EQ(access.Address, ConfigAddress);
    }
}

// All three frames are accepted, then the apply is tried three times: 3 + 3 = 6 accesses.
TEST_F(ConfigDumpTest, UnitThatRefusesTheApplyIsAFailure) {
    ASSERT_EQ(Run(false, File), cdSaved);
    {
        std::lock_guard<std::mutex> guard(Site->Lock);
        TheUnit().ApplyNibble = 1;
        TheUnit().MemoryAccesses.clear();
    }
    EXPECT_EQ(Run(true, File), cdApplyFailed);
    const std::vector<fakeem::MemoryAccess> sent = Accesses();
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](auto& a) { return a.Cmd == 's'; }), 3);
}

// Answers that cannot be taken count as failed tries; short ones advance
// by what they brought.
TEST_F(ConfigDumpTest, ReadAnswersOfEveryLength) {
    // Answer lengths worked through: empty answers fail all 3 tries. Answers of 255 bytes pass the
    // two 255-byte chunks, then fail 3 tries on the 90-byte chunk, giving 5 reads. Answers of 100
    // bytes advance 100 at a time, giving 600 / 100 = 6 reads.
    struct TCase {
        const char* What;
        std::optional<size_t> Length;
        bool Silent;
        int Expected;
        size_t Reads;
    };
    const TCase cases[] = {
        {"empty answers", 0, false, cdReadFailed, 3},
        {"longer than asked", 255, false, cdReadFailed, 5},
        {"unit does not answer", std::nullopt, true, cdReadFailed, 3},
        {"short answers", 100, false, cdSaved, 6},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        {
            std::lock_guard<std::mutex> guard(Site->Lock);
            TheUnit().ReadAnswerLength = c.Length;
            TheUnit().Silent = c.Silent;
            TheUnit().MemoryAccesses.clear();
        }
        // 255 bytes are too many only for the last chunk of 90.
        EXPECT_EQ(Run(false, File), c.Expected);
        // Reads to a unit that never answers are not counted.
        if (!c.Silent) {
            EXPECT_EQ(Accesses().size(), c.Reads);
        }
    }
    // The file on disk comes from the last case, the short answers, which still put together all
    // 600 bytes.
    const Bytes file = ReadFileBytes(File);
    ASSERT_EQ(file.size(), 662u);
    EXPECT_EQ(Bytes(file.begin() + 62, file.end()), TDumpRig::Pattern(600));
}

TEST_F(ConfigDumpTest, SaveWithoutReadRoomOrFileFails) {
    // A run of 0 leaves no room to read anything, so the save fails before any request goes out.
    Device->MaxRun = 0;
    EXPECT_EQ(Run(false, File), cdReadFailed);
    EXPECT_TRUE(Accesses().empty());
    Device->MaxRun = 255;
    // The file write fails in folders that do not exist. File is never created, because neither
    // run wrote to it.
    EXPECT_EQ(Run(false, Folder + "/no/such/folder/unit.dcf"), cdFileWriteFailed);
    EXPECT_FALSE(fs::exists(File));
}

// A sink that holds every record until the test completes it.
class THoldingSink : public TThreadBase {
public:
    // Takes the place of the connection: it keeps each posted record and answers only when the
    // test calls CompleteFirst.
    THoldingSink() : TThreadBase("HoldingSink") {}
    bool PostItems(std::span<void* const> items) override {
        std::lock_guard<std::mutex> guard(M);
        for (void* item : items)
            Held.push_back(static_cast<TRequestRecord*>(item));
        Changed.notify_all();
        return true;
    }
    // Waits up to 5 s for at least count records to be held. It returns false if they never
    // arrive.
    bool WaitHeld(size_t count) {
        std::unique_lock<std::mutex> lock(M);
        return Changed.wait_for(lock, 5s, [&] { return Held.size() >= count; });
    }
    // The oldest record is taken out under the lock, but its result is set and posted back to its
    // owner outside it. This matters if the owner posts a new try back into the sink during that
    // call: PostItems locks M, and M cannot be locked twice.
    void CompleteFirst(uint8_t result) {
        TRequestRecord* record = nullptr;
        {
            std::lock_guard<std::mutex> guard(M);
            record = Held.front();
            Held.erase(Held.begin());
            ++Completed;
        }
        record->Result = result;
        record->Owner->PostItems({static_cast<void*>(record)});
    }
    // Records still held plus those completed: every record ever posted here.
    size_t Posted() {
        std::lock_guard<std::mutex> guard(M);
        return Held.size() + Completed;
    }

private:
    std::mutex M;
    std::condition_variable Changed;
    std::vector<TRequestRecord*> Held;
    size_t Completed = 0;
};

// The sink holds the first read, so the dump's record is still out when Stop is called.
TEST_F(ConfigDumpTest, StopWaitsForTheRecordInFlight) {
    auto sink = std::make_shared<THoldingSink>();
    auto dump = TThreadBase::New<TConfigDump>(Device, false, File, sink, Progress);
    ASSERT_TRUE(sink->WaitHeld(1));

    // The future from std::async waits for Stop in its destructor, so a Stop that never returned
    // would hang the test at the end of this scope.
    auto stopped = std::async(std::launch::async, [&] { dump->Stop(); });
    // The record still belongs to the sink: the stop must not end before it
    // comes back.
    EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
    EXPECT_FALSE(dump->Ended());
    sink->CompleteFirst(rrTimeout);
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(dump->Ended());
    // The read came back as a time-out, so the dump ends as a read failure. It writes no file and
    // posts no second try.
    EXPECT_EQ(dump->Result(), cdReadFailed);
    EXPECT_EQ(sink->Posted(), 1u) << "no try after the stop";
    dump->Destroy();
    EXPECT_FALSE(fs::exists(File));
}

TEST_F(ConfigDumpTest, StopAgainstASilentManagerEndsWithinTheRecordTimeOut) {
    {
        std::lock_guard<std::mutex> guard(Site->Lock);
        Site->MuteRR = true;
    }
    auto dump = TThreadBase::New<TConfigDump>(Device, false, File, Connection, Progress);
    // The first read has gone out and will never be answered.
    const auto until = std::chrono::steady_clock::now() + 5s;
    // The stop is timed only after the first read has actually gone out.
    while (Server().Datagrams() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(2ms);
    ASSERT_GT(Server().Datagrams(), 0u);
    const auto start = std::chrono::steady_clock::now();
    dump->Stop();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(dump->Ended());
    // Stop must return within 4 s even though the read is never answered.
    EXPECT_LT(took, 3s + 1s);
    dump->Destroy();
}
