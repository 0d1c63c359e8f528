// The thumbnail an export job gets when it is queued.
#include "InstalledDebugManager.h"
#include "MiniVxf.h"
#include "UImageCorrection.h"
#include "UImageDescription.h"
#include "UImageSetting.h"
#include "UJobThumbnail.h"
#include "URawImageFile.h"
#include "UStream.h"
#include "UTask.h"
#include "UTaskContext.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

std::unique_ptr<CHistoryEntry> Setting(double rotation, const tRelativeCrop& crop)
{
    auto* description = new CImageDescription;
    description->SetRotation(rotation);
    description->SetRelativeCrop(crop);
    return std::make_unique<CHistoryEntry>(0, "", "", new CImageCorrection, description);
}

// An export job of `source` rendered with `setting`, carrying `preview` (16-bit samples of 14
// bits) when it is not empty.
CTask Job(const std::string& source, std::unique_ptr<CHistoryEntry> setting, int32_t width = 0, int32_t height = 0,
          bool cropped = false)
{
    auto* context = new CTaskContextSaveFromKv(CFileSpec(source.c_str()), CFileSpec("/out/a.jpg"), nullptr,
                                               std::move(setting), false, false, false, nullptr, 0, 0);
    if (width > 0) {
        std::vector<uint16_t> samples;
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x)
                samples.insert(samples.end(), {uint16_t(x * 16), uint16_t(y * 16), 8000});
        context->SetPreview(std::move(samples), width, height);
        context->fPreviewCropped = cropped;
    }
    return CTask(context, kServerKindSaveFromKv);
}

struct sThumb {
    bool fMade;
    int32_t fWidth, fHeight;
};

sThumb Thumbnail(CTask& job, CRawImageFile* document = nullptr)
{
    const bool made = MakeJobThumbnail(job, document, {});
    EXPECT_EQ(job.GetThumbnail().size() >= size_t(job.GetThumbnailWidth()) * job.GetThumbnailHeight() * 3, true);
    return {made, job.GetThumbnailWidth(), job.GetThumbnailHeight()};
}

}   // namespace

TEST(JobThumbnail, TheReductionIsTheSmallestFactorThatFits)
{
    const struct {
        int32_t fWidth, fHeight, fFactor;
    } cases[] = {{250, 180, 3}, {100, 100, 1}, {101, 50, 2}, {50, 202, 3}, {7000, 5000, 70}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fWidth) + " x " + std::to_string(c.fHeight));
        EXPECT_EQ(JobThumbnailReduction(c.fWidth, c.fHeight), c.fFactor);
    }
}

TEST(JobThumbnail, APreviewHandedInFitsAHundredPixels)
{
    CInstalledDebugManager<> manager;
    const struct {
        int32_t fWidth, fHeight, fThumbWidth, fThumbHeight;
    } cases[] = {{250, 180, 83, 60}, {100, 100, 100, 100}, {101, 50, 50, 25}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWidth);
        CTask job = Job("/nowhere/a.vxf", Setting(0, FullRelativeCrop()), c.fWidth, c.fHeight);
        const sThumb thumb = Thumbnail(job);
        EXPECT_TRUE(thumb.fMade);
        EXPECT_EQ(thumb.fWidth, c.fThumbWidth);
        EXPECT_EQ(thumb.fHeight, c.fThumbHeight);
    }
    // Each sample is the block mean of the preview's samples taken to 8 bits: the red of the
    // first pixel of the 101 x 50 preview averages columns 0 and 1 (samples 0 and 16).
    CTask job = Job("/nowhere/a.vxf", Setting(0, FullRelativeCrop()), 101, 50);
    ASSERT_TRUE(Thumbnail(job).fMade);
    EXPECT_EQ(job.GetThumbnail()[2], uint8_t(8000 / 64));
}

// A turned and cropped setting turns and cuts the preview; "debugRotation" leaves it uncut; a
// preview that shows the crop already is taken whole.
TEST(JobThumbnail, FollowsTheSettingsRotationAndCrop)
{
    CInstalledDebugManager<> manager;
    const tRelativeCrop half(0.25, 0.25, 0.75, 0.75);
    {
        CTask job = Job("/nowhere/a.vxf", Setting(0, half), 300, 200);
        const sThumb thumb = Thumbnail(job);
        EXPECT_EQ(thumb.fWidth, 75);    // 150 x 100 reduced by 2
        EXPECT_EQ(thumb.fHeight, 50);
    }
    {
        CTask job = Job("/nowhere/a.vxf", Setting(0, half), 300, 200, true);
        const sThumb thumb = Thumbnail(job);
        EXPECT_EQ(thumb.fWidth, 100);   // 300 x 200 reduced by 3
        EXPECT_EQ(thumb.fHeight, 66);
    }
    sThumb cut = {};
    for (const bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "debugRotation" : "full");
        std::string key = "debugRotation";
        if (debug)
            gDebugManager->SetKey(key, false, 6);
        CTask job = Job("/nowhere/a.vxf", Setting(10, tRelativeCrop(0.2, 0.2, 0.8, 0.8)), 300, 200);
        const sThumb thumb = Thumbnail(job);
        gDebugManager->RemoveKey(key, false);
        EXPECT_TRUE(thumb.fMade);
        EXPECT_LE(thumb.fWidth, 100);
        EXPECT_LE(thumb.fHeight, 100);
        if (debug) {
            // The whole turned preview: 330 x 249 by its bounding box, reduced by 4.
            EXPECT_EQ(thumb.fWidth, 82);
            EXPECT_EQ(thumb.fHeight, 62);
            EXPECT_NE(cut.fWidth, thumb.fWidth);
        } else {
            cut = thumb;   // about 198 x 149 of the 330 x 249 reduced by 2
            EXPECT_EQ(cut.fWidth, 99);
            EXPECT_EQ(cut.fHeight, 74);
        }
    }
}

TEST(JobThumbnail, ComesFromTheStoredPreviewOfTheSource)
{
    CInstalledDebugManager<> manager;
    const std::string folder = manager.fFolder.Path();
    sMiniVxf vxf;
    vxf.fPreviewWidth = 160;
    vxf.fPreviewHeight = 120;
    vxf.fOrientation = 6;   // stored sideways: the upright preview is 120 x 160
    const std::vector<uint8_t> bytes = vxf.Build();
    const std::string path = folder + "/a.vxf";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));

    CTask opened = Job(path, Setting(0, FullRelativeCrop()));
    const sThumb thumb = Thumbnail(opened);
    EXPECT_TRUE(thumb.fMade);
    EXPECT_EQ(thumb.fWidth, 60);
    EXPECT_EQ(thumb.fHeight, 80);

    // The caller's open document serves as well.
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    CTask given = Job("/nowhere/else.vxf", Setting(0, FullRelativeCrop()));
    EXPECT_EQ(Thumbnail(given, &document).fWidth, 60);
    EXPECT_EQ(given.GetThumbnail(), opened.GetThumbnail());
}

TEST(JobThumbnail, ASourceWithoutAPreviewGivesNone)
{
    CInstalledDebugManager<> manager;
    CTask job = Job(manager.fFolder.Path() + "/missing.vxf", Setting(0, FullRelativeCrop()));
    const sThumb thumb = Thumbnail(job);
    EXPECT_FALSE(thumb.fMade);
    EXPECT_TRUE(job.GetThumbnail().empty());
}
