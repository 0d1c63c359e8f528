// What the stand-ins of this area do today, so that a replacement shows in the diff.
#include "UDevelopmentDriver.h"
#include "UDevelopmentSequences.h"
#include "UProgress.h"
#include "URawCrop.h"
#include "URawTiffHeader.h"
#include "UStream.h"
#include "UTaskQueues.h"

#include <gtest/gtest.h>

#include <vector>

TEST(StorageStandIns, MultiShotSequenceDevelopsNothing)
{
    std::vector<uint16_t> output(12, 7);
    sRawCrop crop;
    sDevelopment development;
    development.fOutput = output.data();
    development.fCrop = &crop;
    for (const int16_t shots : {4, 6, 16, 2}) {
        crop.fShotCount = shots;
        EXPECT_FALSE(DevelopMultiShot(development));
    }
    EXPECT_EQ(output, std::vector<uint16_t>(12, 7));
}
