// Geometric accuracy of the radial RGB corrections: synthetic scenes are bent by a known radial
// mapping, corrected, and the positions of their features measured to a tenth of a pixel.
#include "UCorrectChromaticAberration.h"
#include "ULensInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

struct sTile {
    CXRect fRect;
    std::vector<uint16_t> fPixels;   // interleaved RGB

    explicit sTile(const CXRect& rect) : fRect(rect), fPixels(size_t(rect.Area()) * 3) {}
    uint16_t& At(int32_t x, int32_t y, int32_t channel)
    {
        return fPixels[(size_t(y - fRect.fTop) * size_t(fRect.GetWidth()) + size_t(x - fRect.fLeft)) * 3 +
                       size_t(channel)];
    }
};

// Centroid of a spot near (x, y) in one channel, background removed, over a square of +-radius.
void Centroid(sTile& tile, int32_t channel, int32_t x, int32_t y, int32_t radius, double& cx, double& cy)
{
    double sum = 0, sx = 0, sy = 0;
    for (int32_t j = y - radius; j <= y + radius; ++j)
        for (int32_t i = x - radius; i <= x + radius; ++i) {
            const double w = std::max(0.0, tile.At(i, j, channel) - 2000.0);
            sum += w;
            sx += w * i;
            sy += w * j;
        }
    cx = sx / sum;
    cy = sy / sum;
}

// The radius u whose image under r -> r * factor(r) is q (the map is monotonic over the frame).
double InvertRadial(double q, const std::function<double(double)>& factor)
{
    double u = q;
    for (int32_t i = 0; i < 60; ++i) {
        const double h = 1e-4;
        const double f = u * factor(u) - q;
        const double d = ((u + h) * factor(u + h) - (u - h) * factor(u - h)) / (2 * h);
        u -= f / d;
        if (std::fabs(f) < 1e-12)
            break;
    }
    return u;
}

}   // namespace

// Red imaged 1.0008 times and blue 0.9993 times as large as green about the centre of a
// 4000 x 3000 frame: up to 2 px apart in the corners. Tiles at the centre, the edges and the
// corners carry Gaussian spots; after the lateral correction the spot centroids of the three
// channels coincide.
TEST(LensCorrectionQuality, LateralAberrationIsAligned)
{
    CLensInfo lens;
    lens.fCoefficients[0] = -0.8;   // red sampled 1.0008 times as far from the centre
    lens.fCoefficients[5] = 0.7;    // blue 0.9993 times
    lens.fHasCoefficients = true;
    const int32_t frameWidth = 4000, frameHeight = 3000;
    CCorrectChromaticAberration cca(6, &lens, CCorrectChromaticAberration::kLateral, 4, frameWidth, frameHeight);
    ASSERT_TRUE(cca.IsValid());
    const double centreX = cca.GetCentreX(), centreY = cca.GetCentreY();
    const double scales[3] = {1.0008, 1, 0.9993};
    const double sigma = 1.6, pitch = 16;
    const int32_t size = 96, reach = 6;

    double worstBefore = 0, worstAfter = 0;
    for (int32_t ty : {0, 1, 2})
        for (int32_t tx : {0, 1, 2}) {
            const int32_t left = tx == 0 ? 0 : tx == 1 ? frameWidth / 2 - size / 2 : frameWidth - size;
            const int32_t top = ty == 0 ? 0 : ty == 1 ? frameHeight / 2 - size / 2 : frameHeight - size;
            sTile tile(CXRect(left, top, left + size, top + size));
            // Spots on a lattice in green's frame, each channel magnified about the centre.
            for (int32_t y = top; y < top + size; ++y)
                for (int32_t x = left; x < left + size; ++x)
                    for (int32_t c = 0; c < 3; ++c) {
                        const double ux = centreX + (x - centreX) / scales[c];
                        const double uy = centreY + (y - centreY) / scales[c];
                        const double ox = std::round(ux / pitch) * pitch + 0.37,
                                     oy = std::round(uy / pitch) * pitch + 0.21;
                        const double d2 = (ux - ox) * (ux - ox) + (uy - oy) * (uy - oy);
                        tile.At(x, y, c) = uint16_t(2000 + 40000 * std::exp(-d2 / (2 * sigma * sigma)));
                    }
            sTile before = tile;
            cca.CorrectRGB(tile.fPixels.data(), tile.fRect, tile.fRect);
            // Spots far enough inside the tile that the window and the displacement stay in it.
            for (double oy = std::ceil((top + 12) / pitch) * pitch; oy < top + size - 12; oy += pitch)
                for (double ox = std::ceil((left + 12) / pitch) * pitch; ox < left + size - 12; ox += pitch) {
                    double gx, gy, x, y;
                    Centroid(tile, 1, int32_t(ox), int32_t(oy), reach, gx, gy);
                    for (int32_t c : {0, 2}) {
                        Centroid(tile, c, int32_t(ox), int32_t(oy), reach, x, y);
                        worstAfter = std::max(worstAfter, std::hypot(x - gx, y - gy));
                        double bx, by, bgx, bgy;
                        Centroid(before, 1, int32_t(ox), int32_t(oy), reach, bgx, bgy);
                        const double ex = centreX + (bgx - centreX) * scales[c],
                                     ey = centreY + (bgy - centreY) * scales[c];
                        Centroid(before, c, int32_t(std::lround(ex)), int32_t(std::lround(ey)), reach, bx, by);
                        worstBefore = std::max(worstBefore, std::hypot(bx - bgx, by - bgy));
                    }
                }
        }
    EXPECT_GT(worstBefore, 1.5);   // the scene really is misaligned
    EXPECT_LT(worstAfter, 0.1) << "before " << worstBefore;
    std::printf("lateral: before %.4f px, after %.4f px\n", worstBefore, worstAfter);
}

// A checkerboard bent by a known radial polynomial (a few pixels at the corners) and corrected
// for distortion: every edge of the result lies on a straight line, at the place the frame-filling
// zoom puts it.
TEST(LensCorrectionQuality, DistortedCheckerboardComesOutStraight)
{
    CLensInfo lens;
    // P(R) = 3 R^2 + 0.5 R^3 micrometres of displacement at R mm: about 7 px at the corners.
    lens.fCoefficients[11] = 3;
    lens.fCoefficients[12] = 0.5;
    lens.fHasCoefficients = true;
    const int32_t width = 640, height = 480;
    CCorrectChromaticAberration cca(6, &lens, CCorrectChromaticAberration::kDistortion, 4, width, height);
    ASSERT_TRUE(cca.IsValid());
    const double centreX = cca.GetCentreX(), centreY = cca.GetCentreY(), mm = cca.GetPitch() / 1000;
    double zoom = 0;
    lens.GetDistortionZoom(width, height, zoom, cca.GetPitch() / 1000000);
    ASSERT_GT(zoom, 0.9);
    ASSERT_LT(zoom, 1.1);

    // The lens images a scene point at distance u (pixels) from the axis at u (1 - P(R) / R / 1000).
    const auto factor = [&](double u) {
        const double r = u * mm;
        return 1 - (3 * r + 0.5 * r * r) / 1000;
    };
    // A smooth-edged checkerboard with 20 px squares; edges where the scene's sine crosses zero.
    const double square = 20;
    const auto board = [&](double x, double y) {
        return std::tanh(2 * std::sin(M_PI * x / square)) * std::tanh(2 * std::sin(M_PI * y / square));
    };
    sTile tile(CXRect(0, 0, width, height));
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const double qx = x - centreX, qy = y - centreY, q = std::hypot(qx, qy);
            const double ratio = q > 0 ? InvertRadial(q, factor) / q : 1;
            const double v = board(qx * ratio, qy * ratio);
            for (int32_t c = 0; c < 3; ++c)
                tile.At(x, y, c) = uint16_t(std::lround(30000 + 25000 * v));
        }
    sTile bent = tile;
    cca.CorrectRGB(tile.fPixels.data(), tile.fRect, tile.fRect);

    // Zero crossings of one channel along a row (vertical edges) or a column (horizontal ones),
    // found by a cubic through four samples around each sign change.
    const auto crossing = [](const double v[4]) {
        double lo = 0, hi = 1;
        for (int32_t i = 0; i < 60; ++i) {
            const double t = (lo + hi) / 2;
            const double f = InterpolateCubic(v[0], v[1], v[2], v[3], t);
            ((f > 0) == (v[1] > 0) ? lo : hi) = t;
        }
        return (lo + hi) / 2;
    };
    // The edge at scene coordinate e appears at centre + e / zoom after the correction. Sample it
    // along lines across the edge, halfway between the perpendicular edges, 8 px from the border.
    double worstStraight = 0, worstPlace = 0, worstBent = 0;
    for (sTile* image : {&tile, &bent})
        for (int32_t pass = 0; pass < 6; ++pass) {
            // Vertical then horizontal edges of each channel: all three carry the distortion.
            const int32_t channel = pass / 2;
            const bool rows = pass % 2 == 0;
            const double centre = rows ? centreX : centreY, across = rows ? centreY : centreX;
            const int32_t length = rows ? width : height, span = rows ? height : width;
            for (int32_t k = -20; k <= 20; ++k) {
                const double e = k * square;
                const double expected = centre + e / zoom;
                if (expected < 10 || expected > length - 11)
                    continue;
                std::vector<double> ts, ps;
                for (int32_t m = -20; m <= 20; ++m) {
                    const int32_t t = int32_t(std::lround(across + (m + 0.5) * square / zoom));
                    if (t < 8 || t > span - 9)
                        continue;
                    const int32_t i0 = int32_t(std::floor(expected));
                    // Search the sign change near the expected place (the bent image is off by a few px).
                    double found = NAN;
                    for (int32_t d = 0; d <= 8 && std::isnan(found); ++d)
                        for (int32_t s : {d, -d}) {
                            const int32_t p = i0 + s;
                            if (p < 2 || p > length - 4)
                                continue;
                            double v[4];
                            for (int32_t n = 0; n < 4; ++n) {
                                const int32_t at = p - 1 + n;
                                v[n] = double(rows ? image->At(at, t, channel) : image->At(t, at, channel)) - 30000;
                            }
                            if ((v[1] > 0) != (v[2] > 0)) {
                                found = p + crossing(v);
                                break;
                            }
                        }
                    if (std::isnan(found))
                        continue;
                    ts.push_back(t);
                    ps.push_back(found);
                    if (image == &tile)
                        worstPlace = std::max(worstPlace, std::fabs(found - expected));
                }
                ASSERT_GE(ts.size(), 5u) << "edge " << k << " pass " << pass;
                // Least-squares line p = a + b t; the largest distance of a crossing from it.
                double st = 0, sp = 0, stt = 0, stp = 0;
                const double n = double(ts.size());
                for (size_t i = 0; i < ts.size(); ++i) {
                    st += ts[i];
                    sp += ps[i];
                    stt += ts[i] * ts[i];
                    stp += ts[i] * ps[i];
                }
                const double b = (n * stp - st * sp) / (n * stt - st * st), a = (sp - b * st) / n;
                double worst = 0;
                for (size_t i = 0; i < ts.size(); ++i)
                    worst = std::max(worst, std::fabs(ps[i] - a - b * ts[i]) / std::sqrt(1 + b * b));
                (image == &tile ? worstStraight : worstBent) =
                    std::max(image == &tile ? worstStraight : worstBent, worst);
            }
        }
    EXPECT_GT(worstBent, 1.0);   // the input lines really are bent
    EXPECT_LT(worstStraight, 0.1) << "bent " << worstBent;
    EXPECT_LT(worstPlace, 0.1);
    std::printf("distortion: bent %.4f px, straightness %.4f px, placement %.4f px\n", worstBent, worstStraight,
                worstPlace);
}
