// Split detection: the fits against numpy, the row filter and the choice of a model, known
// answers through the test patterns, and seams planted by a numpy script into type-12 crops,
// measured after correction against the scene they were planted in.
#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "NumpyReference.h"
#include "ScopedEnvironment.h"
#include "SplitTestSupport.h"
#include "USplitCorrection.h"
#include "UStatistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::unique_ptr<CSplitCorrection> MakeSplit(std::vector<uint16_t>& samples, int32_t deviations = 1)
{
    samples.assign(64 * 64, 300);
    const double sd[4] = {20, 20, 20, 20};
    return std::make_unique<CSplitCorrection>(samples.data(), 64, 64, 0, sd, 20, 1.0, deviations, 0, 12, false);
}

std::unique_ptr<CGenImage> DoubleImage(int32_t width, int32_t height, const std::vector<double>& values)
{
    auto image = std::make_unique<CGenImage>(width, height, 1, CGenImage::eTypeDouble,
                                             CGenImage::eAllocateUninitialised, nullptr, -1);
    std::copy(values.begin(), values.end(), static_cast<double*>(image->fBuffer));
    return image;
}

TEST(SplitFits, StoredFitsEqualNumpyPolyfit)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "numpy is not installed";
    CInstalledDebugManager<> debug;
    std::vector<uint16_t> samples;
    auto split = MakeSplit(samples);
    split->fCorrectionLimit[3] = 1000;
    split->fYResidualLimit = 1000;
    std::mt19937 random(3);
    std::normal_distribution<double> noise(0, 2);
    // y: a curved step over 60 rows and 2 columns, some rows marked.
    std::vector<double> y;
    for (int32_t r = 0; r < 60; ++r)
        for (int32_t k = 0; k < 2; ++k)
            y.push_back(r % 11 == 4 && k == 1 ? 65535.0 : 10 - 0.6 * r + 0.012 * r * r + noise(random));
    auto yImage = DoubleImage(2, 60, y);
    sPolynomialRecord yRecord;
    EXPECT_EQ(split->FitYPolynomial(yImage.get(), yRecord), kSplitAccepted);
    ASSERT_EQ(yRecord.order, 2);

    // value: a gain step over first-side means 0..1800 with V = 2000.
    split->fValLim[2] = 2000;
    std::vector<double> d, m;
    for (int32_t r = 0; r < 200; ++r) {
        const double x = 9.0 * r;
        m.push_back(r % 17 == 0 ? 65535.0 : x);
        m.push_back(x + 3);
        d.push_back(r % 17 == 0 ? 65535.0 : 25 - 0.02 * x + noise(random));
    }
    auto dImage = DoubleImage(1, 200, d);
    auto mImage = DoubleImage(2, 200, m);
    const CGenImage* ds[1] = {dImage.get()};
    const CGenImage* ms[1] = {mImage.get()};
    sPolynomialRecord vRecord;
    const int32_t status = split->FitValuePolynomial(ds, ms, vRecord, 1, "gain");
    EXPECT_TRUE(status == kSplitAccepted || status == kSplitNoImprovement) << status;
    ASSERT_GE(vRecord.order, 1);

    std::vector<double> input = {double(yRecord.order), double(vRecord.order)};
    input.insert(input.end(), y.begin(), y.end());
    input.insert(input.end(), d.begin(), d.end());
    input.insert(input.end(), m.begin(), m.end());
    std::vector<double> reference;
    ASSERT_TRUE(RunNumpy(R"PY(
oy, ov = int(data[0]), int(data[1])
y = data[2:122].reshape(60, 2); d = data[122:322]; m = data[322:722].reshape(200, 2)[:, 0]
rows = np.repeat(np.arange(60.0), 2); vals = y.ravel(); keep = vals < 65535
cy = np.polyfit(rows[keep], vals[keep], oy)
ry = np.mean((np.polyval(cy, rows[keep]) - vals[keep]) ** 2)
keep = (m < 2000) & (d < 2000)
cv = np.polyfit(m[keep], d[keep], ov)
rv = np.mean((np.polyval(cv, m[keep]) - d[keep]) ** 2)
out(cy[::-1], [ry, keep.sum()], cv[::-1], [rv])
)PY",
                         input, reference));
    ASSERT_EQ(reference.size(), size_t(yRecord.order + 1 + 2 + vRecord.order + 1 + 1));
    size_t at = 0;
    for (int32_t k = 0; k <= yRecord.order; ++k, ++at)
        EXPECT_NEAR(yRecord.coefficients[k], reference[at], 1e-9 * std::fabs(reference[at]) + 1e-12) << k;
    EXPECT_NEAR(yRecord.residual, reference[at], 1e-9 * reference[at]);
    EXPECT_EQ(yRecord.sampleCount, 120 - 6);
    at += 1;
    EXPECT_EQ(vRecord.sampleCount, int32_t(reference[at]));
    at += 1;
    for (int32_t k = 0; k <= vRecord.order; ++k, ++at)
        EXPECT_NEAR(vRecord.coefficients[k], reference[at], 1e-9 * std::fabs(reference[at]) + 1e-12) << k;
    EXPECT_NEAR(vRecord.residual, reference[at], 1e-9 * reference[at]);
}

TEST(SplitFits, StatusRules)
{
    CInstalledDebugManager<> debug;
    std::vector<uint16_t> samples;
    auto split = MakeSplit(samples, 4);
    ASSERT_EQ(split->fCorrectionLimit[3], 64);
    auto constant = [](int32_t rows, int32_t columns, double value) {
        return DoubleImage(columns, rows, std::vector<double>(size_t(rows) * columns, value));
    };
    {
        sPolynomialRecord record;
        EXPECT_EQ(split->FitYPolynomial(constant(15, 1, 3).get(), record), kSplitTooFewData);
        EXPECT_EQ(record.order, -1);
        EXPECT_FALSE(record.HasCoefficients());
    }
    // 60 points over all thirds: a curve is fitted up to order 2; 40 points in the first third
    // of the rows allow only order 0.
    {
        std::vector<double> curve;
        for (int32_t r = 0; r < 15; ++r)
            for (int32_t k = 0; k < 4; ++k)
                curve.push_back(3 + 0.4 * r * r - 2 * r + 0.1 * k);
        sPolynomialRecord record;
        split->FitYPolynomial(DoubleImage(4, 15, curve).get(), record);
        EXPECT_EQ(record.order, 2);
        std::vector<double> early(size_t(200), 65535.0);
        for (int32_t k = 0; k < 40; ++k)
            early[k] = 5 + 0.5 * (k / 2);
        sPolynomialRecord first;
        split->FitYPolynomial(DoubleImage(2, 100, early).get(), first);
        EXPECT_EQ(first.order, 0);
    }
    const struct {
        double c0;
        int32_t status;
        bool stored;
    } constants[] = {{1.5, kSplitNegligible, true}, {80, kSplitBeyondLimit, false}, {10, kSplitAccepted, true}};
    for (const auto& c : constants) {
        sPolynomialRecord record;
        EXPECT_EQ(split->FitYPolynomial(constant(40, 1, c.c0).get(), record), c.status) << c.c0;
        EXPECT_EQ(record.HasCoefficients(), c.stored);
    }

    // Single fits over 100 rows, judged against an empty record (residual 65535).
    const struct {
        int32_t order;
        std::vector<double> c;
        double residual;
        int32_t status;
        bool stored;
    } yFits[] = {
        {1, {10, -0.05}, 1, kSplitAccepted, true},
        {1, {10, -0.01}, 1, kSplitNegligible, true},
        {1, {10, -0.05}, 700, kSplitResidualTooLarge, false},
        {1, {30, 0.5}, 1, kSplitBeyondLimit, false},
        {2, {5, 0.1, 0.5 / 10000}, 1, kSplitBeyondLimit, false},
        {2, {5, -0.4, 0.004}, 1, kSplitAccepted, true},
    };
    for (const auto& f : yFits) {
        sPolynomialRecord record;
        std::vector<double> c = f.c;
        EXPECT_EQ(split->CheckYFit(f.order, 100, c, record, f.residual), f.status) << f.c[0] << " " << f.c[1];
        EXPECT_EQ(record.order, f.stored ? f.order : -1);
    }
    {
        // No improvement over the fit held.
        sPolynomialRecord record;
        record.coefficients = {9};
        record.order = 0;
        record.residual = 1.5;
        std::vector<double> c = {10, -0.05};
        EXPECT_EQ(split->CheckYFit(1, 100, c, record, 1.0), kSplitNoImprovement);
        EXPECT_EQ(record.order, 0);
    }

    split->fValLim[2] = 768;
    const struct {
        int32_t order;
        std::vector<double> c;
        int32_t status;
    } valueFits[] = {
        {1, {-20, 0.01}, kSplitBeyondLimit},   // a negative constant term never passes
        {1, {20, -0.01}, kSplitAccepted},
        {2, {1, 0.01, 0.0001}, kSplitBeyondLimit},
        {2, {-1, -0.01, -0.00001}, kSplitBeyondLimit},
        {0, {70}, kSplitBeyondLimit},
        {1, {1, -0.001}, kSplitNegligible},
    };
    for (const auto& f : valueFits) {
        sPolynomialRecord record;
        std::vector<double> c = f.c;
        EXPECT_EQ(split->CheckValueFit(f.order, c, record, 1), f.status) << f.c[0];
    }
    const double sane[2] = {20, -0.01};
    EXPECT_EQ(split->CheckOrderSanity(1, sane), -1);
    const double far[2] = {20, -0.2};
    EXPECT_EQ(split->CheckOrderSanity(1, far), 768);
    {
        sPolynomialRecord record;
        std::vector<double> first = {1.5};
        EXPECT_EQ(split->CheckValueFit(0, first, record, 40), kSplitNegligible);
        EXPECT_EQ(record.order, 0);
        std::vector<double> second = {1.0, -0.002};
        EXPECT_EQ(split->CheckValueFit(1, second, record, 1), kSplitNoImprovement);
        EXPECT_EQ(record.order, 0);
    }
    {
        split->fValLim[2] = -1;
        std::vector<double> ones(100, 10.0);
        auto d = DoubleImage(1, 100, ones), m = DoubleImage(2, 100, std::vector<double>(200, 100.0));
        const CGenImage* ds[1] = {d.get()};
        const CGenImage* ms[1] = {m.get()};
        sPolynomialRecord record;
        EXPECT_EQ(split->FitValuePolynomial(ds, ms, record, 1, "none"), kSplitTooFewData);
    }
}

TEST(SplitFits, ScaleYPolynomialsToSensorRows)
{
    CInstalledDebugManager<> debug;
    std::vector<uint16_t> samples;
    auto split = MakeSplit(samples);
    split->fYmiddle = 3366;
    split->fYPoly[1][0].order = 1;
    split->fYPoly[1][0].coefficients = {4, 0.64};
    const std::vector<double> quadratic = {3, 0.8, 0.064};
    split->fYPoly[1][1].order = 2;
    split->fYPoly[1][1].coefficients = quadratic;
    split->fYPoly[0][4].order = 1;
    split->fYPoly[0][4].coefficients = {4, 0.64};
    split->ScaleYPolynomials(1);
    split->ScaleYPolynomials(0);
    EXPECT_NEAR(split->fYPoly[1][0].coefficients[1], 0.02, 1e-15);
    EXPECT_NEAR(split->fYPoly[1][0].coefficients[0], -63.32, 1e-9);
    EXPECT_NEAR(split->fYPoly[0][4].coefficients[0], 4, 1e-15);
    // The quadratic of the lower part gives at sensor row Y + t what the block fit gave at
    // block t / 32.
    for (const double t : {0.0, 100.0, 1000.0, 3000.0}) {
        const double block = t / 32;
        const double fitted = quadratic[0] + quadratic[1] * block + quadratic[2] * block * block;
        EXPECT_NEAR(split->fYPoly[1][1].Evaluate(3366 + t), fitted, 1e-7 * std::fabs(fitted)) << t;
    }
}

TEST(SplitFits, DumpResidualsWritesOneRowPerPosition)
{
    CInstalledDebugManager<> debug;
    const std::string folder = std::filesystem::temp_directory_path() / ("zr-split-res-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder);
    CScopedEnvironment environment;
    environment.Set("ZR_DUMP_DIR", folder.c_str());
    CScopedKeys keys(debug.fManager, {{"LogStitch", 1}});
    std::vector<uint16_t> samples;
    auto split = MakeSplit(samples);
    // Positions 0, 0, 2 and 3 of 4 rows: row 1 has no values.
    const double points[8] = {0, 5, 0, 6, 2, 7, 3, 8};
    const double residuals[4] = {0.5, -0.25, 1.5, -2};
    TakeLogEntries();
    EXPECT_TRUE(split->DumpResiduals(points, 4, 4, 2, residuals, nullptr));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "no values at y=1"));
    std::ifstream in(folder + "/Residual4W2H4.csv");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u);
    auto cell = [](double v) {
        char text[32];
        std::snprintf(text, sizeof text, "; %08g", v);
        return std::string(text);
    };
    EXPECT_EQ(lines[0], "00000" + cell(0.5) + cell(-0.25));
    EXPECT_EQ(lines[1], "00001" + cell(65535) + cell(65535));
    EXPECT_EQ(lines[2], "00002" + cell(1.5) + cell(65535));
    EXPECT_EQ(lines[3], "00003" + cell(-2) + cell(65535));
    std::filesystem::remove_all(folder);
}

TEST(SplitFits, BlockMeansNeedAWholeBlock)
{
    std::vector<double> d(15, 4.0);
    auto shortImage = DoubleImage(1, 15, d);
    EXPECT_EQ(BlockMeans(shortImage.get(), 16, 0, 15, 30, 45, 65535.0), nullptr);
    // 40 rows: three blocks, the last one over the last 16 rows; a marked block stays marked.
    std::vector<double> rows(40);
    for (int32_t r = 0; r < 40; ++r)
        rows[r] = r < 16 ? 65535.0 : r;
    auto image = DoubleImage(1, 40, rows);
    std::unique_ptr<CGenImage> blocks(BlockMeans(image.get(), 16, 0, 40, 30, 45, 65535.0));
    ASSERT_TRUE(blocks);
    ASSERT_EQ(blocks->fHeight, 3);
    const auto* b = static_cast<const double*>(blocks->fBuffer);
    EXPECT_EQ(b[0], 65535.0);
    EXPECT_DOUBLE_EQ(b[1], 23.5);
    EXPECT_DOUBLE_EQ(b[2], 31.5);
}

TEST(SplitChoice, AFailedVerticalPartStopsTheCorrection)
{
    CInstalledDebugManager<> debug;
    std::vector<uint16_t> samples;
    auto split = MakeSplit(samples);
    split->fXmiddle = 32;
    split->fYmiddle = 32;
    split->fImage->fXsplit = 32;
    split->fImage->fYsplit = 32;
    sPolynomialRecord unusable;
    unusable.order = 1;
    unusable.coefficients = {10, -0.0001};   // its root lies beyond 65535
    split->fValLim[2] = 768;
    const double diffs[4] = {20, 20, 20, 20};
    split->SetSplitStrategy(0, 2, &unusable);
    split->SetSplitStrategy(1, 1, diffs);
    split->SetSplitStrategy(2, 1, diffs);
    EXPECT_FALSE(split->Correct());
    EXPECT_EQ(samples, std::vector<uint16_t>(64 * 64, 300));
    split->SetSplitStrategy(0, 1, diffs);
    EXPECT_TRUE(split->Correct());
    EXPECT_EQ(samples[0], 300 - 10 - 10);   // both vertical parts and the split row lower it
}

TEST(SplitChoice, MarkingPaintsTheMeasuredValues)
{
    CInstalledDebugManager<> debug;
    std::vector<uint16_t> samples;
    auto split = MakeSplit(samples);
    split->fImage->fXsplit = 32;
    split->fImage->fYsplit = 32;
    // Channel c holds 100 c + column at row 0; row 1 is rejected.
    std::unique_ptr<CGenImage> strips[4];
    CGenImage* pointers[4];
    for (int32_t c = 0; c < 4; ++c) {
        strips[c] = std::make_unique<CCropImage>(0, 0, *std::make_unique<CGenImage>(16, 2, 1, CGenImage::eTypeUInt16,
                                                                                    CGenImage::eAllocateZeroed,
                                                                                    nullptr, -1),
                                                 CGenImage::eAllocateCopy);
        auto* v = static_cast<uint16_t*>(strips[c]->fBuffer);
        for (int32_t x = 0; x < 16; ++x) {
            v[x] = uint16_t(100 * c + x);
            v[16 + x] = 0xFFFF;
        }
        pointers[c] = strips[c].get();
    }
    EXPECT_TRUE(split->MarkSplit(pointers, true));
    EXPECT_EQ(samples[16], 7);                 // row 0, left of the line: channel 0 at column 7
    EXPECT_EQ(samples[17], 107);               // channel 1
    EXPECT_EQ(samples[32], 8);                 // right of the line: column 8
    EXPECT_EQ(samples[64 + 31], 307);          // row 1: channels 2 and 3
    EXPECT_EQ(samples[2 * 64 + 16], 0);        // rejected values are painted as 0
    EXPECT_EQ(samples[15], 300);               // outside the 32 columns nothing changes
    pointers[3] = nullptr;
    EXPECT_FALSE(split->MarkSplit(pointers, true));
}

TEST(SplitDetection, ImageStatisticsWithAndWithoutFractiles)
{
    // The figures without fractiles (summed in place) equal those of the histogram path to the
    // last bit: rectangles of a two-channel image, the marker left out, a rectangle of markers.
    std::mt19937 random(14);
    std::uniform_int_distribution<int32_t> value(0, 65535);
    const int32_t width = 41, height = 23;
    CGenImage image(width, height, 2, CGenImage::eTypeUInt16, CGenImage::eAllocateUninitialised, nullptr, -1);
    auto* v = static_cast<uint16_t*>(image.fBuffer);
    for (int32_t k = 0; k < width * height * 2; ++k)
        v[k] = k % 7 == 0 ? 65535 : uint16_t(k % 3 == 0 ? value(random) : 400 + value(random) % 50);
    for (int32_t k = 0; k < 2 * 5; ++k)
        v[k] = 65535;   // the first five pixels of row 0: markers only
    const struct {
        int32_t x, n, y, m;
    } rectangles[] = {{0, 0, 0, 0}, {3, 10, 2, 7}, {40, 1, 22, 1}, {0, 5, 0, 1}};
    for (const auto& r : rectangles) {
        sStatResult plain[2], withFractiles[2];
        double fractiles[2] = {};
        ASSERT_TRUE(ImageStatistics(&image, plain, r.x, r.n, r.y, r.m, 0, nullptr, uint16_t(65535)));
        ASSERT_TRUE(ImageStatistics(&image, withFractiles, r.x, r.n, r.y, r.m, 0.5, fractiles, uint16_t(65535)));
        for (int32_t c = 0; c < 2; ++c) {
            EXPECT_EQ(plain[c].fNsamples, withFractiles[c].fNsamples) << r.x << " " << c;
            EXPECT_EQ(plain[c].fMean, withFractiles[c].fMean) << r.x << " " << c;
            EXPECT_EQ(plain[c].fSigma, withFractiles[c].fSigma) << r.x << " " << c;
            EXPECT_EQ(plain[c].fMinimum, withFractiles[c].fMinimum) << r.x << " " << c;
            EXPECT_EQ(plain[c].fMaximum, withFractiles[c].fMaximum) << r.x << " " << c;
        }
    }
    sStatResult records[2];
    EXPECT_FALSE(ImageStatistics(&image, records, 30, 12, 0, 0, 0, nullptr, uint16_t(65535)));
}

TEST(SplitBase, SeamWindowAndItsPlanes)
{
    CInstalledDebugManager<> debug;
    const int32_t width = 64, height = 24;
    std::vector<uint16_t> samples(size_t(width) * height);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            samples[size_t(y) * width + x] = uint16_t(100 * y + x);
    const double sd = 20;
    {
        CScopedKeys keys(debug.fManager, {{"SplitXofs", 32 - 4522}});
        CSplitCorrection split(samples.data(), width, height, 0, &sd, 20, 1.0, 1, 0, 12, false);
        ASSERT_EQ(split.fXmiddle, 32);
        ASSERT_TRUE(split.CSplitBase::ExtractVerticalRawStrips(nullptr));
        // Columns 16 to 47 of every row, and their four planes of 16 x 12.
        ASSERT_TRUE(split.fSeamImage);
        EXPECT_EQ(split.fSeamImage->fWidth, 32);
        EXPECT_EQ(split.fSeamImage->fHeight, height);
        const auto* window = static_cast<const uint16_t*>(split.fSeamImage->fBuffer);
        EXPECT_EQ(window[0], 16);
        EXPECT_EQ(window[size_t(split.fSeamImage->fRowBytes / 2) * 5 + 31], 547);
        const uint16_t corners[4] = {16, 17, 116, 117};
        for (int32_t c = 0; c < 4; ++c) {
            ASSERT_TRUE(split.fSeamChannels[c]);
            EXPECT_EQ(split.fSeamChannels[c]->fWidth, 16);
            EXPECT_EQ(split.fSeamChannels[c]->fHeight, height / 2);
            EXPECT_EQ(static_cast<const uint16_t*>(split.fSeamChannels[c]->fBuffer)[0], corners[c]) << c;
            EXPECT_EQ(static_cast<const uint16_t*>(split.fSeamChannels[c]->fBuffer)[16 * 11 + 15], corners[c] + 2230)
                << c;
        }
    }
    // A window reaching past the buffer's edge measures nothing.
    for (const double seam : {8.0, 56.0}) {
        CScopedKeys keys(debug.fManager, {{"SplitXofs", seam - 4522}});
        CSplitCorrection split(samples.data(), width, height, 0, &sd, 20, 1.0, 1, 0, 12, false);
        EXPECT_FALSE(split.CSplitBase::ExtractVerticalRawStrips(nullptr)) << seam;
        EXPECT_FALSE(split.fSeamImage) << seam;
    }
}

TEST(SplitChoice, ModelAcceptable)
{
    CInstalledDebugManager<> debug;
    std::vector<uint16_t> samples;
    auto split = MakeSplit(samples);
    const int32_t yOk[4] = {0, 0, 0, 0};
    struct sCase {
        std::vector<std::pair<const char*, double>> keys;
        bool allowY;
        // per model: improved, worsened, reduction (in one channel)
        int32_t counts[6][3];
        int32_t expected;
    };
    const sCase cases[] = {
        {{}, true, {{0}, {30, 10, 5}, {35, 6, 4}, {0}, {0}, {0}}, 2},
        {{}, true, {{0}, {20, 10, 4}, {20, 10, 4}, {0}, {0}, {0}}, 1},
        {{}, false, {{0}, {8, 4, 4}, {0}, {0}, {400, 0, 400}, {0}}, 1},
        {{}, true, {{0}, {8, 4, 4}, {0}, {0}, {400, 0, 400}, {0}}, 4},
        {{{"PreferChannelOfs", 1}}, true, {{0}, {9, 4, 12}, {0}, {0}, {0}, {900, 0, 900}}, 1},
        {{{"PreferChannelOfs", 1}}, true, {{0}, {4, 4, 12}, {0}, {0}, {0}, {900, 0, 900}}, 5},
        {{{"ForceValPoly", 1}}, true, {{0}, {9, 4, 12}, {0}, {0}, {0}, {0}}, 2},
        {{{"ForceMaxImprove", 1}}, true, {{0}, {9, 4, 12}, {40, 0, 4}, {0}, {0}, {0}}, 2},
        {{{"ForcequalImprove", 1}}, true, {{0}, {9, 4, 12}, {40, 0, 4}, {0}, {0}, {0}}, 1},
        {{}, true, {{0}, {0}, {0}, {0}, {0}, {0}}, 0},
        {{}, true, {{0}, {-1, 0, 0}, {0}, {0}, {0}, {0}}, 0},
    };
    for (const sCase& c : cases) {
        CScopedKeys keys(debug.fManager, c.keys);
        split->fAllowYSplit = c.allowY;
        int32_t improved[6][4] = {}, worsened[6][4] = {}, reduction[6][4] = {};
        for (int32_t m = 0; m < 6; ++m) {
            improved[m][m % 4] = c.counts[m][0];
            worsened[m][m % 4] = c.counts[m][1];
            reduction[m][m % 4] = c.counts[m][2];
        }
        EXPECT_EQ(split->ModelAcceptable(yOk, 0, yOk, 0, improved, worsened, reduction, 0, 8), c.expected)
            << c.counts[1][0] << " " << c.counts[2][0];
    }
    // Without y models and without any model that both improves and reduces, the default
    // candidate decides: the y difference when its fit's residual is at most the value fit's
    // (ratio limit 1 on type 12), which is not allowed here, so nothing; else the value polynomial.
    {
        split->fAllowYSplit = false;
        int32_t improved[6][4] = {}, worsened[6][4] = {}, reduction[6][4] = {};
        improved[2][0] = 5;
        improved[3][0] = 50;
        reduction[3][0] = 1;
        reduction[4][0] = 500;
        for (const auto& residuals : {std::pair{10.0, 20.0}, std::pair{20.0, 20.0}, std::pair{30.0, 20.0}}) {
            split->fYPoly[0][4].residual = residuals.first;
            split->fValuePoly[0][4].residual = residuals.second;
            EXPECT_EQ(split->ModelAcceptable(yOk, 0, yOk, 0, improved, worsened, reduction, 0, 8),
                      residuals.first <= residuals.second ? 0 : 2)
                << residuals.first;
        }
        // A value fit that is not acceptable leaves the candidate to the channels.
        EXPECT_EQ(split->ModelAcceptable(yOk, 0, yOk, kSplitTooFewData, improved, worsened, reduction, 0, 8), 0);
    }
    // A status outside 0..7 is named and not acceptable.
    TakeLogEntries();
    EXPECT_FALSE(CSplitCorrection::IsSplitStatusAcceptable(9, true));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CSplitCorrection::ModelAcceptable() warning: SplitStatus=9"));
    EXPECT_TRUE(CSplitCorrection::IsSplitStatusAcceptable(5, true));
    EXPECT_FALSE(CSplitCorrection::IsSplitStatusAcceptable(5, false));
    EXPECT_TRUE(CSplitCorrection::IsSplitStatusAcceptable(6, false));
}

// Four 16 x rows channel strips of one value per side, for the row filter.
struct sStrips {
    sStrips(int32_t rows, uint16_t left, uint16_t right)
    {
        for (auto& strip : fStrips) {
            strip = std::make_unique<CGenImage>(16, rows, 1, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed,
                                                nullptr, -1);
            for (int32_t y = 0; y < rows; ++y)
                for (int32_t x = 0; x < 16; ++x)
                    At(strip.get(), x, y) = x < 8 ? left : right;
        }
    }
    static uint16_t& At(CGenImage* image, int32_t x, int32_t y)
    {
        return static_cast<uint16_t*>(image->fBuffer)[size_t(y) * image->fWidth + x];
    }
    bool RowRejected(int32_t c, int32_t y) const { return At(fStrips[c].get(), 15, y) == 0xFFFF; }
    CGenImage* const* Get()
    {
        for (int32_t c = 0; c < 4; ++c)
            fPointers[c] = fStrips[c].get();
        return fPointers;
    }
    std::unique_ptr<CGenImage> fStrips[4];
    CGenImage* fPointers[4] = {};
};

TEST(SplitDetection, RowFilter)
{
    CInstalledDebugManager<> debug;
    std::vector<uint16_t> samples;
    auto split = MakeSplit(samples);
    const int32_t limits[4] = {1000, 1000, 1000, 1000};
    int32_t accepted[4];
    auto filter = [&](sStrips& strips, const CGenImage* ramps, double rangeLimit = 300) {
        return split->ValueSdDiffFilter(strips.Get(), 0, 2, 16, 8, 10.0, rangeLimit, 0.5, 2, limits, ramps, accepted);
    };
    {
        // Ramp sums (3, 3), (4, 0) and (5, -5) are flat; (4, 4) is not and takes its neighbours.
        auto ramps = std::make_unique<CGenImage>(2, 40, 1, CGenImage::eTypeInt16, CGenImage::eAllocateZeroed,
                                                 nullptr, -1);
        auto* r = static_cast<int16_t*>(ramps->fBuffer);
        const int16_t table[][3] = {{10, 3, 3}, {20, 4, 0}, {30, 4, 4}, {35, 5, -5}};
        for (const auto& t : table) {
            r[2 * t[0]] = t[1];
            r[2 * t[0] + 1] = t[2];
        }
        sStrips strips(40, 300, 290);
        EXPECT_TRUE(filter(strips, ramps.get()));
        for (int32_t y = 0; y < 40; ++y)
            EXPECT_EQ(strips.RowRejected(0, y), y >= 29 && y <= 31) << y;
        EXPECT_EQ(accepted[0], 37);
    }
    {
        // 100 x 5 and 900 on a first side with range limit 300: 4 samples left, no data.
        sStrips strips(40, 100, 100);
        sStrips::At(strips.fStrips[1].get(), 7, 12) = 900;
        EXPECT_TRUE(filter(strips, nullptr));
        for (int32_t c = 0; c < 4; ++c)
            EXPECT_TRUE(strips.RowRejected(c, 12) && strips.RowRejected(c, 11) && strips.RowRejected(c, 13));
    }
    {
        // Channel 2 alone too noisy: accepted; channels 1 and 2: rejected with the next row.
        sStrips strips(40, 300, 300);
        for (int32_t x = 2; x < 8; ++x) {
            sStrips::At(strips.fStrips[2].get(), x, 15) = uint16_t(300 + (x % 2) * 40);
            sStrips::At(strips.fStrips[1].get(), x, 25) = uint16_t(300 + (x % 2) * 40);
            sStrips::At(strips.fStrips[2].get(), x, 25) = uint16_t(300 + (x % 2) * 40);
        }
        EXPECT_TRUE(filter(strips, nullptr));
        EXPECT_FALSE(strips.RowRejected(2, 15));
        for (const int32_t y : {24, 25, 26})
            EXPECT_TRUE(strips.RowRejected(0, y)) << y;
        EXPECT_FALSE(strips.RowRejected(0, 27));
    }
    {
        // Too few rows in all: rejected.
        sStrips strips(7, 300, 290);
        EXPECT_FALSE(filter(strips, nullptr));
    }
}

TEST(SplitDetection, PruneShortRuns)
{
    CInstalledDebugManager<> debug;
    std::vector<uint16_t> samples;
    auto split = MakeSplit(samples);
    auto statuses = [](const std::vector<int32_t>& rejectedRows) {
        auto image = std::make_unique<CGenImage>(4, 40, 1, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed,
                                                 nullptr, -1);
        auto* s = static_cast<uint16_t*>(image->fBuffer);
        for (const int32_t r : rejectedRows)
            s[4 * r + 1] = 5;
        return image;
    };
    auto rowOf = [](const CGenImage* image, int32_t r) { return static_cast<const uint16_t*>(image->fBuffer)[4 * r]; };
    // A run of 5 at rows 20 to 24 before a rejected row 25 is too short.
    auto late = statuses({19, 25});
    EXPECT_EQ(split->PruneShortRuns(8, late.get()), 5 * 4);
    for (int32_t r = 20; r <= 24; ++r)
        EXPECT_EQ(rowOf(late.get(), r), 9);
    EXPECT_EQ(rowOf(late.get(), 26), 0);
    // The same run at rows 2 to 6 before row 7 stays, and the counter goes on after row 7.
    auto early = statuses({1, 7, 12});
    EXPECT_EQ(split->PruneShortRuns(8, early.get()), 0);
    auto early2 = statuses({1, 7, 10});
    EXPECT_EQ(split->PruneShortRuns(8, early2.get()), 0);
}

TEST(SplitDetection, TestPatternsGiveKnownDifferences)
{
    CInstalledDebugManager<> debug;
    CScopedKeys keys(debug.fManager, {{"testChanOfs", 1}, {"TestHSplit", 1}});
    sSplitCrop crop(256, 400, 4522 - 128, 3366 - 200, 12);
    CSplitCorrection split(crop.Crop(4522 - 128, 3366 - 200), "", false);
    EXPECT_TRUE(split.Detect());
    const double vertical[4] = {-50, 40, -75, 65};
    const double horizontal[4] = {7, -9, 16, -23};
    for (int32_t c = 0; c < 4; ++c) {
        EXPECT_DOUBLE_EQ(split.fChannelDiff[0][c], vertical[c]) << c;
        EXPECT_DOUBLE_EQ(split.fChannelDiff[2][c], horizontal[c]) << c;
    }
    EXPECT_NE(split.GetSplitStrategy(0), 0);
    EXPECT_FALSE(split.Detect());   // once per object
}

TEST(SplitDetection, DumpsGoToTheDumpFolder)
{
    CInstalledDebugManager<> debug;
    const std::string folder = std::filesystem::temp_directory_path() / ("zr-split-dumps-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder);
    CScopedEnvironment environment;
    environment.Set("ZR_DUMP_DIR", folder.c_str());
    CScopedKeys keys(debug.fManager, {{"testChanOfs", 1}, {"DumpStitch", 1}, {"LogStitch", 3}});
    sSplitCrop crop(64, 96, 4522 - 32, 3366 - 48, 12);
    {
        CSplitCorrection split(crop.Crop(4522 - 32, 3366 - 48), "dumped.kvw", false);
        EXPECT_TRUE(split.Detect());
        EXPECT_TRUE(split.Correct());
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    for (const char* prefix : {"SplitVertTop", "SplitVTopRed", "funky5VRed", "median5V0Red", "VlSdDfTopBlue",
                               "thr512V0Green1", "Ramp", "SumRamp", "SplitHori", "funky5HRed", "TopCombined",
                               "HoriCombined", "Stitch_diff.txt"}) {
        bool found = false;
        for (const std::string& name : names)
            found = found || name.rfind(prefix, 0) == 0;
        EXPECT_TRUE(found) << prefix;
    }
    std::ifstream in(folder + "/Stitch_diff.txt");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("ValueSdDiffFilter[0]:\nColor nAccept nRejectSD\n"), std::string::npos);
    EXPECT_NE(text.find("Performing"), std::string::npos);
    std::filesystem::remove_all(folder);
}

// Seams planted by numpy into a scene of known truth. The metric: per channel and row (column
// for the split row), the trimmed means of the 6 same-colour samples next to the line on each
// side, of the corrected image minus the truth; their difference averaged per split part.
const char* const kPlantScript = R"PY(
import numpy as np, sys
kind, seed, W, H, xs, ys, path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]), sys.argv[7]
rng = np.random.default_rng(seed)
y, x = np.mgrid[0:H, 0:W]
chan = 2 * (y % 2) + (x % 2)
left, top = x < xs, y < ys
scene = 450 + 120 * np.cos((y - ys) / 97.0)
if kind == 'busy':
    scene = 330 + 180 * ((y // 37) % 2) + 150 * ((x // 23) % 2)
truth = scene + rng.normal(0, 20 + 20 * rng.random(), (H, W))
obs = truth.copy()
if kind == 'offsets':
    q = {(1, 1): [0, 0, 0, 0], (0, 1): [6, -4, 8, -5], (1, 0): [3, -2, 1, 6], (0, 0): [-2, 5, 7, -1]}
    for (l, t), off in q.items():
        sel = (left == bool(l)) & (top == bool(t))
        obs[sel] += np.array(off)[chan[sel]]
elif kind == 'gain':
    obs[~left] *= 1.015
    obs[~top] += np.array([3, -3, 5, -5])[chan[~top]]
elif kind == 'drift':
    obs[~left] += 2 + 6 * y[~left] / H
    obs[~top] -= 5
if kind == 'blobs':
    for cx, cy in ((xs - 3, 40), (xs + 5, ys - 20), (40, ys + 2)):
        obs[(x - cx) ** 2 + (y - cy) ** 2 < 81] = 65535
        truth[(x - cx) ** 2 + (y - cy) ** 2 < 81] = 65535
np.clip(np.rint(truth), 0, 65535).astype('<u2').tofile(path + '.truth')
np.clip(np.rint(obs), 0, 65535).astype('<u2').tofile(path + '.obs')
)PY";

const char* const kMetricScript = R"PY(
import numpy as np, sys
W, H, xs, ys, path = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
t = np.fromfile(path + '.truth', '<u2').reshape(H, W).astype(float)
c = np.fromfile(path + '.out', '<u2').reshape(H, W).astype(float)
o = np.fromfile(path + '.obs', '<u2').reshape(H, W).astype(float)
def tm(v):
    v = np.sort(v, axis=-1)[..., 1:-1]
    return v.mean(axis=-1)
def steps(e):
    res = []
    for rows in (range(0, ys), range(ys, H)):
        per = [[] for _ in range(4)]
        for r in rows:
            for p in (0, 1):
                per[2 * (r % 2) + p].append(tm(e[r, xs - 12 + p:xs:2]) - tm(e[r, xs + p:xs + 12:2]))
        res += [np.mean(s) for s in per]
    per = [[] for _ in range(4)]
    for q in (0, 1):
        a = tm(e[ys - 12 + q:ys:2, :].T); b = tm(e[ys + q:ys + 12:2, :].T)
        for p in (0, 1):
            per[2 * q + p] = (a - b)[p::2]
    res += [np.mean(s) for s in per]
    return res
print(' '.join(repr(float(v)) for v in steps(c - t) + steps(o - t)), float(np.abs(c - o).max()))
)PY";

struct sPlanted {
    const char* kind;
    bool stepPlanted;
};

// One crop of the sensor around the seam column (xs) and split row (ys), and the parts whose
// steps it measures well: a tall narrow crop for the seam column, a wide short one for the row.
struct sGeometry {
    int32_t width, height, xs, ys;
    int32_t firstPart, lastPart;
};

TEST(SplitDetection, PlantedSeamsAreRemovedAndCleanStripsKept)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "numpy is not installed";
    CInstalledDebugManager<> debug;
    const std::string path = std::filesystem::temp_directory_path() / ("zr-split-" + std::to_string(getpid()));
    const sGeometry geometries[] = {{256, 6732, 128, 3366, 0, 1}, {9044, 400, 4522, 200, 2, 2}};
    const sPlanted cases[] = {{"offsets", true}, {"gain", true}, {"drift", true},
                              {"flat", false},   {"busy", false}, {"blobs", false}};
    for (const sGeometry& g : geometries)
        for (const sPlanted& c : cases) {
            SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(g.width));
            const int32_t left = 4522 - g.xs, top = 3366 - g.ys;
            const std::string size = std::to_string(g.width) + " " + std::to_string(g.height) + " " +
                                     std::to_string(g.xs) + " " + std::to_string(g.ys) + " " + path;
            ASSERT_EQ(RunPythonScript(kPlantScript, std::string(c.kind) + " 5 " + size, eErrorOutput::kShow).fStatus,
                      0);
            sSplitCrop crop(g.width, g.height, left, top, 12);
            crop.fCrop.fInputBlackLevel = 256;
            {
                std::ifstream in(path + ".obs", std::ios::binary);
                in.read(reinterpret_cast<char*>(crop.fSamples.data()), std::streamsize(crop.fSamples.size() * 2));
                ASSERT_TRUE(in.good());
            }
            const std::vector<uint16_t> observed = crop.fSamples;
            CSplitCorrection split(crop.Crop(left, top), "", false);
            split.Detect();
            bool anyModel = false;
            for (int32_t i = 0; i < 3; ++i)
                anyModel = anyModel || split.GetSplitStrategy(i) != 0;
            if (anyModel) {
                EXPECT_TRUE(split.Correct());
            }
            {
                std::ofstream out(path + ".out", std::ios::binary);
                out.write(reinterpret_cast<const char*>(crop.fSamples.data()),
                          std::streamsize(crop.fSamples.size() * 2));
            }
            const sCommandResult metric = RunPythonScript(kMetricScript, size, eErrorOutput::kShow);
            ASSERT_EQ(metric.fStatus, 0);
            std::istringstream values(metric.fOutput);
            std::vector<double> steps(12), planted(12);
            double moved = 0;
            for (double& s : steps)
                values >> s;
            for (double& s : planted)
                values >> s;
            values >> moved;
            std::printf("%-8s %4d x %4d: strategies %d %d %d, steps", c.kind, g.width, g.height,
                        split.GetSplitStrategy(0), split.GetSplitStrategy(1), split.GetSplitStrategy(2));
            for (const double s : steps)
                std::printf(" %.2f", s);
            std::printf(", largest move %.0f\n", moved);
            // The strips see 8 channel columns a side through the seam-keeping median, whose
            // half-step shift pulls the measured step toward zero under noise: what is left of a
            // planted step is a fraction of it and a couple of DN at most, not below 1 DN.
            for (int32_t i = g.firstPart; i <= g.lastPart && c.stepPlanted; ++i) {
                EXPECT_NE(split.GetSplitStrategy(i), 0) << i;
                double before = 0, after = 0;
                for (int32_t k = 4 * i; k < 4 * i + 4; ++k) {
                    before += std::fabs(planted[k]);
                    after += std::fabs(steps[k]);
                    EXPECT_LE(std::fabs(steps[k]), 2.5) << "part " << i << " channel " << k % 4;
                }
                EXPECT_LT(after, 0.5 * before) << "part " << i;
            }
            // Without a step the strips stay as they are, or move by the rounding of a measured
            // step of a DN or two.
            if (!c.stepPlanted) {
                if (!anyModel) {
                    EXPECT_EQ(crop.fSamples, observed);
                } else {
                    EXPECT_LE(moved, 2.0);
                }
            }
            for (size_t k = 0; k < observed.size(); ++k)
                if (observed[k] >= 65534) {
                    ASSERT_EQ(crop.fSamples[k], observed[k]);
                }
        }
    for (const char* suffix : {".truth", ".obs", ".out"})
        std::filesystem::remove(path + suffix);
}

TEST(SplitDetection, CropsOfEveryOffsetStayInside)
{
    CInstalledDebugManager<> debug;
    std::mt19937 random(9);
    std::normal_distribution<double> noise(400, 25);
    // Crops around the seam column and split row, some reaching past the window, some beside it.
    const int32_t offsets[][2] = {{-40, -300}, {-17, -301}, {-15, -299}, {-1, 100}, {-100, -50}, {3, -600},
                                  {-60, 3000}, {-200, -10}};
    for (const auto& o : offsets) {
        SCOPED_TRACE(o[0]);
        sSplitCrop crop(80, 400, 4522 + o[0], 3366 + o[1], 12);
        crop.Fill([&](int32_t x, int32_t) { return uint16_t(noise(random) + (4522 + o[0] + x < 4522 ? 12 : 0)); });
        CSplitCorrection split(crop.Crop(4522 + o[0], 3366 + o[1]), "", false);
        split.Detect();
        split.Correct();
    }
}

TEST(SplitDetection, SmallBuffersWithMovedLines)
{
    CInstalledDebugManager<> debug;
    CScopedKeys keys(debug.fManager, {{"SplitXofs", 64 - 4522}, {"SplitYofs", 200 - 3398}});
    std::mt19937 random(4);
    std::normal_distribution<double> noise(420, 20);
    std::vector<uint16_t> samples(128 * 400);
    for (int32_t y = 0; y < 400; ++y)
        for (int32_t x = 0; x < 128; ++x)
            samples[size_t(y) * 128 + x] =
                uint16_t(noise(random) + (x < 64 ? 9 : -9) + (y < 200 ? 0 : 15) + (x % 2 ? 4 : 0));
    const double sd = 20;
    CSplitCorrection split(samples.data(), 128, 400, 0, &sd, 20, 1.0, 1, 256, 12, false);
    ASSERT_EQ(split.fXmiddle, 64);
    ASSERT_EQ(split.fYmiddle, 200);
    EXPECT_TRUE(split.Detect());
    for (int32_t c = 0; c < 4; ++c)
        EXPECT_NEAR(split.fChannelDiff[0][c], 18, 3) << c;
    EXPECT_NE(split.GetSplitStrategy(0), 0);
    EXPECT_NE(split.GetSplitStrategy(2), 0);
    EXPECT_TRUE(split.Correct());
}

}   // namespace
