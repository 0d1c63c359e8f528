// Multi-shot captures from a back are merged while they are taken: each exposure in the camera's
// raw buffer goes into the merge's shot block, the last one completes it, and the camera is left
// with no channel image to write as separate shots.
#include "InstalledDebugManager.h"
#include "MultiShotTestSupport.h"
#include "UGenImage.h"
#include "UMultiShot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// A merge's shot block over the active area of `raw` at the merge's step.
struct sShotBlock {
    std::vector<uint16_t> fSamples;
    int32_t fWidth = 0, fHeight = 0;
};

sShotBlock MakeShotBlock(CMultiShot& merge, const CRawImageBuffer& raw)
{
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    raw.GetActiveArea(top, left, bottom, right);
    sShotBlock block;
    block.fWidth = (right - left) * merge.fStep;
    block.fHeight = (bottom - top) * merge.fStep;
    block.fSamples.assign(size_t(block.fWidth) * block.fHeight * 3, 65535);
    merge.SetBuffer(block.fSamples.data(), block.fWidth * 3, block.fWidth, block.fHeight, false);
    return block;
}

}   // namespace

TEST(CameraMergedCapture, CameraShotsFillTheShotBlockAsShotsWithoutACamera)
{
    CInstalledDebugManager<> debug;
    CPreferencesScope prefs;
    struct sCase {
        int32_t fKind;
        int32_t fCaptureMode;
    };
    // Four shots plain, sixteen with the camera's column map, six with its interpolation.
    for (const sCase& c : {sCase{1, 1}, sCase{2, 2}, sCase{7, 2}}) {
        SCOPED_TRACE(testing::Message() << "kind " << c.fKind << " mode " << c.fCaptureMode);
        CCorrectionCamera camera;
        ASSERT_TRUE(camera.Allocate(120, 96));
        CRawImageBuffer* raw = camera.GetRawBuffer();
        ASSERT_NE(raw, nullptr);
        for (int32_t i = 0; i < 64; ++i)
            camera.GetMsOffsets()[i] = 77;      // untouched on the merged road
        CMultiShot captured(c.fKind, false, false, 0, nullptr), reference(c.fKind, false, false, 0, nullptr);
        ASSERT_TRUE(captured.IsSupported());
        sShotBlock block = MakeShotBlock(captured, *raw), expected = MakeShotBlock(reference, *raw);
        int32_t pitch = 0;
        uint16_t* plane = raw->GetPlane(CRawImageBuffer::kRawPlane, &pitch);
        const size_t planeSize = size_t(pitch) * raw->GetHeight();
        for (int32_t s = 0; s < captured.fShotCount; ++s) {
            const std::vector<uint16_t> samples = RandomSamples(uint32_t(c.fKind * 100 + s), planeSize, 400, 30000);
            std::memcpy(plane, samples.data(), planeSize * 2);
            ASSERT_TRUE(captured.AddCameraShot(&camera, nullptr, c.fCaptureMode));
            // The reference merges the raw plane as it stood after the exposure.
            std::memcpy(plane, samples.data(), planeSize * 2);
            if (c.fCaptureMode == 2 && s == 0)
                reference.fBadColumnBits = captured.fBadColumnBits;
            ASSERT_TRUE(reference.AddShot(raw, nullptr, nullptr, c.fCaptureMode, nullptr));
        }
        EXPECT_EQ(captured.fShotIndex, captured.fShotCount);
        EXPECT_TRUE(block.fSamples == expected.fSamples);
        // Completed: the border filled, no sample left unset.
        EXPECT_EQ(std::count(block.fSamples.begin(), block.fSamples.end(), uint16_t(65535)), 0);
        EXPECT_EQ(captured.fChannelImage, nullptr);
        EXPECT_EQ(camera.GetShotImage(), nullptr);
        EXPECT_FALSE(camera.IsShotImageValid());
        int32_t columns = -1;
        EXPECT_EQ(camera.GetMultiColumnData(columns), nullptr);
        EXPECT_EQ(camera.GetMsOffsets()[5], 77);
        EXPECT_FALSE(captured.AddCameraShot(&camera, nullptr, c.fCaptureMode));   // one more is refused
    }
}
