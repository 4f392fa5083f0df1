/*
 * Drives TfrmDevicePages against a TSessionRig unit whose description files are written into a
 * temporary directory private to this process. SetNode picks a device and looks up a surface in
 * SurfaceCache by the device's description file name. A found surface is parented to the Monitor
 * sheet TabSheet1 and bound to the device; when no description is found, Loader stays on that
 * sheet with its status. Cached surfaces outlive being detached, and SetNode(nullptr) hides the
 * pane and ends a held control session. Each test swaps Config in SetUp and restores it in
 * TearDown.
 */
#include "DevicePages.h"

#include "DeviceSurface.h"
#include "EventSurface.h"
#include "MessageBoxes.h"
#include "SessionRig.h"
#include "SurfaceControls.h"
#include "SurfaceLoad.h"

#include <QLabel>
#include <QTabWidget>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Appended to MainPageAndGroup: a counter panel at offset 4 and a toggling speed button in G1. The
// button's down and up commands both start with 255,255, so the session test can find it through
// SessionButton.
const std::string Description = MainPageAndGroup + R"(
[ENTRY]
TYP=EPANEL
GROUPNUM=G1
DIM=10,10,80,20
NATURE=COUNTER
OFFS=4
[ENTRY]
TYP=ESPEEDBUTTON
GROUPNUM=G1
DIM=10,40,80,20
SWITCHDOWN=Open,255,255,1,0
SWITCHUP=Close,255,255,0,0
)";

class DevicePagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Tests change Config, so a copy is kept here and put back in TearDown.
        Saved = Config;
        // The process id keeps concurrent runs apart, and remove_all clears anything a crashed run
        // left behind.
        Root = fs::temp_directory_path() / ("device_pages_" + std::to_string(::getpid()));
        fs::remove_all(Root);
        fs::create_directories(Root);
        // Root is the only description directory the pages are given, so only files written by
        // Device are found.
        Config.NedDirs = {Root.string() + "/"};
        Config.FtpServer.clear();
        Window.resize(900, 700);
        Window.show();
    }

    void TearDown() override {
        // This runs before Config is restored, so the pane is destroyed under the settings it was
        // built with; when a test already deleted Pages it set it to null, and deleting null does
        // nothing.
        delete Pages;
        Config = Saved;
        fs::remove_all(Root);
    }

    void Create() {
        Pages = new TfrmDevicePages(&Window);
        Pages->resize(900, 700);
    }

    // A device of the rig's unit whose description file is named after
    // name; the file is written when described.
    std::shared_ptr<TDeviceNode> Device(const std::string& name, bool described) {
        auto node = Rig.AddDevice(name);
        node->FwDate = 0x1A21;
        node->FwChk = 0xBEEF;
        if (described)
            std::ofstream(Root / node->GetNedFileName(), std::ios::binary) << Description;
        return node;
    }

    // The surface on the Monitor sheet, if it shows one.
    TfrmDeviceSurface* Shown() const {
        // Only direct children are scanned, because the surface and Loader are parented straight
        // to TabSheet1 while their own children are skipped.
        for (QWidget* w : Pages->TabSheet1->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (auto* surface = dynamic_cast<TfrmDeviceSurface*>(w)) return surface;
        return nullptr;
    }
    TfrmDeviceSurface* Cached(const std::string& name) const {
        // The cache key is the description file name, which is why two devices whose names differ
        // only in case share one entry.
        return dynamic_cast<TfrmDeviceSurface*>(Pages->SurfaceCache.Find(name).get());
    }

    TSessionRig Rig{215};
    TConfig Saved;
    fs::path Root;
    QWidget Window;
    TfrmDevicePages* Pages = nullptr;
    TMessageBoxRecorder Boxes;
};

TEST_F(DevicePagesTest, FormLayout) {
    Create();
    EXPECT_EQ(Pages->devlocation->text(), "Device Location");
    ASSERT_EQ(Pages->m_Pages->count(), 2);
    EXPECT_EQ(Pages->m_Pages->tabText(0), "Monitor");
    EXPECT_EQ(Pages->m_Pages->tabText(1), "Events");
    EXPECT_EQ(Pages->m_Pages->widget(0), Pages->TabSheet1);
    ASSERT_TRUE(Pages->EventsPane);
    EXPECT_EQ(Pages->EventsPane->parentWidget(), Pages->TabSheet2);
}

TEST_F(DevicePagesTest, DevicesOfOneFileShareOneCachedSurface) {
    Create();
    auto first = Device("UNIT", true);
    auto second = Device("unit", false); // its file name differs only in case
    auto third = Device("OTHER", false);

    Pages->SetNode(first);
    EXPECT_TRUE(Pages->isVisible());
    EXPECT_EQ(Pages->devlocation->text().toStdString(),
              "UNIT at Host1 on " + first->GetLocationText());
    TfrmDeviceSurface* surface = Shown();
    ASSERT_TRUE(surface);
    EXPECT_EQ(Pages->SurfaceCache.Count(), 1u);
    EXPECT_EQ(Cached(first->GetNedFileName()), surface);
    EXPECT_EQ(surface->Device, first);
    EXPECT_TRUE(surface->isVisible());
    EXPECT_TRUE(Pages->Loader->isHidden());

    // The second device has no file of its own, yet it gets the same surface object, now bound to
    // it, and the cache still holds a single entry.
    Pages->SetNode(second);
    EXPECT_EQ(Shown(), surface);
    EXPECT_EQ(Pages->SurfaceCache.Count(), 1u);
    EXPECT_EQ(surface->Device, second);

    // A unit without a description: the loader stays with its status.
    Pages->SetNode(third);
    EXPECT_EQ(Shown(), nullptr);
    EXPECT_EQ(surface->parentWidget(), nullptr);
    EXPECT_EQ(surface->Device, nullptr);
    EXPECT_EQ(Pages->Loader->parentWidget(), Pages->TabSheet1);
    EXPECT_TRUE(Pages->Loader->isVisible());
    EXPECT_EQ(Pages->Loader->Status, ssNotFound);
    EXPECT_EQ(Pages->SurfaceCache.Count(), 1u);

    // Selecting the first again reattaches the cached surface; the same
    // device again is detached and attached once more.
    Pages->SetNode(first);
    EXPECT_EQ(Shown(), surface);
    EXPECT_EQ(Pages->Loader->parentWidget(), nullptr);
    Pages->SetNode(first);
    EXPECT_EQ(Shown(), surface);
    EXPECT_EQ(surface->Device, first);
    // Only one direct child is left on the sheet: the surface, with Loader removed.
    EXPECT_EQ(Pages->TabSheet1->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).size(), 1);
}

// A held control session is opened through the session button, and deselecting must release it.
TEST_F(DevicePagesTest, NoDeviceHidesThePaneAndClosesTheSession) {
    Create();
    auto device = Device("UNIT", true);
    Pages->SetNode(device);
    TfrmDeviceSurface* surface = Shown();
    ASSERT_TRUE(surface);
    auto* session = dynamic_cast<TIniSpeedButton*>(
        surface->Entries[static_cast<size_t>(surface->SessionButton)].Control);
    ASSERT_TRUE(session && session->isEnabled());
    // Clicking the toggle opens the session; GetControlHeld then reports it held.
    session->click();
    ASSERT_TRUE(device->GetControlHeld());
    // The rig's record is cleared here so that only what deselection sends is compared below.
    Rig.ClearSeen();

    // The surface is detached and unbound but stays cached, and its session timer must stop.
    Pages->SetNode(nullptr);
    EXPECT_TRUE(Pages->isHidden());
    EXPECT_EQ(Pages->Node, nullptr);
    EXPECT_EQ(surface->Device, nullptr);
    EXPECT_EQ(surface->parentWidget(), nullptr);
    EXPECT_FALSE(device->GetControlHeld());
    // Exactly one session message is recorded as a result of deselection.
    EXPECT_EQ(Rig.Sessions(),
              (std::vector<fakeem::Bytes>{{0x00, 0x40, 'o', 'p', 'e', 'r', 'a', 't', 'o', 'r'}}));
    EXPECT_FALSE(surface->SessionTimerActive());
    EXPECT_EQ(Pages->SurfaceCache.Count(), 1u);
}

TEST_F(DevicePagesTest, HiddenEventsLeaveTheEventsSheetEmpty) {
    // With ShowEvents at 0 the pane builds no events pane, so TabSheet2 must stay empty while the
    // monitor side keeps working.
    Config.ShowEvents = 0;
    Create();
    EXPECT_EQ(Pages->EventsPane, nullptr);
    EXPECT_TRUE(Pages->TabSheet2->findChildren<QWidget*>().isEmpty());
    auto first = Device("UNIT", true);
    auto second = Device("Unit", false);
    Pages->SetNode(first);
    ASSERT_TRUE(Shown());
    Pages->SetNode(second);
    EXPECT_EQ(Shown()->Device, second);
    EXPECT_EQ(Pages->SurfaceCache.Count(), 1u);
}

TEST_F(DevicePagesTest, PaneIsFreedWithASurfaceShown) {
    Create();
    Pages->SetNode(Device("UNIT", true));
    ASSERT_TRUE(Shown());
    // Deleting the pane must also destroy the surface it is currently showing, so nothing of that
    // type is left under Window.
    delete Pages;
    Pages = nullptr;
    EXPECT_TRUE(Window.findChildren<TfrmDeviceSurface*>().isEmpty());
}

} // namespace
