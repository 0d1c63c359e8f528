/*
 * Checks the timeline's text report: marks in order, times in milliseconds from the start, and a
 * total that runs on until Stop is called.
 */
#include "USystemHelpers.h"
#include "UTimeline.h"

#include <gtest/gtest.h>

#include <regex>

TEST(Timeline, WithoutStopReportsUpToNow)
{
    const CTimeline timeline;                       // start and end in the same millisecond
    DelayMilliseconds(15);
    std::smatch match;
    // The match results point into this string, so it must be a named variable that outlives them.
    const std::string report = timeline.Report();
    ASSERT_TRUE(std::regex_match(report, match, std::regex(" Total (\\d+)"))) << report;
    EXPECT_GE(std::stoul(match[1]), 15u);
}

TEST(Timeline, MarksCountFromTheStartInOrder)
{
    CTimeline timeline;
    timeline.Start();
    timeline.Mark("read");
    DelayMilliseconds(10);
    timeline.Mark("develop");
    DelayMilliseconds(5);
    timeline.Stop();

    std::smatch match;
    const std::string report = timeline.Report();
    DelayMilliseconds(20);
    EXPECT_EQ(timeline.Report(), report);           // time after the stop does not count
    ASSERT_TRUE(std::regex_match(report, match, std::regex(" read (\\d+),  develop (\\d+),  Total (\\d+)"))) << report;
    const unsigned long read = std::stoul(match[1]), develop = std::stoul(match[2]), total = std::stoul(match[3]);
    // Delays may overrun, so only lower bounds are checked.
    EXPECT_GE(develop, read + 10);
    EXPECT_GE(total, develop + 5);
}
