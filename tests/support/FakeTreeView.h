/*
 * Implements ITreeViewPort in memory. Each call appends an (op, item, arg) record to Calls and
 * updates Items, which maps an item id to its parent, ordered children, text, image, expanded flag
 * and node. A new item sits in TopLevel until MoveItem gives it a parent. Detach takes an item out
 * of its parent's list, or out of TopLevel, so moves and frees keep the lists consistent. Tests
 * read the results through Exists, Text, Image, ChildTexts and CallsFor, or through the public
 * fields. SortAll only sets Sorted and reorders nothing, and UpdateDepth counts BeginUpdate calls
 * minus EndUpdate calls.
 */
#pragma once

#include "TreeViewPort.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

// A tree view for tests: keeps the items as a real view would (parent,
// children in order, text, image, expanded) and records every call.
class TFakeTreeView : public ITreeViewPort {
public:
    struct TItem {
        TTreeItemId Parent = 0;
        std::vector<TTreeItemId> Children;
        std::string Text;
        int Image = -1;
        bool Expanded = false;
        std::weak_ptr<TNodeBase> Node;
    };

    void CreateItem(TTreeItemId item, std::weak_ptr<TNodeBase> node, int image) override {
        // The image goes into the record as its argument.
        Record("create", item, std::to_string(image));
        TItem& entry = Items[item];
        entry.Image = image;
        entry.Node = std::move(node);
        TopLevel.push_back(item);
    }
    void MoveItem(TTreeItemId item, TTreeItemId parent) override {
        Record("move", item, std::to_string(parent));
        Detach(item);
        // Items[] creates an entry for an id not seen before, the parent's included. The child
        // goes to the end of the parent's list.
        Items[item].Parent = parent;
        Items[parent].Children.push_back(item);
    }
    void SetText(TTreeItemId item, std::string text) override {
        Record("text", item, text);
        Items[item].Text = text;
    }
    void SetImage(TTreeItemId item, int image) override {
        Record("image", item, std::to_string(image));
        Items[item].Image = image;
    }
    void Expand(TTreeItemId item, bool expand, bool recursive) override {
        Record(expand ? "expand" : "collapse", item, recursive ? "all" : "one");
        // A recursive call walks every descendant through Children and sets the same flag on each.
        SetExpanded(item, expand, recursive);
    }
    void SortAll() override {
        Record("sort", 0, "");
        Sorted = true;
    }
    void BeginUpdate() override {
        Record("begin", 0, "");
        ++UpdateDepth;
    }
    void EndUpdate() override {
        Record("end", 0, "");
        --UpdateDepth;
    }
    TTreeItemId TopItem() override { return Top; }
    void SetTopItem(TTreeItemId item) override {
        Record("top", item, "");
        Top = item;
    }
    TTreeItemId Selected() override { return Selection; }
    void Select(TTreeItemId item) override {
        Record("select", item, "");
        Selection = item;
    }
    void FreeItem(TTreeItemId item) override {
        Record("free", item, "");
        // Only the item's own entry is erased; its children's entries stay in Items. Selection and
        // Top are reset to 0 if they named it.
        Detach(item);
        Items.erase(item);
        if (Selection == item) Selection = 0;
        if (Top == item) Top = 0;
    }

    bool Exists(TTreeItemId item) const { return Items.count(item) != 0; }
    const TItem& Item(TTreeItemId item) const { return Items.at(item); }
    std::string Text(TTreeItemId item) const { return Exists(item) ? Item(item).Text : "<none>"; }
    int Image(TTreeItemId item) const { return Exists(item) ? Item(item).Image : -1; }
    // Calls that named the item, in order ("text Foo", "image 13", ...).
    std::vector<std::string> CallsFor(TTreeItemId item) const {
        std::vector<std::string> calls;
        for (const auto& call : Calls) {
            if (call.Item == item) calls.push_back(call.Op + " " + call.Arg);
        }
        return calls;
    }
    // Texts of the item's children, in child order.
    std::vector<std::string> ChildTexts(TTreeItemId item) const {
        std::vector<std::string> texts;
        for (TTreeItemId child : Item(item).Children)
            texts.push_back(Text(child));
        return texts;
    }

    struct TCall {
        std::string Op;
        TTreeItemId Item;
        std::string Arg;
    };
    std::vector<TCall> Calls;
    std::map<TTreeItemId, TItem> Items;
    std::vector<TTreeItemId> TopLevel;
    TTreeItemId Top = 0;
    TTreeItemId Selection = 0;
    int UpdateDepth = 0;
    bool Sorted = false;

private:
    void Record(const char* op, TTreeItemId item, std::string arg) {
        Calls.push_back(TCall{op, item, std::move(arg)});
    }
    void Detach(TTreeItemId item) {
        TItem& entry = Items[item];
        // Parent 0 means the item is top level, so it is removed from TopLevel instead.
        auto& siblings = entry.Parent ? Items[entry.Parent].Children : TopLevel;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), item), siblings.end());
        entry.Parent = 0;
    }
    void SetExpanded(TTreeItemId item, bool expand, bool recursive) {
        TItem& entry = Items[item];
        entry.Expanded = expand;
        if (!recursive) return;
        for (TTreeItemId child : entry.Children)
            SetExpanded(child, expand, true);
    }
};
