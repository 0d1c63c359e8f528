// Multi-shot hot-pixel repair: the object, its screening of one shot, the sweep with the black
// frame's list, the cosmic-ray detection, whole captures, and the two shot drivers.
#include "HotPixelMultiModel.h"
#include "HotPixelTestSupport.h"
#include "ImageTestSupport.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "NumpyReference.h"
#include "UHotPixelMultiNr.h"
#include "UMosaicImage.h"
#include "UNoiseInterface.h"
#include "URawCrop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

namespace {
void SetKey(CDebugManager& manager, std::string name, double value = 1)
{
    manager.SetKey(name, false, value);
}

sHotPixelMultiNrParams MultiParams(uint16_t* data, const CXRect& rect, int32_t width, int32_t shots, bool twin)
{
    sHotPixelMultiNrParams p;
    static_cast<sHotPixelNrParams&>(p) = HotParams(data, rect, width, twin);
    p.fShots = shots;
    p.fActiveHeight = rect.fBottom - rect.fTop;
    p.fActiveWidth = width;
    return p;
}

// An interleaved buffer of width x height pixels with `shots` samples each.
struct sShots {
    sShots(int32_t width, int32_t height, int32_t shots, uint16_t fill = 1000)
        : fWidth(width), fHeight(height), fShots(shots), fRect(0, 0, width, height),
          fPixels(size_t(width) * height * shots, fill)
    {
    }
    uint16_t& At(int32_t x, int32_t y, int32_t s) { return fPixels[(size_t(y) * fWidth + x) * fShots + s]; }
    sHotPixelMultiNrParams Params(bool twin, bool dark = false)
    {
        sHotPixelMultiNrParams p = MultiParams(fPixels.data(), fRect, fWidth, fShots, twin);
        p.fDarkInterpolation = dark;
        return p;
    }
    int32_t fWidth, fHeight, fShots;
    CXRect fRect;
    std::vector<uint16_t> fPixels;
};

// A random mosaic with hot, cold, marked and paired samples, fixed by its seed.
std::vector<uint16_t> DefectMosaic(int32_t width, int32_t height, uint32_t seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0, 25);
    std::uniform_int_distribution<int32_t> pick(0, 199);
    std::vector<uint16_t> m(size_t(width) * height);
    const double base = 800 + seed % 7 * 300;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const double level = base * ((y & 1) == (x & 1) ? ((y & 1) ? 0.7 : 1.0) : 1.5);
            double v = level * (1 + 0.2 * std::sin((x + seed) / 9.0)) + noise(random);
            const int32_t k = pick(random);
            if (k < 3)
                v *= 5;
            else if (k < 5)
                v *= 0.2;
            else if (k < 6)
                v = 0;
            m[size_t(y) * width + x] = uint16_t(std::clamp(v, 0.0, 65535.0));
        }
    return m;
}
}   // namespace

TEST(HotPixelMultiNr, ConstructorFiguresAndGainCodes)
{
    CInstalledDebugManager<> debug;
    std::vector<uint16_t> pixels(size_t(4000) * 10 * 4, 1000);
    const CXRect rect(0, 0, 4000, 10);
    struct sCase {
        std::function<void(sHotPixelMultiNrParams&)> fAdjust;
        std::function<void(const CHotPixelMultiNr&)> fCheck;
    };
    const sCase cases[] = {
        {[](auto& p) { p.fBlackSD = 12; }, [](const auto& o) { EXPECT_EQ(o.fBlackSD, 20); }},
        {[](auto& p) { p.fBlackSD = 35; }, [](const auto& o) { EXPECT_EQ(o.fBlackSD, 35); }},
        {[](auto&) {},
         [](const auto& o) {
             EXPECT_EQ(o.fW, 16000);
             EXPECT_EQ(o.fStepX2, 8);
             EXPECT_EQ(o.fStepX4, 16);
             EXPECT_EQ(o.fStepY2, 32000);
             EXPECT_EQ(o.fStepY4, 64000);
             EXPECT_EQ(o.fSDFact, 3);
             EXPECT_EQ(o.fDiffMinMaxFact, 1.4);
             EXPECT_EQ(o.fMaxRidgeContrib, 2);
             EXPECT_EQ(o.GetImage()->fChannels, 4);
             EXPECT_EQ(o.GetImage()->fWidth, 4000);
             EXPECT_EQ(o.GetImage()->fRowBytes, 32000);
             EXPECT_EQ(o.GetImage()->GetBayerPhase(), 0);
         }},
        {[](auto& p) { p.fNoiseWeight = 0; }, [](const auto& o) { EXPECT_EQ(o.fSdFactLow, 3); }},
        {[](auto& p) { p.fNoiseWeight = 1; }, [](const auto& o) { EXPECT_EQ(o.fSdFactLow, 2); }},
        {[](auto& p) { p.fDetectTwinClusters = true; },
         [](const auto& o) {
             EXPECT_EQ(o.fRbLevelFact, 1);
             EXPECT_EQ(o.fRbMult, 1);
         }},
        {[](auto& p) { p.fDetectTwinClusters = false; },
         [](const auto& o) {
             EXPECT_EQ(o.fRbLevelFact, 0.5);
             EXPECT_EQ(o.fRbMult, 3);
         }},
        {[](auto& p) {
             p.fGain = 2;
             p.fBlackOffset = 512;
         },
         [](const auto& o) {
             EXPECT_EQ(o.fBrightLevel, 4607);
             EXPECT_EQ(o.fClipLevel, 12214);
         }},
    };
    for (const sCase& c : cases) {
        sHotPixelMultiNrParams p = MultiParams(pixels.data(), rect, 4000, 4, true);
        c.fAdjust(p);
        c.fCheck(CHotPixelMultiNr(p));
    }

    // Every shared figure is the single pass's for the same arguments, keys included.
    SetKey(debug.fManager, "SDFactAll", 2.5);
    SetKey(debug.fManager, "MaxRidgeContrib", 1.5);
    for (bool twin : {true, false}) {
        sHotPixelMultiNrParams p = MultiParams(pixels.data(), rect, 1000, 4, twin);
        p.fBlackSD = 31;
        p.fNoiseWeight = 0.4;
        p.fSdFactHigh = 2.7;
        p.fGain = 3.5;
        p.fBoundFactor1 = 2;
        p.fBoundFactor2 = 3;
        p.fCrossColorEstimation = true;
        p.fNoiseFilterBias = -3;
        p.fBlackOffset = 256;
        p.fDarkInterpolation = true;
        const CHotPixelMultiNr multi(p);
        sHotPixelNrParams single = p;
        single.fWidth = 4000;
        const CHotPixelNr one(single);
        const CHotPixelScreening& a = multi;
        const CHotPixelScreening& b = one;
        EXPECT_EQ(a.fW, b.fW);
        EXPECT_EQ(a.fH, b.fH);
        for (auto field :
             {&CHotPixelScreening::fBlackSD, &CHotPixelScreening::fGain, &CHotPixelScreening::fFillSdFact,
              &CHotPixelScreening::fSDFact, &CHotPixelScreening::fDiffMinMaxFact, &CHotPixelScreening::fSdFactHigh,
              &CHotPixelScreening::fSdFactLow, &CHotPixelScreening::fLevelFact, &CHotPixelScreening::fBoundFactor2,
              &CHotPixelScreening::fLevelFactZeros, &CHotPixelScreening::fRatioHigh, &CHotPixelScreening::fRatioLow,
              &CHotPixelScreening::fMaxRidgeContrib, &CHotPixelScreening::fRbSdFact, &CHotPixelScreening::fRbLevelFact,
              &CHotPixelScreening::fBoundFactor1})
            EXPECT_EQ(a.*field, b.*field);
        for (auto field :
             {&CHotPixelScreening::fBrightLevel, &CHotPixelScreening::fBlackOffset, &CHotPixelScreening::fRbMult,
              &CHotPixelScreening::fNoiseFilterBias, &CHotPixelScreening::fClipLevel})
            EXPECT_EQ(a.*field, b.*field);
        for (auto field : {&CHotPixelScreening::fDetectTwinClusters, &CHotPixelScreening::fCrossColorEstimation,
                           &CHotPixelScreening::fDarkInterpolation, &CHotPixelScreening::fThreePass})
            EXPECT_EQ(a.*field, b.*field);
        EXPECT_EQ(a.fSDFact, 2.5);
    }

    // The object leaves the caller's buffer and list alive and unchanged (the sanitizer watches).
    {
        std::vector<uint16_t> list = {1, 5, 0, 2, 7, 9};
        const std::vector<uint16_t> before = pixels, listBefore = list;
        sHotPixelMultiNrParams p = MultiParams(pixels.data(), rect, 4000, 4, true);
        p.fBlackHotPixels = list.data();
        p.fBlackHotPixelsSize = int32_t(list.size());
        delete new CHotPixelMultiNr(p);
        EXPECT_EQ(pixels, before);
        EXPECT_EQ(list, listBefore);
    }

    const std::pair<int32_t, int32_t> toCode[] = {{50, 24},  {80, 32},  {100, 36}, {101, 36},
                                                  {102, 48}, {400, 60}, {1600, 84}};
    for (const auto& c : toCode)
        EXPECT_EQ(IsoToGainCode(c.first), c.second) << c.first;
    const std::pair<int32_t, int32_t> toIso[] = {{24, 50}, {32, 80}, {36, 100}, {37, 200}, {60, 400}};
    for (const auto& c : toIso)
        EXPECT_EQ(GainCodeToIso(c.first), c.second) << c.first;
    EXPECT_GT(GainCodeToIso(INT32_MAX), 0);
}

TEST(HotPixelMultiNr, OneShotIsTheSinglePassAndShotsNeverMeet)
{
    CInstalledDebugManager<> debug;
    constexpr int32_t kW = 40, kH = 36;
    const CXRect rect(0, 0, kW, kH);
    for (bool twin : {true, false})
        for (bool dark : {false, true})
            for (bool cross : {false, true}) {
                // Each shot a mosaic of its own; the same mosaics repaired by the single pass.
                std::vector<std::vector<uint16_t>> alone;
                sShots shots(kW, kH, 4);
                for (int32_t s = 0; s < 4; ++s) {
                    alone.push_back(DefectMosaic(kW, kH, 11 + uint32_t(s)));
                    for (int32_t y = 0; y < kH; ++y)
                        for (int32_t x = 0; x < kW; ++x)
                            shots.At(x, y, s) = alone.back()[size_t(y) * kW + x];
                }
                const std::vector<uint16_t> first = alone[0];
                for (auto& m : alone) {
                    sHotPixelNrParams p = HotParams(m.data(), rect, kW, twin);
                    p.fDarkInterpolation = dark;
                    p.fCrossColorEstimation = cross;
                    CHotPixelNr pass(p);
                    pass.SetPreTest(CHotPixelNr::ePreTest::eNone);
                    ASSERT_TRUE(pass.RunPass());
                }
                // One shot through the multi-shot sweep equals the single pass bit for bit.
                std::vector<uint16_t> one = first;
                sHotPixelMultiNrParams p1 = MultiParams(one.data(), rect, kW, 1, twin);
                p1.fDarkInterpolation = dark;
                p1.fCrossColorEstimation = cross;
                ASSERT_TRUE(CHotPixelMultiNr(p1).Run());
                EXPECT_EQ(one, alone[0]) << twin << dark << cross;
                EXPECT_NE(one, first);
                // Four shots at once equal each shot repaired alone.
                sHotPixelMultiNrParams p4 = shots.Params(twin, dark);
                p4.fCrossColorEstimation = cross;
                ASSERT_TRUE(CHotPixelMultiNr(p4).Run());
                for (int32_t s = 0; s < 4; ++s)
                    for (int32_t y = 0; y < kH; ++y)
                        for (int32_t x = 0; x < kW; ++x)
                            ASSERT_EQ(shots.At(x, y, s), alone[size_t(s)][size_t(y) * kW + x])
                                << "shot " << s << " at " << x << "," << y << " twin " << twin << " dark " << dark;
            }
}

// The sweep's vector pre-test runs over sixteen samples of several pixels and shots at once:
// with two, four and six shots a pixel (runs starting at every phase of a pixel) it repairs
// exactly as the plain pre-test does, sample by sample.
TEST(HotPixelMultiNr, VectorPreTestRepairsAsThePlainOne)
{
    CInstalledDebugManager<> debug;
    constexpr int32_t kW = 46, kH = 30;
    // With sparse marks only rows 11 and 21 hold marked samples, so the vector form looks for
    // them only in the windows of rows 9 to 13 and 19 to 23.
    for (int32_t count : {2, 4, 6})
        for (bool twin : {true, false})
            for (bool sparseMarks : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << count << " shots, twin " << twin << ", sparse marks " << sparseMarks);
                sShots shots(kW, kH, count);
                for (int32_t s = 0; s < count; ++s) {
                    const std::vector<uint16_t> mosaic = DefectMosaic(kW, kH, 40 + uint32_t(s));
                    for (int32_t y = 0; y < kH; ++y)
                        for (int32_t x = 0; x < kW; ++x) {
                            const uint16_t v = mosaic[size_t(y) * kW + x];
                            const bool markedRow = y == 11 || y == 21;
                            shots.At(x, y, s) = sparseMarks && v == 0 && !markedRow      ? 900
                                                : sparseMarks && markedRow && x % 3 != 0 ? 0
                                                                                         : v;
                        }
                }
                const std::vector<uint16_t> before = shots.fPixels;
                std::vector<uint16_t> repaired[2];
                for (int32_t plain = 0; plain < 2; ++plain) {
                    if (plain)
                        SetKey(debug.fManager, "nosimd");
                    shots.fPixels = before;
                    ASSERT_TRUE(CHotPixelMultiNr(shots.Params(twin, true)).Run());
                    repaired[plain] = shots.fPixels;
                }
                std::string key = "nosimd";
                debug.fManager.RemoveKey(key, false);
                EXPECT_EQ(repaired[0], repaired[1]);
                EXPECT_NE(repaired[1], before);
            }
}

// The sweep decides its rows band by band from a window of rows instead of a copy of the whole
// buffer: every band height repairs exactly as the whole copy does, for odd widths and heights,
// a last band cut short, the fewest rows the sweep works on, both screenings, and the vector and
// the plain pre-test.
TEST(HotPixelMultiNr, BandsOfRowsRepairAsTheWholeCopy)
{
    CInstalledDebugManager<> debug;
    std::string noSimd = "nosimd";
    const struct {
        int32_t fWidth, fHeight, fShots;
        std::vector<int32_t> fBands;
    } cases[] = {
        {45, 31, 4, {2, 4, 5, 10, 18, 64}},   // odd both ways; 5 is taken as 6
        {40, 30, 6, {2, 8, 16}},
        {33, 13, 4, {2, 64}},                 // rows 6 and 7 only
        {29, 47, 2, {4, 34}},                 // the last band a pair of rows
    };
    for (const auto& c : cases)
        for (bool twin : {true, false})
            for (bool plain : {false, true}) {
                if (plain)
                    SetKey(debug.fManager, "nosimd");
                else
                    debug.fManager.RemoveKey(noSimd, false);
                sShots shots(c.fWidth, c.fHeight, c.fShots);
                for (int32_t s = 0; s < c.fShots; ++s) {
                    const std::vector<uint16_t> mosaic = DefectMosaic(c.fWidth, c.fHeight, 70 + uint32_t(s));
                    for (int32_t y = 0; y < c.fHeight; ++y)
                        for (int32_t x = 0; x < c.fWidth; ++x)
                            shots.At(x, y, s) = mosaic[size_t(y) * c.fWidth + x];
                }
                const std::vector<uint16_t> before = shots.fPixels;
                CHotPixelMultiNr whole(shots.Params(twin, true));
                whole.fBandRows = 0;
                ASSERT_TRUE(whole.Run());
                const std::vector<uint16_t> expected = shots.fPixels;
                ASSERT_NE(expected, before);
                for (int32_t band : c.fBands) {
                    SCOPED_TRACE(testing::Message() << c.fWidth << " x " << c.fHeight << ", " << c.fShots
                                                    << " shots, bands of " << band << ", twin " << twin
                                                    << ", plain " << plain);
                    shots.fPixels = before;
                    CHotPixelMultiNr banded(shots.Params(twin, true));
                    banded.fBandRows = band;
                    ASSERT_TRUE(banded.Run());
                    EXPECT_EQ(shots.fPixels, expected);
                }
            }
    debug.fManager.RemoveKey(noSimd, false);
}

namespace {
// One shot's neighbourhood of 13 x 13 pixels at the centre of a 4-shot buffer whose other shots
// hold values that would change every decision if they took part.
struct sShotCase {
    explicit sShotCase(uint16_t fill = 1000, int32_t shot = 1) : fBlock(13, 13, 4), fShot(shot)
    {
        std::mt19937 random(5);
        std::uniform_int_distribution<int32_t> wild(0, 60000);
        for (int32_t y = 0; y < 13; ++y)
            for (int32_t x = 0; x < 13; ++x)
                for (int32_t s = 0; s < 4; ++s)
                    fBlock.At(x, y, s) = s == shot ? fill : uint16_t(wild(random));
    }
    uint16_t& At(int32_t dy, int32_t dx) { return fBlock.At(6 + dx, 6 + dy, fShot); }
    // Runs a worker on the centre: reads a snapshot, writes the buffer. Returns the centre.
    uint16_t Run(const std::function<void(CHotPixelMultiNr&, const sHotSamples&, const sHotOutput&)>& worker, bool twin,
                 bool dark, int32_t centreX = 6, int32_t centreY = 6)
    {
        fSnapshot = fBlock.fPixels;
        CHotPixelMultiNr object(fBlock.Params(twin, dark));
        object.fCurX = centreX;
        object.fCurY = centreY;
        worker(object, object.SamplesAt(fSnapshot.data(), 6, 6, fShot),
               object.OutputAt(fBlock.fPixels.data(), 6, 6, fShot));
        for (size_t k = 0; k < fSnapshot.size(); ++k)
            if (k % 4 != size_t(fShot))
                EXPECT_EQ(fBlock.fPixels[k], fSnapshot[k]) << "another shot was written";
        return At(0, 0);
    }
    sShots fBlock;
    int32_t fShot;
    std::vector<uint16_t> fSnapshot;
};

auto RB(bool blackListed, int32_t minStep = 700, int32_t stepHigh = 1400, int32_t stepLow = -466,
        int32_t hotLevel = 819)
{
    return [=](CHotPixelMultiNr& o, const sHotSamples& p, const sHotOutput& q) {
        if (o.fDetectTwinClusters)
            o.ScreenRBPixel(p, minStep, stepHigh, stepLow, hotLevel, q, blackListed);
        else
            o.ScreenRBPixelExtended(p, minStep, stepHigh, stepLow, hotLevel, q, blackListed);
    };
}

auto Green(bool blackListed, int32_t green, int32_t minStep = 700, int32_t stepHigh = 1400)
{
    return [=](CHotPixelMultiNr& o, const sHotSamples& p, const sHotOutput& q) {
        if (o.fDetectTwinClusters)
            o.ScreenGreenPixel(p, minStep, stepHigh, -466, 819, q, blackListed, green);
        else
            o.ScreenGreenPixelExtended(p, minStep, stepHigh, -466, 819, q, blackListed, green);
    };
}

auto Fill(int32_t fillLevel = 87, int32_t x = 6, int32_t y = 6)
{
    return [=](CHotPixelMultiNr& o, const sHotSamples& p, const sHotOutput& q) {
        o.FillMarkedPixel(p, x, y, fillLevel, q);
    };
}
}   // namespace

TEST(HotPixelMultiNr, WorkersOnOneShot)
{
    CInstalledDebugManager<> debug;
    for (bool twin : {true, false}) {
        SCOPED_TRACE(twin ? "twin-cluster" : "extended");
        // A black-listed red or blue goes to its ring's median without a test; a dark one is
        // raised only with dark interpolation.
        {
            sShotCase c(500);
            c.At(0, 0) = 3000;
            EXPECT_EQ(c.Run(RB(true), twin, false), 500);
        }
        for (bool dark : {false, true}) {
            sShotCase c(500);
            c.At(0, 0) = 100;
            EXPECT_EQ(c.Run(RB(true), twin, dark), dark ? 500 : 100);
            c.At(0, 0) = 100;
            if (!dark)
                EXPECT_EQ(c.Run(RB(false), twin, dark), 100)
                    << "not listed, a cold sample stays without dark interpolation";
        }
        // A bright sample among equal neighbours fails both quick tests and the colour's test.
        {
            sShotCase c(1000);
            c.At(0, 0) = 5000;
            EXPECT_EQ(c.Run(RB(false), twin, false), 1000);
        }
        // Within the ratio band it stays.
        {
            sShotCase c(1000);
            c.At(0, 0) = 1100;
            EXPECT_EQ(c.Run(RB(false), twin, false), 1100);
        }
        // A black-listed green goes to its near greens' median at once, in both orientations.
        for (int32_t green : {1, 2}) {
            sShotCase c(800);
            c.At(0, 0) = 4000;
            EXPECT_EQ(c.Run(Green(true, green), twin, false, 7, 6), 800);
            c.At(0, 0) = 4000;
            EXPECT_EQ(c.Run(Green(false, green), twin, false, 7, 6), 800);
            c.At(0, 0) = 900;
            EXPECT_EQ(c.Run(Green(false, green), twin, false, 7, 6), 900);
        }
        // A marked direct neighbour sends a clearly hot green through the replacement that also
        // fills the neighbour.
        for (int32_t green : {1, 2}) {
            sShotCase c(1000);
            c.At(0, 0) = 1900;
            c.At(0, -1) = 0;
            EXPECT_EQ(c.Run(Green(false, green), twin, false, 7, 6), 1000);
            EXPECT_NE(c.At(0, -1), 0) << "the marked neighbour is filled";
        }
    }
    // The green decision with one marked direct neighbour (a = 1, nz = 1): near greens of spread
    // 10 and level and reference 1010 give k = 40; 1100 passes 1050 twice and goes through the
    // replacement that fills the neighbour, 1030 goes on to the upper limit and stays.
    for (int32_t green : {1, 2}) {
        const std::pair<int32_t, int32_t> near[8] = {{-2, 0}, {-1, -1}, {-1, 1}, {0, -2},
                                                     {0, 2},  {1, -1},  {1, 1},  {2, 0}};
        const uint16_t values[8] = {980, 990, 990, 990, 1010, 1010, 1010, 1020};
        for (const auto& [c, replaced] : {std::pair<uint16_t, bool>{1100, true}, {1030, false}}) {
            sShotCase n(1000);
            for (int32_t k = 0; k < 8; ++k)
                n.At(near[k].first, near[k].second) = values[k];
            n.At(0, -1) = 0;
            n.At(0, 0) = c;
            const uint16_t after =
                n.Run([green](CHotPixelMultiNr& o, const sHotSamples& p,
                              const sHotOutput& q) { EXPECT_TRUE(o.DecideGreen(p, true, q, 1, green, false)); },
                      true, false, 7, 6);
            EXPECT_EQ(after != c, replaced) << c;
            EXPECT_EQ(n.At(0, -1) != 0, replaced) << c;
        }
    }
    // Extended mode: a sample within the minimal step of its left neighbour stays whatever else.
    {
        sShotCase c(1000);
        c.At(0, 0) = 990;
        c.At(2, 2) = 9000;
        EXPECT_EQ(c.Run(RB(false, 105), false, true), 990);
    }
    // Extended mode's level pre-test: lo 900, hi 1100, c 950 stays.
    {
        sShotCase c(1000);
        c.At(-2, -2) = 900;
        c.At(2, 2) = 1100;
        c.At(0, 0) = 950;
        EXPECT_EQ(c.Run(RB(false, 10, 10, -10), false, true), 950);
    }
}

TEST(HotPixelMultiNr, FillOfMarkedSamples)
{
    CInstalledDebugManager<> debug;
    for (bool twin : {true, false}) {
        // Dark horizontal neighbours keep the mark; with one of them marked the fill goes on.
        {
            sShotCase c(1000);
            c.At(0, 0) = 0;
            c.At(0, -2) = 50;
            c.At(0, 2) = 60;
            EXPECT_EQ(c.Run(Fill(), twin, true), 0);
            c.At(0, -2) = 0;
            EXPECT_NE(c.Run(Fill(), twin, true), 0);
        }
        // No support in its own shot: the other shots' samples do not count.
        {
            sShotCase c(1000);
            for (int32_t dy = -1; dy <= 1; ++dy)
                for (int32_t dx = -1; dx <= 1; ++dx)
                    c.At(dy, dx) = 0;
            EXPECT_EQ(c.Run(Fill(), twin, true), 0);
        }
        // A green's fill set: the four at two pixels and its diagonals.
        {
            sShotCase c(1000);
            const uint16_t set[8] = {1000, 1010, 1020, 1030, 1040, 1050, 1060, 1070};
            const std::pair<int32_t, int32_t> at[8] = {{0, -2},  {-2, 0}, {0, 2},  {2, 0},
                                                       {-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
            for (int32_t k = 0; k < 8; ++k)
                c.At(at[k].first, at[k].second) = set[k];
            c.At(0, 0) = 0;
            EXPECT_EQ(c.Run(Fill(87, 7, 6), twin, true), 1035);
            // Four marked in the set leave the median, and so the estimate, at 0.
            for (int32_t k = 0; k < 4; ++k)
                c.At(at[k].first, at[k].second) = 0;
            c.At(0, 0) = 0;
            EXPECT_EQ(c.Run(Fill(87, 7, 6), twin, true), 0);
        }
        // A red or blue fill of a flat field takes its level.
        {
            sShotCase c(1000);
            c.At(0, 0) = 0;
            EXPECT_EQ(c.Run(Fill(), twin, true), 1000);
        }
    }
}

TEST(HotPixelMultiNr, SweepLevels)
{
    CInstalledDebugManager<> debug;
    sShots s(20, 20, 4);
    struct sCase {
        bool fTwin;
        double fGain, fBlackSD;
        int32_t fOffset, fBias;
        sHotMultiLevels fExpected;
    };
    const sCase cases[] = {
        {true, 1, 20, 0, 0, {1400, 1400, 700, 819, -466, 87}},
        {true, 16, 40, 256, 3, {527, 783, 340, 340, -261, 298}},
        // -3 / 2 is -1: four black deviations come off.
        {false, 1, 1000, 0, -3, {4191 > 1900 ? 1900 : 4191, 1900, 950, 819, -633, 118}},
        {false, 1, 1900, 0, -3, {591, 591, 295, 591, -197, 42}},
    };
    for (const sCase& c : cases) {
        sHotPixelMultiNrParams p = s.Params(c.fTwin);
        p.fGain = c.fGain;
        p.fBlackSD = c.fBlackSD;
        p.fBlackOffset = c.fOffset;
        p.fNoiseFilterBias = c.fBias;
        const sHotMultiLevels l = CHotPixelMultiNr(p).Levels();
        EXPECT_EQ(l.fStepBase, c.fExpected.fStepBase);
        EXPECT_EQ(l.fStepHigh, c.fExpected.fStepHigh);
        EXPECT_EQ(l.fMinStep, c.fExpected.fMinStep);
        EXPECT_EQ(l.fHotLevel, c.fExpected.fHotLevel);
        EXPECT_EQ(l.fStepLow, c.fExpected.fStepLow);
        EXPECT_EQ(l.fFillLevel, c.fExpected.fFillLevel);
    }
}

TEST(HotPixelMultiNr, SweepMarginsAndEmptyBuffers)
{
    CInstalledDebugManager<> debug;
    for (bool twin : {true, false}) {
        // Width 25: columns 6 to 19 (19 = W - 6 is the odd partner of 18); height 24: rows 6 to 17.
        sShots s(25, 24, 4);
        const std::pair<int32_t, int32_t> inside[] = {{6, 6}, {19, 12}, {12, 17}, {11, 9}};
        const std::pair<int32_t, int32_t> outside[] = {{5, 14}, {12, 5}, {20, 8}, {16, 18}};
        for (const auto& at : inside)
            s.At(at.first, at.second, 2) = 9000;
        for (const auto& at : outside)
            s.At(at.first, at.second, 2) = 9000;
        ASSERT_TRUE(CHotPixelMultiNr(s.Params(twin)).Run());
        for (const auto& at : inside)
            EXPECT_EQ(s.At(at.first, at.second, 2), 1000) << at.first << "," << at.second;
        for (const auto& at : outside)
            EXPECT_EQ(s.At(at.first, at.second, 2), 9000) << at.first << "," << at.second;
    }
    // 12 rows or fewer: swept over nothing.
    {
        sShots s(40, 12, 4);
        s.At(20, 6, 0) = 9000;
        const std::vector<uint16_t> before = s.fPixels;
        EXPECT_TRUE(CHotPixelMultiNr(s.Params(true)).Run());
        EXPECT_EQ(s.fPixels, before);
    }
    // No samples, or no geometry: logged, false or -1, nothing touched.
    {
        const CXRect rect(0, 0, 40, 40);
        TakeLogEntries();
        CHotPixelMultiNr none(MultiParams(nullptr, rect, 40, 4, true));
        EXPECT_FALSE(none.Run());
        EXPECT_TRUE(LogHas(TakeLogEntries(), "CHotPixelMultiNr::Run(): Bayer Image Buffer allocation failure!"));
        EXPECT_EQ(none.CosmicRayDetect(true), -1);
        EXPECT_TRUE(
            LogHas(TakeLogEntries(), "CHotPixelMultiNr::CosmicRayDetect(): Bayer Image Buffer allocation failure!"));
        std::vector<uint16_t> pixels(64, 7);
        struct sBad {
            int32_t fShots, fWidth;
            CXRect fRect;
        };
        for (const sBad& b :
             {sBad{0, 4, CXRect(0, 0, 4, 4)}, sBad{-4, 4, CXRect(0, 0, 4, 4)}, sBad{4, 0, CXRect(0, 0, 4, 4)},
              sBad{4, -2, CXRect(0, 0, 4, 4)}, sBad{4, 4, CXRect(0, 4, 4, 4)}, sBad{4, 4, CXRect(0, 4, 4, 0)}}) {
            CHotPixelMultiNr bad(MultiParams(pixels.data(), b.fRect, b.fWidth, b.fShots, true));
            EXPECT_FALSE(bad.Run());
            EXPECT_EQ(bad.CosmicRayDetect(false), -1);
            EXPECT_TRUE(LogHas(TakeLogEntries(), "no samples to repair"));
        }
        EXPECT_EQ(pixels, std::vector<uint16_t>(64, 7));
    }
}

namespace {
// A flat 4-shot buffer of 30 x 30 pixels with a hot sample in shot 1 at every pixel of `rows`
// and column 12: screened as listed only where the list reaches.
struct sListCase {
    std::vector<uint16_t> fList;
    int32_t fTop;
    int32_t fActiveHeight;
    int32_t fLeft = 0;
};

// Which rows the sweep took as listed at column 12: a listed sample of 1100 (which the ratio
// test would keep) is replaced by 1000.
std::vector<int32_t> ListedRows(const sListCase& c, bool twin = true)
{
    sShots s(30, 30, 4);
    for (int32_t y = 0; y < 30; ++y)
        s.At(12, y, 1) = 1100;
    sHotPixelMultiNrParams p = s.Params(twin);
    p.fBlackHotPixels = c.fList.empty() ? nullptr : c.fList.data();
    p.fBlackHotPixelsSize = int32_t(c.fList.size());
    p.fTop = c.fTop;
    p.fLeft = c.fLeft;
    p.fActiveHeight = c.fActiveHeight;
    EXPECT_TRUE(CHotPixelMultiNr(p).Run());
    std::vector<int32_t> rows;
    for (int32_t y = 0; y < 30; ++y)
        if (s.At(12, y, 1) == 1000)
            rows.push_back(y);
    return rows;
}

// One record per sensor row from row 0: column 12 + left listed in the rows of `listed`.
std::vector<uint16_t> ListOf(int32_t rows, const std::vector<int32_t>& listed, int32_t left = 0)
{
    std::vector<uint16_t> list;
    for (int32_t r = 0; r < rows; ++r)
        if (std::find(listed.begin(), listed.end(), r) != listed.end()) {
            list.insert(list.end(), {2, uint16_t(3 + left), uint16_t(12 + left)});
        } else {
            list.push_back(0);
        }
    return list;
}
}   // namespace

TEST(HotPixelMultiNr, BlackFrameListCursor)
{
    CInstalledDebugManager<> debug;
    // Buffer row y is sensor row top + y.
    EXPECT_EQ(ListedRows({ListOf(40, {6, 9, 23}), 0, 30}), (std::vector<int32_t>{6, 9, 23}));
    EXPECT_EQ(ListedRows({ListOf(60, {6 + 20, 9 + 20}), 20, 30}), (std::vector<int32_t>{6, 9}));
    EXPECT_EQ(ListedRows({ListOf(40, {6, 9, 23}, 100), 0, 30, 100}), (std::vector<int32_t>{6, 9, 23}));
    // Rows from the active height on take no record.
    EXPECT_EQ(ListedRows({ListOf(40, {6, 9, 12, 23}), 0, 12}), (std::vector<int32_t>{6, 9}));
    // A top of -10: buffer row 10 takes sensor row 0's record.
    EXPECT_EQ(ListedRows({ListOf(40, {0, 1, 7}), -10, 30}), (std::vector<int32_t>{10, 11, 17}));
    EXPECT_EQ(ListedRows({ListOf(40, {0, 1, 7}), -6, 30}), (std::vector<int32_t>{6, 7, 13}));
    EXPECT_EQ(ListedRows({{}, 0, 30}), std::vector<int32_t>{});

    // Damaged lists: every read stays inside the list (the sanitizer watches a list allocated to
    // its size), a count running past the end is logged once and ends the list, and columns
    // outside the buffer are ignored.
    TakeLogEntries();
    {
        std::vector<uint16_t> list = ListOf(12, {6, 9});
        list.insert(list.end(), {50, 12});   // row 12 claims 50 columns
        EXPECT_EQ(ListedRows({list, 0, 30}), (std::vector<int32_t>{6, 9}));
        const auto log = TakeLogEntries();
        EXPECT_TRUE(LogHas(log, "ends inside the record of sensor row 12"));
        EXPECT_EQ(std::count_if(log.begin(), log.end(),
                                [](const std::string& l) { return l.find("ends inside") != std::string::npos; }),
                  1);
    }
    EXPECT_EQ(ListedRows({{0, 0, 65535}, 0, 30}), std::vector<int32_t>{});
    EXPECT_EQ(ListedRows({{3, 65535, 40000, 12}, -6, 30}), (std::vector<int32_t>{6}));
    std::mt19937 random(77);
    std::uniform_int_distribution<int32_t> word(0, 65535), small(0, 40), length(0, 120);
    for (int32_t k = 0; k < 60; ++k) {
        const int32_t n = length(random);
        std::vector<uint16_t> list(static_cast<size_t>(n));
        for (uint16_t& v : list)
            v = uint16_t(k % 2 ? word(random) : small(random));
        // Allocated to its exact size, so a read past the end is a sanitizer finding.
        std::unique_ptr<uint16_t[]> exact(new uint16_t[size_t(std::max(n, 1))]);
        std::copy(list.begin(), list.end(), exact.get());
        sShots s(30, 30, 4);
        sHotPixelMultiNrParams p = s.Params(k % 3 == 0);
        p.fBlackHotPixels = exact.get();
        p.fBlackHotPixelsSize = n;
        p.fTop = k % 5 - 8;
        p.fActiveHeight = 30;
        EXPECT_TRUE(CHotPixelMultiNr(p).Run());
    }
}

TEST(HotPixelMultiNr, DumpsCarryTheirOwnCounter)
{
    CInstalledDebugManager<> debug;
    SetKey(debug.fManager, "DumpHotNr");
    CTemporaryDumpFolder folder;
    sShots s(24, 24, 4);
    HotPixelMultiDumpCounter() = 0;
    const int32_t single = HotPixelDumpCounter().load();
    for (int32_t k = 0; k < 2; ++k) {
        CHotPixelMultiNr object(s.Params(true));
        object.GetImage()->fDumpFolder = folder.Prefix();
        ASSERT_TRUE(object.Run());
    }
    std::vector<std::string> files = folder.Files();
    std::sort(files.begin(), files.end());
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[0].rfind("BefHotNr0", 0), 0u);
    EXPECT_EQ(files[1].rfind("BefHotNr1", 0), 0u);
    EXPECT_EQ(files[2].rfind("hotDump0", 0), 0u);
    EXPECT_EQ(files[3].rfind("hotDump1", 0), 0u);
    EXPECT_EQ(HotPixelMultiDumpCounter().load(), 2);
    EXPECT_EQ(HotPixelDumpCounter().load(), single);
    HotPixelMultiDumpCounter() = 0;
}

TEST(HotPixelMultiNr, CosmicRays)
{
    CInstalledDebugManager<> debug;
    EXPECT_EQ(CHotPixelMultiNr::CosmicCandidateLimit(1000, 1000), 1024);
    EXPECT_EQ(CHotPixelMultiNr::CosmicCandidateLimit(8000, 6000), 46750);

    struct sHit {
        int32_t fX, fY, fShot;
        uint16_t fValue;
    };
    struct sCase {
        const char* fName;
        std::vector<sHit> fHits;
        int32_t fClusters;
        std::vector<bool> fRepaired;   // per hit
    };
    std::vector<sHit> line;
    for (int32_t x = 10; x < 50; ++x)
        line.push_back({x, 10, 0, 5000});
    const sCase cases[] = {
        {"diagonal pair", {{10, 10, 2, 5000}, {12, 12, 2, 5000}}, 1, {true, true}},
        {"four apart", {{10, 10, 2, 5000}, {14, 10, 2, 5000}}, 0, {false, false}},
        {"last shot", {{20, 20, 3, 6000}, {21, 20, 3, 6000}, {22, 21, 3, 6000}}, 1, {true, true, true}},
        {"first shot", {{20, 20, 0, 6000}, {20, 21, 0, 6000}}, 1, {true, true}},
        {"different shots", {{10, 10, 1, 5000}, {11, 10, 2, 5000}}, 0, {false, false}},
        {"difference of 400", {{10, 10, 1, 1400}, {11, 10, 1, 1400}}, 0, {false, false}},
        {"ratio below 2", {{10, 10, 1, 1900}, {11, 10, 1, 1900}}, 0, {false, false}},
        {"two clusters",
         {{10, 10, 1, 5000}, {11, 10, 1, 5000}, {30, 30, 2, 5000}, {30, 31, 2, 5000}},
         2,
         {true, true, true, true}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        sShots s(64, 64, 4);
        for (const sHit& h : c.fHits)
            s.At(h.fX, h.fY, h.fShot) = h.fValue;
        EXPECT_EQ(CHotPixelMultiNr(s.Params(true)).CosmicRayDetect(true), c.fClusters);
        for (size_t k = 0; k < c.fHits.size(); ++k) {
            const sHit& h = c.fHits[k];
            EXPECT_EQ(s.At(h.fX, h.fY, h.fShot), c.fRepaired[k] ? 1000 : h.fValue) << k;
        }
    }
    // A dark pixel of 300 with a shot of 900 is a hit; the repair is the mean of the others.
    {
        sShots s(64, 64, 4, 300);
        s.At(10, 10, 1) = 900;
        s.At(10, 11, 1) = 900;
        s.At(10, 11, 0) = 310;
        EXPECT_EQ(CHotPixelMultiNr(s.Params(true)).CosmicRayDetect(true), 1);
        EXPECT_EQ(s.At(10, 10, 1), 300);
        EXPECT_EQ(s.At(10, 11, 1), 303);   // (310 + 300 + 300) / 3
    }
    // A streak of 40 is one cluster, counted and left alone.
    {
        sShots s(64, 64, 4);
        for (int32_t x = 10; x < 50; ++x)
            s.At(x, 10, 0) = 5000;
        const std::vector<uint16_t> before = s.fPixels;
        EXPECT_EQ(CHotPixelMultiNr(s.Params(true)).CosmicRayDetect(true), 1);
        EXPECT_EQ(s.fPixels, before);
    }
    // Too many candidates: with discarding nothing changes; without, the rows searched up to the
    // limit are repaired and the rest stay.
    for (bool discard : {true, false}) {
        sShots s(256, 64, 4);
        for (int32_t y = 4; y < 60; y += 4)
            for (int32_t x = 4; x + 1 < 250; x += 5) {
                s.At(x, y, 1) = 5000;
                s.At(x + 1, y, 1) = 5000;
            }
        const std::vector<uint16_t> before = s.fPixels;
        TakeLogEntries();
        const int32_t result = CHotPixelMultiNr(s.Params(true)).CosmicRayDetect(discard);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "too many cosmic ray Candidates"));
        if (discard) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(s.fPixels, before);
        } else {
            // 49 pairs a row: the limit of 1024 passes in the eleventh row of pairs (row 44).
            EXPECT_EQ(result, 11 * 49);
            EXPECT_EQ(s.At(4, 44, 1), 1000);
            EXPECT_EQ(s.At(4, 48, 1), 5000);
        }
    }
}

namespace {
// A smooth field of 256 x 256 sensor positions, one sample per shot, with seeded noise; defects
// planted in single shots.
struct sShotField {
    enum eKind { eHot, eCold, eTwin, eZero, eListed, eStreak };
    struct sSite {
        int32_t fX, fY, fShot;
        eKind fKind;
        int32_t fLength = 1;
    };
    static constexpr int32_t kSize = 256;
    static constexpr double kSigma = 20;

    explicit sShotField(int32_t shots) : fShots(kSize, kSize, shots), fTruth(fShots.fPixels.size())
    {
        std::mt19937 random(2024 + uint32_t(shots));
        std::normal_distribution<double> noise(0, kSigma);
        for (int32_t y = 0; y < kSize; ++y)
            for (int32_t x = 0; x < kSize; ++x)
                for (int32_t s = 0; s < shots; ++s) {
                    const double shade = 1 + 0.3 * std::sin(x / 37.0) * std::cos(y / 53.0);
                    const double level = (y & 1) == 0 ? ((x & 1) == 0 ? 4000 : 6000) : ((x & 1) == 0 ? 6000 : 3000);
                    const size_t at = (size_t(y) * kSize + x) * shots + s;
                    fTruth[at] = level * shade;
                    fShots.fPixels[at] = uint16_t(std::lround(fTruth[at] + noise(random)));
                }
        fClean = fShots.fPixels;
        int32_t k = 0;
        for (int32_t y = 12; y < kSize - 12; y += 13)
            for (int32_t x = 12; x < kSize - 14; x += 15, ++k) {
                sSite site{x, y, k % shots, eKind(k % 6)};
                uint16_t& v = fShots.At(x, y, site.fShot);
                switch (site.fKind) {
                case eHot:
                    v = uint16_t(std::min(65535.0, v * 5.0));
                    break;
                case eCold:
                    v = uint16_t(v * 0.2);
                    break;
                case eTwin:
                    v = uint16_t(v * 5.0);
                    fShots.At(x + 2, y, site.fShot) = uint16_t(fShots.At(x + 2, y, site.fShot) * 5.0);
                    break;
                case eZero:
                    v = 0;
                    break;
                case eListed:
                    v = uint16_t(v * 1.6);
                    fListed.push_back({x, y});
                    break;
                case eStreak:
                    site.fLength = 2 + k % 5;
                    for (int32_t i = 0; i < site.fLength; ++i)
                        fShots.At(x + i, y + i / 2, site.fShot) = 30000;
                    break;
                }
                fSites.push_back(site);
            }
        // The list of the black frame, per sensor row, in sensor columns (left 0, top 0).
        for (int32_t y = 0; y < kSize; ++y) {
            std::vector<uint16_t> columns;
            for (const auto& l : fListed)
                if (l.second == y)
                    columns.push_back(uint16_t(l.first));
            fList.push_back(uint16_t(columns.size()));
            fList.insert(fList.end(), columns.begin(), columns.end());
        }
    }
    size_t Index(int32_t x, int32_t y, int32_t s) const { return (size_t(y) * kSize + x) * fShots.fShots + s; }
    bool Off(int32_t x, int32_t y, int32_t s) const
    {
        return std::fabs(fShots.fPixels[Index(x, y, s)] - fTruth[Index(x, y, s)]) > 3 * kSigma;
    }

    sShots fShots;
    std::vector<double> fTruth;
    std::vector<uint16_t> fClean;
    std::vector<sSite> fSites;
    std::vector<std::pair<int32_t, int32_t>> fListed;
    std::vector<uint16_t> fList;
};
}   // namespace

TEST(HotPixelMultiNr, RepairsPlantedDefectsOfEveryShot)
{
    CInstalledDebugManager<> debug;
    struct sCase {
        int32_t fShots;
        bool fTwin;
        bool fCosmic;
        // Regression figures: twin pairs with a sample still off, streak samples still off, and
        // clean samples changed anywhere. The cosmic-ray detection takes every pair and streak
        // (of 48 pairs and 189 streak samples), the sweep alone leaves most of them to it.
        int32_t fTwinsLeft;
        int32_t fStreakLeft;
        int32_t fCleanChanged;
    };
    const sCase cases[] = {{4, true, true, 0, 0, 0},     {6, true, true, 0, 0, 0},   {16, true, true, 0, 0, 0},
                           {4, false, true, 0, 0, 0},    {16, false, true, 0, 0, 0}, {4, true, false, 25, 84, 0},
                           {4, false, false, 48, 179, 0}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.fShots) + (c.fTwin ? " shots, twin" : " shots, extended") +
                     (c.fCosmic ? ", cosmic rays" : ", sweep only"));
        sShotField field(c.fShots);
        const std::vector<uint16_t> planted = field.fShots.fPixels;
        sHotPixelMultiNrParams p = field.fShots.Params(c.fTwin, true);
        p.fBlackHotPixels = field.fList.data();
        p.fBlackHotPixelsSize = int32_t(field.fList.size());
        {
            CHotPixelMultiNr repair(p);
            if (c.fCosmic)
                EXPECT_GT(repair.CosmicRayDetect(true), 0);
            ASSERT_TRUE(repair.Run());
        }
        int32_t streakLeft = 0;
        int32_t twinsLeft = 0;
        std::vector<bool> site(planted.size(), false);
        for (const auto& s : field.fSites) {
            const std::string where = std::to_string(s.fX) + "," + std::to_string(s.fY) + " shot " +
                                      std::to_string(s.fShot) + " kind " + std::to_string(int(s.fKind));
            switch (s.fKind) {
            case sShotField::eTwin:
                twinsLeft += field.Off(s.fX, s.fY, s.fShot) || field.Off(s.fX + 2, s.fY, s.fShot);
                site[field.Index(s.fX, s.fY, s.fShot)] = site[field.Index(s.fX + 2, s.fY, s.fShot)] = true;
                break;
            case sShotField::eStreak:
                for (int32_t i = 0; i < s.fLength; ++i) {
                    if (c.fCosmic)
                        EXPECT_FALSE(field.Off(s.fX + i, s.fY + i / 2, s.fShot)) << where << " sample " << i;
                    streakLeft += field.Off(s.fX + i, s.fY + i / 2, s.fShot);
                    site[field.Index(s.fX + i, s.fY + i / 2, s.fShot)] = true;
                }
                break;
            case sShotField::eListed:
                // The black frame lists the pixel, so every shot of it goes to its median.
                for (int32_t o = 0; o < c.fShots; ++o) {
                    EXPECT_FALSE(field.Off(s.fX, s.fY, o)) << where << " in shot " << o;
                    site[field.Index(s.fX, s.fY, o)] = true;
                }
                break;
            default:
                EXPECT_FALSE(field.Off(s.fX, s.fY, s.fShot)) << where;
                site[field.Index(s.fX, s.fY, s.fShot)] = true;
                break;
            }
            // The other shots of the pixel keep their samples.
            for (int32_t o = 0; o < c.fShots; ++o)
                if (o != s.fShot && s.fKind != sShotField::eListed)
                    EXPECT_EQ(field.fShots.At(s.fX, s.fY, o), planted[field.Index(s.fX, s.fY, o)]) << where;
        }
        int32_t changed = 0;
        for (size_t k = 0; k < planted.size(); ++k)
            if (!site[k])
                changed += field.fShots.fPixels[k] != field.fClean[k];
        EXPECT_EQ(twinsLeft, c.fTwinsLeft);
        EXPECT_EQ(streakLeft, c.fStreakLeft);
        EXPECT_EQ(changed, c.fCleanChanged);
    }
}

namespace {
// Records what the drivers hand to the repair.
class CRecordingRepair : public CShotHotPixelRepair {
public:
    void RunMultiShot(const sHotPixelMultiNrParams& params, bool cosmicRays) override
    {
        ++fCalls;
        fMulti = params;
        fRect = *params.fRect;
        fCosmic = cosmicRays;
    }
    void RunCFShot(const sHotPixelNrParams& params) override
    {
        ++fCalls;
        fSingle = params;
        fRect = *params.fRect;
    }
    int32_t fCalls = 0;
    sHotPixelMultiNrParams fMulti;
    sHotPixelNrParams fSingle;
    CXRect fRect;
    bool fCosmic = false;
};

struct sCrop {
    explicit sCrop(int32_t shots, const CXRect& rect = CXRect(0, 0, 32, 32))
    {
        const int32_t w = rect.fRight - rect.fLeft, h = rect.fBottom - rect.fTop;
        fPixels.assign(size_t(std::max(w, 1)) * std::max(h, 1) * std::max(shots, 1), 1000);
        fCrop.fBuffer = fPixels.data();
        fCrop.fBufferComponents = shots;
        fCrop.fWidth = w;
        fCrop.fRawBufferRect = rect;
        fCrop.fCCDType = 3;
        fCrop.fIsoGain = 2;
        fCrop.fSensitivityGain = 1.5;
        fCrop.fExposureGain = 1;
        fCrop.fIntegrationTimeMs = 100;
        fCrop.fExposureTimeMs = 100;
        fCrop.fBlackSD = 30;
        fCrop.fInputBlackLevel = 256;
        fCrop.fNoiseFilterBias = 2;
        fCrop.fBlackImage = fList;
        fCrop.fBlackImageSize = 3;
    }
    ~sCrop() { fCrop.fBlackImage = nullptr; }
    std::vector<uint16_t> fPixels;
    uint16_t fList[3] = {1, 5, 0};
    sRawCrop fCrop;
};
}   // namespace

TEST(MultiShotHotPixelDriver, HandsTheRepairItsValues)
{
    CInstalledDebugManager<> debug;
    // Four shots: the rectangle as it is; every figure from the crop.
    {
        sCrop c(4, CXRect(8, 16, 40, 48));
        CRecordingRepair r;
        CNoiseInterface::RunMultiShotHotPixelNr(&c.fCrop, r);
        ASSERT_EQ(r.fCalls, 1);
        const sHotPixelMultiNrParams& p = r.fMulti;
        EXPECT_EQ(p.fData, c.fPixels.data());
        EXPECT_EQ(p.fShots, 4);
        EXPECT_EQ(p.fWidth, 32);
        EXPECT_EQ(r.fRect, CXRect(8, 16, 40, 48));
        EXPECT_EQ(p.fLeft, 8);
        EXPECT_EQ(p.fTop, 16);
        EXPECT_EQ(p.fActiveWidth, 32);
        EXPECT_EQ(p.fActiveHeight, 32);
        EXPECT_EQ(p.fGain, 3);
        EXPECT_EQ(p.fBlackSD, 30);
        EXPECT_EQ(p.fBlackOffset, 256);
        EXPECT_EQ(p.fNoiseFilterBias, 2);
        EXPECT_EQ(p.fBoundFactor1, 5);
        EXPECT_EQ(p.fBoundFactor2, 10);
        EXPECT_EQ(p.fPass, 0);
        EXPECT_FALSE(p.fThreePass);
        EXPECT_FALSE(p.fLongExposure);
        EXPECT_DOUBLE_EQ(p.fNoiseWeight, std::min(1.0, 30 * 3 / 400.0));
        EXPECT_EQ(p.fSdFactHigh, CNoiseInterface::GetHotPixelSdFact(3, false, 100));
        EXPECT_EQ(p.fDetectTwinClusters, CNoiseInterface::GetDetectTwinClusters(3, false, 100, 2, 30));
        EXPECT_EQ(p.fCrossColorEstimation, CNoiseInterface::GetNoCrossColorEstimation(3, false, 100, 2, 30));
        EXPECT_EQ(p.fDarkInterpolation, CNoiseInterface::GetDarkInterpolation(100, 2, 3));
        EXPECT_EQ(p.fBlackHotPixels, c.fList);
        EXPECT_EQ(p.fBlackHotPixelsSize, 3);
        EXPECT_FALSE(r.fCosmic);
    }
    // Six and sixteen shots: every edge halved, halves away from zero.
    for (int32_t shots : {6, 16}) {
        sCrop c(shots, CXRect(-3, 5, 61, 47));
        CRecordingRepair r;
        CNoiseInterface::RunMultiShotHotPixelNr(&c.fCrop, r);
        EXPECT_EQ(r.fRect, CXRect(-2, 3, 31, 24)) << shots;
        EXPECT_EQ(r.fMulti.fLeft, -2);
        EXPECT_EQ(r.fMulti.fTop, 3);
        EXPECT_EQ(r.fMulti.fActiveWidth, 33);
        EXPECT_EQ(r.fMulti.fActiveHeight, 21);
    }
    // The bounding box cuts the working width and height only where its edge is above 0.
    {
        sCrop c(4, CXRect(0, 0, 40, 40));
        c.fCrop.fBoundingBox = CXRect(0, 0, 0, 30);
        CRecordingRepair r;
        CNoiseInterface::RunMultiShotHotPixelNr(&c.fCrop, r);
        EXPECT_EQ(r.fMulti.fActiveWidth, 40);
        EXPECT_EQ(r.fMulti.fActiveHeight, 30);
        c.fCrop.fBoundingBox = CXRect(0, 0, 25, 0);
        CNoiseInterface::RunMultiShotHotPixelNr(&c.fCrop, r);
        EXPECT_EQ(r.fMulti.fActiveWidth, 25);
        EXPECT_EQ(r.fMulti.fActiveHeight, 40);
    }
    // Gains, exposure factor, long exposures and the strength formula.
    {
        sCrop c(4);
        c.fCrop.fExposureGain = 0.011;
        CRecordingRepair r;
        CNoiseInterface::RunMultiShotHotPixelNr(&c.fCrop, r);
        EXPECT_DOUBLE_EQ(r.fMulti.fGain, 3 * 0.011);
        c.fCrop.fExposureGain = 0.01;
        CNoiseInterface::RunMultiShotHotPixelNr(&c.fCrop, r);
        EXPECT_DOUBLE_EQ(r.fMulti.fGain, 3);
        c.fCrop.fExposureGain = 1;
        c.fCrop.fIntegrationTimeMs = c.fCrop.fExposureTimeMs = 8000;
        CNoiseInterface::RunMultiShotHotPixelNr(&c.fCrop, r);
        EXPECT_TRUE(r.fMulti.fLongExposure);
        EXPECT_DOUBLE_EQ(r.fMulti.fNoiseWeight, std::min(1.0, 30 * 3 / 400.0 * 2 * 8000 / 3999));
        c.fCrop.fBlackSD = 5;
        c.fCrop.fIntegrationTimeMs = c.fCrop.fExposureTimeMs = 2500;
        CNoiseInterface::RunMultiShotHotPixelNr(&c.fCrop, r);
        EXPECT_FALSE(r.fMulti.fLongExposure);
        EXPECT_DOUBLE_EQ(r.fMulti.fNoiseWeight, 5 * 3 / 400.0);
        // Above 2000 ms the cosmic-ray detection runs without a key.
        EXPECT_TRUE(r.fCosmic);
    }
}

TEST(MultiShotHotPixelDriver, DebugKeysAndSensorRules)
{
    struct sCase {
        const char* fName;
        std::vector<std::string> fKeys;
        int32_t fCCDType;
        double fIsoGain;
        double fTimeMs;
        int32_t fCalls;
        bool fCosmic;
        bool fList;
    };
    const sCase cases[] = {
        {"plain", {}, 3, 2, 100, 1, false, true},
        {"noHotPixNr", {"noHotPixNr"}, 3, 2, 100, 0, false, true},
        {"NoblackHotPix", {"NoblackHotPix"}, 3, 2, 100, 1, false, false},
        {"Cosmic", {"Cosmic"}, 3, 2, 100, 1, true, true},
        {"at 2000 ms", {}, 3, 2, 2000, 1, false, true},
        {"above 2000 ms", {}, 3, 2, 2001, 1, true, true},
        {"NoCosmic", {"NoCosmic", "Cosmic"}, 3, 2, 3000, 1, false, true},
        {"type 15", {}, 15, 8, 5000, 0, false, true},
        {"type 15 forced", {"ForceMSHotPixNr"}, 15, 2, 100, 1, false, true},
        {"type 11 low gain", {}, 11, 2, 100, 0, false, true},
        {"type 11 gain 4", {}, 11, 4, 100, 1, false, true},
        {"type 13 1000 ms", {}, 13, 2, 1000, 1, false, true},
        {"type 13 999 ms", {}, 13, 2, 999, 0, false, true},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        CInstalledDebugManager<> debug;
        for (const std::string& key : c.fKeys)
            SetKey(debug.fManager, key);
        sCrop crop(4);
        crop.fCrop.fCCDType = c.fCCDType;
        crop.fCrop.fIsoGain = c.fIsoGain;
        crop.fCrop.fIntegrationTimeMs = crop.fCrop.fExposureTimeMs = c.fTimeMs;
        CRecordingRepair r;
        CNoiseInterface::RunMultiShotHotPixelNr(&crop.fCrop, r);
        EXPECT_EQ(r.fCalls, c.fCalls);
        if (r.fCalls == 0)
            continue;
        EXPECT_EQ(r.fCosmic, c.fCosmic);
        EXPECT_EQ(r.fMulti.fBlackHotPixels != nullptr, c.fList);
        EXPECT_EQ(r.fMulti.fBlackHotPixelsSize, c.fList ? 3 : 0);
    }
    // Crops that are no multi-shot buffer, or hold no samples, are refused with a log line.
    {
        CInstalledDebugManager<> debug;
        CRecordingRepair r;
        CNoiseInterface::RunMultiShotHotPixelNr(nullptr, r);
        for (int32_t shots : {1, 3, 0}) {
            sCrop crop(shots);
            CNoiseInterface::RunMultiShotHotPixelNr(&crop.fCrop, r);
        }
        sCrop empty(4, CXRect(0, 0, 0, 0));
        CNoiseInterface::RunMultiShotHotPixelNr(&empty.fCrop, r);
        CNoiseInterface::RunCFShotHotPixelNr(&empty.fCrop, r);
        EXPECT_EQ(r.fCalls, 0);
    }
}

TEST(MultiShotHotPixelDriver, LogFileInTheDumpFolder)
{
    CInstalledDebugManager<> debug;
    SetKey(debug.fManager, "LogNr");
    CTemporaryDumpFolder folder;
    const char* old = std::getenv("ZR_DUMP_DIR");
    const std::string saved = old ? old : "";
    setenv("ZR_DUMP_DIR", folder.Prefix().c_str(), 1);
    const std::filesystem::path here = std::filesystem::current_path() / "MultiHotPixLog.txt";
    sCrop crop(4);
    CRecordingRepair r;
    CNoiseInterface::RunMultiShotHotPixelNr(&crop.fCrop, r);
    CNoiseInterface::RunCFShotHotPixelNr(&crop.fCrop, r);
    EXPECT_EQ(r.fCalls, 2);
    EXPECT_TRUE(std::filesystem::exists(folder.Prefix() + "MultiHotPixLog.txt"));
    EXPECT_FALSE(std::filesystem::exists(here));
    if (old)
        setenv("ZR_DUMP_DIR", saved.c_str(), 1);
    else
        unsetenv("ZR_DUMP_DIR");
}

TEST(CFShotHotPixelDriver, HandsThePassItsValuesAndRepairs)
{
    CInstalledDebugManager<> debug;
    sCrop c(1, CXRect(0, 0, 40, 40));
    c.fCrop.fIntegrationTimeMs = c.fCrop.fExposureTimeMs = 5000;
    CRecordingRepair r;
    CNoiseInterface::RunCFShotHotPixelNr(&c.fCrop, r);
    ASSERT_EQ(r.fCalls, 1);
    EXPECT_EQ(r.fSingle.fData, c.fPixels.data());
    EXPECT_EQ(r.fRect, CXRect(0, 0, 40, 40));
    EXPECT_EQ(r.fSingle.fWidth, 40);
    EXPECT_TRUE(r.fSingle.fLongExposure);
    EXPECT_EQ(r.fSingle.fGain, 3);
    EXPECT_EQ(r.fSingle.fBoundFactor1, 5);
    EXPECT_EQ(r.fSingle.fBoundFactor2, 10);
    EXPECT_EQ(r.fSingle.fBlackOffset, 256);
    EXPECT_EQ(r.fSingle.fPass, 0);
    EXPECT_FALSE(r.fSingle.fThreePass);
    EXPECT_DOUBLE_EQ(r.fSingle.fNoiseWeight, CNoiseInterface::GetHotPixelStrength(false, 3, 3, 30, 5000));

    // Through the real pass: a hot sample goes, the rest stays.
    c.fPixels[size_t(20) * 40 + 20] = 9000;
    std::vector<uint16_t> expected = c.fPixels;
    expected[size_t(20) * 40 + 20] = 1000;
    CNoiseInterface::RunCFShotHotPixelNr(&c.fCrop);
    EXPECT_EQ(c.fPixels, expected);

    // And the multi-shot driver through the real repair.
    sCrop m(4, CXRect(0, 0, 40, 40));
    m.fPixels[(size_t(20) * 40 + 20) * 4 + 3] = 9000;
    std::vector<uint16_t> multiExpected = m.fPixels;
    multiExpected[(size_t(20) * 40 + 20) * 4 + 3] = 1000;
    CNoiseInterface::RunMultiShotHotPixelNr(&m.fCrop);
    EXPECT_EQ(m.fPixels, multiExpected);
}

TEST(HotPixelMultiNr, WorkersAgreeWithAModelOfTheirSteps)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    CInstalledDebugManager<> debug;
    struct sRun {
        std::vector<uint16_t> fBlock;   // 9 x 9 of the shot
        int32_t fGreen, fTwin, fListed, fDark, fMinStep, fStepHigh, fStepLow, fHotLevel, fFillLevel, fX, fY;
        uint16_t fBefore, fAfter;
    };
    std::vector<sRun> runs;
    std::mt19937 random(104);
    std::normal_distribution<double> noise(0, 1);
    std::uniform_int_distribution<int32_t> pick(0, 99);
    for (int32_t k = 0; k < 1500; ++k) {
        sRun r;
        r.fGreen = k % 2;
        r.fTwin = k / 2 % 2;
        r.fListed = pick(random) < 10;
        r.fDark = pick(random) < 50;
        const bool levelsOfTheSweep = pick(random) < 50;
        r.fMinStep = levelsOfTheSweep ? 700 : 20 + pick(random);
        r.fStepHigh = levelsOfTheSweep ? 1400 : 30 + pick(random);
        r.fStepLow = -r.fStepHigh / 3;
        r.fHotLevel = levelsOfTheSweep ? 819 : 500;
        r.fFillLevel = levelsOfTheSweep ? 87 : 600;
        r.fX = 6 + r.fGreen;
        r.fY = 6;
        const double level = 20 + 60 * pick(random);
        const double spread = (pick(random) < 50 ? 0.01 : 0.08) * level;
        const int32_t zeros = pick(random) < 60 ? 0 : pick(random) % 6;
        r.fBlock.assign(81, 0);
        for (uint16_t& v : r.fBlock)
            v = uint16_t(std::clamp(level + spread * noise(random), 1.0, 65535.0));
        for (int32_t z = 0; z < zeros; ++z)
            r.fBlock[size_t(pick(random) % 81)] = 0;
        const int32_t centre = pick(random);
        uint16_t& c = r.fBlock[40];
        c = centre < 15   ? 0
            : centre < 40 ? uint16_t(level * (2 + pick(random) / 20.0))
            : centre < 55 ? uint16_t(level * 0.3)
            : centre < 70 ? uint16_t(level * (1.1 + pick(random) / 500.0))
                          : c;
        // Some marked samples without any support around them.
        if (c == 0 && pick(random) < 30)
            for (int32_t dy = -1; dy <= 1; ++dy)
                for (int32_t dx = -1; dx <= 1; ++dx)
                    r.fBlock[size_t(4 + dy) * 9 + 4 + dx] = 0;
        // Into shot 2 of a 4-shot block whose other shots hold unrelated values.
        sShotCase block(1000, 2);
        for (int32_t dy = -4; dy <= 4; ++dy)
            for (int32_t dx = -4; dx <= 4; ++dx)
                block.At(dy, dx) = r.fBlock[size_t(dy + 4) * 9 + dx + 4];
        r.fBefore = c;
        auto worker = [&r](CHotPixelMultiNr& o, const sHotSamples& p, const sHotOutput& q) {
            if (p(0, 0) == 0)
                o.FillMarkedPixel(p, r.fX, r.fY, r.fFillLevel, q);
            else if (r.fGreen)
                o.fDetectTwinClusters
                    ? o.ScreenGreenPixel(p, r.fMinStep, r.fStepHigh, r.fStepLow, r.fHotLevel, q, r.fListed, 1)
                    : o.ScreenGreenPixelExtended(p, r.fMinStep, r.fStepHigh, r.fStepLow, r.fHotLevel, q, r.fListed, 1);
            else
                o.fDetectTwinClusters
                    ? o.ScreenRBPixel(p, r.fMinStep, r.fStepHigh, r.fStepLow, r.fHotLevel, q, r.fListed)
                    : o.ScreenRBPixelExtended(p, r.fMinStep, r.fStepHigh, r.fStepLow, r.fHotLevel, q, r.fListed);
        };
        r.fAfter = block.Run(worker, r.fTwin != 0, r.fDark != 0, r.fX, r.fY);
        runs.push_back(std::move(r));
    }
    std::vector<double> input;
    for (const sRun& r : runs) {
        input.insert(input.end(), r.fBlock.begin(), r.fBlock.end());
        input.insert(input.end(), {double(r.fGreen), double(r.fTwin), double(r.fListed), double(r.fDark),
                                   double(r.fMinStep), double(r.fStepHigh), double(r.fStepLow), double(r.fHotLevel),
                                   double(r.fFillLevel), double(r.fX), double(r.fY)});
    }
    std::vector<double> model;
    ASSERT_TRUE(RunNumpy(kHotMultiModel, input, model));
    ASSERT_EQ(model.size(), 2 * runs.size());
    int32_t counts[5] = {};
    for (size_t k = 0; k < runs.size(); ++k) {
        const sRun& r = runs[k];
        const int32_t outcome = int32_t(model[2 * k]);
        const double value = model[2 * k + 1];
        ++counts[outcome];
        const std::string what = "case " + std::to_string(k) + " outcome " + std::to_string(outcome);
        switch (outcome) {
        case 0:
            EXPECT_EQ(r.fAfter, r.fBefore) << what;
            break;
        case 2:
            EXPECT_EQ(r.fAfter, uint16_t(value)) << what;
            break;
        case 3:
            EXPECT_EQ(r.fAfter, 0) << what;
            break;
        case 4:
            // The colour's decision keeps the mark or the estimate is written.
            EXPECT_TRUE(r.fAfter == 0 || r.fAfter == uint16_t(int32_t(value))) << what << " value " << value;
            break;
        default:
            break;   // the colour's test decides
        }
    }
    // Every outcome is reached often.
    for (int32_t outcome = 0; outcome < 5; ++outcome)
        EXPECT_GT(counts[outcome], 20) << outcome;
}
