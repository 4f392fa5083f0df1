#include "TreeViewQt.h"

#include <QMouseEvent>
#include <QScrollBar>

#include <algorithm>
#include <vector>

namespace {

int CompareCaptions(const QString& a, const QString& b) {
    const int c = QString::compare(a, b, Qt::CaseInsensitive);
    return c != 0 ? c : QString::compare(a, b, Qt::CaseSensitive);
}

// Every item of the network tree is a TNodeItem.
bool CaptionLess(const QTreeWidgetItem* a, const QTreeWidgetItem* b) {
    return CompareCaptions(static_cast<const TNodeItem*>(a)->Caption(),
                           static_cast<const TNodeItem*>(b)->Caption()) < 0;
}

bool ChildrenSorted(const QTreeWidgetItem* parent) {
    for (int i = 1; i < parent->childCount(); ++i)
        if (CaptionLess(parent->child(i), parent->child(i - 1))) return false;
    return true;
}

// Sorts the children of an item that is not in a widget (no view state to
// keep), and below it when deep.
void SortDetached(QTreeWidgetItem* parent, bool deep) {
    if (!ChildrenSorted(parent)) {
        QList<QTreeWidgetItem*> children = parent->takeChildren();
        std::stable_sort(children.begin(), children.end(), CaptionLess);
        parent->addChildren(children);
    }
    if (!deep) return;
    for (int i = 0; i < parent->childCount(); ++i)
        SortDetached(parent->child(i), true);
}

} // namespace

// ---------------------------------------------------------------------------
// TNodeItem, TNetworkTree

TNodeItem::TNodeItem(TTreeItemId id, std::weak_ptr<TNodeBase> node, const TIcons* icons, int image)
    : Id(id), Node(std::move(node)), Icons(icons), Image_(image) {}

QVariant TNodeItem::data(int column, int role) const {
    if (column != 0) return QTreeWidgetItem::data(column, role);
    if (role == Qt::DisplayRole || role == Qt::EditRole) return Caption_;
    if (role == Qt::DecorationRole && Icons != nullptr && *Icons) return (*Icons)(Image_);
    return QTreeWidgetItem::data(column, role);
}

void TNodeItem::SetCaption(const QString& caption) {
    if (caption == Caption_) return;
    Caption_ = caption;
    if (treeWidget() != nullptr) emitDataChanged();
}

void TNodeItem::SetImage(int image) {
    if (image == Image_) return;
    Image_ = image;
    if (treeWidget() != nullptr) emitDataChanged();
}

bool TNodeItem::operator<(const QTreeWidgetItem& other) const {
    return CaptionLess(this, &other);
}

TNetworkTree::TNetworkTree(QWidget* parent) : QTreeWidget(parent) {}

QItemSelectionModel::SelectionFlags TNetworkTree::selectionCommand(const QModelIndex& index,
                                                                   const QEvent* event) const {
    if (Frozen()) return QItemSelectionModel::NoUpdate;
    return QTreeWidget::selectionCommand(index, event);
}

QModelIndex TNetworkTree::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) {
    if (Frozen()) return currentIndex();
    return QTreeWidget::moveCursor(action, modifiers);
}

void TNetworkTree::mousePressEvent(QMouseEvent* event) {
    // Expanding and collapsing stay possible; the selection does not move.
    if (Frozen() && itemAt(event->position().toPoint()) != nullptr) {
        event->accept();
        return;
    }
    QTreeWidget::mousePressEvent(event);
}

// ---------------------------------------------------------------------------
// TQtTreeViewPort

TQtTreeViewPort::TQtTreeViewPort(QTreeWidget* tree) : Tree(tree) {}

TQtTreeViewPort::~TQtTreeViewPort() {
    // Items in the widget belong to it; the ones that never got there are
    // ours (with whatever was placed below them).
    for (TNodeItem* orphan : Orphans())
        delete orphan;
}

TNodeItem* TQtTreeViewPort::Item(TTreeItemId id) const {
    auto found = Items.find(id);
    return found == Items.end() ? nullptr : found->second;
}

bool TQtTreeViewPort::Attached(const QTreeWidgetItem* item) const {
    return item != nullptr && item->treeWidget() != nullptr;
}

std::vector<TNodeItem*> TQtTreeViewPort::Orphans() const {
    std::vector<TNodeItem*> orphans;
    for (TTreeItemId id : Created) {
        TNodeItem* item = Item(id);
        if (item != nullptr && Orphan(item)) orphans.push_back(item);
    }
    return orphans;
}

void TQtTreeViewPort::CreateItem(TTreeItemId id, std::weak_ptr<TNodeBase> node, int image) {
    if (!Tree) return;
    auto* item = new TNodeItem(id, std::move(node), &Icons, image);
    Items[id] = item;
    Created.push_back(id);
    // A command from outside a batch is shown at once.
    if (BatchDepth == 0) Attach();
}

void TQtTreeViewPort::MoveItem(TTreeItemId id, TTreeItemId parentId) {
    TNodeItem* item = Item(id);
    TNodeItem* parent = Item(parentId);
    if (!Tree || item == nullptr || parent == nullptr) return;
    if (QTreeWidgetItem* old = item->parent())
        old->removeChild(item);
    else if (Attached(item))
        Tree->takeTopLevelItem(Tree->indexOfTopLevelItem(item));
    parent->addChild(item);
    Unsorted.insert(parent);
}

void TQtTreeViewPort::SetText(TTreeItemId id, const std::string& text) {
    TNodeItem* item = Item(id);
    if (!Tree || item == nullptr) return;
    item->SetCaption(QString::fromStdString(text));
    if (item->parent() != nullptr) Unsorted.insert(item->parent());
    if (BatchDepth == 0) SortDirty();
}

void TQtTreeViewPort::SetImage(TTreeItemId id, int image) {
    TNodeItem* item = Item(id);
    if (!Tree || item == nullptr) return;
    item->SetImage(image);
}

void TQtTreeViewPort::SetExpandedDeep(QTreeWidgetItem* item, bool expand, bool recursive) {
    if (Attached(item))
        item->setExpanded(expand);
    else if (expand)
        PendingExpand[item] = true;
    else
        PendingExpand.erase(item);
    if (!recursive) return;
    for (int i = 0; i < item->childCount(); ++i)
        SetExpandedDeep(item->child(i), expand, true);
}

void TQtTreeViewPort::Expand(TTreeItemId id, bool expand, bool recursive) {
    TNodeItem* item = Item(id);
    if (!Tree || item == nullptr) return;
    // Collapsing what is off the widget and has nothing pending is a no-op:
    // items arrive collapsed.
    if (!expand && !Attached(item) && PendingExpand.empty()) return;
    SetExpandedDeep(item, expand, recursive);
}

void TQtTreeViewPort::SortAll() {
    if (!Tree) return;
    for (TNodeItem* orphan : Orphans())
        SortDetached(orphan, true);
    Tree->sortItems(0, Qt::AscendingOrder);
    Unsorted.clear();
}

void TQtTreeViewPort::BeginUpdate() {
    ++UpdateDepth;
}

void TQtTreeViewPort::EndUpdate() {
    if (UpdateDepth > 0) --UpdateDepth;
}

TTreeItemId TQtTreeViewPort::TopItem() {
    if (PendingTop != 0) return PendingTop;
    if (!Tree) return 0;
    auto* item = dynamic_cast<TNodeItem*>(Tree->itemAt(0, 0));
    return item ? item->Id : 0;
}

void TQtTreeViewPort::SetTopItem(TTreeItemId id) {
    TNodeItem* item = Item(id);
    if (!Tree || item == nullptr) return;
    if (!Attached(item) || BatchDepth > 0) {
        PendingTop = id;
        return;
    }
    Tree->scrollToItem(item, QAbstractItemView::PositionAtTop);
}

TTreeItemId TQtTreeViewPort::Selected() {
    if (!Tree) return 0;
    auto* item = dynamic_cast<TNodeItem*>(Tree->currentItem());
    return item && item->isSelected() ? item->Id : 0;
}

void TQtTreeViewPort::Select(TTreeItemId id) {
    if (!Tree || (CanSelect && !CanSelect())) return;
    if (id == 0) {
        Tree->setCurrentItem(nullptr);
        Tree->clearSelection();
        return;
    }
    TNodeItem* item = Item(id);
    if (item == nullptr) return;
    if (!Attached(item)) Attach();
    Tree->setCurrentItem(item);
}

void TQtTreeViewPort::FreeItem(TTreeItemId id) {
    auto found = Items.find(id);
    if (found == Items.end()) return;
    TNodeItem* item = found->second;
    Items.erase(found);
    PendingExpand.erase(item);
    Unsorted.erase(item);
    if (PendingTop == id) PendingTop = 0;
    // The engine frees children first; any left are taken along.
    delete item;
}

void TQtTreeViewPort::Attach() {
    if (!Tree || Created.empty()) return;
    QList<QTreeWidgetItem*> roots;
    for (TNodeItem* orphan : Orphans()) {
        SortDetached(orphan, false);
        roots.append(orphan);
    }
    Created.clear();
    if (!roots.isEmpty()) Tree->addTopLevelItems(roots);
}

void TQtTreeViewPort::ApplyDeferred() {
    for (auto& [item, expand] : PendingExpand)
        if (Attached(item)) item->setExpanded(expand);
    PendingExpand.clear();
    if (PendingTop == 0) return;
    if (TNodeItem* top = Item(PendingTop))
        Tree->scrollToItem(top, QAbstractItemView::PositionAtTop);
    PendingTop = 0;
}

void TQtTreeViewPort::SortDirty() {
    for (QTreeWidgetItem* parent : Unsorted) {
        if (ChildrenSorted(parent)) continue;
        if (Attached(parent))
            parent->sortChildren(0, Qt::AscendingOrder);
        else
            SortDetached(parent, false);
    }
    Unsorted.clear();
}

void TQtTreeViewPort::BeginBatch() {
    if (BatchDepth++ == 0 && Tree) Tree->setUpdatesEnabled(false);
}

void TQtTreeViewPort::EndBatch() {
    if (BatchDepth == 0 || --BatchDepth > 0 || !Tree) return;
    Attach();
    SortDirty();
    ApplyDeferred();
    Tree->setUpdatesEnabled(true);
}

// ---------------------------------------------------------------------------
// TQtTreeView

struct TQtTreeView::THolder {
    explicit THolder(QTreeWidget* tree) : Port(tree), View(Port) {}
    TQtTreeViewPort Port;
    TTreeView View;
};

TQtTreeView::TQtTreeView(QTreeWidget* tree)
    : Holder(std::make_shared<THolder>(tree)), View_(Holder, &Holder->View), Port_(&Holder->Port),
      Waker(std::make_unique<QObject>()) {
    QObject* waker = Waker.get();
    View_->SetWakeUp([this, waker] {
        QMetaObject::invokeMethod(
            waker, [this] { Drain(); }, Qt::QueuedConnection);
    });
}

TQtTreeView::~TQtTreeView() {
    View_->SetWakeUp({});
}

void TQtTreeView::Drain() {
    Port_->BeginBatch();
    View_->Drain();
    Port_->EndBatch();
}
