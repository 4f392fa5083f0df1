#pragma once

// The login dialog: asks once, at start, for the credentials that every host
// logs in with. Only the form of the input is checked. GUI thread only.

#include <QDialog>

#include <string>

class QLineEdit;
class QPushButton;

class TfrmLogin : public QDialog {
    Q_OBJECT
public:
    explicit TfrmLogin(QWidget* parent = nullptr);

    // The accepted, trimmed credentials; from the LOGIN key until the user
    // accepts the dialog.
    std::string UserName;
    std::string Password;

    QLineEdit* uname = nullptr;
    QLineEdit* passwd = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnCancel = nullptr;

public slots:
    void btnOkClick();

private:
    void FormCreate();
};

// The dialog of this run, or nullptr (set by the program entry).
extern TfrmLogin* frmLogin;
