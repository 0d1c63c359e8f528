// Gain-map dust removal: the gain computation against an independent numpy model, its pass
// rules, the placement and application of the gain, the stored gain maps, points near the edge
// of the developed region, and the planted dust lifted on flat, gradient and textured pictures.
#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "NumpyReference.h"
#include "UDust2.h"
#include "UDustPoint.h"
#include "UGenImage.h"
#include "UGeometry.h"
#include "URawCrop.h"
#include "UXMLLut.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int32_t kNoPass = int32_t(0x80C80001);
const Matrix3x3 kMatrix(0.49, 0.31, 0.20, 0.18, 0.81, 0.01, 0.0, 0.01, 0.99);

enum class eContent { kFlat, kGradient, kTexture };
const char* Name(eContent c)
{
    return c == eContent::kFlat ? "flat" : c == eContent::kGradient ? "gradient" : "texture";
}

// A clean 16-bit RGB picture: flat, a gentle gradient, or a seeded fine texture (a grating of
// two to three pixels, a slow undulation and grain, mostly in luminance).
std::vector<uint16_t> Scene(int32_t width, int32_t height, eContent content, uint32_t seed = 7)
{
    std::vector<uint16_t> image(size_t(width) * size_t(height) * 3);
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> phase(0, 6.283), grain(-1, 1);
    const double p1 = phase(random), p2 = phase(random);
    const double base[3] = {24000, 21000, 15000};
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            double f = 1;
            if (content == eContent::kGradient)
                f = 0.55 + 0.4 * x / 560 + 0.2 * y / 420;
            else if (content == eContent::kTexture)
                f = 0.8 + 0.06 * std::sin(x / 1.3 + p1) * std::cos(y / 1.7 + p2) +
                    0.05 * std::sin(x / 13.0) * std::sin(y / 17.0) + 0.04 * grain(random);
            for (int32_t c = 0; c < 3; ++c) {
                const double tint = content == eContent::kTexture ? 1 + 0.004 * grain(random) : 1;
                image[(size_t(y) * size_t(width) + size_t(x)) * 3 + size_t(c)] = uint16_t(base[c] * f * tint);
            }
        }
    return image;
}

// Darkens a soft disk: `depth` at the centre up to half the radius, falling off to nothing at
// the radius.
void PlantDust(std::vector<uint16_t>& image, int32_t width, double cx, double cy, double radius, double depth)
{
    const int32_t height = int32_t(image.size() / 3 / size_t(width));
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const double t = std::hypot(x - cx, y - cy) / radius;
            if (t >= 1)
                continue;
            const double profile = t < 0.5 ? 1 : 0.5 * (1 + std::cos(M_PI * (t - 0.5) / 0.5));
            for (int32_t c = 0; c < 3; ++c) {
                uint16_t& s = image[(size_t(y) * size_t(width) + size_t(x)) * 3 + size_t(c)];
                s = uint16_t(std::lround(s * (1 - depth * profile)));
            }
        }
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

// The gain image (3 float channels) of a side x side region around its centre.
struct sGain {
    int32_t fResult = 0;
    std::vector<float> fGain;   // side x side x 3
};

sGain ComputeGain(std::vector<uint16_t>& region, int32_t side, const CDustPoint& point,
                  const Matrix3x3& matrix = kMatrix)
{
    CDust2 dust(CXRect(0, 0, side, side), region.data(), matrix);
    sGain out;
    out.fGain.assign(size_t(side) * size_t(side) * 3, 0.0f);
    CGenImage gain(side, side, 3, CGenImage::eTypeFloat, CGenImage::eWrapBuffer, out.fGain.data(), -1);
    out.fResult = dust.ComputeGainImage(point, *dust.fRegionImage, gain);
    return out;
}

void SetKey(CInstalledDebugManager<>& manager, const char* name, double value)
{
    std::string key = name;
    manager.fManager.SetKey(key, false, value);
}

int32_t KeyQueries(CInstalledDebugManager<>& manager, const char* name)
{
    double value = 0;
    int32_t count = 0;
    manager.fManager.GetKeyInfo(name, false, value, count);
    return count;
}

bool AllOnes(const sGain& g)
{
    for (size_t k = 1; k < g.fGain.size(); k += 3)
        if (g.fGain[k] != 1.0f)
            return false;
    return true;
}

// The planted dust of the quality tests: nine disks on a 560 x 420 picture, removed by the
// points of the record.
constexpr int32_t kPlantedWidth = 560, kPlantedHeight = 420;
struct sDisk {
    double fX, fY, fRadius, fDepth;
};
const sDisk kDisks[] = {{80, 80, 60, 0.1},  {230, 80, 60, 0.2},  {380, 80, 60, 0.3},
                        {80, 260, 20, 0.1}, {180, 260, 20, 0.2}, {280, 260, 20, 0.3},
                        {80, 370, 8, 0.1},  {180, 370, 8, 0.2},  {280, 370, 8, 0.3}};

struct sPlanted {
    std::vector<uint16_t> fClean, fDusty, fCorrected;
};

// Made once per content and shared by the tests that measure it.
const sPlanted& PlantAndRemove(eContent content)
{
    static std::optional<sPlanted> made[3];
    std::optional<sPlanted>& p = made[int32_t(content)];
    if (p)
        return *p;
    p.emplace();
    sRawCrop crop;
    crop.fCCDType = 4;
    crop.fIRFilter = 1;
    for (const sDisk& d : kDisks)
        crop.fDustPoints.push_back(Point(d.fX, d.fY, d.fRadius, 5));
    p->fClean = Scene(kPlantedWidth, kPlantedHeight, content, 11);
    p->fDusty = p->fClean;
    for (const sDisk& d : kDisks)
        PlantDust(p->fDusty, kPlantedWidth, d.fX, d.fY, d.fRadius, d.fDepth);
    p->fCorrected = p->fDusty;
    RemoveDustRaw(&crop, p->fCorrected.data(), CXRect(0, 0, kPlantedWidth, kPlantedHeight));
    return *p;
}

// Calls f with the index of every sample of the pixels closer to the disk's centre than its
// radius, row by row.
template <typename F>
void ForDiskSamples(const sDisk& d, F f)
{
    for (int32_t y = int32_t(d.fY - d.fRadius); y <= int32_t(d.fY + d.fRadius); ++y)
        for (int32_t x = int32_t(d.fX - d.fRadius); x <= int32_t(d.fX + d.fRadius); ++x)
            if (std::hypot(x - d.fX, y - d.fY) < d.fRadius)
                for (int32_t c = 0; c < 3; ++c)
                    f((size_t(y) * kPlantedWidth + size_t(x)) * 3 + size_t(c));
}

}   // namespace

// Gains equal to the model's within 1e-5 relative on regions of three radii, three contents,
// with and without dust; outside the outer square the gain stays exactly 1.0.
TEST(DustGain, MatchesTheIndependentModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    struct sCase {
        double fRadius;
        eContent fContent;
        bool fDust;
        double fAmount;
    };
    std::vector<sCase> cases;
    for (double radius : {5.0, 8.5, 12.0})
        for (eContent content : {eContent::kFlat, eContent::kGradient, eContent::kTexture})
            for (bool dust : {false, true})
                cases.push_back({radius, content, dust, radius == 8.5 ? 1.0 : 5.0});
    double m[9];
    kMatrix.Get(m);
    std::vector<double> data(m, m + 9);
    data.push_back(double(cases.size()));
    std::vector<sGain> gains;
    std::vector<int32_t> sides;
    for (const sCase& c : cases) {
        const int32_t side = 2 * int32_t(std::ceil(c.fRadius)) + 20;
        std::vector<uint16_t> region = Scene(side, side, c.fContent, uint32_t(side));
        if (c.fDust)
            PlantDust(region, side, side / 2, side / 2, c.fRadius, 0.25);
        data.insert(data.end(), {double(side), c.fRadius, c.fAmount});
        data.insert(data.end(), region.begin(), region.end());
        gains.push_back(ComputeGain(region, side, Point(side / 2, side / 2, c.fRadius, c.fAmount)));
        sides.push_back(side);
    }
    std::vector<double> expected;
    ASSERT_TRUE(RunNumpy("exec(open('" + std::string(ZR_SOURCE_DIR) + "/Tests/Lens/DustGainModel.py').read())\n" + R"(
M = data[:9]; at = 10
for _ in range(int(data[9])):
    W, R, amount = int(data[at]), data[at + 1], data[at + 2]; at += 3
    px = data[at:at + W * W * 3].reshape(W, W, 3).astype(np.uint16); at += W * W * 3
    g, ran = gain_image(px, M, R, amount)
    out([1.0 if ran else 0.0], g)
)",
                         data, expected));
    size_t at = 0;
    for (size_t k = 0; k < cases.size(); ++k) {
        const sCase& c = cases[k];
        const int32_t side = sides[k];
        ASSERT_LE(at + 1 + size_t(side * side), expected.size());
        EXPECT_EQ(gains[k].fResult, expected[at] == 1.0 ? 0 : kNoPass);
        ++at;
        const double centre = side / 2;
        const int32_t lo2 = int32_t(centre - c.fRadius - 2), hi2 = int32_t(centre + c.fRadius + 2);
        double worst = 0, lift = 1;
        for (int32_t i = 0; i < side; ++i)
            for (int32_t j = 0; j < side; ++j, ++at) {
                const float mine = gains[k].fGain[(size_t(i) * size_t(side) + size_t(j)) * 3 + 1];
                worst = std::max(worst, std::fabs(mine - expected[at]) / std::fabs(expected[at]));
                lift = std::max(lift, double(mine));
                if (i < lo2 || i >= hi2 || j < lo2 || j >= hi2)
                    ASSERT_EQ(mine, 1.0f) << i << "," << j;
            }
        std::printf("radius %4.1f %-8s %-7s: largest gain %.4f, largest relative difference %.2g\n", c.fRadius,
                    Name(c.fContent), c.fDust ? "dust" : "no dust", lift, worst);
        EXPECT_LE(worst, 1e-5) << c.fRadius << " " << Name(c.fContent) << " " << c.fDust;
        if (c.fDust)
            EXPECT_GT(lift, 1.15);
    }
}

// The pass rules: the number of passes (each asks for "maxGainLimit" twice), whether any gain
// was applied, and the result.
TEST(DustGain, PassRules)
{
    const struct {
        const char* fWhat;
        eContent fContent;
        bool fDust;
        double fAmount;
        double fLimit;   // negative: the key is not set
        int32_t fResult;
        int32_t fPasses;   // -1: not counted
        bool fOnes;
    } cases[] = {
        {"uniform region", eContent::kFlat, false, 5, -1, 0, -1, true},
        {"amount 0", eContent::kFlat, true, 0, -1, 0, -1, true},
        {"amount -3.5", eContent::kFlat, true, -3.5, -1, kNoPass, -1, true},
        {"amount 1, limit 0", eContent::kTexture, true, 1, 0, 0, 4, false},
        {"amount 5, limit 0", eContent::kTexture, true, 5, 0, 0, 8, false},
        {"amount 40, limit 0", eContent::kFlat, true, 40, 0, 0, 8, false},
        {"first pass above 100 / limit", eContent::kFlat, true, 5, 1000, 0, 1, true},
        {"dust, amount 5", eContent::kFlat, true, 5, -1, 0, -1, false},
    };
    for (const auto& c : cases) {
        CInstalledDebugManager<> manager;
        if (c.fLimit >= 0)
            SetKey(manager, "maxGainLimit", c.fLimit);
        const int32_t side = 36;
        std::vector<uint16_t> region = Scene(side, side, c.fContent);
        if (c.fDust)
            PlantDust(region, side, 18, 18, 8, 0.3);
        const sGain g = ComputeGain(region, side, Point(18, 18, 8, c.fAmount));
        EXPECT_EQ(g.fResult, c.fResult) << c.fWhat;
        EXPECT_EQ(AllOnes(g), c.fOnes) << c.fWhat;
        if (c.fPasses >= 0)
            EXPECT_EQ(KeyQueries(manager, "maxGainLimit"), 2 * c.fPasses) << c.fWhat;
    }
}

// A neighbour whose gain is above 4 joins every plane fit around it whatever its chromaticity;
// without it pixels of scattered chromaticity get no plane.
TEST(DustGain, LargeGainsJoinEveryFit)
{
    const int32_t side = 24;
    CGenImage L(side, side, 3, CGenImage::eTypeFloat, CGenImage::eAllocateZeroed, nullptr, -1);
    CGenImage gain(side, side, 3, CGenImage::eTypeFloat, CGenImage::eAllocateZeroed, nullptr, -1);
    CGenImage Q(side, side, 4, CGenImage::eTypeFloat, CGenImage::eAllocateZeroed, nullptr, -1);
    auto* l = static_cast<float*>(L.fBuffer);
    auto* h = static_cast<float*>(gain.fBuffer);
    for (int32_t i = 0; i < side; ++i)
        for (int32_t j = 0; j < side; ++j) {
            float* p = l + (i * side + j) * 3;
            p[0] = 0.5f + 0.01f * float(j) + 0.02f * float(i);
            p[1] = 0.1f * float((i * 7 + j * 3) % 9);   // chromaticities far apart
            p[2] = 0.1f * float((i * 5 + j * 2) % 7);
        }
    const CDustPoint point = Point(12, 12, 3, 5);
    for (float value : {1.0f, 4.5f}) {
        for (int32_t k = 0; k < side * side; ++k)
            h[k * 3 + 1] = value;
        FitDustPlanes(point, L, Q, gain);
        const float* q = static_cast<const float*>(Q.fBuffer) + (12 * side + 12) * 4;
        if (value == 1.0f) {
            EXPECT_EQ(q[3], 0.0f);
            EXPECT_EQ(q[0], 3.4028235e38f);
        } else {
            EXPECT_EQ(q[3], 1.0f);
            EXPECT_NEAR(q[0], 0.045, 1e-5);
            EXPECT_NEAR(q[1], 0.09, 1e-5);
        }
    }
}

// The exchange networks give the middle value of 9 and 25 values, ties and extremes included.
TEST(DustGain, MedianNetworksGiveTheMiddleValue)
{
    std::mt19937 random(3);
    std::uniform_int_distribution<int32_t> level(0, 6);
    for (int32_t round = 0; round < 2000; ++round)
        for (int32_t n : {9, 25}) {
            std::vector<float> values(static_cast<size_t>(n));
            for (float& v : values)
                v = round % 3 == 0 ? float(level(random)) : float(random()) / 7.0f;
            std::vector<float> sorted = values;
            std::sort(sorted.begin(), sorted.end());
            const float median = n == 9 ? DustMedian9(values.data()) : DustMedian25(values.data());
            ASSERT_EQ(median, sorted[size_t(n / 2)]);
        }
}

// Each sample times the gain: 65535 and more saturate, the rest truncate; a gain of 1.0 keeps
// every sample; a gain that is not a finite non-negative number leaves the pixel.
TEST(DustRemoval, ApplyDustGainMultipliesAndTruncates)
{
    const struct {
        uint16_t fSample;
        float fGain;
        uint16_t fExpected;
    } cases[] = {{65535, 1.0f, 65535}, {1000, 1.0009f, 1000},
                 {1000, 1.5f, 1500},   {50000, 2.0f, 65535},
                 {0, 3.0f, 0},         {1000, std::nanf(""), 1000},
                 {1000, -1.0f, 1000},  {1000, std::numeric_limits<float>::infinity(), 1000}};
    for (const auto& c : cases) {
        std::vector<uint16_t> pixels(3 * 3 * 3, c.fSample);
        CGenImage image(3, 3, 3, CGenImage::eTypeInt16, CGenImage::eWrapBuffer, pixels.data(), -1);
        std::vector<float> gain(2 * 2 * 3, c.fGain);
        CGenImage gainImage(2, 2, 3, CGenImage::eTypeFloat, CGenImage::eWrapBuffer, gain.data(), -1);
        ApplyDustGain(CXRect(1, 1, 3, 3), gainImage, image, 1.0f, 1.0f);
        for (size_t k = 0; k < pixels.size(); ++k) {
            const bool inside = k / 9 >= 1 && (k / 3) % 3 >= 1;
            EXPECT_EQ(pixels[k], inside ? c.fExpected : c.fSample) << c.fSample << " x " << c.fGain;
        }
    }
}

// The square of a point: side 2 trunc(R) + 20 around the truncated centre; outside it every
// sample stays; X = 100.9 is placed like 100; an empty list changes nothing; the matrix is the
// crop's.
TEST(DustRemoval, RemoveDustRawCorrectsTheSquareOnly)
{
    const int32_t width = 200, height = 150;
    const CXRect rect(50, 20, 50 + width, 20 + height);
    std::vector<uint16_t> dusty = Scene(width, height, eContent::kTexture);
    PlantDust(dusty, width, 100 - 50, 80 - 20, 5.7, 0.3);
    sRawCrop crop;
    crop.fCCDType = 4;
    crop.fIRFilter = 1;

    std::vector<uint16_t> image = dusty;
    EXPECT_EQ(RemoveDustRaw(&crop, image.data(), rect), kNoPass);
    EXPECT_EQ(image, dusty);
    EXPECT_EQ(RemoveDustRaw(nullptr, nullptr, rect), kNoPass);

    std::vector<uint16_t> byWhole = dusty;
    crop.fDustPoints = {Point(100, 80, 5.7, 3)};
    RemoveDustRaw(&crop, byWhole.data(), rect);
    crop.fDustPoints = {Point(100.9, 80.9, 5.7, 3)};
    RemoveDustRaw(&crop, image.data(), rect);
    EXPECT_EQ(image, byWhole);
    int32_t changed = 0;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            for (int32_t c = 0; c < 3; ++c) {
                const size_t k = (size_t(y) * size_t(width) + size_t(x)) * 3 + size_t(c);
                const bool inside = x + 50 >= 85 && x + 50 < 115 && y + 20 >= 65 && y + 20 < 95;
                if (!inside)
                    ASSERT_EQ(image[k], dusty[k]) << x << "," << y;
                changed += image[k] != dusty[k];
            }
    EXPECT_GT(changed, 100);

    Matrix3x3 matrix;
    GetCameraColorMatrix(matrix, 5000, 4, 1, false);
    std::vector<uint16_t> direct = dusty;
    CDust2 dust(rect, direct.data(), matrix);
    dust.RemovePoints(crop.fDustPoints);
    EXPECT_EQ(direct, image);
}

// A second overlapping point is computed from the pixels corrected for the first.
TEST(DustRemoval, OverlappingPointsCombineInListOrder)
{
    const int32_t side = 120;
    std::vector<uint16_t> dusty = Scene(side, side, eContent::kGradient);
    PlantDust(dusty, side, 55, 60, 10, 0.25);
    PlantDust(dusty, side, 66, 60, 10, 0.25);
    const CDustPoint first = Point(55, 60, 10, 3), second = Point(66, 60, 10, 3);
    std::vector<uint16_t> listed = dusty, oneByOne = dusty, reversed = dusty;
    CDust2(CXRect(0, 0, side, side), listed.data(), kMatrix).RemovePoints({first, second});
    {
        CDust2 dust(CXRect(0, 0, side, side), oneByOne.data(), kMatrix);
        dust.RemovePoint(first);
        dust.fLastMaxGain = 100.0f;
        dust.RemovePoint(second);
    }
    CDust2(CXRect(0, 0, side, side), reversed.data(), kMatrix).RemovePoints({second, first});
    EXPECT_EQ(listed, oneByOne);
    EXPECT_NE(listed, reversed);
}

// Stored maps: a radius of 5.7 gives a region of 32 and a 12 x 12 map ringed by 1.0 holding the
// gain at offset 10, computed with the matrix of sensor type 11 and IR filter 4; no region, a
// missing region or fewer points than regions change nothing.
TEST(DustRemoval, ComputeDustGainMapsStoresTheInnerSquare)
{
    const int32_t side = 32;
    std::vector<uint16_t> region = Scene(side, side, eContent::kTexture);
    PlantDust(region, side, 16, 16, 5.7, 0.3);
    std::vector<CDustPoint> points = {Point(16, 16, 5.7, 3)};
    EXPECT_EQ(ComputeDustGainMaps({}, points), kNoPass);
    EXPECT_TRUE(points[0].GainMap.empty());
    std::vector<uint16_t> other = region;
    EXPECT_EQ(ComputeDustGainMaps({region.data(), other.data()}, points), kNoPass);
    EXPECT_EQ(ComputeDustGainMaps({nullptr}, points), kNoPass);
    EXPECT_TRUE(points[0].GainMap.empty());

    const std::vector<uint16_t> before = region;
    points[0].fGainMapPending = true;
    ASSERT_EQ(ComputeDustGainMaps({region.data()}, points), 0);
    EXPECT_EQ(region, before);
    EXPECT_FALSE(points[0].fGainMapPending);
    ASSERT_EQ(points[0].GainMap.size(), 144u);
    Matrix3x3 matrix;
    GetCameraColorMatrix(matrix, 5000, 11, 4, false);
    std::vector<uint16_t> copy = region;
    const sGain g = ComputeGain(copy, side, points[0], matrix);
    bool lifted = false;
    for (int32_t i = 0; i < 12; ++i)
        for (int32_t j = 0; j < 12; ++j) {
            const float v = points[0].GainMap[size_t(i * 12 + j)];
            if (i == 0 || j == 0 || i == 11 || j == 11)
                EXPECT_EQ(v, 1.0f) << i << "," << j;
            else
                EXPECT_EQ(v, g.fGain[(size_t(i + 10) * side + size_t(j + 10)) * 3 + 1]) << i << "," << j;
            lifted |= v > 1.1f;
        }
    EXPECT_TRUE(lifted);

    std::vector<CDustPoint> shorter = {points[0]};
    std::vector<uint16_t> second = region;
    EXPECT_EQ(ComputeDustGainMaps({region.data(), second.data()}, shorter), kNoPass);
    EXPECT_EQ(shorter[0].GainMap, points[0].GainMap);
}

// Points whose square leaves the developed region read and write only inside it (the exact
// size of the buffer lets the address sanitizer see any stray access); the dust at the edge is
// still lifted, a point wholly outside changes nothing, and a black surround (zero luminance)
// leaves the pixels.
TEST(DustRemoval, PointsAtTheEdgeStayInsideTheRegion)
{
    const int32_t width = 90, height = 70;
    const struct {
        double fX, fY, fRadius;
        bool fLifted;
    } cases[] = {{4, 5, 8, true}, {86, 66, 8, true}, {45, 2, 12, true}, {-40, 30, 8, false}, {2, 2, 40, true}};
    for (const auto& c : cases) {
        std::vector<uint16_t> clean = Scene(width, height, eContent::kFlat);
        std::vector<uint16_t> image = clean;
        PlantDust(image, width, c.fX, c.fY, c.fRadius, 0.3);
        const std::vector<uint16_t> dusty = image;
        CDust2(CXRect(0, 0, width, height), image.data(), kMatrix).RemovePoints({Point(c.fX, c.fY, c.fRadius, 3)});
        double before = 0, after = 0;
        for (size_t k = 0; k < image.size(); ++k) {
            before += std::fabs(double(dusty[k]) - clean[k]);
            after += std::fabs(double(image[k]) - clean[k]);
        }
        std::printf("point (%.0f, %.0f) radius %.0f in %d x %d: absolute error %.3g before, %.3g after\n", c.fX, c.fY,
                    c.fRadius, width, height, before, after);
        if (c.fLifted)
            EXPECT_LT(after, before * 0.3) << c.fX << "," << c.fY;
        else
            EXPECT_EQ(image, dusty);
    }
    std::vector<uint16_t> black(size_t(width) * height * 3, 0);
    for (int32_t y = 30; y < 40; ++y)
        for (int32_t x = 30; x < 40; ++x)
            for (int32_t c = 0; c < 3; ++c)
                black[(size_t(y) * width + size_t(x)) * 3 + size_t(c)] = 800;
    const std::vector<uint16_t> blackBefore = black;
    CDust2(CXRect(0, 0, width, height), black.data(), kMatrix).RemovePoints({Point(35, 35, 8, 3), Point(70, 20, 6, 3)});
    EXPECT_EQ(black, blackBefore);
}

// Dust planted multiplicatively (10, 20 and 30 % at the centre, radius 8, 20 and 60, soft edge)
// is at least halved; the residual against the goals (1 % RMS of the clean picture on flat and
// gradient content, 3 % on texture) is printed. Outside every correction square each sample is
// the input's.
TEST(DustRemoval, PlantedDustIsLifted)
{
    for (eContent content : {eContent::kFlat, eContent::kGradient, eContent::kTexture}) {
        const sPlanted& p = PlantAndRemove(content);
        const double goal = content == eContent::kTexture ? 0.03 : 0.01;
        for (const sDisk& d : kDisks) {
            double error = 0, dustError = 0, level = 0;
            int32_t count = 0;
            ForDiskSamples(d, [&](size_t k) {
                error += std::pow(double(p.fCorrected[k]) - p.fClean[k], 2);
                dustError += std::pow(double(p.fDusty[k]) - p.fClean[k], 2);
                level += p.fClean[k];
                ++count;
            });
            const double rms = std::sqrt(error / count) / (level / count);
            const double dustRms = std::sqrt(dustError / count) / (level / count);
            std::printf(
                "%-8s radius %2.0f darkening %2.0f %%: RMS inside the disk %.2f %% (dust %.2f %%, goal %.0f %%: %s)\n",
                Name(content), d.fRadius, d.fDepth * 100, rms * 100, dustRms * 100, goal * 100,
                rms < goal ? "met" : "missed");
            EXPECT_LT(rms, 0.5 * dustRms) << Name(content) << " " << d.fRadius << " " << d.fDepth;
        }
        for (int32_t y = 0; y < kPlantedHeight; ++y)
            for (int32_t x = 0; x < kPlantedWidth; ++x) {
                bool inSquare = false;
                for (const sDisk& d : kDisks) {
                    const int32_t r = int32_t(d.fRadius);
                    inSquare |= x >= int32_t(d.fX) - 10 - r && x < int32_t(d.fX) + 10 + r &&
                                y >= int32_t(d.fY) - 10 - r && y < int32_t(d.fY) + 10 + r;
                }
                if (!inSquare)
                    for (int32_t c = 0; c < 3; ++c) {
                        const size_t k = (size_t(y) * kPlantedWidth + size_t(x)) * 3 + size_t(c);
                        ASSERT_EQ(p.fCorrected[k], p.fDusty[k]) << Name(content) << " " << x << "," << y;
                    }
            }
    }
}

// On texture, the PSNR inside the planted disks (against the clean picture) beside that of
// OpenCV's Telea inpainting of the same dusty picture with the disk as its mask and the disk's
// radius as its reach: the gain keeps the texture under the dust, which inpainting has to
// invent. Each disk's comparison is printed against the goal (above the inpainting); the check
// holds the three darkenings of each radius together.
TEST(DustRemoval, TexturedDustBeatsInpainting)
{
    if (!NumpyAvailable() ||
        RunCommand(std::string(kSystemPython) + " -c 'import cv2'", eErrorOutput::kDrop).fStatus != 0)
        GTEST_SKIP() << "python3 with numpy and OpenCV is not installed";
    const sPlanted& p = PlantAndRemove(eContent::kTexture);
    std::vector<double> data = {double(kPlantedWidth), double(kPlantedHeight), double(std::size(kDisks))};
    for (const sDisk& d : kDisks)
        data.insert(data.end(), {d.fX, d.fY, d.fRadius});
    data.insert(data.end(), p.fDusty.begin(), p.fDusty.end());
    // Each disk is inpainted in a window reaching one and a half radii from its centre; every
    // planted disk there is masked, so the inpainting never reads dust as the picture. The
    // inpaintings run side by side (the library releases the interpreter meanwhile).
    std::vector<double> theirs;
    ASSERT_TRUE(RunNumpy(R"(
import cv2
from concurrent.futures import ThreadPoolExecutor
W, H, n = int(data[0]), int(data[1]), int(data[2])
disks = data[3:3 + 3 * n].reshape(n, 3)
image = data[3 + 3 * n:].reshape(H, W, 3).astype(np.uint16)
yy, xx = np.mgrid[0:H, 0:W]
inside = [np.hypot(xx - cx, yy - cy) < R for cx, cy, R in disks]
anyDisk = np.logical_or.reduce(inside)
def inpaint(k, c):
    cx, cy, R = disks[k]
    y0, y1 = max(0, int(cy - 1.5 * R)), min(H, int(cy + 1.5 * R) + 1)
    x0, x1 = max(0, int(cx - 1.5 * R)), min(W, int(cx + 1.5 * R) + 1)
    mask = anyDisk[y0:y1, x0:x1].astype(np.uint8)
    filled = cv2.inpaint(np.ascontiguousarray(image[y0:y1, x0:x1, c]), mask, float(R), cv2.INPAINT_TELEA)
    whole = np.zeros((H, W), np.uint16); whole[y0:y1, x0:x1] = filled
    return whole[inside[k]]
with ThreadPoolExecutor(3 * n) as pool:
    jobs = [[pool.submit(inpaint, k, c) for c in range(3)] for k in range(n)]
    for k in range(n):
        out(np.stack([j.result() for j in jobs[k]], axis=1))
)",
                         data, theirs));
    const auto psnr = [](double squares, double count) { return 10 * std::log10(65535.0 * 65535.0 * count / squares); };
    size_t at = 0;
    for (size_t first = 0; first < std::size(kDisks); first += 3) {
        double oursByRadius = 0, anchorByRadius = 0, countByRadius = 0;
        for (const sDisk& d : {kDisks[first], kDisks[first + 1], kDisks[first + 2]}) {
            double ours = 0, anchor = 0, count = 0;
            ForDiskSamples(d, [&](size_t k) {
                ASSERT_LT(at, theirs.size());
                ours += std::pow(double(p.fCorrected[k]) - p.fClean[k], 2);
                anchor += std::pow(theirs[at++] - p.fClean[k], 2);
                ++count;
            });
            std::printf("texture radius %2.0f darkening %2.0f %%: PSNR inside the disk %.2f dB, Telea inpainting "
                        "%.2f dB (goal above it: %s)\n",
                        d.fRadius, d.fDepth * 100, psnr(ours, count), psnr(anchor, count),
                        ours < anchor ? "met" : "missed");
            oursByRadius += ours;
            anchorByRadius += anchor;
            countByRadius += count;
        }
        std::printf("texture radius %2.0f, the three disks together: %.2f dB, Telea inpainting %.2f dB\n",
                    kDisks[first].fRadius, psnr(oursByRadius, countByRadius), psnr(anchorByRadius, countByRadius));
        EXPECT_LT(oursByRadius, anchorByRadius) << kDisks[first].fRadius;
    }
    EXPECT_EQ(at, theirs.size());
}

// The disk kernel sums to 1 over the pixels closer than k; a convolution counts samples outside
// the image as 1.0.
TEST(DustAlternatives, DiskKernelAndConvolution)
{
    CGenImage kernel(7, 7, 1, CGenImage::eTypeFloat, CGenImage::eAllocateZeroed, nullptr, -1);
    MakeDiskKernel(kernel, 3);
    const auto* k = static_cast<const float*>(kernel.fBuffer);
    double sum = 0;
    for (int32_t i = 0; i < 49; ++i) {
        const int32_t dy = i / 7 - 3, dx = i % 7 - 3;
        EXPECT_EQ(k[i] > 0, dx * dx + dy * dy < 9) << dx << "," << dy;
        sum += k[i];
    }
    EXPECT_NEAR(sum, 1.0, 1e-6);
    EXPECT_FLOAT_EQ(k[3 * 7 + 3], 1.0f / 25.0f);

    CGenImage image(20, 20, 3, CGenImage::eTypeFloat, CGenImage::eAllocateZeroed, nullptr, -1);
    ConvolveChannel(image, kernel, 2, 0);
    const auto* p = static_cast<const float*>(image.fBuffer);
    EXPECT_EQ(p[(10 * 20 + 10) * 3], 0.0f);   // wholly inside: zeros
    EXPECT_NEAR(p[0], 16.0 / 25.0, 1e-6);     // corner: 16 of 25 taps fall outside
}

// Through the matrix and back: clipped at 0 and 65535, truncated, the inverse undoing it.
TEST(DustAlternatives, TransformsClipAndInvert)
{
    CDust2 dust(CXRect(0, 0, 1, 1), nullptr, Matrix3x3(2, 0, 0, 0, 1, -1, 0, 0, 0.5));
    std::vector<uint16_t> in = {40000, 1000, 2000, 100, 3000, 1001}, out(6), back(6);
    CGenImage source(2, 1, 3, CGenImage::eTypeInt16, CGenImage::eWrapBuffer, in.data(), -1);
    CGenImage target(1, 2, 3, CGenImage::eTypeInt16, CGenImage::eWrapBuffer, out.data(), -1);
    CGenImage restored(2, 1, 3, CGenImage::eTypeInt16, CGenImage::eWrapBuffer, back.data(), -1);
    dust.TransformPixels(source, target);
    EXPECT_EQ(out, (std::vector<uint16_t>{65535, 0, 1000, 200, 1999, 500}));
    dust.InverseTransformPixels(target, restored);
    EXPECT_EQ(back[3], 100);
    EXPECT_EQ(back[5], 1000);

    std::vector<float> floats = {-3.0f, 70000.0f, 12.9f, std::nanf(""), 65535.0f, 65534.99f};
    CGenImage f(2, 1, 3, CGenImage::eTypeFloat, CGenImage::eWrapBuffer, floats.data(), -1);
    CopyFloatToRgb16(f, restored);
    EXPECT_EQ(back, (std::vector<uint16_t>{0, 65535, 12, 0, 65535, 65534}));
    CopyRgb16ToFloat(restored, f);
    EXPECT_EQ(floats[1], 65535.0f);
}

// Fits in a sweep's logical coordinates agree with fits turned into them afterwards.
TEST(DustAlternatives, OrientedFitsAgreeWithTurnedFits)
{
    const int32_t side = 30;
    CGenImage L(side, side, 3, CGenImage::eTypeFloat, CGenImage::eAllocateZeroed, nullptr, -1);
    CGenImage gain(side, side, 3, CGenImage::eTypeFloat, CGenImage::eAllocateZeroed, nullptr, -1);
    auto* l = static_cast<float*>(L.fBuffer);
    auto* h = static_cast<float*>(gain.fBuffer);
    for (int32_t i = 0; i < side; ++i)
        for (int32_t j = 0; j < side; ++j) {
            float* p = l + (i * side + j) * 3;
            p[0] = 0.6f + 0.01f * float(j) - 0.004f * float(i);
            p[1] = 0.3f;
            p[2] = 0.35f;
            h[(i * side + j) * 3 + 1] = 1.0f;
        }
    const CDustPoint point = Point(15, 15, 5, 3);
    CGenImage fitted(side, side, 4, CGenImage::eTypeFloat, CGenImage::eAllocateZeroed, nullptr, -1);
    const float statistic = FitDustPlanes(point, L, fitted, gain);
    for (int32_t orientation : {0, 90, 180, 270}) {
        CGenImage turned(side, side, 4, CGenImage::eTypeFloat, CGenImage::eAllocateZeroed, nullptr, -1);
        CGenImage oriented(side, side, 4, CGenImage::eTypeFloat, CGenImage::eAllocateZeroed, nullptr, -1);
        RotatePlaneImage(fitted, orientation, turned);
        EXPECT_NEAR(FitDustPlanesWeightedOriented(point, L, oriented, gain, orientation), statistic, 1e-9);
        const auto* a = static_cast<const float*>(turned.fBuffer);
        const auto* b = static_cast<const float*>(oriented.fBuffer);
        for (int32_t i = 2; i < side - 2; ++i)
            for (int32_t j = 2; j < side - 2; ++j)
                for (int32_t c = 0; c < 4; ++c)
                    ASSERT_NEAR(a[(i * side + j) * 4 + c], b[(i * side + j) * 4 + c], 2e-5)
                        << orientation << " " << i << "," << j << " " << c;
    }
}

// One pass applied in place only while its largest gain shrinks fast enough; the smoothed
// removal takes its disk radius from "DustCR", 11 when the key is not set.
TEST(DustAlternatives, PassAndSmoothedRemoval)
{
    const int32_t side = 60;
    std::vector<uint16_t> dusty = Scene(side, side, eContent::kFlat);
    PlantDust(dusty, side, 30, 30, 8, 0.3);
    const CDustPoint point = Point(30, 30, 8, 9);
    for (const double limit : {1000.0, 0.0}) {
        CInstalledDebugManager<> manager;
        SetKey(manager, "maxGainLimit", limit);
        std::vector<uint16_t> image = dusty;
        CDust2 dust(CXRect(0, 0, side, side), image.data(), kMatrix);
        EXPECT_EQ(dust.RemovePointPass(point, 1), limit > 0 ? 0 : kNoPass);
        EXPECT_GT(dust.fSurroundLevel, 10000.0f);
        EXPECT_GT(dust.fLastMaxGain, 1.2f);
        EXPECT_EQ(image == dusty, limit > 0);
        const size_t centre = (30 * side + 30) * 3;
        if (limit == 0)
            EXPECT_NEAR(image[centre], dusty[centre] / 0.7, dusty[centre] * 0.1);
    }
    std::vector<uint16_t> unset = dusty, eleven = dusty, five = dusty;
    {
        CInstalledDebugManager<> manager;
        EXPECT_EQ(CDust2(CXRect(0, 0, side, side), unset.data(), kMatrix).RemovePointSmoothed(point), kNoPass);
        SetKey(manager, "DustCR", 11);
        CDust2(CXRect(0, 0, side, side), eleven.data(), kMatrix).RemovePointSmoothed(point);
        SetKey(manager, "DustCR", 5);
        CDust2(CXRect(0, 0, side, side), five.data(), kMatrix).RemovePointSmoothed(point);
    }
    EXPECT_NE(unset, dusty);
    EXPECT_EQ(unset, eleven);
    EXPECT_NE(five, eleven);
}

// The earlier kernels: 7 x 7 fits recover a plane with full confidence; the simple sweep carries
// gain 1.0 across a flat plane and trusts what it fitted; the four directions merge by linear
// weights from the left and top sweeps to the right and bottom ones.
TEST(DustAlternatives, EarlierKernels)
{
    const int32_t side = 30;
    const CDustPoint point = Point(15, 15, 6, 3);
    CGenImage L(side, side, 3, CGenImage::eTypeFloat, CGenImage::eAllocateZeroed, nullptr, -1);
    auto* l = static_cast<float*>(L.fBuffer);
    for (int32_t k = 0; k < side * side; ++k) {
        l[k * 3] = 0.5f + 0.01f * float(k % side) + 0.002f * float(k / side);
        l[k * 3 + 1] = 0.3f;
        l[k * 3 + 2] = 0.35f;
    }
    CGenImage Q(side, side, 4, CGenImage::eTypeFloat, CGenImage::eAllocateZeroed, nullptr, -1);
    FitDustPlanes7(point, L, Q);
    const auto* q = static_cast<const float*>(Q.fBuffer) + (15 * side + 15) * 4;
    EXPECT_NEAR(q[0], 0.01, 1e-5);
    EXPECT_NEAR(q[1], 0.002, 1e-5);
    EXPECT_EQ(q[3], 1.0f);

    std::vector<float> flat(size_t(side) * side * 4, 0.0f), gains(size_t(side) * side * 3, 0.0f);
    for (size_t k = 0; k < size_t(side) * side; ++k) {
        flat[k * 4 + 2] = 1.0f;
        flat[k * 4 + 3] = 0.6f;
        const int32_t dx = int32_t(k % side) - 15, dy = int32_t(k / side) - 15;
        gains[k * 3] = dx * dx + dy * dy < 36 ? 0.0f : 1.0f;
        gains[k * 3 + 1] = 1.0f;
    }
    CGenImage planes(side, side, 4, CGenImage::eTypeFloat, CGenImage::eWrapBuffer, flat.data(), -1);
    CGenImage D(side, side, 3, CGenImage::eTypeFloat, CGenImage::eWrapBuffer, gains.data(), -1);
    PropagateDustGainSimple(point, D, planes, 90);
    EXPECT_EQ(gains[(15 * side + 15) * 3], 0.6f);
    EXPECT_EQ(gains[(15 * side + 15) * 3 + 1], 1.0f);

    std::vector<CGenImage*> four;
    for (float value : {1.0f, 1.0f, 3.0f, 3.0f}) {
        four.push_back(new CGenImage(side, side, 3, CGenImage::eTypeFloat, CGenImage::eAllocateZeroed, nullptr, -1));
        for (int32_t k = 0; k < side * side; ++k)
            static_cast<float*>(four.back()->fBuffer)[k * 3 + 1] = value;
    }
    BlendFourDirections(point, *four[0], *four[1], *four[2], *four[3], false);
    const auto* b = static_cast<const float*>(four[0]->fBuffer);
    const int32_t lo2 = 7, hi2 = 23;
    EXPECT_FLOAT_EQ(b[(lo2 * side + lo2) * 3 + 1], 1.0f);
    EXPECT_FLOAT_EQ(b[((hi2 - 1) * side + hi2 - 1) * 3 + 1], 3.0f);
    EXPECT_FLOAT_EQ(b[(15 * side + 15) * 3 + 1], 1.0f + 2.0f * 8.0f / 15.0f);
    EXPECT_EQ(b[(2 * side + 2) * 3 + 1], 1.0f);   // outside the outer square
    for (CGenImage* image : four)
        delete image;
}

namespace {

// A 20 x 20 luminance-chroma image and direction image for the per-pixel steps: luminance from
// a function of (row, column), one chromaticity, every pixel trusted with gain 1.0.
struct sStepImages {
    static constexpr int32_t kSide = 20;
    std::vector<float> fL = std::vector<float>(size_t(kSide) * kSide * 3);
    std::vector<float> fD = std::vector<float>(size_t(kSide) * kSide * 3);
    CGenImage fLImage{kSide, kSide, 3, CGenImage::eTypeFloat, CGenImage::eWrapBuffer, fL.data(), -1};
    CGenImage fDImage{kSide, kSide, 3, CGenImage::eTypeFloat, CGenImage::eWrapBuffer, fD.data(), -1};

    template <typename F>
    explicit sStepImages(F luminance)
    {
        for (int32_t i = 0; i < kSide; ++i)
            for (int32_t j = 0; j < kSide; ++j) {
                float* l = L(i, j);
                l[0] = luminance(i, j);
                l[1] = 0.3f;
                l[2] = 0.35f;
                D(i, j)[0] = 1.0f;
                D(i, j)[1] = 1.0f;
            }
    }
    float* L(int32_t row, int32_t column) { return &fL[(size_t(row) * kSide + size_t(column)) * 3]; }
    float* D(int32_t row, int32_t column) { return &fD[(size_t(row) * kSide + size_t(column)) * 3]; }
};

}   // namespace

// The window prediction lifts an untrusted dark pixel to the corrected luminance of its
// agreeing trusted neighbours, weighs the visited gains by their trust, and refuses a pixel
// across a colour edge, one without trusted visited neighbours, one already trusted and one too
// near the edge of the images.
TEST(DustAlternatives, PredictGainFromWindow)
{
    const struct {
        const char* fWhat;
        float fTolerance;
        void (*fSetUp)(sStepImages&);
        int32_t fX, fY;
        bool fTaken;
        float fGain, fTrust;
    } cases[] = {
        {"dark pixel lifted to its surround", 0.5f, [](sStepImages&) {}, 10, 10, true, 0.5f / 0.35f, 24.0f / 25.0f},
        {"surround beyond the tolerance", 0.1f, [](sStepImages&) {}, 10, 10, false, 1.0f, 0.0f},
        {"visited gains weighed by their trust", 0.1f,
         [](sStepImages& s) {
             s.L(10, 10)[0] = 0.25f;
             for (int32_t j = 8; j <= 12; ++j)   // a darker row that a plain mean would pick
                 s.D(12, j)[1] = 0.5f;
             s.D(9, 9)[1] = 2.0f;
             s.D(9, 10)[0] = s.D(9, 11)[0] = s.D(10, 9)[0] = 0.0f;
         },
         10, 10, true, 2.0f, 15.0f / 25.0f},
        {"colour edge below the window", 0.5f,
         [](sStepImages& s) {
             for (int32_t j = 0; j < sStepImages::kSide; ++j)
                 s.L(13, j)[1] = 0.45f;
         },
         10, 10, false, 1.0f, 0.0f},
        {"no trusted neighbour visited", 0.5f,
         [](sStepImages& s) { s.D(9, 9)[0] = s.D(9, 10)[0] = s.D(9, 11)[0] = s.D(10, 9)[0] = 0.0f; }, 10, 10,
         false, 1.0f, 0.0f},
        {"pixel already trusted", 0.5f, [](sStepImages& s) { s.D(10, 10)[0] = 0.5f; }, 10, 10, false, 1.0f, 0.5f},
        {"window leaves the images", 0.5f, [](sStepImages& s) { s.D(2, 10)[0] = 0.0f; }, 10, 2, false, 1.0f, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sStepImages s([](int32_t, int32_t) { return 0.5f; });
        s.L(10, 10)[0] = 0.35f;
        s.D(10, 10)[0] = 0.0f;
        c.fSetUp(s);
        EXPECT_EQ(PredictGainFromWindow(s.fDImage, s.fLImage, CXPoint(c.fX, c.fY), 0, true, c.fTolerance), c.fTaken);
        EXPECT_FLOAT_EQ(s.D(c.fY, c.fX)[1], c.fGain);
        EXPECT_FLOAT_EQ(s.D(c.fY, c.fX)[0], c.fTrust);
    }

    // The same pixel seen by the bottom-to-top sweep of a turned picture: the visited row is the
    // one after it.
    sStepImages s([](int32_t, int32_t) { return 0.5f; });
    s.L(10, 10)[0] = 0.35f;
    s.D(10, 10)[0] = 0.0f;
    s.D(9, 9)[0] = s.D(9, 10)[0] = s.D(9, 11)[0] = s.D(10, 9)[0] = 0.0f;
    EXPECT_FALSE(PredictGainFromWindow(s.fDImage, s.fLImage, CXPoint(10, 10), 0, true, 0.5f));
    EXPECT_TRUE(PredictGainFromWindow(s.fDImage, s.fLImage, CXPoint(9, 9), 180, false, 0.5f));
    EXPECT_FLOAT_EQ(s.D(10, 10)[1], 0.5f / 0.35f);
}

// The local fit carries the visited gains across its own plane of the luminance, falls back to
// their average when the plane is too steep or too few pixels share the chromaticity, and works
// in the sweep's logical coordinates.
TEST(DustAlternatives, PropagateGainStepLocalFit)
{
    const auto ramp = [](int32_t, int32_t j) { return 0.5f + 0.01f * float(j); };
    const float pc = ramp(10, 10), carried = (2.0f * (pc - 0.01f) + pc) / (3.0f * pc);
    const float pcTurned = ramp(9, 9), carriedTurned = (2.0f * (pcTurned + 0.01f) + pcTurned) / (3.0f * pcTurned);
    const struct {
        const char* fWhat;
        int32_t fOrientation;
        float fThreshold;
        bool fMixedChroma;
        float fGain, fTrust;
    } cases[] = {
        {"plane carries the gains", 0, 1.0f, false, carried, 1.0f},
        {"plane carries the gains of a turned sweep", 180, 1.0f, false, carriedTurned, 1.0f},
        // (2 x 0.07)^2 / 200 = 9.8e-5 is below the squared slope 1e-4
        {"plane too steep", 0, 0.07f, false, 1.5f, 0.0f},
        {"too few pixels of the same colour", 0, 1.0f, true, 1.5f, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sStepImages s(ramp);
        const int32_t row = c.fOrientation == 180 ? 9 : 10;
        s.D(row, row)[0] = 0.0f;
        if (c.fGain == 1.5f) {   // the visited gains average 1.5
            const int32_t before = row - 1;
            s.D(before, row - 1)[1] = 1.2f;
            s.D(before, row)[1] = 1.5f;
            s.D(row, row - 1)[1] = 1.8f;
        }
        if (c.fMixedChroma)   // four pixels of the window share the colour: a plane, but too few
            for (int32_t i = 0; i < sStepImages::kSide; ++i)
                for (int32_t j = 0; j < sStepImages::kSide; ++j) {
                    const bool kept = (i == 10 && j == 10) || (i == 8 && j == 8) || (i == 8 && j == 12) ||
                                      (i == 12 && j == 8);
                    s.L(i, j)[2] = kept ? 0.35f : 0.4f;
                }
        PropagateGainStepLocalFit(s.fDImage, s.fLImage, CXPoint(10, 10), c.fOrientation, c.fOrientation == 0,
                                  c.fThreshold);
        EXPECT_NEAR(s.D(row, row)[1], c.fGain, 2e-6);
        EXPECT_FLOAT_EQ(s.D(row, row)[0], c.fTrust);
    }

    sStepImages s(ramp);
    s.D(10, 10)[0] = 0.3f;
    s.D(10, 10)[1] = 1.7f;
    s.D(1, 10)[0] = 0.0f;
    PropagateGainStepLocalFit(s.fDImage, s.fLImage, CXPoint(10, 10), 0, true, 1.0f);
    PropagateGainStepLocalFit(s.fDImage, s.fLImage, CXPoint(10, 1), 0, true, 1.0f);
    EXPECT_EQ(s.D(10, 10)[1], 1.0f);   // a trusted pixel keeps gain 1
    EXPECT_EQ(s.D(10, 10)[0], 1.0f);
    EXPECT_EQ(s.D(1, 10)[0], 0.0f);    // outside the windows' reach: unchanged
}
