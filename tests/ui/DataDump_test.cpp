// The configuration dump form on the offscreen platform: how it is built,
// what its dialogs start, the outcome box, and closing it mid-run.

#include "DataDump.h"

#include "ConfigDump.h"
#include "DumpRig.h"
#include "MessageBoxes.h"

#include <QFileDialog>
#include <QLabel>
#include <QProgressBar>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace {

// The limit for every qWaitFor in this file, so a dump that never ends fails the test instead of
// hanging it.
constexpr int WaitLimitMs = 20000;

// A form whose dialogs answer with a file name, or are cancelled when it is
// empty, and count how often they ran.
class DataDumpForm : public ::testing::Test {
protected:
    DataDumpForm() : Rig(162), File(QString::fromStdString(Rig.Folder + "/form.dcf")) {
        // No real dialog opens. Each run records the dialog's object name and answers with Answer;
        // an empty Answer counts as a cancel.
        Form.RunDialog = [this](QFileDialog& dialog, QString& fileName) {
            Dialogs.push_back(dialog.objectName());
            fileName = Answer;
            return !Answer.isEmpty();
        };
    }

    // Waits until the form has reported an outcome and closed itself.
    bool WaitReported() {
        // The outcome is complete only when a box has been shown and the form has hidden itself;
        // either one alone is not enough.
        return QTest::qWaitFor([&] { return !Boxes.Shown.empty() && !Form.isVisible(); },
                               WaitLimitMs);
    }

    TDumpRig Rig;
    TMessageBoxRecorder Boxes;
    TfrmDataDump Form;
    QString File;
    QString Answer;
    QStringList Dialogs;
};

} // namespace

TEST_F(DataDumpForm, IsBuiltAsAFramelessStayOnTopForm) {
    EXPECT_EQ(Form.windowTitle(), "Dump from");
    EXPECT_TRUE(Form.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(Form.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(Form.width(), 541);
    EXPECT_EQ(Form.findChild<QLabel*>("Location"), Form.Location);
    EXPECT_EQ(Form.Location->text(), "Save to");
    EXPECT_EQ(Form.findChild<QProgressBar*>("Progress"), Form.Progress);
    // The timer runs at 100 ms but only while a dump is running.
    EXPECT_EQ(Form.Timer->interval(), 100);
    EXPECT_FALSE(Form.Timer->isActive());

    const QStringList filters{"Device Config Files (*.dcf)", "All Files (*)"};
    EXPECT_EQ(Form.findChild<QFileDialog*>("dlgLoad"), Form.dlgLoad);
    EXPECT_EQ(Form.dlgLoad->acceptMode(), QFileDialog::AcceptOpen);
    EXPECT_EQ(Form.dlgLoad->defaultSuffix(), "dcf");
    EXPECT_EQ(Form.dlgLoad->nameFilters(), filters);
    EXPECT_EQ(Form.findChild<QFileDialog*>("dlgSave"), Form.dlgSave);
    EXPECT_EQ(Form.dlgSave->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(Form.dlgSave->defaultSuffix(), "dcf");
    // The save dialog still asks before overwriting a file.
    EXPECT_FALSE(Form.dlgSave->testOption(QFileDialog::DontConfirmOverwrite));
}

// Each start opens its own dialog, save and then load. A cancel leaves the form hidden, the label
// unchanged and the unit unread.
TEST_F(DataDumpForm, CancelledDialogStartsNothing) {
    Form.Start(Rig.Device, Connection, false);
    Form.Start(Rig.Device, Connection, true);
    EXPECT_EQ(Dialogs, (QStringList{"dlgSave", "dlgLoad"}));
    EXPECT_FALSE(Form.Running());
    EXPECT_FALSE(Form.isVisible());
    EXPECT_EQ(Form.Location->text(), "Save to");
    EXPECT_TRUE(Rig.Accesses().empty());
}

TEST_F(DataDumpForm, SaveThenLoadReportTheirOutcome) {
    // The title set here must appear as the box caption. It is cleared at the end so later tests
    // do not see it.
    SetApplicationTitle("Corvane v1.2.3.4");
    Answer = File;
    Form.Start(Rig.Device, Connection, false);
    ASSERT_TRUE(Form.Running());
    EXPECT_TRUE(Form.isVisible());
    EXPECT_TRUE(Form.Timer->isActive());
    EXPECT_EQ(Form.Location->text(), "Configuration save to " + File);
    EXPECT_EQ(Form.dlgSave->nameFilters(),
              (QStringList{"Device Config Files (*.dcf)", "All Files (*)"}));
    // One dump at a time: a second start asks for nothing.
    Form.Start(Rig.Device, Connection, true);
    EXPECT_EQ(Dialogs, QStringList{"dlgSave"});

    ASSERT_TRUE(WaitReported());
    ASSERT_EQ(Boxes.Shown.size(), 1u);
    EXPECT_EQ(Boxes.Shown[0].Icon, QMessageBox::Information);
    EXPECT_EQ(Boxes.Shown[0].Text, "Configuration saved successfull");
    EXPECT_EQ(Boxes.Shown[0].Caption, "Corvane v1.2.3.4");
    EXPECT_FALSE(Form.Running());
    EXPECT_FALSE(Form.Timer->isActive());
    // The progress bar ends at the dump's 600 of 600 bytes.
    EXPECT_EQ(Form.Progress->maximum(), 600);
    EXPECT_EQ(Form.Progress->value(), 600);
    EXPECT_EQ(std::filesystem::file_size(File.toStdString()), 662u);

    // The saved box is cleared so that WaitReported waits for the load's own box.
    Boxes.Shown.clear();
    Form.Start(Rig.Device, Connection, true);
    EXPECT_EQ(Form.Location->text(), "Configuration load from " + File);
    ASSERT_TRUE(WaitReported());
    ASSERT_EQ(Boxes.Shown.size(), 1u);
    EXPECT_EQ(Boxes.Shown[0].Text, "Configuration load successfull");
    EXPECT_EQ(Boxes.Shown[0].Caption, "Corvane v1.2.3.4");
    SetApplicationTitle(QString());
}

// A unit that never answers makes the save fail with the read-failure text, and no file is left
// behind.
TEST_F(DataDumpForm, FailureIsReportedByItsText) {
    Answer = File;
    {
        std::lock_guard<std::mutex> guard(Rig.Site->Lock);
        Rig.Unit().Silent = true;
    }
    Form.Start(Rig.Device, Connection, false);
    ASSERT_TRUE(WaitReported());
    ASSERT_EQ(Boxes.Shown.size(), 1u);
    EXPECT_EQ(Boxes.Shown[0].Text, "Cannot read configuration from device");
    EXPECT_FALSE(std::filesystem::exists(File.toStdString()));
}

TEST_F(DataDumpForm, ClosingMidRunStopsTheDumpWithoutABox) {
    {
        std::lock_guard<std::mutex> guard(Rig.Site->Lock);
        Rig.Site->MuteRR = true;
    }
    Answer = File;
    Form.Start(Rig.Device, Connection, false);
    // The dump is taken before closing, so it can still be checked after the form lets go of it.
    std::shared_ptr<TConfigDump> dump = Form.RunningDump();
    ASSERT_TRUE(dump);
    // A read is in flight and will never be answered: closing waits for
    // its time-out, then nothing more goes out.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Rig.Server.Datagrams() > 0; }, WaitLimitMs));
    Form.close();
    EXPECT_FALSE(Form.Running());
    EXPECT_FALSE(Form.Timer->isActive());
    EXPECT_TRUE(dump->Ended());
    EXPECT_TRUE(Boxes.Shown.empty());
    EXPECT_FALSE(std::filesystem::exists(File.toStdString()));
    // Only the first read went out; the stop sent nothing more, and closing showed no box.
    EXPECT_EQ(Rig.Server.Datagrams(), 1u);
}
