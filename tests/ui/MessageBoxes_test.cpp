/*
 * Checks ShowMessageBox and the engine's error route through TMessageBoxRecorder. While it lives,
 * the recorder records each box in Shown and answers from its queued Answers, falling back to the
 * box's default button once the queue is empty. Without a recorder, an offscreen box still returns
 * its default. TEngineMessageRoute delivers ShowErrorMessage calls made on any thread to the GUI
 * thread, where they are recorded only after queued events are processed.
 */
#include "MessageBoxes.h"
#include "MessageSink.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <thread>

TEST(MessageBoxesTest, RecorderTakesQueuedAnswersThenTheDefault) {
    TMessageBoxRecorder recorder;
    recorder.Answers.push_back(QMessageBox::No);
    // This call uses up the queued No; the next one finds the queue empty and gets the default
    // Yes.
    EXPECT_EQ(ShowMessageBox(QMessageBox::Question, "Confirm", "Delete?",
                             QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes),
              QMessageBox::No);
    EXPECT_EQ(ShowMessageBox(QMessageBox::Question, "Confirm", "Again?",
                             QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes),
              QMessageBox::Yes);
    ASSERT_EQ(recorder.Shown.size(), 2u);
    EXPECT_EQ(recorder.Shown[0].Text, "Delete?");
}

TEST(MessageBoxesTest, ACrOrCrLfInTheTextIsShownAsALineBreak) {
    TMessageBoxRecorder recorder;
    // A lone "\r" and a "\r\n" both become "\n"; an existing "\n" is left as it is.
    ShowMessageBox(QMessageBox::Question, "Confirm", "one\rtwo\r\nthree\n");
    ASSERT_EQ(recorder.Shown.size(), 1u);
    EXPECT_EQ(recorder.Shown[0].Text, "one\ntwo\nthree\n");
}

TEST(MessageBoxesTest, OffscreenBoxTakesTheDefaultWithoutBlocking) {
    // No recorder exists here, so the default Cancel must come back without anyone pressing a
    // button.
    EXPECT_EQ(ShowMessageBox(QMessageBox::Warning, "Telvoran", "unseen",
                             QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Cancel),
              QMessageBox::Cancel);
}

TEST(MessageBoxesTest, EngineErrorsFromAWorkerReachTheGuiThread) {
    TMessageBoxRecorder recorder;
    TEngineMessageRoute route;
    std::thread worker([] { ShowErrorMessage("Failed to load events.txt"); });
    // The join ensures the worker's call has finished, yet nothing is recorded until the event
    // loop runs on this thread.
    worker.join();
    EXPECT_TRUE(recorder.Shown.empty());
    QCoreApplication::processEvents();
    ASSERT_EQ(recorder.Shown.size(), 1u);
    EXPECT_EQ(recorder.Shown[0].Text, "Failed to load events.txt");
    EXPECT_EQ(recorder.Shown[0].Icon, QMessageBox::Critical);
}

// The engine's boxes carry the application's title, which the main window
// sets to its caption; before that they carry the program file's name.
TEST(MessageBoxesTest, EngineErrorsAreCaptionedWithTheApplicationTitle) {
    TMessageBoxRecorder recorder;
    TEngineMessageRoute route;
    ShowErrorMessage("Failed to load vessik library");
    SetApplicationTitle("Corvane v1.2.3.4 - lab");
    ShowErrorMessage("Failed to load vessik library");
    // The title is cleared again so later tests do not inherit this caption.
    SetApplicationTitle(QString());
    ASSERT_EQ(recorder.Shown.size(), 2u);
    EXPECT_EQ(recorder.Shown[0].Caption.toStdString(),
              QCoreApplication::applicationName().toStdString());
    EXPECT_EQ(recorder.Shown[1].Caption.toStdString(), "Corvane v1.2.3.4 - lab");
}
