#pragma once
// One table of ratios that several benchmarks fill and the last one prints, so that the figures
// of the export road stand together: each row is what was measured, our time, the anchor's, the
// ratio and its goal.
#include <cstdio>
#include <string>
#include <vector>

namespace BenchTable {

struct sRow {
    std::string fWhat, fOurs, fAnchor, fRatio, fGoal;
};

inline std::vector<sRow>& Rows()
{
    static std::vector<sRow> rows;
    return rows;
}

inline void Add(std::string what, std::string ours, std::string anchor, std::string ratio, std::string goal)
{
    Rows().push_back({std::move(what), std::move(ours), std::move(anchor), std::move(ratio), std::move(goal)});
}

inline std::string Format(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

inline void Print()
{
    std::printf("\n%-36s %-46s %-64s %-6s %s\n", "", "ours", "anchor", "ratio", "goal");
    for (const sRow& r : Rows())
        std::printf("%-36s %-46s %-64s %-6s %s\n", r.fWhat.c_str(), r.fOurs.c_str(), r.fAnchor.c_str(), r.fRatio.c_str(),
                    r.fGoal.c_str());
}

}   // namespace BenchTable
