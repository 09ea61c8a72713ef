// Inside the card layer: the watch over a PC/SC call that waits while another program holds
// the token (card.h: CardWait, CardWaitAbandoned).
#pragma once

#include "card/card.h"

// While it lives, a PC/SC call that may wait for the token is under way. When that has
// lasted kCardBusyNoticeMs and CardWait is set, CardWait hears Busy, from a thread of the
// watch's own; once the call is back, Over, from the calling thread. With no hook set it does
// nothing at all.
class CardWaitWatch {
public:
    CardWaitWatch();
    ~CardWaitWatch();
    CardWaitWatch(const CardWaitWatch&) = delete;
    CardWaitWatch& operator=(const CardWaitWatch&) = delete;

private:
    struct State;
    State* state_ = nullptr;
};

// Runs `call`, a PC/SC call that may wait for the token, under a watch; once the user has
// given the wait up, it is not made at all.
template <class Call>
LONG CardWaitFor(Call&& call) {
    if (CardWaitAbandoned) return SCARD_E_CANCELLED;
    const CardWaitWatch watch;
    return call();
}
