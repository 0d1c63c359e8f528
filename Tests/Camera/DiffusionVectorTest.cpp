// The diffusion filter's vector kernels: their stated departures from the portable kernels, a
// lane-by-lane model in numpy on random rows, and the driver's choice of path.
#include "UMorvaneCFCalibration.h"

#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "UCalibrationBlockWriter.h"
#include "UDebugManager.h"
#include "URawCorrection.h"
#include "USystemHelpers.h"
#include "UStream.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <unistd.h>

namespace {
constexpr uint32_t kShift = 14;
constexpr int16_t kOne = 1 << kShift;

// The vector form and its portable twin for one black offset and displacement choice.
void RunForm(bool vector, bool blackForm, bool displaced, uint16_t* out, const std::vector<uint16_t>& p,
             const std::vector<uint16_t>& c, const std::vector<uint16_t>& n, const sDiffusionParams& q,
             const int32_t* table, int32_t black)
{
    const int32_t w = int32_t(c.size());
    if (vector) {
        if (displaced)
            blackForm ? DiffusionRowKernelDisplacedSSE2(out, p.data(), c.data(), n.data(), w, q, kShift, table, black)
                      : DiffusionRowKernelDisplacedSSE2(out, p.data(), c.data(), n.data(), w, q, kShift, table);
        else
            blackForm ? DiffusionRowKernelSSE2(out, p.data(), c.data(), n.data(), w, q, kShift, table, black)
                      : DiffusionRowKernelSSE2(out, p.data(), c.data(), n.data(), w, q, kShift, table);
    } else {
        if (displaced)
            blackForm ? DiffusionRowKernelDisplaced(out, p.data(), c.data(), n.data(), w, q, kShift, table, black)
                      : DiffusionRowKernelDisplaced(out, p.data(), c.data(), n.data(), w, q, kShift, table);
        else
            blackForm ? DiffusionRowKernel(out, p.data(), c.data(), n.data(), w, q, kShift, table, black)
                      : DiffusionRowKernel(out, p.data(), c.data(), n.data(), w, q, kShift, table);
    }
}

std::vector<uint16_t> Kernel(bool vector, bool blackForm, bool displaced, const std::vector<uint16_t>& p,
                          const std::vector<uint16_t>& c, const std::vector<uint16_t>& n, const sDiffusionParams& q,
                          const int32_t* table = nullptr, int32_t black = 0)
{
    std::vector<uint16_t> out(c.size(), 0xABCD);
    RunForm(vector, blackForm, displaced, out.data(), p, c, n, q, table, black);
    return out;
}

std::vector<uint16_t> Random(std::mt19937& random, int32_t width, int32_t low = 0, int32_t spread = 65536)
{
    std::vector<uint16_t> row(static_cast<size_t>(width));
    for (uint16_t& v : row)
        v = uint16_t(low + int32_t(random() % uint32_t(spread)));
    return row;
}

sDiffusionParams Centre()
{
    sDiffusionParams q;
    q.fCentreEven = q.fCentreOdd = kOne;
    return q;
}

int32_t LastBlockEnd(int32_t width)
{
    return width >= 10 ? (width - 2) / 8 * 8 : 0;
}

// A gain table of breakpoints (x, even weight, odd weight), closed by a pair at 0x7FFF.
std::vector<int32_t> Table(const std::vector<std::array<int32_t, 3>>& points)
{
    std::vector<int32_t> table(452, 0);
    size_t k = 0;
    for (const auto& point : points) {
        table[k++] = int32_t(uint32_t(point[1]) << 16 | uint32_t(point[0]));
        table[k++] = int32_t(uint32_t(point[2]) << 16 | uint32_t(point[0]));
    }
    const auto& last = points.back();
    table[k++] = int32_t(uint32_t(last[1]) << 16 | 0x7FFF);
    table[k++] = int32_t(uint32_t(last[2]) << 16 | 0x7FFF);
    return table;
}
}   // namespace

TEST(DiffusionVector, CentreWeightOneClearsTheLowestBitOfTheVectorColumnsOnly)
{
    std::mt19937 random(7);
    for (int32_t width : {10, 17, 18, 26, 40}) {
        for (int32_t black : {0, 512}) {
            SCOPED_TRACE(testing::Message() << "width " << width << " black " << black);
            const std::vector<uint16_t> p = Random(random, width), c = Random(random, width, 600, 60000),
                                        n = Random(random, width);
            const std::vector<uint16_t> out = Kernel(true, black != 0, false, p, c, n, Centre(), nullptr, black);
            const int32_t e = LastBlockEnd(width);
            for (int32_t x = 0; x < width; ++x)
                EXPECT_EQ(out[size_t(x)], x >= 1 && x < e ? c[size_t(x)] & ~1 : c[size_t(x)]) << x;
            const std::vector<uint16_t> full(size_t(width), 65535);
            const std::vector<uint16_t> top = Kernel(true, black != 0, false, full, full, full, Centre(), nullptr, black);
            for (int32_t x = 0; x < width; ++x)
                EXPECT_EQ(top[size_t(x)], x >= 1 && x < e ? 65534 : 65535) << x;
        }
    }
}

TEST(DiffusionVector, ShortRowsAndTheTailAreThePortableArithmetic)
{
    std::mt19937 random(8);
    sDiffusionParams q = Centre();
    q.fUpEven = 700;
    q.fUpOdd = -300;
    q.fDownEven = 250;
    q.fDownOdd = 900;
    q.fCentreEven = 15000;
    const std::vector<int32_t> table = Table({{0, 16000, 15800}, {5, 16400, 16000}});
    for (int32_t width = 1; width <= 10; ++width) {
        for (int32_t form = 0; form < 4; ++form) {
            const bool blackForm = form & 1, displaced = form & 2;
            sDiffusionParams r = q;
            r.fDisplacementOdd = displaced ? 3000 : 0;
            r.fDisplacementEven = displaced ? 5000 : 0;
            const std::vector<uint16_t> p = Random(random, width), c = Random(random, width), n = Random(random, width);
            for (const int32_t* t : {static_cast<const int32_t*>(nullptr), table.data()}) {
                SCOPED_TRACE(testing::Message() << "width " << width << " form " << form << " table " << (t != nullptr));
                const std::vector<uint16_t> vector = Kernel(true, blackForm, displaced, p, c, n, r, t, 333);
                const std::vector<uint16_t> portable = Kernel(false, blackForm, displaced, p, c, n, r, t, 333);
                if (width <= 9) {
                    EXPECT_EQ(vector, portable);
                } else {
                    // One block covers columns 1 to 8; column 8 again and 9 are portable.
                    EXPECT_EQ(vector[0], portable[0]);
                    EXPECT_EQ(vector[8], portable[8]);
                    EXPECT_EQ(vector[9], portable[9]);
                    for (int32_t x = 1; x < 8; ++x)
                        EXPECT_EQ(vector[size_t(x)] & 1, 0) << x;
                }
            }
        }
    }
}

TEST(DiffusionVector, DisplacementActsOnHalvedDifferences)
{
    // An even pixel with a previous-row sample 1000 higher; only the previous row has a weight.
    const int32_t width = 20, column = 4;
    const int16_t d = 30000, up = 2000;
    sDiffusionParams q;
    q.fUpEven = q.fUpOdd = up;
    q.fDisplacementOdd = q.fDisplacementEven = d;
    std::vector<uint16_t> p(size_t(width), 0), c(size_t(width), 0), n(size_t(width), 0);
    c[column] = 2000;
    p[column] = 3000;
    const int32_t one = 1 << kShift;
    const std::vector<uint16_t> vector = Kernel(true, false, true, p, c, n, q);
    const std::vector<uint16_t> portable = Kernel(false, false, true, p, c, n, q);
    const int32_t vectorWeight = (up * (one + ((500 * d) >> 16))) >> kShift;
    const int32_t portableWeight = (up * (one + ((1000 * d) >> 16))) >> kShift;
    EXPECT_EQ(vector[column], 2 * ((vectorWeight * 1500) >> kShift));
    EXPECT_EQ(portable[column], (portableWeight * 3000) >> kShift);
    EXPECT_NE(vectorWeight, portableWeight);

    // The last W - e columns are portable in the displaced forms, odd ones as well.
    std::mt19937 random(9);
    sDiffusionParams r = Centre();
    r.fUpEven = r.fUpOdd = 900;
    r.fDownEven = r.fDownOdd = -400;
    r.fDisplacementOdd = 7000;
    r.fDisplacementEven = -3000;
    for (int32_t w : {21, 25, 33}) {
        const std::vector<uint16_t> rp = Random(random, w), rc = Random(random, w), rn = Random(random, w);
        for (bool blackForm : {false, true}) {
            const std::vector<uint16_t> a = Kernel(true, blackForm, true, rp, rc, rn, r, nullptr, 1001);
            const std::vector<uint16_t> b = Kernel(false, blackForm, true, rp, rc, rn, r, nullptr, 1001);
            for (int32_t x = LastBlockEnd(w); x < w; ++x)
                EXPECT_EQ(a[size_t(x)], b[size_t(x)]) << "width " << w << " column " << x;
        }
    }
}

TEST(DiffusionVector, ABreakpointInsideABlockIsExtrapolatedUntilTheNextBlock)
{
    // Rising by a quarter a column to column 12, then falling by a quarter to column 40.
    const int32_t width = 40;
    const std::vector<int32_t> table = Table({{0, 12000, 12000}, {12, 12003, 12003}, {40, 11996, 11996}});
    const std::vector<uint16_t> zero(size_t(width), 0), c(size_t(width), 2 << kShift);
    const std::vector<uint16_t> out = Kernel(true, false, false, zero, c, zero, sDiffusionParams(), table.data());
    // The output is 2 * ((weight * C / 2) >> s) = 2 * weight with C = 2^(s+1).
    for (int32_t x = 9; x <= 16; ++x)
        EXPECT_EQ(out[size_t(x)], 2 * (12000 + ((16384 * x) >> 16))) << x;
    for (int32_t x = 17; x <= 24; ++x)
        EXPECT_EQ(out[size_t(x)], 2 * (12003 + ((-16384 * (x - 12)) >> 16))) << x;
}

TEST(DiffusionVector, PortableAndVectorDifferOnlyByTheHalving)
{
    std::mt19937 random(10);
    const std::vector<int32_t> flat = Table({{0, 15000, 15300}, {30, 15000, 15300}, {77, 14500, 14500}});
    for (int32_t trial = 0; trial < 200; ++trial) {
        const int32_t width = 1 + int32_t(random() % 90);
        sDiffusionParams q;
        // Weights whose magnitudes sum to at most 2^s: the halving then loses less than one unit
        // before the two floors.
        q.fUpEven = int16_t(int32_t(random() % 601) - 300);
        q.fUpOdd = int16_t(int32_t(random() % 601) - 300);
        q.fDownEven = int16_t(int32_t(random() % 601) - 300);
        q.fDownOdd = int16_t(int32_t(random() % 601) - 300);
        q.fCentreEven = int16_t(14000 + int32_t(random() % 1500));
        q.fCentreOdd = int16_t(14000 + int32_t(random() % 1500));
        const bool blackForm = trial & 1;
        const int32_t black = blackForm ? int32_t(random() % 2048) : 0;
        const std::vector<uint16_t> p = Random(random, width, 0, 60000), c = Random(random, width, 0, 60000),
                                    n = Random(random, width, 0, 60000);
        const int32_t* table = trial & 2 ? flat.data() : nullptr;
        const std::vector<uint16_t> a = Kernel(true, blackForm, false, p, c, n, q, table, black);
        const std::vector<uint16_t> b = Kernel(false, blackForm, false, p, c, n, q, table, black);
        const int32_t e = LastBlockEnd(width);
        for (int32_t x = 0; x < width; ++x) {
            SCOPED_TRACE(testing::Message() << "trial " << trial << " column " << x);
            if (x >= 1 && x < e) {
                EXPECT_EQ(a[size_t(x)] & 1, 0);
                EXPECT_LE(a[size_t(x)], 65534);
                // Beyond the flat segments the table ramps between two breakpoints; only the
                // flat ones are free of slope rounding. An odd black offset loses its lowest bit
                // to the halving as well.
                if (!table || x < 30)
                    EXPECT_LE(std::abs(int32_t(a[size_t(x)]) - int32_t(b[size_t(x)])), 2 + (black & 1));
            } else {
                EXPECT_EQ(a[size_t(x)], b[size_t(x)]);
            }
        }
    }
}

namespace {
void Put(std::vector<int32_t>& stream, const std::vector<uint16_t>& row)
{
    stream.insert(stream.end(), row.begin(), row.end());
}
}   // namespace

TEST(DiffusionVector, EqualsTheLaneModelBitForBit)
{
    if (access(kSystemPython, X_OK) != 0)
        GTEST_SKIP() << "no system python3";
    std::mt19937 random(11);
    const auto draw = [&](int32_t low, int32_t high) { return low + int32_t(random() % uint32_t(high - low + 1)); };
    // Flat segments, a steep rise of more than half a weight unit per column (its slope does not
    // fit 16 bits), breakpoints inside blocks, and one the first block's segment ends in.
    const std::vector<std::vector<int32_t>> tables = {
        Table({{0, 16384, 16000}, {20, 16384, 16000}}),
        Table({{0, 15000, 15500}, {4, 18000, 19000}, {13, 18200, 18900}, {30, 15000, 16000}, {41, 16384, 16384}}),
        Table({{0, 16000, 16100}, {21, 16100, 15900}, {22, 20000, 12000}, {3000, 16500, 16600}, {9001, 15000, 17000}}),
        Table({{0, 40000, 30000}, {9, 41000, 29000}, {100, 20000, 16000}}),
    };
    struct sCase {
        int32_t fWidth;
        bool fBlack, fDisplaced;
        int32_t fTable;
    };
    std::vector<sCase> cases;
    std::vector<int32_t> stream = {0};
    std::vector<int32_t> widths;
    for (int32_t w = 1; w <= 67; ++w)
        widths.push_back(w);
    widths.push_back(12000);
    std::vector<std::vector<uint16_t>> rows;
    std::vector<sDiffusionParams> params;
    for (int32_t width : widths) {
        for (int32_t form = 0; form < 4; ++form) {
            for (int32_t t = -1; t < int32_t(tables.size()); ++t) {
                if (width < 100 && t >= 0 && (width + t) % 2)
                    continue;     // half the short rows per table keep the model quick
                const sCase c = {width, (form & 1) != 0, (form & 2) != 0, t};
                sDiffusionParams q;
                q.fUpEven = int16_t(draw(-3000, 3000));
                q.fUpOdd = int16_t(draw(-3000, 3000));
                q.fDownEven = int16_t(draw(-3000, 3000));
                q.fDownOdd = int16_t(draw(-3000, 3000));
                q.fCentreEven = int16_t(draw(12000, 20000));
                q.fCentreOdd = int16_t(draw(12000, 20000));
                q.fDisplacementOdd = int16_t(c.fDisplaced ? draw(-32768, 32767) | 1 : 0);
                q.fDisplacementEven = int16_t(c.fDisplaced ? draw(-32768, 32767) : 0);
                const int32_t black = c.fBlack ? draw(1, 4095) : 0;
                const std::vector<uint16_t> p = Random(random, width), cr = Random(random, width),
                                            n = Random(random, width);
                stream.insert(stream.end(), {width, c.fDisplaced, c.fBlack, int32_t(kShift), black});
                const int16_t* words = reinterpret_cast<const int16_t*>(&q);
                for (int32_t k = 0; k < 16; ++k)
                    stream.push_back(words[k]);
                if (t < 0) {
                    stream.push_back(0);
                } else {
                    stream.push_back(int32_t(tables[size_t(t)].size()));
                    stream.insert(stream.end(), tables[size_t(t)].begin(), tables[size_t(t)].end());
                }
                Put(stream, p);
                Put(stream, cr);
                Put(stream, n);
                std::vector<uint16_t> out(size_t(width), 0xABCD);
                RunForm(true, c.fBlack, c.fDisplaced, out.data(), p, cr, n, q,
                        t < 0 ? nullptr : tables[size_t(t)].data(), black);
                rows.push_back(out);
                cases.push_back(c);
            }
        }
    }
    stream[0] = int32_t(cases.size());
    char in[] = "/tmp/zr-lanes-in-XXXXXX", out[] = "/tmp/zr-lanes-out-XXXXXX";
    close(mkstemp(in));
    close(mkstemp(out));
    {
        std::ofstream file(in, std::ios::binary);
        file.write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size() * 4));
    }
    const sCommandResult run = RunCommand(std::string(kSystemPython) + " '" ZR_DIFFUSION_LANE_MODEL "' " + in + " " + out,
                                          eErrorOutput::kShow);
    size_t total = 0;
    for (const auto& row : rows)
        total += row.size();
    std::vector<uint16_t> model(total);
    size_t got = 0;
    if (run.fStatus == 0) {
        std::ifstream file(out, std::ios::binary);
        file.read(reinterpret_cast<char*>(model.data()), std::streamsize(total * 2));
        got = size_t(file.gcount());
    }
    std::remove(in);
    std::remove(out);
    ASSERT_EQ(run.fStatus, 0);
    ASSERT_EQ(got, total * 2);
    size_t offset = 0;
    for (size_t k = 0; k < rows.size(); ++k) {
        const sCase& c = cases[k];
        int32_t mismatches = 0, first = -1;
        for (size_t x = 0; x < rows[k].size(); ++x) {
            const uint16_t expected = model[offset + x];
            if (rows[k][x] != expected && mismatches++ == 0)
                first = int32_t(x);
        }
        EXPECT_EQ(mismatches, 0) << "width " << c.fWidth << " black " << c.fBlack << " displaced " << c.fDisplaced
                                 << " table " << c.fTable << " first column " << first;
        offset += rows[k].size();
    }
}

namespace {
// A calibration of rows 26 wide whose rows carry `entries` as their ten diffusion values, row 2
// `second` when given.
std::unique_ptr<CMorvaneCFCalibration> Calibration(const std::vector<int16_t>& entries,
                                                   const std::vector<int16_t>& second = {})
{
    sCalibrationBlock b;
    b.fWidth = 26;
    b.fHeight = 6;
    b.fFrameRight = b.fWidth;
    b.fFrameBottom = b.fHeight;
    b.fDiffusionLayout = eDiffusionLayout::kNew;
    b.fDiffusionPerRow = 10;
    for (int32_t y = 0; y < b.fHeight; ++y) {
        const std::vector<int16_t>& row = y == 2 && !second.empty() ? second : entries;
        b.fDiffusion.insert(b.fDiffusion.end(), row.begin(), row.end());
    }
    std::vector<uint8_t> bytes = WriteCalibrationBlock(b);
    CStreamDirectMemory stream(bytes.data(), uint32_t(bytes.size()));
    stream.SetByteOrder(false);
    return std::make_unique<CMorvaneCFCalibration>(&stream, UINT32_MAX, 0, 0);
}

// Filters row `row` with odd samples everywhere, so a vector column shows as an even one.
std::vector<uint16_t> DriverRow(CMorvaneCFCalibration& calibration, int32_t row)
{
    const int32_t width = calibration.GetWidth();
    std::vector<uint16_t> image(size_t(width) * 6, 0);
    std::vector<uint16_t> p(size_t(width), 901), c(size_t(width), 3001), n(size_t(width), 5001);
    const uint16_t* const rows[3] = {p.data(), c.data(), n.data()};
    calibration.FilterDiffusionRow(image.data(), rows, calibration.GetRawCorrection(), row, false);
    return std::vector<uint16_t>(image.begin() + row * width, image.begin() + (row + 1) * width);
}

bool VectorColumns(const std::vector<uint16_t>& row)
{
    for (size_t x = 1; x < 8; ++x)
        if (row[x] & 1)
            return false;
    return true;
}
}   // namespace

TEST(DiffusionVector, TheDriverTakesTheVectorPathUntilTheFirstWarning)
{
    CInstalledDebugManager<> debug;
    if (!IsSimdEnabled())
        GTEST_SKIP() << "vector code is off";
    const std::vector<int16_t> eligible = {400, 300, 400, 300, 0, 0, 0, 0, 0, 0};
    auto calibration = Calibration(eligible);
    ASSERT_TRUE(calibration->UsesSimd());
    const std::vector<uint16_t> vector = DriverRow(*calibration, 2);
    EXPECT_TRUE(VectorColumns(vector));

    std::string key = "nosimd";
    gDebugManager->SetKey(key, false, 1);
    auto portable = Calibration(eligible);
    gDebugManager->RemoveKey(key, false);
    EXPECT_FALSE(portable->UsesSimd());
    const std::vector<uint16_t> plain = DriverRow(*portable, 2);
    EXPECT_FALSE(VectorColumns(plain));
    EXPECT_NE(plain, vector);

    // After a row with a horizontal weight every row is portable, eligible ones too.
    auto switched = Calibration(eligible, {400, 300, 400, 300, 0, 0, 20, 20, 0, 0});
    EXPECT_EQ(DriverRow(*switched, 3), vector);
    DriverRow(*switched, 2);
    EXPECT_FALSE(switched->UsesSimd());
    EXPECT_EQ(DriverRow(*switched, 3), plain);
}
