// The tilt/shift lens displacement map against an independent python model, its grid and
// rotation, its bounds, and the shared cache.
#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "NumpyReference.h"
#include "ULensInfo.h"
#include "ULensMap.h"
#include "UMutex.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string ModelPath()
{
    return std::string(ZR_SOURCE_DIR) + "/Tests/Lens/LensMapModel.py";
}

// A lens behind an adapter whose coefficients change with the tilt row.
void MakeTiltLens(CLensInfo& lens, double tiltDegrees, double shiftMm, double rotationDegrees)
{
    const double base[15] = {2, 0.3, -0.01, 0, 0, -1.5, -0.2, 0.008, 0, 0, -5, 1.2, -0.03, 0.0002, 0};
    const double perRow[15] = {0.1, 0.01, 0, 0, 0, -0.08, 0.01, 0, 0, 0, 0.6, 0.05, -0.001, 0, 0};
    for (int32_t i = 0; i < CLensInfo::kTiltRows; ++i)
        for (int32_t k = 0; k < 15; ++k)
            lens.fTiltCoefficients[i][k] = base[k] + (i - 10) * perRow[k];
    std::copy(base, base + 15, lens.fCoefficients);
    lens.fHasCoefficients = true;
    lens.fHasTiltShift = true;
    lens.fTilt = tiltDegrees / 57.29577951308232;
    lens.fShift = shiftMm;
    lens.fRotation = rotationDegrees / 57.29577951308232;
    lens.fDistance = 100;
}

void SetKey(CInstalledDebugManager<>& manager, const char* name, double value)
{
    std::string key(name);
    manager.fManager.SetKey(key, false, value);
}

}   // namespace

// Tilts 0, 3.4 and -7 degrees, rotations 0 and +-30 degrees, shifts +-5 mm, with and without
// "LCNoScale", step 32 over a 4000 x 3000 sensor: every node within 1e-5 pixel of the model
// and both bounds equal.
TEST(LensMap, MatchesTheModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    char path[] = "/tmp/zr-lensmap-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::vector<double> data;
    {
        std::ofstream cells(path, std::ios::binary);
        for (int32_t noScale : {0, 1}) {
            CInstalledDebugManager<> manager;
            if (noScale)
                SetKey(manager, "LCNoScale", 1);
            for (double tilt : {0.0, 3.4, -7.0})
                for (double rotation : {0.0, 30.0, -30.0})
                    for (double shift : {5.0, -5.0}) {
                        CLensInfo lens;
                        MakeTiltLens(lens, tilt, shift, rotation);
                        CLensMap map(&lens, 4000, 3000, 32, 9e-6);
                        map.Compute();
                        ASSERT_EQ(map.fNoScale, noScale == 1);
                        cells.write(reinterpret_cast<const char*>(map.fCells.get()),
                                    std::streamsize(sizeof(sLensMapCell)) * map.GetColumns() * map.GetRows());
                        data.insert(data.end(), {double(noScale), tilt, rotation, shift});
                        const CXRect& d = map.fDistortionBounds;
                        const CXRect& c = map.fColorBounds;
                        data.insert(data.end(), {double(d.fLeft), double(d.fTop), double(d.fRight), double(d.fBottom),
                                                 double(c.fLeft), double(c.fTop), double(c.fRight), double(c.fBottom)});
                    }
        }
    }
    std::vector<double> results;
    const bool ran = RunNumpy("import math\nexec(open('" + ModelPath() + "').read())\n" + R"(
base = [2, 0.3, -0.01, 0, 0, -1.5, -0.2, 0.008, 0, 0, -5, 1.2, -0.03, 0.0002, 0]
per = [0.1, 0.01, 0, 0, 0, -0.08, 0.01, 0, 0, 0, 0.6, 0.05, -0.001, 0, 0]
table = [[base[k] + (i - 10) * per[k] for k in range(15)] + [0] * 5 for i in range(21)]
curve = [1.0] * 4500
ours = np.fromfile(')" + std::string(path) + R"(', dtype=np.float32)
cases = data.reshape(-1, 12); offset = 0; worst = 0.0; bad_bounds = 0
for case in cases:
    noscale, tilt, rot, shift = case[:4]
    cells, db, cb = lens_map(4000, 3000, 32, 0.009, math.radians(tilt), shift, math.radians(rot), noscale > 0, table, curve)
    n = cells.size
    mine = ours[offset:offset + n].reshape(cells.shape); offset += n
    worst = max(worst, float(np.abs(mine.astype(np.float64) - cells.astype(np.float64)).max()))
    if list(case[4:8]) != db or list(case[8:12]) != cb: bad_bounds += 1
out(worst, bad_bounds, offset == ours.size)
)",
                              data, results);
    std::remove(path);
    ASSERT_TRUE(ran);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_LT(results[0], 1e-5);
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(results[2], 1);
}

// The grid, the outer nodes that always point inwards, and a point on the hinge line with zero
// tilt, which uses row 10 only.
TEST(LensMap, GridEdgesAndHingeRow)
{
    CInstalledDebugManager<> manager;
    CLensInfo lens;
    MakeTiltLens(lens, 3.4, 5, 30);
    CLensMap map(&lens, 3000, 4000, 32, 9e-6);
    EXPECT_EQ(map.fWidth, 4000);
    EXPECT_EQ(map.fHeight, 3000);
    EXPECT_EQ(map.GetGridRect(), CXRect(-1, -1, 126, 95));
    EXPECT_EQ(CLensMap().GetGridRect(), CXRect(-1, -1, 1, 1));
    map.Compute();
    const int32_t rows = map.GetRows(), columns = map.GetColumns();
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < columns; ++c) {
            const float* d = map.Cell(r, c)->fDistortion;
            if (r < 2)
                EXPECT_GT(d[1], 0) << r << "," << c;
            if (r >= rows - 2)
                EXPECT_LT(d[1], 0) << r << "," << c;
            if (c < 2)
                EXPECT_GT(d[0], 0) << r << "," << c;
            if (c >= columns - 2)
                EXPECT_LT(d[0], 0) << r << "," << c;
        }

    // Zero tilt: every row but 10 holds nonsense that would show.
    CLensMapGeometry g;
    for (int32_t i = 0; i < 21; ++i)
        for (int32_t k = 0; k < 15; ++k)
            g.fTiltCoefficients[i][k] = i == 10 ? (k == 10 ? 3.0 : 0.0) : 1e6;
    g.fCentreX = 18;
    g.fCentreY = 13.5;
    g.fHingeSlope = 0.5;
    g.fHingeIntercept = 13.5 - 9;
    sLensMapCell cell{};
    g.Displace(CLensMapGeometry::kDistortionMode, 22, 13.5 + 0.5 * 4, cell);
    // D = 3 r / 1000 along (u, v) / r.
    EXPECT_FLOAT_EQ(cell.fDistortion[0], float(-4 * 3 / 1000.0));
    EXPECT_FLOAT_EQ(cell.fDistortion[1], float(-2 * 3 / 1000.0));
    g.Displace(CLensMapGeometry::kDistortionMode, 18, 13.5, cell);
    EXPECT_EQ(cell.fDistortion[0], 0);
    EXPECT_EQ(cell.fDistortion[1], 0);
}

// A map of 6 x 4 nodes whose pairs name their node, turned by each angle.
TEST(LensMap, RotateMovesNodesPairsAndBounds)
{
    const struct {
        int32_t fAngle;
        int32_t fRow, fColumn;   // where node (row 1, column 4) goes
        float fPair[2];          // what its pair (1, 0) becomes
        CXRect fBounds;          // of (-7, -3, 5, 2)
    } cases[] = {
        {0, 1, 4, {1, 0}, CXRect(-7, -3, 5, 2)},
        {90, 4, 2, {0, 1}, CXRect(-3, -5, 2, 7)},
        {180, 2, 1, {-1, 0}, CXRect(-5, -2, 7, 3)},
        {270, 1, 1, {0, -1}, CXRect(-2, -7, 3, 5)},
        {45, 1, 4, {1, 0}, CXRect(-7, -3, 5, 2)},
    };
    for (const auto& c : cases) {
        CLensMap map;
        map.fWidth = 64;
        map.fHeight = 32;
        map.fStep = 16;
        ASSERT_EQ(map.GetColumns(), 6);
        ASSERT_EQ(map.GetRows(), 4);
        map.fCells.reset(new sLensMapCell[24]);
        for (int32_t i = 0; i < 24; ++i)
            map.fCells[size_t(i)] = sLensMapCell{{0, 0}, {0, 0}, {0, 0}, float(i)};
        map.fCells[1 * 6 + 4] = sLensMapCell{{1, 0}, {1, 0}, {1, 0}, 100};
        map.fColorBounds = map.fDistortionBounds = CXRect(-7, -3, 5, 2);
        map.Rotate(c.fAngle);
        const bool turned = c.fAngle == 90 || c.fAngle == 270;
        EXPECT_EQ(map.fWidth, turned ? 32 : 64) << c.fAngle;
        EXPECT_EQ(map.fHeight, turned ? 64 : 32) << c.fAngle;
        const sLensMapCell& cell = *map.Cell(c.fRow, c.fColumn);
        EXPECT_EQ(cell.fIllum, 100) << c.fAngle;
        for (const float* p : {cell.fRed, cell.fDistortion, cell.fBlue}) {
            EXPECT_EQ(p[0], c.fPair[0]) << c.fAngle;
            EXPECT_EQ(p[1], c.fPair[1]) << c.fAngle;
        }
        EXPECT_EQ(map.fColorBounds, c.fBounds) << c.fAngle;
        EXPECT_EQ(map.fDistortionBounds, c.fBounds) << c.fAngle;
    }
}

TEST(LensMap, SourceAndAreaBounds)
{
    CLensMap map;
    map.fWidth = 64;
    map.fHeight = 32;
    map.fStep = 16;
    map.fCells.reset(new sLensMapCell[24]);
    for (int32_t r = 0; r < 4; ++r)
        for (int32_t c = 0; c < 6; ++c)
            map.fCells[size_t(r * 6 + c)] = sLensMapCell{{0, 0}, {float(c) - 2.5f, float(r) - 1.2f}, {0, 0}, 0};
    CXRect bounds;
    map.GetAreaBounds(bounds, CXRect(500, 500, 600, 600));
    EXPECT_EQ(bounds, CXRect(9999, 9999, -9999, -9999));
    // Columns 1..3, rows 1..2.
    map.GetAreaBounds(bounds, CXRect(0, 0, 32, 16));
    EXPECT_EQ(bounds, CXRect(-2, -1, 1, 1));
    map.GetSourceBounds(bounds, CXRect(0, 0, 32, 16));
    EXPECT_EQ(bounds, CXRect(-2, -1, 1, 1));
    // The whole grid: the outer rows and columns.
    map.GetSourceBounds(bounds, CXRect(-100, -100, 200, 200));
    EXPECT_EQ(bounds, CXRect(-3, -2, 3, 2));
}

// Same inputs compute once; a different tilt row or fall-off computes again; "LCRedComp" always.
TEST(LensMap, SharedCacheComputesOncePerInputs)
{
    CInstalledDebugManager<> manager;
    FreeLensCorrectionCache();
    CXMutex* mutex = NewMutex();
    ASSERT_TRUE(SetLensMapCacheMutex(mutex));
    CXMutex* second = NewMutex();
    EXPECT_FALSE(SetLensMapCacheMutex(second));
    delete second;
    EXPECT_EQ(GetLensMapCacheMutex(), mutex);

    CLensInfo lens;
    MakeTiltLens(lens, 3.4, 5, 30);
    const int64_t before = GetLensMapComputations();
    auto build = [&](CLensInfo& info, float curveEnd) {
        CLensMap fresh(&info, 400, 300, 16, 9e-6);
        fresh.fIllumCurve[4499] = curveEnd;
        CMutexProtector protector(GetLensMapCacheMutex());
        GetCachedLensMap()->UpdateFrom(fresh);
        EXPECT_TRUE(fresh.fCells != nullptr);
        return fresh.Cell(3, 3)->fDistortion[0];
    };
    const float first = build(lens, 1.0f);
    EXPECT_EQ(build(lens, 1.0f), first);
    EXPECT_EQ(GetLensMapComputations(), before + 1);
    // Another aperture: the tilt-0 row is the same, another row and the fall-off differ.
    lens.fTiltCoefficients[14][10] += 0.5;
    build(lens, 1.0f);
    EXPECT_EQ(GetLensMapComputations(), before + 2);
    build(lens, 0.5f);
    EXPECT_EQ(GetLensMapComputations(), before + 3);
    build(lens, 0.5f);
    EXPECT_EQ(GetLensMapComputations(), before + 3);
    SetKey(manager, "LCRedComp", 150);
    build(lens, 0.5f);
    build(lens, 0.5f);
    EXPECT_EQ(GetLensMapComputations(), before + 5);
    FreeLensCorrectionCache();
    EXPECT_EQ(GetLensMapCacheMutex(), nullptr);
}

// The debug keys: "LCBlueComp" scales the blue pairs by its percent, "LCMark" marks the spot at
// (24.528, 18.396) mm, "LCNoKTACache" computes every time.
TEST(LensMap, DebugKeys)
{
    CInstalledDebugManager<> manager;
    CLensInfo lens;
    MakeTiltLens(lens, 0, 0, 0);
    // 40.88 x 29.84 mm, a node every 1.6352 mm: node (15, 7) lies on the spot.
    CLensMap plain(&lens, 400, 292, 16, 1.022e-4);
    plain.Compute();
    SetKey(manager, "LCBlueComp", 250);
    SetKey(manager, "LCMark", 1);
    CLensMap marked(&lens, 400, 292, 16, 1.022e-4);
    marked.Compute();
    const int32_t r = 7 + 1, c = 15 + 1;
    // Without tilt every node lies on a line of whole effective tilt (-0.9); the spot adds -0.9.
    EXPECT_NEAR(marked.Cell(r, c)->fIllum - plain.Cell(r, c)->fIllum, -1.8, 1e-6);
    EXPECT_NEAR(marked.Cell(2, 2)->fIllum - plain.Cell(2, 2)->fIllum, -0.9, 1e-6);
    EXPECT_NEAR(marked.Cell(r, c)->fBlue[0], 2.5f * plain.Cell(r, c)->fBlue[0], 1e-4);
    EXPECT_NE(plain.Cell(r, c)->fBlue[0], 0);
    EXPECT_EQ(marked.Cell(r, c)->fRed[0], plain.Cell(r, c)->fRed[0]);

    CInstalledDebugManager<> fresh;
    FreeLensCorrectionCache();
    const int64_t before = GetLensMapComputations();
    for (int32_t i = 0; i < 2; ++i) {
        CLensMap map(&lens, 400, 300, 16, 1e-4);
        GetCachedLensMap()->UpdateFrom(map);
    }
    EXPECT_EQ(GetLensMapComputations(), before + 1);
    SetKey(fresh, "LCNoKTACache", 1);
    for (int32_t i = 0; i < 2; ++i) {
        CLensMap map(&lens, 400, 300, 16, 1e-4);
        GetCachedLensMap()->UpdateFrom(map);
    }
    EXPECT_EQ(GetLensMapComputations(), before + 3);
    FreeLensCorrectionCache();
}
