// The chart targets: sampling geometry and painting, the patch lists, the normalisation with its
// illumination surfaces (against scipy's natural spline), the gains of both layouts and the tone
// fits of the 14 x 10 layout (against numpy).
#include "UColorTarget.h"

#include "UColorChartTables.h"
#include "UGenImage.h"
#include "UMatrix3x.h"
#include "NumpyReference.h"
#include "ChartDumpFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::unique_ptr<CGenImage> NewChart(int32_t width, int32_t height)
{
    return std::make_unique<CGenImage>(width, height, 3, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed, nullptr,
                                       -1);
}

const uint16_t* Pixel(const CGenImage& image, int32_t x, int32_t y)
{
    return static_cast<const uint16_t*>(image.fBuffer) + (int64_t(y) * image.fWidth + x) * 3;
}

double& Illumination(CColorTargetBase& target, int32_t channel, int32_t column, int32_t row)
{
    return static_cast<double*>(target.fIllumination->fBuffer)[(row * target.fColumns + column) * 5 + channel];
}

// The sRGB encoding of a reference colour as the painting does it, from the sRGB curve and the
// working space 1 matrix (D50), computed here on its own.
std::vector<double> PaintOf(const std::vector<double>& xyz)
{
    std::vector<double> out;
    EXPECT_TRUE(RunNumpy("W = np.array([[0.43604, 0.38512, 0.14305], [0.22249, 0.7169, 0.06061], "
                         "[0.01393, 0.09708, 0.71391]])\n"
                         "rgb = np.clip(np.linalg.solve(W, data.reshape(-1, 3).T).T, 0, 1)\n"
                         "e = np.where(rgb <= 0.0031308, 12.92 * rgb, 1.055 * rgb ** (1 / 2.4) - 0.055)\n"
                         "out(np.minimum(np.floor(e * 65536), 65535))",
                         xyz, out));
    return out;
}


}   // namespace

TEST(ColorTarget, SamplesAndPaintsWindowsOnThePatchGrid)
{
    CColorTargetSG target;
    auto chart = NewChart(1400, 1000);
    // Wide windows: radius 38 (37.5 rounded) around centres 100 apart from (50, 50).
    ASSERT_TRUE(target.RenderChart(*chart));
    const std::vector<double> paint =
        PaintOf({kSGReferenceXYZ[0][0], kSGReferenceXYZ[0][1], kSGReferenceXYZ[0][2], kSGReferenceXYZ[11][0],
                 kSGReferenceXYZ[11][1], kSGReferenceXYZ[11][2]});
    ASSERT_EQ(paint.size(), 6u);
    for (int32_t c = 0; c < 3; ++c) {
        EXPECT_EQ(Pixel(*chart, 50 - 38, 50)[c], paint[c]);       // patch (0, 0)
        EXPECT_EQ(Pixel(*chart, 50 + 38, 50 + 38)[c], paint[c]);
        EXPECT_EQ(Pixel(*chart, 50 - 39, 50)[c], 14336);
        EXPECT_EQ(Pixel(*chart, 50, 50 + 39)[c], 14336);
        EXPECT_EQ(Pixel(*chart, 150, 150)[c], paint[3 + c]);      // patch (1, 1)
        EXPECT_EQ(Pixel(*chart, 1399, 999)[c], 14336);
    }
    // The means of the grey ground went to the measured image.
    EXPECT_EQ(CColorTargetBase::GetPatch(*target.fMeasured, 13, 9)[1], 14336);

    // Narrow windows: radius 17 (16.5 rounded), 35 x 35 pixels; a colour that encodes to 1.0 or
    // more paints 65535.
    auto plain = NewChart(1400, 1000);
    CColorTargetBase::SetPatch(*target.fReference, 3, 2, Matrix3x1(2, 2, 2));
    ASSERT_TRUE(target.SamplePatches(*plain, false, false));
    EXPECT_EQ(Pixel(*plain, 350 - 17, 250)[0], 65535);
    EXPECT_EQ(Pixel(*plain, 350 + 17, 250 + 17)[2], 65535);
    EXPECT_EQ(Pixel(*plain, 350 - 18, 250)[0], 0);
    EXPECT_EQ(Pixel(*plain, 350, 250 - 18)[0], 0);
}

TEST(ColorTarget, SamplingRefusesChartsItCannotSample)
{
    CColorTargetSG target;
    auto small = NewChart(14 * 7, 10 * 7);   // pitch 7
    EXPECT_FALSE(target.SamplePatches(*small, false, false));
    CGenImage bytes(1400, 1000, 3, CGenImage::eTypeUInt8, CGenImage::eAllocateZeroed, nullptr, -1);
    EXPECT_FALSE(target.SamplePatches(bytes, false, false));
    auto flat = NewChart(1400, 90);   // windows of the horizontal pitch do not fit 9-pixel rows
    EXPECT_FALSE(target.SamplePatches(*flat, true, false));
    EXPECT_EQ(CColorTargetBase::GetPatch(*target.fMeasured, 0, 0)[0], 0);
}

TEST(ColorTarget, ImagesByKindAndPatchLists)
{
    CColorTargetSG sg;
    EXPECT_EQ(sg.GetImage(7), sg.fMeasured.get());
    EXPECT_EQ(sg.GetImage(-1), sg.fMeasured.get());
    EXPECT_EQ(sg.GetImage(CColorTargetBase::eTargetIllumination), sg.fIllumination.get());
    struct sCase {
        CColorTargetBase* target;
        int32_t masked, all;
    };
    CColorTargetDC dc;
    for (const sCase& c : {sCase{&sg, 82, 140}, sCase{&dc, 163, 240}}) {
        const std::unique_ptr<CMatrix3x> masked = c.target->GetPatchMatrix(CColorTargetBase::eTargetReference, true);
        const std::unique_ptr<CMatrix3x> all = c.target->GetPatchMatrix(CColorTargetBase::eTargetReference, false);
        EXPECT_EQ(masked->GetColumnCount(), c.masked);
        EXPECT_EQ(all->GetColumnCount(), c.all);
        EXPECT_EQ(c.target->GetMaskedPatchCount(), c.masked);
        // Column-major: the masked list starts at (1, 1), the full one at (0, 0) and then (0, 1).
        const Matrix3x1 first = CColorTargetBase::GetPatch(*c.target->fReference, 1, 1);
        EXPECT_EQ(masked->GetVector(0)[1], first[1]);
        EXPECT_EQ(all->GetVector(1)[1], CColorTargetBase::GetPatch(*c.target->fReference, 0, 1)[1]);
    }
    // The published rows of both tables.
    const Matrix3x1 grey = CColorTargetBase::GetPatch(*sg.fReference, 7, 4);
    EXPECT_EQ(grey[0], 0.1746);
    EXPECT_EQ(grey[2], 0.1491);
    EXPECT_EQ(CColorTargetBase::GetPatch(*sg.fReference, 1, 1)[0], 0.1337);
    EXPECT_EQ(CColorTargetBase::GetPatch(*dc.fReference, 9, 4)[1], 0.6592);
    EXPECT_EQ(CColorTargetBase::GetPatch(*dc.fReference, 0, 1)[2], 0.0293);
    EXPECT_FALSE(sg.IsMasked(10, 6));
    EXPECT_TRUE(sg.IsMasked(11, 6));
    EXPECT_FALSE(dc.IsMasked(18, 1));
    EXPECT_FALSE(dc.IsMasked(9, 5));
}

// A chart measured as the reference times one colour cast and one exposure: every patch has the
// same illumination factor, and both surfaces are flat at it.
TEST(ColorTarget, EvenLightGivesAFlatIllumination)
{
    CChartDumpFolder dumps;
    CColorTargetDC target;
    const Matrix3x1 cast(0.8, 1.0, 1.3);
    for (int32_t row = 0; row < target.fRows; ++row)
        for (int32_t column = 0; column < target.fColumns; ++column)
            CColorTargetBase::SetPatch(*target.fMeasured, column, row,
                                       CColorTargetBase::GetPatch(*target.fReference, column, row) * cast * 40000);
    const Matrix3x1 gains = target.Normalize();
    const Matrix3x1 white = CColorTargetBase::GetPatch(*target.fMeasured, 9, 4);
    EXPECT_DOUBLE_EQ(gains[0], white[1] / white[0]);
    EXPECT_EQ(gains[1], 1);
    EXPECT_DOUBLE_EQ(gains[2], white[1] / white[2]);
    const double factor = Illumination(target, 0, 0, 0);
    for (int32_t row = 0; row < target.fRows; ++row)
        for (int32_t column = 0; column < target.fColumns; ++column)
            for (int32_t channel = 0; channel < 3; ++channel)
                ASSERT_NEAR(Illumination(target, channel, column, row), factor, 1e-12 * factor);
    // The "illum" table: a row number and five values per patch on each of the 12 lines.
    std::ifstream csv(dumps.fPath + "illumW20H12.csv");
    ASSERT_TRUE(csv.good());
    int32_t lines = 0;
    for (std::string line; std::getline(csv, line); ++lines) {
        std::istringstream fields(line);
        int32_t count = 0;
        for (std::string field; std::getline(fields, field, ';'); ++count)
            EXPECT_NO_THROW(std::stod(field));
        EXPECT_EQ(count, 1 + 20 * 5);
        EXPECT_EQ(std::stoi(line.substr(0, 5)), lines);
    }
    EXPECT_EQ(lines, 12);
}

TEST(ColorTarget, GreyPatchSetsTheGainsOfThe14x10Chart)
{
    CChartDumpFolder dumps;
    CColorTargetSG target;
    std::mt19937 random(7);
    std::uniform_real_distribution<double> light(0.8, 1.1);
    for (int32_t row = 0; row < target.fRows; ++row)
        for (int32_t column = 0; column < target.fColumns; ++column)
            CColorTargetBase::SetPatch(*target.fMeasured, column, row,
                                       CColorTargetBase::GetPatch(*target.fReference, column, row) *
                                           Matrix3x1(0.9, 1, 1.2) * (30000 * light(random)));
    const Matrix3x1 gains = target.Normalize();
    EXPECT_NEAR(gains[1] * CColorTargetBase::GetPatch(*target.fNormalized, 7, 4)[1], 0.184187, 1e-15);
    const Matrix3x1 white = CColorTargetBase::GetPatch(*target.fMeasured, 6, 4);
    EXPECT_NEAR(gains[0] / gains[1], white[1] / white[0], 1e-12);
}

// Both surfaces of both layouts against scipy's natural cubic spline through the same knots.
TEST(ColorTarget, IlluminationSurfacesEqualNaturalSplines)
{
    if (!NumpyAvailable() || RunCommand(std::string(kSystemPython) + " -c 'import scipy'").fStatus != 0)
        GTEST_SKIP() << "python3 with numpy and scipy is not installed";
    const char* const model = R"(
from scipy.interpolate import CubicSpline
def S(xs, ys, x): return CubicSpline(xs, ys, bc_type='natural')(x)
cols = int(data[0]); rows = int(data[1]); R = data[2:2 + cols * rows].reshape(rows, cols)
if cols == 14:
    top, bottom, left, right = [1, 4, 7, 10, 12], [1, 4, 7, 10, 12], [2, 5, 8], [1, 4, 7]
    centre = np.mean([R[4, 6], R[4, 7], R[5, 6], R[5, 7]])
else:
    top, bottom, left, right = [1, 4, 7, 10, 13, 16, 19], [0, 3, 6, 9, 12, 15, 18], [2, 5, 8, 11], [0, 3, 6, 9]
    centre = np.mean([R[5, 11], R[6, 8]])
mc, mr = (cols - 1) / 2, (rows - 1) / 2
C = np.arange(cols); Rr = np.arange(rows)
T = S(top, R[0, top], C); B = S(bottom, R[rows - 1, bottom], C)
mid = S([0, mc, cols - 1], [S(left, R[left, 0], mr), centre, S(right, R[right, cols - 1], mr)], C)
ch1 = np.array([S([0, mr, rows - 1], [T[c], mid[c], B[c]], Rr) for c in C]).T
L = S(left, R[left, 0], Rr); Rt = S(right, R[right, cols - 1], Rr)
midr = S([0, mr, rows - 1], [S(top, R[0, top], mc), centre, S(bottom, R[rows - 1, bottom], mc)], Rr)
ch2 = np.array([S([0, mc, cols - 1], [L[r], midr[r], Rt[r]], C) for r in Rr])
out(ch1, ch2)
)";
    CColorTargetSG sg;
    CColorTargetDC dc;
    std::mt19937 random(11);
    std::uniform_real_distribution<double> ratio(0.5, 2.0);
    for (CColorTargetBase* target : {static_cast<CColorTargetBase*>(&sg), static_cast<CColorTargetBase*>(&dc)}) {
        std::vector<double> data = {double(target->fColumns), double(target->fRows)};
        for (int32_t row = 0; row < target->fRows; ++row)
            for (int32_t column = 0; column < target->fColumns; ++column)
                data.push_back(Illumination(*target, 0, column, row) = ratio(random));
        if (target == &sg) {
            sg.FitIlluminationRowsFirst();
            sg.FitIlluminationColumnsFirst();
        } else {
            dc.FitIlluminationRowsFirst();
            dc.FitIlluminationColumnsFirst();
        }
        std::vector<double> expected;
        ASSERT_TRUE(RunNumpy(model, data, expected));
        const int32_t patches = target->fColumns * target->fRows;
        ASSERT_EQ(expected.size(), size_t(2 * patches));
        for (int32_t k = 0; k < patches; ++k) {
            const int32_t column = k % target->fColumns, row = k / target->fColumns;
            EXPECT_NEAR(Illumination(*target, 1, column, row), expected[k], 1e-9) << column << ", " << row;
            EXPECT_NEAR(Illumination(*target, 2, column, row), expected[patches + k], 1e-9) << column << ", " << row;
        }
    }
}

TEST(ColorTarget, ToneFitsEqualALineAndAPolyline)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    CColorTargetSG target;
    target.fNormalized = std::make_unique<CGenImage>(*target.fMeasured, CGenImage::eAllocateCopy);
    // The neutrals a little off their reference; other patches anywhere, one above 1 and one at 0.
    std::mt19937 random(3);
    std::uniform_real_distribution<double> any(0.0, 0.95), off(0.9, 1.1);
    for (int32_t row = 0; row < 10; ++row)
        for (int32_t column = 0; column < 14; ++column)
            CColorTargetBase::SetPatch(*target.fNormalized, column, row, Matrix3x1(any(random), any(random), any(random)));
    for (const auto& cell : CColorTargetSG::kNeutralOrder) {
        const Matrix3x1 reference = CColorTargetBase::GetPatch(*target.fReference, cell[0], cell[1]);
        CColorTargetBase::SetPatch(*target.fNormalized, cell[0], cell[1],
                                   Matrix3x1(reference[0] / kTargetWhite[0], reference[1], reference[2] / kTargetWhite[2]) *
                                       (0.97 + 0.002 * (&cell - CColorTargetSG::kNeutralOrder)));
    }
    CColorTargetBase::SetPatch(*target.fNormalized, 0, 0, Matrix3x1(1.3, 0, 0.5));
    const CGenImage before(*target.fNormalized, CGenImage::eAllocateCopy);
    std::vector<double> data;
    auto value = [](const CGenImage& image, int32_t column, int32_t row, int32_t c) {
        return CColorTargetBase::GetPatch(image, column, row)[c];
    };
    for (int32_t c = 0; c < 3; ++c)
        for (const auto& cell : CColorTargetSG::kNeutralOrder) {
            data.push_back(value(before, cell[0], cell[1], c));
            data.push_back(value(*target.fReference, cell[0], cell[1], c) / kTargetWhite[c]);
        }
    for (int32_t k = 0; k < 140; ++k)
        for (int32_t c = 0; c < 3; ++c)
            data.push_back(value(before, k % 14, k / 14, c));
    std::vector<double> expected;
    ASSERT_TRUE(RunNumpy("w = [0.9642, 1.0, 0.82941]\n"
                         "pairs = data[:84].reshape(3, 14, 2); v = data[84:].reshape(140, 3)\n"
                         "line = [np.clip(np.polyval(np.polyfit(p[:, 0], p[:, 1], 1), v[:, c]), 0, 1) for c, p in enumerate(pairs)]\n"
                         "poly = [np.where(v[:, c] > 1, v[:, c], np.interp(v[:, c], np.r_[0, p[:, 0], 1], np.r_[0, p[:, 1], 1 / w[c]])) for c, p in enumerate(pairs)]\n"
                         "out(np.array(line), np.array(poly))",
                         data, expected));
    ASSERT_EQ(expected.size(), 2u * 3 * 140);
    for (int32_t c = 0; c < 3; ++c)
        target.LinearizeByRegression(c);
    for (int32_t c = 0; c < 3; ++c)
        for (int32_t k = 0; k < 140; ++k)
            ASSERT_NEAR(value(*target.fNormalized, k % 14, k / 14, c), expected[c * 140 + k], 1e-12) << c << " " << k;
    target.fNormalized = std::make_unique<CGenImage>(before, CGenImage::eAllocateCopy);
    for (int32_t c = 0; c < 3; ++c)
        target.LinearizeByGreyScale(c);
    for (int32_t c = 0; c < 3; ++c)
        for (int32_t k = 0; k < 140; ++k)
            ASSERT_NEAR(value(*target.fNormalized, k % 14, k / 14, c), expected[420 + c * 140 + k], 1e-12)
                << c << " " << k;
    EXPECT_EQ(value(*target.fNormalized, 0, 0, 0), 1.3);
    EXPECT_EQ(value(*target.fNormalized, 0, 0, 1), 0);
}
