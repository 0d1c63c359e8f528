// The TF raw denoiser's blur, edge map, level tables and adaptive filter, and whole runs judged
// against the scene they were made from.
#include "UTfRawDeNoiser.h"

#include "NumpyReference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <random>
#include <vector>

namespace {
struct sContext {
    sContext() { TfRawDeNoiserInit(&fContext); }
    ~sContext() { TfRawDeNoiserFree(&fContext); }
    sTfRawDeNoiser fContext;
};

struct sBlur {
    sBlur(double sigma, uint32_t quads, uint32_t rows, bool vector)
    {
        EXPECT_EQ(TfGaussBlurInit(&fBlur, quads, rows, vector, nullptr, sigma, 0, 1), 0);
    }
    ~sBlur() { TfGaussBlurRelease(&fBlur); }
    sTfGaussBlur fBlur;
};

// Quad-layout image of hw x hh quads, each channel from f(channel, x, y).
template <class F>
std::vector<uint16_t> Quads(int32_t hw, int32_t hh, F f)
{
    std::vector<uint16_t> q(size_t(4) * hw * hh);
    for (int32_t y = 0; y < hh; ++y)
        for (int32_t x = 0; x < hw; ++x)
            for (int32_t c = 0; c < 4; ++c)
                q[(size_t(y) * hw + x) * 4 + c] = f(c, x, y);
    return q;
}

std::vector<uint8_t> EdgeLabels(std::vector<uint16_t>& quads, int32_t hw, int32_t hh, bool vector, float percent = 40)
{
    sContext c;
    TfRawDeNoiserSetPreset(&c.fContext, 2);
    c.fContext.fData = quads.data();
    c.fContext.fHalfWidth = hw;
    c.fContext.fHalfHeight = hh;
    c.fContext.fUseVector = vector;
    EXPECT_EQ(TfRawDeNoiserEdgeMap(&c.fContext, 8, 2.5, percent), 0);
    std::vector<uint8_t> labels(c.fContext.fLabels, c.fContext.fLabels + quads.size());
    return labels;
}

double Sd(const std::vector<double>& v)
{
    double m = 0, s = 0;
    for (double x : v)
        m += x;
    m /= double(v.size());
    for (double x : v)
        s += (x - m) * (x - m);
    return std::sqrt(s / double(v.size()));
}
}   // namespace

TEST(TfRawDeNoiserBlur, KernelsAndLineFilter)
{
    const struct {
        double fSigma;
        std::vector<uint16_t> fTaps;
    } kernels[] = {
        {0.5, {1, 436, 3222, 436, 1}},
        {2.5, {13, 37, 89, 182, 319, 476, 605, 654, 605, 476, 319, 182, 89, 37, 13}},
        {3.0, {16, 36, 74, 136, 225, 332, 438, 518, 546, 518, 438, 332, 225, 136, 74, 36, 16}},
    };
    for (const auto& k : kernels) {
        SCOPED_TRACE(k.fSigma);
        sBlur b(k.fSigma, 40, 40, true);
        ASSERT_EQ(b.fBlur.fKernelLength, k.fTaps.size());
        uint32_t sum = 0;
        for (size_t i = 0; i < k.fTaps.size(); ++i) {
            sum += k.fTaps[i];
            EXPECT_EQ(b.fBlur.fKernel[i], k.fTaps[i]);
            EXPECT_EQ(b.fBlur.fKernelSums[i], sum);
        }
    }
    // Lines shorter than the kernel, odd and even, and longer ones: the ends are the weighted
    // mean of the samples under the kernel, the interior the 12-bit sum; the vector form differs
    // by the halving only (at most 1).
    std::mt19937 random(3);
    for (uint32_t length : {3u, 6u, 14u, 15u, 16u, 31u, 40u}) {
        SCOPED_TRACE(length);
        std::vector<uint16_t> in(4 * length), scalar(4 * length), vector(4 * length);
        for (uint16_t& v : in)
            v = uint16_t(random());
        sBlur b(2.5, 40, 40, true);
        TfGaussFilterLineScalar(&b.fBlur, in.data(), scalar.data(), length);
        TfGaussFilterLineVector(&b.fBlur, in.data(), vector.data(), length);
        for (int32_t i = 0; i < int32_t(length); ++i)
            for (int32_t c = 0; c < 4; ++c) {
                uint64_t num = 0, den = 0, half = 0;
                for (int32_t j = std::max(0, i - 7); j <= std::min(int32_t(length) - 1, i + 7); ++j) {
                    num += uint64_t(b.fBlur.fKernel[j - i + 7]) * in[4 * j + c];
                    half += uint64_t(b.fBlur.fKernel[j - i + 7]) * (in[4 * j + c] >> 1);
                    den += b.fBlur.fKernel[j - i + 7];
                }
                const bool interior = i >= 7 && i + 7 < int32_t(length);
                EXPECT_EQ(scalar[4 * i + c], interior ? num >> 12 : num / den) << i;
                EXPECT_EQ(vector[4 * i + c], interior ? half >> 11 : num / den) << i;
                EXPECT_LE(std::abs(int32_t(vector[4 * i + c]) - int32_t(scalar[4 * i + c])), 1);
            }
    }
}

TEST(TfRawDeNoiserBlur, StreamedBlurAndSigmaZero)
{
    const int32_t hw = 23, hh = 19;
    std::mt19937 random(4);
    std::vector<uint16_t> image = Quads(hw, hh, [&](int32_t, int32_t, int32_t) { return uint16_t(random() % 60000); });
    for (double sigma : {0.0, 2.5})
        for (bool vector : {false, true}) {
            SCOPED_TRACE(testing::Message() << sigma << " " << vector);
            sContext c;
            c.fContext.fData = image.data();
            c.fContext.fHalfWidth = hw;
            c.fContext.fHalfHeight = hh;
            c.fContext.fUseVector = vector;
            ASSERT_EQ(TfGaussBlurOpen(&c.fContext, sigma, 0.1, 0.2), 0);
            // The whole-image model: rows, then columns, with the same line filter.
            sBlur model(sigma == 0 ? 1e-9 : sigma, hw, hh, vector);
            std::vector<uint16_t> rows(image.size()), expected(image.size());
            for (int32_t y = 0; y < hh; ++y)
                TfGaussFilterLine(&model.fBlur, image.data() + 4 * hw * y, rows.data() + 4 * hw * y, hw);
            for (int32_t x = 0; x < hw; ++x) {
                std::vector<uint16_t> in(4 * hh), out(4 * hh);
                for (int32_t y = 0; y < hh; ++y)
                    std::copy_n(rows.data() + 4 * (hw * y + x), 4, in.data() + 4 * y);
                TfGaussFilterLine(&model.fBlur, in.data(), out.data(), hh);
                for (int32_t y = 0; y < hh; ++y)
                    std::copy_n(out.data() + 4 * y, 4, expected.data() + 4 * (hw * y + x));
            }
            std::vector<uint16_t> row(4 * hw);
            for (int32_t y = 0; y < hh; ++y) {
                ASSERT_EQ(TfGaussBlurNextRow(&c.fContext, row.data()), 0);
                const uint16_t* want = sigma == 0 ? image.data() + 4 * hw * y : expected.data() + 4 * hw * y;
                EXPECT_TRUE(std::equal(row.begin(), row.end(), want)) << y;
            }
            EXPECT_EQ(c.fContext.fBlur, nullptr);
        }
}

TEST(TfRawDeNoiserEdges, FlatStepAndLoneEdge)
{
    const int32_t hw = 40, hh = 30;
    for (bool vector : {false, true}) {
        SCOPED_TRACE(vector);
        std::vector<uint16_t> flat = Quads(hw, hh, [](int32_t, int32_t, int32_t) { return uint16_t(3000); });
        for (uint8_t l : EdgeLabels(flat, hw, hh, vector))
            ASSERT_EQ(l, 0);
        // A vertical step at quad 20: a band of 1s; every other sample is its taxicab distance
        // from the band plus 1, capped at 9 (0 beyond), the same in every row.
        std::vector<uint16_t> step =
            Quads(hw, hh, [](int32_t, int32_t x, int32_t) { return uint16_t(x < 20 ? 1000 : 4000); });
        const std::vector<uint8_t> labels = EdgeLabels(step, hw, hh, vector);
        int32_t bandFrom = -1, bandTo = -1;
        for (int32_t x = 0; x < hw; ++x)
            if (labels[4 * (hw * 10 + x)] == 1) {
                if (bandFrom < 0)
                    bandFrom = x;
                bandTo = x;
            }
        ASSERT_GE(bandFrom, 1);
        EXPECT_LE(bandFrom, 20);
        EXPECT_GE(bandTo, 19);
        for (int32_t y = 0; y < hh; ++y)
            for (int32_t x = 0; x < hw; ++x) {
                const int32_t d = x < bandFrom ? bandFrom - x : x > bandTo ? x - bandTo : 0;
                const int32_t want = d == 0 ? 1 : d <= 8 ? d + 1 : 0;
                for (int32_t c = 0; c < 4; ++c)
                    ASSERT_EQ(labels[4 * (hw * y + x) + c], want) << x << "," << y;
            }
        // Edge percent 100 marks nothing.
        for (uint8_t l : EdgeLabels(step, hw, hh, vector, 100))
            ASSERT_EQ(l, 0);
    }
    // On noise with structure the vector edge test, isolated-edge removal and label growth give
    // the scalar labels exactly (both sides of the test are the same single-precision values).
    std::mt19937 random(9);
    std::vector<uint16_t> rough = Quads(53, 37, [&](int32_t c, int32_t x, int32_t y) {
        return uint16_t(((x * 7 + y * 3 + c) % 23 < 4 ? 9000 : 2000) + random() % 900);
    });
    EXPECT_EQ(EdgeLabels(rough, 53, 37, false), EdgeLabels(rough, 53, 37, true));
    // A lone edge sample with eight unmarked neighbours ends 0 and grows nothing.
    std::vector<uint8_t> up(40, 0), row(40, 0), down(40, 0);
    row[4 * 4 + 1] = 1;
    std::vector<uint8_t> v = row;
    TfRemoveIsolatedScalar(up.data(), row.data(), down.data(), 1, 9);
    EXPECT_EQ(row[17], 0);
    EXPECT_EQ(TfRemoveIsolatedVector(up.data(), v.data(), down.data(), 1, 9), 9);
    EXPECT_EQ(v[17], 0);
}

TEST(TfRawDeNoiserFilter, TablesAndLabels)
{
    sContext c;
    TfRawDeNoiserSetPreset(&c.fContext, 2);
    c.fContext.fUseVector = true;
    ASSERT_TRUE(TfRawDeNoiserPrepareFilter(&c.fContext));
    const struct {
        int32_t fLevel;
        float fRetain;
    } retain[] = {{0, 0.35f}, {256, 0.30f}, {512, 0.25f}, {1024, 0.20f},
                  {2048, 0.15f}, {4096, 0.10f}, {8192, 0.05f}, {65535, 0.05f}};
    for (const auto& k : retain)
        EXPECT_NEAR(c.fContext.fRetainTable[k.fLevel], k.fRetain, 1e-6) << k.fLevel;
    EXPECT_NEAR(c.fContext.fThresholdTable[0], 1.0, 1e-6);
    EXPECT_NEAR(c.fContext.fThresholdTable[8192], 1.7, 1e-6);
    const int32_t radii[] = {4, 1, 1, 1, 2, 2, 2, 3, 3, 3};
    for (int32_t k = 0; k < 10; ++k)
        EXPECT_EQ(c.fContext.fRadiusByLabel[k], radii[k]) << k;
    EXPECT_FLOAT_EQ(c.fContext.fThresholdByLabel[0], 75);
    EXPECT_FLOAT_EQ(c.fContext.fThresholdByLabel[1], 87.5);
    EXPECT_NEAR(c.fContext.fThresholdByLabel[2], 86.11, 0.01);
    EXPECT_NEAR(c.fContext.fThresholdByLabel[9], 76.39, 0.01);
    EXPECT_FLOAT_EQ(c.fContext.fMixFactor, 6);
    EXPECT_FLOAT_EQ(c.fContext.fVectorConstants[5][2], 0.5f);
    // Strength 50 halves both base thresholds.
    TfRawDeNoiserSetPreset(&c.fContext, 2);
    c.fContext.fStrength = 50;
    ASSERT_TRUE(TfRawDeNoiserPrepareFilter(&c.fContext));
    EXPECT_FLOAT_EQ(c.fContext.fThresholdByLabel[0], 37.5);
    EXPECT_FLOAT_EQ(c.fContext.fThresholdByLabel[1], 43.75);
}

TEST(TfRawDeNoiserFilter, FlatFieldAndOneBrightSample)
{
    for (bool vector : {false, true})
        for (int32_t size : {40, 42}) {   // 42: odd quad counts
            SCOPED_TRACE(testing::Message() << vector << " " << size);
            std::vector<uint16_t> flat(size_t(size) * size, 2000);
            sContext c;
            ASSERT_EQ(TfRawDeNoiserRun(&c.fContext, flat.data(), size, size, nullptr, 2, 100, 0, vector), 0);
            for (uint16_t v : flat)
                ASSERT_EQ(v, 2000);
            std::vector<uint16_t> one(size_t(size) * size, 2000);
            one[size_t(20) * size + 20] = 2010;
            std::vector<uint16_t> expected(one.size(), 2000);
            expected[size_t(20) * size + 20] = 2002;
            ASSERT_EQ(TfRawDeNoiserRun(&c.fContext, one.data(), size, size, nullptr, 2, 100, 0, vector), 0);
            EXPECT_EQ(one, expected);
        }
}

TEST(TfRawDeNoiserFilter, ShowMaskAndAllocationFailure)
{
    const int32_t size = 40;
    std::vector<uint16_t> step(size_t(size) * size);
    for (int32_t y = 0; y < size; ++y)
        for (int32_t x = 0; x < size; ++x)
            step[size_t(y) * size + x] = x < 20 ? 1000 : 4000;
    // The mask: edge samples 65535, far ones 32767, near ones 49151.
    {
        std::vector<uint16_t> data = step;
        sContext c;
        const double curve[7] = {35, 30, 25, 20, 15, 10, 5}, thresholds[7] = {100, 105, 110, 115, 125, 145, 170};
        c.fContext.fData = data.data();
        c.fContext.fHalfWidth = size / 2;
        c.fContext.fHalfHeight = size / 2;
        TfRawDeNoiserDeinterleave(&c.fContext);
        ASSERT_EQ(TfRawDeNoiserRunWithParams(&c.fContext, data.data(), size / 2, size / 2, nullptr, 100, 0, 75, 4, 3,
                                             1.5, 1, 3.5, 1.5, 2.5, 40, 2, true, curve, 0, true, thresholds, 50, 1024,
                                             true, true),
                  0);
        TfRawDeNoiserInterleave(&c.fContext);
        EXPECT_EQ(data[size_t(10) * size + 19], 65535);
        EXPECT_EQ(data[size_t(10) * size + 0], 32767);
        int32_t near = 0;
        for (uint16_t v : data)
            near += v == 49151;
        EXPECT_GT(near, 0);
    }
    // Every allocation refused in turn: 2, the rows as they were.
    static int32_t gAllowed;
    bool succeeded = false;
    for (int32_t allowed = 0; allowed < 64 && !succeeded; ++allowed) {
        gAllowed = allowed;
        TfRawDeNoiserSetAllocator([](size_t bytes) -> void* { return gAllowed-- > 0 ? std::malloc(bytes) : nullptr; });
        std::vector<uint16_t> data = step;
        data[5] = 1234;
        const std::vector<uint16_t> before = data;
        sContext c;
        const int32_t result = TfRawDeNoiserRun(&c.fContext, data.data(), size, size, nullptr, 2, 100, 0, true);
        TfRawDeNoiserSetAllocator(nullptr);
        succeeded = result == 0;
        if (!succeeded) {
            EXPECT_EQ(result, 2) << allowed;
            EXPECT_EQ(data, before) << allowed;
        }
    }
    EXPECT_TRUE(succeeded);   // every allocation of the run was refused once
}

// A noisy scene of known truth (a step from 2000 to 500 with Poisson and Gaussian noise): flat
// areas lose most of their noise where it lies below the flat threshold, the step keeps its
// profile, grey stays grey, and the scalar and vector forms agree closely.
TEST(TfRawDeNoiserQuality, NoiseFallsEdgesStay)
{
    const int32_t w = 256, h = 128;
    const struct {
        double fBlackSD, fGain;
        // The noise lies well below the flat threshold (75 x 1.25 at 2000): the spread of the
        // window's low and high means then bounds what is left near half the noise.
        bool fWellBelow;
    } noises[] = {{10, 1, true}, {20, 1, true}, {40, 1, true}, {10, 4, false}, {40, 4, false}};
    for (const auto& n : noises)
        for (bool vector : {false, true}) {
            SCOPED_TRACE(testing::Message() << "black SD " << n.fBlackSD << " gain " << n.fGain << " vector " << vector);
            std::vector<uint16_t> noisy(size_t(w) * h);
            std::mt19937 random(11);
            std::normal_distribution<double> gauss(0, 1);
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x) {
                    const double level = x < 128 ? 2000 : 500;
                    const double sigma = std::sqrt(n.fBlackSD * n.fBlackSD + n.fGain * level);
                    noisy[size_t(y) * w + x] = uint16_t(std::clamp(level + sigma * gauss(random), 0.0, 65535.0));
                }
            std::vector<uint16_t> out = noisy;
            sContext c;
            ASSERT_EQ(TfRawDeNoiserRun(&c.fContext, out.data(), w, h, nullptr, 2, 100, n.fBlackSD, vector), 0);
            double errorBefore = 0, errorAfter = 0;
            for (int32_t ch = 0; ch < 4; ++ch) {
                std::vector<double> before, after;
                double mean = 0;
                for (int32_t y = 20 + ch / 2; y < h - 20; y += 2)
                    for (int32_t x = 20 + ch % 2; x < 100; x += 2) {
                        before.push_back(noisy[size_t(y) * w + x]);
                        after.push_back(out[size_t(y) * w + x]);
                        mean += out[size_t(y) * w + x];
                    }
                mean /= double(after.size());
                if (n.fWellBelow)
                    EXPECT_LT(Sd(after) * 1.6, Sd(before)) << ch;
                else
                    EXPECT_LT(Sd(after), Sd(before)) << ch;
                // Grey stays neutral: no channel drifts beyond what the noise explains.
                EXPECT_NEAR(mean, 2000, 4 * Sd(before) / std::sqrt(double(after.size()))) << ch;
                if (ch == 0 && !vector && getenv("TF_QUALITY_TABLE"))
                    printf("black SD %3.0f gain %2.0f: flat SD %6.2f -> %6.2f\n", n.fBlackSD, n.fGain, Sd(before),
                           Sd(after));
            }
            // The step's mean profile across it keeps its place and height: each column's mean
            // stays on the scene's level within what the noise explains.
            for (int32_t x = 120; x < 136; ++x) {
                double after = 0;
                for (int32_t y = 20; y < h - 20; ++y)
                    after += out[size_t(y) * w + x];
                const double level = x < 128 ? 2000 : 500;
                const double sigma = std::sqrt(n.fBlackSD * n.fBlackSD + n.fGain * level);
                EXPECT_NEAR(after / (h - 40), level, 4 * sigma / std::sqrt(double(h - 40))) << x;
            }
            for (size_t i = 0; i < out.size(); ++i) {
                const double truth = (i % w) < 128 ? 2000 : 500;
                errorBefore += (noisy[i] - truth) * (noisy[i] - truth);
                errorAfter += (out[i] - truth) * (out[i] - truth);
            }
            EXPECT_LT(errorAfter, errorBefore);   // PSNR rises
        }
    std::vector<uint16_t> scalar(size_t(w) * h), vector;
    std::mt19937 random(12);
    for (size_t i = 0; i < scalar.size(); ++i)
        scalar[i] = uint16_t(((i % w) < 128 ? 2000 : 500) + random() % 120);
    vector = scalar;
    sContext a, b;
    ASSERT_EQ(TfRawDeNoiserRun(&a.fContext, scalar.data(), w, h, nullptr, 2, 100, 20, false), 0);
    ASSERT_EQ(TfRawDeNoiserRun(&b.fContext, vector.data(), w, h, nullptr, 2, 100, 20, true), 0);
    int32_t far = 0;
    for (size_t i = 0; i < scalar.size(); ++i)
        far += std::abs(int32_t(scalar[i]) - int32_t(vector[i])) > 2;
    EXPECT_LT(far, int32_t(scalar.size() / 100));
}

// Whole runs (scalar form) against an independent numpy model on mosaics with seeded noise,
// edges and highlights, odd and even quad counts, every preset.
TEST(TfRawDeNoiserModel, WholeRunMatchesTheModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    for (const auto& size : {std::pair<int32_t, int32_t>{64, 48}, std::pair<int32_t, int32_t>{130, 98}})
        for (int32_t preset : {0, 1, 2}) {
            const int32_t w = size.first, h = size.second;
            SCOPED_TRACE(testing::Message() << w << " x " << h << " preset " << preset);
            std::vector<uint16_t> mosaic(size_t(w) * h);
            std::mt19937 random(uint32_t(w * 10 + preset));
            std::normal_distribution<double> gauss(0, 1);
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x) {
                    double v = 300 + 8 * x + 3 * y + ((x + y / 3) > w / 2 ? 2500 : 0);
                    if ((x / 9 + y / 7) % 11 == 5)
                        v = 30000;   // highlights
                    v += gauss(random) * std::sqrt(400 + v);
                    if (random() % 997 == 0)
                        v = 60000;   // a hot sample
                    mosaic[size_t(y) * w + x] = uint16_t(std::clamp(v, 0.0, 65535.0));
                }
            char in[64], out[64];
            std::snprintf(in, sizeof in, "/tmp/zr-tf-in-%d", int(getpid()));
            std::snprintf(out, sizeof out, "/tmp/zr-tf-out-%d", int(getpid()));
            {
                std::ofstream file(in, std::ios::binary);
                file.write(reinterpret_cast<const char*>(mosaic.data()), std::streamsize(mosaic.size() * 2));
            }
            const sCommandResult run = RunCommand(std::string(kSystemPython) + " '" ZR_TFDENOISER_MODEL "' " + in +
                                                      " " + std::to_string(w) + " " + std::to_string(h) + " " +
                                                      std::to_string(preset) + " 100 30 " + out,
                                                  eErrorOutput::kShow);
            ASSERT_EQ(run.fStatus, 0);
            std::vector<uint16_t> model(mosaic.size());
            {
                std::ifstream file(out, std::ios::binary);
                file.read(reinterpret_cast<char*>(model.data()), std::streamsize(model.size() * 2));
                ASSERT_EQ(size_t(file.gcount()), model.size() * 2);
            }
            std::remove(in);
            std::remove(out);
            const std::vector<uint16_t> input = mosaic;
            sContext c;
            ASSERT_EQ(TfRawDeNoiserRun(&c.fContext, mosaic.data(), w, h, nullptr, preset, 100, 30, false), 0);
            int32_t ones = 0, changed = 0;
            for (size_t i = 0; i < mosaic.size(); ++i) {
                const int32_t d = std::abs(int32_t(mosaic[i]) - int32_t(model[i]));
                ASSERT_LE(d, 1) << "sample " << i;
                if (d == 1) {
                    ++ones;
                    std::printf("sample %zu: %d against the model's %d\n", i, mosaic[i], model[i]);
                }
            }
            for (size_t i = 0; i < mosaic.size(); ++i)
                changed += mosaic[i] != input[i];
            EXPECT_GT(changed * 2, int32_t(mosaic.size()));   // the run did filter
            EXPECT_LE(ones * 10000, int32_t(mosaic.size()));
        }
}

// The vector block's listed differences from the scalar decision, each shown by a crafted quad;
// where none applies, the two agree.
TEST(TfRawDeNoiserFilter, VectorBlockDifferences)
{
    struct sCase {
        const char* fWhat;
        float fBlend, fJointMix, fEdgeRetain, fRetain;
        uint8_t fLabel;
        float fPerChannel, fJoint;   // the window means, per channel and joint
        uint16_t fScalar, fVector;
    };
    const sCase cases[] = {
        // Blend width 0: the scalar form takes the candidate under the threshold 100; the vector
        // band is 0.01 wide, 99.5 lies inside it.
        {"soft band at least 0.01", 0, 0, 0, 0, 0, 1099.5f, 1099.5f, 1100, 1075},
        // Joint mix 100: the scalar form takes the joint result, the vector form compares it with
        // 11 x the per-channel change, which is none here.
        {"joint mix 100", 0.5f, 100, 0, 0, 0, 1000, 1010, 1010, 1000},
        // An edge sample with an edge retain of 6 (600 %): the scalar form keeps the sample; the
        // vector form mixes back min(0.1 x 6, 1).
        {"edge retain", 0.5f, 75, 6, 0.1f, 1, 1040, 1040, 1000, 1016},
        // 1000.5 rounds up in the scalar form, to the even 1000 in the vector form.
        {"ties to even", 0.5f, 75, 0, 0, 0, 1000.5f, 1000.5f, 1001, 1000},
        {"agreement", 0.5f, 75, 0, 0.2f, 0, 1030, 1030, 1024, 1024},
    };
    for (const sCase& k : cases) {
        SCOPED_TRACE(k.fWhat);
        sContext c;
        TfRawDeNoiserSetPreset(&c.fContext, 2);
        c.fContext.fUseVector = true;
        c.fContext.fBlendWidth = k.fBlend * 100;
        c.fContext.fEdgeRetain = k.fEdgeRetain * 100;
        c.fContext.fJointMix = k.fJointMix;
        ASSERT_TRUE(TfRawDeNoiserPrepareFilter(&c.fContext));
        std::fill(c.fContext.fThresholdTable, c.fContext.fThresholdTable + 65536, 1.0f);
        std::fill(c.fContext.fRetainTable, c.fContext.fRetainTable + 65536, k.fRetain);
        c.fContext.fRetainCurveOn = k.fRetain != 0;
        c.fContext.fThresholdCurveOn = false;
        std::fill(c.fContext.fThresholdByLabel, c.fContext.fThresholdByLabel + 34, 100.0f);
        for (int32_t ch = 0; ch < 4; ++ch) {
            c.fContext.fLowMean[ch] = c.fContext.fMean[ch] = c.fContext.fHighMean[ch] = k.fPerChannel;
            c.fContext.fJointLow[ch] = c.fContext.fJointMean[ch] = c.fContext.fJointHigh[ch] = k.fJoint;
        }
        const uint8_t labels[4] = {k.fLabel, k.fLabel, k.fLabel, k.fLabel};
        const int32_t levels[4] = {1000, 1000, 1000, 1000};
        uint16_t scalar[4] = {1000, 1000, 1000, 1000}, vector[4] = {1000, 1000, 1000, 1000};
        TfFilterQuad(&c.fContext, scalar, labels, levels, 0, 0);
        TfFilterQuadVector(&c.fContext, vector, labels, levels, 0, 0);
        EXPECT_EQ(scalar[0], k.fScalar);
        EXPECT_EQ(vector[0], k.fVector);
    }
}

// Progress: every stage reports inside its own range, and the fractions never fall.
TEST(TfRawDeNoiser, ProgressRisesThroughTheStages)
{
    static std::vector<double> gSeen;
    gSeen.clear();
    std::vector<uint16_t> data(size_t(200) * 200);
    std::mt19937 random(8);
    for (uint16_t& v : data)
        v = uint16_t(1000 + random() % 500);
    sContext c;
    ASSERT_EQ(TfRawDeNoiserRun(&c.fContext, data.data(), 200, 200,
                               [](double f) {
                                   gSeen.push_back(f);
                                   return false;
                               },
                               0, 100, 20, true),
              0);
    ASSERT_FALSE(gSeen.empty());
    for (size_t i = 1; i < gSeen.size(); ++i)
        EXPECT_GE(gSeen[i], gSeen[i - 1]) << i;
    // Preset 0 runs both blurs: some report in each stage's range.
    for (const auto& range : {std::pair<double, double>{0, 0.1}, {0.1, 0.2}, {0.2, 0.3}, {0.3, 0.4}, {0.4, 0.5},
                              {0.5, 1.0}}) {
        const bool some = std::any_of(gSeen.begin(), gSeen.end(),
                                      [&range](double f) { return f >= range.first && f < range.second; });
        EXPECT_TRUE(some) << range.first;
    }
    EXPECT_LE(gSeen.back(), 1.0);
}

namespace {
// The 10 to 90 % width of a slanted edge from 2000 (left) down to 500, measured on the mean
// profile of the samples binned by their distance from the edge (quarter-sample bins).
double EdgeWidth(const std::vector<uint16_t>& m, int32_t w, int32_t h, double slope, double centre)
{
    const int32_t bins = 4 * 24;
    std::vector<double> sum(bins, 0), count(bins, 0);
    for (int32_t y = 16; y < h - 16; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const double d = x - (centre + slope * y);
            const int32_t b = int32_t(std::floor((d + 12) * 4));
            if (b >= 0 && b < bins) {
                sum[size_t(b)] += m[size_t(y) * w + x];
                count[size_t(b)] += 1;
            }
        }
    std::vector<double> profile(bins);
    for (int32_t b = 0; b < bins; ++b)
        profile[size_t(b)] = sum[size_t(b)] / count[size_t(b)];
    const double high = profile[0], low = profile[bins - 1];
    auto crossing = [&](double level) {
        for (int32_t b = 1; b < bins; ++b)
            if (profile[size_t(b)] <= level && profile[size_t(b - 1)] > level)
                return (b - 1 + (profile[size_t(b - 1)] - level) / (profile[size_t(b - 1)] - profile[size_t(b)])) / 4.0;
        return 0.0;
    };
    return crossing(low + 0.1 * (high - low)) - crossing(low + 0.9 * (high - low));
}
}   // namespace

// A slanted edge keeps its sharpness: its 10 to 90 % width grows by at most 0.3 samples.
TEST(TfRawDeNoiserQuality, SlantedEdgeKeepsItsWidth)
{
    const int32_t w = 192, h = 160;
    const double slope = 0.1, centre = 80;
    for (const double blackSD : {10.0, 20.0, 40.0}) {
        SCOPED_TRACE(blackSD);
        std::vector<uint16_t> noisy(size_t(w) * h);
        std::mt19937 random{uint32_t(blackSD)};
        std::normal_distribution<double> gauss(0, 1);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                // The scene: the edge's area fraction over each sample's width.
                const double d = x - (centre + slope * y);
                const double covered = std::clamp(0.5 - d, 0.0, 1.0);
                const double level = 500 + 1500 * covered;
                noisy[size_t(y) * w + x] = uint16_t(
                    std::clamp(level + gauss(random) * std::sqrt(blackSD * blackSD + level), 0.0, 65535.0));
            }
        std::vector<uint16_t> out = noisy;
        sContext c;
        ASSERT_EQ(TfRawDeNoiserRun(&c.fContext, out.data(), w, h, nullptr, 2, 100, blackSD, true), 0);
        const double before = EdgeWidth(noisy, w, h, slope, centre), after = EdgeWidth(out, w, h, slope, centre);
        if (getenv("TF_QUALITY_TABLE"))
            printf("black SD %2.0f: slanted edge 10-90 %% width %.2f -> %.2f samples\n", blackSD, before, after);
        EXPECT_GT(before, 0.5);
        EXPECT_LE(after, before + 0.3) << before << " -> " << after;
    }
}
