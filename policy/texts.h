// What the machine policy says to the administrator and the user, in one place. Every text
// names where the policy is (the file and its line, or the registry key and its value) and
// never repeats a value: a value written in the wrong place may be a secret.
#pragma once

namespace policy::texts {

// Where, put together as "ORIGIN, строка N, ключ KEY: PROBLEM" (a file) or
// "ORIGIN, значение KEY: PROBLEM" (the registry).
inline constexpr char kLine[] = "строка ";
inline constexpr char kKey[] = "ключ ";
inline constexpr char kRegistryValue[] = "значение ";

// What is wrong.
inline constexpr char kUnreadable[] = "не удаётся прочитать: ";  // followed by why
inline constexpr char kNoPermission[] = "нет прав на чтение";
inline constexpr char kIsDirectory[] = "это каталог, а не файл";
inline constexpr char kSystemError[] = "системная ошибка ";  // followed by its number
inline constexpr char kTooLarge[] = "файл больше 64 КиБ, это не файл политики";
inline constexpr char kNotUtf8[] = "текст не в кодировке UTF-8";
inline constexpr char kControlCharacter[] = "управляющий символ в ключе или значении";
inline constexpr char kNoEquals[] = "нет знака «=»; строка должна иметь вид «Ключ = значение»";
inline constexpr char kNoKey[] = "перед знаком «=» нет ключа";
inline constexpr char kDuplicate[] = "ключ задан повторно; впервые — в строке ";
inline constexpr char kNotAWord[] = "недопустимое значение; допустимы: ";  // followed by them
inline constexpr char kNotAbsolutePath[] = "нужен абсолютный путь";
inline constexpr char kNotPkcs11Uri[] =
    "нужен URI PKCS#11: «pkcs11:», затем атрибуты без пробелов, «%» — только с двумя "
    "шестнадцатеричными цифрами";
inline constexpr char kPinInUri[] =
    "в URI не должно быть ПИН (атрибутов pin-value и pin-source): ПИН модуля HSM вводят "
    "при работе, в политике его не хранят";
inline constexpr char kNotAString[] = "тип значения не REG_SZ";

// An unknown key: "ORIGIN, строка N: неизвестный ключ «KEY» пропущен".
inline constexpr char kUnknownKey[] = "неизвестный ключ «";
inline constexpr char kUnknownValue[] = "неизвестное значение «";
inline constexpr char kSkipped[] = "» пропущен";
inline constexpr char kSkippedValue[] = "» пропущено";

// Said where an operation is refused because of the policy.
inline constexpr char kBroken[] =
    "Политика машины содержит ошибки. Пока её не исправят, операции, отправляющие на токен "
    "секрет или вычисляющие ответ на запрос, запрещены:";  // followed by each error on a line
inline constexpr char kHelpdeskUnblockDenied[] =
    "Разблокировка ПИН через службу поддержки отключена политикой организации "
    "(HelpdeskUnblock = denied). Обратитесь к администратору токенов.";

}  // namespace policy::texts
