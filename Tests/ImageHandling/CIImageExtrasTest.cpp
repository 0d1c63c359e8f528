// Lazy images (filter chains, turns, relative crops, rendering, dumps) and rectangle arithmetic.
#include "ExternalProgram.h"
#include "ImageTestSupport.h"
#include "NumpyReference.h"
#include "UCIImageExtras.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// An image whose every pixel differs from its neighbours: red by column, green by row, blue a mix.
tCIImageRef Pattern(int32_t width, int32_t height, std::vector<uint8_t>* rgb = nullptr)
{
    std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 3);
    for (int32_t r = 0; r < height; ++r)
        for (int32_t c = 0; c < width; ++c) {
            uint8_t* p = &pixels[(size_t(r) * width + c) * 3];
            p[0] = uint8_t(c * 255 / std::max(1, width - 1));
            p[1] = uint8_t(r * 255 / std::max(1, height - 1));
            p[2] = uint8_t((c * 7 + r * 13) % 256);
        }
    if (rgb)
        *rgb = pixels;
    return CCIImage::FromRGB8(pixels.data(), width, height, size_t(width) * 3);
}

void ExpectRect(const sCGRect& r, double x, double y, double w, double h)
{
    EXPECT_NEAR(r.x, x, 1e-9);
    EXPECT_NEAR(r.y, y, 1e-9);
    EXPECT_NEAR(r.width, w, 1e-9);
    EXPECT_NEAR(r.height, h, 1e-9);
}

std::shared_ptr<CCIFilter> Move(double x, double y, bool enabled = true)
{
    std::shared_ptr<CCIFilter> filter = CCIFilter::FilterWithName("CIAffineTransform");
    filter->SetValue("inputTransform", sAffineTransform::Translation(x, y));
    filter->SetEnabled(enabled);
    return filter;
}

}    // namespace

TEST(CIImageExtras, FiltersTurnsAndCrops)
{
    const tCIImageRef image = Pattern(400, 300);
    ASSERT_TRUE(image);
    EXPECT_EQ(CCIFilter::FilterWithName("CIUnknown"), nullptr);

    // The disabled filter between two enabled ones is passed over; the others apply in order.
    const std::vector<std::shared_ptr<CCIFilter>> chain{Move(10, 0), Move(1000, 1000, false), Move(0, 5)};
    ExpectRect(image->ImageByApplyingFilterChain(&chain)->Extent(), 10, 5, 400, 300);
    EXPECT_EQ(image->ImageByApplyingFilterChain(nullptr), image);

    ExpectRect(image->ImageByRotating(90.0f, true)->Extent(), 0, 0, 300, 400);
    ExpectRect(image->ImageByRotating(90.0f, false)->Extent(), 50, -50, 300, 400);
    EXPECT_EQ(image->ImageByRotating(0.0, sCGRect{0, 0, 1, 1}), image);
    ExpectRect(image->ImageByRotating(0.0, sCGRect{0.25, 0.25, 0.5, 0.5})->Extent(), 0, 0, 200, 150);

    // A quarter turn with a crop copies the source pixels exactly. The crop's y grows upwards:
    // (0.1, 0.2, 0.6, 0.7) of the turned 300 x 400 image keeps columns 30..209 and rows 40..319
    // counted from the top of the turned image.
    std::vector<uint8_t> source;
    const tCIImageRef small = Pattern(40, 30, &source);
    const tCIImageRef cropped = small->ImageByRotating(90.0, sCGRect{0.1, 0.2, 0.6, 0.7});
    const sCGRect extent = cropped->Extent();
    ExpectRect(extent, 0, 0, 18, 28);
    std::vector<uint8_t> argb(18 * 28 * 4);
    cropped->DrawOnData(argb.data(), 18 * 4, extent);
    // Turning counter-clockwise: turned (row, column) shows source (column, width - 1 - row).
    int32_t wrong = 0;
    for (int32_t r = 0; r < 28; ++r)
        for (int32_t c = 0; c < 18; ++c) {
            const int32_t tr = r + 4, tc = c + 3;    // in the turned image, 30 x 40
            const uint8_t* s = &source[(size_t(tc) * 40 + (39 - tr)) * 3];
            const uint8_t* o = &argb[(size_t(r) * 18 + c) * 4];
            wrong += o[0] != 255 || o[1] != s[0] || o[2] != s[1] || o[3] != s[2];
        }
    EXPECT_EQ(wrong, 0);
}

TEST(CIImageExtras, RectangleArithmetic)
{
    ExpectRect(RotatedRectBounds(true, 90, {0, 0, 4, 2}), 1, -1, 2, 4);
    ExpectRect(RotatedRectBounds(false, 90, {0, 0, 4, 2}), 0, 0, 0, 0);
    ExpectRect(RotatedRectBoundsAboutPoint(true, 0, 0, 180, {0, 0, 4, 2}), -4, -2, 4, 2);
    ExpectRect(ConstrainRectToRect({90, 5, 20, 10}, {0, 0, 100, 100}), 80, 5, 20, 10);
    ExpectRect(ConstrainRectToRect({-5, 95, 20, 10}, {0, 0, 100, 100}), 0, 90, 20, 10);
    ExpectRect(RelativeToAbsoluteRect({10, 20, 200, 100}, {0.5, 0.25, 0.25, 0.5}), 110, 45, 50, 50);
    ExpectRect(AbsoluteToRelativeRect({10, 20, 200, 100}, {110, 45, 50, 50}), 0.5, 0.25, 0.25, 0.5);
    ExpectRect(RectIntegral({0.5, 1.25, 2, 2}), 0, 1, 3, 3);
    EXPECT_DOUBLE_EQ(AngleBetweenPoints(0, 0, 0, -1), 270);
    EXPECT_DOUBLE_EQ(AngleBetweenPoints(0, 0, 1, 0), 0);
    EXPECT_FLOAT_EQ(PointDistance({1, 1}, {4, 5}), 5.0f);

    const sCGRect ref{10, 20, 200, 100};
    const sCGPoint onRightEdge = AbsoluteToRelativePoint({210, 50}, ref);
    EXPECT_EQ(onRightEdge.x, 0);
    EXPECT_EQ(onRightEdge.y, 0);
    const sCGPoint inside = AbsoluteToRelativePoint({60, 70}, ref);
    EXPECT_DOUBLE_EQ(inside.x, 0.25);
    EXPECT_DOUBLE_EQ(inside.y, 0.5);
    const sCGPoint back = RelativeToAbsolutePoint(inside, ref);
    EXPECT_DOUBLE_EQ(back.x, 60);
    const sCGPoint clamped = ClampPointToRect({-3, 500}, ref);
    EXPECT_DOUBLE_EQ(clamped.x, 10);
    EXPECT_DOUBLE_EQ(clamped.y, 120);

    sCGPoint corners[4];
    RectCorners({1, 2, 3, 4}, corners);
    EXPECT_DOUBLE_EQ(corners[0].x, 4);
    EXPECT_DOUBLE_EQ(corners[0].y, 6);
    EXPECT_DOUBLE_EQ(corners[2].x, 1);
    EXPECT_DOUBLE_EQ(corners[2].y, 2);
}

// A turn by 30 degrees rendered through bilinear sampling, against scipy's affine_transform of
// order 1 over the same pixels.
TEST(CIImageExtras, DrawOnDataMatchesBilinearModel)
{
    if (!NumpyAvailable() ||
        RunCommand(std::string(kSystemPython) + " -c 'import scipy.ndimage'", eErrorOutput::kDrop).fStatus != 0)
        GTEST_SKIP() << "numpy and scipy are needed";
    const int32_t w = 23, h = 17;
    std::vector<uint8_t> source;
    const tCIImageRef turned = Pattern(w, h, &source)->ImageByRotating(30.0f, true);
    const sCGRect extent = RectIntegral(turned->Extent());
    const int32_t ow = int32_t(extent.width), oh = int32_t(extent.height);
    std::vector<uint8_t> argb(size_t(ow) * oh * 4);
    turned->DrawOnData(nullptr, ow * 4, extent);    // nothing happens
    turned->DrawOnData(argb.data(), ow * 4, extent);

    // The model maps each output pixel centre back into source pixel indices (row, column) and
    // samples there with zeros outside.
    const double a = 30 * M_PI / 180, ca = std::cos(a), sa = std::sin(a);
    const double cx = w / 2.0, cy = h / 2.0;
    // Output (row, col) -> image point (x, y) -> source point; y grows upwards.
    std::vector<double> data{double(w), double(h), double(ow), double(oh), extent.x, extent.y, ca, sa, cx, cy};
    for (uint8_t v : source)
        data.push_back(v);
    // Where the turned extent was moved by the align step.
    const sCGRect raw = RotatedRectBounds(true, 30, {0, 0, double(w), double(h)});
    data.push_back(raw.x);
    data.push_back(raw.y);
    std::vector<double> model;
    ASSERT_TRUE(RunNumpy(R"(
from scipy.ndimage import affine_transform
w, h, ow, oh, ex, ey, ca, sa, cx, cy = data[:10]
w, h, ow, oh = int(w), int(h), int(ow), int(oh)
src = data[10:10 + w * h * 3].reshape(h, w, 3)
rx, ry = data[10 + w * h * 3:]
# output index (r, c): image point x = ex + c + .5 + rx, y = ey + oh - r - .5 + ry (before the align move)
# inverse turn about (cx, cy): u = ca (x - cx) + sa (y - cy) + cx, v = -sa (x - cx) + ca (y - cy) + cy
# source index: col = u - .5, row = h - v - .5
# row_s = h - .5 - (-sa (x - cx) + ca (y - cy) + cy), col_s = ca (x - cx) + sa (y - cy) + cx - .5
# with x = c + ex + rx + .5, y = -r + ey + oh + ry - .5
x0 = ex + rx + .5 - cx; y0 = ey + oh + ry - .5 - cy
M = np.array([[ca, sa], [-sa, ca]])     # d(row_s, col_s)/d(r, c)
off = np.array([h - .5 - cy + sa * x0 - ca * y0, cx - .5 + ca * x0 + sa * y0])
res = []
for k in range(3):
    res.append(affine_transform(src[:, :, k], M, offset=off, output_shape=(oh, ow), order=1, mode='grid-constant', cval=0.0))
alpha = affine_transform(np.full((h, w), 255.0), M, offset=off, output_shape=(oh, ow), order=1, mode='grid-constant', cval=0.0)
out(np.stack([alpha] + res, axis=-1))
)",
                         data, model));
    ASSERT_EQ(model.size(), argb.size());
    double worst = 0;
    for (size_t i = 0; i < argb.size(); ++i)
        worst = std::max(worst, std::fabs(argb[i] - model[i]));
    EXPECT_LE(worst, 1.0);
}

TEST(CIImageExtras, DumpsGoToTheDumpFolder)
{
    CTemporaryDumpFolder folder;
    CEnvironment configured("ZR_DUMP_DIR", folder.Prefix().c_str());
    const tCIImageRef image = Pattern(8, 6)->ImageByRotating(90.0f, true);
    const std::string path = image->OpenInPreview();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.rfind(folder.Prefix(), 0), 0u) << path;
    EXPECT_NE(path.find("ForPreview-"), std::string::npos);
    if (HasProgram("tiffinfo")) {
        const sCommandResult info = RunCommand("tiffinfo " + path);
        EXPECT_NE(info.fOutput.find("Image Width: 6 Image Length: 8"), std::string::npos) << info.fOutput;
    }
    CCIImage::sRaster layer{2, 1, std::vector<uint8_t>(8, 255)};
    EXPECT_FALSE(DumpLayerToTiff(layer).empty());
    EXPECT_EQ(folder.Files().size(), 2u);
}
