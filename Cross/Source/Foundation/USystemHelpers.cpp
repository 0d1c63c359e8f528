#include "USystemHelpers.h"

#include <chrono>
#include <ctime>
#include <thread>

uint64_t GetMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u;
}

void DelayMilliseconds(uint32_t milliseconds)
{
    // sleep_until on the steady clock: an interrupted sleep resumes towards the same end.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds));
}

CDateTime GetCurrentDateTime()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!localtime_r(&now, &local))
        return CDateTime();
    return CDateTime(uint16_t(local.tm_year + 1900), uint8_t(local.tm_mon + 1), uint8_t(local.tm_mday),
                     uint8_t(local.tm_hour), uint8_t(local.tm_min), uint8_t(local.tm_sec),
                     int32_t(local.tm_gmtoff));
}
