#include "CloseThread.h"
#include "EventLoopWait.h"

#include "DeviceMonitor.h"
#include "EngineRun.h"
#include "FoUnit.h"
#include "Login.h"
#include "MessageBoxes.h"
#include "SiteRig.h"
#include "datatree.h"
#include "hoster.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// The main window monitoring one scripted site, its session running.
class MonitoringGuardTest : public testing::Test, protected TSiteRig {
protected:
    MonitoringGuardTest() : TSiteRig(97) {
        EngineRun::Exec(HostRow(1, "H"));
        Login.UserName = "admin";
        Login.Password = "secret";
        Form = std::make_unique<TFoForm>(&Login);
        Form->StartMonitoring();
    }
    ~MonitoringGuardTest() override {
        if (Form && Form->CloseThread == nullptr && DataTree) Form->close();
        WaitFor([] { return !DataTree; });
        Form.reset();
        Server.Stop();
    }

    // Logged in, and the element manager's status came after its row.
    bool Running() {
        std::lock_guard<std::mutex> guard(Site->Lock);
        return !Site->ScanTimes.empty();
    }

    EngineRun Engine{{"UDP=500", "LOST=3000"}, TModule::DataDump};
    TfrmLogin Login;
    std::unique_ptr<TFoForm> Form;
    TMessageBoxRecorder Boxes;
};

// An exception leaves the event loop: before the window goes, the hosts
// log out and the tree is freed, which saves the element manager's status.
TEST_F(MonitoringGuardTest, AnEscapingExceptionStopsMonitoringBeforeTheWindowGoes) {
    ASSERT_TRUE(WaitFor([this] { return Running(); }));
    ASSERT_EQ(EngineRun::Column("SELECT status FROM device"), std::vector<std::string>{"0"});
    EXPECT_THROW(
        {
            TMonitoringGuard monitoring(Form);
            throw std::runtime_error("the event loop failed");
        },
        std::runtime_error);
    EXPECT_EQ(Logouts(), 1);
    EXPECT_FALSE(Hoster);
    EXPECT_FALSE(DeviceMonitor);
    EXPECT_FALSE(DataTree);
    EXPECT_EQ(EngineRun::Column("SELECT status FROM device"), std::vector<std::string>{"3"});
}

// The same while the close runs: its stop ends, and the tree that its
// hand-over to the event loop would have freed is freed.
TEST_F(MonitoringGuardTest, ACloseUnderWayEndsAndItsTreeIsFreed) {
    ASSERT_TRUE(WaitFor([this] { return Running(); }));
    EXPECT_THROW(
        {
            TMonitoringGuard monitoring(Form);
            EXPECT_FALSE(Form->close());
            ASSERT_NE(Form->CloseThread, nullptr);
            throw std::runtime_error("the event loop failed");
        },
        std::runtime_error);
    EXPECT_TRUE(Form->CloseThread->Finished());
    EXPECT_EQ(Logouts(), 1);
    EXPECT_FALSE(Hoster);
    EXPECT_FALSE(DataTree);
    EXPECT_EQ(EngineRun::Column("SELECT status FROM device"), std::vector<std::string>{"3"});
}

} // namespace
