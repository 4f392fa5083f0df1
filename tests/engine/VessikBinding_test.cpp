/*
 * Tests that binding the emulation library happens when a host gets a local address, starts the
 * library once however many local hosts there are, keeps it while hosts are deleted, and stops and
 * unloads it on the first tree finalize only. A fake library build exports start and stop
 * counters. The fixture keeps its own handle to that library so the counters stay readable after
 * the binding closes its handle. Each test reads the counters first and checks only the change. A
 * missing library, or one lacking an export, is reported through the message sink on every
 * attempt.
 */
#include "VessikBinding.h"

#include "DataTreeFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>

#include <filesystem>
#include <string>

using ::testing::ElementsAre;

namespace {

class EmulationBindingTest : public DataTreeTest {
protected:
    // A handle of the test's own keeps the library mapped, so its counters
    // can be read after the binding unloaded it.
    void* OpenOwn(const char* folder) {
        // The path is the folder string followed directly by the library name, so the folder must
        // end with a separator, as the temporary folder in the second test does; RTLD_NOW resolves
        // every symbol at open time.
        Own = dlopen((std::string(folder) + VessikLibraryName).c_str(), RTLD_NOW | RTLD_LOCAL);
        return Own;
    }
    int32_t Count(const char* name) {
        auto counter = reinterpret_cast<int32_t (*)()>(dlsym(Own, name));
        // Gives -1 when the export is absent, a value no real counter reading can match.
        return counter ? counter() : -1;
    }
    void TearDown() override {
        DataTreeTest::TearDown();
        // Closed only after the base teardown, so the library stays mapped while the tree is
        // finalized.
        if (Own) dlclose(Own);
    }
    void* Own = nullptr;
};

TEST_F(EmulationBindingTest, LocalHostsStartTheLibraryOnceAndTheModuleEndStopsIt) {
    ASSERT_TRUE(OpenOwn(FAKEVESSIK_DIR)) << dlerror();
    // Baselines: the fake keeps counting for as long as it stays mapped, so only the increase from
    // here is checked.
    const int32_t starts = Count("FakeVessik_StartCalls");
    const int32_t stops = Count("FakeVessik_StopCalls");
    LoadTree();
    auto first = AddHost(Tree->Root().get(), "A", 1);
    auto second = AddHost(Tree->Root().get(), "B", 2);
    first->SetAddress("127.0.0.1");
    second->SetAddress("localhost");
    // Three local assignments over two hosts, one repeated, must add exactly one start: starts +
    // 1.
    first->SetAddress("127.0.0.1");
    EXPECT_EQ(first->IPv4.load(), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(second->IPv4.load(), htonl(INADDR_LOOPBACK));
    EXPECT_NE(EmulationBinding.VessikLibrary, nullptr);
    EXPECT_EQ(Count("FakeVessik_StartCalls"), starts + 1);

    // Deleting the local host keeps the library.
    first->Release(true);
    first->Free();
    EXPECT_NE(EmulationBinding.VessikLibrary, nullptr);

    DataTreeFinalize();
    EXPECT_EQ(EmulationBinding.VessikLibrary, nullptr);
    EXPECT_EQ(EmulationBinding.VessikStop, nullptr);
    EXPECT_EQ(Count("FakeVessik_StopCalls"), stops + 1);
    // A second finalize finds nothing bound, so the stop count stays at stops + 1.
    DataTreeFinalize();
    EXPECT_EQ(Count("FakeVessik_StopCalls"), stops + 1);
    // A successful bind and unbind writes no message.
    EXPECT_TRUE(Sink.Messages.empty());
}

TEST_F(EmulationBindingTest, AMissingLibraryIsReportedAndTriedAgain) {
    const std::string empty = ::testing::TempDir() + "no_vessik_here/";
    // The folder exists but holds no library, so loading fails rather than the folder lookup.
    std::filesystem::create_directories(empty);
    SetVessikFolder(empty);
    LoadTree();
    auto host = AddHost(Tree->Root().get(), "A", 1);
    host->SetAddress("127.0.0.1");
    EXPECT_EQ(host->IPv4.load(), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(EmulationBinding.VessikLibrary, nullptr);
    // The failure is not remembered: the same address tried again loads again and reports again,
    // giving two identical messages.
    host->SetAddress("127.0.0.1");
    EXPECT_THAT(Sink.Messages,
                ElementsAre("Failed to load vessik library", "Failed to load vessik library"));

    // Once the library is there, the next local host binds it.
    ASSERT_TRUE(OpenOwn(FAKEVESSIK_DIR));
    const int32_t starts = Count("FakeVessik_StartCalls");
    // Pointing at the folder that holds the fake lets the next local address bind it and start it
    // once.
    SetVessikFolder(FAKEVESSIK_DIR);
    host->SetAddress("127.0.0.1");
    EXPECT_NE(EmulationBinding.VessikLibrary, nullptr);
    EXPECT_EQ(Count("FakeVessik_StartCalls"), starts + 1);
}

TEST_F(EmulationBindingTest, ALibraryWithoutBothExportsIsUnloadedUnstarted) {
    ASSERT_TRUE(OpenOwn(FAKEVESSIK_NOSTOP_DIR)) << dlerror();
    const int32_t starts = Count("FakeVessik_StartCalls");
    SetVessikFolder(FAKEVESSIK_NOSTOP_DIR);
    // The library in this folder loads but lacks one of the two exports binding needs, so it is
    // closed again without a start call.
    EXPECT_FALSE(BindEmulationLibrary());
    EXPECT_THAT(Sink.Messages, ElementsAre("Failed to load vessik function addresses"));
    EXPECT_EQ(EmulationBinding.VessikLibrary, nullptr);
    EXPECT_EQ(Count("FakeVessik_StartCalls"), starts);
    // A second attempt repeats the load and adds a second message instead of failing silently.
    EXPECT_FALSE(BindEmulationLibrary());
    EXPECT_EQ(Sink.Messages.size(), 2u);
}

} // namespace
