// The surface-model dust remover: its parts against an independent python model, both variants
// on planted dust, the line interpolations, the turn tables, the developer dumps, and bad input.
#include "ExternalProgram.h"
#include "InstalledStreamFactory.h"
#include "NumpyReference.h"
#include "ScopedEnvironment.h"
#include "UCropGeometry.h"
#include "UDust.h"
#include "UDustPoint.h"
#include "UGenImage.h"
#include "URawCrop.h"
#include "UResultCodes.h"
#include "USensorArea.h"
#include "UWeightMap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using tImage = std::unique_ptr<CGenImage>;

tImage NewImage(int32_t width, int32_t height)
{
    return std::make_unique<CGenImage>(width, height, 3, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed, nullptr,
                                       -1);
}

uint16_t* At(const CGenImage& image, int32_t x, int32_t y)
{
    return static_cast<uint16_t*>(image.fBuffer) + (int64_t(y) * image.fWidth + x) * 3;
}

// Fills every pixel with fill(x, y, channel), clamped into samples.
tImage MakeImage(int32_t width, int32_t height, const std::function<double(int32_t, int32_t, int32_t)>& fill)
{
    tImage image = NewImage(width, height);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            for (int32_t c = 0; c < 3; ++c)
                At(*image, x, y)[c] = uint16_t(std::clamp(fill(x, y, c), 0.0, 65535.0));
    return image;
}

tImage Copy(const CGenImage& image)
{
    return std::make_unique<CGenImage>(image, CGenImage::eAllocateCopy);
}

std::vector<uint16_t> Samples(const CGenImage& image)
{
    const auto* first = static_cast<const uint16_t*>(image.fBuffer);
    return std::vector<uint16_t>(first, first + size_t(image.fWidth) * image.fHeight * 3);
}

// The content kinds of the model comparisons.
double Content(int32_t kind, int32_t x, int32_t y, int32_t c, int32_t side, std::mt19937& random)
{
    const double middle = side / 2.0;
    const double d = std::hypot(x - middle, y - middle);
    switch (kind) {
    case 0:   // flat with a dark disk
        return (d < side / 3.0 ? 14000 : 20000) + 900 * c;
    case 1:   // a gradient
        return 3000 + 700.0 * x + 450.0 * y + 1000 * c;
    case 2:   // texture
        return std::uniform_int_distribution<int32_t>(0, 65535)(random);
    default:   // texture with zeros, so that ratios meet 0 / 0 and x / 0
        return std::uniform_int_distribution<int32_t>(0, 3)(random) == 0
                   ? 0
                   : std::uniform_int_distribution<int32_t>(0, 60000)(random);
    }
}

class CModel {
public:
    CModel() : fFolder(fs::temp_directory_path() / ("zr-dust-surface-" + std::to_string(getpid()))) {}
    ~CModel() { fs::remove_all(fFolder); }

    static std::string Script() { return std::string(ZR_SOURCE_DIR) + "/Tests/Lens/DustSurfaceModel.py"; }

    // One run over every (input, output) pair.
    bool Run(const std::string& operation, const std::vector<std::pair<std::string, std::string>>& files) const
    {
        std::string command = std::string(kSystemPython) + " '" + Script() + "' " + operation;
        for (const auto& [input, output] : files)
            command += " '" + input + "' '" + output + "'";
        const sCommandResult run = RunCommand(command);
        if (run.fStatus != 0)
            ADD_FAILURE() << run.fOutput;
        return run.fStatus == 0;
    }
    std::string Path(const std::string& leaf) const
    {
        fs::create_directories(fFolder);
        return (fFolder / leaf).string();
    }
    static void WriteImage(const std::string& path, const CGenImage& image)
    {
        std::ofstream out(path, std::ios::binary);
        const int32_t header[3] = {image.fWidth, image.fHeight, 3};
        out.write(reinterpret_cast<const char*>(header), sizeof header);
        out.write(static_cast<const char*>(image.fBuffer), std::streamsize(image.GetBufferSize()));
    }
    static std::vector<uint16_t> ReadImage(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        int32_t header[3] = {0, 0, 0};
        in.read(reinterpret_cast<char*>(header), sizeof header);
        std::vector<uint16_t> samples(size_t(header[0]) * header[1] * header[2]);
        in.read(reinterpret_cast<char*>(samples.data()), std::streamsize(samples.size() * 2));
        return samples;
    }
    static std::vector<double> ReadNumbers(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::vector<double> numbers;
        for (double v; in.read(reinterpret_cast<char*>(&v), sizeof v);)
            numbers.push_back(v);
        return numbers;
    }

private:
    fs::path fFolder;
};

// Where the first difference of two sample arrays lies, for the failure message.
std::string FirstDifference(const std::vector<uint16_t>& ours, const std::vector<uint16_t>& model, int32_t width)
{
    for (size_t i = 0; i < std::min(ours.size(), model.size()); ++i)
        if (ours[i] != model[i])
            return "first difference at x " + std::to_string(i / 3 % width) + " y " + std::to_string(i / 3 / width) +
                   " channel " + std::to_string(i % 3) + ": " + std::to_string(ours[i]) + " against " +
                   std::to_string(model[i]);
    return ours.size() == model.size() ? "" : "sizes differ";
}

std::vector<uint16_t> Stack(const std::vector<const CGenImage*>& images)
{
    std::vector<uint16_t> all;
    for (const CGenImage* image : images) {
        const std::vector<uint16_t> samples = Samples(*image);
        all.insert(all.end(), samples.begin(), samples.end());
    }
    return all;
}

// A dust disk that darkens by `depth` at its centre and fades out over the outer 30 % of the
// radius, planted multiplicatively.
double DustFactor(double x, double y, double cx, double cy, double radius, double depth)
{
    const double d = std::hypot(x - cx, y - cy);
    const double s = std::clamp((d - 0.7 * radius) / (0.3 * radius), 0.0, 1.0);
    return 1 - depth * (1 - s * s * (3 - 2 * s));
}

CDustPoint Point(double x, double y, double radius, double amount)
{
    CDustPoint point;
    point.X = x;
    point.Y = y;
    point.Radius = radius;
    point.Amount = amount;
    return point;
}

}   // namespace

// Eight points on the circle of radius 14.666666 around pixel 16, weights 1 / distance that add
// up to 1 at every pixel, as the model computes them.
TEST(DustSurface, WeightMapMatchesTheModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    CModel model;
    const std::string output = model.Path("weights.out");
    ASSERT_TRUE(model.Run("weights", {{"-", output}}));
    const std::vector<double> expected = CModel::ReadNumbers(output);
    CWeightMap map(8, 33);
    ASSERT_EQ(map.GetPointCount(), 8);
    ASSERT_EQ(expected.size(), size_t(16 + 33 * 33 * 8));
    for (int32_t k = 0; k < 8; ++k) {
        EXPECT_NEAR(map.GetPoint(k).fX, expected[size_t(2 * k)], 2e-6) << k;
        EXPECT_NEAR(map.GetPoint(k).fY, expected[size_t(2 * k + 1)], 2e-6) << k;
        EXPECT_EQ(map.GetPoint(k).fLevel, 0.0f);
    }
    EXPECT_FLOAT_EQ(map.GetPoint(0).fX, 16 + 14.666666f);
    EXPECT_FLOAT_EQ(map.GetPoint(0).fY, 16);
    for (int32_t y = 0; y < 33; ++y)
        for (int32_t x = 0; x < 33; ++x) {
            const float* weights = map.GetWeights(x, y);
            float sum = 0;
            for (int32_t k = 0; k < 8; ++k) {
                const double want = expected[16 + (size_t(y) * 33 + x) * 8 + k];
                ASSERT_NEAR(weights[k], want, 1e-6 * want + 1e-9) << x << "," << y << " point " << k;
                sum += weights[k];
            }
            EXPECT_NEAR(sum, 1.0f, 1e-6);
        }
    EXPECT_EQ(CWeightMap(0, 33).GetPointCount(), 0);
    EXPECT_EQ(CWeightMap(8, 0).GetPointCount(), 0);
}

// On flat, ringed, gradient, textured and zero-luminance grids: the ring levels, the radial gain
// in thousandths (capped at 4000, 1000 outside the inner circle) and both smooth surfaces equal
// the model's.
TEST(DustSurface, GridOperationsMatchTheModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    CModel model;
    std::mt19937 random(108);
    std::vector<uint16_t> buffer(100 * 100 * 3, 0);
    CDust dust(CXRect(0, 0, 100, 100), buffer.data());
    std::vector<tImage> grids;
    std::vector<std::pair<std::string, std::string>> files;
    for (int32_t kind = 0; kind < 6; ++kind) {
        grids.push_back(MakeImage(33, 33, [&](int32_t x, int32_t y, int32_t c) -> double {
            if (kind == 4)   // a bright ring over a luminance far below it: ratios above 4
                return c == 0 ? 900 : 30000 + 17 * x;
            if (kind == 5)   // dark lines of zero luminance
                return c == 0 && (x % 5 == 0) ? 0 : Content(1, x, y, c, 33, random) / 4;
            return Content(kind, x, y, c, 33, random);
        }));
        files.emplace_back(model.Path("grid" + std::to_string(kind) + ".in"),
                           model.Path("grid" + std::to_string(kind) + ".out"));
        CModel::WriteImage(files.back().first, *grids.back());
    }
    ASSERT_TRUE(model.Run("grid", files));
    for (size_t kind = 0; kind < grids.size(); ++kind) {
        SCOPED_TRACE(kind);
        const CGenImage& grid = *grids[kind];
        const std::string& output = files[kind].second;
        dust.ComputeRingLevels(grid);
        const std::vector<double> levels = CModel::ReadNumbers(output + ".levels");
        ASSERT_EQ(levels.size(), 8u);
        for (int32_t k = 0; k < 8; ++k)
            EXPECT_FLOAT_EQ(dust.GetWeightMap().GetPoint(k).fLevel, float(levels[size_t(k)])) << k;
        tImage gain = Copy(grid), smooth = Copy(grid), wider = Copy(grid);
        dust.ComputeRadialGain(*gain);
        dust.FillSmoothSurface(*smooth);
        dust.FillSmoothSurface(*wider, true);
        const std::vector<uint16_t> ours = Stack({gain.get(), smooth.get(), wider.get()});
        const std::vector<uint16_t> theirs = CModel::ReadImage(output);
        EXPECT_EQ(ours, theirs) << FirstDifference(ours, theirs, 33);
        EXPECT_EQ(At(*gain, 0, 0)[1], 1000);
        if (kind == 4)
            EXPECT_EQ(At(*gain, 16, 16)[1], 4000);
    }
}

// On crops of sides 2 to 40 with a dark disk, a gradient, texture and texture with zeros: the
// luminance, the detail median, the gain ratio in eight-thousandths (capped at 65500), the ring
// mean, the radial interpolation and the radial blend equal the model's. Sides 2 and 4 have no
// ring: the mean is not a number and the interpolation copies its source.
TEST(DustSurface, CropOperationsMatchTheModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    CModel model;
    std::mt19937 random(2108);
    std::vector<tImage> images;
    std::vector<std::pair<std::string, std::string>> files;
    for (int32_t side : {2, 4, 7, 12, 21, 33, 40})
        for (int32_t kind = 0; kind < 4; ++kind) {
            images.push_back(MakeImage(
                side, side, [&](int32_t x, int32_t y, int32_t c) { return Content(kind, x, y, c, side, random); }));
            const std::string name = "crop" + std::to_string(side) + "-" + std::to_string(kind);
            files.emplace_back(model.Path(name + ".in"), model.Path(name + ".out"));
            CModel::WriteImage(files.back().first, *images.back());
        }
    ASSERT_TRUE(model.Run("crop", files));
    for (size_t n = 0; n < images.size(); ++n) {
        const CGenImage& image = *images[n];
        const int32_t side = image.fWidth;
        const std::string& output = files[n].second;
        SCOPED_TRACE(output);
        tImage luminance = Copy(image), detail = Copy(image), ratio = Copy(image), radial = Copy(image),
               blend = Copy(image), shifted = Copy(image);
        for (int32_t y = 0; y < side; ++y)
            for (int32_t x = 0; x < side; ++x)
                At(*shifted, x, y)[1] = At(image, x, y)[0];
        MakeLuminance(*luminance);
        RemoveDetail(*detail);
        ComputeGainRatio(*ratio, *shifted);
        InterpolateRadial(image, *radial);
        BlendRadial(*shifted, *blend);
        const std::vector<uint16_t> ours =
            Stack({luminance.get(), detail.get(), ratio.get(), radial.get(), blend.get()});
        const std::vector<uint16_t> theirs = CModel::ReadImage(output);
        EXPECT_EQ(ours, theirs) << FirstDifference(ours, theirs, side);
        const float mean = RingMean(image);
        const double expected = CModel::ReadNumbers(output + ".mean").at(0);
        if (side <= 4)
            EXPECT_TRUE(std::isnan(mean) && std::isnan(expected));
        else
            EXPECT_FLOAT_EQ(mean, float(expected));
    }
}

// Flat, vertical and steep lines, lines that miss or touch the circle, and lines through points
// off both axes: the crossings equal the model's (in either order) and lie on the line and on the
// circle.
TEST(DustSurface, LineCircleCrossingsMatchTheModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    struct sLine {
        double fX0, fY0, fSlope, fCx, fCy, fR;
        bool fVertical;
    };
    const sLine lines[] = {
        {0, 16.5, 0, 16.5, 16.5, 14.75, false}, {0, 3, 0, 16.5, 16.5, 14.75, false},
        {0, 1.75, 0, 16.5, 16.5, 14.75, false}, {0, 40, 0, 16.5, 16.5, 14.75, false},
        {7, 0, 0, 16.5, 16.5, 14.75, true},     {40, 0, 0, 16.5, 16.5, 14.75, true},
        {0, 30, -1, 16.5, 16.5, 14.75, false},  {0, -10, 2, 16.5, 16.5, 14.75, false},
        {5, 9, 0.5, 16.5, 16.5, 14.75, false},  {12, 20, -3, 10, 11, 6, false},
        {-4, 7, 0.25, 2, -3, 9.5, false},       {3, 3, 1, 0, 0, 1, false},
    };
    CModel model;
    std::vector<double> rows;
    for (const sLine& l : lines)
        rows.insert(rows.end(), {l.fX0, l.fY0, l.fSlope, l.fCx, l.fCy, l.fR, l.fVertical ? 1.0 : 0.0});
    const std::string input = model.Path("lines.in"), output = model.Path("lines.out");
    {
        std::ofstream out(input, std::ios::binary);
        out.write(reinterpret_cast<const char*>(rows.data()), std::streamsize(rows.size() * sizeof(double)));
    }
    ASSERT_TRUE(model.Run("lines", {{input, output}}));
    const std::vector<double> expected = CModel::ReadNumbers(output);
    ASSERT_EQ(expected.size(), std::size(lines) * 5);
    for (size_t i = 0; i < std::size(lines); ++i) {
        SCOPED_TRACE(i);
        const sLine& l = lines[i];
        double results[4];
        const int32_t count = IntersectLineCircle(l.fX0, l.fY0, l.fSlope, l.fVertical, l.fCx, l.fCy, l.fR, results);
        const double* want = &expected[i * 5];
        ASSERT_EQ(count, int32_t(want[4]));
        if (count == 0) {
            EXPECT_EQ(std::vector<double>(results, results + 4), std::vector<double>(4, 0.0));
            continue;
        }
        const bool same = std::hypot(results[0] - want[0], results[1] - want[1]) < 1e-9 &&
                          std::hypot(results[2] - want[2], results[3] - want[3]) < 1e-9;
        const bool swapped = std::hypot(results[0] - want[2], results[1] - want[3]) < 1e-9 &&
                             std::hypot(results[2] - want[0], results[3] - want[1]) < 1e-9;
        EXPECT_TRUE(same || swapped) << results[0] << "," << results[1] << " " << results[2] << "," << results[3];
        for (int32_t k = 0; k < 4; k += 2) {
            EXPECT_NEAR(std::hypot(results[k] - l.fCx, results[k + 1] - l.fCy), l.fR, 1e-6);
            if (l.fVertical)
                EXPECT_NEAR(results[k], l.fX0, 1e-9);
            else
                EXPECT_NEAR(results[k + 1], (results[k] - l.fX0) * l.fSlope + l.fY0, 1e-9);
        }
    }
    double results[4] = {1, 1, 1, 1};
    EXPECT_EQ(SolveLineCircle(0, 40, 0, 16.5, 16.5, 14.75, results), 0);
    EXPECT_EQ(std::vector<double>(results, results + 4), std::vector<double>(4, 0.0));
}

// Both turn tables at 0, 90, 180 and 270 degrees and at 450 (taken as 90); any other angle, a
// negative one included, answers kErrFailed and leaves the point.
TEST(DustSurface, RotationTables)
{
    const int32_t type = 15;
    const int32_t sensorW = CSensorArea::GetImageWidth(type), sensorH = CSensorArea::GetImageHeight(type);
    ASSERT_GT(sensorW, 0);
    struct sTurn {
        int32_t fAngle;
        int32_t fResult;
        CXPoint fBox;      // of (30, 70) in a 400 x 300 box
        CXPoint fSensor;   // of (30, 70) on the sensor
    };
    const sTurn turns[] = {
        {0, 0, {30, 70}, {30, 70}},
        {90, 0, {70, 400 - 30}, {sensorW - 70, 30}},
        {180, 0, {400 - 30, 300 - 70}, {sensorW - 30, sensorH - 70}},
        {270, 0, {300 - 70, 30}, {70, sensorH - 30}},
        {450, 0, {70, 400 - 30}, {sensorW - 70, 30}},
        {45, kErrFailed, {30, 70}, {30, 70}},
        {-90, kErrFailed, {30, 70}, {30, 70}},
        {91, kErrFailed, {30, 70}, {30, 70}},
    };
    for (const sTurn& t : turns) {
        SCOPED_TRACE(t.fAngle);
        CXPoint box(30, 70), sensor(30, 70);
        EXPECT_EQ(RotatePointInBox(box, 400, 300, t.fAngle), t.fResult);
        EXPECT_EQ(RotateSensorPoint(sensor, type, t.fAngle), t.fResult);
        EXPECT_EQ(box, t.fBox);
        EXPECT_EQ(sensor, t.fSensor);
        CTemplatePoint<double> fractional(30.9, 70.2);
        EXPECT_EQ(RotateSensorPointDouble(fractional, type, t.fAngle), t.fResult);
        EXPECT_EQ(fractional.fX, t.fResult == 0 ? t.fSensor.fX : 30.9);
        EXPECT_EQ(fractional.fY, t.fResult == 0 ? t.fSensor.fY : 70.2);
    }
    CTemplatePoint<double> far(std::numeric_limits<double>::quiet_NaN(), 1e300);
    EXPECT_EQ(RotateSensorPointDouble(far, type, 90), kErrFailed);
    EXPECT_EQ(far.fY, 1e300);
}

// Through a plane with a dark disk in its middle, every line interpolation puts the plane back
// inside the circle (within the slope over one pixel, where the crossings are truncated) and
// copies every pixel outside it.
TEST(DustSurface, LineInterpolationsFollowAPlane)
{
    const int32_t side = 33;
    const auto plane = [](double x, double y) { return 20000 + 30 * x + 20 * y; };
    tImage source = MakeImage(
        side, side, [&](int32_t x, int32_t y, int32_t) { return plane(x, y) * DustFactor(x, y, 16.5, 16.5, 9, 0.3); });
    const double r = 16.5 / 1.2 + 1;
    for (int32_t variant = 0; variant < 4; ++variant) {
        SCOPED_TRACE(variant);
        tImage destination = NewImage(side, side);
        if (variant < 2)
            InterpolateLines(*source, *destination, variant == 1);
        else
            InterpolateDiagonalLines(*source, *destination, variant == 3);
        for (int32_t y = 0; y < side; ++y)
            for (int32_t x = 0; x < side; ++x) {
                const double d = std::hypot(x - 16.5, y - 16.5);
                if (d >= r) {
                    ASSERT_EQ(At(*destination, x, y)[1], At(*source, x, y)[1]) << x << "," << y;
                } else if (d < 9) {
                    ASSERT_NEAR(At(*destination, x, y)[1], plane(x, y), 60) << x << "," << y;
                    EXPECT_EQ(At(*destination, x, y)[0], At(*destination, x, y)[2]);
                }
            }
    }
}

// A flat dust disk on flat RGB: both variants (the radial one through its 17 x 17 reduction,
// strength 0, or a larger one) lift it to within 3 % RMS of the clean image inside the disk and
// leave at most three quarters of the darkening at any pixel; outside each point's square every
// sample stays bit-identical. (A small strength reduces a small square to 3 x 3, too coarse to
// see the disk.)
TEST(DustSurface, BothVariantsLiftAFlatDisk)
{
    CInstalledStreamFactory factory;
    const std::string folder = (fs::temp_directory_path() / ("zr-dust-lift-" + std::to_string(getpid()))).string();
    CScopedEnvironment environment;
    environment.Set("ZR_DUMP_DIR", folder.c_str());
    const int32_t width = 160, height = 120;
    const double clean[3] = {21000, 30000, 12500};
    struct sCase {
        bool fRadial;
        double fRadius, fDepth, fAmount;
    };
    const sCase cases[] = {
        {true, 8, 0.2, 0},  {true, 12, 0.3, 0},  {true, 6, 0.1, 0},  {true, 12, 0.3, 40},
        {false, 8, 0.2, 0}, {false, 12, 0.3, 3}, {false, 6, 0.1, 1},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(std::string(c.fRadial ? "radial" : "surface") + " radius " + std::to_string(c.fRadius));
        const double cx = 70.6, cy = 58.3;
        std::vector<uint16_t> pixels(size_t(width) * height * 3);
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x)
                for (int32_t ch = 0; ch < 3; ++ch)
                    pixels[(size_t(y) * width + x) * 3 + ch] =
                        uint16_t(clean[ch] * DustFactor(x, y, cx, cy, c.fRadius, c.fDepth));
        const std::vector<uint16_t> input = pixels;
        // The buffer covers (100, 200) .. (260, 320) of the image.
        CDust dust(CXRect(100, 200, 100 + width, 200 + height), pixels.data());
        const std::vector<CDustPoint> points = {Point(100 + cx, 200 + cy, c.fRadius, c.fAmount)};
        if (c.fRadial)
            EXPECT_EQ(dust.RemoveDustRadial(points), 0);
        else
            EXPECT_EQ(dust.RemoveDustPoints(points), 0);
        CXRect region;
        ASSERT_TRUE(dust.GetRegion(points[0], region));
        const int32_t h = int32_t(c.fRadius * double(1.2f)) + 1;
        EXPECT_EQ(region.fLeft, 70 - h);
        EXPECT_EQ(region.fTop, 58 - h);
        EXPECT_EQ(region.GetWidth(), 2 * h);
        double squares = 0, worst = 0, before = 0;
        int32_t count = 0;
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x)
                for (int32_t ch = 0; ch < 3; ++ch) {
                    const size_t i = (size_t(y) * width + x) * 3 + ch;
                    if (x < region.fLeft || x >= region.fRight || y < region.fTop || y >= region.fBottom) {
                        ASSERT_EQ(pixels[i], input[i]) << x << "," << y;
                        continue;
                    }
                    if (std::hypot(x - cx, y - cy) >= c.fRadius)
                        continue;
                    const double error = pixels[i] / clean[ch] - 1;
                    squares += error * error;
                    worst = std::max(worst, std::fabs(error));
                    before = std::max(before, std::fabs(input[i] / clean[ch] - 1));
                    ++count;
                }
        const double rms = std::sqrt(squares / count);
        std::printf("  %s radius %.0f depth %.0f %%: worst %.2f %% (before %.2f %%), RMS %.2f %%\n",
                    c.fRadial ? "radial" : "surface", c.fRadius, c.fDepth * 100, worst * 100, before * 100, rms * 100);
        EXPECT_LT(rms, 0.03);
        EXPECT_LT(worst, before * 0.75);
    }
    fs::remove_all(folder);
}

// The surface-model variant writes every stage into the dump folder, under the names it gives
// them, and nothing into the working folder.
TEST(DustSurface, DumpsLandInTheDumpFolder)
{
    CInstalledStreamFactory factory;
    const std::string folder = (fs::temp_directory_path() / ("zr-dust-dumps-" + std::to_string(getpid()))).string();
    fs::remove_all(folder);
    CScopedEnvironment environment;
    environment.Set("ZR_DUMP_DIR", folder.c_str());
    std::vector<std::string> before;
    for (const auto& entry : fs::directory_iterator(fs::current_path()))
        before.push_back(entry.path().filename().string());

    tImage image = MakeImage(64, 64, [](int32_t x, int32_t y, int32_t c) {
        return (10000 + 1000 * c) * DustFactor(x, y, 30, 31, 8, 0.2) + 7 * x;
    });
    CDust dust(CXRect(0, 0, 64, 64), static_cast<uint16_t*>(image->fBuffer));
    const CDustPoint point = Point(30, 31, 8, 0);   // h = 10, a square of 20 from (20, 21)
    const tImage q = std::make_unique<CGenImage>(20, 20, 21, 20, *image);
    dust.RemoveDustPoint(point);

    for (const char* name :
         {"aCrop", "anUndetailedCrop", "SmoothSurfaceCrop", "WeightedSmoothSurfaceCrop", "RadialBlended", "GAINMAP"}) {
        const std::string path = folder + "/" + name + "W20H20.raw";
        ASSERT_TRUE(fs::exists(path)) << path;
        EXPECT_EQ(fs::file_size(path), 20u * 20 * 3 * 2) << name;
    }
    std::ifstream vertical(folder + "/VerticalLine10ch1.txt");
    std::vector<int32_t> means;
    for (int32_t v; vertical >> v;)
        means.push_back(v);
    ASSERT_EQ(means.size(), 20u);
    for (int32_t y = 0; y < 20; ++y)
        EXPECT_EQ(means[size_t(y)], (At(*q, 9, y)[1] + At(*q, 10, y)[1] + At(*q, 11, y)[1]) / 3) << y;
    EXPECT_TRUE(fs::exists(folder + "/HorizontalLine10ch1.txt"));
    std::ifstream lines(folder + "/HorizontalLinesch1.txt");
    std::string first;
    std::getline(lines, first);
    EXPECT_EQ(std::count(first.begin(), first.end(), '\t'), 20);   // rows from 2 (20 x 0.1) every third
    EXPECT_NE(first.find(std::to_string((At(*q, 0, 1)[1] + At(*q, 0, 2)[1] + At(*q, 0, 3)[1]) / 3) + "\t"),
              std::string::npos);

    // Other suites may write here at the same time: only names of these dumps count.
    for (const auto& entry : fs::directory_iterator(fs::current_path())) {
        const std::string name = entry.path().filename().string();
        if (std::find(before.begin(), before.end(), name) != before.end())
            continue;
        for (const char* part : {"C:", "\\", "KDDUMPDIR", "Crop", "GAINMAP", "RadialBlended", "Line"})
            EXPECT_EQ(name.find(part), std::string::npos) << name;
    }
    fs::remove_all(folder);
}

// Empty lists, squares at or over the border, radius 0, negative, huge or not a number, a huge
// strength, and images the operations cannot use: nothing crashes or reads or writes outside
// the buffers, and a point whose square is not wholly inside changes nothing.
TEST(DustSurface, BadInputChangesNothingOutside)
{
    CInstalledStreamFactory factory;
    const std::string folder = (fs::temp_directory_path() / ("zr-dust-bad-" + std::to_string(getpid()))).string();
    CScopedEnvironment environment;
    environment.Set("ZR_DUMP_DIR", folder.c_str());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct sCase {
        const char* fName;
        std::vector<CDustPoint> fPoints;
        bool fChanges;   // the square lies inside, so its pixels may change
    };
    const sCase cases[] = {
        {"empty", {}, false},
        {"over the left edge", {Point(5, 20, 5, 0)}, false},
        {"at the left edge", {Point(7, 20, 5, 0)}, true},
        {"over the bottom right", {Point(47.9, 37.9, 5, 0)}, false},
        {"at the bottom right", {Point(45.9, 35.9, 3, 0)}, true},
        {"radius 0", {Point(20, 20, 0, 0)}, true},
        {"negative radius", {Point(20, 20, -3, 0)}, false},
        {"huge radius", {Point(20, 20, 1e12, 0)}, false},
        {"infinite radius", {Point(20, 20, inf, 0)}, false},
        {"centre not a number", {Point(nan, 20, 5, 0)}, false},
        {"far away", {Point(-1e300, 1e300, 5, 0)}, false},
        {"huge strength", {Point(24, 20, 5, 1e9)}, true},
        {"negative strength", {Point(24, 20, 5, -50)}, true},
    };
    for (bool radial : {true, false})
        for (const sCase& c : cases) {
            SCOPED_TRACE(std::string(radial ? "radial " : "surface ") + c.fName);
            tImage image =
                MakeImage(50, 40, [](int32_t x, int32_t y, int32_t ch) { return 12000 + 90 * x + 40 * y + 500 * ch; });
            const std::vector<uint16_t> input = Samples(*image);
            CDust dust(CXRect(0, 0, 50, 40), static_cast<uint16_t*>(image->fBuffer));
            EXPECT_EQ(radial ? dust.RemoveDustRadial(c.fPoints) : dust.RemoveDustPoints(c.fPoints), 0);
            if (!c.fChanges)
                EXPECT_EQ(Samples(*image), input);
        }
    EXPECT_EQ(CDust::GetReducedSide(20, 0), 17);
    EXPECT_EQ(CDust::GetReducedSide(20, 0.1), 3);   // 20 x 0.019 is below 4
    EXPECT_EQ(CDust::GetReducedSide(120, 1), 4);    // 120 x 0.04 = 4.8
    EXPECT_EQ(CDust::GetReducedSide(20, -50), 3);
    EXPECT_EQ(CDust::GetReducedSide(20, 1e9), 1024);
    EXPECT_EQ(CDust::GetReducedSide(20, nan), 3);

    // A view without pixels removes nothing.
    CDust empty(CXRect(0, 0, 50, 40), nullptr);
    EXPECT_EQ(empty.RemoveDustPoints({Point(20, 20, 5, 0)}), 0);
    EXPECT_EQ(empty.RemoveDustRadial({Point(20, 20, 5, 0)}), 0);

    // The crop entry refuses a missing crop or buffer and otherwise works over the crop's
    // rectangle.
    sRawCrop crop;
    crop.fCropRect = CXRect(10, 10, 60, 50);
    crop.fDustPoints = {Point(35, 30, 6, 0)};
    tImage flat =
        MakeImage(50, 40, [](int32_t x, int32_t y, int32_t) { return 20000 * DustFactor(x, y, 25, 20, 6, 0.25); });
    const std::vector<uint16_t> dark = Samples(*flat);
    EXPECT_EQ(RemoveDustWithSurfaceModel(nullptr, nullptr), kErrFailed);
    EXPECT_EQ(RemoveDustWithSurfaceModel(nullptr, static_cast<uint16_t*>(flat->fBuffer)), kErrFailed);
    EXPECT_EQ(RemoveDustWithSurfaceModel(&crop, nullptr), kErrFailed);
    EXPECT_EQ(Samples(*flat), dark);
    EXPECT_EQ(RemoveDustWithSurfaceModel(&crop, static_cast<uint16_t*>(flat->fBuffer)), 0);
    EXPECT_GT(At(*flat, 25, 20)[1], 19000);
    EXPECT_LE(At(*flat, 25, 20)[1], 21000);

    // The operations on images they cannot use, or of sizes 1 to 8, stay inside them.
    for (int32_t side = 1; side <= 8; ++side) {
        tImage a = MakeImage(side, side, [](int32_t x, int32_t y, int32_t) { return 1000 + x * 10 + y; });
        tImage b = Copy(*a);
        InterpolateRadial(*a, *b);
        InterpolateLines(*a, *b, false);
        InterpolateLines(*a, *b, true);
        InterpolateDiagonalLines(*a, *b, false);
        InterpolateDiagonalLines(*a, *b, true);
        BlendRadial(*a, *b);
        RemoveDetail(*b);
        ComputeGainRatio(*b, *a);
        EXPECT_FALSE(std::isnan(Mean3x3(*a, -5, side + 5)));
        DumpHorizontalLines(*a, 1);
        EXPECT_FALSE(DumpVerticalLine(*a, 0, 1));
        EXPECT_FALSE(DumpHorizontalLine(*a, side - 1, 1));
        EXPECT_FALSE(DumpVerticalLine(*a, 1, 3));
    }
    tImage small = NewImage(10, 10), large = NewImage(11, 10), grid = NewImage(32, 32);
    const std::vector<uint16_t> untouched = Samples(*small);
    BlendRadial(*large, *small);
    ComputeGainRatio(*small, *large);
    InterpolateRadial(*large, *small);
    EXPECT_EQ(Samples(*small), untouched);
    CDust dust(CXRect(0, 0, 10, 10), static_cast<uint16_t*>(small->fBuffer));
    dust.ComputeRadialGain(*grid);
    dust.FillSmoothSurface(*grid);
    dust.ComputeRingLevels(*grid);
    EXPECT_EQ(Samples(*grid), std::vector<uint16_t>(32 * 32 * 3, 0));
    ResampleRGB16(nullptr, static_cast<uint16_t*>(grid->fBuffer), 4, 4, 32, 32);
    ResampleRGB16(static_cast<uint16_t*>(small->fBuffer), static_cast<uint16_t*>(grid->fBuffer), 0, 10, 32, 32);
    fs::remove_all(folder);
}
