#pragma once

// Pure surface logic, without widget code: the entry records, value
// extraction from a configuration image, the display texts of the value
// natures, edit-mask translation, and the read runs of a page.

#include "DeviceMonitor.h"
#include "NedReader.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class QWidget;

using TArrayOfByte = std::vector<uint8_t>;

// One command of a control: byte groups sent together, and its label.
struct TCommandInfo {
    std::vector<TArrayOfByte> Blocks;
    std::string Caption;
};

// One surface entry.
struct TComponentInfo {
    QWidget* Control = nullptr; // owned by the surface's widget tree
    std::string Name;
    uint32_t Value = 0;
    std::vector<uint16_t> Offsets;
    int32_t StrSection = -1; // SENDMODE for edits
    uint32_t Index = 0;
    double Multiplier = 1.0;
    std::string Format;
    uint32_t Allow = 0;
    std::vector<TCommandInfo> Commands;
};

using TTabOffsets = std::vector<uint16_t>;

// One page's offsets (sorted) and the runs that cover them.
struct TTabMemInfo {
    TTabOffsets Offsets;
    TTabRanges Ranges;
};

using TImage = std::span<const uint8_t>;

// Entries with this many offsets or more carry a change stamp, not a value.
inline constexpr size_t StampOffsets = 5;
// Two offsets further apart than this start a new run.
inline constexpr uint32_t RunGapLimit = 21;

// The byte at offset; 0 past the end of the image.
uint8_t ImageByte(TImage image, uint32_t offset);
// Little-endian over the listed offsets (1..4), bytes past the end as 0.
uint32_t RawEntryValue(const TComponentInfo& entry, TImage image);
// The INDEX-selected value of 1..4 offsets; 0 when any offset lies past the
// end of the image or the entry has no or too many offsets.
uint32_t GetEntryValue(const TComponentInfo& entry, TImage image);
// CRC-32 of the bytes from the first offset on, as many as the entry has
// offsets, cut at the image end.
uint32_t GetEntryStamp(const TComponentInfo& entry, TImage image);
// What the refresh compares: the stamp (5+ offsets) or the value.
uint32_t GetCompareValue(const TComponentInfo& entry, TImage image);
// The bytes at the offsets as characters, up to a zero byte or the end.
std::string GetEntryString(const TComponentInfo& entry, TImage image);

// The item that the value selects in a string section: the first of that
// number, else the first item; nullptr without section or items.
const TStringSectionItem* FindStringItem(const std::vector<TStringSection>& sections,
                                         int32_t section, uint32_t value);
// Position of that item in its section (0 when none matches).
int FindTabIndex(const TStringSection& section, uint32_t value);

// Display texts of the value natures.
std::string CounterText(uint32_t value, std::string_view format);
std::string FloatValueText(uint32_t value, double multiplier, std::string_view format);
std::string HexDumpText(const TComponentInfo& entry, TImage image);
std::string IpText(uint32_t value);
std::string MacText(const TComponentInfo& entry, TImage image);
std::string SecCounterText(uint32_t value);
std::string DateTimeText(uint32_t value);
std::string DateWText(uint32_t value);
// The text an edit shows for its SENDMODE; false when the mode leaves the
// text as it is.
bool EditValueText(const TComponentInfo& entry, TImage image, std::string& text);
// The right-press location line of an entry with offsets.
std::string LocationLine(const TComponentInfo& entry, TImage image);

// The description file's edit mask in the toolkit's input-mask form.
std::string TranslateEditMask(std::string_view mask);

// Sorts ascending, duplicates kept.
void SortOffsets(TTabOffsets& offsets);
// Sorts ascending and keeps each offset once. A repeated offset always falls
// into the run of its first copy, so the runs and the image size stay the
// same.
void SortUniqueOffsets(TTabOffsets& offsets);
// A page's offsets: its own, sorted and each once, merged with common
// (sorted and each once already).
TTabOffsets PageOffsets(TTabOffsets own, const TTabOffsets& common);
// Runs of at most maxRun bytes over sorted offsets; none for maxRun 0.
TTabRanges MakeRuns(const TTabOffsets& offsets, uint8_t maxRun);
