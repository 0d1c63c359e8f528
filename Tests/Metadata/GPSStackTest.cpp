// The camera's queue of GPS fixes: oldest first, a null push empties it, and fixes pushed from
// several threads all arrive once.
#include "UGPSHelper.h"

#include "UResultCodes.h"

#include <string>

#include <gtest/gtest.h>

#include <clocale>
#include <set>
#include <thread>
#include <vector>

namespace {
tGPSHelperData Fix(double altitude, bool valid = true)
{
    tGPSHelperData fix;
    fix.fValid = valid;
    fix.fAltitude = altitude;
    fix.fLatitude.fDegrees = 47;
    fix.fLatitude.fReference = 'N';
    return fix;
}
}   // namespace

TEST(GPSStack, PopsTheOldestFixAndNullPushEmpties)
{
    CGPSStack stack;
    tGPSHelperData out = Fix(-1);
    EXPECT_FALSE(stack.Pop(out));
    EXPECT_FALSE(out.fValid);

    for (const tGPSHelperData& fix : {Fix(1), Fix(2, false), Fix(3)})
        stack.Push(&fix);
    EXPECT_TRUE(stack.Pop(out));
    EXPECT_EQ(out.fAltitude, 1);
    EXPECT_EQ(out.fLatitude.fReference, 'N');
    // A fix without a position still leaves the queue; its flag is the answer.
    EXPECT_FALSE(stack.Pop(out));
    EXPECT_EQ(out.fAltitude, 2);
    stack.Push(nullptr);
    EXPECT_FALSE(stack.Pop(out));
    EXPECT_EQ(CGPSStack::Unsupported(), kErrFailed);
}

TEST(GPSStack, FixesFromSeveralThreadsArriveOnce)
{
    CGPSStack stack;
    std::vector<std::thread> sources;
    for (int32_t t = 0; t < 4; ++t)
        sources.emplace_back([&stack, t] {
            for (int32_t i = 0; i < 200; ++i) {
                const tGPSHelperData fix = Fix(t * 1000 + i);
                stack.Push(&fix);
            }
        });
    for (std::thread& source : sources)
        source.join();
    std::set<double> seen;
    for (tGPSHelperData out; stack.Pop(out);)
        EXPECT_TRUE(seen.insert(out.fAltitude).second);
    EXPECT_EQ(seen.size(), 800u);
}

TEST(GPSParsers, ReceiverCoordinatesAndDecimalNumbers)
{
    const struct {
        const char* fText;
        bool fResult;
        double fDegrees, fMinutes, fSeconds;    // -1: untouched
    } coordinates[] = {
        {"4807.038", true, 48, 7, 2},           // 0.038 minutes are 2.28 seconds
        {"01131.5", true, 11, 31, 30},
        {"4807.99999", true, 48, 7, 60},        // four digits: 59.994 seconds, rounded
        {"12.5", true, -1, -1, -1},             // too short before the '.'
        {"4807", false, -1, -1, -1},
        {"", false, -1, -1, -1},
        {"123.", true, 1, 23, 0},
        // One to four digits of a minute's fraction: 6, 0.6, 0.06 or 0.006 seconds a unit.
        {"4815.1", true, 48, 15, 6},
        {"4815.12", true, 48, 15, 7},
        {"4815.123", true, 48, 15, 7},
        {"4815.1234", true, 48, 15, 7},
        {"4815.9", true, 48, 15, 54},
    };
    for (const auto& c : coordinates) {
        SCOPED_TRACE(c.fText);
        CGPSDegrees out;
        out.fDegrees = out.fMinutes = out.fSeconds = -1;
        EXPECT_EQ(ParseNMEACoordinate(c.fText, out), c.fResult);
        EXPECT_EQ(out.fDegrees, c.fDegrees);
        EXPECT_EQ(out.fMinutes, c.fMinutes);
        EXPECT_EQ(out.fSeconds, c.fSeconds);
    }
    const struct {
        const char* fText;
        bool fResult;
        double fValue;
    } numbers[] = {
        {"12.25", true, 12.25}, {"0,5", true, 0.5}, {"-3,75", true, -3.75}, {"0.0", false, 0},
        {"1.5", true, 1.5},     {"0", false, 0},    {" +2.5", true, 2.5},
        {"abc", false, 0},      {"nan", false, 0},  {"1e999", false, 0},
    };
    const std::string text = "4815.123";
    CGPSDegrees out;
    ParseNMEACoordinate(text, out);
    EXPECT_EQ(text, "4815.123");   // the caller's text is never cut

    // The same in a locale whose decimal separator is a comma, where one is installed.
    const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
    for (const char* locale : {"C", "de_DE.UTF-8", "fr_FR.UTF-8"}) {
        if (!std::setlocale(LC_NUMERIC, locale))
            continue;
        SCOPED_TRACE(locale);
        for (const auto& n : numbers) {
            SCOPED_TRACE(n.fText);
            double value = 99;
            EXPECT_EQ(ParseDecimalNumber(n.fText, value), n.fResult);
            EXPECT_EQ(value, n.fValue);
        }
    }
    std::setlocale(LC_NUMERIC, saved.c_str());
}
