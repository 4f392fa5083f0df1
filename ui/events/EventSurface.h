#pragma once

// The events pane: one device's stored events, newest first, in a virtual
// list with filters, a count, an export and a clear command.

#include "EventRefresh.h"

#include <QAbstractTableModel>
#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;
class TDeviceEvent;
class TDeviceNodeBase;
class TfrmEvents;

// The rows of the list as the view asks for them; only the count last
// reported is shown, so the view never asks beyond it.
class TEventListModel : public QAbstractTableModel {
public:
    explicit TEventListModel(TfrmEvents& pane);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    void SetItemCount(int count);
    int ItemCount() const { return Count; }

private:
    TfrmEvents& Pane;
    int Count = 0;
};

// Where the threads post to the pane; cleared when the pane goes, so a late
// post does nothing.
struct TPaneMailbox {
    std::mutex Lock;
    QObject* Target = nullptr;
    void Post(QEvent* event);
};

class TfrmEvents : public QWidget {
    Q_OBJECT

public:
    static constexpr int WM_EVENTS_PROGRESS = 0x800B;

    explicit TfrmEvents(QWidget* parent = nullptr);
    ~TfrmEvents() override;

    // The device or sub-device whose events are shown; nullptr shows none.
    void SetNode(std::shared_ptr<TDeviceNodeBase> node);
    void Refresh(bool force);
    void StopRefresh();
    uint16_t FilterHash() const;
    static uint16_t HashText(uint16_t seed, const QString& text);
    void UpdateButtons();
    // text nullptr keeps the text shown.
    void SetStatus(const QString* text, QColor colour, QColor textColour);
    void SetStatus(const QString& text, QColor colour, QColor textColour) {
        SetStatus(&text, colour, textColour);
    }
    void SetInfoText(const QString& text);
    // What each progress post of the running listing brings: the count
    // shown, the rows' numbering and, once finished, the status.
    void WMRefreshProgress(uint32_t count, bool finished);
    QString UnitText(uint32_t fu) const;
    QString FilterDescription() const;
    // The texts of row i: number, time, unit, event.
    QStringList ListData(int i) const;

    // What the program and tests put in place of the defaults.
    using TSaveDialog = std::function<QString(QWidget* parent)>;
    void SetSaveDialog(TSaveDialog dialog) { SaveDlg = std::move(dialog); }
    void SetUnixNow(std::function<int64_t()> now) { UnixNow = std::move(now); }
    void SetEventWorker(std::shared_ptr<TDeviceEvent> worker) { Worker = std::move(worker); }
    // Run by each listing thread after its progress posts but the last;
    // tests hold a listing there.
    void SetRefreshGate(TRefreshGate gate) { RefreshGate = std::move(gate); }

    const TCacheRows& Rows() const { return Rows_; }
    const QString& RowFormat() const { return RowFormat_; }
    uint16_t AppliedHash() const { return AppliedHash_; }
    // True while a listing runs or a clear waits for the event worker.
    bool Busy() const { return Listing || Clearing; }

    static const QColor clYellow;
    static const QColor clGreen;

protected:
    bool event(QEvent* e) override;

private:
    void FormCreate();
    void BuildFilterBox();
    void BuildActionBox();
    void BuildInfoBox();
    void BuildList();
    void FilterStr1Change();
    void btnApplyClick();
    void btnClearClick();
    void btnClearEventsClick();
    void btnExportClick();
    void btnRefreshClick();
    void ClearEventsDone(bool cleared);
    int32_t SelectedFuFilter() const;
    uint32_t SinceNow() const;
    TExportHeader ExportHeader() const;

    std::shared_ptr<TPaneMailbox> Mailbox;
    TEventListModel* Model = nullptr;

    QTableView* List = nullptr;
    QGroupBox* GroupBox1 = nullptr;
    QLineEdit* FilterStr1 = nullptr;
    QLineEdit* FilterStr2 = nullptr;
    QComboBox* m_FuCombo = nullptr;
    QComboBox* m_TimeLimitCombo = nullptr;
    QPushButton* btnApply = nullptr;
    QPushButton* btnClear = nullptr;
    QGroupBox* GroupBox2 = nullptr;
    QPushButton* btnRefresh = nullptr;
    QPushButton* btnExport = nullptr;
    QPushButton* btnClearEvents = nullptr;
    QGroupBox* GroupBox3 = nullptr;
    QLabel* m_Info = nullptr;
    QLabel* lblEventNumber = nullptr;
    QGroupBox* m_ActiveFilterBox = nullptr;
    QLabel* m_ActiveFilterStr = nullptr;

    TCacheRows Rows_;
    std::string CodeFilter;
    QString FilterText1;
    QString FilterText2;
    QString RowFormat_ = "%d";
    uint8_t RefreshPending = 1;
    std::shared_ptr<TEventRefresh> RefreshThread;
    uint16_t AppliedHash_ = 0;
    std::shared_ptr<TDeviceNodeBase> Node;

    // Digits of RowFormat_; -1 while it is "%d".
    int RowDigits = -1;
    // The first column's width, for the format and font it was measured with.
    QString WidthFormat;
    QFont WidthFont;
    int FirstColumnWidth = 0;
    // The last listing's unit condition; -1 before the first.
    int32_t ListedFuFilter = -1;
    // Posts of older listings are dropped.
    uint64_t Generation = 0;
    bool Listing = false;
    bool Clearing = false;
    TSaveDialog SaveDlg;
    std::function<int64_t()> UnixNow;
    std::shared_ptr<TDeviceEvent> Worker;
    // The worker set for the pane, else the program's.
    std::shared_ptr<TDeviceEvent> EventsWorker() const;
    TRefreshGate RefreshGate;
};
