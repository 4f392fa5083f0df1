// TfrmDeviceSurface: the form, the section dispatch and the loader's steps,
// values and refresh, pages and read runs. The builders of the entries are in
// SurfaceEntries.cpp, the configuration session and sending in
// SurfaceSending.cpp.
//
// Threads: everything here runs on the GUI thread. The device monitor thread
// copies unit data into the attached node's image and sets its Updated flag;
// the refresh takes a copy of the image (under the node's own data lock)
// only when Updated was set, and every display reads that copy. The monitor's
// poll list is changed only through its AddItems/RemoveItems.

#include "DeviceSurface.h"

#include "Clock.h"
#include "DeviceMonitor.h"
#include "MStruct.h"
#include "SurfaceControls.h"
#include "SurfaceSession.h"
#include "Text.h"
#include "UiText.h"
#include "datatree.h"
#include "utils.h"

#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QSignalBlocker>
#include <QStyleOptionFocusRect>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

// Shared by every surface: ShowTrelmBox writes it and SetDevice applies it, so the side panel's
// shown or hidden state carries from one device to the next; 1 shows it.
uint8_t TrelmBoxVisible = 1;

namespace {

double ScreenDpi() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a primary screen the logical DPI falls back to 96.
    return screen ? screen->logicalDotsPerInch() : 96.0;
}

// The side-panel button's two glyphs: 0 while the panel shows (hide it),
// 1 while it is hidden (show it).
QPixmap TrelmGlyph(bool pointUp) {
    // A 13 by 13 transparent pixmap with one filled black triangle, pointing up or down as asked.
    QPixmap glyph(13, 13);
    glyph.fill(Qt::transparent);
    QPainter painter(&glyph);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(Qt::black));
    const QPolygon up({QPoint(2, 9), QPoint(11, 9), QPoint(6, 3)});
    const QPolygon down({QPoint(2, 4), QPoint(11, 4), QPoint(6, 10)});
    painter.drawPolygon(pointUp ? up : down);
    return glyph;
}

TSurfaceTabSheet* SheetAt(const TSurfacePageControl* pages, int index) {
    // nullptr when the page at index is not a TSurfaceTabSheet or the index is out of range.
    return dynamic_cast<TSurfaceTabSheet*>(pages->widget(index));
}

} // namespace

// NoInfo and monitorpanel share the outer layout with equal stretch, and ShowFresh keeps just one
// of them visible; both timers route through WMTimer with their own ids.
TfrmDeviceSurface::TfrmDeviceSurface(QWidget* parent)
    : QWidget(parent), Clock(&platform::SystemClock()), LogicalDpi(ScreenDpi()) {
    setObjectName("TfrmDeviceSurface");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    NoInfo = new QLabel("Updated monitor informations are not available", this);
    NoInfo->setObjectName("NoInfo");
    NoInfo->setAlignment(Qt::AlignCenter);
    NoInfo->setAutoFillBackground(true);
    QPalette yellow = NoInfo->palette();
    yellow.setColor(QPalette::Window, Qt::yellow);
    yellow.setColor(QPalette::WindowText, Qt::black);
    NoInfo->setPalette(yellow);
    monitorpanel = new QWidget(this);
    monitorpanel->setObjectName("monitorpanel");
    layout->addWidget(NoInfo, 1);
    layout->addWidget(monitorpanel, 1);
    auto* inner = new QVBoxLayout(monitorpanel);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->setSpacing(0);
    trelmpanel = new QWidget(monitorpanel);
    trelmpanel->setObjectName("trelmpanel");
    // The side panel takes no height here.
    trelmpanel->setFixedHeight(0);
    m_Pages = new TSurfacePageControl(monitorpanel);
    m_Pages->setObjectName("m_Pages");
    inner->addWidget(trelmpanel);
    inner->addWidget(m_Pages, 1);
    BindPageControl(m_Pages);
    m_Pages->OnResize = [this](TSurfacePageControl*) { m_PagesResize(); };
    trelmbuttonicon = {TrelmGlyph(true), TrelmGlyph(false)};
    // A child of m_Pages outside any layout, so it lies over the tab bar and m_PagesResize keeps
    // it at the right edge.
    trelm = new QToolButton(m_Pages);
    trelm->setObjectName("trelm");
    trelm->setAutoRaise(true);
    trelm->setFixedSize(20, 20);
    trelm->move(0, 0);
    connect(trelm, &QToolButton::clicked, this, [this] { trelmClick(); });
    RefreshTimer = new QTimer(this);
    connect(RefreshTimer, &QTimer::timeout, this, [this] { WMTimer(RefreshTimerId); });
    SessionTimer = new QTimer(this);
    SessionTimer->setSingleShot(true);
    connect(SessionTimer, &QTimer::timeout, this, [this] { WMTimer(SessionTimerId); });
    KeepAliveMs = SessionKeepAliveMs;
    RetryMs = SessionRetryMs;
    // The surface starts with the no-data notice and hidden; SetDevice shows it once a device is
    // attached.
    ShowFresh(false);
    hide();
}

TfrmDeviceSurface::~TfrmDeviceSurface() {
    // Timers stop first, so no refresh or keep-alive tick runs during teardown.
    RefreshTimer->stop();
    SessionTimer->stop();
    // Only an attached device has the front page's read runs registered with the poll monitor.
    if (Device) ActivatePage(m_Pages, false);
    // The controls call back into this form (displays, clicks, focus); free
    // them while the entries they refer to still exist.
    delete monitorpanel;
}

TSurfaceFactory DeviceSurfaceFactory(std::function<void(TfrmDeviceSurface&)> setup) {
    // Each call builds a new surface and runs setup on it before the cache sees it.
    return [setup = std::move(setup)]() -> std::shared_ptr<ISurfaceLoadTarget> {
        auto owned = std::make_unique<TfrmDeviceSurface>();
        if (setup) setup(*owned);
        // The cache owns the surface; should a container still holding it be
        // freed first, Qt frees the surface and the pointer finds it gone.
        const QPointer<TfrmDeviceSurface> guard(owned.get());
        return std::shared_ptr<TfrmDeviceSurface>(
            owned.release(), [guard](TfrmDeviceSurface*) { delete guard.data(); });
    };
}

uint64_t TfrmDeviceSurface::NowMs() const {
    return Clock->NowMs();
}

TDeviceMonitor* TfrmDeviceSurface::PollMonitor() const {
    // The monitor set for this surface, else the program's DeviceMonitor.
    return Monitor ? Monitor : DeviceMonitor.get();
}

// PAGECONTROL and the listed string-type names are accepted without building anything; ENTRY
// builds a control; any other name is stored as a string section and fails only when
// AddStringSection returns a negative result. A false result makes LoadSection report Failed.
bool TfrmDeviceSurface::HandleSection(const TSectionInfo& section) {
    const std::string& name = section.Name;
    if (name == "PAGECONTROL") return true;
    if (name == "ENTRY") return BuildEntry(section);
    if (name == "EVENTSTR" || name == "FUNCUNITSTR" || name == "SUBUNITSTR" ||
        name == "PERFORMANCE DATA" || name == "PERFORMANCE1")
        return true;
    return AddStringSection(section) >= 0;
}

// Each load gets a surface of its own, so only the reader state is reset.
void TfrmDeviceSurface::BeginLoad(std::string content) {
    StringSections.clear();
    CurrentLine.clear();
    RunLength = 0;
    // The stream owns the description text, which LoadSection reads one section at a time until
    // EndLoad drops it.
    DescStream = std::make_unique<TMemoryStream>();
    DescStream->Bytes = std::move(content);
}

// Failed when BeginLoad has not run or EndLoad already has; position is reported even when no
// section was found, so the caller always sees how far the read got.
ISurfaceLoadTarget::TSectionResult TfrmDeviceSurface::LoadSection(size_t& position) {
    if (!DescStream) return TSectionResult::Failed;
    TSectionInfo section;
    const bool read = ReadSection(*DescStream, CurrentLine, section);
    position = DescStream->Position;
    if (!read) return TSectionResult::NoSection;
    return HandleSection(section) ? TSectionResult::Handled : TSectionResult::Failed;
}

void TfrmDeviceSurface::EndLoad() {
    DescStream.reset();
}

const TComponentInfo* TfrmDeviceSurface::EntryAt(int index) const {
    // Negative or past-the-end indexes give nullptr, e.g. the -1 that m_PagesDrawTab passes for a
    // sheet without a box.
    if (index < 0 || static_cast<size_t>(index) >= Entries.size()) return nullptr;
    return &Entries[static_cast<size_t>(index)];
}

// ---------------------------------------------------------------------------
// Values

uint32_t TfrmDeviceSurface::GetEntryValue(int index) const {
    const TComponentInfo* entry = EntryAt(index);
    // An index without an entry reads as 0.
    return entry ? ::GetEntryValue(*entry, Image_) : 0;
}

std::string TfrmDeviceSurface::GetEntryString(int index) const {
    const TComponentInfo* entry = EntryAt(index);
    return entry ? ::GetEntryString(*entry, Image_) : std::string();
}

// Only TIniPanel controls take a caption, and the text is set only when it differs, so an
// unchanged value causes no repaint.
void TfrmDeviceSurface::SetPanelCaption(int index, const std::string& text) {
    const TComponentInfo* entry = EntryAt(index);
    auto* panel = entry ? dynamic_cast<TIniPanel*>(entry->Control) : nullptr;
    if (!panel) return;
    const QString caption = FromView(text);
    if (panel->text() != caption) panel->setText(caption);
}

void TfrmDeviceSurface::ShowCounter(int index) {
    // Each Show method below formats the entry's value from Image_ and hands the text to
    // SetPanelCaption.
    SetPanelCaption(index, CounterText(GetEntryValue(index), Entry(index).Format));
}

void TfrmDeviceSurface::ShowFloatValue(int index) {
    const TComponentInfo& entry = Entry(index);
    SetPanelCaption(index, FloatValueText(GetEntryValue(index), entry.Multiplier, entry.Format));
}

void TfrmDeviceSurface::ShowHexDump(int index) {
    SetPanelCaption(index, HexDumpText(Entry(index), Image_));
}

void TfrmDeviceSurface::ShowIP(int index) {
    SetPanelCaption(index, IpText(GetEntryValue(index)));
}

void TfrmDeviceSurface::ShowMAC(int index) {
    SetPanelCaption(index, MacText(Entry(index), Image_));
}

void TfrmDeviceSurface::ShowString(int index) {
    SetPanelCaption(index, GetEntryString(index));
}

void TfrmDeviceSurface::ShowSecCounter(int index) {
    SetPanelCaption(index, SecCounterText(GetEntryValue(index)));
}

void TfrmDeviceSurface::ShowDateTime(int index) {
    SetPanelCaption(index, DateTimeText(GetEntryValue(index)));
}

void TfrmDeviceSurface::ShowDateW(int index) {
    SetPanelCaption(index, DateWText(GetEntryValue(index)));
}

// The value selects an item of the entry's string section; with no match the panel gets
// button-face colours, no style and an empty caption. Texts[1] is the caption shown.
void TfrmDeviceSurface::ShowStatus(int index) {
    const TComponentInfo& entry = Entry(index);
    auto* panel = dynamic_cast<TIniPanel*>(entry.Control);
    if (!panel) return;
    const TStringSectionItem* item =
        FindStringItem(StringSections, entry.StrSection, GetEntryValue(index));
    panel->BrushColor = item ? item->BackColor : clBtnFace;
    panel->FontColor = item ? item->FontColor : clBtnText;
    panel->FontStyle = item ? item->Style : 0;
    SetPanelCaption(index, item ? item->Texts[1] : std::string());
    panel->update();
}

void TfrmDeviceSurface::ShowCheckBox(int index) {
    auto* box = dynamic_cast<TIniCheckBox*>(Entry(index).Control);
    if (!box) return;
    // Updating is 1 while the box is set from the image and 0 again after.
    box->Updating = 1;
    box->setChecked(GetEntryValue(index) != 0);
    box->Updating = 0;
}

// Only buttons with exactly two commands are shown. The session button is down while the device's
// control is held; any other is down while its value is nonzero, and only when Commands[1] has
// blocks, else it is left as it is. The caption comes from Commands[1] when down, Commands[0] when
// up.
void TfrmDeviceSurface::ShowSpeedButton(int index) {
    const TComponentInfo& entry = Entry(index);
    auto* button = dynamic_cast<TIniSpeedButton*>(entry.Control);
    if (!button || entry.Commands.size() != 2) return;
    bool down;
    if (index == SessionButton)
        down = Device && Device->GetControlHeld();
    else if (!entry.Commands[1].Blocks.empty())
        down = GetEntryValue(index) != 0;
    else
        return;
    button->setChecked(down);
    button->setText(FromView(entry.Commands[down ? 1 : 0].Caption));
}

void TfrmDeviceSurface::ShowComboSwitch(int index) {
    const TComponentInfo& entry = Entry(index);
    auto* combo = dynamic_cast<TIniComboBox*>(entry.Control);
    // A combo with focus is skipped, so a choice being made is not overwritten by a refresh.
    if (!combo || combo->hasFocus()) return;
    const TStringSectionItem* item =
        FindStringItem(StringSections, entry.StrSection, GetEntryValue(index));
    combo->ValueColor = item ? item->BackColor : clBtnFace;
    combo->ValueFontColor = item ? item->FontColor : clBtnText;
    combo->ValueFontStyle = item ? item->Style : 0;
    combo->ValueText = item ? FromView(item->Texts[1]) : QString();
    // findText gives -1 when no item matches ValueText, which leaves the combo with no current
    // item.
    combo->setCurrentIndex(
        combo->findText(combo->ValueText, Qt::MatchExactly | Qt::MatchCaseSensitive));
    combo->update();
}

void TfrmDeviceSurface::ShowEditValue(int index) {
    const TComponentInfo& entry = Entry(index);
    auto* edit = dynamic_cast<TIniDispEdit*>(entry.Control);
    std::string text;
    // When EditValueText reports false the edit keeps its text.
    if (!edit || !EditValueText(entry, Image_, text)) return;
    const QString shown = FromView(text);
    if (edit->text() != shown) edit->setText(shown);
}

void TfrmDeviceSurface::EntryMouseDown(QWidget* sender, QMouseEvent* event) {
    // Only a plain right click (right button alone, no Shift, Ctrl or Alt) on a tagged entry that
    // reads unit bytes posts its location line.
    if (event->button() != Qt::RightButton || event->buttons() != Qt::RightButton) return;
    if (event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier)) return;
    auto* tagged = dynamic_cast<TEntryTag*>(sender);
    const TComponentInfo* entry = tagged ? EntryAt(tagged->Tag) : nullptr;
    if (!entry || entry->Offsets.empty()) return;
    // The line carries the unit's own bytes; the status bar shows engine text.
    PostToMainForm(3, platform::Latin1ToUtf8(LocationLine(*entry, Image_)));
}

void TfrmDeviceSurface::RedisplayEntry(int index) {
    // Bounds are checked against Nodes; an entry node without a tag has no display to run.
    if (index < 0 || static_cast<size_t>(index) >= Nodes.size()) return;
    TEntryTag* tag = Nodes[static_cast<size_t>(index)].Tag;
    if (!tag) return;
    tag->RunDisplay();
    Entry(index).Control->update();
}

void TfrmDeviceSurface::DisplayAll() {
    for (size_t i = 0; i < Entries.size(); ++i) {
        TComponentInfo& entry = Entries[i];
        if (!entry.Control) continue;
        // The compare value is stored before redisplay, so UpdateControl later redisplays only
        // entries whose value moved away from it.
        entry.Value = GetCompareValue(entry, Image_);
        RedisplayEntry(static_cast<int>(i));
    }
}

void TfrmDeviceSurface::UpdateList(const std::vector<int>& list) {
    for (int index : list)
        UpdateControl(index);
}

void TfrmDeviceSurface::UpdateControl(int index) {
    // index must be a valid position in Nodes; it is not checked here.
    const TEntryNode& node = Nodes[static_cast<size_t>(index)];
    TComponentInfo& entry = Entry(index);
    // A group entry that reads the image is visible only while its value is 0; a hidden group
    // returns before its children are looked at.
    if (node.Group && !entry.Offsets.empty()) {
        const bool show = ::GetEntryValue(entry, Image_) == 0;
        // Visibility is set only when it differs from the wanted state.
        if (entry.Control->isHidden() == show) entry.Control->setVisible(show);
        if (!show) return;
    }
    // Children are updated before the entry itself, recursing down the tree.
    UpdateList(node.Children);
    if (!node.Tag || entry.Offsets.empty()) return;
    const uint32_t value = GetCompareValue(entry, Image_);
    // E.g. a stored 5 that reads 5 again does nothing; a 6 is stored, displayed and repainted.
    if (value == entry.Value) return;
    entry.Value = value;
    node.Tag->RunDisplay();
    entry.Control->update();
}

void TfrmDeviceSurface::ShowFresh(bool fresh) {
    NoInfo->setVisible(!fresh);
    monitorpanel->setVisible(fresh);
}

void TfrmDeviceSurface::RefreshValues() {
    if (!Device || Device->Released()) return;
    // exchange clears the flag, so each monitor update is taken once; the image copy is made under
    // the node's data lock.
    if (Device->Updated.exchange(0) != 0) {
        LastDataTime = NowMs();
        Image_ = Device->CopyData();
        const uint32_t crc = CalcCrc32(Image_.data(), Image_.size());
        // An unchanged CRC skips the rest, unless ForceChanged is set, as SetDevice does, so the
        // first data after attaching always redraws.
        if (crc == LastCrc && !ForceChanged) return;
        ForceChanged = false;
        Device->RebuildSubDevices();
        LastCrc = crc;
        // Controls are updated only while the surface is visible; a hidden one still rebuilds
        // sub-devices and records the CRC.
        if (!isHidden()) {
            UpdateList(PageRoots);
            UpdateList(SideRoots);
        }
        if (monitorpanel->isHidden()) ShowFresh(true);
        // A changed control repaints itself; the tabs take their colours from
        // the page entries' values and are drawn by their bar.
        UpdateTabs();
        return;
    }
    // With no update for longer than StaleAfterMs the notice returns; the isHidden test makes that
    // switch happen once.
    if (NoInfo->isHidden() && NowMs() - LastDataTime > StaleAfterMs) ShowFresh(false);
}

void TfrmDeviceSurface::UpdateTabs() {
    // Repainting the tab bars makes m_PagesDrawTab read the page entries' current values for their
    // colours.
    m_Pages->Tabs()->update();
    for (const std::vector<TSurfacePageControl*>& nested : NestedPages)
        for (TSurfacePageControl* pages : nested)
            pages->Tabs()->update();
}

void TfrmDeviceSurface::WMTimer(int timerId) {
    if (timerId == RefreshTimerId) RefreshValues();
    if (timerId == SessionTimerId) SessionKeepAlive();
}

// Detaching stops the timer, removes the front page's reads, ends a held session and hides;
// nullptr stops there. Attaching registers the sub-device table and config size, zeroes the image,
// forces a full display, builds the read runs and only then registers the front page, since
// ActivatePage adds the ranges built by BuildRuns.
void TfrmDeviceSurface::SetDevice(const std::shared_ptr<TDeviceNodeBase>& node) {
    RefreshTimer->stop();
    if (Device) {
        ActivatePage(m_Pages, false);
        if (Device->GetControlHeld()) SetSession(false);
        hide();
    }
    Device = node;
    if (!Device) return;
    ShowFresh(false);
    ShowTrelmBox(TrelmBoxVisible);
    SelectFirstPage();
    EnableEditing(false);
    EnableSessionButton(!Device->GetControlHeld());
    Device->SetSubDeviceTable(MirrorOffsets);
    Device->SetConfigSize(MaxOffset + 1);
    // E.g. MaxOffset 99 gives a 100-byte image of zeros, matching the config size given to the
    // device.
    Image_.assign(size_t{MaxOffset} + 1, 0);
    ForceChanged = true;
    DisplayAll();
    BuildRuns(Device->MaxRun.load());
    LastDataTime = NowMs();
    RefreshTimer->start(RefreshIntervalMs);
    ActivatePage(m_Pages, true);
    show();
}

// ---------------------------------------------------------------------------
// Pages and read runs

int TfrmDeviceSurface::EntryPage(int index) const {
    // Walks up from the entry's control to a scroll box whose parent is a tab sheet and returns
    // that sheet's Tag; -1 when there is none.
    const TComponentInfo* entry = EntryAt(index);
    if (!entry || !entry->Control) return -1;
    for (QWidget* w = entry->Control->parentWidget(); w; w = w->parentWidget()) {
        if (!dynamic_cast<TSurfaceScrollBox*>(w)) continue;
        if (auto* sheet = dynamic_cast<TSurfaceTabSheet*>(w->parentWidget())) return sheet->Tag;
    }
    return -1;
}

void TfrmDeviceSurface::FinishLoad() {
    // Each page collects the offsets of the entries placed on it; entries without offsets or on no
    // known page add nothing.
    TabMem.assign(static_cast<size_t>(PageCount), {});
    for (size_t i = 0; i < Entries.size(); ++i) {
        if (Entries[i].Offsets.empty()) continue;
        const int page = EntryPage(static_cast<int>(i));
        if (page < 0 || page >= PageCount) continue;
        TTabOffsets& offsets = TabMem[static_cast<size_t>(page)].Offsets;
        offsets.insert(offsets.end(), Entries[i].Offsets.begin(), Entries[i].Offsets.end());
    }
    // Every page reads the common offsets: listed once each, they cost each
    // page at most the image's size, however many pages add to them.
    TTabOffsets common = CommonOffsets;
    SortOffsets(common);
    // MaxOffset becomes the largest of the pages' last offsets after merging, 0 when no page reads
    // anything.
    MaxOffset = 0;
    for (TTabMemInfo& page : TabMem) {
        page.Offsets = PageOffsets(std::move(page.Offsets), common);
        if (!page.Offsets.empty()) MaxOffset = std::max<uint32_t>(MaxOffset, page.Offsets.back());
    }
    // RunLength 0 forces the next BuildRuns to rebuild the ranges for any nonzero maxRun.
    RunLength = 0;
}

void TfrmDeviceSurface::BuildRuns(uint8_t maxRun) {
    // Ranges already built for this maxRun are kept.
    if (maxRun == RunLength) return;
    for (TTabMemInfo& page : TabMem)
        page.Ranges = MakeRuns(page.Offsets, maxRun);
    RunLength = maxRun;
}

// Registers or removes the reads of the page control's front sheet with the poll monitor, then
// does the same for each page control nested in that page, each by its own front sheet. Sheets
// with a Tag outside the page count are ignored.
void TfrmDeviceSurface::ActivatePage(TSurfacePageControl* pages, bool on) {
    if (!pages || !Device) return;
    const TSurfaceTabSheet* sheet = SheetAt(pages, pages->FrontIndex);
    if (!sheet || sheet->Tag < 0 || sheet->Tag >= PageCount) return;
    const size_t page = static_cast<size_t>(sheet->Tag);
    TDeviceMonitor* monitor = PollMonitor();
    if (monitor && page < TabMem.size() && !TabMem[page].Ranges.empty()) {
        if (on)
            monitor->AddItems(TabMem[page].Ranges, Device);
        else
            monitor->RemoveItems(TabMem[page].Ranges, *Device);
    }
    if (page >= NestedPages.size()) return;
    for (TSurfacePageControl* nested : NestedPages[page])
        ActivatePage(nested, on);
}

void TfrmDeviceSurface::m_PagesChanging(TSurfacePageControl* sender) {
    ActivatePage(sender, false);
}

void TfrmDeviceSurface::m_PagesChange(TSurfacePageControl* sender) {
    ActivatePage(sender, true);
}

void TfrmDeviceSurface::BindPageControl(TSurfacePageControl* pages) {
    // FrontIndex changes between the two calls, so the old front sheet's reads are removed and the
    // new one's added; without a device only FrontIndex moves.
    pages->OnPageChange = [this](TSurfacePageControl* sender, int index) {
        // Without a device nothing is registered, so nothing moves.
        if (Device) m_PagesChanging(sender);
        sender->FrontIndex = index;
        if (Device) m_PagesChange(sender);
    };
    pages->Tabs()->OnDrawTab = [this, pages](QPainter& painter, int tab, const QRect& rect,
                                             bool active) {
        m_PagesDrawTab(pages, painter, tab, rect, active);
    };
}

void TfrmDeviceSurface::SelectFirstPage() {
    {
        // Signals are blocked while the index is set; FrontIndex is then set directly, so
        // SetDevice's ActivatePage registers the page. With no pages the index is -1 and
        // ActivatePage finds no sheet.
        const QSignalBlocker blocker(m_Pages);
        m_Pages->setCurrentIndex(0);
    }
    m_Pages->FrontIndex = m_Pages->currentIndex();
}

void TfrmDeviceSurface::m_PagesDrawTab(TSurfacePageControl* control, QPainter& painter, int tab,
                                       const QRect& rect, bool active) {
    const TSurfaceTabSheet* sheet = SheetAt(control, tab);
    // The tab's colours come from the string item for the value of the entry tagged on its sheet's
    // box; no box or no match gives button-face colours.
    const int index = sheet && sheet->Box ? sheet->Box->Tag : -1;
    const TComponentInfo* entry = EntryAt(index);
    const TStringSectionItem* item =
        entry ? FindStringItem(StringSections, entry->StrSection, GetEntryValue(index)) : nullptr;
    painter.save();
    painter.fillRect(rect, ColorFromWord(item ? item->BackColor : clBtnFace));
    const QString caption = control->tabText(tab);
    const QFontMetrics metrics(painter.font());
    // Centres the caption: e.g. a tab at x 10, 80 wide, with a 40-pixel caption, draws from x 30.
    const int x = rect.left() + (rect.width() - metrics.horizontalAdvance(caption)) / 2;
    const int y = rect.top() + (rect.height() - metrics.height()) / 2;
    painter.setClipRect(rect);
    painter.setPen(ColorFromWord(item ? item->FontColor : clBtnText));
    painter.drawText(x, y + metrics.ascent(), caption);
    painter.setClipping(false);
    // The active tab gets the style's focus frame; the others a one-pixel outline in the button
    // face colour.
    if (active) {
        QStyleOptionFocusRect focus;
        focus.initFrom(control);
        focus.rect = rect;
        focus.backgroundColor = ColorFromWord(SystemColorBit | 20);
        control->style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, control);
    } else {
        painter.setPen(ColorFromWord(clBtnFace));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(rect.adjusted(0, 0, -1, -1));
    }
    painter.restore();
}

void TfrmDeviceSurface::m_PagesResize() {
    // Keeps the button 2 pixels from the right edge: contents 400 wide and a 20-pixel button put
    // it at x 378.
    trelm->move(m_Pages->contentsRect().width() - trelm->width() - 2, 0);
}

// Page controls placed directly in the box's content are sized to keep their left inset on both
// sides and to end 5 pixels above the bottom: a 300 by 200 box with pages at (4, 10) gives 292 by
// 185.
void TfrmDeviceSurface::PageControlResize(TSurfaceScrollBox* sender) {
    auto* sheet = dynamic_cast<TSurfaceTabSheet*>(sender->parentWidget());
    if (!sheet || sheet->Tag < 0 || static_cast<size_t>(sheet->Tag) >= NestedPages.size()) return;
    for (TSurfacePageControl* pages : NestedPages[static_cast<size_t>(sheet->Tag)]) {
        if (pages->parentWidget() != sender->Content()) continue;
        pages->resize(sender->width() - 2 * pages->x(), sender->height() - pages->y() - 5);
    }
}

void TfrmDeviceSurface::ShowTrelmBox(uint8_t flag) {
    // Written to the shared flag, so the next device shown keeps this choice.
    TrelmBoxVisible = flag;
    trelmpanel->setVisible(flag != 0);
    trelm->setToolTip(flag ? "Hide Trelm Box" : "Show Trelm Box");
    trelm->setIcon(QIcon());
    trelm->setIcon(QIcon(trelmbuttonicon[flag ? 0 : 1]));
}

void TfrmDeviceSurface::trelmClick() {
    // Flips the shared flag between 0 and 1.
    ShowTrelmBox(TrelmBoxVisible ^ 1);
}
