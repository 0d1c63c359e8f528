// The optimised gradient interpolator: its float framework through the scalar twin of the
// kernels, the twin's lane rules, and the SSE2 kernels against the twin.
#include "InstalledDebugManager.h"
#include "InterpolateTestSupport.h"
#include "NumpyReference.h"
#include "UGradientInterpolateLanes.h"
#include "UGradientInterpolateOptimized.h"
#include "UGradientInterpolateSSE2.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <type_traits>

namespace {
// Reaches the planes the interface keeps to itself.
template <class tBase>
class CProbe : public tBase {
public:
    using tBase::tBase;
    using tBase::fBlueChromaF;
    using tBase::fBlueF;
    using tBase::fDirections;
    using tBase::fEdgeWeightF;
    using tBase::fGreenF;
    using tBase::fLumaF;
    using tBase::fLumaSmoothF;
    using tBase::fMosaicF;
    using tBase::fRatioGF;
    using tBase::fRatioHF;
    using tBase::fRatioVF;
    using tBase::fRedChromaF;
    using tBase::fRedF;
    using tBase::fRedMedianF;
    using tBase::fBlueMedianF;
    using tBase::fRowRatioB;
    using tBase::fRowRatioR;
    using tBase::LocalRowRatios;
    using tBase::Output;

    // Every float plane and the direction codes, for snapshots.
    std::vector<tTilePlane<float>*> FloatPlanes()
    {
        return {&this->fRedF,      &this->fGreenF,       &this->fBlueF,       &this->fLumaF,
                &this->fRedChromaF, &this->fBlueChromaF, &this->fLumaSmoothF, &this->fRedMedianF,
                &this->fBlueMedianF, &this->fRatioHF,    &this->fRatioVF,     &this->fRatioGF,
                &this->fEdgeWeightF};
    }
};
using CScalarProbe = CProbe<CGradientInterpolateScalar>;
using CSSE2Probe = CProbe<CGradientInterpolateSSE2>;

void SetKey(CDebugManager& manager, std::string name, double value)
{
    manager.SetKey(name, false, value);
}

sRgb Grey(int32_t, int32_t)
{
    return {3000, 3000, 3000};
}

// Edges, thin lines, a zone plate and colour ramps: the scenes both interpolators are held to.
const std::vector<std::pair<const char*, tScene>>& Scenes()
{
    static const std::vector<std::pair<const char*, tScene>> scenes = {
        {"edge",
         [](int32_t r, int32_t c) {
             return c + r / 3 < 70 ? sRgb{2000, 3000, 1500} : sRgb{12000, 16000, 9000};
         }},
        {"lines",
         [](int32_t r, int32_t c) {
             return (c % 11 == 5 || r % 13 == 6) ? sRgb{20000, 24000, 22000} : sRgb{3000, 3500, 3200};
         }},
        {"zone plate",
         [](int32_t r, int32_t c) {
             const double x = c - 64, y = r - 64;
             const int32_t v = int32_t(20000 + 15000 * std::cos((x * x + y * y) * 0.0015 * std::numbers::pi));
             return sRgb{v, v, v};
         }},
        {"ramps",
         [](int32_t r, int32_t c) {
             return sRgb{1000 + 300 * c, 20000 - 100 * r, 5000 + 100 * (r + c)};
         }},
    };
    return scenes;
}

TEST(GradientInterpolateOptimized, FloorsFollowTheGain)
{
    const struct {
        double fGain;
        int16_t fDetail, fRaw;
    } cases[] = {{0, 50, 400}, {2, 25, 200}, {3, 17, 133}, {0.8, 63, 500}, {-2, -25, -200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fGain);
        CGradientInterpolateScalar interpolator(16, 16, 10, c.fGain);
        EXPECT_EQ(interpolator.GetDetailFloor(), c.fDetail);
        EXPECT_EQ(interpolator.GetRawFloor(), c.fRaw);
    }
}

// A constructor that cannot allocate all its planes gives back what it had and is not ready;
// interpolating then changes nothing (LeakSanitizer watches the release).
TEST(GradientInterpolateOptimized, FailedAllocationReleasesAndIsNotReady)
{
    for (int32_t planes : {0, 1, 7, 14}) {
        CGradientInterpolateOptimized::sPlanesBeforeFailure = planes;
        CGradientInterpolateSSE2 interpolator(64, 64, 10, 0);
        CGradientInterpolateOptimized::sPlanesBeforeFailure = -1;
        EXPECT_FALSE(interpolator.IsReady()) << planes;
        const std::vector<uint16_t> tile = Mosaic(Grey, 64, 64);
        interpolator.Interpolate(tile.data(), 64, 64, 0, 0);
    }
    EXPECT_TRUE(CGradientInterpolateSSE2(64, 64, 10, 0).IsReady());
}

// Flat grey: every direction chosen, the green at a red a ratio estimate close to the sample,
// the blue there G x 2B / (2G + 1) (a little below the sample because of the + 1), and the
// output grey.
TEST(GradientInterpolateOptimized, FlatTile)
{
    CScalarProbe interpolator(64, 64, 10, 0);
    const std::vector<uint16_t> tile = Mosaic(Grey, 64, 64);
    interpolator.Interpolate(tile.data(), 64, 64, 0, 0);
    const size_t red = 20 * 64 + 20;
    EXPECT_EQ(interpolator.fDirections[red], 0x08FF);
    const float g = interpolator.fGreenF[red];
    EXPECT_NEAR(g, 3000.0f, 1.0f);
    const float expected = (g * (3000.0f + 3000.0f)) / ((g + g) + 1.0f);
    EXPECT_EQ(interpolator.fBlueF[red], expected);
    EXPECT_LT(expected, 3000.0f);
    const uint16_t* luma = interpolator.GetLuminance();
    const int16_t* c1 = interpolator.GetRedChroma();
    for (int32_t r = 12; r < 52; ++r)
        for (int32_t c = 12; c < 52; ++c) {
            EXPECT_NEAR(luma[r * 64 + c], 3000, 2);
            EXPECT_NEAR(c1[r * 64 + c], 0, 4);   // the + 1 of the denominators leans a little
        }
}

// A green at most half the noise level, or with a green two steps away at most the noise level,
// takes its row's local ratio; a brighter one gets its own estimate.
TEST(GradientInterpolateOptimized, DarkGreenTakesTheLocalRowRatio)
{
    const int32_t noise = 40;
    const struct {
        uint16_t fCentre, fFar;
        bool fLocal;
    } cases[] = {{20, 1000, true}, {21, 1000, false}, {1000, 40, true}, {1000, 41, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fCentre);
        CScalarProbe interpolator(32, 32, noise, 0);
        std::vector<uint16_t> tile = Mosaic([](int32_t, int32_t) { return sRgb{800, 1000, 600}; }, 32, 32);
        // The green at (10, 13) and its horizontal neighbour two steps right.
        tile[10 * 32 + 13] = c.fCentre;
        tile[10 * 32 + 15] = c.fFar;
        interpolator.Interpolate(tile.data(), 32, 32, 0, 0);
        interpolator.LocalRowRatios(10, 32, interpolator.fRowRatioR, interpolator.fRowRatioB);
        const float local = interpolator.fRowRatioR[6];
        const float ratio = interpolator.fRatioHF[10 * 32 + 13];
        if (c.fLocal)
            EXPECT_EQ(ratio, local);
        else
            EXPECT_NE(ratio, local);
    }
}

// Where no direction passes at a red or blue the green is the mean of all eight estimates and the
// code 0x08FF (the plain form takes the four adjacent greens there). Random planes give such
// sites: the smoothest detail direction failing the raw test.
TEST(GradientInterpolateOptimized, NoDirectionMeansAllEightEstimates)
{
    const int32_t W = 64;
    const std::vector<uint16_t> mosaic = RandomTile(W, W, 3);
    const std::vector<uint16_t> noise = RandomTile(W, W, 4);
    std::vector<int16_t> detail(W * W);
    std::vector<float> mosaicF(mosaic.begin(), mosaic.end()), ratioH(W * W), ratioV(W * W), ratioG(W * W);
    for (int32_t i = 0; i < W * W; ++i) {
        detail[i] = int16_t(int32_t(noise[i]) - 32768);
        ratioH[i] = 0.5f + float(noise[i] % 100) / 100.0f;
        ratioV[i] = 0.7f + float(noise[i] % 37) / 50.0f;
        ratioG[i] = 0.8f + float(noise[i] % 23) / 40.0f;
    }
    const GradientLanes::sLanePlanes planes = {detail.data(), mosaic.data(), mosaicF.data(), ratioH.data(),
                                               ratioV.data(), ratioG.data(), W,              50,
                                               400};
    int32_t sites = 0;
    for (int32_t r = 8; r < W - 8; ++r)
        for (int32_t c = 8; c < W - 8; ++c) {
            const ptrdiff_t p = ptrdiff_t(r) * W + c;
            const GradientLanes::sLaneGradients g = GradientLanes::GradientsLane(planes, p, false);
            if (GradientLanes::ChosenMask(g, GradientLanes::ThresholdsLane(g, 50, 400)) != 0)
                continue;
            ++sites;
            float e[8];
            GradientLanes::EstimatesLane(planes, p, e);
            float sum = 0;
            for (float v : e)
                sum += v;
            const GradientLanes::sGreenLane lane = GradientLanes::GreenAtOwnColourLane(planes, p);
            ASSERT_EQ(lane.fCode, 0x08FF);
            ASSERT_EQ(lane.fGreen, std::min(sum * 0.125f, 65534.0f));
        }
    EXPECT_GT(sites, 10);
}

// Luminance 2 * (round(L) >> 1) within 0..65534; chroma round(c) saturated; ties to even.
TEST(GradientInterpolateOptimized, OutputRounding)
{
    CScalarProbe interpolator(32, 32, 10, 0);
    const struct {
        float fLuma;
        uint16_t fOut;
        float fChroma;
        int16_t fChromaOut;
    } cases[] = {{65535.7f, 65534, 40000.0f, 32767}, {3.5f, 4, 2.5f, 2},     {2.5f, 2, -2.5f, -2},
                 {5.0f, 4, 3.5f, 4},                 {-3.0f, 0, -1.0e9f, -32768}, {1.0e9f, 65534, -32768.6f, -32768},
                 {std::nanf(""), 0, std::nanf(""), 0}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const size_t p = 12 * 32 + 12 + i;
        interpolator.fLumaF[p] = cases[i].fLuma;
        interpolator.fRedChromaF[p] = cases[i].fChroma;
        interpolator.fBlueChromaF[p] = -cases[i].fChroma;
    }
    interpolator.Output(32, 32, 12);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const size_t p = 12 * 32 + 12 + i;
        EXPECT_EQ(interpolator.GetLuminance()[p], cases[i].fOut);
        EXPECT_EQ(interpolator.GetRedChroma()[p], cases[i].fChromaOut);
    }
    EXPECT_EQ(interpolator.GetBlueChroma()[12 * 32 + 12], -32768);   // -40000 saturates too
}

// Unfiltered output runs neither refinement nor chroma filters nor clamp, and keeps a border of 8;
// the filtered output a border of 12.
TEST(GradientInterpolateOptimized, UnfilteredOutputBorder)
{
    const std::vector<uint16_t> tile = Mosaic(Scenes()[3].second, 64, 64);
    for (bool unfiltered : {true, false}) {
        SCOPED_TRACE(unfiltered);
        CScalarProbe interpolator(64, 64, 10, 0);
        interpolator.SetFilterLevel(20);
        interpolator.fUnfilteredOutput = unfiltered;
        // A new plane holds whatever its memory held: no edge weight before the tile.
        std::fill(interpolator.fEdgeWeightF.begin(), interpolator.fEdgeWeightF.end(), 0.0f);
        interpolator.Interpolate(tile.data(), 64, 64, 0, 0);
        const int32_t border = unfiltered ? 8 : 12;
        const uint16_t* luma = interpolator.GetLuminance();
        EXPECT_EQ(luma[(border - 1) * 64 + 20], 0);
        EXPECT_NE(luma[border * 64 + 20], 0);
        EXPECT_NE(luma[(63 - border) * 64 + 20], 0);
        EXPECT_EQ(luma[(64 - border) * 64 + 20], 0);
        if (unfiltered) {   // no refinement: no edge weight anywhere, the chroma as converted
            EXPECT_EQ(std::count(interpolator.fEdgeWeightF.begin(), interpolator.fEdgeWeightF.end(), 0.0f), 64 * 64);
            EXPECT_EQ(interpolator.GetRedChroma()[20 * 64 + 20],
                      int16_t(std::nearbyint(interpolator.fRedChromaF[20 * 64 + 20])));
        }
    }
}

// "sharpen": 0 and 10 or more change nothing; 1 sharpens, never above the largest luminance of
// the neighbourhood before sharpening; the blur is a normalised 5 x 5 Gaussian.
TEST(GradientInterpolateOptimized, Sharpen)
{
    CInstalledDebugManager<> debug;
    const tScene line = [](int32_t, int32_t c) {
        return c == 30 ? sRgb{30000, 30000, 30000} : sRgb{5000, 5000, 5000};
    };
    const std::vector<uint16_t> tile = Mosaic(line, 64, 64);
    auto run = [&](double value, std::vector<float>& luma) {
        if (value >= 0)
            SetKey(debug.fManager, "sharpen", value);
        CScalarProbe interpolator(64, 64, 10, 0);
        interpolator.fUnfilteredOutput = true;
        interpolator.Interpolate(tile.data(), 64, 64, 0, 0);
        luma.assign(interpolator.fLumaF.begin(), interpolator.fLumaF.end());
    };
    std::vector<float> plain, zero, ten, one;
    run(-1, plain);
    run(0, zero);
    run(10, ten);
    run(1, one);
    EXPECT_EQ(zero, plain);
    EXPECT_EQ(ten, plain);
    EXPECT_NE(one, plain);
    for (int32_t r = 8; r < 56; ++r)
        for (int32_t c = 10; c < 54; ++c) {
            float limit = std::max(plain[r * 64 + c - 2], plain[r * 64 + c + 2]);
            for (int32_t dy = -1; dy <= 1; ++dy)
                for (int32_t dx = -1; dx <= 1; ++dx)
                    limit = std::max(limit, plain[(r + dy) * 64 + c + dx]);
            ASSERT_LE(one[r * 64 + c], limit) << r << "," << c;
        }
    // Beside the line the luminance drops (no lower limit), by x (L - blur) with the blur from
    // numpy.
    if (!NumpyAvailable())
        GTEST_SKIP() << "numpy is not available";
    std::vector<double> patch;
    const int32_t r0 = 30, c0 = 28;
    for (int32_t dy = -2; dy <= 2; ++dy)
        for (int32_t dx = -2; dx <= 2; ++dx)
            patch.push_back(plain[(r0 + dy) * 64 + c0 + dx]);
    std::vector<double> blur;
    ASSERT_TRUE(RunNumpy("y, x = np.mgrid[-2:3, -2:3]\nk = np.exp(-(y * y + x * x))\nk /= k.sum()\n"
                         "out((data.reshape(5, 5) * k).sum())",
                         patch, blur));
    ASSERT_EQ(blur.size(), 1u);
    const double centre = plain[r0 * 64 + c0];
    EXPECT_NEAR(one[r0 * 64 + c0], centre + (centre - blur[0]), 0.05);
}

// The same content at another tile origin gives the same planes; a second run the same again.
TEST(GradientInterpolateOptimized, TilePositionAndRepeatability)
{
    const tScene& scene = Scenes()[2].second;
    auto shifted = [&](int32_t dy, int32_t dx) {
        return [&, dy, dx](int32_t r, int32_t c) { return scene(r + dy, c + dx); };
    };
    CGradientInterpolateSSE2 a(96, 96, 10, 0), b(96, 96, 10, 0);
    a.SetFilterLevel(5);
    b.SetFilterLevel(5);
    const std::vector<uint16_t> tileA = Mosaic(shifted(0, 0), 96, 96);
    const std::vector<uint16_t> tileB = Mosaic(shifted(16, 8), 96, 96);
    a.Interpolate(tileA.data(), 96, 96, 0, 0);
    const std::vector<uint16_t> first(a.GetLuminance(), a.GetLuminance() + 96 * 96);
    a.Interpolate(tileB.data(), 96, 96, 0, 0);   // something else in between
    a.Interpolate(tileA.data(), 96, 96, 0, 0);
    EXPECT_EQ(std::vector<uint16_t>(a.GetLuminance(), a.GetLuminance() + 96 * 96), first);
    b.Interpolate(tileB.data(), 96, 96, 0, 0);
    // The inner parts of the two tiles show the same content; the chroma filter reaches 30
    // samples, the local row ratios nine, so compare well inside.
    for (int32_t r = 48; r < 60; ++r)
        for (int32_t c = 40; c < 56; ++c) {
            ASSERT_EQ(a.GetLuminance()[(r + 16) * 96 + c + 8], b.GetLuminance()[r * 96 + c]) << r << "," << c;
            ASSERT_EQ(a.GetRedChroma()[(r + 16) * 96 + c + 8], b.GetRedChroma()[r * 96 + c]) << r << "," << c;
        }
}

// Mean absolute difference of two RGB rebuilds, and of one against the scene, over the inside.
double MeanAbsolute(const std::function<sRgb(int32_t, int32_t)>& a, const std::function<sRgb(int32_t, int32_t)>& b,
                    int32_t size, int32_t border)
{
    double sum = 0;
    int64_t n = 0;
    for (int32_t r = border; r < size - border; ++r)
        for (int32_t c = border; c < size - border; ++c) {
            const sRgb x = a(r, c), y = b(r, c);
            sum += std::abs(x.fRed - y.fRed) + std::abs(x.fGreen - y.fGreen) + std::abs(x.fBlue - y.fBlue);
            n += 3;
        }
    return sum / double(n);
}

// Against the plain interpolator on the synthetic scenes: the difference of the rebuilt RGB is
// pinned, and the error against the truth recorded beside the plain path's.
TEST(GradientInterpolateOptimized, AgainstThePlainInterpolator)
{
    const int32_t size = 128;
    // Pinned from this implementation; a change beyond a few percent means the path changed.
    const double pinned[] = {4.25, 67.76, 13.15, 6.67};
    size_t index = 0;
    for (const auto& [name, scene] : Scenes()) {
        SCOPED_TRACE(name);
        const std::vector<uint16_t> tile = Mosaic(scene, size, size);
        CGradientInterpolate plain(size, size, 10, 0);
        CGradientInterpolateSSE2 optimised(size, size, 10, 0);
        plain.Interpolate(tile.data(), size, size, 0, 0);
        optimised.Interpolate(tile.data(), size, size, 0, 0);
        auto rebuild = [&](CBaseInterpolate& i) {
            return [&i](int32_t r, int32_t c) {
                const size_t p = size_t(r) * size + c;
                return Rebuild(i.GetLuminance()[p], i.GetRedChroma()[p], i.GetBlueChroma()[p]);
            };
        };
        auto truth = [&scene = scene](int32_t r, int32_t c) {
            const sRgb v = scene(r, c);
            return sRgb{std::clamp(v.fRed, 1, 65535), std::clamp(v.fGreen, 1, 65535), std::clamp(v.fBlue, 1, 65535)};
        };
        const double between = MeanAbsolute(rebuild(plain), rebuild(optimised), size, 16);
        const double plainError = MeanAbsolute(rebuild(plain), truth, size, 16);
        const double optimisedError = MeanAbsolute(rebuild(optimised), truth, size, 16);
        RecordProperty(std::string(name) + " between", std::to_string(between));
        std::printf("%-10s between %.2f, error plain %.2f, optimised %.2f\n", name, between, plainError,
                    optimisedError);
        EXPECT_NEAR(between, pinned[index], 0.05 * pinned[index] + 0.5);
        ++index;
    }
}

// Every even tile size from 16 to 512 in each direction: the kernels stay inside the tile buffer
// (AddressSanitizer watches) and the luminance stays even. The other side is kept small: what
// matters is where a row or the buffer ends. Heights between multiples of 8 share their buffer
// with the next multiple and differ only in the padding rows, which the widths already walk.
TEST(GradientInterpolateOptimized, EveryEvenTileSize)
{
    for (int32_t n = 16; n <= 512; n += 2) {
        for (auto [w, h] : {std::pair{n, 16}, std::pair{16, n}}) {
            if (w == 16 && n % 8 != 0 && n % 8 != 2)
                continue;
            const std::vector<uint16_t> tile = RandomTile(w, h, uint32_t(n));
            CGradientInterpolateSSE2 interpolator(w, h, 10, 0);
            interpolator.Interpolate(tile.data(), w, h, 0, 0);
            for (int32_t i = 0; i < interpolator.GetTileWidth() * interpolator.GetTileHeight(); ++i)
                ASSERT_EQ(interpolator.GetLuminance()[i] % 2, 0) << w << " x " << h;
        }
    }
}

// Each SSE2 kernel against the scalar twin on the same plane state: identical except where the
// approximate reciprocal is used, which stays within its relative error.
// `allowance` is the absolute error a kernel may add where the approximate quotient meets a
// difference (the luminance step of the refinement): 2^-10 of the plane's full scale.
void ExpectParity(const std::vector<float>& scalar, const std::vector<float>& vector, bool approximate,
                  float allowance, const char* plane)
{
    ASSERT_EQ(scalar.size(), vector.size());
    for (size_t i = 0; i < scalar.size(); ++i) {
        if (approximate)
            ASSERT_NEAR(vector[i], scalar[i], std::fabs(scalar[i]) * 0x1p-10f + allowance) << plane << " at " << i;
        else
            ASSERT_TRUE(vector[i] == scalar[i] || (std::isnan(vector[i]) && std::isnan(scalar[i])))
                << plane << " at " << i << ": " << vector[i] << " vs " << scalar[i];
    }
}

TEST(GradientInterpolateSSE2, KernelsEqualTheScalarTwin)
{
    const int32_t size = 64;
    using tKernel = void (*)(CSSE2Probe&, int32_t, int32_t);
    struct sPair {
        const char* fName;
        tKernel fVector, fScalar;   // the twin's version through a qualified, non-virtual call
        int32_t fFirst, fEnd;
        bool fApproximate;
        float fAllowance = 0;
    };
#define ZR_KERNEL_PAIR(name, first, end, approximate, allowance)                                        \
    sPair{#name, [](CSSE2Probe& s, int32_t r, int32_t w) { s.name(r, w); },                            \
          [](CSSE2Probe& s, int32_t r, int32_t w) { s.CGradientInterpolateScalar::name(r, w); }, first, end, \
          approximate, allowance}
    const sPair kernels[] = {
        ZR_KERNEL_PAIR(RatioAtRed, 4, 4, false, 0),
        ZR_KERNEL_PAIR(RatioAtBlue, 3, 5, false, 0),
        ZR_KERNEL_PAIR(InterpolateRedRow, 4, 6, false, 0),
        ZR_KERNEL_PAIR(InterpolateBlueRow, 5, 5, false, 0),
        ZR_KERNEL_PAIR(InterpolateBlueAtRed, 6, 8, false, 0),
        ZR_KERNEL_PAIR(InterpolateRedAtBlue, 7, 7, false, 0),
        ZR_KERNEL_PAIR(InterpolateGreensRedRow, 8, 10, true, 1.0e-3f),
        ZR_KERNEL_PAIR(InterpolateGreensBlueRow, 9, 9, true, 1.0e-3f),
        ZR_KERNEL_PAIR(RefineChromaRow, 10, 11, true, 64.0f),
    };
#undef ZR_KERNEL_PAIR
    // Flat, ramps, edges and random samples, some dark greens near the noise level.
    std::vector<std::vector<uint16_t>> tiles;
    tiles.push_back(Mosaic(Grey, size, size));
    tiles.push_back(Mosaic(Scenes()[3].second, size, size));
    tiles.push_back(Mosaic(Scenes()[0].second, size, size));
    tiles.push_back(RandomTile(size, size, 7));
    tiles.push_back(RandomTile(size, size, 8, 1, 60));
    for (size_t t = 0; t < tiles.size(); ++t) {
        SCOPED_TRACE(t);
        CSSE2Probe state(size, size, 20, 0);
        state.Interpolate(tiles[t].data(), size, size, 0, 0);
        // Snapshot of the finished tile; each kernel starts from it.
        std::vector<tTilePlane<float>> saved;
        for (auto* plane : state.FloatPlanes())
            saved.push_back(*plane);
        const tTilePlane<uint16_t> savedCodes = state.fDirections;
        auto restore = [&]() {
            auto planes = state.FloatPlanes();
            for (size_t i = 0; i < planes.size(); ++i)
                *planes[i] = saved[i];
            state.fDirections = savedCodes;
        };
        // A kernel writes its own row (the ratio estimates also the row below): those two rows of
        // every plane are compared and put back after each run.
        auto rows = [&](int32_t row) {
            std::vector<std::vector<float>> out;
            for (auto* plane : state.FloatPlanes())
                out.emplace_back(plane->begin() + row * size, plane->begin() + (row + 2) * size);
            out.emplace_back(state.fDirections.begin() + row * size, state.fDirections.begin() + (row + 2) * size);
            return out;
        };
        auto restoreRows = [&](int32_t row) {
            auto planes = state.FloatPlanes();
            for (size_t i = 0; i < planes.size(); ++i)
                std::copy_n(saved[i].begin() + row * size, 2 * size, planes[i]->begin() + row * size);
            std::copy_n(savedCodes.begin() + row * size, 2 * size, state.fDirections.begin() + row * size);
        };
        auto compare = [&](int32_t row, const auto& run, const auto& runTwin, bool approximate, float allowance,
                           const char* name) {
            runTwin();
            const auto twin = rows(row);
            restoreRows(row);
            run();
            const auto vector = rows(row);
            restoreRows(row);
            for (size_t i = 0; i < twin.size(); ++i)
                ExpectParity(twin[i], vector[i], approximate && i + 1 < twin.size(), allowance, name);
        };
        restore();
        for (const sPair& k : kernels) {
            SCOPED_TRACE(k.fName);
            for (int32_t row = k.fFirst; row < size - k.fEnd + 1; row += 2)
                compare(
                    row, [&] { k.fVector(state, row, size); }, [&] { k.fScalar(state, row, size); }, k.fApproximate,
                    k.fAllowance, k.fName);
        }
        // The ratio estimates take their row ratios as arguments.
        for (int32_t row = 2; row <= size - 4; row += 2) {
            state.LocalRowRatios(std::clamp(row, 4, size - 4), size, state.fRowRatioR, state.fRowRatioB);
            const float* gr = state.fRowRatioR.data();
            const float* gb = state.fRowRatioB.data();
            compare(
                row, [&] { state.EstimateGreenRatios(row, size, gr, gb); },
                [&] { state.CGradientInterpolateScalar::EstimateGreenRatios(row, size, gr, gb); }, true, 1.0e-6f,
                "EstimateGreenRatios");
        }
    }
}

// The scalar twin and the SSE2 class give nearly the same tile; the default factory obeys "nosimd".
TEST(GradientInterpolateSSE2, WholeTileCloseToTheTwin)
{
    const std::vector<uint16_t> tile = Mosaic(Scenes()[2].second, 128, 128);
    CGradientInterpolateScalar scalar(128, 128, 10, 0);
    CGradientInterpolateSSE2 vector(128, 128, 10, 0);
    scalar.Interpolate(tile.data(), 128, 128, 0, 0);
    vector.Interpolate(tile.data(), 128, 128, 0, 0);
    double sum = 0;
    for (int32_t i = 0; i < 128 * 128; ++i)
        sum += std::abs(int32_t(scalar.GetLuminance()[i]) - int32_t(vector.GetLuminance()[i]));
    EXPECT_LT(sum / (128 * 128), 2.0);
}

// The AVX2 blocks give the SSE2 blocks' bits: a tile interpolated with "noavx2" and without is
// the same in every float plane, code and output, at widths that leave every row tail after the
// wide blocks, over flat, extreme, stepped and random samples (dark ones near the noise level too).
TEST(GradientInterpolateSSE2, Avx2BlocksEqualTheSse2Blocks)
{
    if (!__builtin_cpu_supports("avx2"))
        GTEST_SKIP() << "the processor has no AVX2";
    auto flat = [](uint16_t v) { return [v](int32_t, int32_t) { return sRgb{v, v, v}; }; };
    const tScene steps = [](int32_t r, int32_t c) {
        const int32_t v = ((c / 5 + r / 7) % 3) * 32767;
        return sRgb{v, 65535 - v, v / 2};
    };
    const int32_t height = 40;
    const struct {
        const char* fName;
        std::function<std::vector<uint16_t>(int32_t)> fTile;
    } inputs[] = {
        {"zero", [&](int32_t w) { return Mosaic(flat(0), w, height); }},
        {"max", [&](int32_t w) { return Mosaic(flat(65535), w, height); }},
        {"flat", [&](int32_t w) { return Mosaic(flat(3000), w, height); }},
        {"steps", [&](int32_t w) { return Mosaic(steps, w, height); }},
        {"zone plate", [&](int32_t w) { return Mosaic(Scenes()[2].second, w, height); }},
        {"random", [&](int32_t w) { return RandomTile(w, height, uint32_t(w), 0, 65535); }},
        {"dark random", [&](int32_t w) { return RandomTile(w, height, uint32_t(w) + 1000, 0, 60); }},
    };
    std::vector<int32_t> widths;
    for (int32_t w = 2; w <= 70; ++w)
        widths.push_back(w);
    widths.insert(widths.end(), {203, 256, 333});
    for (const auto& input : inputs)
        for (int32_t w : widths) {
            SCOPED_TRACE(std::string(input.fName) + " width " + std::to_string(w));
            const std::vector<uint16_t> tile = input.fTile(w);
            CSSE2Probe wide(w, height, 20, 0);
            std::unique_ptr<CSSE2Probe> narrow;
            {
                CInstalledDebugManager<> debug;
                SetKey(debug.fManager, "noavx2", 1);
                narrow = std::make_unique<CSSE2Probe>(w, height, 20, 0);
            }
            ASSERT_TRUE(wide.UsesAvx2());
            ASSERT_FALSE(narrow->UsesAvx2());
            wide.Interpolate(tile.data(), w, height, 0, 0);
            narrow->Interpolate(tile.data(), w, height, 0, 0);
            const auto widePlanes = wide.FloatPlanes(), narrowPlanes = narrow->FloatPlanes();
            for (size_t i = 0; i < widePlanes.size(); ++i)
                ASSERT_EQ(std::memcmp(widePlanes[i]->data(), narrowPlanes[i]->data(), widePlanes[i]->size() * 4), 0)
                    << "float plane " << i;
            ASSERT_EQ(wide.fDirections, narrow->fDirections);
            const size_t n = size_t(wide.GetTileWidth()) * wide.GetTileHeight();
            ASSERT_EQ(std::memcmp(wide.GetLuminance(), narrow->GetLuminance(), n * 2), 0);
            ASSERT_EQ(std::memcmp(wide.GetRedChroma(), narrow->GetRedChroma(), n * 2), 0);
            ASSERT_EQ(std::memcmp(wide.GetBlueChroma(), narrow->GetBlueChroma(), n * 2), 0);
        }
}
}   // namespace

namespace {
// The engine's gradient interpolator is the SSE2 form unless "nosimd" asks for the plain one.
TEST(GradientInterpolateSSE2, FactoryFollowsNoSimd)
{
    CInstalledDebugManager<> debug;
    std::unique_ptr<CGradientInterpolate> vector(NewGradientInterpolator(32, 32, 10, 0));
    EXPECT_NE(dynamic_cast<CGradientInterpolateSSE2*>(vector.get()), nullptr);
    SetKey(debug.fManager, "nosimd", 1);
    std::unique_ptr<CGradientInterpolate> plain(NewGradientInterpolator(32, 32, 10, 0));
    EXPECT_EQ(dynamic_cast<CGradientInterpolateOptimized*>(plain.get()), nullptr);
}
}   // namespace

namespace {
// With "yccFilter" the level goes to the float YCC filter, which averages chroma noise in a flat
// area away.
TEST(GradientInterpolateOptimized, YccFilterAveragesChromaNoise)
{
    CInstalledDebugManager<> debug;
    SetKey(debug.fManager, "yccFilter", 1);
    const tScene noisy = [](int32_t r, int32_t c) {
        const uint32_t hash = uint32_t(r * 7919 + c * 104729) * 2654435761u;
        const int32_t n = int32_t(hash >> 26) - 32;   // the luminance stays flat
        return sRgb{5000 + n, 5000, 5000 - n};
    };
    const std::vector<uint16_t> tile = Mosaic(noisy, 64, 64);
    double spread[2] = {};
    for (int32_t level : {0, 40}) {
        CScalarProbe interpolator(64, 64, 10, 0);
        interpolator.SetFilterLevel(level);
        EXPECT_EQ(interpolator.GetYccLevel(), level);
        interpolator.Interpolate(tile.data(), 64, 64, 0, 0);
        for (int32_t r = 20; r < 44; ++r)
            for (int32_t c = 20; c < 44; ++c)
                spread[level != 0] += std::abs(interpolator.GetRedChroma()[r * 64 + c]) +
                                      std::abs(interpolator.GetBlueChroma()[r * 64 + c]);
    }
    EXPECT_LT(spread[1], 0.7 * spread[0]);
}
}   // namespace

namespace {
// Reaches every plane an interpolator keeps between tiles, to fill it with a pattern.
template <class tBase>
class CPlaneFiller : public tBase {
public:
    using tBase::tBase;

    // Every sample of every plane set to `byte` (the row ratios too when `rowRatios`).
    void FillPlanes(uint8_t byte, bool rowRatios)
    {
        auto fill = [byte](auto& plane) { std::memset(plane.data(), byte, plane.size() * sizeof(plane[0])); };
        for (auto* plane : {&this->fMosaic, &this->fSmooth, &this->fRed, &this->fGreen, &this->fBlue,
                            &this->fDirections, &this->fLumaRaw, &this->fLuma, &this->fLumaSmooth})
            fill(*plane);
        for (auto* plane : {&this->fDetail, &this->fRedChromaRaw, &this->fBlueChromaRaw, &this->fRedChroma,
                            &this->fBlueChroma, &this->fRedMedian, &this->fBlueMedian, &this->fEdgeWeight,
                            &this->fLumaLowPass, &this->fYccRed, &this->fYccBlue})
            fill(*plane);
        for (auto* plane : {&this->fRatioH, &this->fRatioV, &this->fRatioG})
            fill(*plane);
        if constexpr (std::is_base_of_v<CGradientInterpolateOptimized, tBase>) {
            for (auto* plane : {&this->fMosaicF, &this->fRedF, &this->fGreenF, &this->fBlueF, &this->fLumaF,
                                &this->fRedChromaF, &this->fBlueChromaF, &this->fLumaSmoothF, &this->fRedMedianF,
                                &this->fBlueMedianF, &this->fRatioHF, &this->fRatioVF, &this->fRatioGF,
                                &this->fEdgeWeightF, &this->fWorkF})
                fill(*plane);
            fill(this->fSpare);
            fill(this->fDumpImage);
            if (rowRatios) {
                fill(this->fRowRatioR);
                fill(this->fRowRatioB);
            }
        }
    }
};

// The planes are not cleared when an interpolator is made, and a strip's tiles reuse them: a
// tile's output must not depend on what they held. Each tile (of the full size, narrower and
// lower, and of sizes off the multiples of 8) runs on planes filled with patterns (all ones: NaN
// and -1; negative floats and large integers), once in a fresh interpolator and once after the
// other tiles, and gives the output of zeroed planes, the state of a newly made interpolator.
// The settings reach every output pass: unfiltered, the chroma filter with its last low-pass,
// the YCC filter, the directional push and the sharpening.
template <class tInterpolator>
void ExpectOutputIgnoresThePlanes(const char* kind)
{
    constexpr int32_t kMade = 64;
    const std::vector<uint16_t> mosaic = RandomTile(kMade, kMade, 21, 200, 40000);
    struct sSetting {
        const char* fName;
        int32_t fLevel;   // negative: the unfiltered output
        const char* fKey;
        double fValue;
    };
    const sSetting settings[] = {
        {"unfiltered", -1, nullptr, 0},  {"level 40", 40, nullptr, 0},      {"ycc 8", 8, "yccFilter", 1},
        {"iso push", 0, "isoPush", 1.0}, {"sharpened", 0, "sharpen", 1.5},
    };
    const std::pair<int32_t, int32_t> sizes[] = {{64, 64}, {34, 58}, {26, 22}};
    for (const sSetting& setting : settings) {
        SCOPED_TRACE(std::string(kind) + ", " + setting.fName);
        CInstalledDebugManager<> debug;
        if (setting.fKey)
            SetKey(debug.fManager, setting.fKey, setting.fValue);
        auto prepare = [&](tInterpolator& interpolator) {
            interpolator.fUnfilteredOutput = setting.fLevel < 0;
            interpolator.SetFilterLevel(std::max(setting.fLevel, 0));
        };
        auto output = [](tInterpolator& interpolator, int32_t w, int32_t h) {
            std::vector<int32_t> out;
            const int32_t W = interpolator.GetTileWidth();
            for (int32_t r = 0; r < (h + 7) / 8 * 8; ++r)
                for (int32_t c = 0; c < (w + 7) / 8 * 8; ++c) {
                    const size_t p = size_t(r) * W + c;
                    out.insert(out.end(), {interpolator.GetLuminance()[p], interpolator.GetRedChroma()[p],
                                           interpolator.GetBlueChroma()[p]});
                }
            return out;
        };
        tInterpolator reused(kMade, kMade, 12, 0);
        prepare(reused);
        for (const auto& [w, h] : sizes) {
            SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
            tInterpolator zeroed(kMade, kMade, 12, 0);
            prepare(zeroed);
            zeroed.FillPlanes(0, false);
            zeroed.Interpolate(mosaic.data(), w, h, 0, 0);
            const std::vector<int32_t> expected = output(zeroed, w, h);
            for (uint8_t byte : {0xFF, 0xA5}) {
                tInterpolator fresh(kMade, kMade, 12, 0);
                prepare(fresh);
                fresh.FillPlanes(byte, true);
                fresh.Interpolate(mosaic.data(), w, h, 0, 0);
                ASSERT_EQ(output(fresh, w, h), expected) << "planes of " << int32_t(byte);
            }
            reused.Interpolate(mosaic.data(), w, h, 0, 0);
            ASSERT_EQ(output(reused, w, h), expected) << "after the tiles before";
        }
    }
}

TEST(GradientInterpolateOptimized, OutputIgnoresWhatThePlanesHeld)
{
    ExpectOutputIgnoresThePlanes<CPlaneFiller<CGradientInterpolate>>("plain");
    ExpectOutputIgnoresThePlanes<CPlaneFiller<CGradientInterpolateSSE2>>("SSE2");
}
}   // namespace
