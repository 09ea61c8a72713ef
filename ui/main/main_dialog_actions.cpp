// The main window's actions: the six buttons' and the helpdesk unblock's (the holder's dialog
// and the helpdesk's), from the selected reader and the secrets asked for to the result shown.
#include <QPointer>
#include <memory>

#include "ops/ops.h"
#include "rules/actions.h"
#include "rules/texts.h"
#include "rules/window_report.h"
#include "secrets/secret.h"
#include "secrets/secure_memory.h"
#include "ui/credentials/credentials.h"
#include "ui/helpdesk/helpdesk.h"
#include "ui/main/main_dialog.h"
#include "ui/main/main_dialog_shared.h"

namespace {

using main_dialog::ShowError;

// Followed by the platform's limit and ")."
constexpr char kSwapWarning[] =
    "Внимание: ПИН и пароли могут попасть в файл подкачки,\rпамять для них не закреплена (";

// What the credential dialog returns once it has handed the secrets over.
constexpr int kIdOk = 1;

// Painted at once, before the operation starts on its thread.
void ShowBusy(CUnblockPKCS11Dlg& window) {
    window.SetStatusText(QString::fromUtf8(texts::kBusy));
    window.GetDlgItem(res::kStatusLine)->repaint();
}

// The status line first, so that it already holds the detail while the box is open.
void Show(CUnblockPKCS11Dlg& window, const report::WindowReport& report) {
    const QString status = QString::fromStdString(report.status);
    window.SetStatusText(status);
    if (report.box) ShowError(window, report.box->c_str(), status);
}

// The secrets of one run of a secret-changing action, from the dialog to the token, and what
// came of it.
struct SecretRun {
    SecretBytes current;
    SecretBytes newSecret;
    bool newSecretGiven = false;
    OpResult result;
};

// On the operation's thread.
void Run(SecretRun& run, const std::string& name, Action action) {
    // The window takes no master secret: every secret is typed.
    run.result = RunSecretAction(action, name, AdminSecret{KeySource::Password(run.current.view())},
                                 AdminSecret{KeySource::Password(run.newSecret.view())});
    run.newSecretGiven = !run.newSecret.empty();
    // The secrets are done with; they need not wait in memory while a box is open.
    WipeString(run.current);
    WipeString(run.newSecret);
}

// Back on the window's thread.
void ShowOutcome(CUnblockPKCS11Dlg& window, Action action, const SecretRun& run) {
    Show(window, report::OfSecretAction(action, run.result, run.newSecretGiven));
}

// The reader selected, or empty after the action's box said none is.
std::string SelectedReader(CUnblockPKCS11Dlg& window, Action action) {
    std::string name = window.GetSelectedReaderName();
    if (name.empty()) ShowError(window, Describe(action).noReader);
    return name;
}

void AskAndRunSecretAction(CUnblockPKCS11Dlg& window, Action action) {
    const std::string name = SelectedReader(window, action);
    if (name.empty()) return;
    window.WarnOnceIfSecretsUnlocked();
    auto run = std::make_shared<SecretRun>();
    {
        CGetUserPIN dialog(&window);
        dialog.Mode = Describe(action).mode;
        dialog.CurrentOut = &run->current;
        dialog.NewOut = &run->newSecret;
        if (ui::RunModal(dialog) != kIdOk) return;
    }
    ShowBusy(window);
    window.RunOperation([run, name, action] { Run(*run, name, action); },
                        [run, &window, action] { ShowOutcome(window, action, *run); });
}

// A reading: on success the status line shows the action's text and the value read. The tries
// say that the operation runs; the serial number's leaves the previous text while it is read.
template <class Value>
void RunReading(CUnblockPKCS11Dlg& window, Action action,
                OpResult (*read)(const std::string&, Value&), std::string (*shown)(const Value&)) {
    const std::string name = SelectedReader(window, action);
    if (name.empty()) return;
    if (action != Action::SerialNumber) ShowBusy(window);
    struct Reading {
        OpResult result;
        Value value{};
    };
    auto reading = std::make_shared<Reading>();
    window.RunOperation([reading, name, read] { reading->result = read(name, reading->value); },
                        [reading, &window, action, shown] {
                            Show(window,
                                 report::OfReading(action, reading->result, shown(reading->value)));
                        });
}

OpResult ReadUserTries(const std::string& name, std::uint32_t& count) {
    return ops::GetTriesLeft(name, Secret::UserPin, &count);
}
OpResult ReadAdminTries(const std::string& name, std::uint32_t& count) {
    return ops::GetTriesLeft(name, Secret::AdminPassword, &count);
}
std::string ShownCount(const std::uint32_t& count) { return report::CountText(count); }
OpResult ReadSerial(const std::string& name, SerialNumber& serial) {
    return ops::GetSerialNumber(name, &serial);
}
std::string ShownSerial(const SerialNumber& serial) { return report::SerialText(serial); }

// How the holder's dialog saw the wait for the answer end.
report::AnswerEnd AnswerEndOf(DialogResponseSource::End end) {
    switch (end) {
        case DialogResponseSource::End::None:
            break;
        case DialogResponseSource::End::Answered:
            return report::AnswerEnd::Answered;
        case DialogResponseSource::End::Cancelled:
            return report::AnswerEnd::Cancelled;
        case DialogResponseSource::End::Expired:
            return report::AnswerEnd::Expired;
    }
    return report::AnswerEnd::None;
}

// On the operation's thread: as Run, with the answer from the holder's dialog.
void RunRemote(SecretRun& run, const std::string& name, DialogResponseSource& source) {
    run.result = ops::UnblockUserPinRemote(name, source, run.newSecret.view());
    run.newSecretGiven = !run.newSecret.empty();
    WipeString(run.newSecret);
}

}  // namespace

void CUnblockPKCS11Dlg::WarnOnceIfSecretsUnlocked() {
    if (memoryChecked_) return;
    memoryChecked_ = true;
    if (SecretMemoryLocked()) return;
    // Two lines, as the status line has room for.
    SetStatusText(QString::fromUtf8(kSwapWarning) + QString::fromStdString(SecretMemoryLimit()) +
                  QStringLiteral(")."));
}

void CUnblockPKCS11Dlg::OnChangeUserPin() { AskAndRunSecretAction(*this, Action::ChangeUserPin); }
void CUnblockPKCS11Dlg::OnUnblockUserPin() { AskAndRunSecretAction(*this, Action::UnblockUserPin); }
void CUnblockPKCS11Dlg::OnChangeAdminPassword() {
    AskAndRunSecretAction(*this, Action::ChangeAdminPassword);
}
void CUnblockPKCS11Dlg::OnUserPinTries() {
    RunReading(*this, Action::UserPinTries, ReadUserTries, ShownCount);
}
void CUnblockPKCS11Dlg::OnAdminTries() {
    RunReading(*this, Action::AdminPasswordTries, ReadAdminTries, ShownCount);
}

void CUnblockPKCS11Dlg::OnGetSerialNumber() {
    RunReading(*this, Action::SerialNumber, ReadSerial, ShownSerial);
}

void CUnblockPKCS11Dlg::OnRemoteUnblock() {
    const std::string name = SelectedReader(*this, Action::UnblockUserPin);
    if (name.empty()) return;
    WarnOnceIfSecretsUnlocked();
    auto run = std::make_shared<SecretRun>();
    auto source = std::make_shared<DialogResponseSource>();
    QPointer<CRemoteUnblockDlg> dialog;
    // The operation starts from the dialog, once the new PIN is chosen, and the dialog stays
    // open while it holds the token; its result is told as the ordinary unblock's.
    const auto start = [this, run, source, name, &dialog](SecretBytes& newPin) {
        run->newSecret = newPin;
        ShowBusy(*this);
        RunOperation([run, source, name] { RunRemote(*run, name, *source); },
                     [this, run, source, shown = dialog] {
                         if (shown != nullptr) shown->OnOperationEnded();
                         Show(*this,
                              report::OfRemoteUnblock(
                                  run->result, run->newSecretGiven, AnswerEndOf(source->end()),
                                  static_cast<int>(helpdesk::kAnswerWait.count())));
                     });
    };
    CRemoteUnblockDlg holder(source, start, this);
    dialog = &holder;
    source->Attach(&holder);
    ui::RunModal(holder);
}

void CUnblockPKCS11Dlg::OnRespond() {
    CHelpdeskDlg helpdesk(this, profile_);
    ui::RunModal(helpdesk);
}
