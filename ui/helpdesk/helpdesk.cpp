/*
 * Carries out a remote PIN unblock as an exchange of two typed codes, with one dialog for each end
 * of the telephone call. On the holder's side the operation's thread posts the challenge to the
 * window's thread, then polls Await while the dialog shows the code, judges what is typed and
 * passes back either an answer or an ending. The two threads meet in the source's end state,
 * response and deadline, which are guarded by one mutex and where the first ending recorded
 * stands. On the helpdesk's side the typed challenge is judged, an answer is computed from a
 * password, a master secret or an HSM, the audit record is attempted, and only then is the answer
 * shown. Both dialogs judge codes with the same function, on each edit and again when their button
 * is pressed.
 */
#include "ui/helpdesk/helpdesk.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <initializer_list>
#include <optional>

#include "audit/audit.h"
#include "audit/texts.h"
#include "card/card.h"
#include "keys/hsm.h"
#include "rules/organisation.h"
#include "rules/rules.h"
#include "rules/texts.h"
#include "ui/common/common.h"
#include "ui/credentials/credentials.h"
#include "ui/credentials/secret_edit.h"
#include "ui/helpdesk/key_source_box.h"

namespace helpdesk {

// Characters are judged before length, so a wrong one is reported at once while a short code stays
// quiet: "12 34" has four digits and gives Incomplete, "12G" gives Malformed. On these early
// returns `read` is left as the caller passed it.
Typed JudgeCode(const QString& text, const CodeBlock* challenge, CodeBlock& read) {
    const QString code = text.trimmed();
    if (code.isEmpty()) return Typed::Incomplete;
    int digits = 0;
    for (const QChar c : code) {
        // QChar::isDigit also accepts the decimal digits of other scripts, so the bound at 0x80 is
        // what limits this to 0 to 9. Hexadecimal letters are counted as digits by the next
        // branch.
        if (c.isDigit() && c.unicode() < 0x80) {
            ++digits;
        } else if ((c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F')) {
            ++digits;
        } else if (c != u' ' && c != u'-') {
            return Typed::Malformed;
        }
    }
    // Still being typed: nothing to say until all the digits are there.
    if (digits < 18) return Typed::Incomplete;
    if (digits > 18) return Typed::Malformed;
    // Every character left by now is ASCII, so the UTF-8 string has one byte for each character
    // typed, separators included.
    const std::string bytes = code.toStdString();
    // A response is read against the challenge it answers, so the same text can be Ok for one
    // challenge and refused for another.
    const CodeReading reading = challenge == nullptr ? ReadChallengeCode(bytes, read)
                                                     : ReadResponseCode(bytes, *challenge, read);
    switch (reading) {
        case CodeReading::Ok:
            return Typed::Ok;
        case CodeReading::WrongCheck:
            return Typed::WrongCheck;
        case CodeReading::Malformed:
            break;
    }
    return Typed::Malformed;
}

}  // namespace helpdesk

namespace {

using helpdesk::Typed;

constexpr char kCopy[] = "Копировать";

// The buddy ties the caption to its field, which assistive technology can use to name the field.
// The label belongs to `parent`, like the other widgets these helpers make.
QLabel* Label(const char* text, QWidget* buddy, QWidget* parent) {
    auto* label = new QLabel(QString::fromUtf8(text), parent);
    label->setBuddy(buddy);
    return label;
}

// A code to be read out over the telephone: large, fixed-width, selectable, never edited.
QLineEdit* CodeDisplay(const char* name, QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setReadOnly(true);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(parent->font().pointSizeF() * 1.6);
    font.setBold(true);
    field->setFont(font);
    // Wide enough for a whole code in its groups, 22 characters with the spaces, so that nothing
    // scrolls out of sight while it is read aloud. Both dialogs also take twice this width as the
    // limit for their introduction.
    field->setMinimumWidth(
        QFontMetrics(font).horizontalAdvance(QStringLiteral("0000 0000 0000 0000 00")) + 16);
    field->setAccessibleName(QString::fromUtf8(name));
    return field;
}

QPushButton* Button(const char* text, const char* name, QWidget* parent) {
    auto* button = new QPushButton(QString::fromUtf8(text), parent);
    // Push buttons in a QDialog are auto-default unless told otherwise, and Enter would then press
    // whichever one has the focus. With this off, Enter goes to the button chosen with setDefault,
    // which the holder's dialog changes as the work moves on.
    button->setAutoDefault(false);
    button->setAccessibleName(QString::fromUtf8(name));
    return button;
}

// Both dialogs, top to bottom: the introduction (no wider than `introWidth`), the fields,
// a line, and the buttons at the right.
void Stack(QDialog* dialog, QLabel* intro, QGridLayout* grid,
           std::initializer_list<QPushButton*> buttons, int introWidth) {
    auto* row = new QHBoxLayout;
    row->addStretch();
    for (QPushButton* button : buttons) row->addWidget(button);
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(intro);
    layout->addLayout(grid);
    layout->addWidget(ui::NewEtchedLine(dialog));
    layout->addLayout(row);
    // Keeps the dialog at the size its contents ask for: the user cannot resize it, and it grows
    // or shrinks when a message label gains or loses a line.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    intro->setMaximumWidth(introWidth);
}

// What a field's message says of the code typed there; empty: nothing to say.
QString Message(Typed typed, const char* malformed, const char* wrongCheck) {
    switch (typed) {
        case Typed::Malformed:
            return QString::fromUtf8(malformed);
        case Typed::WrongCheck:
            return QString::fromUtf8(wrongCheck);
        // Incomplete and Ok both give an empty string, and passing that to SetMessage erases an
        // earlier refusal.
        case Typed::Incomplete:
        case Typed::Ok:
            break;
    }
    return {};
}

void SetMessage(QLabel* message, QWidget* field, const QString& text) {
    message->setText(text);
    // Said with the field whenever a screen reader names it.
    field->setAccessibleDescription(text);
}

QLabel* MessageLabel(QWidget* parent) {
    auto* message = new QLabel(parent);
    message->setWordWrap(true);
    // Keeps QLabel from guessing the format and treating a message that looks like markup as rich
    // text.
    message->setTextFormat(Qt::PlainText);
    QPalette palette = message->palette();
    palette.setColor(QPalette::WindowText, QColor(0xB0, 0x00, 0x20));
    message->setPalette(palette);
    return message;
}

// The optional ticket number or reason the audit record carries (the organisation's).
QLineEdit* ReasonField(QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setObjectName(QStringLiteral("reason"));
    // This limit counts UTF-16 units in the field, while TakeReason hands CheckReason the UTF-8
    // text, so passing here does not replace that check.
    field->setMaxLength(static_cast<int>(audit::kReasonMaxLength));
    field->setAccessibleName(QStringLiteral("Причина или номер заявки (необязательно)"));
    field->setToolTip(QStringLiteral("Записывается в журнал аудита организации"));
    return field;
}

// The reason typed, none when the field is empty; false, after a box saying why, when it
// cannot be taken.
bool TakeReason(QWidget* dialog, QLineEdit* field, std::optional<audit::Reason>& reason) {
    reason.reset();
    // A field holding only blanks counts as empty and gives no reason. Otherwise the text goes to
    // the check as typed, not trimmed.
    if (field->text().trimmed().isEmpty()) return true;
    audit::ReasonCheck check = audit::CheckReason(field->text().toStdString());
    if (!check.reason) {
        ui::ShowBox(dialog, {QString::fromUtf8(check.refusal), QStringLiteral("Ошибка"),
                             ui::BoxIcon::Error, ui::BoxButtons::Ok});
        // The focus returns to the field so the reason can be corrected; `reason` stays empty, and
        // both callers stop before they read any secret.
        field->setFocus();
        return false;
    }
    reason = std::move(check.reason);
    return true;
}

void Copy(const QString& text) {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        // Names the ordinary clipboard, the one used by the paste command, as distinct from the
        // mouse selection that X11 keeps separately.
        clipboard->setText(text, QClipboard::Clipboard);
    }
}

}  // namespace

// ---- The source ----------------------------------------------------------------------------

DialogResponseSource::DialogResponseSource(std::chrono::milliseconds wait) : wait_(wait) {}

// The wait starts here, on the operation's thread, and not when the dialog gets round to showing
// the code. The same deadline is stored for Await and sent with the call, so the countdown and the
// waiting thread aim at one moment even if the window's thread is slow. Serial number and
// challenge are captured by value because the caller's references may be gone when the call runs.
void DialogResponseSource::Challenge(const SerialNumber& serial, const ChallengeBlock& challenge) {
    std::chrono::steady_clock::time_point deadline;
    {
        std::lock_guard guard(lock_);
        deadline_ = deadline = std::chrono::steady_clock::now() + wait_;
    }
    // Queued to the window's thread; the source lives on while the call waits there.
    QMetaObject::invokeMethod(
        qApp,
        [self = shared_from_this(), serial, challenge, deadline] {
            self->Deliver(serial, challenge, deadline);
        },
        Qt::QueuedConnection);
}

// The QPointer becomes null when the dialog is destroyed, so a challenge that arrives too late is
// dropped here instead of reaching a dead object.
void DialogResponseSource::Deliver(const SerialNumber& serial, const ChallengeBlock& challenge,
                                   std::chrono::steady_clock::time_point deadline) {
    if (dialog_ != nullptr) dialog_->OnChallenge(serial, challenge, deadline);
}

// Waits for an ending, for `ms`, or for the deadline, whichever is first. With 500 asked and 200
// ms left, it wakes after about 200 ms and returns Ended; with minutes left, it returns Pending
// after 500 and the caller may ask again. `response` is written only for Answered. Before a
// challenge is sent the deadline is the largest time point, so only `ms` limits the wait.
ResponseSource::Wait DialogResponseSource::Await(std::uint32_t ms, ChallengeBlock& response) {
    std::unique_lock guard(lock_);
    const auto now = std::chrono::steady_clock::now();
    const auto until = std::min(now + std::chrono::milliseconds(ms), deadline_);
    // The predicate is tested under the lock before sleeping and after each wake, so an ending
    // recorded before this call is not missed and a spurious wake does not end the wait.
    changed_.wait_until(guard, until, [&] { return end_ != End::None; });
    switch (end_) {
        case End::Answered:
            response = response_;
            return Wait::Answered;
        case End::Cancelled:
        case End::Expired:
            return Wait::Ended;
        case End::None:
            break;
    }
    // Reached only while no ending is recorded, so an answer that came in just before the deadline
    // is still delivered. Recording Expired under the same lock makes a later Answer or Finish
    // have no effect.
    if (std::chrono::steady_clock::now() >= deadline_) {
        end_ = End::Expired;
        return Wait::Ended;
    }
    return Wait::Pending;
}

// The first ending stands: an answer that comes after a cancel or an expiry is dropped. Response
// and state change under one lock, so Await cannot see Answered with an old response.
void DialogResponseSource::Answer(const ChallengeBlock& response) {
    std::lock_guard guard(lock_);
    if (end_ != End::None) return;
    response_ = response;
    end_ = End::Answered;
    changed_.notify_all();
}

// Harmless to call after an ending is recorded, which the dialog relies on: closing it may report
// Cancelled when the source has already expired.
void DialogResponseSource::Finish(End end) {
    std::lock_guard guard(lock_);
    if (end_ != End::None) return;
    end_ = end;
    changed_.notify_all();
}

// Takes the lock because Await can set Expired from the operation's thread while the window's
// thread asks.
DialogResponseSource::End DialogResponseSource::end() const {
    std::lock_guard guard(lock_);
    return end_;
}

// ---- The holder's dialog ------------------------------------------------------------------

CRemoteUnblockDlg::CRemoteUnblockDlg(std::shared_ptr<DialogResponseSource> source, Start start,
                                     QWidget* parent)
    : QDialog(parent), source_(std::move(source)), start_(std::move(start)) {
    setObjectName(QStringLiteral("CRemoteUnblockDlg"));
    setWindowTitle(QStringLiteral("Разблокирование ПИН через Администратора"));
    const credentials::Layout& unblock = credentials::LayoutFor(PIN_UNBLOCK);

    // Both PIN fields take the same limit from the unblock's layout, which also supplies the
    // captions and the text of the confirm button.
    new_ = new SecretEdit(this);
    new_->setMaxLength(unblock.newLimit);
    new_->setAccessibleName(QStringLiteral("Новый ПИН пользователя (необязательно)"));
    repeat_ = new SecretEdit(this);
    repeat_->setMaxLength(unblock.newLimit);
    repeat_->setAccessibleName(QStringLiteral("Повторите новый ПИН"));
    reason_ = ReasonField(this);
    request_ = Button("Получить запрос", "Получить запрос у токена", this);
    choiceNote_ = new QLabel(this);
    choiceNote_->setAccessibleName(QStringLiteral("Новый ПИН"));
    serial_ = new QLineEdit(this);
    serial_->setReadOnly(true);
    serial_->setAccessibleName(QString::fromUtf8(texts::kTokenSerialName));
    challenge_ = CodeDisplay("Запрос для Администратора", this);
    copy_ = Button(kCopy, "Копировать серийный номер и запрос", this);
    copy_->setEnabled(false);
    countdown_ = new QLabel(this);
    countdown_->setAccessibleName(QStringLiteral("Время ожидания ответа"));
    response_ = new QLineEdit(this);
    response_->setAccessibleName(QStringLiteral("Ответ Администратора"));
    response_->setPlaceholderText(QStringLiteral("0000 0000 0000 0000 00"));
    // Stays disabled until OnChallenge has stored the challenge, since a response can only be
    // judged against it.
    response_->setEnabled(false);
    QFont responseFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    responseFont.setPointSizeF(font().pointSizeF() * 1.3);
    response_->setFont(responseFont);
    message_ = MessageLabel(this);
    SetMessage(message_, response_, {});
    confirm_ = Button(unblock.button, "Разблокировать ПИН пользователя", this);
    confirm_->setEnabled(false);
    cancel_ = Button("Отмена", "Отмена", this);

    auto* intro = new QLabel(
        QStringLiteral("Задайте новый ПИН, если нужно, и получите запрос. Сообщите серийный "
                       "номер и запрос Администратору и введите ответ, который он назовёт."),
        this);
    intro->setWordWrap(true);
    intro->setAccessibleName(intro->text());

    auto* grid = new QGridLayout;
    // Column 0 holds captions, column 1 fields and column 2 the copy button. `row` is advanced by
    // the last widget placed in a row, so a widget added to an existing row must go before that
    // increment.
    int row = 0;
    grid->addWidget(Label(unblock.newLabel, new_, this), row, 0);
    grid->addWidget(new_, row++, 1);
    grid->addWidget(Label(unblock.repeatLabel, repeat_, this), row, 0);
    grid->addWidget(repeat_, row++, 1);
    grid->addWidget(Label("Причина:", reason_, this), row, 0);
    grid->addWidget(reason_, row++, 1);
    auto* requestRow = new QHBoxLayout;
    requestRow->addWidget(request_);
    requestRow->addWidget(choiceNote_, 1);
    grid->addLayout(requestRow, row++, 1, 1, 2);
    grid->addWidget(ui::NewEtchedLine(this), row++, 0, 1, 3);
    grid->addWidget(Label("Серийный номер:", serial_, this), row, 0);
    grid->addWidget(serial_, row++, 1);
    grid->addWidget(Label("Запрос:", challenge_, this), row, 0);
    grid->addWidget(challenge_, row, 1);
    grid->addWidget(copy_, row++, 2);
    grid->addWidget(countdown_, row++, 1);
    grid->addWidget(Label("Ответ:", response_, this), row, 0);
    grid->addWidget(response_, row++, 1);
    grid->addWidget(message_, row++, 1, 1, 2);
    grid->setColumnStretch(1, 1);

    Stack(this, intro, grid, {confirm_, cancel_}, challenge_->minimumWidth() * 2);

    // Tab goes in the order of the work.
    setTabOrder(new_, repeat_);
    setTabOrder(repeat_, reason_);
    setTabOrder(reason_, request_);
    setTabOrder(request_, serial_);
    setTabOrder(serial_, challenge_);
    setTabOrder(challenge_, copy_);
    setTabOrder(copy_, response_);
    setTabOrder(response_, confirm_);
    setTabOrder(confirm_, cancel_);

    timer_ = new QTimer(this);
    // Ticks once a second, enough for a countdown shown in seconds. The timer is started by
    // OnChallenge, not here.
    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, &CRemoteUnblockDlg::OnTick);
    connect(request_, &QPushButton::clicked, this, &CRemoteUnblockDlg::OnRequest);
    connect(response_, &QLineEdit::textChanged, this, &CRemoteUnblockDlg::OnResponseEdited);
    connect(confirm_, &QPushButton::clicked, this, &CRemoteUnblockDlg::OnConfirm);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(copy_, &QPushButton::clicked, this, [this] {
        // Copies two lines, the serial number and the challenge, each behind its caption, so that
        // both can be pasted into one message.
        Copy(QString::fromUtf8(texts::kSerialNumber) + serial_->text() + u'\n' +
             QString::fromUtf8(texts::kChallenge) + challenge_->text());
    });

    // Enter requests the challenge at first; OnChallenge later moves the default to the confirm
    // button.
    request_->setDefault(true);
    countdown_->setText(QStringLiteral("Запрос ещё не получен"));
    new_->setFocus();
}

// Covers the ways out that do not pass through the done override, such as destroying the dialog
// while it is still open. The child widgets still exist here, as QWidget's destructor deletes them
// afterwards.
CRemoteUnblockDlg::~CRemoteUnblockDlg() {
    new_->clear();
    repeat_->clear();
}

// One dialog starts one operation: once `started_` is set it is not reset. Everything that can be
// refused is checked before that, so after a refusal the holder can correct the entry and press
// the button again.
void CRemoteUnblockDlg::OnRequest() {
    if (started_) return;
    std::optional<audit::Reason> reason;
    if (!TakeReason(this, reason_, reason)) return;
    // Read only after the reason has been accepted, so that refusal leaves no copies of the PIN to
    // wipe. The repeat is needed just for the comparison and is wiped before the result is even
    // looked at.
    SecretBytes typedNew = new_->secret();
    SecretBytes typedRepeat = repeat_->secret();
    const auto refusal = credentials::CheckNewSecret(PIN_UNBLOCK, typedNew, typedRepeat);
    WipeString(typedRepeat);
    if (refusal) {
        WipeString(typedNew);
        ui::ShowBox(this, RefusalBox(*refusal));
        new_->setFocus();
        return;
    }
    // An unblock has no current secret typed by the holder, so an empty one fills that parameter;
    // the new PIN is changed in place to the form the token receives.
    SecretBytes unused;
    credentials::PadForToken(PIN_UNBLOCK, unused, typedNew);
    const bool replacing = !typedNew.empty();
    // Handed over: the fields keep nothing, and the choice is made.
    new_->clear();
    repeat_->clear();
    for (QWidget* w : {static_cast<QWidget*>(new_), static_cast<QWidget*>(repeat_),
                       static_cast<QWidget*>(reason_), static_cast<QWidget*>(request_)}) {
        w->setEnabled(false);
    }
    started_ = true;
    choiceNote_->setText(replacing ? QStringLiteral("Новый ПИН будет установлен.")
                                   : QStringLiteral("ПИН останется прежним."));
    choiceNote_->setAccessibleName(choiceNote_->text());
    countdown_->setText(QStringLiteral("Запрос у токена..."));
    // The PIN is passed by reference and wiped on the next line, so `start_` must have taken what
    // it needs by the time it returns.
    start_(typedNew, std::move(reason));
    WipeString(typedNew);
}

void CRemoteUnblockDlg::OnChallenge(const SerialNumber& serial, const ChallengeBlock& challenge,
                                    std::chrono::steady_clock::time_point deadline) {
    // Takes the first challenge only, and none once the dialog is hidden: the queued call can
    // arrive after the holder has cancelled.
    if (challenged_ || !isVisible()) return;
    challenged_ = true;
    // Stored before the response field is enabled, because each edit there is judged against this
    // block.
    challengeBlock_ = challenge;
    serial_->setText(QString::fromStdString(FormatHex(serial)));
    challenge_->setText(QString::fromStdString(FormatChallengeCode(challengeBlock_)));
    copy_->setEnabled(true);
    response_->setEnabled(true);
    request_->setDefault(false);
    confirm_->setDefault(true);
    deadline_ = deadline;
    ShowRemaining();
    timer_->start();
    // Works only because the field was enabled above; Qt ignores setFocus on a disabled widget.
    // The signal follows last, when the codes, the countdown and the buttons are all in their new
    // state.
    response_->setFocus();
    emit challengeShown();
}

// Whole seconds are cut, not rounded, so 599.9 seconds left reads 9:59. Seconds are padded to two
// digits, giving 1:05 for 65, and a deadline already passed shows 0:00 instead of a negative time.
void CRemoteUnblockDlg::ShowRemaining() {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(
        deadline_ - std::chrono::steady_clock::now());
    const long long seconds = std::max<long long>(0, left.count());
    countdown_->setText(QStringLiteral("Ожидание ответа: осталось %1:%2")
                            .arg(seconds / 60)
                            .arg(seconds % 60, 2, 10, QLatin1Char('0')));
}

// On expiry the source is told before the dialog closes. QDialog::done is called by its qualified
// name, which bypasses the override and its Finish(Cancelled), so the ending is reported as
// Expired.
void CRemoteUnblockDlg::OnTick() {
    if (std::chrono::steady_clock::now() >= deadline_) {
        timer_->stop();
        source_->Finish(DialogResponseSource::End::Expired);
        QDialog::done(QDialog::Rejected);
        return;
    }
    ShowRemaining();
}

// Runs on each change of the text, so a refusal appears and disappears as the holder types. The
// button needs a shown challenge as well as a readable code.
void CRemoteUnblockDlg::OnResponseEdited() {
    const Typed typed = helpdesk::JudgeCode(response_->text(), &challengeBlock_, responseBlock_);
    SetMessage(message_, response_,
               Message(typed, texts::kResponseMalformed, texts::kResponseWrongCheck));
    confirm_->setEnabled(challenged_ && typed == Typed::Ok);
}

// The text is judged again instead of relying on the button's state, and this also fills
// `responseBlock_` from exactly what is in the field now. The answer is handed over before the
// dialog closes as Accepted.
void CRemoteUnblockDlg::OnConfirm() {
    if (!challenged_ ||
        helpdesk::JudgeCode(response_->text(), &challengeBlock_, responseBlock_) != Typed::Ok) {
        return;
    }
    source_->Answer(responseBlock_);
    timer_->stop();
    QDialog::done(QDialog::Accepted);
}

// If the dialog has already closed, its result is left alone. Otherwise it closes through the base
// class, so no Cancelled is reported to the source for an operation that ended by itself.
void CRemoteUnblockDlg::OnOperationEnded() {
    timer_->stop();
    if (isVisible()) QDialog::done(QDialog::Rejected);
}

// QDialog::reject ends here through the virtual call. The fields are cleared as well, since a
// holder may cancel after typing a PIN but before requesting a challenge, when OnRequest has not
// emptied them.
void CRemoteUnblockDlg::done(int result) {
    // Cancel, Escape, the close box: no answer comes, and nothing more is sent.
    if (result != QDialog::Accepted) source_->Finish(DialogResponseSource::End::Cancelled);
    timer_->stop();
    new_->clear();
    repeat_->clear();
    QDialog::done(result);
}

// ---- The helpdesk's dialog ----------------------------------------------------------------

CHelpdeskDlg::CHelpdeskDlg(QWidget* parent, Organisation* organisation, ProfileLocation profile)
    : QDialog(parent), organisation_(organisation) {
    setObjectName(QStringLiteral("CHelpdeskDlg"));
    setWindowTitle(QStringLiteral("Ответ на запрос разблокирования"));
    const credentials::Layout& unblock = credentials::LayoutFor(PIN_UNBLOCK);

    challenge_ = new QLineEdit(this);
    challenge_->setAccessibleName(QStringLiteral("Запрос пользователя"));
    challenge_->setPlaceholderText(QStringLiteral("0000 0000 0000 0000 00"));
    QFont codeFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    codeFont.setPointSizeF(font().pointSizeF() * 1.3);
    challenge_->setFont(codeFont);
    message_ = MessageLabel(this);
    SetMessage(message_, challenge_, {});
    // The password, a master secret or the HSM; the password's field is the box's.
    keySource_ = new KeySourceBox(std::move(profile), this);
    // The field stays the key source box's own; this pointer is kept to limit, read and clear it,
    // and is valid as long as the box is.
    password_ = keySource_->passwordField();
    password_->setMaxLength(unblock.currentLimit);
    reason_ = ReasonField(this);
    compute_ = Button("Вычислить ответ", "Вычислить ответ", this);
    response_ = CodeDisplay("Ответ для пользователя", this);
    copy_ = Button(kCopy, "Копировать ответ", this);
    copy_->setEnabled(false);
    close_ = Button("Закрыть", "Закрыть", this);

    auto* intro = new QLabel(QStringLiteral("Введите запрос, который назвал пользователь, и "
                                            "пароль Администратора его токена, или мастер-секрет "
                                            "либо мастер-ключ в HSM с серийным номером токена."),
                             this);
    intro->setWordWrap(true);
    intro->setAccessibleName(intro->text());

    auto* grid = new QGridLayout;
    int row = 0;
    grid->addWidget(Label("Запрос:", challenge_, this), row, 0);
    grid->addWidget(challenge_, row++, 1);
    grid->addWidget(message_, row++, 1, 1, 2);
    grid->addWidget(keySource_, row++, 0, 1, 3);
    grid->addWidget(Label("Причина:", reason_, this), row, 0);
    grid->addWidget(reason_, row++, 1);
    grid->addWidget(compute_, row++, 1, Qt::AlignLeft);
    grid->addWidget(ui::NewEtchedLine(this), row++, 0, 1, 3);
    grid->addWidget(Label("Ответ:", response_, this), row, 0);
    grid->addWidget(response_, row, 1);
    grid->addWidget(copy_, row++, 2);
    // What an answer is worth, said where it is given.
    auto* grants = new QLabel(QString::fromUtf8(texts::kAnswerGrantsAdmin), this);
    grants->setObjectName(QStringLiteral("answerGrantsAdmin"));
    grants->setWordWrap(true);
    grants->setAccessibleName(grants->text());
    grid->addWidget(grants, row++, 1, 1, 2);
    grid->setColumnStretch(1, 1);

    // Only the close button stands in the bottom row; the compute button sits in the grid between
    // what is entered and the answer.
    Stack(this, intro, grid, {close_}, response_->minimumWidth() * 2);

    setTabOrder(challenge_, keySource_);
    setTabOrder(keySource_, reason_);
    setTabOrder(reason_, compute_);
    setTabOrder(compute_, response_);
    setTabOrder(response_, copy_);
    setTabOrder(copy_, close_);

    // Connected after the fields are built, because the handler also touches the message, the
    // answer and the copy button.
    connect(challenge_, &QLineEdit::textChanged, this, &CHelpdeskDlg::OnChallengeEdited);
    connect(compute_, &QPushButton::clicked, this, &CHelpdeskDlg::OnCompute);
    connect(copy_, &QPushButton::clicked, this, [this] { Copy(response_->text()); });
    connect(close_, &QPushButton::clicked, this, &QDialog::accept);
    compute_->setDefault(true);
    challenge_->setFocus();
}

// The answer is cleared along with the password because it is itself worth the administrator's
// rights, as the note in the dialog says.
CHelpdeskDlg::~CHelpdeskDlg() {
    password_->clear();
    response_->clear();
}

// A null challenge makes JudgeCode read the text as a challenge code. The block it yields is
// discarded, since OnCompute reads the field again for itself.
void CHelpdeskDlg::OnChallengeEdited() {
    CodeBlock unused{};
    const Typed typed = helpdesk::JudgeCode(challenge_->text(), nullptr, unused);
    SetMessage(message_, challenge_,
               Message(typed, texts::kChallengeMalformed, texts::kChallengeWrongCheck));
    // An answer to another challenge must not stay beside this one.
    response_->clear();
    copy_->setEnabled(false);
}

// Checks go from the code to the reason to the key, each refusal putting the focus on its own
// field. The password is copied out of its field only once the others have passed, so the earlier
// returns have nothing to wipe.
void CHelpdeskDlg::OnCompute() {
    CodeBlock challenge{};
    const Typed typed = helpdesk::JudgeCode(challenge_->text(), nullptr, challenge);
    if (typed != Typed::Ok) {
        // A code still short is as unusable as a malformed one, and now it is said.
        SetMessage(message_, challenge_,
                   typed == Typed::WrongCheck ? QString::fromUtf8(texts::kChallengeWrongCheck)
                                              : QString::fromUtf8(texts::kChallengeMalformed));
        challenge_->setFocus();
        return;
    }
    std::optional<audit::Reason> reason;
    if (!TakeReason(this, reason_, reason)) return;
    // A master secret or the HSM goes its own way here, before the password field is read.
    if (keySource_->choice() != KeySourceBox::Choice::Password) {
        ComputeFromMaster(challenge, std::move(reason));
        return;
    }
    SecretBytes password = password_->secret();
    if (const auto refusal = credentials::CheckCurrentSecret(PIN_UNBLOCK, password)) {
        WipeString(password);
        ui::ShowBox(this, RefusalBox(*refusal));
        password_->setFocus();
        return;
    }
    // The same answer as tirva-token respond's, computed in the same place.
    const ops::ChallengeAnswer answer =
        ops::AnswerChallenge(KeySource::Password(password.view()), std::nullopt, challenge);
    // The password is done with: out of memory and out of the field, as after the credential
    // dialog's OK.
    WipeString(password);
    password.Clear();
    password_->clear();
    if (organisation_ != nullptr) {
        audit::Details details;
        details.currentKeySource = audit::KeySource::Password;
        details.reason = std::move(reason);
        // Recorded before `answer.ok()` is looked at, so a computation that failed is put to the
        // audit as well. What the organisation has to say is collected after the attempt, and
        // whether or not it succeeded.
        const bool recorded = RecordAnswer(*organisation_, std::move(details), challenge, answer);
        const std::string said = organisation_->TakeSaid();
        // An answer grants the administrator's rights: under a policy that requires the
        // record, none is shown that was not recorded.
        if (!recorded && organisation_->recorder().mode() == policy::AuditMode::Required) {
            ui::ShowBox(this, {QString::fromUtf8(audit::texts::kAnswerWithheld) + u'\n' +
                                   QString::fromStdString(said),
                               QStringLiteral("Ошибка"), ui::BoxIcon::Error, ui::BoxButtons::Ok});
            return;
        }
        // Under any mode but Required, a record that could not be made does not stop the answer;
        // whatever was said is shown as a warning and the method goes on.
        if (!said.empty()) {
            ui::ShowBox(this, {QString::fromStdString(said), QStringLiteral("Предупреждение"),
                               ui::BoxIcon::Warning, ui::BoxButtons::Ok});
        }
    }
    if (!answer.ok()) {
        // No token is here to be blocked: what failed is the command, as tirva-token respond
        // says.
        ui::ShowBox(this, {QString::fromStdString(TokenResultText(answer.status, 0)),
                           QStringLiteral("Ошибка"), ui::BoxIcon::Error, ui::BoxButtons::Ok});
        return;
    }
    response_->setText(QString::fromStdString(answer.response));
    copy_->setEnabled(true);
    response_->setFocus();
    response_->selectAll();
}

// Follows OnCompute's order: compute, record, then show or refuse. The code and the reason have
// already been checked there, so what can still be refused is the key source's own input.
void CHelpdeskDlg::ComputeFromMaster(const CodeBlock& challenge,
                                     std::optional<audit::Reason> reason) {
    const KeySourceBox::Outcome outcome = keySource_->Answer(challenge);
    // No answer at all means that the key source refused before there was a result to record, so
    // this path leaves no audit entry. The box names the field to correct, if there is one.
    if (!outcome.answer) {
        ui::ShowBox(this, {outcome.refusal, QStringLiteral("Ошибка"), ui::BoxIcon::Error,
                           ui::BoxButtons::Ok});
        if (outcome.focus != nullptr) outcome.focus->setFocus();
        return;
    }
    // Refers into `outcome`, which must therefore outlive every use of `answer` below.
    const ops::ChallengeAnswer& answer = *outcome.answer;
    // Recorded as the password's answer is: none shown that a required record missed.
    if (organisation_ != nullptr) {
        audit::Details details;
        const bool hsm = keySource_->choice() == KeySourceBox::Choice::Hsm;
        details.currentKeySource = hsm ? audit::KeySource::Hsm : audit::KeySource::Master;
        // The serial number comes from the key source here; the password path has none to record.
        details.serial = outcome.serial;
        // Empty names are left unset in the record instead of being stored as empty strings, and
        // they are considered only when the HSM was the source.
        if (hsm && !outcome.hsmToken.empty()) details.hsmToken = outcome.hsmToken;
        if (hsm && !outcome.hsmObject.empty()) details.hsmObject = outcome.hsmObject;
        details.reason = std::move(reason);
        const bool recorded = RecordAnswer(*organisation_, std::move(details), challenge, answer);
        const std::string said = organisation_->TakeSaid();
        if (!recorded && organisation_->recorder().mode() == policy::AuditMode::Required) {
            ui::ShowBox(this, {QString::fromStdString(said), QStringLiteral("Ошибка"),
                               ui::BoxIcon::Error, ui::BoxButtons::Ok});
            return;
        }
        if (!said.empty()) {
            ui::ShowBox(this, {QString::fromStdString(said), QStringLiteral("Предупреждение"),
                               ui::BoxIcon::Warning, ui::BoxButtons::Ok});
        }
    }
    if (!answer.ok()) {
        // The HSM's own words where it failed; never the token PIN's texts.
        const QString text = answer.hsm.failed()
                                 ? QString::fromStdString(HsmFailureText(answer.hsm))
                                 : QString::fromStdString(TokenResultText(answer.status, 0));
        ui::ShowBox(this, {text, QStringLiteral("Ошибка"), ui::BoxIcon::Error, ui::BoxButtons::Ok});
        return;
    }
    response_->setText(QString::fromStdString(answer.response));
    copy_->setEnabled(true);
    response_->setFocus();
    response_->selectAll();
}
