/*
 * Tests the event listing thread, its code filter, batched row storage, chained text hash,
 * per-zone local times and the event export writer. A listing test builds a TEventScene, starts a
 * TEventRefresh through StartListing with a callback from TPosts, and waits on TPosts::Done, which
 * is set by the post marked finished. It then stops and destroys the thread with Finish and checks
 * the rows, the running counts and the unit names. The export tests write into temporary folders.
 * They fork a child that is killed part-way through a write, vary the umask, and use syncwatch to
 * record which syncs happened and in what order.
 */
#include "EventFileMaker.h"
#include "EventRefresh.h"
#include "SyncWatch.h"

#include "Event.h"
#include "MStruct.h"
#include "utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace eventfiles;

namespace {

// What a refresh thread posted, in order.
struct TPosts {
    // Guards every field below, because the refresh thread calls the sink while the test thread
    // later reads the results.
    std::mutex Lock;
    // One entry per post, holding the count that post reported; the listing tests show these are
    // running totals, for example 1000, 2000, 2250.
    std::vector<uint32_t> Counts;
    std::vector<TCacheRow> Rows;
    bool Finished = false;
    // Set only by a post whose finished flag is true; the tests wait on it before they stop the
    // thread.
    platform::Event Done{true, false};

    // Builds the callback given to TEventRefresh; it captures this, so the TPosts must outlive the
    // thread.
    TRefreshPost Sink() {
        return [this](uint32_t count, bool finished, TCacheRowBatch rows) {
            std::lock_guard<std::mutex> guard(Lock);
            Counts.push_back(count);
            for (TCacheRow& row : rows)
                Rows.push_back(std::move(row));
            // Keeps the flag of the latest post, so a stopped listing whose last post was not a
            // finishing one leaves it false.
            Finished = finished;
            if (finished) Done.Set();
        };
    }
};

// Starts a listing of node with the given filters; fuFilter -1 and an empty code string apply no
// unit or code filter, and since 0 applies no time limit.
std::shared_ptr<TEventRefresh> StartListing(TEventScene& scene, TPosts& posts,
                                            std::shared_ptr<TDeviceNodeBase> node,
                                            int32_t fuFilter = -1, std::string codes = {},
                                            uint32_t since = 0) {
    TEventRefresh::TSettings settings;
    settings.Worker = scene.Worker;
    settings.Node = std::move(node);
    settings.Since = since;
    settings.FuFilter = fuFilter;
    settings.Codes = TCodeFilter(codes);
    settings.Post = posts.Sink();
    // The thread starts listing as soon as it is created, so posts may arrive before this returns.
    return TThreadBase::New<TEventRefresh>(std::move(settings));
}

// Stops the thread before destroying it; the tests call this only after the finishing post, or
// after asking for a stop.
void Finish(const std::shared_ptr<TEventRefresh>& thread) {
    thread->Stop();
    thread->Destroy();
}

} // namespace

TEST(EventRefreshCodeFilter, ConditionsBecomeCodeSets) {
    // An empty condition gives an inactive filter that lets every code through.
    EXPECT_FALSE(TCodeFilter("").Active());
    EXPECT_TRUE(TCodeFilter("").Passes(7));
    // code=-1 makes the filter active but lets no 16-bit code through, including 0 and 0xFFFF.
    TCodeFilter none("code=-1");
    EXPECT_TRUE(none.Active());
    for (uint16_t code : {0, 1, 0x8000, 0xFFFF})
        EXPECT_FALSE(none.Passes(code));
    // 32773 is 0x8005 and 32777 is 0x8009, so each code is listed both plain and with the high bit
    // set.
    TCodeFilter some("code=5 or code=32773 or code=9 or code=32777");
    for (uint16_t code : {5, 0x8005, 9, 0x8009})
        EXPECT_TRUE(some.Passes(code)) << code;
    for (uint16_t code : {0, 6, 50, 0x8006})
        EXPECT_FALSE(some.Passes(code)) << code;
}

// Rows kept in the batches they came in read as one list, by index and in
// order, whatever the batches' sizes; an empty batch adds nothing.
TEST(EventRefreshRows, BatchesReadAsOneList) {
    // The cases cover no batches, one row, full batches with a short tail, empty batches in the
    // middle, and a single empty batch.
    for (const std::vector<size_t>& sizes :
         {std::vector<size_t>{}, {1}, {1000, 1000, 7}, {3, 0, 1000, 0, 1}, {0}}) {
        TCacheRows rows;
        std::vector<uint32_t> expected;
        uint32_t next = 0;
        for (size_t size : sizes) {
            TCacheRowBatch batch;
            for (size_t i = 0; i < size; ++i) {
                batch.push_back({next, 1, 2, std::to_string(next)});
                expected.push_back(next++);
            }
            rows.Append(std::move(batch));
        }
        // Single rows join the last batch.
        for (int i = 0; i < 2; ++i) {
            rows.push_back({next, 1, 2, std::to_string(next)});
            expected.push_back(next++);
        }
        // Five batches of 3, 0, 1000, 0 and 1 rows plus two single rows give a size of 1006.
        ASSERT_EQ(rows.size(), expected.size());
        std::vector<uint32_t> walked;
        for (const TCacheRow& row : rows)
            walked.push_back(row.Time);
        EXPECT_EQ(walked, expected);
        for (size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(rows[i].Time, expected[i]) << i;
            ASSERT_EQ(rows[i].Text, std::to_string(expected[i])) << i;
        }
        // Swap moves the whole batched contents, so afterwards other holds every row and rows
        // holds only "seven".
        TCacheRows other{{7, 1, 2, "seven"}};
        rows.swap(other);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].Text, "seven");
        EXPECT_EQ(other.size(), expected.size());
        other.clear();
        EXPECT_TRUE(other.empty());
        // A cleared list iterates over nothing, so begin equals end.
        EXPECT_EQ(other.begin(), other.end());
    }
}

TEST(EventRefreshHash, ChainedCrc16Arc) {
    // The check value of CRC-16/ARC.
    EXPECT_EQ(HashText(0, "123456789"), 0xBB3D);
    // Chaining works because the hash of "abc" becomes the seed for "def", which gives the same
    // value as hashing "abcdef" in one pass.
    EXPECT_EQ(HashText(HashText(FilterHashSeed, "abc"), "def"), HashText(FilterHashSeed, "abcdef"));
    EXPECT_NE(HashText(FilterHashSeed, "ab"), HashText(FilterHashSeed, "ba"));
    // Empty text leaves the seed unchanged.
    EXPECT_EQ(HashText(FilterHashSeed, ""), FilterHashSeed);
}

TEST(EventRefreshTimes, LocalTimeFollowsTheZoneOfEachFrame) {
    ZoneGuard zone("EST5EDT,M3.2.0,M11.1.0");
    TLocalTimes times;
    // 2024-07-01 12:00 UTC is summer (UTC-4), 2024-01-01 12:00 winter (UTC-5).
    EXPECT_EQ(UnixToStr(times.ToLocal(1719835200)), "2024-07-01 08:00:00");
    EXPECT_EQ(UnixToStr(times.ToLocal(1704110400)), "2024-01-01 07:00:00");
    zone.Set("JST-9");
    // A new TLocalTimes is made after the zone changes; 1704110400 at UTC+9 reads 21:00.
    TLocalTimes tokyo;
    EXPECT_EQ(UnixToStr(tokyo.ToLocal(1704110400)), "2024-01-01 21:00:00");
}

TEST(EventRefreshListing, FormatsFiltersAndBatchesRows) {
    ZoneGuard zone("UTC0");
    TEventScene scene;
    const uint32_t base = 1700000000;
    // 2500 frames oldest first: units 1, 4, 8 in turn, every tenth hidden,
    // every seventh without a unit.
    for (uint32_t i = 0; i < 2500; ++i) {
        // Of the 2500 frames, 250 are hidden (i % 10 == 9), so 2250 should be listed.
        if (i % 10 == 9)
            scene.Add(base + i, CodeHidden);
        else if (i % 7 == 6)
            scene.Add(base + i, CodeDoor);
        else
            scene.Add(base + i, i % 2 ? CodeFan : CodePower,
                      {UnitByte(std::array<uint32_t, 3>{1, 4, 8}[i % 3]), static_cast<uint8_t>(i)});
    }
    {
        TPosts posts;
        auto thread = StartListing(scene, posts, scene.Unit);
        // The listing runs on the refresh thread; the timeout is in milliseconds, and if it
        // expires the test fails instead of hanging.
        ASSERT_TRUE(posts.Done.Wait(20000));
        Finish(thread);
        size_t listed = 0;
        // The rows come newest first, so the walk runs i from 2499 down and skips each hidden
        // frame; listed follows the row index.
        for (uint32_t i = 2500; i-- > 0;) {
            if (i % 10 == 9) continue;
            const TCacheRow& row = posts.Rows.at(listed++);
            ASSERT_EQ(row.Time, base + i) << i;
            if (i % 7 == 6) {
                EXPECT_EQ(row.Text, "Door open");
                EXPECT_EQ(row.Fu, 0u);
                continue;
            }
            EXPECT_EQ(row.Code, i % 2 ? CodeFan : CodePower);
            EXPECT_EQ(row.Fu, (std::array<uint32_t, 3>{1, 4, 8}[i % 3]));
            // The second data byte is static_cast<uint8_t>(i), so the speed shown is i & 0xFF.
            EXPECT_EQ(row.Text, i % 2 ? "Fan speed " + std::to_string(i & 0xFF) + " rpm"
                                      : std::string("Power supply alarm"));
        }
        EXPECT_EQ(listed, posts.Rows.size());
        // Posts come every 1000 rows with the running total, and the last post carries all 2250.
        EXPECT_EQ(posts.Counts, (std::vector<uint32_t>{1000, 2000, 2250}));
        // The names appear in the order the newest-first listing meets them: 2498 is a door frame
        // (unit 0, BASE), 2497 % 3 == 1 (unit 4), 2496 % 3 == 0 (unit 1), 2495 % 3 == 2 (unit 8).
        EXPECT_EQ(thread->UnitNames,
                  (TUnitNames{{"BASE", 0}, {"CU#1", 4}, {"SYS#2", 1}, {"REG#1", 8}}));
    }
    {
        // One unit, the code set of the fan, and the oldest time.
        TPosts posts;
        auto thread =
            StartListing(scene, posts, scene.Unit, 4, "code=11 or code=32779", base + 2000);
        ASSERT_TRUE(posts.Done.Wait(20000));
        Finish(thread);
        // The fan events of unit 4 (odd i, i % 3 == 1) from base + 2000 on,
        // newest first: every one of them, and nothing else.
        std::vector<uint32_t> expected;
        for (uint32_t i = 2500; i-- > 2000;)
            if (i % 10 != 9 && i % 7 != 6 && i % 2 == 1 && i % 3 == 1) expected.push_back(base + i);
        ASSERT_EQ(expected.size(), 58u);
        std::vector<uint32_t> times;
        for (const TCacheRow& row : posts.Rows) {
            EXPECT_EQ(row.Fu, 4u);
            EXPECT_EQ(row.Code, CodeFan);
            times.push_back(row.Time);
        }
        EXPECT_EQ(times, expected);
        // Fewer than 1000 rows pass, so a single finishing post carries all 58.
        EXPECT_EQ(posts.Counts, (std::vector<uint32_t>{58}));
        // The units of every listed frame, also those the filters dropped.
        EXPECT_EQ(thread->UnitNames,
                  (TUnitNames{{"BASE", 0}, {"CU#1", 4}, {"SYS#2", 1}, {"REG#1", 8}}));
    }
    {
        TPosts posts;
        // A filter that passes no code still sends one finishing post, with a count of 0.
        auto thread = StartListing(scene, posts, scene.Unit, -1, "code=-1");
        ASSERT_TRUE(posts.Done.Wait(20000));
        Finish(thread);
        EXPECT_TRUE(posts.Rows.empty());
        EXPECT_EQ(posts.Counts, (std::vector<uint32_t>{0}));
    }
}

// One unit number can carry several names (RU#0 and RU#1 are both unit 5):
// each name joins the box once, in the order the listing meets it.
TEST(EventRefreshListing, NamesOfOneUnitNumberAreEachNamedOnce) {
    TEventScene scene;
    scene.Worker->Texts.LoadLine("14=<%j> Ring unit");
    // Frame i uses firstBytes[i % 5], so frame 2999 gets index 4 (0xA8), 2998 index 3 (0x20) and
    // 2997 index 2 (0xA0).
    const std::array<uint8_t, 5> firstBytes{0xA0, 0xA8, 0xA0, 0x20, 0xA8};
    for (uint32_t i = 0; i < 3000; ++i)
        scene.Add(1700000000 + i, 14, {firstBytes[i % firstBytes.size()]});
    TPosts posts;
    auto thread = StartListing(scene, posts, scene.Unit);
    ASSERT_TRUE(posts.Done.Wait(20000));
    Finish(thread);
    // All 3000 frames carry the loaded code 14, so none are filtered out.
    ASSERT_EQ(posts.Rows.size(), 3000u);
    // Newest first: frames 2999 (0xA8), 2998 (0x20), 2997 (0xA0) lead.
    EXPECT_EQ(thread->UnitNames, (TUnitNames{{"RU#1", 5}, {"CU#1", 1}, {"RU#0", 5}}));
}

TEST(EventRefreshListing, MissingFileOrNodeListsNothing) {
    TEventScene scene;
    // No frames are added to this scene; the first case lists its unit and the second passes a
    // null node.
    for (std::shared_ptr<TDeviceNodeBase> node :
         {std::shared_ptr<TDeviceNodeBase>(scene.Unit), std::shared_ptr<TDeviceNodeBase>()}) {
        TPosts posts;
        auto thread = StartListing(scene, posts, node);
        ASSERT_TRUE(posts.Done.Wait(20000));
        Finish(thread);
        // Both cases end with exactly one finishing post, with a count of 0.
        EXPECT_EQ(posts.Counts, (std::vector<uint32_t>{0}));
    }
}

TEST(EventRefreshListing, StopEndsTheListingWithoutMorePosts) {
    TEventScene scene;
    // 20000 frames are far more than one batch of 1000, so the listing is still running at its
    // first post.
    for (uint32_t i = 0; i < 20000; ++i)
        scene.Add(1700000000 + i, CodeDoor);
    TPosts posts;
    platform::Event firstPost{true, false}, stopAsked{true, false};
    TEventRefresh::TSettings settings;
    settings.Worker = scene.Worker;
    settings.Node = scene.Unit;
    auto sink = posts.Sink();
    // The stop is asked while the thread waits in its first post, so the
    // point where it comes is fixed.
    settings.Post = [&](uint32_t count, bool finished, TCacheRowBatch rows) {
        sink(count, finished, std::move(rows));
        firstPost.Set();
        // Holds the refresh thread inside its first post until the test has signalled the stop;
        // the 5000 ms limit keeps a failed test from hanging.
        stopAsked.Wait(5000);
    };
    auto thread = TThreadBase::New<TEventRefresh>(std::move(settings));
    ASSERT_TRUE(firstPost.Wait(20000));
    // The stop is signalled before the post returns, so the thread sees it before it can list
    // another batch.
    thread->SignalStop();
    stopAsked.Set();
    Finish(thread);
    EXPECT_FALSE(posts.Finished);
    // Only the first batch of 1000 was posted, and no finishing post followed.
    EXPECT_EQ(posts.Counts, (std::vector<uint32_t>{1000}));
}

TEST(EventRefreshExport, HeaderAndRowsInOrder) {
    TEventScene scene;
    TExportHeader header{"2024-01-02 03:04:05", "North", 10303, "LineUnit", 0x1A2F, 0xBEEF,
                         "Events of last day"};
    // The header is five CRLF-ended lines: the title, the date and host, the device, the filter,
    // and a rule of 140 dashes; the device key 0xBEEF is written in lowercase hex.
    const std::string expectedHeader = "Events export file\r\n"
                                       "Creation date: 2024-01-02 03:04:05\tHostname: North\r\n"
                                       "Device: 10303.LineUnit-" +
                                       PackedDateToStr(0x1A2F) +
                                       "-beef\r\n"
                                       "Event filter: Events of last day\r\n" +
                                       std::string(140, '-') + "\r\n";
    EXPECT_EQ(ExportHeaderText(header), expectedHeader);

    TCacheRows rows;
    for (uint32_t i = 0; i < 25001; ++i)
        rows.push_back({1700000000 - i, 10, i % 3, "event " + std::to_string(i)});
    const std::string path = scene.Root + "/export.txt";
    auto unitText = [](uint32_t fu) { return fu == 1 ? std::string("CU#1") : std::string("x"); };
    ASSERT_TRUE(WriteEventExport(path, header, rows, TRowPredicate{-1}, unitText));
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    ASSERT_EQ(text.substr(0, expectedHeader.size()), expectedHeader);
    size_t at = expectedHeader.size();
    for (const TCacheRow& row : rows) {
        // Each row is written as time, tab, unit text, tab, event text, CRLF.
        std::string line = UnixToStr(row.Time) + "\t" + unitText(row.Fu) + "\t" + row.Text + "\r\n";
        ASSERT_EQ(text.compare(at, line.size(), line), 0) << row.Text;
        at += line.size();
    }
    // Nothing follows the last row.
    EXPECT_EQ(at, text.size());

    // Only the rows of the listing's unit, in order, and nothing else; only
    // the file is left.
    ASSERT_TRUE(WriteEventExport(path, header, rows, TRowPredicate{1}, unitText));
    std::ifstream again(path, std::ios::binary);
    std::stringstream unitAll;
    unitAll << again.rdbuf();
    std::string expected = expectedHeader;
    for (const TCacheRow& row : rows)
        if (row.Fu == 1) expected += UnixToStr(row.Time) + "\tCU#1\t" + row.Text + "\r\n";
    EXPECT_TRUE(unitAll.str() == expected) << "an export of unit 1 holds other units' rows";
    size_t count = 0;
    for (size_t at = unitAll.str().find("\r\n"); at != std::string::npos;
         at = unitAll.str().find("\r\n", at + 2))
        ++count;
    // The 5 header lines plus the rows with i % 3 == 1 for i in 0..25000; those are 1, 4, ...,
    // 25000, which makes 8334.
    EXPECT_EQ(count, 5u + 8334u); // i % 3 == 1 for i in 0..25000
    size_t files = 0;
    // Only export.txt is a regular file here, so neither write left a side file.
    for (const auto& entry : fs::directory_iterator(scene.Root))
        files += entry.is_regular_file();
    EXPECT_EQ(files, 1u);

    // The write fails when the parent folder is missing, and it does not create that folder.
    EXPECT_FALSE(WriteEventExport(scene.Root + "/missing/export.txt", header, rows,
                                  TRowPredicate{-1}, unitText));
    EXPECT_FALSE(fs::exists(scene.Root + "/missing"));
}

// An export killed half-way leaves nothing beside its target (nor touches
// an earlier export there); the next export removes what an export on a
// file system without unnamed files would have left.
TEST(EventRefreshExport, KilledExportLeavesNoFile) {
    // mkdtemp replaces the XXXXXX in place and returns the new folder's path.
    std::string pattern = (fs::temp_directory_path() / "telvoran_export_XXXXXX").string();
    const std::string root = mkdtemp(pattern.data());
    const std::string path = root + "/events.txt";
    TExportHeader header{"2024-01-02 03:04:05", "North", 10303, "LineUnit", 0x1A2F, 0xBEEF,
                         "Events of last day"};
    TCacheRows rows;
    for (uint32_t i = 0; i < 30000; ++i)
        rows.push_back({1700000000 - i, 10, 1, "event " + std::to_string(i)});
    auto listing = [&]() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };

    // The first pass kills an export where no file exists yet; the second kills one over the
    // complete export written after the first pass.
    for (bool earlier : {false, true}) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // In the child, the unit-text callback runs once per row; the 25000th call kills the
        // process with SIGKILL.
        if (child == 0) {
            // Killed after two pieces reached the file.
            uint32_t calls = 0;
            WriteEventExport(path, header, rows, TRowPredicate{-1}, [&](uint32_t) {
                if (++calls == 25000) ::raise(SIGKILL);
                return std::string("CU#1");
            });
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The child must have died by SIGKILL and not exited normally, or the kill never happened
        // during the write.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        if (!earlier) {
            // The killed first export leaves the folder empty, neither a target nor a part file.
            EXPECT_TRUE(listing().empty());
            ASSERT_TRUE(WriteEventExport(path, header, rows, TRowPredicate{-1},
                                         [](uint32_t) { return std::string("CU#1"); }));
        } else {
            // The killed second export leaves the earlier events.txt as the only entry.
            EXPECT_EQ(listing(), std::vector<std::string>{"events.txt"});
        }
    }
    const uintmax_t whole = fs::file_size(path);
    // 30000 rows of at least 20 bytes each, so the file holds the whole export and not a cut-off
    // piece.
    EXPECT_GT(whole, 30000u * 20u);

    // Leftover part files: one named after this target and one after another target.
    std::ofstream(path + ".part-Ab12Cd") << "left by a killed export";
    std::ofstream(root + "/other.txt.part-Ab12Cd") << "another target's";
    ASSERT_TRUE(WriteEventExport(path, header, rows, TRowPredicate{-1},
                                 [](uint32_t) { return std::string("CU#1"); }));
    // The export removes only the part file of its own target; the other target's leftover stays.
    EXPECT_EQ(listing(), (std::vector<std::string>{"events.txt", "other.txt.part-Ab12Cd"}));
    // The same rows give the same size, so the replaced file is complete.
    EXPECT_EQ(fs::file_size(path), whole);
    fs::remove_all(root);
}

// An export is a new file like any other: its mode is what the user's
// file-creation mask leaves of 0666, however the mask is set.
TEST(EventRefreshExport, TakesTheFileCreationMask) {
    std::string pattern = (fs::temp_directory_path() / "telvoran_export_XXXXXX").string();
    const std::string root = mkdtemp(pattern.data());
    TExportHeader header{"2024-01-02 03:04:05", "North", 10303, "LineUnit", 0x1A2F, 0xBEEF, ""};
    TCacheRows rows{{1700000000, 10, 1, "event"}};
    struct TCase {
        mode_t Mask;
        mode_t Mode;
    };
    for (const TCase& c :
         {TCase{077, 0600}, TCase{027, 0640}, TCase{022, 0644}, TCase{002, 0664}}) {
        const std::string path = root + "/events-" + std::to_string(c.Mask) + ".txt";
        const mode_t old = ::umask(c.Mask);
        const bool written = WriteEventExport(path, header, rows, TRowPredicate{-1},
                                              [](uint32_t) { return std::string("CU#1"); });
        ::umask(old);
        ASSERT_TRUE(written);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // Only the permission bits are compared; the file-type bits of st_mode are masked off.
        EXPECT_EQ(st.st_mode & 07777, c.Mode) << "umask 0" << std::oct << c.Mask;
    }
    fs::remove_all(root);
}

// The export is on the disk before it takes the target's name: the file is
// synced whole while the name still shows the earlier export, and the
// folder once the name shows the new one.
TEST(EventRefreshExport, IsSyncedBeforeItTakesTheName) {
    std::string pattern = (fs::temp_directory_path() / "telvoran_export_XXXXXX").string();
    const std::string root = mkdtemp(pattern.data());
    const std::string path = root + "/events.txt";
    // An earlier export under the target name, whose inode shows which file the name pointed to at
    // each sync.
    std::ofstream(path) << "an earlier export";
    struct stat earlier {
    }, folder{}, written{};
    ASSERT_EQ(::stat(path.c_str(), &earlier), 0);
    ASSERT_EQ(::stat(root.c_str(), &folder), 0);
    TExportHeader header{"2024-01-02 03:04:05", "North", 10303, "LineUnit", 0x1A2F, 0xBEEF, ""};
    TCacheRows rows;
    for (uint32_t i = 0; i < 25000; ++i)
        rows.push_back({1700000000 - i, 10, 1, "event " + std::to_string(i)});
    // Syncs are recorded from here until Stop, which returns what each sync saw.
    syncwatch::Watch(path);
    const bool ok = WriteEventExport(path, header, rows, TRowPredicate{-1},
                                     [](uint32_t) { return std::string("CU#1"); });
    const std::vector<TSyncSeen> seen = syncwatch::Stop();
    ASSERT_TRUE(ok);
    ASSERT_EQ(::stat(path.c_str(), &written), 0);
    // A new inode shows the export was written to another file and then given the name, not
    // written over the old one.
    ASSERT_NE(written.st_ino, earlier.st_ino);
    auto file = std::find_if(seen.begin(), seen.end(),
                             [&](const TSyncSeen& s) { return s.Inode == written.st_ino; });
    ASSERT_NE(file, seen.end()) << "the export was never synced";
    // The size at the file's sync must equal the final size, so no data was written after the
    // sync.
    EXPECT_EQ(file->Size, written.st_size) << "synced before it was whole";
    // At the file's sync the name still pointed to the earlier export's inode.
    EXPECT_EQ(file->NameInode, earlier.st_ino) << "synced after it took the name";
    auto names = std::find_if(seen.begin(), seen.end(), [&](const TSyncSeen& s) {
        return s.Folder && s.Inode == folder.st_ino;
    });
    ASSERT_NE(names, seen.end()) << "the folder was never synced";
    // The folder sync came after the rename: the name already pointed to the new inode.
    EXPECT_EQ(names->NameInode, written.st_ino);
    fs::remove_all(root);
}
