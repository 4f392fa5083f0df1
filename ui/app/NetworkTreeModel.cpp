/*
 * Keeps the network tree as pooled TRow records, finds them by id through a paged table, and
 * serves them to a QTreeView. The engine's commands change the rows at once, but they mostly just
 * queue view notifications in Grown, Dirty and Doomed. Settle then removes freed rows, announces
 * grown levels and re-sorts dirty ones. The view's own calls sort each level the first time it is
 * reached, and that sorting also measures the level's rows. The width counts follow expansion
 * through SetOpen.
 */
#include "NetworkTreeModel.h"

#include "Text.h"
#include "UiText.h"

#include <QString>

#include <algorithm>
#include <unordered_set>

namespace {

// Chunks are kept until the model goes, so a row's address stays the same while it is pooled and
// while it is used.
constexpr size_t RowsPerChunk = 1024;

// Case decides only between captions that are equal when case is ignored, such as "abc" and "ABC",
// so the order stays fixed.
int CompareWide(const std::string& a, const std::string& b) {
    const QString qa = FromEngineText(a);
    const QString qb = FromEngineText(b);
    const int c = QString::compare(qa, qb, Qt::CaseInsensitive);
    return c != 0 ? c : QString::compare(qa, qb, Qt::CaseSensitive);
}

// Case-insensitive order, then case-sensitive, as QString::compare gives.
// Up to the first non-ASCII byte the two agree, so plain ASCII captions
// (nearly all of them) are compared in one pass without a conversion.
int CompareCaptions(const std::string& a, const std::string& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // The OR has bit 0x80 set as soon as either byte is non-ASCII; from that point the whole
        // strings go to CompareWide.
        if ((a[i] | b[i]) & 0x80) return CompareWide(a, b);
        const char la = platform::LowerAscii(a[i]);
        const char lb = platform::LowerAscii(b[i]);
        if (la != lb) return la - lb;
    }
    // A prefix sorts first whatever follows it.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // The strings are equal when case is ignored and have the same length. In ASCII the uppercase
    // bytes are lower than the lowercase ones, so "ABC" comes before "abc", as the case-sensitive
    // QString compare also gives.
    return a.compare(b);
}

} // namespace

// ---------------------------------------------------------------------------
// TIdTable

TNetworkTreeModel::TRow* TNetworkTreeModel::TIdTable::Find(TTreeItemId id) const {
    // The page is the id divided by 1024 and the slot is the remainder: id 2050 is slot 2 of page
    // 2.
    const size_t page = id / PageSize;
    if (page >= Pages.size() || !Pages[page]) return nullptr;
    return Pages[page]->Rows[id % PageSize];
}

void TNetworkTreeModel::TIdTable::Put(TTreeItemId id, TRow* row) {
    const size_t page = id / PageSize;
    if (page >= Pages.size()) Pages.resize(page + 1);
    if (!Pages[page]) Pages[page] = std::make_unique<TPage>();
    TRow*& slot = Pages[page]->Rows[id % PageSize];
    // Live counts the filled slots, so overwriting a filled slot does not count it twice.
    if (slot == nullptr) ++Pages[page]->Live;
    slot = row;
}

void TNetworkTreeModel::TIdTable::Remove(TTreeItemId id) {
    const size_t page = id / PageSize;
    if (page >= Pages.size() || !Pages[page]) return;
    TRow*& slot = Pages[page]->Rows[id % PageSize];
    if (slot == nullptr) return;
    slot = nullptr;
    // The next Put into this page makes a new page with every slot empty.
    if (--Pages[page]->Live == 0) Pages[page].reset();
}

// ---------------------------------------------------------------------------
// Rows

TNetworkTreeModel::TNetworkTreeModel(QObject* parent)
    : QAbstractItemModel(parent), Top(std::make_unique<TRow>()) {}

TNetworkTreeModel::~TNetworkTreeModel() = default;

TNetworkTreeModel::TRow* TNetworkTreeModel::NewRow(TTreeItemId id, std::weak_ptr<TNodeBase>&& node,
                                                   int image) {
    // When the free list is empty, a whole new chunk is added to it.
    if (FreeRows.empty()) {
        Chunks.push_back(std::make_unique<TRow[]>(RowsPerChunk));
        PushFree(Chunks.back().get());
    }
    TRow* row = FreeRows.back();
    FreeRows.pop_back();
    ++LiveRows;
    row->Id = id;
    row->Node = std::move(node);
    row->Image = image;
    Ids.Put(id, row);
    return row;
}

// Rows are handed out in address order, so a load walks memory forward.
void TNetworkTreeModel::PushFree(TRow* chunk) {
    // The rows are pushed from last to first, so back() gives chunk+0 first.
    for (size_t i = RowsPerChunk; i-- > 0;)
        FreeRows.push_back(chunk + i);
}

// Once every row is gone, the pool starts over in address order: a tree
// loaded again is laid out like the first one.
void TNetworkTreeModel::ResetPoolWhenEmpty() {
    if (LiveRows != 0) return;
    // The order left by Release is dropped. Chunks are walked from last to first, so the first row
    // of the first chunk ends up at the back of FreeRows.
    FreeRows.clear();
    for (size_t i = Chunks.size(); i-- > 0;)
        PushFree(Chunks[i].get());
}

// The row and everything below it go back to the pool.
void TNetworkTreeModel::Release(TRow* row) {
    for (TRow* child : row->Children)
        Release(child);
    ForgetWidth(row);
    // Free has already taken the id out of the table, so only an id still mapped to this row is
    // removed. ForgetWidth resets Width and Counted. Id, Image and Index are set again when the
    // row is reused.
    if (Ids.Find(row->Id) == row) Ids.Remove(row->Id);
    row->Children.clear();
    row->Caption.clear();
    row->Node.reset();
    row->Parent = nullptr;
    row->Unannounced = 0;
    row->Ordered = row->Dirty = row->Doomed = row->Open = false;
    FreeRows.push_back(row);
    --LiveRows;
}

TNetworkTreeModel::TRow* TNetworkTreeModel::RowOf(const QModelIndex& index) const {
    // An invalid index stands for the invisible root. A valid index carries its TRow as the
    // internal pointer.
    return index.isValid() ? static_cast<TRow*>(index.internalPointer()) : Top.get();
}

bool TNetworkTreeModel::ShownRow(const TRow* row) const {
    for (; row != Top.get(); row = row->Parent) {
        // Each step up needs a parent and a position among the children already announced to it.
        // For example, with 5 children of which 2 are unannounced, positions 0 to 2 are shown. A
        // detached row is never shown.
        if (row->Parent == nullptr || row->Index >= Announced(row->Parent)) return false;
    }
    return true;
}

bool TNetworkTreeModel::Shown(TTreeItemId id) const {
    const TRow* row = Find(id);
    return row != nullptr && ShownRow(row);
}

bool TNetworkTreeModel::Observed(TTreeItemId id) const {
    const TRow* row = Find(id);
    // Ordered is set only by FirstOrder, that is, once the view has asked for a row of this level.
    return row != nullptr && row->Ordered;
}

std::vector<TTreeItemId> TNetworkTreeModel::ChildIds(TTreeItemId id) const {
    std::vector<TTreeItemId> ids;
    if (const TRow* row = Find(id)) {
        for (const TRow* child : row->Children)
            ids.push_back(child->Id);
    }
    return ids;
}

void TNetworkTreeModel::MarkDirty(TRow* row) const {
    // The flag keeps an id from being listed twice before the next Settle.
    if (row->Dirty) return;
    row->Dirty = true;
    Dirty.push_back(row->Id);
}

void TNetworkTreeModel::Append(TRow* parent, TRow* row) {
    row->Parent = parent;
    row->Index = static_cast<int>(parent->Children.size());
    parent->Children.push_back(row);
    // An ordered level is one the view has asked for, so the new row is measured now and the level
    // is re-sorted at Settle.
    if (parent->Ordered) {
        MarkDirty(parent);
        MeasureRow(row);
    }
    // Below a row the view does not know, the whole subtree enters with it.
    // A load appends to one unshown parent many times in a row.
    if (parent == UnshownParent) return;
    if (!ShownRow(parent)) {
        UnshownParent = parent;
        return;
    }
    // The new child joins the unannounced tail. The parent's id goes into Grown only when its tail
    // goes from 0 to 1. The root's Id is 0, which Announce reads as Top.
    if (parent->Unannounced++ == 0) Grown.push_back(parent->Id);
}

void TNetworkTreeModel::DetachSilently(TRow* row) {
    // Taking a row out can change which rows are shown, so the cached UnshownParent is cleared.
    UnshownParent = nullptr;
    TRow* parent = row->Parent;
    if (parent == nullptr) return;
    // A row that was in the unannounced tail shrinks the tail. For example, 5 children with 2
    // unannounced, losing position 3, leaves 4 children with 1 unannounced, and Announced stays 3.
    if (row->Index >= Announced(parent)) --parent->Unannounced;
    parent->Children.erase(parent->Children.begin() + row->Index);
    for (size_t i = static_cast<size_t>(row->Index); i < parent->Children.size(); ++i)
        parent->Children[i]->Index = static_cast<int>(i);
    row->Parent = nullptr;
}

void TNetworkTreeModel::RemoveShown(TRow* row) {
    TRow* parent = row->Parent;
    // The view is told of the removal at the row's old position, and the row is detached between
    // the begin and end calls.
    beginRemoveRows(IndexOfRow(parent), row->Index, row->Index);
    DetachSilently(row);
    endRemoveRows();
}

// ---------------------------------------------------------------------------
// The engine's commands

void TNetworkTreeModel::Create(TTreeItemId id, std::weak_ptr<TNodeBase> node, int image) {
    // Id 0 is kept for the root, and a duplicate id drops the command. A top-level row starts with
    // an empty caption.
    if (id == 0 || Find(id) != nullptr) return;
    Append(Top.get(), NewRow(id, std::move(node), image));
    NoteWidest();
}

void TNetworkTreeModel::CreateChild(TTreeItemId id, std::weak_ptr<TNodeBase> node, int image,
                                    TTreeItemId parentId, std::string caption) {
    TRow* parent = Find(parentId);
    if (id == 0 || Find(id) != nullptr || parent == nullptr) return;
    TRow* row = NewRow(id, std::move(node), image);
    row->Caption = std::move(caption);
    Append(parent, row);
    NoteWidest();
}

void TNetworkTreeModel::Move(TTreeItemId id, TTreeItemId parentId) {
    TRow* row = Find(id);
    TRow* parent = Find(parentId);
    if (row == nullptr || parent == nullptr) return;
    // The command is dropped when the row would land below itself, for example when moving A under
    // its own grandchild.
    for (const TRow* above = parent; above != nullptr; above = above->Parent)
        if (above == row) return;
    // The view forgets what it had expanded below a row that leaves it.
    CloseSubtree(row);
    if (ShownRow(row)) {
        // Rare (new rows arrive off the view): settle first, so nothing
        // unannounced stays below the row when it leaves the view.
        Settle();
        RemoveShown(row);
    } else {
        DetachSilently(row);
    }
    // The subtree's depth changed with its place.
    ForgetWidth(row);
    Append(parent, row);
    // Rows below were measured for their old depth.
    RemeasureBelow(row);
    NoteWidest();
}

void TNetworkTreeModel::SetCaption(TTreeItemId id, std::string caption) {
    TRow* row = Find(id);
    if (row == nullptr || row->Caption == caption) return;
    row->Caption = std::move(caption);
    // A width of 0 or more means the row's level has been asked for, so only measured rows are
    // measured again.
    if (row->Width >= 0) {
        MeasureRow(row);
        NoteWidest();
    }
    TRow* parent = row->Parent;
    // A level the view never showed is sorted when it is first shown.
    if (parent == nullptr || !parent->Ordered) return;
    // The level is re-sorted at Settle even when the row is not shown, because the row's place
    // among its siblings may have changed.
    MarkDirty(parent);
    if (!ShownRow(row)) return;
    const QModelIndex index = IndexOfRow(row);
    emit dataChanged(index, index, {Qt::DisplayRole});
}

void TNetworkTreeModel::SetImage(TTreeItemId id, int image) {
    TRow* row = Find(id);
    if (row == nullptr || row->Image == image) return;
    row->Image = image;
    if (row->Width >= 0) {
        MeasureRow(row);
        NoteWidest();
    }
    // The image plays no part in the order, so no sort is queued. Only a row with an index the
    // view could hold gets the signal.
    if (row->Parent == nullptr || !row->Parent->Ordered || !ShownRow(row)) return;
    const QModelIndex index = IndexOfRow(row);
    emit dataChanged(index, index, {Qt::DecorationRole});
}

void TNetworkTreeModel::Free(TTreeItemId id) {
    TRow* row = Find(id);
    if (row == nullptr) return;
    // The id leaves the table at once, even while the row waits in Doomed, so later commands that
    // name it are ignored.
    Ids.Remove(id);
    if (ShownRow(row)) {
        // Children are freed before their parent: only the top-most freed
        // row is announced, at the next Settle.
        row->Doomed = true;
        Doomed.push_back(row);
        return;
    }
    DetachSilently(row);
    Release(row);
    NoteWidest();
}

void TNetworkTreeModel::SortAll() {
    std::vector<TRow*> pending{Top.get()};
    while (!pending.empty()) {
        TRow* row = pending.back();
        pending.pop_back();
        // Only ordered levels are walked; an unordered level is sorted anyway when it is first
        // asked for, so its children are not visited.
        if (!row->Ordered) continue;
        MarkDirty(row);
        pending.insert(pending.end(), row->Children.begin(), row->Children.end());
    }
}

// ---------------------------------------------------------------------------
// Widths

int TNetworkTreeModel::Depth(const TRow* row) const {
    int depth = 0;
    // A top-level row has depth 0, its child depth 1.
    for (const TRow* above = row->Parent; above != nullptr && above != Top.get();
         above = above->Parent)
        ++depth;
    return depth;
}

// Every row above it is open; a top-level row always is in view.
bool TNetworkTreeModel::InView(const TRow* row) const {
    // A detached row is out of view.
    if (row->Parent == nullptr) return false;
    for (const TRow* above = row->Parent; above != Top.get(); above = above->Parent)
        if (above == nullptr || !above->Open) return false;
    return true;
}

void TNetworkTreeModel::Count(TRow* row, bool counted) const {
    // Widths holds a count for each width. With widths 120, 120 and 90 it is {90:1, 120:2};
    // uncounting one 120 leaves {90:1, 120:1}, and Widest stays 120. Counted keeps a row from
    // being added or taken away twice.
    if (row->Counted == counted || row->Width < 0) return;
    row->Counted = counted;
    if (counted) {
        ++Widths[row->Width];
        return;
    }
    const auto found = Widths.find(row->Width);
    if (found != Widths.end() && --found->second == 0) Widths.erase(found);
}

void TNetworkTreeModel::MeasureRow(TRow* row) const {
    if (!Measure) return;
    // The old width is uncounted first, so it does not stay in Widths.
    ForgetWidth(row);
    // max keeps a negative measure from reading as the unmeasured -1.
    row->Width = std::max(
        0, Measure(FromEngineText(row->Caption), Icons ? Icons(row->Image) : QIcon(), Depth(row)));
    if (InView(row)) Count(row, true);
}

void TNetworkTreeModel::ForgetWidth(TRow* row) const {
    Count(row, false);
    row->Width = -1;
}

void TNetworkTreeModel::SetOpen(const QModelIndex& index, bool open) {
    if (!index.isValid()) return;
    OpenRow(RowOf(index), open);
    NoteWidest();
}

void TNetworkTreeModel::OpenRow(TRow* row, bool open) const {
    if (row->Open == open) return;
    row->Open = open;
    // A row below a closed row only records Open; its children are counted when ShowChildren
    // reaches it from above.
    if (InView(row)) ShowChildren(row, open);
}

// The children come into view or leave it, and with them whatever their
// own open rows show.
void TNetworkTreeModel::ShowChildren(TRow* row, bool shown) const {
    for (TRow* child : row->Children) {
        Count(child, shown);
        // The grandchildren are in view only when the child itself is open.
        if (child->Open) ShowChildren(child, shown);
    }
}

// The subtree ends up closed and its rows below the row uncounted, matching the view, which
// forgets the expansion.
void TNetworkTreeModel::CloseSubtree(TRow* row) const {
    for (TRow* child : row->Children)
        CloseSubtree(child);
    OpenRow(row, false);
}

// Only rows measured before are measured again: the others wait until
// their level is asked for.
void TNetworkTreeModel::RemeasureBelow(TRow* row) const {
    for (TRow* child : row->Children) {
        if (child->Width >= 0) MeasureRow(child);
        RemeasureBelow(child);
    }
}

void TNetworkTreeModel::NoteWidest() const {
    const int widest = Widest();
    // WidestChanged is called only when the maximum actually moves.
    if (widest == LastWidest) return;
    LastWidest = widest;
    if (WidestChanged) WidestChanged();
}

// ---------------------------------------------------------------------------
// Settling

void TNetworkTreeModel::Settle() {
    // Freed rows leave first, and new rows are announced before SortDirty, so the re-sort covers
    // every child the view knows.
    UnshownParent = nullptr;
    RemoveDoomed();
    Announce();
    SortDirty();
}

void TNetworkTreeModel::RemoveDoomed() {
    if (Doomed.empty()) return;
    std::vector<TRow*> topMost;
    for (TRow* row : Doomed) {
        // A doomed row below another doomed row is skipped, because releasing the top-most row
        // takes its whole subtree. topMost is built before any Release, since Release clears the
        // Parent links and Doomed flags that the walk reads.
        bool below = false;
        for (const TRow* above = row->Parent; above != nullptr && !below; above = above->Parent)
            below = above->Doomed;
        if (!below) topMost.push_back(row);
    }
    Doomed.clear();
    for (TRow* row : topMost) {
        RemoveShown(row);
        Release(row);
    }
    ResetPoolWhenEmpty();
    NoteWidest();
}

void TNetworkTreeModel::Announce() {
    std::vector<TTreeItemId> grown;
    // Grown is swapped out, so it is empty while the view handles the signals.
    grown.swap(Grown);
    for (TTreeItemId id : grown) {
        TRow* row = id == 0 ? Top.get() : Find(id);
        if (row == nullptr || row->Unannounced == 0) continue;
        if (!ShownRow(row)) {
            // It left the view meanwhile; its subtree enters as a whole.
            row->Unannounced = 0;
            continue;
        }
        // With 5 children of which 2 are unannounced, rows 3 to 4 are inserted. Unannounced is
        // cleared between the begin and end calls, so rowCount grows only inside the insertion.
        const int last = static_cast<int>(row->Children.size()) - 1;
        beginInsertRows(IndexOfRow(row), Announced(row), last);
        row->Unannounced = 0;
        endInsertRows();
    }
}

void TNetworkTreeModel::SortDirty() {
    std::vector<TTreeItemId> dirty;
    dirty.swap(Dirty);
    auto less = [](const TRow* a, const TRow* b) {
        return CompareCaptions(a->Caption, b->Caption) < 0;
    };
    std::vector<TRow*> rows;
    for (TTreeItemId id : dirty) {
        TRow* row = id == 0 ? Top.get() : Find(id);
        if (row == nullptr) continue;
        row->Dirty = false;
        // A level already in order gets no layout change.
        if (row->Ordered && !std::is_sorted(row->Children.begin(), row->Children.end(), less))
            rows.push_back(row);
    }
    if (rows.empty()) return;
    QList<QPersistentModelIndex> parents;
    std::unordered_set<const TRow*> sorting;
    for (TRow* row : rows) {
        sorting.insert(row);
        if (ShownRow(row)) parents.append(IndexOfRow(row));
    }
    emit layoutAboutToBeChanged(parents, QAbstractItemModel::VerticalSortHint);
    QModelIndexList from;
    std::vector<TRow*> moved;
    // Each persistent index below a level being sorted is kept together with its row. After the
    // sort, the row's new Index gives the new position.
    for (const QModelIndex& index : persistentIndexList()) {
        TRow* row = RowOf(index);
        if (sorting.count(row->Parent) == 0) continue;
        from.append(index);
        moved.push_back(row);
    }
    for (TRow* row : rows) {
        // The stable sort keeps rows with equal captions in their current order.
        std::stable_sort(row->Children.begin(), row->Children.end(), less);
        for (size_t i = 0; i < row->Children.size(); ++i)
            row->Children[i]->Index = static_cast<int>(i);
    }
    QModelIndexList to;
    for (size_t i = 0; i < moved.size(); ++i)
        to.append(createIndex(moved[i]->Index, from[static_cast<int>(i)].column(), moved[i]));
    changePersistentIndexList(from, to);
    emit layoutChanged(parents, QAbstractItemModel::VerticalSortHint);
}

// A level is sorted before the first index below it is handed out, so no
// index (and no persistent index) can see it change order here. Rows not
// announced yet join at the next Settle, which sorts them in.
void TNetworkTreeModel::FirstOrder(TRow* row) const {
    row->Ordered = true;
    // Only the announced part is sorted. The tail is sorted in at Settle through MarkDirty.
    const auto end = row->Children.begin() + Announced(row);
    std::stable_sort(row->Children.begin(), end, [](const TRow* a, const TRow* b) {
        return CompareCaptions(a->Caption, b->Caption) < 0;
    });
    for (size_t i = 0; i < row->Children.size(); ++i)
        row->Children[i]->Index = static_cast<int>(i);
    if (row->Unannounced > 0) MarkDirty(row);
    // The level is now asked for, so every child gets its width.
    for (TRow* child : row->Children)
        MeasureRow(child);
    NoteWidest();
}

void TNetworkTreeModel::OrderChain(TRow* row) const {
    if (row == nullptr) return;
    // The levels are ordered from the root down, so each row's Index is final before an index to
    // it is made.
    if (row != Top.get()) OrderChain(row->Parent);
    if (!row->Ordered) FirstOrder(row);
}

QModelIndex TNetworkTreeModel::IndexOfRow(TRow* row) const {
    if (row == Top.get() || row == nullptr) return {};
    OrderChain(row->Parent);
    return createIndex(row->Index, 0, row);
}

QModelIndex TNetworkTreeModel::IndexOf(TTreeItemId id) const {
    TRow* row = Find(id);
    if (row == nullptr || !ShownRow(row)) return {};
    return IndexOfRow(row);
}

TTreeItemId TNetworkTreeModel::IdAt(const QModelIndex& index) const {
    // An index from another model gives 0, because its internal pointer is not a TRow.
    return index.isValid() && index.model() == this ? RowOf(index)->Id : 0;
}

std::shared_ptr<TNodeBase> TNetworkTreeModel::NodeAt(const QModelIndex& index) const {
    if (!index.isValid() || index.model() != this) return nullptr;
    // Gives null once the engine's node is gone.
    return RowOf(index)->Node.lock();
}

// ---------------------------------------------------------------------------
// QAbstractItemModel

QModelIndex TNetworkTreeModel::index(int row, int column, const QModelIndex& parent) const {
    TRow* above = RowOf(parent);
    // Rows past Announced do not exist for the view, and the model has a single column.
    if (column != 0 || row < 0 || row >= Announced(above)) return {};
    if (!above->Ordered) FirstOrder(above);
    return createIndex(row, 0, above->Children[static_cast<size_t>(row)]);
}

QModelIndex TNetworkTreeModel::parent(const QModelIndex& child) const {
    if (!child.isValid()) return {};
    return IndexOfRow(RowOf(child)->Parent);
}

int TNetworkTreeModel::rowCount(const QModelIndex& parent) const {
    if (parent.column() > 0) return 0;
    // Children of a column above 0 are none, as Qt expects of a tree model.
    return Announced(RowOf(parent));
}

int TNetworkTreeModel::columnCount(const QModelIndex&) const {
    return 1;
}

bool TNetworkTreeModel::hasChildren(const QModelIndex& parent) const {
    // Only announced children count, so a row whose children are all unannounced shows no expander
    // until Settle.
    return rowCount(parent) > 0;
}

QVariant TNetworkTreeModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const TRow* row = RowOf(index);
    if (role == Qt::DisplayRole) return FromEngineText(row->Caption);
    if (role == Qt::DecorationRole && Icons) return Icons(row->Image);
    return {};
}

Qt::ItemFlags TNetworkTreeModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}
