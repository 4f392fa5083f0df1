/*
 * Checks that a host's inventory and rack rows, and the two files that gather them, come out byte
 * for byte as expected. The fixture builds hosts on the shared data tree with Host, adds units
 * through Unit and ElementManager, and gives each unit records built by InventoryChunk.
 * WriteInventory appends one host's rows to two strings and clears its InventoryChanged flag.
 * SaveInventoryFiles writes both headers and then the listed hosts' rows, through ReplaceFileWith,
 * into files in a temporary folder. The last test forces failed writes and checks that the old
 * file survives whole.
 */
#include "InventoryFiles.h"

#include "DataTreeFixture.h"
#include "MStruct.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

using ::testing::UnorderedElementsAre;

namespace {

// A 76-byte inventory chunk as an 'E' answer carries it (kind 1, so the
// unit's EuKind stays as the test sets it).
std::array<uint8_t, InventoryChunkSize> InventoryChunk(const std::string& fwName, uint16_t fwChk,
                                                       uint32_t serNo, const std::string& hwName,
                                                       uint16_t hwDate) {
    // Zero-initialised, so every byte not set below is 0, including the tails of names shorter
    // than their fields.
    std::array<uint8_t, InventoryChunkSize> chunk{};
    chunk[2] = 1;
    chunk[3] = 0x80;
    // Firmware name field is bytes 4 to 15; at most 12 bytes are copied, so a longer name is cut
    // and a shorter one ends in zeros.
    std::memcpy(chunk.data() + 4, fwName.data(), std::min<size_t>(fwName.size(), 12));
    // Hardware date is little-endian in bytes 18 and 19; Jan15th2013 (0x1A2F) is stored as 0x2F
    // then 0x1A.
    chunk[18] = hwDate & 0xFF;
    chunk[19] = hwDate >> 8;
    // Hardware name field is bytes 20 to 43; a 24-byte name fills it with no terminating zero, and
    // the expected rows still show all 24 characters.
    std::memcpy(chunk.data() + 20, hwName.data(), std::min<size_t>(hwName.size(), 24));
    // Serial number is little-endian in bytes 44 to 47; the rows read it back as signed, so
    // 0xFFFFFFFF prints as -0000000001.
    for (int i = 0; i < 4; ++i)
        chunk[44 + i] = static_cast<uint8_t>(serNo >> (8 * i));
    // Firmware checksum is little-endian in bytes 48 and 49, shown as four hex digits in the Chk
    // column.
    chunk[48] = fwChk & 0xFF;
    chunk[49] = fwChk >> 8;
    return chunk;
}

// Packed date: years since 2000 from bit 9 up, month in bits 5 to 8, day in bits 0 to 4. 13<<9 |
// 1<<5 | 15 is 0x1A00 + 0x20 + 0xF = 0x1A2F.
constexpr uint16_t Jan15th2013 = 0x1A2F;

// Builds on DataTreeTest's tree and gives each test its own temporary folder for file output.
class InventoryFilesTest : public DataTreeTest {
protected:
    void SetUp() override {
        DataTreeTest::SetUp();
        LoadTree();
        // mkdtemp replaces the six X characters in the array itself, so Folder takes the created
        // name from pattern; on failure the ASSERT ends SetUp.
        char pattern[] = "/tmp/inventory_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        Folder = pattern;
    }

    void TearDown() override {
        // Removes the folder with everything the test put there, including the directory that one
        // test places in the way, before the base tear-down.
        std::filesystem::remove_all(Folder);
        DataTreeTest::TearDown();
    }

    // Adds a host under the tree root with the next id from LastId, starting at 1, and gives it
    // hoster data in the given session state. Rows come only from the default SessionRunning;
    // other states or no hoster data write nothing. InventoryChanged starts at 1, so each test can
    // see writing reset it to 0.
    std::shared_ptr<THostNode> Host(const std::string& name, const std::string& address,
                                    const std::string& mdfId, bool wide,
                                    uint8_t sessionState = SessionRunning) {
        auto host = AddHost(Tree->Root().get(), name, ++LastId);
        host->SetAddress(address);
        host->SetMdfId(mdfId);
        // Stored as 0 or 1; a wide host numbers its rows and slots differently in the Pos and SLOT
        // columns.
        host->WideRack = wide ? 1 : 0;
        auto data = std::make_shared<THosterDataBase>();
        data->State = sessionState;
        host->SetHosterData(data);
        host->InventoryChanged = 1;
        return host;
    }

    // row and slot in slim terms, as the unit's slot byte gives them.
    std::shared_ptr<TDeviceNode> Unit(const std::shared_ptr<THostNode>& host, uint32_t shelf,
                                      int row, int slot, const std::string& name,
                                      uint16_t fwDate = 0, uint8_t euKind = 1) {
        // MakeSlotByte packs row index and slot into one byte, row 2 slot 5 giving 0x15, so the
        // unit is found or added by shelf and that byte.
        auto unit = Tree->FindOrAddDevice(host.get(), shelf, MakeSlotByte(row, slot));
        unit->SetName(name);
        unit->FwDate = fwDate;
        // EuKind picks the rack text: in SlimHost kind 4 gives "EU 2x2" and kind 3 gives "EU 4x1",
        // and the wide test's kind 0 gives "EU NoQ".
        unit->EuKind = euKind;
        return unit;
    }

    // The element manager with one record, as the session's init leaves it.
    std::shared_ptr<TDeviceNode> ElementManager(const std::shared_ptr<THostNode>& host,
                                                const std::string& name, bool withRecord) {
        // Shelf 7, row 1, slot 14: its row reads 701.14, and its rack line shows SLOT 14 on a slim
        // host and SLOT 25 on a wide one.
        auto em = Unit(host, 7, 1, 14, name, Jan15th2013);
        if (withRecord)
            em->AddInventoryRecord(InventoryChunk("ZELK-FW", 0x1A, 123456, "x86 PC PLATFORM", 0));
        return em;
    }

    // A slim-rack host with an element manager and units on two shelves,
    // added out of order.
    std::shared_ptr<THostNode> SlimHost() {
        auto host = Host("North Ridge Exchange Building", "10.20.30.40", "MDF-0042", false);
        auto eu22 = Unit(host, 1, 2, 7, "KALVO EU 2x2", 0, 4);
        // A unit firmware date of 0 prints as ---------- in the FwDate column of each of the
        // unit's rows, while HwDate comes from the record.
        eu22->AddInventoryRecord(InventoryChunk("ntu board", 0xFFFF, 42, "NT", Jan15th2013));
        auto ostrel = Unit(host, 1, 1, 5, "Ostrel 8", Jan15th2013);
        ostrel->AddInventoryRecord(InventoryChunk("Vimbar 1", 0x0001, 1, "VB", Jan15th2013));
        ostrel->AddInventoryRecord(InventoryChunk("vimbar2", 0x0002, 2, "VB", Jan15th2013));
        // Three records named Vimbar in different cases are all counted: the rack line reads
        // "Ostrel 3Vimbar".
        ostrel->AddInventoryRecord(InventoryChunk("VIMBAR", 0x0003, 3, "VB", Jan15th2013));
        ElementManager(host, "Zelk Manager 2000", true);
        // With kind 3 the rack line counts its records by name regardless of case: RU-A and ru-b
        // give 2RU, NTU-X gives 1NTU.
        auto eu41 = Unit(host, 1, 1, 3, "Kalvo EU 4x1", Jan15th2013, 3);
        eu41->AddInventoryRecord(
            InventoryChunk("RU-A", 0xBEEF, 0xFFFFFFFF, "Board A", Jan15th2013));
        eu41->AddInventoryRecord(
            InventoryChunk("ru-b", 0x0000, 0x80000000, "123456789012345678901234", Jan15th2013));
        // An empty hardware name and date 0 leave the HwName column blank and put ---------- under
        // HwDate.
        eu41->AddInventoryRecord(InventoryChunk("NTU-X", 0x00C3, 7, "", 0));
        // Row 2 slot 1 gets an inventory row from its record but no rack line.
        Unit(host, 1, 2, 1, "Other card")
            ->AddInventoryRecord(InventoryChunk("OTHERFW", 0x1234, 99, "Plain", Jan15th2013));
        // A unit without records gets no inventory row, but its shelf starts a second rack block,
        // again led by the element manager's line.
        Unit(host, 2, 1, 2, "Ostrel");
        return host;
    }

    std::string Path(const std::string& name) const { return Folder + "/" + name; }

    // Binary mode, so the \r\n line ends are compared exactly as written.
    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string Folder;
    // Each Host call takes the next id from here, so hosts in one test never share an id.
    int32_t LastId = 0;
};

// Rows of the slim host above, worked out column by column.
// clang-format off
const std::string SlimInventoryRows =
    "North Ridge Exchange Building(10.20.30.40) 701.14 Zelk Manager 2000 001A 2013-01-15 0000123456 x86 PC PLATFORM          ----------\r\n"
    "North Ridge Exchange Building(10.20.30.40) 101.03 RU-A         BEEF 2013-01-15 -0000000001 Board A                  2013-01-15\r\n"
    "North Ridge Exchange Building(10.20.30.40) 101.03 ru-b         0000 2013-01-15 -2147483648 123456789012345678901234 2013-01-15\r\n"
    "North Ridge Exchange Building(10.20.30.40) 101.03 NTU-X        00C3 2013-01-15 0000000007                          ----------\r\n"
    "North Ridge Exchange Building(10.20.30.40) 101.05 Vimbar 1     0001 2013-01-15 0000000001 VB                       2013-01-15\r\n"
    "North Ridge Exchange Building(10.20.30.40) 101.05 vimbar2      0002 2013-01-15 0000000002 VB                       2013-01-15\r\n"
    "North Ridge Exchange Building(10.20.30.40) 101.05 VIMBAR       0003 2013-01-15 0000000003 VB                       2013-01-15\r\n"
    "North Ridge Exchange Building(10.20.30.40) 102.01 OTHERFW      1234 ---------- 0000000099 Plain                    2013-01-15\r\n"
    "North Ridge Exchange Building(10.20.30.40) 102.07 ntu board    FFFF ---------- 0000000042 NT                       2013-01-15\r\n"
    "\r\n";

// Each shelf opens a block led by the element manager's line. Shelf Type names SLIMSHELF by the
// unit's row and stays blank while that repeats. Exchange and MDF id appear only on the host's
// first line; a longer exchange name is written whole and pushes the line right. A blank line ends
// the host.
const std::string SlimRackRows =
    "North Ridge Exchange Building,MDF-0042     ,SLIMSHELF#01   ,SLOT 14   ,Zelk\r\n"
    "                       ,             ,               ,SLOT 03   ,EU 4x1 2RU 1NTU\r\n"
    "                       ,             ,               ,SLOT 05   ,Ostrel 3Vimbar\r\n"
    "                       ,             ,SLIMSHELF#02   ,SLOT 07   ,EU 2x2     1NTU\r\n"
    "                       ,             ,SLIMSHELF#01   ,SLOT 14   ,Zelk\r\n"
    "                       ,             ,               ,SLOT 02   ,Ostrel\r\n"
    "\r\n";
// clang-format on

TEST_F(InventoryFilesTest, HeadersByteForByte) {
    // Column titles, then 118 dashes; both lines end in \r\n like every row.
    EXPECT_EQ(InventoryHeaderText(),
              "LocationName(Ip)                    Pos    FwName       Chk  FwDate     SerNo      "
              "HwName                   HwDate    \r\n" +
                  std::string(118, '-') + "\r\n");
    // Comma-separated titles padded to the column widths, then 81 dashes.
    EXPECT_EQ(RackInventoryHeaderText(),
              "Exchange               ,MDFID        ,Shelf Type     ,Slot#     ,Fitted\r\n" +
                  std::string(81, '-') + "\r\n");
}

// WriteInventory appends, so the text already in each string must stay in front of the new rows.
TEST_F(InventoryFilesTest, SlimRackRowsByteForByte) {
    auto host = SlimHost();
    std::string inventory = "before\r\n";
    std::string rack = "before\r\n";
    host->WriteInventory(inventory, rack);
    EXPECT_EQ(inventory, "before\r\n" + SlimInventoryRows);
    EXPECT_EQ(rack, "before\r\n" + SlimRackRows);
    // Writing the rows resets the host's change flag to 0.
    EXPECT_EQ(host->InventoryChanged.load(), 0);
}

TEST_F(InventoryFilesTest, WideRackRowsByteForByte) {
    // An empty MDF id leaves its rack column blank.
    auto host = Host("W", "10.0.0.9", "", true);
    // Slim row 2 slot 5 is wide row 1 slot 17; slim row 3 slot 2 is wide
    // row 2 slot 2.
    Unit(host, 1, 2, 5, "Kalvo EU", Jan15th2013, 0)
        ->AddInventoryRecord(InventoryChunk("RU 1", 0x000A, 5, "H", Jan15th2013));
    // Row 3 slot 2 without a record gives only a rack line, under WIDESHELF#02.
    Unit(host, 1, 3, 2, "Ostrel x");
    // Row 1 slot 1 with a record gives an inventory row, 101.01, but no rack line.
    Unit(host, 1, 1, 1, "Spare")->AddInventoryRecord(InventoryChunk("SPARE", 0x000B, 0, "", 0));
    // Without a record the element manager has no inventory row, but the
    // rack file still shows it.
    ElementManager(host, "Zelk", false);

    std::string inventory, rack;
    host->WriteInventory(inventory, rack);
    // clang-format off
    EXPECT_EQ(inventory,
              "W(10.0.0.9)                         101.01 SPARE        000B ---------- 0000000000                          ----------\r\n"
              "W(10.0.0.9)                         101.17 RU 1         000A 2013-01-15 0000000005 H                        2013-01-15\r\n"
              "\r\n");
    // On a wide host the shelf blocks are WIDESHELF, numbered by wide row.
    EXPECT_EQ(rack, "W                      ,             ,WIDESHELF#01   ,SLOT 25   ,Zelk\r\n"
                    "                       ,             ,               ,SLOT 17   ,EU NoQ 1RU\r\n"
                    "                       ,             ,WIDESHELF#02   ,SLOT 02   ,Ostrel\r\n"
                    "\r\n");
    // clang-format on
}

// With only an element manager, its record still gives an inventory row and the closing blank
// line, but the rack string stays empty with no block at all.
TEST_F(InventoryFilesTest, OnlyAnElementManagerGivesOneRowAndNoRackLines) {
    auto host = Host("E", "10.0.0.1", "M", false);
    ElementManager(host, "Zelk", true);
    std::string inventory, rack;
    host->WriteInventory(inventory, rack);
    EXPECT_EQ(inventory, "E(10.0.0.1)                         701.14 Zelk         001A 2013-01-15 "
                         "0000123456 x86 PC PLATFORM          ----------\r\n"
                         "\r\n");
    EXPECT_EQ(rack, "");
}

// Names are kept as UTF-8 and records come from the wire as Latin-1: a
// column pads by characters, so the rows line up under the header however
// many bytes a character takes, and a full-width text is not cut.
TEST_F(InventoryFilesTest, ColumnsPadByCharacters) {
    auto host = Host("Zürich Süd", "10.0.0.2", "MDF-Ö1", false);
    ElementManager(host, "Zelk Ünit", true);
    auto eu = Unit(host, 1, 1, 3, "Kalvo EU 4x1", Jan15th2013, 3);
    eu->AddInventoryRecord(InventoryChunk("L\xFC"
                                          "fter RU",
                                          0x0101, 5, "Geh\xE4use", Jan15th2013));
    // A 24-character Latin-1 hardware name takes more bytes once shown as UTF-8, yet it fills its
    // column exactly and is not cut.
    eu->AddInventoryRecord(InventoryChunk("NTU-\xC4", 0x0002, 6,
                                          "\xC4\xD6\xDC\xE4\xF6\xFC\xDF\xC4\xD6\xDC\xE4\xF6"
                                          "\xFC\xDF\xC4\xD6\xDC\xE4\xF6\xFC\xDF\xC4\xD6\xDC",
                                          0));
    std::string inventory, rack;
    host->WriteInventory(inventory, rack);
    // clang-format off
    EXPECT_EQ(inventory,
              "Zürich Süd(10.0.0.2)                701.14 Zelk Ünit    001A 2013-01-15 0000123456 x86 PC PLATFORM          ----------\r\n"
              "Zürich Süd(10.0.0.2)                101.03 Lüfter RU    0101 2013-01-15 0000000005 Gehäuse                  2013-01-15\r\n"
              "Zürich Süd(10.0.0.2)                101.03 NTU-Ä        0002 2013-01-15 0000000006 ÄÖÜäöüßÄÖÜäöüßÄÖÜäöüßÄÖÜ ----------\r\n"
              "\r\n");
    // The record names with non-ASCII letters are still counted by name: one RU and one NTU.
    EXPECT_EQ(rack, "Zürich Süd             ,MDF-Ö1       ,SLIMSHELF#01   ,SLOT 14   ,Zelk\r\n"
                    "                       ,             ,               ,SLOT 03   ,EU 4x1 1RU 1NTU\r\n"
                    "\r\n");
    // clang-format on
}

// Every case would give rows if the host were running with units; a state other than
// SessionRunning, missing hoster data, or no units leaves both strings empty and still clears
// InventoryChanged.
TEST_F(InventoryFilesTest, HostsWithoutARunningSessionOrUnitsWriteNothing) {
    struct TCase {
        const char* What;
        bool WithUnits;
        bool WithData;
        uint8_t State;
    };
    const TCase cases[] = {
        {"running, nothing fitted", false, true, SessionRunning},
        {"logging in", true, true, 0},
        {"initialising", true, true, 1},
        {"logging out", true, true, 3},
        {"never polled", true, false, 0},
    };
    for (const TCase& c : cases) {
        auto host = Host(c.What, "10.0.0.2", "M", false, c.State);
        // Null hoster data stands for a host whose session never reported a state.
        if (!c.WithData) host->SetHosterData(nullptr);
        if (c.WithUnits) {
            ElementManager(host, "Zelk", true);
            Unit(host, 1, 1, 1, "Ostrel")->AddInventoryRecord(InventoryChunk("X", 1, 1, "", 0));
        }
        std::string inventory, rack;
        host->WriteInventory(inventory, rack);
        EXPECT_EQ(inventory, "") << c.What;
        EXPECT_EQ(rack, "") << c.What;
        EXPECT_EQ(host->InventoryChanged.load(), 0) << c.What;
    }
}

TEST_F(InventoryFilesTest, SaveWritesHeadersThenRunningHostsInListOrder) {
    // In state 1 this host's record is skipped, and it appears in neither file.
    auto idle = Host("Idle", "10.0.0.3", "M", false, 1);
    Unit(idle, 1, 1, 1, "Ostrel")->AddInventoryRecord(InventoryChunk("X", 1, 1, "", 0));
    auto slim = SlimHost();
    auto em = Host("E", "10.0.0.1", "M", false);
    ElementManager(em, "Zelk", true);

    const std::string inventoryPath = Path("inventory.txt");
    const std::string rackPath = Path("btinventory.txt");
    // List order decides file order: the element manager host's rows come before the slim host's.
    ASSERT_TRUE(SaveInventoryFiles({idle, em, slim}, inventoryPath, rackPath));
    const std::string emRows = "E(10.0.0.1)                         701.14 Zelk         001A "
                               "2013-01-15 0000123456 x86 PC PLATFORM          ----------\r\n"
                               "\r\n";
    EXPECT_EQ(ReadFile(inventoryPath), InventoryHeaderText() + emRows + SlimInventoryRows);
    EXPECT_EQ(ReadFile(rackPath), RackInventoryHeaderText() + SlimRackRows);
    // Each host's flag is cleared, including the idle one whose rows were skipped.
    for (const auto& host : {idle, slim, em})
        EXPECT_EQ(host->InventoryChanged.load(), 0);

    // The next version replaces the files whole: nothing of the longer one
    // stays behind, and no temporary file is left.
    slim->HosterData()->State = 3;
    ASSERT_TRUE(SaveInventoryFiles({idle, em, slim}, inventoryPath, rackPath));
    EXPECT_EQ(ReadFile(inventoryPath), InventoryHeaderText() + emRows);
    EXPECT_EQ(ReadFile(rackPath), RackInventoryHeaderText());
    // Only the two target files may remain in the folder after the save.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Folder))
        names.push_back(entry.path().filename().string());
    EXPECT_THAT(names, UnorderedElementsAre("inventory.txt", "btinventory.txt"));
}

TEST_F(InventoryFilesTest, AFailedWriteLeavesTheOldFileWholeAndNoTemporary) {
    const std::string path = Path("inventory.txt");
    ASSERT_TRUE(ReplaceFileWith(path, "old version\r\n"));

    // A reader that has the file open keeps reading the version it opened.
    std::ifstream reader(path, std::ios::binary);
    // The open reader still reads the old text afterwards, so the new version must not be written
    // into the file the reader opened.
    ASSERT_TRUE(ReplaceFileWith(path, "new version\r\n"));
    std::string seen(std::istreambuf_iterator<char>(reader), {});
    EXPECT_EQ(seen, "old version\r\n");
    EXPECT_EQ(ReadFile(path), "new version\r\n");

    // The disk fills up halfway through the text.
    const std::string big(64 * 1024, 'x');
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 4096;
    // Ignoring SIGXFSZ turns the 4096-byte file size limit into a failed write instead of ending
    // the process; the 64 KiB text cannot fit.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = ReplaceFileWith(path, big);
    // Limit and signal handler are put back right after the call, before any EXPECT can end the
    // test early.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(written);
    EXPECT_EQ(ReadFile(path), "new version\r\n");
    // The failed write must remove the .tmp file it wrote into.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    // The target cannot be replaced (a folder stands there).
    const std::string folder = Path("btinventory.txt");
    // The inside subfolder keeps the directory from being empty, so it cannot be swapped for the
    // file.
    std::filesystem::create_directories(folder + "/inside");
    EXPECT_FALSE(ReplaceFileWith(folder, "text"));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_FALSE(std::filesystem::exists(folder + ".tmp"));

    // The folder is missing.
    EXPECT_FALSE(ReplaceFileWith(Path("missing/inventory.txt"), "text"));

    // One file failing does not keep the other from being written.
    const std::string other = Path("other.txt");
    auto host = Host("E", "10.0.0.1", "M", false);
    // Returns false because the rack path is a directory, yet the inventory file is still written;
    // the host has no units, so it holds only the header.
    EXPECT_FALSE(SaveInventoryFiles({host}, other, folder));
    EXPECT_EQ(ReadFile(other), InventoryHeaderText());
}

} // namespace
