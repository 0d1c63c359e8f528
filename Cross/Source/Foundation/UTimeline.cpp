/*
 * Stores raw clock ticks and subtracts the start only in Report, so a later Start also shifts
 * marks already taken.
 */
#include "UTimeline.h"

#include "USystemHelpers.h"

#include <cstdio>

namespace {
uint32_t Now()
{
    return uint32_t(GetMilliseconds());
}
}   // namespace

CTimeline::CTimeline() : fStart(Now()), fEnd(fStart)
{
}

void CTimeline::Start()
{
    fStart = Now();
}

void CTimeline::Stop()
{
    fEnd = Now();
}

void CTimeline::Mark(const std::string& name)
{
    fMarks.emplace_back(name, Now());
}

std::string CTimeline::Report() const
{
    std::string report;
    char piece[128];
    for (const auto& [name, tick] : fMarks) {
        std::snprintf(piece, sizeof piece, " %s %u, ", name.c_str(), tick - fStart);
        report += piece;
    }
    // After construction or a restart fEnd is not past fStart, so a running timeline totals up to
    // now.
    const uint32_t end = fEnd > fStart ? fEnd : Now();
    std::snprintf(piece, sizeof piece, " Total %u", end - fStart);
    return report + piece;
}
