#include "rules/outcome.h"

namespace outcome {
namespace {

constexpr char kCardInUse[] =
    "Токен занят другой программой: закройте программы, которые работают с ним, и повторите. "
    "На токен ничего не отправлено.";

// How to find out what the token holds without spending a try on a guess.
constexpr char kCheckUserPin[] =
    "Прежде чем вводить прежний ПИН, проверьте токен: попробуйте новый ПИН или узнайте число "
    "оставшихся попыток (tirva-token tries user; в окне — «Статус»).";
constexpr char kCheckUnblocked[] =
    "Проверьте число оставшихся попыток: tirva-token tries user (в окне — «Статус»).";
constexpr char kCheckAdmin[] =
    "Прежде чем вводить прежний пароль, проверьте токен: попробуйте новый пароль или узнайте "
    "число оставшихся попыток (tirva-token tries admin; в окне — «Статус»).";

// "Ответ токена на ... не получен (...): ", opening a sentence or (lower case) following words.
std::string NoAnswer(const char* command, const std::string& seen, bool opening = false) {
    return std::string(opening ? "Ответ" : "ответ") + " токена на " + command + " не получен (" +
           seen + "): ";
}

std::string MayHaveChangedText(SecretOperation operation, const OpAftermath& aftermath,
                               bool newSecretGiven, const std::string& seen) {
    switch (operation) {
        case SecretOperation::ChangeUserPin:
            return NoAnswer("смену ПИН", seen, true) + "ПИН Пользователя мог измениться. " +
                   kCheckUserPin;
        case SecretOperation::UnblockUserPin:
            if (aftermath.counterReset) {
                // The reset was answered; the new PIN's command was the one left unanswered.
                return "ПИН Пользователя разблокирован, но " +
                       NoAnswer("установку нового ПИН", seen) + "новый ПИН мог быть установлен. " +
                       kCheckUserPin;
            }
            return NoAnswer("разблокирование ПИН", seen, true) +
                   "ПИН Пользователя мог быть разблокирован" +
                   (newSecretGiven ? "; новый ПИН не установлен. " : ". ") + kCheckUnblocked;
        case SecretOperation::ChangeAdminPassword:
            return NoAnswer("смену пароля Администратора", seen, true) +
                   "пароль Администратора мог измениться. " + kCheckAdmin;
    }
    return seen;
}

}  // namespace

std::optional<Said> Explain(SecretOperation operation, TokenStatus status,
                            const OpAftermath& aftermath, bool newSecretGiven,
                            const std::string& resultText) {
    if (status == TokenStatus::Ok) return std::nullopt;
    Said said;
    if (aftermath.cardInUse) {
        said.text = kCardInUse;
        said.cardInUse = true;
        return said;
    }
    said.unblocked = aftermath.counterReset;
    if (aftermath.mayHaveChanged) {
        said.text = MayHaveChangedText(operation, aftermath, newSecretGiven, resultText);
        said.mayHaveChanged = true;
        return said;
    }
    if (aftermath.counterReset) {
        said.text = "ПИН Пользователя разблокирован, но новый ПИН не установлен (" + resultText +
                    "): действует прежний ПИН.";
        return said;
    }
    return std::nullopt;
}

}  // namespace outcome
