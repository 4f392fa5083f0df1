// The events pane (TfrmEvents) and its list model.
//
// Threads: everything here runs on the GUI thread except the lambdas that
// the refresh thread and the event worker call; those only post to the
// pane's mailbox, whose lock keeps a post from reaching a pane that is
// being destroyed. Rows arrive inside the progress posts and are owned by
// the pane from then on; a post of an older listing is dropped by its
// generation number.

#include "EventSurface.h"

#include "Clock.h"
#include "DeviceEvent.h"
#include "Format.h"
#include "MStruct.h"
#include "MessageBoxes.h"
#include "datatree.h"

#include <QAbstractScrollArea>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMargins>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

// The two pane event types are consecutive values starting at WM_EVENTS_PROGRESS, so event() can
// tell a progress post from a clear report by its type alone.
constexpr QEvent::Type ProgressEventType =
    static_cast<QEvent::Type>(TfrmEvents::WM_EVENTS_PROGRESS);
constexpr QEvent::Type ClearDoneEventType =
    static_cast<QEvent::Type>(TfrmEvents::WM_EVENTS_PROGRESS + 1);

// Item i of the time-span box pairs with TimeLimitSpans[i]. Both hold six entries, and SinceNow
// indexes the spans by the combo's current index.
const char* const TimeLimitTexts[] = {"last day",       "last two days", "last week",
                                      "last two weeks", "last month",    "all"};

// Carries one progress post from the refresh thread to the pane. It holds the generation of the
// listing that sent it, the running row count, the finished flag, and the rows made since the
// previous post, which event() moves into Rows_.
class TProgressEvent : public QEvent {
public:
    TProgressEvent(uint64_t generation, uint32_t count, bool finished, TCacheRowBatch rows)
        : QEvent(ProgressEventType), Generation(generation), Count(count), Finished(finished),
          Rows(std::move(rows)) {}
    uint64_t Generation;
    uint32_t Count;
    bool Finished;
    TCacheRowBatch Rows;
};

// Tells the pane whether the event worker deleted the device's events. It is posted through the
// mailbox, so ClearEventsDone runs on the GUI thread.
class TClearDoneEvent : public QEvent {
public:
    explicit TClearDoneEvent(bool cleared) : QEvent(ClearDoneEventType), Cleared(cleared) {}
    bool Cleared;
};

// Passes the byte length explicitly, so a std::string holding a zero byte is converted whole
// rather than cut short.
QString FromStd(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string ToStd(const QString& text) {
    return text.toUtf8().toStdString();
}

// Returns an empty string when the dialog is cancelled or no file was chosen; btnExportClick reads
// an empty path as "do not export".
QString ShowSaveDialog(QWidget* parent) {
    QFileDialog dialog(parent, "Export Events", FromStd(ExePath("")),
                       "Text Files(*.txt);;All Files(*.*)");
    dialog.setObjectName("SaveDlg");
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix("txt");
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().first();
}

// Sets the Qt object name and hands the same pointer back, so creating and naming a widget fit in
// one expression.
template <typename T> T* Named(T* object, const char* name) {
    object->setObjectName(name);
    return object;
}

// The row of the filter, action and info boxes. A pane narrower than the
// row scrolls it sideways, so the pane (and the device pages around it,
// whatever sheet is in front) asks for no more width than its list; the row
// grows by the scroll bar only while the bar is shown. Not a scroll box: the
// window's wheel handling passes it by, as before.
class TBoxRow : public QAbstractScrollArea {
public:
    // The boxes' layout goes on a plain widget inside the viewport. Scrolling is done by moving
    // that widget left by the bar's value in Place.
    TBoxRow(QLayout* boxes, QWidget* parent) : QAbstractScrollArea(parent) {
        setFrameShape(QFrame::NoFrame);
        setFocusPolicy(Qt::NoFocus);
        // The boxes stand on the pane's background, not on a view's: the
        // status panel fills with its own Window colour only where the
        // role it inherits is Window.
        viewport()->setBackgroundRole(QPalette::Window);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        Row = new QWidget(viewport());
        boxes->setContentsMargins(0, 0, 0, 0);
        Row->setLayout(boxes);
        Follow();
    }
    // The hint asks for the row's full preferred width, while the minimum asks for none. A narrow
    // pane is therefore allowed, and the scroll bar takes up the difference.
    QSize sizeHint() const override { return {Row->sizeHint().width(), Height()}; }
    QSize minimumSizeHint() const override { return {0, Height()}; }

protected:
    // A scroll only repositions the row widget; no pixels are copied.
    void scrollContentsBy(int, int) override { Place(); }
    // The viewport's resizes come here too.
    void resizeEvent(QResizeEvent* event) override {
        QAbstractScrollArea::resizeEvent(event);
        Follow();
    }
    // What the boxes need changed (a longer count, a longer unit name).
    bool viewportEvent(QEvent* event) override {
        // A layout request on the viewport means a box may have changed size, so the range,
        // placement and reported height are recomputed before the base class handles the event.
        if (event->type() == QEvent::LayoutRequest) Follow();
        return QAbstractScrollArea::viewportEvent(event);
    }
    // Tabbing along the row brings the control with the focus into view.
    bool focusNextPrevChild(bool next) override {
        // If the focused control sticks out on the right, the bar moves to show its right edge; if
        // it then sticks out on the left, the left edge wins. For example, with a viewport 300
        // wide, the bar at 0 and a control spanning 260..349, the value becomes 349+1-300 = 50.
        if (!QAbstractScrollArea::focusNextPrevChild(next)) return false;
        QWidget* focused = focusWidget();
        if (focused == nullptr || !Row->isAncestorOf(focused)) return true;
        const QRect shown(focused->mapTo(Row, QPoint(0, 0)), focused->size());
        QScrollBar* bar = horizontalScrollBar();
        if (shown.right() >= bar->value() + viewport()->width())
            bar->setValue(shown.right() + 1 - viewport()->width());
        if (shown.left() < bar->value()) bar->setValue(shown.left());
        return true;
    }

private:
    int Needed() const { return Row->minimumSizeHint().width(); }
    // Adds the scroll bar's height only while the pane is narrower than the row's minimum width,
    // which is exactly when the bar's range is non-zero.
    int Height() const {
        int height = Row->sizeHint().height();
        if (width() < Needed()) height += horizontalScrollBar()->sizeHint().height();
        return height;
    }
    void Place() {
        const int shown = viewport()->width();
        // The row is made at least as wide as the viewport, so it fills a wide pane, and at least
        // Needed, so a narrow pane scrolls it instead of squeezing the boxes.
        Row->setGeometry(-horizontalScrollBar()->value(), 0, std::max(shown, Needed()),
                         viewport()->height());
    }
    void Follow() {
        QScrollBar* bar = horizontalScrollBar();
        // The range is the overflow. For example, Needed 700 with a viewport 500 wide gives
        // 0..200; the range is 0..0 once the row fits.
        bar->setRange(0, std::max(0, Needed() - viewport()->width()));
        bar->setPageStep(viewport()->width());
        bar->setSingleStep(20);
        Place();
        // updateGeometry is called only when the height changes, so the layout requests caused by
        // relayout do not trigger further relayouts of the parents.
        if (Height() == Reported) return;
        Reported = Height();
        updateGeometry();
    }

    QWidget* Row = nullptr;
    // Starts at -1, which no height equals, so the first Follow always reports the row's height.
    int Reported = -1;
};

// The three boxes stand side by side: narrow sides let them fit the
// client panel of the default window, so its event count needs no scroll.
void NarrowSides(QLayout* layout) {
    // Only the left and right margins change; the style's top and bottom margins are kept.
    const QMargins margins = layout->contentsMargins();
    layout->setContentsMargins(4, margins.top(), 4, margins.bottom());
}

} // namespace

const QColor TfrmEvents::clYellow(255, 255, 0);
const QColor TfrmEvents::clGreen(0, 128, 0);

// Lock is the same mutex the destructor takes to clear Target. A post therefore either reaches a
// live pane, with postEvent taking the event over, or is deleted here.
void TPaneMailbox::Post(QEvent* event) {
    std::lock_guard<std::mutex> guard(Lock);
    if (!Target) {
        delete event;
        return;
    }
    QCoreApplication::postEvent(Target, event);
}

// ---------------------------------------------------------------------------
// TEventListModel

TEventListModel::TEventListModel(TfrmEvents& pane) : QAbstractTableModel(&pane), Pane(pane) {}

// Returns Count, not Rows_.size(), so the view sees only the rows the pane has announced through
// SetItemCount.
int TEventListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : Count;
}

int TEventListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 4;
}

// Cells are formatted on demand from the pane's four strings for the row. QStringList::value gives
// an empty string for a column past the end.
QVariant TEventListModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= Count) return {};
    return Pane.ListData(index.row()).value(index.column());
}

// Only horizontal display headers have text; column 0, the row number, has an empty caption.
QVariant TEventListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal) return {};
    static const char* const Captions[] = {"", "Time", "Fu/Sys", "Event"};
    return section >= 0 && section < 4 ? QString(Captions[section]) : QVariant();
}

// Growth is announced as rows inserted at the end, so the view keeps its scroll position and
// selection while a listing streams in. Any shrink resets the model, because the rows are then
// replaced rather than trimmed.
void TEventListModel::SetItemCount(int count) {
    if (count == Count) return;
    if (count > Count) {
        beginInsertRows(QModelIndex(), Count, count - 1);
        Count = count;
        endInsertRows();
        return;
    }
    beginResetModel();
    Count = count;
    endResetModel();
}

// ---------------------------------------------------------------------------
// TfrmEvents: the form

TfrmEvents::TfrmEvents(QWidget* parent)
    : QWidget(parent), Mailbox(std::make_shared<TPaneMailbox>()), SaveDlg(ShowSaveDialog),
      UnixNow([] { return platform::SystemClock().UnixSeconds(); }) {
    setObjectName("TfrmEvents");
    setWindowTitle("Events");
    // Target is set before any listing or clear can start, so the first post already has a pane to
    // reach.
    Mailbox->Target = this;
    Model = new TEventListModel(*this);
    BuildFilterBox();
    BuildActionBox();
    BuildInfoBox();
    m_ActiveFilterBox = Named(new QGroupBox("Active filter", this), "m_ActiveFilterBox");
    m_ActiveFilterStr = Named(new QLabel(m_ActiveFilterBox), "m_ActiveFilterStr");
    // A long filter is cut at the pane's edge rather than widening the pane.
    m_ActiveFilterStr->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* filterLayout = new QHBoxLayout(m_ActiveFilterBox);
    filterLayout->addWidget(m_ActiveFilterStr);
    m_ActiveFilterBox->hide();
    BuildList();

    // The three boxes sit side by side. The trailing stretch keeps them packed to the left when
    // the pane is wider than they need.
    auto* top = new QHBoxLayout;
    top->addWidget(GroupBox1);
    top->addWidget(GroupBox2);
    top->addWidget(GroupBox3);
    top->addStretch();
    top->setSpacing(4);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new TBoxRow(top, this));
    layout->addWidget(m_ActiveFilterBox);
    layout->addWidget(List, 1);
    // FormCreate runs last because it enables buttons and hashes the texts of widgets built above.
    FormCreate();
}

TfrmEvents::~TfrmEvents() {
    {
        // Target is cleared under the lock first. From then on, posts from the thread or the
        // worker are deleted in Post instead of being queued to a widget that is going away.
        std::lock_guard<std::mutex> guard(Mailbox->Lock);
        Mailbox->Target = nullptr;
    }
    // The refresh thread is then stopped and destroyed; anything it posts meanwhile is dropped by
    // the mailbox.
    StopRefresh();
    Rows_.clear();
    // The worker's lists are not given back here: the pane goes with the
    // window, and the worker frees them when it ends.
}

std::shared_ptr<TDeviceEvent> TfrmEvents::EventsWorker() const {
    // Worker is used when it is set; otherwise EventWorker is used.
    return Worker ? Worker : EventWorker;
}

void TfrmEvents::BuildFilterBox() {
    GroupBox1 = Named(new QGroupBox("Filter", this), "GroupBox1");
    auto* lblFilter = Named(new QLabel("Contained text", GroupBox1), "lblFilter");
    FilterStr1 = Named(new QLineEdit(GroupBox1), "FilterStr1");
    auto* lblAnd = Named(new QLabel("and", GroupBox1), "lblAnd");
    FilterStr2 = Named(new QLineEdit(GroupBox1), "FilterStr2");
    auto* Label2 = Named(new QLabel("Funcion unit/sys", GroupBox1), "Label2");
    m_FuCombo = Named(new QComboBox(GroupBox1), "m_FuCombo");
    auto* Label3 = Named(new QLabel("Events of", GroupBox1), "Label3");
    m_TimeLimitCombo = Named(new QComboBox(GroupBox1), "m_TimeLimitCombo");
    // Items are added in the order of TimeLimitTexts, which is also the order of TimeLimitSpans.
    for (const char* text : TimeLimitTexts)
        m_TimeLimitCombo->addItem(text);
    // Index 0, the last day, is the value UpdateButtons treats as the cleared time limit.
    m_TimeLimitCombo->setCurrentIndex(0);
    btnApply = Named(new QPushButton("Apply", GroupBox1), "btnApply");
    btnClear = Named(new QPushButton("Clear", GroupBox1), "btnClear");
    lblFilter->setBuddy(FilterStr1);
    lblAnd->setBuddy(FilterStr2);
    Label2->setBuddy(m_FuCombo);
    Label3->setBuddy(m_TimeLimitCombo);

    auto* grid = new QGridLayout(GroupBox1);
    grid->addWidget(lblFilter, 0, 0);
    grid->addWidget(FilterStr1, 0, 1);
    grid->addWidget(lblAnd, 0, 2);
    grid->addWidget(FilterStr2, 0, 3);
    grid->addWidget(Label2, 1, 0);
    grid->addWidget(m_FuCombo, 1, 1);
    grid->addWidget(Label3, 1, 2);
    grid->addWidget(m_TimeLimitCombo, 1, 3);
    grid->addWidget(btnApply, 2, 2);
    grid->addWidget(btnClear, 2, 3);
    grid->setHorizontalSpacing(4);
    NarrowSides(grid);

    // Editing any filter control only re-evaluates the buttons and the status colour; nothing is
    // listed until Apply.
    connect(FilterStr1, &QLineEdit::textChanged, this, [this] { FilterStr1Change(); });
    connect(FilterStr2, &QLineEdit::textChanged, this, [this] { FilterStr1Change(); });
    connect(m_FuCombo, &QComboBox::currentIndexChanged, this, [this] { FilterStr1Change(); });
    connect(m_TimeLimitCombo, &QComboBox::currentIndexChanged, this,
            [this] { FilterStr1Change(); });
    // Enter applies, also with an unchanged filter.
    connect(FilterStr1, &QLineEdit::returnPressed, this, [this] { btnApplyClick(); });
    connect(FilterStr2, &QLineEdit::returnPressed, this, [this] { btnApplyClick(); });
    connect(btnApply, &QPushButton::clicked, this, [this] { btnApplyClick(); });
    connect(btnClear, &QPushButton::clicked, this, [this] { btnClearClick(); });
}

void TfrmEvents::BuildActionBox() {
    GroupBox2 = Named(new QGroupBox("Action", this), "GroupBox2");
    btnRefresh = Named(new QPushButton("Refresh", GroupBox2), "btnRefresh");
    btnExport = Named(new QPushButton("Export", GroupBox2), "btnExport");
    btnClearEvents = Named(new QPushButton("Clear events", GroupBox2), "btnClearEvents");
    auto* box = new QVBoxLayout(GroupBox2);
    box->addWidget(btnRefresh);
    box->addWidget(btnExport);
    box->addWidget(btnClearEvents);
    NarrowSides(box);
    connect(btnRefresh, &QPushButton::clicked, this, [this] { btnRefreshClick(); });
    connect(btnExport, &QPushButton::clicked, this, [this] { btnExportClick(); });
    connect(btnClearEvents, &QPushButton::clicked, this, [this] { btnClearEventsClick(); });
}

void TfrmEvents::BuildInfoBox() {
    GroupBox3 = Named(new QGroupBox("Info", this), "GroupBox3");
    m_Info = Named(new QLabel("Normal", GroupBox3), "m_Info");
    m_Info->setAutoFillBackground(true);
    m_Info->setAlignment(Qt::AlignCenter);
    auto* Label1 = Named(new QLabel("Number of events", GroupBox3), "Label1");
    lblEventNumber = Named(new QLabel("0", GroupBox3), "lblEventNumber");
    Label1->setBuddy(lblEventNumber);
    // The count stands under its caption, not beside it: the box is only as
    // wide as the caption, which is wider than a count of seven digits, so a
    // growing count leaves the row of boxes as it is, and the row fits the
    // client panel of the default window.
    auto* box = new QVBoxLayout(GroupBox3);
    box->addWidget(m_Info);
    box->addWidget(Label1);
    box->addWidget(lblEventNumber);
    box->addStretch();
    NarrowSides(box);
    // The status starts green with white text, and the label keeps its initial text "Normal"
    // because no text pointer is passed.
    SetStatus(nullptr, clGreen, Qt::white);
}

void TfrmEvents::BuildList() {
    List = Named(new QTableView(this), "List");
    List->setModel(Model);
    List->setShowGrid(true);
    List->setSelectionBehavior(QAbstractItemView::SelectRows);
    List->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The arrow keys move between the rows; Tab moves on to the next
    // control instead of walking the cells.
    List->setTabKeyNavigation(false);
    // Without rows the list has nothing to show the focus on: Tab passes it.
    const auto followRows = [this] {
        // The list takes focus only while the model has rows; the policy is re-evaluated on every
        // insert and reset.
        List->setFocusPolicy(Model->ItemCount() > 0 ? Qt::StrongFocus : Qt::NoFocus);
    };
    connect(Model, &QAbstractItemModel::rowsInserted, List, followRows);
    connect(Model, &QAbstractItemModel::modelReset, List, followRows);
    // Run once at build time, so the initially empty list starts out of the tab order.
    followRows();
    List->setWordWrap(false);
    List->horizontalHeader()->setSectionsClickable(false);
    List->horizontalHeader()->setStretchLastSection(true);
    // Rows of one height: the view never measures them.
    QHeaderView* rows = List->verticalHeader();
    rows->hide();
    rows->setSectionResizeMode(QHeaderView::Fixed);
    // Every row is the font height plus 4 pixels. With a fixed resize mode, the view computes
    // positions without asking each row.
    rows->setDefaultSectionSize(List->fontMetrics().height() + 4);
    List->setColumnWidth(0, 50);
    // Wide enough for a whole time stamp in whatever font the desktop uses.
    const int stamp = List->fontMetrics().horizontalAdvance("0000-00-00 00:00:00") + 16;
    // The time column is at least 120 pixels wide, or wider if the formatted stamp needs it.
    List->setColumnWidth(1, std::max(120, stamp));
}

void TfrmEvents::FormCreate() {
    Rows_.clear();
    Model->SetItemCount(0);
    CodeFilter.clear();
    FilterText1.clear();
    FilterText2.clear();
    // The applied hash is taken from the empty starting state, so Apply starts disabled.
    AppliedHash_ = FilterHash();
    RowFormat_ = "%d";
    // -1 matches no digit count, so the first non-zero progress post always builds a row format.
    RowDigits = -1;
    // A pending value of 1 lets the first unforced Refresh run; Refresh sets it to 0, so later
    // unforced calls return at once.
    RefreshPending = 1;
    btnApply->setEnabled(false);
    btnClear->setEnabled(false);
}

// ---------------------------------------------------------------------------
// Listing

void TfrmEvents::SetNode(std::shared_ptr<TDeviceNodeBase> node) {
    // The list is emptied before the node changes, so the view stops reading rows of the previous
    // device.
    Model->SetItemCount(0);
    Node = std::move(node);
    m_FuCombo->clear();
    if (!Node) {
        // A listing of the node left behind must not fill the list.
        StopRefresh();
        // Bumping Generation makes event() drop every post already queued by the abandoned
        // listing.
        ++Generation;
        Listing = false;
        if (std::shared_ptr<TDeviceEvent> worker = EventsWorker()) ReleaseListing(*worker);
        return;
    }
    // A sub-device lists one system. The combo holds only its SYS item and is disabled, and
    // SelectedFuFilter returns SysNo without looking at the combo.
    bool sub = Node->GetKind() == NodeSubDevice;
    m_FuCombo->setEnabled(!sub);
    if (sub) {
        uint8_t sysNo = Node->SysNo.load();
        m_FuCombo->addItem(FromStd(platform::Format("SYS#%d", {sysNo})), sysNo);
        m_FuCombo->setCurrentIndex(0);
    }
    Refresh(true);
}

int32_t TfrmEvents::SelectedFuFilter() const {
    // For a normal node, no selection (index -1, as after Clear) means -1, every unit; otherwise
    // the selected item's unit number is used.
    if (Node && Node->GetKind() == NodeSubDevice) return Node->SysNo.load();
    if (m_FuCombo->currentIndex() < 0) return -1;
    return m_FuCombo->currentData().toInt();
}

uint32_t TfrmEvents::SinceNow() const {
    // Frame times are UTC.
    int index = std::max(0, m_TimeLimitCombo->currentIndex());
    // The cutoff is now minus the chosen span. For example, index 2 (last week) with now = 2000000
    // gives 2000000-604800 = 1395200.
    int64_t since = UnixNow() - static_cast<int64_t>(TimeLimitSpans[static_cast<size_t>(index)]);
    // A zero or negative cutoff becomes 0, which lists everything; anything beyond 32 bits is
    // capped at UINT32_MAX.
    return since <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(since, UINT32_MAX));
}

void TfrmEvents::Refresh(bool force) {
    if (!force && RefreshPending != 1) return;
    RefreshPending = 0;
    try {
        // The status passes through Stopping, Starting and Counting while the old thread is
        // stopped and the new one is set up.
        SetStatus("Stopping", clYellow, Qt::black);
        StopRefresh();
        SetStatus("Starting", clYellow, Qt::black);
        // The count drops to 0 before Rows_ is swapped away, so the view never asks ListData for a
        // row index Rows_ no longer holds.
        Model->SetItemCount(0);
        lblEventNumber->setText("0");
        btnRefresh->setEnabled(false);
        btnExport->setEnabled(false);

        TEventRefresh::TSettings settings;
        settings.Worker = EventsWorker();
        settings.Node = Node;
        settings.Since = SinceNow();
        settings.FuFilter = SelectedFuFilter();
        settings.Codes = TCodeFilter(CodeFilter);
        // The thread frees the old rows; the pane keeps no storage of them.
        settings.OldRows.swap(Rows_);
        settings.AfterPost = RefreshGate;
        // Generation is bumped before the thread starts, so its posts carry the new number and
        // anything still queued from the previous listing no longer matches.
        uint64_t generation = ++Generation;
        // The lambda holds the mailbox by shared_ptr, not the pane, so it stays callable after the
        // pane is destroyed.
        settings.Post = [mailbox = Mailbox, generation](uint32_t count, bool finished,
                                                        TCacheRowBatch rows) {
            mailbox->Post(new TProgressEvent(generation, count, finished, std::move(rows)));
        };
        // ListedFuFilter records the unit this listing used. The status, the Clear button, the
        // description and the export all go by it, even if the combo changes later.
        ListedFuFilter = settings.FuFilter;
        Listing = true;
        RefreshThread = TThreadBase::New<TEventRefresh>(std::move(settings));

        SetStatus("Counting", clYellow, Qt::black);
        SetInfoText(FilterDescription());
        // The hash is taken after the listing starts, so Apply stays disabled until a control is
        // edited again.
        AppliedHash_ = FilterHash();
    } catch (const std::exception&) {
        // On a throw, the pane shows an empty list with no listing running. The old rows may
        // already have moved into the settings.
        Listing = false;
        Model->SetItemCount(0);
    }
}

void TfrmEvents::StopRefresh() {
    if (!RefreshThread) return;
    // Stop comes before Destroy, and the pointer is reset last, so a later StopRefresh returns at
    // once.
    RefreshThread->Stop();
    RefreshThread->Destroy();
    RefreshThread.reset();
}

bool TfrmEvents::event(QEvent* e) {
    if (e->type() == ProgressEventType) {
        auto* progress = static_cast<TProgressEvent*>(e);
        // A post of an older listing is dropped; its rows are freed along with the event.
        if (progress->Generation != Generation) return true;
        // Rows are appended before WMRefreshProgress, so the count it sets never exceeds the rows
        // held.
        Rows_.Append(std::move(progress->Rows));
        if (progress->Finished) Listing = false;
        WMRefreshProgress(progress->Count, progress->Finished);
        return true;
    }
    if (e->type() == ClearDoneEventType) {
        ClearEventsDone(static_cast<TClearDoneEvent*>(e)->Cleared);
        return true;
    }
    return QWidget::event(e);
}

void TfrmEvents::WMRefreshProgress(uint32_t count, bool finished) {
    lblEventNumber->setText(QString::number(count));
    if (count > 0) {
        // The digit count is log10 rounded to nearest. For example, count 50 gives 1.70+0.5 = 2,
        // so the format becomes "%.2d." and row 1 shows "01.".
        int digits = static_cast<int>(std::log10(static_cast<double>(count)) + 0.5);
        if (digits != RowDigits) {
            RowDigits = digits;
            RowFormat_ = FromStd(platform::Format("%%.%dd.", {digits}));
        }
    }
    // The width changes with the format or the font only, not with each post.
    if (RowFormat_ != WidthFormat || List->font() != WidthFont) {
        WidthFormat = RowFormat_;
        WidthFont = List->font();
        // The width is measured on the digit 9 run through the current format, for example "09."
        // for two digits, plus 20 pixels of padding.
        const QString nine = FromStd(platform::Format(ToStd(RowFormat_), {9}));
        FirstColumnWidth = List->fontMetrics().horizontalAdvance(nine) + 20;
    }
    List->setColumnWidth(0, FirstColumnWidth);
    // The smaller of the thread's count and the rows actually received is used, so the model never
    // announces a row that Rows_ lacks.
    Model->SetItemCount(static_cast<int>(std::min<size_t>(count, Rows_.size())));
    // Export is offered only once a listing has finished with at least one row.
    btnExport->setEnabled(finished && count > 0);
    if (!finished) return;
    btnRefresh->setEnabled(true);
    // The status reads Filtered when a code condition or a unit limited the listing, and Counted
    // otherwise.
    bool filtered = !CodeFilter.empty() || ListedFuFilter != -1;
    SetStatus(filtered ? "Filtered" : "Counted", clGreen, Qt::white);
    // UnitNames is read only here, on the finished post, after the thread has written it.
    if (RefreshThread) RefreshThread->FillUnitCombo(*m_FuCombo);
    UpdateButtons();
}

void TEventRefresh::FillUnitCombo(QComboBox& combo) const {
    // The selection is restored by text. If the shown name is no longer among the units, findText
    // returns -1 and nothing is selected.
    const QString text = combo.currentText();
    combo.clear();
    for (const auto& [name, fu] : UnitNames)
        combo.addItem(FromStd(name), fu);
    combo.setCurrentIndex(combo.findText(text));
}

QStringList TfrmEvents::ListData(int i) const {
    if (i < 0 || static_cast<size_t>(i) >= Rows_.size()) return {};
    const TCacheRow& row = Rows_[static_cast<size_t>(i)];
    // Row numbers are 1-based and use RowFormat_; the time is formatted from the row's stored
    // local seconds.
    return {FromStd(platform::Format(ToStd(RowFormat_), {i + 1})), FromStd(UnixToStr(row.Time)),
            UnitText(row.Fu), FromStd(row.Text)};
}

QString TfrmEvents::UnitText(uint32_t fu) const {
    // A linear scan of the combo items; an empty string is returned when no item carries the
    // number fu.
    for (int i = 0; i < m_FuCombo->count(); ++i)
        if (m_FuCombo->itemData(i).toUInt() == fu) return m_FuCombo->itemText(i);
    return {};
}

// ---------------------------------------------------------------------------
// Filter controls

uint16_t TfrmEvents::HashText(uint16_t seed, const QString& text) {
    return ::HashText(seed, ToStd(text));
}

uint16_t TfrmEvents::FilterHash() const {
    // The four control texts are chained into one CRC in a fixed order, starting from
    // FilterHashSeed.
    uint16_t hash = HashText(FilterHashSeed, FilterStr1->text());
    hash = HashText(hash, FilterStr2->text());
    hash = HashText(hash, m_FuCombo->currentText());
    return HashText(hash, m_TimeLimitCombo->currentText());
}

void TfrmEvents::UpdateButtons() {
    // The status turns yellow while the controls differ from what was last applied, and green
    // again when they match.
    bool applied = FilterHash() == AppliedHash_;
    btnApply->setEnabled(!applied);
    if (applied)
        SetStatus(nullptr, clGreen, Qt::white);
    else
        SetStatus(nullptr, clYellow, Qt::black);
    // Clear is enabled when anything applied or entered differs from the cleared state, including
    // a time limit other than the first item.
    btnClear->setEnabled(!FilterText1.isEmpty() || !FilterText2.isEmpty() || ListedFuFilter != -1 ||
                         !FilterStr1->text().isEmpty() || !FilterStr2->text().isEmpty() ||
                         !m_FuCombo->currentText().isEmpty() ||
                         m_TimeLimitCombo->currentIndex() != 0);
}

void TfrmEvents::SetStatus(const QString* text, QColor colour, QColor textColour) {
    // A null text changes only the colours and keeps the label's current wording.
    if (text) m_Info->setText(*text);
    QPalette palette = m_Info->palette();
    palette.setColor(QPalette::Window, colour);
    palette.setColor(QPalette::WindowText, textColour);
    m_Info->setPalette(palette);
}

void TfrmEvents::SetInfoText(const QString& text) {
    m_ActiveFilterStr->setText(text);
    // The active-filter box is hidden whenever the description is empty.
    m_ActiveFilterBox->setVisible(!text.isEmpty());
}

QString TfrmEvents::FilterDescription() const {
    QString d;
    if (!FilterText1.isEmpty()) d = "Contained text: \"" + FilterText1 + "\"";
    if (!FilterText2.isEmpty()) {
        if (!d.isEmpty())
            d += " and \"" + FilterText2 + "\"";
        else
            d = "Contained text: \"" + FilterText2 + "\"";
    }
    // The unit is named from the combo's current items, so it reads empty if that unit is no
    // longer listed.
    if (ListedFuFilter != -1) {
        const QString unit = UnitText(static_cast<uint32_t>(ListedFuFilter));
        if (d.isEmpty())
            d = "Funcion unit/Sys: \"" + unit + "\"";
        else
            d += " Function Unit/Sys=" + unit;
    }
    // trimmed() removes the leading space when no text or unit part precedes "Events of".
    return (d + " Events of " + m_TimeLimitCombo->currentText()).trimmed();
}

void TfrmEvents::FilterStr1Change() {
    UpdateButtons();
}

void TfrmEvents::btnApplyClick() {
    // The trimmed texts are written back into the fields, so the fields show what was applied and
    // the hash taken in Refresh matches them.
    FilterText1 = FilterStr1->text().trimmed();
    FilterStr1->setText(FilterText1);
    FilterText2 = FilterStr2->text().trimmed();
    FilterStr2->setText(FilterText2);
    std::shared_ptr<TDeviceEvent> worker = EventsWorker();
    // Without an event worker, the code condition is empty, which restricts nothing.
    CodeFilter =
        worker ? worker->BuildCodeFilter(ToStd(FilterText1), ToStd(FilterText2)) : std::string();
    Refresh(true);
}

void TfrmEvents::btnClearClick() {
    FilterStr1->clear();
    FilterStr2->clear();
    // Clear resets the texts and the unit selection but leaves the time limit as it is. It then
    // applies only if the controls now differ from the applied ones.
    m_FuCombo->setCurrentIndex(-1);
    if (FilterHash() != AppliedHash_) btnApplyClick();
}

void TfrmEvents::btnRefreshClick() {
    Refresh(true);
}

// ---------------------------------------------------------------------------
// Export and clear

TExportHeader TfrmEvents::ExportHeader() const {
    TExportHeader header;
    int64_t now = UnixNow();
    // The creation date is made local by adding the UTC bias at the current time to now.
    header.CreationDate = UnixToStr(static_cast<uint32_t>(now + UtcBiasSecondsAt(now)));
    if (Node) {
        // The host name is filled in only when the node has a host; the other fields come straight
        // from the node.
        if (std::shared_ptr<THostNode> host = Node->GetHost()) header.HostName = host->Name();
        header.Position = Node->GetPosition();
        header.Name = Node->Name();
        header.FwDate = Node->FwDate.load();
        header.FwChk = Node->FwChk.load();
    }
    header.Filter = ToStd(FilterDescription());
    return header;
}

void TfrmEvents::btnExportClick() {
    // SaveDlg is a replaceable function object; when it is empty, the path is empty and nothing is
    // exported.
    const QString path = SaveDlg ? SaveDlg(this) : QString();
    if (path.isEmpty()) return;
    // The combo's items are copied first, so the writer looks up unit names from a plain vector
    // rather than from the widget.
    std::vector<std::pair<uint32_t, std::string>> units;
    for (int i = 0; i < m_FuCombo->count(); ++i)
        units.emplace_back(m_FuCombo->itemData(i).toUInt(), ToStd(m_FuCombo->itemText(i)));
    auto unitText = [&units](uint32_t fu) {
        for (const auto& [number, name] : units)
            if (number == fu) return name;
        return std::string();
    };
    // The export writes the pane's current rows filtered by the unit the listing used, not by the
    // combo's current selection.
    if (!WriteEventExport(ToStd(path), ExportHeader(), Rows_, TRowPredicate{ListedFuFilter},
                          unitText))
        ShowMessageBox(QMessageBox::Critical, ApplicationTitle(), "Cannot create export file");
}

void TfrmEvents::btnClearEventsClick() {
    if (ShowMessageBox(QMessageBox::Question, ApplicationTitle(),
                       "Are you sure you want to delete all events of the selected device ?",
                       QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;
    SetStatus("Deleting", clYellow, Qt::black);
    // repaint() shows Deleting at once, before the worker is asked to act.
    m_Info->repaint();
    std::shared_ptr<TDeviceEvent> worker = EventsWorker();
    // The event worker, the only writer of the files, deletes them; the
    // pane goes on when it reports back.
    Clearing = true;
    btnClearEvents->setEnabled(false);
    auto done = [mailbox = Mailbox](bool cleared) { mailbox->Post(new TClearDoneEvent(cleared)); };
    // If there is no worker or no node, or the worker does not take the request, the clear
    // finishes at once as not deleted.
    if (!worker || !Node || !worker->ClearDeviceEvents(*Node, done)) ClearEventsDone(false);
}

void TfrmEvents::ClearEventsDone(bool cleared) {
    Clearing = false;
    btnClearEvents->setEnabled(true);
    if (cleared)
        SetStatus("Deleted", clGreen, Qt::white);
    else
        SetStatus("Not deleted", clYellow, Qt::black);
    // The list is reloaded after both outcomes, so it shows what the device files now hold.
    btnRefreshClick();
}
