/*
 * Gives each data tree test a fresh in-memory SQLite database with the schema, initialised
 * tree-module state, a fixed folder and a recording sink, and undoes them in reverse in TearDown.
 * Tests call LoadTree to build the tree over a fake view, and use Exec, QueryInt and QueryText on
 * the shared DbHandle to prepare and inspect rows.
 */
#pragma once

// The shared fixture of the data tree's tests: an in-memory database with
// the schema, a recording tree view and message sink, a manual clock, and
// small query helpers.

#include "Clock.h"
#include "FakeTreeView.h"
#include "MessageSink.h"
#include "SQLiteAccess.h"
#include "datatree.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

// Keeps every error text in order, so a test can assert on what the tree reported.
class TRecordingSink : public IMessageSink {
public:
    void ShowError(std::string_view text) override { Messages.emplace_back(text); }
    std::vector<std::string> Messages;
};

// ASSERT_EQ returns only from this helper: a failing statement fails the test, but the caller goes
// on running.
inline void Exec(const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(DbHandle, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << sql << ": " << (error ? error : "");
}

// The first column of the first row, or -1 without a row.
inline int64_t QueryInt(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    int64_t value = -1;
    if (sqlite3_prepare_v2(DbHandle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        value = sqlite3_column_int64(stmt, 0);
    // Runs on every path; sqlite3_finalize does nothing with the null statement left by a failed
    // prepare.
    sqlite3_finalize(stmt);
    return value;
}

inline std::string QueryText(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    // This marker tells a missing row apart from an empty or NULL text, which gives an empty
    // string.
    std::string value = "<no row>";
    if (sqlite3_prepare_v2(DbHandle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        value = text ? reinterpret_cast<const char*>(text) : "";
    }
    sqlite3_finalize(stmt);
    return value;
}

// Returns null both when no child has the name and when the first child with it is not a T; later
// children with the same name are never looked at.
template <typename T>
std::shared_ptr<T> ChildNamed(const TNodeBase& parent, const std::string& name) {
    for (const auto& child : parent.Children()) {
        if (child->Name() == name) return std::dynamic_pointer_cast<T>(child);
    }
    return nullptr;
}

inline std::vector<std::string> ChildNames(const TNodeBase& parent) {
    std::vector<std::string> names;
    for (const auto& child : parent.Children())
        names.push_back(child->Name());
    return names;
}

class DataTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sqlite3_open(":memory:", &DbHandle), SQLITE_OK);
        ASSERT_TRUE(CreateSchema(DbHandle));
        DataTreeInitialize();
        SetVessikFolder(FAKEVESSIK_DIR);
        SetMessageSink(&Sink);
    }

    void TearDown() override {
        // A test's wake-up may refer to its own locals, gone by now, while
        // freeing the tree still posts updates.
        if (View) View->SetWakeUp({});
        // The tree is freed first, while the view, module state and database it was built over
        // still exist.
        Tree.reset();
        Started.clear();
        DataTreeFinalize();
        SetVessikFolder("");
        SetMessageSink(nullptr);
        CloseDatabase();
    }

    // The view is given the negation of queued; the start callback appends each host to Started,
    // which TearDown clears only after the tree is gone.
    void LoadTree(bool queued = false) {
        View = std::make_shared<TTreeView>(Fake, !queued);
        Tree = std::make_unique<TDataTree>(
            View, "user", "secret",
            [this](const std::shared_ptr<THostNode>& host) { Started.push_back(host); }, Clock);
    }

    std::shared_ptr<THostNode> AddHost(TNodeBase* parent, const std::string& name, int32_t id) {
        auto host = Tree->AddHost(parent);
        host->SetName(name);
        host->Id = id;
        return host;
    }

    TRecordingSink Sink;
    TFakeTreeView Fake;
    platform::ManualClock Clock{1000};
    std::shared_ptr<TTreeView> View;
    std::unique_ptr<TDataTree> Tree;
    std::vector<std::shared_ptr<THostNode>> Started;
};
