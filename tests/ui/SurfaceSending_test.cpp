/*
 * Drives a device surface through a session rig and a fake unit, and checks the bytes the surface
 * sends, when its controls are enabled, and what values they show. SetUp shows and activates a
 * window and builds the surface on it with a fixed DPI and a manual clock. Load parses surface
 * text and then attaches a fresh rig device. OpenSession clicks the session button and clears the
 * recorded traffic. The index constants follow the order in which entries appear in the loaded
 * text, and message boxes the surface raises are read back from the recorder field.
 */
#include "DeviceSurface.h"

#include "MessageBoxes.h"
#include "SessionRig.h"
#include "SurfaceControls.h"
#include "SurfaceLoad.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QSpontaneKeyEvent>
#include <QTest>
#include <QWheelEvent>
#include <QWindow>

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace {

using fakeem::Bytes;

// Builds one entry section in group G1 with a fixed DIM and appends the keys as given, so several
// keys must be joined with newlines. For example, Entry("EEDIT", "SENDMODE=0\nCOMMAND=9,0") ends
// with "SENDMODE=0\nCOMMAND=9,0\n".
std::string Entry(const std::string& typ, const std::string& keys) {
    return "[ENTRY]\nTYP=" + typ + "\nGROUPNUM=G1\nDIM=1,1,60,20\n" + keys + "\n";
}

// One page, one group box; inputs of each kind with their ALLOW masks.
const std::string Inputs = R"(
[SWITCH]
0=Off,OFF
1=On,ON
2=Auto,AUTO
)" + MainPageAndGroup + Entry("ECHECKBOX", "OFFS=10\nCHECK=On,1,5\nUNCHECK=Off,1,6") +
                           Entry("ECOMBOSWITCH", "OFFS=11\nALLOW=$80000000\n"
                                                 "DROPLISTSECTION=SWITCH\nSWITCH0=2,0\n"
                                                 "SWITCH1=2,1\nSWITCH2=2,2|3,2") +
                           Entry("ESPEEDBUTTON", "OFFS=12\nALLOW=$C0000000\n"
                                                 "SWITCHDOWN=Run,4,1\nSWITCHUP=Stop,4,0") +
                           Entry("ESPEEDBUTTON", "ALLOW=$08000000\nSWITCHDOWN=Reset,7,1");

// Loaded after Inputs, so it lands at SessionAt (6). The tests expect the button to read Close
// while a session is open and Open while none is.
const std::string SessionButton =
    Entry("ESPEEDBUTTON", "SWITCHDOWN=Open,255,255,1,0\nSWITCHUP=Close,255,255,0,0");

// A switch list that shows its value (after the session button).
const std::string ShownCombo = Entry("ECOMBOSWITCH", "OFFS=13\nSTRSECTION=SWITCH\n"
                                                     "DROPLISTSECTION=SWITCH\nSWITCH0=5,0\n"
                                                     "SWITCH1=5,1\nSWITCH2=5,2");
// The page, the group, the four inputs and the session button take indices 0 to 6, so this entry
// is 7.
constexpr size_t ShownComboAt = 7;

// A switch list on the side panel, of a surface without session button.
const std::string SideCombo = R"(
[ENTRY]
TYP=EGROUPBOX
NAME=T1
CAPTION=TRELM
PAGENUM=Main
DIM=5,5,300,40
[ENTRY]
TYP=ECOMBOSWITCH
GROUPNUM=T1
DIM=10,10,120,22
OFFS=11
STRSECTION=SWITCH
DROPLISTSECTION=SWITCH
SWITCH0=6,0
SWITCH1=6,1
SWITCH2=6,2
)";

// Entry indices: the page and its group box come first.
constexpr size_t CheckAt = 2;
constexpr size_t ComboAt = 3;
// The toggle and the push button are both ESPEEDBUTTON entries; only the toggle has an OFFS and a
// SWITCHUP, which is why only it follows a reported value.
constexpr size_t ToggleAt = 4;
constexpr size_t PushAt = 5;
constexpr size_t SessionAt = 6;
// Edits are loaded after the session button, so they start at 7, the same index as ShownComboAt;
// the two are never loaded together.
constexpr size_t EditAt = 7; // + send mode

// Edits of send modes 0 to 7, each with the prefix [9, mode].
std::string Edits() {
    std::string text;
    for (int mode = 0; mode <= 7; ++mode) {
        const std::string m = std::to_string(mode);
        // Mode 6 is built as EDISPEDIT and every other mode as EEDIT. COMMAND=9,m gives each edit
        // the prefix {9, m}, so mode 2 with text "0" sends {9, 2, 0}.
        text += Entry(mode == 6 ? "EDISPEDIT" : "EEDIT", "SENDMODE=" + m + "\nCOMMAND=9," + m);
    }
    return text;
}

// The expected open frame is 0x40, 0x40 followed by the raw user-name bytes, with no terminator or
// length byte.
Bytes Open(const std::string& user) {
    Bytes data{0x40, 0x40};
    data.insert(data.end(), user.begin(), user.end());
    return data;
}

// The close frame differs from Open only in its first byte, 0x00.
Bytes Close(const std::string& user) {
    Bytes data{0x00, 0x40};
    data.insert(data.end(), user.begin(), user.end());
    return data;
}

class SurfaceSending : public ::testing::Test {
protected:
    // The window must be active before any test moves the focus or sends keys, and an ASSERT here
    // stops the test before the surface is built. The surface is a child of Window, so Qt deletes
    // it along with the window.
    void SetUp() override {
        Window.resize(800, 600);
        Window.show();
        Window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&Window));
        Surface = new TfrmDeviceSurface(&Window);
        Surface->SetLogicalDpi(96);
        Surface->SetClock(Clock);
    }

    // Detaching closes any open session while the rig still exists. Members are destroyed in
    // reverse order, so Window, and with it the surface, goes before Rig.
    void TearDown() override { Surface->SetDevice(nullptr); }

    // The text is loaded before a device is attached. Each call adds a new rig device and replaces
    // Node.
    void Load(const std::string& text) {
        ASSERT_TRUE(LoadSurfaceText(*Surface, text));
        Node = Rig.AddDevice();
        Surface->SetDevice(Node);
    }

    // at() throws on an index past the entries, and dynamic_cast yields null when the control is
    // not of type T, so a wrong index or type fails the test instead of passing silently.
    template <typename T> T* Control(size_t index) const {
        return dynamic_cast<T*>(Surface->Entries.at(index).Control);
    }
    TIniSpeedButton* Session() const { return Control<TIniSpeedButton>(SessionAt); }
    // The order is check, combo, toggle, push, the same order as RightsCase::Open.
    std::vector<QWidget*> InputControls() const {
        return {Control<QWidget>(CheckAt), Control<QWidget>(ComboAt), Control<QWidget>(ToggleAt),
                Control<QWidget>(PushAt)};
    }

    void OpenSession() {
        Session()->click();
        ASSERT_TRUE(Node->GetControlHeld());
        // Clearing here means later expectations see only what follows the open frame.
        Rig.ClearSeen();
    }

    // The unit reports a byte of its configuration, and the surface refreshes.
    void UnitReports(uint32_t offset, uint8_t value) {
        ASSERT_TRUE(Node->WriteData(offset, std::vector<uint8_t>{value}));
        // Every refresh in these tests sets Updated after writing and before RefreshValues.
        Node->Updated = 1;
        Surface->RefreshValues();
    }

    TSessionRig Rig{214};
    QWidget Window;
    TfrmDeviceSurface* Surface = nullptr;
    platform::ManualClock Clock;
    std::shared_ptr<TDeviceNode> Node;
    TMessageBoxRecorder Boxes;
};

// While no session is open, the inputs are disabled. Opening sends Open("operator"), the rig
// host's default user name, and starts the 30 s keep-alive. Closing reverses every one of these.
TEST_F(SurfaceSending, SessionOpensAndClosesWithTheUserName) {
    Load(Inputs + SessionButton);
    for (QWidget* input : InputControls())
        EXPECT_FALSE(input->isEnabled());
    EXPECT_TRUE(Session()->isEnabled());

    Session()->click();
    EXPECT_EQ(Rig.Sessions(), (std::vector<Bytes>{Open("operator")}));
    EXPECT_TRUE(Node->GetControlHeld());
    EXPECT_TRUE(Session()->isChecked());
    EXPECT_EQ(Session()->text(), "Close");
    for (QWidget* input : InputControls())
        EXPECT_TRUE(input->isEnabled());
    EXPECT_TRUE(Surface->SessionTimerActive());
    EXPECT_EQ(Surface->SessionTimerInterval(), 30000);

    Session()->click();
    EXPECT_EQ(Rig.Sessions(), (std::vector<Bytes>{Open("operator"), Close("operator")}));
    EXPECT_FALSE(Node->GetControlHeld());
    EXPECT_FALSE(Session()->isChecked());
    EXPECT_EQ(Session()->text(), "Open");
    for (QWidget* input : InputControls())
        EXPECT_FALSE(input->isEnabled());
    EXPECT_FALSE(Surface->SessionTimerActive());
    EXPECT_TRUE(Boxes.Shown.empty());
}

// The unit compares the user name's Latin-1 bytes, as the element manager
// does at login.
TEST_F(SurfaceSending, SessionCarriesTheUserNameAsLatin1Bytes) {
    Load(Inputs + SessionButton);
    // The host name is UTF-8, and the two-byte sequence for ö must reach the unit as the single
    // Latin-1 byte 0xF6.
    Rig.Host->SetUserName("B\xC3\xB6rje");
    Session()->click();
    Session()->click();
    EXPECT_EQ(Rig.Sessions(), (std::vector<Bytes>{Open("B\xF6rje"), Close("B\xF6rje")}));
    EXPECT_FALSE(Node->GetControlHeld());
}

struct FailedOpenCase {
    const char* Name;
    std::optional<uint8_t> Reply; // unset: the unit does not answer
    std::string User;
    // The number of frames the unit receives: 0 when the surface refuses the name before sending
    // anything.
    size_t Sent;
};

TEST_F(SurfaceSending, FailedOpensLeaveEverythingClosed) {
    // A reply with bit 0x40 set and no reply at all each leave the session closed after one frame.
    // A 254-byte name and a name with a character outside Latin-1 are refused before any frame
    // goes out.
    const FailedOpenCase cases[] = {
        {"held elsewhere (bit 6)", 0x40, std::string(8, 'u'), 1},
        {"no answer", std::nullopt, std::string(8, 'u'), 1},
        {"user name of 254 bytes", 0x00, std::string(254, 'u'), 0},
        {"user name outside Latin-1", 0x00, "\xC5\x81ukasz", 0},
    };
    Load(Inputs + SessionButton);
    for (const FailedOpenCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Resetting the unit's frame list for each case makes Sessions().size() count only that
        // case's frames.
        Rig.WithUnit([&](fakeem::Unit& unit) {
            unit.SessionReply = c.Reply;
            unit.Sessions.clear();
        });
        Rig.Host->SetUserName(c.User);
        Session()->click();
        EXPECT_EQ(Rig.Sessions().size(), c.Sent);
        EXPECT_FALSE(Node->GetControlHeld());
        EXPECT_FALSE(Session()->isChecked());
        EXPECT_FALSE(Surface->SessionTimerActive());
        for (QWidget* input : InputControls())
            EXPECT_FALSE(input->isEnabled());
    }
    // The longest name that fits is sent whole.
    Rig.WithUnit([](fakeem::Unit& unit) { unit.SessionReply = 0x00; });
    // 253 bytes plus the two-byte header make a 255-byte frame, and the unit accepts it.
    Rig.Host->SetUserName(std::string(253, 'u'));
    Rig.ClearSeen();
    Session()->click();
    EXPECT_EQ(Rig.Sessions(), (std::vector<Bytes>{Open(std::string(253, 'u'))}));
    EXPECT_TRUE(Node->GetControlHeld());
}

TEST_F(SurfaceSending, KeepAlivePacesByTheReply) {
    Load(Inputs + SessionButton);
    OpenSession();
    // A keep-alive carries no user name.
    const Bytes keepAlive{0x40, 0x40};
    // The unit still holds the session: the next one in 30 s.
    Surface->WMTimer(TfrmDeviceSurface::SessionTimerId);
    EXPECT_EQ(Rig.Sessions(), (std::vector<Bytes>{keepAlive}));
    EXPECT_EQ(Surface->SessionTimerInterval(), 30000);
    // A reply without bit 6, then no reply at all: retry in 5 s.
    Rig.WithUnit([](fakeem::Unit& unit) { unit.KeepAliveReply = 0x00; });
    Surface->WMTimer(TfrmDeviceSurface::SessionTimerId);
    EXPECT_EQ(Surface->SessionTimerInterval(), 5000);
    Rig.WithUnit([](fakeem::Unit& unit) { unit.KeepAliveReply.reset(); });
    Surface->WMTimer(TfrmDeviceSurface::SessionTimerId);
    EXPECT_EQ(Surface->SessionTimerInterval(), 5000);
    EXPECT_TRUE(Surface->SessionTimerActive());
    // The session goes on until its bit is found clear.
    EXPECT_TRUE(Node->GetControlHeld());
    EXPECT_TRUE(Boxes.Shown.empty());
}

TEST_F(SurfaceSending, TimerOneSendsTheKeepAlives) {
    Load(Inputs + SessionButton);
    // Short periods let the real timer fire several times within qWaitFor's 10 s, which spins the
    // event loop while it waits.
    Surface->SetSessionPeriods(40, 20);
    OpenSession();
    EXPECT_EQ(Surface->SessionTimerInterval(), 40);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Rig.Sessions().size() >= 3; }, 10000));
    // OpenSession cleared the open frame, so every recorded frame here is a keep-alive.
    for (const Bytes& sent : Rig.Sessions())
        EXPECT_EQ(sent, (Bytes{0x40, 0x40}));
    Surface->SetDevice(nullptr);
    EXPECT_FALSE(Surface->SessionTimerActive());
}

TEST_F(SurfaceSending, DetachingClosesTheSession) {
    Load(Inputs + SessionButton);
    OpenSession();
    Surface->SetDevice(nullptr);
    // Detaching sends the close frame with the host's user name and stops the timer.
    EXPECT_EQ(Rig.Sessions(), (std::vector<Bytes>{Close("operator")}));
    EXPECT_FALSE(Node->GetControlHeld());
    EXPECT_FALSE(Surface->SessionTimerActive());
}

TEST_F(SurfaceSending, FailedCloseThenAnotherNodeLosesTheChangesOnce) {
    // The box speaks for the program: the application's title.
    SetApplicationTitle("Corvane v1.2.3.4");
    Load(Inputs + SessionButton);
    Surface->SetSessionPeriods(30, 30);
    OpenSession();
    // A silent unit gives the close no reply, so the surface keeps the session, its inputs and its
    // timer.
    Rig.WithUnit([](fakeem::Unit& unit) { unit.Silent = true; });
    Session()->click();
    // The close failed: the session stays, with its keep-alive.
    EXPECT_TRUE(Node->GetControlHeld());
    EXPECT_TRUE(Session()->isChecked());
    EXPECT_TRUE(Control<QWidget>(CheckAt)->isEnabled());
    EXPECT_TRUE(Surface->SessionTimerActive());

    auto other = Rig.AddDevice("OTHER");
    // Switching to another device leaves the old node held. The loss is reported by a box that
    // appears later, hence the wait.
    Surface->SetDevice(other);
    EXPECT_TRUE(Node->GetControlHeld());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Boxes.Shown.empty(); }, 10000));
    EXPECT_FALSE(Surface->SessionTimerActive());
    // The extra 100 ms gives a second box time to appear, so the size check proves it is shown
    // only once.
    QTest::qWait(100);
    ASSERT_EQ(Boxes.Shown.size(), 1u);
    EXPECT_EQ(Boxes.Shown[0].Text, "Configuration changes have been lost");
    EXPECT_EQ(Boxes.Shown[0].Icon, QMessageBox::Critical);
    EXPECT_EQ(Boxes.Shown[0].Caption, "Corvane v1.2.3.4");
    // The title is cleared again so later tests do not inherit it.
    SetApplicationTitle(QString());
    for (QWidget* input : InputControls())
        EXPECT_FALSE(input->isEnabled());
    EXPECT_TRUE(Session()->isEnabled());
}

TEST_F(SurfaceSending, AttachingAHeldNodeKeepsItsSessionButtonDisabled) {
    Load(Inputs + SessionButton);
    auto held = Rig.AddDevice("HELD");
    // Marking the node as held by bit 0x40 before attaching makes the surface treat the session as
    // not its own. Both the session button and the inputs stay disabled.
    held->SetControlHeld(0x40);
    Surface->SetDevice(held);
    EXPECT_FALSE(Session()->isEnabled());
    for (QWidget* input : InputControls())
        EXPECT_FALSE(input->isEnabled());
    // Moving away closes the session it finds held.
    Surface->SetDevice(Node);
    // Leaving that node sends a close for it under the host's user name, and the button is enabled
    // again on the new node.
    EXPECT_EQ(Rig.Sessions(), (std::vector<Bytes>{Close("operator")}));
    EXPECT_FALSE(held->GetControlHeld());
    EXPECT_TRUE(Session()->isEnabled());
}

struct RightsCase {
    const char* Name;
    uint32_t Rights;
    uint8_t LoginResult;
    bool SessionButton;
    // Check (ALLOW 0), Combo ($80000000), Toggle ($C0000000), Push ($08000000)
    std::array<bool, 4> Open;
};

TEST_F(SurfaceSending, RightsAndAllowEnableTheInputs) {
    // Operator rights 0x48000000 enable the check (ALLOW 0), the toggle ($C0000000) and the push
    // ($08000000), but not the combo ($80000000). A non-zero login result disables everything, as
    // do zero rights.
    const RightsCase cases[] = {
        {"view only", 0x08000000, 0, false, {false, false, false, true}},
        {"operator", 0x48000000, 0, true, {true, false, true, true}},
        {"all", 0xFFFFFFFF, 0, true, {true, true, true, true}},
        {"all, logged out", 0xFFFFFFFF, 2, false, {false, false, false, false}},
        {"none", 0, 0, false, {false, false, false, false}},
    };
    Load(Inputs + SessionButton);
    for (const RightsCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Rig.Host->Rights = c.Rights;
        Rig.Host->LoginResult = c.LoginResult;
        // Attaching again applies the rights and login result just set on the host. EnableEditing
        // then enables each input by its ALLOW mask, and disabling it turns every input off.
        Surface->SetDevice(Node);
        EXPECT_EQ(Session()->isEnabled(), c.SessionButton);
        Surface->EnableEditing(true);
        const std::vector<QWidget*> inputs = InputControls();
        for (size_t i = 0; i < inputs.size(); ++i)
            EXPECT_EQ(inputs[i]->isEnabled(), c.Open[i]) << inputs[i]->objectName().toStdString();
        Surface->EnableEditing(false);
        for (QWidget* input : inputs)
            EXPECT_FALSE(input->isEnabled());
    }
}

TEST_F(SurfaceSending, InputsSendTheirCommands) {
    Load(Inputs + SessionButton);
    OpenSession();
    // Each click starts from the value the unit reported.
    Control<QCheckBox>(CheckAt)->click();
    UnitReports(10, 1);
    Control<QCheckBox>(CheckAt)->click();
    emit Control<QComboBox>(ComboAt)->activated(2);
    emit Control<QComboBox>(ComboAt)->activated(0);
    Control<TIniSpeedButton>(ToggleAt)->click();
    UnitReports(12, 1);
    Control<TIniSpeedButton>(ToggleAt)->click();
    Control<TIniSpeedButton>(PushAt)->click();
    Control<TIniSpeedButton>(PushAt)->click();
    EXPECT_EQ(Rig.SetCommands(),
              (std::vector<Bytes>{
                  {1, 5}, {1, 6}, {2, 2}, {3, 2}, {2, 0}, {4, 0}, {4, 1}, {7, 1}, {7, 1}}));
}

TEST_F(SurfaceSending, AHandlerRetestsItsRuleBeforeSending) {
    Load(Inputs + SessionButton);
    OpenSession();
    // Logged out after the inputs were enabled.
    Rig.Host->LoginResult = 2;
    auto* check = Control<QCheckBox>(CheckAt);
    auto* toggle = Control<TIniSpeedButton>(ToggleAt);
    check->click();
    toggle->click();
    Control<TIniSpeedButton>(PushAt)->click();
    EXPECT_TRUE(Rig.SetCommands().empty());
    // A refused click also disables the control and puts back the unchecked state it had before.
    EXPECT_FALSE(check->isEnabled());
    EXPECT_FALSE(check->isChecked());
    EXPECT_FALSE(toggle->isEnabled());
    EXPECT_FALSE(toggle->isChecked());
}

TEST_F(SurfaceSending, ClosingTheSessionNeedsNoRights) {
    Load(Inputs + SessionButton);
    Surface->SetSessionPeriods(30, 30);
    OpenSession();
    // The host lost its login while the keep-alives went on.
    Rig.Host->LoginResult = 2;
    // A keep-alive goes out after the login is lost, and the session button is still enabled.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Rig.Sessions().empty(); }, 10000));
    ASSERT_TRUE(Session()->isEnabled());
    Rig.ClearSeen();
    // Closing needs no rights: the close frame goes out and everything is reset.
    Session()->click();
    EXPECT_EQ(Rig.Sessions(), (std::vector<Bytes>{Close("operator")}));
    EXPECT_FALSE(Node->GetControlHeld());
    EXPECT_FALSE(Session()->isChecked());
    EXPECT_EQ(Session()->text(), "Open");
    EXPECT_FALSE(Surface->SessionTimerActive());
    for (QWidget* input : InputControls())
        EXPECT_FALSE(input->isEnabled());
    // Opening again needs them.
    Rig.ClearSeen();
    // Without rights, reopening sends nothing and leaves the session closed.
    Session()->click();
    EXPECT_TRUE(Rig.Sessions().empty());
    EXPECT_FALSE(Node->GetControlHeld());
    EXPECT_FALSE(Session()->isChecked());
}

TEST_F(SurfaceSending, WithoutASessionButtonOnlyALoggedInHostIsSentTo) {
    Load(Inputs);
    auto* check = Control<QCheckBox>(CheckAt);
    auto* toggle = Control<TIniSpeedButton>(ToggleAt);
    // Inputs stay as built, whatever the rights.
    EXPECT_TRUE(check->isEnabled());
    Surface->EnableEditing(false);
    EXPECT_TRUE(check->isEnabled());
    check->click();
    EXPECT_EQ(Rig.SetCommands(), (std::vector<Bytes>{{1, 5}}));
    // The unit reports the box set; then the host is no longer logged in.
    UnitReports(10, 1);
    ASSERT_TRUE(check->isChecked());
    // Login result 1 counts as logged out. None of the three clicks that follow sends anything, so
    // only the earlier {1,5} stays recorded.
    Rig.Host->LoginResult = 1;
    check->click();
    toggle->click();
    Control<TIniSpeedButton>(PushAt)->click();
    EXPECT_EQ(Rig.SetCommands().size(), 1u);
    EXPECT_TRUE(check->isEnabled());
    // What each refused click changed is taken back: the controls show the
    // unit's values.
    EXPECT_TRUE(check->isChecked());
    EXPECT_FALSE(toggle->isChecked());
}

struct SendOutcomeCase {
    const char* Name;
    bool Silent;       // the unit does not answer
    bool ManagerError; // the element manager refuses the request
};

TEST_F(SurfaceSending, ASentStateShowsOnlyOnceTheUnitReportsIt) {
    // The unit takes the request, the element manager refuses it, or the unit does not answer. In
    // every case the controls keep showing the unit's values, but the commands are checked only
    // when the request was taken.
    const SendOutcomeCase cases[] = {
        {"taken", false, false},
        {"refused", false, true},
        {"lost", true, false},
    };
    Load(Inputs + SessionButton + ShownCombo);
    OpenSession();
    auto* check = Control<QCheckBox>(CheckAt);
    auto* toggle = Control<TIniSpeedButton>(ToggleAt);
    auto* combo = Control<TIniComboBox>(ShownComboAt);
    for (const SendOutcomeCase& c : cases) {
        SCOPED_TRACE(c.Name);
        {
            // The site's Lock guards ManagerError and the unit's Silent flag, so both are set
            // under it.
            std::lock_guard<std::mutex> guard(Rig.Site->Lock);
            Rig.Site->ManagerError = c.ManagerError;
            Rig.Unit().Silent = c.Silent;
        }
        Rig.ClearSeen();
        check->click();
        toggle->click();
        // Choice 1 of the shown combo is SWITCH1=5,1, so it sends {5,1}.
        emit combo->activated(1);
        EXPECT_FALSE(check->isChecked());
        EXPECT_FALSE(toggle->isChecked());
        EXPECT_EQ(toggle->text(), "Run");
        // ValueText is the STRSECTION text of the reported value: 0 maps to OFF in SWITCH.
        EXPECT_EQ(combo->ValueText, "OFF");
        EXPECT_EQ(combo->currentIndex(), 0);
        if (!c.Silent && !c.ManagerError) {
            EXPECT_EQ(Rig.SetCommands(), (std::vector<Bytes>{{1, 5}, {4, 0}, {5, 1}}));
        }
    }
    {
        std::lock_guard<std::mutex> guard(Rig.Site->Lock);
        Rig.Site->ManagerError = false;
        Rig.Unit().Silent = false;
    }
    // The unit's new values show.
    UnitReports(10, 1);
    UnitReports(12, 1);
    UnitReports(13, 1);
    EXPECT_TRUE(check->isChecked());
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_EQ(toggle->text(), "Stop");
    EXPECT_EQ(combo->ValueText, "ON");
    EXPECT_EQ(combo->currentIndex(), 1);
}

TEST_F(SurfaceSending, AStateChangeNoClickMadeSendsNothing) {
    Load(Inputs + SessionButton);
    OpenSession();
    UnitReports(12, 1);
    auto* check = Control<QCheckBox>(CheckAt);
    auto* toggle = Control<TIniSpeedButton>(ToggleAt);
    // Neither the accessibility toggle action nor setChecked may change the shown state or send
    // anything. Both are checked against the state the unit reported.
    for (QAbstractButton* button : std::initializer_list<QAbstractButton*>{check, toggle}) {
        SCOPED_TRACE(button->metaObject()->className());
        const bool shown = button->isChecked();
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button);
        ASSERT_TRUE(accessible && accessible->actionInterface());
        ASSERT_TRUE(accessible->actionInterface()->actionNames().contains(
            QAccessibleActionInterface::toggleAction()));
        accessible->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
        EXPECT_EQ(button->isChecked(), shown);
        button->setChecked(!shown);
        EXPECT_EQ(button->isChecked(), shown);
    }
    EXPECT_EQ(toggle->text(), "Stop");
    // The keyboard's click is a click.
    check->setFocus();
    // Space on the focused, unchecked box is a real click and sends CHECK {1,5}.
    QTest::keyClick(check, Qt::Key_Space);
    EXPECT_EQ(Rig.SetCommands(), (std::vector<Bytes>{{1, 5}}));
}

TEST_F(SurfaceSending, SwitchListShowsTheUnitsValueOnceItLosesTheFocus) {
    Load(Inputs + SessionButton + ShownCombo);
    OpenSession();
    auto* combo = Control<TIniComboBox>(ShownComboAt);
    ASSERT_EQ(combo->ValueText, "OFF");
    combo->setFocus();
    ASSERT_TRUE(combo->hasFocus());
    // Picked from the keyboard: sent, and kept while the box has the focus.
    QTest::keyClick(combo, Qt::Key_Down);
    EXPECT_EQ(Rig.SetCommands(), (std::vector<Bytes>{{5, 1}}));
    EXPECT_EQ(combo->currentIndex(), 1);
    // The unit took another value meanwhile.
    UnitReports(13, 2);
    EXPECT_EQ(combo->currentIndex(), 1);
    Surface->setFocus();
    ASSERT_FALSE(combo->hasFocus());
    // Once the focus leaves, the box takes the unit's value: 2 maps to Auto/AUTO.
    EXPECT_EQ(combo->ValueText, "AUTO");
    EXPECT_EQ(combo->currentIndex(), 2);
}

TEST_F(SurfaceSending, WheelOverAnUnfocusedSwitchListChangesNothing) {
    // SideCombo has no session button, so its combo is enabled as built and sits on the side panel
    // as the last entry.
    Load(Inputs + SideCombo);
    auto* combo = dynamic_cast<TIniComboBox*>(Surface->Entries.back().Control);
    ASSERT_TRUE(combo && combo->isEnabled());
    ASSERT_EQ(combo->parentWidget()->parentWidget(), Surface->trelmpanel);
    UnitReports(11, 1);
    ASSERT_EQ(combo->currentIndex(), 1);
    Surface->setFocus();
    // Laid out, so the window finds the box under the wheel.
    Surface->setGeometry(Window.rect());
    QCoreApplication::sendPostedEvents();
    const QPointF at = combo->mapTo(&Window, QPointF(10, 10));
    ASSERT_EQ(Window.childAt(at.toPoint()), combo);
    // Turned over the box, delivered to the window as the window system's
    // own event (which gives the focus to a widget that takes it by wheel).
    auto turn = [&](int delta) {
        QWheelEvent wheel(at, Window.mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        // The event is marked spontaneous and sent to the window handle so it is handled the way
        // the window system's own wheel events are.
        QSpontaneKeyEvent::setSpontaneous(&wheel);
        qApp->notify(Window.windowHandle(), &wheel);
    };
    // Neither direction of wheel turn may focus the unfocused box, change its index or send
    // anything.
    for (const int delta : {-120, 120, -120})
        turn(delta);
    EXPECT_FALSE(combo->hasFocus());
    EXPECT_EQ(combo->currentIndex(), 1);
    EXPECT_EQ(combo->ValueText, "ON");
    EXPECT_TRUE(Rig.SetCommands().empty());
    // A focused box takes the wheel as a choice.
    combo->setFocus();
    // With the focus on the box, one downward turn moves it from 1 to 2 and sends SWITCH2 {6,2}.
    turn(-120);
    EXPECT_EQ(Rig.SetCommands(), (std::vector<Bytes>{{6, 2}}));
}

TEST_F(SurfaceSending, CheckBoxFlippedByTheUnitSendsNothing) {
    Load(Inputs + SessionButton);
    OpenSession();
    // The values are written straight into the node, as the unit would report them, so the box
    // flips on and then off without a click.
    ASSERT_TRUE(Node->WriteData(10, std::vector<uint8_t>{1}));
    Node->Updated = 1;
    Surface->RefreshValues();
    auto* check = Control<QCheckBox>(CheckAt);
    EXPECT_TRUE(check->isChecked());
    ASSERT_TRUE(Node->WriteData(10, std::vector<uint8_t>{0}));
    Node->Updated = 1;
    Surface->RefreshValues();
    EXPECT_FALSE(check->isChecked());
    EXPECT_TRUE(Rig.SetCommands().empty());
}

struct EditCase {
    int Mode;
    const char* Text;
    std::vector<Bytes> Sent;
    const char* Message; // shown instead, or nullptr
};

TEST_F(SurfaceSending, EnterSendsTheEditByItsSendMode) {
    // Mode 0 sends the text as bytes, and an empty text sends just the prefix. Mode 2 trims the
    // text and sends the smallest little-endian width the cases show: 300 = 0x012C gives
    // {0x2C,0x01}, and -1 gives four 0xFF bytes. Modes 1, 3 and 5 show a message, and "abc" shows
    // an error. Mode 4 always sends four bytes. An invalid date in mode 6, an empty mode 2 text
    // and any mode 7 text send nothing and show no box.
    const EditCase cases[] = {
        {0, "AB", {{9, 0, 'A', 'B'}}, nullptr},
        {0, "", {{9, 0}}, nullptr},
        {1, "12", {}, "Hex sending not implemented"},
        {2, " 300 ", {{9, 2, 0x2C, 0x01}}, nullptr},
        {2, "0", {{9, 2, 0}}, nullptr},
        {2, "-1", {{9, 2, 0xFF, 0xFF, 0xFF, 0xFF}}, nullptr},
        {2, "", {}, nullptr},
        {2, "abc", {}, "'abc' is not a valid integer value"},
        {3, "12:00", {}, "Time sending not implemented"},
        {4, "1", {{9, 4, 1, 0, 0, 0}}, nullptr},
        {5, "12", {}, "Fixhex sending not implemented"},
        {6, "2011-03-05", {{9, 6, 0x65, 0x16}}, nullptr},
        {6, "2011-02-30", {}, nullptr},
        {7, "5", {}, nullptr},
    };
    Load(Inputs + SessionButton + Edits());
    OpenSession();
    for (const EditCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.Mode) + " '" + c.Text + "'");
        Rig.ClearSeen();
        Boxes.Shown.clear();
        auto* edit = Control<TSurfaceMaskEdit>(EditAt + static_cast<size_t>(c.Mode));
        ASSERT_TRUE(edit && edit->isEnabled());
        edit->setFocus();
        edit->setText(c.Text);
        QTest::keyClick(edit, Qt::Key_Return);
        EXPECT_EQ(Rig.SetCommands(), c.Sent);
        if (c.Message) {
            ASSERT_EQ(Boxes.Shown.size(), 1u);
            EXPECT_EQ(Boxes.Shown[0].Text.toStdString(), c.Message);
        } else {
            EXPECT_TRUE(Boxes.Shown.empty());
        }
        // A text that was taken leaves the edit, which shows the unit's value
        // again; an empty one (send mode not 0) is not taken.
        const bool taken = c.Mode == 0 || !std::string(c.Text).empty();
        EXPECT_EQ(edit->hasFocus(), !taken);
        if (taken) {
            EXPECT_EQ(edit->text(), c.Mode == 6 ? "--" : "");
        }
    }
}

} // namespace
