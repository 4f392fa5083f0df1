// The real program without a window, its events folder on a file system
// that refuses writes, in a mount namespace of the program's own: a small
// tmpfs that fills up (later enlarged), or a read-only bind mount (later
// made writable). While the fault holds, the host's stored pointer never
// passes a frame that is not on disk; once the folder takes writes again,
// every frame of the element manager's ring is in the unit's file once and
// in order, the pointer reaches the ring's end, and the failure and its end
// are each said once.

#include "CaseName.h"
#include "FakeElementManager.h"
#include "SiteRig.h"
#include "StoredPointer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

// Last: it brings Xlib, whose macros clash with the rest.
#include "ProgramRig.h"

namespace {

// About 37 KB in the ring at the start, which the small tmpfs holds, and
// about 110 KB more later, which it does not.
constexpr size_t FirstFrames = 1000;
constexpr size_t RingFrames = 4000;
constexpr uint32_t FirstTime = 1700000000;
constexpr const char* Refused = "Event files cannot be written";
constexpr const char* WrittenAgain = "Event files are written again";

struct TDiskFault {
    const char* Name;
    // Shell commands run as root in the program's namespace; {} stands for
    // the events folder.
    const char* Start;
    const char* End;
    const char* Reason; // the system's text in the message
    bool FirstFit;      // the first frames find room
};

void PrintTo(const TDiskFault& c, std::ostream* out) {
    *out << c.Name;
}

std::string WithFolder(std::string command, const std::string& folder) {
    const std::string quoted = "'" + folder + "'";
    for (size_t at = command.find("{}"); at != std::string::npos; at = command.find("{}", at))
        command.replace(at, 2, quoted);
    return command;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The unit frames of a file as times, frame by frame; a cut frame at the
// end (a write under way) is left out.
std::vector<uint32_t> UnitTimes(const fs::path& file) {
    const std::string bytes = ReadText(file);
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    std::vector<uint32_t> times;
    for (size_t p = 0; p + 29 <= bytes.size() && b[p] >= 29 && p + b[p] <= bytes.size(); p += b[p])
        if (fakeem::Le16(b + p + 25) >= 100) times.push_back(fakeem::Le32(b + p + 1));
    return times;
}

class EventDiskFault : public testing::TestWithParam<TDiskFault>, protected TSiteRig {
protected:
    EventDiskFault() : TSiteRig(91) {
        EngineRun::Exec(HostRow(1, "Site"));
        // The program opens the database itself.
        Engine.Modules.Stop();
        const fs::path data = fs::path(std::getenv("XDG_DOCUMENTS_DIR")) / "Telvoran.v3" / "Data";
        DbPath = data / "trelm.db";
        Events = data / "Events";
        fs::create_directories(Events);
        const fs::path home = std::getenv("HOME");
        const fs::path runtime = home / "run";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        Env = {{"XDG_RUNTIME_DIR", runtime.string()},
               {"QT_QPA_PLATFORM", ""},
               {"WAYLAND_DISPLAY", ""},
               {"DISPLAY", ""}};
        Log = home / "disk.log";
        Store(FirstFrames);
    }

    // One unit's frames of varied lengths up to frame count; RingEnds[k]:
    // where frame k ends in the ring.
    void Store(size_t count) {
        std::lock_guard<std::mutex> guard(Site->Lock);
        for (size_t i = RingEnds.size(); i < count; ++i) {
            const fakeem::Bytes extra(i % 17, static_cast<uint8_t>(i));
            Site->StoreFrame(fakeem::MakeEventFrame(FirstTime + static_cast<uint32_t>(i), 0x0101,
                                                    static_cast<uint16_t>(100 + i % 40), extra));
            RingEnds.push_back(Site->WritePointerValue());
        }
    }

    // The host's stored pointer, read beside the running program.
    std::optional<uint32_t> StoredPointer() const { return StoredEventPointer(DbPath, 1); }

    // Reads of the ring that began at its end: the program has all of it.
    size_t ReadsAtTheEnd() const {
        std::lock_guard<std::mutex> guard(Site->Lock);
        size_t n = 0;
        for (uint32_t p : Site->EventReads)
            n += p == RingEnds.back();
        return n;
    }

    // Checks the unit's file and the stored pointer as the program runs:
    // the frames on disk are the ring's first ones in order, and the
    // pointer, read first, is not past them. The number on disk.
    size_t CheckedOnDisk(const fs::path& file) {
        const std::optional<uint32_t> stored = StoredPointer();
        const std::vector<uint32_t> times = UnitTimes(file);
        for (size_t k = 0; k < times.size(); ++k)
            if (times[k] != FirstTime + k) {
                ADD_FAILURE() << "frame " << k << " of the file is ring frame "
                              << times[k] - FirstTime << ": lost or written twice";
                Broken = true;
                return times.size();
            }
        const uint32_t onDisk = times.empty() ? 0 : RingEnds[times.size() - 1];
        if (!stored || *stored > onDisk) {
            ADD_FAILURE() << "stored pointer " << stored.value_or(0) << " past the " << times.size()
                          << " frames on disk (they end at " << onDisk << ")";
            Broken = true;
        }
        return times.size();
    }

    EngineRun Engine;
    fs::path DbPath;
    fs::path Events;
    fs::path Log;
    std::map<std::string, std::string> Env;
    std::vector<uint32_t> RingEnds;
    bool Broken = false;
};

TEST_P(EventDiskFault, FramesWaitForTheDiskAndLandOnceWhenItTakesThemAgain) {
    const TDiskFault& c = GetParam();
    const std::string folder = Events.string();
    const std::string start = WithFolder(c.Start, folder);
    const std::string end = WithFolder(c.End, folder);
    if (::geteuid() != 0 || std::system(("unshare -m sh -c \"mount --make-rprivate / && " + start +
                                         " && " + end + "\" > /dev/null 2>&1")
                                            .c_str()) != 0) {
        GTEST_SKIP() << "no private mount namespace with this mount here (it needs root)";
    }
    // The mounts hold for the program alone and end with it.
    const std::string script = "mount --make-rprivate / && " + start + " && exec \"$0\" \"$@\"";
    const std::vector<std::string> args{
        "-m", "sh", "-c", script, ProgramPath(), "LOGIN=admin:secret", "UDP=500", "LOST=3000"};
    Program telvoran(args, Env, Log, "/usr/bin/unshare");
    const std::string inside = "/proc/" + std::to_string(telvoran.Id()) + "/root";
    const fs::path file = inside + folder + "/0001 - Site/101.01.dat";

    // The first frames land where they fit; the rest come when they did.
    ASSERT_TRUE(WaitFor([&] {
        const size_t onDisk = CheckedOnDisk(file);
        if (Broken || !telvoran.Running()) return true;
        if (!c.FirstFit) return Count(telvoran.Output(), Refused) > 0;
        return onDisk == FirstFrames && StoredPointer() == std::optional<uint32_t>(RingEnds.back());
    })) << telvoran.Output();
    ASSERT_FALSE(Broken) << telvoran.Output();
    Store(RingFrames);

    // The fault holds: the whole ring is read, and for two write periods
    // after that the pointer stays before what is not on disk.
    ASSERT_TRUE(WaitFor([&] {
        CheckedOnDisk(file);
        return Broken || Count(telvoran.Output(), Refused) > 0 || !telvoran.Running();
    })) << telvoran.Output();
    ASSERT_FALSE(Broken) << telvoran.Output();
    ASSERT_TRUE(telvoran.Running()) << telvoran.Output();
    EXPECT_NE(telvoran.Output().find(c.Reason), std::string::npos) << telvoran.Output();
    ASSERT_TRUE(WaitFor([&] {
        CheckedOnDisk(file);
        return Broken || ReadsAtTheEnd() >= 3;
    })) << "the ring was never read to its end\n"
        << telvoran.Output();
    const auto drained = std::chrono::steady_clock::now();
    WaitFor([&] {
        CheckedOnDisk(file);
        return Broken || std::chrono::steady_clock::now() - drained > std::chrono::seconds(7);
    });
    ASSERT_FALSE(Broken) << telvoran.Output();
    const size_t held = CheckedOnDisk(file);
    EXPECT_LT(held, RingFrames) << "the fault took every frame";
    if (c.FirstFit) {
        EXPECT_GE(held, FirstFrames);
    }
    EXPECT_LT(StoredPointer().value_or(0), RingEnds.back());

    // The fault ends: the waiting frames land, the pointer follows.
    ASSERT_EQ(std::system(("nsenter -t " + std::to_string(telvoran.Id()) + " -m " + end).c_str()),
              0);
    EXPECT_TRUE(WaitFor([&] {
        return Broken || (CheckedOnDisk(file) == RingFrames &&
                          StoredPointer() == std::optional<uint32_t>(RingEnds.back()) &&
                          Count(telvoran.Output(), WrittenAgain) > 0);
    })) << "on disk "
        << CheckedOnDisk(file) << " of " << RingFrames << ", stored " << StoredPointer().value_or(0)
        << " of " << RingEnds.back() << "\n"
        << telvoran.Output();
    EXPECT_FALSE(Broken);
    EXPECT_EQ(UnitTimes(file).size(), RingFrames) << "frames written twice";
    // No unit frame went to another file.
    size_t elsewhere = 0;
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
        if (entry.path() != file) elsewhere += UnitTimes(entry.path()).size();
    EXPECT_EQ(elsewhere, 0u);

    telvoran.Signal(SIGTERM);
    EXPECT_EQ(telvoran.Wait(), 0) << telvoran.Output();
    const std::string output = telvoran.Output();
    EXPECT_EQ(Count(output, Refused), 1u) << output;
    EXPECT_EQ(Count(output, WrittenAgain), 1u) << output;
    EXPECT_EQ(StoredPointer(), std::optional<uint32_t>(RingEnds.back()));
}

INSTANTIATE_TEST_SUITE_P(
    Mounts, EventDiskFault,
    testing::Values(TDiskFault{"FullTmpfs", "mount -t tmpfs -o size=64k telvoran-events {}",
                               "mount -o remount,size=16m {}", "No space left on device", true},
                    TDiskFault{
                        "NoFreeInode", "mount -t tmpfs -o size=16m,nr_inodes=2 telvoran-events {}",
                        "mount -o remount,nr_inodes=64 {}", "No space left on device", false},
                    TDiskFault{"ReadOnlyBind", "mount --bind {} {} && mount -o remount,bind,ro {}",
                               "mount -o remount,bind,rw {}", "Read-only file system", false}),
    CaseName{});

} // namespace
