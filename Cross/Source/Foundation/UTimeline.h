#pragma once
// Times a long operation and its stages in milliseconds and reports them as one line of text,
// which the caller logs.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class CTimeline {
public:
    // Start and end are now.
    CTimeline();

    void Start();
    void Stop();
    void Mark(const std::string& name);
    // " name ms, " per mark, in order, with the time since the start, then " Total ms" up to the
    // end, or up to now when the end is not after the start.
    std::string Report() const;

private:
    // Ticks are the low 32 bits of the millisecond clock; differences wrap as unsigned values.
    std::vector<std::pair<std::string, uint32_t>> fMarks;
    uint32_t fStart;
    uint32_t fEnd;
};
