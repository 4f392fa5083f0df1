// The configuration dump form. GUI thread only: it starts the dump thread,
// polls its progress atomics and its end every 100 ms, and stops it when the
// form closes. It never touches the thread's record or node.

#include "DataDump.h"

#include "ConfigDump.h"
#include "MessageBoxes.h"
#include "UiText.h"
#include "connection.h"
#include "datatree.h"

#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int FormWidth = 541;
constexpr int TimerIntervalMs = 100;
const QStringList DcfFilters{"Device Config Files (*.dcf)", "All Files (*)"};

bool ExecDialog(QFileDialog& dialog, QString& fileName) {
    // Runs the dialog modally. A cancel, or a confirmation with no file selected, returns false
    // and leaves fileName as it was.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
    fileName = dialog.selectedFiles().constFirst();
    return true;
}

QFileDialog* NewDcfDialog(QWidget* parent, const char* name, QFileDialog::AcceptMode mode) {
    auto* dialog = new QFileDialog(parent);
    dialog->setObjectName(name);
    dialog->setAcceptMode(mode);
    // Qt appends .dcf when the typed name has no suffix.
    dialog->setDefaultSuffix("dcf");
    // An open dialog accepts only a file that exists.
    if (mode == QFileDialog::AcceptOpen) dialog->setFileMode(QFileDialog::ExistingFile);
    return dialog;
}

} // namespace

TfrmDataDump::TfrmDataDump(QWidget* owner)
    : QWidget(owner, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      RunDialog(ExecDialog) {
    setObjectName("frmDataDump");
    setWindowTitle("Dump from");
    resize(FormWidth, sizeHint().height());

    auto* panel = new QFrame(this);
    panel->setFrameShape(QFrame::Panel);
    panel->setFrameShadow(QFrame::Raised);
    Location = new QLabel("Save to", panel);
    Location->setObjectName("Location");
    Progress = new QProgressBar(panel);
    Progress->setObjectName("Progress");
    // A range of 0 to 1 at value 0 shows an empty bar until a dump reports a size.
    Progress->setRange(0, 1);
    Progress->setValue(0);
    auto* panelLayout = new QVBoxLayout(panel);
    panelLayout->addWidget(Location);
    panelLayout->addWidget(Progress);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(panel);

    dlgLoad = NewDcfDialog(this, "dlgLoad", QFileDialog::AcceptOpen);
    dlgLoad->setNameFilters(DcfFilters);
    dlgSave = NewDcfDialog(this, "dlgSave", QFileDialog::AcceptSave);

    Timer = new QTimer(this);
    Timer->setObjectName("Timer");
    Timer->setInterval(TimerIntervalMs);
    connect(Timer, &QTimer::timeout, this, &TfrmDataDump::TimerTimer);
}

TfrmDataDump::~TfrmDataDump() {
    // A dump still running when the form is destroyed is stopped and freed first.
    FormClose();
}

void TfrmDataDump::Start(std::shared_ptr<TDeviceNodeBase> node, std::shared_ptr<TThreadBase> sink,
                         bool load) {
    // Only one dump runs per form; a second Start while one runs does nothing.
    if (Dump) return;
    if (!load) dlgSave->setNameFilters(DcfFilters);
    QString fileName;
    if (!RunDialog(load ? *dlgLoad : *dlgSave, fileName)) return;
    Location->setText((load ? "Configuration load from " : "Configuration save to ") + fileName);
    DumpProgress = std::make_shared<TDumpProgress>();
    ShowProgress();
    // The name is converted to the file system's encoding, because the dump thread opens it with
    // open().
    Dump = TThreadBase::New<TConfigDump>(std::move(node), load,
                                         QFile::encodeName(fileName).toStdString(), std::move(sink),
                                         DumpProgress);
    Timer->start();
    show();
}

void TfrmDataDump::ShowProgress() {
    if (!DumpProgress) return;
    const uint32_t max = DumpProgress->Max.load();
    // A Max of at least 1 keeps the range from being 0 to 0, which QProgressBar shows as a busy
    // indicator.
    Progress->setRange(0, static_cast<int>(std::max<uint32_t>(max, 1)));
    Progress->setValue(static_cast<int>(std::min(DumpProgress->Position.load(), max)));
}

void TfrmDataDump::TimerTimer() {
    if (!Dump) {
        Timer->stop();
        return;
    }
    ShowProgress();
    // Until the dump has ended, each tick only updates the bar.
    if (!Dump->Ended()) return;
    // The text lives in the message table, not in the dump.
    const std::string_view text = Dump->ResultText();
    // The dump is stopped and freed before the modal message box, so nothing runs while the box is
    // open.
    FormClose();
    ShowMessageBox(QMessageBox::Information, ApplicationTitle(), FromEngineText(text));
    // A form opened through OpenDataDump deletes itself on close.
    close();
}

void TfrmDataDump::FormClose() {
    if (!Dump) return;
    Timer->stop();
    // Moving the pointer out first makes Running false, so calls from closeEvent and the
    // destructor after this one return at once.
    const std::shared_ptr<TConfigDump> dump = std::move(Dump);
    dump->Stop();
    dump->Destroy();
}

void TfrmDataDump::closeEvent(QCloseEvent* event) {
    FormClose();
    // Closing the form by any path stops a running dump.
    QWidget::closeEvent(event);
}

void TfrmDataDump::showEvent(QShowEvent* event) {
    // Centred on the window that owns it.
    if (QWidget* owner = parentWidget()) {
        const QPoint centre = owner->mapToGlobal(owner->rect().center());
        // The offset puts the form's centre on the owner's centre, in global coordinates.
        move(centre - rect().center());
    }
    QWidget::showEvent(event);
}

TfrmDataDump* OpenDataDump(QWidget* owner, std::shared_ptr<TDeviceNodeBase> node, bool load) {
    auto* form = new TfrmDataDump(owner);
    form->setAttribute(Qt::WA_DeleteOnClose);
    form->Start(std::move(node), Connection, load);
    // Without a running dump the dialog was cancelled. The form was never shown, so it is deleted
    // here and not through close.
    if (form->Running()) return form;
    delete form;
    return nullptr;
}
