#include "ColorTableFixture.h"
#include "NumpyReference.h"
#include "ScopedEnvironment.h"
#include "UColorCalculator.h"
#include "UColorCorrection.h"
#include "UResultCodes.h"
#include "UVectorMethods.h"
#include "UXMLLut.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A smooth, clearly non-identity grid over the table's ranges, moved by `shift` so that two
// tables can differ.
CXMLLut::tGrid BentGrid(const CXMLLut& table, double shift = 0)
{
    CXMLLut::tGrid grid;
    for (int32_t cr = table.GetCrStart(); cr <= table.GetCrEnd(); ++cr)
        for (int32_t cb = table.GetCbStart(); cb <= table.GetCbEnd(); ++cb) {
            grid.push_back(cb + 3 * std::sin(cb / 10.0) + 0.05 * cr + shift);
            grid.push_back(cr + 2 * std::cos(cr / 7.0) - 0.03 * cb - shift);
        }
    return grid;
}

// The table's node (cb, cr) of a grid over the table's own ranges.
const double* TableNode(const CXMLLut& table, const CXMLLut::tGrid& grid, int32_t cb, int32_t cr)
{
    const int32_t width = table.GetCbEnd() - table.GetCbStart() + 1;
    return grid.data() + 2 * ((cr - table.GetCrStart()) * width + (cb - table.GetCbStart()));
}

const double* Node(const CColorCorrection& cc, int32_t cb, int32_t cr)
{
    const int32_t width = cc.fCbEnd - cc.fCbStart + 1;
    return cc.fChromaGrid.data() + 2 * ((cr - cc.fCrStart) * width + (cb - cc.fCbStart));
}

std::vector<uint16_t> Ramp(int32_t offset)
{
    std::vector<uint16_t> table(CColorCorrection::kToneEntries);
    for (size_t i = 0; i < table.size(); ++i)
        table[i] = uint16_t(std::min<size_t>(i + offset, 65535));
    return table;
}

// Camera RGB (white-balanced) to luminance and chroma on the 16-bit scale, and back.
Matrix3x3 ToYCbCr()
{
    return Matrix3x3(kYCbCrMatrix) * Matrix3x3(1.2, -0.15, -0.05, -0.1, 1.15, -0.05, 0.02, -0.22, 1.2);
}

Matrix3x3 FromYCbCr()
{
    return Matrix3x3(kYCbCrMatrix).Inverse();
}

class ColorCorrectionSetup : public testing::Test {
protected:
    ColorCorrectionSetup() { EXPECT_TRUE(fTable.SetFlashStdTable(BentGrid(fTable))); }

    void Setup(CColorCorrection& cc, const CXMLLut& table, bool expand, int32_t temperature = 5000,
               const uint16_t* tone = nullptr)
    {
        cc.Setup(ToYCbCr(), FromYCbCr(), table, temperature, false, tone, nullptr, expand, true);
    }

    CColorTableFixture fFixture;
    CXMLLut fTable;
};

}   // namespace

TEST_F(ColorCorrectionSetup, ExpandsTheGridWhenAskedOrWhenTheKeySaysSo)
{
    const CXMLLut::tGrid source = BentGrid(fTable);
    const struct {
        const char* fKey;   // value of "ExpandLUT", or none
        bool fExpand;
        bool fExpanded;
    } cases[] = {
        {nullptr, false, false}, {nullptr, true, true}, {"0", true, false},
        {"1", false, true},      {"0", false, false},   {"2", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.fKey ? c.fKey : "unset") << " " << c.fExpand);
        CColorTableFixture fixture;   // a debug manager of its own for the key
        if (c.fKey)
            fixture.SetKey("ExpandLUT", std::stod(c.fKey));
        CColorCorrection cc;
        Setup(cc, fTable, c.fExpand);
        EXPECT_EQ(cc.fExpanded, c.fExpand);
        EXPECT_EQ(cc.fDivFactor, 32);
        if (!c.fExpanded) {
            EXPECT_EQ(std::vector<int32_t>({cc.fCbStart, cc.fCbEnd, cc.fCrStart, cc.fCrEnd}),
                      std::vector<int32_t>({-20, 84, -32, 56}));
            EXPECT_EQ(cc.fChromaGrid, source);
            continue;
        }
        ASSERT_EQ(std::vector<int32_t>({cc.fCbStart, cc.fCbEnd, cc.fCrStart, cc.fCrEnd}),
                  std::vector<int32_t>({-25, 139, -39, 68}));
        ASSERT_EQ(cc.fChromaGrid.size(), size_t(2 * 165 * 108));
        // Inside the table's ranges every node is the table's.
        for (int32_t cr : {-32, 0, 56})
            for (int32_t cb : {-20, 7, 84}) {
                EXPECT_EQ(Node(cc, cb, cr)[0], TableNode(fTable, source, cb, cr)[0]) << cb << "," << cr;
                EXPECT_EQ(Node(cc, cb, cr)[1], TableNode(fTable, source, cb, cr)[1]) << cb << "," << cr;
            }
        // The margins go on one unit per node from the edge nodes.
        const double* edge = TableNode(fTable, source, 84, 0);
        EXPECT_EQ(Node(cc, 139, 0)[0], edge[0] + 55);
        EXPECT_EQ(Node(cc, 139, 0)[1], edge[1]);
        const double* left = TableNode(fTable, source, -20, 10);
        EXPECT_EQ(Node(cc, -25, 10)[0], left[0] - 5);
        EXPECT_EQ(Node(cc, -25, 10)[1], left[1]);
        const double* corner = TableNode(fTable, source, -20, -32);
        EXPECT_EQ(Node(cc, -25, -39)[0], corner[0] - 5);
        EXPECT_EQ(Node(cc, -25, -39)[1], corner[1] - 7);
        const double* bottom = TableNode(fTable, source, 84, 56);
        EXPECT_EQ(Node(cc, 139, 68)[0], bottom[0] + 55);
        EXPECT_EQ(Node(cc, 139, 68)[1], bottom[1] + 12);
    }
}

TEST_F(ColorCorrectionSetup, ExpansionRefusesRangesThatDoNotHoldTheTable)
{
    CXMLLut::tGrid grid = {1, 2, 3};
    const struct {
        const char* fWhat;
        int32_t fCbStart, fCrStart, fCbEnd, fCrEnd;
    } cases[] = {
        {"Cb start inside", -19, -32, 84, 56},
        {"Cr end inside", -20, -32, 84, 55},
        {"too wide", -20, -32, 84 + CXMLLut::kMaxExpandedNodesPerSide, 56},
        {"end before start", 100, 100, -100, -100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        EXPECT_EQ(CXMLLut::ExpandChromaTable(fTable, grid, c.fCbStart, c.fCrStart, c.fCbEnd, c.fCrEnd, 5000, false),
                  kErrInvalidArgument);
        EXPECT_EQ(grid, CXMLLut::tGrid({1, 2, 3}));
    }
    // The table's own ranges give the table's grid.
    ASSERT_EQ(CXMLLut::ExpandChromaTable(fTable, grid, -20, -32, 84, 56, 5000, false), 0);
    EXPECT_EQ(grid, BentGrid(fTable));
}

TEST_F(ColorCorrectionSetup, RefillsTheGridOnlyWhenItsSourceChanges)
{
    CColorCorrection cc;
    // A first setup whose temperature and flags equal the record's initial ones still fills it.
    Setup(cc, fTable, false, 0);
    EXPECT_EQ(cc.fChromaGrid, BentGrid(fTable));

    const std::vector<uint16_t> first = Ramp(3), second = Ramp(9);
    Setup(cc, fTable, true, 5000, first.data());
    cc.fChromaGrid[0] = -1234;   // a mark: survives as long as nothing refills the grid
    Setup(cc, fTable, true, 5000, second.data());
    EXPECT_EQ(cc.fChromaGrid[0], -1234);
    EXPECT_EQ(cc.fToneTable, second);
    Setup(cc, fTable, true, 5000);   // no tone table given: the present one stays
    EXPECT_EQ(cc.fToneTable, second);

    // Another table with other grids at the same temperature and flags takes effect.
    CXMLLut other;
    ASSERT_TRUE(other.SetFlashStdTable(BentGrid(other, 2.5)));
    Setup(cc, other, true, 5000);
    EXPECT_EQ(Node(cc, 0, 0)[0], TableNode(other, BentGrid(other, 2.5), 0, 0)[0]);
    EXPECT_EQ(Node(cc, 139, 0)[0], TableNode(other, BentGrid(other, 2.5), 84, 0)[0] + 55);
    EXPECT_NE(cc.fChromaGrid[0], -1234);

    // And so does each of the temperature, the reproduction and the expand flag.
    cc.fChromaGrid[0] = -1234;
    Setup(cc, other, false, 5000);
    EXPECT_EQ(cc.fChromaGrid, BentGrid(other, 2.5));
    cc.fChromaGrid[0] = -1234;
    cc.Setup(ToYCbCr(), FromYCbCr(), other, 5000, true, nullptr, nullptr, false, true);
    EXPECT_EQ(cc.fChromaGrid[0], -20);   // the reproduction grid: the identity of the defaults
    EXPECT_EQ(cc.fChromaGrid[1], -32);
    EXPECT_TRUE(cc.fReproduction);
    cc.fChromaGrid[0] = -1234;
    cc.Setup(ToYCbCr(), FromYCbCr(), other, 5100, true, nullptr, nullptr, false, true);
    EXPECT_EQ(cc.fChromaGrid[0], -20);
    EXPECT_EQ(cc.fTemperature, 5100);
}

TEST_F(ColorCorrectionSetup, CopyOwnsItsGridAndTables)
{
    CColorCorrection cc;
    const std::vector<uint16_t> tone = Ramp(5);
    Setup(cc, fTable, true, 5000, tone.data());
    cc.fDesatFull = 3000;
    const CColorCorrection copy(cc);
    EXPECT_EQ(copy.fChromaGrid, cc.fChromaGrid);
    EXPECT_NE(copy.fChromaGrid.data(), cc.fChromaGrid.data());
    EXPECT_NE(copy.fToneTable.data(), cc.fToneTable.data());
    EXPECT_EQ(copy.fDesatFull, 3000);
    EXPECT_EQ(copy.fCbEnd, 139);
    EXPECT_TRUE(copy.fAllowVector);
    cc.fChromaGrid[5] = 99;
    cc.fToneTable[5] = 0;
    cc.fSecondToneTable[5] = 0;
    EXPECT_NE(copy.fChromaGrid[5], 99);
    EXPECT_EQ(copy.fToneTable[5], 10);
    EXPECT_EQ(copy.fSecondToneTable[5], 5);
    // The copy decides on its next setup from its own history.
    CColorCorrection again(copy);
    Setup(again, fTable, true, 5000);
    EXPECT_EQ(again.fChromaGrid, copy.fChromaGrid);
}

TEST_F(ColorCorrectionSetup, PixelsThroughTheLineKernel)
{
    CColorCorrection cc;
    Setup(cc, fTable, true);
    const CVectorMethods plain;
    uint16_t out[3];

    // Luminance 0 or less is black.
    const uint16_t dark[3] = {0, 0, 0};
    plain.ColorCorrectLine(cc, out, dark, 1, false);
    EXPECT_EQ(std::vector<uint16_t>(out, out + 3), std::vector<uint16_t>({0, 0, 0}));
    CColorCorrection negative(cc);
    negative.fToYCbCr = Matrix3x3(-0.3, -0.6, -0.1, 0, 0, 0, 0, 0, 0);
    const uint16_t bright[3] = {30000, 1000, 5000};
    plain.ColorCorrectLine(negative, out, bright, 1, false);
    EXPECT_EQ(std::vector<uint16_t>(out, out + 3), std::vector<uint16_t>({0, 0, 0}));

    // r = g = b keeps no chroma: exactly (Y, Y, Y).
    for (uint16_t v : {10, 1000, 40000}) {
        const uint16_t grey[3] = {v, v, v};
        const double y = ToYCbCr().GetRow(0)[0] * v + ToYCbCr().GetRow(0)[1] * v + ToYCbCr().GetRow(0)[2] * v;
        plain.ColorCorrectLine(cc, out, grey, 1, true);
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(out[c], uint16_t(y)) << v;
    }

    // With an identity grid and chroma factor 1 the result is the matrices' own.
    CXMLLut identity;
    CColorCorrection unbent;
    Setup(unbent, identity, true);
    unbent.fGreyHigh = unbent.fGreyLow = 0;
    Matrix3x3 back = FromYCbCr();
    back.SetColumn(0, Matrix3x1(1, 1, 1));
    const Matrix3x3 whole = back * ToYCbCr();
    const uint16_t pixels[][3] = {{20000, 15000, 9000}, {3000, 6000, 2500}, {40000, 41000, 30000}, {800, 700, 1500}};
    for (const auto& pixel : pixels) {
        plain.ColorCorrectLine(unbent, out, pixel, 1, true);
        const Matrix3x1 expected = whole * Matrix3x1(pixel[0], pixel[1], pixel[2]);
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(out[c], expected[c], 1.0) << pixel[0] << " channel " << c;
    }
}

TEST_F(ColorCorrectionSetup, DumpsTheGridContinuedOnto128Nodes)
{
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("zr-chroma-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder);
    CScopedEnvironment environment;
    environment.Set("ZR_DUMP_DIR", folder.string().c_str());
    CColorCorrection cc;
    EXPECT_EQ(cc.DumpChromaValues(), kErrFailed);   // no grid yet
    Setup(cc, fTable, false);
    ASSERT_EQ(cc.DumpChromaValues(), 0);

    const auto read = [](const std::filesystem::path& path) {
        std::vector<std::string> lines;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    };
    const auto text = [](double v) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%f,", v);
        return std::string(buffer);
    };
    const std::vector<std::string> cb = read(folder / "cbValues.txt"), cr = read(folder / "crValues.txt");
    ASSERT_EQ(cb.size(), 128u * 128u);
    ASSERT_EQ(cr.size(), 128u * 128u);
    const CXMLLut::tGrid& g = cc.fChromaGrid;   // 105 x 89 nodes
    const auto at = [&g](int32_t column, int32_t row, int c) { return g[2 * (row * 105 + column) + c]; };
    EXPECT_EQ(cb[0], text(at(0, 0, 0)));
    EXPECT_EQ(cr[3 * 128 + 104], text(at(104, 3, 1)));
    // Past the last column: t + (o - p), then Cb steps by one and Cr stays.
    const double cb105 = at(104, 3, 0) + (at(103, 3, 0) - at(102, 3, 0));
    const double cr105 = at(104, 3, 1) + (at(103, 3, 1) - at(102, 3, 1));
    EXPECT_EQ(cb[3 * 128 + 105], text(cb105));
    EXPECT_EQ(cr[3 * 128 + 105], text(cr105));
    EXPECT_EQ(cb[3 * 128 + 127], text(cb105 + 22));
    EXPECT_EQ(cr[3 * 128 + 127], text(cr105));
    // Below the last row, column by column, Cr stepping.
    const double cb89 = at(10, 88, 0) + (at(10, 87, 0) - at(10, 86, 0));
    const double cr89 = at(10, 88, 1) + (at(10, 87, 1) - at(10, 86, 1));
    EXPECT_EQ(cb[89 * 128 + 10], text(cb89));
    EXPECT_EQ(cr[89 * 128 + 10], text(cr89));
    EXPECT_EQ(cb[127 * 128 + 10], text(cb89));
    EXPECT_EQ(cr[127 * 128 + 10], text(cr89 + 38));
    std::filesystem::remove_all(folder);
}

// The line kernel against a short numpy implementation of the per-pixel model, on a million
// seeded pixels: the one-pixel path within one unit, the four-pixel path within the rounding
// and single precision it documents (and with its luminance of at least 1).
TEST_F(ColorCorrectionSetup, LineKernelAgreesWithAnIndependentModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    CColorCorrection cc;
    Setup(cc, fTable, true);
    // Desaturation of the shadows: linear below 1000, a quadratic up to 4000 that meets 1 there.
    cc.fDesatKnee = 1000;
    cc.fDesatFull = 4000;
    cc.fDesatSlope = 0.4 / 1000;
    cc.fDesatA = -0.6 / 9e6;
    cc.fDesatB = 0.6 * 8000 / 9e6;
    cc.fDesatC = 1 - 4000 * cc.fDesatB - 16e6 * cc.fDesatA;
    ASSERT_NEAR(cc.fDesatA * 1e6 + cc.fDesatB * 1000 + cc.fDesatC, 0.4, 1e-9);

    constexpr int32_t kPixels = 1000000;
    std::vector<uint16_t> pixels(3 * size_t(kPixels));
    std::mt19937 random(52);
    std::uniform_int_distribution<int32_t> any(0, 65535), level(0, 60000), spread(-600, 600);
    for (int32_t p = 0; p < kPixels; ++p) {
        uint16_t* px = &pixels[3 * size_t(p)];
        if (p % 2 == 0) {   // near grey, where the grey protection works
            const int32_t base = level(random);
            for (int c = 0; c < 3; ++c)
                px[c] = uint16_t(std::clamp(base + spread(random) * base / 6000, 0, 65535));
        } else {
            for (int c = 0; c < 3; ++c)
                px[c] = uint16_t(any(random) >> (p % 6 == 1 ? 4 : 0));
        }
    }
    // Both paths of the kernel first; the model then judges their results.
    const CVectorMethods plain;
    const CVectorMethodsSSE2 vector;
    std::vector<uint16_t> onePixel(pixels.size()), fourPixel(pixels.size());
    plain.ColorCorrectLine(cc, onePixel.data(), pixels.data(), kPixels, false);
    vector.ColorCorrectLine(cc, fourPixel.data(), pixels.data(), kPixels, false);
    char path[] = "/tmp/zr-ccpixels-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        std::ofstream out(path, std::ios::binary);
        for (const std::vector<uint16_t>* block : {&pixels, &onePixel, &fourPixel})
            out.write(reinterpret_cast<const char*>(block->data()), std::streamsize(block->size() * sizeof(uint16_t)));
    }
    std::vector<double> data(cc.fToYCbCr.fElement, cc.fToYCbCr.fElement + 9);
    data.insert(data.end(), cc.fFromYCbCr.fElement, cc.fFromYCbCr.fElement + 9);
    for (double v : {cc.fGreyHigh, cc.fGreyLow, cc.fDesatFull, cc.fDesatKnee, cc.fDesatA, cc.fDesatB, cc.fDesatC,
                     cc.fDesatSlope, double(cc.fCbStart), double(cc.fCbEnd), double(cc.fCrStart), double(cc.fCrEnd),
                     double(cc.fDivFactor)})
        data.push_back(v);
    data.insert(data.end(), cc.fChromaGrid.begin(), cc.fChromaGrid.end());
    // Written from the model's steps: luminance, grey protection, the grid position, bilinear
    // interpolation, the desaturation (by the brightest channel at full chroma), and chroma back to RGB, giving the values before the tone table
    // (the identity here). The one-pixel path truncates them; the four-pixel path rounds them and
    // works with a luminance of at least 1, so pixels darker than that are left out for it.
    const std::string script = std::string(R"(
to = data[0:9].reshape(3, 3); back = data[9:18].reshape(3, 3)
grey_high, grey_low, full, knee, qa, qb, qc, slope = data[18:26]
cb0, cb1, cr0, cr1, h = [int(v) for v in data[26:31]]
grid = data[31:].reshape(cr1 - cr0 + 1, cb1 - cb0 + 1, 2)
pixels, one, four = np.fromfile(')") + path + R"(', dtype='<u2').reshape(3, -1, 3)
worst_one = worst_four = 0.0; compared = 0
for first in range(0, len(pixels), 65536):   # in slices, so that memory is reused
    part = slice(first, first + 65536)
    rgb = pixels[part].astype(np.float64)
    Y = rgb @ to[0]
    m = rgb.mean(axis=1)
    dev = np.abs(rgb - m[:, None]).max(axis=1)
    with np.errstate(divide='ignore', invalid='ignore'):
        grey = np.where(m * grey_high > dev, (dev / m - grey_low) / (grey_high - grey_low), 1.0)
        u = np.clip((rgb @ to[1]) * h / Y - cb0, 0, cb1 - cb0 - 1)
        v = np.clip((rgb @ to[2]) * h / Y - cr0, 0, cr1 - cr0 - 1)
    u = np.nan_to_num(u); v = np.nan_to_num(v)
    iu = np.floor(u).astype(int); iv = np.floor(v).astype(int); fu = u - iu; fv = v - iv
    g = (grid[iv, iu] * ((1 - fu) * (1 - fv))[:, None] + grid[iv, iu + 1] * (fu * (1 - fv))[:, None]
         + grid[iv + 1, iu] * ((1 - fu) * fv)[:, None] + grid[iv + 1, iu + 1] * (fu * fv)[:, None])
    # The desaturation judges the pixel by its brightest channel with the chroma whole.
    most = (g[:, 0:1] * (back[:, 1] / h)[None, :] + g[:, 1:2] * (back[:, 2] / h)[None, :]).max(axis=1)
    L = Y * (1 + np.maximum(most, 0))
    desat = np.where(L > full, 1.0, np.where(L > knee, qa * L * L + qb * L + qc, slope * L))
    with np.errstate(invalid='ignore'):
        k = np.maximum(np.minimum(desat, grey), 0)
    chroma = g * (k * Y)[:, None]
    result = Y[:, None] + chroma[:, 0:1] * (back[:, 1] / h)[None, :] + chroma[:, 1:2] * (back[:, 2] / h)[None, :]
    result[Y <= 0] = 0
    truncated = np.where(result >= 1, np.floor(np.minimum(result, 65535)), 0)
    worst_one = max(worst_one, np.abs(one[part] - truncated).max())
    lit = Y >= 1
    rounded = np.rint(np.clip(result[lit], 0, 65535))
    worst_four = max(worst_four, np.abs(four[part][lit] - rounded).max(initial=0))
    compared += int(lit.sum())
out(worst_one, worst_four, compared)
)";
    std::vector<double> results;
    const bool ran = RunNumpy(script, data, results);
    std::remove(path);
    ASSERT_TRUE(ran);
    ASSERT_EQ(results.size(), 3u);
    const double worstPlain = results[0], worstVector = results[1];
    EXPECT_GT(results[2], kPixels * 0.9);
    EXPECT_LE(worstPlain, 1);
    EXPECT_LE(worstVector, 1);
}
