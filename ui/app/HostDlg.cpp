/*
 * Edits one host node and shows its live login state. SetNode loads the node's fields into the
 * edits and starts a 500 ms timer. On each tick, stateupdateTimer refreshes the state, failure
 * reason and rights labels from the node. btnOkClick validates the input, then Store writes it to
 * the node and to the host table. A newly inserted host is handed to the data tree once through
 * StartOnce. loginClick puts new credentials on the node and raises its ReloginRequest flag.
 */
#include "HostDlg.h"

#include "EmRecords.h"
#include "PaneHelpers.h"
#include "datatree.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <string_view>

namespace {

// A sunken, framed label used as a read-only field for the state, failure reason, origin and
// rights values.
QLabel* MakePanel(const char* name) {
    auto* panel = new QLabel;
    panel->setObjectName(name);
    panel->setFrameShape(QFrame::Panel);
    panel->setFrameShadow(QFrame::Sunken);
    panel->setMinimumWidth(120);
    return panel;
}

} // namespace

QString LoginResultText(uint8_t result) {
    const std::string_view name = LoginResultName(result);
    if (!name.empty()) return FromEngineText(name);
    // Falls back to the number when no name is known, e.g. a result of 7 with an empty name shows
    // "Login result 7".
    return QString("Login result %1").arg(result);
}

QString RightsText(uint32_t rights) {
    return FromEngineText(RightsName(rights));
}

// tree may be null; Tree() resolves the fallback each time it is used rather than once here.
TDlgHost::TDlgHost(QWidget* parent, TDataTree* tree) : QWidget(parent), Tree_(tree) {
    setObjectName("DlgHost");
    setWindowTitle("Add Host");
    BuildUserPanel();
    BuildConfigPanel();
    list = MakeReportList(this, "list");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(userpanel);
    layout->addWidget(configpanel);
    layout->addWidget(list, 1);
    stateupdate = new QTimer(this);
    stateupdate->setObjectName("stateupdate");
    stateupdate->setInterval(500);
    connect(stateupdate, &QTimer::timeout, this, &TDlgHost::stateupdateTimer);
    connect(btnOk, &QPushButton::clicked, this, &TDlgHost::btnOkClick);
    connect(login, &QPushButton::clicked, this, &TDlgHost::loginClick);
    // Watching the password edit lets Enter inside it press Login (see eventFilter).
    password->installEventFilter(this);
    FormCreate();
    hide();
}

void TDlgHost::BuildUserPanel() {
    userpanel = new QWidget(this);
    userpanel->setObjectName("userpanel");
    auto* grid = new QGridLayout(userpanel);
    status = MakePanel("status");
    failreason = MakePanel("failreason");
    userfrom = MakePanel("userfrom");
    auto* stateLabel = new QLabel("State");
    stateLabel->setBuddy(status);
    grid->addWidget(stateLabel, 0, 0);
    auto* states = new QHBoxLayout;
    states->addWidget(status);
    states->addWidget(failreason);
    states->addWidget(userfrom);
    states->addStretch();
    grid->addLayout(states, 0, 1);
    username = AddLabeledEdit(grid, "Username", "username", 20);
    password = AddLabeledEdit(grid, "Password", "password", 12);
    password->setEchoMode(QLineEdit::Password);
    password->setStyleSheet("QLineEdit { lineedit-password-character: 42; }");
    right = MakePanel("right");
    auto* rightLabel = new QLabel("Right");
    rightLabel->setBuddy(right);
    grid->addWidget(rightLabel, 3, 0);
    grid->addWidget(right, 3, 1);
    login = new QPushButton("Login");
    login->setObjectName("login");
    grid->addWidget(login, 2, 2);
    userpanel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void TDlgHost::BuildConfigPanel() {
    configpanel = new QWidget(this);
    configpanel->setObjectName("configpanel");
    auto* grid = new QGridLayout(configpanel);
    hostname = AddLabeledEdit(grid, "Name", "hostname", 20);
    MDFID = AddLabeledEdit(grid, "MDFID", "MDFID", 10);
    // Reads the label at row 1, column 0. That holds only while MDFID is the second edit added
    // with its label in the first column. Reordering the edits above breaks this lookup.
    lblMDFID = qobject_cast<QLabel*>(grid->itemAtPosition(1, 0)->widget());
    lblMDFID->setObjectName("lblMDFID");
    hostaddr = AddLabeledEdit(grid, "IP or Host name", "hostaddr", 50);
    hostnotes = AddLabeledMemo(grid, "Notes", "hostnotes", 1000);
    btnOk = new QPushButton("Store");
    btnOk->setObjectName("btnOk");
    grid->addWidget(btnOk, 0, 2);
    widerack = new QCheckBox;
    widerack->setObjectName("widerack");
    widerack->setAccessibleName("Wide rack");
    lblWideRack = new QLabel("Wide rack");
    lblWideRack->setObjectName("lblWideRack");
    lblWideRack->setBuddy(widerack);
    // Taken after the memo is added, so the wide-rack row lands below every row already in the
    // grid.
    const int row = grid->rowCount();
    grid->addWidget(lblWideRack, row, 0);
    grid->addWidget(widerack, row, 1);
    configpanel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void TDlgHost::FormCreate() {
    Node_.reset();
    lblMDFID->setVisible(true);
    MDFID->setVisible(true);
}

TDataTree* TDlgHost::Tree() const {
    // The global DataTree may itself be null; StartOnce checks the result before using it.
    return Tree_ != nullptr ? Tree_ : DataTree.get();
}

void TDlgHost::SetNode(std::shared_ptr<THostNode> node) {
    Node_ = std::move(node);
    if (!Node_) {
        stateupdate->stop();
        hide();
        return;
    }
    // Login only works for a host that has a row, so the credential panel stays disabled until the
    // host is stored.
    const bool stored = Node_->Id.load() != 0;
    userpanel->setEnabled(stored);
    hostname->setText(FromEngineText(Node_->Name()));
    hostaddr->setText(FromEngineText(Node_->HostAddress()));
    hostnotes->setPlainText(FromEngineText(Node_->Note()));
    std::string user;
    std::string pass;
    Node_->GetCredentials(user, pass);
    username->setText(FromEngineText(user));
    password->setText(FromEngineText(pass));
    widerack->setChecked(Node_->WideRack.load() != 0);
    // Wide rack can be changed only on a host that has no row and was never started from this
    // pane.
    widerack->setEnabled(!stored && Started.count(Node_) == 0);
    MDFID->setText(FromEngineText(Node_->MdfId()));
    // Refreshing at once keeps the labels from showing the previous host until the first tick.
    stateupdateTimer();
    stateupdate->start();
    show();
    raise();
}

QString TDlgHost::CheckHost(const std::string& name, const std::string& address, int32_t id) const {
    // Checks run cheapest first. "ab" fails on length, and an empty address fails before any
    // database query. The node's id goes with the name and address lookups.
    if (FromEngineText(name).size() < 3) return "Name has to be three length at least";
    if (name == "Summary") return "Name already exists as root item";
    if (address.empty()) return "IP/Host name is not set";
    if (OtherRowExists("SELECT id FROM host WHERE name=?", name, id))
        return "Name already exists as an other hostplace";
    if (RowExists("SELECT id FROM hgroup WHERE name=?", {name}))
        return "Name already exists as a groupname";
    if (OtherRowExists("SELECT * FROM host WHERE address=?", address, id))
        return "IP/Host name already exists";
    return {};
}

void TDlgHost::btnOkClick() {
    if (!Node_) return;
    const std::string name = TrimEdit(hostname).toStdString();
    const std::string address = TrimEdit(hostaddr).toStdString();
    const int32_t id = Node_->Id.load();
    QString failure = CheckHost(name, address, id);
    int32_t parentId = 0;
    // The parent lookup is needed only for a new host, and is tried only when every other check
    // has passed.
    if (failure.isEmpty() && id == 0 && !ParentRowId(*Node_, parentId))
        failure = "Store the parent group first";
    if (!failure.isEmpty()) {
        ShowStoreError(failure);
        return;
    }
    Store(name, address, parentId);
    // After a first store the host has an id, so the credential controls become usable.
    username->setEnabled(true);
    password->setEnabled(true);
    userpanel->setEnabled(true);
}

void TDlgHost::Store(const std::string& name, const std::string& address, int32_t parentId) {
    const std::string note = hostnotes->toPlainText().toStdString();
    const std::string mdfid = MDFID->text().toStdString();
    const int wide = widerack->isChecked() ? 1 : 0;
    // The node takes the new values before the SQL call runs.
    Node_->SetName(name);
    Node_->SetUserNote(note);
    Node_->SetAddress(address);
    Node_->WideRack.store(static_cast<uint8_t>(wide));
    Node_->SetMdfId(mdfid);
    std::string error;
    const int32_t id = Node_->Id.load();
    if (id != 0) {
        SqlExec("UPDATE host SET name=?, address=?, note=?, widerack=?, mdfid=? WHERE id=?",
                {name, address, note, wide, mdfid, id}, error);
        // An existing host is only updated; it was started when it was first inserted.
        return;
    }
    const int64_t row =
        SqlInsert("INSERT INTO host(id, name, address, hgroup, note, widerack, mdfid) "
                  "VALUES(NULL, ?, ?, ?, ?, ?, ?)",
                  {name, address, parentId, note, wide, mdfid}, error);
    Node_->Id.store(static_cast<int32_t>(row));
    StartOnce();
    // Once the host is inserted and started, its wide-rack setting is locked.
    widerack->setEnabled(false);
}

void TDlgHost::StartOnce() {
    // Started compares owners, so the same host node is handed to the tree once, however many
    // times it is stored.
    if (!Started.insert(Node_).second) return;
    if (TDataTree* tree = Tree()) tree->StartHost(Node_.get());
}

void TDlgHost::loginClick() {
    if (!Node_) return;
    const QString user = username->text().trimmed();
    if (user.isEmpty()) {
        ShowStoreError("Please fill username");
        // An empty username restores the one the node already holds.
        username->setText(FromEngineText(Node_->UserName()));
        username->setFocus();
        return;
    }
    if (!CheckLatin1Credential(username, "Username")) return;
    const QString pass = password->text().trimmed();
    // The length is taken after trimming, so " ab " becomes "ab", length 2, and is rejected.
    if (pass.size() < 3) {
        ShowStoreError("Password has to be three length at least");
        password->setFocus();
        return;
    }
    if (!CheckLatin1Credential(password, "Password")) return;
    // Writes the trimmed values back so the edits match what the node now holds.
    username->setText(user);
    password->setText(pass);
    Node_->SetUserName(user.toStdString());
    Node_->SetPassword(pass.toStdString());
    // Raised last, after both credentials are set on the node.
    Node_->ReloginRequest.store(1);
}

bool TDlgHost::eventFilter(QObject* watched, QEvent* event) {
    if (watched != password || event->type() != QEvent::KeyPress)
        return QWidget::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    // Only Shift, Ctrl and Alt count. The keypad Enter, which carries the keypad modifier, still
    // logs in.
    const Qt::KeyboardModifiers held =
        key->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
    if (!enter || held != Qt::NoModifier) return QWidget::eventFilter(watched, event);
    login->click();
    return true;
}

void TDlgHost::stateupdateTimer() {
    if (!Node_) return;
    const uint8_t state = Node_->State();
    // A state value outside the name table shows as empty text.
    status->setText(state < HostStateNames.size() ? FromEngineText(HostStateNames[state])
                                                  : QString());
    const uint8_t result = Node_->LoginResult.load();
    // A result of 0 means no login failure. The failure labels are hidden and the granted rights
    // are shown.
    if (result == 0) {
        failreason->hide();
        userfrom->hide();
        right->setText(RightsText(Node_->Rights.load()));
        return;
    }
    failreason->setText(LoginResultText(result));
    failreason->show();
    right->setText("Not authenticated");
    userfrom->setText(FromEngineText(Node_->UserFrom()));
    // Where the existing session comes from is shown only for an already-logged-in result.
    userfrom->setVisible(result == lrAlreadyLoggedIn);
}
