#pragma once

// The main window's network tree as the engine's tree-view port.
//
// The engine posts tree-view commands from any thread into a TTreeView
// queue; the GUI thread drains the queue in batches (TQtTreeView::Drain).
// Painting waits for the event loop, so a batch costs one repaint of what
// changed, not one per node. The rows live in a TNetworkTreeModel; what a
// batch builds enters the view when the batch ends (whole new subtrees as
// one row), and expansion and the top item asked for rows the view did not
// know yet are applied then.
// Everything here runs on the GUI thread only.

#include "NetworkTreeModel.h"
#include "TreeViewPort.h"

#include <QPointer>
#include <QTreeView>

#include <functional>
#include <memory>
#include <unordered_map>

// The network tree widget: selection changes can be refused (while the
// window routes a change, and after the close has begun).
class TNetworkTree : public QTreeView {
    Q_OBJECT
public:
    explicit TNetworkTree(QWidget* parent = nullptr);

    // False: the user cannot move the selection.
    std::function<bool()> CanChange;
    // A selection the user makes (mouse or keyboard) expands the item and
    // collapses the one left and its ancestors up to the one they share
    // with the new item. Programmatic selections leave the expansion alone.
    bool AutoExpand = false;

    // The selected item; invalid for none.
    QModelIndex SelectedIndex() const;
    // Selects item as a click of the user would (auto-expand included),
    // unless the tree is frozen.
    void SelectAsUser(const QModelIndex& item);
    // Type-ahead; finds nothing while the tree is frozen.
    void keyboardSearch(const QString& search) override;

    // The width the widest item needs, indentation included. The column is
    // never narrower than it (nor than the viewport), so the tree scrolls
    // sideways instead of cutting a caption. Applied from the event loop,
    // since it may come while the view lays itself out; FitColumn applies
    // it at once.
    void SetContentWidth(int width);
    void FitColumn();
    // The width an item of this caption and image takes at this depth, as
    // the item delegate sizes it, with its indentation.
    int ItemWidth(const QString& caption, const QIcon& image, int depth) const;

protected:
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                         const QEvent* event) const override;
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool Frozen() const { return CanChange && !CanChange(); }
    void ExpandAfterUserSelection(const QPersistentModelIndex& left);

    int ContentWidth = 0;
    bool FitPending = false;
};

// ITreeViewPort on a TNetworkTree, which it gives its model.
class TQtTreeViewPort : public ITreeViewPort {
public:
    explicit TQtTreeViewPort(TNetworkTree* tree);
    ~TQtTreeViewPort() override;
    TQtTreeViewPort(const TQtTreeViewPort&) = delete;
    TQtTreeViewPort& operator=(const TQtTreeViewPort&) = delete;

    void CreateItem(TTreeItemId item, std::weak_ptr<TNodeBase> node, int image) override;
    void CreateChildItem(TTreeItemId item, std::weak_ptr<TNodeBase> node, int image,
                         TTreeItemId parent, std::string text) override;
    void MoveItem(TTreeItemId item, TTreeItemId parent) override;
    void SetText(TTreeItemId item, std::string text) override;
    void SetImage(TTreeItemId item, int image) override;
    void Expand(TTreeItemId item, bool expand, bool recursive) override;
    void SortAll() override;
    void BeginUpdate() override;
    void EndUpdate() override;
    TTreeItemId TopItem() override;
    void SetTopItem(TTreeItemId item) override;
    TTreeItemId Selected() override;
    void Select(TTreeItemId item) override;
    void FreeItem(TTreeItemId item) override;

    // Consulted before a programmatic selection; false refuses it.
    std::function<bool()> CanSelect;

    // Brackets one drained batch: at its end everything built in the batch
    // enters the view, and expansion and the top item are applied.
    void BeginBatch();
    void EndBatch();

    TNetworkTreeModel& Model() { return *Model_; }
    // The item's index in the view; invalid for none.
    QModelIndex Index(TTreeItemId id) const { return Model_->IndexOf(id); }
    size_t ItemCount() const { return Model_->Count(); }

private:
    void AfterCommand();
    void Flush();
    void SetExpanded(TTreeItemId id, bool expand);
    void SetExpandedDeep(TTreeItemId id, bool expand, bool recursive);

    QPointer<TNetworkTree> Tree;
    std::unique_ptr<TNetworkTreeModel> Model_;
    // Expansion asked for items the view did not know at the time.
    std::unordered_map<TTreeItemId, bool> PendingExpand;
    TTreeItemId PendingTop = 0;
    int BatchDepth = 0;
};

// The engine's queued view on a TQtTreeViewPort. It owns the port; both
// stay alive for as long as any node refers to the view. Drains are
// scheduled on the GUI thread whenever a command arrives in an empty queue.
class TQtTreeView {
public:
    explicit TQtTreeView(TNetworkTree* tree);
    ~TQtTreeView();
    TQtTreeView(const TQtTreeView&) = delete;
    TQtTreeView& operator=(const TQtTreeView&) = delete;

    const std::shared_ptr<TTreeView>& View() const { return View_; }
    TQtTreeViewPort& Port() { return *Port_; }
    // Runs every queued command as one batch. GUI thread.
    void Drain();

private:
    struct THolder;
    std::shared_ptr<THolder> Holder;
    std::shared_ptr<TTreeView> View_;
    TQtTreeViewPort* Port_ = nullptr;
    // Receives the wake-ups on the GUI thread.
    std::unique_ptr<QObject> Waker;
};
