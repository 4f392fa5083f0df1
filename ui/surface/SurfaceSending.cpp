// The configuration session of a device surface and what its inputs send:
// opening, keeping alive and closing the session on the unit, which inputs
// the session and the host's rights enable, and the commands of speed
// buttons, switch lists, check boxes and edits.
//
// Threads: GUI thread only. A send blocks the GUI thread in the command
// sender until the unit answers or the request times out (UdpTimeout per
// request; a sub-device's session command adds at most 5 s of completion
// polls). The event loop is not entered meanwhile, so no other handler runs
// in the middle of a send. Every handler re-tests, at the moment it sends,
// the rule that enabled its control (closing a session needs none: it only
// gives rights up), catches what it raises, and then shows the unit's value
// on its control again.

#include "DeviceSurface.h"

#include "CommandSender.h"
#include "MessageBoxes.h"
#include "SurfaceControls.h"
#include "SurfaceSession.h"
#include "UiText.h"
#include "datatree.h"

#include <QTimer>

#include <exception>

namespace {

std::string HostUser(const TDeviceNodeBase& node) {
    const std::shared_ptr<THostNode> host = node.GetHost();
    return host ? host->UserName() : std::string();
}

void ShowBox(QMessageBox::Icon icon, const std::string& text) {
    ShowMessageBox(icon, ApplicationTitle(), FromView(text));
}

} // namespace

// ---------------------------------------------------------------------------
// Rights

uint32_t TfrmDeviceSurface::HostRights() const {
    const std::shared_ptr<THostNode> host = Device ? Device->GetHost() : nullptr;
    return host ? EffectiveRights(host->LoginResult.load(), host->Rights.load()) : 0;
}

bool TfrmDeviceSurface::HostLoggedIn() const {
    const std::shared_ptr<THostNode> host = Device ? Device->GetHost() : nullptr;
    return host && host->LoginResult.load() == 0;
}

bool TfrmDeviceSurface::IsInput(const QWidget* control) {
    return dynamic_cast<const TIniComboBox*>(control) ||
           dynamic_cast<const TIniSpeedButton*>(control) ||
           dynamic_cast<const TSurfaceMaskEdit*>(control) ||
           dynamic_cast<const TIniCheckBox*>(control);
}

void TfrmDeviceSurface::EnableSessionButton(bool allowed) {
    if (SessionButton < 0) return;
    SessionAllowed = allowed;
    if (QWidget* button = Entry(SessionButton).Control)
        button->setEnabled(SessionButtonEnabled(allowed, HostRights()));
}

void TfrmDeviceSurface::EnableEditing(bool open) {
    if (SessionButton < 0) return;
    EditingOpen = open;
    const uint32_t rights = HostRights();
    for (size_t i = 0; i < Entries.size(); ++i) {
        QWidget* control = Entries[i].Control;
        if (static_cast<int>(i) == SessionButton || !IsInput(control)) continue;
        control->setEnabled(EntryEnabled(open, Entries[i].Allow, rights));
    }
}

// The rule that enabled the entry's control, as it stands now. A control
// that the rule would now disable is disabled.
bool TfrmDeviceSurface::MaySend(int index) {
    const TComponentInfo* entry = EntryAt(index);
    if (!Device || !entry || !entry->Control) return false;
    if (SessionButton < 0) return HostLoggedIn();
    const bool allowed = index == SessionButton
                             ? SessionButtonEnabled(SessionAllowed, HostRights())
                             : EntryEnabled(EditingOpen, entry->Allow, HostRights());
    if (allowed) return true;
    entry->Control->setEnabled(false);
    return false;
}

// ---------------------------------------------------------------------------
// Session

void TfrmDeviceSurface::SetSessionPeriods(uint32_t keepAliveMs, uint32_t retryMs) {
    KeepAliveMs = keepAliveMs;
    RetryMs = retryMs;
}

bool TfrmDeviceSurface::SessionTimerActive() const {
    return SessionTimer->isActive();
}

int TfrmDeviceSurface::SessionTimerInterval() const {
    return SessionTimer->interval();
}

void TfrmDeviceSurface::StartSessionTimer(uint32_t periodMs) {
    SessionTimer->start(static_cast<int>(periodMs));
}

void TfrmDeviceSurface::SetSession(bool open) {
    if (!Device) return;
    const std::shared_ptr<TDeviceNodeBase> node = Device;
    // A user name that cannot be sent (too long for one frame, or with a
    // character outside Latin-1) is a failed open: nothing is sent.
    const std::optional<std::vector<uint8_t>> data = SessionData(open, HostUser(*node));
    uint8_t reply = 0;
    const bool sent = data && SendCommand(reply, *node, *data, SessionCommand) == 0;
    if (open && sent && (reply & SessionHeldBit) == 0) {
        EnableEditing(true);
        node->SetControlHeld(SessionHeldBit);
        StartSessionTimer(KeepAliveMs);
    } else if (open || sent) {
        // A failed close is skipped: the unit may still hold the session,
        // so it stays open with its keep-alive.
        EnableEditing(false);
        node->SetControlHeld(0);
        SessionTimer->stop();
    }
    if (SessionButton >= 0) RedisplayEntry(SessionButton);
}

void TfrmDeviceSurface::SessionKeepAlive() {
    Guarded([this] {
        if (!Device) {
            SessionTimer->stop();
            return;
        }
        if (!Device->GetControlHeld()) {
            SessionTimer->stop();
            EnableEditing(false);
            EnableSessionButton(true);
            ShowBox(QMessageBox::Critical, "Configuration changes have been lost");
            return;
        }
        uint8_t reply = 0;
        const bool answered = SendCommand(reply, *Device, KeepAliveData(), SessionCommand) == 0;
        const bool held = KeepAlivePeriodMs(answered, reply) == SessionKeepAliveMs;
        StartSessionTimer(held ? KeepAliveMs : RetryMs);
    });
}

// ---------------------------------------------------------------------------
// Input handlers

void TfrmDeviceSurface::Guarded(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        ShowBox(QMessageBox::Critical, error.what());
    } catch (...) {
        ShowBox(QMessageBox::Critical, "Unknown error");
    }
}

void TfrmDeviceSurface::SendEntryCommand(int index, size_t command) {
    const TComponentInfo& entry = Entry(index);
    if (command >= entry.Commands.size() || entry.Commands[command].Blocks.empty()) return;
    SendCommands(*Device, SetCommand, entry.Commands[command].Blocks);
}

// Whatever became of a send (taken, refused by the unit or by the rights,
// lost), the control shows the unit's value again: what the click changed
// shows only once the unit reports it.
void TfrmDeviceSurface::SpeedButtonClick(TIniSpeedButton* sender) {
    const int index = sender->Tag;
    Guarded([this, index, sender] {
        // Closing only gives rights up, so it needs none.
        if (index == SessionButton && Device && Device->GetControlHeld()) {
            SetSession(false);
            return;
        }
        if (!MaySend(index)) return;
        if (index == SessionButton) {
            SetSession(true);
            return;
        }
        // A button without SWITCHUP is no toggle and stays up.
        SendEntryCommand(index, sender->isChecked() ? 1 : 0);
    });
    RedisplayEntry(index);
}

void TfrmDeviceSurface::ComboSwitchChange(TIniComboBox* sender, int index) {
    Guarded([this, sender, index] {
        if (index < 0 || !MaySend(sender->Tag)) return;
        SendEntryCommand(sender->Tag, static_cast<size_t>(index));
    });
    RedisplayEntry(sender->Tag);
}

void TfrmDeviceSurface::CheckBoxClick(TIniCheckBox* sender) {
    // The display setting the box is no user's change.
    if (sender->Updating) return;
    Guarded([this, sender] {
        if (!MaySend(sender->Tag)) return;
        SendEntryCommand(sender->Tag, sender->isChecked() ? 0 : 1);
    });
    RedisplayEntry(sender->Tag);
}

void TfrmDeviceSurface::EditKeyPress(TSurfaceMaskEdit* sender) {
    Guarded([this, sender] {
        const int index = sender->Tag;
        const TComponentInfo* entry = EntryAt(index);
        if (!entry) return;
        const QByteArray typed = sender->text().toLatin1();
        const std::string text(typed.constData(), static_cast<size_t>(typed.size()));
        const int mode = entry->StrSection;
        if (text.empty() && mode != 0) return;
        if (!MaySend(index)) return;
        // Cleared and unfocused, the edit shows the unit's value again.
        sender->clear();
        (parentWidget() ? parentWidget() : this)->setFocus();
        const std::vector<uint8_t> none;
        const std::vector<uint8_t>& prefix =
            entry->Commands.empty() || entry->Commands[0].Blocks.empty()
                ? none
                : entry->Commands[0].Blocks[0];
        const TEditSend send = EncodeEditSend(mode, text, prefix);
        switch (send.Outcome) {
        case TEditSend::TOutcome::Send:
            SendCommands(*Device, SetCommand, {send.Data});
            return;
        case TEditSend::TOutcome::Message:
            ShowBox(QMessageBox::Information, send.Text);
            return;
        case TEditSend::TOutcome::Error:
            ShowBox(QMessageBox::Critical, send.Text);
            return;
        case TEditSend::TOutcome::Nothing:
            return;
        }
    });
}
