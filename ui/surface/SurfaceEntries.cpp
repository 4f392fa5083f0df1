// TfrmDeviceSurface builders: one surface entry and its control per ENTRY
// section of a description file, with the shared keys, placement, captions,
// hints, commands, the containers (pages, page controls, group boxes and the
// side panel) and the value and input controls. Builders return the entry
// index, -1 when the file is corrupt, or -2 for an entry skipped without
// error. GUI thread only, while the file loads.

#include "DeviceSurface.h"

#include "SurfaceControls.h"
#include "Text.h"
#include "UiText.h"

#include <QLabel>

#include <cmath>

namespace {

// Widget coordinates stay within what the toolkit can hold.
constexpr double PlacementLimit = 1 << 24;

// This value is kept apart from -1 because BuildEntry fails only on -1, so a skipped entry lets
// the load go on.
constexpr int Skipped = -2;

// Sets part i (left, top, width, height) of the control's geometry.
void SetPlacementPart(QWidget* control, size_t part, int value) {
    QRect r = control->geometry();
    // Left and top move the rectangle and keep its size, while width and height keep its origin.
    // Any part from 3 up sets the height.
    switch (part) {
    case 0:
        r.moveLeft(value);
        break;
    case 1:
        r.moveTop(value);
        break;
    case 2:
        r.setWidth(value);
        break;
    default:
        r.setHeight(value);
        break;
    }
    control->setGeometry(r);
}

} // namespace

// A control of the builder's kind placed by the section; nullptr (and the
// control freed) when the placement fails.
template <typename T>
static T* NewPlaced(TfrmDeviceSurface& surface, QWidget* parent, const TSectionInfo& section) {
    // The control is freed before any entry exists, so no entry refers to it. show is needed
    // because a child added to a parent that is already visible stays hidden until it is shown.
    auto* control = new T(parent);
    if (!surface.ApplyPlacement(control, section)) {
        delete control;
        return nullptr;
    }
    control->show();
    return control;
}

std::vector<int>& TfrmDeviceSurface::ChildList(int parent) {
    // RootPages and RootSide select the two root lists. Any other parent must be an existing entry
    // index into Nodes.
    if (parent == RootPages) return PageRoots;
    if (parent == RootSide) return SideRoots;
    return Nodes[static_cast<size_t>(parent)].Children;
}

TComponentInfo& TfrmDeviceSurface::BindEntry(int index, QWidget* control, TEntryTag* tag,
                                             int parent, const TSectionInfo& section) {
    TComponentInfo& entry = Entry(index);
    entry.Control = control;
    TEntryNode& node = Nodes[static_cast<size_t>(index)];
    // Without a tag (edit entries), the control's Tag stays -1 and the node has no tag until the
    // builder sets them.
    if (tag) {
        tag->Tag = index;
        node.Tag = tag;
    }
    node.Group = dynamic_cast<TSurfaceGroupBox*>(control) != nullptr;
    // The hint is applied last because ApplyHint needs entry.Control to be set.
    ChildList(parent).push_back(index);
    ApplyHint(section, entry);
    return entry;
}

int TfrmDeviceSurface::FindEntry(const std::string& name) const {
    const auto found = EntryNames.find(name);
    return found == EntryNames.end() ? -1 : found->second;
}

int TfrmDeviceSurface::NamedEntry(const TSectionInfo& section, std::string_view key) const {
    // Returns -1 when the key is missing or names no entry.
    const std::string* name = KeyValue(section, key);
    return name ? FindEntry(*name) : -1;
}

TSurfaceScrollBox* TfrmDeviceSurface::NamedPage(const TSectionInfo& section,
                                                std::string_view key) const {
    const TComponentInfo* entry = EntryAt(NamedEntry(section, key));
    return entry ? dynamic_cast<TSurfaceScrollBox*>(entry->Control) : nullptr;
}

TSurfaceGroupBox* TfrmDeviceSurface::FindGroup(const TSectionInfo& section) const {
    const TComponentInfo* entry = EntryAt(NamedEntry(section, "GROUPNUM"));
    return entry ? dynamic_cast<TSurfaceGroupBox*>(entry->Control) : nullptr;
}

bool TfrmDeviceSurface::BuildEntry(const TSectionInfo& section) {
    const std::string* typ = KeyValue(section, "TYP");
    // A section without TYP is corrupt, while an unknown type is passed over. The type is matched
    // upper-cased, and a builder's -2 or index both count as success.
    if (!typ) return false;
    using TBuilder = int (TfrmDeviceSurface::*)(const TSectionInfo&);
    static const std::unordered_map<std::string, TBuilder> builders{
        {"ETABSHEET", &TfrmDeviceSurface::BuildTabSheet},
        {"EGROUPBOX", &TfrmDeviceSurface::BuildGroupBox},
        {"EPANEL", &TfrmDeviceSurface::BuildPanel},
        {"ESPEEDBUTTON", &TfrmDeviceSurface::BuildSpeedButton},
        {"ECOMBOSWITCH", &TfrmDeviceSurface::BuildComboSwitch},
        {"EEDIT", &TfrmDeviceSurface::BuildEdit},
        {"EDISPEDIT", &TfrmDeviceSurface::BuildDispEdit},
        {"ECHECKBOX", &TfrmDeviceSurface::BuildCheckBox},
        {"EPAGECONTROL", &TfrmDeviceSurface::BuildPageControl},
    };
    const auto builder = builders.find(platform::UpperAscii(*typ));
    if (builder == builders.end()) return true;
    return (this->*builder->second)(section) != -1;
}

bool TfrmDeviceSurface::ReadOffsets(const TSectionInfo& section, TComponentInfo& entry,
                                    bool* offsFault) {
    // The OFFS form is "start,count", with count 1 when absent: "0x10,3" gives 16, 17 and 18. A
    // count of zero or less is accepted and adds no offsets. The last offset is computed in 64
    // bits, so start 0xFFFE with count 3 reaches 0x10000 and fails without overflow. Only this
    // form reports offsFault.
    if (const std::string* offs = KeyValue(section, "OFFS")) {
        std::string rest = *offs, token;
        std::optional<int32_t> start, count = 1;
        if (NextToken(rest, token, false, ',')) start = ParseNedInt(token);
        if (start && NextToken(rest, token, false, ',')) count = ParseNedInt(token);
        const bool inRange =
            start && count &&
            (*count <= 0 || (*start >= 0 && int64_t{*start} + *count - 1 <= 0xFFFF));
        if (!inRange) {
            if (offsFault) *offsFault = true;
            return false;
        }
        for (int32_t i = 0; i < *count; ++i)
            entry.Offsets.push_back(static_cast<uint16_t>(*start + i));
        return true;
    }
    // Without OFFS, the keys OFFS0, OFFS1 and so on are read until the first missing one, so a
    // section with only OFFS0 and OFFS2 gives just OFFS0's value.
    for (int n = 0;; ++n) {
        const std::string* value = KeyValue(section, "OFFS" + std::to_string(n));
        if (!value) return true;
        const auto offset = ParseNedInt(*value);
        if (!offset || *offset < 0 || *offset > 0xFFFF) return false;
        entry.Offsets.push_back(static_cast<uint16_t>(*offset));
    }
}

void TfrmDeviceSurface::AddCommonOffsets(std::span<const uint16_t> offsets) {
    // Every page reads them anyway: a repeat adds nothing to its runs, so
    // many tab sheets over the same bytes cost no more than one.
    for (const uint16_t offset : offsets) {
        // CommonListed keeps each offset once, in the order it was first seen.
        if (CommonListed.test(offset)) continue;
        CommonListed.set(offset);
        CommonOffsets.push_back(offset);
    }
}

int TfrmDeviceSurface::ParseEntry(const TSectionInfo& section, bool nameRequired, bool addToCommon,
                                  bool* offsFault) {
    std::string name;
    if (nameRequired) {
        const std::string* value = KeyValue(section, "NAME");
        // A missing name, or one already in use, makes the file corrupt.
        if (!value || FindEntry(*value) >= 0) return -1;
        name = *value;
    }
    // The entry and its node are appended before the remaining keys are checked, so Entries and
    // Nodes keep the same length. A later -1 leaves them appended.
    const int index = static_cast<int>(Entries.size());
    TComponentInfo& entry = Entries.emplace_back();
    Nodes.emplace_back();
    entry.Name = name;
    // Unnamed entries all register under the empty name, and only the first of them is kept.
    EntryNames.emplace(name, index); // the first entry of a name counts
    if (const std::string* strSection = KeyValue(section, "STRSECTION")) {
        entry.StrSection = FindStringSection(*strSection);
        if (entry.StrSection < 0) return -1;
    }
    if (const std::string* value = KeyValue(section, "INDEX")) {
        const auto parsed = ParseNedInt(*value);
        if (!parsed) return -1;
        // INDEX keeps the 32-bit pattern, so -1 becomes 0xFFFFFFFF.
        entry.Index = static_cast<uint32_t>(*parsed);
    }
    if (!ReadOffsets(section, entry, offsFault)) return -1;
    if (addToCommon) AddCommonOffsets(entry.Offsets);
    if (const std::string* value = KeyValue(section, "ALLOW"))
        entry.Allow = static_cast<uint32_t>(ParseNedInt(*value).value_or(0));
    return index;
}

bool TfrmDeviceSurface::ApplyPlacement(QWidget* control, const TSectionInfo& section) {
    // Values are in 96-dpi units, scaled to the logical dpi and rounded: at 144 dpi the scale is
    // 1.5 and a LEFT of 10 becomes 15. The clamp holds huge values at ±2^24.
    const double scale = LogicalDpi / 96.0;
    auto place = [&](size_t part, const std::string& text) {
        const auto value = ParseNedInt(text);
        if (!value) return false;
        const double scaled =
            std::clamp(std::nearbyint(*value * scale), -PlacementLimit, PlacementLimit);
        SetPlacementPart(control, part, static_cast<int>(scaled));
        return true;
    };
    // DIM holds up to four comma-separated parts and repeats the last one for any that are
    // missing: "5,6,40" gives left 5, top 6, width 40 and height 40, and "8" sets all four to 8.
    // Tokens past the fourth are ignored, and a DIM with no token fails.
    if (const std::string* dim = KeyValue(section, "DIM")) {
        std::string rest = *dim, token, last;
        size_t part = 0;
        for (; part < 4 && NextToken(rest, token, false, ','); ++part) {
            if (!place(part, token)) return false;
            last = token;
        }
        if (part == 0) return false;
        for (; part < 4; ++part)
            place(part, last);
        return true;
    }
    // Without DIM, all four keys are required.
    static constexpr std::string_view keys[] = {"LEFT", "TOP", "WIDTH", "HEIGHT"};
    for (size_t part = 0; part < 4; ++part) {
        const std::string* value = KeyValue(section, keys[part]);
        if (!value || !place(part, *value)) return false;
    }
    return true;
}

bool TfrmDeviceSurface::ParseCaption(std::string& caption) const {
    // A leading digit is the caption's level. With CaptionLevel 2, "1Setup" becomes "Setup" and
    // "2Setup" returns false, so the builder skips the entry. Only the first character counts, and
    // a caption without a digit is left unchanged.
    if (caption.empty() || caption[0] < '0' || caption[0] > '9') return true;
    if (caption[0] - '0' >= CaptionLevel) return false;
    caption.erase(0, 1);
    return true;
}

void TfrmDeviceSurface::ApplyHint(const TSectionInfo& section, TComponentInfo& entry) {
    const std::string* hint = KeyValue(section, "HINT");
    // An empty hint, or an entry without a control, sets no tooltip.
    if (!hint || hint->empty() || !entry.Control) return;
    entry.Control->setToolTip(FromView(*hint));
}

bool TfrmDeviceSurface::ParseCommand(TCommandInfo& info, std::string_view text) {
    // The first token is the label, unescaped. The rest splits at '|' into byte blocks, and each
    // block splits at ','. "Reset,1,2|3" gives caption "Reset" and blocks {1,2} and {3}. A byte
    // outside 0..255 returns false, with the blocks read so far left in info.
    std::string rest(platform::Trim(text)), label;
    if (!NextToken(rest, label, true, ',')) return false;
    info.Caption = label;
    std::string group, byteText;
    while (NextToken(rest, group, false, '|')) {
        TArrayOfByte& block = info.Blocks.emplace_back();
        while (NextToken(group, byteText, false, ',')) {
            const auto value = ParseNedInt(byteText);
            if (!value || *value < 0 || *value > 255) return false;
            block.push_back(static_cast<uint8_t>(*value));
        }
    }
    return true;
}

void TfrmDeviceSurface::ReadCommands(const TSectionInfo& section, TComponentInfo& entry,
                                     std::string_view key, bool labelled) {
    // Keys are numbered from 0 until the first gap. Unlabelled values get a leading comma, so the
    // label is empty and the whole text is bytes. A value that fails to parse still adds its
    // command.
    for (int n = 0;; ++n) {
        const std::string* value = KeyValue(section, std::string(key) + std::to_string(n));
        if (!value) return;
        ParseCommand(entry.Commands.emplace_back(), labelled ? *value : "," + *value);
    }
}

// ---------------------------------------------------------------------------
// Containers

void TfrmDeviceSurface::RegisterNested(TSurfaceScrollBox* box, TSurfacePageControl* pages) {
    // Nested page controls are listed by the page number of the tab sheet that holds the box, and
    // the list grows as needed. A box that is not on a tab sheet registers nothing.
    auto* sheet = dynamic_cast<TSurfaceTabSheet*>(box->parentWidget());
    if (!sheet) return;
    const size_t page = static_cast<size_t>(sheet->Tag);
    if (NestedPages.size() <= page) NestedPages.resize(page + 1);
    NestedPages[page].push_back(pages);
}

void TfrmDeviceSurface::CoverOnPage(QWidget* control) {
    // The chain follows how a scroll area holds its content: control, content widget, viewport,
    // scroll area. Only controls placed directly on that box's content widget widen it.
    QWidget* viewport = control->parentWidget() ? control->parentWidget()->parentWidget() : nullptr;
    auto* box = viewport ? dynamic_cast<TSurfaceScrollBox*>(viewport->parentWidget()) : nullptr;
    if (box && box->Content() == control->parentWidget()) box->Cover(control->geometry());
}

int TfrmDeviceSurface::BuildTabSheet(const TSectionInfo& section) {
    // SideShift applies to the groups read after this sheet, so each sheet starts with none.
    SideShift = 0;
    if (const std::string* system = KeyValue(section, "SYSTEM")) {
        const auto value = ParseNedInt(*system);
        if (!value) return -1;
        // A SYSTEM sheet above 0 builds no page. It registers MirrorRecordOffsets consecutive
        // offsets from SYSINFO2AT in the common list, or is skipped if that key is absent. The
        // bound is checked on the start after it is cut to 16 bits.
        if (*value > 0) {
            const std::string* at = KeyValue(section, "SYSINFO2AT");
            if (!at) return Skipped;
            const auto base = ParseNedInt(*at);
            if (!base) return -1;
            const uint16_t start = static_cast<uint16_t>(*base);
            if (start + MirrorRecordOffsets - 1 > 0xFFFF) return -1;
            MirrorOffsets.push_back(start);
            std::array<uint16_t, MirrorRecordOffsets> record;
            for (uint32_t i = 0; i < MirrorRecordOffsets; ++i)
                record[i] = static_cast<uint16_t>(start + i);
            AddCommonOffsets(record);
            return Skipped;
        }
    }
    const std::string* captionValue = KeyValue(section, "CAPTION");
    std::string caption = captionValue ? *captionValue : std::string();
    if (!ParseCaption(caption)) return Skipped;
    const int index = ParseEntry(section, true, false);
    if (index < 0) return -1;
    TComponentInfo& entry = Entry(index);
    AddCommonOffsets(entry.Offsets);
    TSurfacePageControl* pages = m_Pages;
    int parent = RootPages;
    // A PAGECONTROL key naming a page control entry puts the sheet there, under that entry's
    // index. Otherwise the sheet goes to the main page control as a root page.
    if (const TComponentInfo* named = EntryAt(NamedEntry(section, "PAGECONTROL"))) {
        if (auto* nested = dynamic_cast<TSurfacePageControl*>(named->Control)) {
            pages = nested;
            parent = nested->Tag;
        }
    }
    auto* sheet = new TSurfaceTabSheet;
    // Sheet numbers run in load order across all page controls, and RegisterNested uses them to
    // index NestedPages.
    sheet->Tag = PageCount++;
    auto* box = new TSurfaceScrollBox(sheet);
    sheet->Box = box;
    pages->addTab(sheet, FromView(caption));
    BindEntry(index, box, box, parent, section);
    return index;
}

int TfrmDeviceSurface::BuildPageControl(const TSectionInfo& section) {
    // The caption only filters by level; a page control shows no caption.
    if (const std::string* captionValue = KeyValue(section, "CAPTION")) {
        std::string caption = *captionValue;
        if (!ParseCaption(caption)) return Skipped;
    }
    if (!KeyValue(section, "PAGENUM")) return Skipped;
    TSurfaceScrollBox* box = NamedPage(section, "PAGENUM");
    if (!box) return -1;
    auto* pages = NewPlaced<TSurfacePageControl>(*this, box->Content(), section);
    if (!pages) return -1;
    const int index = ParseEntry(section, true, false);
    if (index < 0) return -1;
    // box->Tag is the page's entry index, so the page control becomes a child of that page.
    BindEntry(index, pages, pages, box->Tag, section);
    CoverOnPage(pages);
    RegisterNested(box, pages);
    // Each page control on a page sets the same resize handler on the page's box.
    box->OnResize = [this](TSurfaceScrollBox* sender) { PageControlResize(sender); };
    BindPageControl(pages);
    return index;
}

int TfrmDeviceSurface::BuildGroupBox(const TSectionInfo& section) {
    const std::string* captionValue = KeyValue(section, "CAPTION");
    std::string caption = captionValue ? *captionValue : std::string();
    if (!ParseCaption(caption)) return Skipped;
    if (!KeyValue(section, "PAGENUM")) return Skipped;
    // A caption of TRELM, in any case, puts the group on the side panel instead of a page, and the
    // group then shows that caption as its title.
    const bool onSidePanel = platform::EqualsNoCase(caption, "TRELM");
    QWidget* parent = trelmpanel;
    if (!onSidePanel) {
        TSurfaceScrollBox* box = NamedPage(section, "PAGENUM");
        if (!box) return -1;
        parent = box->Content();
    }
    auto* group = NewPlaced<TSurfaceGroupBox>(*this, parent, section);
    if (!group) return -1;
    const int index = ParseEntry(section, true, false);
    if (index < 0) return -1;
    const int parentIndex = onSidePanel ? RootSide : NamedEntry(section, "PAGENUM");
    const TComponentInfo& entry = BindEntry(index, group, group, parentIndex, section);
    // A group with offsets starts hidden; one without offsets starts visible.
    group->setVisible(entry.Offsets.empty());
    group->setTitle(FromView(caption));
    group->move(group->x(), group->y() + SideShift);
    if (onSidePanel) {
        // A side-panel group is moved to y 5, and the panel is sized to fit it with 5 pixels
        // below. SideShift then moves the groups read later, up to the next sheet, up by this
        // group's old bottom. For example, a side group at y 200 and 80 high gives SideShift -280
        // and a panel 90 high, and a following page group at y 300 moves to 20.
        SideShift = -(group->y() + group->height());
        group->move(group->x(), 5);
        trelmpanel->setFixedHeight(2 * group->y() + group->height());
    }
    CoverOnPage(group);
    return index;
}

// ---------------------------------------------------------------------------
// Value and input entries

void TfrmDeviceSurface::AddLabel(const TSectionInfo& section, QWidget* group, QWidget* control) {
    const std::string* caption = KeyValue(section, "LABELCAPTION");
    if (!caption) return;
    auto* label = new QLabel(FromView(*caption), group);
    label->adjustSize();
    const int width = label->width();
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // By default the label sits left of the control with a one-pixel gap and the control's height,
    // so a control at x 100 with a label 40 wide puts the label at x 59. RIGHT puts it one pixel
    // after the control, and TOP puts it above the control at the control's width.
    label->setGeometry(control->x() - width - 1, control->y(), width, control->height());
    const std::string* pos = KeyValue(section, "LABELPOS");
    const std::string where = pos ? platform::UpperAscii(*pos) : std::string();
    if (where == "RIGHT")
        label->move(control->x() + control->width() + 1, control->y());
    else if (where == "TOP")
        label->setGeometry(control->x(), control->y() - label->height() - 1, control->width(),
                           label->height());
    if (const std::string* hint = KeyValue(section, "LABELHINT"))
        label->setToolTip(FromView(*hint));
    label->setBuddy(control);
    // The label's text becomes the control's accessible name, except for value panels.
    if (!dynamic_cast<TIniPanel*>(control)) control->setAccessibleName(label->text());
    label->show();
}

void TfrmDeviceSurface::BindPanelNature(TIniPanel* panel, const TSectionInfo& section) {
    using TShow = void (TfrmDeviceSurface::*)(int);
    static const std::unordered_map<std::string, TShow> natures{
        {"COUNTER", &TfrmDeviceSurface::ShowCounter},
        {"STATUS", &TfrmDeviceSurface::ShowStatus},
        {"DATEW", &TfrmDeviceSurface::ShowDateW},
        {"SECCOUNTER", &TfrmDeviceSurface::ShowSecCounter},
        {"STRING", &TfrmDeviceSurface::ShowString},
        {"HEXDUMP", &TfrmDeviceSurface::ShowHexDump},
        {"DATETIME", &TfrmDeviceSurface::ShowDateTime},
        {"IP", &TfrmDeviceSurface::ShowIP},
        {"MAC", &TfrmDeviceSurface::ShowMAC},
        {"FLOATVALUE", &TfrmDeviceSurface::ShowFloatValue},
    };
    const std::string* nature = KeyValue(section, "NATURE");
    if (!nature) return;
    const auto found = natures.find(platform::UpperAscii(*nature));
    if (found == natures.end()) return;
    const TShow show = found->second;
    // A missing or unknown NATURE leaves OnDisplay empty, so Display does nothing for the panel.
    panel->OnDisplay = [this, show](int index) { (this->*show)(index); };
}

int TfrmDeviceSurface::BuildPanel(const TSectionInfo& section) {
    const int groupIndex = NamedEntry(section, "GROUPNUM");
    const TComponentInfo* groupEntry = EntryAt(groupIndex);
    // A panel whose group is missing is skipped rather than treated as corrupt, unlike the other
    // value builders. A named entry that is not a group box is corrupt.
    if (!groupEntry) return Skipped;
    auto* group = dynamic_cast<TSurfaceGroupBox*>(groupEntry->Control);
    if (!group) return -1;
    auto* panel = NewPlaced<TIniPanel>(*this, group, section);
    if (!panel) return -1;
    // Panels in a side-panel group add their offsets to the common list.
    const int index = ParseEntry(section, false, group->parentWidget() == trelmpanel);
    if (index < 0) return -1;
    TComponentInfo& entry = BindEntry(index, panel, panel, group->Tag, section);
    AddLabel(section, group, panel);
    // A zero-width panel is undone in reverse order of ParseEntry and BindEntry. The name is
    // erased only if it points at this entry, and the child list's last item is this entry because
    // BindEntry pushed it. The label made by AddLabel stays.
    if (panel->width() == 0) {
        // A plain label: the entry goes again, with the name it registered.
        const auto named = EntryNames.find(entry.Name);
        if (named != EntryNames.end() && named->second == index) EntryNames.erase(named);
        ChildList(group->Tag).pop_back();
        Nodes.pop_back();
        Entries.pop_back();
        delete panel;
        return index;
    }
    panel->OnMouseDown = [this](QWidget* sender, QMouseEvent* event) {
        EntryMouseDown(sender, event);
    };
    BindPanelNature(panel, section);
    if (const std::string* multiplier = KeyValue(section, "MULTIPLIER"))
        entry.Multiplier = platform::ParseDecimal(*multiplier).value_or(1.0);
    if (const std::string* format = KeyValue(section, "FORMAT")) entry.Format = *format;
    return index;
}

int TfrmDeviceSurface::BuildCheckBox(const TSectionInfo& section) {
    TSurfaceGroupBox* group = FindGroup(section);
    if (!group) return -1;
    auto* box = NewPlaced<TIniCheckBox>(*this, group, section);
    if (!box) return -1;
    const int index = ParseEntry(section, false, false);
    if (index < 0) return -1;
    TComponentInfo& entry = BindEntry(index, box, box, group->Tag, section);
    const std::string* pos = KeyValue(section, "CAPTIONPOS");
    // Right-to-left layout puts the caption to the left of the box's indicator.
    if (pos && platform::EqualsNoCase(*pos, "LEFT")) box->setLayoutDirection(Qt::RightToLeft);
    if (const std::string* caption = KeyValue(section, "CAPTION")) box->setText(FromView(*caption));
    // Commands[0] exists even without CHECK. Only when UNCHECK parses with at least one block does
    // the box get a display and a click handler; otherwise it keeps a single command.
    entry.Commands.resize(1);
    const std::string* check = KeyValue(section, "CHECK");
    if (!check) return index;
    ParseCommand(entry.Commands[0], *check);
    const std::string* uncheck = KeyValue(section, "UNCHECK");
    if (!uncheck) return index;
    ParseCommand(entry.Commands.emplace_back(), *uncheck);
    if (entry.Commands[1].Blocks.empty()) {
        entry.Commands.resize(1);
        return index;
    }
    box->OnDisplay = [this](int i) { ShowCheckBox(i); };
    connect(box, &QCheckBox::clicked, this, [this, box] { CheckBoxClick(box); });
    return index;
}

int TfrmDeviceSurface::BuildComboSwitch(const TSectionInfo& section) {
    TSurfaceGroupBox* group = FindGroup(section);
    if (!group) return -1;
    auto* combo = NewPlaced<TIniComboBox>(*this, group, section);
    if (!combo) return -1;
    bool offsFault = false;
    const int index = ParseEntry(section, false, false, &offsFault);
    // Here only a fault in the OFFS form is corrupt; any other ParseEntry failure skips the entry.
    if (index < 0) return offsFault ? -1 : Skipped;
    combo->OnDisplay = [this](int i) { ShowComboSwitch(i); };
    TComponentInfo& entry = BindEntry(index, combo, combo, group->Tag, section);
    const std::string* listName = KeyValue(section, "DROPLISTSECTION");
    const int list = listName ? FindStringSection(*listName) : -1;
    // Without a DROPLISTSECTION that names a string section, the box gets no items, commands,
    // label or choice handler.
    if (list < 0) return index;
    const TStringSection& items = StringSections[static_cast<size_t>(list)];
    combo->setMaxVisibleItems(std::max<int>(1, static_cast<int>(items.Items.size())));
    // Each list row shows the second text of its string item.
    for (const TStringSectionItem& item : items.Items)
        combo->addItem(FromView(item.Texts[1]));
    ReadCommands(section, entry, "SWITCH", false);
    AddLabel(section, group, combo);
    // Adding items to an empty box makes item 0 current, so setting -1 leaves the edit part to
    // ValueText.
    combo->setCurrentIndex(-1);
    // activated fires only for the user's choice, not for setCurrentIndex.
    connect(combo, &QComboBox::activated, this,
            [this, combo](int chosen) { ComboSwitchChange(combo, chosen); });
    return index;
}

int TfrmDeviceSurface::BuildSpeedButton(const TSectionInfo& section) {
    TSurfaceGroupBox* group = FindGroup(section);
    if (!group) return -1;
    auto* button = NewPlaced<TIniSpeedButton>(*this, group, section);
    if (!button) return -1;
    const int index = ParseEntry(section, false, false);
    if (index < 0) return -1;
    TComponentInfo& entry = BindEntry(index, button, button, group->Tag, section);
    entry.Commands.resize(1);
    const std::string* down = KeyValue(section, "SWITCHDOWN");
    // Without SWITCHDOWN the button keeps one empty command, no caption and no click handler.
    if (!down) return index;
    ParseCommand(entry.Commands[0], *down);
    button->setText(FromView(entry.Commands[0].Caption));
    connect(button, &QToolButton::clicked, this, [this, button] { SpeedButtonClick(button); });
    button->OnMouseDown = [this](QWidget* sender, QMouseEvent* event) {
        EntryMouseDown(sender, event);
    };
    const std::string* up = KeyValue(section, "SWITCHUP");
    // A missing SWITCHUP, or one with no blocks, leaves a momentary button with one command.
    if (!up) return index;
    ParseCommand(entry.Commands.emplace_back(), *up);
    if (entry.Commands[1].Blocks.empty()) {
        entry.Commands.resize(1);
        return index;
    }
    // With both commands, SWITCHDOWN must have a block. A first block of at least four bytes
    // beginning 255, 255, 1 makes this button SessionButton.
    if (entry.Commands[0].Blocks.empty()) return -1;
    const TArrayOfByte& first = entry.Commands[0].Blocks[0];
    if (first.size() >= 4 && first[0] == 255 && first[1] == 255 && first[2] == 1)
        SessionButton = index;
    // Only the two-command button toggles and shows its value.
    button->setCheckable(true);
    button->OnDisplay = [this](int i) { ShowSpeedButton(i); };
    return index;
}

int TfrmDeviceSurface::BuildEdit(const TSectionInfo& section) {
    TSurfaceGroupBox* group = FindGroup(section);
    if (!group) return -1;
    auto* edit = NewPlaced<TSurfaceMaskEdit>(*this, group, section);
    return edit ? BuildEditEntry(section, group, edit, false) : -1;
}

int TfrmDeviceSurface::BuildDispEdit(const TSectionInfo& section) {
    TSurfaceGroupBox* group = FindGroup(section);
    if (!group) return -1;
    auto* edit = NewPlaced<TIniDispEdit>(*this, group, section);
    return edit ? BuildEditEntry(section, group, edit, true) : -1;
}

int TfrmDeviceSurface::BuildEditEntry(const TSectionInfo& section, TSurfaceGroupBox* group,
                                      TSurfaceMaskEdit* edit, bool display) {
    const int index = ParseEntry(section, false, false);
    if (index < 0) return -1;
    // No tag is bound here; Tag and the node's tag are set only for an edit that has a COMMAND.
    TComponentInfo& entry = BindEntry(index, edit, nullptr, group->Tag, section);
    if (display) AddLabel(section, group, edit);
    const std::string* mode = KeyValue(section, "SENDMODE");
    // StrSection holds the SENDMODE number, which is 0 when the key is absent or not a number.
    entry.StrSection = mode ? ParseNedInt(*mode).value_or(0) : 0;
    // Mode 6 on a display edit gets a fixed mask, and a MASK key applied afterwards replaces it.
    if (display && entry.StrSection == 6)
        edit->setInputMask(FromView(TranslateEditMask("9999-99-99")));
    if (const std::string* mask = KeyValue(section, "MASK"))
        edit->setInputMask(FromView(TranslateEditMask(*mask)));
    if (const std::string* length = KeyValue(section, "LENGTH"))
        if (const auto max = ParseNedInt(*length)) edit->setMaxLength(*max);
    if (const std::string* password = KeyValue(section, "PASSWORD"))
        if (platform::Trim(*password) == "1") {
            edit->setEchoMode(QLineEdit::Password);
            edit->setStyleSheet("lineedit-password-character: 42");
        }
    const std::string* command = KeyValue(section, "COMMAND");
    // An edit without COMMAND is disabled.
    if (!command) {
        edit->setEnabled(false);
        return index;
    }
    edit->Tag = index;
    Nodes[static_cast<size_t>(index)].Tag = edit;
    connect(edit, &QLineEdit::returnPressed, this, [this, edit] { EditKeyPress(edit); });
    if (display) edit->OnDisplay = [this](int i) { ShowEditValue(i); };
    // The command text has no label, so a comma is put in front. A failed parse is corrupt only
    // for a display edit; a plain edit keeps its index.
    const bool parsed = ParseCommand(entry.Commands.emplace_back(), "," + *command);
    return display && !parsed ? -1 : index;
}
