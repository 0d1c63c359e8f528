// The row kernels of the streamed shot correction against an independent python3 model
// (StreamedShotKernelsModel.py), bit for bit on seeded rows with planted defects and edges.
#include "InstalledDebugManager.h"
#include "NumpyReference.h"
#include "UStreamedShotCorrection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Runs `call` after loading the model; the call sees `data` and prints with out(...).
std::vector<int64_t> Model(const std::string& call, const std::vector<int64_t>& data)
{
    // The values travel as doubles, which hold integers exactly up to 2^53, so full 32-bit bitmap
    // words pass unharmed; the script turns them back into int before the call.
    std::vector<double> in(data.begin(), data.end()), results;
    const std::string script = "exec(open('" ZR_STREAMED_KERNEL_MODEL "').read())\n"
                               "d = [int(v) for v in data]\n" + call;
    // A failed run is only recorded here, because a function that returns a value cannot use
    // ASSERT. The caller then goes on with whatever results holds, so it must check the size
    // before it indexes the result.
    EXPECT_TRUE(RunNumpy(script, in, results)) << call;
    return std::vector<int64_t>(results.begin(), results.end());
}

// The row must be wider than 11 pixels, as column 11 is written in each row. The same seed and
// range give the same image within a run, and the model receives the pixels themselves, so the
// expected values do not depend on how the library draws its numbers.
std::vector<int16_t> SeededImage(uint32_t seed, int32_t width, int32_t height, int32_t lo, int32_t hi)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int32_t> value(lo, hi);
    std::vector<int16_t> image(size_t(width) * height);
    for (int16_t& v : image)
        v = int16_t(value(random));
    // A vertical edge and a bright column, so the clamps and directions have work to do.
    for (int32_t y = 0; y < height; ++y) {
        // Raising the right half by three times the range puts it clear of the left half: with 0
        // to 300 the left holds 0..300 and the right 900..1200. The sum is limited to 0x7FFF
        // before the cast, so that it cannot turn negative.
        for (int32_t x = width / 2; x < width; ++x)
            image[size_t(y) * width + x] = int16_t(std::min<int32_t>(0x7FFF, image[size_t(y) * width + x] + (hi - lo) * 3));
        // Written after the step, so the column has one value from top to bottom whichever half it
        // lies in; for an upper limit of 300 it is 1200.
        image[size_t(y) * width + 11] = int16_t(std::min<int32_t>(0x7FFF, hi * 4));
    }
    return image;
}

// Widening to int64_t keeps the sign of int16_t pixels and the full range of unsigned ones, so the
// model sees the numbers the kernel sees.
template <typename T> void Append(std::vector<int64_t>& data, const std::vector<T>& values)
{
    data.insert(data.end(), values.begin(), values.end());
}

template <typename T> std::vector<int64_t> Wide(const T* values, size_t count)
{
    return std::vector<int64_t>(values, values + count);
}

bool Usable() { return NumpyAvailable(); }

} // namespace

TEST(StreamedShotKernels, ClipRowMatchesModelInPlaceAndIntoAnotherRow)
{
    if (!Usable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    constexpr int32_t kWidth = 41, kHeight = 5;
    for (uint32_t seed : {1u, 2u, 3u})
        for (bool inPlace : {false, true}) {
            // The limit 0x7FFF / 5 is 6553, so the raised half reaches at most 6553 + 19659 =
            // 26212 and the bright column is 26212 too: nothing is cut at 0x7FFF.
            std::vector<int16_t> image = SeededImage(seed, kWidth, kHeight, 0, 0x7FFF / 5);
            // The model gets the in-place flag as well, so the expected row belongs to the same
            // mode. The image follows these two values, hence d[2:] in the call.
            std::vector<int64_t> data = {kWidth, inPlace};
            Append(data, image);
            const std::vector<int64_t> expected = Model("out(clip_row(d[2:], d[0], 2, d[0], d[1]))", data);
            // No pixel of the image is negative, so a -1 left in the result shows a pixel that was
            // not written.
            std::vector<int16_t> out(kWidth, -1);
            // Row 2 of 5 has two rows on either side, which the kernel reaches through the stride
            // from this pointer.
            int16_t* row = image.data() + 2 * kWidth;
            CStreamedShotCorrection::ClipRow(inPlace ? row : out.data(), row, kWidth, kWidth);
            EXPECT_EQ(Wide(inPlace ? row : out.data(), kWidth), expected) << seed << ' ' << inPlace;
        }
}

TEST(StreamedShotKernels, ClipRowCopiesShortRows)
{
    for (int32_t count : {1, 2, 3, 4}) {
        // There is only this one row of four pixels, so a read one stride above or below would
        // leave the array. Rows of up to four pixels must therefore be copied without looking at
        // other rows.
        const int16_t in[4] = {5, 9000, 3, 700};
        int16_t out[4] = {-1, -1, -1, -1};
        CStreamedShotCorrection::ClipRow(out, in, 4, count);
        EXPECT_TRUE(std::equal(in, in + count, out)) << count;
    }
}

TEST(StreamedShotKernels, FilterLowSignalMatchesModel)
{
    if (!Usable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    // Row 4 of 9 is the one filtered, which leaves four rows above and four below it.
    constexpr int32_t kWidth = 48, kHeight = 9;
    struct sCase {
        uint16_t fLevel;
        int32_t fFactor;
        int32_t fLo, fHi;
    };
    // Level 0 copies; small levels filter dark noise; a large level over a brighter neighbourhood
    // takes the wide-sum normalisation; a product below 16 or a factor 0 only clamps.
    const sCase cases[] = {{0, 32, 0, 300}, {3, 32, 0, 60}, {8, 32, 0, 400}, {200, 32, 0, 1500},
        {400, 32, 200, 1800}, {1, 8, 0, 30}, {5, 0, 0, 30}};
    // Sums, over all cases, the count that the model appends after its row, to prove at the end
    // that the rare branch was reached.
    int64_t normalised = 0;
    for (const sCase& test : cases)
        for (uint32_t seed : {11u, 12u}) {
            const std::vector<int16_t> image = SeededImage(seed, kWidth, kHeight, test.fLo, test.fHi);
            std::vector<int64_t> data = {kWidth, test.fLevel, test.fFactor};
            Append(data, image);
            std::vector<int64_t> expected = Model(
                "r = filter_low_signal(d[3:], d[0], 4, d[0], d[1], d[2])\nout(r, [NORMALISED])", data);
            // The model returns one value more than the row. Stopping here on a wrong size also
            // keeps back() and pop_back() from running on an empty vector after a failed run.
            ASSERT_EQ(expected.size(), size_t(kWidth) + 1);
            normalised += expected.back();
            expected.pop_back();
            CStreamedShotCorrection correction;
            correction.SetKernelValues(test.fLevel, test.fFactor, 15);
            std::vector<int16_t> out(kWidth, -1);
            correction.FilterLowSignal(out.data(), image.data() + 4 * kWidth, kWidth, kWidth);
            EXPECT_EQ(Wide(out.data(), kWidth), expected) << test.fLevel << ' ' << test.fFactor << ' ' << seed;
        }
    // Without this check the comparisons could all pass on images that never enter that branch,
    // for instance after a change to the levels or ranges above.
    EXPECT_GT(normalised, 0) << "no case took the wide-sum normalisation";
}

// The vector loop against the plain one ("noavx2"), on rows of any 16-bit values (negative ones
// make the products wrap) and on dark rows where most pixels take the disc, at widths that leave
// a tail to the plain loop.
TEST(StreamedShotKernels, FilterLowSignalVectorLoopGivesThePlainLoopsPixels)
{
    CInstalledDebugManager<> debug;
    struct sCase {
        uint16_t fLevel;
        int32_t fFactor;
        int32_t fLo, fHi;
    };
    const sCase cases[] = {{3, 32, 0, 60}, {8, 32, 0, 400}, {400, 32, 200, 1800}, {40, 7, -2000, 2000},
        {3000, 32, -32768, 32767}, {10000, 32, -32768, 32767}, {2, 8, 0, 30}, {8, 32, 0, 3000}};
    // An AVX2 register holds sixteen 16-bit pixels; 61 is 3 x 16 + 13 and 200 is 12 x 16 + 8, so
    // neither width divides evenly.
    for (int32_t width : {61, 200})
        for (const sCase& test : cases)
            for (uint32_t seed : {21u, 22u}) {
                std::mt19937 random(seed);
                std::uniform_int_distribution<int32_t> value(test.fLo, test.fHi);
                std::vector<int16_t> image(size_t(width) * 9);
                for (int16_t& v : image)
                    v = int16_t(value(random));
                std::vector<int16_t> rows[2];
                // Pass 0 has to remove the key and not just leave it alone, since pass 1 of the
                // case before has set it.
                for (int32_t plain = 0; plain < 2; ++plain) {
                    std::string key = "noavx2";
                    if (plain)
                        debug.fManager.SetKey(key, false, 1);
                    else
                        debug.fManager.RemoveKey(key, false);
                    // Made after the key has changed, so the object sees this pass's setting
                    // whether it looks at construction or at the call.
                    CStreamedShotCorrection correction;
                    correction.SetKernelValues(test.fLevel, test.fFactor, 15);
                    rows[plain].assign(size_t(width), -1);
                    correction.FilterLowSignal(rows[plain].data(), image.data() + 4 * width, width, width);
                }
                EXPECT_EQ(rows[0], rows[1]) << width << ' ' << test.fLevel << ' ' << test.fFactor << ' ' << seed;
            }
}

// The same for the clip, in place and into another row, on rows of wild values between flat rows,
// where clips come in long runs.
TEST(StreamedShotKernels, ClipRowVectorLoopGivesThePlainLoopsPixels)
{
    CInstalledDebugManager<> debug;
    // Width 3 covers a row too short to have inner pixels, the others rows with and without long
    // vector runs.
    for (int32_t width : {3, 21, 61, 200})
        for (int32_t spread : {40, 4000, 65535})
            for (bool inPlace : {false, true}) {
                // The seed leaves out inPlace, so both modes clip the same image.
                std::mt19937 random(uint32_t(width + spread));
                std::uniform_int_distribution<int32_t> value(-32768, -32768 + spread);
                std::vector<int16_t> image(size_t(width) * 5);
                // Only row 2 is wild; the others hold 1000 to 1002. The offset of 40000 lifts a
                // spread of 40 to 7232..7272 and one of 4000 to 7232..11232, well above the flat
                // rows. The full spread already covers the whole 16-bit range and gets no offset,
                // which would take it out of that range.
                for (size_t at = 0; at < image.size(); ++at)
                    image[at] = int16_t(at / size_t(width) == 2 ? value(random) + (spread < 65535 ? 40000 : 0)
                                                                 : 1000 + int32_t(at % 3));
                std::vector<int16_t> rows[2];
                for (int32_t plain = 0; plain < 2; ++plain) {
                    std::string key = "noavx2";
                    if (plain)
                        debug.fManager.SetKey(key, false, 1);
                    else
                        debug.fManager.RemoveKey(key, false);
                    // Clipping in place overwrites the row, so each pass needs a fresh copy;
                    // otherwise the second would start from the clipped pixels of the first.
                    std::vector<int16_t> copy = image;
                    int16_t* row = copy.data() + 2 * width;
                    rows[plain].assign(size_t(width), -1);
                    CStreamedShotCorrection::ClipRow(inPlace ? row : rows[plain].data(), row, width, width);
                    if (inPlace)
                        rows[plain].assign(row, row + width);
                }
                EXPECT_EQ(rows[0], rows[1]) << width << ' ' << spread << ' ' << inPlace;
            }
}

TEST(StreamedShotKernels, CorrectListedDefectsMatchesModel)
{
    if (!Usable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    constexpr int32_t kWidth = 64, kHeight = 12, kRow = 5;
    // The column lies in the low 16 bits and the repair bits in the high 16: column 33 with 0x400
    // gives 0x04000021.
    auto entry = [](uint32_t column, uint32_t bits) { return column | bits << 16; };
    // Each neighbour bit, the edge-directed repair with and without the gradient choice and the
    // threshold test, the 5x5 kernel, an entry without bits, a column past the row and entries
    // whose neighbourhood leaves the row.
    std::vector<uint32_t> entries;
    // One entry for each of the eight low bits, at columns 4, 6 and so on to 18.
    for (uint32_t bit = 0; bit < 8; ++bit)
        entries.push_back(entry(4 + 2 * bit, 1u << bit));
    for (uint32_t bits : {0x100u, 0x1100u, 0x2100u, 0x3100u, 0x3101u, 0x2104u})
        entries.push_back(entry(20 + 2 * uint32_t(entries.size() % 16), bits));
    entries.push_back(entry(33, 0x400));
    entries.push_back(entry(35, 0x0));
    entries.push_back(entry(37, 0x2100));     // threshold 0 there: interpolated
    entries.push_back(entry(2, 0x100));       // needs three columns on the left
    entries.push_back(entry(kWidth - 2, 0x02));
    // Column 71 is past the 64-pixel row and would also fall in a third bitmap word, while there
    // are only two.
    entries.push_back(entry(kWidth + 7, 0x02));
    entries.push_back(entry(41 | 0x8000, 0x02)); // bit 15 is not a column bit: column 41
    for (uint32_t seed : {21u, 22u, 23u}) {
        std::vector<int16_t> image = SeededImage(seed, kWidth, kHeight, 0, 6000);
        std::vector<int16_t> thresholds(kWidth, 0);
        thresholds[24] = 30000;                // nothing above it: plain repair
        thresholds[26] = 100;                  // bright: interpolated
        thresholds[28] = 7000;
        // The record is a count, a zero word and then two words for each entry, column first. The
        // 21 entries make 2 + 2 x 21 = 44 words.
        std::vector<uint16_t> record = {uint16_t(entries.size()), 0};
        for (uint32_t e : entries) {
            record.push_back(uint16_t(e));
            record.push_back(uint16_t(e >> 16));
        }
        // One bit for each of the 64 columns, all set at first; a repair clears the bit of its
        // column, so the comparison also shows which entries were skipped.
        uint32_t bitmap[2] = {0xFFFFFFFF, 0xFFFFFFFF};
        // The data must be complete before the kernel runs, because the kernel repairs the image
        // in place. Its order, four sizes, entries, thresholds and image, is the one the script
        // slices by.
        std::vector<int64_t> data = {kWidth, kHeight, kRow, int64_t(entries.size())};
        data.insert(data.end(), entries.begin(), entries.end());
        Append(data, thresholds);
        Append(data, image);
        const std::vector<int64_t> expected = Model(
            "w, h, y, n = d[0:4]\ne = d[4:4 + n]\nt = d[4 + n:4 + n + w]\nimg = d[4 + n + w:]\n"
            "bm = [0xFFFFFFFF, 0xFFFFFFFF]\ncorrect_listed_defects(img, w, y, h, e, bm, t)\n"
            "out(img[y * w:(y + 1) * w], bm)",
            data);
        CStreamedShotCorrection::CorrectListedDefects(
            image.data(), kWidth, kRow, kHeight, record.data(), record.size(), bitmap, thresholds.data());
        std::vector<int64_t> actual = Wide(image.data() + kRow * kWidth, kWidth);
        // The unsigned words widen to the same positive numbers Python prints; through a signed
        // 32-bit type 0xFFFFFFFF would become -1 and never match.
        actual.push_back(bitmap[0]);
        actual.push_back(bitmap[1]);
        EXPECT_EQ(actual, expected) << seed;
    }
}

TEST(StreamedShotKernels, ListedDefectsNearTheImageEdgeOrPastTheRecordAreSkipped)
{
    constexpr int32_t kWidth = 16, kHeight = 4;
    std::vector<int16_t> image(kWidth * kHeight, 100);
    image[1 * kWidth + 8] = 5000;
    // Row 1 has only one row above it: the up neighbour and the 5x5 kernel would leave the image.
    const uint16_t record[] = {3, 0, 8, 0x0002, 8, 0x0400, 8, 0x0100, 8, 0x0010};
    uint32_t bitmap = 0xFFFFFFFF;
    // Eight words are the two of the header and three entries, which agrees with the count of 3.
    // Each of the three needs rows that are not there, so the pixel and its bitmap bit must both
    // stay.
    CStreamedShotCorrection::CorrectListedDefects(image.data(), kWidth, 1, kHeight, record, 8, &bitmap, nullptr);
    EXPECT_EQ(image[1 * kWidth + 8], 5000);
    EXPECT_EQ(bitmap, 0xFFFFFFFFu);
    // The fourth entry lies past the record's words and is not read.
    CStreamedShotCorrection::CorrectListedDefects(image.data(), kWidth, 1, kHeight, record, 8, &bitmap, nullptr);
    EXPECT_EQ(image[1 * kWidth + 8], 5000);
    // The right neighbour lies in the same row, so this repair is possible even in row 1, and the
    // flat surroundings make its result 100.
    const uint16_t right[] = {1, 0, 8, 0x0010};
    CStreamedShotCorrection::CorrectListedDefects(image.data(), kWidth, 1, kHeight, right, 4, &bitmap, nullptr);
    EXPECT_EQ(image[1 * kWidth + 8], 100);
    // Columns count from the top bit of a word: 0x80000000 >> 8 is 0x00800000, which leaves
    // 0xFF7FFFFF. The calls before cleared nothing, so this is the only bit missing.
    EXPECT_EQ(bitmap, 0xFFFFFFFFu & ~(0x80000000u >> 8));
}

TEST(StreamedShotKernels, InterpolateDefectStaysBetweenItsNeighbours)
{
    constexpr int32_t kWidth = 16;
    std::mt19937 random(5);
    std::uniform_int_distribution<int32_t> value(0, 0x7FFF);
    for (int32_t trial = 0; trial < 2000; ++trial) {
        // Seven rows with the defect in row 3 give three rows on either side.
        std::vector<int16_t> image(kWidth * 7);
        for (int16_t& v : image)
            v = int16_t(value(random));
        // Random values seldom tie, so every fourth trial makes the two pixels at distance two
        // equal, to test the plain formula with certainty.
        const bool equal = trial % 4 == 0;
        int16_t* row = image.data() + 3 * kWidth;
        if (equal)
            row[6] = row[10];
        // Pixels at distance two (f1, f2), one (l, m) and three (o, q) on the defect's row, read
        // before the call. On a ramp of 100 per column they are 600, 1000, 700, 900, 500 and 1100,
        // and (1600 + 1600 - 1600) >> 1 gives 800, the value the ramp has at column 8.
        const int32_t f1 = row[6], f2 = row[10], l = row[7], m = row[9], o = row[5], q = row[11];
        CStreamedShotCorrection::InterpolateDefect(row, kWidth, 8, 0x01, 0);
        if (equal)
            EXPECT_EQ(row[8], std::clamp((f1 + f2 + l + m - o - q) >> 1, 0, 0x7FFF));
        else if (std::max(f1, f2) - std::min(f1, f2) >= 129 && 2 * std::max(f1, f2) > 3 * std::min(f1, f2)
                 && row[8] != std::clamp((f1 + f2 + l + m - o - q) >> 1, 0, 0x7FFF)) {
            // The bounds are checked only where the two pixels differ by 129 or more, the larger
            // exceeds one and a half times the smaller, and the plain formula was not the result.
            // With 1000 and 1600, 3200 > 3000 qualifies; with 1000 and 1400, 2800 does not.
            EXPECT_GE(row[8], std::min(f1, f2));
            EXPECT_LE(row[8], std::max(f1, f2));
        }
    }
}

TEST(StreamedShotKernels, CorrectDiffusionRowMatchesModel)
{
    constexpr int32_t kWidth = 40;
    std::vector<int16_t> rows = SeededImage(31, kWidth, 3, 0, 0x7FFF / 4);
    const int16_t* above = rows.data();
    const int16_t* centre = rows.data() + kWidth;
    const int16_t* below = rows.data() + 2 * kWidth;
    std::vector<uint16_t> out(kWidth);
    // All weights 0: the row at full scale, C x 2^(15 - S).
    const int16_t zero[15] = {};
    // This part needs no Python and so comes before the skip. The brightest pixel is 8191 x 4 =
    // 32764: shift 14 doubles it to 65528, which still fits, while shift 13 would give 131056 and
    // is held at 65535.
    for (int32_t shift : {13, 14, 15}) {
        CStreamedShotCorrection correction;
        correction.SetKernelValues(0, 0, shift);
        correction.CorrectDiffusionRow(out.data(), above, centre, below, kWidth, zero);
        // The two pixels at each end are left out of the direct formula; the comparison with the
        // model below covers the whole row.
        for (int32_t x = 2; x < kWidth - 2; ++x)
            ASSERT_EQ(out[x], std::min(65535, centre[x] << (15 - shift))) << shift << ' ' << x;
    }
    if (!Usable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    // The last five values of the second set come near the limits of int16_t, to show whether sums
    // and products keep their range.
    const int16_t ramps[][15] = {{-300, -500, 0, -450, -320, -280, -520, 0, -470, -300, 900, -700, 1500, -1300, 2100},
        {1200, 800, 0, 700, 1100, -900, -600, 0, -650, -950, -30000, 25000, -20000, 31000, -32000}};
    for (const auto& record : ramps)
        for (int32_t shift : {14, 15}) {
            std::vector<int64_t> data = {kWidth, shift};
            data.insert(data.end(), record, record + 15);
            Append(data, rows);
            // Two values and the 15 of the record come first, so the three rows start at index 17,
            // in the order above, centre, below.
            const std::vector<int64_t> expected = Model(
                "w, S = d[0:2]\nr = d[2:17]\nU, C, D = d[17:17 + w], d[17 + w:17 + 2 * w], d[17 + 2 * w:]\n"
                "out(correct_diffusion_row(U, C, D, w, r, S))",
                data);
            CStreamedShotCorrection correction;
            correction.SetKernelValues(0, 0, shift);
            correction.CorrectDiffusionRow(out.data(), above, centre, below, kWidth, record);
            EXPECT_EQ(Wide(out.data(), kWidth), expected) << shift;
        }
}

TEST(StreamedShotKernels, SmoothBrightColumnsMatchesModel)
{
    if (!Usable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    constexpr int32_t kWidth = 30;
    std::vector<int16_t> rows = SeededImage(41, kWidth, 3, 1000, 1400);
    std::vector<uint16_t> image(rows.begin(), rows.end());
    // The list holds a run of neighbouring columns, single ones, the bright column 11 and the
    // columns at both ends.
    const std::vector<uint16_t> columns = {0, 1, 2, 3, 9, 11, 16, 20, kWidth - 3, kWidth - 2, kWidth - 1};
    for (int16_t threshold : {int16_t(0), int16_t(50), int16_t(400), int16_t(8000)}) {
        // The row is smoothed in place, so each threshold starts from a copy, and the image stays
        // intact for the rows above and below and for the next round.
        std::vector<uint16_t> row(image.begin() + kWidth, image.begin() + 2 * kWidth);
        std::vector<int64_t> data = {kWidth, threshold};
        Append(data, columns);
        Append(data, image);
        // The number of columns is not sent but follows from the length: 103 values less 2 and
        // less 3 x 30 leave 11.
        const std::vector<int64_t> expected = Model(
            "w, t = d[0:2]\nn = len(d) - 2 - 3 * w\ncols = d[2:2 + n]\nimg = d[2 + n:]\n"
            "out(smooth_bright_columns(img[w:2 * w], img[0:w], img[2 * w:], cols, t, w))",
            data);
        CStreamedShotCorrection::SmoothBrightColumns(row.data(), image.data(), image.data() + 2 * kWidth,
            columns.data(), int32_t(columns.size()), threshold, kWidth);
        EXPECT_EQ(Wide(row.data(), kWidth), expected) << threshold;
        // These columns are in the list too, yet too near the ends to be smoothed, so they must
        // keep their pixels; column kWidth - 3 is the first from the right that may change.
        for (int32_t c : {0, 1, 2, kWidth - 2, kWidth - 1})
            EXPECT_EQ(row[c], image[kWidth + c]) << c;
    }
}

TEST(StreamedShotKernels, ShotsMatchMatchesModel)
{
    if (!Usable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    constexpr int32_t kWidth = 24, kHeight = 12;
    struct sCase {
        int32_t fLevel;     // brightness of A
        double fScale;      // B's exposure against A
        int32_t fNoise;     // spread of B's difference, in counts
        bool fEarly;
    };
    // Too few samples above 100; equal up to exposure; noise near each limit.
    const sCase cases[] = {{90, 1.0, 0, false}, {1000, 1.25, 0, true}, {1000, 1.0, 15, true}, {1000, 1.0, 15, false},
        {1000, 1.0, 45, true}, {1000, 1.0, 45, false}, {1000, 1.0, 80, false}, {1000, 0.8, 25, true}};
    for (const sCase& test : cases) {
        // Cases that differ only in fEarly get the same seed and so the same pair of shots, which
        // leaves the flag as their only difference.
        std::mt19937 random(uint32_t(test.fNoise + test.fLevel));
        std::uniform_int_distribution<int32_t> noise(-test.fNoise, test.fNoise);
        std::vector<uint16_t> a(kWidth * kHeight), b(kWidth * kHeight);
        for (size_t i = 0; i < a.size(); ++i) {
            // Adds 0 to 18 in steps of 3. At level 90 that gives 90 to 108, so only three pixels
            // in seven exceed 100.
            a[i] = uint16_t(test.fLevel + int32_t(i % 7) * 3);
            // Limited to 0 first, because converting a negative double to an unsigned type is
            // undefined. The fraction is dropped: 1003 x 1.25 becomes 1253.
            b[i] = uint16_t(std::max(0.0, a[i] * test.fScale + noise(random)));
        }
        std::vector<int64_t> data = {kWidth, test.fEarly};
        Append(data, a);
        Append(data, b);
        const std::vector<int64_t> expected = Model(
            "w, early = d[0:2]\nn = (len(d) - 2) // 2\n"
            "out([shots_match(d[2:2 + n], d[2 + n:], w, 1, 11, 2, 22, early)])",
            data);
        // at() throws if the model returned nothing, so a failed run ends the test instead of
        // reading an empty vector.
        EXPECT_EQ(ShotsMatch(a.data(), b.data(), kWidth, 1, 11, 2, 22, test.fEarly), expected.at(0) != 0)
            << test.fLevel << ' ' << test.fNoise << ' ' << test.fEarly;
    }
}
