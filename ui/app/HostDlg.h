#pragma once

// The host pane: edits and stores a host, shows its live session state on a
// 500 ms timer and logs it in with other credentials. GUI thread only; the
// host's strings are read under the node's own guard and its state fields
// as atomics, since the polling thread writes them.

#include <QWidget>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class QTreeWidget;
class TDataTree;
class THostNode;

// The text shown for a host's login result and rights.
QString LoginResultText(uint8_t result);
QString RightsText(uint32_t rights);

class TDlgHost : public QWidget {
    Q_OBJECT
public:
    // tree: where a stored new host is started (the global DataTree when
    // null).
    explicit TDlgHost(QWidget* parent = nullptr, TDataTree* tree = nullptr);

    // nullptr hides the pane and stops its timer.
    void SetNode(std::shared_ptr<THostNode> node);
    const std::shared_ptr<THostNode>& Node() const { return Node_; }

    QWidget* userpanel = nullptr;
    QLabel* status = nullptr;
    QLabel* failreason = nullptr;
    QLabel* userfrom = nullptr;
    QLineEdit* username = nullptr;
    QLineEdit* password = nullptr;
    QLabel* right = nullptr;
    QPushButton* login = nullptr;
    QWidget* configpanel = nullptr;
    QLineEdit* hostname = nullptr;
    QLabel* lblMDFID = nullptr;
    QLineEdit* MDFID = nullptr;
    QLineEdit* hostaddr = nullptr;
    QPlainTextEdit* hostnotes = nullptr;
    QPushButton* btnOk = nullptr;
    QLabel* lblWideRack = nullptr;
    QCheckBox* widerack = nullptr;
    QTreeWidget* list = nullptr;
    QTimer* stateupdate = nullptr;

public slots:
    void btnOkClick();
    void loginClick();
    void stateupdateTimer();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildUserPanel();
    void BuildConfigPanel();
    void FormCreate();
    QString CheckHost(const std::string& name, const std::string& address, int32_t id) const;
    // parentId: the parent group's row, for a new host.
    void Store(const std::string& name, const std::string& address, int32_t parentId);
    void StartOnce();
    TDataTree* Tree() const;

    TDataTree* Tree_ = nullptr;
    std::shared_ptr<THostNode> Node_;
    // Hosts this pane has handed to polling; a host is started once.
    std::set<std::weak_ptr<THostNode>, std::owner_less<std::weak_ptr<THostNode>>> Started;
};
