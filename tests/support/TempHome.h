#pragma once

#include "EnvGuard.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

// A fresh home for a whole-engine run: every folder the program and the
// library look up (home, documents, data, settings) lies under one root.
// The root is removed and the variables are restored when it goes.
class TempHome {
public:
    explicit TempHome(const std::string& prefix)
        : Root_(std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()))) {
        std::filesystem::remove_all(Root_);
        std::filesystem::create_directories(Root_ / "docs");
        setenv("HOME", Root_.c_str(), 1);
        setenv("XDG_DOCUMENTS_DIR", (Root_ / "docs").c_str(), 1);
        setenv("XDG_DATA_HOME", (Root_ / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (Root_ / "config").c_str(), 1);
    }
    ~TempHome() {
        std::error_code ec;
        std::filesystem::remove_all(Root_, ec);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& Root() const { return Root_; }

private:
    EnvGuard Home{"HOME"};
    EnvGuard Documents{"XDG_DOCUMENTS_DIR"};
    EnvGuard Data{"XDG_DATA_HOME"};
    EnvGuard Config{"XDG_CONFIG_HOME"};
    std::filesystem::path Root_;
};
