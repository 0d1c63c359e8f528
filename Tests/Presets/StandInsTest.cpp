// What the stand-ins this area relies on do today, so that a replacement shows in the diff.
#include "UCaptureFlow.h"
#include "UImageSetting.h"
#include "UResultCodes.h"

#include <gtest/gtest.h>

TEST(WorkflowStandIns, CaptureFlowHasNoCurrentFile)
{
    CCaptureFlow flow;
    EXPECT_EQ(flow.CopyCurrentFileSetting(0), nullptr);
    EXPECT_EQ(flow.CopyCurrentFileSetting(-1), nullptr);
    EXPECT_EQ(flow.GetCurrentFileSettingIndex(), -1);
    EXPECT_EQ(flow.DeleteCurrentFileSetting(0), kErrFailed);
}
