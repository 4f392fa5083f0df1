#pragma once

// The inventory files "inventory.txt" and "btinventory.txt". The polling
// thread builds both whole from its host list and replaces the old
// versions; each host's rows come from THostNode::WriteInventory (defined
// in InventoryFiles.cpp), which reads the nodes through their own guards.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

class THostNode;

// The header lines of "inventory.txt" and of "btinventory.txt".
std::string InventoryHeaderText();
std::string RackInventoryHeaderText();
// Writes text to a temporary file beside path and renames it into place, so
// a reader finds the old file or the new one, never part of one. On failure
// the old file stays and no temporary file is left.
bool ReplaceFileWith(const std::string& path, std::string_view text);
// Both files: headers, then every host's rows in list order (which clears
// their InventoryChanged). Each file is written even when the other fails;
// true when both were.
bool SaveInventoryFiles(const std::vector<std::shared_ptr<THostNode>>& hosts,
                        const std::string& inventoryPath, const std::string& rackPath);
