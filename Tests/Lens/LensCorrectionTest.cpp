// The tilt/shift correction through the displacement map: step and ratio, margins, and the
// mosaic, RGB and whole-image passes against numpy transcriptions of the behaviour.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "NumpyReference.h"
#include "ULensCorrection.h"
#include "ULensInfo.h"
#include "ULensMap.h"
#include "USensorArea.h"
#include "USensorTables.h"
#include "UMutex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// The corrections in these tests are all built for this sensor type. MapFollowsTheOrientation
// asserts its rotation of 0, because the node mapping checked there rests on it.
constexpr int32_t kType = 12;   // mounted without rotation

// Fills in a tilt/shift lens by hand, without a capture to read. Both flags are set and the table
// and the plain coefficients are filled, so a correction built from it gets a displacement map.
void MakeTiltLens(CLensInfo& lens)
{
    // Three groups of five polynomial coefficients: red at 0 to 4, blue at 5 to 9 and distortion
    // at 10 to 14. Red and blue have opposite signs, so the two channels move in opposite
    // directions and an exchange of them would show.
    const double base[15] = {20, 3, -0.1, 0, 0, -15, -2, 0.08, 0, 0, -5, 1.2, -0.03, 0.0002, 0};
    // The rows differ by 2 % of the base each: row 0 is 0.8 times the base, row 10 the base
    // itself. Reading the wrong row therefore gives other displacements.
    for (int32_t i = 0; i < CLensInfo::kTiltRows; ++i)
        for (int32_t k = 0; k < 15; ++k)
            lens.fTiltCoefficients[i][k] = base[k] * (1 + 0.02 * (i - 10));
    std::copy(base, base + 15, lens.fCoefficients);
    lens.fHasCoefficients = lens.fHasTiltShift = true;
    // The tilt is kept in radians: 3.4 degrees become about 0.0593.
    lens.fTilt = 3.4 / 57.29577951308232;
    lens.fShift = 5;
    lens.fRotation = 0.3;
    lens.fDistance = 100;
}

// A fall-off term that is not flat, so that the illumination passes change something.
void DarkenCells(CLensCorrection& correction)
{
    // Writes straight into the correction's map, so it has to run after the constructor and before
    // the pass under test. The values are assigned, not added, and darkening a map twice changes
    // nothing more. Cell 0 gets 0.05, cell 1 gets 0.05 + 0.3 * 7 / 11 = 0.241, and the pattern
    // repeats after 11 cells with a largest value of about 0.32.
    CLensMap& map = *correction.fLensMap;
    for (int32_t i = 0; i < map.GetColumns() * map.GetRows(); ++i)
        map.fCells[size_t(i)].fIllum = float(0.05 + 0.3 * ((i * 7) % 11) / 11.0);
}

// Repeatable samples from 1000 to 60999: the same seed and size give the same buffer. There are no
// zeros, so a gain always has something to act on, and the bright samples still reach the 65535
// limit once the fall-off gain is applied.
std::vector<uint16_t> Noise(size_t n, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<uint16_t> v(n);
    for (auto& x : v)
        x = uint16_t(1000 + random() % 60000);
    return v;
}

// The map's cells as numbers for a script: rows, columns, step, the first row and column sent
// and their counts, then 7 floats per node sent (only the nodes around `near`, which is all a
// small buffer reads).
void AppendMap(std::vector<double>& data, const CLensMap& map, const CXRect& near)
{
    // The window starts two nodes before the buffer and ends, exclusively, four after it. A pixel
    // x reads nodes x / step + 1 and x / step + 2, so with step 16 and a right edge of 43 the last
    // pixel needs nodes 3 and 4, and nodes 0 to 5 are sent.
    const int32_t r0 = std::max(near.fTop / map.fStep - 2, 0), c0 = std::max(near.fLeft / map.fStep - 2, 0);
    // Clamping to the map lets a caller pass a huge rectangle to send all the nodes.
    const int32_t r1 = std::min(near.fBottom / map.fStep + 4, map.GetRows());
    const int32_t c1 = std::min(near.fRight / map.fStep + 4, map.GetColumns());
    // The seven numbers read_map unpacks first, in this order. The script puts the nodes sent into
    // a zeroed array of the full map size, so node indices mean the same on both sides.
    data.insert(data.end(), {double(map.GetRows()), double(map.GetColumns()), double(map.fStep), double(r0),
                             double(c0), double(r1 - r0), double(c1 - c0)});
    for (int32_t r = r0; r < r1; ++r)
        for (int32_t k = c0; k < c1; ++k) {
            // The order of these floats fixes the index k the scripts use: 0 and 1 for red, 2 and
            // 3 for distortion, 4 and 5 for blue, 6 for the fall-off. A change here has to be made
            // there too.
            const sLensMapCell& c = *map.Cell(r, k);
            data.insert(data.end(), {c.fRed[0], c.fRed[1], c.fDistortion[0], c.fDistortion[1], c.fBlue[0],
                                     c.fBlue[1], c.fIllum});
        }
}

// Put in front of each test's own script. blend reads bilinearly between nodes x // step + 1 and
// the next: x = 40 at step 16 lies halfway between 3 and 4. Its last argument chooses whether the
// pair is clamped together or each node alone. bayer halves displacements to stay on one colour:
// dx = 5 moves 4 columns and leaves a fraction of 0.5. Its m folds positions outside the window
// back onto the same parity, -1 to 1 and n to n - 2. Both samplers limit the cubic to the range of
// the four nearest samples.
const char* kTranscription = R"(
import math
def read_map(d):
    rows, cols, step, r0, c0, nr, nc = [int(v) for v in d[:7]]
    cells = np.zeros((rows, cols, 7))
    cells[r0:r0 + nr, c0:c0 + nc] = d[7:7 + nr * nc * 7].reshape(nr, nc, 7)
    return cells, step, d[7 + nr * nc * 7:]
def lerp(a, b, t): return (1 - t) * a + t * b
def blend(cells, step, x, y, k, last):
    rows, cols = cells.shape[:2]
    c0, r0 = x // step + 1, y // step + 1
    wx, wy = (x % step) / step, (y % step) / step
    if last:
        c0 = min(max(c0, 0), cols - 2)
        if r0 > rows - 2: wy = (step - 1) / step
        r0 = min(max(r0, 0), rows - 2)
        c1, r1 = c0 + 1, r0 + 1
    else:
        c1, r1 = min(max(c0 + 1, 0), cols - 1), min(max(r0 + 1, 0), rows - 1)
        c0, r0 = min(max(c0, 0), cols - 1), min(max(r0, 0), rows - 1)
    return lerp(lerp(cells[r0, c0, k], cells[r1, c0, k], wy), lerp(cells[r0, c1, k], cells[r1, c1, k], wy), wx)
def cubic(a, b, c, d, t):
    return b + t * (c - a / 3 - b / 2 - d / 6) + t * t * ((a + c) / 2 - b) + t * t * t * ((d - a) / 6 + (b - c) / 2)
def bayer(img, bl, bt, l, t, r, b, cells, step):
    H, W = img.shape; res = img.copy()
    def m(v, n): return v % 2 if v < 0 else n - 2 + (v - n) % 2 if v >= n else v
    for y in range(t, b - 4):
        par = y & 1; k = 0 if par == 0 else 4
        x = l if (l & 1) == par else l + 1
        while x < r:
            dx, dy = blend(cells, step, x, y, k, False), blend(cells, step, x, y, k + 1, False)
            hx, hy = math.floor(dx / 2), math.floor(dy / 2)
            fx, fy = (dx - 2 * hx) / 2, (dy - 2 * hy) / 2
            bx, by = x - bl + 2 * hx, y - bt + 2 * hy
            s = [[float(img[m(by + 2 * j, H), m(bx + 2 * i, W)]) for i in (-1, 0, 1, 2)] for j in (-1, 0, 1, 2)]
            v = cubic(*[cubic(*row, fx) for row in s], fy)
            near = [s[1][1], s[1][2], s[2][1], s[2][2]]
            res[y - bt, x - bl] = int(min(max(v, min(near)), max(near)))
            x += 2
    return res
def rgb_sample(img, x, y, dx, dy, ch):
    H, W = img.shape[:2]
    sx, sy = x + dx, y + dy
    bx, by = math.floor(sx), math.floor(sy); fx, fy = sx - bx, sy - by
    def px(row, col): return float(img[min(max(row, 0), H - 1), min(max(col, 0), W - 1), ch])
    s = [[px(by + j, bx + i) for i in (-1, 0, 1, 2)] for j in (-1, 0, 1, 2)]
    v = cubic(*[cubic(*row, fx) for row in s], fy)
    near = [s[1][1], s[1][2], s[2][1], s[2][2]]
    return int(min(max(v, min(near)), max(near)))
def illumination(img, bl, bt, cells, step, strength):
    H, W = img.shape[:2]
    for y in range(H):
        for x in range(W):
            g = blend(cells, step, x + bl, y + bt, 6, False)
            for c in range(3):
                v = img[y, x, c] * (1 + g * (strength / 100))
                img[y, x, c] = 65535 if v >= 65535.1 else int(v)
def geometry(img, bl, bt, l, t, r, b, cells, step):
    src = img.copy()
    for y in range(t, b):
        for x in range(l, r):
            dx, dy = blend(cells, step, x, y, 2, True), blend(cells, step, x, y, 3, True)
            for c in range(3): img[y - bt, x - bl, c] = rgb_sample(src, x - bl, y - bt, dx, dy, c)
def lateral(img, bl, bt, cells, step):
    src = img.copy(); H, W = img.shape[:2]
    for y in range(H):
        for x in range(W):
            for c, k in ((0, 0), (2, 4)):
                dx, dy = blend(cells, step, x + bl, y + bt, k, True), blend(cells, step, x + bl, y + bt, k + 1, True)
                img[y, x, c] = rgb_sample(src, x, y, dx, dy, c)
)";

}   // namespace

// Step and grid ratio by image size, the doubled sensor of 6- and 16-shot captures, and no map
// for an image of size 0 or larger than the sensor (logged once).
TEST(LensCorrection, StepRatioAndSensorSize)
{
    CInstalledDebugManager<> manager;
    // The result is dropped: the call only makes the count at the end of the test start afresh.
    TakeLogEntries();
    CLensInfo lens;
    MakeTiltLens(lens);
    const int32_t w = CSensorArea::GetImageWidth(kType), h = CSensorArea::GetImageHeight(kType);
    const int32_t side = std::max(w, h);
    // The factor 1000 turns the sensor's pitch from metres into the millimetres the map keeps.
    const double pitch = CSensorArea::GetPixelPitch(kType) * 1000;
    // fRatio is the whole-number reduction of the image divided by the step. A third of the sensor
    // at step 24 gives 3 / 24 = 0.125, and a fortieth at step 20 gives 40 / 20 = 2. The ratios
    // listed are all powers of two, which is what the odd-looking steps 24 and 20 go with. For 6
    // and 16 shots the side doubles and the pitch halves, so a full-size image already counts as
    // reduced by 2. The zeros of the cases without a map are not compared.
    const struct {
        int32_t fWidth, fHeight, fShots;
        bool fMap;
        int32_t fStep;
        double fRatio;
        int32_t fSensorSide;
        double fPitch;
    } cases[] = {
        {w, h, 1, true, 16, 1.0 / 16, side, pitch},
        {w / 4, h / 4, 1, true, 16, 0.25, side, pitch},
        {side / 3, side / 4, 1, true, 24, 0.125, side, pitch},
        {side / 40, 10, 1, true, 20, 2.0, side, pitch},
        {w, h, 6, true, 16, 2.0 / 16, 2 * side, pitch / 2},
        {w / 2, h / 2, 16, true, 16, 0.25, 2 * side, pitch / 2},
        {2 * w + 2, 2 * h + 2, 16, false, 0, 0, 0, 0},
        {w + 1, h + 1, 1, false, 0, 0, 0, 0},
        {0, 0, 1, false, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // Flags 7 switch on all three parts at once: 1 for lateral colour, 2 for geometry and 4
        // for fall-off. Without a map none of them may touch the image.
        CLensCorrection correction(kType, &lens, 7, c.fWidth, c.fHeight, 0, c.fShots);
        ASSERT_EQ(correction.GetLensMap() != nullptr, c.fMap) << c.fWidth;
        if (!c.fMap) {
            // One RGB buffer of 30 x 20 serves the three entry points. CorrectBayer takes its
            // first 600 samples as a mosaic, and comparing the whole buffer also shows any write
            // past them.
            std::vector<uint16_t> image = Noise(size_t(30 * 20 * 3), 4), copy = image;
            correction.CorrectRGBArea(image.data(), CXRect(0, 0, 30, 20), CXRect(0, 0, 30, 20), 100);
            correction.CorrectBayer(image.data(), CXRect(0, 0, 30, 20), CXRect(0, 0, 30, 20));
            correction.ApplyToRGB(image.data(), 30, 20, 100);
            EXPECT_EQ(image, copy);
            EXPECT_EQ(correction.GetMarginSize(), 6);
            continue;
        }
        EXPECT_EQ(correction.GetLensMap()->fStep, c.fStep) << c.fWidth;
        EXPECT_DOUBLE_EQ(correction.fGridRatio, c.fRatio) << c.fWidth;
        // The map covers the whole sensor however small the image is, so its width is the sensor's
        // side and not c.fWidth.
        EXPECT_EQ(correction.GetLensMap()->fWidth, c.fSensorSide) << c.fWidth;
        EXPECT_DOUBLE_EQ(correction.GetLensMap()->fPitch, c.fPitch) << c.fWidth;
    }
    // Said once in the process: here, unless an earlier test of the run said it first.
    const std::vector<std::string> log = TakeLogEntries();
    // Three of the cases end up without a map, so more than one line here would mean that the
    // message repeats.
    EXPECT_LE(std::count_if(log.begin(), log.end(),
                            [](const std::string& line) { return line.find("no lens map") != line.npos; }),
              1);

    CLensCorrection margins(kType, &lens, 7, w, h, 0, 1);
    // The bounds are overwritten so that the margin can be worked out by hand: the side farthest
    // from zero is 7, and adding the 6 returned without a map gives 13.
    margins.fLensMap->fColorBounds = CXRect(-7, -3, 5, 2);
    EXPECT_EQ(margins.GetMarginSize(), 13);
    CXRect bounds;
    margins.GetColorBounds(bounds);
    EXPECT_EQ(bounds, CXRect(-7, -3, 5, 2));
    // Cached maps outlive the corrections built from them, so each test here empties the cache on
    // its normal way out.
    FreeLensCorrectionCache();
}

// The map turns with the image: orientation 90 on a sensor mounted at 0 exchanges its sides.
TEST(LensCorrection, MapFollowsTheOrientation)
{
    CLensInfo lens;
    MakeTiltLens(lens);
    const int32_t w = CSensorArea::GetImageWidth(kType), h = CSensorArea::GetImageHeight(kType);
    CLensCorrection upright(kType, &lens, 2, w, h, 0, 1);
    CLensCorrection turned(kType, &lens, 2, w, h, 90, 1);
    // With another mounting rotation the two maps would not be upright and turned by 90 degrees,
    // and the node arithmetic below would not hold.
    ASSERT_EQ(SensorRotationForType(kType), 0);
    EXPECT_EQ(turned.GetLensMap()->fWidth, upright.GetLensMap()->fHeight);
    EXPECT_EQ(turned.GetLensMap()->GetColumns(), upright.GetLensMap()->GetRows());
    // Node (row 3, column 5) of the upright map is node (5, rows - 1 - 3) of the turned one.
    const sLensMapCell* a = upright.GetLensMap()->Cell(3, 5);
    // Under a clockwise quarter turn a row counted from the top becomes a column counted from the
    // right: row 3 goes to column rows - 1 - 3 = rows - 4, while column 5 becomes row 5.
    const sLensMapCell* b = turned.GetLensMap()->Cell(5, upright.GetLensMap()->GetRows() - 4);
    // The displacement turns along with its node: (2, 3) upright becomes (-3, 2). Exact equality
    // is right, since an exchange and a change of sign round nothing.
    EXPECT_EQ(b->fDistortion[0], -a->fDistortion[1]);
    EXPECT_EQ(b->fDistortion[1], a->fDistortion[0]);
    FreeLensCorrectionCache();
}

// The mosaic pass, bit for bit, on a buffer with odd origins: green sites and the last four
// area rows stay.
TEST(LensCorrection, BayerMatchesTheTranscription)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    CLensInfo lens;
    MakeTiltLens(lens);
    const int32_t w = CSensorArea::GetImageWidth(kType), h = CSensorArea::GetImageHeight(kType);
    // Flag 1 is the lateral part, which on a mosaic moves the red and blue sites only.
    CLensCorrection correction(kType, &lens, 1, w, h, 0, 1);
    ASSERT_NE(correction.GetLensMap(), nullptr);
    // The first buffer lies near the top left corner. The second ends on the sensor's last column
    // and row, where the node indices may have to be clamped at the end of the map.
    for (const CXRect& buffer : {CXRect(3, 5, 3 + 40, 5 + 36), CXRect(w - 45, h - 37, w, h)}) {
        // The area is inset by different amounts at the left, top and right, so a mix-up of buffer
        // and area origins shows. At the bottom it reaches the buffer's edge.
        const CXRect area(buffer.fLeft + 3, buffer.fTop + 1, buffer.fRight - 2, buffer.fBottom);
        std::vector<uint16_t> image = Noise(size_t(buffer.Area()), 2), original = image;
        correction.CorrectBayer(image.data(), buffer, area);
        int32_t changed = 0;
        for (int32_t y = buffer.fTop; y < buffer.fBottom; ++y)
            for (int32_t x = buffer.fLeft; x < buffer.fRight; ++x) {
                // Positions are in sensor coordinates while the buffer starts at its own origin.
                // The colour of a site follows from the parity of the former.
                const size_t at = size_t(y - buffer.fTop) * size_t(buffer.GetWidth()) + size_t(x - buffer.fLeft);
                // Green sites are those where x and y differ in parity. With an area bottom of 41
                // the second condition holds for rows 37 to 40, the four rows that the script's
                // range(t, b - 4) leaves out as well.
                if ((x & 1) != (y & 1) || y > area.fBottom - 5)
                    EXPECT_EQ(image[at], original[at]) << x << "," << y;
                changed += image[at] != original[at];
            }
        // Guards against a pass that does nothing. The first area has 35 columns and 31 corrected
        // rows, with about 540 red and blue sites.
        EXPECT_GT(changed, 100);
        // Eight numbers, then the map, then the untouched samples. The script slices by position,
        // so this order and its data[:8] go together.
        std::vector<double> data = {double(buffer.fLeft), double(buffer.fTop),  double(buffer.GetWidth()),
                                    double(buffer.GetHeight()), double(area.fLeft), double(area.fTop),
                                    double(area.fRight),       double(area.fBottom)};
        AppendMap(data, *correction.GetLensMap(), buffer);
        data.insert(data.end(), original.begin(), original.end());
        std::vector<double> expected;
        ASSERT_TRUE(RunNumpy(std::string(kTranscription) + R"(
bl, bt, W, H, l, t, r, b = [int(v) for v in data[:8]]
cells, step, rest = read_map(data[8:])
out(bayer(rest.reshape(H, W), bl, bt, l, t, r, b, cells, step))
)",
                             data, expected));
        ASSERT_EQ(expected.size(), image.size());
        // Doubles hold 16-bit values exactly, so the comparison needs no tolerance.
        for (size_t i = 0; i < image.size(); ++i)
            ASSERT_EQ(image[i], expected[i]) << i;
    }
    FreeLensCorrectionCache();
}

// The RGB passes, bit for bit: CorrectRGB with flags 2 and 4 and CorrectRGBArea with 1, 2 and
// 4 over an area with odd origins inside a buffer; flag 4 alone changes every buffer row.
TEST(LensCorrection, RGBMatchesTheTranscription)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    CLensInfo lens;
    MakeTiltLens(lens);
    const int32_t w = CSensorArea::GetImageWidth(kType), h = CSensorArea::GetImageHeight(kType);
    // The area leaves a border of buffer pixels on each side, so the geometry pass can read
    // sources outside the area that are still real pixels. The literal 37 in the row comparison
    // below is this buffer's width.
    const CXRect buffer(1, 3, 1 + 37, 3 + 29);
    const CXRect area(4, 7, 33, 27);
    // Flag 1 appears only with fArea set, because the transcription runs the lateral part for
    // CorrectRGBArea alone. The strength is a percentage of the fall-off gain and has no effect on
    // the other parts.
    const struct {
        uint32_t fFlags;
        bool fArea;
        double fStrength;
    } cases[] = {{2, false, 100}, {4, false, 100}, {6, false, 60}, {1, true, 100}, {7, true, 80}};
    for (const auto& c : cases) {
        CLensCorrection correction(kType, &lens, c.fFlags, w, h, 0, 1);
        DarkenCells(correction);
        std::vector<uint16_t> image = Noise(size_t(buffer.Area()) * 3, 5), original = image;
        if (c.fArea)
            correction.CorrectRGBArea(image.data(), buffer, area, c.fStrength);
        else
            correction.CorrectRGB(image.data(), buffer, area, c.fStrength);
        // The fall-off has to reach the rows outside the area too: geometry runs after it and
        // takes its sources from there, and would otherwise mix brightened and plain pixels.
        if (c.fFlags == 4)
            for (int32_t y = 0; y < buffer.GetHeight(); ++y)
                EXPECT_NE(std::vector<uint16_t>(image.begin() + y * 37 * 3, image.begin() + (y + 1) * 37 * 3),
                          std::vector<uint16_t>(original.begin() + y * 37 * 3, original.begin() + (y + 1) * 37 * 3))
                    << y;
        // Eleven numbers precede the map here. The script reads the strength on its own, not among
        // the integers. It then applies lateral, fall-off and geometry in that order, which
        // matters because each stage cuts its result to whole numbers before the next reads it.
        std::vector<double> data = {double(buffer.fLeft), double(buffer.fTop),  double(buffer.GetWidth()),
                                    double(buffer.GetHeight()), double(area.fLeft), double(area.fTop),
                                    double(area.fRight),       double(area.fBottom), double(c.fFlags),
                                    double(c.fArea),           c.fStrength};
        AppendMap(data, *correction.GetLensMap(), buffer);
        data.insert(data.end(), original.begin(), original.end());
        std::vector<double> expected;
        ASSERT_TRUE(RunNumpy(std::string(kTranscription) + R"(
bl, bt, W, H, l, t, r, b, flags, whole = [int(v) for v in data[:10]]
strength = data[10]
cells, step, rest = read_map(data[11:])
img = rest.reshape(H, W, 3).copy()
if whole and flags & 1: lateral(img, bl, bt, cells, step)
if flags & 4: illumination(img, bl, bt, cells, step, strength)
if flags & 2: geometry(img, bl, bt, l, t, r, b, cells, step)
out(img)
)",
                             data, expected));
        ASSERT_EQ(expected.size(), image.size());
        // Differences are counted, not asserted one by one, so a failure tells whether a few
        // samples or the whole image went wrong.
        size_t differ = 0;
        for (size_t i = 0; i < image.size(); ++i)
            differ += image[i] != expected[i];
        EXPECT_EQ(differ, 0u) << "flags " << c.fFlags;
        EXPECT_NE(image, original);
    }
    FreeLensCorrectionCache();
}

// A whole reduced image, bit for bit; its nodes are counted from the border node.
TEST(LensCorrection, WholeImageMatchesTheTranscription)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    CLensInfo lens;
    MakeTiltLens(lens);
    const int32_t w = CSensorArea::GetImageWidth(kType), h = CSensorArea::GetImageHeight(kType);
    // A reduction by 64. Unlike the buffer passes, this one takes a single node for each pixel and
    // does not blend between nodes.
    const int32_t width = w / 64, height = h / 64;
    for (uint32_t flags : {2u, 4u, 6u}) {
        CLensCorrection correction(kType, &lens, flags, width, height, 0, 1);
        DarkenCells(correction);
        std::vector<uint16_t> image = Noise(size_t(width * height * 3), 6), original = image;
        // The strength of 70 is written out again in the script below, so the two have to change
        // together.
        correction.ApplyToRGB(image.data(), width, height, 70);
        // The last number is the reduction in whole pixels. The map's displacements are in sensor
        // pixels, and the script divides them by it to get image pixels.
        std::vector<double> data = {double(width), double(height), double(flags), correction.fGridRatio,
                                    double(std::max(w, h) / std::max(width, height))};
        // This rectangle is larger than any map here, so all the nodes go over. The script's flat
        // index needs the full column count and may land on any row.
        AppendMap(data, *correction.GetLensMap(), CXRect(0, 0, 1 << 20, 1 << 20));
        data.insert(data.end(), original.begin(), original.end());
        std::vector<double> expected;
        // The source is limited to W - 1.001 and H - 1.001 so that the neighbours at ix + 1 and iy
        // + 1 still lie in the image.
        ASSERT_TRUE(RunNumpy(std::string(kTranscription) + R"(
W, H, flags = [int(v) for v in data[:3]]
ratio, e = data[3], int(data[4])
cells, step, rest = read_map(data[5:])
flat = cells.reshape(-1, 7); cols = cells.shape[1]
img = rest.reshape(H, W, 3).copy()
def node(x, y): return flat[cols * int(y * ratio) + int(x * ratio)]
if flags & 4:
    for y in range(H):
        for x in range(W):
            g = node(x, y)[6]
            for c in range(3):
                v = img[y, x, c] * (g * 70 / 100 + 1)
                img[y, x, c] = 65535 if v >= 65535.9 else int(v)
if flags & 2:
    src = img.copy()
    for y in range(H):
        for x in range(W):
            n = node(x, y)
            sx = min(max(x + n[2] / e, 0), W - 1.001); sy = min(max(y + n[3] / e, 0), H - 1.001)
            ix, iy = int(sx), int(sy); fx, fy = sx - ix, sy - iy
            for c in range(3):
                top = lerp(src[iy, ix, c], src[iy, ix + 1, c], fx)
                bot = lerp(src[iy + 1, ix, c], src[iy + 1, ix + 1, c], fx)
                img[y, x, c] = int(lerp(top, bot, fy))
out(img)
)",
                             data, expected));
        ASSERT_EQ(expected.size(), image.size());
        size_t differ = 0;
        for (size_t i = 0; i < image.size(); ++i)
            differ += image[i] != expected[i];
        EXPECT_EQ(differ, 0u) << "flags " << flags;
        EXPECT_NE(image, original);
        // The free function is given the lens and not a correction, so the cells darkened above do
        // not reach it. Its result can therefore be compared only where the fall-off plays no
        // part, with flags 2.
        std::vector<uint16_t> again = original;
        EXPECT_TRUE(ApplyLensCorrectionRGB(again.data(), width, height, kType, &lens, flags, 0.4f, 70, 1));
        if (flags == 2)
            EXPECT_EQ(again, image);
    }
    FreeLensCorrectionCache();
}

// A capture of about a quarter of the sensor lies centred on it: corrected in its own
// coordinates it gives what a capture of the whole sensor gives over the same pixels, on the
// mosaic (raw coordinates, its image area 24 columns and 8 rows into the frame), on RGB
// upright and turned, and on a reduced image. The reductions are the same, hence the step.
TEST(LensCorrection, SmallerCaptureIsCorrectedWhereItLies)
{
    CLensInfo lens;
    MakeTiltLens(lens);
    const int32_t w = CSensorArea::GetImageWidth(kType), h = CSensorArea::GetImageHeight(kType);
    const int32_t cw = w / 2 - 2, ch = h / 2 - 6;                // 4476 x 3348
    const int32_t ox = (w - cw) / 2, oy = (h - ch) / 2;          // 2240, 1680: even, and whole reduced pixels
    // Multiples of 16 let the reduced images below line up: 2240 / 16 = 140 and 1680 / 16 = 105
    // whole reduced pixels. They also put both captures at the same place within a grid step.
    ASSERT_EQ(ox % 16, 0);
    ASSERT_EQ(oy % 16, 0);
    // The largest difference between two samples at the same index. The values are widened to
    // signed integers first, so a small negative difference does not wrap round. Both buffers must
    // have the same length.
    auto within = [](const std::vector<uint16_t>& a, const std::vector<uint16_t>& b) {
        size_t worst = 0;
        for (size_t i = 0; i < a.size(); ++i)
            worst = std::max<size_t>(worst, size_t(std::abs(int32_t(a[i]) - int32_t(b[i]))));
        return worst;
    };

    // The mosaic: the full capture's rectangle on the sensor, the small one's in its raw frame.
    {
        const CXRect onSensor(ox + 300, oy + 200, ox + 390, oy + 270);
        CXRect inFrame(onSensor);
        // Sensor column 2540 becomes column 324 of the raw frame. Both shifts, -2216 and -1672,
        // are even, so each sample keeps its parity and with it its colour; an odd shift would
        // correct the green sites.
        inFrame.Offset(24 - ox, 8 - oy);
        CLensCorrection full(kType, &lens, 1, w / 4, h / 4, 0, 1);
        CLensCorrection small(kType, &lens, 1, cw / 4, ch / 4, 0, 1, CXRect(24, 8, 24 + cw, 8 + ch));
        // The origin is what has to be added to a position in the frame to get one on the sensor:
        // 324 + 2216 = 2540.
        EXPECT_EQ(small.GetOriginX(), ox - 24);
        EXPECT_EQ(small.GetOriginY(), oy - 8);
        std::vector<uint16_t> a = Noise(size_t(onSensor.Area()), 11), b = a, original = a;
        full.CorrectBayer(a.data(), onSensor, onSensor);
        small.CorrectBayer(b.data(), inFrame, inFrame);
        EXPECT_NE(a, original);
        EXPECT_LE(within(a, b), 1u);
    }

    // RGB, fall-off and geometry, upright and turned by 90 degrees.
    for (int32_t orientation : {0, 90}) {
        SCOPED_TRACE(orientation);
        const bool turned = orientation == 90;
        // The capture is centred, so the margins on opposite sides are equal and a quarter turn
        // only exchanges the two offsets.
        const int32_t sx = turned ? oy : ox, sy = turned ? ox : oy;
        const CXRect onSensor(sx + 300, sy + 200, sx + 390, sy + 270), area(sx + 320, sy + 220, sx + 370, sy + 250);
        CXRect inImage(onSensor), inArea(area);
        inImage.Offset(-sx, -sy);
        inArea.Offset(-sx, -sy);
        // The capture's rectangle is given as the image lies, with its sides exchanged when
        // turned, while the image sizes passed below stay in the stored orientation. It starts at
        // 0, 0 because the RGB image has no frame around it.
        const CXRect capture = turned ? CXRect(0, 0, ch, cw) : CXRect(0, 0, cw, ch);
        CLensCorrection full(kType, &lens, 6, w / 4, h / 4, orientation, 1);
        CLensCorrection small(kType, &lens, 6, cw / 4, ch / 4, orientation, 1, capture);
        // DarkenCells goes by the cell's running index, so the two maps get the same pattern only
        // because both cover the whole sensor at the same step.
        DarkenCells(full);
        DarkenCells(small);
        std::vector<uint16_t> a = Noise(size_t(onSensor.Area()) * 3, 12), b = a, original = a;
        full.CorrectRGB(a.data(), onSensor, area, 80);
        small.CorrectRGB(b.data(), inImage, inArea, 80);
        EXPECT_NE(a, original);
        EXPECT_LE(within(a, b), 1u);
        // Where the fault put it: in the sensor's corner the same pixels come out otherwise.
        CLensCorrection corner(kType, &lens, 6, cw / 4, ch / 4, orientation, 1);
        DarkenCells(corner);
        std::vector<uint16_t> c = original;
        // The same samples and rectangles as for the small capture, but without its place on the
        // sensor: the nodes are read from the corner and the result has to differ by more than
        // rounding.
        corner.CorrectRGB(c.data(), inImage, inArea, 80);
        EXPECT_GT(within(a, c), 1u);
    }

    // A reduced image of each, one reduced pixel to 16 sensor pixels: the small one's equals
    // the window of the full one's, but near its own edges, where its source is clamped.
    {
        const int32_t fw = w / 16, fh = h / 16, sw = cw / 16, sh = ch / 16;
        const int32_t wx = ox / 16, wy = oy / 16;
        // The small image is cut out of the full one before either is corrected, so both passes
        // start from the same pixels.
        std::vector<uint16_t> whole = Noise(size_t(fw) * fh * 3, 13), part(size_t(sw) * sh * 3);
        for (int32_t y = 0; y < sh; ++y)
            std::copy_n(whole.begin() + (int64_t(y + wy) * fw + wx) * 3, sw * 3, part.begin() + int64_t(y) * sw * 3);
        // ApplyToRGB overwrites its input, and the comparison with the preview entry needs the
        // samples again.
        const std::vector<uint16_t> partOriginal = part;
        CLensCorrection full(kType, &lens, 6, fw, fh, 0, 1);
        CLensCorrection small(kType, &lens, 6, sw, sh, 0, 1, CXRect(0, 0, cw, ch));
        DarkenCells(full);
        DarkenCells(small);
        full.ApplyToRGB(whole.data(), fw, fh, 70);
        small.ApplyToRGB(part.data(), sw, sh, 70);
        // Four reduced pixels stand for 64 sensor pixels. Within this border the small image may
        // lack the source pixels that the full one has.
        const int32_t edge = 4;
        std::vector<uint16_t> a, b;
        for (int32_t y = edge; y < sh - edge; ++y)
            for (int32_t x = edge; x < sw - edge; ++x)
                for (int32_t k = 0; k < 3; ++k) {
                    a.push_back(whole[(size_t(y + wy) * fw + x + wx) * 3 + k]);
                    b.push_back(part[(size_t(y) * sw + x) * 3 + k]);
                }
        EXPECT_LE(within(a, b), 1u);
        // The preview entry takes the capture's size as stored and turns it with the image.
        std::vector<uint16_t> again = partOriginal, direct = partOriginal;
        // Geometry alone, because the preview entry builds its own correction and does not see the
        // darkened cells.
        CLensCorrection geometry(kType, &lens, 2, sw, sh, 0, 1, CXRect(0, 0, cw, ch));
        geometry.ApplyToRGB(direct.data(), sw, sh, 70);
        EXPECT_TRUE(ApplyLensCorrectionRGB(again.data(), sw, sh, kType, &lens, 2, 0.2f, 70, 1, cw, ch));
        EXPECT_EQ(again, direct);
        EXPECT_NE(again, partOriginal);
    }
    FreeLensCorrectionCache();
}

// The vector rows (eight or two pixels at a time with AVX-512, one with AVX2, where the processor
// has them) give the plain rows' samples exactly, on an image whose samples run through every
// 16-bit value with saturated and smooth patches, over the whole buffer (reads clamped at the
// window's edges) and an odd area; "noavx512", "noavx2" and "nosimd" step down. A rough map, whose
// neighbouring pixels read different window rows and columns far apart, sends most groups of
// eight pixels to the pairs.
TEST(LensCorrection, VectorRowsEqualThePlainOnes)
{
    CLensInfo lens;
    MakeTiltLens(lens);
    const int32_t w = CSensorArea::GetImageWidth(kType), h = CSensorArea::GetImageHeight(kType);
    // Neither side is a multiple of eight: a row of 301 pixels leaves 5 after 37 groups, so the
    // handling of the row's end is tested too.
    const int32_t width = 301, height = 229;
    std::vector<uint16_t> original(size_t(width) * height * 3);
    std::mt19937 random(67);
    // There are 301 * 229 * 3 = 206787 samples, so the counter runs through all 65536 values three
    // times before the shuffle and the patches.
    for (size_t i = 0; i < original.size(); ++i)
        original[i] = uint16_t(i % 65536);
    std::shuffle(original.begin(), original.end(), random);
    // The upper half of the patch holds 65535, 65534 and 65533 in the three channels, where any
    // gain saturates. The lower half is a gentle slope, on which a wrong weight or a neighbour
    // taken from the wrong place shows as a small step.
    for (int32_t y = 100; y < 160; ++y)
        for (int32_t x = 0; x < 120; ++x)
            for (int32_t c = 0; c < 3; ++c)
                original[(size_t(y) * width + size_t(x)) * 3 + size_t(c)] =
                    y < 130 ? uint16_t(65535 - c) : uint16_t(1000 + 37 * x + 11 * y);
    const CXRect buffer(5, 3, 5 + width, 3 + height), odd(40, 11, 40 + 211, 11 + 157);
    struct sCase {
        CXRect fArea;
        bool fRough;
    };
    for (const sCase& test : {sCase{buffer, false}, sCase{odd, false}, sCase{buffer, true}}) {
        SCOPED_TRACE(test.fRough ? "rough map" : "smooth map");
        const CXRect& area = test.fArea;
        // Runs one full correction from the untouched image. The debug manager is created and its
        // key set before the correction is built, so the choice of rows holds for the whole run. A
        // null key leaves the widest rows available.
        auto correct = [&](const char* key) {
            std::vector<uint16_t> image = original;
            CInstalledDebugManager<> debug;
            if (key) {
                std::string name = key;
                debug.fManager.SetKey(name, false, 1);
            }
            CLensCorrection correction(kType, &lens, 6, w, h, 0, 1);
            DarkenCells(correction);
            // The horizontal additions run through -24, 12, -12, 24 and 0. From the first cell to
            // the second that is 36 columns more over a step of 16 pixels, or 2.25 columns a
            // pixel. The vertical ones stay within 2.1 rows.
            if (test.fRough) {
                CLensMap& map = *correction.fLensMap;
                for (int32_t i = 0; i < map.GetColumns() * map.GetRows(); ++i) {
                    map.fCells[size_t(i)].fDistortion[0] += float(((i * 3) % 5 - 2) * 12);
                    map.fCells[size_t(i)].fDistortion[1] += float(((i * 5) % 7 - 3) * 0.7);
                }
            }
            correction.CorrectRGB(image.data(), buffer, area, 90);
            return image;
        };
        // The plain rows are the reference for the others, and the check against the original
        // makes sure that they did some work.
        const std::vector<uint16_t> plain = correct("nosimd");
        EXPECT_NE(plain, original);
        // The cast gives the list one element type; a bare nullptr beside string literals would
        // not let it be deduced.
        for (const char* key : {static_cast<const char*>(nullptr), "noavx512", "noavx2"}) {
            SCOPED_TRACE(key ? key : "widest");
            const std::vector<uint16_t> vector = correct(key);
            for (size_t i = 0; i < vector.size(); ++i)
                ASSERT_EQ(vector[i], plain[i])
                    << "pixel " << i / 3 % width << ", " << i / 3 / width << " channel " << i % 3;
        }
    }
    FreeLensCorrectionCache();
}

// Eight threads build corrections of two lenses in turn through the shared cache: every map
// equals the one computed alone.
TEST(LensCorrection, ThreadsShareTheCachedMap)
{
    FreeLensCorrectionCache();
    // The mutex has to be in place before the threads start, as they all go through the one cache.
    ASSERT_TRUE(SetLensMapCacheMutex(NewMutex()));
    CLensInfo lenses[2];
    MakeTiltLens(lenses[0]);
    MakeTiltLens(lenses[1]);
    // The lenses differ only in the sign of the tilt, so a map handed to the wrong thread has the
    // right size but other values.
    lenses[1].fTilt = -lenses[1].fTilt;
    const int32_t w = CSensorArea::GetImageWidth(kType), h = CSensorArea::GetImageHeight(kType);
    const int32_t width = w / 64, height = h / 64;
    std::vector<std::vector<float>> reference(2);
    for (int32_t k = 0; k < 2; ++k) {
        CLensCorrection alone(kType, &lenses[k], 2, width, height, 0, 1);
        const CLensMap& map = *alone.GetLensMap();
        // Reads the cells as one run of floats, which relies on a cell being seven floats without
        // gaps and beginning with fRed. A new member in the cell means changing the 7 here and in
        // AppendMap.
        const float* first = &map.fCells[0].fRed[0];
        reference[size_t(k)].assign(first, first + size_t(map.GetColumns()) * map.GetRows() * 7);
    }
    // The threads only count mismatches, and the check is made once on the main thread.
    std::atomic<int32_t> wrong{0};
    std::vector<std::thread> threads;
    for (int32_t t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int32_t i = 0; i < 3; ++i) {
                // Even threads take lenses 0, 1, 0 and odd ones 1, 0, 1, so both maps are asked
                // for in each round. The thread number is captured by value because the loop goes
                // on changing it.
                const int32_t k = (t + i) & 1;
                CLensCorrection correction(kType, &lenses[k], 2, width, height, 0, 1);
                const CLensMap& map = *correction.GetLensMap();
                const float* first = &map.fCells[0].fRed[0];
                if (std::vector<float>(first, first + reference[size_t(k)].size()) != reference[size_t(k)])
                    ++wrong;
            }
        });
    // Joining comes before the count is read and the cache freed, and before the lenses and
    // references that the threads use go out of scope.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    FreeLensCorrectionCache();
}
