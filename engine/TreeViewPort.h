#pragma once

// The tree view as the engine sees it: the port the user interface
// implements, and the command queue through which any thread changes the
// view without waiting for it (locks: see TreeViewPort.cpp).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TNodeBase;

// Identifies one item of the tree view; 0 = no item. Ids are never reused.
using TTreeItemId = uint64_t;

// The tree view that shows the data tree, as the engine sees it. TTreeView
// calls it on the thread that drains the queue (the GUI thread), and only for
// items that exist: an item's children are freed before the item itself.
class ITreeViewPort {
public:
    virtual ~ITreeViewPort() = default;
    // A new top-level item: empty text, collapsed, image and selected image
    // as given. node is the item's data.
    virtual void CreateItem(TTreeItemId item, std::weak_ptr<TNodeBase> node, int image) = 0;
    // A new item as the last child of parent (which exists) with the text:
    // the same as CreateItem, MoveItem and SetText, which a port may do in
    // one step.
    virtual void CreateChildItem(TTreeItemId item, std::weak_ptr<TNodeBase> node, int image,
                                 TTreeItemId parent, std::string text) {
        CreateItem(item, std::move(node), image);
        MoveItem(item, parent);
        SetText(item, std::move(text));
    }
    // Makes item the last child item of parent.
    virtual void MoveItem(TTreeItemId item, TTreeItemId parent) = 0;
    virtual void SetText(TTreeItemId item, std::string text) = 0;
    // Image and selected image, then a repaint of the item.
    virtual void SetImage(TTreeItemId item, int image) = 0;
    virtual void Expand(TTreeItemId item, bool expand, bool recursive) = 0;
    // Sorts every level by text.
    virtual void SortAll() = 0;
    virtual void BeginUpdate() = 0;
    virtual void EndUpdate() = 0;
    virtual TTreeItemId TopItem() = 0;
    virtual void SetTopItem(TTreeItemId item) = 0;
    // The selected item, 0 for none.
    virtual TTreeItemId Selected() = 0;
    // Selects the item; 0 clears the selection.
    virtual void Select(TTreeItemId item) = 0;
    virtual void FreeItem(TTreeItemId item) = 0;
    // False for a port that shows nothing: the tree then makes no items.
    virtual bool ShowsItems() const { return true; }
};

// For a run without a window: every call does nothing.
class TNullTreeViewPort : public ITreeViewPort {
public:
    void CreateItem(TTreeItemId, std::weak_ptr<TNodeBase>, int) override {}
    void MoveItem(TTreeItemId, TTreeItemId) override {}
    void SetText(TTreeItemId, std::string) override {}
    void SetImage(TTreeItemId, int) override {}
    void Expand(TTreeItemId, bool, bool) override {}
    void SortAll() override {}
    void BeginUpdate() override {}
    void EndUpdate() override {}
    TTreeItemId TopItem() override { return 0; }
    void SetTopItem(TTreeItemId) override {}
    TTreeItemId Selected() override { return 0; }
    void Select(TTreeItemId) override {}
    void FreeItem(TTreeItemId) override {}
    bool ShowsItems() const override { return false; }
};

// The engine's side of the tree view. Any thread may post; nothing waits for
// the view. Commands run in the order they were posted, when the GUI thread
// calls Drain. A command for an item that was freed meanwhile does nothing,
// so a worker that still holds a node can never touch a deleted item.
// Questions about the view (selection, top item) are asked when the command
// runs, on the draining thread.
class TTreeView {
public:
    // With immediate set, each command runs at once on the posting thread
    // (under a lock): for ports that any thread may call, such as the no-op.
    explicit TTreeView(ITreeViewPort& port, bool immediate = false);
    TTreeView(const TTreeView&) = delete;
    TTreeView& operator=(const TTreeView&) = delete;

    // Called, without a lock held, when a command arrives in an empty queue;
    // the user interface schedules a Drain on its own thread from it.
    void SetWakeUp(std::function<void()> wakeUp);

    TTreeItemId CreateItem(std::weak_ptr<TNodeBase> node, int image);
    // An item made the last child of parent with its text, in one command.
    TTreeItemId CreateItem(std::weak_ptr<TNodeBase> node, int image, TTreeItemId parent,
                           std::string text);
    void MoveItem(TTreeItemId item, TTreeItemId parent);
    void SetText(TTreeItemId item, std::string text);
    void SetImage(TTreeItemId item, int image);
    void Expand(TTreeItemId item, bool expand, bool recursive);
    void SortAll();
    void BeginUpdate();
    void EndUpdate();
    void SetTopItem(TTreeItemId item);
    // Remembers the top item as it is when the command runs; PopTopItem
    // makes it the top item again, so adding items does not scroll the view.
    void PushTopItem();
    void PopTopItem();
    void Select(TTreeItemId item);
    // When selected is the selected item: select item and expand it.
    void SelectIfSelected(TTreeItemId selected, TTreeItemId item);
    // When item is selected: clear the selection and select it again, so the
    // panes load it anew.
    void Reselect(TTreeItemId item);
    void FreeItem(TTreeItemId item);

    bool ShowsItems() const { return Port.ShowsItems(); }

    // Runs every queued command; call it on the GUI thread.
    void Drain();
    size_t Pending() const;

private:
    enum class TOp : uint8_t {
        Create,
        Move,
        Text,
        Image,
        Expand,
        Sort,
        Begin,
        End,
        SetTop,
        PushTop,
        PopTop,
        Select,
        SelectIfSelected,
        Reselect,
        Free,
    };
    struct TCommand {
        explicit TCommand(TOp op, TTreeItemId item = 0, TTreeItemId other = 0)
            : Op(op), Item(item), Other(other) {}
        TOp Op;
        bool Flag = false;
        bool Recursive = false;
        // A Create that took in its item's Move and then its first text.
        bool HasText = false;
        int Value = 0;
        TTreeItemId Item = 0;
        // The parent of a Move, and of a Create that took its Move in.
        TTreeItemId Other = 0;
        std::string Text;
        std::weak_ptr<TNodeBase> Node;
    };

    void Post(TCommand&& command);
    // A new item's Move and first text, posted right after its Create,
    // travel in the Create: one command per node on a load.
    static bool FoldIntoCreate(TCommand& create, TCommand& command);
    void Apply(TCommand& command);
    void ApplyCreate(TCommand& command);
    bool Live(TTreeItemId item) const { return item < LiveItems.size() && LiveItems[item]; }

    ITreeViewPort& Port;
    const bool Immediate;
    std::atomic<TTreeItemId> NextId{1};

    mutable std::mutex QueueLock;
    std::vector<TCommand> Queue;
    std::function<void()> WakeUp;

    // Owned by the draining thread (ApplyLock keeps drains apart).
    std::mutex ApplyLock;
    // The batch being applied; its storage is kept for the next one.
    std::vector<TCommand> Batch;
    // Indexed by item id (ids are handed out in order and never reused).
    std::vector<bool> LiveItems;
    std::vector<TTreeItemId> SavedTops;
    int UpdateDepth = 0;
};

// A view for a run without a window: the no-op port, commands applied at once.
std::shared_ptr<TTreeView> MakeHeadlessTreeView();
