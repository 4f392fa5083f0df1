#pragma once

// The platform's folders (program, documents, data, settings), folder
// creation, folder sync and the build's version. Any thread; no state.

#include <string>

namespace platform {

// The folder of the running program file, ending in "/".
std::string ProgramDir();
// The common documents folder: $XDG_DOCUMENTS_DIR, else $HOME/Documents;
// without a trailing separator; empty when neither can be determined.
std::string CommonDocumentsDir();
// The application-data folder: $XDG_DATA_HOME, else $HOME/.local/share.
std::string AppDataDir();
// The folder for settings that stand in for registry keys: $XDG_CONFIG_HOME,
// else $HOME/.config.
std::string ConfigDir();

// Creates one folder (its parent must exist); true when it exists afterwards.
bool CreateFolder(const std::string& path);
// Creates a folder with all missing parents.
bool CreateFolderTree(const std::string& path);
bool FolderExists(const std::string& path);
bool FileExists(const std::string& path);
// Makes the names given, changed or taken in a folder durable (a rename into
// place, a deletion); false when the folder cannot be synced.
bool SyncFolder(const std::string& folder);

// The version compiled into this build, "major.minor.release.build".
std::string BuildVersion();

} // namespace platform
