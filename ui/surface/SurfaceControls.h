#pragma once

// The controls that surface builders create: the five display controls
// (value panel, switch combo box, display edit, check box, speed button) and
// the containers of a surface (page control with owner-drawn tabs, tab
// sheet, scroll box, group box, plain masked edit). Each control built for
// an entry carries the entry's index in Tag (-1: no entry). A display
// control's OnDisplay is run when the entry's value changed (and after user
// actions and focus changes), never from a paint event; only the panel and
// the combo box compute their drawing when painted. GUI thread only.

#include "NedReader.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>

#include <functional>

class QMouseEvent;

// The toolkit colour of a description-file colour word; system colours come
// from the application palette.
QColor ColorFromWord(uint32_t word);
// A font with the style bits of a string item.
QFont StyledFont(QFont font, uint8_t style);

using TDisplayHandler = std::function<void(int)>;
using TMouseDownHandler = std::function<void(QWidget*, QMouseEvent*)>;

// What every widget built for an entry carries.
class TEntryTag {
public:
    virtual ~TEntryTag() = default;
    // Calls OnDisplay with Tag, when the control's state allows it now.
    virtual void RunDisplay() { Display(); }
    void Display() {
        if (!OnDisplay) return;
        ++DisplayDepth;
        OnDisplay(Tag);
        --DisplayDepth;
    }
    bool Displaying() const { return DisplayDepth > 0; }

    int Tag = -1;
    TDisplayHandler OnDisplay;

private:
    int DisplayDepth = 0;
};

// A checkable control built for an entry changes state only through the
// display or the user's click; any other change (assistive technology, a
// programmatic set) is taken back by showing the entry's value again.
class TClickOnlyState {
protected:
    // Runs the base's state change as the user's click.
    template <typename F> void AsUserClick(F change) {
        UserClick = true;
        change();
        UserClick = false;
    }
    bool UserClick = false;
};

// Value panel: draws a one-pixel frame, its fill and the caption centred
// and clipped, in the colours set by the builder or the STATUS display.
class TIniPanel : public QLabel, public TEntryTag {
public:
    explicit TIniPanel(QWidget* parent = nullptr);

    uint32_t BrushColor;
    uint32_t FontColor;
    uint32_t PenColor;
    uint8_t FontStyle = 0;
    TMouseDownHandler OnMouseDown;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
};

// Switch list: the edit part shows ValueText in the value's colours, even
// when no list item matches it.
class TIniComboBox : public QComboBox, public TEntryTag {
public:
    explicit TIniComboBox(QWidget* parent = nullptr);

    void RunDisplay() override;
    // Draws item index (-1: the edit part) into rect.
    void DrawItem(QPainter& painter, int index, const QRect& rect, bool selected) const;
    void showPopup() override;
    void hidePopup() override;
    // True while the list the operator opened is on screen.
    bool PopupOpen() const { return PopupOpen_; }

    uint32_t ValueColor = clBtnFace;
    uint32_t ValueFontColor = clBtnText;
    uint8_t ValueFontStyle = 0;
    QString ValueText;

protected:
    void paintEvent(QPaintEvent* event) override;
    // While focused the box keeps what the user picks; leaving it shows the
    // unit's value again.
    void focusOutEvent(QFocusEvent* event) override;
    // Only a focused box takes the wheel, so scrolling over a surface never
    // picks an item.
    void wheelEvent(QWheelEvent* event) override;
    // Follows the list's window: the toolkit may close it by itself.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* ListWindow_ = nullptr;
    bool PopupOpen_ = false;
    bool Closing_ = false;
};

// Masked edit of an EEDIT entry.
class TSurfaceMaskEdit : public QLineEdit, public TEntryTag {
public:
    explicit TSurfaceMaskEdit(QWidget* parent = nullptr) : QLineEdit(parent) {}
};

// Edit that shows the entry's value while the user is not typing in it.
class TIniDispEdit : public TSurfaceMaskEdit {
public:
    explicit TIniDispEdit(QWidget* parent = nullptr) : TSurfaceMaskEdit(parent) {}
    void RunDisplay() override;

protected:
    void focusOutEvent(QFocusEvent* event) override;
};

class TIniCheckBox : public QCheckBox, public TEntryTag, private TClickOnlyState {
public:
    explicit TIniCheckBox(QWidget* parent = nullptr);
    // Set while the display changes the state, so a click handler knows.
    uint8_t Updating = 0;

protected:
    void nextCheckState() override;
};

class TIniSpeedButton : public QToolButton, public TEntryTag, private TClickOnlyState {
public:
    explicit TIniSpeedButton(QWidget* parent = nullptr);
    TMouseDownHandler OnMouseDown;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void nextCheckState() override;
};

// Tabs drawn by the surface (colours from the page entry's value).
class TSurfaceTabBar : public QTabBar {
public:
    explicit TSurfaceTabBar(QWidget* parent = nullptr) : QTabBar(parent) {}
    std::function<void(QPainter&, int, const QRect&, bool)> OnDrawTab;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Page control. FrontIndex is the page whose runs are registered while the
// surface is attached: it moves to the new page only between the leaving
// and the arriving page's handlers.
class TSurfacePageControl : public QTabWidget, public TEntryTag {
public:
    explicit TSurfacePageControl(QWidget* parent = nullptr);
    TSurfaceTabBar* Tabs() const { return TabBar_; }

    int FrontIndex = -1;
    std::function<void(TSurfacePageControl*, int)> OnPageChange;
    std::function<void(TSurfacePageControl*)> OnResize;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    TSurfaceTabBar* TabBar_;
};

class TSurfaceScrollBox;

// Page: Tag is the page number; it holds the page's scroll box.
class TSurfaceTabSheet : public QWidget {
public:
    explicit TSurfaceTabSheet(QWidget* parent = nullptr);
    int Tag = 0;
    TSurfaceScrollBox* Box = nullptr;
};

// A page's scrolled area; controls are placed on Content.
class TSurfaceScrollBox : public QScrollArea, public TEntryTag {
public:
    explicit TSurfaceScrollBox(QWidget* parent = nullptr);
    QWidget* Content() const { return Content_; }
    // Widens the scrolled area to hold a control placed at rect.
    void Cover(const QRect& rect);

    std::function<void(TSurfaceScrollBox*)> OnResize;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* Content_;
    QSize Extent_;
};

class TSurfaceGroupBox : public QGroupBox, public TEntryTag {
public:
    explicit TSurfaceGroupBox(QWidget* parent = nullptr) : QGroupBox(parent) {}

protected:
    // A control that hands the keyboard to its box (a switch list that
    // closed) leaves it here; the toolkit's box would pass it straight back
    // to its first control.
    void focusInEvent(QFocusEvent* event) override;
};
