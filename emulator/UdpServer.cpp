#include "UdpServer.h"

#include "Settings.h"

#include <arpa/inet.h>
#include <cerrno>

UdpRequest::UdpRequest() {
    Item.Kind = 1;
    Item.ReplyQueue = 0;
    Item.Timeout = 60;
}

CUdpServer::CUdpServer(const platform::Clock& clock) : SessionClock(clock) {
    for (size_t i = 0; i < BuiltInAccounts.size(); ++i) {
        const BuiltInAccount& account = BuiltInAccounts[i];
        SetAccount(account.User, account.Password, i, account.Rights);
    }
    AddQueue(1);
    StartSessionCountdown();
}

CUdpServer::~CUdpServer() = default;

int CUdpServer::Start(std::string) {
    IniPath = Settings().DataFolder + "vessik.ini";
    const VessikIni ini = ReadVessikIni(IniPath);
    LogObject = std::make_unique<LogSurface>(ini.Console, ini.LogFile, Settings().ExeFolder);
    Logger = LogObject.get();
    for (size_t i = 0; i < ini.AccountPasswords.size(); ++i) {
        SetAccount(BuiltInAccounts[i].User, ini.AccountPasswords[i], i, BuiltInAccounts[i].Rights);
    }

    Log("\n\n----- Start Management Server -----");
    Log("\nConfig file: %s", IniPath);
    Log("\n\nStart port handler(s)");
    PortNames = ini.PortNames;
    BaudRate = ini.BaudRate;

    if (inet_pton(AF_INET, ini.BindAddress.c_str(), &BindAddress) != 1) {
        Log("\n\tBind udp port ");
        Log("Socket error: %d", EINVAL);
        return 0;
    }
    Log("\n\n----- Run Management Server -----");
    return 1;
}

int CUdpServer::Stop() {
    Log("\n\n----- Stop Management Server -----");
    Log("\nStop udp handler");
    StopThread("");
    // Requests whose answers never came back.
    RequestMap.clear();
    Logger = nullptr;
    LogObject.reset();
    return 1;
}

std::unique_ptr<UdpRequest> CUdpServer::TakeRequest(RRItem* item) {
    auto it = RequestMap.find(item);
    if (it == RequestMap.end()) return nullptr;
    std::unique_ptr<UdpRequest> request = std::move(it->second);
    RequestMap.erase(it);
    return request;
}
