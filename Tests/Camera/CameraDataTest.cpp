#include "UCameraData.h"

#include "InstalledDebugManager.h"
#include "UCaptureGenerator.h"
#include "UDarkFileWriter.h"
#include "UMorvaneCFCalibration.h"
#include "UResultCodes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace {

sCalibrationHeader HeaderOf(const sCaptureResult& capture)
{
    sCalibrationHeader header;
    std::memcpy(header.fWords, capture.fCalibrationBlock.data(),
                std::min<size_t>(sCalibrationHeader::kBytes, capture.fCalibrationBlock.size()));
    return header;
}

}  // namespace

TEST(CameraDataStandIn, WholeFrameCmosCaptureNeedsItsSensorsDarkFile)
{
    CInstalledDebugManager<> debug;
    sCaptureParameters parameters;
    parameters.fSensorType = 15;
    parameters.fSerial = 77123;
    parameters.fWidth = 256;
    parameters.fHeight = 128;
    sCaptureResult capture;
    ASSERT_EQ(MakeCapture(parameters, capture), 0);
    sCalibrationHeader header = HeaderOf(capture);
    ASSERT_EQ(header.BackSerial(), 77123);
    const uint16_t rowLength = header.Width();
    std::vector<uint16_t> frame = capture.fSamples;
    const int32_t w = capture.fRawWidth, h = capture.fRawHeight;
    ASSERT_EQ(frame.size(), size_t(w) * size_t(h));

    // Missing, then damaged: the conversion fails with the missing-calibration result, the frame
    // and the header's row length as they were.
    EXPECT_EQ(CCameraData::CorrectDarkProfile(header, frame.data(), w, h, 400, 2000), kErrMissingCalibration);
    sDarkFileParameters dark = DarkFileForCapture(capture);
    EXPECT_EQ(dark.fSerial, 77123u);
    dark.fMapMode = false;
    dark.fTableKind = 2;
    dark.fDamage = eDarkFileDamage::kCutShort;
    ASSERT_EQ(WriteDarkFile(debug.fFolder.Path(), dark), 0);
    EXPECT_EQ(CCameraData::CorrectDarkProfile(header, frame.data(), w, h, 400, 2000), kErrMissingCalibration);
    EXPECT_EQ(header.Width(), rowLength);
    EXPECT_EQ(frame, capture.fSamples);

    // Whole: the rows from 96 get the black offset of 256, the dark rows stay.
    dark.fDamage = eDarkFileDamage::kNone;
    ASSERT_EQ(WriteDarkFile(debug.fFolder.Path(), dark), 0);
    testing::internal::CaptureStderr();
    const int32_t result = CCameraData::CorrectDarkProfile(header, frame.data(), w, h, 400, 2000);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(header.Width(), rowLength);
    EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + 96 * long(w), capture.fSamples.begin()));
    EXPECT_NE(frame, capture.fSamples);
}
