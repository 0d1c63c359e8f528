// The outlier, low-signal, defect-column and listed-pixel kernels on small hand-made Bayer
// patches. Buffers are exactly as large as the rows the kernels may read, so that a read or write
// outside them shows under the address sanitizer.
#include "URawDefectKernels.h"
#include "USystemHelpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace {

using Row = std::vector<uint16_t>;

// A patch of rows x columns samples, row-major, all at one level.
struct sPatch {
    int32_t fRows, fColumns;
    Row fSamples;
    sPatch(int32_t rows, int32_t columns, uint16_t level)
        : fRows(rows), fColumns(columns), fSamples(size_t(rows) * size_t(columns), level)
    {
    }
    uint16_t& At(int32_t r, int32_t c) { return fSamples[size_t(r) * size_t(fColumns) + size_t(c)]; }
    uint16_t* RowAt(int32_t r) { return fSamples.data() + size_t(r) * size_t(fColumns); }
    Row Line(int32_t r) const
    {
        return Row(fSamples.begin() + ptrdiff_t(r) * fColumns, fSamples.begin() + ptrdiff_t(r + 1) * fColumns);
    }
};

TEST(RawDefectKernels, OutlierClipCases)
{
    // Current row with same-colour neighbours 1000 and 1100 around sample 4; the rows two above
    // and two below span 1000 ... 1200 at columns 2, 4 and 6.
    const Row above = {9, 9, 1000, 9, 1200, 9, 1100};
    const Row below = {9, 9, 1100, 9, 1000, 9, 1200};
    auto current = [](uint16_t centre) { return Row{1000, 1000, 1000, 1000, centre, 1000, 1100}; };
    const struct {
        const char* fWhat;
        Row fCurrent;
        Row fExpected;
        uint32_t fExpectedMask;
    } cases[] = {
        {"a hot sample is clipped to hi + half and loses its mask bit", current(3000), current(1300), 0xF7FFFFFF},
        {"a dark sample is clipped to lo - half and keeps its mask bit", current(100), current(900), 0xFFFFFFFF},
        {"exactly lo - half of the neighbours is no outlier", current(950), current(950), 0xFFFFFFFF},
        {"exactly lo - half of the widened range stays", current(900), current(900), 0xFFFFFFFF},
        {"exactly hi + half of the widened range stays", current(1300), current(1300), 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        Row out(c.fCurrent.size(), 0);
        uint32_t mask = 0xFFFFFFFF;
        ClipOutliersBetweenRows(out.data(), c.fCurrent.data(), above.data(), below.data(), &mask, 7);
        EXPECT_EQ(out, c.fExpected);
        EXPECT_EQ(mask, c.fExpectedMask);
    }

    const Row short4 = {5000, 10, 9000, 3};
    Row out4(4, 0);
    ClipOutliersBetweenRows(out4.data(), short4.data(), short4.data(), short4.data(), nullptr, 4);
    EXPECT_EQ(out4, short4) << "a row of 4 has nothing to test";
}

TEST(RawDefectKernels, InPlaceClipFeedsTheNextTest)
{
    // Five rows of 11; the current row is row 2. The hot 5000 at column 4 is clipped to 1150
    // first; in place, column 6 (1000) is then judged against 1150 and 1200 and raised to 1050.
    // Read from an untouched copy, 5000 and 1200 would let it stand.
    sPatch patch(5, 11, 1000);
    patch.At(2, 4) = 5000;
    patch.At(2, 8) = 1200;
    patch.At(0, 4) = 1100;
    patch.At(0, 6) = 1100;
    patch.At(0, 8) = 1200;
    for (int32_t c : {2, 4, 6, 8})
        patch.At(4, c) = 1100;
    const Row original = patch.Line(2);

    Row copy(11, 0);
    ClipRowOutliers(copy.data(), patch.RowAt(2), 11, nullptr, 11);
    Row expected = original;
    expected[4] = 1150;                         // lo 1000, hi 1100, half 50
    EXPECT_EQ(copy, expected);

    ClipRowOutliers(patch.RowAt(2), patch.RowAt(2), 11, nullptr, 11);
    expected[6] = 1050;                         // lo 1100, hi 1200, half 50
    EXPECT_EQ(patch.Line(2), expected);
}

// Nine rows of nine around a centre at (4, 4), everything 100 unless set.
sPatch LowSignalPatch(uint16_t centre, std::initializer_list<uint16_t> ring, uint16_t cross, uint16_t diagonal)
{
    sPatch patch(9, 9, 100);
    const int32_t offsets[8][2] = {{-2, -2}, {-2, 0}, {-2, 2}, {0, -2}, {0, 2}, {2, -2}, {2, 0}, {2, 2}};
    auto value = ring.begin();
    for (const auto& o : offsets)
        patch.At(4 + o[0], 4 + o[1]) = *value++;
    for (const auto& o : {std::pair{-1, 0}, std::pair{1, 0}, std::pair{0, -1}, std::pair{0, 1}})
        patch.At(4 + o.first, 4 + o.second) = cross;
    for (const auto& o : {std::pair{-1, -1}, std::pair{-1, 1}, std::pair{1, -1}, std::pair{1, 1}})
        patch.At(4 + o.first, 4 + o.second) = diagonal;
    patch.At(4, 4) = centre;
    return patch;
}

TEST(RawDefectKernels, LowSignalFilterCases)
{
    const struct {
        const char* fWhat;
        sPatch fPatch;
        uint16_t fLevel;
        uint16_t fExpected;
    } cases[] = {
        // Level 10: T1 2560, T2 1280.
        {"level 0 copies the centre", LowSignalPatch(3000, {0, 400, 100, 100, 100, 100, 100, 100}, 100, 100), 0,
         3000},
        {"a bright centre is only clipped: 2000 to hi + half", LowSignalPatch(2000, {1400, 1600, 1500, 1500, 1500, 1500, 1500, 1500}, 1500, 1500),
         10, 1700},
        {"a centre of 1500 above T2 stays", LowSignalPatch(1500, {1400, 1600, 1500, 1500, 1500, 1500, 1500, 1500}, 1500, 1500),
         10, 1500},
        // J = 440 + 800 + 400 = 1640 <= T1; M = 4800; N = (1640 / 3) * 910 / 4800 = 103.
        {"a dark centre is smoothed", LowSignalPatch(110, {80, 120, 100, 90, 110, 100, 100, 100}, 100, 100), 10, 103},
        // J = 440 + 3200 + 1200 = 4840, between T1 and 2 T1; M = 7000; N = 1613 * 1110 / 7000 = 255;
        // (142 * 110 + 17 * 255) / 160 = 124.
        {"a brighter cross blends toward the clipped centre", LowSignalPatch(110, {0, 400, 100, 100, 100, 100, 100, 100}, 400, 300),
         10, 124},
        // The same with the ring at 80 ... 120: N = 215 is outside 60 ... 140, so D stays.
        {"a smoothed value outside the clip range is not used", LowSignalPatch(110, {80, 120, 100, 90, 110, 100, 100, 100}, 400, 300),
         10, 110},
        {"J at 2 T1 or more is not smoothed", LowSignalPatch(110, {80, 120, 100, 90, 110, 100, 100, 100}, 700, 700), 10, 110},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sPatch patch = c.fPatch;
        Row out(9, 0);
        FilterLowSignalRow(out.data(), patch.RowAt(4), 9, 9, c.fLevel);
        Row expected = patch.Line(4);
        expected[4] = c.fExpected;
        EXPECT_EQ(out, expected);
    }
}

TEST(RawDefectKernels, LowSignalFilterCopiesShortRowsAndEnds)
{
    // Rows of 3 and of 8 have no sample four away from both ends; they are copied, and nothing
    // outside them is read.
    for (int32_t count : {3, 8}) {
        SCOPED_TRACE(count);
        sPatch patch(9, count, 50);
        patch.At(4, count / 2) = 9;
        Row out(size_t(count), 0);
        FilterLowSignalRow(out.data(), patch.RowAt(4), count, count, 10);
        EXPECT_EQ(out, patch.Line(4));
    }
}

TEST(RawDefectKernels, DefectColumnCases)
{
    // Diagonal neighbours 1000, 1010, 990 and 2000: the two middle values average to 1005.
    auto run = [](uint16_t sample, int16_t tolerance) {
        Row above = {1000, 0, 0, 0, 1010};
        Row row = {0, 0, sample, 0, 0};
        Row below = {990, 0, 0, 0, 2000};
        RepairColumnPixel(row.data(), above.data(), below.data(), tolerance, 2);
        return row[2];
    };
    const struct {
        const char* fWhat;
        uint16_t fSample;
        int16_t fTolerance;
        uint16_t fExpected;
    } cases[] = {
        {"within tolerance", 1050, 100, 1005},
        {"off by the tolerance exactly", 1105, 100, 1105},
        {"tolerance 0 never changes a sample", 1005, 0, 1005},
        {"tolerance 0, far off", 60000, 0, 60000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        EXPECT_EQ(run(c.fSample, c.fTolerance), c.fExpected);
    }
}

TEST(RawDefectKernels, DefectColumnListSkipsEdgesAndOtherRows)
{
    // A row of 12 with every sample 500 and its diagonal neighbours 1000: a listed column that is
    // repaired becomes 1000. Columns 0-2 and 10-11 would read past the row and are skipped.
    constexpr int32_t kWidth = 12;
    const Row above(kWidth, 1000), below(kWidth, 1000);
    const struct {
        const char* fWhat;
        uint16_t fEntry[4];
        int32_t fRowIndex;
        bool fUpper;
        int32_t fRepaired;                      // column, or -1 for none
    } cases[] = {
        {"type 4 from its start row down", {5, 4, 100, 0}, 100, true, 5},
        {"type 6 below its start row", {5, 6, 100, 0}, 180, true, 5},
        {"upper half, above its start row", {5, 4, 100, 0}, 99, true, -1},
        {"lower half, from its start row up", {5, 4, 100, 0}, 40, false, 5},
        {"lower half, below its start row", {5, 4, 100, 0}, 101, false, -1},
        {"type 9 is a step, not repaired here", {5, 9, 0, 0}, 100, true, -1},
        {"column 3, the first allowed", {3, 4, 0, 0}, 100, true, 3},
        {"column 9, the last allowed", {9, 4, 0, 0}, 100, true, 9},
        {"column 0", {0, 4, 0, 0}, 100, true, -1},
        {"column 1", {1, 4, 0, 0}, 100, true, -1},
        {"column 2", {2, 4, 0, 0}, 100, true, -1},
        {"column width - 2", {10, 4, 0, 0}, 100, true, -1},
        {"column width - 1", {11, 4, 0, 0}, 100, true, -1},
        {"a column past the row", {60000, 4, 0, 0}, 100, true, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        Row row(kWidth, 500);
        RepairDefectColumns(row.data(), above.data(), below.data(), c.fEntry, 1, 1000, kWidth, c.fRowIndex, c.fUpper);
        Row expected(kWidth, 500);
        if (c.fRepaired >= 0)
            expected[size_t(c.fRepaired)] = 1000;
        EXPECT_EQ(row, expected);
    }
}

// Twelve rows of a column at x = 4 in a frame of width 9: even rows at 1000 beside neighbours at
// 1000 - step, odd rows at 3000 beside 3000 + step (a column offset that flips with the row).
sPatch StepPatch(int32_t step, int32_t noise)
{
    sPatch patch(12, 9, 0);
    for (int32_t r = 0; r < 12; ++r) {
        const int32_t level = (r & 1) ? 3000 : 1000;
        const int32_t offset = (r & 1) ? step : -step;
        for (int32_t c = 0; c < 9; ++c)
            patch.At(r, c) = uint16_t(level + ((c == 4) ? 0 : offset));
        patch.At(r, 4) = uint16_t(level + ((r % 4 == 0) ? noise : 0));
    }
    return patch;
}

TEST(RawDefectKernels, ColumnStepCases)
{
    const uint16_t entry[4] = {4, 9, 20, 0};
    const struct {
        const char* fWhat;
        sPatch fPatch;
        int32_t fColumn, fRowIndex;
        bool fUpper;
        uint16_t fExpected;                     // the sample at (0, column) afterwards
    } cases[] = {
        {"a step of 100 is removed", StepPatch(100, 0), 4, 20, true, 900},
        {"a step of 400 is removed by 250 only", StepPatch(400, 0), 4, 20, true, 750},
        {"a rough column is left", StepPatch(100, 2000), 4, 20, true, 1000},
        {"no step: nothing to remove", StepPatch(0, 0), 4, 20, true, 1000},
        {"upper half, above the start row", StepPatch(100, 0), 4, 19, true, 1000},
        {"lower half, below the start row", StepPatch(100, 0), 4, 21, false, 1000},
        {"column 1 is too near the edge", StepPatch(100, 0), 1, 20, true, 1000},
        {"column width - 2 is too near the edge", StepPatch(100, 0), 7, 20, true, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sPatch patch = c.fPatch;
        patch.At(0, c.fColumn) = 1000;
        const sPatch before = patch;
        CorrectColumnStep(c.fColumn, c.fRowIndex, patch.RowAt(0), 9, entry, c.fUpper);
        EXPECT_EQ(patch.At(0, c.fColumn), c.fExpected);
        patch.At(0, c.fColumn) = before.fSamples[size_t(c.fColumn)];
        EXPECT_EQ(patch.fSamples, before.fSamples) << "only the one sample may change";
    }

    // Whatever the rows hold, a sample moves by at most 250.
    std::mt19937 random(9);
    for (int32_t round = 0; round < 200; ++round) {
        sPatch patch = StepPatch(int32_t(random() % 3000), 0);
        for (uint16_t& s : patch.fSamples)
            s = uint16_t(s + random() % 40);
        const int32_t before = patch.At(0, 4);
        CorrectColumnStep(4, 20, patch.RowAt(0), 9, entry, true);
        EXPECT_LE(std::abs(int32_t(patch.At(0, 4)) - before), 250);
    }
}

TEST(RawDefectKernels, LevelColumnPixelCases)
{
    // Radius 2 around (2, 2) of a 5 x 5 patch. The own colour beside the column is 990 four
    // times and 1010 twice (mean 996.67, standard deviation 10.33); the other colours are flat.
    auto patchWithColumn = [](uint16_t column) {
        sPatch patch(5, 5, 2000);
        for (int32_t r = 0; r < 5; r += 2)
            for (int32_t c = 0; c < 5; c += 2)
                patch.At(r, c) = (r / 2 + c / 2) % 2 ? 1010 : 990;
        for (int32_t r = 0; r <= 2; r += 2)
            patch.At(r, 2) = column;
        return patch;
    };
    const struct {
        const char* fWhat;
        uint16_t fColumn;
        uint16_t fExpected;
    } cases[] = {
        {"moderately low column is levelled", 980, 996},
        {"moderately high column is levelled", 1020, 996},
        {"a column within the spread stays", 999, 999},
        {"a column far off stays", 900, 900},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sPatch patch = patchWithColumn(c.fColumn);
        LevelColumnPixel(&patch.At(2, 2), 5, 2);
        EXPECT_EQ(patch.At(2, 2), c.fExpected);
    }
}

TEST(RawDefectKernels, SelectedNeighbourCases)
{
    // A 5 x 5 patch with distinct samples: 100 * row + column.
    sPatch patch(5, 5, 0);
    for (int32_t r = 0; r < 5; ++r)
        for (int32_t c = 0; c < 5; ++c)
            patch.At(r, c) = uint16_t(100 * r + c);
    sPatch flat(5, 5, 1000);
    sPatch edge(5, 5, 0);                       // every negative weight on a bright sample
    for (const auto& o : {std::pair{0, 1}, std::pair{0, 3}, std::pair{1, 0}, std::pair{1, 4},
                          std::pair{3, 0}, std::pair{3, 4}, std::pair{4, 1}, std::pair{4, 3}})
        edge.At(o.first, o.second) = 65535;
    sPatch bright(5, 5, 0);                     // every positive weight on a bright sample
    for (int32_t r = 0; r < 5; ++r)
        for (int32_t c = 0; c < 5; ++c)
            if ((r % 2 == 0 && c % 2 == 0) || (r + c) % 2 == 1) {
                if (!((r == 0 || r == 4) && (c == 1 || c == 3)) && !((c == 0 || c == 4) && (r == 1 || r == 3)))
                    bright.At(r, c) = 65535;
            }
    const struct {
        const char* fWhat;
        sPatch fPatch;
        uint32_t fFlags;
        uint16_t fExpected;
    } cases[] = {
        {"flags 0x12: mean of (-2, 0) and (0, +2)", patch, 0x12, (2 + 204) / 2},
        {"all eight", patch, 0xFF, (0 + 2 + 4 + 200 + 204 + 400 + 402 + 404) / 8},
        {"none: the sample two rows up", patch, 0, 2},
        {"blemish kernel on a flat patch", flat, kBlemishKernelFlag, 1000},
        {"blemish kernel on a plane: exact", patch, kBlemishKernelFlag, 202},
        {"blemish kernel below 0 stops at 0", edge, kBlemishKernelFlag, 0},
        {"blemish kernel above the top stops at 65535", bright, kBlemishKernelFlag, 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sPatch p = c.fPatch;
        AverageSelectedNeighbours(&p.At(2, 2), 5, c.fFlags);
        EXPECT_EQ(p.At(2, 2), c.fExpected);
    }
}

// A 7 x 7 neighbourhood at 1000 with the defect at (3, 3). The row, the down-right and the
// up-right diagonal through it share only the centre, so each line can be set on its own:
// values at -3, -2, -1, +1, +2, +3 steps.
struct sLines {
    int32_t fRow[6], fDown[6], fUp[6];
};

Row Neighbourhood(const sLines& lines)
{
    Row n(49, 1000);
    const int32_t steps[6] = {-3, -2, -1, 1, 2, 3};
    for (int32_t k = 0; k < 6; ++k) {
        const int32_t s = steps[k];
        n[size_t(3 * 7 + 3 + s)] = uint16_t(lines.fRow[k]);
        n[size_t((3 + s) * 7 + 3 + s)] = uint16_t(lines.fDown[k]);
        n[size_t((3 - s) * 7 + 3 + s)] = uint16_t(lines.fUp[k]);
    }
    n[3 * 7 + 3] = 0;                           // a dead pixel
    return n;
}

TEST(RawDefectKernels, DirectionalInterpolationCases)
{
    const int32_t flat[6] = {1000, 1000, 1000, 1000, 1000, 1000};
    auto lines = [&flat](std::initializer_list<int32_t> row, std::initializer_list<int32_t> down = {},
                         std::initializer_list<int32_t> up = {}) {
        sLines l;
        std::copy(flat, flat + 6, l.fRow);
        std::copy(flat, flat + 6, l.fDown);
        std::copy(flat, flat + 6, l.fUp);
        std::copy(row.begin(), row.end(), l.fRow);
        std::copy(down.begin(), down.end(), l.fDown);
        std::copy(up.begin(), up.end(), l.fUp);
        return l;
    };
    constexpr uint32_t kChoose = 1u << 12, kNearBright = 1u << 13;
    // Lines as P, d, Q, R, e, T.
    const struct {
        const char* fWhat;
        sLines fLines;
        uint32_t fFlags, fThreshold;
        uint16_t fExpected;
    } cases[] = {
        {"along a ramp", lines({100, 110, 120, 140, 150, 160}), 0, 0, 130},
        {"a curved row without the choice: along the row",
         lines({1270, 1120, 1030, 1030, 1120, 1270}, {1000, 1000, 1000, 1000, 1000, 1000}, {2080, 1480, 1120, 1120, 1480, 2080}),
         0, 0, 880},
        {"with the choice the flat down-right diagonal wins",
         lines({1270, 1120, 1030, 1030, 1120, 1270}, {1000, 1000, 1000, 1000, 1000, 1000}, {2080, 1480, 1120, 1120, 1480, 2080}),
         kChoose, 0, 1000},
        {"the row's gradient counts three quarters: 300 beats 320 (the diagonal would give 840)",
         lines({1200, 1000, 1000, 1000, 1000, 1200}, {1160, 1000, 1000, 1000, 1000, 1160}, {1200, 1000, 1000, 1000, 1000, 1200}),
         kChoose, 0, 800},
        // Across an edge from d 100 to e 1000: m -12000, o 41400, l 1200;
        // 100 + (28200 >> 7) * 900 / (58800 >> 7) = 100 + 220 * 900 / 459 = 531.
        {"across an edge: the cubic", lines({100, 100, 100, 900, 1000, 1000}), 0, 0, 531},
        {"across an edge with 2m + 2o = 0: the plain estimate", lines({800, 100, 500, 600, 1000, 300}), 0, 0, 550},
        // 2m + 2o = 6144 gives 0 and -6144 gives 12288: both below 12289.
        {"2m + 2o = 6144 fails the test", lines({0, 100, 500, 500, 1000, 512}), 0, 0, 794},
        {"2m + 2o = -6144 fails the test", lines({512, 100, 500, 500, 1000, 0}), 0, 0, 794},
        // 6156 wraps far above 12289; -6156 gives 12300. The cubic then runs past e or d.
        {"2m + 2o = 6156 passes, limited to e", lines({0, 100, 500, 500, 1000, 513}), 0, 0, 1000},
        {"2m + 2o = -6156 passes, limited to d", lines({513, 100, 500, 500, 1000, 0}), 0, 0, 100},
        {"a bright neighbourhood gives a bright repair", lines({40000, 40000, 40000, 40000, 40000, 40000}), 0, 0,
         40000},
        {"near-bright only: no bright sample in the column", lines({100, 110, 120, 140, 150, 160}), kNearBright, 5000,
         0},
        {"near-bright only, without a threshold", lines({100, 110, 120, 140, 150, 160}), kNearBright, 0, 130},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        Row n = Neighbourhood(c.fLines);
        InterpolateDefectPixel(n.data() + 3 * 7, 7, 3, c.fFlags, c.fThreshold);
        EXPECT_EQ(n[3 * 7 + 3], c.fExpected);
    }

    // A bright sample three rows up in the column allows the repair.
    Row n = Neighbourhood(lines({100, 110, 120, 140, 150, 160}));
    n[3] = 6000;
    InterpolateDefectPixel(n.data() + 3 * 7, 7, 3, kNearBright, 5000);
    EXPECT_EQ(n[3 * 7 + 3], 130);
}

TEST(RawDefectKernels, ListedPixelsAreRepairedAndUnmarked)
{
    // Seven rows of 40; the listed row is row 3. Samples are 1000 except the defects (0xFFFF)
    // and a row ramp around column 20 for the directional repair.
    constexpr int32_t kStride = 40;
    sPatch frame(7, kStride, 1000);
    for (int32_t c = 17; c <= 23; ++c)
        frame.At(3, c) = uint16_t(1000 + 10 * (c - 20));
    frame.At(1, 10) = 600;                      // (-2, 0) of column 10
    frame.At(3, 12) = 800;                      // (0, +2) of column 10
    auto entry = [](uint32_t position, uint32_t bits) { return position | bits; };
    const uint32_t entries[] = {
        entry(10, 0x12u << 16),                 // mean of (-2, 0) and (0, +2)
        entry(20, 1u << 24),                    // directional, along the row
        entry(30, 1u << 26),                    // blemish kernel
        entry(33, 0),                           // nothing selected: left as it is
        entry(1, 0x12u << 16),                  // too near the start of the row
        entry(38, 1u << 24),                    // too near the end for three columns
        entry(0xFFFF, 0x12u << 16),             // past the row
    };
    const int32_t listed[] = {10, 20, 30, 33, 1, 38};
    for (int32_t p : listed)
        frame.At(3, p) = 0xFFFF;
    std::vector<uint16_t> record(2 + 2 * std::size(entries));
    record[0] = uint16_t(std::size(entries));
    record[1] = 1;
    std::memcpy(record.data() + 2, entries, sizeof entries);
    const uint32_t allMarked[2] = {0xFFFFFFFF, 0xFFFFFFFF};

    uint32_t mask[2];
    std::memcpy(mask, allMarked, sizeof mask);
    sPatch repaired = frame;
    RepairListedPixels(repaired.RowAt(3), kStride, record.data(), 0, mask, nullptr);
    Row expected = frame.Line(3);
    expected[10] = (600 + 800) / 2;
    expected[20] = 1000;
    expected[30] = 1000;
    EXPECT_EQ(repaired.Line(3), expected);
    uint32_t expectedMask[2] = {0xFFFFFFFF, 0xFFFFFFFF};
    for (int32_t p : {10, 20, 30, 33})
        expectedMask[p / 32] &= ~(0x80000000u >> (p % 32));
    EXPECT_EQ(mask[0], expectedMask[0]);
    EXPECT_EQ(mask[1], expectedMask[1]) << "the entries at 1 and 38 are not repaired and stay marked";

    // The second count covers only the first entry.
    std::memcpy(mask, allMarked, sizeof mask);
    sPatch first = frame;
    RepairListedPixels(first.RowAt(3), kStride, record.data(), 1, mask, nullptr);
    Row onlyFirst = frame.Line(3);
    onlyFirst[10] = 700;
    EXPECT_EQ(first.Line(3), onlyFirst);
    EXPECT_EQ(mask[0], ~(0x80000000u >> 10));
}

} // namespace

namespace {

// Runs `body` once on the vector path and once on the plain one and restores the switch.
template <typename Body>
void BothPaths(Body body)
{
    const bool was = IsSimdEnabled();
    SetSimdEnabled(true);
    body(true);
    SetSimdEnabled(false);
    body(false);
    SetSimdEnabled(was);
}

// Seeded rows with flat stretches, noise, dark stretches, hot samples and clipped runs, so that
// both the fast blocks and the blocks done sample by sample occur.
std::vector<uint16_t> RandomRows(std::mt19937& random, int32_t rows, int32_t count)
{
    std::vector<uint16_t> samples(size_t(rows) * size_t(count));
    for (int32_t c = 0; c < count; ++c) {
        const int32_t kind = (c / 16) % 4;
        for (int32_t r = 0; r < rows; ++r) {
            uint32_t v = kind == 0 ? 3000 + random() % 20         // bright, quiet
                         : kind == 1 ? 100 + random() % 60        // dark, for the smoothing
                         : kind == 2 ? random() % 65536           // anything
                                     : 20000 + random() % 2000;
            if (random() % 50 == 0)
                v = random() % 2 ? 65535 : 0;
            samples[size_t(r) * size_t(count) + size_t(c)] = uint16_t(v);
        }
    }
    return samples;
}

TEST(RawDefectKernels, VectorPathsEqualThePlainDefinition)
{
    std::mt19937 random(2026);
    for (int32_t count : {5, 8, 12, 13, 17, 31, 64, 77, 203}) {
        SCOPED_TRACE(count);
        for (int32_t round = 0; round < 20; ++round) {
            const std::vector<uint16_t> frame = RandomRows(random, 9, count);
            const uint16_t* centre = frame.data() + 4 * size_t(count);
            const uint16_t level = uint16_t(1 + random() % 40);
            std::vector<uint16_t> results[2][3];
            std::vector<uint32_t> masks[2][2];
            BothPaths([&](bool simd) {
                auto& r = results[simd ? 0 : 1];
                auto& m = masks[simd ? 0 : 1];
                // Clip into a separate row, and in place, each with a mask of all ones.
                r[0].assign(size_t(count), 0);
                m[0].assign(size_t((count + 31) / 32), 0xFFFFFFFF);
                ClipRowOutliers(r[0].data(), centre, count, m[0].data(), count);
                std::vector<uint16_t> copy = frame;
                m[1].assign(size_t((count + 31) / 32), 0xFFFFFFFF);
                ClipRowOutliers(copy.data() + 4 * size_t(count), copy.data() + 4 * size_t(count), count, m[1].data(),
                                count);
                r[1].assign(copy.begin() + 4 * count, copy.begin() + 5 * count);
                r[2].assign(size_t(count), 0);
                FilterLowSignalRow(r[2].data(), centre, count, count, level);
            });
            EXPECT_EQ(results[0][0], results[1][0]);
            EXPECT_EQ(masks[0][0], masks[1][0]);
            EXPECT_EQ(results[0][1], results[1][1]);
            EXPECT_EQ(masks[0][1], masks[1][1]);
            EXPECT_EQ(results[0][2], results[1][2]) << "level " << level;
        }
    }
}

} // namespace
