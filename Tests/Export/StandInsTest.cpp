// What the stand-ins of this area do today, so that a replacement shows in the diff.
#include "UClarify.h"
#include "UProcessParams.h"

#include <gtest/gtest.h>

TEST(ExportStandIns, ProcessParamsOwnOnlyAClarityMap)
{
    sProcessParams params;
    EXPECT_EQ(params.fClarifyMap, nullptr);
    EXPECT_EQ(sProcessParams(params).fClarifyMap, nullptr);
    params.fClarifyMap = new CClarifyMap(10, 10, 2, 2, 4);
    params.fClarifyMap->fGains[3] = 0.5f;
    const sProcessParams copy(params);
    ASSERT_NE(copy.fClarifyMap, nullptr);
    EXPECT_NE(copy.fClarifyMap, params.fClarifyMap);
    EXPECT_EQ(copy.fClarifyMap->fGains, params.fClarifyMap->fGains);
}
