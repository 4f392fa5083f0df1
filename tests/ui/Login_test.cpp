#include "Login.h"

#include "MStruct.h"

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

INSTANTIATE_TEST_SUITE_P(Table, LoginRefusalTest,
                         testing::Values(Refusal{"", "secret", "uname"},
                                         Refusal{"   ", "secret", "uname"},
                                         Refusal{"admin", "ab", "passwd"},
                                         Refusal{"admin", "  ab  ", "passwd"}));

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
