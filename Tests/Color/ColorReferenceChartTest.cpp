// The reference charts: their patches and weights, the L*a*b* conversion against numpy, the
// patch size, the walk over the patches with its tolerance flag, and the report written byte for
// byte as an independent writer of the same format writes it.
#include "UColorReferenceChart.h"

#include "NumpyReference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string TempPath(const char* name)
{
    return testing::TempDir() + "/zr-refchart-" + std::to_string(getpid()) + "-" + name;
}

// The 1976 publication's 24 patches (x, y, Y in percent), written out again for the model.
const char* const kPublished24 =
    "P = [(0.400,0.350,10.1),(0.377,0.345,35.8),(0.247,0.251,19.3),(0.337,0.422,13.3),(0.265,0.240,24.3),"
    "(0.261,0.343,43.1),(0.506,0.407,30.1),(0.211,0.175,12.0),(0.453,0.306,19.8),(0.285,0.202,6.6),"
    "(0.380,0.489,44.3),(0.473,0.438,43.1),(0.187,0.129,6.1),(0.305,0.478,23.4),(0.539,0.313,12.0),"
    "(0.448,0.470,59.1),(0.364,0.233,19.8),(0.196,0.252,19.8),(0.310,0.316,90.0),(0.310,0.316,59.1),"
    "(0.310,0.316,36.2),(0.310,0.316,19.8),(0.310,0.316,9.0),(0.310,0.316,3.1)]\n"
    "Wt = np.array([0.9642944, 1.0, 0.8251037])\n"
    "def lab(X):\n"
    "    t = np.array(X) / Wt\n"
    "    f = np.where(t >= 0.008856, np.cbrt(t), 7.787 * t + 16 / 116)\n"
    "    L = 116 * np.cbrt(t[1]) - 16 if t[1] >= 0.008856 else 903.3 * t[1]\n"
    "    return [L, 500 * (f[0] - f[1]), 200 * (f[1] - f[2])]\n"
    "def xyz(x, y, Y):\n"
    "    Y = Y / 100; X = x * Y / y\n"
    "    return [X, Y, Y / y - X - Y]\n";

}   // namespace

TEST(ColorReferenceChart, ChartsTheirPatchesAndWeights)
{
    CColorReferenceChart chart;
    chart.Init(1);
    ASSERT_EQ(chart.GetPatchCount(), 24);
    EXPECT_NEAR(chart.GetPatch(18).fReferenceLab[0], 96, 0.5);   // white, Y 90.0
    EXPECT_NEAR(chart.GetPatch(23).fReferenceLab[0], 20.5, 0.5);   // black, Y 3.1
    for (int32_t k = 0; k < 24; ++k) {
        EXPECT_EQ(chart.GetPatch(k).fNeutral, k >= 18) << k;
        const double weight = k == 6 ? 0.4 : k == 12 ? 0.3 : k == 13 ? 0.7 : k == 14 ? 0.5 : 1.0;
        EXPECT_EQ(chart.GetPatch(k).fWeight, weight) << k;
        EXPECT_FALSE(chart.GetPatch(k).fPositioned);
    }
    chart.Init(2);
    ASSERT_EQ(chart.GetPatchCount(), 240);
    const double rows[][4] = {{0, 90.58, 0.01, -0.46},    {1, 20.8, 0.05, -1.05},   {2, 51.51, -0.15, -0.64},
                              {13, 30.2, 29.98, 11.49},  {100, 94.06, -0.28, 0.54}, {220, 39.95, -79.43, 31.05},
                              {223, 2.63, 0.07, 0.04},   {224, 89.31, 1.62, 105.36}, {239, 90.47, 0.03, -0.39}};
    for (const auto& row : rows)
        for (int32_t c = 0; c < 3; ++c)
            EXPECT_EQ(chart.GetPatch(int32_t(row[0])).fReferenceLab[c], row[1 + c]) << row[0];
    int32_t neutral = 0;
    for (int32_t k = 0; k < 240; ++k) {
        neutral += chart.GetPatch(k).fNeutral;
        EXPECT_EQ(chart.GetPatch(k).fWeight, k >= 219 && k <= 226 ? 0.0 : 1.0) << k;
    }
    EXPECT_EQ(neutral, 76);

    // Another kind has no patches: the setters ignore every index and the walk finds nothing.
    chart.Init(3);
    EXPECT_EQ(chart.GetPatchCount(), 0);
    chart.SetPatchPosition(0, 1, 1);
    chart.SetPatchRGB(0, Matrix3x1(1, 1, 1));
    int32_t x, y, size;
    uint8_t r, g, b;
    bool flagged;
    double distance;
    EXPECT_FALSE(chart.FirstPatch(x, y, size, r, g, b, flagged, distance));
    const std::string path = TempPath("empty.txt");
    chart.WriteReport(path);
    EXPECT_EQ(ReadAll(path), "\tL\ta\tb\tRaw_R\tRaw_G\tRaw_B\tR\tG\tB\tL\ta\tb\r");
    std::remove(path.c_str());
}

TEST(ColorReferenceChart, ConversionsAgreeWithTheCIEFormulas)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    CColorReferenceChart chart;
    chart.Init(1);
    std::vector<double> data;
    const double xyzs[][3] = {{0.9642944, 1, 0.8251037}, {0.2, 0.1, 0.05}, {0.004, 0.005, 0.006}, {0, 0, 0},
                              {0.5, 0.7, 0.9}};
    std::vector<double> ours;
    for (const auto& xyz : xyzs) {
        data.insert(data.end(), xyz, xyz + 3);
        Matrix3x1 v(xyz);
        chart.XYZToLab(v);
        ours.insert(ours.end(), v.fValue, v.fValue + 3);
    }
    for (int32_t k = 0; k < 24; ++k)
        ours.insert(ours.end(), chart.GetPatch(k).fReferenceLab, chart.GetPatch(k).fReferenceLab + 3);
    std::vector<double> expected;
    ASSERT_TRUE(RunNumpy(std::string(kPublished24) +
                             "out(*[lab(v) for v in data.reshape(-1, 3)], *[lab(xyz(*p)) for p in P])",
                         data, expected));
    ASSERT_EQ(expected.size(), ours.size());
    for (size_t k = 0; k < ours.size(); ++k)
        EXPECT_NEAR(ours[k], expected[k], 1e-9) << k;

    EXPECT_EQ(chart.Linearize(0), 0);
    EXPECT_EQ(chart.Linearize(-0.5), 0);
    EXPECT_EQ(chart.Linearize(1.5), 1);
    EXPECT_NEAR(chart.Linearize(1.0), 1, 1e-12);
    EXPECT_NEAR(chart.Linearize(0.5), std::pow(0.5, 2.2), 1e-4);
}

TEST(ColorReferenceChart, PatchSizeAndTheWalk)
{
    CColorReferenceChart chart;
    chart.Init(1);
    for (int32_t k = 0; k < 24; ++k)
        chart.SetPatchPosition(k, 50 + 100 * (k % 6), 50 + 100 * (k / 6));
    EXPECT_EQ(chart.ComputePatchSize(), 90);
    chart.SetPatchSizes();
    EXPECT_EQ(chart.GetPatch(7).fSize, 90);
    CColorReferenceChart large;
    large.Init(2);
    for (int32_t k = 0; k < 240; ++k)
        large.SetPatchPosition(k, 25 + 50 * (k / 12), 25 + 50 * (k % 12));
    EXPECT_EQ(large.ComputePatchSize(), 40);

    // A fresh chart: positions for a few patches only. Patch 2 is far from its colour, patch 6 (a
    // colour of weight 0.4) is near, 18 is neutral; the black reference of an unplaced patch is
    // never reached.
    chart.Init(1);
    for (int32_t k : {2, 6, 12, 18})
        chart.SetPatchPosition(k, k, 2 * k);
    chart.SetPatchRGB(2, Matrix3x1(1, 0, 0));
    Matrix3x1 orange(0.8, 0.45, 0.15);
    chart.SetPatchRGB(6, orange);
    chart.SetPatchRGB(12, Matrix3x1(0, 0, 0));
    int32_t x, y, size;
    uint8_t r, g, b;
    bool flagged;
    double distance;
    struct sStep {
        int32_t index;
        bool flagged;
    };
    ASSERT_TRUE(chart.FirstPatch(x, y, size, r, g, b, flagged, distance));
    EXPECT_EQ(chart.GetCurrentIndex(), 2);
    EXPECT_EQ(x, 2);
    EXPECT_EQ(y, 4);
    EXPECT_TRUE(flagged);
    EXPECT_GE(distance, 20);
    ASSERT_TRUE(chart.NextPatch(x, y, size, r, g, b, flagged, distance));
    EXPECT_EQ(chart.GetCurrentIndex(), 6);
    Matrix3x1 lab = orange;
    chart.RGBToLab(lab);
    const double* ref = chart.GetPatch(6).fReferenceLab;
    EXPECT_NEAR(distance, std::sqrt((lab[0] - ref[0]) * (lab[0] - ref[0]) + (lab[1] - ref[1]) * (lab[1] - ref[1]) +
                                    (lab[2] - ref[2]) * (lab[2] - ref[2])),
                1e-12);
    EXPECT_EQ(flagged, distance >= 20);
    ASSERT_TRUE(chart.NextPatch(x, y, size, r, g, b, flagged, distance));
    EXPECT_EQ(chart.GetCurrentIndex(), 12);
    EXPECT_TRUE(flagged);   // black against a blue of weight 0.3
    ASSERT_TRUE(chart.NextPatch(x, y, size, r, g, b, flagged, distance));
    EXPECT_EQ(chart.GetCurrentIndex(), 18);
    EXPECT_FALSE(flagged);
    EXPECT_EQ(distance, 0);
    EXPECT_FALSE(chart.NextPatch(x, y, size, r, g, b, flagged, distance));

    // Weight 0 and reference L* 0 are never compared.
    CColorReferenceChart grid;
    grid.Init(2);
    grid.SetPatchPosition(220, 1, 1);
    grid.SetPatchRGB(220, Matrix3x1(1, 1, 1));
    ASSERT_TRUE(grid.FirstPatch(x, y, size, r, g, b, flagged, distance));
    EXPECT_FALSE(flagged);
    EXPECT_EQ(distance, 0);
}

TEST(ColorReferenceChart, ReportEqualsAnIndependentWriter)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    CColorReferenceChart chart;
    chart.Init(1);
    std::vector<double> data;
    for (int32_t k = 0; k < 24; ++k) {
        const Matrix3x1 raw(1000.5 * k, 2000 + k, 0.25 * k), rgb(k / 24.0, 0.4, 1 - k / 48.0);
        chart.SetPatchRaw(k, raw);
        chart.SetPatchRGB(k, rgb);
        data.insert(data.end(), raw.fValue, raw.fValue + 3);
        data.insert(data.end(), rgb.fValue, rgb.fValue + 3);
    }
    const std::string path = TempPath("report.txt"), expectedPath = TempPath("expected.txt");
    chart.WriteReport(path);
    const std::string script = std::string(kPublished24) +
                               "T = np.floor(65535 * (np.arange(65536) / 65535) ** (1 / 2.2))\n"
                               "def lin(v):\n"
                               "    if v <= 0: return 0.0\n"
                               "    t = 65535 * v; i = int(np.searchsorted(T[1:], t, 'left')) + 1\n"
                               "    if i >= 65536: return 1.0\n"
                               "    p = (i - 1) + (t - T[i - 1]) / (T[i] - T[i - 1]) if T[i] > T[i - 1] else i\n"
                               "    return min(max(p / 65535, 0.0), 1.0)\n"
                               "M = np.array([[0.4851989, 0.3489074, 0.1302947], [0.2501983, 0.6976928, 0.0520935], "
                               "[0.022705, 0.1163024, 0.6860961]])\n"
                               "d = data.reshape(24, 6)\n"
                               "text = '\\tL\\ta\\tb\\tRaw_R\\tRaw_G\\tRaw_B\\tR\\tG\\tB\\tL\\ta\\tb\\r'\n"
                               "for i in range(24):\n"
                               "    ref = lab(xyz(*P[i])); cor = lab(M @ np.array([lin(v) for v in d[i, 3:]]))\n"
                               "    line = '%d' % i + ''.join('\\t%g' % v for v in [*ref, *d[i], *cor]) + '\\r'\n"
                               "    text += line.replace('.', ',')\n"
                               "open('" + expectedPath + "', 'w', newline='').write(text)\n";
    std::vector<double> none;
    ASSERT_TRUE(RunNumpy(script, data, none));
    const std::string ours = ReadAll(path), theirs = ReadAll(expectedPath);
    EXPECT_EQ(ours.substr(0, 37), "\tL\ta\tb\tRaw_R\tRaw_G\tRaw_B\tR\tG\tB\tL\ta\tb\r");
    EXPECT_EQ(std::count(ours.begin(), ours.end(), '\r'), 25);
    EXPECT_EQ(ours.find('\n'), std::string::npos);
    EXPECT_NE(ours.find("0,4"), std::string::npos);
    EXPECT_EQ(ours, theirs);
    std::remove(path.c_str());
    std::remove(expectedPath.c_str());

    // A report that cannot be written leaves nothing behind and does not fail.
    chart.WriteReport("/nonexistent-folder/report.txt");
    EXPECT_FALSE(std::filesystem::exists("/nonexistent-folder/report.txt.partial"));
}
