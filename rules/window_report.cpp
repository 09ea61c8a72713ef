#include "rules/window_report.h"

#include "rules/outcome.h"
#include "rules/texts.h"

namespace report {
namespace {

// The helpdesk unblock ended without an answer: nothing more was sent.
constexpr char kAnswerCancelled[] =
    "Ожидание ответа прервано, на токен больше ничего не отправлено.";

std::string WrappedFailure(const std::string& detail) {
    return "Ошибка операции (" + detail + ").";
}

}  // namespace

WindowReport OfSecretAction(Action action, const OpResult& result, bool newSecretGiven) {
    const ActionDescription& described = Describe(action);
    const std::string detail = result.text();
    if (const auto said = outcome::Explain(action, result, newSecretGiven, detail)) {
        // The status line says what came of it. When the token may have changed, or another
        // program keeps it, the box says that too, and what to do, in tirva-token's words,
        // not as a plain failure; an unblock half done keeps the action's own box.
        return {said->headline, said->mayHaveChanged || said->cardInUse
                                    ? said->text()
                                    : std::string(described.failureBox)};
    }
    if (!result.ok()) {
        return {described.bareFailure ? detail : WrappedFailure(detail), described.failureBox};
    }
    std::string text = described.success;
    if (described.newSecretSet != nullptr && newSecretGiven) text += described.newSecretSet;
    return {text, std::nullopt};
}

WindowReport OfRemoteUnblock(const OpResult& result, bool newSecretGiven, AnswerEnd end,
                             int answerWaitMinutes) {
    // A wait that ended without an answer ends the operation as timed out; how the wait
    // ended tells why.
    if (result.status == TokenStatus::Timeout && end == AnswerEnd::Cancelled) {
        return {kAnswerCancelled, std::nullopt};
    }
    if (result.status == TokenStatus::Timeout && end == AnswerEnd::Expired) {
        return {texts::AnswerTimedOut(answerWaitMinutes),
                Describe(Action::UnblockUserPin).failureBox};
    }
    return OfSecretAction(Action::UnblockUserPin, result, newSecretGiven);
}

WindowReport OfReading(Action action, const OpResult& result, const std::string& value) {
    const ActionDescription& described = Describe(action);
    // A token another program keeps is said in the secret actions' words: nothing failed.
    if (result.aftermath.cardInUse) {
        return {texts::kTokenInUse,
                std::string(texts::kTokenInUse) + ' ' + texts::kTokenInUseAdvice};
    }
    if (!result.ok()) return {WrappedFailure(result.text()), described.failureBox};
    return {described.success + value, std::nullopt};
}

std::string CountText(std::uint32_t count) {
    return std::to_string(static_cast<std::int32_t>(count));
}

std::string SerialText(const SerialNumber& serial) { return FormatHex(serial); }

}  // namespace report
