// The tilt/shift correction against the scene: a checkerboard bent by the displacement field of
// an independent model of the map comes out with straight lines and its corners in place.
#include "NumpyReference.h"
#include "ULensCorrection.h"
#include "InstalledDebugManager.h"
#include "ULcacLensData.h"
#include "ULensCodes.h"
#include "ULensInfo.h"
#include "ULensMap.h"
#include "USensorArea.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

// Runs the tilt/shift correction on made-up pictures and measures what is left: a bent
// checkerboard, coloured spots, a darkened flat field and a smooth image. The tests share a tilted
// lens and build a correction for one kind of work. The checkerboard takes its field from a Python
// model of the map; the other tests read the correction's own map, so they check the passes that
// use it and not the map itself. The tests end by freeing the shared correction cache, so that the
// next one starts without it.
constexpr int32_t kType = 12;

// The fifteen coefficients are red, blue and distortion, five each. The colour factor scales the
// first ten and leaves the distortion alone.
void MakeTiltLens(CLensInfo& lens, double colour = 1)
{
    double base[15] = {20, 3, -0.1, 0, 0, -15, -2, 0.08, 0, 0, -5, 1.2, -0.03, 0.0002, 0};
    for (int32_t k = 0; k < 10; ++k)
        base[k] *= colour;
    // The rows scale the base set by their distance from row 10: row 0 by 0.8, row 10 by 1. The
    // script builds its table from the same numbers and formula, so a change here must be made
    // there too.
    for (int32_t i = 0; i < CLensInfo::kTiltRows; ++i)
        for (int32_t k = 0; k < 15; ++k)
            lens.fTiltCoefficients[i][k] = base[k] * (1 + 0.02 * (i - 10));
    std::copy(base, base + 15, lens.fCoefficients);
    lens.fHasCoefficients = lens.fHasTiltShift = true;
    // Seven degrees in radians, about -0.122.
    lens.fTilt = -7 / 57.29577951308232;
    lens.fShift = 5;
    lens.fRotation = 0.5;
    lens.fDistance = 100;
}

// Importing cv2 in a separate Python process must end with status 0. The numpy check comes first,
// so without numpy that process is not started.
bool OpenCvAvailable()
{
    return NumpyAvailable() &&
           RunCommand(std::string(kSystemPython) + " -c 'import cv2'", eErrorOutput::kDrop).fStatus == 0;
}

// The model's field at capture pixels, the scene seen through it, and the measurement of corners.
const char* kScene = R"(
import math, cv2
W, H, step, pitch, tilt, shift, rot, X0, Y0, N, S = data[:11]
W, H, step, X0, Y0, N, S = int(W), int(H), int(step), int(X0), int(Y0), int(N), int(S)
base = [20, 3, -0.1, 0, 0, -15, -2, 0.08, 0, 0, -5, 1.2, -0.03, 0.0002, 0]
table = [[b * (1 + 0.02 * (i - 10)) for b in base] + [0] * 5 for i in range(21)]
cells, _, _ = lens_map(W, H, step, pitch, tilt, shift, rot, False, table, [1.0] * 4500,
                       window=(Y0 // step - 2, Y0 // step + 16, X0 // step - 2, X0 // step + 16))
def field(x, y, k):
    # The distortion pair at image points (arrays), bilinear between the nodes around them.
    gx, gy = x / step + 1, y / step + 1
    ix, iy = np.floor(gx).astype(int), np.floor(gy).astype(int)
    fx, fy = gx - ix, gy - iy
    c = cells[:, :, k].astype(np.float64)
    return ((1 - fy) * ((1 - fx) * c[iy, ix] + fx * c[iy, ix + 1]) + fy * ((1 - fx) * c[iy + 1, ix] + fx * c[iy + 1, ix + 1]))
def scene(u, v):
    # Squares of S pixels, N x N of them from (X0 + S, Y0 + S), white around; the edges are
    # soft (about two pixels wide), as a lens draws them, so that sampling does not alias.
    def wave(t): return np.tanh(3 * np.sin(np.pi * t / S))
    def board(t, o): return 0.5 * (np.tanh(t - o - S) - np.tanh(t - o - S * (N + 1)))
    inside = board(u, X0) * board(v, Y0)
    return 42000.0 - 36000.0 * inside * (0.5 + 0.5 * wave(u - X0) * wave(v - Y0))
def capture(size):
    # Each capture pixel shows the scene point that the output point carried onto it: the
    # output point u with u + D(u) = c, found by iteration.
    ys, xs = np.mgrid[0:size, 0:size].astype(np.float64)
    cx, cy = xs + X0, ys + Y0
    u, v = cx.copy(), cy.copy()
    for _ in range(12):
        u, v = cx - field(u, v, 2), cy - field(u, v, 3)
    return scene(u, v)
def corners(img):
    g = np.clip(img / 42000.0 * 255, 0, 255).astype(np.uint8)
    ok, found = cv2.findChessboardCorners(g, (N - 1, N - 1), flags=cv2.CALIB_CB_ADAPTIVE_THRESH)
    if not ok:
        return None
    found = cv2.cornerSubPix(g, found, (5, 5), (-1, -1), (cv2.TERM_CRITERIA_EPS + cv2.TERM_CRITERIA_MAX_ITER, 100, 1e-4))
    return found.reshape(-1, 2).astype(np.float64)
def measure(pts):
    # The largest distance of a corner from where the scene has it, and from the straight line
    # through its row or column of corners.
    if pts is None:
        return 99.0, 99.0
    truth = np.array([[X0 + S * (1 + a) - X0, Y0 + S * (1 + b) - Y0] for b in range(1, N) for a in range(1, N)])
    # The detector may list the corners from either end.
    best = min(np.abs(pts - truth).max(), np.abs(pts[::-1] - truth).max())
    grid = pts.reshape(N - 1, N - 1, 2); bend = 0.0
    for line in list(grid) + list(grid.transpose(1, 0, 2)):
        centre = line.mean(axis=0); _, _, vt = np.linalg.svd(line - centre)
        bend = max(bend, np.abs((line - centre) @ vt[1]).max())
    return best, bend
)";

}   // namespace

// The script draws the board as the bent lens would capture it, the correction works on that
// picture, and a second script run finds the corners before and after.
TEST(TiltShiftQuality, CheckerboardComesOutStraightAndInPlace)
{
    if (!OpenCvAvailable())
        GTEST_SKIP() << "python3 with numpy and OpenCV is not installed";
    CLensInfo lens;
    MakeTiltLens(lens);
    const int32_t w = CSensorArea::GetImageWidth(kType), h = CSensorArea::GetImageHeight(kType);
    const int32_t side = std::max(w, h);
    CLensCorrection correction(kType, &lens, CLensCorrection::kGeometry, side / 32, std::min(w, h) / 32, 0, 1);
    ASSERT_NE(correction.GetLensMap(), nullptr);
    // The script is given 32 as the distance between nodes, so the map has to use the same step
    // for the two fields to be comparable.
    ASSERT_EQ(correction.GetLensMap()->fStep, 32);
    // The board starts 20 pixels in and its 12 squares of 20 pixels end at 260, which leaves a
    // white border in the 300 pixel picture. It has 11 x 11 inner corners.
    const int32_t size = 300, squares = 12, square = 20;
    // One place near the top left corner and one near the middle of the bottom edge, because the
    // field differs across the frame.
    for (const CXPoint& at : {CXPoint(60, 70), CXPoint(side / 2 - 150, std::min(w, h) - 380)}) {
        SCOPED_TRACE(at.fX);
        // These eleven values are unpacked by position at the top of the script, so their order
        // and number must match it.
        std::vector<double> data = {double(side), double(std::min(w, h)), 32.0,
                                    CSensorArea::GetPixelPitch(kType) * 1000, lens.fTilt, lens.fShift,
                                    lens.fRotation, double(at.fX), double(at.fY), double(squares), double(square)};
        std::vector<double> pixels;
        // The model file has to run first, since the scene text calls its lens_map as soon as it
        // is executed.
        ASSERT_TRUE(RunNumpy("exec(open('" + std::string(ZR_SOURCE_DIR) + "/Tests/Lens/LensMapModel.py').read())\n" +
                                 kScene + "out(capture(" + std::to_string(size) + "))\n",
                             data, pixels));
        ASSERT_EQ(pixels.size(), size_t(size * size));
        std::vector<uint16_t> image(size_t(size * size) * 3);
        // The three channels get the same grey value, rounded to the nearest whole number by the
        // added 0.5.
        for (size_t i = 0; i < pixels.size(); ++i)
            image[3 * i] = image[3 * i + 1] = image[3 * i + 2] = uint16_t(pixels[i] + 0.5);
        const CXRect buffer(at.fX, at.fY, at.fX + size, at.fY + size);
        CXRect area = buffer;
        // Leaves a border of 20 uncorrected pixels from which displaced samples can be fetched.
        // The inner corners lie between 40 and 240 and so fall within the corrected part.
        area.Inset(20, 20);
        correction.CorrectRGB(image.data(), buffer, area, 100);
        // The same eleven values, then the picture before and the green channel after. The script
        // cuts them apart at 11 and 11 + n * n.
        std::vector<double> measured = data;
        for (size_t i = 0; i < pixels.size(); ++i)
            measured.push_back(pixels[i]);
        for (size_t i = 0; i < pixels.size(); ++i)
            measured.push_back(image[3 * i + 1]);
        std::vector<double> results;
        // Runs the scene text again for its corner functions. They do not use the field, so cells
        // is set to None here.
        ASSERT_TRUE(RunNumpy("exec(open('" + std::string(ZR_SOURCE_DIR) + "/Tests/Lens/LensMapModel.py').read())\n" +
                                 std::string(kScene).replace(std::string(kScene).find("cells, _, _ ="),
                                                             std::string("cells, _, _ =").size(), "cells = None; _x =") +
                                 "n = " + std::to_string(size) + "\nbefore = data[11:11 + n * n].reshape(n, n)\n"
                                 "after = data[11 + n * n:].reshape(n, n)\n"
                                 "out(*measure(corners(before)), *measure(corners(after)))\n",
                             measured, results));
        // The results are the largest corner error and the largest bend, first for the captured
        // picture and then for the corrected one.
        ASSERT_EQ(results.size(), 4u);
        // Bent and shifted before; straight and in place after.
        EXPECT_GT(results[0], 1.0);
        // The script reports 99 when it finds no corners, so a board that the correction spoils
        // also fails these limits.
        EXPECT_LT(results[2], 0.1);
        EXPECT_LT(results[3], 0.1);
    }
    FreeLensCorrectionCache();
}

namespace {

// The map's pair k (0 red, 4 blue) at an image point, bilinear between its nodes.
void Pair(const CLensMap& map, double x, double y, int32_t k, double& dx, double& dy)
{
    // Turns image pixels into node coordinates, where the border shifts the first image node
    // inwards. With a step of 32 and a border of 1, x = 48 gives 2.5, halfway between columns 2
    // and 3.
    const double gx = x / map.fStep + map.fBorder, gy = y / map.fStep + map.fBorder;
    // The cast equals rounding down only for values that are not negative, and the node to the
    // right and below is read as well, so the point must lie inside the map.
    const int32_t ix = int32_t(gx), iy = int32_t(gy);
    const double fx = gx - ix, fy = gy - iy;
    // Reads the cell as a run of numbers that starts at fRed, two per pair, so k = 2 is the
    // distortion pair. This depends on the pairs lying next to each other in that order.
    auto at = [&](int32_t r, int32_t c, int32_t i) { return double((&map.Cell(r, c)->fRed[0])[k + i]); };
    for (int32_t i = 0; i < 2; ++i) {
        const double v = (1 - fy) * ((1 - fx) * at(iy, ix, i) + fx * at(iy, ix + 1, i)) +
                         fy * ((1 - fx) * at(iy + 1, ix, i) + fx * at(iy + 1, ix + 1, i));
        (i == 0 ? dx : dy) = v;
    }
}

// Soft spots every 24 pixels.
double Spots(double u, double v)
{
    // The offset from the nearest multiple of 24, between -12 and 12. Halfway between two spots
    // the exponential is practically zero, so neighbours do not pull on each other's centroid.
    const double du = u - 24 * std::round(u / 24), dv = v - 24 * std::round(v / 24);
    return 3000 + 40000 * std::exp(-(du * du + dv * dv) / (2 * 2.2 * 2.2));
}

// The centroid of one channel's samples (those `use` admits) around (x, y), background removed.
template <class tSample, class tUse>
void Centroid(tSample sample, tUse use, int32_t x, int32_t y, double& cx, double& cy)
{
    double sum = 0, sx = 0, sy = 0;
    // A window of 19 x 19 pixels. With spots 24 apart it holds one of them, with room for a
    // displacement of a few pixels.
    for (int32_t j = y - 9; j <= y + 9; ++j)
        for (int32_t i = x - 9; i <= x + 9; ++i)
            if (use(i, j)) {
                // The background is 3000, so subtracting 5000 gives it no weight. A spot stays
                // above that level to about 5.4 pixels from its centre.
                const double w = std::max(0.0, sample(i, j) - 5000.0);
                sum += w;
                sx += w * i;
                sy += w * j;
            }
    // The sum is above zero only when a spot lies in the window, so callers must pass the position
    // of one.
    cx = sx / sum;
    cy = sy / sum;
}

}   // namespace

// Red and blue imaged where the map's colour pairs say (each capture pixel showing the scene
// point whose displaced position it is) line up with green after the mosaic and the RGB passes.
TEST(TiltShiftQuality, ColourFringesLineUp)
{
    CLensInfo lens;
    // The colour sets are reduced to a tenth; the check on the largest displacement below makes
    // sure that enough is left to correct.
    MakeTiltLens(lens, 0.1);
    const int32_t w = CSensorArea::GetImageWidth(kType), h = CSensorArea::GetImageHeight(kType);
    CLensCorrection correction(kType, &lens, CLensCorrection::kLateral, std::max(w, h), std::min(w, h), 0, 1);
    const CLensMap& map = *correction.GetLensMap();
    const int32_t size = 200;
    // The origin is even both ways, so a site has the same mosaic colour counted from the buffer
    // or from the frame.
    const CXRect buffer(1000, 1008, 1000 + size, 1008 + size);
    std::vector<uint16_t> rgb(size_t(size * size) * 3), mosaic(size_t(size * size));
    double largest = 0;
    for (int32_t y = buffer.fTop; y < buffer.fBottom; ++y)
        for (int32_t x = buffer.fLeft; x < buffer.fRight; ++x) {
            const size_t at = size_t(y - buffer.fTop) * size + size_t(x - buffer.fLeft);
            double channel[3];
            channel[1] = Spots(x, y);
            for (int32_t c : {0, 2}) {
                double u = x, v = y, dx = 0, dy = 0;
                // Looks for the point u with u + D(u) = x by repeating u = x - D(u). For a
                // constant displacement of 1.5, x = 1000 gives u = 998.5 and stays there. A
                // correction that reads at u + D(u) for output u then finds the scene at u.
                for (int32_t i = 0; i < 20; ++i) {
                    Pair(map, u, v, c == 0 ? 0 : 4, dx, dy);
                    u = x - dx;
                    v = y - dy;
                }
                largest = std::max(largest, std::hypot(dx, dy));
                channel[c] = Spots(u, v);
            }
            for (int32_t c = 0; c < 3; ++c)
                rgb[3 * at + size_t(c)] = uint16_t(channel[c]);
            // Red sits on even rows and columns, blue on odd ones, and green on the rest.
            const int32_t colour = (y & 1) == 0 && (x & 1) == 0 ? 0 : (y & 1) == 1 && (x & 1) == 1 ? 2 : 1;
            mosaic[at] = uint16_t(channel[colour]);
        }
    // Without a displacement of more than 1.5 pixels somewhere, the small limits at the end would
    // say little about the correction.
    ASSERT_GT(largest, 1.5);
    correction.CorrectRGBArea(rgb.data(), buffer, buffer, 100);
    correction.CorrectBayer(mosaic.data(), buffer, buffer);
    double worstRGB = 0, worstBayer = 0;
    // Visits 5 x 6 spots, whose centres are multiples of 24. They keep well away from the edge of
    // the buffer, so the windows do not leave it and edge filling plays no part.
    for (int32_t sy = 1056; sy <= 1152; sy += 24)
        for (int32_t sx = 1032; sx <= 1152; sx += 24) {
            auto rgbSample = [&](int32_t c) {
                // The inner function keeps its own copy of c, because the parameter of the outer
                // one is gone once it has returned.
                return [&, c](int32_t i, int32_t j) {
                    return double(rgb[(size_t(j - buffer.fTop) * size + size_t(i - buffer.fLeft)) * 3 + size_t(c)]);
                };
            };
            auto all = [](int32_t, int32_t) { return true; };
            double gx, gy, cx, cy;
            Centroid(rgbSample(1), all, sx, sy, gx, gy);
            // Green is the reference for both colours, so it must itself stay where the spot was
            // drawn.
            EXPECT_NEAR(gx, sx, 0.05);
            for (int32_t c : {0, 2}) {
                Centroid(rgbSample(c), all, sx, sy, cx, cy);
                worstRGB = std::max({worstRGB, std::fabs(cx - gx), std::fabs(cy - gy)});
            }
            auto site = [&](int32_t i, int32_t j) {
                return double(mosaic[size_t(j - buffer.fTop) * size + size_t(i - buffer.fLeft)]);
            };
            // Parity 0 picks the red sites and 1 the blue ones, a quarter of the mosaic each. The
            // centroid uses just these samples, so no demosaicing is involved.
            for (int32_t parity : {0, 1}) {
                Centroid(site, [parity](int32_t i, int32_t j) { return (i & 1) == parity && (j & 1) == parity; },
                         sx, sy, cx, cy);
                worstBayer = std::max({worstBayer, std::fabs(cx - gx), std::fabs(cy - gy)});
            }
        }
    EXPECT_LT(worstRGB, 0.1);
    EXPECT_LT(worstBayer, 0.1);
    FreeLensCorrectionCache();
}

namespace {

// The map's fall-off term (gain - 1) at an image point, bilinear between its nodes.
double FallOff(const CLensMap& map, double x, double y)
{
    const double gx = x / map.fStep + map.fBorder, gy = y / map.fStep + map.fBorder;
    const int32_t ix = int32_t(gx), iy = int32_t(gy);
    const double fx = gx - ix, fy = gy - iy;
    auto at = [&](int32_t r, int32_t c) { return double(map.Cell(r, c)->fIllum); };
    return (1 - fy) * ((1 - fx) * at(iy, ix) + fx * at(iy, ix + 1)) +
           fy * ((1 - fx) * at(iy + 1, ix) + fx * at(iy + 1, ix + 1));
}

// The tilt lens with the fall-off of the tables' 80 mm lens at f/2.8 behind the adapter (15 code
// steps).
void MakeDarkeningTiltLens(CLensInfo& lens)
{
    MakeTiltLens(lens);
    // Searches for the code that decodes to 80 mm, so the test does not depend on the code's
    // number.
    int32_t code80 = 1;
    while (code80 < 255 && LensCodeToFocalLength(code80) != 80)
        ++code80;
    uint8_t* b = lens.fLensBlock;
    // These bytes hold a code 15 steps above that of 80 mm, and byte 19 holds the 15, which lets
    // the lookup get back to the lens itself.
    b[13] = b[17] = b[18] = uint8_t(code80 + 15);
    b[19] = 15;
    b[16] |= 0x20;
    b[22] = 1;
    b[7] = 36;
    double found[15];
    // Only the success of the lookup matters, not the values found. A failed ASSERT leaves just
    // this helper, so the caller must wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(lens.GetLcacData()->Lookup(b, 0, 5000, 15, found));   // its record gives the fall-off
}

}   // namespace

// A flat field darkened by the map's fall-off term comes out flat: every sample within 1 DN of
// the level, give or take the rounding of its darkened sample (times the gain). A field at full
// scale stays at 65535 where the gain lifts it beyond.
TEST(TiltShiftQuality, FlatFieldComesOutFlat)
{
    CInstalledDebugManager<> debug;
    CLensInfo lens;
    ASSERT_NO_FATAL_FAILURE(MakeDarkeningTiltLens(lens));
    const int32_t w = CSensorArea::GetImageWidth(kType), h = CSensorArea::GetImageHeight(kType);
    CLensCorrection correction(kType, &lens, CLensCorrection::kIllumination, std::max(w, h), std::min(w, h), 0, 1);
    ASSERT_NE(correction.GetLensMap(), nullptr);
    const CLensMap& map = *correction.GetLensMap();
    // A corner, where the fall-off is deepest, and a strip across the middle.
    for (const CXRect& buffer : {CXRect(3, 5, 243, 165), CXRect(std::max(w, h) / 2 - 400, std::min(w, h) / 2 - 20,
                                                                 std::max(w, h) / 2 + 400, std::min(w, h) / 2 + 20)}) {
        SCOPED_TRACE(buffer.fLeft);
        const double level = 40000;
        const int32_t width = buffer.GetWidth(), height = buffer.GetHeight();
        std::vector<uint16_t> image(size_t(width * height) * 3), full(image.size(), 65535);
        std::vector<double> gains(size_t(width * height));
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) {
                // The map holds the gain minus 1, so dividing the level by the gain darkens it: a
                // gain of 1.25 turns 40000 into 32000, which the correction should lift back.
                const double gain = 1 + FallOff(map, buffer.fLeft + x, buffer.fTop + y);
                gains[size_t(y * width + x)] = gain;
                for (int32_t c = 0; c < 3; ++c)
                    image[size_t(y * width + x) * 3 + size_t(c)] = uint16_t(std::lround(level / gain));
            }
        const double deepest = *std::max_element(gains.begin(), gains.end());
        // Checked for the corner buffer alone, as the strip across the middle may be darkened much
        // less.
        if (buffer.fLeft == 3) {
            ASSERT_GT(deepest, 1.05);   // the corner is darkened
        }
        correction.CorrectRGB(image.data(), buffer, buffer, 100);
        correction.CorrectRGB(full.data(), buffer, buffer, 100);
        // Against the darkened sample times the gain that darkened it, and against the level,
        // which the darkened sample held only to its rounding.
        double worstGain = 0, worstLevel = 0;
        for (size_t i = 0; i < gains.size(); ++i) {
            const double darkened = double(std::lround(level / gains[i]));
            for (size_t c = 0; c < 3; ++c) {
                const double v = image[i * 3 + c];
                worstGain = std::max(worstGain, std::fabs(v - darkened * gains[i]));
                // Rounding the darkened sample loses up to half a DN, which the gain then
                // enlarges, so half the gain is allowed. With a gain of 1.3 the sample is 30769,
                // its product 39999.7 and the stored value 39999: 1 off the level, or 0.35 after
                // the allowance.
                worstLevel = std::max(worstLevel, std::fabs(v - level) - gains[i] / 2);
            }
        }
        EXPECT_LE(worstGain, 1.0 + 1e-6);   // truncation, and nothing more
        EXPECT_LE(worstLevel, 1.0);
        // The smallest sample is at full scale, so none was lowered and none wrapped past 65535.
        EXPECT_EQ(*std::min_element(full.begin(), full.end()), 65535);
        std::printf("flat field, deepest fall-off gain %.3f: within %.2f DN of the gain's product\n", deepest,
                    worstGain);
    }
    FreeLensCorrectionCache();
}

// The geometry pass and OpenCV's cubic remap through the same field (the map's distortion pair,
// bilinear between nodes) agree within 1 DN RMS on a smooth image. Smooth, because the remap
// places its samples in steps of 1/32 pixel: on steep gradients that alone is worth several DN.
TEST(TiltShiftQuality, AgreesWithOpenCvRemap)
{
    if (!OpenCvAvailable())
        GTEST_SKIP() << "python3 with numpy and OpenCV is not installed";
    CLensInfo lens;
    MakeTiltLens(lens);
    const int32_t w = CSensorArea::GetImageWidth(kType), h = CSensorArea::GetImageHeight(kType);
    CLensCorrection correction(kType, &lens, CLensCorrection::kGeometry, std::max(w, h), std::min(w, h), 0, 1);
    ASSERT_NE(correction.GetLensMap(), nullptr);
    const CLensMap& map = *correction.GetLensMap();
    const int32_t size = 160;
    const CXRect buffer(40, 56, 40 + size, 56 + size);
    std::vector<uint16_t> image(size_t(size * size) * 3);
    std::vector<double> data = {double(size)};
    for (int32_t y = 0; y < size; ++y)
        for (int32_t x = 0; x < size; ++x)
            for (int32_t c = 0; c < 3; ++c) {
                // The values stay between 23000 and 37000 and change by about 33 DN per pixel at
                // the most along x. A source position that is 1/64 pixel off then costs about half
                // a DN.
                const double v = 30000 + 4000 * std::sin(0.006 * x + 0.9 * c) * std::cos(0.005 * y - 0.3 * c) +
                                 3000 * std::sin(0.003 * (x + y));
                image[(size_t(y) * size + size_t(x)) * 3 + size_t(c)] = uint16_t(v);
            }
    // Taken before the correction overwrites the image, so that both methods start from the same
    // samples.
    data.insert(data.end(), image.begin(), image.end());
    double largest = 0;
    for (int32_t y = 0; y < size; ++y)
        for (int32_t x = 0; x < size; ++x) {
            double dx = 0, dy = 0;
            Pair(map, buffer.fLeft + x, buffer.fTop + y, 2, dx, dy);
            largest = std::max(largest, std::hypot(dx, dy));
            // The remap wants the position to read from and not a displacement, counted from the
            // corner of the buffer.
            data.push_back(x + dx);
            data.push_back(y + dy);
        }
    // The field has to move samples by more than two pixels somewhere, or the agreement would say
    // little.
    ASSERT_GT(largest, 2.0);
    correction.CorrectRGB(image.data(), buffer, buffer, 100);
    std::vector<double> reference;
    ASSERT_TRUE(RunNumpy(R"(
import cv2
n = int(data[0])
img = data[1:1 + n * n * 3].reshape(n, n, 3).astype(np.float32)
field = data[1 + n * n * 3:].reshape(n, n, 2).astype(np.float32)
# In floating point, then truncated to whole DN as the correction stores its samples.
out(np.floor(cv2.remap(img, field[:, :, 0].copy(), field[:, :, 1].copy(), cv2.INTER_CUBIC, borderMode=cv2.BORDER_REPLICATE)))
)",
                         data, reference));
    ASSERT_EQ(reference.size(), image.size());
    // Where the source lies inside the buffer: beyond it the two fill in differently.
    double sum = 0;
    size_t count = 0;
    for (int32_t y = 0; y < size; ++y)
        for (int32_t x = 0; x < size; ++x) {
            // The positions follow the size and the image in data: for the second pixel of the
            // first row, 1 + 76800 + 2 = 76803.
            const double* at = &data[1 + size_t(size * size) * 3 + (size_t(y) * size + size_t(x)) * 2];
            // The cubic reads one sample before the position and two after it. Between 2 and 157
            // all of them lie within 0 to 159.
            if (at[0] < 2 || at[0] > size - 3 || at[1] < 2 || at[1] > size - 3)
                continue;
            for (int32_t c = 0; c < 3; ++c) {
                const size_t i = (size_t(y) * size + size_t(x)) * 3 + size_t(c);
                const double d = double(image[i]) - reference[i];
                sum += d * d;
                ++count;
            }
        }
    // More than a third of the 76800 samples must remain, so that the mean rests on a fair part of
    // the image and the division below has a count.
    ASSERT_GT(count, size_t(size * size));
    const double rms = std::sqrt(sum / double(count));
    std::printf("tilt/shift geometry against OpenCV's cubic remap: %.3f DN RMS\n", rms);
    EXPECT_LT(rms, 1.0);
    FreeLensCorrectionCache();
}
