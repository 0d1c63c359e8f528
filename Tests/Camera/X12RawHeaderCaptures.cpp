// Small captures of the generator for the raw-header tests, kept apart from them: the
// generator's TIFF writer and the independent readers' helpers name their TIFF types alike.
#include "X12RawHeaderCaptures.h"

#include "UCaptureGenerator.h"

#include <gtest/gtest.h>

sStorageCapture MakeStorageCapture(const sStorageCaptureValues& wanted)
{
    sCaptureParameters p;
    p.fSensorType = 6;
    p.fCalibration = "none";
    p.fRotation = 0;
    p.fWidth = wanted.fWidth;
    p.fHeight = wanted.fHeight;
    p.fPreviewWidth = wanted.fPreviewWidth;
    p.fPreviewHeight = wanted.fPreviewHeight;
    p.fExposureNumerator = wanted.fExposureNumerator;
    p.fExposureDenominator = wanted.fExposureDenominator;
    p.fSerial = wanted.fSerial;
    sCaptureResult result;
    std::string why;
    EXPECT_EQ(MakeCapture(p, result, &why), 0) << why;
    sStorageCapture capture;
    capture.fBytes = std::move(result.fBytes);
    capture.fPreviewOffset = result.fPreviewOffset;
    capture.fPreviewByteCount = result.fPreviewByteCount;
    capture.fCaptureId = result.fCaptureId;
    return capture;
}
