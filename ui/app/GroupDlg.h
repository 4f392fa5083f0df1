#pragma once

// The group pane: edits a group's name and note and stores them. GUI thread
// only.

#include <QWidget>

#include <memory>

class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;
class TGroupNode;

class TDlgGroup : public QWidget {
    Q_OBJECT
public:
    explicit TDlgGroup(QWidget* parent = nullptr);

    // nullptr hides the pane.
    void SetNode(std::shared_ptr<TGroupNode> node);
    const std::shared_ptr<TGroupNode>& Node() const { return Node_; }

    QLineEdit* groupname = nullptr;
    QPlainTextEdit* groupnotes = nullptr;
    QPushButton* btnOk = nullptr;
    QTreeWidget* List = nullptr;

public slots:
    void btnOkClick();

private:
    // The validation text for the name, empty when it may be stored.
    QString CheckName(const std::string& name, int32_t id) const;
    void Store(const std::string& name, const std::string& note);

    std::shared_ptr<TGroupNode> Node_;
};
