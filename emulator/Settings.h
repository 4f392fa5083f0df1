#pragma once

#include <string>
#include <vector>

// The library's folders, filled when the library loads.
struct TSettings {
    // Folder of the host program's file, with a trailing "/".
    std::string ExeFolder;
    // application data + "/Quenterra/Trelm - Rerevar Ezadaz/v4/Data/".
    std::string DataFolder;
};

// The one record; it exists from the first use on, so the library's load
// step can fill it whatever order static objects are made in.
TSettings& Settings();

// Fills Settings() and creates the folder tree (Ned, Installer and Data);
// folders that cannot be created are not reported.
void LoadSettings();
void FreeSettings();

// What the settings file "vessik.ini" holds.
struct VessikIni {
    static constexpr int DefaultBaudRate = 57600;
    static constexpr size_t MaxLogFile = 259;
    static constexpr size_t MaxPorts = 4;

    // Log file name relative to the program folder; empty: no file.
    std::string LogFile;
    int Console = 0;
    int BaudRate = DefaultBaudRate;
    // Address the server binds; 0.0.0.0 serves every local address.
    std::string BindAddress = "127.0.0.1";
    // Device names of RRO ports 1, 2, ... in order, at most four.
    std::vector<std::string> PortNames;
    // The password of each built-in account, in BuiltInAccounts order, as
    // the Latin-1 bytes a login is compared with.
    std::vector<std::string> AccountPasswords;
    // Accounts whose [Accounts] value has a character outside Latin-1: no
    // login can match it, so their password is NoLoginPassword.
    std::vector<std::string> UnmatchableAccounts;
    // Accounts whose value is longer than a login carries: only its first
    // AccountPasswordSize bytes count.
    std::vector<std::string> LongAccounts;
};

// Reads path; a missing file or key gives the defaults.
VessikIni ReadVessikIni(const std::string& path);
