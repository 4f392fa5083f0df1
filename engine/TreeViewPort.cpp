// The engine's side of the tree view: commands posted by any thread,
// queued in order and applied to the view's port on the GUI thread when it
// drains them; a command for an item freed meanwhile does nothing. QueueLock
// guards the queue and the wake-up; ApplyLock keeps drains (and immediate
// commands) apart and guards the live-item table and saved top items.

#include "TreeViewPort.h"

#include <algorithm>
#include <utility>

// Immediate is fixed for the object's life. When it is set, Post applies each command under
// ApplyLock on the caller's thread, and the queue and wake-up stay unused.
TTreeView::TTreeView(ITreeViewPort& port, bool immediate) : Port(port), Immediate(immediate) {}

void TTreeView::SetWakeUp(std::function<void()> wakeUp) {
    // Post copies WakeUp under QueueLock, so the callback is replaced under that same lock.
    std::lock_guard<std::mutex> guard(QueueLock);
    WakeUp = std::move(wakeUp);
}

TTreeItemId TTreeView::CreateItem(std::weak_ptr<TNodeBase> node, int image) {
    // Ids start at 1 and fetch_add hands out each one once, so 0 stays free to mean no item. The
    // id is returned before its Create runs. Commands that name it at once still queue behind the
    // Create.
    TTreeItemId item = NextId.fetch_add(1);
    TCommand command{TOp::Create, item};
    command.Value = image;
    command.Node = std::move(node);
    Post(std::move(command));
    return item;
}

TTreeItemId TTreeView::CreateItem(std::weak_ptr<TNodeBase> node, int image, TTreeItemId parent,
                                  std::string text) {
    TTreeItemId item = NextId.fetch_add(1);
    // Other carries the parent and HasText marks the text, so ApplyCreate can make the whole child
    // in one port call.
    TCommand command{TOp::Create, item, parent};
    command.Value = image;
    command.Node = std::move(node);
    command.HasText = true;
    command.Text = std::move(text);
    Post(std::move(command));
    return item;
}

void TTreeView::MoveItem(TTreeItemId item, TTreeItemId parent) {
    Post(TCommand{TOp::Move, item, parent});
}

void TTreeView::SetText(TTreeItemId item, std::string text) {
    TCommand command{TOp::Text, item};
    command.Text = std::move(text);
    Post(std::move(command));
}

void TTreeView::SetImage(TTreeItemId item, int image) {
    TCommand command{TOp::Image, item};
    command.Value = image;
    Post(std::move(command));
}

void TTreeView::Expand(TTreeItemId item, bool expand, bool recursive) {
    TCommand command{TOp::Expand, item};
    command.Flag = expand;
    command.Recursive = recursive;
    Post(std::move(command));
}

void TTreeView::SortAll() {
    Post(TCommand{TOp::Sort});
}
void TTreeView::BeginUpdate() {
    Post(TCommand{TOp::Begin});
}
void TTreeView::EndUpdate() {
    Post(TCommand{TOp::End});
}
void TTreeView::SetTopItem(TTreeItemId item) {
    Post(TCommand{TOp::SetTop, item});
}
void TTreeView::PushTopItem() {
    Post(TCommand{TOp::PushTop});
}
void TTreeView::PopTopItem() {
    Post(TCommand{TOp::PopTop});
}
void TTreeView::Select(TTreeItemId item) {
    Post(TCommand{TOp::Select, item});
}

void TTreeView::SelectIfSelected(TTreeItemId selected, TTreeItemId item) {
    // The argument order is swapped here: item goes into Item and the selection to compare goes
    // into Other.
    Post(TCommand{TOp::SelectIfSelected, item, selected});
}

void TTreeView::Reselect(TTreeItemId item) {
    Post(TCommand{TOp::Reselect, item});
}
void TTreeView::FreeItem(TTreeItemId item) {
    Post(TCommand{TOp::Free, item});
}

void TTreeView::Post(TCommand&& command) {
    if (Immediate) {
        std::lock_guard<std::mutex> guard(ApplyLock);
        Apply(command);
        return;
    }
    std::function<void()> wakeUp;
    {
        std::lock_guard<std::mutex> guard(QueueLock);
        // Only a command entering an empty queue copies the callback. For example, three posts
        // before a drain give one wake-up. The copy lets the call run after the lock is released.
        if (Queue.empty()) wakeUp = WakeUp;
        // Only the queue's last command can absorb this one. A Move posted after an unrelated
        // command stays separate.
        if (Queue.empty() || !FoldIntoCreate(Queue.back(), command))
            Queue.push_back(std::move(command));
    }
    if (wakeUp) wakeUp();
}

bool TTreeView::FoldIntoCreate(TCommand& create, TCommand& command) {
    if (create.Op != TOp::Create || create.Item != command.Item) return false;
    // A Move folds in only when the Create has no parent yet and the Move names one. For example,
    // Create 5, Move 5 to 2 and Text 5 "a" become one Create with Other 2 and HasText set.
    if (command.Op == TOp::Move && create.Other == 0 && command.Other != 0) {
        create.Other = command.Other;
        return true;
    }
    // Only a text that follows the move: the port then takes all three in
    // one call.
    if (command.Op != TOp::Text || create.HasText || create.Other == 0) return false;
    create.HasText = true;
    create.Text = std::move(command.Text);
    return true;
}

void TTreeView::Drain() {
    std::lock_guard<std::mutex> applying(ApplyLock);
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(QueueLock);
            // The swap leaves the queue holding Batch's emptied storage, so both vectors keep
            // their capacity. Posts made while the batch runs see an empty queue and wake the GUI
            // again. The loop picks those commands up in this same drain.
            Batch.swap(Queue);
        }
        if (Batch.empty()) return;
        // The queue lock is not held here, so posting threads never wait
        // for the view.
        for (TCommand& command : Batch)
            Apply(command);
        Batch.clear();
    }
}

size_t TTreeView::Pending() const {
    std::lock_guard<std::mutex> guard(QueueLock);
    // This counts only what waits in the queue, not a batch being applied.
    return Queue.size();
}

void TTreeView::Apply(TCommand& c) {
    switch (c.Op) {
    case TOp::Create:
        ApplyCreate(c);
        return;
    case TOp::Move:
        // Both the item and the new parent must still be live.
        if (Live(c.Item) && Live(c.Other)) Port.MoveItem(c.Item, c.Other);
        return;
    case TOp::Text:
        if (Live(c.Item)) Port.SetText(c.Item, std::move(c.Text));
        return;
    case TOp::Image:
        if (Live(c.Item)) Port.SetImage(c.Item, c.Value);
        return;
    case TOp::Expand:
        if (Live(c.Item)) Port.Expand(c.Item, c.Flag, c.Recursive);
        return;
    case TOp::Sort:
        Port.SortAll();
        return;
    case TOp::Begin:
        ++UpdateDepth;
        Port.BeginUpdate();
        return;
    case TOp::End:
        // UpdateDepth drops an End that has no matching Begin, so the port never gets more
        // EndUpdate calls than BeginUpdate calls.
        if (UpdateDepth == 0) return;
        --UpdateDepth;
        Port.EndUpdate();
        return;
    case TOp::SetTop:
        if (Live(c.Item)) Port.SetTopItem(c.Item);
        return;
    case TOp::PushTop:
        SavedTops.push_back(Port.TopItem());
        return;
    case TOp::PopTop:
        if (SavedTops.empty()) return;
        // The saved top is restored only if it is still live, but it is popped either way so
        // pushes and pops stay paired.
        if (Live(SavedTops.back())) Port.SetTopItem(SavedTops.back());
        SavedTops.pop_back();
        return;
    case TOp::Select:
        // Id 0 passes through so the selection can be cleared.
        if (c.Item == 0 || Live(c.Item)) Port.Select(c.Item);
        return;
    case TOp::SelectIfSelected:
        // An Other of 0 never matches, so the command does nothing.
        if (!Live(c.Item) || c.Other == 0 || Port.Selected() != c.Other) return;
        Port.Select(c.Item);
        Port.Expand(c.Item, true, false);
        return;
    case TOp::Reselect:
        if (!Live(c.Item) || Port.Selected() != c.Item) return;
        // Clearing first makes the port see a real change of selection.
        Port.Select(0);
        Port.Select(c.Item);
        return;
    case TOp::Free:
        // The live check turns a second Free of the same id into a no-op.
        if (!Live(c.Item)) return;
        LiveItems[c.Item] = false;
        Port.FreeItem(c.Item);
        return;
    }
}

void TTreeView::ApplyCreate(TCommand& c) {
    if (c.Item >= LiveItems.size())
        LiveItems.resize(std::max<size_t>(c.Item + 1, LiveItems.size() * 2));
    LiveItems[c.Item] = true;
    // With a parent that is dead or missing, the item is made top-level and any text is set
    // separately.
    if (c.HasText && c.Other != 0 && Live(c.Other)) {
        Port.CreateChildItem(c.Item, std::move(c.Node), c.Value, c.Other, std::move(c.Text));
        return;
    }
    Port.CreateItem(c.Item, std::move(c.Node), c.Value);
    if (c.Other != 0 && Live(c.Other)) Port.MoveItem(c.Item, c.Other);
    if (c.HasText) Port.SetText(c.Item, std::move(c.Text));
}

namespace {

struct THeadlessView {
    TNullTreeViewPort Port;
    // Port is declared before View, so it is built first and destroyed after the view that holds a
    // reference to it.
    TTreeView View{Port, true};
};

} // namespace

std::shared_ptr<TTreeView> MakeHeadlessTreeView() {
    auto holder = std::make_shared<THeadlessView>();
    // This aliasing pointer shares ownership of the holder, so the port lives as long as any copy
    // of the returned view pointer.
    return std::shared_ptr<TTreeView>(holder, &holder->View);
}
