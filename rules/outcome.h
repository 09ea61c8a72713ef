// The words for what a secret-changing operation came to where its result code alone would
// mislead the user: a change that may have reached the token although no answer came, an
// unblock whose new PIN was refused after the PIN was unblocked, a token another program
// kept. The window and tirva-token show the same text.
#pragma once

#include <optional>
#include <string>

#include "ops/ops.h"
#include "rules/actions.h"

namespace outcome {

// The code of a token another program kept past the wait (nothing sent): tirva-token's exit
// status and the audit record's code, beside the card layer's result codes.
inline constexpr int kInUseCode = 14;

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

// For a secret action's result: whether a new secret was given (an unblock may set none) and
// the text that names the failure seen. Nothing when the result's own text tells it right.
std::optional<Said> Explain(Action action, const OpResult& result, bool newSecretGiven,
                            const std::string& resultText);

}  // namespace outcome
