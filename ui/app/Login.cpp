/*
 * Builds the fixed-size login dialog by hand and keeps the credentials it accepts. The constructor
 * lays out two captioned line edits and the Ok and Cancel buttons, connects Ok to btnOkClick and
 * Cancel to reject, and ends by seeding UserName and Password from Config through FormCreate.
 * btnOkClick checks the typed text and accepts the dialog only when both fields pass.
 */
#include "Login.h"

#include "MStruct.h"
#include "PaneHelpers.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

TfrmLogin* frmLogin = nullptr;

namespace {

// Puts a caption label at the left and its line edit at x 76 on the same row. The label sits 3
// pixels lower so that its text lines up with the taller edit. The buddy and the accessible name
// tie the caption to the edit.
QLineEdit* AddField(QWidget* form, const QString& caption, const char* name, int top,
                    int maxLength) {
    auto* label = new QLabel(caption, form);
    label->setGeometry(8, top + 3, 64, 17);
    auto* edit = new QLineEdit(form);
    edit->setObjectName(name);
    edit->setGeometry(76, top, 196, 21);
    edit->setMaxLength(maxLength);
    label->setBuddy(edit);
    edit->setAccessibleName(caption);
    return edit;
}

} // namespace

TfrmLogin::TfrmLogin(QWidget* parent) : QDialog(parent) {
    setObjectName("frmLogin");
    setWindowTitle("Corvane - Login");
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    // Every widget is placed by absolute geometry, so the size is fixed to fit them: the buttons
    // end at x 272 and y 84.
    setFixedSize(280, 89);
    uname = AddField(this, "Username", "uname", 6, 20);
    passwd = AddField(this, "Password", "passwd", 32, 12);
    passwd->setEchoMode(QLineEdit::Password);
    // The style sheet chooses the character drawn for each hidden character of the password.
    passwd->setStyleSheet("QLineEdit { lineedit-password-character: 42; }");
    btnOk = new QPushButton("Ok", this);
    btnOk->setObjectName("btnOk");
    btnOk->setGeometry(116, 59, 75, 25);
    // Being the default button, Ok is pressed by Enter from either field.
    btnOk->setDefault(true);
    btnCancel = new QPushButton("Cancel", this);
    btnCancel->setObjectName("btnCancel");
    btnCancel->setGeometry(197, 59, 75, 25);
    setTabOrder(uname, passwd);
    setTabOrder(passwd, btnOk);
    setTabOrder(btnOk, btnCancel);
    connect(btnOk, &QPushButton::clicked, this, &TfrmLogin::btnOkClick);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    uname->setFocus();
    // Runs last, so the stored strings start from Config whatever the constructor did before.
    FormCreate();
}

void TfrmLogin::FormCreate() {
    UserName = Config.LoginUser;
    Password = Config.LoginPassword;
}

// The trimmed text is stored before the empty and length checks, so a refused click still replaces
// UserName and Password. Only a field that fails the Latin-1 check returns before storing. For
// example, a user with the password "ab" (2 characters) is sent back to the password field, while
// "abc" accepts the dialog.
void TfrmLogin::btnOkClick() {
    const QString user = TrimEdit(uname);
    const QString password = TrimEdit(passwd);
    // Nothing that cannot be sent is taken.
    if (!CheckLatin1Credential(uname, "Username") || !CheckLatin1Credential(passwd, "Password"))
        return;
    UserName = user.toStdString();
    Password = password.toStdString();
    if (user.isEmpty()) {
        uname->setFocus();
        return;
    }
    if (password.size() < 3) {
        passwd->setFocus();
        return;
    }
    accept();
}
