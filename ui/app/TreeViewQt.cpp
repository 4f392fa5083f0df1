#include "TreeViewQt.h"

#include <QFocusEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyle>
#include <QStyleOptionViewItem>

#include <algorithm>
#include <vector>

// ---------------------------------------------------------------------------
// TNetworkTree

TNetworkTree::TNetworkTree(QWidget* parent) : QTreeView(parent) {
    // The one column is sized by FitColumn.
    header()->setStretchLastSection(false);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
}

QItemSelectionModel::SelectionFlags TNetworkTree::selectionCommand(const QModelIndex& index,
                                                                   const QEvent* event) const {
    if (Frozen()) return QItemSelectionModel::NoUpdate;
    switch (event != nullptr ? event->type() : QEvent::None) {
    // Only the press selects, the row under it, as the current item (moves
    // with the button held never reach the view). The view would otherwise
    // leave a press on the selected row or on the empty space to the
    // release, which then selects the row under the mouse without making it
    // current: a highlight whose pane is not shown.
    case QEvent::MouseButtonRelease:
        return QItemSelectionModel::NoUpdate;
    // Ctrl selects as the plain press or key does: the tree never loses its
    // one selected row.
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
        if (!index.isValid()) return QItemSelectionModel::NoUpdate;
        return QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows;
    default:
        return QTreeView::selectionCommand(index, event);
    }
}

QModelIndex TNetworkTree::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) {
    if (Frozen()) return currentIndex();
    return QTreeView::moveCursor(action, modifiers);
}

// The view's type-ahead makes the found row current whatever the selection
// allows, which would leave the highlight on a row that is no longer current.
void TNetworkTree::keyboardSearch(const QString& search) {
    if (Frozen()) return;
    QTreeView::keyboardSearch(search);
}

void TNetworkTree::mousePressEvent(QMouseEvent* event) {
    // The right button selects nothing by itself: the context menu finds
    // the item under the mouse first, then selects it (SelectAsUser), so a
    // collapse the selection causes cannot move another row under it.
    if (event->button() == Qt::RightButton) {
        event->accept();
        return;
    }
    // Expanding and collapsing stay possible; the selection does not move.
    if (Frozen() && indexAt(event->position().toPoint()).isValid()) {
        event->accept();
        return;
    }
    const QPersistentModelIndex left = SelectedIndex();
    QTreeView::mousePressEvent(event);
    ExpandAfterUserSelection(left);
}

void TNetworkTree::mouseMoveEvent(QMouseEvent* event) {
    // The press selected the item under it; the tree has no drag selection.
    // A collapse that the press caused moves other rows under the mouse,
    // and a move with the button held (or the view's scrolling towards the
    // mouse) would select one of them.
    if (event->buttons() != Qt::NoButton) {
        event->accept();
        return;
    }
    QTreeView::mouseMoveEvent(event);
}

void TNetworkTree::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        event->accept();
        return;
    }
    QTreeView::mouseReleaseEvent(event);
}

void TNetworkTree::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        event->accept();
        return;
    }
    QTreeView::mouseDoubleClickEvent(event);
}

void TNetworkTree::SelectAsUser(const QModelIndex& item) {
    if (!item.isValid() || Frozen()) return;
    const QPersistentModelIndex left = SelectedIndex();
    setCurrentIndex(item);
    ExpandAfterUserSelection(left);
}

void TNetworkTree::keyPressEvent(QKeyEvent* event) {
    const QPersistentModelIndex left = SelectedIndex();
    QTreeView::keyPressEvent(event);
    ExpandAfterUserSelection(left);
}

void TNetworkTree::focusInEvent(QFocusEvent* event) {
    QTreeView::focusInEvent(event);
    // The view makes its first item current without selecting it, and the
    // tree's commands act on the selection: select it, so that the keys
    // act from the start.
    const QModelIndex current = currentIndex();
    if (!current.isValid() || Frozen() || selectionModel() == nullptr ||
        selectionModel()->hasSelection())
        return;
    selectionModel()->select(current, QItemSelectionModel::ClearAndSelect);
}

void TNetworkTree::resizeEvent(QResizeEvent* event) {
    QTreeView::resizeEvent(event);
    FitColumn();
}

void TNetworkTree::SetContentWidth(int width) {
    ContentWidth = width;
    if (FitPending) return;
    FitPending = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            FitPending = false;
            FitColumn();
        },
        Qt::QueuedConnection);
}

void TNetworkTree::FitColumn() {
    if (header()->count() == 0) return;
    const int width = std::max(ContentWidth, viewport()->width());
    if (header()->sectionSize(0) != width) header()->resizeSection(0, width);
}

int TNetworkTree::ItemWidth(const QString& caption, const QIcon& image, int depth) const {
    // As the item delegate takes its size hint.
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.features |= QStyleOptionViewItem::HasDisplay;
    option.text = caption;
    if (!image.isNull()) {
        option.features |= QStyleOptionViewItem::HasDecoration;
        option.icon = image;
        option.decorationSize = option.decorationSize.boundedTo(
            image.actualSize(option.decorationSize, QIcon::Normal, QIcon::Off));
    }
    const int item =
        style()->sizeFromContents(QStyle::CT_ItemViewItem, &option, QSize(), this).width();
    return (depth + (rootIsDecorated() ? 1 : 0)) * indentation() + item;
}

QModelIndex TNetworkTree::SelectedIndex() const {
    const QModelIndex current = currentIndex();
    if (!current.isValid() || selectionModel() == nullptr || !selectionModel()->isSelected(current))
        return {};
    return current;
}

// Applied once the input event is done, so the view's own handling of the
// press works on the rows as they were. The item left and its ancestors up
// to the one it shares with the new item close; the path to the new item
// stays open.
void TNetworkTree::ExpandAfterUserSelection(const QPersistentModelIndex& left) {
    const QModelIndex selected = SelectedIndex();
    if (!AutoExpand || !selected.isValid() || selected == left) return;
    std::vector<QModelIndex> path;
    for (QModelIndex above = selected; above.isValid(); above = above.parent())
        path.push_back(above);
    for (QModelIndex item = left; item.isValid(); item = item.parent()) {
        if (std::find(path.begin(), path.end(), item) != path.end()) break;
        collapse(item);
    }
    if (model()->hasChildren(selected)) expand(selected);
}

// ---------------------------------------------------------------------------
// TQtTreeViewPort

TQtTreeViewPort::TQtTreeViewPort(TNetworkTree* tree)
    : Tree(tree), Model_(std::make_unique<TNetworkTreeModel>()) {
    if (tree == nullptr) return;
    tree->setModel(Model_.get());
    Model_->Measure = [this](const QString& caption, const QIcon& image, int depth) {
        return Tree ? Tree->ItemWidth(caption, image, depth) : 0;
    };
    Model_->WidestChanged = [this] {
        if (Tree) Tree->SetContentWidth(Model_->Widest());
    };
    // The scroll range covers the rows in view, as the view expands and
    // collapses them.
    TNetworkTreeModel* model = Model_.get();
    auto opened = [model](bool open) {
        return [model, open](const QModelIndex& index) {
            if (index.model() == model) model->SetOpen(index, open);
        };
    };
    QObject::connect(tree, &QTreeView::expanded, model, opened(true));
    QObject::connect(tree, &QTreeView::collapsed, model, opened(false));
    tree->FitColumn();
}

TQtTreeViewPort::~TQtTreeViewPort() {
    if (Tree && Tree->model() == Model_.get()) Tree->setModel(nullptr);
}

void TQtTreeViewPort::AfterCommand() {
    // A command from outside a batch is shown at once.
    if (BatchDepth == 0) Flush();
}

void TQtTreeViewPort::CreateItem(TTreeItemId id, std::weak_ptr<TNodeBase> node, int image) {
    Model_->Create(id, std::move(node), image);
    AfterCommand();
}

void TQtTreeViewPort::CreateChildItem(TTreeItemId id, std::weak_ptr<TNodeBase> node, int image,
                                      TTreeItemId parent, std::string text) {
    Model_->CreateChild(id, std::move(node), image, parent, std::move(text));
    AfterCommand();
}

void TQtTreeViewPort::MoveItem(TTreeItemId id, TTreeItemId parentId) {
    Model_->Move(id, parentId);
    AfterCommand();
}

void TQtTreeViewPort::SetText(TTreeItemId id, std::string text) {
    Model_->SetCaption(id, std::move(text));
    AfterCommand();
}

void TQtTreeViewPort::SetImage(TTreeItemId id, int image) {
    Model_->SetImage(id, image);
}

void TQtTreeViewPort::SetExpanded(TTreeItemId id, bool expand) {
    if (Tree && Model_->Shown(id)) {
        Tree->setExpanded(Model_->IndexOf(id), expand);
        return;
    }
    if (expand)
        PendingExpand[id] = true;
    else
        PendingExpand.erase(id);
}

void TQtTreeViewPort::SetExpandedDeep(TTreeItemId id, bool expand, bool recursive) {
    SetExpanded(id, expand);
    if (!recursive) return;
    // Only a level the view has shown can hold expanded rows; new rows
    // arrive collapsed.
    if (!expand && !Model_->Observed(id) && PendingExpand.empty()) return;
    for (TTreeItemId child : Model_->ChildIds(id))
        SetExpandedDeep(child, expand, true);
}

void TQtTreeViewPort::Expand(TTreeItemId id, bool expand, bool recursive) {
    if (!Model_->Contains(id)) return;
    SetExpandedDeep(id, expand, recursive);
}

void TQtTreeViewPort::SortAll() {
    Model_->SortAll();
    AfterCommand();
}

// The event loop already paints a batch once, when it is drained.
void TQtTreeViewPort::BeginUpdate() {}

void TQtTreeViewPort::EndUpdate() {}

TTreeItemId TQtTreeViewPort::TopItem() {
    if (PendingTop != 0) return PendingTop;
    if (!Tree) return 0;
    return Model_->IdAt(Tree->indexAt(QPoint(0, 0)));
}

void TQtTreeViewPort::SetTopItem(TTreeItemId id) {
    if (!Tree || !Model_->Contains(id)) return;
    if (!Model_->Shown(id) || BatchDepth > 0) {
        PendingTop = id;
        return;
    }
    Tree->scrollTo(Model_->IndexOf(id), QAbstractItemView::PositionAtTop);
}

TTreeItemId TQtTreeViewPort::Selected() {
    if (!Tree || Tree->selectionModel() == nullptr) return 0;
    const QModelIndex current = Tree->currentIndex();
    if (!current.isValid() || !Tree->selectionModel()->isSelected(current)) return 0;
    return Model_->IdAt(current);
}

void TQtTreeViewPort::Select(TTreeItemId id) {
    if (!Tree || (CanSelect && !CanSelect())) return;
    if (id == 0) {
        Tree->setCurrentIndex(QModelIndex());
        Tree->clearSelection();
        return;
    }
    if (!Model_->Contains(id)) return;
    Model_->Settle();
    Tree->setCurrentIndex(Model_->IndexOf(id));
}

void TQtTreeViewPort::FreeItem(TTreeItemId id) {
    Model_->Free(id);
    PendingExpand.erase(id);
    if (PendingTop == id) PendingTop = 0;
    AfterCommand();
}

void TQtTreeViewPort::Flush() {
    Model_->Settle();
    if (!Tree) {
        PendingExpand.clear();
        PendingTop = 0;
        return;
    }
    for (const auto& [id, expand] : PendingExpand)
        if (Model_->Shown(id)) Tree->setExpanded(Model_->IndexOf(id), expand);
    PendingExpand.clear();
    Tree->FitColumn();
    if (PendingTop == 0) return;
    if (Model_->Shown(PendingTop))
        Tree->scrollTo(Model_->IndexOf(PendingTop), QAbstractItemView::PositionAtTop);
    PendingTop = 0;
}

void TQtTreeViewPort::BeginBatch() {
    ++BatchDepth;
}

void TQtTreeViewPort::EndBatch() {
    if (BatchDepth == 0 || --BatchDepth > 0) return;
    Flush();
}

// ---------------------------------------------------------------------------
// TQtTreeView

struct TQtTreeView::THolder {
    explicit THolder(TNetworkTree* tree) : Port(tree), View(Port) {}
    TQtTreeViewPort Port;
    TTreeView View;
};

TQtTreeView::TQtTreeView(TNetworkTree* tree)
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
