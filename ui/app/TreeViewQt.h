#pragma once

// The main window's network tree as the engine's tree-view port.
//
// The engine posts tree-view commands from any thread into a TTreeView
// queue; the GUI thread drains the queue in batches (TQtTreeView::Drain),
// with the widget's painting off for the batch, so a batch costs one
// repaint, not one per node. Items that are created and placed within one
// batch are built off the widget and enter it as whole subtrees at the end
// of the batch; their expansion, the top item and sorting are applied then.
// Everything here runs on the GUI thread only.

#include "TreeViewPort.h"

#include <QPointer>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// One item of the network tree: its data node and the engine's item id.
// The image is kept as its index and its icon looked up when painted, so
// an item costs no icon of its own; the caption is kept as one string (not
// a variant per role), which the sort compares directly.
class TNodeItem : public QTreeWidgetItem {
public:
    using TIcons = std::function<QIcon(int)>;
    TNodeItem(TTreeItemId id, std::weak_ptr<TNodeBase> node, const TIcons* icons, int image);
    bool operator<(const QTreeWidgetItem& other) const override;
    QVariant data(int column, int role) const override;
    void SetImage(int image);
    int Image() const { return Image_; }
    void SetCaption(const QString& caption);
    const QString& Caption() const { return Caption_; }

    const TTreeItemId Id;
    const std::weak_ptr<TNodeBase> Node;

private:
    const TIcons* Icons;
    int Image_;
    QString Caption_;
};

// The network tree widget: selection changes can be refused (while the
// window routes a change, and after the close has begun).
class TNetworkTree : public QTreeWidget {
    Q_OBJECT
public:
    explicit TNetworkTree(QWidget* parent = nullptr);

    // False: the user cannot move the selection.
    std::function<bool()> CanChange;

protected:
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                         const QEvent* event) const override;
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    bool Frozen() const { return CanChange && !CanChange(); }
};

// ITreeViewPort on a TNetworkTree.
class TQtTreeViewPort : public ITreeViewPort {
public:
    explicit TQtTreeViewPort(QTreeWidget* tree);
    ~TQtTreeViewPort() override;
    TQtTreeViewPort(const TQtTreeViewPort&) = delete;
    TQtTreeViewPort& operator=(const TQtTreeViewPort&) = delete;

    void CreateItem(TTreeItemId item, std::weak_ptr<TNodeBase> node, int image) override;
    void MoveItem(TTreeItemId item, TTreeItemId parent) override;
    void SetText(TTreeItemId item, const std::string& text) override;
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

    // Images by index (the image list of the tree); set before items come.
    std::function<QIcon(int)> Icons;
    // Consulted before a programmatic selection; false refuses it.
    std::function<bool()> CanSelect;

    // Brackets one drained batch: painting off, then everything built off
    // the widget goes in, sorting and expansion are applied, one repaint.
    void BeginBatch();
    void EndBatch();

    TNodeItem* Item(TTreeItemId id) const;
    size_t ItemCount() const { return Items.size(); }

private:
    bool Attached(const QTreeWidgetItem* item) const;
    bool Orphan(const QTreeWidgetItem* item) const {
        return item->parent() == nullptr && !Attached(item);
    }
    // The created items that are still orphans.
    std::vector<TNodeItem*> Orphans() const;
    void Attach();
    void ApplyDeferred();
    void SortDirty();
    void SetExpandedDeep(QTreeWidgetItem* item, bool expand, bool recursive);

    QPointer<QTreeWidget> Tree;
    std::unordered_map<TTreeItemId, TNodeItem*> Items;
    // Items created since the last attach; those still without a parent
    // are not in the widget yet.
    std::vector<TTreeItemId> Created;
    // Expansion asked for items that were off the widget at the time.
    std::unordered_map<QTreeWidgetItem*, bool> PendingExpand;
    // Parents whose children may be out of order.
    std::unordered_set<QTreeWidgetItem*> Unsorted;
    TTreeItemId PendingTop = 0;
    int UpdateDepth = 0;
    int BatchDepth = 0;
};

// The engine's queued view on a TQtTreeViewPort. It owns the port; both
// stay alive for as long as any node refers to the view. Drains are
// scheduled on the GUI thread whenever a command arrives in an empty queue.
class TQtTreeView {
public:
    explicit TQtTreeView(QTreeWidget* tree);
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
