// The network data tree: the summary root and groups, the life of every
// node (parents, children, states, captions, release and free), and the
// tree's load from the database. Host nodes are in HostNode.cpp, units and
// sub-devices in DeviceNode.cpp.
//
// Threads: the GUI thread loads, adds, deletes, clears and frees nodes; the
// polling thread adds units and changes states and notes; the event worker
// finds element managers (FindOrAddHostDevice). Locks: the tree's mutex
// (TTreeContext::Mutex, recursive) guards membership, parents, children,
// states and every row a node saves or deletes (Release); each node's
// FieldLock guards its strings. Order: tree mutex, then a node lock, then
// the view's queue; a device that Free takes out of the device monitor's
// poll list takes the monitor's list lock after the tree mutex. Nothing
// here waits for the GUI thread.
#include "datatree.h"

#include "DebugOut.h"
#include "Format.h"
#include "MStruct.h"
#include "SQLiteAccess.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <utility>

std::unique_ptr<TDataTree> DataTree;

std::shared_ptr<TTreeContext> MakeTreeContext(std::shared_ptr<TTreeView> view,
                                              platform::Clock& clock) {
    auto context = std::make_shared<TTreeContext>();
    context->View = std::move(view);
    context->Clock = &clock;
    return context;
}

// ---------------------------------------------------------------------------
// TNodeBase

TNodeBase::TNodeBase(std::shared_ptr<TTreeContext> tree)
    : Tree_(tree ? std::move(tree) : MakeTreeContext()) {}

TNodeBase::~TNodeBase() {
    // Children that outlive their parent (held by a worker) must not point
    // at it any more.
    auto guard = LockTree();
    for (const auto& child : Children_)
        child->Parent_.reset();
}

void TNodeBase::CreateItem() {
    if (TTreeView* view = View())
        TreeNode_.store(view->CreateItem(weak_from_this(), GetImageBase() + State()));
}

void TNodeBase::CreateItemNamed(TTreeItemId parentItem, const std::string& prefix) {
    TTreeView* view = View();
    if (!view || TreeNode() != 0) return;
    std::lock_guard<std::mutex> guard(FieldLock);
    ItemText_.reserve(prefix.size() + 3 + Name_.size());
    ItemText_.assign(prefix).append(" - ").append(Name_);
    TreeNode_.store(
        view->CreateItem(weak_from_this(), GetImageBase() + State(), parentItem, ItemText_));
}

bool TNodeBase::StoreName(const std::string& text) {
    std::lock_guard<std::mutex> guard(FieldLock);
    if (Name_ == text) return false;
    Name_ = text;
    return true;
}

void TNodeBase::SetName(const std::string& text) {
    if (StoreName(text)) RefreshCaption();
}

std::string TNodeBase::Name() const {
    std::lock_guard<std::mutex> guard(FieldLock);
    return Name_;
}

std::string TNodeBase::StatusNote() const {
    std::lock_guard<std::mutex> guard(FieldLock);
    return StatusNote_;
}

std::string TNodeBase::Note() const {
    std::lock_guard<std::mutex> guard(FieldLock);
    return Note_;
}

void TNodeBase::SetUserNote(std::string note) {
    std::lock_guard<std::mutex> guard(FieldLock);
    Note_ = std::move(note);
}

void TNodeBase::SetNote(const std::string& text) {
    {
        std::lock_guard<std::mutex> guard(FieldLock);
        if (StatusNote_ == text) return;
        StatusNote_ = text;
    }
    RefreshCaption();
}

void TNodeBase::RefreshCaption() {
    if (TreeNode() == 0 || Released()) return;
    // Made and posted under one hold of the lock: a caption made from older
    // fields can never reach the view after one made from newer fields.
    std::lock_guard<std::mutex> guard(FieldLock);
    PostItemText(StatusNote_.empty() ? Name_ : Name_ + " - " + StatusNote_);
}

void TNodeBase::SetItemText(const std::string& text) {
    std::lock_guard<std::mutex> guard(FieldLock);
    PostItemText(text);
}

void TNodeBase::PostItemText(const std::string& text) {
    TTreeItemId item = TreeNode();
    TTreeView* view = View();
    if (item == 0 || !view || ItemText_ == text) return;
    ItemText_ = text;
    // Posted under the field lock, so two threads' texts reach the view in
    // the order in which they were stored.
    view->SetText(item, text);
}

uint8_t TNodeBase::MaxChildState() const {
    uint8_t state = 0;
    for (const auto& child : Children_)
        state = std::max(state, child->State());
    return state;
}

void TNodeBase::ApplyState(uint8_t state) {
    State_.store(state);
    TTreeItemId item = TreeNode();
    if (item != 0 && View()) View()->SetImage(item, GetImageBase() + state);
    if (auto parent = Parent_.lock()) parent->UpdateState();
}

void TNodeBase::SetState(uint8_t s) {
    auto guard = LockTree();
    if (s == State()) return;
    uint8_t state = std::max(s, MaxChildState());
    if (state == State()) return;
    ApplyState(state);
}

void TNodeBase::UpdateState() {
    auto guard = LockTree();
    uint8_t state = MaxChildState();
    if (state == State()) return;
    ApplyState(state);
}

bool TNodeBase::SetParent(TNodeBase* parent) {
    if (parent) {
        uint8_t kind = parent->GetKind();
        if (kind >= 8 || ((GetParentMask() >> kind) & 1) == 0) return false;
    }
    auto guard = LockTree();
    if (auto old = Parent_.lock()) old->RemoveChild(this);
    Parent_ = parent ? parent->weak_from_this() : std::weak_ptr<TNodeBase>();
    TTreeItemId item = TreeNode();
    if (parent && item != 0 && parent->TreeNode() != 0 && View())
        View()->MoveItem(item, parent->TreeNode());
    return true;
}

void TNodeBase::Release(bool deleteFromDb) {
    auto guard = LockTree();
    if (Released_.exchange(true)) return;
    for (const auto& child : Children())
        child->Release(deleteFromDb);
}

bool TNodeBase::AddChild(const std::shared_ptr<TNodeBase>& child) {
    if (!child || child.get() == this) return false;
    auto guard = LockTree();
    if (!child->SetParent(this)) return false;
    Children_.push_back(child);
    // A node moved here with its state keeps every parent above it at
    // least as high, as a state change below would.
    if (child->State() > State()) ApplyState(child->State());
    return true;
}

bool TNodeBase::AddChildByKindId(TNodeBase& start, uint8_t kind, int32_t id,
                                 const std::shared_ptr<TNodeBase>& child) {
    auto parent = start.FindByKindId(kind, id);
    return parent && parent->AddChild(child);
}

std::shared_ptr<TNodeBase> TNodeBase::FindByKindId(uint8_t kind, int32_t id) {
    auto guard = LockTree();
    if (GetKind() == kind && Id.load() == id) return shared_from_this();
    for (const auto& child : Children_) {
        if (auto found = child->FindByKindId(kind, id)) return found;
    }
    return nullptr;
}

bool TNodeBase::Contains(const TNodeBase* node) const {
    if (!node) return false;
    // Walking up from the node costs the depth of the tree, not its size.
    auto guard = LockTree();
    if (node == this) return true;
    for (auto parent = node->Parent_.lock(); parent; parent = parent->Parent_.lock()) {
        if (parent.get() == this) return true;
    }
    return false;
}

int TNodeBase::IndexOfChild(const TNodeBase* child) const {
    auto guard = LockTree();
    for (size_t i = 0; i < Children_.size(); ++i) {
        if (Children_[i].get() == child) return static_cast<int>(i);
    }
    return -1;
}

void TNodeBase::RemoveChild(TNodeBase* child) {
    auto guard = LockTree();
    int i = IndexOfChild(child);
    if (i < 0) return;
    // Keeps the child alive until the end, whoever else lets it go.
    std::shared_ptr<TNodeBase> removed = Children_[i];
    removed->Parent_.reset();
    if (removed->TreeNode() != 0 && TreeNode() != 0 && View())
        View()->SelectIfSelected(removed->TreeNode(), TreeNode());
    Children_[i] = std::move(Children_.back());
    Children_.pop_back();
    UpdateState();
}

void TNodeBase::Lock() {
    int32_t count = LockCount_.load();
    while (count < INT32_MAX && !LockCount_.compare_exchange_weak(count, count + 1)) {
    }
}

void TNodeBase::Unlock() {
    int32_t count = LockCount_.load();
    while (count > 0 && !LockCount_.compare_exchange_weak(count, count - 1)) {
    }
}

void TNodeBase::ClearLost() {
    auto guard = LockTree();
    uint8_t kind = GetKind();
    if (kind != NodeDevice && kind != NodeSubDevice) {
        for (const auto& child : Children())
            child->ClearLost();
        return;
    }
    if (State() == StateDisconnected) Free();
}

void TNodeBase::LeaveMonitor() {
    const uint8_t kind = GetKind();
    if (kind != NodeDevice && kind != NodeSubDevice) return;
    auto guard = LockTree();
    if (Tree_->RemoveFromMonitor) Tree_->RemoveFromMonitor(static_cast<TDeviceNodeBase&>(*this));
}

void TNodeBase::Free() {
    // The caller's reference may be the parent's, which goes below.
    auto self = shared_from_this();
    // Whatever path frees a device, the monitor lets it go first and never
    // copies into a node that left the tree.
    LeaveMonitor();
    if (!Released()) Release(false);
    auto guard = LockTree();
    if (auto parent = Parent_.lock()) parent->RemoveChild(this);
    while (!Children_.empty()) {
        auto child = Children_.front();
        child->Free();
        if (!Children_.empty() && Children_.front() == child) Children_.erase(Children_.begin());
    }
    Freed_.store(true);
    TTreeItemId item = TreeNode_.exchange(0);
    if (item != 0 && View()) View()->FreeItem(item);
}

std::shared_ptr<TNodeBase> TNodeBase::Parent() const {
    auto guard = LockTree();
    return Parent_.lock();
}

std::vector<std::shared_ptr<TNodeBase>> TNodeBase::Children() const {
    auto guard = LockTree();
    return Children_;
}

size_t TNodeBase::ChildCount() const {
    auto guard = LockTree();
    return Children_.size();
}

// ---------------------------------------------------------------------------
// TGroupNode

void TGroupNode::Release(bool deleteFromDb) {
    auto guard = LockTree();
    if (Released()) return;
    if (deleteFromDb) SqlExecIgnoringResult("DELETE FROM hgroup WHERE id=?", {Id.load()});
    TNodeBase::Release(deleteFromDb);
}

// ---------------------------------------------------------------------------
// TDataTree

TDataTree::TDataTree(std::shared_ptr<TTreeView> view, const std::string& userName,
                     const std::string& password, THostStarter startHost, platform::Clock& clock)
    : Context_(MakeTreeContext(view && view->ShowsItems() ? std::move(view) : nullptr, clock)),
      StartHost_(std::move(startHost)) {
    Load(userName, password);
}

TDataTree::~TDataTree() {
    std::lock_guard<std::recursive_mutex> guard(Mutex());
    TTreeView* view = Context_->View.get();
    if (view) view->BeginUpdate();
    SaveNodes();
    Root_->Free();
    Context_->Root = nullptr;
    Root_.reset();
    if (view) view->EndUpdate();
}

void TDataTree::SaveNodes() {
    std::lock_guard<std::recursive_mutex> guard(Mutex());
    TTreeSaves saves;
    struct TSavesShown {
        TTreeContext& Context;
        ~TSavesShown() { Context.Saves = nullptr; }
    } shown{*Context_};
    Context_->Saves = &saves;
    // One transaction for the rows every node saves, instead of one each.
    std::string error;
    if (!SqlInTransaction(
            [&] {
                if (Root_) Root_->Release(false);
            },
            error)) {
        // Undone with the transaction.
        saves.Unsaved.insert(saves.Unsaved.end(), saves.Saved.begin(), saves.Saved.end());
        if (saves.Error.empty()) saves.Error = error;
    }
    if (saves.Unsaved.empty()) return;
    std::string names;
    for (const std::string& name : saves.Unsaved)
        names += (names.empty() ? "" : ", ") + name;
    platform::DebugOut(
        platform::Format("Not saved in the database (%s): %s", {saves.Error, names}));
}

void TDataTree::Load(const std::string& userName, const std::string& password) {
    std::lock_guard<std::recursive_mutex> guard(Mutex());
    TTreeView* view = Context_->View.get();
    Root_ = TNodeBase::New<TSummaryNode>(Context_);
    Context_->Root = Root_.get();
    Root_->SetName("Summary");
    if (view) {
        view->SetTopItem(Root_->TreeNode());
        view->BeginUpdate();
    }
    TGroupMap groups;
    THostMap hosts;
    std::vector<std::shared_ptr<THostNode>> loaded;
    try {
        // Without a database there is nothing to read: the tree starts empty.
        if (DbHandle) {
            LoadGroups(groups);
            LoadHosts(groups, hosts, userName, password, loaded);
            LoadDevices(hosts);
        }
    } catch (...) {
        // The nodes go without a save: the file stays as it was.
        Context_->Root = nullptr;
        if (view) view->EndUpdate();
        throw;
    }
    if (StartHost_)
        for (const auto& host : loaded)
            StartHost_(host);
    if (!view) return;
    view->SortAll();
    view->SetTopItem(Root_->TreeNode());
    view->Expand(Root_->TreeNode(), false, true);
    view->Expand(Root_->TreeNode(), true, false);
    view->EndUpdate();
}

namespace {

[[noreturn]] void ThrowReadError(const std::string& error) {
    const char* file = DbHandle ? sqlite3_db_filename(DbHandle, "main") : nullptr;
    throw std::runtime_error(platform::Format("Cannot read the network tree from \"%s\": %s",
                                              {file ? file : "", error}));
}

} // namespace

void TDataTree::LoadGroups(TGroupMap& groups) {
    std::string error;
    std::string name;
    std::string note;
    sqlite3_stmt* stmt = nullptr;
    if (!SqlPrepare(stmt, "SELECT id, name, parent, expanded, note FROM hgroup ORDER BY parent",
                    error))
        ThrowReadError(error);
    while (SqlStep(stmt, error)) {
        const int32_t parentId = SqlColumnInt(stmt, 2);
        TNodeBase* parent = Root_.get();
        if (parentId != 0) {
            auto found = groups.find(parentId);
            // A group whose parent is missing is not loaded.
            if (found == groups.end()) continue;
            parent = found->second;
        }
        auto group = TNodeBase::New<TGroupNode>(Context_);
        group->Id.store(SqlColumnInt(stmt, 0));
        SqlColumnText(stmt, 1, name);
        group->SetName(name);
        SqlColumnText(stmt, 4, note);
        group->SetUserNote(note);
        parent->AddChild(group);
        group->Expanded.store(SqlColumnInt(stmt, 3) > 0 ? 1 : 0);
        groups[group->Id.load()] = group.get();
    }
    if (!error.empty()) ThrowReadError(error);
}

void TDataTree::LoadHosts(const TGroupMap& groups, THostMap& hosts, const std::string& userName,
                          const std::string& password,
                          std::vector<std::shared_ptr<THostNode>>& loaded) {
    std::string error;
    std::string text;
    sqlite3_stmt* stmt = nullptr;
    if (!SqlPrepare(stmt,
                    "SELECT id, name, address, hgroup, expanded, note, eventptr, widerack, mdfid "
                    "FROM host",
                    error))
        ThrowReadError(error);
    while (SqlStep(stmt, error)) {
        const int32_t groupId = SqlColumnInt(stmt, 3);
        TNodeBase* parent = Root_.get();
        if (groupId != 0) {
            auto found = groups.find(groupId);
            if (found == groups.end()) continue;
            parent = found->second;
        }
        auto host = TNodeBase::New<THostNode>(Context_);
        host->Id.store(SqlColumnInt(stmt, 0));
        SqlColumnText(stmt, 1, text);
        host->SetName(text);
        SqlColumnText(stmt, 5, text);
        host->SetUserNote(text);
        parent->AddChild(host);
        host->WideRack.store(SqlColumnInt(stmt, 7) > 0 ? 1 : 0);
        SqlColumnText(stmt, 8, text);
        host->SetMdfId(text);
        host->SetUserName(userName);
        host->SetPassword(password);
        SqlColumnText(stmt, 2, text);
        host->SetAddress(text);
        loaded.push_back(host);
        host->LoadEventPtr(static_cast<uint32_t>(SqlColumnInt(stmt, 6)));
        host->Expanded.store(0);
        if (Context_->View) Context_->View->Expand(host->TreeNode(), false, false);
        hosts[host->Id.load()] = host.get();
    }
    if (!error.empty()) ThrowReadError(error);
}

void TDataTree::LoadDevices(const THostMap& hosts) {
    std::string error;
    std::string name;
    sqlite3_stmt* stmt = nullptr;
    if (!SqlPrepare(stmt,
                    "SELECT d.id, d.host, d.position, d.status, t.fwname, t.fwdate, t.fwchksum "
                    "FROM device as d, devtype as t WHERE d.devtype = t.id",
                    error))
        ThrowReadError(error);
    while (SqlStep(stmt, error)) {
        auto found = hosts.find(SqlColumnInt(stmt, 1));
        // A device whose host is missing is not loaded.
        if (found == hosts.end()) continue;
        THostNode& host = *found->second;
        const bool wideRack = host.WideRack.load() != 0;
        // The unit is complete before it joins its host, and its item is
        // made last: the view gets one command per unit (item, place,
        // caption, final image), and the host takes the unit's state
        // without looking at its siblings.
        auto device = std::make_shared<TDeviceNode>(Context_);
        device->Id.store(SqlColumnInt(stmt, 0));
        device->SetPositionIn(static_cast<uint32_t>(SqlColumnInt(stmt, 2)), wideRack);
        device->SetStatus(static_cast<uint16_t>(SqlColumnInt(stmt, 3)));
        SqlColumnText(stmt, 4, name);
        device->StoreName(name);
        device->FwDate.store(static_cast<uint16_t>(SqlColumnInt(stmt, 5)));
        device->FwChk.store(static_cast<uint16_t>(SqlColumnInt(stmt, 6)));
        if (!host.AddChild(device)) {
            device->Free();
            continue;
        }
        if (Context_->View)
            device->CreateItemNamed(host.TreeNode(),
                                    PositionToStr(device->Position.load(), wideRack));
    }
    if (!error.empty()) ThrowReadError(error);
}

template <typename T> std::shared_ptr<T> TDataTree::AddNode(TNodeBase* parent) {
    std::lock_guard<std::recursive_mutex> guard(Mutex());
    if (!parent || !Root_->Contains(parent)) return nullptr;
    auto node = TNodeBase::New<T>(Context_);
    if (parent->AddChild(node)) return node;
    node->Free();
    return nullptr;
}

std::shared_ptr<TGroupNode> TDataTree::AddGroup(TNodeBase* parent) {
    return AddNode<TGroupNode>(parent);
}

std::shared_ptr<THostNode> TDataTree::AddHost(TNodeBase* parent) {
    return AddNode<THostNode>(parent);
}

bool TDataTree::StartHost(THostNode* host) {
    std::lock_guard<std::recursive_mutex> guard(Mutex());
    if (!host || !Root_->Contains(host)) return false;
    if (StartHost_) StartHost_(std::static_pointer_cast<THostNode>(host->shared_from_this()));
    return true;
}

namespace {

// The unit of a host of the tree, added when missing; the tree's mutex is
// held.
std::shared_ptr<TDeviceNode> FindOrAddDeviceLocked(THostNode& host, uint32_t shelf, uint32_t slot) {
    if (auto device = host.FindDevice(shelf, slot)) return device;
    const std::shared_ptr<TTreeContext>& tree = host.Tree();
    TTreeView* view = tree->View.get();
    if (view) {
        view->BeginUpdate();
        view->PushTopItem();
    }
    auto device = TNodeBase::New<TDeviceNode>(tree);
    host.AddChild(device);
    device->SetShelf(shelf);
    device->SetSlot(slot);
    if (view) {
        view->PopTopItem();
        view->EndUpdate();
    }
    return device;
}

} // namespace

std::shared_ptr<TDeviceNode> TDataTree::FindOrAddDevice(THostNode* host, uint32_t shelf,
                                                        uint32_t slot) {
    std::lock_guard<std::recursive_mutex> guard(Mutex());
    if (!IsHost(host)) return nullptr;
    return FindOrAddDeviceLocked(*host, shelf, slot);
}

std::shared_ptr<TDeviceNode> FindOrAddHostDevice(THostNode& host, uint32_t shelf, uint32_t slot) {
    // The context outlives the tree for as long as any node refers to it.
    const std::shared_ptr<TTreeContext> tree = host.Tree();
    std::lock_guard<std::recursive_mutex> guard(tree->Mutex);
    if (!tree->Root || !tree->Root->Contains(&host)) return nullptr;
    return FindOrAddDeviceLocked(host, shelf, slot);
}

void TDataTree::GetHostDevices(THostNode* host, std::vector<std::shared_ptr<TDeviceNode>>& list) {
    list.clear();
    std::lock_guard<std::recursive_mutex> guard(Mutex());
    if (IsHost(host)) host->GetDevices(list);
}

uint8_t TDataTree::GetNodeKind(const TNodeBase* node) {
    std::lock_guard<std::recursive_mutex> guard(Context_->Mutex);
    return node && Root_->Contains(node) ? node->GetKind() : NodeNotInTree;
}

bool TDataTree::IsHost(const TNodeBase* node) const {
    return node && Root_ && Root_->Contains(node) && node->GetKind() == NodeHost;
}

// ---------------------------------------------------------------------------
// Module start and end

bool DataTreeInitialize() {
    ClearEmulationBinding();
    return true;
}

void DataTreeFinalize() {
    UnbindEmulationLibrary();
}
