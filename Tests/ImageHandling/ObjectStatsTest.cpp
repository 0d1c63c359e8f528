// Object statistics: the 58 values and 144 bands of labelled objects against a numpy model, the
// choice of objects, the grey statistics, the dumps against python's printf and every failure.
#include "InstalledDebugManager.h"
#include "NumpyReference.h"
#include "ULabelImage.h"
#include "UMosaicImage.h"
#include "UObjectStats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
// A mosaic over a grid of 2 x 2 cells, objects drawn into a cell mask and labelled.
struct sScene {
    // Sizes are given in cells. The mosaic gets `grid` times as many 16-bit samples each way,
    // while both masks hold one byte per cell. Everything starts at zero, so a scene without a
    // call to Box has no object.
    sScene(int32_t cellsAcross, int32_t cellsDown, int32_t grid = 2)
        : fGrid(grid), fMosaic(cellsAcross * grid, cellsDown * grid, 1, CGenImage::eTypeUInt16,
                               CGenImage::eAllocateZeroed, nullptr, -1, 0),
          fCells(cellsAcross, cellsDown, 1, CGenImage::eTypeUInt8, CGenImage::eAllocateZeroed, nullptr, -1),
          fSummed(cellsAcross, cellsDown, 1, CGenImage::eTypeUInt8, CGenImage::eAllocateZeroed, nullptr, -1)
    {
    }
    // Takes the row first, like the two accessors below. With a grid of 2, cell (r, c) covers the
    // samples in rows 2r and 2r + 1 and columns 2c and 2c + 1. The index is not checked.
    uint16_t& At(int32_t y, int32_t x) { return static_cast<uint16_t*>(fMosaic.fBuffer)[y * fMosaic.fWidth + x]; }
    uint8_t& Cell(int32_t r, int32_t c) { return static_cast<uint8_t*>(fCells.fBuffer)[r * fCells.fWidth + c]; }
    // The row step is taken from fCells, which holds because the constructor gives both masks the
    // same width.
    uint8_t& Summed(int32_t r, int32_t c) { return static_cast<uint8_t*>(fSummed.fBuffer)[r * fCells.fWidth + c]; }
    // Origin and extent are in cells, and nothing clips them, so the box must lie inside the grid.
    // Boxes that overlap merge into one object, so a test that counts objects has to keep them
    // apart.
    void Box(int32_t r0, int32_t c0, int32_t rows, int32_t columns)
    {
        for (int32_t r = r0; r < r0 + rows; ++r)
            for (int32_t c = c0; c < c0 + columns; ++c)
                Cell(r, c) = 255;
    }
    // Labels the cells; the caller then makes the statistics.
    void Label()
    {
        // The label image is made from the cells as they stand now, so the boxes have to be drawn
        // first. A second call replaces the label image, and the statistics records that hang on
        // it go with it.
        fLabels = std::make_unique<CLabelImage>(fCells, 100);
        CConnectedComponents labeller(8, 65534);
        fLabelled = labeller.Labelize_binary(*fLabels);
    }
    int32_t fGrid;
    CMosaicImage fMosaic;
    CGenImage fCells;
    CGenImage fSummed;
    std::unique_ptr<CLabelImage> fLabels;
    // Stays at -1 until Label has run, so a test that expects 0 also notices a forgotten call.
    int32_t fLabelled = -1;
};

// The statistics as read from their definition. Objects are checked with scipy's 4-connected
// labelling; the quads are walked in scan order, sums taken one quad after another.
const char* const kStatsModel = R"PY(
import math
from scipy import ndimage
W, H, g, nl = (int(v) for v in data[:4])
o = 4
img = data[o:o + W * H].reshape(H, W); o += W * H
lab = data[o:o + (W // g) * (H // g)].astype(int).reshape(H // g, W // g); o += (W // g) * (H // g)
summed = data[o:o + (W // g) * (H // g)].reshape(H // g, W // g); o += (W // g) * (H // g)
sizes = data[o:o + nl].astype(int)
sc, n = ndimage.label(lab >= 2)
assert n == nl - 2
assert sorted(np.bincount(sc.ravel())[1:]) == sorted(sizes[2:])
S = lambda y, x: float(img[y, x])
pairs = [(0, 3), (1, 4), (2, 5), (6, 11), (7, 12), (8, 13), (9, 14), (10, 15), (24, 25), (26, 27), (28, 30), (29, 31), (48, 51), (49, 52), (50, 53)]
rec = np.zeros((nl, 58)); rec[:, 54] = 256
sums = [[0.0] * 15 for _ in range(nl)]; sq = [[0.0] * 15 for _ in range(nl)]; q = [0] * nl
def gm(vals):
    p = 1.0
    for v in vals: p *= v
    return p ** (1.0 / 9) if p > 0.9 else 0.0
def var3(a, b, c):
    m = (a + b + c) / 3
    s = math.sqrt(max(0.0, (a * a + b * b + c * c) / 3 - m * m))
    return s / m if m != 0 else 0.0
rat = lambda a, b: a / b if b != 0 else 0.0
e = g & ~1
i = e
while i + 1 < H - e:
    j = e
    while j + 1 < W - e:
        l = lab[(i + 1) // g, j // g]
        R, G1, G2, B = S(i, j), S(i, j + 1), S(i + 1, j), S(i + 1, j + 1)
        u, v, y = (R + G1 + G2 + B) / 4, (G1 + G2) / 2, G1 + G2 - R - B
        br = u >= 4
        ga = gm([R, S(i, j - 2), S(i, j + 2), S(i - 2, j), S(i + 2, j), B, S(i - 1, j + 1), S(i + 1, j - 1), S(i - 1, j - 1)])
        gb = gm([R, S(i, j + 2), S(i + 2, j), S(i + 2, j + 2), B, S(i - 1, j + 1), S(i + 3, j + 1), S(i + 1, j - 1), S(i + 1, j + 3)])
        vals = [R, G1 + G2, B, u, v - R, v - B, (v - R) / u if br else 0.0, (v - B) / u if br else 0.0, y, y / u if br else 0.0, ga, gb, rat(v, R), rat(v, B), rat(G1, G2)]
        for k in range(15):
            sums[l][k] += vals[k]
            sq[l][k] += G1 * G1 + G2 * G2 if k == 1 else vals[k] * vals[k]
        q[l] += 1
        rec[l, 36:40] = [var3(G1, S(i - 2, j + 1), S(i + 2, j + 1)), var3(G1, S(i + 1, j), S(i - 1, j + 2)), var3(G1, S(i, j - 1), S(i, j + 3)), var3(G1, S(i - 1, j), S(i + 1, j + 2))]
        j += 2
    i += 2
for l in range(nl):
    n = sizes[l]
    if n <= 0: continue
    if n < 3 or q[l] < 1:
        for a, b in pairs: rec[l, a], rec[l, b] = 0.0, -1.0
        if n < 3: continue
    else:
        for k, (a, b) in enumerate(pairs):
            c = 2.0 * q[l] if k == 1 else float(q[l])
            m = sums[l][k] / c
            rec[l, a], rec[l, b] = m, math.sqrt(max(0.0, sq[l][k] / c - m * m))
    for r in range(8):
        a, b = pairs[r]
        rec[l, 16 + r] = rat(rec[l, b], rec[l, a])
hs = [[] for _ in range(nl)]
for r in range(H // g):
    for c in range(W // g):
        h = summed[r, c]
        if h != 0:
            l = lab[r, c]
            rec[l, 54], rec[l, 55] = min(rec[l, 54], h), max(rec[l, 55], h)
            hs[l].append(h)
for l in range(nl):
    if hs[l]:
        s1 = s2 = 0.0
        for h in hs[l]: s1 += h; s2 += h * h
        m = s1 / len(hs[l])
        rec[l, 56], rec[l, 57] = m, math.sqrt(max(0.0, s2 / len(hs[l]) - m * m))
bd = np.zeros((nl, 144))
clamp = lambda v, lo, hi: lo if v < lo else hi if v > hi else v
for l in range(nl):
    m, b = rec[l], bd[l]
    for c in range(3):
        if m[c] > 0: b[c], b[3 + c] = 0.8 * (m[3 + c] / m[c]), 1.3 * (m[3 + c] / m[c])
        else: b[c], b[3 + c] = 1.0, -1.0
    b[6] = clamp(m[6] - 3.6 * m[11], 0.15 * m[6], 0.7 * m[6])
    b[11] = clamp(m[6] + 3.6 * m[11], 1.3 * m[6], 3.4 * m[6])
    b[92] = clamp(m[6] - m[11], 0.6 * m[6], 0.85 * m[6])
    b[97] = clamp(m[6] + m[11], 1.15 * m[6], 2 * m[6])
    for k, (wide, narrow) in enumerate(zip([4.3, 4.3, 4.0, 4.0], [3, 3, 1, 1])):
        b[7 + k], b[12 + k] = m[7 + k] - wide * m[12 + k], m[7 + k] + wide * m[12 + k]
        b[93 + k], b[98 + k] = m[7 + k] - narrow * m[12 + k], m[7 + k] + narrow * m[12 + k]
    p3, p2 = m[11] * m[12] * m[13], m[14] * m[15]
    rows = [[-1, 0.5, 4, 8, 32, 64, 64, 64, 64], [-1, 0.01, 0.03, 0.2, 12, 13, 16, 32, 64], [-1, 1, 2, 12, 16, 16, 32, 32, 32], [-1, 1, 1, 1, 2, 3, 3, 3, 4], [-1, 1, 2, 4, 4, 4, 4, 4, 4], [-1, 1, 2, 5, 6, 7, 8, 9, 10]]
    for k in range(9):
        b[16 + k], b[25 + k] = p3 * rows[0][k], p3 * rows[1][k]
        b[34 + k], b[43 + k] = p2 * rows[2][k], p2 * rows[3][k]
        b[52 + k], b[61 + k] = m[24] - m[25] * rows[4][k], m[24] + m[25] * rows[4][k]
        b[70 + k], b[79 + k] = m[26] - m[27] * rows[5][k], m[26] + m[27] * rows[5][k]
    b[88:92] = [m[7] - m[12], m[7] + m[12], m[8] - m[13], m[8] + m[13]]
    for k in range(3): b[102 + k], b[105 + k] = m[48 + k] - m[51 + k], m[48 + k] + m[51 + k]
    b[108:112] = [m[28] - m[30], m[29] - m[31], m[28] + m[30], m[29] + m[31]]
    b[112:128], b[128:144] = 0.5 * m[32:48], 2 * m[32:48]
    for lo, hi in ((9, 14), (10, 15), (95, 100), (96, 101)):
        if b[hi] - b[lo] < 0.24:
            d = (0.24 - (b[hi] - b[lo])) / 2
            b[lo] -= d; b[hi] += d
out(rec, bd)
)PY";
}   // namespace

// Three objects (one of two cells) over a coloured, noisy mosaic with a quad of zeros, on a
// 24 x 20 grid of cells of `grid` samples, labelled.
void MakeThreeObjects(sScene& s, int32_t grid)
{
    // The seed is fixed for each grid, so a failure can be repeated, and the two grids get
    // different noise. The engine's raw output is used because the standard fixes its sequence,
    // which it does not do for the distributions.
    std::mt19937 random(7 + grid);
    // Indexed by the parity of row and column: 900 is red, 2100 and 1800 are the two greens and
    // 600 is blue, in the quad order the model reads. The greens differ so that their ratio is not
    // simply 1.
    const int32_t levels[4] = {900, 2100, 1800, 600};
    // Bands six samples wide alternate between the plain level and 1.5 times it, so columns 6 to
    // 11 are brighter than columns 0 to 5. The largest possible sample is 2100 * 1.5 + 399 = 3549,
    // well within 16 bits.
    for (int32_t y = 0; y < s.fMosaic.fHeight; ++y)
        for (int32_t x = 0; x < s.fMosaic.fWidth; ++x)
            s.At(y, x) = uint16_t(levels[(y & 1) * 2 + (x & 1)] * (1 + 0.5 * ((x / 6) & 1)) + random() % 400);
    // The boxes hold 63, 48 and 2 cells. The last is below the three cells the model asks for
    // before it measures an object. They keep off the outermost ring of cells, where the model
    // walks no quads.
    s.Box(1, 1, 7, 9);
    s.Box(10, 3, 8, 6);
    s.Box(12, 15, 1, 2);
    // This quad is the upper left one of cell (4, 4), inside the first box. With all four samples
    // zero, the luminance is under the limit of 4, the geometric means fall to 0 and the ratios
    // have a zero divisor, so the branches for those cases are taken within a measured object.
    for (int32_t y = 4 * grid; y < 4 * grid + 2; ++y)
        for (int32_t x = 4 * grid; x < 4 * grid + 2; ++x)
            s.At(y, x) = 0;
    // A third or so of the cells are forced to zero, since zero cells are passed over when the
    // minimum, maximum, mean and deviation of this mask are gathered.
    for (int32_t r = 0; r < 20; ++r)
        for (int32_t c = 0; c < 24; ++c)
            s.Summed(r, c) = uint8_t(random() % 3 == 0 ? 0 : random() % 256);
    s.Label();
}

// Runs the three stages on one scene and sends the same inputs to the model. The values are
// compared for plain equality, without a tolerance, so the code and the model must add and
// multiply in the same order. Reordering a sum on one side is enough to fail here.
TEST(ObjectStats, MatchModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    CInstalledDebugManager<> debug;
    for (int32_t grid : {2, 4}) {
        SCOPED_TRACE(grid);
        sScene s(24, 20, grid);
        MakeThreeObjects(s, grid);
        ASSERT_EQ(s.fLabelled, 0);
        // fNobj counts the drawn objects. The label count used further down is two higher, since
        // label 0 is the background and label 1 is kept for unlabelled foreground.
        ASSERT_EQ(s.fLabels->fNobj, 3);
        // The constructor already creates the records on the label image, which is why they can be
        // inspected before a stage has run.
        CBayerStats stats(s.fLabels.get(), &s.fMosaic, grid, nullptr);
        ASSERT_NE(stats.ObjStats(), nullptr);
        // 58 doubles of 8 bytes each: 58 * 8 = 464.
        EXPECT_EQ(s.fLabels->fNBStatsSize, 464);
        // Value 54 is the running minimum of the summed mask. It starts at 256, above what a byte
        // can hold, so the first nonzero cell replaces it.
        EXPECT_EQ(stats.ObjStats()[3].fValue[54], 256);
        // This stage must precede ComputeSummaryStats, which derives the bands from the means and
        // deviations written here. The gradient stage takes the label image instead of the
        // statistics because the records are reached through it; it fills values 54 to 57.
        EXPECT_EQ(ComptueBayerObjStats(&stats), 0);
        EXPECT_EQ(Get_obj_gradient_stats(&s.fSummed, s.fLabels.get()), 0);
        EXPECT_EQ(ComputeSummaryStats(&stats), 0);

        const int32_t labels = stats.LabelCount();
        // The order must match the model's running offset: four header numbers, the mosaic, the
        // labels, the summed mask and then the size of each label.
        std::vector<double> data = {double(s.fMosaic.fWidth), double(s.fMosaic.fHeight), double(grid), double(labels)};
        const auto* m = static_cast<const uint16_t*>(s.fMosaic.fBuffer);
        data.insert(data.end(), m, m + s.fMosaic.fWidth * s.fMosaic.fHeight);
        for (int32_t r = 0; r < 20; ++r)
            for (int32_t c = 0; c < 24; ++c)
                data.push_back(s.fLabels->LabelRow(r)[c]);
        for (int32_t r = 0; r < 20; ++r)
            for (int32_t c = 0; c < 24; ++c)
                data.push_back(s.Summed(r, c));
        // The sizes cover labels 0 and 1 as well. The model compares those from 2 upwards with
        // scipy's own count, which checks the labelling before any statistics are compared.
        for (int32_t l = 0; l < labels; ++l)
            data.push_back(s.fLabels->fCC_stats[l].fSize);
        std::vector<double> model;
        ASSERT_TRUE(RunNumpy(kStatsModel, data, model));
        // The model returns the records of all labels first and their bands after them. For five
        // labels that makes 5 * 202 = 1010 numbers, and band 9 of label 2 is found at 5 * 58 + 2 *
        // 144 + 9 = 587.
        ASSERT_EQ(model.size(), size_t(labels) * (58 + 144));
        // Counts the labels whose band from 9 to 14 was too narrow and was stretched to 0.24, so
        // the test can tell that this rule really came into play.
        int32_t widened = 0;
        for (int32_t l = 0; l < labels; ++l) {
            const double* v = stats.ObjStats()[l].fValue;
            const double* b = stats.fBounds[l].fValue;
            for (int32_t k = 0; k < 58; ++k)
                EXPECT_EQ(v[k], model[size_t(l) * 58 + k]) << "label " << l << " value " << k;
            for (int32_t k = 0; k < 144; ++k) {
                EXPECT_EQ(b[k], model[size_t(labels) * 58 + size_t(l) * 144 + k]) << "label " << l << " band " << k;
                EXPECT_FALSE(std::isnan(b[k])) << "label " << l << " band " << k;
            }
            // The two ends are moved separately, so their distance may miss 0.24 by a rounding
            // error. A record without data is one such case: mean 0 and deviation -1 give 4 and
            // -4, the shift is (0.24 + 8) / 2 = 4.12, and the ends become -0.12 and 0.12.
            widened += std::fabs(b[14] - b[9] - 0.24) < 1e-12;
        }
        EXPECT_GT(widened, 0);
        // The object of two cells: no data, the ratio v / B included, and zeros at 16..23.
        const int32_t small = s.fLabels->LabelRow(12)[15];
        const double* v = stats.ObjStats()[small].fValue;
        // Values 49 and 52 are the mean and deviation of v / B. A mean of 0 with a deviation of -1
        // marks a pair without data, as a measured deviation cannot be negative.
        EXPECT_EQ(v[49], 0);
        EXPECT_EQ(v[52], -1);
        // These eight hold deviation divided by mean. The model leaves an object of fewer than
        // three cells before forming them, so they keep their initial zero and do not become -1 /
        // 0.
        for (int32_t k = 16; k < 24; ++k)
            EXPECT_EQ(v[k], 0) << k;
    }
}

// The moire stage reads only the objects' records: the road that passes over the background and
// the unlabelled cells gives every object the record the whole walk gives it, bit for bit, and
// leaves labels 0 and 1 without data.
TEST(ObjectStats, ObjectsOnlyGiveTheObjectsTheWholeWalksRecords)
{
    CInstalledDebugManager<> debug;
    for (int32_t grid : {2, 4}) {
        SCOPED_TRACE(grid);
        sScene s(24, 20, grid);
        MakeThreeObjects(s, grid);
        // fNobjtot includes labels 0 and 1, so three objects make at least five records.
        const int32_t labels = s.fLabels->fNobjtot;
        ASSERT_GE(labels, 5);
        // The records are copied out because the second statistics object works on the same label
        // image, and the records belong to that image.
        std::vector<sObjStats> whole;
        {
            // This object goes out of scope before the next one is made, so the two roads do not
            // share a live owner.
            CBayerStats stats(s.fLabels.get(), &s.fMosaic, grid, nullptr);
            ASSERT_EQ(ComptueBayerObjStats(&stats), 0);
            whole.assign(stats.ObjStats(), stats.ObjStats() + labels);
            EXPECT_GT(whole[0].fValue[0], 0);   // the background's mean red: measured on this road
        }
        CBayerStats stats(s.fLabels.get(), &s.fMosaic, grid, nullptr);
        // The second argument selects the road that measures the objects alone.
        ASSERT_EQ(ComptueBayerObjStats(&stats, true), 0);
        // Starts at 2, the first object label. The bytes are compared instead of the values
        // because == takes 0.0 and -0.0 for equal and would reject two identical NaNs.
        for (int32_t l = 2; l < labels; ++l)
            for (int32_t k = 0; k < 58; ++k)
                EXPECT_EQ(std::memcmp(&stats.ObjStats()[l].fValue[k], &whole[size_t(l)].fValue[k], sizeof(double)), 0)
                    << "label " << l << " value " << k << ": " << stats.ObjStats()[l].fValue[k] << " against "
                    << whole[size_t(l)].fValue[k];
        // The background without data: mean red 0, its deviation -1.
        EXPECT_EQ(stats.ObjStats()[0].fValue[0], 0);
        EXPECT_EQ(stats.ObjStats()[0].fValue[3], -1);
    }
}

// The chosen labels come back as a new array that the caller must free, with their number in
// `count`. The later calls change one limit at a time, so each shows what that limit does by
// itself.
TEST(ObjectStats, SelectionByColourVariation)
{
    CInstalledDebugManager<> debug;
    // A: a grey ramp of 10560 cells; B: a grey ramp of 200 cells; C: 100 cells of varying colour
    // at constant luminance. Grey ramps vary in luminance only, which rules B out; A is chosen
    // for its size.
    sScene s(120, 100);
    for (int32_t y = 0; y < 200; ++y)
        for (int32_t x = 0; x < 240; ++x) {
            // Samples of object C: rows from 180 and columns 60 to 79, which are cells 90 to 99
            // down and 30 to 39 across.
            const bool c = y >= 180 && x >= 60 && x < 80;
            // The long ramp runs to row 177 although A ends at row 175, because the last quads of
            // A start at row 174 and the model reads down to three rows below a quad's first. The
            // highest value is 1000 + 120 * 239 = 29680, which still fits 16 bits.
            const int32_t ramp = 1000 + 120 * (y < 178 ? x : x % 40);
            // Constant within a quad and one of 0, 150, 300, 450 or 600, changing from one quad to
            // the next.
            const int32_t d = ((x / 2 + y / 2) % 5) * 150;
            // In C both greens stay at 1000 while red gains what blue loses. With d = 600 the quad
            // is 1600, 1000, 1000 and 400, whose mean is 1000 just as with d = 0, so only the
            // colour varies.
            s.At(y, x) = uint16_t(!c ? ramp : (y & 1) != (x & 1) ? 1000 : (y & 1) ? 1000 - d : 1000 + d);
        }
    // Cell rows 88 and 89 stay empty below A, and columns 20 to 29 between B and C, so the three
    // boxes are labelled as three objects.
    s.Box(0, 0, 88, 120);
    s.Box(90, 0, 10, 20);
    s.Box(90, 30, 10, 10);
    // One byte per cell, all nonzero, so each object has a mask mean of 50 and passes a limit of
    // 0.
    std::memset(s.fSummed.fBuffer, 50, 120 * 100);
    s.Label();
    ASSERT_EQ(s.fLabels->fNobj, 3);
    CBayerStats stats(s.fLabels.get(), &s.fMosaic, 2, nullptr);
    ASSERT_EQ(ComptueBayerObjStats(&stats), 0);
    ASSERT_EQ(Get_obj_gradient_stats(&s.fSummed, s.fLabels.get()), 0);
    int32_t count = -1;
    std::unique_ptr<int32_t[]> chosen(Find_Objects_By_LuminanceColorVariation(&stats, 1, 100000, 1, count, 0, 0));
    // The labels are read at a cell of each object, so the test does not depend on the order in
    // which the labeller numbers them.
    const int32_t a = s.fLabels->LabelRow(0)[0], c = s.fLabels->LabelRow(90)[30];
    ASSERT_EQ(count, 2);
    EXPECT_EQ(std::vector<int32_t>(chosen.get(), chosen.get() + 2), (std::vector<int32_t>{a, c}));
    // The size limits and the summed mask rule objects out on their own.
    std::unique_ptr<int32_t[]> none(Find_Objects_By_LuminanceColorVariation(&stats, 1, 100000, 1, count, 200, 0));
    // When no object qualifies the result is a null pointer with a count of 0, not an empty array.
    // Here the limit of 200 lies above the mask's 50.
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(count, 0);
    chosen.reset(Find_Objects_By_LuminanceColorVariation(&stats, 1, 150, 1, count, 0, 0));
    // An upper size of 150 cells shuts out A with 10560 and B with 200, which leaves C with 100.
    ASSERT_EQ(count, 1);
    EXPECT_EQ(chosen[0], c);
    // Fewer than three labels: nothing.
    sScene empty(8, 8);
    empty.Label();
    CBayerStats nothing(empty.fLabels.get(), &empty.fMosaic, 2, nullptr);
    // Set to a wrong number first, so the 0 expected below must have been written by the call.
    count = 5;
    EXPECT_EQ(Find_Objects_By_LuminanceColorVariation(&nothing, 1, 100, 1, count, 0, 0), nullptr);
    EXPECT_EQ(count, 0);
}

// Each case pairs a call with the message it must print and the code it must return. The scenes
// above the table are each spoiled in one way, so that a case reaches the check it names and not
// an earlier one.
TEST(ObjectStats, FailuresSayWhy)
{
    CInstalledDebugManager<> debug;
    sScene s(12, 10);
    s.Box(2, 2, 3, 3);
    s.Label();
    CBayerStats stats(s.fLabels.get(), &s.fMosaic, 2, nullptr);
    // The 12 x 10 cells need 24 x 20 samples. The height fits and the width does not, so one wrong
    // dimension must be enough.
    CMosaicImage wrongSize(40, 20, 1, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed, nullptr, -1, 0);
    CBayerStats mismatched(s.fLabels.get(), &wrongSize, 2, nullptr);
    CGenImage smallMask(6, 5, 1, CGenImage::eTypeUInt8, CGenImage::eAllocateZeroed, nullptr, -1);
    sScene bare(12, 10);
    bare.Box(2, 2, 3, 3);
    bare.Label();
    // The constructor creates the records, so they are dropped after it has run. That leaves
    // statistics with valid labels and no table.
    CBayerStats withoutRecords(bare.fLabels.get(), &bare.fMosaic, 2, nullptr);
    bare.fLabels->fObjStats.reset();
    // Labelled without a box, so the label image exists and holds no objects.
    sScene none(12, 10);
    none.Label();
    const struct {
        const char* fMessage;
        int32_t fCode;
        std::function<int32_t()> fCall;
    } cases[] = {
        {"ComptueBayerObjStats: fCCs NULL (no iobjects found)", -1,
         [&] {
             // Built inside the call so that anything its constructor prints is captured too.
             CBayerStats empty(none.fLabels.get(), &none.fMosaic, 2, nullptr);
             return ComptueBayerObjStats(&empty);
         }},
        {"getting object stats: inconsistency b/w image and label", -5,
         [&] { return ComptueBayerObjStats(&mismatched); }},
        {"Get_obj_gradient_stats: invalid parameter g NULL", -1,
         [&] { return Get_obj_gradient_stats(nullptr, s.fLabels.get()); }},
        {"Get_obj_gradient_stats: invalid parameter label image NULL", -2,
         [&] { return Get_obj_gradient_stats(&s.fSummed, nullptr); }},
        {"Get_obj_gradient_stats: os NULL", -3,
         [&] { return Get_obj_gradient_stats(&bare.fSummed, bare.fLabels.get()); }},
        {"getting object stats: gradient mask 6,5 and label 12,10 sizes inconsistent", -4,
         [&] { return Get_obj_gradient_stats(&smallMask, s.fLabels.get()); }},
        {"ComputeSummaryStats: realnumobj=0", -1,
         [&] {
             CBayerStats empty(none.fLabels.get(), &none.fMosaic, 2, nullptr);
             return ComputeSummaryStats(&empty);
         }},
        {"ComputeSummaryStats: os NULL", -2, [&] { return ComputeSummaryStats(&withoutRecords); }},
        {"new_obj_stats_table: numobj=1", -1, [&] { return new_obj_stats_table(1) ? 0 : -1; }},
        {"CObjectStats ctor: cs NULL", 0,
         [&] {
             // A constructor has no result to return, so the 0 is the lambda's own and the message
             // is what this case checks. The same goes for CGreyStats below.
             CObjectStats bareStats(none.fLabels.get(), nullptr);
             return 0;
         }},
        {"getting object stats: inconsistency b/w image and label", 0,
         [&] {
             CGreyStats grey(s.fLabels.get(), &smallMask, nullptr);
             return 0;
         }},
        {"cannot open file [/nonexistent-folder/stats.txt] for output", -2,
         [&] { return DumpBayerObjStats(&stats, "/nonexistent-folder/stats.txt", 0, nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fMessage);
        // googletest allows one capture of stderr at a time, so each case opens its own and closes
        // it by fetching the text before the next begins.
        testing::internal::CaptureStderr();
        const int32_t code = c.fCall();
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, c.fCode);
        // The newline is part of the search, so the message must end its line, while text in front
        // of it is allowed.
        EXPECT_NE(said.find(std::string(c.fMessage) + "\n"), std::string::npos) << said;
    }
}

namespace {
// The two dumps written by python's own printf-style formatting from the same numbers.
const char* const kDumpWriter = R"PY(
import sys
kind, n = int(data[0]), int(data[1])
rows = data[2:].reshape(n, -1)
w = sys.stdout.write
w("object=%d is background\n" % 0)
w("object=%d is white (unlabeled - all params should be zero)\n" % 1)
if kind == 0:
    w("object        " + "mean   std.     weighted gravity   weighted gravity      " + "FWHM\n")
    w("number    " + "     Dev.         " + "center            deviation          (-1.0=n/a)\n")
    for r in rows[2:]:
        w("%6d  " % r[0]); w("%8.2f,%8.2f  " % (r[1], r[2])); w("\n")
    w("total %d objects including black and white\n" % n)
else:
    total = int(rows[0][1])
    w("%6s" % "Object")
    w("\t%15s\t%15s\t%15s\t%15s\t%15s" % ("Lum Stats", "Gr-Rd Stats", "Gr-Bl Stats", "GRL", "GBL"))
    w("%3s" % " ")
    for _ in range(4): w("%7s " % "vcText")
    for _ in range(2): w("%2s%6s%6s%6s" % (" ", "GRed", "GBlue", "GGrn"))
    w("\t%17s\t%17s\t%17s" % ("Red", "Green", "Blue"))
    w("\t%15s\t%15s" % ("Gradient", "Gradient"))
    w("\n")
    w("%6s" % "number")
    w("\t%15s\t%15s\t%15s\t%15s\t%15s" % (("Mean Stdev",) * 5))
    w("%3s" % " ")
    for t in (" Vert  ", " DiagR ", " Horiz ", " DiagL "): w("%7s " % t)
    w("%2s%6s%6s%6s" % (" ", "Mean", "Mean", "Mean"))
    w("%2s%6s%6s%6s" % (" ", "Stdev", "Stdev", "Stdev"))
    w("\t%17s\t%17s\t%17s" % (("weighted gravity",) * 3))
    w("\t%7s %7s\t%7s %7s" % ("Mean", "Sd", "Minimum", "Maximum"))
    w("\n")
    for r in rows[1:]:
        m = r[2:]
        w("%6d\t" % r[0])
        for a, b in ((6, 11), (7, 12), (8, 13)): w("%7.1f %7.1f " % (m[a], m[b]))
        for a, b in ((9, 14), (10, 15)): w("%7.4f %7.4f " % (m[a], m[b]))
        w("%2s" % " ")
        for k in range(36, 40): w("%7.4f " % m[k])
        w("%3s" % " ")
        w("%5.2f %5.2f %5.2f\t" % (m[48], m[49], m[50]))
        w("%5.2f %5.2f %5.2f\t" % (m[51], m[52], m[53]))
        w("%7g %7g\t%7g %7g" % (m[56], m[57], m[54], m[55]))
        w("\n")
    w("total objects including black and white=%d selected objs=%d\n" % (total, n - 1))
)PY";

// A file that cannot be opened gives an empty string, just like an empty file.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the writer on the numbers and answers what it printed.
std::string PythonDump(const std::vector<double>& data)
{
    // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char path[] = "/tmp/zr-dump-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return {};
    // Only the unique name is needed; the stream below opens the file again by that name.
    close(fd);
    {
        std::ofstream input(path);
        // 17 significant digits are enough to bring any double back unchanged, so python formats
        // the very same numbers.
        input.precision(17);
        for (double v : data)
            input << v << '\n';
    }
    // The stream has been closed by the end of its block, so the numbers are on disk before the
    // script loads them from its first argument.
    const sCommandResult run =
        RunPythonScript(std::string("import numpy as np, sys\ndata = np.loadtxt(sys.argv[1], ndmin=1)\n") + kDumpWriter,
                        path, eErrorOutput::kShow);
    std::remove(path);
    // The file is already removed at this point, whatever the status. The text for a failed run
    // matches no dump, so the caller's comparison fails and shows it.
    return run.fStatus == 0 ? run.fOutput : std::string("python failed");
}
}   // namespace

TEST(ObjectStats, GreyStatisticsAndDumps)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    CInstalledDebugManager<> debug;
    sScene s(16, 12);
    // Boxes of 20, 18 and 4 cells that do not touch, which become labels 2 to 4. All have at least
    // three cells.
    s.Box(1, 1, 4, 5);
    s.Box(7, 8, 3, 6);
    s.Box(9, 1, 2, 2);
    std::mt19937 random(3);
    for (int32_t y = 0; y < 24; ++y)
        for (int32_t x = 0; x < 32; ++x)
            s.At(y, x) = uint16_t(500 + random() % 3000);
    for (int32_t r = 0; r < 12; ++r)
        for (int32_t c = 0; c < 16; ++c)
            s.Summed(r, c) = uint8_t(random() % 200);
    s.Label();
    ASSERT_EQ(s.fLabels->fNobj, 3);

    // Grey statistics: means, deviations, gravity centres counted from 1 and their spreads.
    CGenImage grey(16, 12, 1, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed, nullptr, -1);
    // The grey image has one sample per cell, unlike the mosaic, so it is as large as the label
    // image.
    auto* g = static_cast<uint16_t*>(grey.fBuffer);
    for (int32_t n = 0; n < 16 * 12; ++n)
        g[n] = uint16_t(random() % 1000);
    CGreyStats greyStats(s.fLabels.get(), &grey, nullptr);
    ASSERT_EQ(ComputeGreyObjStats(&greyStats), 0);
    // 192 labels followed by 192 grey values, which the model splits at index 192.
    std::vector<double> data;
    for (int32_t r = 0; r < 12; ++r)
        for (int32_t c = 0; c < 16; ++c)
            data.push_back(s.fLabels->LabelRow(r)[c]);
    data.insert(data.end(), g, g + 16 * 12);
    std::vector<double> model;
    ASSERT_TRUE(RunNumpy(
        "lab = data[:192].astype(int).reshape(12, 16)\nb = data[192:].reshape(12, 16)\n"
        "y, x = np.mgrid[1:13, 1:17]\nres = []\n"
        "for l in range(lab.max() + 1):\n"
        "    k = lab == l\n    n = k.sum()\n"
        "    if n == 0:\n        res += [0] * 6\n        continue\n"
        "    m = b[k].sum() / n\n"
        "    sd = np.sqrt(max(0.0, (b[k] ** 2).sum() / n - m * m))\n"
        "    w = np.abs(b[k]).sum()\n    gx, gy = (np.abs(b[k]) * x[k]).sum() / w, (np.abs(b[k]) * y[k]).sum() / w\n"
        "    dx = np.sqrt(((b[k] * x[k]) ** 2).sum() / w - gx * gx)\n"
        "    dy = np.sqrt(((b[k] * y[k]) ** 2).sum() / w - gy * gy)\n"
        "    res += [m, sd, gx, gy, dx, dy] if l else [m, sd, 0, 0, 0, 0]\n"
        "out(np.array(res))",
        data, model));
    ASSERT_EQ(model.size(), size_t(s.fLabels->fNobjtot) * 6);
    // Numpy adds in pairs and not one after another, so the last bits may differ. EXPECT_DOUBLE_EQ
    // allows four units in the last place. The background has a mean and a deviation, and zeros
    // for its centre and spread.
    for (int32_t l = 0; l < s.fLabels->fNobjtot; ++l)
        for (int32_t k = 0; k < 6; ++k)
            if (l != 1)   // no unlabelled foreground here
                EXPECT_DOUBLE_EQ(greyStats.fTable[l].fValue[k], model[size_t(l) * 6 + k]) << l << " " << k;

    // The grey table's dump.
    const int32_t total = s.fLabels->fNobjtot;
    // The leading 0 selects the writer's grey form and the next number is its row count. Rows of
    // label, mean and deviation follow; the writer reshapes by the count, so rows must be equally
    // long.
    std::vector<double> greyRows = {0, double(total)};
    for (int32_t l = 0; l < total; ++l)
        greyRows.insert(greyRows.end(), {double(l), greyStats.fTable[l].fValue[0], greyStats.fTable[l].fValue[1]});
    const std::string greyText = PythonDump(greyRows);
    // A null path and the name STDOUT both mean standard output.
    for (const char* path : {static_cast<const char*>(nullptr), "STDOUT"}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(DumpGreyObjStats(path, greyStats.fTable.get(), total), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), greyText);
    }
    // A table needs at least the records of background and unlabelled cells. One record is
    // refused, while two are accepted and print nothing, as there is no object to list.
    EXPECT_EQ(DumpGreyObjStats(nullptr, greyStats.fTable.get(), 1), -1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(DumpGreyObjStats(nullptr, greyStats.fTable.get(), 2), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // The Bayer dump: every label, and a list of two; appended to a file.
    CBayerStats stats(s.fLabels.get(), &s.fMosaic, 2, nullptr);
    ASSERT_EQ(ComptueBayerObjStats(&stats), 0);
    ASSERT_EQ(Get_obj_gradient_stats(&s.fSummed, s.fLabels.get()), 0);
    // Builds the writer's input for the Bayer form. An extra first row carries the total, so the
    // row count is one more than the labels and the writer takes that one off again for the number
    // selected.
    auto bayerRows = [&](const std::vector<int32_t>& labels) {
        std::vector<double> rows = {1, double(labels.size() + 1)};
        // As wide as a label's row: the label, one filler and 58 values make 60. The writer reads
        // the total from index 1.
        std::vector<double> head(60, 0);
        head[1] = total;
        rows.insert(rows.end(), head.begin(), head.end());
        for (int32_t l : labels) {
            // The 0 is a filler that puts the record's values at index 2, where the writer looks
            // for them.
            rows.insert(rows.end(), {double(l), 0});
            rows.insert(rows.end(), stats.ObjStats()[l].fValue, stats.ObjStats()[l].fValue + 58);
        }
        return PythonDump(rows);
    };
    std::vector<int32_t> all(static_cast<size_t>(total));
    for (int32_t l = 0; l < total; ++l)
        all[size_t(l)] = l;
    // Leaving out label 3 shows that the list is followed and not taken as a range.
    const std::string allText = bayerRows(all), someText = bayerRows({2, 4});
    testing::internal::CaptureStdout();
    // A count of 0 with no list asks for every label, background included.
    EXPECT_EQ(DumpBayerObjStats(&stats, nullptr, 0, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), allText);
    char path[] = "/tmp/zr-objstats-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const int32_t some[2] = {2, 4};
    // The first dump goes to the empty file mkstemp left and the second to the same path. Finding
    // both texts in that order shows that a dump appends and does not overwrite.
    EXPECT_EQ(DumpBayerObjStats(&stats, path, 2, some), 0);
    EXPECT_EQ(DumpBayerObjStats(&stats, path, 0, nullptr), 0);
    EXPECT_EQ(ReadFile(path), someText + allText);
    std::remove(path);
}
