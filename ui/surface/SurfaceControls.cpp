// Surface controls: display hooks, the value panel's and the switch combo
// box's own drawing, owner-drawn tabs and the page containers. GUI thread
// only; no locks.

#include "SurfaceControls.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionFocusRect>
#include <QStylePainter>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <array>

namespace {

// Palette roles standing in for the system colours 0..30.
constexpr std::array<QPalette::ColorRole, 31> SystemColorRoles{
    QPalette::Button,
    QPalette::Window,
    QPalette::Highlight,
    QPalette::Mid,
    QPalette::Window,
    QPalette::Base,
    QPalette::Shadow,
    QPalette::WindowText,
    QPalette::Text,
    QPalette::HighlightedText,
    QPalette::Window,
    QPalette::Window,
    QPalette::Dark,
    QPalette::Highlight,
    QPalette::HighlightedText,
    QPalette::Button,
    QPalette::Dark,
    QPalette::PlaceholderText,
    QPalette::ButtonText,
    QPalette::WindowText,
    QPalette::Light,
    QPalette::Shadow,
    QPalette::Midlight,
    QPalette::ToolTipText,
    QPalette::ToolTipBase,
    QPalette::Window,
    QPalette::Link,
    QPalette::Highlight,
    QPalette::Mid,
    QPalette::Highlight,
    QPalette::Window,
};

// Draws the list items of a switch combo box through its DrawItem.
class TComboItemDelegate : public QStyledItemDelegate {
public:
    // The delegate is a child of the combo box, so it is freed with it and Combo stays valid for
    // the delegate's whole life.
    explicit TComboItemDelegate(TIniComboBox* combo) : QStyledItemDelegate(combo), Combo(combo) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        // Saving and restoring the painter keeps the font, pen and clip that DrawItem sets from
        // reaching the view's painting of other rows.
        painter->save();
        Combo->DrawItem(*painter, index.row(), option.rect,
                        option.state.testFlag(QStyle::State_Selected));
        painter->restore();
    }

private:
    TIniComboBox* Combo;
};

} // namespace

// The two special words are tested first: clNone gives transparent and clDefault the palette's
// window colour. A word with all of SystemColorBit set uses only its low byte as an index into the
// role table, so clBtnFace (0xFF00000F) gives index 15, the Button role, and indices 31 and up
// fall back to Window. Any other word is read as 0x00BBGGRR with red in the low byte: 0x00336699
// gives red 0x99, green 0x66 and blue 0x33.
QColor ColorFromWord(uint32_t word) {
    if (word == clNone) return Qt::transparent;
    if (word == clDefault) return QApplication::palette().color(QPalette::Window);
    if ((word & SystemColorBit) == SystemColorBit) {
        const uint32_t index = word & 0xFF;
        if (index >= SystemColorRoles.size())
            return QApplication::palette().color(QPalette::Window);
        return QApplication::palette().color(SystemColorRoles[index]);
    }
    return QColor(static_cast<int>(word & 0xFF), static_cast<int>(word >> 8 & 0xFF),
                  static_cast<int>(word >> 16 & 0xFF));
}

// Each bit both sets and clears its attribute, so style 0 removes any bold or italic the given
// font already had, and style 5 gives bold and underline.
QFont StyledFont(QFont font, uint8_t style) {
    font.setBold(style & StyleBold);
    font.setItalic(style & StyleItalic);
    font.setUnderline(style & StyleUnderline);
    font.setStrikeOut(style & StyleStrikeOut);
    return font;
}

TIniPanel::TIniPanel(QWidget* parent)
    : QLabel(parent), BrushColor(clBtnFace), FontColor(clBtnText), PenColor(clBtnShadow) {}

void TIniPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QString caption = text();
    const QFont font = StyledFont(this->font(), FontStyle);
    const QFontMetrics metrics(font);
    const int w = metrics.horizontalAdvance(caption), h = metrics.height();
    const QColor brush = ColorFromWord(BrushColor);
    painter.setPen(ColorFromWord(PenColor));
    painter.setBrush(brush);
    // The frame rectangle is one pixel short on the right and bottom because a one-pixel pen draws
    // on the far edges of the rectangle, which would otherwise fall outside the widget.
    painter.drawRect(QRect(0, 0, width(), height()).adjusted(0, 0, -1, -1));
    const QRect inner = QRect(0, 0, width(), height()).adjusted(1, 1, -1, -1);
    painter.fillRect(inner, brush);
    // For a 100×20 panel with a caption 40 wide and 14 high, inner is (1,1,98,18), so x = 1 + 58/2
    // = 30 and y = 1 + 4/2 = 3, and the text is drawn at baseline y + ascent. A caption wider than
    // inner gets a negative offset, and the clip cuts it on both sides.
    const int x = inner.left() + (inner.width() - w) / 2;
    const int y = inner.top() + (inner.height() - h) / 2;
    painter.setClipRect(inner);
    painter.setFont(font);
    painter.setPen(ColorFromWord(FontColor));
    painter.drawText(x, y + metrics.ascent(), caption);
}

void TIniPanel::mousePressEvent(QMouseEvent* event) {
    if (OnMouseDown) OnMouseDown(this, event);
    QLabel::mousePressEvent(event);
}

TIniComboBox::TIniComboBox(QWidget* parent) : QComboBox(parent) {
    setItemDelegate(new TComboItemDelegate(this));
    // The wheel alone never focuses the box (see wheelEvent).
    setFocusPolicy(Qt::StrongFocus);
}

// The base handler runs first. RunDisplay then shows the entry's value unless the list is open,
// and update repaints the edit part with it.
void TIniComboBox::focusOutEvent(QFocusEvent* event) {
    QComboBox::focusOutEvent(event);
    RunDisplay();
    update();
}

void TIniComboBox::wheelEvent(QWheelEvent* event) {
    if (!hasFocus()) {
        event->ignore();
        return;
    }
    QComboBox::wheelEvent(event);
}

void TIniComboBox::RunDisplay() {
    if (!PopupOpen_) Display();
}

void TIniComboBox::DrawItem(QPainter& painter, int index, const QRect& rect, bool selected) const {
    QFont font = this->font();
    QColor back, fore;
    QString text;
    // Index -1 draws the edit part in the value's own colours and style. List rows use the
    // palette's highlight or base colours and keep the box's font.
    if (index < 0) {
        back = ColorFromWord(ValueColor);
        fore = ColorFromWord(ValueFontColor);
        font = StyledFont(font, ValueFontStyle);
        text = ValueText;
    } else {
        back = palette().color(selected ? QPalette::Highlight : QPalette::Base);
        fore = palette().color(selected ? QPalette::HighlightedText : QPalette::Text);
        text = itemText(index);
    }
    painter.fillRect(rect, back);
    painter.setFont(font);
    painter.setPen(fore);
    const QFontMetrics metrics(font);
    const int x = rect.left() + 2;
    // The text starts two pixels in and is centred vertically: a row 20 high with a font 14 high
    // gives y = top + 3.
    const int y = rect.top() + (rect.height() - metrics.height()) / 2;
    painter.save();
    painter.setClipRect(rect);
    painter.drawText(x, y + metrics.ascent(), text);
    painter.restore();
}

void TIniComboBox::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    // With the text and icon cleared, the style draws only the frame and the arrow, so the edit
    // field shows ValueText from DrawItem even while the current index is -1.
    option.currentText.clear();
    option.currentIcon = QIcon();
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    const QRect edit =
        style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    DrawItem(painter, -1, edit, false);
    if (!hasFocus()) return;
    QStyleOptionFocusRect focus;
    focus.initFrom(this);
    focus.rect = edit;
    painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
}

void TIniComboBox::showPopup() {
    // The list is open once its window shows: a box without entries shows
    // none.
    QWidget* list = view()->window();
    // The filter follows the list's window whenever it changes. It is installed before the base
    // call, so the window's first Show event is seen.
    if (list != ListWindow_) {
        if (ListWindow_ != nullptr) ListWindow_->removeEventFilter(this);
        ListWindow_ = list;
        ListWindow_->installEventFilter(this);
    }
    QComboBox::showPopup();
}

bool TIniComboBox::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ListWindow_) {
        if (event->type() == QEvent::Show) {
            PopupOpen_ = true;
        } else if (event->type() == QEvent::Hide && PopupOpen_ && !Closing_) {
            // Closed by the toolkit (another window became active), not by
            // the operator: the keyboard stays, the unit's value shows.
            PopupOpen_ = false;
            RunDisplay();
            update();
        }
    }
    return QComboBox::eventFilter(watched, event);
}

void TIniComboBox::hidePopup() {
    // The toolkit also calls this with no list open (as the box is set up,
    // hidden or disabled); the keyboard stays where the operator put it then.
    const bool wasOpen = PopupOpen_;
    // Closing_ marks the Hide event caused by the base call as the box's own, so the event filter
    // leaves that event to this method.
    Closing_ = true;
    QComboBox::hidePopup();
    Closing_ = false;
    PopupOpen_ = false;
    if (!wasOpen) return;
    // Leave the box, so the unit's value shows again once the choice (if
    // any) has been handled.
    if (parentWidget()) parentWidget()->setFocus();
    // This display runs on a later pass of the event loop. If the box had focus, the focus move
    // has already run focusOutEvent, and with PopupOpen_ cleared that ran one display immediately.
    QTimer::singleShot(0, this, [this] {
        RunDisplay();
        update();
    });
}

void TIniDispEdit::RunDisplay() {
    if (!hasFocus()) Display();
}

void TIniDispEdit::focusOutEvent(QFocusEvent* event) {
    TSurfaceMaskEdit::focusOutEvent(event);
    RunDisplay();
}

TIniCheckBox::TIniCheckBox(QWidget* parent) : QCheckBox(parent) {
    // toggled fires on any state change. Clicks are marked by UserClick, and display-side changes
    // by Updating or by running inside Display; only a change from none of these runs RunDisplay.
    connect(this, &QAbstractButton::toggled, this, [this] {
        if (!UserClick && !Updating && !Displaying()) RunDisplay();
    });
}

void TIniCheckBox::nextCheckState() {
    // The toolkit calls nextCheckState to flip the state on a click, so wrapping it marks the
    // toggled signal that follows as a click.
    AsUserClick([this] { QCheckBox::nextCheckState(); });
}

TIniSpeedButton::TIniSpeedButton(QWidget* parent) : QToolButton(parent) {
    setToolButtonStyle(Qt::ToolButtonTextOnly);
    connect(this, &QAbstractButton::toggled, this, [this] {
        if (!UserClick && !Displaying()) RunDisplay();
    });
}

void TIniSpeedButton::nextCheckState() {
    AsUserClick([this] { QToolButton::nextCheckState(); });
}

void TIniSpeedButton::mousePressEvent(QMouseEvent* event) {
    if (OnMouseDown) OnMouseDown(this, event);
    QToolButton::mousePressEvent(event);
}

void TSurfaceTabBar::paintEvent(QPaintEvent* event) {
    // Without OnDrawTab the toolkit draws the tabs. With it, the handler draws every tab from its
    // rectangle and whether it is current, and nothing else of the bar is painted.
    if (!OnDrawTab) {
        QTabBar::paintEvent(event);
        return;
    }
    QPainter painter(this);
    for (int i = 0; i < count(); ++i)
        OnDrawTab(painter, i, tabRect(i), i == currentIndex());
}

TSurfacePageControl::TSurfacePageControl(QWidget* parent)
    : QTabWidget(parent), TabBar_(new TSurfaceTabBar(this)) {
    setTabBar(TabBar_);
    connect(this, &QTabWidget::currentChanged, this, [this](int index) {
        if (OnPageChange) OnPageChange(this, index);
    });
}

void TSurfacePageControl::resizeEvent(QResizeEvent* event) {
    QTabWidget::resizeEvent(event);
    if (OnResize) OnResize(this);
}

TSurfaceTabSheet::TSurfaceTabSheet(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

// The content widget is created without a parent, and setWidget takes it in. Because the area is
// resizable, the content follows the viewport's size but never shrinks below its minimum size,
// which Cover raises so that scroll bars appear.
TSurfaceScrollBox::TSurfaceScrollBox(QWidget* parent) : QScrollArea(parent), Content_(new QWidget) {
    setFrameShape(QFrame::NoFrame);
    // The box draws no focus of its own: Tab goes past it to the controls
    // it holds.
    setFocusPolicy(Qt::NoFocus);
    setWidgetResizable(true);
    setWidget(Content_);
    if (parent && parent->layout()) parent->layout()->addWidget(this);
}

void TSurfaceScrollBox::Cover(const QRect& rect) {
    // needed is the far corner plus one: a control at (10,20) sized 100×30 has right 109 and
    // bottom 49, so needed is 110×50. Extent_ only grows, and the minimum size is set only when it
    // does.
    const QSize needed(rect.right() + 1, rect.bottom() + 1);
    if (needed.width() <= Extent_.width() && needed.height() <= Extent_.height()) return;
    Extent_ = Extent_.expandedTo(needed);
    Content_->setMinimumSize(Extent_);
}

void TSurfaceScrollBox::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    if (OnResize) OnResize(this);
}

void TSurfaceGroupBox::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
}
