#pragma once

// Small pieces shared by the dialogs and panes: trimmed edits, limited
// memos, the validation box and the existence checks of Store. GUI thread.

#include "SQLiteAccess.h"
#include "UiText.h"

#include <QString>

#include <cstdint>
#include <string>
#include <string_view>

class QGridLayout;
class QLineEdit;
class QPlainTextEdit;
class QTreeWidget;
class QWidget;
class TNodeBase;

// Trims the edit's text, shows the trimmed text and returns it.
QString TrimEdit(QLineEdit* edit);
// A label with an edit as its buddy, in the next row of the grid.
QLineEdit* AddLabeledEdit(QGridLayout* grid, const QString& caption, const char* name,
                          int maxLength);
// A memo that keeps at most maxLength characters.
QPlainTextEdit* AddLabeledMemo(QGridLayout* grid, const QString& caption, const char* name,
                               int maxLength);
// The empty report list of the panes: "Position", "State", "Device".
QTreeWidget* MakeReportList(QWidget* parent, const char* name);
// A validation failure: a modal error box with an OK button.
void ShowStoreError(const QString& text);
// Credentials go to the element managers as Latin-1 bytes, so a character
// outside Latin-1 cannot be sent. False, after the error box and with the
// focus in the edit, when the edit's text holds one.
bool CheckLatin1Credential(QLineEdit* edit, const QString& caption);
// True when the query finds a row; a query that cannot be prepared finds none.
bool RowExists(std::string_view sql, TSqlArgs args);
// RowExists of a query whose one "?" takes value, leaving out the row with
// the given id when it is not 0.
bool OtherRowExists(std::string_view select, const std::string& value, int32_t id);
// The database id that a new child of node's parent is stored under: 0 for
// the root, the group's id for a group. False for a group without a row.
bool ParentRowId(const TNodeBase& node, int32_t& id);
