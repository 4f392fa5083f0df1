#pragma once

// The item model behind the main window's network tree: one light row per
// tree-view item of the engine (id, parent, children, caption, image, data
// node), kept apart from the view's own state (expansion, selection, top
// item), which stays in the QTreeView.
//
// Built for loads of tens of thousands of rows in one batch:
// - Rows created or moved below a row the view does not show yet cost no
//   signal; what grew below a shown row is announced once per parent
//   (Settle), and a whole new subtree enters as one row.
// - Each level is sorted by caption the first time the view asks for one of
//   its rows, so the children of a collapsed level are never sorted; a level
//   that was shown is kept sorted from then on (re-sorted at Settle, with
//   its persistent indexes moved along).
// - Rows the engine frees go at Settle: only the top-most row of a freed
//   subtree is announced as removed.
// - Captions are stored once as the engine's text; the display text and the
//   icon are made when the view asks for them.
// - The width each row needs (caption, image and indentation, by Measure)
//   is taken when the row enters a level the view has asked for and again
//   when its caption or image changes. The widths of the rows in view (every
//   row above them open) are counted by value, so the widest is known at
//   any time without measuring other rows again; an expand or collapse
//   counts or uncounts only the rows it shows or hides.
//
// Threads: the GUI thread only.

#include "TreeViewPort.h"

#include <QAbstractItemModel>
#include <QIcon>

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class TNetworkTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    explicit TNetworkTreeModel(QObject* parent = nullptr);
    ~TNetworkTreeModel() override;

    // Images by index; set before rows come.
    std::function<QIcon(int)> Icons;
    // The width a row of this caption and image needs at this depth (0 for
    // a top-level row); set before rows come.
    std::function<int(const QString& caption, const QIcon& image, int depth)> Measure;
    // Called whenever Widest changes; it may come while the view lays
    // itself out.
    std::function<void()> WidestChanged;
    // The widest of the measured rows in view; 0 for none.
    int Widest() const { return Widths.empty() ? 0 : Widths.rbegin()->first; }

    // A new top-level row (shown at the next Settle).
    void Create(TTreeItemId id, std::weak_ptr<TNodeBase> node, int image);
    // A new row as the last child of parent, with its caption.
    void CreateChild(TTreeItemId id, std::weak_ptr<TNodeBase> node, int image, TTreeItemId parent,
                     std::string caption);
    // Makes the row the last child of parent.
    void Move(TTreeItemId id, TTreeItemId parent);
    void SetCaption(TTreeItemId id, std::string caption);
    void SetImage(TTreeItemId id, int image);
    // Frees the row with whatever is still below it.
    void Free(TTreeItemId id);
    // The view expanded (open) or collapsed the row.
    void SetOpen(const QModelIndex& index, bool open);
    // Every level the view has shown is sorted again at the next Settle.
    void SortAll();
    // Tells the view what changed since the last Settle: removals, grown
    // levels, levels out of order.
    void Settle();

    bool Contains(TTreeItemId id) const { return Find(id) != nullptr; }
    // The row and every row above it are known to the view.
    bool Shown(TTreeItemId id) const;
    // The children of the row were handed to the view at least once (only
    // then can they be expanded).
    bool Observed(TTreeItemId id) const;
    std::vector<TTreeItemId> ChildIds(TTreeItemId id) const;
    // Invalid when the row is not shown.
    QModelIndex IndexOf(TTreeItemId id) const;
    TTreeItemId IdAt(const QModelIndex& index) const;
    std::shared_ptr<TNodeBase> NodeAt(const QModelIndex& index) const;
    size_t Count() const { return LiveRows; }

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    struct TRow {
        TTreeItemId Id = 0;
        TRow* Parent = nullptr;
        std::vector<TRow*> Children;
        // Position in Parent->Children.
        int Index = 0;
        // Children at the end of Children that the view was not told of.
        int Unannounced = 0;
        int Image = 0;
        // The width measured for the row; -1 while its level was never
        // asked for.
        int Width = -1;
        // Counted in Widths: measured and in view.
        bool Counted = false;
        // Expanded in the view.
        bool Open = false;
        // Children sorted once and kept sorted from then on.
        bool Ordered = false;
        // Listed for re-sorting at the next Settle.
        bool Dirty = false;
        // Freed, leaves the view at the next Settle.
        bool Doomed = false;
        std::string Caption;
        std::weak_ptr<TNodeBase> Node;
    };

    // Rows by id in pages, a page dropped once its rows are gone (ids are
    // handed out in order and never reused).
    class TIdTable {
    public:
        TRow* Find(TTreeItemId id) const;
        void Put(TTreeItemId id, TRow* row);
        void Remove(TTreeItemId id);

    private:
        static constexpr size_t PageSize = 1024;
        struct TPage {
            std::array<TRow*, PageSize> Rows{};
            size_t Live = 0;
        };
        std::vector<std::unique_ptr<TPage>> Pages;
    };

    TRow* Find(TTreeItemId id) const { return id == 0 ? nullptr : Ids.Find(id); }
    TRow* RowOf(const QModelIndex& index) const;
    TRow* NewRow(TTreeItemId id, std::weak_ptr<TNodeBase>&& node, int image);
    void PushFree(TRow* chunk);
    void ResetPoolWhenEmpty();
    void Release(TRow* row);
    bool ShownRow(const TRow* row) const;
    int Announced(const TRow* row) const {
        return static_cast<int>(row->Children.size()) - row->Unannounced;
    }
    QModelIndex IndexOfRow(TRow* row) const;
    void OrderChain(TRow* row) const;
    void FirstOrder(TRow* row) const;
    void MarkDirty(TRow* row) const;
    void Append(TRow* parent, TRow* row);
    void DetachSilently(TRow* row);
    void RemoveShown(TRow* row);
    void RemoveDoomed();
    void Announce();
    void SortDirty();
    int Depth(const TRow* row) const;
    bool InView(const TRow* row) const;
    void Count(TRow* row, bool counted) const;
    void MeasureRow(TRow* row) const;
    void ForgetWidth(TRow* row) const;
    void OpenRow(TRow* row, bool open) const;
    void ShowChildren(TRow* row, bool shown) const;
    void CloseSubtree(TRow* row) const;
    void RemeasureBelow(TRow* row) const;
    void NoteWidest() const;

    // The invisible root: its children are the top-level rows.
    std::unique_ptr<TRow> Top;
    TIdTable Ids;
    size_t LiveRows = 0;
    std::vector<std::unique_ptr<TRow[]>> Chunks;
    std::vector<TRow*> FreeRows;
    // Ids of rows whose children grew while shown (0 = the invisible root).
    std::vector<TTreeItemId> Grown;
    mutable std::vector<TTreeItemId> Dirty;
    std::vector<TRow*> Doomed;
    // A row known not to be shown, until the next structural change.
    TRow* UnshownParent = nullptr;
    // How many measured rows in view have each width.
    mutable std::map<int, size_t> Widths;
    mutable int LastWidest = 0;
};
