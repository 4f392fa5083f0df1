/*
 * Sends every message box of the program through one installable IMessageBoxes. A built-in
 * implementation shows a modal QMessageBox, or prints the text to stderr when there is no visible
 * screen. ShowMessageBox chooses the installed interface or the built-in one and turns CR line
 * breaks into newlines. TEngineMessageRoute gives the engine a sink that brings its errors to
 * ShowMessageBox on the GUI thread.
 */
#include "MessageBoxes.h"

#include "MessageSink.h"
#include "UiText.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QScreen>
#include <QThread>

#include <cstdio>

namespace {

// A box on a screen that no one sees would wait for ever: such platforms get
// the text on stderr and the default answer.
bool HasVisibleScreen() {
    // The offscreen and minimal platforms draw nothing, and a missing primary screen means nothing
    // is shown either.
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal") &&
           QGuiApplication::primaryScreen() != nullptr;
}

class TProgramBoxes : public IMessageBoxes {
public:
    QMessageBox::StandardButton Show(QMessageBox::Icon icon, const QString& caption,
                                     const QString& text, QMessageBox::StandardButtons buttons,
                                     QMessageBox::StandardButton defaultButton) override {
        if (!HasVisibleScreen()) {
            std::fprintf(stderr, "%s: %s\n", caption.toLocal8Bit().constData(),
                         text.toLocal8Bit().constData());
            return defaultButton;
        }
        // The active window may be null; the box then has no parent.
        QMessageBox box(icon, caption, text, buttons, QApplication::activeWindow());
        box.setDefaultButton(defaultButton);
        // exec returns the value of the standard button that was clicked, which is cast back to
        // its enum.
        return static_cast<QMessageBox::StandardButton>(box.exec());
    }
};

TProgramBoxes ProgramBoxes;
// nullptr selects ProgramBoxes, and an empty Title selects the display name.
IMessageBoxes* Installed = nullptr;
QString Title;

class TEngineSink : public IMessageSink {
public:
    void ShowError(std::string_view text) override {
        const QString message = FromEngineText(text);
        QCoreApplication* app = QCoreApplication::instance();
        // Without an application object there is no GUI thread to post to, so the text goes to
        // stderr.
        if (app == nullptr) {
            std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
            return;
        }
        // Worker threads never wait for the box: it is shown when the GUI
        // thread gets to it.
        QMetaObject::invokeMethod(
            app, [message] { ShowMessageBox(QMessageBox::Critical, ApplicationTitle(), message); },
            QThread::currentThread() == app->thread() ? Qt::DirectConnection
                                                      : Qt::QueuedConnection);
    }
};

TEngineSink EngineSink;

} // namespace

void SetMessageBoxes(IMessageBoxes* boxes) {
    Installed = boxes;
}

void SetApplicationTitle(const QString& title) {
    Title = title;
}

QString ApplicationTitle() {
    return Title.isEmpty() ? QGuiApplication::applicationDisplayName() : Title;
}

QMessageBox::StandardButton ShowMessageBox(QMessageBox::Icon icon, const QString& caption,
                                           const QString& text,
                                           QMessageBox::StandardButtons buttons,
                                           QMessageBox::StandardButton defaultButton) {
    IMessageBoxes* boxes = Installed != nullptr ? Installed : &ProgramBoxes;
    // Texts break their lines with a CR (or CR LF), which a label would run
    // together.
    QString shown = text;
    // CR LF is replaced first, so "a\r\nb" becomes one line break rather than two.
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return boxes->Show(icon, caption, shown, buttons, defaultButton);
}

TEngineMessageRoute::TEngineMessageRoute() {
    // Installs the sink here; the destructor clears the engine's sink again.
    SetMessageSink(&EngineSink);
}

TEngineMessageRoute::~TEngineMessageRoute() {
    SetMessageSink(nullptr);
}
