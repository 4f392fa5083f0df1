/*
 * Checks that a module sequence runs each slot's start step in slot order and its finish steps in
 * reverse. The ModulesSequence fixture fills every slot with steps that append "initN" or "finiN"
 * to one shared call list, and the expected lists below are read straight from that list. Other
 * tests cover rollback when a start step returns false, a partial start with StartThrough that
 * Start later resumes, and slots with empty steps. The engine tests build the real sequence from
 * an argv. They check that configuration is started before later modules and finished after them,
 * and that RunModules ends everything whether its body returns or throws.
 */
#include "CaseName.h"
#include "Modules.h"

#include "EnvGuard.h"
#include "Folders.h"
#include "HostStopRig.h"
#include "MStruct.h"
#include "connection.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Makes a unique directory under the system temp folder and removes it with all its contents on
// destruction. The error_code overload of remove_all keeps the destructor from throwing.
struct TempFolder {
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "telvoran_modules_XXXXXX").string();
        // mkdtemp rewrites the trailing XXXXXX inside the buffer it is given, so the writable
        // pattern.data() is passed rather than a copy.
        Path = mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(Path, ec);
    }
    std::string Path;
};

// Records the order in which module steps run.
class ModulesSequence : public testing::Test {
protected:
    // Sets all ModuleCount slots. Each start step logs "init<i>" and returns true unless its
    // module equals failing, and each finish step logs "fini<i>". With failing empty, no module
    // compares equal to it, so every start succeeds.
    void Fill(std::optional<TModule> failing = std::nullopt) {
        for (size_t i = 0; i < ModuleCount; ++i) {
            auto module = static_cast<TModule>(i);
            Modules.Set(
                module,
                [this, i, module, failing] {
                    Calls.push_back("init" + std::to_string(i));
                    return module != failing;
                },
                [this, i] { Calls.push_back("fini" + std::to_string(i)); });
        }
    }
    TModuleSequence Modules;
    std::vector<std::string> Calls;
};

// Ten slots start as init0..init9 and stop as fini9..fini0. The second Stop adds nothing, so Stop
// only finishes modules that are still started.
TEST_F(ModulesSequence, StartsInOrderAndStopsInReverse) {
    Fill();
    ASSERT_TRUE(Modules.Start());
    Modules.Stop();
    Modules.Stop();
    EXPECT_EQ(Calls, (std::vector<std::string>{"init0", "init1", "init2", "init3", "init4",
                                               "init5", "init6", "init7", "init8", "init9",
                                               "fini9", "fini8", "fini7", "fini6", "fini5",
                                               "fini4", "fini3", "fini2", "fini1", "fini0"}));
}

// Socket sits at slot 3 here. Its start step logs init3 and then fails, so only slots 0–2 are
// finished, newest first, and the failed slot gets no fini. The later Stop adds nothing.
TEST_F(ModulesSequence, FailureRollsBackTheStartedModules) {
    Fill(TModule::Socket);
    EXPECT_FALSE(Modules.Start());
    Modules.Stop();
    EXPECT_EQ(Calls, (std::vector<std::string>{"init0", "init1", "init2", "init3", "fini2", "fini1",
                                               "fini0"}));
}

// Configuration is slot 0. When the first start step fails, nothing has started, so no finish step
// runs at all.
TEST_F(ModulesSequence, FirstModuleFailingStopsNothing) {
    Fill(TModule::Configuration);
    EXPECT_FALSE(Modules.Start());
    EXPECT_EQ(Calls, (std::vector<std::string>{"init0"}));
}

// Login is slot 2, so StartThrough runs slots 0 through 2 inclusive. Start then resumes at slot 3
// instead of repeating, which gives 10 inits plus 10 finis, 2 * ModuleCount entries, ending with
// fini0.
TEST_F(ModulesSequence, StartThroughStopsAtTheModuleAndStartGoesOn) {
    Fill();
    ASSERT_TRUE(Modules.StartThrough(TModule::Login));
    EXPECT_EQ(Calls, (std::vector<std::string>{"init0", "init1", "init2"}));
    ASSERT_TRUE(Modules.Start());
    Modules.Stop();
    EXPECT_EQ(Calls.size(), 2 * ModuleCount);
    EXPECT_EQ(Calls[3], "init3");
    EXPECT_EQ(Calls.back(), "fini0");
}

// An empty start step still counts as started, because Login's finish step runs at Stop. An empty
// finish step is skipped, and so are the slots that were never set.
TEST_F(ModulesSequence, EmptySlotsAreSkipped) {
    Modules.Set(TModule::Login, {}, [this] { Calls.push_back("login fini"); });
    Modules.Set(TModule::Event,
                [this] {
                    Calls.push_back("event init");
                    return true;
                },
                {});
    ASSERT_TRUE(Modules.Start());
    Modules.Stop();
    EXPECT_EQ(Calls, (std::vector<std::string>{"event init", "login fini"}));
}

// Uses the engine's own sequence with "UDP=4321" and swaps in Event steps that read
// Config.UdpTimeout at start and at stop. Both reads see 4321, so configuration starts before
// Event and finishes after it. After Stop, UdpTimeout is back to 2000 and DataDir is empty.
TEST(ModulesEngine, ConfigurationModuleRunsFirstAndLast) {
    TempFolder docs;
    // EnvGuard restores the variable afterwards. Pointing the documents folder at the temp
    // directory keeps the folders that start-up creates inside it.
    EnvGuard env("XDG_DOCUMENTS_DIR");
    setenv("XDG_DOCUMENTS_DIR", docs.Path.c_str(), 1);
    const char* argv[] = {"telvoran", "UDP=4321"};
    TModuleSequence modules = EngineModules(2, argv);
    std::vector<uint32_t> seenByLater;
    modules.Set(
        TModule::Event,
        [&] {
            seenByLater.push_back(Config.UdpTimeout);
            return true;
        },
        [&] { seenByLater.push_back(Config.UdpTimeout); });
    ASSERT_TRUE(modules.Start());
    EXPECT_TRUE(platform::FolderExists(Paths.EventsDir));
    modules.Stop();
    EXPECT_EQ(seenByLater, (std::vector<uint32_t>{4321, 4321}));
    EXPECT_EQ(Config.UdpTimeout, 2000u);
    EXPECT_EQ(Paths.DataDir, "");
}

// What the program's run leaves behind: the exit code it gives, and whether
// its hosts logged out, the tree saved its nodes and the modules finished.
struct TRunCase {
    // Name labels the case through PrintTo, Throws makes the run body throw, and ExitCode is what
    // RunModules must return.
    const char* Name;
    bool Throws;
    int ExitCode;
};

// gtest finds this overload by argument-dependent lookup and uses it to print the parameter, so
// failures show the case name instead of raw bytes.
void PrintTo(const TRunCase& c, std::ostream* out) {
    *out << c.Name;
}

class ModulesRun : public testing::TestWithParam<TRunCase> {};

TEST_P(ModulesRun, EndsWhatStartedInReverseOrder) {
    THostStopRig rig(96, 2000, 0);
    testing::internal::CaptureStderr();
    // The body returns 2 if polling or the site did not start, so the expected 0 and 1 also prove
    // both started. A throw becomes exit code 1, with its message written to stderr after
    // "Telvoran: ".
    const int exitCode = RunModules(rig.Modules, [&] {
        if (!rig.StartPolling() || !rig.SiteRunning()) return 2;
        if (GetParam().Throws) throw std::runtime_error("the window could not be built");
        return 0;
    });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(exitCode, GetParam().ExitCode);
    EXPECT_EQ(err.find("Telvoran: the window could not be built\n") != std::string::npos,
              GetParam().Throws)
        << err;
    // Whichever way the run ended, each host logged out once, the globals the modules set are null
    // again, and the configuration finished last.
    EXPECT_EQ(rig.Logouts(), 1);
    EXPECT_EQ(Hoster, nullptr);
    EXPECT_EQ(DataTree, nullptr);
    EXPECT_EQ(Connection, nullptr);
    EXPECT_EQ(Paths.DataDir, "") << "the configuration finished last";
    EXPECT_EQ(rig.StoredStatuses(), "3;") << "the tree saved the element manager's status";
}

INSTANTIATE_TEST_SUITE_P(Runs, ModulesRun,
                         testing::Values(TRunCase{"Returns", false, 0},
                                         TRunCase{"Throws", true, 1}),
                         CaseName{});

} // namespace
