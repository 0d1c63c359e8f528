// Dark-spot detection after the first hot-pixel pass: the scan against an independent model,
// the sliding window, the merge of near spots, the ring walk and surface fit of one spot, the
// correction, and the whole detection through the noise-reduction driver.
#include "ExternalProgram.h"
#include "ImageTestSupport.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "NumpyReference.h"
#include "UGeometry.h"
#include "UHotPixelNr.h"
#include "ULeastSquares.h"
#include "UMosaicImage.h"
#include "UNoiseInterface.h"
#include "URawCrop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {
void SetKey(CDebugManager& manager, std::string name, double value = 1)
{
    manager.SetKey(name, false, value);
}

void RemoveKey(CDebugManager& manager, std::string name)
{
    manager.RemoveKey(name, false);
}

struct sPlantedSpot {
    int32_t fX, fY;
    double fGain;    // at the centre
    double fSigma;   // in samples
};

// A smooth field around 2000 (each colour its own level, a gentle slope) with 1.5 % seeded
// noise, darkened by Gaussian spots. The clean field is kept as the truth.
struct sSpotField {
    sSpotField(int32_t width, int32_t height, uint32_t seed, const std::vector<sPlantedSpot>& spots = {},
               double noise = 0.015)
        : fWidth(width), fHeight(height), fClean(size_t(width) * height), fSamples(fClean.size()),
          fRect(0, 0, width, height)
    {
        std::mt19937 random(seed);
        std::normal_distribution<double> gauss(0, 1);
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) {
                const int32_t c = ((x ^ y) & 1) ? 1 : 2 * (y & 1);
                const double level = (c == 0   ? 1900
                                      : c == 1 ? 2050
                                               : 1800) *
                                     (1 + 0.04 * x / width + 0.03 * y / height);
                const double clean = level * (1 + noise * gauss(random));
                double gain = 1;
                for (const sPlantedSpot& s : spots) {
                    const double r2 = double(x - s.fX) * (x - s.fX) + double(y - s.fY) * (y - s.fY);
                    gain *= 1 - (1 - s.fGain) * std::exp(-r2 / (2 * s.fSigma * s.fSigma));
                }
                fClean[size_t(y) * width + x] = uint16_t(std::clamp(clean, 0.0, 65535.0));
                fSamples[size_t(y) * width + x] = uint16_t(std::clamp(clean * gain, 0.0, 65535.0));
            }
    }
    uint16_t& At(int32_t x, int32_t y) { return fSamples[size_t(y) * fWidth + x]; }
    std::unique_ptr<CHotPixelNr> Object()
    {
        sHotPixelNrParams params;
        params.fData = fSamples.data();
        params.fRect = &fRect;
        params.fWidth = fWidth;
        params.fBlackSD = 20;
        params.fSdFactHigh = 3;
        return std::make_unique<CHotPixelNr>(params);
    }
    std::unique_ptr<CMosaicImage> Image()
    {
        return std::make_unique<CMosaicImage>(fWidth, fHeight, 1, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer,
                                              fSamples.data(), -1, 0);
    }

    int32_t fWidth, fHeight;
    std::vector<uint16_t> fClean, fSamples;
    CXRect fRect;
};

struct sFoundSpot {
    int32_t fX = 0, fY = 0;
    double fValues[9] = {};   // local means, x moments, y moments
};

std::vector<sFoundSpot> Found(const tSpotList& list)
{
    std::vector<sFoundSpot> found;
    for (const sSpotData* s : list) {
        sFoundSpot f;
        f.fX = s->fX;
        f.fY = s->fY;
        for (int32_t c = 0; c < 3; ++c) {
            f.fValues[c] = s->fLocalMean[c];
            f.fValues[3 + c] = s->fMomentX[c];
            f.fValues[6 + c] = s->fMomentY[c];
        }
        found.push_back(f);
    }
    return found;
}

void Release(tSpotList& list)
{
    for (sSpotData* s : list)
        delete s;
    list.clear();
}

std::string TempPath(const char* stem)
{
    char path[64];
    std::snprintf(path, sizeof path, "/tmp/zr-spots-%s-%d", stem, int(getpid()));
    return path;
}

std::string Number(double v)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// The model's merged list for the scan of x0 <= x < x1, y0 <= y < y1.
bool ModelDetect(const sSpotField& f, int32_t x0, int32_t x1, int32_t y0, int32_t y1, const sSpotTuning& t,
                 std::vector<sFoundSpot>& found)
{
    const std::string in = TempPath("mosaic");
    {
        std::ofstream out(in, std::ios::binary);
        out.write(reinterpret_cast<const char*>(f.fSamples.data()), std::streamsize(f.fSamples.size() * 2));
    }
    const std::string command = std::string(kSystemPython) + " '" ZR_SPOT_MODEL "' detect " + in + " " +
                                std::to_string(f.fWidth) + " " + std::to_string(f.fHeight) + " " + std::to_string(x0) +
                                " " + std::to_string(x1) + " " + std::to_string(y0) + " " + std::to_string(y1) + " " +
                                Number(t.fLowLinFact) + " " + Number(t.fLowSdFact) + " " + Number(t.fVCLim);
    const sCommandResult result = RunCommand(command, eErrorOutput::kShow);
    std::remove(in.c_str());
    if (result.fStatus != 0)
        return false;
    std::istringstream lines(result.fOutput);
    sFoundSpot s;
    while (lines >> s.fX >> s.fY) {
        for (double& v : s.fValues)
            lines >> v;
        found.push_back(s);
    }
    return true;
}

void ExpectSameSpots(const std::vector<sFoundSpot>& ours, const std::vector<sFoundSpot>& model)
{
    ASSERT_EQ(ours.size(), model.size());
    for (size_t k = 0; k < ours.size(); ++k) {
        SCOPED_TRACE("spot " + std::to_string(k));
        EXPECT_EQ(ours[k].fX, model[k].fX);
        EXPECT_EQ(ours[k].fY, model[k].fY);
        for (int32_t c = 0; c < 3; ++c)
            EXPECT_EQ(ours[k].fValues[c], model[k].fValues[c]);
        for (int32_t v = 3; v < 9; ++v)
            EXPECT_NEAR(ours[k].fValues[v], model[k].fValues[v], 1e-9);
    }
}

// A spot record at (x, y) with the given local means and one x moment.
sSpotData* Record(int32_t x, int32_t y, double mean, double moment)
{
    sSpotData* s = new sSpotData;
    s->fX = x;
    s->fY = y;
    for (double& m : s->fLocalMean)
        m = mean;
    s->fMomentX[0] = moment;
    return s;
}
}   // namespace

TEST(SpotDetect, ScanAndMergeEqualTheModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    CInstalledDebugManager<> debug;
    struct sCase {
        int32_t fWidth, fHeight;
        uint32_t fSeed;
        std::vector<sPlantedSpot> fSpots;
    };
    const sCase cases[] = {
        {200, 200, 1, {{60, 60, 0.88, 2}, {141, 61, 0.9, 1.5}, {80, 141, 0.85, 3}, {151, 150, 0.92, 2.5}}},
        {400,
         300,
         2,
         {{50, 50, 0.85, 2},
          {151, 60, 0.9, 3},
          {250, 61, 0.95, 1.5},
          {341, 70, 0.87, 2},
          {90, 200, 0.9, 2},
          {200, 201, 0.86, 2.5},
          {301, 231, 0.9, 1.5}}},
        {260, 220, 3, {{100, 100, 0.9, 2}, {140, 130, 0.93, 2}, {101, 164, 0.88, 1.5}}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.fWidth) + " x " + std::to_string(c.fHeight));
        sSpotField f(c.fWidth, c.fHeight, c.fSeed, c.fSpots);
        auto image = f.Image();
        tSpotList list;
        CHotPixelNr::ScanSpots(*image, 18, c.fWidth - 18, 18, c.fHeight - 18, sSpotTuning(), list);
        CHotPixelNr::MergeNearSpots(list);
        const std::vector<sFoundSpot> ours = Found(list);
        Release(list);
        std::vector<sFoundSpot> model;
        ASSERT_TRUE(ModelDetect(f, 18, c.fWidth - 18, 18, c.fHeight - 18, sSpotTuning(), model));
        ExpectSameSpots(ours, model);
        // Against the scene: every planted spot has a spot found near its centre, unless a
        // darker planted spot lies within the merge's reach.
        for (const sPlantedSpot& s : c.fSpots) {
            const bool shadowed = std::any_of(c.fSpots.begin(), c.fSpots.end(), [&s](const sPlantedSpot& o) {
                return &o != &s && std::abs(o.fX - s.fX) < 64 && std::abs(o.fY - s.fY) < 64 && o.fGain < s.fGain;
            });
            if (shadowed)
                continue;
            const bool near = std::any_of(ours.begin(), ours.end(), [&s](const sFoundSpot& o) {
                return std::abs(o.fX - s.fX) <= 2 && std::abs(o.fY - s.fY) <= 2;
            });
            EXPECT_TRUE(near) << "planted at " << s.fX << ", " << s.fY;
        }
        // And nothing where none was planted.
        for (const sFoundSpot& o : ours) {
            const bool planted = std::any_of(c.fSpots.begin(), c.fSpots.end(), [&o](const sPlantedSpot& s) {
                return std::abs(o.fX - s.fX) <= 6 && std::abs(o.fY - s.fY) <= 6;
            });
            EXPECT_TRUE(planted) << "found at " << o.fX << ", " << o.fY;
        }
    }

    // Other tuning changes the list, as the model says.
    sSpotField f(200, 200, 1, cases[0].fSpots);
    auto image = f.Image();
    tSpotList list;
    CHotPixelNr::ScanSpots(*image, 18, 182, 18, 182, sSpotTuning(), list);
    CHotPixelNr::MergeNearSpots(list);
    std::vector<std::pair<int32_t, int32_t>> defaults;
    for (const sSpotData* s : list)
        defaults.emplace_back(s->fX, s->fY);
    Release(list);
    for (const sSpotTuning t : {sSpotTuning{0.93, 0.5, 0.07}, sSpotTuning{0.97, 8, 0.07}, sSpotTuning{0.97, 0.5, 0.01},
                                sSpotTuning{0.995, 0.0, 0.07}}) {
        SCOPED_TRACE(Number(t.fLowLinFact) + " " + Number(t.fLowSdFact) + " " + Number(t.fVCLim));
        SetKey(debug.fManager, "lowLinfact", t.fLowLinFact);
        SetKey(debug.fManager, "lowSdfact", t.fLowSdFact);
        SetKey(debug.fManager, "vCLim", t.fVCLim);
        const sSpotTuning read = sSpotTuning::FromKeys();
        EXPECT_EQ(read.fLowLinFact, t.fLowLinFact);
        EXPECT_EQ(read.fLowSdFact, t.fLowSdFact);
        EXPECT_EQ(read.fVCLim, t.fVCLim);
        CHotPixelNr::ScanSpots(*image, 18, 182, 18, 182, read, list);
        CHotPixelNr::MergeNearSpots(list);
        const std::vector<sFoundSpot> ours = Found(list);
        Release(list);
        std::vector<sFoundSpot> model;
        ASSERT_TRUE(ModelDetect(f, 18, 182, 18, 182, t, model));
        ExpectSameSpots(ours, model);
        std::vector<std::pair<int32_t, int32_t>> positions;
        for (const sFoundSpot& s : ours)
            positions.emplace_back(s.fX, s.fY);
        EXPECT_NE(positions, defaults);
    }
}

TEST(SpotDetect, SlidingWindowEqualsPlainSums)
{
    std::mt19937 random(7);
    const int32_t w = 70, h = 50;
    std::vector<uint16_t> samples(size_t(w) * h);
    for (uint16_t& v : samples)
        v = uint16_t(random());
    CSpotWindow window(samples.data(), w, 18, w - 19);
    for (int32_t y = 18; y < h - 18; ++y) {
        window.Start(18, y);
        for (int32_t x = 18; x < w - 18; ++x) {
            if (x > 18)
                window.Slide();
            double count[3] = {}, sum[3] = {}, squares[3] = {};
            for (int32_t yy = y - 18; yy <= y + 18; ++yy)
                for (int32_t xx = x - 18; xx <= x + 18; ++xx) {
                    const int32_t c = ((xx ^ yy) & 1) ? 1 : 2 * (yy & 1);
                    const double v = samples[size_t(yy) * w + xx];
                    count[c] += 1;
                    sum[c] += v;
                    squares[c] += v * v;
                }
            for (int32_t c = 0; c < 3; ++c) {
                ASSERT_EQ(window.Count(c), count[c]) << x << ", " << y;
                ASSERT_EQ(window.Sum(c), sum[c]) << x << ", " << y;
                ASSERT_EQ(window.Squares(c), squares[c]) << x << ", " << y;
            }
        }
    }
}

TEST(SpotDetect, MergeCases)
{
    typedef std::vector<std::tuple<int32_t, int32_t, double, double>> tRecords;   // x, y, mean, moment
    struct sCase {
        const char* fName;
        tRecords fIn;
        std::vector<std::pair<int32_t, int32_t>> fLeft;
    };
    const sCase cases[] = {
        {"the darker stays", {{100, 100, 1000, 1}, {140, 130, 1020, 1}}, {{100, 100}}},
        {"the darker stays, later", {{100, 100, 1020, 1}, {140, 130, 1000, 1}}, {{140, 130}}},
        {"64 rows apart", {{100, 100, 1000, 1}, {100, 164, 900, 1}}, {{100, 100}, {100, 164}}},
        {"63 rows apart", {{100, 100, 1000, 1}, {100, 163, 900, 1}}, {{100, 163}}},
        {"the more symmetric stays", {{100, 100, 1000, 10}, {110, 100, 1005, 1}}, {{110, 100}}},
        {"close asymmetries: the darker", {{100, 100, 1000, 3}, {110, 100, 1005, 1}}, {{100, 100}}},
        // A, passed-over B, C darker than A: A goes and the list restarts at its head, so B
        // meets D, which a walk on from C would never compare with B.
        {"restart after a passed-over spot",
         {{100, 100, 1000, 1}, {200, 110, 1000, 1}, {110, 105, 900, 1}, {205, 170, 800, 1}},
         {{110, 105}, {205, 170}}},
        {"one record", {{50, 50, 1000, 1}}, {{50, 50}}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        tSpotList list;
        for (const auto& r : c.fIn)
            list.push_back(Record(std::get<0>(r), std::get<1>(r), std::get<2>(r), std::get<3>(r)));
        EXPECT_EQ(CHotPixelNr::MergeNearSpots(list), int32_t(c.fLeft.size()));
        std::vector<std::pair<int32_t, int32_t>> left;
        for (const sSpotData* s : list)
            left.emplace_back(s->fX, s->fY);
        EXPECT_EQ(left, c.fLeft);
        Release(list);
    }
    tSpotList empty;
    EXPECT_EQ(CHotPixelNr::MergeNearSpots(empty), 0);
}

TEST(SpotDetect, DetectionCases)
{
    CInstalledDebugManager<> debug;
    {   // Constant: the gate never opens.
        sSpotField f(120, 120, 1, {}, 0);
        std::fill(f.fSamples.begin(), f.fSamples.end(), 2000);
        const std::vector<uint16_t> before = f.fSamples;
        EXPECT_EQ(f.Object()->SpotDetect(), 0);
        EXPECT_EQ(f.fSamples, before);
    }
    {   // 36 x 36: no position, an empty correction.
        sSpotField f(36, 36, 1, {{18, 18, 0.8, 2}});
        const std::vector<uint16_t> before = f.fSamples;
        testing::internal::CaptureStderr();
        EXPECT_EQ(f.Object()->SpotDetect(), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(f.fSamples, before);
        tSpotList empty;
        auto image = f.Image();
        EXPECT_EQ(f.Object()->SpotCorrect(empty, *image), 0);
    }
    {   // Dumps carry the counter once.
        SetKey(debug.fManager, "DumpHotNr");
        CTemporaryDumpFolder folder;
        sSpotField f(64, 64, 1);
        auto object = f.Object();
        object->GetImage()->fDumpFolder = folder.Prefix();
        HotPixelDumpCounter() = 3;
        object->SpotDetect();
        EXPECT_EQ(folder.Files(), (std::vector<std::string>{"BefSpotNr3W64H64.raw", "spotDump3W64H64.raw"}));
        EXPECT_EQ(HotPixelDumpCounter().load(), 4);
        HotPixelDumpCounter() = 0;
        RemoveKey(debug.fManager, "DumpHotNr");

        // The pass image read from "SpotFile" before the detection: a planted spot in the file is found.
        sSpotField spotted(64, 64, 2, {{32, 32, 0.85, 2}});
        {
            std::ofstream out(folder.Prefix() + "SpotFileW64H64.raw", std::ios::binary);
            out.write(reinterpret_cast<const char*>(spotted.fSamples.data()), 64 * 64 * 2);
        }
        SetKey(debug.fManager, "ReadSpotFile");
        sSpotField plain(64, 64, 2);
        auto reader = plain.Object();
        reader->GetImage()->fDumpFolder = folder.Prefix();
        EXPECT_EQ(reader->SpotDetect(), 1);
        // A missing file is logged and the detection goes on.
        sSpotField other(64, 64, 3);
        auto missing = other.Object();
        missing->GetImage()->fDumpFolder = folder.Prefix() + "none-";
        TakeLogEntries();
        EXPECT_EQ(missing->SpotDetect(), 0);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "ReadRaw"));
        RemoveKey(debug.fManager, "ReadSpotFile");
    }
    {   // A field of black dots: thousands of candidates, no sanitizer finding, a bounded run.
        // Black greens every 8 samples, and a band whose red samples are all black, so that
        // class has a local mean of 0.
        sSpotField f(300, 200, 4);
        for (int32_t y = 0; y < 200; y += 4)
            for (int32_t x = 1; x < 300; x += 6)
                f.At(x, y) = 0;
        for (int32_t y = 100; y < 120; y += 2)
            for (int32_t x = 0; x < 300; x += 2)
                f.At(x, y) = 0;
        tSpotList list;
        auto image = f.Image();
        CHotPixelNr::ScanSpots(*image, 18, 282, 18, 182, sSpotTuning{0.97, 0.5, 10}, list);
        EXPECT_GT(list.size(), 1000u);
        for (const sSpotData* s : list)
            for (int32_t c = 0; c < 3; ++c)
                ASSERT_TRUE(std::isfinite(s->fMomentX[c]) && std::isfinite(s->fMomentY[c]));
        Release(list);
        SetKey(debug.fManager, "vCLim", 10);
        testing::internal::CaptureStderr();
        f.Object()->SpotDetect();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        RemoveKey(debug.fManager, "vCLim");
    }
}

TEST(SpotDetect, SearchScansItsArea)
{
    CInstalledDebugManager<> debug;
    // 1500 columns: x from 1422 to 1481; 2300 rows: y from 2083 to 2222. A spot inside is
    // corrected, one just left of the area and one in the rest of the mosaic stay as they are.
    sSpotField f(1500, 2300, 5, {{1450, 2150, 0.85, 2}, {1300, 2150, 0.85, 2}, {1400, 2150, 0.85, 2}});
    const std::vector<uint16_t> before = f.fSamples;
    auto object = f.Object();
    const CMosaicImage copy(*object->GetImage(), CGenImage::eAllocateCopy);
    testing::internal::CaptureStderr();
    EXPECT_EQ(object->SpotSearch(1510, 2171, 70, &copy), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    int32_t changed = 0, minX = 1500, maxX = 0;
    for (int32_t y = 0; y < 2300; ++y)
        for (int32_t x = 0; x < 1500; ++x)
            if (f.fSamples[size_t(y) * 1500 + x] != before[size_t(y) * 1500 + x]) {
                ++changed;
                minX = std::min(minX, x);
                maxX = std::max(maxX, x);
                EXPECT_TRUE(std::abs(x - 1450) <= 8 && std::abs(y - 2150) <= 8) << x << ", " << y;
            }
    EXPECT_GT(changed, 20);
    double centre = 0, truth = 0;
    for (int32_t dy = -1; dy <= 1; ++dy)
        for (int32_t dx = -1; dx <= 1; ++dx) {
            centre += f.fSamples[size_t(2150 + dy) * 1500 + 1450 + dx];
            truth += f.fClean[size_t(2150 + dy) * 1500 + 1450 + dx];
        }
    EXPECT_NEAR(centre / truth, 1, 0.03);
}

namespace {
// A 41 x 41 mosaic of 1000 with the 17 x 17 window around (cx, cy) set ring by ring.
struct sRingMosaic {
    sRingMosaic(int32_t cx, int32_t cy) : fCx(cx), fCy(cy), fSamples(41 * 41, 1000) {}
    static int32_t Ring(int32_t dx, int32_t dy)
    {
        const int32_t a = std::min(std::abs(dx), std::abs(dy)), m = std::max(std::abs(dx), std::abs(dy));
        return m * (m + 1) / 2 + a;
    }
    void SetRing(int32_t r, uint16_t v)
    {
        for (int32_t dy = -8; dy <= 8; ++dy)
            for (int32_t dx = -8; dx <= 8; ++dx)
                if (Ring(dx, dy) == r)
                    At(dx, dy) = v;
    }
    uint16_t& At(int32_t dx, int32_t dy) { return fSamples[size_t(fCy + dy) * 41 + fCx + dx]; }
    std::unique_ptr<CMosaicImage> Image()
    {
        return std::make_unique<CMosaicImage>(41, 41, 1, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer,
                                              fSamples.data(), -1, 0);
    }
    // The samples a walk through lastRing gives: every non-zero sample of those rings but for
    // the rings listed as giving nothing, its value the background over the sample.
    std::set<std::tuple<double, double, double>> Expected(const sSpotData& spot, int32_t lastRing,
                                                          const std::set<int32_t>& silent, bool greenCentreZero = false)
    {
        std::set<std::tuple<double, double, double>> set;
        for (int32_t dy = -8; dy <= 8; ++dy)
            for (int32_t dx = -8; dx <= 8; ++dx) {
                const int32_t r = Ring(dx, dy);
                if (r > lastRing || silent.count(r))
                    continue;
                if (r == 0 && greenCentreZero)
                    set.emplace(0, 0, 1);
                else if (At(dx, dy) != 0)
                    set.emplace(dx, dy,
                                spot.fBackMean[((fCx + dx) ^ (fCy + dy)) & 1 ? 1 : 2 * ((fCy + dy) & 1)] / At(dx, dy));
            }
        return set;
    }
    int32_t fCx, fCy;
    std::vector<uint16_t> fSamples;
};

std::set<std::tuple<double, double, double>> Sampled(sRingMosaic& m, sSpotData& spot)
{
    spot.fX = m.fCx;
    spot.fY = m.fCy;
    std::vector<double> x, y, z;
    auto image = m.Image();
    CHotPixelNr::SampleSpotRings(*image, spot, x, y, z);
    std::set<std::tuple<double, double, double>> set;
    for (size_t k = 0; k < z.size(); ++k)
        set.emplace(x[k], y[k], z[k]);
    EXPECT_EQ(set.size(), z.size());
    return set;
}

std::unique_ptr<CHotPixelNr> Pass(std::vector<uint16_t>& samples, CXRect& rect, int32_t width)
{
    sHotPixelNrParams params;
    params.fData = samples.data();
    params.fRect = &rect;
    params.fWidth = width;
    params.fBlackSD = 20;
    return std::make_unique<CHotPixelNr>(params);
}
}   // namespace

TEST(SpotRings, WalkCases)
{
    for (const bool green : {false, true}) {
        SCOPED_TRACE(green ? "green centre" : "red centre");
        const int32_t cx = green ? 21 : 20, cy = 20;
        auto dark = [&](sRingMosaic& m, int32_t lastDark) {
            for (int32_t r = 0; r <= lastDark; ++r)
                m.SetRing(r, uint16_t(800 + 4 * r));
        };
        {   // Edge on ring 3: the walk ends after ring 8; ring 9 is neither sampled nor written.
            sRingMosaic m(cx, cy);
            dark(m, 2);
            m.SetRing(3, 1100);
            m.SetRing(9, 500);
            sSpotData spot;
            {
                const auto got = Sampled(m, spot);
                EXPECT_EQ(got, m.Expected(spot, 8, {}));
            }
            EXPECT_EQ(spot.fEdgeRing, 3);
            EXPECT_EQ(spot.fRadiusCount, 3);
            EXPECT_EQ(spot.fRingGain[9], 1);
            EXPECT_EQ(Sampled(m, spot).size(), 45u);
        }
        {   // First edge on ring 9: the check after ring 8 goes on, the walk ends after ring 13.
            sRingMosaic m(cx, cy);
            dark(m, 8);
            m.SetRing(9, 1100);
            sSpotData spot;
            {
                const auto got = Sampled(m, spot);
                EXPECT_EQ(got, m.Expected(spot, 13, {}));
            }
            EXPECT_EQ(spot.fEdgeRing, 9);
            EXPECT_EQ(spot.fRadiusCount, 4);
        }
        {   // Rings 1 and 2 brighter count for nothing: no edge, the whole window.
            sRingMosaic m(cx, cy);
            m.SetRing(1, 1100);
            m.SetRing(2, 1100);
            sSpotData spot;
            {
                const auto got = Sampled(m, spot);
                EXPECT_EQ(got, m.Expected(spot, 44, {}));
            }
            EXPECT_EQ(spot.fEdgeRing, 0);
            EXPECT_EQ(spot.fRadiusCount, 8);
            EXPECT_EQ(spot.fBackMean[0], 1000);
            EXPECT_EQ(spot.fBackMean[1], 1000);
            EXPECT_EQ(spot.fBackMean[2], 1000);
            CXRect rect(0, 0, 41, 41);
            Pass(m.fSamples, rect, 41)->AddRBSpotData(*m.Image(), spot);
            EXPECT_EQ(spot.fPolyDegree, 6);
            EXPECT_EQ(spot.fPolyTermCount, 28);
            EXPECT_EQ(spot.fPolyCoef.size(), 28u);
        }
        // An edge on radius R: the sample counts and the degrees.
        const int32_t counts[] = {45, 77, 117, 165, 221}, degrees[] = {6, 8, 8, 8, 8};
        for (int32_t R = 2; R <= 6; ++R) {
            SCOPED_TRACE("edge on radius " + std::to_string(R));
            sRingMosaic m(cx, cy);
            dark(m, R * (R + 1) / 2 - 1);
            m.SetRing(R * (R + 1) / 2, 1100);
            sSpotData spot;
            const auto sampled = Sampled(m, spot);
            EXPECT_EQ(sampled.size(), size_t(counts[R - 2]));
            EXPECT_EQ(sampled, m.Expected(spot, (R + 1) * (R + 2) / 2 + R, {}));
            EXPECT_EQ(spot.fRadiusCount, R + 1);
            CXRect rect(0, 0, 41, 41);
            Pass(m.fSamples, rect, 41)->AddRBSpotData(*m.Image(), spot);
            EXPECT_EQ(spot.fPolyDegree, degrees[R - 2]);
        }
        {   // A centre of 0.
            sRingMosaic m(cx, cy);
            m.At(0, 0) = 0;
            sSpotData spot;
            const auto sampled = Sampled(m, spot);
            EXPECT_EQ(spot.fRingGain[0], 1);
            EXPECT_EQ(sampled.count({0, 0, 1}), green ? 1u : 0u);
            EXPECT_EQ(sampled.size(), green ? 289u : 288u);
        }
        {   // A zero sample on a lit ring stays out; the ring's other samples go in.
            sRingMosaic m(cx, cy);
            m.At(3, 0) = 0;
            sSpotData spot;
            const auto sampled = Sampled(m, spot);
            EXPECT_EQ(sampled, m.Expected(spot, 44, {}));
            EXPECT_EQ(sampled.size(), 288u);
        }
    }
    {   // Too few samples for the margin: the no-fit values.
        sRingMosaic m(20, 20);
        for (int32_t r = 0; r < 45; ++r)
            m.SetRing(r, r == 1 ? 900 : 0);
        sSpotData spot;
        spot.fX = spot.fY = 20;
        CXRect rect(0, 0, 41, 41);
        Pass(m.fSamples, rect, 41)->AddRBSpotData(*m.Image(), spot);
        EXPECT_EQ(spot.fPolyDegree, -1);
        EXPECT_EQ(spot.fPolyTermCount, 0);
        EXPECT_EQ(spot.fPolyMeanSqError, -1);
        EXPECT_TRUE(spot.fPolyCoef.empty());
        EXPECT_EQ(spot.fRadiusCount, 8);
    }
    {   // Green centre: a split ring with one half all 0 adds nothing, not even the other half.
        sRingMosaic m(21, 20);
        m.At(1, 0) = m.At(-1, 0) = 0;   // the row half of ring 1
        sSpotData spot;
        {
            const auto got = Sampled(m, spot);
            EXPECT_EQ(got, m.Expected(spot, 44, {1}));
        }
        EXPECT_EQ(spot.fRingGain[1], 1);
    }
}

TEST(SpotRings, SurfaceEqualsLeastSquaresReference)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    // Gaussian spots of several widths give edges on several radii, so degrees 6 and 8.
    std::set<int32_t> degrees;
    for (const double sigma : {1.2, 2.0, 2.5, 3.5}) {
        SCOPED_TRACE(sigma);
        sSpotField f(61, 61, 11, {{30, 30, 0.8, sigma}}, 0.01);
        auto image = f.Image();
        sSpotData spot;
        spot.fX = spot.fY = 30;
        std::vector<double> x, y, z;
        CHotPixelNr::SampleSpotRings(*image, spot, x, y, z);
        CXRect rect(0, 0, 61, 61);
        Pass(f.fSamples, rect, 61)->AddRBSpotData(*image, spot);
        ASSERT_GE(spot.fPolyDegree, 3);
        degrees.insert(spot.fPolyDegree);
        std::vector<double> triples;
        for (size_t k = 0; k < z.size(); ++k)
            triples.insert(triples.end(), {x[k], y[k], z[k]});
        const std::string in = TempPath("points");
        {
            std::ofstream out(in, std::ios::binary);
            out.write(reinterpret_cast<const char*>(triples.data()), std::streamsize(triples.size() * 8));
        }
        const sCommandResult result = RunCommand(std::string(kSystemPython) + " '" ZR_SPOT_MODEL "' fit " + in + " " +
                                                     std::to_string(spot.fPolyDegree),
                                                 eErrorOutput::kShow);
        std::remove(in.c_str());
        ASSERT_EQ(result.fStatus, 0);
        std::istringstream values(result.fOutput);
        for (int32_t dy = -8; dy <= 8; ++dy)
            for (int32_t dx = -8; dx <= 8; ++dx) {
                double expected = 0;
                ASSERT_TRUE(values >> expected);
                EXPECT_NEAR(EvaluateSurfaceFit(spot.fPolyCoef.data(), spot.fPolyDegree, dx, dy), expected, 1e-4)
                    << "degree " << spot.fPolyDegree << " at " << dx << ", " << dy;
            }
    }
    EXPECT_EQ(degrees, (std::set<int32_t>{6, 8}));
}

namespace {
// A record at (cx, cy) with a constant gain surface and radius R.
sSpotData* Flat(int32_t cx, int32_t cy, double gain, int32_t radius)
{
    sSpotData* s = new sSpotData;
    s->fX = cx;
    s->fY = cy;
    s->fRadiusCount = radius;
    s->fPolyDegree = 0;
    s->fPolyTermCount = 1;
    s->fPolyCoef = {gain};
    for (double& g : s->fRingGain)
        g = gain;
    return s;
}
}   // namespace

TEST(SpotCorrect, Cases)
{
    CInstalledDebugManager<> debug;
    const int32_t w = 48;
    struct sCase {
        const char* fName;
        std::vector<const char*> fKeys;
        std::function<void(tSpotList&)> fRecords;
        std::function<void(std::vector<uint16_t>&)> fSource;   // changes to the source copy
        int32_t fChanged;                                      // samples that differ afterwards
        std::function<void(const std::vector<uint16_t>&)> fCheck;
    };
    auto at = [](const std::vector<uint16_t>& v, int32_t x, int32_t y) { return v[size_t(y) * w + x]; };
    const sCase cases[] = {
        {"empty list", {}, [](tSpotList&) {}, {}, 0, {}},
        {"no surface", {}, [](tSpotList& l) { l.push_back(Record(24, 24, 1000, 0)); }, {}, 0, {}},
        {"radius 3",
         {},
         [](tSpotList& l) { l.push_back(Flat(24, 24, 1.25, 3)); },
         {},
         45,
         [&](const std::vector<uint16_t>& v) {
             EXPECT_EQ(at(v, 24, 24), 1251);
             EXPECT_EQ(at(v, 27, 27), 1001);   // a corner stays
             EXPECT_EQ(at(v, 27, 26), 1251);
         }},
        {"radius 8", {}, [](tSpotList& l) { l.push_back(Flat(24, 24, 1.25, 8)); }, {}, 285, {}},
        {"markSpot doubles; 80000 writes the source back",
         {"markSpot"},
         [](tSpotList& l) { l.push_back(Flat(24, 24, 1.25, 3)); },
         [](std::vector<uint16_t>& s) { s[size_t(24) * w + 25] = 40000; },
         45,
         [&](const std::vector<uint16_t>& v) {
             EXPECT_EQ(at(v, 24, 24), 2002);
             EXPECT_EQ(at(v, 25, 24), 40000);
         }},
        {"a source 0 stays 0",
         {},
         [](tSpotList& l) { l.push_back(Flat(24, 24, 1.25, 3)); },
         [](std::vector<uint16_t>& s) { s[size_t(24) * w + 24] = 0; },
         45,
         [&](const std::vector<uint16_t>& v) { EXPECT_EQ(at(v, 24, 24), 0); }},
        {"ring mode: the whole window",
         {"NoPolySpot"},
         [](tSpotList& l) { l.push_back(Flat(24, 24, 1.25, 3)); },
         {},
         289,
         [&](const std::vector<uint16_t>& v) { EXPECT_EQ(at(v, 32, 32), 1251); }},
        {"ring mode without a surface, out of range keeps the pass sample",
         {"NoPolySpot"},
         [](tSpotList& l) {
             sSpotData* s = Record(24, 24, 1000, 0);
             s->fRingGain[0] = 100;
             l.push_back(s);
         },
         {},
         0,
         {}},
        {"overlap: gains on the source, the later writes last",
         {},
         [](tSpotList& l) {
             l.push_back(Flat(20, 24, 1.25, 3));
             l.push_back(Flat(23, 24, 1.5, 3));
         },
         {},
         66,
         [&](const std::vector<uint16_t>& v) {
             EXPECT_EQ(at(v, 21, 24), 1501);
             EXPECT_EQ(at(v, 17, 24), 1251);
         }},
        {"a surface out of bounds leaves the spot",
         {},
         [](tSpotList& l) {
             sSpotData* s = Flat(24, 24, 1.25, 3);
             s->fPolyDegree = 1;
             s->fPolyTermCount = 3;
             s->fPolyCoef = {1.25, 0.3, 0};   // 2.15 at dx = 3
             l.push_back(s);
             l.push_back(Flat(10, 10, 1.25, 3));
         },
         {},
         45,
         [&](const std::vector<uint16_t>& v) { EXPECT_EQ(at(v, 24, 24), 1001); }},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        for (const char* key : c.fKeys)
            SetKey(debug.fManager, key);
        std::vector<uint16_t> pass(size_t(w) * w, 1001), source = pass;
        if (c.fSource)
            c.fSource(source);
        CXRect rect(0, 0, w, w);
        auto object = Pass(pass, rect, w);
        const CMosaicImage copy(w, w, 1, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer, source.data(), -1, 0);
        tSpotList list;
        c.fRecords(list);
        const int32_t records = int32_t(list.size());
        TakeLogEntries();
        EXPECT_EQ(object->SpotCorrect(list, copy), records);
        if (std::string(c.fName).find("out of bounds") != std::string::npos)
            EXPECT_TRUE(LogHas(TakeLogEntries(), "0.5 to 2.01"));
        int32_t changed = 0;
        for (size_t k = 0; k < pass.size(); ++k)
            changed += pass[k] != 1001;
        EXPECT_EQ(changed, c.fChanged);
        if (c.fCheck)
            c.fCheck(pass);
        for (const char* key : c.fKeys)
            RemoveKey(debug.fManager, key);
    }
}

namespace {
// The real passes, keeping the first pass's result before and after the spot detection.
class CWatchingRunner : public CNoisePassRunner {
public:
    bool RunHotPass(int32_t pass) override
    {
        const bool result = CNoisePassRunner::RunHotPass(pass);
        if (pass == 0)
            fAfterPass = Pixels();
        return result;
    }
    void SpotDetect(int32_t pass) override
    {
        CNoisePassRunner::SpotDetect(pass);
        fAfterSpots = Pixels();
    }
    void SpotSearch(int32_t pass, int32_t x, int32_t y, int32_t radius, const CMosaicImage* image) override
    {
        fSearched = true;
        fSearchWidth = image ? image->fWidth : 0;
        fAtSearch = Pixels();
        CNoisePassRunner::SpotSearch(pass, x, y, radius, image);
    }
    std::vector<uint16_t> Pixels()
    {
        const CMosaicImage* image = HotPassImage(0);
        const uint16_t* p = static_cast<const uint16_t*>(image->fBuffer);
        return std::vector<uint16_t>(p, p + size_t(image->fRowBytes / 2) * image->fHeight);
    }
    std::vector<uint16_t> fAfterPass, fAfterSpots, fAtSearch;
    bool fSearched = false;
    int32_t fSearchWidth = 0;
};

void FillCrop(sRawCrop& crop, std::vector<uint16_t>& samples, int32_t width, int32_t height)
{
    crop.fBuffer = samples.data();
    crop.fBufferComponents = 1;
    crop.fWidth = width;
    crop.fRawBufferRect = CXRect(0, 0, width, height);
    crop.fIsoGain = crop.fAnalogGain = crop.fSensitivityGain = crop.fExposureGain = 1;
    crop.fShotCount = 1;
    crop.fCCDType = 1;
    crop.fExposureTimeMs = crop.fIntegrationTimeMs = 100;
    crop.fBlackSD = 20;
    crop.fInputBlackLevel = 256;
    crop.fNoiseBlur = true;
}
}   // namespace

TEST(SpotDetect, ThroughTheDriver)
{
    CInstalledDebugManager<> debug;
    SetKey(debug.fManager, "SpotDetect");
    const std::vector<sPlantedSpot> planted = {{60, 60, 0.88, 2}, {141, 61, 0.9, 2.5}, {90, 141, 0.86, 1.8}};
    const int32_t w = 200, h = 180;
    const double noise = 0.01;
    sSpotField spotted(w, h, 21, planted, noise);
    sSpotField clean(w, h, 21, {}, noise);
    // The first pass on the clean field: the truth the corrected spots are held to.
    CWatchingRunner truthRunner;
    {
        SetKey(debug.fManager, "SpotDetect", 0);
        RemoveKey(debug.fManager, "SpotDetect");
        sRawCrop crop;
        FillCrop(crop, clean.fSamples, w, h);
        int32_t white = 65535;
        bool result = false;
        CNoiseInterface nr(&crop, &white, nullptr, nullptr, true, &result, &truthRunner);
        SetKey(debug.fManager, "SpotDetect");
    }
    CWatchingRunner runner;
    sRawCrop crop;
    FillCrop(crop, spotted.fSamples, w, h);
    int32_t white = 65535;
    bool result = false;
    testing::internal::CaptureStderr();
    {
        CNoiseInterface nr(&crop, &white, nullptr, nullptr, true, &result, &runner);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(runner.fAfterSpots.size(), runner.fAfterPass.size());
    ASSERT_EQ(truthRunner.fAfterPass.size(), runner.fAfterPass.size());
    const int32_t stride = int32_t(runner.fAfterPass.size() / h);
    std::vector<bool> near(runner.fAfterPass.size(), false);
    for (const sPlantedSpot& s : planted) {
        for (int32_t dy = -9; dy <= 9; ++dy)
            for (int32_t dx = -9; dx <= 9; ++dx)
                near[size_t(s.fY + dy) * stride + s.fX + dx] = true;
        double sum = 0, truth = 0, squares = 0, n = 0;
        for (int32_t dy = -3; dy <= 3; ++dy)
            for (int32_t dx = -3; dx <= 3; ++dx) {
                const size_t k = size_t(s.fY + dy) * stride + s.fX + dx;
                const double d = double(runner.fAfterSpots[k]) - truthRunner.fAfterPass[k];
                sum += runner.fAfterSpots[k];
                truth += truthRunner.fAfterPass[k];
                squares += d * d;
                n += 1;
            }
        SCOPED_TRACE("spot at " + std::to_string(s.fX) + ", " + std::to_string(s.fY));
        EXPECT_NEAR(sum / truth, 1, 0.01);
        EXPECT_LT(std::sqrt(squares / n), 1.5 * noise * 2100);
    }
    int32_t changedNear = 0;
    for (size_t k = 0; k < near.size(); ++k) {
        if (!near[k])
            ASSERT_EQ(runner.fAfterSpots[k], runner.fAfterPass[k]) << "sample " << k;
        else
            changedNear += runner.fAfterSpots[k] != runner.fAfterPass[k];
    }
    EXPECT_GT(changedNear, 50);

    // "testSpot": the search over its fixed area on a copy; with "ReadSpotFile" the pass image
    // comes from the dump folder first, and a missing file is logged and the search goes on.
    SetKey(debug.fManager, "testSpot");
    SetKey(debug.fManager, "ReadSpotFile");
    CTemporaryDumpFolder folder;
    const char* previous = std::getenv("ZR_DUMP_DIR");
    const std::string saved = previous ? previous : "";
    setenv("ZR_DUMP_DIR", folder.Prefix().c_str(), 1);
    sSpotField stored(w, h, 23, planted, noise);
    {
        std::ofstream out(folder.Prefix() + "SpotFileW200H180.raw", std::ios::binary);
        out.write(reinterpret_cast<const char*>(stored.fSamples.data()), std::streamsize(stored.fSamples.size() * 2));
    }
    for (const bool present : {true, false}) {
        SCOPED_TRACE(present ? "file present" : "file missing");
        if (!present)
            std::remove((folder.Prefix() + "SpotFileW200H180.raw").c_str());
        CWatchingRunner searching;
        sSpotField again(w, h, 22, planted, noise);
        FillCrop(crop, again.fSamples, w, h);
        TakeLogEntries();
        {
            CNoiseInterface nr(&crop, &white, nullptr, nullptr, true, &result, &searching);
        }
        EXPECT_TRUE(searching.fSearched);
        EXPECT_EQ(searching.fSearchWidth, w);
        if (present)
            EXPECT_EQ(searching.fAtSearch, stored.fSamples);
        else
            EXPECT_TRUE(LogHas(TakeLogEntries(), "ReadRaw"));
    }
    if (previous)
        setenv("ZR_DUMP_DIR", saved.c_str(), 1);
    else
        unsetenv("ZR_DUMP_DIR");
}
