// The clock of the reconnect loop: a seam, so that tests run it on virtual time.
#pragma once

#include <cstdint>

// Milliseconds from an arbitrary start; wraps around like a 32-bit tick counter.
std::uint32_t CardTickCount();
void CardSleep(std::uint32_t milliseconds);
