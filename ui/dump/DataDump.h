#pragma once

#include <QWidget>

#include <functional>
#include <memory>

class QCloseEvent;
class QFileDialog;
class QLabel;
class QProgressBar;
class QShowEvent;
class QTimer;
class TConfigDump;
class TDeviceNodeBase;
class TThreadBase;
struct TDumpProgress;

// The small stay-on-top form of a configuration dump: asks for the file,
// runs one TConfigDump, shows its progress and reports its outcome in a
// message box, then closes.
class TfrmDataDump : public QWidget {
    Q_OBJECT

public:
    // Runs a file dialog; true with the chosen file when it was confirmed.
    // Tests replace it; the program runs the dialog modally.
    using TRunDialog = std::function<bool(QFileDialog& dialog, QString& fileName)>;

    explicit TfrmDataDump(QWidget* owner = nullptr);
    ~TfrmDataDump() override;

    // Asks for the file (dlgLoad or dlgSave) and starts the dump with the
    // request sink. Does nothing while a dump runs or when the dialog is
    // cancelled.
    void Start(std::shared_ptr<TDeviceNodeBase> node, std::shared_ptr<TThreadBase> sink, bool load);
    bool Running() const { return Dump != nullptr; }
    // The running dump, for tests; null when none.
    std::shared_ptr<TConfigDump> RunningDump() const { return Dump; }

    QLabel* Location = nullptr;
    QProgressBar* Progress = nullptr;
    QFileDialog* dlgLoad = nullptr;
    QFileDialog* dlgSave = nullptr;
    QTimer* Timer = nullptr;
    TRunDialog RunDialog;

public slots:
    // Every 100 ms while a dump runs: shows its progress; once it has ended,
    // reports the outcome and closes the form.
    void TimerTimer();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // Stops and frees a running dump (waiting for its request in flight).
    void FormClose();
    void ShowProgress();

    std::shared_ptr<TConfigDump> Dump;
    std::shared_ptr<TDumpProgress> DumpProgress;
};

// Opens a new dump form owned by the main window for a device or sub-device
// node, with the Connection thread as the request sink. The form deletes
// itself when closed; null when the file dialog was cancelled.
TfrmDataDump* OpenDataDump(QWidget* owner, std::shared_ptr<TDeviceNodeBase> node, bool load);
