/*
 * Words the failures after which the plain error text would mislead about the token's state.
 * Explain tests the aftermath in a fixed order: token in use, then a possible change, then a reset
 * counter. The first that holds decides the text; MayHaveChanged does the wording of the second,
 * by action. A success or an ordinary failure gives none.
 */
#include "rules/outcome.h"

#include "rules/texts.h"

namespace outcome {
namespace {

// How to find out what the token holds without spending a try on a guess.
constexpr char kCheckUserPin[] =
    "Прежде чем вводить прежний ПИН, попробуйте новый или узнайте число попыток: tirva-token "
    "tries user (в окне — «Статус»).";
constexpr char kCheckUnblocked[] =
    "Число попыток покажет tirva-token tries user (в окне — «Статус»).";
constexpr char kCheckAdmin[] =
    "Прежде чем вводить прежний пароль, попробуйте новый или узнайте число попыток: "
    "tirva-token tries admin (в окне — «Статус»).";

// Covers the three actions that change a secret; another one would come back with an empty
// headline and advice.
Said MayHaveChanged(Action action, const OpAftermath& aftermath, bool newSecretGiven,
                    const std::string& seen) {
    Said said;
    said.mayHaveChanged = true;
    said.unblocked = aftermath.counterReset;
    // The result's text goes in brackets between what got no answer and what may follow from it.
    const std::string failure = " (" + seen + "): ";
    switch (action) {
        case Action::ChangeUserPin:
            said.headline =
                "Ответ на смену ПИН не получен" + failure + "ПИН Пользователя мог измениться.";
            said.advice = kCheckUserPin;
            break;
        case Action::UnblockUserPin:
            if (aftermath.counterReset) {
                // The reset was answered; the new PIN's command was the one left unanswered.
                said.headline =
                    "ПИН разблокирован, но новый ПИН мог быть установлен: ответ не "
                    "получен (" +
                    seen + ").";
                said.advice = kCheckUserPin;
            } else {
                said.headline =
                    "Ответ на разблокирование не получен" + failure + "ПИН мог быть разблокирован.";
                // While the reset itself is unanswered, the new PIN has not been set, and that is
                // said only if one was given. The std::string is needed: two C strings cannot be
                // joined with +.
                said.advice = std::string(newSecretGiven ? "Новый ПИН не установлен. " : "") +
                              kCheckUnblocked;
            }
            break;
        case Action::ChangeAdminPassword:
            said.headline = "Ответ на смену пароля Администратора не получен" + failure +
                            "пароль мог измениться.";
            said.advice = kCheckAdmin;
            break;
        default:
            break;
    }
    return said;
}

}  // namespace

std::optional<Said> Explain(Action action, const OpResult& result, bool newSecretGiven,
                            const std::string& resultText) {
    if (result.ok()) return std::nullopt;
    const OpAftermath& aftermath = result.aftermath;
    // Comes first, so the other aftermath flags are not looked at when the token was in use.
    if (aftermath.cardInUse) {
        Said said;
        said.headline = texts::kTokenInUse;
        said.advice = texts::kTokenInUseAdvice;
        said.cardInUse = true;
        return said;
    }
    if (aftermath.mayHaveChanged) {
        return MayHaveChanged(action, aftermath, newSecretGiven, resultText);
    }
    // Reached only when a change is not in doubt: the reset succeeded and the new PIN was refused,
    // so the old one holds and no advice is given.
    if (aftermath.counterReset) {
        Said said;
        said.headline =
            "ПИН разблокирован, новый не установлен (" + resultText + "): действует прежний ПИН.";
        said.unblocked = true;
        return said;
    }
    return std::nullopt;
}

}  // namespace outcome
