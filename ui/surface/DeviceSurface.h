#pragma once

// TfrmDeviceSurface: a device's live page built at run time from its
// description file: the entries and their controls, placement, pages and
// read runs, values shown from the device node's configuration image and
// their 500 ms refresh, the configuration session and what the inputs send.
// GUI thread only.

#include "LoaderSurface.h"
#include "NedReader.h"
#include "SurfaceValues.h"

#include <QWidget>

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

class QLabel;
class QMouseEvent;
class QPainter;
class QTimer;
class QToolButton;
class TDeviceMonitor;
class TDeviceNodeBase;
class TEntryTag;
class TIniCheckBox;
class TIniComboBox;
class TIniPanel;
class TIniSpeedButton;
class TSurfaceGroupBox;
class TSurfaceMaskEdit;
class TSurfacePageControl;
class TSurfaceScrollBox;
namespace platform {
class Clock;
}

// Side panel shown (1) or hidden (0) on every surface; the main window loads
// and saves it with its settings row.
extern uint8_t TrelmBoxVisible;

class TfrmDeviceSurface : public QWidget, public TNedReader, public ISurfaceLoadTarget {
public:
    // Refresh period of timer 2.
    static constexpr int RefreshIntervalMs = 500;
    // No fresh data for longer than this shows the stale panel.
    static constexpr uint64_t StaleAfterMs = 10000;
    // Offsets of one sub-device record table.
    static constexpr uint32_t MirrorRecordOffsets = 80;

    explicit TfrmDeviceSurface(QWidget* parent = nullptr);
    ~TfrmDeviceSurface() override;

    // Polling goes through monitor; without one, through the global
    // DeviceMonitor while it exists. Set before attach.
    void SetMonitor(TDeviceMonitor* monitor) { Monitor = monitor; }
    // Time source of the stale-data rule.
    void SetClock(platform::Clock& clock) { Clock = &clock; }
    // Pixels per inch that placement scales by (96: none).
    void SetLogicalDpi(double dpi) { LogicalDpi = dpi; }
    double GetLogicalDpi() const { return LogicalDpi; }

    // Reader dispatch of one section by its name; false: the file is corrupt.
    bool HandleSection(const TSectionInfo& section);

    // The loader's steps over the reader.
    void BeginLoad(std::string content) override;
    TSectionResult LoadSection(size_t& position) override;
    void EndLoad() override;
    QWidget* Widget() override { return this; }

    // Entries, placement and containers.
    bool BuildEntry(const TSectionInfo& section);
    int ParseEntry(const TSectionInfo& section, bool nameRequired, bool addToCommon,
                   bool* offsFault = nullptr);
    int FindEntry(const std::string& name) const;
    bool ApplyPlacement(QWidget* control, const TSectionInfo& section);
    bool ParseCaption(std::string& caption) const;
    void ApplyHint(const TSectionInfo& section, TComponentInfo& entry);
    static bool ParseCommand(TCommandInfo& info, std::string_view text);
    int BuildTabSheet(const TSectionInfo& section);
    int BuildPageControl(const TSectionInfo& section);
    int BuildGroupBox(const TSectionInfo& section);
    // Value and input entries.
    int BuildPanel(const TSectionInfo& section);
    int BuildCheckBox(const TSectionInfo& section);
    int BuildComboSwitch(const TSectionInfo& section);
    int BuildSpeedButton(const TSectionInfo& section);
    int BuildEdit(const TSectionInfo& section);
    int BuildDispEdit(const TSectionInfo& section);
    TSurfaceGroupBox* FindGroup(const TSectionInfo& section) const;
    void AddLabel(const TSectionInfo& section, QWidget* group, QWidget* control);

    // Values and refresh.
    uint32_t GetEntryValue(int index) const;
    std::string GetEntryString(int index) const;
    void RefreshValues();
    // The refresh's step for one control, by its entry index: a group box
    // shows while its value is 0 (and is not descended into while hidden),
    // children first, then the control repaints when its value changed.
    void UpdateControl(int index);
    void ShowCounter(int index);
    void ShowFloatValue(int index);
    void ShowHexDump(int index);
    void ShowIP(int index);
    void ShowMAC(int index);
    void ShowString(int index);
    void ShowSecCounter(int index);
    void ShowStatus(int index);
    void ShowDateTime(int index);
    void ShowDateW(int index);
    void ShowCheckBox(int index);
    void ShowSpeedButton(int index);
    void ShowComboSwitch(int index);
    void ShowEditValue(int index);
    void EntryMouseDown(QWidget* sender, QMouseEvent* event);
    void SetDevice(const std::shared_ptr<TDeviceNodeBase>& node) override;
    // Timer messages: 1 the session keep-alive, 2 the refresh.
    void WMTimer(int timerId);

    // Pages and read runs.
    void FinishLoad() override;
    int EntryPage(int index) const;
    void BuildRuns(uint8_t maxRun);
    void ActivatePage(TSurfacePageControl* pages, bool on);
    void m_PagesChanging(TSurfacePageControl* sender);
    void m_PagesChange(TSurfacePageControl* sender);
    void m_PagesDrawTab(TSurfacePageControl* control, QPainter& painter, int tab, const QRect& rect,
                        bool active);
    void m_PagesResize();
    void PageControlResize(TSurfaceScrollBox* sender);
    void ShowTrelmBox(uint8_t flag);
    void trelmClick();

    // Configuration session and sending (SurfaceSending.cpp).
    static constexpr int SessionTimerId = 1;
    static constexpr int RefreshTimerId = 2;
    void SetSession(bool open);
    void EnableSessionButton(bool allowed);
    void EnableEditing(bool open);
    void SessionKeepAlive();
    // Keep-alive periods after a good and after a failed reply; tests
    // shorten them.
    void SetSessionPeriods(uint32_t keepAliveMs, uint32_t retryMs);
    bool SessionTimerActive() const;
    int SessionTimerInterval() const;
    // Input handlers, user actions only.
    void SpeedButtonClick(TIniSpeedButton* sender);
    void ComboSwitchChange(TIniComboBox* sender, int index);
    void CheckBoxClick(TIniCheckBox* sender);
    void EditKeyPress(TSurfaceMaskEdit* sender);

    // Entries, containers and the sub-device record tables.
    int32_t SideShift = 0;
    std::vector<uint16_t> MirrorOffsets;
    int32_t CaptionLevel = 0;
    std::vector<TComponentInfo> Entries;
    TTabOffsets CommonOffsets;
    int32_t PageCount = 0;
    int32_t SessionButton = -1;

    // Values.
    std::shared_ptr<TDeviceNodeBase> Device;
    uint32_t LastCrc = 0;
    uint64_t LastDataTime = 0;

    // Pages.
    std::vector<TTabMemInfo> TabMem;
    uint32_t MaxOffset = 0;
    uint8_t RunLength = 0;

    // Form controls.
    QLabel* NoInfo;
    QWidget* monitorpanel;
    QWidget* trelmpanel;
    TSurfacePageControl* m_Pages;
    QToolButton* trelm;
    std::array<QPixmap, 2> trelmbuttonicon;

    // The configuration image as last copied from the node.
    const std::vector<uint8_t>& Image() const { return Image_; }

private:
    TComponentInfo& Entry(int index) { return Entries[static_cast<size_t>(index)]; }
    const TComponentInfo* EntryAt(int index) const;
    // The entry index that a container names by key, if any.
    int NamedEntry(const TSectionInfo& section, std::string_view key) const;
    TSurfaceScrollBox* NamedPage(const TSectionInfo& section, std::string_view key) const;
    bool ReadOffsets(const TSectionInfo& section, TComponentInfo& entry, bool* offsFault);
    // Adds the offsets to CommonOffsets, those not listed yet only.
    void AddCommonOffsets(std::span<const uint16_t> offsets);
    void ReadCommands(const TSectionInfo& section, TComponentInfo& entry, std::string_view key,
                      bool labelled);
    // Where an entry stands in the tree of containers, so the refresh walks
    // entries without asking widgets their class.
    struct TEntryNode {
        TEntryTag* Tag = nullptr; // the control, while it carries the entry
        bool Group = false;
        std::vector<int> Children;
    };
    static constexpr int RootPages = -1; // parent: m_Pages
    static constexpr int RootSide = -2;  // parent: trelmpanel

    // Sets the entry's control (and tag), files it under its parent, then
    // applies its hint.
    TComponentInfo& BindEntry(int index, QWidget* control, TEntryTag* tag, int parent,
                              const TSectionInfo& section);
    std::vector<int>& ChildList(int parent);
    void UpdateList(const std::vector<int>& list);
    void UpdateTabs();
    void BindPanelNature(TIniPanel* panel, const TSectionInfo& section);
    int BuildEditEntry(const TSectionInfo& section, TSurfaceGroupBox* group, TSurfaceMaskEdit* edit,
                       bool display);
    void CoverOnPage(QWidget* control);
    void RegisterNested(TSurfaceScrollBox* box, TSurfacePageControl* pages);
    void BindPageControl(TSurfacePageControl* pages);
    void SetPanelCaption(int index, const std::string& text);
    void RedisplayEntry(int index);
    void DisplayAll();
    void ShowFresh(bool fresh);
    void SelectFirstPage();
    // Sending.
    uint32_t HostRights() const;
    bool HostLoggedIn() const;
    bool MaySend(int index);
    static bool IsInput(const QWidget* control);
    void SendEntryCommand(int index, size_t command);
    void StartSessionTimer(uint32_t periodMs);
    void Guarded(const std::function<void()>& action);
    uint64_t NowMs() const;
    TDeviceMonitor* PollMonitor() const;

    TDeviceMonitor* Monitor = nullptr;
    platform::Clock* Clock;
    double LogicalDpi;
    QTimer* RefreshTimer;
    QTimer* SessionTimer;
    uint32_t KeepAliveMs;
    uint32_t RetryMs;
    // What the last EnableSessionButton and EnableEditing decided.
    bool SessionAllowed = false;
    bool EditingOpen = false;
    bool ForceChanged = false;
    std::vector<uint8_t> Image_;
    // The addresses CommonOffsets lists.
    std::bitset<0x10000> CommonListed;
    std::unordered_map<std::string, int> EntryNames;
    // One per entry; PageRoots and SideRoots are the children of m_Pages and
    // trelmpanel.
    std::vector<TEntryNode> Nodes;
    std::vector<int> PageRoots;
    std::vector<int> SideRoots;
    // Page controls placed on each page, by page number.
    std::vector<std::vector<TSurfacePageControl*>> NestedPages;
};

// The loader's factory of device surfaces; setup, when given, runs on each
// new surface before it loads.
TSurfaceFactory DeviceSurfaceFactory(std::function<void(TfrmDeviceSurface&)> setup = {});
