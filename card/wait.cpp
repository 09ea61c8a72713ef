#include "card/wait.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

CardWaitHook CardWait = nullptr;
std::atomic<bool> CardWaitAbandoned{false};

struct CardWaitWatch::State {
    CardWaitHook hook;
    std::mutex mutex;
    std::condition_variable done;
    bool over = false;
    bool told = false;  // Busy was said
    std::thread thread;
};

CardWaitWatch::CardWaitWatch() {
    const CardWaitHook hook = CardWait;
    if (hook == nullptr) return;
    state_ = new (std::nothrow) State;
    if (state_ == nullptr) return;  // the call goes ahead, only unwatched
    state_->hook = hook;
    try {
        state_->thread = std::thread([s = state_] {
            std::unique_lock lock(s->mutex);
            if (s->done.wait_for(lock, std::chrono::milliseconds(kCardBusyNoticeMs),
                                 [s] { return s->over; })) {
                return;
            }
            s->told = true;
            lock.unlock();
            s->hook(CardWaitEvent::Busy);
        });
    } catch (const std::system_error&) {
        delete state_;
        state_ = nullptr;
    }
}

CardWaitWatch::~CardWaitWatch() {
    if (state_ == nullptr) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->over = true;
    }
    state_->done.notify_all();
    state_->thread.join();  // Busy, if it was said, has been said by now
    if (state_->told) state_->hook(CardWaitEvent::Over);
    delete state_;
}
