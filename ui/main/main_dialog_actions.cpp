// The main window's actions: the six buttons' and the helpdesk unblock's (the holder's dialog
// and the helpdesk's), from the selected reader and the secrets asked for to the result shown.
#include <QPointer>
#include <memory>

#include "ops/ops.h"
#include "policy/texts.h"
#include "rules/actions.h"
#include "rules/organisation.h"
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
    std::unique_ptr<OperationRecord> record;  // the audit record's, of this run
};

// The audit record of a run of `action` in the reader `name`.
std::unique_ptr<OperationRecord> RecordOf(CUnblockPKCS11Dlg& window, audit::Action action,
                                          const std::string& name,
                                          std::optional<audit::Reason> reason = std::nullopt) {
    audit::Details details;
    details.action = action;
    details.reader = name;
    details.reason = std::move(reason);
    // The window's administrator secret is always the password as typed.
    if (action == audit::Action::Unblock || action == audit::Action::ChangeAdmin) {
        details.currentKeySource = audit::KeySource::Password;
    }
    if (action == audit::Action::ChangeAdmin) details.newKeySource = audit::KeySource::Password;
    return std::make_unique<OperationRecord>(window.organisation(), std::move(details));
}

// On the operation's thread.
void Run(SecretRun& run, const std::string& name, Action action) {
    // The window takes no master secret: every secret is typed.
    run.result = RunSecretAction(action, name, AdminSecret{KeySource::Password(run.current.view())},
                                 AdminSecret{KeySource::Password(run.newSecret.view())}, nullptr,
                                 run.record.get());
    run.newSecretGiven = !run.newSecret.empty();
    // The secrets are done with; they need not wait in memory while a box is open.
    WipeString(run.current);
    WipeString(run.newSecret);
    run.record->Finish(run.result);
}

// Back on the window's thread: the report, unless the audit record stopped the operation
// before anything was sent (a box says why); a failure to record the outcome is added to the
// status line, the operation's own result standing.
void ShowRecorded(CUnblockPKCS11Dlg& window, const OpResult& result,
                  const report::WindowReport& report) {
    const std::string said = window.organisation().TakeSaid();
    if (result.aftermath.notRecorded) {
        window.SetStatusText(QString::fromStdString(said));
        ShowError(window, said.c_str(), QString::fromStdString(said));
        return;
    }
    if (said.empty()) {
        Show(window, report);
        return;
    }
    report::WindowReport told = report;
    told.status += '\r' + said;
    Show(window, told);
}

void ShowOutcome(CUnblockPKCS11Dlg& window, Action action, const SecretRun& run) {
    ShowRecorded(window, run.result,
                 report::OfSecretAction(action, run.result, run.newSecretGiven));
}

// The reader selected, or empty after the action's box said none is.
std::string SelectedReader(CUnblockPKCS11Dlg& window, Action action) {
    std::string name = window.GetSelectedReaderName();
    if (name.empty()) ShowError(window, Describe(action).noReader);
    return name;
}

void AskAndRunSecretAction(CUnblockPKCS11Dlg& window, Action action) {
    const std::string name = SelectedReader(window, action);
    if (name.empty() || !window.PolicyAllowsSecrets()) return;
    window.WarnOnceIfSecretsUnlocked();
    auto run = std::make_shared<SecretRun>();
    run->record = RecordOf(window, AuditAction(action), name);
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
    run.result = ops::UnblockUserPinRemote(name, source, run.newSecret.view(), run.record.get());
    run.newSecretGiven = !run.newSecret.empty();
    WipeString(run.newSecret);
    run.record->Finish(run.result);
}

}  // namespace

void CUnblockPKCS11Dlg::WarnOnceIfSecretsUnlocked() {
    if (memoryChecked_) return;
    memoryChecked_ = true;
    QString warning;
    if (!SecretMemoryLocked()) {
        // Two lines, as the status line has room for.
        warning = QString::fromUtf8(kSwapWarning) + QString::fromStdString(SecretMemoryLimit()) +
                  QStringLiteral(").");
    }
    if (const std::string unknown = organisation_->UnknownKeysText(); !unknown.empty()) {
        if (!warning.isEmpty()) warning += u'\r';
        warning += QString::fromStdString(unknown);
    }
    if (!warning.isEmpty()) SetStatusText(warning);
}

bool CUnblockPKCS11Dlg::PolicyAllowsSecrets() {
    if (!organisation_->broken()) return true;
    const std::string text = organisation_->BrokenText();
    ShowError(*this, text.c_str());
    return false;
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
    // The menus do not offer it where the policy turned it off; nor is it done.
    if (!organisation_->HelpdeskUnblockAllowed()) {
        ShowError(*this, policy::texts::kHelpdeskUnblockDenied);
        return;
    }
    const std::string name = SelectedReader(*this, Action::UnblockUserPin);
    if (name.empty() || !PolicyAllowsSecrets()) return;
    WarnOnceIfSecretsUnlocked();
    auto run = std::make_shared<SecretRun>();
    auto source = std::make_shared<DialogResponseSource>();
    QPointer<CRemoteUnblockDlg> dialog;
    // The operation starts from the dialog, once the new PIN is chosen, and the dialog stays
    // open while it holds the token; its result is told as the ordinary unblock's.
    const auto start = [this, run, source, name, &dialog](SecretBytes& newPin,
                                                          std::optional<audit::Reason> reason) {
        run->newSecret = newPin;
        run->record = RecordOf(*this, audit::Action::UnblockRemote, name, std::move(reason));
        ShowBusy(*this);
        RunOperation([run, source, name] { RunRemote(*run, name, *source); },
                     [this, run, source, shown = dialog] {
                         if (shown != nullptr) shown->OnOperationEnded();
                         ShowRecorded(
                             *this, run->result,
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
    if (!PolicyAllowsSecrets()) return;
    CHelpdeskDlg helpdesk(this, organisation_.get(), profile_);
    ui::RunModal(helpdesk);
}
