#include "UColumnInterpolation.h"

#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "UGeometry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

struct sFrame {
    int32_t fWidth, fHeight;
    std::vector<uint16_t> fPixels;
    sFrame(int32_t width, int32_t height, uint16_t value = 0)
        : fWidth(width), fHeight(height), fPixels(size_t(width) * height, value)
    {
    }
    uint16_t& At(int32_t row, int32_t column) { return fPixels[size_t(row) * fWidth + column]; }
    uint16_t At(int32_t row, int32_t column) const { return fPixels[size_t(row) * fWidth + column]; }
    uint16_t* Row(int32_t row) { return fPixels.data() + int64_t(row) * fWidth; }
    void Correct(int32_t row, int32_t column, int32_t markRow = -10, int32_t mark = 0)
    {
        CorrectColumn(0, row, Row(row), fWidth, column, markRow, mark);
    }
};

// A 45-degree texture of period 4 around the pixel (8, 24): 1400 where (row + column) mod 4 is 1
// or 2, else 600. On the turned 4 x 4 grid of the texture test it alternates along one axis only.
sFrame TexturedFrame()
{
    sFrame frame(48, 24);
    for (int32_t r = 0; r < frame.fHeight; ++r)
        for (int32_t c = 0; c < frame.fWidth; ++c)
            frame.At(r, c) = (r + c) % 4 == 1 || (r + c) % 4 == 2 ? 1400 : 600;
    return frame;
}

} // namespace

TEST(ColumnInterpolation, FlatAreaGivesKMinusOne)
{
    // All fourteen gradients are 0: the ratio estimates give K - 1, the others K, and the
    // trimmed mean K - 1. Even columns rebuild rows y and y + 1, odd ones y + 1 and y + 2.
    const struct {
        int32_t fColumn, fFirstRow;
    } cases[] = {{24, 8}, {25, 9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fColumn);
        sFrame frame(48, 24, 1000);
        frame.At(c.fFirstRow, c.fColumn) = 0;
        frame.At(c.fFirstRow + 1, c.fColumn) = 0;
        sFrame expected = frame;
        expected.At(c.fFirstRow, c.fColumn) = 999;
        expected.At(c.fFirstRow + 1, c.fColumn) = 999;
        frame.Correct(8, c.fColumn);
        EXPECT_EQ(frame.fPixels, expected.fPixels);
    }
}

TEST(ColumnInterpolation, EdgeAlongTheRowKeepsBothSides)
{
    // Rows up to 8 at 1000, from 9 on at 3000: only the two horizontal directions have no
    // gradient, and their ratio estimates keep each pixel on its own side of the edge.
    sFrame frame(48, 24, 1000);
    for (int32_t r = 9; r < frame.fHeight; ++r)
        for (int32_t c = 0; c < frame.fWidth; ++c)
            frame.At(r, c) = 3000;
    frame.At(8, 24) = frame.At(9, 24) = 0;
    EXPECT_FALSE(HasFineTexture(&frame.At(8, 24), frame.fWidth));
    int32_t first[14], second[14];
    ColumnGradients(first, second, &frame.At(8, 24), frame.fWidth, false);
    for (int32_t j = 0; j < 14; ++j) {
        EXPECT_EQ(first[j] == 0, j == 6 || j == 11) << j;
        EXPECT_EQ(second[j] == 0, j == 6 || j == 11) << j;
    }
    frame.Correct(8, 24);
    EXPECT_EQ(frame.At(8, 24), 999);     // 1000 * 1000 / 1001
    EXPECT_EQ(frame.At(9, 24), 2999);    // 3000 * 3000 / 3001
}

TEST(ColumnInterpolation, NothingChangesWhenSwitchedOffOrOnAnOddRow)
{
    CInstalledDebugManager<> debug;
    sFrame frame(48, 24, 1000);
    frame.At(8, 24) = frame.At(9, 24) = 0;
    const std::vector<uint16_t> before = frame.fPixels;
    RefreshColumnCorrectionSwitch();

    frame.Correct(9, 24);
    EXPECT_EQ(frame.fPixels, before) << "odd row";

    std::string name = "NoColumnCorrection";
    debug.fManager.SetKey(name, false, 1);
    frame.Correct(8, 24);
    EXPECT_EQ(frame.fPixels, before) << "debug key";
    debug.fManager.RemoveKey(name, false);

    const std::string keyFile = debug.fFolder.Path() + "/Calibration.txt";
    std::ofstream(keyFile) << "NOCOLUMNCORRECTION\n";
    RefreshColumnCorrectionSwitch();
    frame.Correct(8, 24);
    EXPECT_EQ(frame.fPixels, before) << "service keyword";

    std::remove(keyFile.c_str());
    RefreshColumnCorrectionSwitch();
    frame.Correct(8, 24);
    EXPECT_EQ(frame.At(8, 24), 999);
}

TEST(ColumnInterpolation, FineTextureTakesTheKernels)
{
    // Second pixel (9, 24): rows 7 and 11 give 1400 - 600 each, row 9 gives 4 * 600 + 2 * 1400:
    // 6800 / 6 = 1133 (the refinement along the row leaves it: its energy is 1612). First pixel
    // (8, 24): 4 * 600 + 2 * 1133 = 4666, / 6 = 777.
    {
        sFrame frame = TexturedFrame();
        EXPECT_TRUE(HasFineTexture(&frame.At(8, 24), frame.fWidth));
        frame.Correct(8, 24);
        EXPECT_EQ(frame.At(9, 24), 1133);
        EXPECT_EQ(frame.At(8, 24), 777);
    }
    // Bright samples where the second pixel's kernel weighs -1 (and the texture test does not
    // look) make its sum negative: the pixel becomes 0, not a wrapped 65535. The first pixel's
    // kernel then sums 4 * 600 + 2 * 0.
    {
        sFrame frame = TexturedFrame();
        for (int32_t r : {7, 11})
            for (int32_t c : {23, 25})
                frame.At(r, c) = 65535;
        EXPECT_TRUE(HasFineTexture(&frame.At(8, 24), frame.fWidth));
        frame.Correct(8, 24);
        EXPECT_EQ(frame.At(9, 24), 0);
        EXPECT_EQ(frame.At(8, 24), 400);
    }
    // The same texture shifted by one column is found by the marker too.
    const sFrame frame = TexturedFrame();
    uint8_t marks[4] = {};
    MarkFineTexture(frame.fPixels.data(), frame.fWidth, frame.fHeight, CXRect(0, 8, 4, 9), marks);
    EXPECT_EQ(std::vector<uint8_t>(marks, marks + 4), (std::vector<uint8_t>{0, 0, 0, 1}));
}

TEST(ColumnInterpolation, MarkingClearsFourColumnsAroundBothPixels)
{
    const struct {
        int32_t fMarkRow, fMark;
        bool fMarked;
    } cases[] = {{8, 1, true}, {7, 1, true}, {10, 1, false}, {8, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fMarkRow) + " " + std::to_string(c.fMark));
        sFrame frame(48, 24, 1000);
        frame.Correct(8, 24, c.fMarkRow, c.fMark);
        for (int32_t r : {8, 9})
            for (int32_t col = 22; col <= 27; ++col) {
                const bool cleared = c.fMarked && col >= 23 && col <= 26;
                EXPECT_EQ(frame.At(r, col), cleared ? 0 : col == 24 ? 999 : 1000) << r << "," << col;
            }
    }
}

TEST(ColumnInterpolation, RefinementsLeaveFlatProfiles)
{
    // Profiles summing to 33 (along the row) and 25 (vertical) at most leave the pixel.
    sFrame frame(48, 3);
    frame.At(1, 24) = 20;
    frame.At(1, 26) = 13;
    EXPECT_EQ(RefineAlongRow(&frame.At(1, 24), frame.fWidth), 20);
    frame.At(1, 26) = 5;
    EXPECT_EQ(RefineVerticalEstimate(&frame.At(1, 24), frame.fWidth), 20);
}

TEST(ColumnInterpolation, VerticalRefinementMatchesPythonReference)
{
    if (!HasProgram("python3"))
        GTEST_SKIP() << "python3 is not installed";
    // The refinement written out from its definition: five recursive sections in 32-bit
    // arithmetic, the energies and the two tests.
    const char* script = R"(import sys
def wrap(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v >= 1 << 31 else v
def section(b, a, x, forward):
    n = 25; order = len(b) - 1; y = [0] * n
    for i in (range(n) if forward else range(n - 1, -1, -1)):
        reach = min(i, order) if forward else min(n - 1 - i, order)
        s = b[0] * x[i]
        for k in range(1, reach + 1):
            j = i - k if forward else i + k
            s += b[k] * x[j] - a[k] * y[j]
        y[i] = wrap(s) >> 12
    return y
def cascade(p, f, g):
    t = section(f[0], f[1], p, True); t = section(g[0], g[1], t, True)
    t = section(f[0], f[1], t, False); return section(g[0], g[1], t, False)
W = [-4, -4, 0, 21, 66, 128, 183, 205, 183, 128, 66, 21, 0, -4, -4]
def energy(v, off):
    return sum(W[n - 5] * ((((v[n] - off) ** 2) & 0xFFFFFFFF) >> 10) for n in range(5, 20))
A = ([505, 0, -1010, 0, 505], [4096, -1290, 4498, -923, 2309])
B = ([386, 0, -772, 0, 386], [4096, -1184, 3438, -508, 799])
C = ([1053, 0, -2106, 0, 1053], [4096, -1103, 689, -256, 718])
D = ([655, 1311, 655], [4096, -2437, 962])
E = ([3748, -7495, 3748], [4096, -7466, 3429])
def refine(P):
    s = sum(P)
    if -25 <= s <= 25: return P[12]
    mean = int(s / 26)
    lo, hi = min(P[:25]), max(P[:25])
    total, e1, e2 = energy(P, mean), energy(cascade(P, A, B), 0), energy(cascade(P, D, E), 0)
    if total < 160001 or e1 <= e2: return P[12]
    b3 = section(C[0], C[1], section(C[0], C[1], P, True), False)
    return max(lo, min(hi, mean + b3[12]))
for line in sys.stdin:
    print(refine([int(v) for v in line.split()]))
)";
    const std::vector<std::vector<int32_t>> profiles = {
        {2236, 2793, 2039, 1220, 1690, 2672, 2543, 1517, 1289, 2236, 2793, 2039, 1220,
         1690, 2672, 2543, 1517, 1289, 2236, 2793, 2039, 1220, 1690, 2672, 2543, 1517},
        {2236, 2799, 2257, 1360, 1347, 2236, 2799, 2257, 1360, 1347, 2236, 2799, 2257,
         1360, 1347, 2236, 2799, 2257, 1360, 1347, 2236, 2799, 2257, 1360, 1347, 2236},
        {1000, 1259, 1259, 1000, 741, 741, 1000, 1259, 1259, 1000, 741, 741, 1000,
         1259, 1259, 1000, 741, 741, 1000, 1259, 1259, 1000, 741, 741, 1000, 1259},
    };
    char base[] = "/tmp/zr-refine-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    const std::string folder = base;
    std::ofstream(folder + "/refine.py") << script;
    {
        std::ofstream input(folder + "/profiles.txt");
        for (const auto& p : profiles) {
            for (int32_t v : p)
                input << v << ' ';
            input << '\n';
        }
    }
    const sCommandResult result = RunCommand("python3 " + folder + "/refine.py < " + folder + "/profiles.txt");
    std::remove((folder + "/refine.py").c_str());
    std::remove((folder + "/profiles.txt").c_str());
    std::remove(folder.c_str());
    ASSERT_EQ(result.fStatus, 0) << result.fOutput;
    std::istringstream answers(result.fOutput);
    int32_t changed = 0;
    for (const auto& p : profiles) {
        // The pixel's row holds the even profile values; the rows above and below both hold the
        // odd ones, so that their mean is exact.
        sFrame frame(32, 3);
        for (int32_t m = 0; m < 13; ++m) {
            frame.At(1, 16 + 2 * m - 12) = uint16_t(p[size_t(2 * m)]);
            frame.At(0, 16 + 2 * m - 11) = frame.At(2, 16 + 2 * m - 11) = uint16_t(p[size_t(2 * m + 1)]);
        }
        int32_t expected = -1;
        answers >> expected;
        EXPECT_EQ(RefineVerticalEstimate(&frame.At(1, 16), frame.fWidth), expected);
        changed += expected != p[12];
    }
    EXPECT_EQ(changed, 2);   // two profiles take the filter, one is left
}

namespace {
// One page of samples between two pages that may not be touched: any read outside the frame
// faults, whatever the allocator would have placed there.
class cGuardedFrame {
public:
    static constexpr int32_t kWidth = 64, kRows = 32;   // 4096 bytes
    cGuardedFrame()
    {
        fPage = size_t(sysconf(_SC_PAGESIZE));
        fBase = mmap(nullptr, 3 * fPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (fBase == MAP_FAILED) {
            fBase = nullptr;
            return;
        }
        mprotect(fBase, fPage, PROT_NONE);
        mprotect(static_cast<char*>(fBase) + 2 * fPage, fPage, PROT_NONE);
    }
    ~cGuardedFrame()
    {
        if (fBase)
            munmap(fBase, 3 * fPage);
    }
    // The frame ends where the upper guard page starts.
    uint16_t* Pixels() const
    {
        return reinterpret_cast<uint16_t*>(static_cast<char*>(fBase) + 2 * fPage) - size_t(kWidth) * kRows;
    }
    bool Valid() const { return fBase && fPage >= size_t(kWidth) * kRows * 2; }

private:
    void* fBase = nullptr;
    size_t fPage = 0;
};
} // namespace

TEST(ColumnInterpolation, EdgesOfTheFrameAreNeverReadOutside)
{
    // A frame exactly the area's size (rows 100 to 131) between guard pages, with columns at both
    // edges listed: the columns within 17 of an edge and the rows too close to the area's ends
    // are left, and the rest is rebuilt as inside a larger frame.
    constexpr int32_t kWidth = cGuardedFrame::kWidth, kRows = cGuardedFrame::kRows;
    cGuardedFrame guarded;
    ASSERT_TRUE(guarded.Valid());
    std::mt19937 random(3);
    sFrame original(kWidth, kRows);
    for (auto& v : original.fPixels)
        v = uint16_t(2000 + random() % 3000);
    uint16_t* pixels = guarded.Pixels();
    std::copy(original.fPixels.begin(), original.fPixels.end(), pixels);
    std::vector<sDefectColumn> list;
    for (int32_t c = 0; c <= 20; ++c)
        list.push_back({uint16_t(c), 1});
    for (int32_t c = kWidth - 21; c < kWidth; ++c)
        list.push_back({uint16_t(c), 1});
    list.push_back({32, 1});
    list.push_back({36, 4});            // small-offset columns are not rebuilt
    CorrectColumnList(pixels, list.data(), int32_t(list.size()), CXRect(0, 100, kWidth, 100 + kRows));
    sFrame frame(kWidth, kRows);
    std::copy(pixels, pixels + size_t(kWidth) * kRows, frame.fPixels.begin());

    // The same content with 16 spare rows above and below, rebuilt row by row by hand.
    sFrame padded(kWidth, kRows + 32);
    std::copy(original.fPixels.begin(), original.fPixels.end(), padded.fPixels.begin() + 16 * kWidth);
    for (int32_t y = 106; y + 8 < 100 + kRows; ++y)
        for (const sDefectColumn& c : list)
            if (c.fType != 4)
                CorrectColumn(0, y, padded.Row(y - 100 + 16), kWidth, c.fColumn, 0, 0);
    const std::vector<uint16_t> inner(padded.fPixels.begin() + 16 * kWidth,
                                      padded.fPixels.begin() + (16 + kRows) * kWidth);
    EXPECT_EQ(frame.fPixels, inner);

    for (int32_t r = 0; r < kRows; ++r)
        for (int32_t c = 0; c < kWidth; ++c) {
            const bool edge = c < 17 || c > kWidth - 18;
            const bool rebuilt = c == 32 || (c >= 17 && c <= 20) || (c >= kWidth - 21 && c <= kWidth - 18);
            const bool rowsInside = r >= 6 && r <= kRows - 8;
            if (edge || !rebuilt || !rowsInside) {
                ASSERT_EQ(frame.At(r, c), original.At(r, c)) << r << "," << c;
            }
        }
    EXPECT_NE(frame.At(10, 32), original.At(10, 32));
}

TEST(ColumnInterpolation, WalshHadamardSequencyOrder)
{
    // A block alternating along its rows has its energy in the last sequency row only.
    int32_t in8[64], out8[64];
    for (int32_t i = 0; i < 64; ++i)
        in8[i] = i / 8 % 2 ? -1 : 1;
    WalshHadamard8x8(in8, out8);
    for (int32_t i = 0; i < 64; ++i)
        EXPECT_EQ(out8[i], i == 56 ? 64 : 0) << i;
    // Two sign changes along the columns: sequency 2 of the 4 x 4 transform.
    const int32_t in4[16] = {1, -1, -1, 1, 1, -1, -1, 1, 1, -1, -1, 1, 1, -1, -1, 1};
    int32_t out4[16];
    WalshHadamard4x4(in4, out4);
    for (int32_t i = 0; i < 16; ++i)
        EXPECT_EQ(out4[i], i == 2 ? 16 : 0) << i;
}
