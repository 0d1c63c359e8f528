// The smaller pieces of the radial corrections that the passes do not use, against numpy
// transcriptions of what they compute.
#include "NumpyReference.h"
#include "UCorrectChromaticAberration.h"
#include "UGenImage.h"
#include "ULensInfo.h"
#include "URollBuffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

// Checks the radial correction helpers and the older image, row and mosaic correctors against
// results worked out apart from them. Two tests repeat the formulas in Python, run them through
// RunNumpy and compare the numbers one by one; they skip when numpy is absent. The other two
// compare helpers with each other, with hand-worked values or with the shared thumbnail map. C++
// and Python exchange flat arrays without names, so both sides must write and read the values in
// the same order.
TEST(RadialPieces, InterpolationAndFallOffMatchTheTranscriptions)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    // The spline reads this as 5 rows of 5, while the cubic takes the first 16 values as 4 rows of
    // 4.
    const double s[25] = {3, 9, 1, 7, 4, 8, 2, 6, 5, 0, 11, 13, 17, 19, 23, 5, 3, 2, 9, 8, 1, 4, 6, 7, 10};
    const double f[][2] = {{0, 0}, {0.25, 0.7}, {0.999, 0.5}, {0.5, 0.001}};
    std::vector<double> ours;
    for (const auto& t : f) {
        // The spline smooths and does not pass through its samples: at fraction 0 the first five
        // values give -0.15 + 1.485 + 0.77 + 1.155 - 0.2 = 3.06, although the middle sample is 1.
        ours.push_back(InterpolateSpline5(s[0], s[1], s[2], s[3], s[4], t[0]));
        ours.push_back(InterpolateSpline5x5(s, t[0], t[1]));
        // The cubic does pass through its samples: fraction 0 gives the second value, 9, and
        // fractions towards 1 approach the third.
        ours.push_back(InterpolateCubic4(s[0], s[1], s[2], s[3], t[0]));
        ours.push_back(InterpolateCubic4x4(s, t[0], t[1]));
        ours.push_back(InterpolateLinear(s[0], s[1], t[0]));
        // The first four values form two rows of two. At (0.25, 0.7) the rows give 4.5 and 2.5,
        // and 0.7 of the way between them is 3.1.
        ours.push_back(InterpolateBilinear(s[0], s[1], s[2], s[3], t[0], t[1]));
    }
    // Fall-off by the polynomial on an odd-sized image, strengths 50 and 100: both clip.
    const int32_t w = 9, h = 7;
    // The gain is 1 plus a polynomial in the radius times strength / 100. At the corner pixel the
    // radius is about 17.7 and the polynomial term about 1.05, so strength 50 gives a gain near
    // 1.53 and 65000 has to be clamped to 65535.
    const double q[5] = {0.02, 0.004, -0.0001, 0, 0};
    for (double strength : {50.0, 100.0}) {
        // The correction works in place, so each strength needs a fresh image.
        std::vector<uint16_t> image(size_t(w * h * 3));
        // From index 66 on the ramp exceeds 65535 and wraps in the cast: 1000 + 997 * 66 = 66802
        // is stored as 1266. The script applies % 65536 to start from the same samples.
        for (size_t i = 0; i < image.size(); ++i)
            image[i] = uint16_t(i % 5 == 0 ? 65000 : 1000 + 997 * i);
        CorrectIlluminationImagePolynomial(image.data(), w, h, q, 3.1, strength);
        ours.insert(ours.end(), image.begin(), image.end());
    }
    std::vector<double> expected;
    ASSERT_TRUE(RunNumpy(R"(
import math
s = [3, 9, 1, 7, 4, 8, 2, 6, 5, 0, 11, 13, 17, 19, 23, 5, 3, 2, 9, 8, 1, 4, 6, 7, 10]
def sp(a, b, c, d, e, f):
    return (-0.05*a + 0.165*b + 0.77*c + 0.165*d - 0.05*e) + (0.08*a - 0.66*b + 0.66*d - 0.08*e)*f + (0.04*a + 0.34*b - 0.76*c + 0.34*d + 0.04*e)*f*f
def cu(a, b, c, d, t):
    return b + t*(c - a/3 - b/2 - d/6) + t*t*((a + c)/2 - b) + t*t*t*((d - a)/6 + (b - c)/2)
res = []
for fx, fy in ((0, 0), (0.25, 0.7), (0.999, 0.5), (0.5, 0.001)):
    res.append(sp(*s[:5], fx))
    res.append(sp(*[sp(*s[5*j:5*j+5], fx) for j in range(5)], fy))
    res.append(cu(*s[:4], fx))
    res.append(cu(*[cu(*s[4*j:4*j+4], fx) for j in range(4)], fy))
    res.append(s[0] + (s[1] - s[0]) * fx)
    top = s[0] + (s[1] - s[0]) * fx; bot = s[2] + (s[3] - s[2]) * fx
    res.append(top + (bot - top) * fy)
w, h, q = 9, 7, [0.02, 0.004, -0.0001, 0, 0]
for strength in (50.0, 100.0):
    img = np.array([65000 if i % 5 == 0 else 1000 + 997 * i for i in range(w * h * 3)], dtype=np.float64) % 65536
    img = img.reshape(h, w, 3)
    for y in range(h):
        for x in range(w):
            r = math.hypot((x - w / 2) * 3.1, (y - h / 2) * 3.1)
            g = 1 + (q[0] + q[1]*r + q[2]*r*r + q[3]*r**3 + q[4]*r**4) * r * strength / 100
            for c in range(3):
                img[y, x, c] = int(min(max(img[y, x, c] * g, 0), 65535))
    res.extend(img.ravel())
out(np.array(res))
)",
                         {0.0}, expected));
    // Four fraction pairs with six results each, plus two images of 9 x 7 x 3 samples, make 402
    // values. The sizes must agree before the loop indexes both arrays.
    ASSERT_EQ(expected.size(), ours.size());
    // The tolerance grows with the value but stays far below 1 even at 65535, so the truncated
    // image samples have to match exactly.
    for (size_t i = 0; i < ours.size(); ++i)
        EXPECT_NEAR(ours[i], expected[i], 1e-9 * std::max(1.0, std::fabs(expected[i]))) << i;
}

// The margins, the largest displacement, the radial displacement and the points of a
// displacement image agree with the forms the correction passes use.
TEST(RadialPieces, MarginsDisplacementsAndPoints)
{
    // Three sets of five coefficients: red, then blue, then distortion. That is why c + 5 below
    // gives the blue margins.
    const double c[15] = {25, -150, 2000, 0, 0, -20, 120, -1500, 0, 0, -0.1317, 0.04549, 0.003174, 0.000236, -4.867e-6};
    CXRect margins, all;
    ComputeEdgeMargins(c, 500, 300, CXRect(20, 30, 900, 580), margins, 0.009);
    ComputeLensCorrectionMargins(c, false, 500, 300, CXRect(20, 30, 900, 580), all, 0.009);
    CXRect blue;
    ComputeEdgeMargins(c + 5, 500, 300, CXRect(20, 30, 900, 580), blue, 0.009);
    // Side by side, the combined margin is the larger of the red and the blue one.
    EXPECT_EQ(all, CXRect(std::max(margins.fLeft, blue.fLeft), std::max(margins.fTop, blue.fTop),
                          std::max(margins.fRight, blue.fRight), std::max(margins.fBottom, blue.fBottom)));
    // With margins of zero the comparison above would prove nothing, so the red set must ask for
    // some room.
    EXPECT_GT(margins.fLeft + margins.fRight, 0);

    CLensInfo lens;
    std::copy(c, c + 15, lens.fCoefficients);
    lens.fHasCoefficients = true;
    CCorrectChromaticAberration cca(6, &lens, 1, 4, 1000, 600);
    ASSERT_TRUE(cca.IsValid());
    // The free function gets the set, image size and pitch as arguments, while the member uses
    // those the object was built with; both must give the same number.
    EXPECT_DOUBLE_EQ(GetMaxDisplacementAt(cca.GetRed(), 1000, 600, cca.GetPitch(), 500),
                     cca.GetMaxDisplacement(cca.GetRed(), 500));
    EXPECT_DOUBLE_EQ(GetMaxDisplacementOfSets(cca.GetRed(), cca.GetDistortion(), cca.GetBlue(), 1000, 600,
                                              cca.GetPitch(), 300),
                     std::max(cca.GetMaxDisplacement(cca.GetRed(), 300), cca.GetMaxDisplacement(cca.GetBlue(), 300)));

    const double k[5] = {2, 0.5, 0, 0, 0};
    // The point (3, 4) has radius 5, so the displacement is 2 * 5 + 0.5 * 25 = 22.5 along the
    // radius, and its x part is 22.5 / 5 * 3 = 13.5.
    EXPECT_DOUBLE_EQ(EvaluateRadialDisplacement(k, 3, 4), (2 * 5 + 0.5 * 25) / 5 * 3);
    // At the centre the radius is 0 and gives no direction to divide by, so the result has to be
    // plain 0.
    EXPECT_EQ(EvaluateRadialDisplacement(k, 0, 0), 0);

    // A 3 x 2 displacement image over a 40 x 20 picture: nodes at x = 0, 20, 40 and y = 0, 20.
    float nodes[12] = {0, 0, 2, 1, 4, 2, 10, 10, 12, 11, 14, 12};
    // The image wraps the array, which holds a dx, dy pair per node, row by row.
    CGenImage field(3, 2, 2, CGenImage::eTypeFloat, CGenImage::eWrapBuffer, nodes, -1);
    double dx = 0, dy = 0;
    // x = 30 lies halfway between the nodes at 20 and 40, and y = 10 halfway between the rows. The
    // dx values 2 and 4 average to 3, 12 and 14 to 13, and the two rows to 8.
    ASSERT_TRUE(MapPointThroughImage(field, 40, 20, 30, 10, dx, dy));
    EXPECT_DOUBLE_EQ(dx, 0.5 * (3 + 13));
    EXPECT_DOUBLE_EQ(dy, 0.5 * (1.5 + 11.5));
    // This call counts in nodes, not picture pixels. The point (9, -3) lies outside and is held to
    // the last column of the first row, whose dx is 4.
    ASSERT_TRUE(InterpolatePointInImage(field, 9, -3, dx, dy));
    EXPECT_DOUBLE_EQ(dx, 4);
    // A displacement needs two channels, so a field with one is refused.
    CGenImage wrong(3, 2, 1, CGenImage::eTypeFloat, CGenImage::eWrapBuffer, nodes, -1);
    EXPECT_FALSE(InterpolatePointInImage(wrong, 1, 1, dx, dy));
}

// The lookup map as points: x + fraction / 512 in the padded image; the shared map gives the same
// points once a reduced image has been corrected.
TEST(RadialPieces, LookupMapPoints)
{
    CLensInfo lens;
    // The red and blue sets are zero, which leaves distortion as the only displacement.
    const double c[15] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -0.1317, 0.04549, 0.003174, 0.000236, -4.867e-6};
    std::copy(c, c + 15, lens.fCoefficients);
    lens.fHasCoefficients = true;
    CCorrectChromaticAberration cca(6, &lens, CCorrectChromaticAberration::kDistortion, 0, 0, 0);
    ASSERT_TRUE(cca.IsValid());
    std::vector<float> points;
    ComputeLensMapPoints(cca, 31, 23, 100, points);
    ASSERT_EQ(points.size(), size_t(31 * 23 * 2));
    // Near the centre the source is the pixel itself, two border pixels in.
    EXPECT_NEAR(points[size_t(11 * 31 + 15) * 2], 15 + 2, 0.05);
    EXPECT_NEAR(points[size_t(11 * 31 + 15) * 2 + 1], 11 + 2, 0.05);
    // Fractions are stored in steps of 1/512, so a point times 512 is a whole number: 17.25 gives
    // 8832.
    for (float p : points)
        EXPECT_EQ(std::fmod(p * 512, 1.0f), 0.0f);
    std::vector<uint16_t> image(size_t(31 * 23 * 3), 1000);
    // Correcting the thumbnail fills the shared map. It must come before the next call and use the
    // same size and strength as the points above, or the two lists could not agree.
    cca.CorrectThumbnail(image.data(), 31, 23, 100);
    std::vector<float> shared;
    ASSERT_TRUE(GetThumbnailLensMapPoints(shared));
    EXPECT_EQ(shared, points);
    // Freeing the cache drops the shared map, after which there are no points to hand out.
    FreeLensMapCache();
    EXPECT_FALSE(GetThumbnailLensMapPoints(shared));
}

namespace {

// What each older corrector computes, written out per sample: the radial model, the 4 x 4
// Lagrange cubic on the channel's own lattice, the clamp into the 2 x 2 nearest, truncation.
// Samples beyond the buffer repeat the edge pixel (RGB) or the edge pair (mosaic).
const char* kOlderCorrectors = R"(
import math
def scaled(c, pitch):
    k, q = [], 1.0
    for j in range(5):
        k.append(c[j] * q / 1000); q *= pitch / 1000
    return k
def radial(k, r):
    return -(k[0] + r * (k[1] + r * (k[2] + r * (k[3] + r * k[4]))))
def cu(a, b, c, d, t):
    return b + t*(c - a/3 - b/2 - d/6) + t*t*((a + c)/2 - b) + t*t*t*((d - a)/6 + (b - c)/2)
def cu44(s, fx, fy):
    return cu(*[cu(*s[4*j:4*j+4], fx) for j in range(4)], fy)
def clamped(s, fx, fy):
    v = cu44(s, fx, fy); near = (s[5], s[6], s[9], s[10])
    return int(min(max(v, min(near)), max(near)))
def pair(v, n):
    # Beyond the ends a mosaic repeats its first and last pair of samples.
    if v < 0: return v & 1
    if v > n - 1: return n - 1 - ((v - n + 1) & 1)
    return v
def rgb_rows(img, sets, cx, cy, flags, bl, bt, area):
    H, W, _ = img.shape; out = img.copy()
    at = lambda x, y, c: img[min(max(y - bt, 0), H - 1), min(max(x - bl, 0), W - 1), c]
    L, T, R, B = area
    for c in (0, 1, 2):
        if c == 1 and not flags & 2: continue
        for y in range(T, B):
            for x in range(L, R):
                vx, vy = x - cx, y - cy
                s = radial(sets[c], math.sqrt(vx * vx + vy * vy)); dx, dy = vx * s, vy * s
                ix, iy = math.floor(dx), math.floor(dy)
                smp = [at(x + ix + i - 1, y + iy + j - 1, c) for j in range(4) for i in range(4)]
                out[y - bt, x - bl, c] = clamped(smp, dx - ix, dy - iy)
    return out
def rgb_image(img, sets, cx, cy, flags):
    # The row pairs: one displacement per 2 x 2 block, over the copy grown to even sizes.
    H, W, _ = img.shape; EH, EW = H + H % 2, W + W % 2
    ev = img[[min(y, H - 1) for y in range(EH)]][:, [min(x, W - 1) for x in range(EW)]]
    out = ev.copy()
    at = lambda x, y, c: ev[min(max(y, 0), EH - 1), min(max(x, 0), EW - 1), c]
    for c in (0, 1, 2):
        if c == 1 and not flags & 2: continue
        for y in range(0, EH, 2):
            for x in range(0, EW, 2):
                vx, vy = x - cx, y - cy
                s = radial(sets[c], math.sqrt(vx * vx + vy * vy)); dx, dy = vx * s, vy * s
                ix, iy = math.floor(dx), math.floor(dy); fx, fy = dx - ix, dy - iy
                for j in (0, 1):
                    for i in (0, 1):
                        sx, sy = x + i + ix, y + j + iy
                        h = [cu(*[at(sx + q - 1, sy + t - 1, c) for q in range(4)], fx) for t in range(4)]
                        v = cu(*h, fy)
                        near = (at(sx, sy, c), at(sx + 1, sy, c), at(sx, sy + 1, c), at(sx + 1, sy + 1, c))
                        out[y + j, x + i, c] = int(min(max(v, min(near)), max(near)))
    return out[:H, :W]
def mosaic(img, red, dist, blue, cx, cy, flags, bl, bt, area):
    H, W = img.shape; out = img.copy()
    at = lambda x, y: img[pair(y - bt, H), pair(x - bl, W)]
    L, T, R, B = area
    for y in range(T, B):
        for x in range(L, R):
            vx, vy = x - cx, y - cy
            if (x + y) % 2 == 0:
                s = radial(blue if y % 2 else red, math.sqrt(vx * vx + vy * vy)); dx, dy = vx * s, vy * s
                fx2, fy2 = math.floor(dx / 2), math.floor(dy / 2)
                smp = [at(x + 2 * (fx2 + i - 1), y + 2 * (fy2 + j - 1)) for j in range(4) for i in range(4)]
                out[y - bt, x - bl] = clamped(smp, (dx - 2 * fx2) / 2, (dy - 2 * fy2) / 2)
            elif flags & 2:
                s = radial(dist, math.sqrt(vx * vx + vy * vy))
                a, b = (vx * s + vy * s) / 2, (vx * s - vy * s) / 2
                ia, ib = math.floor(a), math.floor(b)
                smp = [at(x + (ia + i - 1) + (ib + j - 1), y + (ia + i - 1) - (ib + j - 1)) for j in range(4) for i in range(4)]
                out[y - bt, x - bl] = clamped(smp, a - ia, b - ib)
    return out
)";

struct sOlderCase {
    const char* fWhat;
    int32_t fKind;   // 0 a whole image, 1 RGB rows, 2 a mosaic area
    uint32_t fFlags;
    int32_t fFrameWidth, fFrameHeight;   // the centre lies in the middle of this frame
    // Both are in frame coordinates with right and bottom excluded. The area lies within the
    // buffer; whole-image cases leave it empty, because CorrectImageRGB takes just a size.
    CXRect fBuffer, fArea;
};

// Repeatable for a given seed. The values stay between 5000 and 39000, far from both ends of the
// 16-bit range, so clipping there plays no part in the comparison.
std::vector<uint16_t> Varied(size_t count, uint32_t seed)
{
    // Smooth with some texture, so the cubic and the clamp both have work.
    std::vector<uint16_t> v(count);
    for (size_t i = 0; i < count; ++i)
        v[i] = uint16_t(20000 + 15000 * std::sin(0.37 * double(i % 97) + seed) + double((i * 7919 + seed) % 4001));
    return v;
}

}   // namespace

// Each case corrects one image in C++, sends the untouched input to the script and compares the
// samples. Flag bit 2 switches the distortion on; without it the script leaves the green channel,
// or the green mosaic sites, as they are.
TEST(RadialPieces, OlderCorrectorsMatchTheTranscriptions)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    CLensInfo lens;
    const double c[15] = {-80, 130, 200, 0, 0, 60, -100, -150, 0, 0, -30, 50, 100, 0, 0};
    std::copy(c, c + 15, lens.fCoefficients);
    lens.fHasCoefficients = true;
    const sOlderCase cases[] = {
        {"whole image of odd size, lateral", 0, 1, 37, 29, CXRect(0, 0, 37, 29), CXRect()},
        {"whole image of odd size, lateral and distortion", 0, 3, 37, 29, CXRect(0, 0, 37, 29), CXRect()},
        {"RGB rows, lateral and distortion", 1, 3, 40, 26, CXRect(5, 3, 35, 23), CXRect(7, 4, 33, 21)},
        {"mosaic at an odd origin, lateral", 2, 1, 66, 44, CXRect(13, 7, 53, 37), CXRect(15, 9, 50, 34)},
        {"mosaic at an odd origin, lateral and distortion", 2, 3, 66, 44, CXRect(13, 7, 53, 37), CXRect(14, 8, 51, 37)},
    };
    for (const sOlderCase& k : cases) {
        SCOPED_TRACE(k.fWhat);
        CCorrectChromaticAberration cca(6, &lens, k.fFlags, 4, k.fFrameWidth, k.fFrameHeight);
        ASSERT_TRUE(cca.IsValid());
        const int32_t w = k.fBuffer.GetWidth(), h = k.fBuffer.GetHeight();
        const int32_t channels = k.fKind == 2 ? 1 : 3;
        std::vector<uint16_t> image = Varied(size_t(w * h * channels), uint32_t(k.fKind));
        // Thirteen values of geometry, then fifteen coefficients, then the samples. The script
        // unpacks them by position and both sides count the samples from index 28, so a value
        // added here shifts all of that.
        std::vector<double> data = {double(k.fKind), double(k.fFlags), double(w), double(h),
                                    cca.GetCentreX(), cca.GetCentreY(), cca.GetPitch(),
                                    double(k.fBuffer.fLeft), double(k.fBuffer.fTop), double(k.fArea.fLeft),
                                    double(k.fArea.fTop), double(k.fArea.fRight), double(k.fArea.fBottom)};
        // Sent in channel order, so that the script can pick the set by channel number: red 0,
        // green 1 with the distortion set, blue 2.
        for (const double* set : {cca.GetRed(), cca.GetDistortion(), cca.GetBlue()})
            data.insert(data.end(), set, set + 5);
        // Copied before the correction changes the image; the count of changed samples below also
        // relies on this copy.
        data.insert(data.end(), image.begin(), image.end());
        if (k.fKind == 0) {
            cca.CorrectImageRGB(image.data(), w, h);
        } else if (k.fKind == 1) {
            CRollBufferRGB window(image.data(), w, h, 8, 24);
            ASSERT_NE(window.fRows, nullptr);
            // The rows are written to a copy. The image under the window stays as it was, and
            // samples outside the area keep their input values for the comparison.
            std::vector<uint16_t> out = image;
            // The window starts at the top row of the buffer and must be moved down to the first
            // row of the area: from 3 to 4 takes one step. From there it advances once per
            // corrected row, to stay in line with y.
            for (int32_t y = k.fBuffer.fTop; y < k.fArea.fTop; ++y)
                window.AdvanceLine();
            for (int32_t y = k.fArea.fTop; y < k.fArea.fBottom; ++y) {
                // y and the x limits are frame coordinates, but the output pointer counts from the
                // buffer: row 4 of a buffer that starts at 3 and is 30 pixels wide begins at
                // sample 90.
                cca.CorrectRowRadialRGB(window, out.data() + size_t((y - k.fBuffer.fTop) * w * 3), y, k.fArea.fLeft,
                                        k.fArea.fRight, k.fBuffer.fLeft);
                window.AdvanceLine();
            }
            image = out;
        } else {
            // The script finds a site's colour from its frame coordinates, so the odd origin of
            // the buffer (13, 7) checks that the corrector does not count from the buffer's
            // corner.
            cca.CorrectBayerOld(image.data(), k.fBuffer, k.fArea);
        }
        std::vector<double> expected;
        ASSERT_TRUE(RunNumpy(std::string(kOlderCorrectors) + R"(
kind, flags, W, H, cx, cy, pitch, bl, bt, L, T, R, B = data[:13]
kind, flags, W, H, bl, bt = int(kind), int(flags), int(W), int(H), int(bl), int(bt)
area = (int(L), int(T), int(R), int(B))
sets = [list(data[13 + 5 * i:18 + 5 * i]) for i in range(3)]
px = data[28:]
if kind == 0:
    # The image spans the frame: the pitch grows by the frame over the image, the centre is the image's.
    p = pitch * 2 * max(cx, cy) / max(W, H)
    out(rgb_image(px.reshape(H, W, 3), [scaled(s, p) for s in sets], W // 2, H // 2, flags))
elif kind == 1:
    out(rgb_rows(px.reshape(H, W, 3), [scaled(s, pitch) for s in sets], cx, cy, flags, bl, bt, area))
else:
    red, dist, blue = [scaled(s, pitch) for s in sets]
    out(mosaic(px.reshape(H, W), red, dist, blue, cx, cy, flags, bl, bt, area))
)",
                             data, expected));
        ASSERT_EQ(expected.size(), image.size());
        int32_t differing = 0, changed = 0;
        for (size_t i = 0; i < image.size(); ++i) {
            changed += image[i] != uint16_t(data[28 + i]) ? 1 : 0;
            // The counter goes up at every mismatch, but only the first five are reported one by
            // one; the check after the loop gives the total.
            if (image[i] != uint16_t(expected[i]) && ++differing <= 5)
                ADD_FAILURE() << "sample " << i << ": " << image[i] << ", expected " << expected[i];
        }
        EXPECT_EQ(differing, 0);
        // Makes sure that the case really moves samples. The lateral mosaic case has an area of 35
        // x 25 = 875 sites, about half of them red or blue, and needs more than 300 of the 1200 in
        // the buffer to change.
        EXPECT_GT(changed, int32_t(image.size()) / 4);
    }
}
