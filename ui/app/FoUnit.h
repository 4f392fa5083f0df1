#pragma once

// The main window: the network tree on the left, one pane for the selected
// node on the right (group, host or device pages), a status bar with four
// panels and a progress bar that any thread drives through IMainFormSink,
// the tree's popup commands, the settings row, and the two-phase close.
//
// Threads: everything here runs on the GUI thread. Workers reach the window
// only through IMainFormSink (posted events) and the tree view's queue; the
// shutdown thread (TCloseThread) hands its end back as a queued call.

#include "MStruct.h"

#include <QMainWindow>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QKeyEvent;
class QLabel;
class QMenu;
class QProgressBar;
class QSplitter;
class QStatusBar;
class QModelIndex;
class TCloseThread;
class TDeviceNodeBase;
class TDlgGroup;
class TDlgHost;
class THostNode;
class TNetworkTree;
class TNodeBase;
class TQtTreeView;
class TfrmLogin;

// The settings row of the main window.
struct TMainSettings {
    int Left = 343;
    int Top = 240;
    int Width = 891;
    int Height = 711;
    int LeftPanelWidth = 209;
    int Maximized = 0;
    int AlarmPanelHeight = 50;
    int TrelmBoxVisible = 1;
};
// False (settings unchanged) when there is no row or it cannot be read.
bool ReadMainSettings(TMainSettings& settings);
void WriteMainSettings(const TMainSettings& settings);

class TFoForm : public QMainWindow, public IMainFormSink {
    Q_OBJECT
public:
    // login: where new hosts take their credentials from.
    explicit TFoForm(const TfrmLogin* login, QWidget* parent = nullptr);
    ~TFoForm() override;

    // Creates Hoster, DataTree (loaded into m_Tree) and DeviceMonitor, then
    // lets Hoster poll. Once, before the event loop. Throws when one of them
    // cannot start; what did start is left to StopHostPolling.
    void StartMonitoring();
    // Runs the queued tree-view commands now, as one batch.
    void DrainTree();

    // IMainFormSink, from any thread: queued to the GUI thread.
    void StatusText(uint16_t panel, std::string text) override;
    void Progress(uint16_t operation, int32_t value) override;
    // The window message of both (kind 0 text, kind 1 progress).
    void WMStatus(uint16_t kind, uint16_t high, const QString& text, int32_t value);

    // The device pages pane: the placeholder until SetDevicePane gives the
    // real one. setNode(nullptr) must hide the pane.
    using TDeviceNodeSetter = std::function<void(std::shared_ptr<TDeviceNodeBase>)>;
    void SetDevicePane(QWidget* pane, TDeviceNodeSetter setNode);
    // The configuration dump of the Load/Save config items; load is 1,
    // save 0.
    std::function<void(std::shared_ptr<TDeviceNodeBase>, int load)> StartDataDump;

    // Components.
    QWidget* LeftPanel = nullptr;
    TNetworkTree* m_Tree = nullptr;
    QSplitter* Splitter = nullptr;
    QWidget* Panel1 = nullptr;
    QWidget* MonitorPanel = nullptr;
    QWidget* AlarmPanel = nullptr;
    QWidget* Splitter1 = nullptr;
    QStatusBar* StatusBar = nullptr;
    std::vector<QLabel*> StatusPanels;
    QProgressBar* ProgressBar = nullptr;
    QMenu* m_TreePopup = nullptr;
    QAction* mnuTree_AddZelk = nullptr;
    QAction* mnuTree_AddGroup = nullptr;
    QAction* mnuTree_Delete = nullptr;
    QAction* mnuTree_Clear = nullptr;
    QAction* mnuTree_Separator = nullptr;
    QAction* mnuTree_LoadConfig = nullptr;
    QAction* mnuTree_SaveConfig = nullptr;

    // Fields.
    uint8_t ChangeRouting = 1;
    TDlgGroup* GroupPane = nullptr;
    TDlgHost* HostPane = nullptr;
    QWidget* DevicePane = nullptr;
    std::weak_ptr<TNodeBase> PreviousNode;
    std::unique_ptr<TCloseThread> CloseThread;

    TQtTreeView& TreeView() { return *TreeView_; }
    // The data node of the selected item, if any.
    std::shared_ptr<TNodeBase> SelectedNode() const;
    // The path text of the Delete confirmation ("G-H").
    static std::string DeletePath(const TNodeBase& node);

signals:
    // The second close request was granted.
    void FormClosed();

public slots:
    void m_TreeChange(const QModelIndex& current);
    void m_TreeContextPopup(const QPoint& pos);
    void m_TreePopupPopup();
    void mnuTree_AddZelkClick();
    void mnuTree_AddGroupClick();
    void mnuTree_DeleteClick();
    void mnuTree_ClearClick();
    void mnuTree_LoadConfigClick();
    void mnuTree_SaveConfigClick();

protected:
    void closeEvent(QCloseEvent* event) override;
    void customEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FormCreate();
    void BuildTree();
    void BuildPanels();
    void BuildStatusBar();
    void BuildPopup();
    QAction* AddMenuItem(const char* name, const QString& caption, const QKeySequence& key,
                         void (TFoForm::*handler)());
    QString BaseCaption() const;
    void ApplySettings(const TMainSettings& settings);
    TMainSettings CurrentSettings() const;
    void Destroy();
    void FormCloseQuery(QCloseEvent* event);
    void BeginClose();
    void FreeDataTree(bool hosterEnded);
    bool FormMouseWheel(QWheelEvent* event);
    // Enter on a focused push or tool button of the window presses it;
    // true when the key was taken.
    bool PressButtonByEnter(QWidget* widget, const QKeyEvent* key);
    void m_TreeExpanded(const QModelIndex& item);
    void m_TreeCollapsed(const QModelIndex& item);
    void m_TreeAddition(const QModelIndex& item);
    std::shared_ptr<TNodeBase> NodeOf(const QModelIndex& item) const;
    void EmptySubDevicesOnLeave(const std::shared_ptr<TNodeBase>& next);
    void RouteToPanes(const std::shared_ptr<TNodeBase>& node);
    void ShowProgress(bool show);
    // Applies the popup's enabling of Add Zelk, Add Group, Delete and Clear
    // tree to the selection, so their shortcuts follow it.
    void EnableTreeCommands();
    // The selected device or sub-device when its unit reported a
    // configuration block, else nullptr.
    std::shared_ptr<TDeviceNodeBase> DumpableSelection() const;
    // Keeps the tree disabled until the polling thread has let the deleted
    // hosts go. The tree's Free takes freed devices out of the monitor.
    void WaitForReleasedHosts(std::vector<std::shared_ptr<THostNode>> hosts);

    const TfrmLogin* Login = nullptr;
    std::unique_ptr<TQtTreeView> TreeView_;
    TDeviceNodeSetter SetDeviceNode;
    int LeftPanelWidth = 209;
    int ProgressStep = 10;
    bool Closed = false;
    // The tree could not be read from the database: the window's end leaves
    // the file as it found it.
    bool TreeUnread = false;
};

// The main window of this run, or nullptr.
extern TFoForm* FoForm;
