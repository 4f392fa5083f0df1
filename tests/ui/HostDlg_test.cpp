/*
 * Tests for the host edit pane TDlgHost. Each test starts from the same one-group, one-host
 * database as the group tests. The tree is built with credentials "admin"/"secret" and a callback
 * that records every host the tree starts. Store fills the name and address, clicks Ok, and
 * returns only the message box raised by that click. Tests cover refused stores, insert versus
 * update, the rule that a host is started once, the session status display and its refresh timer,
 * and the checks on login credentials.
 */
#include "HostDlg.h"

#include "EngineRun.h"
#include "MessageBoxes.h"
#include "datatree.h"

#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Started is declared before Tree because Tree's callback appends to it. Pane comes after Tree
// because it is built with Tree's pointer.
class HostDlgTest : public testing::Test {
protected:
    HostDlgTest() {
        EngineRun::Exec("INSERT INTO hgroup(id, name, parent, note) VALUES(1, 'North', 0, '')");
        EngineRun::Exec("INSERT INTO host(id, name, address, hgroup) VALUES(1, 'Site A', "
                        "'127.0.8.1', 1)");
        // The callback keeps raw pointers, which tests compare against host.get().
        Tree = std::make_unique<TDataTree>(
            MakeHeadlessTreeView(), "admin", "secret",
            [this](const std::shared_ptr<THostNode>& host) { Started.push_back(host.get()); });
        // Starts made while the tree loads the stored Site A are dropped, so Started holds only
        // starts caused by the test.
        Started.clear();
        for (const auto& child : Tree->Root()->Children())
            if (child->GetKind() == NodeGroup) North = std::static_pointer_cast<TGroupNode>(child);
        // SiteA is North's first child, the host row with hgroup 1; at() throws if North has no
        // children.
        SiteA = std::static_pointer_cast<THostNode>(North->Children().at(0));
        Pane = std::make_unique<TDlgHost>(nullptr, Tree.get());
    }

    // The name "New Host" lets refusal tests check that the node's name stays as it was.
    std::shared_ptr<THostNode> NewHost(TNodeBase* parent) {
        auto host = Tree->AddHost(parent);
        host->SetName("New Host");
        return host;
    }

    // Stores name and address in the pane; the error shown, empty when none.
    QString Store(const std::shared_ptr<THostNode>& host, const QString& name,
                  const QString& address) {
        if (Pane->Node() != host) Pane->SetNode(host);
        Pane->hostname->setText(name);
        Pane->hostaddr->setText(address);
        // Counting boxes before the click means a box left by an earlier Store in the same test is
        // not returned again.
        const size_t before = Boxes.Shown.size();
        Pane->btnOk->click();
        return Boxes.Shown.size() == before ? QString() : Boxes.Shown.back().Text;
    }

    EngineRun Engine;
    std::vector<THostNode*> Started;
    std::unique_ptr<TDataTree> Tree;
    std::shared_ptr<TGroupNode> North;
    std::shared_ptr<THostNode> SiteA;
    std::unique_ptr<TDlgHost> Pane;
    TMessageBoxRecorder Boxes;
};

struct Refused {
    const char* Name;
    const char* Address;
    const char* Text;
};

class HostStoreRefusedTest : public HostDlgTest, public testing::WithParamInterface<Refused> {};

// A refusal must leave the Id at 0, keep the name, start nothing and leave the single fixture row.
TEST_P(HostStoreRefusedTest, ShowsTheMessageAndChangesNothing) {
    auto host = NewHost(North.get());
    EXPECT_EQ(Store(host, GetParam().Name, GetParam().Address), GetParam().Text);
    EXPECT_EQ(host->Id.load(), 0);
    EXPECT_EQ(host->Name(), "New Host");
    EXPECT_TRUE(Started.empty());
    EXPECT_EQ(EngineRun::Column("SELECT count(*) FROM host")[0], "1");
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostStoreRefusedTest,
    testing::Values(Refused{"ab", "127.0.8.2", "Name has to be three length at least"},
                    Refused{" ab ", "127.0.8.2", "Name has to be three length at least"},
                    Refused{"Summary", "127.0.8.2", "Name already exists as root item"},
                    Refused{"Site B", "  ", "IP/Host name is not set"},
                    Refused{"Site A", "127.0.8.2", "Name already exists as an other hostplace"},
                    Refused{"North", "127.0.8.2", "Name already exists as a groupname"},
                    Refused{"Site B", "127.0.8.1", "IP/Host name already exists"}));

// The user panel stays disabled until the host has a row, and widerack can only be set before the
// first store. The trimmed name and address, the wide-rack flag and MDFID all reach the row, and
// the host is started exactly once.
TEST_F(HostDlgTest, NewHostIsInsertedExactlyAndStartedOnce) {
    auto host = NewHost(North.get());
    Pane->SetNode(host);
    EXPECT_FALSE(Pane->userpanel->isEnabled());
    EXPECT_TRUE(Pane->widerack->isEnabled());
    Pane->widerack->setChecked(true);
    Pane->MDFID->setText("M-7");
    EXPECT_EQ(Store(host, " Rack'A ", " 127.0.8.2 "), "");
    EXPECT_EQ(Pane->hostname->text(), "Rack'A");
    EXPECT_EQ(host->Name(), "Rack'A");
    EXPECT_EQ(host->HostAddress(), "127.0.8.2");
    EXPECT_EQ(host->WideRack.load(), 1);
    EXPECT_EQ(EngineRun::Column("SELECT name || '|' || address || '|' || hgroup || '|' || "
                                "widerack || '|' || mdfid FROM host WHERE name='Rack''A'"),
              std::vector<std::string>{"Rack'A|127.0.8.2|1|1|M-7"});
    EXPECT_EQ(Started, std::vector<THostNode*>{host.get()});
    EXPECT_TRUE(Pane->userpanel->isEnabled());
    EXPECT_FALSE(Pane->widerack->isEnabled());
    // A second Store updates the row and starts nothing.
    EXPECT_EQ(Store(host, "Rack'A", "10.0.0.3"), "");
    EXPECT_EQ(Started.size(), 1u);
    EXPECT_EQ(EngineRun::Column("SELECT address FROM host WHERE name='Rack''A'"),
              std::vector<std::string>{"10.0.0.3"});
}

// A name in the database that is not valid UTF-8 (here a Latin-1 byte)
// shows with a replacement character; the row keeps its bytes until the
// user stores the host.
TEST_F(HostDlgTest, NameThatIsNotUtf8ShowsReplacedAndIsKeptUntilStored) {
    // The name is compared in hex so the exact bytes show, independent of how text is decoded.
    const std::string hexName = "SELECT hex(name) FROM host WHERE id=1";
    EngineRun::Exec("UPDATE host SET name=CAST(X'5369746520E9' AS TEXT) WHERE id=1");
    // The node is given the same bytes the row holds.
    SiteA->SetName("Site \xE9"); // as the tree reads that row
    Pane->SetNode(SiteA);
    // The field shows the byte as U+FFFD, which is three bytes in UTF-8.
    EXPECT_EQ(Pane->hostname->text().toStdString(), "Site \xEF\xBF\xBD");
    // Only showing the host leaves the row's bytes untouched.
    EXPECT_EQ(EngineRun::Column(hexName), std::vector<std::string>{"5369746520E9"});
    EXPECT_EQ(Store(SiteA, Pane->hostname->text(), "127.0.8.1"), "");
    // Storing writes back the field's text, so the row now holds the replacement character's UTF-8
    // bytes.
    EXPECT_EQ(EngineRun::Column(hexName), std::vector<std::string>{"5369746520EFBFBD"});
}

// The trigger aborts every insert into host. No box appears, the Id stays 0, and after two
// attempts Started still holds one entry.
TEST_F(HostDlgTest, FailedInsertStartsTheHostOnlyOnce) {
    EngineRun::Exec("CREATE TRIGGER refuse BEFORE INSERT ON host BEGIN SELECT RAISE(ABORT, "
                    "'refused'); END");
    auto host = NewHost(Tree->Root().get());
    EXPECT_EQ(Store(host, "Site B", "127.0.8.2"), "");
    EXPECT_EQ(host->Id.load(), 0);
    EXPECT_EQ(Store(host, "Site B", "127.0.8.2"), "");
    EXPECT_EQ(Started.size(), 1u);
}

// The parent group has no row yet, so the host is refused with a message and is neither renamed
// nor started.
TEST_F(HostDlgTest, HostUnderAnUnstoredGroupIsRefused) {
    auto group = Tree->AddGroup(Tree->Root().get());
    auto host = NewHost(group.get());
    EXPECT_EQ(Store(host, "Site B", "127.0.8.2"), "Store the parent group first");
    EXPECT_EQ(host->Name(), "New Host");
    EXPECT_TRUE(Started.empty());
}

// Storing Site A under its own name and address is not a clash with itself. Notes and MDFID reach
// the row, and widerack stays 0 and locked.
TEST_F(HostDlgTest, StoredHostIsUpdatedUnderItsOwnRow) {
    // Its own name and address are not taken as another host's.
    Pane->SetNode(SiteA);
    Pane->hostnotes->setPlainText("east rack");
    Pane->MDFID->setText("M-9");
    EXPECT_EQ(Store(SiteA, "Site A", "127.0.8.1"), "");
    EXPECT_FALSE(Pane->widerack->isEnabled());
    EXPECT_TRUE(Started.empty());
    const char* row = "SELECT id || '|' || name || '|' || address || '|' || hgroup || '|' || note "
                      "|| '|' || widerack || '|' || mdfid FROM host";
    EXPECT_EQ(EngineRun::Column(row),
              std::vector<std::string>{"1|Site A|127.0.8.1|1|east rack|0|M-9"});

    // A rename updates row 1 in place rather than inserting a new row.
    EXPECT_EQ(Store(SiteA, "Site A2", "127.0.8.9"), "");
    EXPECT_EQ(SiteA->Id.load(), 1);
    EXPECT_EQ(EngineRun::Column(row),
              std::vector<std::string>{"1|Site A2|127.0.8.9|1|east rack|0|M-9"});
}

// Result and Rights are stored into the node. Right is the expected rights text, and ShowsHolder
// says whether the userfrom label is visible.
struct SessionCase {
    uint8_t Result;
    uint32_t Rights;
    const char* Reason; // nullptr: hidden
    const char* Right;
    bool ShowsHolder;
};

class HostSessionTest : public HostDlgTest, public testing::WithParamInterface<SessionCase> {};

TEST_P(HostSessionTest, ShowsStateLoginResultRightsAndHolder) {
    const SessionCase& c = GetParam();
    SiteA->SetUserFrom("10.1.1.1:7777");
    SiteA->LoginResult.store(c.Result);
    SiteA->Rights.store(c.Rights);
    // With state 6 the pane is expected to show "Authentication failure".
    SiteA->SetState(6);
    Pane->SetNode(SiteA);
    EXPECT_EQ(Pane->status->text(), "Authentication failure");
    EXPECT_EQ(Pane->failreason->isHidden(), c.Reason == nullptr);
    if (c.Reason) {
        EXPECT_EQ(Pane->failreason->text(), c.Reason);
    }
    EXPECT_EQ(Pane->right->text(), c.Right);
    EXPECT_EQ(!Pane->userfrom->isHidden(), c.ShowsHolder);
    if (c.ShowsHolder) {
        EXPECT_EQ(Pane->userfrom->text(), "10.1.1.1:7777");
    }
    // The refresh timer runs while a host is shown and stops when the node is cleared.
    EXPECT_TRUE(Pane->stateupdate->isActive());
    Pane->SetNode(nullptr);
    EXPECT_FALSE(Pane->stateupdate->isActive());
}

// Result 0 hides the reason, and a result without its own text falls back to "Login result 9". Any
// nonzero result shows "Not authenticated" whatever the rights, and only result 4 shows the holder
// address.
INSTANTIATE_TEST_SUITE_P(
    Table, HostSessionTest,
    testing::Values(SessionCase{0, 0x48000000, nullptr, "Operator", false},
                    SessionCase{0, 0x40000000, nullptr, "Unknow right", false},
                    SessionCase{0, 0xF7FFFFFF, nullptr, "BuiltIn User", false},
                    SessionCase{4, 0xFFFFFFFF, "User is already logged in", "Not authenticated",
                                true},
                    SessionCase{2, 0, "Invalid user", "Not authenticated", false},
                    SessionCase{9, 0, "Login result 9", "Not authenticated", false}));

// The username field starts with the tree's "admin". A blank username is refused and the field is
// restored. " op1 " trims to three characters and passes where "ab" fails. Return in the password
// field logs in without a new box and sets ReloginRequest to 1.
TEST_F(HostDlgTest, LoginSetsOtherCredentialsAndAsksForARelogin) {
    Pane->SetNode(SiteA);
    EXPECT_EQ(Pane->username->text(), "admin");
    Pane->username->setText("   ");
    Pane->login->click();
    ASSERT_EQ(Boxes.Shown.size(), 1u);
    EXPECT_EQ(Boxes.Shown[0].Text, "Please fill username");
    EXPECT_EQ(Pane->username->text(), "admin");
    Pane->username->setText(" operator ");
    Pane->password->setText("ab");
    Pane->login->click();
    EXPECT_EQ(Boxes.Shown.back().Text, "Password has to be three length at least");
    EXPECT_EQ(SiteA->ReloginRequest.load(), 0);
    Pane->password->setText(" op1 ");
    QTest::keyClick(Pane->password, Qt::Key_Return);
    EXPECT_EQ(Boxes.Shown.size(), 2u);
    EXPECT_EQ(SiteA->UserName(), "operator");
    EXPECT_EQ(SiteA->Password(), "op1");
    EXPECT_EQ(SiteA->ReloginRequest.load(), 1);
    EXPECT_EQ(Pane->username->text(), "operator");
}

// Other credentials go out as Latin-1 bytes: Latin-1 letters are taken,
// a character outside Latin-1 is refused with a message and nothing is
// stored or asked of the polling thread.
TEST_F(HostDlgTest, LoginTakesLatin1LettersAndRefusesOtherCharacters) {
    struct Case {
        const char* User;
        const char* Password;
        const char* Message; // nullptr: taken
        const char* FocusedField;
    };
    const Case cases[] = {
        {"\u0141ukasz", "secret", "Username can hold only Latin-1 characters, not \"\u0141\"",
         "username"},
        {"admin", "pay\u20AC", "Password can hold only Latin-1 characters", "password"},
        {" B\u00F6rje ", "k\u00E4sekuchen12", nullptr, nullptr},
    };
    Pane->SetNode(SiteA);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.User);
        // Clearing per case means each case sees only its own box.
        Boxes.Shown.clear();
        Pane->username->setText(QString::fromUtf8(c.User));
        Pane->password->setText(QString::fromUtf8(c.Password));
        Pane->login->click();
        if (c.Message) {
            ASSERT_EQ(Boxes.Shown.size(), 1u);
            EXPECT_EQ(Boxes.Shown[0].Text, QString::fromUtf8(c.Message));
            ASSERT_NE(Pane->focusWidget(), nullptr);
            // After a refusal, focus moves to the field that holds the offending character, found
            // by its object name.
            EXPECT_EQ(Pane->focusWidget()->objectName(), c.FocusedField);
            // Refused input leaves the credentials set by the fixture and asks for no relogin.
            EXPECT_EQ(SiteA->UserName(), "admin");
            EXPECT_EQ(SiteA->Password(), "secret");
            EXPECT_EQ(SiteA->ReloginRequest.load(), 0);
            continue;
        }
        EXPECT_TRUE(Boxes.Shown.empty());
        // Accepted names are trimmed and kept in the node as UTF-8 strings.
        EXPECT_EQ(SiteA->UserName(), "B\xC3\xB6rje");
        EXPECT_EQ(SiteA->Password(), "k\xC3\xA4sekuchen12");
        EXPECT_EQ(SiteA->ReloginRequest.load(), 1);
    }
}

TEST_F(HostDlgTest, ShiftEnterInThePasswordDoesNotLogIn) {
    Pane->SetNode(SiteA);
    Pane->password->setText("other");
    // With Shift held, Return does not trigger the login, so no relogin is requested.
    QTest::keyClick(Pane->password, Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(SiteA->ReloginRequest.load(), 0);
}

} // namespace
