// The texts an action's result shows, in one place: the window and tirva-token say them, and
// the benchmark waits for them in the window's status line.
#pragma once

#include <string>

namespace texts {

inline constexpr char kBusy[] = "Операция выполняется...";
inline constexpr char kPinChanged[] = "ПИН Пользователя успешно изменен.";
inline constexpr char kPinUnblocked[] = "ПИН Пользователя успешно разблокирован";
inline constexpr char kNewPinSet[] = " и установлен";  // after kPinUnblocked
inline constexpr char kAdminPasswordChanged[] = "Пароль Администратора успешно изменен.";
// Each followed by its value.
inline constexpr char kSerialNumber[] = "Серийный номер: ";
// The serial number's field, as screen readers name it (the holder's and the helpdesk's dialogs).
inline constexpr char kTokenSerialName[] = "Серийный номер токена";
// A typed master secret's label: tirva-token's prompt, the helpdesk dialog's field.
inline constexpr char kMasterLabel[] = "Мастер-секрет:";
inline constexpr char kUserPinTries[] = "Попыток предъявления ПИН Пользователя: ";
inline constexpr char kAdminPasswordTries[] = "Попыток предъявления пароля Администратора: ";
// The window's message boxes: no reader selected, and an action that failed.
inline constexpr char kNoToken[] = "Токен не выбран!";
inline constexpr char kNoDevice[] = "Устройство не выбрано!";
inline constexpr char kInterrupted[] = "Операция прервана по ошибке!";
inline constexpr char kNotCompleted[] = "Операция не завершена!";
inline constexpr char kNoTokenStatus[] = "Статус токена не получен!";
inline constexpr char kNoDeviceStatus[] = "Статус устройства не получен!";
// tirva-token's words for a refused presentation of a secret.
inline constexpr char kWrongUserPin[] = "Неправильный ПИН Пользователя.";
inline constexpr char kWrongAdminPassword[] = "Неправильный пароль Администратора.";
inline constexpr char kUserPinBlocked[] =
    "ПИН Пользователя заблокирован. Его разблокирует Администратор своим паролем: "
    "tirva-token unblock (с --new-pin — задав новый ПИН).";
inline constexpr char kAdminPasswordBlocked[] =
    "Пароль Администратора заблокирован. Разблокировать его эта программа не может: "
    "обратитесь к тем, кто выдал токен.";
// The helpdesk unblock: the token's challenge code, and the answer to it.
inline constexpr char kChallenge[] = "Запрос: ";
inline constexpr char kResponse[] = "Ответ: ";
// Followed by the administrator key's check value.
inline constexpr char kKeyCheck[] = "Контрольное значение ключа: ";
// A code that cannot be taken, said where it is typed (tirva-token says the same).
inline constexpr char kResponseMalformed[] =
    "Ответ — 18 шестнадцатеричных цифр (0–9, A–F); группы можно разделять пробелами или "
    "дефисами.";
inline constexpr char kResponseWrongCheck[] =
    "Ответ не сходится со своими контрольными цифрами: он набран с ошибкой или получен для "
    "другого запроса. На токен ничего не отправлено.";
inline constexpr char kChallengeMalformed[] =
    "Запрос — 18 шестнадцатеричных цифр (0–9, A–F); группы можно разделять пробелами или "
    "дефисами.";
inline constexpr char kChallengeWrongCheck[] =
    "Запрос не сходится со своими контрольными цифрами: он набран с ошибкой. Попросите "
    "прочесть его ещё раз.";

// ---- Said by the window and by tirva-token alike --------------------------------------------

// Where the smart-card service is missing on Linux, an error of the set-up: what mends it.
inline constexpr char kStartService[] = "Запустите pcscd: sudo systemctl start pcscd.socket";

// Another program kept the token past the wait: nothing was sent. The exclusive hold that the
// secret operations need lets any program, another user's too, keep them out while it holds
// the token.
inline constexpr char kTokenInUse[] =
    "Токен занят другой программой: закройте её и повторите (на токен ничего не отправлено).";
inline constexpr char kTokenInUseAdvice[] =
    "Если эту программу запустили не вы, завершить её может администратор компьютера.";

// Beside every answer to a challenge: the token gives whoever answers it its administrator's
// rights, and whoever has the answer can set its administrator key.
inline constexpr char kAnswerGrantsAdmin[] =
    "Ответ даёт права Администратора этого токена: называйте его, только если серийный номер "
    "тот, что учёт организации закрепил за проверенным вами владельцем.";

// The helpdesk unblock waited its minutes for the answer in vain.
inline std::string AnswerTimedOut(int minutes) {
    return "Ответ не получен за " + std::to_string(minutes) +
           " мин.; на токен больше ничего не отправлено.";
}

}  // namespace texts
