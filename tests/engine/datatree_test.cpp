/*
 * Checks the host/device data tree against a SQLite database and a recording fake tree view. Rows
 * are inserted with Exec, LoadTree builds the tree, and expectations read node fields, the fake
 * view's items and recorded calls, and table contents through QueryInt and QueryText. Image checks
 * rest on the rule the thread test asserts: an item's image is the node's image base plus its
 * state, and a parent's state is at least each child's. Device tests fill configuration images
 * with SubDeviceRecord and inventory chunks to drive sub-device and inventory parsing. The last
 * tests run on the program's own database file through EngineRun, covering refused writes, a
 * damaged file and a locked file at close.
 */
#include "datatree.h"

#include "Clock.h"
#include "DataTreeFixture.h"
#include "DebugOut.h"
#include "EngineRun.h"
#include "FakeTreeView.h"
#include "FileBytes.h"
#include "MStruct.h"
#include "MessageSink.h"
#include "SQLiteAccess.h"
#include "hoster.h"
#include "utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

// An 80-byte sub-device record with a valid checksum.
std::array<uint8_t, SubDeviceRecordSize> SubDeviceRecord(const std::string& name, uint16_t status,
                                                         uint16_t fwDate, uint16_t fwChk) {
    // Zero-initialised so every field the helper does not set is zero and still goes into the
    // checksum below.
    std::array<uint8_t, SubDeviceRecordSize> record{};
    // Status is little-endian at bytes 2-3; for example 0x0001 gives byte 2 = 1 and byte 3 = 0.
    record[2] = status & 0xFF;
    record[3] = status >> 8;
    // The name goes from offset 8 and is cut to 12 bytes (offsets 8..19); shorter names leave the
    // rest zero, so no terminator is needed.
    for (size_t i = 0; i < name.size() && i < 12; ++i)
        record[8 + i] = name[i];
    // Firmware date is little-endian at bytes 20-21, firmware checksum at 52-53.
    record[20] = fwDate & 0xFF;
    record[21] = fwDate >> 8;
    record[52] = fwChk & 0xFF;
    record[53] = fwChk >> 8;
    // The checksum field is fed to the CRC as two zero bytes, then the 78 bytes from offset 2 to
    // the end, so all 80 positions are covered without the CRC including itself.
    const uint8_t zeros[2] = {0, 0};
    uint16_t crc = CalcCrc16(CalcCrc16(0xEA54, zeros, 2), record.data() + 2, 78);
    // The CRC is stored last, little-endian in bytes 0-1, because it is computed over the record
    // before these two bytes are set.
    record[0] = crc & 0xFF;
    record[1] = crc >> 8;
    return record;
}

// ---------------------------------------------------------------------------
// Loading

TEST_F(DataTreeTest, EmptyDatabaseGivesSummaryAloneExpanded) {
    // With no rows at all the tree holds only the summary root, and it is expanded.
    LoadTree();
    auto root = Tree->Root();
    EXPECT_EQ(root->Name(), "Summary");
    EXPECT_EQ(root->ChildCount(), 0u);
    EXPECT_EQ(root->State(), 0);
    EXPECT_EQ(Fake.Text(root->TreeNode()), "Summary");
    // Image 16 at state 0 puts the summary's image base at 16.
    EXPECT_EQ(Fake.Image(root->TreeNode()), 16);
    EXPECT_TRUE(Fake.Item(root->TreeNode()).Expanded);
    EXPECT_EQ(Fake.Top, root->TreeNode());
    // UpdateDepth 0 means every begin-update the load made was matched by an end.
    EXPECT_EQ(Fake.UpdateDepth, 0);
}

TEST_F(DataTreeTest, LoadBuildsGroupsHostsAndDevicesAndSkipsOrphans) {
    // Parent 0 and NULL both put a group at the root. 'Orphan' names parent 99, which does not
    // exist, so the load skips it.
    Exec("INSERT INTO hgroup(id, name, parent, expanded, note) VALUES"
         "(1, 'Alpha', 0, 1, 'first'), (2, 'Beta', NULL, 0, NULL), (3, 'Sub', 1, 1, ''),"
         "(4, 'Orphan', 99, 0, '')");
    // Host hgroup 0 is the root, 3 is 'Sub', and 99 makes 'Lost host' an orphan. eventptr -5 is
    // stored signed. The doubled quotes are SQL escaping and load back as one quote.
    Exec("INSERT INTO host(id, eventptr, name, address, hgroup, expanded, note, widerack, mdfid) "
         "VALUES(1, -5, 'Zeta', '192.0.2.1', 0, 1, 'O''Neil''s rack', 0, 'M1'),"
         "(2, 7, 'Host B', '192.0.2.2', 3, 0, '', 1, ''),"
         "(3, 0, 'Lost host', '192.0.2.3', 99, 0, '', 0, '')");
    Exec("INSERT INTO devtype(id, fwname, fwdate, fwchksum) VALUES"
         "(1, 'CardA', 6703, 4660), (2, 'CardB', 0, 1)");
    // Device 4 names host 99 and device 5 names devtype 77; neither exists, so both rows are
    // skipped.
    Exec("INSERT INTO device(id, host, devtype, position, status) VALUES"
         "(1, 1, 1, 10112, 3), (2, 1, 2, 10105, 0), (3, 2, 1, 10225, 1),"
         "(4, 99, 1, 10101, 3), (5, 1, 77, 10102, 3)");
    LoadTree();
    auto root = Tree->Root();

    // Only the two top-level groups and the one root-level host are children of the root; the
    // orphans did not attach anywhere.
    EXPECT_THAT(ChildNames(*root), UnorderedElementsAre("Alpha", "Beta", "Zeta"));
    auto alpha = ChildNamed<TGroupNode>(*root, "Alpha");
    ASSERT_TRUE(alpha);
    EXPECT_EQ(alpha->Note(), "first");
    EXPECT_EQ(alpha->Expanded.load(), 1);
    auto sub = ChildNamed<TGroupNode>(*alpha, "Sub");
    ASSERT_TRUE(sub);
    auto hostB = ChildNamed<THostNode>(*sub, "Host B");
    ASSERT_TRUE(hostB);
    EXPECT_EQ(hostB->WideRack.load(), 1);
    EXPECT_EQ(ChildNamed<TGroupNode>(*root, "Beta")->ChildCount(), 0u);

    auto zeta = ChildNamed<THostNode>(*root, "Zeta");
    ASSERT_TRUE(zeta);
    EXPECT_EQ(zeta->Note(), "O'Neil's rack");
    EXPECT_EQ(zeta->MdfId(), "M1");
    // The signed -5 in the row is read as unsigned 32 bits: 0xFFFFFFFB.
    EXPECT_EQ(zeta->EventPtr.load(), 0xFFFFFFFBu);
    // User name and password are not columns; they come from the values the fixture passes when it
    // builds the tree.
    EXPECT_EQ(zeta->UserName(), "user");
    EXPECT_EQ(zeta->Password(), "secret");
    EXPECT_EQ(zeta->IPv4.load(), inet_addr("192.0.2.1"));
    // Each of the two hosts that joined the tree was started; the orphan host was not.
    ASSERT_EQ(Started.size(), 2u);

    // Devices: captions from position and type name, states from status.
    ASSERT_EQ(zeta->ChildCount(), 2u);
    // Position 10112 maps to shelf 1 and the slot byte for row 1, slot 12.
    auto card = zeta->FindDevice(1, MakeSlotByte(1, 12));
    ASSERT_TRUE(card);
    EXPECT_EQ(card->Id.load(), 1);
    EXPECT_EQ(card->Name(), "CardA");
    EXPECT_EQ(card->FwDate.load(), 6703);
    EXPECT_EQ(card->FwChk.load(), 4660);
    // The caption writes position 10112 as "101.12", then " - " and the device type's fwname.
    EXPECT_EQ(Fake.Text(card->TreeNode()), "101.12 - CardA");
    auto alarm = zeta->FindDevice(1, MakeSlotByte(1, 5));
    ASSERT_TRUE(alarm);
    // Status 0 maps to state 5, and the host and root take it up because a parent's state is at
    // least its children's.
    EXPECT_EQ(alarm->State(), 5);
    EXPECT_EQ(zeta->State(), 5);
    EXPECT_EQ(root->State(), 5);
    // Image 13 is the host image base 8 plus state 5.
    EXPECT_EQ(Fake.Image(zeta->TreeNode()), 13);

    // Wide rack: code 10225 is shelf 1, row 4, slot 14 in slim terms.
    ASSERT_EQ(hostB->ChildCount(), 1u);
    auto wide = std::static_pointer_cast<TDeviceNode>(hostB->Children().front());
    // Shelf and Slot hold the values converted for the wide rack. The caption below still shows
    // the stored code as "102.25".
    EXPECT_EQ(wide->Shelf.load(), 1u);
    EXPECT_EQ(wide->Slot.load(), MakeSlotByte(4, 14));
    EXPECT_EQ(Fake.Text(wide->TreeNode()), "102.25 - CardA");
    // Device status 1 maps to state 2, which rises through Host B to 'Sub'.
    EXPECT_EQ(sub->State(), 2);

    // Items mirror the nodes: none left for skipped rows.
    EXPECT_EQ(Fake.Items.size(), 9u);
    EXPECT_EQ(Fake.Item(alpha->TreeNode()).Parent, root->TreeNode());
    EXPECT_EQ(Fake.Item(hostB->TreeNode()).Parent, sub->TreeNode());
    EXPECT_EQ(Fake.Item(card->TreeNode()).Parent, zeta->TreeNode());
}

TEST_F(DataTreeTest, LoadSortsAndLeavesOnlyTheRootExpanded) {
    // Both groups are stored as expanded, yet after the load only the root is expanded.
    Exec("INSERT INTO hgroup(id, name, parent, expanded) VALUES(1, 'G', 0, 1), (2, 'H', 1, 1)");
    Exec("INSERT INTO host(id, name, address, hgroup) VALUES(1, 'X', '192.0.2.9', 2)");
    LoadTree();
    auto root = Tree->Root();
    auto g = ChildNamed<TGroupNode>(*root, "G");
    auto h = ChildNamed<TGroupNode>(*g, "H");
    EXPECT_TRUE(Fake.Sorted);
    EXPECT_TRUE(Fake.Item(root->TreeNode()).Expanded);
    EXPECT_FALSE(Fake.Item(g->TreeNode()).Expanded);
    EXPECT_FALSE(Fake.Item(h->TreeNode()).Expanded);
    EXPECT_EQ(Fake.Top, root->TreeNode());
    // The sort and the expansion run inside the update bracket.
    std::vector<std::string> tail;
    // The load's last five view calls are read; this assumes at least five were recorded, which
    // the load's own calls ensure.
    for (size_t i = Fake.Calls.size() - 5; i < Fake.Calls.size(); ++i)
        tail.push_back(Fake.Calls[i].Op);
    // Sorting and the root-only expansion happen before the final "end", so the view repaints once
    // with the final layout.
    EXPECT_THAT(tail, ElementsAre("sort", "top", "collapse", "expand", "end"));
}

// ---------------------------------------------------------------------------
// States

TEST_F(DataTreeTest, StatesPropagateUpAndBackDown) {
    LoadTree();
    auto root = Tree->Root();
    // The group is added under the root, and the host under the group, to get a three-level chain
    // for propagation.
    auto group = Tree->AddGroup(root.get());
    auto host = AddHost(group.get(), "H", 1);
    auto d1 = Tree->FindOrAddDevice(host.get(), 1, 1);
    auto d2 = Tree->FindOrAddDevice(host.get(), 1, 2);

    // Status 0 maps to state 5, and every ancestor takes it up.
    d1->SetStatus(0); // severity 0: alarm
    EXPECT_EQ(d1->State(), 5);
    EXPECT_EQ(host->State(), 5);
    EXPECT_EQ(group->State(), 5);
    EXPECT_EQ(root->State(), 5);
    d2->SetStatus(1);
    EXPECT_EQ(host->State(), 5);
    // Now d1 is status 3 (state 0) and d2 is status 1 (state 2), so the host falls to the highest
    // remaining child, 2.
    d1->SetStatus(3);
    EXPECT_EQ(host->State(), 2);
    EXPECT_EQ(group->State(), 2);
    // Freeing d2 removes it from the host, and the host recomputes from d1 alone: state 0 up to
    // the root.
    d2->Free();
    EXPECT_EQ(host->State(), 0);
    EXPECT_EQ(root->State(), 0);

    // Images 13, 10 and 8 are the host base 8 plus states 5, 2 and 0, one for each change above.
    EXPECT_THAT(Fake.CallsFor(host->TreeNode()),
                ::testing::IsSupersetOf({"image 13", "image 10", "image 8"}));
    EXPECT_EQ(Fake.Image(group->TreeNode()), 16);
    // Device base 0 plus the final state 0; the earlier alarm showed as image 5.
    EXPECT_EQ(Fake.Image(d1->TreeNode()), 0);
    EXPECT_THAT(Fake.CallsFor(d1->TreeNode()), ::testing::Contains("image 5"));
}

TEST_F(DataTreeTest, OwnStateIsAtLeastTheChildrenAndUpdateIgnoresItsOwnValue) {
    LoadTree();
    auto host = AddHost(Tree->Root().get(), "H", 1);
    auto device = Tree->FindOrAddDevice(host.get(), 1, 1);
    device->SetState(2);
    // An own state above the children's wins.
    host->SetState(7);
    EXPECT_EQ(host->State(), 7);
    // Setting 0 does not go below the children: the result is their highest, 2.
    host->SetState(0);
    EXPECT_EQ(host->State(), 2);
    host->SetState(7);
    // UpdateState recomputes from the children only, so the 7 set just before is dropped.
    host->UpdateState();
    EXPECT_EQ(host->State(), 2);
}

TEST_F(DataTreeTest, LoginResultSetsHostState) {
    LoadTree();
    auto host = AddHost(Tree->Root().get(), "H", 1);
    struct TCase {
        uint8_t Result;
        uint8_t State;
    };
    // Login result 0 gives state 0 and 1 gives 7; every other value tried (2, 4, 9) gives 6.
    for (TCase c : {TCase{0, 0}, TCase{1, 7}, TCase{4, 6}, TCase{2, 6}, TCase{9, 6}}) {
        // UserFrom is set on each pass so that clearing it is checked for every result.
        host->SetUserFrom("10.0.0.1:7000");
        host->SetLoginResult(c.Result);
        EXPECT_EQ(host->LoginResult.load(), c.Result);
        EXPECT_EQ(host->State(), c.State) << int(c.Result);
        EXPECT_EQ(host->UserFrom(), "");
    }
}

TEST_F(DataTreeTest, HostUpdateStateClearsTimeLeftUnlessRunning) {
    LoadTree();
    auto host = AddHost(Tree->Root().get(), "H", 1);
    auto session = std::make_shared<THosterDataBase>();
    // A hoster session attached to the host decides whether the time-left estimate survives
    // UpdateState.
    host->SetHosterData(session);
    session->State = SessionRunning;
    host->TimeLeft = 500;
    host->UpdateState();
    EXPECT_EQ(host->TimeLeft.load(), 500u);
    // Any session state other than SessionRunning, here 3, clears TimeLeft.
    session->State = 3;
    host->UpdateState();
    EXPECT_EQ(host->TimeLeft.load(), 0u);
    host->TimeLeft = 500;
    // With no session, TimeLeft is cleared too.
    host->SetHosterData(nullptr);
    host->UpdateState();
    EXPECT_EQ(host->TimeLeft.load(), 0u);
}

// ---------------------------------------------------------------------------
// Structure

TEST_F(DataTreeTest, ParentMasksDecideWhichKindsMayHoldWhich) {
    auto context = MakeTreeContext();
    // Builds an unattached node of each kind. Kind values past the device kind fall to the
    // sub-device node.
    auto make = [&](uint8_t kind) -> std::shared_ptr<TNodeBase> {
        switch (kind) {
        case NodeSummary:
            return TNodeBase::New<TSummaryNode>(context);
        case NodeGroup:
            return TNodeBase::New<TGroupNode>(context);
        case NodeHost:
            return TNodeBase::New<THostNode>(context);
        case NodeDevice:
            return TNodeBase::New<TDeviceNode>(context);
        default:
            return TNodeBase::New<TSubDeviceNode>(context);
        }
    };
    // allowed[child][parent]
    const bool allowed[5][5] = {
        {false, false, false, false, false}, {true, true, false, false, false},
        {true, true, false, false, false},   {false, false, true, false, false},
        {false, false, false, true, false},
    };
    for (uint8_t child = 0; child < 5; ++child) {
        for (uint8_t parent = 0; parent < 5; ++parent) {
            auto p = make(parent);
            auto c = make(child);
            // AddChild reports whether the parent accepted the child. A refusal leaves both
            // unlinked, checked by the count and the parent link below.
            EXPECT_EQ(p->AddChild(c), allowed[child][parent])
                << "child " << int(child) << " parent " << int(parent);
            EXPECT_EQ(p->ChildCount(), allowed[child][parent] ? 1u : 0u);
            EXPECT_EQ(c->Parent() == p, allowed[child][parent]);
        }
    }
}

TEST_F(DataTreeTest, AddingAWrongKindReturnsNullAndLeavesNoItem) {
    LoadTree();
    auto host = AddHost(Tree->Root().get(), "H", 1);
    auto device = Tree->FindOrAddDevice(host.get(), 1, 1);
    const size_t items = Fake.Items.size();
    // A group under a host and a host under a device are both refused with nullptr, and no view
    // item is made.
    EXPECT_EQ(Tree->AddGroup(host.get()), nullptr);
    EXPECT_EQ(Tree->AddHost(device.get()), nullptr);
    EXPECT_EQ(Fake.Items.size(), items);
    // A parent outside the tree takes nothing either.
    auto stray = TNodeBase::New<TGroupNode>(Tree->Context());
    // A parent that is not in the tree accepts nothing, even one of a kind that may hold a group.
    EXPECT_EQ(Tree->AddGroup(stray.get()), nullptr);
    EXPECT_EQ(Tree->GetNodeKind(stray.get()), NodeNotInTree);
    EXPECT_EQ(Tree->GetNodeKind(device.get()), NodeDevice);
    // StartHost given a null host returns false.
    EXPECT_FALSE(Tree->StartHost(static_cast<THostNode*>(nullptr)));
}

TEST_F(DataTreeTest, ReparentingMovesTheItemAndRecomputesBothParents) {
    LoadTree();
    auto root = Tree->Root();
    auto a = Tree->AddGroup(root.get());
    auto b = Tree->AddGroup(root.get());
    auto host = AddHost(a.get(), "H", 1);
    // The device's alarm (status 0, state 5) makes group a show state 5 before the move.
    Tree->FindOrAddDevice(host.get(), 1, 1)->SetStatus(0);
    EXPECT_EQ(a->State(), 5);

    // AddChild with a new parent detaches the host from its old group. Both groups recompute: a
    // drops to 0 and b takes the alarm.
    ASSERT_TRUE(b->AddChild(host));
    EXPECT_EQ(a->ChildCount(), 0u);
    EXPECT_EQ(a->State(), 0);
    // The alarm moves with the host: its new group and the root show it.
    EXPECT_EQ(b->State(), 5);
    EXPECT_EQ(root->State(), 5);
    // Image 21 is the group and summary base 16 plus state 5.
    EXPECT_EQ(Fake.Image(b->TreeNode()), 21);
    EXPECT_EQ(Fake.Image(root->TreeNode()), 21);
    EXPECT_EQ(Fake.Item(host->TreeNode()).Parent, b->TreeNode());
    // The host's view item moved under b and left no child item under a.
    EXPECT_TRUE(Fake.Item(a->TreeNode()).Children.empty());
}

TEST_F(DataTreeTest, RemovingTheSelectedChildSelectsAndExpandsTheParent) {
    LoadTree();
    auto host = AddHost(Tree->Root().get(), "H", 1);
    auto device = Tree->FindOrAddDevice(host.get(), 1, 1);
    // The selection must sit on the child before it goes, so the parent takes it over when it is
    // freed.
    Fake.Select(device->TreeNode());
    device->Free();
    EXPECT_EQ(Fake.Selection, host->TreeNode());
    EXPECT_TRUE(Fake.Item(host->TreeNode()).Expanded);
}

TEST_F(DataTreeTest, LockCountStaysWithinItsRange) {
    auto host = TNodeBase::New<THostNode>(MakeTreeContext());
    // Unlocking at zero leaves the count at zero, not below.
    host->Unlock();
    EXPECT_EQ(host->LockCount(), 0);
    host->Lock();
    host->Lock();
    host->Unlock();
    // Two locks and one unlock leave exactly one.
    EXPECT_EQ(host->LockCount(), 1);
}

// ---------------------------------------------------------------------------
// Release and the database

TEST_F(DataTreeTest, DeletingAGroupDeletesEveryRowBelowIt) {
    // 'Inner' sits under 'Top', and host 5 is in 'Inner', so the delete reaches two levels down.
    // 'Keep' and host 6 are outside it.
    Exec("INSERT INTO hgroup(id, name, parent) VALUES(1, 'Top', 0), (2, 'Inner', 1), (3, 'Keep', "
         "0)");
    Exec("INSERT INTO host(id, name, address, hgroup) VALUES"
         "(5, 'Gone', '192.0.2.5', 2), (6, 'Kept', '192.0.2.6', 3)");
    Exec("INSERT INTO devtype(id, fwname, fwdate, fwchksum) VALUES(1, 'C', 0, 0)");
    Exec("INSERT INTO device(id, host, devtype, position, status) VALUES"
         "(1, 5, 1, 10101, 3), (2, 5, 1, 10102, 3), (3, 6, 1, 10101, 3)");
    LoadTree();
    auto top = ChildNamed<TGroupNode>(*Tree->Root(), "Top");
    // Release(true) deletes the rows of the whole subtree; Free then detaches the node and its
    // view item. Release must come first while the subtree is still reachable.
    top->Release(true);
    top->Free();

    // Only 'Keep' (id 3) is left in hgroup, with its host and device 3.
    EXPECT_EQ(QueryInt("SELECT count(*) FROM hgroup"), 1);
    EXPECT_EQ(QueryInt("SELECT id FROM hgroup"), 3);
    EXPECT_EQ(QueryInt("SELECT count(*) FROM host"), 1);
    EXPECT_EQ(QueryInt("SELECT id FROM device"), 3);
    EXPECT_EQ(Tree->Root()->ChildCount(), 1u);
    EXPECT_FALSE(Fake.Exists(top->TreeNode()));
    // The node object stays alive through the test's shared_ptr, but is marked freed and has no
    // view item.
    EXPECT_TRUE(top->Freed());
}

// A unit deleted alone takes only its own row; a host takes every device
// row it has, loaded or not; nodes without a row write nothing.
TEST_F(DataTreeTest, ReleaseStatementsOfUnitsAndHosts) {
    Exec("INSERT INTO host(id, name, address, hgroup) VALUES"
         "(1, 'A', '192.0.2.1', 0), (2, 'B', '192.0.2.2', 0)");
    Exec("INSERT INTO devtype(id, fwname, fwdate, fwchksum) VALUES(1, 'C', 0, 0)");
    Exec("INSERT INTO device(id, host, devtype, position, status) VALUES"
         "(1, 1, 1, 10101, 3), (2, 1, 1, 10102, 3), (3, 2, 1, 10101, 3),"
         "(4, 2, 0, 10105, 3)"); // a row of host B that is not loaded
    LoadTree();
    auto a = ChildNamed<THostNode>(*Tree->Root(), "A");
    auto b = ChildNamed<THostNode>(*Tree->Root(), "B");
    ASSERT_TRUE(a && b);

    // Shelf 1 with slot 1 finds the row stored at position 10101.
    auto unit = a->FindDevice(1, 1);
    // Releasing one unit deletes only its own row; row 2 of host 1 stays.
    unit->Release(true);
    unit->Free();
    EXPECT_EQ(QueryInt("SELECT count(*) FROM device WHERE host=1"), 1);
    EXPECT_EQ(QueryInt("SELECT id FROM device WHERE host=1"), 2);

    // The host's release deletes its host row and every device row naming it, including the
    // unloaded row 4.
    b->Release(true);
    b->Free();
    EXPECT_EQ(QueryInt("SELECT count(*) FROM host WHERE id=2"), 0);
    EXPECT_EQ(QueryInt("SELECT count(*) FROM device WHERE host=2"), 0);
    EXPECT_EQ(QueryInt("SELECT count(*) FROM host"), 1);

    // New nodes that were never stored touch no row.
    auto fresh = Tree->AddHost(Tree->Root().get());
    // Shelf 3 on host A has no row; the new unit's Id is still 0, so its release deletes nothing.
    auto freshUnit = Tree->FindOrAddDevice(a.get(), 3, 1);
    freshUnit->Release(true);
    fresh->Release(true);
    fresh->Free();
    EXPECT_EQ(QueryInt("SELECT count(*) FROM host"), 1);
    // The one row left is device 2 of host A.
    EXPECT_EQ(QueryInt("SELECT count(*) FROM device"), 1);
}

// The stored event pointer is the event worker's: only it knows which
// frames reached the disk. Freeing the tree saves statuses, not the pointer.
TEST_F(DataTreeTest, FreeingTheTreeSavesStatusesAndLeavesTheEventPointer) {
    // The row holds -2063597552, which read as unsigned 32 bits is 0x85000010: top byte 0x85 is
    // lap 133.
    Exec("INSERT INTO host(id, eventptr, name, address, hgroup) VALUES(1, -2063597552, 'H', "
         "'192.0.2.1', 0)");
    Exec("INSERT INTO devtype(id, fwname, fwdate, fwchksum) VALUES(1, 'C', 0, 0)");
    Exec("INSERT INTO device(id, host, devtype, position, status) VALUES(1, 1, 1, 10101, 3)");
    LoadTree();
    auto host = ChildNamed<THostNode>(*Tree->Root(), "H");
    EXPECT_EQ(host->EventPtr.load(), 0x85000010u) << "lap 133: negative as a signed value";
    // SetEventPtr changes the in-memory pointer only; the row must keep the loaded value.
    host->SetEventPtr(0x85000400);
    auto device = host->FindDevice(1, 1);
    device->SetStatus(1);
    // The control-held bit 0x40 is or-ed with severity 1, so the saved status is 0x41.
    device->SetControlHeld(0x40);
    // Destroying the tree saves the device statuses to their rows.
    Tree.reset();

    EXPECT_EQ(QueryInt("SELECT eventptr FROM host WHERE id=1"), static_cast<int32_t>(0x85000010u));
    EXPECT_EQ(QueryInt("SELECT status FROM device WHERE id=1"), 0x41);
}

// A save that cannot be committed must not leave its transaction open on
// the shared connection, where it would swallow every later statement.
TEST_F(DataTreeTest, FailedSaveLeavesNoOpenTransaction) {
    CloseDatabase();
    // mkdtemp replaces the trailing XXXXXX in the writable buffer with a unique name and creates
    // the folder.
    std::string folder = (std::filesystem::temp_directory_path() / "datatree_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    const std::string path = folder + "/trelm.db";
    ASSERT_EQ(sqlite3_open(path.c_str(), &DbHandle), SQLITE_OK);
    // A file database is needed so a second connection can hold a lock that blocks the save's
    // commit.
    ASSERT_TRUE(CreateSchema(DbHandle));
    Exec("INSERT INTO host(id, eventptr, name, address, hgroup) VALUES(1, 0, 'H', '192.0.2.1', 0)");
    Exec("INSERT INTO devtype(id, fwname, fwdate, fwchksum) VALUES(1, 'C', 0, 0)");
    Exec("INSERT INTO device(id, host, devtype, position, status) VALUES(1, 1, 1, 10101, 3)");
    LoadTree();
    // Status 1 gives the save at destruction something to write.
    ChildNamed<THostNode>(*Tree->Root(), "H")->FindDevice(1, 1)->SetStatus(1);

    // A reader elsewhere keeps the commit from getting its lock.
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &reader), SQLITE_OK);
    // An open read transaction keeps a shared lock, so the commit cannot get the lock it needs for
    // writing.
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM host;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    // A short busy time-out makes the commit fail quickly.
    SetSqlBusyTimeout(50);
    Tree.reset();
    // Autocommit being 1 means the failed save did not leave its transaction open on DbHandle.
    EXPECT_EQ(sqlite3_get_autocommit(DbHandle), 1);
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(reader);
    // The normal busy time-out is put back so later statements wait as usual.
    SetSqlBusyTimeout(SqlBusyTimeoutMs);

    // If a transaction were still open, this insert would be lost when the connection closes;
    // finding 7 after reopening proves it committed.
    Exec("INSERT INTO settings(main_left) VALUES(7)");
    CloseDatabase();
    ASSERT_EQ(sqlite3_open(path.c_str(), &DbHandle), SQLITE_OK);
    EXPECT_EQ(QueryInt("SELECT main_left FROM settings"), 7);
    CloseDatabase();
    std::filesystem::remove_all(folder);
}

TEST_F(DataTreeTest, ClearLostFreesLostUnitsAndKeepsTheirRows) {
    Exec("INSERT INTO host(id, name, address, hgroup) VALUES(1, 'H', '192.0.2.1', 0)");
    Exec("INSERT INTO devtype(id, fwname, fwdate, fwchksum) VALUES(1, 'C', 0, 0)");
    Exec("INSERT INTO device(id, host, devtype, position, status) VALUES"
         "(1, 1, 1, 10101, 3), (2, 1, 1, 10102, 0)");
    LoadTree();
    auto host = ChildNamed<THostNode>(*Tree->Root(), "H");
    auto lost = host->FindDevice(1, 1);
    auto kept = host->FindDevice(1, 2);
    // A 200-byte configuration image with one sub-device record at offset 0 gives the kept unit
    // one system.
    kept->SetConfigSize(200);
    kept->SetSubDeviceTable({0});
    kept->WriteData(0, SubDeviceRecord("S", 3, 0, 0));
    kept->RebuildSubDevices();
    auto sub = kept->MirrorTable().front().SubDevice;
    // State 7 marks a unit as lost, and the host takes it up.
    lost->SetState(7);
    EXPECT_EQ(host->State(), 7);

    // ClearLost frees every lost node under the root. It neither deletes their rows nor writes
    // their status: row 1 still holds 3.
    Tree->Root()->ClearLost();
    EXPECT_EQ(host->ChildCount(), 1u);
    EXPECT_EQ(host->Children().front(), kept);
    EXPECT_EQ(kept->ChildCount(), 1u);
    // With the lost unit gone, the host falls back to the kept unit's alarm from status 0, state
    // 5.
    EXPECT_EQ(host->State(), 5);
    EXPECT_EQ(QueryInt("SELECT count(*) FROM device"), 2);
    EXPECT_EQ(QueryInt("SELECT status FROM device WHERE id=1"), 3);
    EXPECT_FALSE(Fake.Exists(lost->TreeNode()));
    EXPECT_TRUE(lost->Freed());

    // A lost system makes its unit lost; clearing the system alone keeps
    // the unit.
    sub->SetState(7);
    EXPECT_EQ(kept->State(), 7);
    // ClearLost on the system frees only that node; the unit stays in the host.
    sub->ClearLost();
    EXPECT_EQ(kept->ChildCount(), 0u);
    EXPECT_EQ(kept->State(), 0);
    EXPECT_EQ(host->ChildCount(), 1u);
}

TEST_F(DataTreeTest, FindOrAddDeviceAndGetHostDevices) {
    LoadTree();
    auto host = AddHost(Tree->Root().get(), "H", 1);
    // Shelf 7 is treated apart from the others: looked up again with slot 9 below, the same node
    // comes back.
    auto manager = Tree->FindOrAddDevice(host.get(), 7, 0);
    Fake.Calls.clear();
    // A top item is set so the addition is seen saving and restoring it.
    Fake.Top = host->TreeNode();
    auto a = Tree->FindOrAddDevice(host.get(), 1, MakeSlotByte(1, 3));
    auto b = Tree->FindOrAddDevice(host.get(), 2, MakeSlotByte(2, 1));
    ASSERT_TRUE(manager && a && b);
    EXPECT_EQ(Tree->FindOrAddDevice(host.get(), 7, 9), manager);
    EXPECT_EQ(Tree->FindOrAddDevice(host.get(), 1, MakeSlotByte(1, 3)), a);
    EXPECT_EQ(host->ChildCount(), 3u);
    // Position is shelf*10000 plus the slot byte's row*100 plus its slot: shelf 1, row 1, slot 3
    // gives 10103, and shelf 2, row 2, slot 1 gives 20201.
    EXPECT_EQ(a->GetPosition(), 10103u);
    EXPECT_EQ(b->GetPosition(), 20201u);
    // A unit with no name yet shows the location followed by " - " and nothing.
    EXPECT_EQ(Fake.Text(a->TreeNode()), "101.03 - ");
    // Added inside an update bracket that keeps the view's top item.
    EXPECT_THAT(Fake.CallsFor(host->TreeNode()), ::testing::Contains("top "));
    EXPECT_EQ(Fake.Calls.front().Op, "begin");
    EXPECT_EQ(Fake.UpdateDepth, 0);

    std::vector<std::shared_ptr<TDeviceNode>> list{manager};
    // The list is replaced, not added to: the manager put in first is gone, and only the shelf 1
    // and 2 units are returned.
    Tree->GetHostDevices(host.get(), list);
    EXPECT_THAT(list, ElementsAre(a, b));
    auto group = Tree->AddGroup(Tree->Root().get());
    // A group passed as a host returns an empty list, and FindOrAddDevice below returns nullptr.
    Tree->GetHostDevices(reinterpret_cast<THostNode*>(group.get()), list);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(Tree->FindOrAddDevice(reinterpret_cast<THostNode*>(group.get()), 1, 1), nullptr);

    // A host that left the tree gets nothing, though a worker still holds it.
    host->Free();
    EXPECT_EQ(Tree->FindOrAddDevice(host.get(), 1, 5), nullptr);
    Tree->GetHostDevices(host.get(), list);
    EXPECT_TRUE(list.empty());
}

TEST_F(DataTreeTest, SaveToDbWritesTypesAndReusesTheRowOfTheSamePlace) {
    Exec("INSERT INTO host(id, name, address, hgroup) VALUES(1, 'H', '192.0.2.1', 0)");
    // A row whose type insert once failed is not loaded, but is the unit's.
    Exec("INSERT INTO device(id, host, devtype, position, status) VALUES(10, 1, 0, 10103, 3)");
    LoadTree();
    auto host = ChildNamed<THostNode>(*Tree->Root(), "H");
    ASSERT_EQ(host->ChildCount(), 0u);

    auto unit = Tree->FindOrAddDevice(host.get(), 1, MakeSlotByte(1, 3));
    unit->SetName("O'Hara card");
    unit->FwDate = 6703;
    unit->FwChk = 42;
    // SaveToDb finds the existing row by host and position and reuses id 10 instead of inserting.
    // A devtype row is made from the name, date and checksum, with the quote escaped.
    unit->SaveToDb();
    EXPECT_EQ(unit->Id.load(), 10);
    EXPECT_EQ(QueryInt("SELECT count(*) FROM device"), 1);
    const int64_t type = QueryInt("SELECT id FROM devtype WHERE fwname='O''Hara card'");
    EXPECT_GT(type, 0);
    EXPECT_EQ(QueryText("SELECT fwname FROM devtype"), "O'Hara card");
    EXPECT_EQ(unit->TypeId.load(), type);
    EXPECT_EQ(QueryInt("SELECT devtype FROM device WHERE id=10"), type);

    // Cleared from the tree and found again: still the same row.
    unit->SetState(7);
    // State 7 lets ClearLost free the unit. A new node for the same place must then find row 10
    // again, and the same type row.
    Tree->Root()->ClearLost();
    auto again = Tree->FindOrAddDevice(host.get(), 1, MakeSlotByte(1, 3));
    ASSERT_NE(again, unit);
    again->SetName("O'Hara card");
    again->FwDate = 6703;
    again->FwChk = 42;
    again->SaveToDb();
    EXPECT_EQ(again->Id.load(), 10);
    EXPECT_EQ(QueryInt("SELECT count(*) FROM device"), 1);
    EXPECT_EQ(QueryInt("SELECT count(*) FROM devtype"), 1);

    // A new place gets a new row with the unit's values.
    auto other = Tree->FindOrAddDevice(host.get(), 2, MakeSlotByte(1, 1));
    other->SetName("Other");
    other->SetStatus(2);
    other->SaveToDb();
    EXPECT_GT(other->Id.load(), 10);
    EXPECT_EQ(QueryInt("SELECT position FROM device WHERE id=" + std::to_string(other->Id.load())),
              20101);
    EXPECT_EQ(QueryInt("SELECT status FROM device WHERE id=" + std::to_string(other->Id.load())),
              2);

    // A changed type is written and the selected unit is selected anew.
    Fake.Select(other->TreeNode());
    Fake.Calls.clear();
    // A different checksum is a new type, so a third devtype row is written and the device row
    // points to it.
    other->FwChk = 7;
    other->SaveToDb();
    EXPECT_EQ(QueryInt("SELECT devtype FROM device WHERE id=" + std::to_string(other->Id.load())),
              other->TypeId.load());
    EXPECT_EQ(QueryInt("SELECT count(*) FROM devtype"), 3);
    // The view gets a select call again, and the selection still ends on the unit.
    EXPECT_THAT(Fake.CallsFor(0), ::testing::Contains("select "));
    EXPECT_EQ(Fake.Selection, other->TreeNode());
}

TEST_F(DataTreeTest, SaveToDbOfAUnitOutsideTheTreeWritesNothing) {
    LoadTree();
    auto host = AddHost(Tree->Root().get(), "H", 1);
    auto unit = Tree->FindOrAddDevice(host.get(), 1, 1);
    // Once the unit is freed it is outside the tree, so SaveToDb makes no row and Id stays 0.
    unit->Free();
    unit->SaveToDb();
    EXPECT_EQ(unit->Id.load(), 0);
    EXPECT_EQ(QueryInt("SELECT count(*) FROM device"), 0);
}

// Delete releases the host (deleting its rows) before it frees it; the
// polling thread identifying a unit of that host in between must not write
// the unit's row back.
TEST_F(DataTreeTest, SaveToDbOfAUnitOfADeletedHostWritesNothing) {
    LoadTree();
    auto host = AddHost(Tree->Root().get(), "H", 1);
    auto unit = Tree->FindOrAddDevice(host.get(), 1, 1);
    unit->SetName("Card");
    // After the host's rows are deleted, a save by a unit still held elsewhere must not write a
    // device row again.
    host->Release(true);
    unit->SaveToDb();
    EXPECT_EQ(unit->Id.load(), 0);
    EXPECT_EQ(QueryInt("SELECT count(*) FROM device"), 0);
}

TEST_F(DataTreeTest, WorkersFindUnitsThroughTheHostsOwnTreeUntilItIsFreed) {
    LoadTree();
    auto host = AddHost(Tree->Root().get(), "H", 1);
    // FindOrAddHostDevice reaches the tree through the host itself. Shelf 7 ignores the slot, so
    // 0x0E and 0 give the same node.
    auto em = FindOrAddHostDevice(*host, 7, 0x0E);
    ASSERT_NE(em, nullptr);
    EXPECT_EQ(FindOrAddHostDevice(*host, 7, 0), em);
    EXPECT_EQ(em->Parent(), host);

    // A host built on the same tree but never attached gets nothing.
    auto loose = TNodeBase::New<THostNode>(host->Tree());
    EXPECT_EQ(FindOrAddHostDevice(*loose, 7, 0), nullptr);

    // A worker that still holds the host after the tree was freed.
    Tree.reset();
    EXPECT_EQ(FindOrAddHostDevice(*host, 7, 0), nullptr);
    EXPECT_EQ(host->ChildCount(), 0u);
}

TEST_F(DataTreeTest, AHeadlessTreeMakesNoItems) {
    Exec("INSERT INTO host(id, name, address, hgroup) VALUES(1, 'H', '192.0.2.1', 0)");
    Exec("INSERT INTO devtype(id, fwname, fwdate, fwchksum) VALUES(1, 'CardA', 6703, 1)");
    Exec("INSERT INTO device(id, host, devtype, position, status) VALUES(1, 1, 1, 10112, 0)");
    // A headless view makes no items; the constructor loads the tree itself, so no LoadTree call
    // is needed.
    Tree = std::make_unique<TDataTree>(MakeHeadlessTreeView(), "user", "secret", nullptr, Clock);
    auto host = ChildNamed<THostNode>(*Tree->Root(), "H");
    ASSERT_NE(host, nullptr);
    auto unit = ChildNamed<TDeviceNode>(*host, "CardA");
    ASSERT_NE(unit, nullptr);
    // Every node's item id is 0 because there is no view to make one.
    EXPECT_EQ(Tree->Root()->TreeNode(), 0u);
    EXPECT_EQ(host->TreeNode(), 0u);
    EXPECT_EQ(unit->TreeNode(), 0u);
    // The tree still works: states, positions and new units.
    EXPECT_EQ(unit->State(), 5);
    EXPECT_EQ(Tree->Root()->State(), 5);
    EXPECT_EQ(unit->GetLocationText(), "101.12");
    EXPECT_NE(Tree->FindOrAddDevice(host.get(), 2, 1), nullptr);
}

// ---------------------------------------------------------------------------
// Event pointer and catch-up estimate

TEST_F(DataTreeTest, SettingTheEventPointerDoesNotStoreIt) {
    Exec("INSERT INTO host(id, eventptr, name, address, hgroup) VALUES(1, 5, 'H', '192.0.2.1', 0)");
    LoadTree();
    auto host = ChildNamed<THostNode>(*Tree->Root(), "H");
    // The pointer is read back exactly each time, including all bits set, after 40 s on the
    // fixture clock. The row never changes.
    for (uint32_t pointer : {100u, 200u, 0xFFFFFFFFu}) {
        host->SetEventPtr(pointer);
        Clock.Advance(40000);
        EXPECT_EQ(host->EventPtr.load(), pointer);
    }
    EXPECT_EQ(QueryInt("SELECT eventptr FROM host WHERE id=1"), 5);
}

TEST_F(DataTreeTest, CatchUpNoteAndEstimate) {
    LoadTree();
    auto host = AddHost(Tree->Root().get(), "H", 1);
    // 2097152 bytes (0x200000) is the ring the fraction is measured against.
    host->SetRingSize(2097152);
    host->SetEventPtr(0x01000000 | 250);
    // Before a write pointer is known there is nothing to catch up to, so the note is empty.
    EXPECT_EQ(host->StatusNote(), ""); // no catch-up in progress
    host->SetEventWritePtr(0x01000000 | 1000);
    host->SetEventPtr(0x01000000 | 250);
    // Same lap: the fraction is 1 - (1000-250)/2097152, about 0.99964, shown as 99.96%. With a
    // single sample there is no rate yet, so the time is zero.
    EXPECT_EQ(host->StatusNote(), "Event(99.96% left:00:00:00)");
    EXPECT_EQ(Fake.Text(host->TreeNode()), "H - Event(99.96% left:00:00:00)");
    EXPECT_EQ(host->TimeLeft.load(), 0u);

    // 250 more bytes in 1 s: 500 bytes left take 2 s.
    Clock.Advance(1000);
    // 250 bytes in 1000 ms is 0.25 bytes/ms. The 500 bytes still behind the write pointer at 1000
    // take 2000 ms, and the fraction 1 - 500/2097152 shows as 99.98%.
    host->SetEventPtr(0x01000000 | 500);
    EXPECT_EQ(host->TimeLeft.load(), 2000u);
    EXPECT_EQ(host->StatusNote(), "Event(99.98% left:00:00:02)");

    // A new write pointer restarts the estimate and clears the note.
    host->SetEventWritePtr(0x02000000 | 10);
    EXPECT_EQ(host->StatusNote(), "");
    EXPECT_EQ(Fake.Text(host->TreeNode()), "H");
    host->SetEventPtr(0x01000000 | 600);
    EXPECT_EQ(host->TimeLeft.load(), 0u);
}

TEST_F(DataTreeTest, CatchUpFractionFollowsTheLaps) {
    struct TCase {
        const char* Name;
        uint32_t Write;
        uint32_t Read;
        const char* Note;
    };
    const TCase cases[] = {
        // A write pointer in lap 0: the part of it read so far.
        {"first lap", 0x00000400, 0x00000100, "Event(25.00% left:00:00:00)"},
        // Same lap, read ahead of the write pointer: at most all of it.
        {"same lap, ahead", 0x05000100, 0x05000200, "Event(100.00% left:00:00:00)"},
        // The reader one lap behind, half a ring back.
        {"lap behind", 0x06000100, 0x05080100, "Event(50.00% left:00:00:00)"},
        {"lap 128 after 255", 0x80000100, 0xFF080100, "Event(50.00% left:00:00:00)"},
    };
    LoadTree();
    for (const TCase& c : cases) {
        auto host = AddHost(Tree->Root().get(), c.Name, 1);
        // The same ring size is given to every case so only the pointers differ.
        host->SetRingSize(0x100000);
        host->SetEventWritePtr(c.Write);
        host->SetEventPtr(c.Read);
        EXPECT_EQ(host->StatusNote(), c.Note) << c.Name;
        EXPECT_EQ(host->TimeLeft.load(), 0u) << c.Name;
    }
}

TEST_F(DataTreeTest, CatchUpEstimateWithoutMeaningGivesZero) {
    struct TCase {
        const char* Name;
        uint32_t RingSize;
        uint32_t First;
        uint64_t Elapsed;
        uint32_t Second;
    };
    // 0x01000000 puts both pointers in lap 1; the low 24 bits are the offset.
    const uint32_t lap = 0x01000000;
    const TCase cases[] = {
        {"no time elapsed", 4096, lap | 100, 0, lap | 200},
        {"no progress", 4096, lap | 100, 1000, lap | 100},
        {"going backwards", 4096, lap | 200, 1000, lap | 100},
        {"ring size zero", 0, lap | 100, 1000, lap | 100},
        {"caught up", 4096, lap | 100, 1000, lap | 900},
    };
    LoadTree();
    for (const TCase& c : cases) {
        auto host = AddHost(Tree->Root().get(), c.Name, 1);
        // RingSize is assigned directly so that 0 gets past SetRingSize, which would replace it.
        host->RingSize = c.RingSize;
        host->SetEventWritePtr(lap | 800);
        host->SetEventPtr(c.First);
        Clock.Advance(c.Elapsed);
        host->SetEventPtr(c.Second);
        EXPECT_EQ(host->TimeLeft.load(), 0u) << c.Name;
        EXPECT_THAT(host->StatusNote(), ::testing::StartsWith("Event(")) << c.Name;
        EXPECT_THAT(host->StatusNote(), ::testing::Not(::testing::HasSubstr("nan"))) << c.Name;
    }
}

TEST_F(DataTreeTest, RingSizesOutsideTheRangeAreReplaced) {
    auto host = TNodeBase::New<THostNode>(MakeTreeContext());
    // Sizes from 243 to 0x1000000 are kept. Anything outside, such as 0, 242 or 0x1000001, becomes
    // 0x200000.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 0x200000},          {242, 0x200000},       {243, 243},
        {0x1000000, 0x1000000}, {0x1000001, 0x200000}, {65536, 65536},
    };
    for (auto [given, kept] : cases) {
        host->SetRingSize(given);
        EXPECT_EQ(host->RingSize.load(), kept) << given;
    }
}

// ---------------------------------------------------------------------------
// Address resolution and the emulation library

TEST_F(DataTreeTest, AddressResolution) {
    LoadTree();
    auto host = AddHost(Tree->Root().get(), "H", 1);
    // A dotted address is parsed directly into IPv4, and the text is kept as given.
    host->SetAddress("192.0.2.44");
    EXPECT_EQ(host->IPv4.load(), inet_addr("192.0.2.44"));
    EXPECT_EQ(host->HostAddress(), "192.0.2.44");
    // No emulation library is bound in this run.
    EXPECT_EQ(EmulationBinding.VessikLibrary, nullptr);
    // A name that cannot be resolved (the blank makes it invalid, so no
    // resolver is asked) leaves the host unresolved without a message.
    host->SetAddress("bad name");
    // An unresolvable name leaves IPv4 at 0 but keeps the text. The empty address does the same,
    // and the sink gets no message for either.
    EXPECT_EQ(host->IPv4.load(), 0u);
    EXPECT_EQ(host->HostAddress(), "bad name");
    host->SetAddress("");
    EXPECT_EQ(host->IPv4.load(), 0u);
    EXPECT_TRUE(Sink.Messages.empty());
}

// ---------------------------------------------------------------------------
// The queued view

TEST_F(DataTreeTest, QueuedUpdatesForAFreedNodeDoNothing) {
    // Queued mode: view calls wait in a queue until Drain runs them, the way a GUI thread would.
    LoadTree(/*queued=*/true);
    int wakeUps = 0;
    View->SetWakeUp([&] { ++wakeUps; });
    View->Drain();
    auto host = AddHost(Tree->Root().get(), "H", 1);
    // Adding the host queues work and rings the wake-up once.
    EXPECT_EQ(wakeUps, 1);
    View->Drain();
    const TTreeItemId item = host->TreeNode();
    ASSERT_TRUE(Fake.Exists(item));

    // The polling thread's reference keeps the node itself valid.
    std::shared_ptr<THostNode> workerHold = host;
    host->SetNote("Login");
    host->SetState(7);
    host->Release(true);
    host->Free();
    // Late updates: one posted with the item the worker read before the
    // free, and the worker's own calls on the detached node.
    View->SetText(item, "late");
    View->SetImage(item, 15);
    // Calls on the detached node queue nothing for an item, because its item id is now 0.
    workerHold->SetNote("Init");
    workerHold->SetState(6);
    EXPECT_EQ(workerHold->TreeNode(), 0u);
    EXPECT_GT(View->Pending(), 0u);
    View->Drain();

    EXPECT_FALSE(Fake.Exists(item));
    auto calls = Fake.CallsFor(item);
    ASSERT_FALSE(calls.empty());
    // The free is the last thing the fake saw for the item: the late text and image were dropped
    // when drained.
    EXPECT_EQ(calls.back(), "free ");
    EXPECT_THAT(calls, ::testing::Not(::testing::Contains("text late")));
    EXPECT_EQ(View->Pending(), 0u);
    EXPECT_TRUE(workerHold->Released());
    EXPECT_EQ(Tree->GetNodeKind(workerHold.get()), NodeNotInTree);
}

// A polling thread adds units and changes states while the GUI thread clears
// lost units and drains the view. Whatever the interleaving, the view ends
// up showing exactly the tree, and every parent's state covers its children.
TEST_F(DataTreeTest, WorkerAndGuiThreadsShareTheTree) {
    LoadTree(/*queued=*/true);
    auto host = AddHost(Tree->Root().get(), "H", 1);
    std::atomic<bool> done{false};
    // The worker cycles through shelves 1-3 and slots 1-14, changes statuses, marks every seventh
    // unit lost and lists the host's units. A null unit is skipped because the GUI thread may have
    // cleared it.
    std::thread worker([&] {
        std::vector<std::shared_ptr<TDeviceNode>> held;
        for (int i = 0; i < 3000; ++i) {
            auto unit = Tree->FindOrAddDevice(host.get(), 1 + i % 3, 1 + i % 14);
            if (!unit) continue;
            unit->SetName("Unit");
            unit->SetStatus(static_cast<uint16_t>(i % 4));
            if (i % 7 == 0) unit->SetState(7);
            host->SetNote(i % 2 ? "Querying" : "");
            Tree->GetHostDevices(host.get(), held);
            for (auto& device : held)
                device->SetStatusGeneration(static_cast<uint16_t>(i));
        }
        done = true;
    });
    // The pane renames the host while the worker changes its note.
    for (int i = 0; !done; ++i) {
        // Renaming the host while the worker rewrites its note exercises the caption, which joins
        // both.
        host->SetName(i % 2 ? "H" : "G");
        // ClearLost frees the units the worker marked lost, racing with its FindOrAddDevice.
        Tree->Root()->ClearLost();
        View->Drain();
    }
    worker.join();
    // One last drain after join so every queued call reaches the fake before the checks.
    View->Drain();
    // The worker's last pass (i = 2999, odd) set "Querying", so the caption is the final name
    // followed by it.
    EXPECT_EQ(Fake.Text(host->TreeNode()), host->Name() + " - Querying");

    size_t nodes = 0;
    std::function<void(const TNodeBase&)> check = [&](const TNodeBase& node) {
        ++nodes;
        ASSERT_TRUE(Fake.Exists(node.TreeNode()));
        // Each item's image must equal the node's image base plus its current state.
        EXPECT_EQ(Fake.Image(node.TreeNode()), node.GetImageBase() + node.State());
        for (const auto& child : node.Children()) {
            EXPECT_EQ(Fake.Item(child->TreeNode()).Parent, node.TreeNode());
            EXPECT_GE(node.State(), child->State());
            check(*child);
        }
    };
    check(*Tree->Root());
    // The fake holds one item per node, so no item was leaked or lost in the race.
    EXPECT_EQ(Fake.Items.size(), nodes);
}

TEST_F(DataTreeTest, QueuedCommandsRunInOrderWithQuestionsAskedWhenTheyRun) {
    // A TTreeView over the fake queues calls. The item ids it returns are used before the items
    // exist in the fake.
    auto view = std::make_shared<TTreeView>(Fake);
    auto parent = view->CreateItem({}, 8);
    auto child = view->CreateItem({}, 0);
    view->MoveItem(child, parent);
    view->Select(child);
    // SelectIfSelected checks the selection when it runs. By then the child is selected, so the
    // parent is selected and expanded.
    view->SelectIfSelected(child, parent);
    // The top item is saved when the queue runs, after Fake.Top is reset to 0 below, so there is
    // nothing to restore.
    view->PushTopItem();
    view->SetTopItem(child);
    view->PopTopItem();
    view->EndUpdate(); // unbalanced: ignored
    // Nothing reaches the fake until Drain.
    EXPECT_TRUE(Fake.Calls.empty());
    Fake.Top = 0;
    view->Drain();
    EXPECT_EQ(Fake.Selection, parent);
    EXPECT_TRUE(Fake.Item(parent).Expanded);
    EXPECT_EQ(Fake.Item(child).Parent, parent);
    EXPECT_EQ(Fake.Top, child); // the saved top (none) could not be restored
    EXPECT_EQ(Fake.UpdateDepth, 0);
}

// ---------------------------------------------------------------------------
// Device nodes

class DeviceNodeTest : public DataTreeTest {
protected:
    // Each device test starts with a loaded tree, host "H" and one unit at shelf 1, row 1, slot 12
    // (position 10112).
    void SetUp() override {
        DataTreeTest::SetUp();
        LoadTree();
        Host = AddHost(Tree->Root().get(), "H", 1);
        Unit = Tree->FindOrAddDevice(Host.get(), 1, MakeSlotByte(1, 12));
    }
    std::shared_ptr<THostNode> Host;
    std::shared_ptr<TDeviceNode> Unit;
};

TEST_F(DeviceNodeTest, StatusWordTakesOnlyTheSeverity) {
    // Only the low two bits are taken, so 0x0A41 stores 0x0001, and severity 1 is state 2.
    Unit->SetStatus(0x0A41);
    EXPECT_EQ(Unit->Status.load(), 0x0001);
    EXPECT_EQ(Unit->State(), 2);
    Unit->Status = 0x0F44;
    // The stored high bits and bit 0x40 are kept and the low bits replaced: 0x0F44 becomes 0x0F43.
    // Severity 3 is state 0.
    Unit->SetStatus(0x0003);
    EXPECT_EQ(Unit->Status.load(), 0x0F43);
    EXPECT_EQ(Unit->State(), 0);
    // SetControlHeld(0) clears bit 0x40: 0x0F43 becomes 0x0F03.
    Unit->SetControlHeld(0);
    EXPECT_EQ(Unit->GetControlHeld(), 0);
    EXPECT_EQ(Unit->Status.load(), 0x0F03);
}

TEST_F(DeviceNodeTest, EveryLostReportAsksForIdentity) {
    Unit->NeedIdentity = 0;
    // Every report of state 7 asks for identity again, even when the state does not change.
    Unit->SetState(7);
    EXPECT_EQ(Unit->NeedIdentity.load(), 1);
    Unit->NeedIdentity = 0;
    Unit->SetState(7); // unchanged state
    EXPECT_EQ(Unit->NeedIdentity.load(), 1);
    Unit->NeedIdentity = 0;
    // A state other than lost leaves the request as it was.
    Unit->SetState(5);
    EXPECT_EQ(Unit->NeedIdentity.load(), 0);
}

TEST_F(DeviceNodeTest, StatusGenerationDecidesWhetherTheInventoryIsStale) {
    std::array<uint8_t, InventoryChunkSize> chunk{};
    // Byte 2 is the record's kind; this chunk has kind 1.
    chunk[2] = 1;
    Unit->AddInventoryRecord(chunk);
    Unit->EuKind = 1;
    Unit->Status = 0x0300;
    Unit->SetInventoryStale(0);
    // The generation is compared in bits 0x0F00. 0x0301 matches 0x0300, so the inventory is kept.
    Unit->SetStatusGeneration(0x0301);
    EXPECT_EQ(Unit->InventoryStale.load(), 0);
    EXPECT_EQ(Unit->InventoryCount(), 1u);

    // Generation 4 differs from 3. The inventory is dropped and marked stale, and the new
    // generation is stored in the status bits.
    Unit->SetStatusGeneration(0x0400);
    EXPECT_EQ(Unit->InventoryStale.load(), 1);
    EXPECT_EQ(Unit->InventoryCount(), 0u);
    EXPECT_EQ(Unit->Status.load() & 0x0F00, 0x0400);
}

TEST_F(DeviceNodeTest, InventoryRecordsAreReadFromTheirChunk) {
    std::array<uint8_t, InventoryChunkSize> chunk{};
    chunk[2] = 0;
    // Field layout: kind at 2, firmware name from 4, then little-endian firmware date at 16,
    // hardware date at 18, hardware name over 20..43, serial at 44..47 and firmware checksum at
    // 48..49. The extra text starts at 52.
    std::memcpy(chunk.data() + 4, "kalvo eu 2x", 11);
    chunk[16] = 5507 & 0xFF;
    chunk[17] = 5507 >> 8;
    chunk[18] = 0x34;
    chunk[19] = 0x12;
    std::memcpy(chunk.data() + 20, "123456789012345678901234", 24); // fills its field
    chunk[44] = 0x78;
    chunk[45] = 0x56;
    chunk[46] = 0x34;
    chunk[47] = 0x12;
    chunk[48] = 0xCD;
    chunk[49] = 0xAB;
    std::memcpy(chunk.data() + 52, "extr\xE4", 5); // Latin-1 on the wire
    // A chunk cut to 75 bytes is too short and rejected.
    EXPECT_FALSE(Unit->AddInventoryRecord(std::span(chunk).first(75)));
    Unit->SetName("Other unit");
    // Under a name that is not matched as "KALVO EU", a record sets EuKind to 1.
    ASSERT_TRUE(Unit->AddInventoryRecord(chunk));
    EXPECT_EQ(Unit->EuKind.load(), 1);
    auto record = Unit->Inventory().front();
    EXPECT_EQ(record.Kind, 0u);
    EXPECT_EQ(record.FwName, "kalvo eu 2x");
    EXPECT_EQ(record.FwDate, 5507);
    EXPECT_EQ(record.HwDate, 0x1234);
    // All 24 bytes of the hardware name are used, with no terminator inside the field.
    EXPECT_EQ(record.HwName, "123456789012345678901234");
    EXPECT_EQ(record.SerNo, 0x12345678u);
    EXPECT_EQ(record.FwChk, 0xABCD);
    // The extra text arrives as Latin-1 and is stored as UTF-8: 0xE4 becomes C3 A4.
    EXPECT_EQ(record.Extra, "extr\xC3\xA4");

    Unit->SetName("KALVO EU unit");
    // A name that matches, in any case, sets EuKind back to 0.
    Unit->AddInventoryRecord(chunk);
    EXPECT_EQ(Unit->EuKind.load(), 0);

    // The variant address follows the unit's own firmware.
    Unit->FwDate = 5507;
    Unit->FwChk = 31124;
    // The read address is chosen from the unit's firmware date and checksum. This pair yields an
    // address and sets EuKind to 2; another checksum yields 0.
    EXPECT_EQ(Unit->GetMemoryReadAddress(), 0x30004D74u);
    EXPECT_EQ(Unit->EuKind.load(), 2);
    Unit->FwChk = 1;
    EXPECT_EQ(Unit->GetMemoryReadAddress(), 0u);
    Unit->ClearInventory();
    Unit->EuKind = 1;
    // With no inventory, an EuKind already 1 gives no address and is left unchanged.
    EXPECT_EQ(Unit->GetMemoryReadAddress(), 0u);
    EXPECT_EQ(Unit->EuKind.load(), 1);
}

TEST_F(DeviceNodeTest, DescriptionFileName) {
    Unit->FwDate = 0x1A2F;
    Unit->FwChk = 0xAB;
    // The file name is the unit name, a date from FwDate (0x1A2F gives 130115), and FwChk as four
    // hex digits. '/' becomes '-' and '\' becomes '_'. An empty name, "Querying..." or ".." gives
    // no file name.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"Querying...", ""},
        {"CardA", "CardA-130115-00AB.ned"},
        {"LTU/2", "LTU-2-130115-00AB.ned"},
        {"a/b\\c", "a-b_c-130115-00AB.ned"},
        {"..", ""},
    };
    for (auto [name, file] : cases) {
        Unit->SetName(name);
        EXPECT_EQ(Unit->GetNedFileName(), file) << name;
    }
}

TEST_F(DeviceNodeTest, ConfigurationImageSizeIsClamped) {
    // 5 MiB is clamped to 1 MiB, and the copy is that size.
    Unit->SetConfigSize(5u << 20);
    EXPECT_EQ(Unit->ConfigSize.load(), 1u << 20);
    EXPECT_EQ(Unit->CopyData().size(), 1u << 20);
    // A size of 0 becomes 1.
    Unit->SetConfigSize(0);
    EXPECT_EQ(Unit->ConfigSize.load(), 1u);
    Unit->SetConfigSize(100);
    const uint8_t bytes[4] = {1, 2, 3, 4};
    // With 100 bytes, a 4-byte write at 96 ends exactly at the end; at 97 it would run past and is
    // refused.
    EXPECT_TRUE(Unit->WriteData(96, bytes));
    EXPECT_FALSE(Unit->WriteData(97, bytes));
    std::array<uint8_t, 4> out{};
    EXPECT_TRUE(Unit->ReadData(96, out));
    EXPECT_EQ(out[3], 4);
    // An offset near the 32-bit limit is refused rather than wrapping back into the image.
    EXPECT_FALSE(Unit->ReadData(0xFFFFFFFF, out));
}

TEST_F(DeviceNodeTest, CaptionsAndLocationTexts) {
    Unit->SetName("Card");
    EXPECT_EQ(Fake.Text(Unit->TreeNode()), "101.12 - Card");
    EXPECT_EQ(Unit->GetLocationText(), "101.12");
    Unit->SetConfigSize(200);
    // Offsets 0 and 80 fit two records in 200 bytes. Only offset 80 gets a valid record, so only
    // the second entry has a system.
    Unit->SetSubDeviceTable({0, 80});
    Unit->WriteData(80, SubDeviceRecord("X\xE9", 3, 0, 0)); // Latin-1 on the wire
    Unit->RebuildSubDevices();
    auto sub = Unit->MirrorTable()[1].SubDevice;
    ASSERT_TRUE(sub);
    // The system number is the entry index plus one: index 1 gives 2.
    EXPECT_EQ(sub->SysNo.load(), 2);
    sub->SetSysNo(3);
    // The caption is the system number and the name, converted from Latin-1: 0xE9 becomes C3 A9.
    EXPECT_EQ(Fake.Text(sub->TreeNode()), "3 - X\xC3\xA9");
    EXPECT_EQ(sub->GetLocationText(), "101.12 - Sys#3");
    EXPECT_EQ(sub->GetShelf(), 1u);
    // A sub-device reports its unit's shelf and position and its unit's host.
    EXPECT_EQ(sub->GetPosition(), 10112u);
    EXPECT_EQ(sub->GetHost(), Host);
}

TEST_F(DeviceNodeTest, SubDeviceRecordsBuildUpdateAndLoseSystems) {
    // Offset 150 needs bytes up to 230, past the 160-byte image; offset 80 holds only zeros. Only
    // offset 0 builds a system.
    Unit->SetConfigSize(160);
    Unit->SetSubDeviceTable({0, 80, 150});
    auto record = SubDeviceRecord("Sys A", 0x0001, 0x1A2F, 0x5678);
    Unit->WriteData(0, record);
    Unit->RebuildSubDevices();
    ASSERT_EQ(Unit->ChildCount(), 1u);
    auto sub = Unit->MirrorTable()[0].SubDevice;
    EXPECT_EQ(sub->Name(), "Sys A");
    EXPECT_EQ(sub->FwDate.load(), 0x1A2F);
    EXPECT_EQ(sub->FwChk.load(), 0x5678);
    // Record status 1 gives state 2, the same mapping as a unit's severity.
    EXPECT_EQ(sub->State(), 2);
    EXPECT_EQ(Fake.Text(sub->TreeNode()), "1 - Sys A");

    // The same record again is applied once.
    const size_t calls = Fake.Calls.size();
    // An unchanged record is skipped, so no view call is made.
    Unit->RebuildSubDevices();
    EXPECT_EQ(Fake.Calls.size(), calls);

    // A record with a wrong checksum waits; an empty one loses the system.
    record[40] ^= 1;
    Unit->WriteData(0, record);
    Unit->RebuildSubDevices();
    EXPECT_EQ(sub->State(), 2);
    std::array<uint8_t, SubDeviceRecordSize> empty{};
    // A zeroed record marks the system lost (7), but its node stays and the unit takes up the
    // state.
    Unit->WriteData(0, empty);
    Unit->RebuildSubDevices();
    EXPECT_EQ(sub->State(), 7);
    EXPECT_EQ(Unit->ChildCount(), 1u);
    EXPECT_EQ(Unit->State(), 7);

    // The record comes back: the same node, applied again.
    Unit->WriteData(0, SubDeviceRecord("Sys A", 0x0003, 0x1A2F, 0x5678));
    Unit->RebuildSubDevices();
    // A valid record again reuses the same node and applies status 3, state 0.
    EXPECT_EQ(Unit->MirrorTable()[0].SubDevice, sub);
    EXPECT_EQ(sub->State(), 0);

    // Cleared from the tree, it is built anew when its record is there.
    sub->SetState(7);
    Unit->WriteData(0, SubDeviceRecord("Sys B", 0x0003, 0, 0));
    // ClearLost frees the lost system and empties its entry, so the next rebuild makes a new node
    // from the current record.
    sub->ClearLost();
    EXPECT_EQ(Unit->ChildCount(), 0u);
    Unit->RebuildSubDevices();
    ASSERT_EQ(Unit->ChildCount(), 1u);
    EXPECT_NE(Unit->MirrorTable()[0].SubDevice, sub);
    EXPECT_EQ(Unit->MirrorTable()[0].SubDevice->Name(), "Sys B");
}

TEST_F(DeviceNodeTest, EmptyingTheSubDeviceTableFreesTheSystems) {
    std::vector<TDeviceNodeBase*> removed;
    // The hook records each sub-device leaving the monitor. It captures a local vector, so it is
    // cleared at the end.
    Tree->Context()->RemoveFromMonitor = [&](TDeviceNodeBase& node) { removed.push_back(&node); };
    Unit->SetConfigSize(160);
    Unit->SetSubDeviceTable({0, 80});
    Unit->WriteData(0, SubDeviceRecord("A", 3, 0, 0));
    Unit->WriteData(80, SubDeviceRecord("B", 3, 0, 0));
    Unit->RebuildSubDevices();
    ASSERT_EQ(Unit->ChildCount(), 2u);
    auto items = Unit->MirrorTable();

    // A second table while one is in place frees the systems, keeps the
    // offsets, and the next rebuild makes them again.
    Unit->SetSubDeviceTable({40});
    EXPECT_EQ(Unit->ChildCount(), 0u);
    EXPECT_EQ(removed,
              (std::vector<TDeviceNodeBase*>{items[0].SubDevice.get(), items[1].SubDevice.get()}));
    ASSERT_EQ(Unit->MirrorTable().size(), 2u);
    EXPECT_EQ(Unit->MirrorTable()[1].Offset, 80);
    Unit->RebuildSubDevices();
    EXPECT_EQ(Unit->ChildCount(), 2u);

    auto first = Unit->MirrorTable()[0].SubDevice;
    auto second = Unit->MirrorTable()[1].SubDevice;
    removed.clear();
    // An empty table frees the systems and clears the entries.
    Unit->SetSubDeviceTable({});
    EXPECT_EQ(Unit->ChildCount(), 0u);
    EXPECT_TRUE(Unit->MirrorTable().empty());
    EXPECT_EQ(removed, (std::vector<TDeviceNodeBase*>{first.get(), second.get()}));
    EXPECT_TRUE(first->Released());
    EXPECT_FALSE(Fake.Exists(first->TreeNode()));
    // The nodes from the first build were freed too; their items are gone.
    EXPECT_FALSE(Fake.Exists(items[0].SubDevice->TreeNode()));
    // The tree frees the unit after the test, when removed is gone.
    Tree->Context()->RemoveFromMonitor = nullptr;
}

} // namespace

// ---------------------------------------------------------------------------
// Saves that fail, a damaged file, a locked file at the close

namespace {

using ::testing::HasSubstr;

// Collects debug output lines so tests can look for a message. The lock is there because the
// capture may run on threads other than the test's.
class TDebugLines {
public:
    TDebugLines() {
        // Installing the capture routes every debug line here for the object's lifetime.
        platform::SetDebugCapture([this](const std::string& line) {
            std::lock_guard<std::mutex> guard(Lock);
            Lines.push_back(line);
        });
    }
    // An empty function removes the capture, so no later line reaches a destroyed object.
    ~TDebugLines() { platform::SetDebugCapture({}); }
    // Returns a copy of every line containing the text, taken under the lock.
    std::vector<std::string> Containing(const std::string& text) {
        std::lock_guard<std::mutex> guard(Lock);
        std::vector<std::string> found;
        for (const std::string& line : Lines)
            if (line.find(text) != std::string::npos) found.push_back(line);
        return found;
    }

private:
    std::mutex Lock;
    std::vector<std::string> Lines;
};

} // namespace

// A database that refuses writes while the program runs: the unit's row is
// not written, nothing counts as saved, one message says so however often
// it is tried, and the next try after the database takes writes again
// writes the row.
TEST_F(DeviceNodeTest, AFailingDeviceRowSaveIsReportedOnceAndTriedAgain) {
    TDebugLines debug;
    // Host row 1 is needed only for the device row the save makes later.
    Exec("INSERT INTO host(id, name) VALUES(1, 'H')");
    Unit->SetName("Kalvo EU");
    // query_only makes every write on this connection fail with the read-only error.
    Exec("PRAGMA query_only = 1");
    Unit->SaveToDb();
    // A second failing save must not add a second message.
    Unit->SaveToDb();
    EXPECT_EQ(Unit->Id.load(), 0);
    // A failed save leaves both ids at 0 so the next save starts over.
    EXPECT_EQ(Unit->TypeId.load(), 0u);
    EXPECT_THAT(Sink.Messages, ElementsAre(HasSubstr("attempt to write a readonly database")));
    Exec("PRAGMA query_only = 0");
    // Writes are allowed again, so this save makes the type and device rows.
    Unit->SaveToDb();
    EXPECT_GT(Unit->Id.load(), 0);
    EXPECT_EQ(QueryText("SELECT t.fwname FROM device d, devtype t WHERE d.devtype = t.id"),
              "Kalvo EU");
    EXPECT_EQ(Sink.Messages.size(), 1u);
    // Success after failure is logged once.
    EXPECT_EQ(debug.Containing("takes the device rows again").size(), 1u);
}

// A unit's state saved as it leaves the tree while the database refuses
// writes: one message, not one per unit.
TEST_F(DeviceNodeTest, FailingStateSavesAreReportedOnce) {
    Exec("INSERT INTO device(id, host, devtype, position, status) VALUES(5, 1, 0, 10112, 0), "
         "(6, 1, 0, 10113, 0)");
    // Ids are set by hand so each unit owns an existing row with status 0.
    Unit->Id = 5;
    auto second = Tree->FindOrAddDevice(Host.get(), 1, MakeSlotByte(1, 13));
    second->Id = 6;
    Unit->SetStatus(1);
    second->SetStatus(1);
    Exec("PRAGMA query_only = 1");
    // Freeing saves the unit's status; with writes refused, both saves fail.
    Unit->Free();
    second->Free();
    EXPECT_THAT(Sink.Messages, ElementsAre(HasSubstr("Cannot save the node states")));
    // Both rows still hold 0, and the two failures gave one message.
    EXPECT_EQ(QueryInt("SELECT count(*) FROM device WHERE status = 0"), 2);
    Exec("PRAGMA query_only = 0");
}

namespace {

// The program's own trelm.db in a fresh home, opened as the start opens it.
class DataTreeFileTest : public ::testing::Test {
protected:
    // Sets up the program's data folder and database as the start does.
    void SetUp() override { DataTreeInitialize(); }
    void TearDown() override {
        // Polling stops before the tree is reset so no worker uses it afterwards. The busy
        // time-out is restored before finalizing.
        StopHostPolling();
        DataTree.reset();
        SetSqlBusyTimeout(SqlBusyTimeoutMs);
        DataTreeFinalize();
    }
    // The database file the start opens, inside the data folder.
    static std::string DbPath() { return DataPath("trelm.db"); }

    // Brings the engine modules up for the test and lets the tests stop and restart them.
    EngineRun Engine;
};

} // namespace

// Garbage over the host table's root page: the start's read of the tree
// fails with SQLite's text naming the file, no tree runs (not even an empty
// one), and the file is left exactly as it was.
TEST_F(DataTreeFileTest, ADamagedFileFailsTheTreesLoadAndIsLeftAsItWas) {
    EngineRun::Exec("INSERT INTO host(id, name, address, hgroup) VALUES(1, 'North', '', 0)");
    EngineRun::Exec("INSERT INTO devtype(id, fwname) VALUES(1, 'Kalvo EU')");
    EngineRun::Exec("INSERT INTO device(host, devtype, position, status) VALUES(1, 1, 10101, 0)");
    // The page number of the host table's root page.
    const int64_t root = std::stoll(
        EngineRun::Column("SELECT rootpage FROM sqlite_master WHERE name = 'host'").at(0));
    const int64_t pageSize = std::stoll(EngineRun::Column("PRAGMA page_size").at(0));
    const std::string path = DbPath();
    // Modules are stopped so no open connection holds or caches the file while it is overwritten.
    Engine.Modules.Stop();
    {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        // Pages are numbered from 1, so page n begins at (n-1)*pageSize.
        file.seekp((root - 1) * pageSize);
        const std::string garbage(static_cast<size_t>(pageSize), '\x5A');
        file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    const std::vector<uint8_t> damaged = ReadFileBytes(path);
    // The database module is started again on the damaged file.
    ASSERT_TRUE(Engine.Modules.StartThrough(TModule::Database));

    TDebugLines debug;
    // The load fails, and no tree is kept, not even an empty one.
    EXPECT_FALSE(StartHostPolling(MakeHeadlessTreeView(), "admin", "secret"));
    EXPECT_EQ(DataTree, nullptr);
    EXPECT_THAT(debug.Containing("Cannot read the network tree"),
                ElementsAre(HasSubstr("\"" + path + "\": database disk image is malformed")));
    Engine.Modules.Stop();
    // The bytes read back must match the damaged copy exactly: nothing wrote to the file.
    EXPECT_EQ(ReadFileBytes(path), damaged);
}

// Another program holds the file locked while the program closes: the saves
// of all the tree's units wait one busy time-out together, not one each;
// then the close goes on and names every unit it could not save.
TEST_F(DataTreeFileTest, ALockedFileHoldsTheClosesSavesForOneBusyTimeOutInAll) {
    constexpr int Units = 8;
    constexpr int BudgetMs = 600;
    EngineRun::Exec("INSERT INTO host(id, name, address, hgroup) VALUES(1, 'North', '', 0)");
    EngineRun::Exec("INSERT INTO devtype(id, fwname) VALUES(1, 'Kalvo EU')");
    for (int slot = 1; slot <= Units; ++slot)
        EngineRun::Exec("INSERT INTO device(host, devtype, position, status) VALUES(1, 1, " +
                        std::to_string(10100 + slot) + ", 0)");
    // Built directly with a headless view; the constructor loads the host and its eight units.
    DataTree = std::make_unique<TDataTree>(MakeHeadlessTreeView(), "admin", "secret", nullptr);
    std::vector<std::shared_ptr<TDeviceNode>> units;
    DataTree->GetHostDevices(ChildNamed<THostNode>(*DataTree->Root(), "North").get(), units);
    ASSERT_EQ(units.size(), static_cast<size_t>(Units));
    for (const auto& unit : units)
        unit->SetStatus(1);

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(DbPath().c_str(), &other), SQLITE_OK);
    // An exclusive transaction on another connection blocks every access from the program's
    // connection.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    SetSqlBusyTimeout(BudgetMs);
    TDebugLines debug;
    const auto start = std::chrono::steady_clock::now();
    // Releasing the tree saves every unit while the file is locked.
    ReleaseDataTree(DataTree, true);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    EXPECT_EQ(DataTree, nullptr);
    // At least one time-out passed, with 50 ms allowed for timer slack.
    EXPECT_GE(took, BudgetMs - 50);
    // One time-out per unit would take Units times as long.
    EXPECT_LT(took, 3 * BudgetMs) << "the close's saves took " << took << " ms";
    // One line lists every unsaved unit with the lock error.
    const std::vector<std::string> unsaved = debug.Containing("Not saved in the database");
    ASSERT_EQ(unsaved.size(), 1u);
    EXPECT_THAT(unsaved[0], HasSubstr("(database is locked)"));
    for (int slot = 1; slot <= Units; ++slot)
        EXPECT_THAT(unsaved[0], HasSubstr("unit \"North 101.0" + std::to_string(slot) + "\""));
    // The rows still hold 0, so none of the close's saves was written.
    EXPECT_EQ(EngineRun::Column("SELECT DISTINCT status FROM device"),
              std::vector<std::string>{"0"});
}
