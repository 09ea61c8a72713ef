/*
 * Reads the monotonic clock and blocks the calling thread.
 */
#include "card/clock.h"

#include <chrono>
#include <thread>

std::uint32_t CardTickCount() {
    using namespace std::chrono;
    // Keeps the low 32 bits: 4294967296 ms reads as 0.
    return static_cast<std::uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void CardSleep(std::uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
