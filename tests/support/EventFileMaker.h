#pragma once

// Event files for the events pane's tests and benchmark: frames built
// field by field, a small events.txt model, and unit files under a fresh
// events folder.

#include "ByteOrder.h"
#include "DeviceEvent.h"

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace eventfiles {

using Bytes = std::vector<uint8_t>;

inline Bytes MakeFrame(uint32_t time, uint16_t position, uint16_t code, const Bytes& data = {}) {
    Bytes f(EventFrameMinLen + data.size(), 0);
    f[0] = static_cast<uint8_t>(f.size());
    platform::PutLE32(&f[EventFrameField::Time], time);
    platform::PutLE16(&f[EventFrameField::Position], position);
    platform::PutLE16(&f[EventFrameField::Code], code);
    std::copy(data.begin(), data.end(), f.begin() + EventFrameField::Data);
    SealEventFrame(f.data());
    return f;
}

// Function units by the %M form: the first data byte holds the unit in
// bits 3-7 (default names: 1 SYS#2, 4 CU#1, 8 REG#1).
inline uint8_t UnitByte(uint32_t fu) {
    return static_cast<uint8_t>(fu << 3);
}

// Codes of the model below.
inline constexpr uint16_t CodePower = 10; // unit, "Power supply alarm"
inline constexpr uint16_t CodeFan = 11;   // unit, "Fan speed <rpm> rpm"
inline constexpr uint16_t CodeHidden = 12;
inline constexpr uint16_t CodeDoor = 13; // no unit: BASE, fu 0

inline void LoadTestTexts(TEventTexts& texts) {
    texts.LoadLine("10=<%M> Power supply alarm");
    texts.LoadLine("11=<%M> Fan speed <1,1:0%d> rpm");
    texts.LoadLine("12=-Hidden event");
    texts.LoadLine("13=Door open");
}

inline void AppendTo(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::app)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

} // namespace eventfiles

#include "MStruct.h"
#include "datatree.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

namespace eventfiles {

// Takes the place of a worker's heap trim: records the name of the thread
// of each trim. Its record outlives the recorder, for a worker that stops
// later.
class TTrimRecorder {
public:
    void Attach(TDeviceEvent& worker) {
        worker.SetHeapTrim([seen = Seen] {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            std::lock_guard<std::mutex> guard(seen->Lock);
            seen->Threads.emplace_back(name);
        });
    }
    std::vector<std::string> Threads() const {
        std::lock_guard<std::mutex> guard(Seen->Lock);
        return Seen->Threads;
    }

private:
    struct TSeen {
        std::mutex Lock;
        std::vector<std::string> Threads;
    };
    std::shared_ptr<TSeen> Seen = std::make_shared<TSeen>();
};

// The process's time zone for one test.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone) {
        if (const char* old = std::getenv("TZ")) Saved = old;
        Set(zone);
    }
    ~ZoneGuard() {
        if (Saved)
            setenv("TZ", Saved->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ZoneGuard(const ZoneGuard&) = delete;
    ZoneGuard& operator=(const ZoneGuard&) = delete;
    void Set(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }

private:
    std::optional<std::string> Saved;
};

// Events folder under a fresh root, an event worker with the model above
// that writes only when asked (or every periodMs), and a host "North" (id 3)
// with the unit 1/0x23 (file 103.03.dat) and its sub-device SYS 2. The
// caller keeps it alive for the test and destroys it before the next.
class TEventScene {
public:
    explicit TEventScene(uint32_t periodMs = 0xFFFFFFFFu) : SavedPaths(Paths) {
        namespace fs = std::filesystem;
        std::string pattern = (fs::temp_directory_path() / "telvoran_pane_XXXXXX").string();
        Root = mkdtemp(pattern.data());
        Paths.ExeDir = Root + "/bin/";
        Paths.DataDir = Root + "/Data/";
        Paths.EventsDir = Paths.DataDir + "Events/";
        fs::create_directories(Paths.ExeDir);
        fs::create_directories(Paths.EventsDir);
        Worker = TThreadBase::New<TDeviceEvent>("EventWorker", periodMs);
        Worker->Texts.EventInfos.clear();
        LoadTestTexts(Worker->Texts);
        DataTree = std::make_unique<TDataTree>(nullptr, "", "", nullptr);
        Host = DataTree->AddHost(DataTree->Root().get());
        Host->Id = 3;
        Host->SetName("North");
        Unit = DataTree->FindOrAddDevice(Host.get(), 1, 0x23);
        Unit->SetName("LineUnit");
        Unit->FwDate = 0x1A2F;
        Unit->FwChk = 0xBEEF;
        Sub = TNodeBase::New<TSubDeviceNode>(Host->Tree());
        Unit->AddChild(Sub);
        Sub->SetSysNo(2);
        UnitFile = EventFilePath(3, "North", Unit->GetLocationText());
    }
    ~TEventScene() {
        Worker->Stop();
        Worker->Destroy();
        DataTree.reset();
        Paths = SavedPaths;
        std::error_code ec;
        std::filesystem::remove_all(Root, ec);
    }
    TEventScene(const TEventScene&) = delete;
    TEventScene& operator=(const TEventScene&) = delete;

    void Add(uint32_t time, uint16_t code, const Bytes& data = {}) {
        AppendTo(UnitFile, MakeFrame(time, 0x0123, code, data));
    }

    std::string Root;
    TPaths SavedPaths;
    std::shared_ptr<TDeviceEvent> Worker;
    std::shared_ptr<THostNode> Host;
    std::shared_ptr<TDeviceNode> Unit;
    std::shared_ptr<TSubDeviceNode> Sub;
    std::string UnitFile;
};

} // namespace eventfiles
