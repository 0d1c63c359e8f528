/*
 * Checks the arithmetic that turns, validates and converts crop rectangles, from single angles and
 * points up to whole crops, and the storing of rectangles and points under keys. A relative crop
 * is a fraction of the frame that bounds the turned image, so the same four numbers mean different
 * pixels at another angle, and most tests pass the image size and angle along with the crop.
 * Expected values are worked out by hand, except for tilted images, where CornersInsideImage maps
 * the crop's corners back into the image and so judges the validator without using it. Several of
 * the functions called write their answer into their arguments, so the tests hand over copies and
 * look at those afterwards.
 */
#include "MemoryKeyCoder.h"
#include "UCropGeometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace {
// Where a relative crop's corner falls in the unrotated image: the crop is a fraction of the
// frame that bounds the turned image, and the image sits in that frame turned about its centre.
bool CornersInsideImage(const tRelativeCrop& crop, double width, double height, double degrees, std::string& why)
{
    const double a = degrees * std::numbers::pi / 180, c = std::cos(a), s = std::sin(a);
    // At 90 degrees a 600 x 400 image has a 400 x 600 frame. The absolute values keep both sides
    // positive for negative angles and for those beyond 90.
    const double frameWidth = width * std::fabs(c) + height * std::fabs(s);
    const double frameHeight = height * std::fabs(c) + width * std::fabs(s);
    const double corners[4][2] = {{crop.fLeft, crop.fTop}, {crop.fRight, crop.fTop}, {crop.fRight, crop.fBottom},
                                  {crop.fLeft, crop.fBottom}};
    // The slack is relative to the image size, 0.0006 pixels for a width of 600. A crop fitted
    // exactly onto the border would otherwise fail by rounding alone.
    constexpr double kSlack = 1e-6;
    for (const auto& corner : corners) {
        // Offsets are taken from the frame's centre, which is also the image's centre, and then
        // turned. With 600 x 400 at 90 degrees the corner (0, 0) has the offsets -200 and -300 and
        // falls at (600, 0), a corner of the image.
        const double dx = corner[0] * frameWidth - frameWidth / 2, dy = corner[1] * frameHeight - frameHeight / 2;
        const double x = width / 2 + dx * c - dy * s, y = height / 2 + dx * s + dy * c;
        if (x < -kSlack * width || x > width * (1 + kSlack) || y < -kSlack * height || y > height * (1 + kSlack)) {
            // The text is written only on failure and describes the first corner that falls
            // outside; on success the caller's string keeps its old content.
            why = "corner (" + std::to_string(corner[0]) + ", " + std::to_string(corner[1]) + ") falls at (" +
                  std::to_string(x) + ", " + std::to_string(y) + ")";
            return false;
        }
    }
    return true;
}

void ExpectCrop(const tRelativeCrop& crop, double left, double top, double right, double bottom)
{
    EXPECT_NEAR(crop.fLeft, left, 1e-9);
    EXPECT_NEAR(crop.fTop, top, 1e-9);
    EXPECT_NEAR(crop.fRight, right, 1e-9);
    EXPECT_NEAR(crop.fBottom, bottom, 1e-9);
}
}   // namespace

TEST(CropGeometry, NormalizesAndSplitsAngles)
{
    // Whole turns are added or removed until the result lies in 0 to 359: -721 + 3 * 360 = 359,
    // and -360 gives 0, not 360.
    for (const auto& [in, out] : {std::pair{-10, 350}, {-360, 0}, {725, 5}, {0, 0}, {359, 359}, {-721, 359}})
        EXPECT_EQ(NormalizeDegrees(in), out) << in;

    // Turns * 90 plus the residual equals the input up to whole turns: -100 gives 3 and -10, as
    // 270 - 10 = 260 = -100 + 360. An exact tie leaves -45, not 45: -315 is the same direction as
    // 45 and gives one turn and -45.
    const struct {
        double fIn;
        int32_t fTurns;
        double fResidual;
    } cases[] = {{100, 1, 10}, {-100, 3, -10}, {44, 0, 44}, {-45, 0, -45}, {46, 1, -44}, {180, 2, 0},
                 {314, 3, 44}, {316, 0, -44}, {-315, 1, -45}, {720 + 90, 1, 0}};
    for (const auto& c : cases) {
        // The residual comes back in the argument, so the constant table entry is copied first.
        double angle = c.fIn;
        EXPECT_EQ(SplitQuarterTurns(angle), c.fTurns) << c.fIn;
        EXPECT_NEAR(angle, c.fResidual, 1e-9) << c.fIn;
    }
    // A NaN angle must be replaced as well as answered with 0 turns. The second check would fail
    // on a NaN left in place, since NaN equals nothing.
    double damaged = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(SplitQuarterTurns(damaged), 0);
    EXPECT_EQ(damaged, 0);
}

TEST(CropGeometry, TurnsCropsByQuarterTurns)
{
    // One quarter turn makes (left, top, right, bottom) into (1 - bottom, left, 1 - top, right),
    // here (1 - 0.6, 0.1, 1 - 0.2, 0.5). The calls build on each other, so their order matters.
    double width = 40, height = 30;
    tRelativeCrop crop(0.1, 0.2, 0.5, 0.6);
    EXPECT_TRUE(RotateCropQuarterTurns(1, width, height, crop, false));
    ExpectCrop(crop, 0.4, 0.1, 0.8, 0.5);
    EXPECT_TRUE(RotateCropQuarterTurns(2, width, height, crop, false));
    ExpectCrop(crop, 0.2, 0.5, 0.6, 0.9);
    EXPECT_TRUE(RotateCropQuarterTurns(1, width, height, crop, false));   // four turns in all
    ExpectCrop(crop, 0.1, 0.2, 0.5, 0.6);
    EXPECT_TRUE(RotateCropQuarterTurns(3, width, height, crop, false));
    ExpectCrop(crop, 0.2, 0.5, 0.6, 0.9);
    // Seven quarter turns have been made by now, an odd number, yet the sizes are not swapped:
    // with the last argument false only the crop turns.
    EXPECT_EQ(width, 40);
    EXPECT_EQ(height, 30);

    // With the last argument true the roles change: the sizes swap on an odd number of turns, the
    // crop stays and the result is false. Two turns therefore leave 30 x 40 as it is.
    EXPECT_FALSE(RotateCropQuarterTurns(0, width, height, crop, false));
    EXPECT_FALSE(RotateCropQuarterTurns(3, width, height, crop, true));
    EXPECT_EQ(width, 30);
    EXPECT_EQ(height, 40);
    ExpectCrop(crop, 0.2, 0.5, 0.6, 0.9);
    EXPECT_FALSE(RotateCropQuarterTurns(2, width, height, crop, true));
    EXPECT_EQ(width, 30);
}

TEST(CropGeometry, RotatesPointsAndBoundsRotatedRectangles)
{
    const CTemplatePoint<double> turned = RotatePoint(CTemplatePoint<double>(1, 0), 90);
    EXPECT_NEAR(turned.fX, 0, 1e-12);
    EXPECT_NEAR(turned.fY, 1, 1e-12);

    // The square has its centre at (10, 10) and half a side of 2, so at 45 degrees its bounds
    // reach half a diagonal, 2 * sqrt(2), from that centre.
    CTemplateRect<double> square(8, 8, 12, 12);
    const CTemplateRect<double> bounds = RotatedBoundingRect(square, 45);
    const double half = 2 * std::sqrt(2.0);
    EXPECT_NEAR(bounds.fLeft, 10 - half, 1e-9);
    EXPECT_NEAR(bounds.fTop, 10 - half, 1e-9);
    EXPECT_NEAR(bounds.fRight, 10 + half, 1e-9);
    EXPECT_NEAR(bounds.fBottom, 10 + half, 1e-9);
    // The call also changes its argument, which is now the unturned square moved to the origin. A
    // caller that still needs the rectangle must keep a copy.
    EXPECT_EQ(square, CTemplateRect<double>(-2, -2, 2, 2));
}

// Turning by an image orientation in a 100 x 50 frame: the remainder keeps the sign of the
// dividend, so 450 (like 45) leaves the point; turning back restores it.
TEST(CropGeometry, TurnsPointsInTheirFrame)
{
    struct sCase {
        int32_t fAngle;
        double fX, fY;
    } cases[] = {
        {90, 80, 10}, {270, 20, 40}, {180, 90, 30}, {0, 10, 20},   {360, 10, 20},
        {45, 10, 20}, {450, 10, 20}, {-90, 20, 40}, {-270, 80, 10}, {720, 10, 20},
    };
    // For 90 degrees the point becomes (100 - y, x), for 270 (y, 50 - x) and for 180 (100 - x, 50
    // - y). These are whole numbers, so exact comparison works. The way back takes the same angle
    // and frame sizes as the way there.
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fAngle);
        CTemplatePoint<double> point(10, 20);
        point.RotateInFrame(c.fAngle, 100, 50);
        EXPECT_EQ(point.fX, c.fX);
        EXPECT_EQ(point.fY, c.fY);
        point.RotateBackInFrame(c.fAngle, 100, 50);
        EXPECT_EQ(point.fX, 10);
        EXPECT_EQ(point.fY, 20);
    }
}

TEST(CropGeometry, PixelAndRelativeCropsAreInverse)
{
    const tRelativeCrop crop(0.2, 0.25, 0.7, 0.6);
    for (double angle : {0.0, 12.0, -30.0})
        for (bool aboutCentre : {false, true}) {
            const CTemplateRect<double> pixels = RelativeCropToPixels(600, 400, crop, aboutCentre, angle);
            ExpectCrop(PixelCropToRelative(600, 400, pixels, aboutCentre, angle), crop.fLeft, crop.fTop, crop.fRight,
                       crop.fBottom);
        }
    // An image without width has no fractions to give, so the answer is an empty crop instead of a
    // division by zero.
    ExpectCrop(PixelCropToRelative(0, 400, CTemplateRect<double>(1, 2, 3, 4), false, 10), 0, 0, 0, 0);

    // The crop keeps its size in pixels of the turned frame.
    const CTemplateRect<double> pixels = RelativeCropToPixels(600, 400, crop, false, 12);
    // The crop spans 0.5 of the frame's width, and at 12 degrees that frame is about 670 pixels
    // wide instead of 600, which makes the crop about 335 wide.
    const double a = 12 * std::numbers::pi / 180;
    EXPECT_NEAR(pixels.Width(), 0.5 * (600 * std::cos(a) + 400 * std::sin(a)), 1e-9);
}

TEST(CropGeometry, PixelCropRectKeepsTheRoundedSize)
{
    // The left edge 100.1 gives 100 and the size 800.8 gives 801, which puts the right edge at
    // 901.
    EXPECT_EQ(PixelCropRect(1001, 1001, tRelativeCrop(0.1, 0.1, 0.9, 0.9), false, 0),
              CTemplateRect<int32_t>(100, 100, 901, 901));
    EXPECT_EQ(PixelCropRect(200, 100, tRelativeCrop(0, 0, 1, 1), true, 0), CTemplateRect<int32_t>(0, 0, 200, 100));
    // Validation first brings a crop that leaves the image back into it.
    EXPECT_EQ(PixelCropRect(200, 100, tRelativeCrop(-0.5, 0, 0.5, 1), true, 0), CTemplateRect<int32_t>(0, 0, 100, 100));
    // A damaged angle or crop gives a rectangle, not an undefined conversion.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(PixelCropRect(200, 100, tRelativeCrop(0, 0, 1, 1), false, nan), CTemplateRect<int32_t>(0, 0, 0, 0));
    // A turned image's crop lies inside it.
    const CTemplateRect<int32_t> turned = PixelCropRect(600, 400, tRelativeCrop(0, 0, 1, 1), true, 5);
    EXPECT_GE(turned.fLeft, 0);
    EXPECT_GE(turned.fTop, 0);
    EXPECT_LE(turned.fRight, 600);
    EXPECT_LE(turned.fBottom, 400);
}

TEST(CropGeometry, ValidatesCropsOfUnturnedImages)
{
    const struct {
        tRelativeCrop fCrop;
        bool fValid;
        tRelativeCrop fResult;
    } cases[] = {
        {{0, 0, 1, 1}, true, {0, 0, 1, 1}},
        {{-0.1, 0, 1, 1}, false, {0, 0, 1, 1}},
        {{0.2, 0.1, 1.3, 1.000005}, false, {0.2, 0.1, 1, 1}},
        {{0.2, 0.1, 0.5, 1.000005}, true, {0.2, 0.1, 0.5, 1.000005}},
        {{0.5, 0.5, 0.5, 0.5}, true, {0, 0, 1, 1}},
    };
    // An edge that is over by 0.000005 is tolerated and kept as it is, but once another edge makes
    // the crop invalid, both are cut to 1. Cutting leaves the opposite edge in place: 0.2 to 1.3
    // becomes 0.2 to 1. An empty crop counts as valid and stands for the whole frame.
    for (const auto& c : cases) {
        tRelativeCrop crop = c.fCrop, result;
        EXPECT_EQ(ValidateRelativeCrop(300, 200, crop, &result, 0), c.fValid) << c.fCrop.fLeft;
        ExpectCrop(result, c.fResult.fLeft, c.fResult.fTop, c.fResult.fRight, c.fResult.fBottom);
    }
    // Without a result pointer the correction goes into the crop itself. A width of 0 is enough to
    // make it empty, whatever its height.
    tRelativeCrop degenerate(0.3, 0.3, 0.3, 0.9);
    EXPECT_TRUE(ValidateRelativeCrop(300, 200, degenerate, nullptr, 90));
    ExpectCrop(degenerate, 0, 0, 1, 1);
}

// The frame of a tilted image has empty corners; a crop that reaches into them is moved or made
// smaller until it lies on the image, and a crop that lies on it already is left alone.
TEST(CropGeometry, FitsCropsIntoTiltedImages)
{
    const tRelativeCrop crops[] = {{0, 0, 1, 1},         {0.5, 0, 1, 0.5}, {0, 0.6, 0.3, 1},     {0.1, 0.1, 0.9, 0.3},
                                   {0.7, 0.7, 1, 1},     {0, 0, 0.2, 0.2}, {0.4, 0.4, 0.6, 0.6}, {0.2, 0.45, 0.8, 0.55}};
    int32_t fitted = 0;
    for (double width : {600.0, 450.0, 300.0})
        for (double angle = -44; angle <= 44; angle += 4)
            for (const tRelativeCrop& original : crops) {
                SCOPED_TRACE(::testing::Message() << width << "x450 at " << angle << ": " << original.fLeft << ", "
                                                  << original.fTop << ", " << original.fRight << ", " << original.fBottom);
                tRelativeCrop crop = original, result;
                std::string why;
                // This is judged before the validator runs, because that takes the crop by
                // reference and can rewrite it.
                const bool inside = CornersInsideImage(crop, width, 450, angle, why);
                EXPECT_EQ(ValidateRelativeCrop(width, 450, crop, &result, angle), inside);
                EXPECT_TRUE(CornersInsideImage(result, width, 450, angle, why)) << why;
                // These limits rule out cheap answers: a crop shrunk to almost nothing would also
                // lie inside the image, and one that grew would show more than was asked for.
                EXPECT_GT(result.Width(), 0.01);
                EXPECT_GT(result.Height(), 0.01);
                EXPECT_LE(result.Width() * result.Height(), crop.Width() * crop.Height() + 1e-9);
                if (inside) {
                    EXPECT_EQ(result, original);
                }
                fitted += !inside;
            }
    // Guards the loop itself: if nearly all of its 552 cases lay inside already, the fitting would
    // hardly be tested.
    EXPECT_GT(fitted, 100);

    // The whole frame at a small tilt keeps most of the image.
    tRelativeCrop full(0, 0, 1, 1), result;
    // The area is a share of the turned frame, about 633 x 451 here, of which the image itself
    // fills only about 0.84.
    EXPECT_FALSE(ValidateRelativeCrop(600, 400, full, &result, 5));
    EXPECT_GT(result.Width() * result.Height(), 0.6);
}

TEST(CropGeometry, ConvertsCropsBetweenAngles)
{
    const tRelativeCrop crop(0.3, 0.3, 0.6, 0.7);
    const tRelativeCrop same = ConvertCropBetweenAngles(600, 400, crop, false, 0, 0);
    ExpectCrop(same, 0.3, 0.3, 0.6, 0.7);

    // The converted crop covers the same pixels at the new angle, as far as the image allows.
    const tRelativeCrop tilted = ConvertCropBetweenAngles(600, 400, crop, false, 0, 8);
    // The crop is 180 x 160 pixels at angle 0. At 8 degrees the frame is about 650 wide, so the
    // same 180 pixels are a fraction of about 0.277 instead of 0.3, and the comparison has to be
    // made in pixels.
    const CTemplateRect<double> before = RelativeCropToPixels(600, 400, crop, false, 0);
    const CTemplateRect<double> after = RelativeCropToPixels(600, 400, tilted, false, 8);
    EXPECT_NEAR(after.Width(), before.Width(), 1e-6);
    EXPECT_NEAR(after.Height(), before.Height(), 1e-6);
    std::string why;
    EXPECT_TRUE(CornersInsideImage(tilted, 600, 400, 8, why)) << why;

    // A full crop carried to a tilt is fitted into the image.
    const tRelativeCrop full = ConvertCropBetweenAngles(600, 400, tRelativeCrop(0, 0, 0, 0), false, 0, 6);
    EXPECT_TRUE(CornersInsideImage(full, 600, 400, 6, why)) << why;
    EXPECT_LT(full.Width(), 1);
}

TEST(CropGeometry, RectanglesAndPointsKeepTheirKeyedValues)
{
    CMemoryKeyCoder coder;
    // Integer edges are stored as doubles, next to a version number.
    CTemplateRect<int32_t>(-7, 20, 3000, 4000).Encode(coder);
    EXPECT_EQ(coder.GetDouble("Left"), -7.0);
    EXPECT_EQ(coder.GetInt("streamableVersion"), 1);
    CTemplateRect<int32_t> read;
    read.Decode(coder);
    EXPECT_EQ(read, CTemplateRect<int32_t>(-7, 20, 3000, 4000));

    CMemoryKeyCoder stored;
    // Reading cuts toward zero, so -10.9 gives -10 and not -11, and a value too large for 32 bits
    // stops at the maximum. No version is stored here, and the edges are still read.
    for (const auto& [key, value] : {std::pair{"Left", 10.9}, {"Top", -10.9}, {"Right", 1e12}, {"Bottom", 7.0}})
        stored.PutDouble(key, value);
    read.Decode(stored);
    EXPECT_EQ(read, CTemplateRect<int32_t>(10, -10, 2147483647, 7));

    CMemoryKeyCoder relative;
    // These fractions are exact in binary, so the round trip can be compared without a tolerance.
    tRelativeCrop(0.125, 0.25, 0.5, 0.75).Encode(relative);
    tRelativeCrop crop;
    crop.Decode(relative);
    EXPECT_EQ(crop, tRelativeCrop(0.125, 0.25, 0.5, 0.75));

    CMemoryKeyCoder point;
    CTemplatePoint<double>(1.5, -2.25).Encode(point);
    EXPECT_EQ(point.GetDouble("PointY"), -2.25);
    CTemplatePoint<double> p;
    p.Decode(point);
    EXPECT_EQ(p.fX, 1.5);
    EXPECT_EQ(p.fY, -2.25);
}
