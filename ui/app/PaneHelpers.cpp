/*
 * Builds the form pieces the panes share and the checks they run before storing. Each labeled edit
 * or memo goes into the grid through AddRowLabel, which adds a new row with the caption in column
 * 0 and the widget in column 1. The database helpers prepare a statement, step it once and
 * finalize it. OtherRowExists narrows the query so that the record being edited does not count.
 * CheckLatin1Credential reports the first character it finds outside Latin-1.
 */
#include "PaneHelpers.h"

#include "MessageBoxes.h"
#include "datatree.h"

#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTreeWidget>

#include <algorithm>

QString TrimEdit(QLineEdit* edit) {
    // The trimmed text is written back, so the edit shows exactly what the caller gets.
    const QString trimmed = edit->text().trimmed();
    edit->setText(trimmed);
    return trimmed;
}

namespace {

QLabel* AddRowLabel(QGridLayout* grid, const QString& caption, QWidget* buddy) {
    auto* label = new QLabel(caption);
    label->setBuddy(buddy);
    buddy->setAccessibleName(caption);
    // The row is the grid's current rowCount, so each call adds its label and buddy below the rows
    // added before.
    const int row = grid->rowCount();
    grid->addWidget(label, row, 0, Qt::AlignLeft | Qt::AlignTop);
    grid->addWidget(buddy, row, 1);
    return label;
}

} // namespace

QLineEdit* AddLabeledEdit(QGridLayout* grid, const QString& caption, const char* name,
                          int maxLength) {
    auto* edit = new QLineEdit;
    edit->setObjectName(name);
    edit->setMaxLength(maxLength);
    AddRowLabel(grid, caption, edit);
    return edit;
}

QPlainTextEdit* AddLabeledMemo(QGridLayout* grid, const QString& caption, const char* name,
                               int maxLength) {
    auto* memo = new QPlainTextEdit;
    memo->setObjectName(name);
    memo->setFixedHeight(64);
    // A note is plain text: Tab moves on (to Store), it is no character.
    memo->setTabChangesFocus(true);
    QObject::connect(memo, &QPlainTextEdit::textChanged, memo, [memo, maxLength] {
        const QString text = memo->toPlainText();
        // For example, pasting 80 characters into a memo of maxLength 64 keeps the first 64. The
        // setPlainText call fires textChanged again, and that second call returns here.
        if (text.size() <= maxLength) return;
        memo->setPlainText(text.left(maxLength));
        // Puts the caret after the kept text, so typing goes on from the end.
        memo->moveCursor(QTextCursor::End);
    });
    AddRowLabel(grid, caption, memo);
    return memo;
}

QTreeWidget* MakeReportList(QWidget* parent, const char* name) {
    auto* list = new QTreeWidget(parent);
    list->setObjectName(name);
    list->setColumnCount(3);
    list->setHeaderLabels({"Position", "State", "Device"});
    list->header()->hide();
    list->setRootIsDecorated(false);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Nothing fills it, so it could never show that it has the focus.
    list->setFocusPolicy(Qt::NoFocus);
    return list;
}

void ShowStoreError(const QString& text) {
    ShowMessageBox(QMessageBox::Critical, "Error", text, QMessageBox::Ok, QMessageBox::Ok);
}

bool RowExists(std::string_view sql, TSqlArgs args) {
    std::string error;
    sqlite3_stmt* stmt = nullptr;
    if (!SqlPrepare(stmt, sql, args, error)) return false;
    const bool found = SqlStep(stmt, error);
    // The statement is finalized whether or not a row was found.
    SqlFinalize(stmt);
    return found;
}

bool OtherRowExists(std::string_view select, const std::string& value, int32_t id) {
    const std::string sql(select);
    if (id == 0) return RowExists(sql, {value});
    // For example, with id 7 the query becomes select + " AND id<>?" bound to value and then 7, so
    // the row being edited is not counted as a duplicate.
    return RowExists(sql + " AND id<>?", {value, id});
}

bool ParentRowId(const TNodeBase& node, int32_t& id) {
    id = 0;
    auto parent = node.Parent();
    // The root, or a node without a parent, gives id 0 and true.
    if (!parent || parent->GetKind() != NodeGroup) return true;
    id = parent->Id.load();
    return id != 0;
}

bool CheckLatin1Credential(QLineEdit* edit, const QString& caption) {
    // Checks by code point, so a character outside the BMP is one entry and not two surrogates.
    // For example, 0xE4 passes and 0x20AC fails.
    const QList<uint> characters = edit->text().toUcs4();
    const auto outside = std::find_if(characters.begin(), characters.end(),
                                      [](uint character) { return character > 0xFF; });
    if (outside == characters.end()) return true;
    QString text = caption + " can hold only Latin-1 characters";
    // What a password edit hides stays hidden: a box can end up on stderr.
    if (edit->echoMode() == QLineEdit::Normal) {
        const auto character = static_cast<char32_t>(*outside);
        text += ", not \"" + QString::fromUcs4(&character, 1) + "\"";
    }
    ShowStoreError(text);
    edit->setFocus();
    return false;
}
