#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

// A fresh home for a whole-engine run: every folder the program and the
// library look up (home, documents, data, settings) lies under one root that
// the caller removes when it is done.
inline std::filesystem::path MakeTempHome(const std::string& prefix) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / (prefix + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "docs");
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_DOCUMENTS_DIR", (root / "docs").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    return root;
}
