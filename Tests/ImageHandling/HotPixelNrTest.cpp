// The hot-pixel pass object, its screening, tests and fill of one sample, and whole passes.
#include "HotPixelTestSupport.h"
#include "ImageTestSupport.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "UMosaicImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

namespace {
void SetKey(CDebugManager& manager, std::string name, double value)
{
    manager.SetKey(name, false, value);
}

std::unique_ptr<CHotPixelNr> MakeObject(std::vector<uint16_t>& pixels, const CXRect& rect, int32_t width,
                                        const std::function<void(sHotPixelNrParams&)>& adjust = {})
{
    sHotPixelNrParams params = HotParams(pixels.data(), rect, width, true);
    if (adjust)
        adjust(params);
    return std::make_unique<CHotPixelNr>(params);
}
}   // namespace

TEST(HotPixelNr, ConstructorDerivesItsFiguresOnce)
{
    CInstalledDebugManager<> debug;
    std::vector<uint16_t> pixels(64, 1000);
    const CXRect rect(0, 2, 8, 10);
    struct sCase {
        std::function<void(sHotPixelNrParams&)> fAdjust;
        std::function<void(const CHotPixelNr&)> fCheck;
    };
    const sCase cases[] = {
        {[](auto& p) { p.fBlackSD = 12; }, [](const auto& o) { EXPECT_EQ(o.fBlackSD, 20); }},
        {[](auto& p) { p.fBlackSD = 35; }, [](const auto& o) { EXPECT_EQ(o.fBlackSD, 35); }},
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
        {[](auto&) {},
         [](const auto& o) {
             EXPECT_EQ(o.fSDFact, 3);
             EXPECT_EQ(o.fDiffMinMaxFact, 1.4);
             EXPECT_EQ(o.fMaxRidgeContrib, 2);
             EXPECT_EQ(o.fW, 8);
             EXPECT_EQ(o.fH, 8);
             EXPECT_EQ(o.fW2, 16);
             EXPECT_EQ(o.fBrightLevel, 8191);
             EXPECT_EQ(o.fClipLevel, 23405);
             EXPECT_EQ(o.GetImage()->GetBayerPhase(), 0);
         }},
    };
    for (const sCase& c : cases)
        c.fCheck(*MakeObject(pixels, rect, 8, c.fAdjust));

    SetKey(debug.fManager, "SDFactAll", 2.5);
    SetKey(debug.fManager, "DiffMinMaxFactAll", 0);
    SetKey(debug.fManager, "MaxRidgeContrib", 1.5);
    const auto tuned = MakeObject(pixels, rect, 8);
    EXPECT_EQ(tuned->fSDFact, 2.5);
    EXPECT_EQ(tuned->fDiffMinMaxFact, 0);     // a key set to 0 is 0, not the default
    EXPECT_EQ(tuned->fMaxRidgeContrib, 1.5);

    // The object wraps the caller's samples and leaves them behind when it goes.
    auto object = MakeObject(pixels, rect, 8);
    EXPECT_EQ(object->GetImage()->fBuffer, pixels.data());
    object.reset();
    EXPECT_EQ(pixels[63], 1000);
}

TEST(HotPixelNr, GainFlags)
{
    struct sCase {
        double fGain, fSD;
        bool fShort, fLong;
    };
    const sCase cases[] = {{10, 41, true, true}, {16, 1, true, true}, {4, 25, false, true}, {2, 30, false, false}};
    for (const sCase& c : cases) {
        EXPECT_EQ(HotPixelGainFlags(false, c.fGain, c.fSD), c.fShort) << c.fGain;
        EXPECT_EQ(HotPixelGainFlags(true, c.fGain, c.fSD), c.fLong) << c.fGain;
    }
}

TEST(HotPixelNr, PassLimits)
{
    CInstalledDebugManager<> debug;
    std::vector<uint16_t> pixels(64);
    const CXRect rect(0, 0, 8, 8);
    struct sCase {
        double fGain, fSD;
        int32_t fOffset, fBias;
        bool fTwin;
        sHotPassLimits fLimits;
    };
    const sCase cases[] = {
        {1, 20, 0, 0, true, {1400, 1400, 700, 819, 87, -466}},
        {16, 60, 0, 0, false, {211, 211, 105, 84, 42, -70}},
        {2, 30, 512, 0, true, {1400, 1912, 700, 921, 554, -637}},
        {16, 20, 0, 3, false, {391, 391, 195, 84, 42, -130}},    // bias 3 / 2 = 1: 6 x black SD
        {16, 20, 0, -3, false, {431, 431, 215, 84, 42, -143}},   // bias -3 / 2 = -1: 4 x black SD
    };
    for (const sCase& c : cases) {
        const auto object = MakeObject(pixels, rect, 8, [&](sHotPixelNrParams& p) {
            p.fGain = c.fGain;
            p.fBlackSD = c.fSD;
            p.fBlackOffset = c.fOffset;
            p.fNoiseFilterBias = c.fBias;
            p.fDetectTwinClusters = c.fTwin;
        });
        const sHotPassLimits l = object->PassLimits();
        EXPECT_EQ(l.fStepBase, c.fLimits.fStepBase) << c.fGain;
        EXPECT_EQ(l.fStepHigh, c.fLimits.fStepHigh) << c.fGain;
        EXPECT_EQ(l.fMinStep, c.fLimits.fMinStep) << c.fGain;
        EXPECT_EQ(l.fHotLevel, c.fLimits.fHotLevel) << c.fGain;
        EXPECT_EQ(l.fFillLevel, c.fLimits.fFillLevel) << c.fGain;
        EXPECT_EQ(l.fStepLow, c.fLimits.fStepLow) << c.fGain;
    }
}

TEST(HotPixelNr, ScreeningOfOneSample)
{
    CInstalledDebugManager<> debug;
    enum eCall { eTwinRB, eExtendedRB };
    struct sCase {
        const char* fName;
        eCall fCall;
        std::function<void(sNeighbourhood&)> fSetUp;
        bool fDark;
        uint16_t fExpected;
        int32_t fMinStep = 105, fStepHigh = 211, fStepLow = -70;
    };
    const sCase cases[] = {
        {"hot among equals goes to the test and is replaced", eTwinRB, [](auto& n) { n.At(0, 0) = 5000; }, false, 1000},
        {"within the ratio band stays", eTwinRB, [](auto& n) { n.At(0, 0) = 1100; }, false, 1100},
        {"a hot twin in the ring is dropped", eTwinRB,
         [](auto& n) {
             n.At(0, 0) = 5000;
             n.At(2, 2) = 5000;
         },
         false, 1000},
        {"extended mode keeps the candidate beside its twin", eExtendedRB,
         [](auto& n) {
             n.At(0, 0) = 5000;
             n.At(2, 2) = 5000;
         },
         false, 5000},
        {"a step below minStep from the left neighbour stays", eExtendedRB, [](auto& n) { n.At(0, 0) = 990; }, true, 990},
        {"a cold candidate is raised with dark interpolation", eExtendedRB, [](auto& n) { n.At(0, 0) = 200; }, true,
         1000, 150, 300, -100},
        {"and stays dark without it", eExtendedRB, [](auto& n) { n.At(0, 0) = 200; }, false, 200, 150, 300, -100},
        {"between low and high of its ring it stays", eExtendedRB,
         [](auto& n) {
             n.At(0, 0) = 950;
             n.At(-2, -2) = 900;
             n.At(2, 2) = 1100;
         },
         false, 950, 0, 0, 0},
        {"near-clipping greens keep a bright red", eTwinRB,
         [](auto& n) {
             n.At(0, 0) = 60000;
             for (const auto& o : HotSets::kCross)
                 n.At(o.fDy, o.fDx) = 30000;
         },
         false, 60000},
    };
    for (const sCase& c : cases) {
        sNeighbourhood n;
        c.fSetUp(n);
        sHotObject object(n, c.fCall == eTwinRB);
        object->fDarkInterpolation = c.fDark;
        n.StartOutput();
        if (c.fCall == eTwinRB)
            object->ScreenRBPixel(n.Source(), c.fMinStep, c.fStepHigh, c.fStepLow, 819, n.Output());
        else
            object->ScreenRBPixelExtended(n.Source(), c.fMinStep, c.fStepHigh, c.fStepLow, 819, n.Output());
        EXPECT_EQ(n.Out(0, 0), c.fExpected) << c.fName;
    }
}

TEST(HotPixelNr, TestsReplaceOnTheSpotWhereAMarkedGreenTouchesAHotSample)
{
    CInstalledDebugManager<> debug;
    // One marked direct green (i = 1), v far above d + 4e and b + 4e: replaced here by the ring
    // estimate, and the marked green filled.
    sNeighbourhood n;
    n.At(0, 0) = 5000;
    n.At(0, -1) = 0;
    sHotObject object(n, true);
    n.StartOutput();
    EXPECT_TRUE(object->TestRBPixel(n.Source(), true, 1000, n.Output(), 1, 1000, 10));
    EXPECT_EQ(n.Out(0, 0), 1000);
    EXPECT_EQ(n.Out(0, -1), 1000);

    // Without the marked green the upper limit decides: hot, for the caller to replace.
    n.At(0, -1) = 1000;
    n.StartOutput();
    EXPECT_FALSE(object->TestRBPixel(n.Source(), true, 1000, n.Output(), 0, 1000, 10));
    EXPECT_EQ(n.Out(0, 0), 5000);
}

TEST(HotPixelNr, ExtendedGreenDecision)
{
    CInstalledDebugManager<> debug;
    // One marked direct neighbour; near greens whose trimmed level is 1000, spread about 5.8 and
    // high 1010, so that with one marked sample k = 4 x 5.77 = 23.1: above 1033 is replaced
    // here, above 1023 is hot, and at or below 1023 the upper limit decides.
    struct sCase {
        uint16_t fValue;
        bool fStays;
        uint16_t fExpected;
    };
    const sCase cases[] = {{1100, true, 1000}, {1030, false, 1030}, {1020, true, 1020}};
    for (const sCase& c : cases) {
        sNeighbourhood n;
        const uint16_t near[8] = {1000, 1000, 980, 1000, 1020, 990, 1010, 1000};
        for (int32_t k = 0; k < 8; ++k)
            n.At(HotSets::kNearGreens[k].fDy, HotSets::kNearGreens[k].fDx) = near[k];
        n.At(0, 1) = 0;
        n.At(0, 0) = c.fValue;
        sHotObject object(n, false);
        n.StartOutput();
        EXPECT_EQ(object->GreenDecisionExtended(n.Source(), true, n.Output(), 1, 1), c.fStays) << c.fValue;
        EXPECT_EQ(n.Out(0, 0), c.fExpected) << c.fValue;
        EXPECT_EQ(n.Out(0, 1), c.fValue == 1100 ? 1000 : 0) << c.fValue;   // filled only by a replacement
    }
}

TEST(HotPixelNr, CrossColourFlagSelectsTheInterpolatedInnerRing)
{
    CInstalledDebugManager<> debug;
    // Bright direct greens: the measured inner ring sees them, the one interpolated from the
    // diagonals does not, so the two upper limits differ and a candidate between them is hot
    // with the flag set and stays with it clear.
    sNeighbourhood n;
    for (const auto& o : HotSets::kCross)
        n.At(o.fDy, o.fDx) = 4000;
    for (const auto& o : HotSets::kDiagonals)
        n.At(o.fDy, o.fDx) = 100;     // scaled by at most 10: 1000 in green units
    sHotObject object(n, false);
    const double measured = object->RBUpperLimitExtended(n.Source(), false);
    const double interpolated = object->RBUpperLimitExtended(n.Source(), true);
    ASSERT_LT(interpolated + 2, measured);
    n.At(0, 0) = uint16_t((interpolated + measured) / 2);
    for (bool flag : {false, true}) {
        object->fCrossColorEstimation = flag;
        n.StartOutput();
        EXPECT_EQ(object->TestRBPixelExtended(n.Source(), false, 1000, n.Output(), 0, 1000, 10), !flag);
    }
    // The flag reaches the object by position from the parameter record.
    std::vector<uint16_t> pixels(64);
    const CXRect rect(0, 0, 8, 8);
    sHotPixelNrParams params = HotParams(pixels.data(), rect, 8, false);
    params.fCrossColorEstimation = true;
    EXPECT_TRUE(CHotPixelNr(params).fCrossColorEstimation);
}

TEST(HotPixelNr, FillOfMarkedPixels)
{
    CInstalledDebugManager<> debug;
    const sHotOffset kRBFill[8] = {{0, -2}, {-2, 0}, {0, 2}, {2, 0}, {-2, -2}, {-2, 2}, {2, -2}, {2, 2}};
    struct sCase {
        const char* fName;
        std::vector<uint16_t> fFill;   // the red fill set, in its order
        std::function<void(sNeighbourhood&)> fMore;
        bool fWritten;
        uint16_t fExpected;
    };
    const sCase cases[] = {
        {"trimmed mean above the median", {1000, 1010, 1020, 1030, 1040, 1050, 1060, 1070}, {}, true, 1035},
        {"dark horizontal neighbours", {60, 1000, 70, 1000, 1000, 1000, 1000, 1000}, {}, false, 0},
        {"one dark neighbour marked goes on", {0, 1000, 70, 1000, 1000, 1000, 1000, 1000}, {}, true, 1000},
        {"no direct support",
         {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000},
         [](auto& n) {
             for (const auto& o : HotSets::kInnerRing)
                 n.At(o.fDy, o.fDx) = 0;
         },
         false, 0},
        {"five marked, three alike", {0, 800, 0, 800, 0, 800, 0, 0}, {}, true, 0},
        {"five marked, three spread", {0, 700, 0, 800, 0, 900, 0, 0}, {}, false, 0},
    };
    for (const sCase& c : cases) {
        sNeighbourhood n;
        for (int32_t k = 0; k < 8; ++k)
            n.At(kRBFill[k].fDy, kRBFill[k].fDx) = c.fFill[k];
        n.At(0, 0) = 0;
        if (c.fMore)
            c.fMore(n);
        sHotObject object(n, true);
        n.StartOutput();
        EXPECT_EQ(object->FillMarkedPixel(n.Source(), 6, 6, 87, n.Output()), c.fWritten) << c.fName;
        EXPECT_EQ(n.Out(0, 0), c.fExpected) << c.fName;
    }

    // Phase 1 makes an even/even sample a green one: the estimate comes from the diagonals.
    sNeighbourhood n;
    for (const auto& o : HotSets::kDiagonals)
        n.At(o.fDy, o.fDx) = 1200;
    for (const sHotOffset o : {sHotOffset{-2, -2}, {-2, 2}, {2, -2}, {2, 2}})
        n.At(o.fDy, o.fDx) = 500;
    n.At(0, 0) = 0;
    sHotObject object(n, true);
    object->GetImage()->fPhase = 1;
    n.StartOutput();
    EXPECT_TRUE(object->FillMarkedPixel(n.Source(), 6, 6, 87, n.Output()));
    EXPECT_EQ(n.Out(0, 0), 1100);    // green set {1000 x 4, 1200 x 4}; the red set would give 750
}

namespace {
// A width x height mosaic of one value.
struct sMosaic {
    sMosaic(int32_t width, int32_t height, uint16_t fill = 1000)
        : fWidth(width), fHeight(height), fRect(0, 0, width, height), fPixels(size_t(width) * height, fill) {}
    uint16_t& At(int32_t x, int32_t y) { return fPixels[size_t(y) * fWidth + x]; }
    std::unique_ptr<CHotPixelNr> Object(bool twin, bool dark)
    {
        sHotPixelNrParams params = HotParams(fPixels.data(), fRect, fWidth, twin);
        params.fDarkInterpolation = dark;
        return std::make_unique<CHotPixelNr>(params);
    }
    int32_t fWidth, fHeight;
    CXRect fRect;
    std::vector<uint16_t> fPixels;
};
}   // namespace

TEST(HotPixelPass, ScreensOnlyTheInteriorAndSmallMosaicsNotAtAll)
{
    CInstalledDebugManager<> debug;
    for (bool twin : {true, false}) {
        // Odd width 25: columns 6 to 19; even height 24: rows 6 to 17.
        sMosaic m(25, 24);
        struct sHot {
            int32_t fX, fY;
            bool fInside;
        };
        const sHot hots[] = {{5, 10, false}, {10, 5, false}, {11, 10, true}, {19, 14, true},
                             {20, 7, false}, {8, 17, true},  {14, 18, false}};
        for (const sHot& h : hots)
            m.At(h.fX, h.fY) = 6000;
        m.At(15, 8) = 0;
        ASSERT_TRUE(m.Object(twin, true)->RunPass());
        for (const sHot& h : hots)
            EXPECT_EQ(m.At(h.fX, h.fY), h.fInside ? 1000 : 6000) << h.fX << "," << h.fY << " twin " << twin;
        EXPECT_EQ(m.At(15, 8), 1000);
        for (int32_t y = 0; y < 24; ++y)
            for (int32_t x = 0; x < 25; ++x)
                if (m.At(x, y) != 1000 && m.At(x, y) != 6000)
                    ADD_FAILURE() << x << "," << y << " became " << m.At(x, y);
    }
    // 12 rows or 12 columns: nothing to screen, still a pass.
    for (const auto& [w, h] : {std::pair{12, 40}, std::pair{40, 12}}) {
        sMosaic m(w, h);
        m.At(6, 6) = 6000;
        m.At(7, 7) = 0;
        const std::vector<uint16_t> before = m.fPixels;
        EXPECT_TRUE(m.Object(true, true)->RunPass());
        EXPECT_EQ(m.fPixels, before);
    }
}

TEST(HotPixelPass, DecidesFromTheSnapshot)
{
    CInstalledDebugManager<> debug;
    // A hot red with its right-hand green marked: the red's replacement writes a green mean into
    // the marked green (1120, from the bright corners of that green's ring). The green is still
    // 0 in the snapshot, so the pass then fills it from its own fill set (1000) instead of
    // screening the value just written.
    sMosaic m(24, 24);
    m.At(10, 10) = 5000;
    m.At(11, 10) = 0;
    for (const auto& [x, y] : {std::pair{9, 8}, std::pair{13, 8}, std::pair{9, 12}, std::pair{13, 12}})
        m.At(x, y) = 1400;
    ASSERT_TRUE(m.Object(true, true)->RunPass());
    EXPECT_EQ(m.At(10, 10), 1000);
    EXPECT_EQ(m.At(11, 10), 1000);
}

TEST(HotPixelPass, DumpsCarryTheProcessWideCounter)
{
    CInstalledDebugManager<> debug;
    SetKey(debug.fManager, "DumpHotNr", 1);
    CTemporaryDumpFolder folder;
    sMosaic m(256, 256);
    HotPixelDumpCounter() = 3;
    auto object = m.Object(true, false);
    object->GetImage()->fDumpFolder = folder.Prefix();
    ASSERT_TRUE(object->RunPass());
    EXPECT_EQ(folder.Files(), (std::vector<std::string>{"BefHotNr3W256H256.raw", "hotDump3W256H256.raw"}));
    EXPECT_EQ(HotPixelDumpCounter().load(), 4);
    auto next = m.Object(true, false);
    next->GetImage()->fDumpFolder = folder.Prefix();
    ASSERT_TRUE(next->RunCFShotPass());
    EXPECT_EQ(folder.Files().size(), 4u);
    EXPECT_EQ(folder.Files()[0], "BefHotNr3W256H256.raw");
    EXPECT_EQ(folder.Files()[1], "BefHotNr4W256H256.raw");
    HotPixelDumpCounter() = 0;
}

TEST(HotPixelPass, AMosaicWithoutPixelsIsNotAPass)
{
    CInstalledDebugManager<> debug;
    const CXRect rect(0, 0, 64, 64);
    sHotPixelNrParams params = HotParams(nullptr, rect, 64, true);
    CHotPixelNr object(params);
    EXPECT_FALSE(object.RunPass());
    EXPECT_FALSE(object.RunCFShotPass());
}

namespace {
// A smooth colour field with seeded noise and injected defects on a grid of isolated sites.
struct sDefectField {
    enum eKind { eHot, eCold, eTwin, eZero };
    struct sSite {
        int32_t fX, fY;
        eKind fKind;
    };
    static constexpr int32_t kSize = 256;
    static constexpr double kSigma = 20;

    sDefectField()
        : fMosaic(kSize, kSize), fTruth(size_t(kSize) * kSize), fNoisy(size_t(kSize) * kSize)
    {
        std::mt19937 random(2024);
        std::normal_distribution<double> noise(0, kSigma);
        for (int32_t y = 0; y < kSize; ++y)
            for (int32_t x = 0; x < kSize; ++x) {
                const double shade = 1 + 0.3 * std::sin(x / 37.0) * std::cos(y / 53.0);
                const double level = (y & 1) == 0 ? ((x & 1) == 0 ? 4000 : 6000) : ((x & 1) == 0 ? 6000 : 3000);
                const size_t at = size_t(y) * kSize + x;
                fTruth[at] = level * shade;
                fNoisy[at] = uint16_t(std::lround(fTruth[at] + noise(random)));
            }
        fMosaic.fPixels = fNoisy;
        int32_t k = 0;
        for (int32_t y = 10; y < kSize - 10; y += 9)
            for (int32_t x = 10; x < kSize - 10; x += 11, ++k) {
                const sSite site{x, y, eKind(k % 4)};
                uint16_t& v = fMosaic.At(x, y);
                switch (site.fKind) {
                case eHot: v = uint16_t(std::min(65535.0, v * 5.0)); break;
                case eCold: v = uint16_t(v * 0.2); break;
                case eTwin:
                    v = uint16_t(v * 5.0);
                    fMosaic.At(x + 2, y) = uint16_t(fMosaic.At(x + 2, y) * 5.0);
                    break;
                case eZero: v = 0; break;
                }
                fSites.push_back(site);
            }
    }
    double Truth(int32_t x, int32_t y) const { return fTruth[size_t(y) * kSize + x]; }
    bool NearSite(int32_t x, int32_t y) const
    {
        for (const sSite& s : fSites)
            if (std::abs(x - s.fX) <= 4 && std::abs(y - s.fY) <= 2)
                return true;
        return false;
    }

    sMosaic fMosaic;
    std::vector<double> fTruth;
    std::vector<uint16_t> fNoisy;
    std::vector<sSite> fSites;
};
}   // namespace

TEST(HotPixelPass, RepairsInjectedDefectsOfASmoothField)
{
    CInstalledDebugManager<> debug;
    struct sCase {
        bool fTwin, fDark;
        int32_t fPasses;
        int32_t fTwinsLeft;      // pairs with a sample still off after the passes (regression figures)
        bool fCFShot = false;
    };
    // Twin-cluster mode repairs a red or blue pair at once; of a green pair the brighter one goes
    // first and its partner in the next pass. Extended mode leaves pairs to the twin detection.
    const sCase cases[] = {{true, false, 1, 79}, {true, true, 2, 2}, {false, true, 1, 148},
                           {false, false, 1, 148}, {false, true, 1, 148, true}};
    for (const sCase& c : cases) {
        sDefectField field;
        const std::vector<uint16_t> injected = field.fMosaic.fPixels;
        for (int32_t pass = 0; pass < c.fPasses; ++pass)
            ASSERT_TRUE(c.fCFShot ? field.fMosaic.Object(c.fTwin, c.fDark)->RunCFShotPass()
                                  : field.fMosaic.Object(c.fTwin, c.fDark)->RunPass());
        const double limit = 3 * sDefectField::kSigma;
        auto off = [&](int32_t x, int32_t y) { return std::fabs(field.fMosaic.At(x, y) - field.Truth(x, y)) > limit; };
        int32_t twinsLeft = 0;
        for (const auto& s : field.fSites) {
            const uint16_t after = field.fMosaic.At(s.fX, s.fY);
            const std::string where = std::to_string(s.fX) + "," + std::to_string(s.fY);
            switch (s.fKind) {
            case sDefectField::eHot: EXPECT_FALSE(off(s.fX, s.fY)) << "hot " << where; break;
            case sDefectField::eCold:
                // A cold sample is raised only with dark interpolation.
                if (c.fDark)
                    EXPECT_FALSE(off(s.fX, s.fY)) << "cold " << where;
                else
                    EXPECT_EQ(after, injected[size_t(s.fY) * 256 + s.fX]) << "cold " << where;
                break;
            case sDefectField::eTwin: twinsLeft += off(s.fX, s.fY) || off(s.fX + 2, s.fY); break;
            case sDefectField::eZero:
                if (c.fDark)
                    EXPECT_FALSE(off(s.fX, s.fY)) << "zero " << where;
                else
                    EXPECT_EQ(after, 0) << "zero " << where;
                break;
            }
        }
        EXPECT_EQ(twinsLeft, c.fTwinsLeft) << "twin " << c.fTwin << " passes " << c.fPasses;
        // No clean sample away from the defects is touched.
        int32_t changed = 0;
        for (int32_t y = 0; y < 256; ++y)
            for (int32_t x = 0; x < 256; ++x)
                if (!field.NearSite(x, y))
                    changed += field.fMosaic.At(x, y) != field.fNoisy[size_t(y) * 256 + x];
        EXPECT_EQ(changed, 0) << "twin " << c.fTwin << " dark " << c.fDark;
    }
}
