#pragma once
// Small services between the engine and the host system: the up-time clock, timed delays and
// the current local date and time.
#include "UDateTime.h"

#include <cstdint>

// Milliseconds since the system started, from the monotonic clock: for time stamps and
// intervals, never for dates.
uint64_t GetMilliseconds();

// Blocks the calling thread until `milliseconds` after the call.
void DelayMilliseconds(uint32_t milliseconds);

// The current local date and time in whole seconds, with the time zone's present offset from
// GMT.
CDateTime GetCurrentDateTime();
