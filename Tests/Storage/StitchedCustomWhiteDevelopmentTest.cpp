// The photographer's road on a stitched back (sensor type 12): captures imported from the card,
// a flat field of the back measured as a custom white of the stitched kind, and a later capture
// whose segments differ by steps of up to 3 % that the flat field does not have, developed with
// it. With "UseCWTS60" the seam bands of the capture are kept while it is read and every
// development strip blends the steps out; with "CWNoSeamless" they stay. The steps are measured
// against the capture's seam-free twin (the same scene and noise), developed alike. One strip and
// eight strips develop alike.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "MemoryFileStream.h"
#include "RawDocumentSupport.h"
#include "UCameraImage.h"
#include "UCameraMac.h"
#include "UCameraProxyDirect.h"
#include "UCardImport.h"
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
#include <cstdlib>
#include <filesystem>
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
        const std::string card = fFolder.Write("CF0001.KVW", fCapture.fBytes);
        fCapture.fBytes.clear();
        // The back reads its sensor through four outputs: the capture is finished by its import,
        // and the photographer develops the imported file.
        CTaskManagerMac manager;
        auto* camera = new CCameraMac(nullptr, nullptr, nullptr);
        camera->SetTaskManager(&manager);
        CCameraProxyDirect proxy(camera, nullptr, nullptr, 0);   // the camera goes with the proxy
        CCardImporter importer(&proxy, std::filesystem::path(card).parent_path().string() + "/imported");
        const sCaptureOutcome outcome = importer.ImportCapture(card);
        camera->SetTaskManager(nullptr);
        EXPECT_EQ(outcome.fResult, 0) << outcome.fText << " " << outcome.fLogLine;
        fPath = outcome.fPath;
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
// With a twin (the same scene and noise without the steps, developed alike) the step is that of
// rgb / twin, so that the noise the two share does not pass for a step.
double LargestStep(const std::vector<uint16_t>& rgb, int32_t apart, const std::vector<uint16_t>* twin = nullptr)
{
    const int32_t w = kRect.GetWidth(), h = kRect.GetHeight();
    const auto at = [&](int32_t x, int32_t y, int32_t c) {
        const size_t i = (size_t(y) * w + x) * 3 + c;
        return twin ? double(rgb[i]) / std::max<double>((*twin)[i], 1) : double(rgb[i]);
    };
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

// Three full-size captures imported and four developments: minutes under the sanitizers, so it
// runs when ZR_FULL_SIZE_CAPTURES is set.
TEST(StitchedCustomWhiteDevelopment, TakesOutTheSegmentSteps)
{
    if (!std::getenv("ZR_FULL_SIZE_CAPTURES"))
        GTEST_SKIP() << "set ZR_FULL_SIZE_CAPTURES to develop full-size stitched captures";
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
    std::vector<uint16_t> truth;
    {
        const sStitchedCapture twin(false, 5);
        SetKey("CWNoSeamless");
        truth = Develop(*twin.fDocument, reference, 1);
        RemoveKey("CWNoSeamless");
    }
    const double far = LargestStep(one, 512, &truth), near = LargestStep(one, 48, &truth);
    const double leftFar = LargestStep(left, 512, &truth), leftNear = LargestStep(left, 48, &truth);
    std::printf("largest step across the seams against the seam-free twin, 512 pixels or more from their crossing: "
                "%.5f corrected, %.5f with CWNoSeamless; within 512 pixels of it (48 left out): %.5f and %.5f; the "
                "twin alone %.5f, the corrected capture alone %.5f\n",
                far, leftFar, near, leftNear, LargestStep(truth, 48), LargestStep(one, 48));
    // Measured by hand: 0.0007 everywhere, near the crossing too, against 0.0088 left with
    // "CWNoSeamless"; the twin alone steps by 0.00004.
    EXPECT_GT(leftFar, 0.005);
    EXPECT_GT(leftNear, 0.005);
    EXPECT_LT(far, 0.001);
    EXPECT_LT(near, 0.001);
    EXPECT_LT(LargestStep(truth, 48), 0.0005);
    EXPECT_LT(LargestStep(one, 48), 0.001);
    EXPECT_EQ(one, eight);
    RemoveKey("UseCWTS60");
    DeleteCwSmlHolder();
    TakeLogEntries();
}
