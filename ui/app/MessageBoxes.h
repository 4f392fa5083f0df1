#pragma once

#include <QMessageBox>
#include <QString>

#include <deque>
#include <vector>

// Every message box of the program goes through this one interface: the
// program shows a real box, tests record what would have been shown, and a
// run without a visible screen writes the text to stderr and takes the
// default answer, so nothing unattended ever blocks on a box.
class IMessageBoxes {
public:
    virtual ~IMessageBoxes() = default;
    virtual QMessageBox::StandardButton Show(QMessageBox::Icon icon, const QString& caption,
                                             const QString& text,
                                             QMessageBox::StandardButtons buttons,
                                             QMessageBox::StandardButton defaultButton) = 0;
};

// Installs boxes until replaced; nullptr restores the program's own. The
// caller keeps the object alive while it is installed. GUI thread only.
void SetMessageBoxes(IMessageBoxes* boxes);

// The application's title, the caption of the boxes that speak for the
// program rather than for one dialog (the engine's, the surfaces', the
// dump's, the events pane's). The main window gives it its caption; until
// then it is the program file's name. GUI thread only.
void SetApplicationTitle(const QString& title);
QString ApplicationTitle();

// Shows a box through the installed interface, each CR of the text (or CR
// LF) as a line break; GUI thread only.
QMessageBox::StandardButton
ShowMessageBox(QMessageBox::Icon icon, const QString& caption, const QString& text,
               QMessageBox::StandardButtons buttons = QMessageBox::Ok,
               QMessageBox::StandardButton defaultButton = QMessageBox::Ok);

// Routes the engine's error boxes (which any thread may raise) to the GUI
// thread's message boxes without waiting for them. Installed for as long as
// the returned guard lives; needs a QApplication.
class TEngineMessageRoute {
public:
    TEngineMessageRoute();
    ~TEngineMessageRoute();
    TEngineMessageRoute(const TEngineMessageRoute&) = delete;
    TEngineMessageRoute& operator=(const TEngineMessageRoute&) = delete;
};

// For tests: records each box and answers from a queue of answers, else with
// the box's default button.
class TMessageBoxRecorder : public IMessageBoxes {
public:
    struct TShown {
        QMessageBox::Icon Icon;
        QString Caption;
        QString Text;
    };

    TMessageBoxRecorder() { SetMessageBoxes(this); }
    ~TMessageBoxRecorder() override { SetMessageBoxes(nullptr); }

    QMessageBox::StandardButton Show(QMessageBox::Icon icon, const QString& caption,
                                     const QString& text, QMessageBox::StandardButtons,
                                     QMessageBox::StandardButton defaultButton) override {
        Shown.push_back({icon, caption, text});
        if (Answers.empty()) return defaultButton;
        QMessageBox::StandardButton answer = Answers.front();
        Answers.pop_front();
        return answer;
    }

    std::vector<TShown> Shown;
    std::deque<QMessageBox::StandardButton> Answers;
};
