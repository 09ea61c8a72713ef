// The helpdesk unblock in the window: the holder's dialog, which shows the token's challenge
// and takes the administrator's answer while the operation holds the token, and the
// helpdesk's dialog, which computes that answer under the administrator password, no token
// needed. Both read and write the codes of keys/helpdesk.h.
#pragma once

#include <QByteArray>
#include <QDialog>
#include <QPointer>
#include <QString>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "audit/audit.h"
#include "keys/helpdesk.h"
#include "ops/ops.h"
#include "secrets/secret.h"
#include "ui/main/profile.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class SecretEdit;
class CRemoteUnblockDlg;
class KeySourceBox;
class Organisation;

namespace helpdesk {

// How long the holder's dialog waits for the answer once the challenge is shown.
inline constexpr std::chrono::minutes kAnswerWait{10};

// What a typed code came to, for the field that holds it: nothing to say yet (empty, or
// still too short to judge), one of the refusals, or a code that reads.
enum class Typed { Incomplete, Malformed, WrongCheck, Ok };
// `challenge` null: the text is a challenge code; else a response code to that challenge.
Typed JudgeCode(const QString& text, const CodeBlock* challenge, CodeBlock& read);

}  // namespace helpdesk

// The holder's side of the helpdesk unblock, between the operation's thread and the window's:
// the operation hands the challenge over (queued to the window's thread) and waits for the
// dialog's answer on a condition variable, never longer than it is told. Shared by the
// operation and the dialog, so either may end first.
class DialogResponseSource : public ResponseSource,
                             public std::enable_shared_from_this<DialogResponseSource> {
public:
    enum class End { None, Answered, Cancelled, Expired };

    // Made with std::make_shared: the challenge reaches the dialog through a queued call
    // that keeps the source alive.
    explicit DialogResponseSource(std::chrono::milliseconds wait = helpdesk::kAnswerWait);

    // The dialog that shows the challenge; set and read on the window's thread only.
    void Attach(CRemoteUnblockDlg* dialog) { dialog_ = dialog; }

    // On the operation's thread.
    void Challenge(const SerialNumber& serial, const ChallengeBlock& challenge) override;
    Wait Await(std::uint32_t ms, ChallengeBlock& response) override;

    // On the window's thread: the answer, or no answer at all (nothing more is sent).
    void Answer(const ChallengeBlock& response);
    void Finish(End end);
    End end() const;

private:
    void Deliver(const SerialNumber& serial, const ChallengeBlock& challenge,
                 std::chrono::steady_clock::time_point deadline);

    const std::chrono::milliseconds wait_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    End end_ = End::None;
    ChallengeBlock response_{};
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
    QPointer<CRemoteUnblockDlg> dialog_;
};

// The holder's dialog. First the optional new PIN (the unblock's rules), then "Получить
// запрос" starts the operation (`start`, given the new PIN as the token is to receive it);
// the serial number and the challenge code appear, with a countdown, and OK is enabled once
// the answer typed reads. Cancel, Escape and the close box end the wait: nothing more is sent.
class CRemoteUnblockDlg : public QDialog {
    Q_OBJECT
public:
    // Given the new PIN as the token is to receive it, and the reason typed for the audit
    // record, if any.
    using Start = std::function<void(SecretBytes& newPin, std::optional<audit::Reason> reason)>;
    CRemoteUnblockDlg(std::shared_ptr<DialogResponseSource> source, Start start,
                      QWidget* parent = nullptr);
    ~CRemoteUnblockDlg() override;

    // From the source, on this thread: the token's serial number and challenge, and when the
    // source stops waiting for the answer (the countdown shows the time left until then).
    void OnChallenge(const SerialNumber& serial, const ChallengeBlock& challenge,
                     std::chrono::steady_clock::time_point deadline);
    // The operation ended before an answer was given (a failure): the dialog closes.
    void OnOperationEnded();

    QLineEdit* responseField() const { return response_; }
    QPushButton* confirmButton() const { return confirm_; }
    QPushButton* requestButton() const { return request_; }
    QLabel* responseMessage() const { return message_; }
    SecretEdit* newPinField() const { return new_; }
    SecretEdit* repeatField() const { return repeat_; }
    QLineEdit* reasonField() const { return reason_; }
    QLineEdit* challengeField() const { return challenge_; }
    QLineEdit* serialField() const { return serial_; }
    QLabel* countdown() const { return countdown_; }
    QPushButton* copyButton() const { return copy_; }
    QPushButton* cancelButton() const { return cancel_; }

signals:
    void challengeShown();

protected:
    void done(int result) override;

private:
    void OnRequest();
    void OnResponseEdited();
    void OnConfirm();
    void OnTick();
    void ShowRemaining();

    std::shared_ptr<DialogResponseSource> source_;
    Start start_;
    SecretEdit* new_;
    SecretEdit* repeat_;
    QLineEdit* reason_;
    QPushButton* request_;
    QLabel* choiceNote_;
    QLineEdit* serial_;
    QLineEdit* challenge_;
    QPushButton* copy_;
    QLabel* countdown_;
    QLineEdit* response_;
    QLabel* message_;
    QPushButton* confirm_;
    QPushButton* cancel_;
    QTimer* timer_;
    bool started_ = false;
    bool challenged_ = false;
    CodeBlock challengeBlock_{};
    CodeBlock responseBlock_{};
    std::chrono::steady_clock::time_point deadline_{};
};

// The helpdesk's dialog: the holder's challenge code, the administrator password, and the
// answer to read back, large, with a copy. The password is wiped as soon as the answer is
// computed.
class CHelpdeskDlg : public QDialog {
    Q_OBJECT
public:
    // `organisation`, when given, keeps the audit record of each answer computed; `profile`:
    // where the HSM's URI and module are remembered (none by default).
    explicit CHelpdeskDlg(QWidget* parent = nullptr, Organisation* organisation = nullptr,
                          ProfileLocation profile = {});
    ~CHelpdeskDlg() override;

    KeySourceBox* keySource() const { return keySource_; }
    QLineEdit* challengeField() const { return challenge_; }
    QLabel* challengeMessage() const { return message_; }
    SecretEdit* passwordField() const { return password_; }
    QLineEdit* reasonField() const { return reason_; }
    QPushButton* computeButton() const { return compute_; }
    QLineEdit* responseField() const { return response_; }
    QPushButton* copyButton() const { return copy_; }

private:
    void OnChallengeEdited();
    void OnCompute();
    // The answer under a master secret or the HSM (KeySourceBox).
    void ComputeFromMaster(const CodeBlock& challenge, std::optional<audit::Reason> reason);

    QLineEdit* challenge_;
    QLabel* message_;
    KeySourceBox* keySource_;
    SecretEdit* password_;
    QLineEdit* reason_;
    QPushButton* compute_;
    QLineEdit* response_;
    QPushButton* copy_;
    QPushButton* close_;
    Organisation* organisation_;
};
