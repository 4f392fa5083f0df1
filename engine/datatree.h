#pragma once

// The network data tree: groups, hosts, units and sub-devices, their rows
// and their tree-view items. The tree's mutex guards membership and states;
// each node's own locks guard its strings and image (see datatree.cpp,
// HostNode.cpp and DeviceNode.cpp).

#include "Clock.h"
#include "InventoryFiles.h"
#include "TreeViewPort.h"
#include "VessikBinding.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class TNodeBase;
class THostNode;
class TDeviceNodeBase;
class TDeviceNode;
class TSubDeviceNode;

// Node kinds (GetKind); GetNodeKind answers NodeNotInTree for a node that is
// not in the tree.
inline constexpr uint8_t NodeSummary = 0;
inline constexpr uint8_t NodeGroup = 1;
inline constexpr uint8_t NodeHost = 2;
inline constexpr uint8_t NodeDevice = 3;
inline constexpr uint8_t NodeSubDevice = 4;
inline constexpr uint8_t NodeNotInTree = 5;

// Node states; a combined state is the highest number. Lost on a device.
inline constexpr uint8_t StateNormal = 0;
inline constexpr uint8_t StateAlarm = 5;
inline constexpr uint8_t StateAuthFailure = 6;
inline constexpr uint8_t StateDisconnected = 7;

inline constexpr std::array<std::string_view, 8> HostStateNames{
    "Normal",
    "Modified/Test",
    "Acknowledged alarm",
    "Acknowledged authentication failure",
    "Acknowledged disconnect",
    "Alarm",
    "Authentication failure",
    "Disconnected",
};

inline constexpr std::array<std::string_view, 5> EuKindNames{"NoQ", "NoB", "Unk", "4x1", "2x2"};
// The unit family whose memory holds its variant (EuKind).
inline constexpr std::string_view KalvoEu = "Kalvo EU";

// What the saves of a whole tree wrote and what they could not, by the
// nodes' names.
struct TTreeSaves {
    std::vector<std::string> Saved;
    std::vector<std::string> Unsaved;
    std::string Error; // SQLite's text of the first failure
};

// What every node of one tree shares: the lock that guards the tree's
// structure (membership, parents, children, states), the view that shows
// it, and the clock of time-driven fields. Lock order: Mutex, then a node's
// own field locks, then the view's queue.
struct TTreeContext {
    std::recursive_mutex Mutex;
    // The root while its TDataTree exists, else nullptr. Guarded by Mutex.
    TNodeBase* Root = nullptr;
    std::shared_ptr<TTreeView> View; // nullptr: the nodes have no items
    platform::Clock* Clock = nullptr;
    // Drops a device from the device monitor's poll list; installed by the
    // monitor (TDeviceMonitor::WatchTree), called by Free for every device
    // and sub-device it frees. Guarded by Mutex.
    std::function<void(TDeviceNodeBase&)> RemoveFromMonitor;
    // Set while the whole tree saves its nodes; guarded by Mutex.
    TTreeSaves* Saves = nullptr;
};

std::shared_ptr<TTreeContext> MakeTreeContext(std::shared_ptr<TTreeView> view = nullptr,
                                              platform::Clock& clock = platform::SystemClock());

// The base of the network tree. Nodes live in shared ownership: a parent
// owns its children, and worker threads that keep a node in a list hold a
// reference too, so a node that leaves the tree (Free) stays valid for them
// until they let it go. Create nodes with New.
class TNodeBase : public std::enable_shared_from_this<TNodeBase> {
    friend class TDataTree;

public:
    explicit TNodeBase(std::shared_ptr<TTreeContext> tree);
    virtual ~TNodeBase();
    TNodeBase(const TNodeBase&) = delete;
    TNodeBase& operator=(const TNodeBase&) = delete;

    // Creates a node with its (top-level, collapsed) tree item.
    template <typename T> static std::shared_ptr<T> New(std::shared_ptr<TTreeContext> tree) {
        auto node = std::make_shared<T>(std::move(tree));
        node->CreateItem();
        return node;
    }

    virtual void SetName(const std::string& text);
    virtual void SetState(uint8_t s);
    virtual uint8_t GetKind() const = 0;
    // Bit k set: a node of kind k may be the parent.
    virtual uint8_t GetParentMask() const = 0;
    virtual int GetImageBase() const = 0;
    virtual void UpdateState();
    // False (nothing changed) when the parent's kind is not allowed.
    virtual bool SetParent(TNodeBase* parent);
    // Saves (or with deleteFromDb deletes) the node's rows, then releases
    // the children, all under the tree's mutex. Only the first call does
    // anything.
    virtual void Release(bool deleteFromDb);

    bool AddChild(const std::shared_ptr<TNodeBase>& child);
    static bool AddChildByKindId(TNodeBase& start, uint8_t kind, int32_t id,
                                 const std::shared_ptr<TNodeBase>& child);
    // Depth first, this node first.
    std::shared_ptr<TNodeBase> FindByKindId(uint8_t kind, int32_t id);
    // True when node is this node or lies below it.
    bool Contains(const TNodeBase* node) const;
    int IndexOfChild(const TNodeBase* child) const;
    void RemoveChild(TNodeBase* child);
    // Sets the progress text shown after the name.
    void SetNote(const std::string& text);
    void RefreshCaption();
    void Lock();
    void Unlock();
    // Frees the lost devices and sub-devices at and below this node.
    void ClearLost();
    // Takes the node out of the tree: a device leaves the monitor's poll
    // list, then the node is released (saving) unless that was done,
    // detached from its parent, and its children and its item are freed.
    // Workers that still hold the node see it released and detached.
    void Free();

    std::string Name() const;
    std::string StatusNote() const;
    // The user's note.
    std::string Note() const;
    void SetUserNote(std::string note);
    uint8_t State() const { return State_.load(); }
    bool Released() const { return Released_.load(); }
    bool Freed() const { return Freed_.load(); }
    int32_t LockCount() const { return LockCount_.load(); }
    TTreeItemId TreeNode() const { return TreeNode_.load(); }
    std::shared_ptr<TNodeBase> Parent() const;
    std::vector<std::shared_ptr<TNodeBase>> Children() const;
    size_t ChildCount() const;
    const std::shared_ptr<TTreeContext>& Tree() const { return Tree_; }

    std::atomic<int32_t> Id{0};
    std::atomic<uint8_t> Expanded{0};

protected:
    std::unique_lock<std::recursive_mutex> LockTree() const {
        return std::unique_lock<std::recursive_mutex>(Tree_->Mutex);
    }
    TTreeView* View() const { return Tree_->View.get(); }
    // Gives the node's item the text, when it has an item and the text
    // differs from the one it shows.
    void SetItemText(const std::string& text);
    // The name without refreshing the caption; true when it changed.
    bool StoreName(const std::string& text);
    uint8_t MaxChildState() const;
    // Sets the state, shows it, and lets the parent recompute its own.
    void ApplyState(uint8_t state);
    template <typename T> std::shared_ptr<T> SharedAs() {
        return std::static_pointer_cast<T>(shared_from_this());
    }

private:
    void CreateItem();
    // The item of a node placed below the parent item, made with its text
    // (prefix + " - " + name) in one command: the tree load's units.
    void CreateItemNamed(TTreeItemId parentItem, const std::string& prefix);
    // SetItemText with FieldLock already held.
    void PostItemText(const std::string& text);
    // A device or sub-device leaves the device monitor's poll list.
    void LeaveMonitor();

    std::shared_ptr<TTreeContext> Tree_;
    std::atomic<int32_t> LockCount_{0};
    std::atomic<uint8_t> State_{0};
    std::atomic<bool> Released_{false};
    std::atomic<bool> Freed_{false};
    std::atomic<TTreeItemId> TreeNode_{0};

    // Guarded by the tree's mutex.
    std::weak_ptr<TNodeBase> Parent_;
    std::vector<std::shared_ptr<TNodeBase>> Children_;

    mutable std::mutex FieldLock;
    std::string Name_;
    std::string StatusNote_;
    std::string Note_;
    std::string ItemText_;
};

class TSummaryNode : public TNodeBase {
public:
    using TNodeBase::TNodeBase;
    uint8_t GetKind() const override { return NodeSummary; }
    uint8_t GetParentMask() const override { return 0; }
    int GetImageBase() const override { return 16; }
};

class TGroupNode : public TNodeBase {
public:
    using TNodeBase::TNodeBase;
    uint8_t GetKind() const override { return NodeGroup; }
    uint8_t GetParentMask() const override { return 3; }
    int GetImageBase() const override { return 16; }
    void Release(bool deleteFromDb) override;
};

// The part of a host's polling record that the host node reads; the polling
// thread's THosterData derives from it. The node shares its ownership, so
// the record stays readable for as long as the node refers to it.
struct THosterDataBase {
    virtual ~THosterDataBase() = default;
    // SessionState: 0 login, 1 init, 2 running, 3 logout.
    std::atomic<uint8_t> State{0};
};

inline constexpr uint8_t SessionRunning = 2;

class THostNode : public TNodeBase {
public:
    static constexpr uint32_t MinRingSize = 243;
    static constexpr uint32_t MaxRingSize = 0x1000000;
    static constexpr uint32_t DefaultRingSize = 0x200000;

    explicit THostNode(std::shared_ptr<TTreeContext> tree);

    uint8_t GetKind() const override { return NodeHost; }
    uint8_t GetParentMask() const override { return 3; }
    int GetImageBase() const override { return 8; }
    void UpdateState() override;
    void Release(bool deleteFromDb) override;

    // Resolves the address (IPv4); the local address binds the emulation
    // library. Blocks while a name is looked up.
    void SetAddress(const std::string& text);
    void SetLoginResult(uint8_t result);
    // Stores the ring read pointer and updates the catch-up estimate and its
    // note. The event worker saves the pointer once the frames before it are
    // on disk.
    void SetEventPtr(uint32_t pointer);
    void SetEventWritePtr(uint32_t pointer);
    // Ring sizes outside MinRingSize..MaxRingSize become DefaultRingSize.
    void SetRingSize(uint32_t size);
    static uint32_t ValidRingSize(uint32_t size);
    // Shelf 7 finds the element manager whatever its slot.
    std::shared_ptr<TDeviceNode> FindDevice(uint32_t shelf, uint32_t slot) const;
    // Every device except the element manager, in child order.
    void GetDevices(std::vector<std::shared_ptr<TDeviceNode>>& list) const;
    // Appends the host's rows of "inventory.txt" and "btinventory.txt"
    // (nothing unless its session is running) and clears InventoryChanged.
    void WriteInventory(std::string& inventory, std::string& rack);

    std::string UserName() const;
    std::string Password() const;
    void SetUserName(std::string user);
    void SetPassword(std::string password);
    // Both credentials as one consistent pair.
    void GetCredentials(std::string& user, std::string& password) const;
    std::string UserFrom() const;
    void SetUserFrom(std::string text);
    std::string MdfId() const;
    void SetMdfId(std::string text);
    std::string HostAddress() const;
    std::shared_ptr<THosterDataBase> HosterData() const;
    void SetHosterData(std::shared_ptr<THosterDataBase> data);

    std::atomic<uint8_t> WideRack{0};
    std::atomic<uint32_t> Rights{0};
    std::atomic<uint8_t> LoginResult{1};
    // Network byte order; 0 = unresolved.
    std::atomic<uint32_t> IPv4{0};
    std::atomic<uint32_t> EventPtr{0};
    std::atomic<uint32_t> RingSize{0};
    std::atomic<uint32_t> EventWritePtr{0};
    std::atomic<uint32_t> TimeLeft{0};
    std::atomic<uint32_t> TimeOffset{0};
    std::atomic<uint32_t> UtcClock{0};
    std::atomic<uint8_t> InventoryChanged{0};
    std::atomic<uint8_t> ReloginRequest{0};

private:
    friend class TDataTree;
    // The tree load: the pointer just read is what the row holds.
    void LoadEventPtr(uint32_t pointer);
    double ReadFraction(uint32_t pointer, uint32_t writePointer) const;
    void UpdateEstimate(double fraction, uint64_t now);
    // units: every unit but the element manager, by position; em may be
    // nullptr.
    void WriteDeviceInventory(std::string& stream,
                              const std::vector<std::shared_ptr<TDeviceNode>>& units,
                              const TDeviceNode* em) const;
    void WriteRackInventory(std::string& stream,
                            const std::vector<std::shared_ptr<TDeviceNode>>& units,
                            const TDeviceNode* em) const;

    mutable std::mutex HostLock;
    std::string UserName_;
    std::string Password_;
    std::string UserFrom_;
    std::string MdfId_;
    std::string HostAddress_;
    std::shared_ptr<THosterDataBase> HosterData_;

    // The catch-up estimate.
    std::mutex EventLock;
    bool CatchUpStarted = false;
    uint64_t CatchUpStartMs = 0;
    double CatchUpStartFraction = 0;
};

inline constexpr size_t SubDeviceRecordSize = 80;

// One sub-device record of a unit's configuration image.
struct TMirrorItem {
    std::shared_ptr<TSubDeviceNode> SubDevice;
    uint16_t Offset = 0;
    // The record as last applied; its first word is the record's checksum,
    // 0 = nothing applied.
    std::array<uint8_t, SubDeviceRecordSize> LastRecord{};
};

using TArrayOfMirrorOffset = std::vector<uint16_t>;

struct TInventoryNormalized {
    uint32_t Kind = 0;
    std::string FwName;
    uint16_t FwDate = 0;
    uint16_t HwDate = 0;
    std::string HwName;
    uint32_t SerNo = 0;
    uint16_t FwChk = 0;
    std::string Extra;
};

inline constexpr size_t InventoryChunkSize = 76;

class TDeviceNodeBase : public TNodeBase {
public:
    static constexpr uint32_t MaxConfigSize = 1u << 20;

    using TNodeBase::TNodeBase;

    void SetName(const std::string& text) override;
    int GetImageBase() const override { return 0; }

    virtual std::shared_ptr<THostNode> GetHost() const = 0;
    virtual void SetSlot(uint32_t slot) = 0;
    virtual uint32_t GetSlot() const { return Slot.load(); }
    virtual void SetShelf(uint32_t shelf) = 0;
    virtual uint32_t GetShelf() const { return Shelf.load(); }
    virtual void SetPosition(uint32_t position) { Position.store(position); }
    virtual uint32_t GetPosition() const { return Position.load(); }
    virtual void UpdateCaption() = 0;
    virtual void SetSysNo(uint8_t sysNo) { SysNo.store(sysNo); }
    virtual std::string GetLocationText() const = 0;
    virtual void RebuildSubDevices() = 0;

    // Takes only the severity bits (0-1) of word, clears bit 2, and sets
    // the node state from the severity.
    void SetStatus(uint16_t word);
    uint16_t GetControlHeld() const { return Status.load() & 0x40; }
    void SetControlHeld(uint16_t value);
    // A new, zeroed image; sizes are clamped to 1..MaxConfigSize.
    void SetConfigSize(uint32_t size);
    void SetSubDeviceTable(const TArrayOfMirrorOffset& offsets);
    std::string GetNedFileName() const;

    // The configuration image. Reads and writes outside it fail whole.
    bool ReadData(uint32_t offset, std::span<uint8_t> out) const;
    bool WriteData(uint32_t offset, std::span<const uint8_t> bytes);
    std::vector<uint8_t> CopyData() const;
    std::vector<TMirrorItem> MirrorTable() const;

    std::atomic<uint32_t> Slot{0};
    std::atomic<uint32_t> Shelf{0};
    std::atomic<uint16_t> FwChk{0};
    std::atomic<uint16_t> FwDate{0};
    std::atomic<uint8_t> MaxRun{255};
    std::atomic<uint32_t> ConfigSize{0};
    std::atomic<uint32_t> ConfigAddress{0};
    std::atomic<uint16_t> ConfigLength{0};
    std::atomic<uint8_t> SysNo{0};
    std::atomic<uint8_t> Updated{0};
    std::atomic<uint16_t> Status{0};
    std::atomic<uint32_t> Position{0};

protected:
    // Guarded by the tree's mutex.
    std::vector<TMirrorItem> MirrorTable_;

private:
    mutable std::mutex DataLock;
    std::vector<uint8_t> Data;
};

class TDeviceNode : public TDeviceNodeBase {
public:
    using TDeviceNodeBase::TDeviceNodeBase;

    uint8_t GetKind() const override { return NodeDevice; }
    uint8_t GetParentMask() const override { return 4; }
    void SetState(uint8_t s) override;
    void Release(bool deleteFromDb) override;
    std::shared_ptr<THostNode> GetHost() const override;
    void SetSlot(uint32_t slot) override;
    void SetShelf(uint32_t shelf) override;
    void SetPosition(uint32_t position) override;
    void UpdateCaption() override;
    std::string GetLocationText() const override;
    void RebuildSubDevices() override;

    void SetStatusGeneration(uint16_t word);
    void SetInventoryStale(uint8_t flag) { InventoryStale.store(flag); }
    // False (nothing added) for a chunk shorter than InventoryChunkSize.
    bool AddInventoryRecord(std::span<const uint8_t> chunk);
    uint32_t GetMemoryReadAddress();
    // Writes the unit's type and row after it was identified.
    void SaveToDb();
    void RecomputePosition();
    uint32_t GetPositionRow() const { return (Position.load() % 10000) / 100; }
    uint32_t GetPositionSlot() const { return Position.load() % 100; }

    std::vector<TInventoryNormalized> Inventory() const;
    size_t InventoryCount() const;
    void ClearInventory();

    std::atomic<uint32_t> TypeId{0};
    std::atomic<uint8_t> InventoryStale{1};
    std::atomic<uint8_t> NeedIdentity{1};
    std::atomic<uint8_t> EuKind{0};

private:
    friend class TDataTree;
    bool WideRack() const;
    // Writes the node's state into its row (id); Release's save.
    void SaveState(int32_t id);
    // For the tree load, which knows the host's wide-rack flag.
    void SetPositionIn(uint32_t position, bool wideRack);
    // 0 (with SQLite's text) when the type's row can be neither found nor
    // added.
    uint32_t FindTypeId(const std::string& name, uint16_t fwDate, uint16_t fwChk,
                        std::string& error) const;

    mutable std::mutex InventoryLock;
    std::vector<TInventoryNormalized> Inventory_;
};

class TSubDeviceNode : public TDeviceNodeBase {
public:
    using TDeviceNodeBase::TDeviceNodeBase;

    uint8_t GetKind() const override { return NodeSubDevice; }
    uint8_t GetParentMask() const override { return 8; }
    std::shared_ptr<THostNode> GetHost() const override;
    void SetSlot(uint32_t) override {}
    uint32_t GetSlot() const override;
    void SetShelf(uint32_t) override {}
    uint32_t GetShelf() const override;
    void SetPosition(uint32_t) override {}
    uint32_t GetPosition() const override;
    void UpdateCaption() override;
    void SetSysNo(uint8_t sysNo) override;
    std::string GetLocationText() const override;
    void RebuildSubDevices() override;

private:
    std::shared_ptr<TDeviceNodeBase> ParentDevice() const;
};

// Hands a loaded or stored host to the polling thread (THoster.AddHost).
using THostStarter = std::function<void(const std::shared_ptr<THostNode>&)>;

// The owner of the network tree. Its methods take the tree's mutex; none of
// them waits for the view.
class TDataTree {
public:
    // Loads the tree from the database. Each host gets the login
    // credentials and is handed to startHost once the whole tree is read.
    // A read that fails (a damaged file) throws with SQLite's text: an
    // empty or partial tree never runs on, and nothing is written. A view that shows nothing
    // (the headless one) is not used: the nodes then get no items, and no
    // caption is ever formatted.
    TDataTree(std::shared_ptr<TTreeView> view, const std::string& userName,
              const std::string& password, THostStarter startHost,
              platform::Clock& clock = platform::SystemClock());
    // Saves every node (Release without deletion) and frees the tree.
    ~TDataTree();
    // Saves every node's rows in one transaction and releases the nodes;
    // what could not be saved is named on stderr.
    void SaveNodes();
    TDataTree(const TDataTree&) = delete;
    TDataTree& operator=(const TDataTree&) = delete;

    std::shared_ptr<TSummaryNode> Root() const { return Root_; }
    std::recursive_mutex& Mutex() { return Context_->Mutex; }
    const std::shared_ptr<TTreeContext>& Context() const { return Context_; }

    // nullptr when the parent is not in the tree or may not hold the kind.
    std::shared_ptr<TGroupNode> AddGroup(TNodeBase* parent);
    std::shared_ptr<THostNode> AddHost(TNodeBase* parent);
    bool StartHost(THostNode* host);
    std::shared_ptr<TDeviceNode> FindOrAddDevice(THostNode* host, uint32_t shelf, uint32_t slot);
    void GetHostDevices(THostNode* host, std::vector<std::shared_ptr<TDeviceNode>>& list);
    uint8_t GetNodeKind(const TNodeBase* node);
    // No lock of its own: for callers that hold the mutex.
    bool IsHost(const TNodeBase* node) const;

private:
    template <typename T> std::shared_ptr<T> AddNode(TNodeBase* parent);
    void Load(const std::string& userName, const std::string& password);
    // Nodes by row id while the tree loads, so finding a parent costs no
    // search of the tree.
    using TGroupMap = std::unordered_map<int32_t, TNodeBase*>;
    using THostMap = std::unordered_map<int32_t, THostNode*>;
    void LoadGroups(TGroupMap& groups);
    void LoadHosts(const TGroupMap& groups, THostMap& hosts, const std::string& userName,
                   const std::string& password, std::vector<std::shared_ptr<THostNode>>& loaded);
    void LoadDevices(const THostMap& hosts);

    std::shared_ptr<TTreeContext> Context_;
    THostStarter StartHost_;
    std::shared_ptr<TSummaryNode> Root_;
};

extern std::unique_ptr<TDataTree> DataTree;

// TDataTree::FindOrAddDevice through the host's own tree instead of the
// global DataTree, for worker threads that hold the host while the tree may
// be freed: nullptr once the host is not in a tree.
std::shared_ptr<TDeviceNode> FindOrAddHostDevice(THostNode& host, uint32_t shelf, uint32_t slot);

// The data tree module of the engine's start/stop sequence: the start clears
// the binding; the end stops the library and unloads it.
bool DataTreeInitialize();
void DataTreeFinalize();
