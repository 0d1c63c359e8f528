/*
 * Checks the hue-saturation maps, 3D cubes, plain gamma output and JPEG match of the raw colour
 * correction on synthetic tables of turned and bent chroma grids. The expected values come from
 * direct calls for single entries, from closed formulas, or from a second implementation in numpy.
 * For the numpy checks the C++ side appends everything to one flat vector of doubles and the
 * script takes it off the front piece by piece, so both sides must keep the same order and
 * lengths. Tables are installed in a shared parameter instance and options are set as keys through
 * the fixture, so a table must be in place before a correction is created, and a key before the
 * call it should steer.
 */
#include "ColorTableFixture.h"
#include "NumpyReference.h"
#include "UColorCalculator.h"
#include "UColorCorrection.h"
#include "URawColorCorrection.h"
#include "UXMLLut.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// The script of the cube test repeats these two temperatures as the literals 5500 and 2850 when it
// interpolates the camera matrix, so a change here needs the same change there.
constexpr int32_t kFlash = 5500, kTungsten = 2850;

// A grid over the table's ranges that bends chroma smoothly, turned by `degrees` about neutral.
CXMLLut::tGrid TurnedGrid(const CXMLLut& table, double degrees, double bend)
{
    const double a = degrees * M_PI / 180;
    CXMLLut::tGrid grid;
    // One row per Cr with Cb running fastest and two values per node, the same layout in which the
    // model reshapes a prepared grid to (height, width, 2).
    for (int32_t cr = table.GetCrStart(); cr <= table.GetCrEnd(); ++cr)
        for (int32_t cb = table.GetCbStart(); cb <= table.GetCbEnd(); ++cb) {
            // Both bends vanish at neutral: at cb = cr = 0 the sine is 0 and bend * cos(0) - bend
            // is 0, so u = v = 0 and grey stays grey whatever the turn.
            const double u = cb + bend * std::sin(cb / 9.0), v = cr + bend * std::cos(cr / 6.0) - bend;
            grid.push_back(u * std::cos(a) - v * std::sin(a));
            grid.push_back(u * std::sin(a) + v * std::cos(a));
        }
    return grid;
}

// The tungsten standard grid gets half the turn and one and a half times the bend of the flash
// one, so that results depend on the temperature. With (10, 3) that is 10 degrees and bend 3 for
// flash, 5 degrees and bend 4.5 for tungsten. The setters are checked with EXPECT because ASSERT
// cannot be used in a function that returns a value.
std::shared_ptr<CXMLLut> MakeTable(double degrees, double bend)
{
    auto made = std::make_shared<CXMLLut>();
    CXMLLut& table = *made;
    table.SetFlashTemperature(kFlash);
    table.SetTungstenTemperature(kTungsten);
    table.SetLowTungstenTemperature(kTungsten);
    table.SetFlashMatrix(Matrix3x3(0.62, 0.28, 0.1, 0.26, 0.69, 0.05, 0.03, 0.09, 0.71));
    table.SetTungstenMatrix(Matrix3x3(0.55, 0.33, 0.14, 0.21, 0.74, 0.07, 0.01, 0.14, 0.95));
    EXPECT_TRUE(table.SetFlashStdTable(TurnedGrid(table, degrees, bend)));
    EXPECT_TRUE(table.SetTungstenStdTable(TurnedGrid(table, degrees * 0.5, bend * 1.5)));
    EXPECT_TRUE(table.SetFlashReproTable(TurnedGrid(table, degrees, bend * 2)));
    EXPECT_TRUE(table.SetTungstenReproTable(TurnedGrid(table, degrees, bend * 2)));
    return made;
}

// Installing again for the same sensor puts the new table in place of the old one; the hue shift
// test relies on this for its two turns.
void Install(const CXMLLut& table, int32_t sensor)
{
    CRawColorParams::Instance()->SetTable(table, ComposeColorTableKey(sensor, 0, false));
}

// Appends the nine elements in the order of Get, which the script reads back with
// take(9).reshape(3, 3) as three rows.
void Add(std::vector<double>& data, const Matrix3x3& m)
{
    double v[9];
    m.Get(v);
    data.insert(data.end(), v, v + 9);
}

void Add(std::vector<double>& data, const double* values, size_t n)
{
    data.insert(data.end(), values, values + n);
}

// What the numpy model needs of a prepared correction.
void AddState(std::vector<double>& data, const CColorCorrection& cc)
{
    // These thirteen scalars are unpacked by position in the model's state(), so their order is
    // fixed by its take(13). The casts give the braced list a single element type, without which
    // the loop would not compile.
    for (double v : {double(cc.fDivFactor), double(cc.fCbStart), double(cc.fCbEnd), double(cc.fCrStart),
                     double(cc.fCrEnd), cc.fGreyLow, cc.fGreyHigh, cc.fDesatFull, cc.fDesatKnee, cc.fDesatA,
                     cc.fDesatB, cc.fDesatC, cc.fDesatSlope})
        data.push_back(v);
    // The model reads the matrix back to RGB before the forward one; swapped, both would still
    // have nine elements and the mistake would show up only as wrong colours.
    Add(data, cc.fFromYCbCr);
    Add(data, cc.fToYCbCr);
    // The grid goes last because the model works out its length, 2 * width * height, from the Cb
    // and Cr limits it has read just before.
    data.insert(data.end(), cc.fChromaGrid.begin(), cc.fChromaGrid.end());
}

// Must be the first thing in the vector: the opening lines of kModel take these 3 + 8 matrices, 99
// values, as soon as the script runs, even for a test that uses only some of them.
void AddConstants(std::vector<double>& data)
{
    Add(data, kYCbCrMatrix, 9);
    Add(data, kXYZToWorkingRGB, 9);
    Add(data, kXYZToProPhoto, 9);
    // The position in this loop becomes the index into the model's list E, so E[2] and E[4] there
    // are kWorkingSpaceMatrices[2] and [4] here.
    for (int32_t i = 0; i < 8; ++i)
        Add(data, kWorkingSpaceMatrices[i], 9);
}

// The numpy model: the constants, prepared states and the one-pixel correction written from its
// description (grey protection, desaturation, bilinear grid, back to RGB), HSV both ways, and
// the hue-saturation entry built on them.
const char* const kModel = R"(
at = 0
def take(k):
    global at
    v = data[at:at + k]; at += k; return v
def mat(): return take(9).reshape(3, 3)
ycc, xyz2w, xyz2pp = mat(), mat(), mat()
E = [mat() for _ in range(8)]
def state():
    h, cb0, cb1, cr0, cr1, gl, gh, full, knee, A, B, C, slope = take(13)
    st = dict(h=h, cb0=int(cb0), cb1=int(cb1), cr0=int(cr0), cr1=int(cr1), gl=gl, gh=gh, full=full, knee=knee,
              A=A, B=B, C=C, slope=slope, back=mat(), fwd=mat())
    w = st['cb1'] - st['cb0'] + 1; hgt = st['cr1'] - st['cr0'] + 1
    st['grid'] = take(2 * w * hgt).reshape(hgt, w, 2)
    return st
def rows(m, v):   # m x each row of v, summed in the order the engine sums
    return np.stack([(m[r, 0] * v[:, 0] + m[r, 1] * v[:, 1]) + m[r, 2] * v[:, 2] for r in range(3)], axis=1)
def correct(st, rgb, Y, Cb, Cr, desat):
    m = (rgb[:, 0] + rgb[:, 1] + rgb[:, 2]) / 3
    dev = np.abs(rgb - m[:, None]).max(axis=1)
    with np.errstate(divide='ignore', invalid='ignore'):
        f = np.where(m * st['gh'] > dev, (dev / m - st['gl']) / (st['gh'] - st['gl']), 1.0)
        h = st['h']
        u = np.clip(Cb * (h / Y) - st['cb0'], 0, st['cb1'] - st['cb0'] - 1)
        v = np.clip(Cr * (h / Y) - st['cr0'], 0, st['cr1'] - st['cr0'] - 1)
    u = np.nan_to_num(u); v = np.nan_to_num(v)
    iu = u.astype(int); iv = v.astype(int); fu = (u - iu)[:, None]; fv = (v - iv)[:, None]
    g = st['grid']
    gg = (g[iv, iu] * (1 - fu) + g[iv, iu + 1] * fu) * (1 - fv) + (g[iv + 1, iu] * (1 - fu) + g[iv + 1, iu + 1] * fu) * fv
    back = st['back']
    if desat:   # judged by the brightest channel with the chroma whole
        L = Y * (1 + np.maximum(np.max([back[c, 1] * (1 / h) * gg[:, 0] + back[c, 2] * (1 / h) * gg[:, 1]
                                        for c in range(3)], axis=0), 0))
        with np.errstate(invalid='ignore'):
            c = np.where(L > st['full'], 1.0, np.where(L > st['knee'], (st['B'] * L + st['A'] * L * L) + st['C'], st['slope'] * L))
            f = np.minimum(c, f)
    k = np.maximum(0.0, f)
    a = gg[:, 0] * k * Y; b = gg[:, 1] * k * Y
    return np.stack([(Y + back[c, 1] * (1 / h) * a) + back[c, 2] * (1 / h) * b for c in range(3)], axis=1)
def hsv2rgb(h, s, v):
    i = np.floor(h / 60); f = h / 60 - i; i = i.astype(int)
    p = (1 - s) * v
    m = np.where(i % 2 == 0, (1 - (1 - f) * s) * v, (1 - f * s) * v)
    table = {0: (v, m, p), 6: (v, m, p), 1: (m, v, p), 2: (p, v, m), 3: (p, m, v), 4: (m, p, v), 5: (v, p, m)}
    out = np.zeros((len(h), 3))
    for key, (r, g, b) in table.items():
        sel = i == key
        out[sel] = np.stack([r[sel], g[sel], b[sel]], axis=1)
    return out
def rgb2hsv(c):
    r, g, b = c[:, 0], c[:, 1], c[:, 2]
    v = c.max(axis=1); d = v - c.min(axis=1)
    with np.errstate(divide='ignore', invalid='ignore'):
        s = np.where(v == 0, 0, d / v)
        h = np.where(d == 0, 0, np.where(v == r, 60 * (g - b) / d + np.where(g < b, 360, 0),
                     np.where(v == g, 60 * (b - r) / d + 120, 60 * (r - g) / d + 240)))
    return h, s, v
def hue_sat(st, hue, sat, val):
    pp = hsv2rgb(hue, sat, val)
    w = np.clip(rows(xyz2w, rows(E[4], pp)), 0, 1) * 65535
    yc = rows(ycc, w)
    Y = yc[:, 0]
    ok = (sat >= 0.001) & (Y > 0)
    Ys = np.where(ok, Y, 1.0)
    c = correct(st, w, Ys, yc[:, 1], yc[:, 2], True)
    c = np.where(c >= 65535, 1.0, np.maximum(c, 0) / 65535)
    p = rows(xyz2pp, rows(E[2], c))
    h2, s2, v2 = rgb2hsv(p)
    d = np.where((h2 < 90) & (hue > 270), h2 + 360 - hue, np.where((hue < 90) & (h2 > 270), h2 - hue - 360, h2 - hue))
    with np.errstate(divide='ignore', invalid='ignore'):
        e = np.stack([d, s2 / sat, v2 / val], axis=1)
    e[~ok] = (0, 1, 1)
    return e
def samples(hues, sats, vals):
    out = []
    vstep = np.float32(1.0 / (vals - 1)) if vals >= 2 else np.float32(1)
    sstep = np.float32(1.0 / (sats - 1))
    v = np.float32(0 if vals >= 2 else 0.5)
    while v < np.float32(1.001):
        hue = 0.0
        while hue < 359.99:
            s = np.float32(0)
            while s <= np.float32(1.001):
                out.append((hue, float(min(s, np.float32(1))), float(min(v, np.float32(1)))))
                s = np.float32(s + sstep)
            hue += 360.0 / hues
        v = np.float32(v + vstep)
    return np.array(out)
)";

// Gives each test the same table under sensors 4 and 5, which lead to different correction methods
// in the cube test. Sensor 7 is left without a table for the test that needs none.
class RawColorCorrectionVariantsTest : public testing::Test {
protected:
    RawColorCorrectionVariantsTest()
    {
        fFixture.UseOwnTables();
        fTable = MakeTable(10, 3);
        for (int32_t sensor : {4, 5})
            Install(*fTable, sensor);
    }
    // Returns three samples per pixel, both limits included. The fixed seed makes a run
    // repeatable, but the standard leaves the distribution's algorithm open, so another standard
    // library may draw other values; the checks must hold for any draw from the range.
    static std::vector<uint16_t> Pixels(int32_t count, uint32_t seed, int32_t low, int32_t high)
    {
        std::mt19937 random(seed);
        std::uniform_int_distribution<int32_t> any(low, high);
        std::vector<uint16_t> pixels(3 * size_t(count));
        for (uint16_t& v : pixels)
            v = uint16_t(any(random));
        return pixels;
    }
    // Apply counts pixels, not samples, hence the division by three. The output has its own
    // buffer, so the input can be used again for the expected values.
    static std::vector<uint16_t> Applied(CRawColorCorrection& c, const std::vector<uint16_t>& in)
    {
        std::vector<uint16_t> out(in.size());
        c.Apply(out.data(), in.data(), int32_t(in.size() / 3));
        return out;
    }

    CColorTableFixture fFixture;
    // Kept beyond the installation because tests read its camera matrices for their expected
    // values and pass it as a caller's table.
    std::shared_ptr<CXMLLut> fTable;
};

}   // namespace

TEST_F(RawColorCorrectionVariantsTest, HueSatMapLayoutAndIdentityEntries)
{
    const double unit[3] = {1, 1, 1};
    const auto correction = CRawColorCorrection::CreateWithGains(5, 0, unit, kFlash, 1.0);
    std::vector<float> map;
    // One value division: v = 0.5 only.
    correction->ComputeHueSatTable(map, 4, 3, 1);
    ASSERT_EQ(map.size(), 4u * 3 * 3);
    for (int32_t h = 0; h < 4; ++h)
        for (int32_t s = 0; s < 3; ++s) {
            // Hue steps by 360 / 4 = 90 degrees and saturation by 1 / (3 - 1) = 0.5, with
            // saturation running fastest. Entry h = 2, s = 1 is number 3 * 2 + 1 = 7, so floats 21
            // to 23 must equal the direct call for hue 180 and saturation 0.5 exactly.
            float entry[3];
            correction->ComputeHueSatEntry(entry, 90.0 * h, 0.5 * s, 0.5);
            for (int32_t c = 0; c < 3; ++c)
                EXPECT_EQ(map[size_t(3 * (3 * h + s) + c)], entry[c]) << h << " " << s;
        }
    // Two: v = 0 (no luminance, all identity) and v = 1; saturation 0 is always the identity.
    map.clear();
    correction->ComputeHueSatTable(map, 5, 4, 2);
    ASSERT_EQ(map.size(), 5u * 4 * 2 * 3);
    for (size_t e = 0; e < map.size() / 3; ++e) {
        // Value is the outermost dimension, so the first 5 * 4 = 20 entries are the v = 0 plane,
        // and each fourth entry starts a new hue at saturation 0. An identity entry is a hue shift
        // of 0 and factors of 1 for saturation and value.
        const bool identity = e < 20 || e % 4 == 0;
        if (identity) {
            EXPECT_EQ(map[3 * e], 0) << e;
            EXPECT_EQ(map[3 * e + 1], 1) << e;
            EXPECT_EQ(map[3 * e + 2], 1) << e;
        }
    }
    float top[3];
    correction->ComputeHueSatEntry(top, 72, 1, 1);
    // Entry 27 is 20 to skip the v = 0 plane, 4 to skip the first hue and 3 for the last
    // saturation: hue 360 / 5 = 72, saturation 1, value 1.
    EXPECT_EQ(map[3 * (20 + 4 + 3)], top[0]);

    // The DNG writer's call: a correction of its own with unit gains.
    std::vector<float> dng;
    CRawColorCorrection::ComputeHueSatMap(5, 0, dng, 5, 4, 2, kFlash);
    EXPECT_EQ(dng, map);
}

TEST_F(RawColorCorrectionVariantsTest, HueShiftsAreTakenAcrossZero)
{
    // Grids turned either way move hues near 0 across the 0/360 line; the shift stays small.
    bool positiveAt350 = false, negativeAt5 = false;
    for (double degrees : {-25.0, 25.0}) {
        // With no bend the standard grids are pure turns. The correction is created after the
        // installation so that it is built from this turn's table.
        Install(*MakeTable(degrees, 0), 5);
        const double unit[3] = {1, 1, 1};
        const auto correction = CRawColorCorrection::CreateWithGains(5, 0, unit, kFlash, 1.0);
        for (double hue : {350.0, 355.0, 5.0, 10.0}) {
            float entry[3];
            correction->ComputeHueSatEntry(entry, hue, 0.6, 0.9);
            // A hue of 350 that comes back as 15 must give 25, not 15 - 350 = -335; the upper
            // bound catches a missing wrap. The lower bound shows that the grid took effect at
            // all.
            EXPECT_LT(std::fabs(entry[0]), 60) << degrees << " at " << hue;
            EXPECT_GT(std::fabs(entry[0]), 5) << degrees << " at " << hue;
            // These flags prove that both wraps really occurred: more than 10 degrees up from 350
            // passes 360, and more than 5 degrees down from 5 passes 0. Without them the bounds
            // above could hold with no hue crossing the line.
            positiveAt350 |= hue == 350 && entry[0] > 10;
            negativeAt5 |= hue == 5 && entry[0] < -5;
        }
    }
    EXPECT_TRUE(positiveAt350);
    EXPECT_TRUE(negativeAt5);
}

TEST_F(RawColorCorrectionVariantsTest, HueSatMapAgreesWithTheModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    std::vector<double> data;
    AddConstants(data);
    // Maps are collected apart and appended after the loop, because the script reads both states
    // first and then one map per state in the same order.
    std::vector<float> maps;
    for (int32_t temperature : {kTungsten, kFlash}) {
        const double unit[3] = {1, 1, 1};
        const auto correction = CRawColorCorrection::CreateWithGains(5, 0, unit, temperature, 1.0);
        // The map below comes from a correction that ComputeHueSatMap makes for itself. This one
        // stands in for its state, having the same sensor, mode, temperature and unit gains.
        AddState(data, *correction->GetColorCorrection());
        std::vector<float> map;
        CRawColorCorrection::ComputeHueSatMap(5, 0, map, 72, 50, 20, temperature);
        ASSERT_EQ(map.size(), 72u * 50 * 20 * 3);
        maps.insert(maps.end(), map.begin(), map.end());
    }
    data.insert(data.end(), maps.begin(), maps.end());
    std::vector<double> result;
    ASSERT_TRUE(RunNumpy(std::string(kModel) + R"(
states = [state(), state()]
smp = samples(72, 50, 20)
worst = 0; changed = 0
for st in states:
    got = take(len(smp) * 3).reshape(-1, 3)
    ref = hue_sat(st, smp[:, 0], smp[:, 1], smp[:, 2])
    worst = max(worst, np.abs(got - ref).max())
    changed += np.count_nonzero(np.abs(ref[:, 0]) > 1)
out(worst, changed, len(smp))
)",
                         data, result));
    ASSERT_EQ(result.size(), 3u);
    // One bound serves the hue shift, in degrees, and the two factors alike. It leaves room for
    // the map being stored in single precision while the model works in double.
    EXPECT_LT(result[0], 1e-4);
    EXPECT_GT(result[1], 1000);   // the grids turn hues: the map is no identity
    // The model steps saturation by 1/49 and value by 1/19 in single precision, adding up rounding
    // as it goes. The count shows that the loop limit of 1.001 neither lost the last step nor let
    // in an extra one.
    EXPECT_EQ(result[2], 72 * 50 * 20);
}

TEST_F(RawColorCorrectionVariantsTest, MissingTableGivesNearIdentityMaps)
{
    std::vector<float> map;
    CRawColorCorrection::ComputeHueSatMap(7, 0, map, 12, 5, 4, kFlash);   // no table of sensor 7
    ASSERT_EQ(map.size(), 12u * 5 * 4 * 3);
    for (float v : map)
        ASSERT_TRUE(std::isfinite(v));
    // Colours the working space holds, bright and saturated enough for neither grey protection
    // nor desaturation, come back as they went.
    const double unit[3] = {1, 1, 1};
    const auto correction = CRawColorCorrection::CreateWithGains(7, 0, unit, kFlash, 1.0);
    for (double hue = 0; hue < 360; hue += 30) {
        float entry[3];
        correction->ComputeHueSatEntry(entry, hue, 0.25, 0.8);
        // The shift is taken the short way round, so hue 0 coming back as 359.9 counts as -0.1 and
        // stays within the tolerance.
        EXPECT_NEAR(entry[0], 0, 0.5) << hue;
        EXPECT_NEAR(entry[1], 1, 0.01) << hue;
        EXPECT_NEAR(entry[2], 1, 0.01) << hue;
    }
}

TEST_F(RawColorCorrectionVariantsTest, CubeSizeFromTheKey)
{
    EXPECT_EQ(CRawColorCorrection::CubeSizeForKey(), 33);
    // Values are rounded and held to 2..129, except that 0 means the default of 33 and not the
    // lower limit. 2.5 must give 3, which rules out rounding halves to even.
    const std::pair<double, int32_t> cases[] = {{1, 2}, {0, 33}, {2.6, 3}, {2.5, 3}, {-4, 2}, {17, 17}, {1e9, 129}};
    for (const auto& [value, size] : cases) {
        fFixture.SetKey("CC3dLut", value);
        EXPECT_EQ(CRawColorCorrection::CubeSizeForKey(), size) << value;
    }
    std::vector<float> cube;
    // Two nodes per axis make 8 nodes of four floats each: red, green, blue and a fourth that the
    // model expects to be 1.
    CRawColorCorrection::BuildCubeTable(cube, 2, 5, 0, kFlash);
    EXPECT_EQ(cube.size(), 4u * 8);

    // With a caller's table (method 8) the nodes keep their own places, inside the tone table.
    const auto caller = CRawColorCorrection::CreateWithTable(5, 0, *fTable, kFlash, 1.0);
    ASSERT_EQ(caller->GetMethod(), 8);
    caller->BuildCube(cube, 3);
    ASSERT_EQ(cube.size(), 4u * 27);
    // Three nodes lie at 0, 32768 and 65536 of 65536, and the last is held at 65535 / 65536. Red
    // runs fastest: node 14 has red 14 % 3 = 2, green 14 / 3 % 3 = 1 and blue 14 / 9 = 1, giving
    // (0.99998474, 0.5, 0.5).
    const float place[3] = {0, 0.5f, 0.99998474f};
    for (int32_t i = 0; i < 27; ++i) {
        EXPECT_EQ(cube[4 * size_t(i)], place[i % 3]) << i;
        EXPECT_EQ(cube[4 * size_t(i) + 1], place[i / 3 % 3]) << i;
        EXPECT_EQ(cube[4 * size_t(i) + 2], place[i / 9]) << i;
    }
    // So the cube path is the plain matrix into the tone table.
    fFixture.SetKey("CC3dLut", 5);
    const std::vector<uint16_t> pixels = Pixels(500, 3, 0, 65535);
    const std::vector<uint16_t> out = Applied(*caller, pixels);
    // The correction was made for the flash temperature, so the flash matrix applies without
    // interpolation. Samples span the full range, so products can leave 0..65535 and are clamped
    // before they index the tone table.
    const Matrix3x3 m = Matrix3x3(kXYZToWorkingRGB) * fTable->GetFlashMatrix();
    const std::vector<uint16_t>& tone = caller->GetColorCorrection()->fToneTable;
    for (size_t p = 0; p < pixels.size(); p += 3) {
        const Matrix3x1 v = m * Matrix3x1(pixels[p], pixels[p + 1], pixels[p + 2]);
        for (int32_t c = 0; c < 3; ++c) {
            const int32_t index = int32_t(std::clamp(v[c], 0.0, 65535.0));
            // Interpolating between nodes and the slightly lowered top node can move the index by
            // one, so the neighbouring entries are accepted too. The max and min keep those
            // neighbours inside the table at both ends.
            EXPECT_TRUE(out[p + size_t(c)] == tone[size_t(std::max(index - 1, 0))] ||
                        out[p + size_t(c)] == tone[size_t(index)] ||
                        out[p + size_t(c)] == tone[size_t(std::min(index + 1, 65535))])
                << "pixel " << p / 3 << " channel " << c;
        }
    }
}

TEST_F(RawColorCorrectionVariantsTest, CubeAndPlainGammaAgreeWithTheModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    // Lies between the two table temperatures so that interpolation is tested: (4300 - 5500) /
    // 2650 is about -0.453, which mixes roughly 0.547 of the flash matrix with 0.453 of the
    // tungsten one.
    constexpr int32_t kTemperature = 4300;
    const std::vector<uint16_t> pixels = Pixels(3000, 17, 3000, 30000);
    std::vector<double> data;
    AddConstants(data);
    double flash[9], tungsten[9];
    fTable->GetFlashMatrix().Get(flash);
    fTable->GetTungstenMatrix().Get(tungsten);
    Add(data, flash, 9);
    Add(data, tungsten, 9);
    data.push_back(kTemperature);
    // Method 0 (sensor 5, mode 0) and method 6 (sensor 4, mode 1).
    std::vector<std::vector<float>> cubes;
    std::vector<uint16_t> cubeOut, standardOut, gammaOut;
    // The order matters: the script pairs the first state with desaturation on and the second with
    // it off, matching method 0 for sensor 5 and method 6 for sensor 4.
    for (int32_t sensor : {5, 4}) {
        const auto c = CRawColorCorrection::Create(sensor, 0, 2, sensor == 4 ? 1 : 0, 0, 0, kTemperature, 1.0);
        ASSERT_EQ(c->GetMethod(), sensor == 4 ? 6 : 0);
        AddState(data, *c->GetColorCorrection());
        std::vector<float> cube;
        c->BuildCube(cube, 9);
        cubes.push_back(cube);
    }
    // The top node saturates at 65535 / 65536.
    EXPECT_FLOAT_EQ(cubes[0][cubes[0].size() - 4], 0.99998474f);
    const auto standard = CRawColorCorrection::Create(5, 0, 2, 0, 0, 0, kTemperature, 1.0);
    // Has to run before any key is set, since this is the standard path that the cube path is
    // measured against.
    standardOut = Applied(*standard, pixels);
    std::vector<float> cube33;
    standard->BuildCube(cube33, 33);
    // The key turns the cube path on even with the value 0, which selects 33 nodes per axis. That
    // is why cube33, built with the same size, can serve as the lookup reference.
    fFixture.SetKey("CC3dLut", 0);
    cubeOut = Applied(*standard, pixels);
    fFixture.SetKey("CCHB");   // the cube path still comes first
    EXPECT_EQ(Applied(*standard, pixels), cubeOut);
    // Plain gamma shows only when CC3dLut is not in force, as the cube path comes before it. A
    // second fixture provides that state, with the table installed again for sensor 5 before CCHB
    // is set.
    CColorTableFixture plain;
    plain.UseOwnTables();
    Install(*fTable, 5);
    plain.SetKey("CCHB");
    gammaOut = Applied(*standard, pixels);

    // From here the order follows the script: two 9-node cubes, the 33-node cube, the tone table,
    // then input, cube, standard and gamma samples of 9000 values each.
    for (const auto& cube : cubes)
        data.insert(data.end(), cube.begin(), cube.end());
    data.insert(data.end(), cube33.begin(), cube33.end());
    const uint16_t* tone = standard->GetColorCorrection()->fToneTable.data();
    data.insert(data.end(), tone, tone + 65536);
    for (const std::vector<uint16_t>* v : std::initializer_list<const std::vector<uint16_t>*>{&pixels, &cubeOut, &standardOut, &gammaOut})
        data.insert(data.end(), v->begin(), v->end());

    // Cube axes are values after the camera matrix, so the script sends each node position through
    // the inverse matrix to get the pixel to correct; nodes without positive luminance must be 0.
    // Its lookup divides by 65536 / 32 = 2048: a value of 5000 falls at 2.44, between nodes 2 and
    // 3. The largest, 65535, falls in cell 31, so the node after it still exists.
    std::vector<double> result;
    ASSERT_TRUE(RunNumpy(std::string(kModel) + R"(
mf, mt = mat(), mat(); t = take(1)[0]
camera = mf + (mf - mt) / (5500 - 2850) * (t - 5500)
M = xyz2w @ camera
states = [state(), state()]
worst_node = 0
for st, desat in zip(states, (True, False)):
    n = 9; step = 65536.0 / (n - 1)
    i, j, k = np.meshgrid(np.arange(n), np.arange(n), np.arange(n), indexing='ij')
    pos = np.stack([k.ravel() * step, j.ravel() * step, i.ravel() * step], axis=1)
    cam = rows(np.linalg.inv(M), pos)
    fwd = st['fwd']; Y = rows(fwd, cam)
    ok = Y[:, 0] > 0
    c = correct(st, cam, np.where(ok, Y[:, 0], 1), Y[:, 1], Y[:, 2], desat)
    c = np.maximum(c, 0)
    node = np.where(c < 65535, c / 65536, 65535 / 65536.0)
    node[~ok] = 0
    got = take(4 * n ** 3).reshape(-1, 4)
    worst_node = max(worst_node, np.abs(got[:, :3] - node).max(), np.abs(got[:, 3] - 1).max())
cube = take(4 * 33 ** 3).reshape(33, 33, 33, 4)   # [b][g][r]
tone = take(65536).astype(int)
px = take(9000).reshape(-1, 3); cube_out = take(9000).reshape(-1, 3).astype(int)
std_out = take(9000).reshape(-1, 3); gamma_out = take(9000).reshape(-1, 3).astype(int)
v = np.clip(rows(M, px), 0, 65535)
u = v / (65536.0 / 32); iu = u.astype(int); fu = u - iu
w = np.zeros_like(v)
for dr in (0, 1):
    for dg in (0, 1):
        for db in (0, 1):
            wt = (fu[:, 0] if dr else 1 - fu[:, 0]) * (fu[:, 1] if dg else 1 - fu[:, 1]) * (fu[:, 2] if db else 1 - fu[:, 2])
            w += wt[:, None] * cube[iu[:, 2] + db, iu[:, 1] + dg, iu[:, 0] + dr, :3]
idx = np.clip((w * 65536).astype(int), 0, 65535)
near = np.zeros(cube_out.shape, dtype=bool)
for d in (-1, 0, 1):
    near |= tone[np.clip(idx + d, 0, 65535)] == cube_out
rms = np.sqrt(np.mean((cube_out - std_out) ** 2)) / 65535
g = np.clip(rows(M, 1.7 * px), 0, 65535)
gamma_ref = np.trunc(65535 * (g / 65535) ** (1 / 2.2)).astype(int)
out(worst_node, np.count_nonzero(~near), rms, np.count_nonzero(gamma_ref != gamma_out))
)",
                         data, result));
    ASSERT_EQ(result.size(), 4u);
    EXPECT_LT(result[0], 1e-6) << "cube nodes off the model";
    EXPECT_EQ(result[1], 0) << "cube path samples off a trilinear lookup by more than one unit";
    std::printf("cube path against the standard path: %.3f %% of full scale RMS\n", 100 * result[2]);
    // Straight lines between 33 nodes per axis cannot follow the curved correction exactly, so the
    // two paths are held to one percent of full scale RMS, not to equality.
    EXPECT_LT(result[2], 0.01);
    EXPECT_EQ(result[3], 0) << "plain gamma samples off";
}

TEST_F(RawColorCorrectionVariantsTest, JPEGMatch)
{
    const auto correction = CRawColorCorrection::Create(5, 0, 2, 0, 0, 0, 5000, 1.0);
    // A reference into the correction itself: PrepareJPEGMatch and Apply below work on the tables
    // and flags set through it.
    CColorCorrection& cc = *correction->GetColorCorrection();
    // The camera JPEG's tone table: its given points, rising, full at the end.
    const std::pair<int32_t, uint16_t> points[] = {{0, 0}, {1, 4}, {10, 44}, {1000, 6135}, {10000, 34188},
                                                   {32768, 57551}, {65535, 65535}};
    for (const auto& [index, value] : points)
        EXPECT_EQ(kJPEGToneTable[size_t(index)], value) << index;
    for (size_t i = 1; i < kJPEGToneTable.size(); ++i)
        ASSERT_GE(kJPEGToneTable[i], kJPEGToneTable[i - 1]) << i;

    std::vector<double> ours;
    for (int32_t value = 1; value <= 9; ++value) {
        SCOPED_TRACE(value);
        cc.fSecondToneTable.assign(65536, 7);   // a mark
        // Preset to the opposite of what the call should leave, true for 1 to 8 and false for 9,
        // so the check passes only if the call wrote the flag.
        cc.fAllowVector = value > 8 ? false : true;
        correction->PrepareJPEGMatch(value);
        Add(ours, cc.fMatchMatrix);
        EXPECT_EQ(cc.fAllowVector, value == 9);
        // Value 2 is expected to fill the whole table, while 8 and 4 to 6 leave the last entry
        // alone: for value 5, entry 65534 becomes 65534 and entry 65535 keeps the mark 7. For 1,
        // 3, 7 and 9 the sampled entries all keep the mark.
        const bool jpegAll = value == 2, jpeg = value == 8, identity = value >= 4 && value <= 6;
        for (size_t i : {size_t(0), size_t(1), size_t(1000), size_t(40000), size_t(65534), size_t(65535)}) {
            uint16_t expected = 7;
            if (jpegAll || (jpeg && i < 65535))
                expected = kJPEGToneTable[i];
            else if (identity && i < 65535)
                expected = uint16_t(i);
            EXPECT_EQ(cc.fSecondToneTable[i], expected) << i;
        }
    }
    // A plain condition instead of a skip, so the checks through Apply still run without numpy.
    if (NumpyAvailable()) {
        std::vector<double> data;
        AddConstants(data);
        Add(data, kMatchAdaptation7, 9);
        Add(data, kMatchAdaptation8, 9);
        std::vector<double> reference;
        ASSERT_TRUE(RunNumpy(std::string(kModel) + R"(
a7, a8 = mat(), mat(); I = np.eye(3); inv = np.linalg.inv
for d, s in [(E[0], I), (E[1], I), (E[2], I), (E[0], I), (E[1], I), (E[2], I), (E[0], a7), (E[1], a8)]:
    out(inv(d) @ s @ E[2])
out(I)
)",
                             data, reference));
        ASSERT_EQ(reference.size(), ours.size());
        // Nine matrices of nine elements lie end to end, so element 31 belongs to value 31 / 9 + 1
        // = 4 and is its element 4.
        for (size_t i = 0; i < ours.size(); ++i)
            EXPECT_NEAR(ours[i], reference[i], 1e-12) << "value " << i / 9 + 1 << " element " << i % 9;
    }

    // Through Apply, with an identity output tone table: the match matrix acts on the corrected
    // values before the table. Value 9 is the plain output.
    const std::vector<uint16_t> pixels = Pixels(2000, 23, 4000, 20000);
    cc.fToneTable.resize(65536);
    for (int32_t i = 0; i < 65536; ++i)
        cc.fToneTable[size_t(i)] = uint16_t(i);
    // Taken before the match key is set. With the identity table these are the corrected values
    // themselves, rounded to integers, and so can be fed to the match matrix below.
    const std::vector<uint16_t> plain = Applied(*correction, pixels);
    for (int32_t value : {3, 7, 9}) {
        fFixture.SetKey("CCMatchJPEGColors", value);
        const std::vector<uint16_t> matched = Applied(*correction, pixels);
        if (value == 9) {
            EXPECT_EQ(matched, plain);
            continue;
        }
        // Read after Apply has run with the key at this value. For value 3 the numpy reference
        // above reduces to the identity, so 7 is the case where the matrix changes colours.
        const Matrix3x3& m = cc.fMatchMatrix;
        int32_t far = 0;
        for (size_t p = 0; p < pixels.size(); p += 3) {
            const Matrix3x1 expected = m * Matrix3x1(plain[p], plain[p + 1], plain[p + 2]);
            for (int32_t c = 0; c < 3; ++c) {
                const double e = std::clamp(expected[c], 0.0, 65535.0);
                // Both sides have been through integer rounding, the expected one before the
                // matrix multiplies its error, so up to 4 units of difference are accepted.
                far += std::fabs(matched[p + size_t(c)] - e) > 4;
            }
        }
        EXPECT_EQ(far, 0) << "value " << value;
    }
}
