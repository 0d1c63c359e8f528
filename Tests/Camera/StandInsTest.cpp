// What the stand-ins of this area do today, so that a replacement shows in the diff.
#include "UCaptureManager.h"

#include <gtest/gtest.h>

#include <vector>

TEST(CameraStandIns, CaptureManagerRunsNothing)
{
    CCaptureManager().RunCapture(nullptr);
}

