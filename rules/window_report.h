// What the window shows when an action is over: its status line's text, and the error box
// opened over it, if any. Decided here from the action and its result, without widgets, so a
// table can check every case; the window only shows it. tirva-token tells the same results
// in its own words (cli/commands.cpp: ReportSecretRun), from the same action table and
// outcome::Explain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ops/ops.h"
#include "rules/actions.h"

namespace report {

// The box is always an error box (caption "Ошибка", one OK button) that tells screen readers
// the status line's text as its reason.
struct WindowReport {
    std::string status;              // UTF-8; a lone CR is a line break
    std::optional<std::string> box;  // none: no box
};

// A secret action's result (changing the user PIN, unblocking it, changing the administrator
// password), and whether a new secret was handed to it (an unblock may set none).
WindowReport OfSecretAction(Action action, const OpResult& result, bool newSecretGiven);

// How the helpdesk unblock's wait for the administrator's answer ended, as the holder's dialog
// saw it: not waited for (the operation ended before the challenge), answered, given up by the
// holder, or out of time.
enum class AnswerEnd { None, Answered, Cancelled, Expired };

// The helpdesk unblock's result: told as the unblock's (OfSecretAction), unless the wait for
// the answer ended without one, which nothing more was sent after. `answerWaitMinutes`: how
// long the dialog waited.
WindowReport OfRemoteUnblock(const OpResult& result, bool newSecretGiven, AnswerEnd end,
                             int answerWaitMinutes);

// A reading (the tries of either secret, the serial number): on success the action's text
// followed by `value`, the value read as the status line shows it.
WindowReport OfReading(Action action, const OpResult& result, const std::string& value);

// The values read, as the status line shows them: the tries as the signed number the token's
// count is taken for, the serial number in hex.
std::string CountText(std::uint32_t count);
std::string SerialText(const SerialNumber& serial);

}  // namespace report
