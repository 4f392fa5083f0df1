#pragma once

// The events pane's listing without any widget: the rows, the refresh
// thread that builds them, the unit and code conditions, the filter hash and
// the export writer. The refresh thread hands its rows over in batches with
// each progress post, so the GUI thread only ever reads rows it owns.

#include "ThreadBase.h"

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QComboBox;
class TDeviceEvent;
class TDeviceNodeBase;

// One listed event.
struct TCacheRow {
    uint32_t Time = 0; // local time, as seconds since 1970-01-01 00:00
    uint16_t Code = 0; // as stored (bit 15: zero-suppressed data)
    uint32_t Fu = 0;   // function-unit number
    std::string Text;
};
using TCacheRowBatch = std::vector<TCacheRow>;

// The pane's rows, newest first, kept in the batches they came in: a batch
// joins (and later goes) whole, without a move or an allocation per row.
class TCacheRows {
public:
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = TCacheRow;
        using difference_type = std::ptrdiff_t;
        using pointer = const TCacheRow*;
        using reference = const TCacheRow&;

        const_iterator() = default;
        reference operator*() const { return (*Batches)[Batch][Row]; }
        pointer operator->() const { return &**this; }
        const_iterator& operator++() {
            if (++Row == (*Batches)[Batch].size()) {
                ++Batch;
                Row = 0;
            }
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const const_iterator& other) const {
            return Batch == other.Batch && Row == other.Row;
        }

    private:
        friend class TCacheRows;
        const_iterator(const std::vector<TCacheRowBatch>* batches, size_t batch)
            : Batches(batches), Batch(batch) {}
        const std::vector<TCacheRowBatch>* Batches = nullptr;
        size_t Batch = 0;
        size_t Row = 0;
    };

    TCacheRows() = default;
    TCacheRows(std::initializer_list<TCacheRow> rows);

    size_t size() const { return Ends.empty() ? 0 : Ends.back(); }
    bool empty() const { return Ends.empty(); }
    // Row i < size().
    const TCacheRow& operator[](size_t i) const;
    const_iterator begin() const { return {&Batches, 0}; }
    const_iterator end() const { return {&Batches, Batches.size()}; }

    // Takes the rows of a batch over, after the others.
    void Append(TCacheRowBatch rows);
    void push_back(TCacheRow row);
    void clear();
    void swap(TCacheRows& other) noexcept;

private:
    std::vector<TCacheRowBatch> Batches; // none of them empty
    std::vector<size_t> Ends;            // rows up to the end of each batch
};

// Seconds of each item of the time-span box; "all" is one year.
inline constexpr std::array<uint32_t, 6> TimeLimitSpans{86400,   172800,  604800,
                                                        1209600, 2592000, 31536000};
// Rows per progress post.
inline constexpr uint32_t EventsProgressStep = 1000;
// Rows per piece written by the export.
inline constexpr uint32_t ExportPieceRows = 10000;
inline constexpr uint16_t FilterHashSeed = 0xFAEF;

// Which units a listing keeps: -1 any, else that unit number only.
struct TRowPredicate {
    int32_t FuFilter = -1;
    bool operator()(uint32_t fu) const {
        return FuFilter < 0 || fu == static_cast<uint32_t>(FuFilter);
    }
};

// The set of codes of a code condition ("code=5 or code=32773 ..."); an
// empty condition restricts nothing, "code=-1" lets no code pass.
class TCodeFilter {
public:
    TCodeFilter() = default;
    explicit TCodeFilter(std::string_view condition);
    bool Active() const { return Active_; }
    bool Passes(uint16_t code) const { return !Active_ || Codes[code]; }

private:
    bool Active_ = false;
    std::bitset<65536> Codes;
};

// The unit names seen in a listing, in order, each with its unit number.
using TUnitNames = std::vector<std::pair<std::string, uint32_t>>;

// Continues a CRC-16 over the bytes of text.
uint16_t HashText(uint16_t seed, std::string_view text);

// Rows so far; finished on the last post; the rows made since the last post.
using TRefreshPost = std::function<void(uint32_t count, bool finished, TCacheRowBatch rows)>;

using TRefreshGate = std::function<void(platform::Event& stop)>;

// The worker that lists one device's events, newest first.
class TEventRefresh : public TThreadBase {
public:
    struct TSettings {
        std::shared_ptr<TDeviceEvent> Worker;
        std::shared_ptr<TDeviceNodeBase> Node; // nullptr lists nothing
        uint32_t Since = 0;                    // oldest frame time (UTC) listed
        int32_t FuFilter = -1;
        TCodeFilter Codes;
        TCacheRows OldRows; // the last listing's rows, freed by the thread
        TRefreshPost Post;
        // Called on the thread after each progress post but the last, with
        // the thread's stop event; tests hold a listing there.
        TRefreshGate AfterPost;
    };

    explicit TEventRefresh(TSettings settings);

    // Replaces the combo's items by UnitNames and selects the item of the
    // text it showed, if there still is one. GUI thread, after the last
    // post arrived.
    void FillUnitCombo(QComboBox& combo) const;

    const int32_t FuFilter;
    const TRowPredicate Predicate;
    const uint32_t Since;
    // Written by the thread before its last post; read after it.
    TUnitNames UnitNames;

protected:
    void Execute() override;

private:
    // freed: bytes the old rows held.
    void List(size_t freed);
    // Trims the heap when this listing freed much more than it took.
    void GiveBack(size_t freed, size_t taken) const;

    TSettings Settings;
};

// Has the event worker give back the memory it keeps of the last listing
// for a reload; the pane calls it when it lists no unit any more. Does
// nothing while a listing runs or when nothing is kept, and never waits.
void ReleaseListing(TDeviceEvent& worker);

// The local time of a UTC frame time, in the zone of the process.
class TLocalTimes {
public:
    uint32_t ToLocal(uint32_t utc);

private:
    int64_t Bucket = -1;
    int32_t Bias = 0;
};

// Export file of the listed rows.
struct TExportHeader {
    std::string CreationDate;
    std::string HostName;
    uint32_t Position = 0;
    std::string Name;
    uint16_t FwDate = 0;
    uint16_t FwChk = 0;
    std::string Filter;
};

std::string ExportHeaderText(const TExportHeader& header);
std::string ExportRowText(const TCacheRow& row, std::string_view unitText);
using TUnitTextOf = std::function<std::string(uint32_t fu)>;
// Writes the header and every row that keep passes, in pieces of
// ExportPieceRows rows, to an unnamed file in path's folder that is then
// linked into place over path. False, leaving no file behind, when it
// cannot be written; a kill meanwhile leaves none either.
bool WriteEventExport(const std::string& path, const TExportHeader& header, const TCacheRows& rows,
                      const TRowPredicate& keep, const TUnitTextOf& unitText);
