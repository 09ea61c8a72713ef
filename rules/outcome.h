// The words for what a secret-changing operation came to where its result code alone would
// mislead the user: a change that may have reached the token although no answer came, an
// unblock whose new PIN was refused after the PIN was unblocked, a token another program
// kept. The window and tirva-token show the same text.
#pragma once

#include <optional>
#include <string>

#include "card/card.h"
#include "ops/ops.h"

namespace outcome {

enum class SecretOperation { ChangeUserPin, UnblockUserPin, ChangeAdminPassword };

// What to say, and what it means for a script.
struct Said {
    std::string headline;  // what came of it, short enough for the window's status line
    std::string advice;    // what to do about it; may be empty
    bool mayHaveChanged = false;
    bool unblocked = false;
    bool cardInUse = false;
    // The whole text (UTF-8): the headline, then the advice.
    std::string text() const { return advice.empty() ? headline : headline + ' ' + advice; }
};

// For the operation just run: its result, LastOpAftermath, whether a new secret was given
// (an unblock may set none) and the result's own text (TokenResultText, taken at once, so
// that the failure seen is named). Nothing when the result's own text tells it right.
std::optional<Said> Explain(SecretOperation operation, TokenStatus status,
                            const OpAftermath& aftermath, bool newSecretGiven,
                            const std::string& resultText);

}  // namespace outcome
