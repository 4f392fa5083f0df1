/*
 * Shows one group node in the pane and stores its name and note. SetNode fills the edits from the
 * node, or hides the pane when it is null. On Store, btnOkClick trims the input and checks the
 * name against both the hgroup and host tables. Store then either updates the group's existing row
 * or inserts a new one under the parent's row. The node is renamed only after the SQL call.
 */
#include "GroupDlg.h"

#include "PaneHelpers.h"
#include "datatree.h"

#include <QGridLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

TDlgGroup::TDlgGroup(QWidget* parent) : QWidget(parent) {
    setObjectName("DlgGroup");
    setWindowTitle("Edit group properties");
    auto* top = new QWidget(this);
    auto* grid = new QGridLayout(top);
    groupname = AddLabeledEdit(grid, "Name", "groupname", 20);
    btnOk = new QPushButton("Store");
    btnOk->setObjectName("btnOk");
    grid->addWidget(btnOk, 0, 2);
    groupnotes = AddLabeledMemo(grid, "Notes", "groupnotes", 1000);
    List = MakeReportList(this, "List");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(top);
    layout->addWidget(List, 1);
    connect(btnOk, &QPushButton::clicked, this, &TDlgGroup::btnOkClick);
    hide();
}

// The pane keeps the node alive while it is shown; passing null drops it and hides the pane.
void TDlgGroup::SetNode(std::shared_ptr<TGroupNode> node) {
    Node_ = std::move(node);
    if (!Node_) {
        hide();
        return;
    }
    groupname->setText(FromEngineText(Node_->Name()));
    groupnotes->setPlainText(FromEngineText(Node_->Note()));
    show();
    raise();
}

QString TDlgGroup::CheckName(const std::string& name, int32_t id) const {
    // The length is counted on the converted text, so a one-character name such as "A" is rejected
    // before any query runs. Host names are checked too, so a group cannot take a host's name
    // through this pane.
    if (FromEngineText(name).size() < 2) return "Groupname has to be two length at least";
    if (name == "Summary") return "Name already exists as root item";
    if (OtherRowExists("SELECT id FROM hgroup WHERE name=?", name, id))
        return "Name already exists as an other groupname";
    if (RowExists("SELECT id FROM host WHERE name=?", {name}))
        return "Name already exists as a hostplace";
    return {};
}

void TDlgGroup::btnOkClick() {
    if (!Node_) return;
    const std::string name = TrimEdit(groupname).toStdString();
    const QString trimmedNote = groupnotes->toPlainText().trimmed();
    // The trimmed note is written back into the edit, so the edit shows exactly what gets stored.
    groupnotes->setPlainText(trimmedNote);
    const QString failure = CheckName(name, Node_->Id.load());
    if (!failure.isEmpty()) {
        ShowStoreError(failure);
        return;
    }
    Store(name, trimmedNote.toStdString());
}

void TDlgGroup::Store(const std::string& name, const std::string& note) {
    std::string error;
    const int32_t id = Node_->Id.load();
    // A nonzero Id means the group already has a row. Zero means it has never been stored and
    // needs its parent's row to insert under.
    if (id != 0) {
        SqlExec("UPDATE hgroup SET name=?, note=? WHERE id=?", {name, note, id}, error);
    } else {
        int32_t parentId = 0;
        if (!ParentRowId(*Node_, parentId)) {
            ShowStoreError("Store the parent group first");
            return;
        }
        const int64_t row =
            SqlInsert("INSERT INTO hgroup(id, name, parent, note) VALUES(NULL, ?, ?, ?)",
                      {name, parentId, note}, error);
        // The new row's id is kept on the node, so the next Store on this group takes the UPDATE
        // branch instead of inserting again.
        Node_->Id.store(static_cast<int32_t>(row));
    }
    Node_->SetName(name);
    Node_->SetUserNote(note);
}
