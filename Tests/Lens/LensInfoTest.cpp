// The lens-code lookup, the fall-off profile and curve, and the lens information of a capture,
// against python models written from the behaviour.
#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "NumpyReference.h"
#include "ULcacLensData.h"
#include "ULensCodes.h"
#include "ULensInfo.h"
#include "ULensTables.h"
#include "UMutex.h"
#include "URawCaptureInfo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// Inverts the code table by trying the codes 1 to 255 in turn, so the lowest code wins if several
// give the same focal length. A focal length without a code gives 0.
int32_t CodeOf(int32_t focal)
{
    for (int32_t code = 1; code < 256; ++code)
        if (LensCodeToFocalLength(code) == focal)
            return code;
    return 0;
}

struct sBlock {
    uint8_t fBytes[32] = {};
};

// A settings block for a lens of the tables: focal lengths in mm, the codes raised by the
// converter offset; an adapter tilt in 0.01 degree when `adapter`.
sBlock MakeBlock(int32_t shortest, int32_t longest, int32_t current, int32_t kind, int32_t focus, int32_t aperture,
                 int32_t converter = 0, int32_t tube = 0, bool adapter = false, int32_t tilt = 0)
{
    // The converter offset is added to the three focal length codes and also stored in byte 19, so
    // that a reader can subtract it again. The sums are cut to 8 bits.
    sBlock b;
    b.fBytes[17] = uint8_t(CodeOf(shortest) + converter);
    b.fBytes[18] = uint8_t(CodeOf(longest) + converter);
    b.fBytes[13] = uint8_t(CodeOf(current) + converter);
    b.fBytes[19] = uint8_t(converter);
    b.fBytes[20] = uint8_t(tube);
    b.fBytes[21] = uint8_t(focus);
    b.fBytes[22] = uint8_t(kind);
    b.fBytes[7] = uint8_t(aperture);
    if (adapter) {
        b.fBytes[16] |= 0x20;
        // The tilt is stored as a 12-bit two's complement number, the upper 4 bits in byte 27. 340
        // becomes 0x154, stored as 0x01 and 0x54; -340 becomes 4096 - 340 = 0xEAC, stored as 0x0E
        // and 0xAC.
        const uint32_t raw = uint32_t(tilt) & 0xFFF;
        b.fBytes[27] = uint8_t(raw >> 8);
        b.fBytes[28] = uint8_t(raw);
    }
    return b;
}

std::string ToolsPath()
{
    return std::string(ZR_SOURCE_DIR) + "/Tools/LensTables/make-lens-tables.py";
}

// The lookup as the behaviour describes it, in single precision where it says so, over the rows
// of the table generator.
const char* kLookupModel = R"(
import sys, math, importlib.util
import numpy as np
spec = importlib.util.spec_from_file_location('tables', sys.argv[1])
g = importlib.util.module_from_spec(spec); spec.loader.exec_module(g)
t = g.build_lcac()
f32 = np.float32
def interp(A, B, x, p, q):
    if x <= p: return [f32(v) for v in A]
    if x >= q: return [f32(v) for v in B]
    w = f32(x - p) / f32(q - p)
    return [f32(a) + w * (f32(b) - f32(a)) for a, b in zip(A, B)]
def tilt(b):
    if not b[16] & 0x20: return None
    raw = ((b[27] & 15) << 8) | b[28]
    if raw >= 2048: raw -= 4096
    return max(-10, min(10, math.floor(raw * 0.01 + 0.5)))
def at_aperture(temp, a):
    kelvin, first, count = temp
    recs = t.apertures[first:first + count]
    if count == 1 or recs[0][0] >= a: return list(map(f32, recs[0][1])) + list(map(f32, recs[0][2]))
    i = next(i for i in range(1, count) if recs[i][0] >= a)
    lo, up = recs[i - 1], recs[i]
    q = lo[0] + 18 if up[0] == 255 else up[0]
    return interp(lo[1], up[1], a, lo[0], q) + interp(lo[2], up[2], a, lo[0], q)
def lookup(b, key, kelvin, n):
    if n <= 9: return None
    s = g.lens_code_to_focal(b[17] - b[19]); l = g.lens_code_to_focal(b[18] - b[19])
    c = g.lens_code_to_focal(b[13] - b[19])
    h = 0 if b[20] != 0 or tilt(b) is None else abs(tilt(b))
    for name, kind, ls, ll, lc, ff, fc in t.lenses:
        if (ls, ll, lc, kind) != (s, l, c, b[22]): continue
        for f, fa, fn in t.focus[ff:ff + fc]:
            if f != b[21] or fn == 0: continue
            for acc in t.accessories[fa:fa + fn]:
                if acc[:4] == (b[20], b[19], h, key):
                    temps = t.temperatures[acc[4]:acc[4] + acc[5]]
                    a = b[7]
                    if temps[0][0] >= kelvin: terms = at_aperture(temps[0], a)
                    elif temps[-1][0] <= kelvin: terms = at_aperture(temps[-1], a)
                    else:
                        i = next(i for i in range(len(temps)) if temps[i][0] >= kelvin)
                        terms = interp(at_aperture(temps[i - 1], a), at_aperture(temps[i], a), kelvin,
                                       temps[i - 1][0], temps[i][0])
                    return [float(v) for v in terms] + ([float(f32(v)) for v in acc[6]] if n >= 15 else [])
    return None
for line in open(sys.argv[2]):
    v = line.split()
    r = lookup([int(x) for x in v[:32]], int(v[32]), int(v[33]), int(v[34]))
    print('FAIL' if r is None else ' '.join(repr(x) for x in r))
)";

// One input for both sides of the comparison. The key is the signed tilt key, which is matched
// separately from the tilt magnitude held in the block; the count says how many of the 15 terms
// are asked for.
struct sLookupCase {
    const char* fWhat;
    sBlock fBlock;
    int32_t fKey, fKelvin, fCount;
};

}   // namespace

// Writes the cases to a file, lets the python model answer them in one run, then puts the same
// inputs through CLcacLensData and compares term by term. The model prints single precision
// results in a form that reads back without loss, so the comparison can be exact.
TEST(LcacLensData, LookupMatchesTheModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    // Some rows depend on model rules that are easy to miss. An upper aperture record with code
    // 255 is interpolated as if it lay 18 above the record before it. A tilt of -1200 rounds to
    // -12 and is limited to -10, so records with magnitude 10 are searched. A tube sets the
    // magnitude to 0 whatever the adapter says.
    const sLookupCase cases[] = {
        {"reference row", MakeBlock(80, 80, 80, 1, 0, 36), 0, 5500, 15},
        {"2800 K clamps to the first", MakeBlock(80, 80, 80, 1, 0, 40), 0, 2800, 15},
        {"7000 K clamps to the last", MakeBlock(80, 80, 80, 1, 0, 40), 0, 7000, 15},
        {"4000 K interpolates", MakeBlock(80, 80, 80, 1, 0, 41), 0, 4000, 15},
        {"beyond the last code: 255 at last + 18", MakeBlock(80, 80, 80, 1, 0, 80), 0, 5500, 15},
        {"far beyond: the 255 entry", MakeBlock(80, 80, 80, 1, 0, 120), 0, 5500, 15},
        {"below the first code", MakeBlock(80, 80, 80, 1, 0, 12), 0, 5500, 15},
        {"a tube zeroes the tilt", MakeBlock(80, 80, 80, 1, 0, 36, 0, 13, true, 500), 0, 5500, 15},
        {"converter", MakeBlock(80, 80, 80, 1, 0, 50, 18), 0, 5500, 15},
        {"adapter 3.4 degrees key -3", MakeBlock(80, 80, 80, 1, 0, 36, 15, 0, true, 340), -3, 5500, 15},
        {"adapter 3.4 degrees key 4", MakeBlock(80, 80, 80, 1, 0, 36, 15, 0, true, 340), 4, 5500, 15},
        {"adapter -12 degrees", MakeBlock(80, 80, 80, 1, 0, 36, 15, 0, true, -1200), -10, 5500, 15},
        {"zoom position", MakeBlock(50, 110, 70, 1, 3, 50), 0, 5500, 15},
        {"zoom position not tabulated", MakeBlock(50, 110, 60, 1, 3, 50), 0, 5500, 15},
        {"empty focus record first", MakeBlock(80, 80, 80, 1, 5, 36), 0, 3200, 15},
        {"focus position 15", MakeBlock(80, 80, 80, 1, 15, 36), 0, 5500, 15},
        {"kind 2 is not in the tables", MakeBlock(80, 80, 80, 2, 0, 36), 0, 5500, 15},
        {"n = 9", MakeBlock(80, 80, 80, 1, 0, 36), 0, 5500, 9},
        {"n = 12 leaves 10-14", MakeBlock(80, 80, 80, 1, 0, 36), 0, 5500, 12},
    };
    char path[] = "/tmp/zr-lcac-XXXXXX";
    // mkstemp fills in the X characters and opens the file. The descriptor is closed at once
    // because the stream below opens the file again by its name.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        std::ofstream out(path);
        for (const auto& c : cases) {
            // The cast to int matters: a uint8_t would be written to the stream as a character,
            // not as a number.
            for (uint8_t b : c.fBlock.fBytes)
                out << int(b) << ' ';
            out << c.fKey << ' ' << c.fKelvin << ' ' << c.fCount << '\n';
        }
    }
    const sCommandResult run = RunPythonScript(kLookupModel, "'" + ToolsPath() + "' " + path, eErrorOutput::kShow);
    // Removed before the status is checked, since a failing ASSERT leaves the function and would
    // leave the file behind.
    std::remove(path);
    ASSERT_EQ(run.fStatus, 0);
    std::istringstream lines(run.fOutput);
    // The model prints one line per case in the order of the file, so line and case stay paired
    // only while each pass reads exactly one line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        CLcacLensData data;
        double out[15];
        // The marker value shows which terms the lookup wrote. It lies outside the range of real
        // terms.
        std::fill(out, out + 15, -777.0);
        const bool found = data.Lookup(c.fBlock.fBytes, c.fKey, c.fKelvin, c.fCount, out);
        if (line == "FAIL") {
            EXPECT_FALSE(found);
            // A failed lookup has to leave the output alone and drop its matched record, so that
            // no caller goes on with an earlier lens.
            EXPECT_EQ(out[0], -777.0);
            EXPECT_EQ(data.fMatchedRecord, CLcacLensData::kNoRecord);
            continue;
        }
        ASSERT_TRUE(found);
        std::istringstream values(line);
        int32_t i = 0;
        for (double v; values >> v; ++i)
            EXPECT_EQ(out[i], v) << "term " << i;
        // Goes on from where the model's terms ended. With a count of 12 the model prints 10
        // values, so terms 10 to 14 must still hold the marker: the last five are delivered
        // together or not at all.
        for (; i < 15; ++i)
            EXPECT_EQ(out[i], -777.0) << "term " << i;
    }
}

// Pins literal table values without python, so it also runs where the model comparison is skipped.
TEST(LcacLensData, ReferenceRowAndFirstIlluminationRecord)
{
    CLcacLensData data;
    double c[15];
    ASSERT_TRUE(data.Lookup(MakeBlock(80, 80, 80, 1, 0, 36).fBytes, 0, 5500, 15, c));
    const double expected[15] = {-0.06555, -0.00334,  0.0002876, -9.071e-6, 1.607e-7, -0.05232, 0.007048, -0.0005848,
                                 1.658e-5, -2.662e-7, -0.1317,   0.04549,   0.003174, 0.000236, -4.867e-6};
    // The table is in single precision, so each literal has to pass through float before it can
    // equal the returned double.
    for (int32_t i = 0; i < 15; ++i)
        EXPECT_EQ(c[i], double(float(expected[i]))) << i;
    const sLcacIllumination& first = kLcacIlluminations[0];
    EXPECT_EQ(first.fCode, 28);
    ASSERT_EQ(first.fKnotCount, 34);
    // The 34 knots run from radius 1 to 34. Values are gains in thousandths, so the last one,
    // 3009, is a gain of 3.009.
    EXPECT_EQ(first.fRadii[0], 1);
    EXPECT_EQ(first.fRadii[33], 34);
    EXPECT_EQ(first.fValues[33], 3009);
}

TEST(LcacLensData, AdapterValues)
{
    // A zeroed half block has no adapter flag, and both decoders must refuse it. They take the
    // second 16 bytes of a settings block, hence the + 16 further down.
    uint8_t block16[16] = {};
    int32_t degrees = 99;
    double shift, tilt, rotation;
    EXPECT_FALSE(DecodeAdapterTilt(block16, degrees));
    EXPECT_FALSE(DecodeAdapterValues(block16, shift, tilt, rotation));
    // Degrees are floor(raw * 0.01 + 0.5), limited to 10 either way, so halves go upwards: 350
    // gives floor(4.0) = 4, but -350 gives floor(-3.0) = -3.
    const struct {
        int32_t fRaw, fDegrees;
    } cases[] = {{340, 3}, {350, 4}, {-340, -3}, {-350, -3}, {1200, 10}, {-1200, -10}};
    for (const auto& c : cases) {
        const sBlock b = MakeBlock(80, 80, 80, 1, 0, 36, 15, 0, true, c.fRaw);
        ASSERT_TRUE(DecodeAdapterTilt(b.fBytes + 16, degrees));
        EXPECT_EQ(degrees, c.fDegrees) << c.fRaw;
        ASSERT_TRUE(DecodeAdapterValues(b.fBytes + 16, shift, tilt, rotation));
        // The angle in radians is neither rounded nor limited: a raw 1200 gives 12 degrees, about
        // 0.2094, although the whole-degree value stops at 10.
        EXPECT_DOUBLE_EQ(tilt, c.fRaw * 0.01 * M_PI / 180);
    }
}

namespace {

// The dense profile (integer arithmetic, truncating divisions) and the fall-off curve (smoothing,
// slope extension, scipy's natural cubic spline, soft limit) as the behaviour describes them.
const char* kProfileModel = R"(
import sys, importlib.util
import numpy as np
from scipy.interpolate import CubicSpline
spec = importlib.util.spec_from_file_location('tables', sys.argv[1])
g = importlib.util.module_from_spec(spec); spec.loader.exec_module(g)
t = g.build_lcac()
def tdiv(a, b): return abs(a) // abs(b) * (1 if (a >= 0) == (b > 0) else -1)
def dense(rec, length):
    code, r, v = rec
    p = [0] * length
    for k in range(min(r[0], length)): p[k] = 1000 + k * tdiv(v[0] - 1000, r[0])
    for i in range(len(r) - 1):
        for k in range(r[i], min(r[i + 1], length)): p[k] = v[i] + (k - r[i]) * tdiv(v[i + 1] - v[i], r[i + 1] - r[i])
    for k in range(r[-1], length): p[k] = v[-1]
    return p
acc = int(sys.argv[2]); a = int(sys.argv[3]); count = int(sys.argv[4]); density = int(sys.argv[5])
_, _, _, _, _, _, _, first, n = t.accessories[acc]
group = t.illum[first:first + n]
if n == 1 or a <= group[0][0]: L = U = group[0]
elif a >= group[-1][0]: L = U = group[-1]
else:
    i = next(i for i in range(n) if group[i][0] > a); L, U = group[i - 1], group[i]
if L[1] is None or U[1] is None:
    print('NONE'); sys.exit()
length = L[1][-1] + 1
P = dense(L, length)
if L[0] != U[0]:
    Q = dense(U, length)
    P = [P[k] + tdiv((a - L[0]) * (Q[k] - P[k]), U[0] - L[0]) for k in range(length)]
print(' '.join(str(x) for x in P))
w = [0.7, 0.2, 0.06, 0.04]
S = [sum(w[k] * P[j - k] for k in range(min(4, j + 1))) / sum(w[k] for k in range(min(4, j + 1))) for j in range(length)]
m = max(length, count // density + 1)
ext = S + [S[-1] + (i + 1 - length) * (S[-1] - S[-2]) + 1 for i in range(length, m)]
cs = CubicSpline(np.arange(m, dtype=float), np.array(ext), bc_type='natural')
gain = cs(np.arange(count) / density) * 0.001
L_, H = 2.0, 4.0; K = 2 * H - L_
a2, b2, c2 = 0.5 / (L_ - K), K / (K - L_), -0.5 * L_ * L_ / (K - L_)
out = np.where(gain <= L_, gain, np.where(gain >= K, H, a2 * gain * gain + b2 * gain + c2))
print(' '.join(repr(float(x)) for x in out))
)";

// Stops at the first word that is not a number, so an empty line gives an empty vector and the
// size checks of the caller catch it.
std::vector<double> Numbers(const std::string& line)
{
    std::vector<double> v;
    std::istringstream in(line);
    for (double x; in >> x;)
        v.push_back(x);
    return v;
}

}   // namespace

// The lookup has to come first: it leaves the matched record in the lens data, the script takes
// that index to find the same illumination group, and GetIllum builds its profile from it. The
// integer profile is compared exactly, the spline curve within 1e-9.
TEST(IllumCache, ProfileAndCurveMatchTheModel)
{
    if (!NumpyAvailable() ||
        RunCommand(std::string(kSystemPython) + " -c 'import scipy'", eErrorOutput::kDrop).fStatus != 0)
        GTEST_SKIP() << "python3 with numpy and scipy is not installed";
    // The group starts at code 28, so aperture 20 uses its first record alone, while 36 blends two
    // neighbours. The blend takes its length from the lower record; an upper record that ends
    // earlier is continued with its last value. If either neighbour lacks arrays there is no
    // profile.
    const struct {
        const char* fWhat;
        int32_t fAperture;
    } cases[] = {
        {"first record alone", 20},
        {"between 28 and a record whose knots end early", 36},
        {"the shorter record alone", 48},
        {"next to a record without arrays", 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CLcacLensData data;
        double coefficients[15];
        const sBlock block = MakeBlock(80, 80, 80, 1, 0, c.fAperture);
        ASSERT_TRUE(data.Lookup(block.fBytes, 0, 5500, 15, coefficients));
        // The script gets 4500 samples at 100 per unit of radius, so the curve reaches radius
        // 44.99. A profile ending at knot 34 has 35 entries and is extended along its last slope
        // to 4500 / 100 + 1 = 46 before the spline is fitted.
        const sCommandResult run = RunPythonScript(kProfileModel,
                                                   "'" + ToolsPath() + "' " + std::to_string(data.fMatchedRecord) +
                                                       " " + std::to_string(c.fAperture) + " 4500 100",
                                                   eErrorOutput::kShow);
        ASSERT_EQ(run.fStatus, 0);
        std::istringstream lines(run.fOutput);
        std::string profileLine, curveLine;
        std::getline(lines, profileLine);
        std::getline(lines, curveLine);
        CIllumCache cache;
        std::vector<double> curve(4500);
        GetIllum(cache, &data, block.fBytes, block.fBytes + 16, 4500, 100, curve.data());
        // Without a profile the gain must be exactly 1 at every sample, so the image is left as it
        // is.
        if (profileLine == "NONE") {
            for (double g : curve)
                ASSERT_EQ(g, 1.0);
            continue;
        }
        const std::vector<double> profile = Numbers(profileLine), expected = Numbers(curveLine);
        // The length is the last knot radius of the lower record plus one, because the profile
        // also has an entry for radius 0.
        ASSERT_EQ(int32_t(profile.size()), data.GetProfileLength());
        for (size_t k = 0; k < profile.size(); ++k)
            EXPECT_EQ(data.GetProfile()[k], profile[k]) << k;
        ASSERT_EQ(expected.size(), curve.size());
        for (size_t i = 0; i < curve.size(); ++i)
            ASSERT_NEAR(curve[i], expected[i], 1e-9) << i;
    }
}

TEST(IllumCache, SoftLimitCachingAndKeys)
{
    // With limits 2 and 4 the gain is unchanged up to 2 and stays at 4 from 2 * 4 - 2 = 6 on. A
    // parabola joins the two: at 4 it gives -0.125 * 16 + 1.5 * 4 - 0.5 = 3.5.
    EXPECT_DOUBLE_EQ(IllumSoftLimit(2, 2, 4), 2);
    EXPECT_DOUBLE_EQ(IllumSoftLimit(4, 2, 4), 3.5);
    EXPECT_DOUBLE_EQ(IllumSoftLimit(6, 2, 4), 4);
    EXPECT_DOUBLE_EQ(IllumSoftLimit(9, 2, 4), 4);
    EXPECT_DOUBLE_EQ(IllumSoftLimit(1.5, 2, 4), 1.5);

    CInstalledDebugManager<> debug;
    CLcacLensData data;
    double c[15];
    sBlock block = MakeBlock(80, 80, 80, 1, 0, 30);
    ASSERT_TRUE(data.Lookup(block.fBytes, 0, 5500, 15, c));
    CIllumCache cache;
    std::vector<double> curve(4500);
    // The counter goes up only when a curve is really computed, which makes a cache hit visible
    // although both calls fill the same output.
    GetIllum(cache, &data, block.fBytes, block.fBytes + 16, 4500, 100, curve.data());
    GetIllum(cache, &data, block.fBytes, block.fBytes + 16, 4500, 100, curve.data());
    EXPECT_EQ(cache.fComputations, 1);   // the same block: copied from the cache
    block.fBytes[7] = 31;                // another aperture
    GetIllum(cache, &data, block.fBytes, block.fBytes + 16, 4500, 100, curve.data());
    EXPECT_EQ(cache.fComputations, 2);
    GetIllum(cache, nullptr, block.fBytes, block.fBytes + 16, 10, 100, curve.data());
    for (int32_t i = 0; i < 10; ++i)
        EXPECT_EQ(curve[size_t(i)], 1.0);   // no lens data: flat

    std::string lo = "LCMaxGainLo", hi = "LCMaxGainHi", filter = "LCFilter0";
    debug.fManager.SetKey(lo, false, 0.5);
    debug.fManager.SetKey(hi, false, 0.5);
    GetIllum(cache, &data, block.fBytes, block.fBytes + 16, 4500, 100, curve.data());
    // Both keys ask for 0.5, yet the start of the limit comes out as 1.0 and the end 0.01 above
    // it. The cache holds the limits in thousandths, hence the division.
    EXPECT_DOUBLE_EQ(cache.fLimitStart / 1000, 1.0);
    EXPECT_DOUBLE_EQ(cache.fLimitEnd / 1000, 1.01);
    debug.fManager.RemoveKey(lo, false);
    debug.fManager.RemoveKey(hi, false);
    debug.fManager.SetKey(filter, false, 0.5);
    GetIllum(cache, &data, block.fBytes, block.fBytes + 16, 4500, 100, curve.data());
    debug.fManager.RemoveKey(filter, false);
    // Counted from here because the calls with keys set have already raised the counter. Two equal
    // calls must now add two computations, and the start of the limit is back at its default of
    // 2.0.
    const int64_t before = cache.fComputations;
    GetIllum(cache, &data, block.fBytes, block.fBytes + 16, 4500, 100, curve.data());
    GetIllum(cache, &data, block.fBytes, block.fBytes + 16, 4500, 100, curve.data());
    EXPECT_EQ(cache.fComputations, before + 2);   // caching stays off once a key was seen
    EXPECT_DOUBLE_EQ(cache.fLimitStart, 2000);
}

namespace {

// A source record whose capture carries the block and the aperture.
std::unique_ptr<CSourceInfo> MakeSource(const sBlock& block, uint32_t aperture)
{
    auto source = std::make_unique<CSourceInfo>();
    auto* capture = new CRawCaptureInfo;
    capture->fSettingsKind = 2;
    // The stored block has one more byte: block byte k is stored byte k + 1 below 16, k + 2 above.
    for (int32_t k = 0; k < 32; ++k)
        capture->fSettingsBlock[k < 16 ? k + 1 : k + 2] = block.fBytes[k];
    // The highest byte written is 31 + 2 = 33, so the stored length is 34. Stored bytes 0 and 17
    // are not set here.
    capture->fSettingsLength = 34;
    // The aperture is a fraction packed in 32 bits, numerator in the upper half: (11 << 16) | 1 is
    // f/11. A value of 0 means that no aperture is known.
    capture->SetAperture(aperture);
    source->SetCaptureInfo(capture);
    return source;
}

std::vector<double> Row(const CLensInfo& info, int32_t i)
{
    return std::vector<double>(info.fTiltCoefficients[i], info.fTiltCoefficients[i] + 15);
}

// Uses lens data of its own, so the expected terms do not touch the object under test. Temperature
// and count match what the CLensInfo tests use; only the key varies.
std::vector<double> Looked(const sBlock& block, int32_t key)
{
    CLcacLensData data;
    std::vector<double> c(15);
    EXPECT_TRUE(data.Lookup(block.fBytes, key, 5500, 15, c.data())) << key;
    return c;
}

}   // namespace

// Row i belongs to tilt key i - 10. For a lens tilted by d whole degrees, keys beyond d either way
// repeat the outermost row.
TEST(LensInfo, TiltRows)
{
    const sBlock block = MakeBlock(80, 80, 80, 1, 0, 36, 15, 0, true, 340);
    auto source = MakeSource(block, (11u << 16) | 1u);
    // The three negative arguments mean that no manual lens, aperture or distance is given, so the
    // lens comes from the capture.
    CLensInfo info(source.get(), 5500, -1, -1, -1.0);
    ASSERT_TRUE(info.HasCoefficients());
    ASSERT_TRUE(info.fHasTiltShift);
    for (int32_t i = 0; i < CLensInfo::kTiltRows; ++i) {
        SCOPED_TRACE(i);
        // 340 rounds to 3 degrees: rows 0 to 7 share key -3, row 10 has key 0, and rows 13 onwards
        // share key 3.
        EXPECT_EQ(Row(info, i), Looked(block, std::clamp(i - 10, -3, 3)));
    }
    double shift, tilt, rotation, distance;
    EXPECT_TRUE(info.GetTiltShift(shift, tilt, rotation, distance));
    EXPECT_EQ(distance, 0);

    // Beyond +-10 degrees every row has its own key.
    const sBlock steep = MakeBlock(80, 80, 80, 1, 0, 36, 15, 0, true, -1250);
    auto steepSource = MakeSource(steep, 0);
    CLensInfo steepInfo(steepSource.get(), 5500, -1, -1, -1.0);
    for (int32_t i = 0; i < CLensInfo::kTiltRows; ++i)
        EXPECT_EQ(Row(steepInfo, i), Looked(steep, i - 10)) << i;

    // At 7 degrees the tables lack keys +5..+7: the first failure and every later new row take the
    // coefficients of tilt 0.
    const sBlock seven = MakeBlock(80, 80, 80, 1, 0, 36, 15, 0, true, 700);
    auto sevenSource = MakeSource(seven, 0);
    CLensInfo sevenInfo(sevenSource.get(), 5500, -1, -1, -1.0);
    const std::vector<double> base(sevenInfo.fCoefficients, sevenInfo.fCoefficients + 15);
    // Row 15 is the first that fails, so rows 15 onwards equal the untilted coefficients,
    // including those whose key would be limited to 7. Rows 0 to 14 still come from the tables,
    // with keys -7 to 4.
    for (int32_t i = 0; i < CLensInfo::kTiltRows; ++i)
        EXPECT_EQ(Row(sevenInfo, i), i - 10 >= 5 ? base : Looked(seven, std::clamp(i - 10, -7, 7))) << i;
}

// For a 28 mm lens the rows of negative keys are scaled by factors that depend on tilt, f-number
// and focus position. The model computes ten factors, and the test applies them to plain lookups;
// rows for key 0 and above must stay as looked up.
TEST(LensInfo, CompensatesTheNegativeTiltsOf28mmOnly)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    const struct {
        const char* fWhat;
        int32_t fTilt, fFocus;
        uint32_t fAperture;
    } cases[] = {
        {"3 degrees, f/11, focus 5", 340, 5, (11u << 16) | 1u},
        {"1 degree, f/22, focus 2", 100, 2, (22u << 16) | 1u},
        {"2 degrees, f/8, focus 10", -200, 10, (8u << 16) | 1u},
        {"no aperture", 500, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        const sBlock block = MakeBlock(28, 28, 28, 1, c.fFocus, 52, 15, 0, true, c.fTilt);
        auto source = MakeSource(block, c.fAperture);
        CLensInfo info(source.get(), 5500, -1, -1, -1.0);
        ASSERT_TRUE(info.HasCoefficients());
        // The sign is dropped after rounding, so -200 gives 2. The same factors serve either
        // direction of the tilt.
        const int32_t d = std::abs(int32_t(std::floor(c.fTilt * 0.01 + 0.5)));
        std::vector<double> factors;
        const double n = c.fAperture & 0xFFFF ? double(c.fAperture >> 16) / (c.fAperture & 0xFFFF) : -1;
        // For 3 degrees, f/11 and focus 5, G is about 0.222 and E about 0.416. The factors fall in
        // equal steps, about 0.805 and 0.611, and stay at 0.416 from the third on. Focus positions
        // above 8 give factors of 1. Without an aperture G is 0, so at focus 1 the factors fall to
        // 0.
        ASSERT_TRUE(RunNumpy(R"(
d, N, f = int(data[0]), data[1], int(data[2])
base = 1.0 if d == 0 else 0.4 if d == 1 else 0.1
slope = (1.0 - base) / (41.0 - 6.3)
G = 0.0 if N < 0 else N * slope + (1.0 - 41.0 * slope)
E = 1.0 if f > 8 else G if f < 4 else f * (1.0 - G) / 4 + (1.0 - 8 * (1.0 - G) / 4)
out([1 - k * (1 - E) / d if k < d else E for k in range(1, 11)])
)",
                             {double(d), n, double(c.fFocus)}, factors));
        for (int32_t k = 1; k <= 10; ++k) {
            const std::vector<double> plain = Looked(block, std::clamp(-k, -d, d));
            // Only the first ten terms are scaled; the last five are taken over unchanged. The
            // small absolute part of the tolerance covers terms near zero.
            for (int32_t t = 0; t < 15; ++t)
                EXPECT_NEAR(info.fTiltCoefficients[10 - k][t], t < 10 ? plain[t] * factors[k - 1] : plain[t],
                            1e-15 + 1e-12 * std::fabs(plain[t]))
                    << k << " " << t;
        }
        for (int32_t k = 0; k <= 10; ++k)
            EXPECT_EQ(Row(info, 10 + k), Looked(block, std::min(k, d)));
    }
    // A tube behind the 28 mm lens: no compensation (and no tilt rows of their own).
    const sBlock tube = MakeBlock(28, 28, 28, 1, 2, 52, 15, 13, true, 340);
    auto source = MakeSource(tube, (11u << 16) | 1u);
    CLensInfo info(source.get(), 5500, -1, -1, -1.0);
    ASSERT_TRUE(info.HasCoefficients());
    const std::vector<double> base(info.fCoefficients, info.fCoefficients + 15);
    // The tube sets the tilt magnitude to 0, so each row has to fall back on the coefficients of
    // the untilted lens.
    for (int32_t i = 0; i < CLensInfo::kTiltRows; ++i)
        EXPECT_EQ(Row(info, i), base) << i;
}

TEST(LensInfo, ManualLensAndEmptyCaptures)
{
    CInstalledDebugManager<> debug;
    CLensInfo info;
    // With no capture behind it, the object builds the settings block from the manual lens entry,
    // an aperture code and a focus distance, which is turned into an index that depends on the
    // lens.
    info.SetLensParameters(22, 60, 2.0);
    const uint8_t* b = info.GetLensBlock();
    EXPECT_EQ(b[17], kManualLensCodes[22].fShortestCode);
    EXPECT_EQ(b[18], kManualLensCodes[22].fLongestCode);
    EXPECT_EQ(b[13], kManualLensCodes[22].fCurrentCode);
    EXPECT_EQ(b[22], 101);
    EXPECT_EQ(b[7], 60);
    EXPECT_EQ(b[21], FocusIndexFromDistance(22, 2.0));
    EXPECT_FALSE(info.HasCoefficients());   // the tables hold no such lens

    // A manual lens on a capture keeps the capture's adapter bytes.
    sBlock manual = MakeBlock(80, 80, 80, 1, 0, 36, 15, 0, true, 340);
    // Byte 23 set to 1 marks the capture's lens as a manual one. Without it the tests above take
    // the lens from the capture's own codes.
    manual.fBytes[23] = 0x01;
    auto source = MakeSource(manual, 0);
    CLensInfo fromCapture(source.get(), 5500, 3, 48, 1.5);
    // The adapter flag and the low tilt byte, 340 & 0xFF = 84, must survive, while the kind in
    // byte 22 now comes from the manual lens entry.
    EXPECT_EQ(fromCapture.GetLensBlock()[16], 0x20);
    EXPECT_EQ(fromCapture.GetLensBlock()[28], 340 & 0xFF);
    EXPECT_EQ(fromCapture.GetLensBlock()[22], kManualLensCodes[3].fKind);
    CLensInfo outOfRange(source.get(), 5500, 3, 20, 1.5);
    EXPECT_FALSE(outOfRange.HasCoefficients());    // aperture outside the lens's range
    EXPECT_EQ(outOfRange.GetLensBlock()[22], 1);   // the capture's bytes as read

    // A null source is allowed. The object then has no lens data, but its getters still give
    // defined answers.
    CLensInfo empty(static_cast<CSourceInfo*>(nullptr), 5500, -1, -1, -1.0);
    EXPECT_EQ(empty.GetLcacData(), nullptr);
    EXPECT_FALSE(empty.HasCoefficients());
    double shift, tilt, rotation, distance;
    EXPECT_FALSE(empty.GetTiltShift(shift, tilt, rotation, distance));
    // Even on failure the four outputs are written: no shift, tilt or rotation, and a distance of
    // 100.
    EXPECT_EQ(std::vector<double>({shift, tilt, rotation, distance}), std::vector<double>({0, 0, 0, 100}));
    // Indexes on either side of 0 to 14 give 0 rather than reading past the terms.
    EXPECT_EQ(empty.GetCoefficient(15), 0);
    EXPECT_EQ(empty.GetCoefficient(-1), 0);
    EXPECT_FALSE(empty.HasTiltShift());
    std::string key = "LCKTA";
    // The key alone makes tilt and shift count as present, even though this object has no adapter
    // data.
    debug.fManager.SetKey(key, false, 1);
    EXPECT_TRUE(empty.HasTiltShift());
    float curve[CLensInfo::kIllumCurveSize];
    empty.GetIllumCurve(curve);
    EXPECT_EQ(curve[0], 1.0f);
    // The curve above went through the shared cache, so it is released here and does not carry
    // over into a later test.
    FreeIllumCache();
}

TEST(LensInfo, AFailedIdentificationForgetsTheEarlierLens)
{
    // An adapter lens first, then manual settings for a lens the tables lack.
    sBlock block = MakeBlock(80, 80, 80, 1, 0, 36, 15, 0, true, 340);
    block.fBytes[23] = 0x01;
    auto source = MakeSource(block, 0);
    CLensInfo info(source.get(), 5500, -1, -1, -1.0);
    // Byte 23 calls for manual settings and none were given, so the first identification fails.
    // The capture bytes are then replaced by those of an adapter lens to get a successful one.
    EXPECT_FALSE(info.HasCoefficients());
    info.fHasCaptureBlock = false;
    std::memcpy(info.fCaptureBlock, MakeBlock(80, 80, 80, 1, 0, 36, 15, 0, true, 340).fBytes, 32);
    info.fHasCaptureBlock = true;
    // Writing the members does not identify the lens again; this call does. The two ASSERTs after
    // it make sure there is a state to forget.
    info.ComputeCoefficients();
    ASSERT_TRUE(info.fHasTiltShift);
    ASSERT_NE(info.GetLcacData()->fMatchedRecord, CLcacLensData::kNoRecord);
    info.fCaptureBlock[23] = 0x01;   // now a manual lens without valid settings
    // The negative settings identify no lens, and the coefficients, the tilt flag, the tilt rows
    // and the matched record must be reset together. A leftover in one of them would mix two
    // lenses.
    info.SetLensParameters(-1, -1, -1.0);
    EXPECT_FALSE(info.HasCoefficients());
    EXPECT_FALSE(info.fHasTiltShift);
    EXPECT_EQ(info.fTiltCoefficients[0][0], 0);
    EXPECT_EQ(info.GetLcacData()->fMatchedRecord, CLcacLensData::kNoRecord);
}

TEST(LensInfo, DistortionZoom)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    CInstalledDebugManager<> debug;
    // Only terms 10 to 14 are set, since the zoom depends on these five alone in the model.
    const double c[15] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -0.1317, 0.04549, 0.003174, 0.000236, -4.867e-6};
    const struct {
        int32_t fWidth, fHeight;
        double fPitch;
    } cases[] = {{4080, 5440, 9e-6}, {7216, 5412, 6.8e-6}, {100, 80, 9e-6}};
    // At 4080 x 5440 and 9 micrometres the half sides are 18.36 and 24.48 mm and the half diagonal
    // is 30.6 mm. The model finds the scale at ten radii from 18.36 to 30.6, 1.36 mm apart, and
    // takes the smallest. If that is not at an end, it is lowered further by half the gap to its
    // smaller neighbour.
    for (const auto& k : cases) {
        double s = 0;
        const double zoom = ComputeDistortionZoom(k.fWidth, k.fHeight, c, s, k.fPitch);
        std::vector<double> expected;
        ASSERT_TRUE(RunNumpy(R"(
w, h, pitch, a, b, c, d, e = data
def scale(f):
    s, ratio, prev, it = 1.0, 1.0, 1000.0, 0
    while True:
        s *= ratio
        P = (s * a + (1 - s) * 1000) * f + s**2 * b * f**2 + s**3 * c * f**3 + s**4 * d * f**4 + s**5 * e * f**5
        new = 1000 * f / (1000 * f - P); it += 1
        if not (new < prev and abs(new - 1) > 1e-5 and it < 50): return s
        prev = ratio = new
hw, hh = (int(w) // 2) * pitch * 1000, (int(h) // 2) * pitch * 1000
rmin, rmax = min(hw, hh), max(hw, hh)
step = (np.sqrt(rmax**2 + rmin**2) - rmin) / 9
g = [scale(rmin + i * step) for i in range(10)]
i = int(np.argmin(g)); s = g[i]
if 1 <= i <= 8: s = g[i] - 0.5 * (min(g[i - 1], g[i + 1]) - g[i])
out([a * s + (1 - s) * 1000, s])
)",
                             {double(k.fWidth), double(k.fHeight), k.fPitch, c[10], c[11], c[12], c[13], c[14]},
                             expected));
        EXPECT_NEAR(zoom, expected[0], 1e-9 * std::fabs(expected[0]));
        EXPECT_NEAR(s, expected[1], 1e-12);
    }
    std::string key = "distZoom";
    debug.fManager.SetKey(key, false, 1.25);
    double s = 0;
    // The key replaces the search: the scale is 1 / 1.25 = 0.8, and the zoom is 0.8 * c[10] + 0.2
    // * 1000.
    EXPECT_DOUBLE_EQ(ComputeDistortionZoom(4080, 5440, c, s, 9e-6), 0.8 * c[10] + 200);
    EXPECT_DOUBLE_EQ(s, 0.8);
}

TEST(IllumCache, SharedByThreads)
{
    // The mutex is installed before any thread starts, because from then on several lens objects
    // use the one cache.
    SetIllumCacheMutex(NewMutex());
    const sBlock a = MakeBlock(80, 80, 80, 1, 0, 30), b = MakeBlock(80, 80, 80, 1, 0, 40);
    auto sa = MakeSource(a, 0), sb = MakeSource(b, 0);
    std::vector<double> expectA(4500), expectB(4500);
    {
        CLensInfo ia(sa.get(), 5500, -1, -1, -1.0), ib(sb.get(), 5500, -1, -1, -1.0);
        ia.GetIllumination(4500, 100, expectA.data());
        ib.GetIllumination(4500, 100, expectB.data());
    }
    // The two curves must differ, otherwise a thread that received the other lens's curve would go
    // unnoticed.
    ASSERT_NE(expectA, expectB);
    std::vector<std::thread> threads;
    std::atomic<int32_t> wrong{0};
    // Each thread has its own lens object and output buffer, so only the cache is shared. Odd
    // threads ask for one lens and even ones for the other, which makes them compete for the
    // cached curve. The thread number is captured by value because the loop goes on changing it.
    for (int32_t t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            CLensInfo info((t & 1) ? sb.get() : sa.get(), 5500, -1, -1, -1.0);
            std::vector<double> curve(4500);
            for (int32_t i = 0; i < 20; ++i) {
                info.GetIllumination(4500, 100, curve.data());
                if (curve != ((t & 1) ? expectB : expectA))
                    ++wrong;
            }
        });
    // Joined before the counter is read and before the sources and expected curves, which the
    // threads use by reference, go out of scope.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, 0);
    FreeIllumCache();
    EXPECT_EQ(GetIllumCache(), nullptr);
}
