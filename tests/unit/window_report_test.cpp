// What the window shows when an action is over, one row per action and outcome: the status
// line's text and the error box's, word for word as the window's own tests see them on the
// screen (tests/ui: actions_test.cpp, helpdesk_test.cpp).
#include "rules/window_report.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "ops/ops.h"
#include "rules/actions.h"

namespace {

using report::AnswerEnd;
using report::WindowReport;

// Which of the window's three reports a row asks for.
enum class Kind { SecretAction, RemoteUnblock, Reading };

// One case: the inputs that ReportOf passes on, then the texts expected back. The table fills it
// with designated initializers, which must follow the order of declaration, so moving a field here
// breaks the rows. Fields with a default may be left out of a row.
struct Row {
    // Used only to name the row when a comparison fails.
    const char* what;
    Kind kind;
    Action action;
    OpResult result;
    bool newSecretGiven = false;      // secret actions and the helpdesk unblock
    // Tells apart rows with the same result: a Timeout is given up by the user (Cancelled), out of
    // time (Expired) or a PC/SC time-out after the answer (Answered), and each has its own text.
    AnswerEnd end = AnswerEnd::None;  // the helpdesk unblock
    // Appears in the text only when the wait expired; the other helpdesk rows set 10 and expect no
    // trace of it.
    int minutes = 0;                  // the helpdesk unblock's wait for the answer
    std::string value{};              // readings
    std::string status;
    // An empty optional is a demand of its own: the report must then hold no box, and a box with
    // an empty text would not match.
    std::optional<std::string> box{};  // none: no box
};

// A default OpResult stands for success in these rows.
OpResult Ok() { return {}; }

// Sets only what it is given. Tries left and the blocked flag keep their defaults, so results that
// need them go through WrongSecret or Blocked. A status word of 0 is used where the card gave
// none.
OpResult Failed(TokenStatus status, std::uint16_t statusWord = 0, OpAftermath aftermath = {}) {
    OpResult result;
    result.status = status;
    result.statusWord = statusWord;
    result.aftermath = aftermath;
    return result;
}

// A presentation refused with 63Cx: the tries left, as the operation reads them.
OpResult WrongSecret(std::uint16_t statusWord) {
    OpResult result = Failed(TokenStatus::WrongPin, statusWord);
    // The last hex digit is the count: 0x63C4 & 0x000F = 4.
    result.triesLeft = statusWord & 0x000F;
    // The optional was filled just above, so it can be read. A count of 0 means the refused try
    // was the last, and the secret is now blocked although the status is WrongPin.
    result.blocked = *result.triesLeft == 0;
    return result;
}

OpResult Blocked() {
    // 0x6983 has no count in it, so unlike WrongSecret nothing can be taken from the word; zero
    // tries and the blocked flag are set by hand, as ReadSecretWord reports them for this word.
    OpResult result = Failed(TokenStatus::PinBlocked, 0x6983);
    result.triesLeft = 0;
    result.blocked = true;
    return result;
}

// Refused at the connection: another program keeps the card.
OpResult InUse() { return Failed(TokenStatus::CommandFailed, 0, {.cardInUse = true}); }

WindowReport ReportOf(const Row& row) {
    // Has no default label, so a compiler that warns about unhandled enumerators points here when
    // a Kind is added.
    switch (row.kind) {
        case Kind::SecretAction:
            return report::OfSecretAction(row.action, row.result, row.newSecretGiven);
        case Kind::RemoteUnblock:
            // The action is not passed on, as this report is about one action only; the helpdesk
            // rows still name UnblockUserPin to be complete.
            return report::OfRemoteUnblock(row.result, row.newSecretGiven, row.end, row.minutes);
        // Leaves the switch for the return below it, which gives the function a value on every
        // path.
        case Kind::Reading:
            break;
    }
    return report::OfReading(row.action, row.result, row.value);
}

// The box for a failed change of the user PIN, whatever the cause, unless the change may have
// taken effect or the token is in use.
const std::string kInterrupted = "Операция прервана по ошибке!";
// The same role for unblocking, the administrator password and the serial number. The two tries
// readings have box texts of their own, written out in their rows.
const std::string kNotCompleted = "Операция не завершена!";

// The advice texts start with a space because they are appended to a status sentence to form the
// box. This one belongs to the cases where the user PIN itself may be a new one, so that trying
// the old one could waste a try.
const std::string kCheckUserPin =
    " Прежде чем вводить прежний ПИН, попробуйте новый или узнайте число попыток: "
    "tirva-token tries user (в окне — «Статус»).";
// For an unanswered reset: the PIN's value is not in doubt, only whether it is unblocked, so there
// is no advice about an old and a new PIN.
const std::string kCheckUnblocked =
    " Число попыток покажет tirva-token tries user (в окне — «Статус»).";
// The administrator's counterpart of kCheckUserPin; it names the admin counter and speaks of a
// password.
const std::string kCheckAdmin =
    " Прежде чем вводить прежний пароль, попробуйте новый или узнайте число попыток: "
    "tirva-token tries admin (в окне — «Статус»).";
// The words in brackets are the text of the result's TokenStatus, here CommandFailed. A row with
// another status needs a constant with other words in that place.
const std::string kMayHaveChangedPin =
    "Ответ на смену ПИН не получен (Ошибка выполнения команды): ПИН Пользователя мог "
    "измениться.";
// Used by the local and the helpdesk unblock alike, which holds both reports to the same sentence.
const std::string kMayHaveUnblocked =
    "Ответ на разблокирование не получен (Ошибка выполнения команды): ПИН мог быть "
    "разблокирован.";
// Differs from kMayHaveUnblocked only in the bracketed text, that of NoService. Despite the
// constant's name, the sentence that no new PIN was set is not part of it; the row adds it to the
// box.
const std::string kMayHaveUnblockedNotSet =
    "Ответ на разблокирование не получен (Служба смарт-карт не найдена): ПИН мог быть "
    "разблокирован.";
// Here the unblocking is certain and only the new PIN is in doubt, so the sentence states the one
// and hedges the other.
const std::string kMayHaveSet =
    "ПИН разблокирован, но новый ПИН мог быть установлен: ответ не получен (Считыватель "
    "токена не найден).";
// The password counterpart of kMayHaveChangedPin, with the same bracketed status text.
const std::string kMayHaveChangedAdmin =
    "Ответ на смену пароля Администратора не получен (Ошибка выполнения команды): пароль "
    "мог измениться.";
// Expected word for word from the secret actions and the readings alike, without the wrapping that
// other failures of an unblock or a reading get.
const std::string kInUse =
    "Токен занят другой программой: закройте её и повторите (на токен ничего не отправлено).";
// Built from kInUse, so it has to stay below it: constants in one source file are initialized in
// the order they are defined.
const std::string kInUseBox =
    kInUse + " Если эту программу запустили не вы, завершить её может администратор компьютера.";

// Goes through each action with success, refusal, lost answers and a token in use. The aftermath
// outweighs the status: CommandFailed after a change of PIN gives the plain error text when
// nothing was sent, but the warning that the PIN may have changed once mayHaveChanged is set.
TEST(WindowReport, SaysWhatCameOfEachActionAsTheWindowShowsIt) {
    // A command was sent and its answer never came. For an unblock without counterReset, the
    // command in doubt is the reset itself.
    const OpAftermath mayHaveChanged{.mayHaveChanged = true};
    // The reset succeeded and the new PIN was then clearly refused, so the report can say that the
    // old PIN is in force.
    const OpAftermath unblocked{.counterReset = true};
    // The reset is confirmed, and it is the setting of the new PIN that went unanswered.
    const OpAftermath unblockedMayHaveSet{.mayHaveChanged = true, .counterReset = true};
    // The same result is worded differently by action: a blocked secret gives the bare text for a
    // change of the user PIN, but is wrapped as a failed operation for the administrator password.
    // A new action needs its own rows for both its success and its failures.
    const Row table[] = {
        // Changing the user PIN: a failure is the result's text alone.
        {.what = "change PIN",
         .kind = Kind::SecretAction,
         .action = Action::ChangeUserPin,
         .result = Ok(),
         .newSecretGiven = true,
         .status = "ПИН Пользователя успешно изменен."},
        {.what = "change PIN, wrong PIN with two tries left",
         .kind = Kind::SecretAction,
         .action = Action::ChangeUserPin,
         .result = WrongSecret(0x63C2),
         .newSecretGiven = true,
         .status = "Неправильный ПИН",
         .box = kInterrupted},
        {.what = "change PIN, blocked",
         .kind = Kind::SecretAction,
         .action = Action::ChangeUserPin,
         .result = Blocked(),
         .newSecretGiven = true,
         .status = "ПИН заблокирован",
         .box = kInterrupted},
        {.what = "change PIN, change refused",
         .kind = Kind::SecretAction,
         .action = Action::ChangeUserPin,
         .result = Failed(TokenStatus::StatusWordError, 0x6A80),
         .newSecretGiven = true,
         .status = "Ошибка SW команды: 6A80",
         .box = kInterrupted},
        {.what = "change PIN, the token gone before the change was sent",
         .kind = Kind::SecretAction,
         .action = Action::ChangeUserPin,
         .result = Failed(TokenStatus::CommandFailed),
         .newSecretGiven = true,
         .status = "Ошибка выполнения команды",
         .box = kInterrupted},
        {.what = "change PIN, the token gone after the change was sent",
         .kind = Kind::SecretAction,
         .action = Action::ChangeUserPin,
         .result = Failed(TokenStatus::CommandFailed, 0, mayHaveChanged),
         .newSecretGiven = true,
         .status = kMayHaveChangedPin,
         .box = kMayHaveChangedPin + kCheckUserPin},
        {.what = "change PIN, token in use",
         .kind = Kind::SecretAction,
         .action = Action::ChangeUserPin,
         .result = InUse(),
         .newSecretGiven = true,
         .status = kInUse,
         .box = kInUseBox},

        // Unblocking the user PIN: a failure is wrapped.
        {.what = "unblock without a new PIN",
         .kind = Kind::SecretAction,
         .action = Action::UnblockUserPin,
         .result = Ok(),
         .status = "ПИН Пользователя успешно разблокирован"},
        {.what = "unblock with a new PIN",
         .kind = Kind::SecretAction,
         .action = Action::UnblockUserPin,
         .result = Ok(),
         .newSecretGiven = true,
         .status = "ПИН Пользователя успешно разблокирован и установлен"},
        {.what = "unblock, wrong password with four tries left",
         .kind = Kind::SecretAction,
         .action = Action::UnblockUserPin,
         .result = WrongSecret(0x63C4),
         .newSecretGiven = true,
         .status = "Ошибка операции (Неправильный ПИН).",
         .box = kNotCompleted},
        {.what = "unblock, unblocked but the new PIN refused",
         .kind = Kind::SecretAction,
         .action = Action::UnblockUserPin,
         .result = Failed(TokenStatus::StatusWordError, 0x6700, unblocked),
         .newSecretGiven = true,
         .status = "ПИН разблокирован, новый не установлен (Ошибка SW команды: 6700): действует "
                   "прежний ПИН.",
         .box = kNotCompleted},
        {.what = "unblock without a new PIN, the token gone after the reset was sent",
         .kind = Kind::SecretAction,
         .action = Action::UnblockUserPin,
         .result = Failed(TokenStatus::CommandFailed, 0, mayHaveChanged),
         .status = kMayHaveUnblocked,
         .box = kMayHaveUnblocked + kCheckUnblocked},
        {.what = "unblock with a new PIN, the service gone after the reset was sent",
         .kind = Kind::SecretAction,
         .action = Action::UnblockUserPin,
         .result = Failed(TokenStatus::NoService, 0, mayHaveChanged),
         .newSecretGiven = true,
         .status = kMayHaveUnblockedNotSet,
         .box = kMayHaveUnblockedNotSet + " Новый ПИН не установлен." + kCheckUnblocked},
        {.what = "unblock with a new PIN, the reader gone after the new PIN was sent",
         .kind = Kind::SecretAction,
         .action = Action::UnblockUserPin,
         .result = Failed(TokenStatus::ReaderNotFound, 0, unblockedMayHaveSet),
         .newSecretGiven = true,
         .status = kMayHaveSet,
         .box = kMayHaveSet + kCheckUserPin},
        {.what = "unblock, token in use",
         .kind = Kind::SecretAction,
         .action = Action::UnblockUserPin,
         .result = InUse(),
         .newSecretGiven = true,
         .status = kInUse,
         .box = kInUseBox},

        // Changing the administrator password.
        {.what = "change admin password",
         .kind = Kind::SecretAction,
         .action = Action::ChangeAdminPassword,
         .result = Ok(),
         .newSecretGiven = true,
         .status = "Пароль Администратора успешно изменен."},
        {.what = "change admin password, blocked",
         .kind = Kind::SecretAction,
         .action = Action::ChangeAdminPassword,
         .result = Blocked(),
         .newSecretGiven = true,
         .status = "Ошибка операции (ПИН заблокирован).",
         .box = kNotCompleted},
        {.what = "change admin password, an answer without a status word",
         .kind = Kind::SecretAction,
         .action = Action::ChangeAdminPassword,
         .result = Failed(TokenStatus::CommandFailed, 0, mayHaveChanged),
         .newSecretGiven = true,
         .status = kMayHaveChangedAdmin,
         .box = kMayHaveChangedAdmin + kCheckAdmin},
        {.what = "change admin password, token in use",
         .kind = Kind::SecretAction,
         .action = Action::ChangeAdminPassword,
         .result = InUse(),
         .newSecretGiven = true,
         .status = kInUse,
         .box = kInUseBox},

        // The helpdesk unblock: told as the unblock, unless its wait for the answer ended
        // without one.
        {.what = "helpdesk unblock without a new PIN",
         .kind = Kind::RemoteUnblock,
         .action = Action::UnblockUserPin,
         .result = Ok(),
         .end = AnswerEnd::Answered,
         .minutes = 10,
         .status = "ПИН Пользователя успешно разблокирован"},
        {.what = "helpdesk unblock with a new PIN",
         .kind = Kind::RemoteUnblock,
         .action = Action::UnblockUserPin,
         .result = Ok(),
         .newSecretGiven = true,
         .end = AnswerEnd::Answered,
         .minutes = 10,
         .status = "ПИН Пользователя успешно разблокирован и установлен"},
        {.what = "helpdesk unblock, the answer refused",
         .kind = Kind::RemoteUnblock,
         .action = Action::UnblockUserPin,
         .result = WrongSecret(0x63C4),
         .newSecretGiven = true,
         .end = AnswerEnd::Answered,
         .minutes = 10,
         .status = "Ошибка операции (Неправильный ПИН).",
         .box = kNotCompleted},
        {.what = "helpdesk unblock, no applet: ended before the challenge",
         .kind = Kind::RemoteUnblock,
         .action = Action::UnblockUserPin,
         .result = Failed(TokenStatus::StatusWordError, 0x6A82),
         .end = AnswerEnd::None,
         .minutes = 10,
         .status = "Ошибка операции (Ошибка SW команды: 6A82).",
         .box = kNotCompleted},
        {.what = "helpdesk unblock, the token gone after the reset was sent",
         .kind = Kind::RemoteUnblock,
         .action = Action::UnblockUserPin,
         .result = Failed(TokenStatus::CommandFailed, 0, mayHaveChanged),
         .end = AnswerEnd::Answered,
         .minutes = 10,
         .status = kMayHaveUnblocked,
         .box = kMayHaveUnblocked + kCheckUnblocked},
        {.what = "helpdesk unblock, the wait given up",
         .kind = Kind::RemoteUnblock,
         .action = Action::UnblockUserPin,
         .result = Failed(TokenStatus::Timeout),
         .newSecretGiven = true,
         .end = AnswerEnd::Cancelled,
         .minutes = 10,
         .status = "Ожидание ответа прервано, на токен больше ничего не отправлено."},
        {.what = "helpdesk unblock, the wait out of time",
         .kind = Kind::RemoteUnblock,
         .action = Action::UnblockUserPin,
         .result = Failed(TokenStatus::Timeout),
         .newSecretGiven = true,
         .end = AnswerEnd::Expired,
         .minutes = 10,
         .status = "Ответ не получен за 10 мин.; на токен больше ничего не отправлено.",
         .box = kNotCompleted},
        {.what = "helpdesk unblock, out of time after a shorter wait",
         .kind = Kind::RemoteUnblock,
         .action = Action::UnblockUserPin,
         .result = Failed(TokenStatus::Timeout),
         .end = AnswerEnd::Expired,
         .minutes = 3,
         .status = "Ответ не получен за 3 мин.; на токен больше ничего не отправлено.",
         .box = kNotCompleted},
        {.what = "helpdesk unblock, a PC/SC time-out after the answer",
         .kind = Kind::RemoteUnblock,
         .action = Action::UnblockUserPin,
         .result = Failed(TokenStatus::Timeout),
         .end = AnswerEnd::Answered,
         .minutes = 10,
         .status = "Ошибка операции (Превышен таймаут).",
         .box = kNotCompleted},

        // The readings.
        {.what = "user tries",
         .kind = Kind::Reading,
         .action = Action::UserPinTries,
         .result = Ok(),
         .value = report::CountText(3),
         .status = "Попыток предъявления ПИН Пользователя: 3"},
        {.what = "user tries, none left: a count, not an error",
         .kind = Kind::Reading,
         .action = Action::UserPinTries,
         .result = Ok(),
         .value = report::CountText(0),
         .status = "Попыток предъявления ПИН Пользователя: 0"},
        {.what = "user tries refused",
         .kind = Kind::Reading,
         .action = Action::UserPinTries,
         .result = Failed(TokenStatus::StatusWordError, 0x6983),
         .status = "Ошибка операции (Ошибка SW команды: 6983).",
         .box = "Статус токена не получен!"},
        {.what = "admin tries",
         .kind = Kind::Reading,
         .action = Action::AdminPasswordTries,
         .result = Ok(),
         .value = report::CountText(10),
         .status = "Попыток предъявления пароля Администратора: 10"},
        {.what = "admin tries, no applet",
         .kind = Kind::Reading,
         .action = Action::AdminPasswordTries,
         .result = Failed(TokenStatus::StatusWordError, 0x6A82),
         .status = "Ошибка операции (Ошибка SW команды: 6A82).",
         .box = "Статус устройства не получен!"},
        {.what = "serial number",
         .kind = Kind::Reading,
         .action = Action::SerialNumber,
         .result = Ok(),
         .value = report::SerialText({0x01, 0x02, 0x0A, 0xFF, 0x00, 0x10, 0x7F}),
         .status = "Серийный номер: 01020AFF00107F"},
        {.what = "serial number too short",
         .kind = Kind::Reading,
         .action = Action::SerialNumber,
         .result = Failed(TokenStatus::CommandFailed),
         .status = "Ошибка операции (Ошибка выполнения команды).",
         .box = kNotCompleted},
        {.what = "serial number, token in use: said as for the secret actions",
         .kind = Kind::Reading,
         .action = Action::SerialNumber,
         .result = InUse(),
         .status = kInUse,
         .box = kInUseBox},
        {.what = "admin tries, token in use",
         .kind = Kind::Reading,
         .action = Action::AdminPasswordTries,
         .result = InUse(),
         .status = kInUse,
         .box = kInUseBox},
    };
    // The reports are computed from the row alone, so the rows are independent and their order
    // does not matter.
    for (const Row& row : table) {
        const WindowReport shown = ReportOf(row);
        EXPECT_EQ(shown.status, row.status) << row.what;
        // Compares optionals: a missing box where one is expected fails, and so does a box where
        // none is.
        EXPECT_EQ(shown.box, row.box) << row.what;
    }
}

}  // namespace
