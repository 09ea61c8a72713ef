// What tirva-token itself says to the person at the terminal, in one place: usage errors,
// refusals of what was typed, and the words around the prompts. Texts the window says as
// well, and each action's own words (rules/actions.h), live in rules/texts.h; an operation's
// result text comes from the result codes. A
// message that follows "tirva-token: " on standard error begins in lower case; a refusal
// in the dialog's manner, or a prompt, in upper case. The option and command names in them
// are the command line's own, and stay as typed.
#pragma once

#include <string>

#include "rules/texts.h"

namespace cli::messages {

// ---- The command line -----------------------------------------------------------------------

// Under a usage error: the synopsis, as typed, and where the rest is told.
inline constexpr char kShortUsage[] =
    "usage: tirva-token [OPTIONS] COMMAND\n"
    "Подробнее: tirva-token --help\n";
inline constexpr char kSecretOnCommandLine[] =
    "ПИН и пароли не принимаются в командной строке: её видят другие пользователи,\n"
    "и она остаётся в истории оболочки. Введите их по запросу или передайте\n"
    "на стандартный ввод с --stdin, по одному в строке.";
// Followed by the options' names, comma-separated.
inline constexpr char kUnknownOption[] = "неизвестный параметр; параметры: ";
// Followed by the options that take a value, with what each takes.
inline constexpr char kValueMissing[] = "у параметра нет значения; значение требуется для: ";
inline constexpr char kNoCommand[] = "команда не указана";
inline constexpr char kUnknownCommand[] =
    "неизвестная команда; команды: readers, serial, tries, change-pin, unblock, change-admin, "
    "respond, status, master-check и policy";
inline constexpr char kTriesWhich[] = "после tries укажите user или admin";
inline constexpr char kEmptyReader[] =
    "у --reader пустое имя; укажите считыватель токена (их перечисляет tirva-token readers)";
inline constexpr char kAllWith[] = "--all применяется только с serial, tries и status";
inline constexpr char kCsvWith[] = "--csv применяется только со status";
inline constexpr char kCsvAndJson[] = "--csv и --json несовместимы";
inline constexpr char kAllAndReader[] = "--all и --reader несовместимы";
inline constexpr char kReadersWithReader[] = "readers не принимает --reader";
inline constexpr char kNewPinWith[] = "--new-pin применяется только с unblock";
inline constexpr char kRemoteWith[] = "--remote применяется только с unblock";
inline constexpr char kReasonWith[] =
    "--reason применяется только с change-pin, unblock, change-admin и respond";
inline constexpr char kWaitWith[] = "--wait применяется только с unblock --remote";
inline constexpr char kWaitRange[] = "--wait принимает число минут от 1 до 60";
inline constexpr char kRespondWithReader[] =
    "respond не обращается к токену и не принимает --reader";
inline constexpr char kMasterWith[] =
    "--master применяется только с change-admin, unblock и respond";
inline constexpr char kRemoteAndMaster[] =
    "--remote и --master несовместимы: ключ никогда не попадает к владельцу токена; мастер-секрет "
    "вводит администратор, в tirva-token respond --master";
inline constexpr char kCurrentMasterWith[] = "--current-master применяется только с change-admin";
inline constexpr char kSerialWith[] =
    "--serial применяется только с respond --master, unblock --master и change-admin с --master "
    "или --current-master";
inline constexpr char kSerialForm[] =
    "--serial принимает серийный номер токена: 14 шестнадцатеричных цифр";
inline constexpr char kSerialNeeded[] =
    "для respond --master нужен серийный номер токена: --serial SERIAL";
inline constexpr char kSerialNeededForKey[] =
    "для change-admin --master нужен серийный номер токена по учёту организации: --serial SERIAL "
    "(не считанный с токена и не с его корпуса: токен может назваться чужим номером)";
inline constexpr char kMasterCheckWith[] = "--master-check применяется только вместе с --master";
inline constexpr char kCurrentMasterCheckWith[] =
    "--current-master-check применяется только вместе с --current-master";
inline constexpr char kMasterCheckForm[] =
    "контрольное значение мастер-секрета — 6 шестнадцатеричных цифр";
inline constexpr char kMasterCheckNeeded[] =
    "мастер-секрет из стандартного ввода принимается только вместе с его контрольным значением: "
    "--master-check XXXXXX (его показывает tirva-token master-check)";
inline constexpr char kCurrentMasterCheckNeeded[] =
    "мастер-секрет из стандартного ввода принимается только вместе с его контрольным значением: "
    "--current-master-check XXXXXX (его показывает tirva-token master-check)";
inline constexpr char kMasterUriWith[] =
    "--master-uri применяется только с change-admin, unblock, respond и master-check";
inline constexpr char kCurrentMasterUriWith[] =
    "--current-master-uri применяется только с change-admin";
inline constexpr char kPkcs11ModuleWith[] =
    "--pkcs11-module применяется только вместе с --master-uri или --current-master-uri";
inline constexpr char kExpectKcvWith[] = "--expect-kcv применяется только с respond";
inline constexpr char kKcvForm[] = "контрольное значение ключа — 6 шестнадцатеричных цифр";
inline constexpr char kMasterAndMasterUri[] =
    "--master и --master-uri несовместимы: у каждой стороны один источник ключа";
inline constexpr char kCurrentMasterAndUri[] =
    "--current-master и --current-master-uri несовместимы: у каждой стороны один источник "
    "ключа";
inline constexpr char kPinInUri[] =
    "pin-value и pin-source в URI не принимаются: ПИН HSM вводится по запросу или с --stdin, "
    "а URI виден в командной строке";
inline constexpr char kUriNamesNoObject[] = "URI не называет ключ в HSM: укажите object=… или id=…";
inline constexpr char kUriForm[] =
    "URI мастер-ключа — URI PKCS#11 (RFC 7512), например pkcs11:token=Helpdesk;object=tirva-master";
inline constexpr char kEmptyModule[] = "у --pkcs11-module пустой путь";
inline constexpr char kSerialNeededForHsm[] =
    "для respond --master-uri нужен серийный номер токена: --serial SERIAL";
inline constexpr char kSerialNeededForHsmKey[] =
    "для change-admin --master-uri нужен серийный номер токена по учёту организации: --serial "
    "SERIAL (не считанный с токена и не с его корпуса: токен может назваться чужим номером)";
inline constexpr char kNoPolicyUri[] =
    "пустой --master-uri берёт URI из политики машины (HsmUri), но он там не задан";
inline constexpr char kTypedMasterDenied[] =
    "политика машины запрещает вводить мастер-секрет (TypedMaster = denied); используйте "
    "мастер-ключ в HSM: --master-uri";
inline constexpr char kHsmPinLabel[] = "ПИН HSM:";
inline constexpr char kEmptyHsmPin[] = "ПИН HSM не введён";
inline constexpr char kNewHsmPinLabel[] = "ПИН HSM нового ключа:";
inline constexpr char kHsmMasterCheckIs[] = "Контрольное значение мастер-ключа в HSM: ";
inline constexpr char kHsmPath[] = "Ключ токена вычислен в HSM: ";  // followed by the path
inline constexpr char kKcvDiffers[] =
    "у ключа токена другое контрольное значение, чем указано в --expect-kcv: ответ не выдан. "
    "Проверьте серийный номер и мастер-ключ по учёту организации";
inline constexpr char kMasterCheckWithReader[] =
    "master-check не обращается к токену и не принимает --reader";
inline constexpr char kPolicyWithReader[] = "policy не обращается к токену и не принимает --reader";

// ---- The machine policy (tirva-token policy) ------------------------------------------------

// Followed by the file's path or the registry key's name.
inline constexpr char kPolicyOrigin[] = "Политика компьютера: ";
// In place of the value of a key that has none.
inline constexpr char kPolicyNoValue[] = "(не задано)";
// Followed by one warning per unknown key, each on its line.
inline constexpr char kPolicyUnknownKeys[] = "Неизвестные ключи:\n";
// The JSON name of exit 78.
inline constexpr char kPolicyUnreadableName[] = "PolicyUnreadable";

// ---- The reader -----------------------------------------------------------------------------

// Each followed by the readers meant, one per line.
inline constexpr char kNoReaderHoldsToken[] =
    "ни в одном считывателе нет токена; вставьте токен или укажите его считыватель с "
    "--reader. Считыватели:";
inline constexpr char kSeveralReadersHoldTokens[] =
    "токен есть в нескольких считывателях; укажите один из них с --reader:";
// --all: a reader without a token.
inline constexpr char kNoTokenInReader[] = "В считывателе нет токена";
inline constexpr char kNameFitsSeveralReaders[] =
    "это имя подходит к нескольким считывателям; укажите один из них:";

// ---- Secrets and codes ----------------------------------------------------------------------

// After the words for a wrong secret, then the number.
inline constexpr char kTriesLeftAfterWrong[] = " Осталось попыток: ";

inline constexpr char kNoTerminalForSecrets[] =
    "стандартный ввод — не терминал, на котором можно ввести ПИН или пароль: передайте их с "
    "--stdin";
inline constexpr char kNoTerminalForAnswer[] =
    "стандартный ввод — не терминал, на котором можно ввести ответ: передайте его с --stdin";
inline constexpr char kNoTerminalForCode[] =
    "стандартный ввод — не терминал, на котором можно ввести запрос: укажите его после respond "
    "или передайте с --stdin";
inline constexpr char kInputEndedBeforeSecrets[] =
    "стандартный ввод закончился раньше, чем было введено всё, что требуется";
inline constexpr char kNothingEntered[] = "ничего не введено; операция не выполнена";
inline constexpr char kLineTooLongForSecret[] = "строка слишком длинная для ПИН или пароля";
inline constexpr char kLineTooLongForMaster[] = "строка слишком длинная для мастер-секрета";
inline constexpr char kNoChallengeCode[] = "запрос не получен";
// After the refusal of a character that Windows-1251 lacks.
inline constexpr char kReadAsUtf8[] = " Ввод читается в кодировке UTF-8.";
// The dialog's field takes no more; its rules do not say so for a new user PIN.
inline constexpr char kNewPinTooLong[] =
    "Новый ПИН Пользователя должен быть не длиннее 8 символов!";

// The master secret's prompts: the current one, or a new one and its repetition.
using ::texts::kMasterLabel;
inline constexpr char kNewMasterLabel[] = "Новый мастер-секрет:";
inline constexpr char kRepeatMasterLabel[] = "Повторите новый мастер-секрет:";
inline constexpr char kMasterNotUtf8[] =
    "Мастер-секрет читается в кодировке UTF-8; в этой строке она нарушена.";
inline constexpr char kMasterTooShort[] = "Мастер-секрет должен быть не короче 16 символов.";
inline constexpr char kMasterControl[] = "Мастер-секрет не должен содержать управляющих символов.";
inline constexpr char kMasterRefused[] = "Мастер-секрет не принят.";
inline constexpr char kMastersDiffer[] = "Мастер-секреты не совпадают.";
// Followed by the master secret's check value.
inline constexpr char kMasterCheckIs[] = "Контрольное значение мастер-секрета: ";
inline constexpr char kMasterCheckDiffers[] =
    "Контрольное значение этого мастер-секрета другое: он набран с ошибкой, искажён по пути или "
    "это не тот мастер-секрет. На токен ничего не отправлено.";
inline constexpr char kMasterCheckFailed[] =
    "Контрольное значение мастер-секрета не вычислено; на токен ничего не отправлено.";
// A token that names itself by a serial number other than the one the key is meant for.
inline std::string SerialMismatch(const std::string& token, const std::string& expected) {
    return "Токен сообщает серийный номер " + token + ", а не " + expected +
           ", указанный в --serial: ключ для него не выведен, на токен ничего не отправлено.";
}
// Standard input from a pipe on Windows: PowerShell hands a program its text in
// $OutputEncoding, ASCII unless set, and puts "?" for every character that lacks.
inline constexpr char kQuestionMarkFromPipe[] =
    "Во вводе из канала есть знак «?»: так PowerShell передаёт символы, которых нет в "
    "$OutputEncoding. Выполните $OutputEncoding = [System.Text.UTF8Encoding]::new($false) и "
    "повторите; знак «?» в секрете через канал не передать. На токен ничего не отправлено.";

// ---- The helpdesk unblock, the holder's side ------------------------------------------------

inline std::string AnswerWanted(int minutes) {
    return "Сообщите серийный номер и запрос администратору и введите ответ, который он назовёт "
           "(ожидание до " +
           std::to_string(minutes) + " мин.; Ctrl-C — отменить).";
}
inline constexpr char kAnswerInterrupted[] =
    "ожидание ответа прервано, на токен больше ничего не отправлено.";
inline constexpr char kInputEndedBeforeAnswer[] =
    "стандартный ввод закончился прежде ответа; на токен больше ничего не отправлено";

// ---- Waiting for the token, and the result's way out ----------------------------------------

// After the window's text for a token another program holds.
inline constexpr char kCancelWaiting[] = " Ctrl-C — отменить (на токен ещё ничего не отправлено).";
// Written by a signal handler as it stands: the whole line, with the program's name.
inline constexpr char kWaitingInterrupted[] =
    "\ntirva-token: ожидание прервано, на токен ничего не отправлено.\n";
// The result could not be written: followed by the system's reason in brackets, then by
// what became of the token.
inline constexpr char kResultNotWritten[] = "результат не удалось вывести в стандартный вывод";
inline constexpr char kTokenMayHaveChanged[] =
    "; операция выполнена, токен мог измениться: проверьте его, прежде чем повторять.";
// Followed by the result's text.
inline constexpr char kTokenUnchanged[] = "; ПИН и пароль на токене не изменены: ";

}  // namespace cli::messages
