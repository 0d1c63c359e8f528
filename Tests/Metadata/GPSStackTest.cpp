// The camera's queue of GPS fixes: oldest first, a null push empties it, and fixes pushed from
// several threads all arrive once.
#include "UGPSHelper.h"

#include "UResultCodes.h"

#include <gtest/gtest.h>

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
