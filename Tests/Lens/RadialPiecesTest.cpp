// The smaller pieces of the radial corrections that the passes do not use, against numpy
// transcriptions of what they compute.
#include "NumpyReference.h"
#include "UCorrectChromaticAberration.h"
#include "UGenImage.h"
#include "ULensInfo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

TEST(RadialPieces, InterpolationAndFallOffMatchTheTranscriptions)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    const double s[25] = {3, 9, 1, 7, 4, 8, 2, 6, 5, 0, 11, 13, 17, 19, 23, 5, 3, 2, 9, 8, 1, 4, 6, 7, 10};
    const double f[][2] = {{0, 0}, {0.25, 0.7}, {0.999, 0.5}, {0.5, 0.001}};
    std::vector<double> ours;
    for (const auto& t : f) {
        ours.push_back(InterpolateSpline5(s[0], s[1], s[2], s[3], s[4], t[0]));
        ours.push_back(InterpolateSpline5x5(s, t[0], t[1]));
        ours.push_back(InterpolateCubic4(s[0], s[1], s[2], s[3], t[0]));
        ours.push_back(InterpolateCubic4x4(s, t[0], t[1]));
        ours.push_back(InterpolateLinear(s[0], s[1], t[0]));
        ours.push_back(InterpolateBilinear(s[0], s[1], s[2], s[3], t[0], t[1]));
    }
    // Fall-off by the polynomial on an odd-sized image, strengths 50 and 100: both clip.
    const int32_t w = 9, h = 7;
    const double q[5] = {0.02, 0.004, -0.0001, 0, 0};
    for (double strength : {50.0, 100.0}) {
        std::vector<uint16_t> image(size_t(w * h * 3));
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
    ASSERT_EQ(expected.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i)
        EXPECT_NEAR(ours[i], expected[i], 1e-9 * std::max(1.0, std::fabs(expected[i]))) << i;
}

// The margins, the largest displacement, the radial displacement and the points of a
// displacement image agree with the forms the correction passes use.
TEST(RadialPieces, MarginsDisplacementsAndPoints)
{
    const double c[15] = {25, -150, 2000, 0, 0, -20, 120, -1500, 0, 0, -0.1317, 0.04549, 0.003174, 0.000236, -4.867e-6};
    CXRect margins, all;
    ComputeEdgeMargins(c, 500, 300, CXRect(20, 30, 900, 580), margins, 0.009);
    ComputeLensCorrectionMargins(c, false, 500, 300, CXRect(20, 30, 900, 580), all, 0.009);
    CXRect blue;
    ComputeEdgeMargins(c + 5, 500, 300, CXRect(20, 30, 900, 580), blue, 0.009);
    EXPECT_EQ(all, CXRect(std::max(margins.fLeft, blue.fLeft), std::max(margins.fTop, blue.fTop),
                          std::max(margins.fRight, blue.fRight), std::max(margins.fBottom, blue.fBottom)));
    EXPECT_GT(margins.fLeft + margins.fRight, 0);

    CLensInfo lens;
    std::copy(c, c + 15, lens.fCoefficients);
    lens.fHasCoefficients = true;
    CCorrectChromaticAberration cca(6, &lens, 1, 4, 1000, 600);
    ASSERT_TRUE(cca.IsValid());
    EXPECT_DOUBLE_EQ(GetMaxDisplacementAt(cca.GetRed(), 1000, 600, cca.GetPitch(), 500),
                     cca.GetMaxDisplacement(cca.GetRed(), 500));
    EXPECT_DOUBLE_EQ(GetMaxDisplacementOfSets(cca.GetRed(), cca.GetDistortion(), cca.GetBlue(), 1000, 600,
                                              cca.GetPitch(), 300),
                     std::max(cca.GetMaxDisplacement(cca.GetRed(), 300), cca.GetMaxDisplacement(cca.GetBlue(), 300)));

    const double k[5] = {2, 0.5, 0, 0, 0};
    EXPECT_DOUBLE_EQ(EvaluateRadialDisplacement(k, 3, 4), (2 * 5 + 0.5 * 25) / 5 * 3);
    EXPECT_EQ(EvaluateRadialDisplacement(k, 0, 0), 0);

    // A 3 x 2 displacement image over a 40 x 20 picture: nodes at x = 0, 20, 40 and y = 0, 20.
    float nodes[12] = {0, 0, 2, 1, 4, 2, 10, 10, 12, 11, 14, 12};
    CGenImage field(3, 2, 2, CGenImage::eTypeFloat, CGenImage::eWrapBuffer, nodes, -1);
    double dx = 0, dy = 0;
    ASSERT_TRUE(MapPointThroughImage(field, 40, 20, 30, 10, dx, dy));
    EXPECT_DOUBLE_EQ(dx, 0.5 * (3 + 13));
    EXPECT_DOUBLE_EQ(dy, 0.5 * (1.5 + 11.5));
    ASSERT_TRUE(InterpolatePointInImage(field, 9, -3, dx, dy));
    EXPECT_DOUBLE_EQ(dx, 4);
    CGenImage wrong(3, 2, 1, CGenImage::eTypeFloat, CGenImage::eWrapBuffer, nodes, -1);
    EXPECT_FALSE(InterpolatePointInImage(wrong, 1, 1, dx, dy));
}

// The lookup map as points: x + fraction / 512 in the padded image; the shared map gives the same
// points once a reduced image has been corrected.
TEST(RadialPieces, LookupMapPoints)
{
    CLensInfo lens;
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
    for (float p : points)
        EXPECT_EQ(std::fmod(p * 512, 1.0f), 0.0f);
    std::vector<uint16_t> image(size_t(31 * 23 * 3), 1000);
    cca.CorrectThumbnail(image.data(), 31, 23, 100);
    std::vector<float> shared;
    ASSERT_TRUE(GetThumbnailLensMapPoints(shared));
    EXPECT_EQ(shared, points);
    FreeLensMapCache();
    EXPECT_FALSE(GetThumbnailLensMapPoints(shared));
}
