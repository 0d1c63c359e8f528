// Shift measurement between shots: the transform against numpy's, the three estimation methods
// on blocks rendered at known shifts (OpenCV's phase correlation as a peer for sign and size), the
// level-crossing fit, the per-cell edge offsets of an interleaved buffer and the spot tracker.
#include "NumpyReference.h"
#include "UImageShiftEstimator.h"
#include "URawImageBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<double> Model(const std::string& call, const std::vector<double>& data)
{
    std::vector<double> results;
    const std::string script = "exec(open('" ZR_SHARPNESS_MODEL "').read())\n" + call;
    EXPECT_TRUE(RunNumpy(script, data, results)) << call;
    return results;
}

}   // namespace

TEST(ImageShiftEstimator, TransformEqualsNumpyAndDivisionStaysFinite)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no python3 with numpy";
    std::mt19937 random(5);
    std::normal_distribution<double> value(0, 100);
    std::vector<std::vector<sComplex>> inputs;
    std::vector<double> data;
    for (int32_t n = 2; n <= 4096; n *= 2) {
        inputs.emplace_back(n);
        for (sComplex& v : inputs.back()) {
            v = {value(random), value(random)};
            data.push_back(v.fRe);
            data.push_back(v.fIm);
        }
    }
    const std::vector<double> expected = Model(
        "at = 0\nn = 2\nwhile n <= 4096:\n    z = data[at:at + 2 * n:2] + 1j * data[at + 1:at + 2 * n:2]\n"
        "    f = np.fft.fft(z)\n    out(f.real, f.imag)\n    at += 2 * n\n    n *= 2",
        data);
    ASSERT_EQ(expected.size(), data.size());
    size_t at = 0;
    for (std::vector<sComplex>& values : inputs) {
        const int32_t n = int32_t(values.size());
        SCOPED_TRACE(n);
        std::vector<sComplex> narrow = values;
        FFT(values.data(), n);
        FFT(narrow.data(), n, false);
        for (int32_t k = 0; k < n; ++k)
            ASSERT_TRUE(narrow[k].fRe == values[k].fRe && narrow[k].fIm == values[k].fIm) << k;
        const double* re = expected.data() + at;
        const double* im = re + n;
        double scale = 0, worst = 0;
        for (int32_t k = 0; k < n; ++k) {
            scale = std::max(scale, std::hypot(re[k], im[k]));
            worst = std::max(worst, std::hypot(values[k].fRe - re[k], values[k].fIm - im[k]));
        }
        EXPECT_LT(worst / scale, 1e-9);
        at += 2 * size_t(n);
    }
    const sComplex a{3, 4};
    const sComplex q = a / sComplex{1e-13, 0};
    EXPECT_DOUBLE_EQ(q.fRe, 3 * 1e-13 * 1e24);
    EXPECT_DOUBLE_EQ(q.fIm, 4 * 1e-13 * 1e24);
    const sComplex r = a / sComplex{0, 2};
    EXPECT_DOUBLE_EQ(r.fRe, 2);
    EXPECT_DOUBLE_EQ(r.fIm, -1.5);
    EXPECT_DOUBLE_EQ(a.Modulus(), 5);
}

TEST(ImageShiftEstimator, ChoosesTransformSize)
{
    const struct { int32_t fWidth, fHeight, fSize; } cases[] = {
        {300, 300, 256}, {500, 700, 512}, {471, 2000, 256}, {472, 472, 512}, {984, 1000, 1024}, {10, 10, 256}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fWidth) + " x " + std::to_string(c.fHeight));
        EXPECT_EQ(CImageShiftEstimator(c.fWidth, c.fHeight).GetFFTSize(), c.fSize);
    }
}

// Band-limited noise rendered by numpy at known shifts; the blocks lie inside larger images, so
// that the lines may start before the block.
TEST(ImageShiftEstimator, MethodsMeasureKnownShifts)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no python3 with numpy";
    const int32_t margin = 24, w = 300, h = 300, size = w + 2 * margin;
    const std::vector<std::pair<double, double>> shifts = {{0, 0}, {1, 0}, {0.1, 0}, {0.8, 0}, {2.5, 0}, {0, 1.7}};
    std::string list = "[";
    for (const auto& s : shifts)
        list += "(" + std::to_string(s.first) + ", " + std::to_string(s.second) + "), ";
    list += "]";
    // The renderings, then OpenCV's phase correlation of each against the first.
    const std::vector<double> rendered = Model(
        "import cv2\nimgs = band_limited(" + std::to_string(size) + ", " + list +
            ")\nout(*imgs)\nout([c for i in imgs for c in cv2.phaseCorrelate(imgs[0], i)[0]])",
        {0});
    const size_t plane = size_t(size) * size;
    ASSERT_EQ(rendered.size(), shifts.size() * (plane + 2));
    std::vector<std::vector<uint16_t>> images;
    for (size_t i = 0; i < shifts.size(); ++i)
        images.emplace_back(rendered.begin() + i * plane, rendered.begin() + (i + 1) * plane);
    const double* peer = rendered.data() + shifts.size() * plane;
    auto block = [&](size_t i) { return images[i].data() + margin * size + margin; };

    CImageShiftEstimator estimator(w, h);
    estimator.SetBlock(0, 1, size);
    estimator.SetBlock(1, 1, size);
    estimator.SetBlock(2, 7, 7);                     // ignored
    for (int16_t method : {0, 1, 2}) {
        SCOPED_TRACE(method);
        estimator.SetMethod(method);
        double x = 1, y = 1;
        estimator.Estimate(x, y, block(0), block(0));
        EXPECT_NEAR(x, 0, 1e-9);
        EXPECT_NEAR(y, 0, 1e-9);
    }
    // One whole pixel along x.
    double x, y;
    estimator.SetMethod(CImageShiftEstimator::kPhaseCorrelation);
    estimator.Estimate(x, y, block(0), block(1));
    EXPECT_NEAR(x, -360, 15);
    EXPECT_NEAR(y, 0, 15);
    estimator.SetMethod(CImageShiftEstimator::kGradient);
    estimator.Estimate(x, y, block(0), block(1));
    EXPECT_NEAR(x, 1.0, 0.01);

    estimator.SetMethod(CImageShiftEstimator::kPhaseCorrelation);
    for (size_t i = 2; i < shifts.size(); ++i) {
        SCOPED_TRACE(i);
        estimator.Estimate(x, y, block(0), block(i));
        // The lines are not windowed, so the edges of a line hold the phases back a little: within
        // 0.03 pixel up to a pixel, within 4 % beyond. The other axis stays within 0.15.
        const bool alongX = shifts[i].first != 0;
        const double shift = alongX ? shifts[i].first : shifts[i].second;
        EXPECT_NEAR(-(alongX ? x : y) / 360, shift, std::max(0.03, 0.04 * shift));
        EXPECT_NEAR((alongX ? y : x) / 360, 0, 0.15);
        // The peer agrees in sign and size.
        EXPECT_NEAR(peer[2 * i + (alongX ? 0 : 1)], shift, 0.5 * shift + 0.05);
    }

    // Content that repeats every 256 samples, the transform's length: every line of block 1 is
    // then its counterpart in block 0 turned around by the shift, and only the rounding of the
    // samples to integers stands between the estimate and the shift along it.
    const std::vector<std::pair<double, double>> periodic = {{0, 0}, {0.1, 0}, {0.8, 0}, {2.5, 0}, {0, 0.3}, {0, 2.2}};
    list = "[";
    for (const auto& s : periodic)
        list += "(" + std::to_string(s.first) + ", " + std::to_string(s.second) + "), ";
    list += "]";
    const std::vector<double> repeated =
        Model("out(*band_limited(" + std::to_string(size) + ", " + list + ", period=256))", {0});
    ASSERT_EQ(repeated.size(), periodic.size() * plane);
    images.clear();
    for (size_t i = 0; i < periodic.size(); ++i)
        images.emplace_back(repeated.begin() + i * plane, repeated.begin() + (i + 1) * plane);
    ASSERT_EQ(estimator.GetFFTSize(), 256);
    for (size_t i = 1; i < periodic.size(); ++i) {
        SCOPED_TRACE(i);
        estimator.Estimate(x, y, block(0), block(i));
        // Across the shift the lines see other content, as above.
        const bool alongX = periodic[i].first != 0;
        EXPECT_NEAR(-(alongX ? x : y) / 360, alongX ? periodic[i].first : periodic[i].second, 0.005);
        EXPECT_NEAR((alongX ? y : x) / 360, 0, 0.15);
    }
}

TEST(ImageShiftEstimator, CentroidMethodMatchesModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no python3 with numpy";
    const int32_t w = 40, h = 30;
    std::mt19937 random(9);
    std::uniform_int_distribution<int32_t> value(0, 65535);
    std::vector<uint16_t> a(w * h * 2), b(w * h);
    for (auto& v : a)
        v = uint16_t(value(random));
    for (auto& v : b)
        v = uint16_t(value(random));
    CImageShiftEstimator estimator(w, h);
    estimator.SetMethod(CImageShiftEstimator::kCentroid);
    estimator.SetBlock(0, 2, 2 * w);                // every other sample
    estimator.SetBlock(1, 1, w);
    double x, y;
    estimator.Estimate(x, y, a.data(), b.data());
    std::vector<double> data;
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c)
            data.push_back(a[size_t(r) * 2 * w + 2 * c]);
    data.insert(data.end(), b.begin(), b.end());
    const std::vector<double> expected = Model(
        "n = data.size // 2\ndef cen(p):\n    p = p.reshape(30, 40)\n    yy, xx = np.mgrid[0:30, 0:40]\n"
        "    return (p * xx).sum() / p.sum(), (p * yy).sum() / p.sum()\n"
        "ax, ay = cen(data[:n])\nbx, by = cen(data[n:])\nout([bx - ax, by - ay])",
        data);
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_NEAR(x, expected[0], 1e-9);
    EXPECT_NEAR(y, expected[1], 1e-9);
}

TEST(ImageShiftEstimator, LevelCrossingMatchesModel)
{
    double x = 9;
    EXPECT_TRUE(LevelCrossing(x, 5, 0, 5, 10));
    EXPECT_EQ(x, 0);
    EXPECT_FALSE(LevelCrossing(x, 5, 7, 7, 7));
    EXPECT_FALSE(LevelCrossing(x, 7, 7, 7, 7));       // flat, even at its own level
    if (!NumpyAvailable())
        GTEST_SKIP() << "no python3 with numpy";
    // (level, p-, p0, p+): both roots chosen, a tie, a parabola that misses, a straight line.
    const std::vector<double> cases = {5, 0, 5, 10, 3, 0, 4, 2, 8, 10, 4, 0, 1, 2, 0, 2,
                                       1, 0, 1, 4, 30, 100, 20, 10, 60, 100, 50, 0, 2.5, 0, 4, 0};
    std::vector<double> data(cases);
    const std::vector<double> expected = Model(
        "for l, a, b, c in data.reshape(-1, 4):\n    r = level_crossing(l, a, b, c)\n"
        "    out([np.nan if r is None else r])",
        data);
    ASSERT_EQ(expected.size(), cases.size() / 4);
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        double position = -99;
        const bool found = LevelCrossing(position, cases[4 * i], cases[4 * i + 1], cases[4 * i + 2], cases[4 * i + 3]);
        EXPECT_EQ(found, !std::isnan(expected[i]));
        if (found)
            EXPECT_DOUBLE_EQ(position, expected[i]);
    }
}

// An interleaved 4 x 4 buffer: the sample of sub-position (p, q) of group (X, Y) sees the scene
// at (X + q / 4, Y + p / 4). The scene holds linear edges along columns on its left and along
// rows on its right. One sub-position is rendered 0.1 of a step further right: its own cell's
// crossings move by -0.1, and so do, the other way, those of the cell that takes its level from it
// (the one above); every other cell stays.
TEST(ImageShiftEstimator, LocalShiftsFollowAMisplacedSubPosition)
{
    const int32_t cells = 4, groups = 48, size = cells * groups;
    auto ramp = [](double u) {
        const double d = std::fabs(std::fmod(u + 600, 6.0) - 3) - 1.5;
        return std::clamp(d / 0.6 + 0.5, 0.0, 1.0);
    };
    auto render = [&](int32_t badCell, double off) {
        std::vector<uint16_t> buffer(size_t(size) * size);
        for (int32_t j = 0; j < size; ++j)
            for (int32_t i = 0; i < size; ++i) {
                const bool bad = (j % cells) * cells + i % cells == badCell;
                const double x = (i + (bad ? off : 0)) / double(cells), y = j / double(cells);
                const double s = x < groups / 2.0 ? ramp(x) : ramp(y);
                buffer[size_t(j) * size + i] = uint16_t(2000 + 50000 * s);
            }
        return buffer;
    };
    double h0[16], v0[16], h1[16], v1[16];
    const int32_t bad = 6, above = bad - cells;
    const std::vector<uint16_t> even = render(-1, 0), shifted = render(bad, 0.1);
    EstimateLocalShifts(h0, v0, even.data(), 1, size, cells, cells, groups, groups);
    EstimateLocalShifts(h1, v1, shifted.data(), 1, size, cells, cells, groups, groups);
    for (int32_t k = 0; k < 16; ++k) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(h1[k] - h0[k], k == bad ? -0.1 : k == above ? 0.1 : 0, 0.03);
        EXPECT_NEAR(v1[k] - v0[k], 0, 0.03);
    }
    // Without edges every cell answers 0.
    const std::vector<uint16_t> flat(size_t(size) * size, 1234);
    EstimateLocalShifts(h1, v1, flat.data(), 1, size, cells, cells, groups, groups);
    for (int32_t k = 0; k < 16; ++k)
        EXPECT_EQ(h1[k] + v1[k], 0);
}

namespace {

// A raw plane with bright round spots at the given centres (plane coordinates).
class CSpotBuffer : public CRawImageBuffer {
public:
    CSpotBuffer(int32_t size, const std::vector<std::pair<double, double>>& spots, double dx = 0, double dy = 0)
        : CRawImageBuffer(size, size), fPlane(size_t(size) * size, 100)
    {
        for (const auto& s : spots) {
            const int32_t cx = int32_t(s.first + dx), cy = int32_t(s.second + dy);
            for (int32_t y = std::max(cy - 250, 0); y < std::min(cy + 250, size); ++y)
                for (int32_t x = std::max(cx - 250, 0); x < std::min(cx + 250, size); ++x) {
                    const double r2 = (x - s.first - dx) * (x - s.first - dx) + (y - s.second - dy) * (y - s.second - dy);
                    fPlane[size_t(y) * size + x] += uint16_t(40000 * std::exp(-r2 / (2 * 40 * 40)));
                }
        }
        SetRawPlane(fPlane.data());
    }
    std::vector<uint16_t> fPlane;
};

std::vector<std::pair<double, double>> Grid(double spacing, double first)
{
    std::vector<std::pair<double, double>> spots;
    for (int32_t r = 0; r < 3; ++r)
        for (int32_t c = 0; c < 3; ++c)
            spots.emplace_back(first + c * spacing, first + r * spacing);
    return spots;
}

}   // namespace

TEST(ImageShiftEstimator, SpotTrackerFindsNineSpotsAndFollowsThem)
{
    // Spots 400 raw samples apart in a region of 1200: boxes of 110 half-resolution samples.
    const int32_t size = 1200;
    CSpotBuffer reference(size, Grid(400, 200));
    CImageShiftEstimator tracker;
    ASSERT_TRUE(tracker.TrackSpots(0, 0, size, size, reference));
    double x, y;
    tracker.SpotShift(x, y, reference.fPlane.data() , 2, 2 * size);
    EXPECT_NEAR(x, 300, 1.5);                       // the mean centroid, half resolution
    EXPECT_NEAR(y, 300, 1.5);
    CSpotBuffer moved(size, Grid(400, 200), 4, -2);
    tracker.SpotShift(x, y, moved.fPlane.data(), 2, 2 * size);
    EXPECT_NEAR(x, 2, 0.3);
    EXPECT_NEAR(y, -1, 0.3);
    double minX, maxX, minY, maxY;
    EXPECT_EQ(tracker.GetSpotRange(minX, maxX, minY, maxY), 9);
    EXPECT_LE(minX, x);
    EXPECT_GE(maxX, x);
    EXPECT_LT(maxY - minY, 1);
    int32_t left = 0;
    for (int32_t i = 0; i < CImageShiftEstimator::kSpotCount; ++i)
        left += tracker.GetSpots()[i].fValid;
    EXPECT_EQ(left, 1);                             // eight dropped

    std::vector<std::pair<double, double>> eight = Grid(400, 200);
    eight.pop_back();
    const struct { const char* fWhat; int32_t fSide; std::vector<std::pair<double, double>> fSpots; } refused[] = {
        {"region too small", 290, Grid(90, 50)},
        {"eight spots", size, eight},
        {"spots too close", size, Grid(180, 420)},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.fWhat);
        CSpotBuffer buffer(size, c.fSpots);
        CImageShiftEstimator other;
        EXPECT_FALSE(other.TrackSpots(0, 0, c.fSide, c.fSide, buffer));
    }
    CImageShiftEstimator large;
    EXPECT_FALSE(large.TrackSpots(0, 0, 1801, 400, reference));
}
