// A flat grey scene exported full size shows no stripe: no column or row of the picture whose
// mean departs from its neighbours' by more than the noise. The generator's sensor carries the
// calibration's listed defective columns; whatever the back leaves of them must not reach the
// picture.
#include "PictureChecks.h"
#include "PictureScenes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace flat_grey {
namespace {

// Two greys, the upper half darker, each flat: a listed column whose defect starts halfway down
// shows over the lower one.
TEST(FlatGrey, FullSizePictureShowsNoColumnOrRowStripes)
{
    constexpr int32_t kWidth = 360, kHeight = 240, kInset = 8;
    constexpr double kGreys[2] = {0.45, 0.18};
    const std::string scratch = PictureScratch("zr-flat-grey");
    ASSERT_FALSE(scratch.empty());
    sPictureScene capture;
    capture.fName = "D0006031";
    capture.fWidth = kWidth;
    capture.fHeight = kHeight;
    capture.fReflectance.resize(size_t(kWidth) * kHeight * 3);
    for (int32_t y = 0; y < kHeight; ++y)
        for (size_t i = 0; i < size_t(kWidth) * 3; ++i)
            capture.fReflectance[size_t(y) * kWidth * 3 + i] = float(kGreys[y < kHeight / 2 ? 0 : 1]);
    ASSERT_TRUE(ExportPictureScenes(scratch, {capture}, {"full"}));
    const std::string jpeg = ExportedFile(scratch, capture.fName + ".jpg");
    ASSERT_FALSE(jpeg.empty());
    const sPixels image = DecodeJpeg(jpeg, scratch);
    ASSERT_FALSE(image.fRgb.empty()) << image.fMessages;
    ASSERT_EQ(image.fWidth, kWidth);
    ASSERT_EQ(image.fHeight, kHeight);
    const PictureChecks::sRgbPicture picture{image.fWidth, image.fHeight, image.fRgb};
    for (int32_t half = 0; half < 2; ++half) {
        const int32_t top = half * kHeight / 2 + kInset, bottom = (half + 1) * kHeight / 2 - kInset;
        for (const bool columns : {true, false}) {
            SCOPED_TRACE(std::string(half ? "lower" : "upper") + " grey, " + (columns ? "columns" : "rows"));
            const std::vector<PictureChecks::sStripe> stripes =
                PictureChecks::Stripes(picture, kInset, top, kWidth - kInset, bottom, columns);
            std::string list;
            for (const PictureChecks::sStripe& s : stripes)
                list += " " + std::to_string(s.fAt) + " (" + std::to_string(s.fDeparture).substr(0, 5) + ")";
            std::printf("%s grey %s:%s\n", half ? "lower" : "upper", columns ? "columns" : "rows",
                        list.empty() ? " none" : list.c_str());
            EXPECT_TRUE(stripes.empty()) << list;
        }
    }
    if (const char* lookAt = std::getenv("ZR_FLAT_GREY_PICTURES"))   // a folder for the JPEG file, to look at
        std::filesystem::copy_file(jpeg, std::string(lookAt) + "/flat-grey.jpg",
                                   std::filesystem::copy_options::overwrite_existing);
    if (!HasFailure())
        std::filesystem::remove_all(scratch);
}

}   // namespace
}   // namespace flat_grey
