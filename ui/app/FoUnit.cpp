/*
 * Builds and runs the main window: a tree of groups, hosts and devices on the left, a pane on the
 * right for the selected node, a status bar fed by posted events, and a popup menu of tree
 * commands. The constructor builds the tree, panels, status bar and popup in that order, then
 * applies the saved window settings; StartMonitoring then creates the hoster and device monitor
 * threads and the data tree that fills the view. Every selection change goes through m_TreeChange,
 * which uses ChangeRouting as a gate against re-entry and to refuse changes once a close has
 * begun. Closing takes two passes: the first close request is refused and starts a close thread,
 * whose queued callback frees the data tree and asks to close again, and that second pass is
 * accepted. The destructor writes the window geometry back unless the tree was never read.
 */
#include "FoUnit.h"

#include "Clock.h"
#include "CloseThread.h"
#include "DataDump.h"
#include "DebugOut.h"
#include "DeviceMonitor.h"
#include "DevicePages.h"
#include "DeviceSurface.h"
#include "Format.h"
#include "GroupDlg.h"
#include "HostDlg.h"
#include "Login.h"
#include "MessageBoxes.h"
#include "PaneHelpers.h"
#include "SQLiteAccess.h"
#include "SurfaceSession.h"
#include "ThreadName.h"
#include "TreeViewQt.h"
#include "datatree.h"
#include "hoster.h"
#include "utils.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QList>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>
#include <string>

// The destructor clears this pointer only when it still points at the form being destroyed.
TFoForm* FoForm = nullptr;

namespace {

// BeginClose appends this to the title for the rest of the close.
constexpr const char* ShuttingDown = " - Shutting down please wait...";
// Fixed widths of the four status panels; panel 1 is left frameless because ShowProgress lays the
// progress bar over it.
constexpr std::array<int, 4> StatusPanelWidths{200, 240, 250, 150};
// Values of TStatusEvent::Kind; WMStatus ignores any other kind.
constexpr int ProgressKindText = 0;
constexpr int ProgressKindBar = 1;
// Interval of the timer that waits for deleted hosts to drop their locks.
constexpr int HostReleasePollMs = 20;

// The posted form of WM_STATUS_TEXT.
class TStatusEvent : public QEvent {
public:
    // The type that customEvent matches to pick out these events from other custom events.
    static constexpr QEvent::Type Type = static_cast<QEvent::Type>(QEvent::User + 6);
    // For the text kind, High is the status panel index and Value is unused; for the bar kind,
    // High is the bar operation and Value is its argument.
    TStatusEvent(uint16_t kind, uint16_t high, QString text, int32_t value)
        : QEvent(Type), Kind(kind), High(high), Text(std::move(text)), Value(value) {}
    const uint16_t Kind;
    const uint16_t High;
    const QString Text;
    const int32_t Value;
};

// The tree's image list: devices 0-7, hosts 8-15, groups and the root
// 16-23, each class drawn in the colour of the state.
QIcon TreeIcons(int index) {
    // Entry index % 8 colours the icon, so every class of node has the same eight state colours.
    static const std::array<QColor, 8> stateColours{
        QColor(0, 160, 0),     QColor(0, 96, 208), QColor(208, 160, 0), QColor(208, 112, 0),
        QColor(128, 128, 128), QColor(224, 0, 0),  QColor(192, 0, 192), QColor(64, 64, 64)};
    // Icons are drawn on first request and cached here, so each index is painted at most once.
    static std::array<QIcon, 24> icons;
    // An index outside 0-23 yields a null icon rather than touching the cache.
    if (index < 0 || index >= static_cast<int>(icons.size())) return {};
    QIcon& icon = icons[static_cast<size_t>(index)];
    if (!icon.isNull()) return icon;
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::black);
    painter.setBrush(stateColours[static_cast<size_t>(index % 8)]);
    // index / 8 picks the shape: 0 a tall rectangle, 1 a rounded box, anything else a folder
    // outline; for example index 13 is class 1 drawn with QColor(224, 0, 0).
    switch (index / 8) {
    case 0:
        painter.drawRect(3, 2, 10, 12);
        break;
    case 1:
        painter.drawRoundedRect(1, 3, 14, 10, 2, 2);
        break;
    default:
        painter.drawPolygon(QPolygon({QPoint(1, 4), QPoint(6, 4), QPoint(8, 6), QPoint(15, 6),
                                      QPoint(15, 14), QPoint(1, 14)}));
        break;
    }
    // The painter must be ended before the pixmap is turned into an icon.
    painter.end();
    icon = QIcon(pixmap);
    return icon;
}

// The panes of the client panel, each over the whole panel but never
// narrower than it needs: what does not fit runs past the panel's edge and
// is clipped there. The panel asks for no width of its own, so the splitter
// never takes a pane's width from the left panel (nor the window grows for
// it); heights are asked for as usual.
class TPaneLayout : public QLayout {
public:
    // No margins, so every pane starts exactly at the panel's top-left corner.
    explicit TPaneLayout(QWidget* parent) : QLayout(parent) { setContentsMargins(0, 0, 0, 0); }
    // The layout owns its items and deletes them here; takeAt hands ownership back to the caller.
    ~TPaneLayout() override {
        while (!Items.isEmpty())
            delete Items.takeLast();
    }
    TPaneLayout(const TPaneLayout&) = delete;
    TPaneLayout& operator=(const TPaneLayout&) = delete;

    // Invalidating makes the next layout pass recompute the size hints with the new item.
    void addItem(QLayoutItem* item) override {
        Items.append(item);
        invalidate();
    }
    int count() const override { return static_cast<int>(Items.size()); }
    QLayoutItem* itemAt(int index) const override {
        return index >= 0 && index < Items.size() ? Items.at(index) : nullptr;
    }
    QLayoutItem* takeAt(int index) override {
        if (index < 0 || index >= Items.size()) return nullptr;
        QLayoutItem* item = Items.takeAt(index);
        invalidate();
        return item;
    }
    Qt::Orientations expandingDirections() const override { return Qt::Horizontal | Qt::Vertical; }
    // The largest width and the largest height over the visible panes, taken separately: panes
    // hinting 300x200 and 500x100 give 500x200.
    QSize sizeHint() const override {
        QSize hint(0, 0);
        for (const QLayoutItem* item : Items)
            if (!item->isEmpty()) hint = hint.expandedTo(item->sizeHint());
        return hint;
    }
    // Width 0 is what keeps the splitter from widening this side for a wide pane; the height still
    // grows to the tallest visible pane's minimum.
    QSize minimumSize() const override {
        int height = 0;
        for (const QLayoutItem* item : Items)
            if (!item->isEmpty()) height = std::max(height, item->minimumSize().height());
        return {0, height};
    }
    // Each visible pane is placed at the panel's corner and sized to the panel, but never below
    // its own minimum: in a 400x300 panel a pane with minimum 600x100 gets 600x300 and is clipped
    // at 400.
    void setGeometry(const QRect& rect) override {
        QLayout::setGeometry(rect);
        for (QLayoutItem* item : Items)
            if (!item->isEmpty())
                item->setGeometry(
                    QRect(rect.topLeft(), rect.size().expandedTo(item->minimumSize())));
    }

private:
    QList<QLayoutItem*> Items;
};

// Devices and sub-devices are handled alike wherever a node is passed on as a TDeviceNodeBase.
bool IsDeviceKind(uint8_t kind) {
    return kind == NodeDevice || kind == NodeSubDevice;
}

// Loading writes into a live unit: only a logged-in host with rights beyond
// viewing may, the same test as a surface's session button.
bool LoadAllowed(const TDeviceNodeBase& device) {
    // A device with no host is never loadable.
    const std::shared_ptr<THostNode> host = device.GetHost();
    if (!host) return false;
    return SessionButtonEnabled(true,
                                EffectiveRights(host->LoginResult.load(), host->Rights.load()));
}

// The hosts at and below node that Delete frees, whose polling hold is
// waited for.
void CollectHosts(const std::shared_ptr<TNodeBase>& node,
                  std::vector<std::shared_ptr<THostNode>>& hosts) {
    // A host holds only units.
    if (node->GetKind() == NodeHost) {
        hosts.push_back(std::static_pointer_cast<THostNode>(node));
        return;
    }
    // Groups and the root are walked recursively; hosts end the descent, so each host is collected
    // once.
    for (const auto& child : node->Children())
        CollectHosts(child, hosts);
}

} // namespace

// ---------------------------------------------------------------------------
// Settings row

bool ReadMainSettings(TMainSettings& s) {
    std::string error;
    sqlite3_stmt* stmt = nullptr;
    // When the statement cannot be prepared the settings are left untouched and false is returned.
    if (!SqlPrepare(stmt,
                    "SELECT main_left, main_top, main_width, main_height, main_leftpanel_width, "
                    "main_wnd_max, main_alarmpanel_height, trelmbox_visible FROM settings",
                    error))
        return false;
    // Only the first row is read; with no row, s keeps what it held and false is returned.
    const bool found = SqlStep(stmt, error);
    if (found) {
        s.Left = SqlColumnInt(stmt, 0);
        s.Top = SqlColumnInt(stmt, 1);
        s.Width = SqlColumnInt(stmt, 2);
        s.Height = SqlColumnInt(stmt, 3);
        s.LeftPanelWidth = SqlColumnInt(stmt, 4);
        s.Maximized = SqlColumnInt(stmt, 5);
        s.AlarmPanelHeight = SqlColumnInt(stmt, 6);
        s.TrelmBoxVisible = SqlColumnInt(stmt, 7);
    }
    // The statement is finalized whether or not a row was found.
    SqlFinalize(stmt);
    return found;
}

void WriteMainSettings(const TMainSettings& s) {
    std::string error;
    // Any positive value is stored as 1, so the column only ever holds 0 or 1.
    const int visible = s.TrelmBoxVisible > 0 ? 1 : 0;
    // The UPDATE has no WHERE clause, so it rewrites every row; the INSERT below runs only when
    // the table is empty.
    if (RowExists("SELECT id FROM settings", {})) {
        SqlExec("UPDATE settings SET main_wnd_max=?, main_left=?, main_top=?, main_width=?, "
                "main_height=?, main_leftpanel_width=?, main_alarmpanel_height=?, "
                "trelmbox_visible=?",
                {s.Maximized, s.Left, s.Top, s.Width, s.Height, s.LeftPanelWidth,
                 s.AlarmPanelHeight, visible},
                error);
        return;
    }
    SqlExec("INSERT INTO settings(id, main_wnd_max, main_left, main_top, main_width, "
            "main_height, main_leftpanel_width, main_alarmpanel_height, trelmbox_visible) "
            "VALUES(NULL, ?, ?, ?, ?, ?, ?, ?, ?)",
            {s.Maximized, s.Left, s.Top, s.Width, s.Height, s.LeftPanelWidth, s.AlarmPanelHeight,
             visible},
            error);
}

// ---------------------------------------------------------------------------
// Creation

TFoForm::TFoForm(const TfrmLogin* login, QWidget* parent) : QMainWindow(parent), Login(login) {
    // The order matters: BuildPanels puts LeftPanel from BuildTree into the splitter, BuildPopup
    // adds actions to m_Tree, and FormCreate needs the splitter, the alarm panel and the progress
    // bar built before it.
    setObjectName("FoForm");
    BuildTree();
    BuildPanels();
    BuildStatusBar();
    BuildPopup();
    FormCreate();
    // The device pages replace the placeholder label made in BuildPanels; the setter only forwards
    // the node.
    auto* pages = new TfrmDevicePages;
    SetDevicePane(
        pages, [pages](std::shared_ptr<TDeviceNodeBase> node) { pages->SetNode(std::move(node)); });
    // A non-zero load opens the data dump for loading into the unit, zero for saving from it.
    StartDataDump = [this](std::shared_ptr<TDeviceNodeBase> node, int load) {
        OpenDataDump(this, std::move(node), load != 0);
    };
    SetMainFormSink(this);
    // An application-wide filter, so key presses and wheel turns over any widget reach eventFilter
    // first; the destructor removes it.
    qApp->installEventFilter(this);
}

void TFoForm::BuildTree() {
    LeftPanel = new QWidget;
    LeftPanel->setObjectName("LeftPanel");
    m_Tree = new TNetworkTree(LeftPanel);
    m_Tree->setObjectName("m_Tree");
    m_Tree->setAccessibleName("Network");
    m_Tree->setHeaderHidden(true);
    m_Tree->setIndentation(19);
    m_Tree->setSelectionMode(QAbstractItemView::SingleSelection);
    m_Tree->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_Tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_Tree->setContextMenuPolicy(Qt::CustomContextMenu);
    m_Tree->setUniformRowHeights(true);
    m_Tree->AutoExpand = true;
    // Both hooks refuse selection changes while ChangeRouting is 0, that is during routing itself
    // and for the whole of a close.
    m_Tree->CanChange = [this] { return ChangeRouting != 0; };
    auto* layout = new QVBoxLayout(LeftPanel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_Tree);
    TreeView_ = std::make_unique<TQtTreeView>(m_Tree);
    TreeView_->Port().Model().Icons = TreeIcons;
    TreeView_->Port().CanSelect = [this] { return ChangeRouting != 0; };
    // The current row drives routing; the commands are re-enabled right after, so the menu and
    // shortcuts match the new node.
    connect(m_Tree->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
                m_TreeChange(current);
                EnableTreeCommands();
            });
    // The shortcuts act without a popup first: the enabling follows the
    // selection. A mouse press moves the current item before it selects it.
    connect(m_Tree->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &TFoForm::EnableTreeCommands);
    connect(m_Tree, &QTreeView::expanded, this, &TFoForm::m_TreeExpanded);
    connect(m_Tree, &QTreeView::collapsed, this, &TFoForm::m_TreeCollapsed);
    connect(m_Tree, &QWidget::customContextMenuRequested, this, &TFoForm::m_TreeContextPopup);
    // Rows inserted into the model get the expanded state kept on their nodes, so a rebuilt
    // subtree opens as it was.
    connect(m_Tree->model(), &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex& parent, int first, int last) {
                for (int row = first; row <= last; ++row)
                    m_TreeAddition(m_Tree->model()->index(row, 0, parent));
            });
}

void TFoForm::BuildPanels() {
    Panel1 = new QWidget;
    Panel1->setObjectName("Panel1");
    MonitorPanel = new QWidget(Panel1);
    MonitorPanel->setObjectName("MonitorPanel");
    MonitorPanel->setMinimumHeight(200);
    AlarmPanel = new QWidget(Panel1);
    AlarmPanel->setObjectName("AlarmPanel");
    AlarmPanel->setMinimumHeight(50);
    // The alarm panel starts at its minimum height; ApplySettings later sets the saved height.
    AlarmPanel->resize(AlarmPanel->width(), 50);
    AlarmPanel->hide();
    Splitter1 = new QWidget(Panel1);
    Splitter1->setObjectName("Splitter1");
    Splitter1->hide();
    auto* right = new QVBoxLayout(Panel1);
    right->setContentsMargins(0, 0, 0, 0);
    right->addWidget(MonitorPanel, 1);
    right->addWidget(Splitter1);
    right->addWidget(AlarmPanel);

    GroupPane = new TDlgGroup(MonitorPanel);
    HostPane = new TDlgHost(MonitorPanel);
    auto* placeholder = new QLabel(MonitorPanel);
    placeholder->setObjectName("DevicePane");
    placeholder->setAlignment(Qt::AlignCenter);
    placeholder->hide();
    DevicePane = placeholder;
    // The placeholder setter shows the node's name and raises the label over the other panes; a
    // null node hides it.
    SetDeviceNode = [placeholder](std::shared_ptr<TDeviceNodeBase> node) {
        if (!node) {
            placeholder->hide();
            return;
        }
        placeholder->setText(FromEngineText(node->Name()));
        placeholder->show();
        placeholder->raise();
    };
    // A pane wider than the client panel is clipped there: the left panel
    // keeps its width whatever pane is shown.
    auto* panes = new TPaneLayout(MonitorPanel);
    panes->addWidget(GroupPane);
    panes->addWidget(HostPane);
    panes->addWidget(DevicePane);

    Splitter = new QSplitter(Qt::Horizontal);
    Splitter->setObjectName("Splitter");
    Splitter->setHandleWidth(2);
    Splitter->setChildrenCollapsible(false);
    Splitter->addWidget(LeftPanel);
    Splitter->addWidget(Panel1);
    // Only the right side stretches, so resizing the window leaves the left panel's width alone.
    Splitter->setStretchFactor(0, 0);
    Splitter->setStretchFactor(1, 1);
    connect(Splitter, &QSplitter::splitterMoved, this,
            [this] { LeftPanelWidth = Splitter->sizes().value(0, LeftPanelWidth); });
    setCentralWidget(Splitter);
}

void TFoForm::SetDevicePane(QWidget* pane, TDeviceNodeSetter setNode) {
    // A null pane or an empty setter leaves the current device pane in place.
    if (pane == nullptr || !setNode) return;
    // The old pane drops its node before it is taken out.
    if (SetDeviceNode) SetDeviceNode(nullptr);
    QLayout* panes = MonitorPanel->layout();
    panes->removeWidget(DevicePane);
    // Deletion is deferred so the old pane is not destroyed while a call on it may still be on the
    // stack.
    DevicePane->deleteLater();
    pane->setParent(MonitorPanel);
    panes->addWidget(pane);
    DevicePane = pane;
    SetDeviceNode = std::move(setNode);
    // The new pane starts with no node, that is hidden or empty until the next selection routes
    // one.
    SetDeviceNode(nullptr);
}

void TFoForm::BuildStatusBar() {
    StatusBar = new QStatusBar;
    StatusBar->setObjectName("StatusBar");
    StatusBar->setSizeGripEnabled(false);
    for (size_t i = 0; i < StatusPanelWidths.size(); ++i) {
        auto* panel = new QLabel;
        panel->setObjectName(QString("StatusPanel%1").arg(i));
        panel->setFixedWidth(StatusPanelWidths[i]);
        // Panel 1 has no frame because the progress bar covers it.
        panel->setFrameShape(i == 1 ? QFrame::NoFrame : QFrame::StyledPanel);
        StatusBar->addWidget(panel);
        StatusPanels.push_back(panel);
    }
    setStatusBar(StatusBar);
    // The bar is a child of the status bar but not one of its widgets: ShowProgress places it by
    // hand.
    ProgressBar = new QProgressBar(StatusBar);
    ProgressBar->setObjectName("ProgressBar");
    ProgressBar->setTextVisible(false);
    ProgressBar->hide();
}

QAction* TFoForm::AddMenuItem(const char* name, const QString& caption, const QKeySequence& key,
                              void (TFoForm::*handler)()) {
    // The action is owned by the tree; with a key it is also added to the tree so the shortcut
    // fires only while focus is in the tree.
    auto* action = new QAction(caption, m_Tree);
    action->setObjectName(name);
    if (!key.isEmpty()) {
        action->setShortcut(key);
        action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        m_Tree->addAction(action);
    }
    m_TreePopup->addAction(action);
    connect(action, &QAction::triggered, this, handler);
    return action;
}

void TFoForm::BuildPopup() {
    m_TreePopup = new QMenu(this);
    m_TreePopup->setObjectName("m_TreePopup");
    mnuTree_AddZelk = AddMenuItem("mnuTree_AddZelk", "Add Zelk", QKeySequence(Qt::Key_Insert),
                                  &TFoForm::mnuTree_AddZelkClick);
    mnuTree_AddGroup =
        AddMenuItem("mnuTree_AddGroup", "Add Group", QKeySequence(Qt::SHIFT | Qt::Key_Insert),
                    &TFoForm::mnuTree_AddGroupClick);
    mnuTree_Delete = AddMenuItem("mnuTree_Delete", "Delete", QKeySequence(Qt::Key_Delete),
                                 &TFoForm::mnuTree_DeleteClick);
    mnuTree_Clear =
        AddMenuItem("mnuTree_Clear", "Clear tree", QKeySequence(Qt::CTRL | Qt::Key_Delete),
                    &TFoForm::mnuTree_ClearClick);
    mnuTree_Separator = m_TreePopup->addSeparator();
    // The separator and the config items are hidden until m_TreePopupPopup finds a dumpable
    // device.
    mnuTree_Separator->setVisible(false);
    mnuTree_LoadConfig =
        AddMenuItem("mnuTree_LoadConfig", "Load config", {}, &TFoForm::mnuTree_LoadConfigClick);
    mnuTree_SaveConfig =
        AddMenuItem("mnuTree_SaveConfig", "Save config", {}, &TFoForm::mnuTree_SaveConfigClick);
    mnuTree_LoadConfig->setVisible(false);
    mnuTree_SaveConfig->setVisible(false);
    // These stay disabled until a selection lets EnableTreeCommands enable them.
    for (QAction* action : {mnuTree_AddZelk, mnuTree_AddGroup, mnuTree_Delete, mnuTree_Clear})
        action->setEnabled(false);
    connect(m_TreePopup, &QMenu::aboutToShow, this, &TFoForm::m_TreePopupPopup);
    // Shift+F10 is the Menu key of keyboards without one: the menu opens at
    // the current row.
    auto* menuKey = new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F10), m_Tree);
    menuKey->setContext(Qt::WidgetWithChildrenShortcut);
    connect(menuKey, &QShortcut::activated, this, [this] {
        const QModelIndex current = m_Tree->currentIndex();
        if (!current.isValid()) return;
        m_Tree->scrollTo(current);
        // The row's centre is in viewport coordinates, which m_TreeContextPopup maps to global
        // ones as for a mouse click.
        m_TreeContextPopup(m_Tree->visualRect(current).center());
    });
}

QString TFoForm::BaseCaption() const {
    const std::string version =
        GetFileVersionStr(QCoreApplication::applicationFilePath().toStdString());
    // The program name and the file version of the running executable, followed by " - " and the
    // profile when one is configured.
    std::string caption = "Corvane v" + version;
    if (!Config.Profile.empty()) caption = platform::Format("%s - %s", {caption, Config.Profile});
    return QString::fromStdString(caption);
}

void TFoForm::FormCreate() {
    TMainSettings settings;
    // The result is ignored: with no saved row the settings are applied as TMainSettings was
    // constructed.
    ReadMainSettings(settings);
    ApplySettings(settings);
    setWindowTitle(BaseCaption());
    SetApplicationTitle(windowTitle());
    ShowProgress(false);
    // Routing is switched on only now, after the panes and the tree exist.
    ChangeRouting = 1;
    // No close thread means no close has begun; the commands and FormCloseQuery test exactly this.
    CloseThread.reset();
}

void TFoForm::ApplySettings(const TMainSettings& s) {
    move(s.Left, s.Top);
    resize(s.Width, s.Height);
    LeftPanelWidth = s.LeftPanelWidth;
    // The right side gets the rest of the window, at least 1: width 1000 with left 250 gives {250,
    // 750}, left 1200 gives {1200, 1}.
    Splitter->setSizes({s.LeftPanelWidth, std::max(1, s.Width - s.LeftPanelWidth)});
    AlarmPanel->resize(AlarmPanel->width(), s.AlarmPanelHeight);
    TrelmBoxVisible = s.TrelmBoxVisible > 0 ? 1 : 0;
    // Any value of 1 or more maximizes.
    setWindowState(s.Maximized >= 1 ? Qt::WindowMaximized : Qt::WindowNoState);
}

TMainSettings TFoForm::CurrentSettings() const {
    TMainSettings s;
    // Position and size are read from the window as it stands, maximized or not.
    s.Maximized = isMaximized() ? 1 : 0;
    s.Left = pos().x();
    s.Top = pos().y();
    s.Width = width();
    s.Height = height();
    s.LeftPanelWidth = LeftPanelWidth;
    s.AlarmPanelHeight = AlarmPanel->height();
    s.TrelmBoxVisible = TrelmBoxVisible ? 1 : 0;
    return s;
}

// ---------------------------------------------------------------------------
// Monitoring start and the tree

void TFoForm::StartMonitoring() {
    PreviousNode.reset();
    // The login dialog's credentials win; without a dialog the configured ones are used.
    const std::string user = Login ? Login->UserName : Config.LoginUser;
    const std::string password = Login ? Login->Password : Config.LoginPassword;
    try {
        // The hoster exists before the data tree, whose callback hands every host it creates to
        // the hoster.
        std::shared_ptr<THoster> hoster = TThreadBase::New<THoster>();
        Hoster = hoster;
        DataTree = std::make_unique<TDataTree>(
            TreeView_->View(), user, password,
            [hoster](const std::shared_ptr<THostNode>& host) { hoster->AddHost(host); });
        std::shared_ptr<TDeviceMonitor> monitor = TThreadBase::New<TDeviceMonitor>();
        DeviceMonitor = monitor;
        monitor->WatchTree(*DataTree->Context());
        // Polling starts only once the tree is built and watched by the monitor.
        hoster->StartPolling(DataTree.get());
    } catch (const std::exception& e) {
        // TreeUnread is set only when the tree was never created, so Destroy then leaves the saved
        // settings as they were.
        TreeUnread = !DataTree;
        // An empty window would monitor nothing: the program entry ends.
        throw std::runtime_error(std::string("monitoring could not start: ") + e.what());
    }
    // The whole load shows as one batch, before the event loop runs.
    DrainTree();
}

// Callers drain after each change to the tree so the view shows it at once.
void TFoForm::DrainTree() {
    TreeView_->Drain();
}

std::shared_ptr<TNodeBase> TFoForm::NodeOf(const QModelIndex& item) const {
    return TreeView_->Port().Model().NodeAt(item);
}

std::shared_ptr<TNodeBase> TFoForm::SelectedNode() const {
    const QModelIndex item = m_Tree->currentIndex();
    // The current row counts only when it is also selected; the current index can move without a
    // selection, and then nothing is selected.
    return item.isValid() && m_Tree->selectionModel()->isSelected(item) ? NodeOf(item) : nullptr;
}

// Clears the sub-device table of the device being left unless the move stays among its
// sub-devices: device D to its sub-device S keeps the table, S to another sub-device or back to D
// keeps it, and S to a host clears D's table.
void TFoForm::EmptySubDevicesOnLeave(const std::shared_ptr<TNodeBase>& next) {
    // PreviousNode is weak, so a deleted node simply skips this step.
    auto previous = PreviousNode.lock();
    if (!previous) return;
    const uint8_t nextKind = next ? next->GetKind() : NodeNotInTree;
    if (previous->GetKind() == NodeDevice && nextKind != NodeSubDevice) {
        std::static_pointer_cast<TDeviceNodeBase>(previous)->SetSubDeviceTable({});
        return;
    }
    if (previous->GetKind() != NodeSubDevice || nextKind == NodeSubDevice) return;
    auto parent = previous->Parent();
    if (!parent || parent == next || !IsDeviceKind(parent->GetKind())) return;
    std::static_pointer_cast<TDeviceNodeBase>(parent)->SetSubDeviceTable({});
}

void TFoForm::RouteToPanes(const std::shared_ptr<TNodeBase>& node) {
    const uint8_t kind = node ? node->GetKind() : NodeNotInTree;
    // Every pane gets the node or null, so the panes not matching the kind drop what they showed.
    GroupPane->SetNode(kind == NodeGroup ? std::static_pointer_cast<TGroupNode>(node) : nullptr);
    HostPane->SetNode(kind == NodeHost ? std::static_pointer_cast<THostNode>(node) : nullptr);
    if (SetDeviceNode)
        SetDeviceNode(IsDeviceKind(kind) ? std::static_pointer_cast<TDeviceNodeBase>(node)
                                         : nullptr);
}

void TFoForm::m_TreeChange(const QModelIndex& current) {
    // A change while routing is off is refused: it is not routed.
    if (ChangeRouting == 0) return;
    // Routing is off while the node is routed, so selection changes made by the panes or the tree
    // are refused; it is switched back on even after an error.
    ChangeRouting = 0;
    try {
        std::shared_ptr<TNodeBase> node = NodeOf(current);
        EmptySubDevicesOnLeave(node);
        RouteToPanes(node);
        PreviousNode = node;
    } catch (const std::exception& e) {
        ShowMessageBox(QMessageBox::Critical, "Error", e.what());
    }
    ChangeRouting = 1;
}

void TFoForm::m_TreeExpanded(const QModelIndex& item) {
    // The expanded state lives on the node so m_TreeAddition can restore it when the row is
    // inserted again.
    if (auto node = NodeOf(item)) node->Expanded.store(1);
}

void TFoForm::m_TreeCollapsed(const QModelIndex& item) {
    if (auto node = NodeOf(item)) node->Expanded.store(0);
}

void TFoForm::m_TreeAddition(const QModelIndex& item) {
    auto node = NodeOf(item);
    if (node && node->Expanded.load() != 0) m_Tree->setExpanded(item, true);
}

// ---------------------------------------------------------------------------
// Popup menu and its commands

void TFoForm::m_TreeContextPopup(const QPoint& pos) {
    // The item is found before the selection can move the rows.
    const QModelIndex item = m_Tree->indexAt(pos);
    if (!item.isValid()) return;
    // While routing is off the row is not selected, and the menu opens for the selection as it is.
    if (ChangeRouting != 0) m_Tree->SelectAsUser(item);
    m_TreePopup->popup(m_Tree->viewport()->mapToGlobal(pos));
}

void TFoForm::m_TreePopupPopup() {
    // Runs as the menu is about to show, so the commands reflect the selection at that moment.
    EnableTreeCommands();
    const std::shared_ptr<TDeviceNodeBase> device = DumpableSelection();
    const bool offered = device != nullptr;
    mnuTree_Separator->setVisible(offered);
    mnuTree_LoadConfig->setVisible(offered);
    mnuTree_SaveConfig->setVisible(offered);
    // Saving needs only a dumpable device; loading also needs the host's rights.
    mnuTree_LoadConfig->setEnabled(offered && LoadAllowed(*device));
}

void TFoForm::EnableTreeCommands() {
    std::shared_ptr<TNodeBase> node = SelectedNode();
    if (!node) {
        for (QAction* action : {mnuTree_AddZelk, mnuTree_AddGroup, mnuTree_Delete, mnuTree_Clear})
            action->setEnabled(false);
        return;
    }
    // The kind comes from the data tree rather than from the node itself.
    const uint8_t kind = DataTree ? DataTree->GetNodeKind(node.get()) : NodeNotInTree;
    // Kinds numbered above NodeDevice leave the actions as they were.
    if (kind > NodeDevice) return;
    // Only the root and groups take new hosts and groups; the root cannot be deleted and a device
    // cannot be cleared.
    const bool container = kind == NodeSummary || kind == NodeGroup;
    mnuTree_AddZelk->setEnabled(container);
    mnuTree_AddGroup->setEnabled(container);
    mnuTree_Delete->setEnabled(kind != NodeSummary);
    mnuTree_Clear->setEnabled(kind != NodeDevice);
}

void TFoForm::mnuTree_AddZelkClick() {
    std::shared_ptr<TNodeBase> parent = SelectedNode();
    // Commands do nothing once a close has begun.
    if (!parent || !DataTree || !HostPane || CloseThread) return;
    std::shared_ptr<THostNode> host = DataTree->AddHost(parent.get());
    if (!host) return;
    host->SetName("New Host");
    // A new host inherits the logged-in user's credentials when there was a login dialog.
    if (Login) {
        host->SetUserName(Login->UserName);
        host->SetPassword(Login->Password);
    }
    // The new host is selected and the tree drained so it shows at once.
    TreeView_->View()->Select(host->TreeNode());
    DrainTree();
}

void TFoForm::mnuTree_AddGroupClick() {
    std::shared_ptr<TNodeBase> parent = SelectedNode();
    if (!parent || !DataTree || !GroupPane || CloseThread) return;
    std::shared_ptr<TGroupNode> group = DataTree->AddGroup(parent.get());
    if (!group) return;
    group->SetName("New Group");
    TreeView_->View()->Select(group->TreeNode());
    DrainTree();
}

// Walks from the node up to the root, putting each name in front with a '-': host H under group A
// gives "H-", then "A-H-", and the trailing dash is cut to "A-H". The root alone gives an empty
// string.
std::string TFoForm::DeletePath(const TNodeBase& node) {
    std::string text;
    std::shared_ptr<const TNodeBase> current = node.shared_from_this();
    while (current && current->GetKind() != NodeSummary) {
        text = platform::Format("%s-%s", {current->Name(), text});
        current = current->Parent();
    }
    if (!text.empty()) text.pop_back();
    return text;
}

void TFoForm::mnuTree_DeleteClick() {
    std::shared_ptr<TNodeBase> node = SelectedNode();
    // The root can never be deleted.
    if (!node || node->GetKind() == NodeSummary || !DataTree || CloseThread) return;
    const QString text = FromEngineText("Selected to delete: " + DeletePath(*node) +
                                        "\rAre you sure you want to delete it ?");
    if (ShowMessageBox(QMessageBox::Question, "Confirm", text, QMessageBox::Yes | QMessageBox::No,
                       QMessageBox::No) != QMessageBox::Yes)
        return;
    // The hosts are gathered before the subtree is freed, while it can still be walked.
    std::vector<std::shared_ptr<THostNode>> hosts;
    CollectHosts(node, hosts);
    node->Release(true);
    node->Free();
    DrainTree();
    WaitForReleasedHosts(std::move(hosts));
}

void TFoForm::WaitForReleasedHosts(std::vector<std::shared_ptr<THostNode>> hosts) {
    // The lambda holds its own copy of the host pointers, keeping the hosts alive until the wait
    // ends.
    auto held = [hosts] {
        for (const auto& host : hosts)
            if (host->LockCount() != 0) return true;
        return false;
    };
    // When no host is locked the tree is never disabled.
    if (!held()) return;
    // The polling thread logs the hosts out and lets them go; the tree
    // takes no commands meanwhile, and the event loop keeps running.
    m_Tree->setEnabled(false);
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this, timer, held] {
        // The wait ends when every lock is gone, or at once once a close has begun.
        if (held() && !CloseThread) return;
        timer->stop();
        timer->deleteLater();
        m_Tree->setEnabled(true);
    });
    timer->start(HostReleasePollMs);
}

void TFoForm::mnuTree_ClearClick() {
    std::shared_ptr<TNodeBase> node = SelectedNode();
    if (!node || CloseThread) return;
    node->ClearLost();
    DrainTree();
}

void TFoForm::mnuTree_LoadConfigClick() {
    std::shared_ptr<TDeviceNodeBase> device = DumpableSelection();
    // The rights may have gone since the menu opened.
    if (!device || !LoadAllowed(*device) || !StartDataDump) return;
    StartDataDump(std::move(device), 1);
}

void TFoForm::mnuTree_SaveConfigClick() {
    std::shared_ptr<TDeviceNodeBase> device = DumpableSelection();
    if (!device || !StartDataDump) return;
    StartDataDump(std::move(device), 0);
}

// Only a device or sub-device with a configuration length above zero can be dumped.
std::shared_ptr<TDeviceNodeBase> TFoForm::DumpableSelection() const {
    std::shared_ptr<TNodeBase> node = SelectedNode();
    if (!node || !DataTree || !IsDeviceKind(DataTree->GetNodeKind(node.get()))) return nullptr;
    auto device = std::static_pointer_cast<TDeviceNodeBase>(node);
    return device->ConfigLength.load() > 0 ? device : nullptr;
}

// ---------------------------------------------------------------------------
// Status bar

void TFoForm::StatusText(uint16_t panel, std::string text) {
    // Posting lets any thread report; the window's thread applies it in customEvent, and Qt takes
    // ownership of the event.
    QCoreApplication::postEvent(this,
                                new TStatusEvent(ProgressKindText, panel, FromEngineText(text), 0));
}

void TFoForm::Progress(uint16_t operation, int32_t value) {
    QCoreApplication::postEvent(this, new TStatusEvent(ProgressKindBar, operation, {}, value));
}

void TFoForm::customEvent(QEvent* event) {
    // Other custom events go to the base class unchanged.
    if (event->type() != TStatusEvent::Type) return QMainWindow::customEvent(event);
    auto* status = static_cast<TStatusEvent*>(event);
    WMStatus(status->Kind, status->High, status->Text, status->Value);
}

void TFoForm::ShowProgress(bool show) {
    if (!show) {
        ProgressBar->hide();
        return;
    }
    // Over status panel 1.
    const QRect panel = StatusPanels[1]->geometry();
    const int border = StatusPanels[0]->frameWidth();
    ProgressBar->setGeometry(panel.left(), 1, panel.width() - 3 * border,
                             std::max(1, StatusBar->height() - 2));
    ProgressBar->show();
    ProgressBar->raise();
}

void TFoForm::WMStatus(uint16_t kind, uint16_t high, const QString& text, int32_t value) {
    if (kind == ProgressKindText) {
        // An out-of-range panel index is dropped.
        if (high < StatusPanels.size()) StatusPanels[high]->setText(text);
        return;
    }
    if (kind != ProgressKindBar) return;
    // Bar operations: 0 shows or hides the bar, 1 and 2 set the range, 3 the step, 4 the value, 5
    // advances by the step.
    switch (high) {
    case 0:
        ShowProgress(value != 0);
        return;
    case 1:
        ProgressBar->setMinimum(value);
        return;
    case 2:
        ProgressBar->setMaximum(value);
        return;
    case 3:
        ProgressStep = value;
        return;
    case 4:
        ProgressBar->setValue(value);
        return;
    case 5: {
        // Past the maximum the bar starts over, as a stepping bar does.
        const int64_t next = static_cast<int64_t>(ProgressBar->value()) + ProgressStep;
        ProgressBar->setValue(next > ProgressBar->maximum() ? ProgressBar->minimum()
                                                            : static_cast<int>(next));
        return;
    }
    default:
        return;
    }
}

// ---------------------------------------------------------------------------
// Keyboard and mouse wheel

bool TFoForm::PressButtonByEnter(QWidget* widget, const QKeyEvent* key) {
    // Outside a dialog no button is a default one, so Qt's buttons take
    // only Space; an operator at the keyboard presses them with Enter too.
    // Check boxes keep to Space.
    auto* button = qobject_cast<QAbstractButton*>(widget);
    // Only push and tool buttons qualify; any other widget, a check box included, leaves the key
    // to normal handling.
    if (qobject_cast<QPushButton*>(button) == nullptr &&
        qobject_cast<QToolButton*>(button) == nullptr)
        return false;
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    const Qt::KeyboardModifiers held = key->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier |
                                                           Qt::AltModifier | Qt::MetaModifier);
    if (!enter || held != Qt::NoModifier) return false;
    // A held key presses once, as a held Space does.
    if (!key->isAutoRepeat()) button->click();
    return true;
}

bool TFoForm::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::Wheel && type != QEvent::KeyPress)
        return QMainWindow::eventFilter(watched, event);
    auto* widget = qobject_cast<QWidget*>(watched);
    // Widgets of other windows, dialogs included, are left untouched.
    if (widget == nullptr || widget->window() != this) return false;
    // A true result consumes the key press before the focused button sees it.
    if (type == QEvent::KeyPress) return PressButtonByEnter(widget, static_cast<QKeyEvent*>(event));
    return FormMouseWheel(static_cast<QWheelEvent*>(event));
}

bool TFoForm::FormMouseWheel(QWheelEvent* event) {
    // The innermost scroll box under the mouse takes the wheel.
    QScrollArea* box = nullptr;
    // The search starts at the innermost child under the mouse and walks up until the first scroll
    // area or this window.
    QWidget* control = childAt(mapFromGlobal(event->globalPosition().toPoint()));
    for (; control != nullptr && control != this; control = control->parentWidget()) {
        box = qobject_cast<QScrollArea*>(control);
        if (box != nullptr) break;
    }
    // A horizontal wheel is not the window's: the control under the mouse
    // takes it.
    if (box == nullptr || event->angleDelta().y() == 0) return false;
    QScrollBar* bar = nullptr;
    if (box->verticalScrollBar()->isVisible())
        bar = box->verticalScrollBar();
    else if (box->horizontalScrollBar()->isVisible())
        bar = box->horizontalScrollBar();
    // The vertical delta moves the vertical bar if shown, else the horizontal one: one notch of
    // 120 moves it 120 units. With neither bar shown the wheel is still consumed.
    if (bar != nullptr) bar->setValue(bar->value() - event->angleDelta().y());
    return true;
}

// ---------------------------------------------------------------------------
// Close

void TFoForm::closeEvent(QCloseEvent* event) {
    FormCloseQuery(event);
}

void TFoForm::FormCloseQuery(QCloseEvent* event) {
    // First pass: the request is refused and the close thread starts; its callback closes the
    // window again later.
    if (!CloseThread) {
        event->ignore();
        BeginClose();
        return;
    }
    // Second pass: the close thread is joined before the tree is freed.
    CloseThread->WaitFor();
    // The queued hand-over may not have run yet.
    FreeDataTree(CloseThread->HosterEnded());
    CloseThread.reset();
    Closed = true;
    event->accept();
    // The signal goes out only after the close was accepted.
    emit FormClosed();
}

void TFoForm::BeginClose() {
    // The saves of the whole close share one busy time-out, from here on.
    SqlLimitCloseWait();
    setWindowTitle(windowTitle() + ShuttingDown);
    m_Tree->AutoExpand = false;
    TreeView_->View()->Select(0);
    DrainTree();
    m_TreeChange(QModelIndex());
    // Routing stays off from here on, so the tree refuses all selection changes during the close.
    ChangeRouting = 0;
    // The window outlives the thread (it joins it before it goes), and a
    // queued call to a window that is gone is dropped.
    CloseThread = std::make_unique<TCloseThread>([this](bool hosterEnded) {
        // The callback runs on the close thread; the queued call moves freeing the tree and
        // closing onto the window's thread.
        QMetaObject::invokeMethod(
            this,
            [this, hosterEnded] {
                FreeDataTree(hosterEnded);
                close();
            },
            Qt::QueuedConnection);
    });
}

void TFoForm::FreeDataTree(bool hosterEnded) {
    if (!DataTree) return;
    ReleaseDataTree(DataTree, hosterEnded);
    DrainTree();
}

// ---------------------------------------------------------------------------
// Destruction

TFoForm::~TFoForm() {
    // Filter and sink go first so no event or report reaches a window being torn down.
    qApp->removeEventFilter(this);
    SetMainFormSink(nullptr);
    // A close still running is joined before the settings are written.
    if (CloseThread) CloseThread->WaitFor();
    Destroy();
    if (FoForm == this) FoForm = nullptr;
}

void TFoForm::Destroy() {
    const uint64_t start = platform::MonotonicMs();
    // Settings are written only when the tree was read, and the time the write took goes to the
    // debug output.
    if (!TreeUnread) WriteMainSettings(CurrentSettings());
    const auto ms = static_cast<int64_t>(platform::MonotonicMs() - start);
    platform::DebugOut(
        platform::Format("%s destroyed(%d) %d ms", {"Main", platform::CurrentThreadId(), ms}));
}
