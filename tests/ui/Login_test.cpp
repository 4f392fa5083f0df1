/*
 * Checks TfrmLogin's form, how Ok trims the two fields into UserName and Password, and how it
 * refuses empty, too short or non-Latin-1 input. The fixture clears the login key in the global
 * Config before and after each test, because a dialog built while the key is set starts with those
 * credentials. Refusals are table-driven through parameterized suites. TMessageBoxRecorder
 * captures message boxes so their icon and text can be checked.
 */
#include "Login.h"

#include "MStruct.h"
#include "MessageBoxes.h"

#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

namespace {

class LoginTest : public testing::Test {
protected:
    void SetUp() override {
        Config.LoginUser.clear();
        Config.LoginPassword.clear();
    }
    // The cleanup reuses SetUp, so no login key leaks into later tests.
    void TearDown() override { SetUp(); }

    // Types the two fields and clicks Ok; true when the dialog accepted.
    bool Submit(const QString& user, const QString& password) {
        Dialog.uname->setText(user);
        Dialog.passwd->setText(password);
        Dialog.btnOk->click();
        return Dialog.result() == QDialog::Accepted;
    }

    TfrmLogin Dialog;
};

TEST_F(LoginTest, FormMatchesTheDialogOfTheProgram) {
    EXPECT_EQ(Dialog.windowTitle(), "Corvane - Login");
    EXPECT_EQ(Dialog.size(), QSize(280, 89));
    EXPECT_EQ(Dialog.uname->maxLength(), 20);
    EXPECT_EQ(Dialog.passwd->maxLength(), 12);
    EXPECT_EQ(Dialog.passwd->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(Dialog.btnOk->isDefault());
    EXPECT_EQ(Dialog.uname->objectName(), "uname");
    EXPECT_EQ(Dialog.passwd->accessibleName(), "Password");
}

TEST_F(LoginTest, TrimmedNameAndThreeCharacterPasswordAreAccepted) {
    // Both fields are trimmed, both in the members and in the edits, and a password of three
    // characters is enough.
    EXPECT_TRUE(Submit("  operator  ", " abc "));
    EXPECT_EQ(Dialog.UserName, "operator");
    EXPECT_EQ(Dialog.Password, "abc");
    EXPECT_EQ(Dialog.uname->text(), "operator");
    EXPECT_EQ(Dialog.passwd->text(), "abc");
}

struct Refusal {
    const char* User;
    const char* Password;
    const char* FocusedField;
};

class LoginRefusalTest : public LoginTest, public testing::WithParamInterface<Refusal> {};

TEST_P(LoginRefusalTest, StaysOpenWithTheFocusOnTheFieldToMend) {
    const Refusal& c = GetParam();
    EXPECT_FALSE(Submit(c.User, c.Password));
    ASSERT_NE(Dialog.focusWidget(), nullptr);
    EXPECT_EQ(Dialog.focusWidget()->objectName(), c.FocusedField);
}

// Blank names are refused like empty ones. The password is trimmed before its length check, so "
// ab  " is refused as two characters, like "ab".
INSTANTIATE_TEST_SUITE_P(Table, LoginRefusalTest,
                         testing::Values(Refusal{"", "secret", "uname"},
                                         Refusal{"   ", "secret", "uname"},
                                         Refusal{"admin", "ab", "passwd"},
                                         Refusal{"admin", "  ab  ", "passwd"}));

// The credentials go out as Latin-1 bytes: Latin-1 letters are taken, up to
// the edits' 20 and 12 characters.
TEST_F(LoginTest, Latin1LettersAreTakenAsTyped) {
    TMessageBoxRecorder boxes;
    // UserName and Password hold UTF-8 bytes even though the input is checked against Latin-1.
    EXPECT_TRUE(Submit(" B\u00F6rje ", "k\u00E4sekuchen12"));
    EXPECT_EQ(Dialog.UserName, "B\xC3\xB6rje");
    EXPECT_EQ(Dialog.Password, "k\xC3\xA4sekuchen12");
    EXPECT_TRUE(boxes.Shown.empty());
}

struct NotLatin1 {
    const char* User;
    const char* Password;
    const char* FocusedField;
    const char* Message;
};

// Names the failing case in test output with the user and the field only, leaving the password
// out.
void PrintTo(const NotLatin1& c, std::ostream* os) {
    *os << "[" << c.User << "] into " << c.FocusedField;
}

class LoginNotLatin1Test : public LoginTest, public testing::WithParamInterface<NotLatin1> {};

// A character outside Latin-1 cannot be sent: the dialog says so, stays
// open and takes nothing. The password's character is not shown.
TEST_P(LoginNotLatin1Test, IsRefusedWithAMessageAndNothingIsTaken) {
    const NotLatin1& c = GetParam();
    Config.LoginUser = "keyuser";
    Config.LoginPassword = "keypass";
    // A dialog of its own is built after the login key is set, since the fixture's Dialog already
    // existed before the test body ran.
    TfrmLogin dialog;
    TMessageBoxRecorder boxes;
    dialog.uname->setText(QString::fromUtf8(c.User));
    dialog.passwd->setText(QString::fromUtf8(c.Password));
    dialog.btnOk->click();
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    ASSERT_EQ(boxes.Shown.size(), 1u);
    EXPECT_EQ(boxes.Shown[0].Icon, QMessageBox::Critical);
    EXPECT_EQ(boxes.Shown[0].Text, QString::fromUtf8(c.Message));
    ASSERT_NE(dialog.focusWidget(), nullptr);
    EXPECT_EQ(dialog.focusWidget()->objectName(), c.FocusedField);
    // The refused input must not replace the credentials taken from the key.
    EXPECT_EQ(dialog.UserName, "keyuser");
    EXPECT_EQ(dialog.Password, "keypass");
}

// The username message quotes the first offending character, even inside spaces that are trimmed.
// The password message quotes nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, LoginNotLatin1Test,
    testing::Values(
        NotLatin1{"\u0141ukasz", "secret", "uname",
                  "Username can hold only Latin-1 characters, not \"\u0141\""},
        NotLatin1{" ab\u20AC ", "secret", "uname",
                  "Username can hold only Latin-1 characters, not \"\u20AC\""},
        NotLatin1{"admin", "pay\u20AC", "passwd", "Password can hold only Latin-1 characters"},
        NotLatin1{"admin", "\U0001F600pw", "passwd", "Password can hold only Latin-1 characters"}));

// A plain test with no fixture, so it sets the key itself and clears LoginUser at the end. An
// empty key password is taken as it is.
TEST(LoginFromKeyTest, TakesTheLoginKeyWithoutFillingTheEdits) {
    Config.LoginUser = "admin";
    Config.LoginPassword = "";
    TfrmLogin dialog;
    EXPECT_EQ(dialog.UserName, "admin");
    EXPECT_EQ(dialog.Password, "");
    EXPECT_TRUE(dialog.uname->text().isEmpty());
    Config.LoginUser.clear();
}

} // namespace
