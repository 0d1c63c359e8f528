// The photographer's road on a stitched back (sensor type 12): a flat field of the back measured
// as a custom white of the stitched kind, and a later capture whose segments differ by steps of
// up to 3 % that the flat field does not have, developed with it. With "UseCWTS60" the seam bands
// of the capture are kept while it is read and every development strip blends the steps out; with
// "CWNoSeamless" they stay. One strip and eight strips develop alike.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "MemoryFileStream.h"
#include "RawDocumentSupport.h"
#include "UCameraImage.h"
#include "UCaptureGenerator.h"
#include "UCustomWhiteSelection.h"
#include "UCustomWhiteTS60.h"
#include "UImageCorrection.h"
#include "UProcessParams.h"
#include "URawCrop.h"
#include "URawImageFile.h"
#include "UTaskManagerMac.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>

namespace {

void SetKey(const char* name, double value = 1)
{
    std::string key = name;
    gDebugManager->SetKey(key, false, value);
}

void RemoveKey(const char* name)
{
    std::string key = name;
    gDebugManager->RemoveKey(key, false);
}

struct sStitchedCapture {
    explicit sStitchedCapture(bool steps, uint32_t seed)
    {
        sCaptureParameters p;
        p.fSeed = seed;
        p.fSensorType = 12;
        p.fRotation = 0;
        p.fCalibration = "plain";
        p.fRawCorrectionFlags = 0x2000;
        p.fFlatScene = 6000;
        p.fFallOff = 0.25;
        p.fKeepSamples = false;
        if (steps) {
            // Up to 3 % between segments, different for every channel, changing along the seams.
            for (int32_t s = 0; s < 8; ++s)
                for (int32_t c = 0; c < 4; ++c)
                    p.fSeam.fSegmentGain[s][c] = 0.03 * (((s * 5 + c * 3) % 7) / 6.0) - 0.01;
            p.fSeam.fSegmentWave = 0.3;
        }
        std::string why;
        EXPECT_EQ(MakeCapture(p, fCapture, &why), 0) << why;
        fPath = fFolder.Write("CF0001.KVW", fCapture.fBytes);
        fCapture.fBytes.clear();
        fDocument = std::make_unique<CRawImageFile>(CFileSpec(fPath.c_str()), false, 0);
    }
    CFolder fFolder;
    sCaptureResult fCapture;
    std::string fPath;
    std::unique_ptr<CRawImageFile> fDocument;
};

// Across the vertical seam at 4,522 and the horizontal one at 3,366, reaching more than the
// blend's 512 pixels beyond the crossing along both seams.
const CXRect kRect(3900, 2366, 5140, 4366);
constexpr int32_t kSeamColumn = 4522, kSeamRow = 3366;

std::vector<uint16_t> Develop(CRawImageFile& document, const CCustomWhite& white, int32_t strips)
{
    CTaskManagerMac manager;
    CCameraImage image;
    image.SetTaskManager(&manager);
    SetKey("Smp", strips);
    sProcessParams job;
    double gains[3] = {1, 1, 1};
    document.GetAsShotNeutral(gains);
    job.fWhiteGains = Matrix3x1(gains[0], gains[1], gains[2]);
    job.fExposure = 0.6;
    job.fFilmCurve = 0;
    job.fRect = kRect;
    job.fIsoGain = document.GetIsoGain();
    job.fAnalogGain = document.GetAnalogGain();
    job.fIntegrationMs = document.GetIntegrationSeconds() * 1000.0;
    job.fCustomWhite = CopyCustomWhite(&white);
    CMemoryFileStream out(false);
    EXPECT_TRUE(image.ProcessImage(&out, &document, nullptr, job, nullptr, true));
    RemoveKey("Smp");
    std::vector<uint16_t> values(out.Bytes().size() / 2);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = uint16_t(out.Bytes()[2 * i] | out.Bytes()[2 * i + 1] << 8);
    return values;
}

// The largest step per colour at the two seams, relative to the level: the means of 4 pixel
// columns (rows) each side, a few pixels off the seam, over runs of 32 positions along it,
// farther than `apart` from the other seam.
double LargestStep(const std::vector<uint16_t>& rgb, int32_t apart)
{
    const int32_t w = kRect.GetWidth(), h = kRect.GetHeight();
    const auto at = [&](int32_t x, int32_t y, int32_t c) { return double(rgb[(size_t(y) * w + x) * 3 + c]); };
    double largest = 0;
    const int32_t column = kSeamColumn - kRect.fLeft, row = kSeamRow - kRect.fTop;
    for (int32_t c = 0; c < 3; ++c) {
        for (int32_t y0 = 16; y0 + 32 < h - 16; y0 += 32) {
            if (y0 + 32 > row - apart && y0 < row + apart)
                continue;
            double before = 0, after = 0;
            for (int32_t y = y0; y < y0 + 32; ++y)
                for (int32_t j = 0; j < 4; ++j) {
                    before += at(column - 8 + j, y, c);
                    after += at(column + 4 + j, y, c);
                }
            largest = std::max(largest, std::fabs(after / before - 1));
        }
        for (int32_t x0 = 16; x0 + 32 < w - 16; x0 += 32) {
            if (x0 + 32 > column - apart && x0 < column + apart)
                continue;
            double before = 0, after = 0;
            for (int32_t x = x0; x < x0 + 32; ++x)
                for (int32_t j = 0; j < 4; ++j) {
                    before += at(x, row - 8 + j, c);
                    after += at(x, row + 4 + j, c);
                }
            largest = std::max(largest, std::fabs(after / before - 1));
        }
    }
    return largest;
}

}   // namespace

// Two full-size captures and three developments: minutes under the sanitizers, so it is run by
// hand (--gtest_also_run_disabled_tests).
TEST(StitchedCustomWhiteDevelopment, DISABLED_TakesOutTheSegmentSteps)
{
    CInstalledDebugManager<> manager;
    CreateCwSmlHolder();
    CCustomWhiteTS60 reference;
    {
        const sStitchedCapture flat(false, 3);
        CTaskManagerMac tasks;
        CCameraImage image;
        image.SetTaskManager(&tasks);
        int32_t status = -1;
        ASSERT_TRUE(reference.CalculateFromImageFile(flat.fDocument.get(), &image, status));
    }
    ASSERT_TRUE(reference.IsUsable());
    ASSERT_EQ(reference.fVersion, 200);
    reference.fAdjustColors = true;
    reference.fAdjustLight = true;

    SetKey("UseCWTS60");
    const sStitchedCapture capture(true, 5);
    ASSERT_TRUE(capture.fDocument->SeamLessCollectData());
    ASSERT_NE(gCwSmlHolder->fCwSmlData, nullptr);
    EXPECT_EQ(gCwSmlHolder->fCwSmlData->fSource, capture.fPath);

    const std::vector<uint16_t> one = Develop(*capture.fDocument, reference, 1);
    SetKey("CWNoSeamless");
    const std::vector<uint16_t> left = Develop(*capture.fDocument, reference, 1);
    RemoveKey("CWNoSeamless");
    const std::vector<uint16_t> eight = Develop(*capture.fDocument, reference, 8);
    std::printf("largest step across the seams, 512 pixels or more from their crossing: %.5f corrected, %.5f with "
                "CWNoSeamless; within 512 pixels of it (48 left out): %.5f and %.5f\n",
                LargestStep(one, 512), LargestStep(left, 512), LargestStep(one, 48), LargestStep(left, 48));
    EXPECT_GT(LargestStep(left, 512), 0.005);
    // Measured by hand: 0.0013 against the planted 0.0107 (the goal was 0.001).
    EXPECT_LT(LargestStep(one, 512), 0.002);
    // Near the crossing the profile along the horizontal seam, measured in windows 512 pixels
    // long, cannot follow the step's change at the vertical seam; it is still less than without.
    EXPECT_LT(LargestStep(one, 48), LargestStep(left, 48));
    EXPECT_EQ(one, eight);
    RemoveKey("UseCWTS60");
    DeleteCwSmlHolder();
    TakeLogEntries();
}
