// What the audit record says, in one place: the records' sentences (Russian, the
// organisation's language) and what the user is told when a record cannot be made. None of
// them carries anything the user typed as a secret: a record has no field for one.
#pragma once

#include "policy/texts.h"

namespace audit::texts {

// ---- The records' sentences: "ACTION: WHAT. Считыватель «R», токен S." --------------------
inline constexpr char kChangePin[] = "Смена ПИН Пользователя";
inline constexpr char kUnblock[] = "Разблокировка ПИН Пользователя";
inline constexpr char kUnblockRemote[] = "Разблокировка ПИН Пользователя через службу поддержки";
inline constexpr char kChangeAdmin[] = "Смена пароля Администратора";
inline constexpr char kRespond[] = "Ответ на запрос разблокировки";
inline constexpr char kAttempt[] = "попытка";
inline constexpr char kSuccess[] = "успешно";
inline constexpr char kFailure[] = "отказ";            // followed by ", NAME (код N)"
inline constexpr char kUnknown[] = "итог неизвестен";  // the same
inline constexpr char kCode[] = "код ";
inline constexpr char kReader[] = "Считыватель «";  // followed by the name and "»"
inline constexpr char kToken[] = "токен ";          // followed by the serial
inline constexpr char kTokenFirst[] = "Токен ";

// ---- Failures to record ------------------------------------------------------------------
// Each followed by the sinks' problems, "; " between them, and a full stop.
// Under Required, before anything was sent.
inline constexpr char kNotRecordedRequired[] =
    "Операция не выполнена, на токен ничего не отправлено: политика машины требует записи "
    "аудита (Audit = required), а запись не сделана: ";
// Under Required, after: the operation's own result stands.
inline constexpr char kOutcomeNotRecorded[] = "Итог операции не записан в журнал аудита: ";
// Under Required, for an answer the helpdesk computed and whose record was not taken.
inline constexpr char kAnswerWithheld[] =
    "Ответ не выдан: политика машины требует записи аудита (Audit = required), а ответ "
    "не записан.";
// Under On, said once a run.
inline constexpr char kNotRecordedOnce[] =
    "Запись аудита не сделана (операции продолжаются, это сообщение показывается один раз): ";

// Each sink's problem: "WHERE: WHY."
inline constexpr char kJournal[] = "журнал systemd: ";
inline constexpr char kEventLog[] = "журнал событий Windows: ";
inline constexpr char kFile[] = "файл аудита ";  // followed by its path and ": "
inline constexpr char kNoRandom[] = "нет случайных чисел для номера операции";
inline constexpr char kNoService[] = "служба журнала не работает";
inline constexpr char kNoPermission[] = "нет прав на запись";
inline constexpr char kNoFile[] = "файла нет; его создаёт администратор";
inline constexpr char kNotRegular[] = "это не обычный файл";
inline constexpr char kNoSpace[] = "нет места на диске";
inline constexpr char kShortWrite[] = "запись не поместилась целиком";
inline constexpr char kSourceNotRegistered[] =
    "источник событий «Tirva Token Manager» не зарегистрирован (его регистрирует установщик)";
inline constexpr char kNoEventId[] = "у записи нет кода события";
// Followed by its number; said as the policy's reader says it.
using policy::texts::kSystemError;

// ---- The reason the helpdesk types ---------------------------------------------------------
inline constexpr char kReasonEmpty[] = "Причина пуста.";
inline constexpr char kReasonTooLong[] = "Причина длиннее 200 символов.";
inline constexpr char kReasonNotUtf8[] = "Причина не в кодировке UTF-8.";
inline constexpr char kReasonControl[] =
    "В причине управляющие символы; она должна быть одной строкой.";

}  // namespace audit::texts
