// The procedural encoder of standard streams (predictor 2 or 6 and a table fitted to the image,
// byte callbacks), checked bit for bit against a reference built from the stream format, by its
// size against an optimal code, and by our reader and LibRaw; and the reader on standard streams
// of other writers, whose tables list only the categories a tile uses.
#include "LibRawDecode.h"
#include "LosslessTestSupport.h"
#include "MiniDng.h"
#include "ULosslessHuffEncode.h"
#include "ULosslessJpegFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <queue>
#include <cstdio>
#include <random>
#include <thread>

namespace {
std::vector<uint8_t> gWritten;

int32_t Record(const uint8_t* data, int32_t length)
{
    gWritten.insert(gWritten.end(), data, data + length);
    return 0;
}

std::vector<uint8_t> Encode(const std::vector<uint16_t>& samples, int32_t x, int32_t y, int32_t* result = nullptr)
{
    gWritten.clear();
    SetLosslessJpegCallbacks(nullptr, Record);
    const int32_t r = EncodeLosslessJpeg(samples.data(), x, y, 1);
    if (result)
        *result = r;
    return gWritten;
}

// Bits written most significant first, 0x00 after each 0xFF, the last byte padded with 1-bits.
struct sBits {
    std::vector<uint8_t> fBytes;
    uint32_t fPending = 0;
    int fCount = 0;
    void Put(uint32_t value, int length)
    {
        for (int i = length - 1; i >= 0; --i) {
            fPending = fPending << 1 | ((value >> i) & 1);
            if (++fCount == 8) {
                fBytes.push_back(uint8_t(fPending));
                if (fPending == 0xFF)
                    fBytes.push_back(0);
                fPending = 0;
                fCount = 0;
            }
        }
    }
    void Finish()
    {
        while (fCount != 0)
            Put(1, 1);
    }
};

int32_t Predict(int ss, int32_t a, int32_t b, int32_t c)
{
    switch (ss) {
    case 1: return a;
    case 2: return b;
    case 3: return c;
    case 4: return a + b - c;
    case 5: return a + ((b - c) >> 1);
    case 6: return b + ((a - c) >> 1);
    default: return (a + b) >> 1;
    }
}

// The differences of a standard scan of one component (T.81 H.1), modulo 2^16.
std::vector<uint16_t> Differences(const std::vector<uint16_t>& s, int32_t x, int32_t y, int ss)
{
    std::vector<uint16_t> d;
    for (int32_t r = 0; r < y; ++r)
        for (int32_t c = 0; c < x; ++c) {
            const int32_t v = s[size_t(r) * x + c];
            int32_t prediction;
            if (r == 0)
                prediction = c == 0 ? 32768 : s[size_t(c) - 1];
            else if (c == 0)
                prediction = s[size_t(r - 1) * x];
            else
                prediction = Predict(ss, s[size_t(r) * x + c - 1], s[size_t(r - 1) * x + c], s[size_t(r - 1) * x + c - 1]);
            d.push_back(uint16_t(v - prediction));
        }
    return d;
}

// The entropy-coded segment of the differences with the table: the category's code, then its
// low bits (of d - 1 when negative); category 16 has no further bits.
std::vector<uint8_t> ReferenceScan(const std::vector<uint16_t>& differences, const sHuffmanTable& table)
{
    sBits bits;
    for (uint16_t d : differences) {
        const uint8_t category = DifferenceCategory(d);
        bits.Put(table.fBySymbol[category].fCode, table.fBySymbol[category].fLength);
        if (category > 0 && category < 16)
            bits.Put(int16_t(d) < 0 ? uint32_t(d - 1) : d, category);
    }
    bits.Finish();
    return bits.fBytes;
}

// The bytes between the SOS segment and EOI.
std::vector<uint8_t> ScanData(const std::vector<uint8_t>& stream)
{
    for (size_t i = 0; i + 3 < stream.size(); ++i)
        if (stream[i] == 0xFF && stream[i + 1] == 0xDA) {
            const size_t start = i + 2 + (size_t(stream[i + 2]) << 8 | stream[i + 3]);
            return std::vector<uint8_t>(stream.begin() + std::ptrdiff_t(start), stream.end() - 2);
        }
    return {};
}

// LibRaw's decode of the stream inside a minimal DNG (raw readers skip images under 22 rows or
// columns).
sLibRawImage LibRawDecodeOf(const std::vector<uint8_t>& stream, int32_t x, int32_t y)
{
    const std::vector<uint8_t> dng = MakeMiniDng(uint32_t(x), uint32_t(y), stream);
    return DecodeWithLibRaw("", &dng);
}

sHuffmanTable DefaultTable()
{
    sHuffmanTable table;
    FillDefaultLosslessTable(table);
    return table;
}

// The stream's table as T.81 Annex C assigns its codes (canonically, by length, in list order)
// and its predictor selection; an empty table when the stream has no DHT or SOS segment.
sHuffmanTable StreamTable(const std::vector<uint8_t>& stream, int& ss)
{
    sHuffmanTable table;
    ss = 0;
    for (size_t i = 2; i + 4 < stream.size() && stream[i] == 0xFF;) {
        const uint8_t marker = stream[i + 1];
        const size_t length = size_t(stream[i + 2]) << 8 | stream[i + 3];
        if (marker == 0xC4) {
            const uint8_t* bits = &stream[i + 5];
            const uint8_t* symbols = bits + 16;
            table.fBySymbol.assign(256, sHuffmanCode{});
            uint16_t code = 0;
            size_t k = 0;
            for (int n = 1; n <= 16; ++n, code = uint16_t(code << 1))
                for (int j = 0; j < bits[n - 1]; ++j, ++k, ++code) {
                    table.fBySymbol[symbols[k]].fCode = code;
                    table.fBySymbol[symbols[k]].fLength = uint16_t(n);
                }
        }
        if (marker == 0xDA) {
            ss = stream[i + 4 + 2 * stream[i + 4] + 1];
            break;
        }
        i += 2 + length;
    }
    return table;
}

// The bits of the best code over the whole image for predictors 2 and 6: an optimal code for
// its categories (with a spare symbol, as the format asks), codes and additional bits.
int64_t OptimalBits(const std::vector<uint16_t>& samples, int32_t x, int32_t y);
}   // namespace

TEST(LosslessHuffEncode, CodesEachCaseAsTheStreamFormatSays)
{
    std::vector<uint16_t> random(64 * 8);
    std::mt19937 generator(7);
    for (uint16_t& v : random)
        v = uint16_t(generator());
    const struct {
        const char* fWhat;
        std::vector<uint16_t> fSamples;
        int32_t fX, fY;
    } cases[] = {
        {"one row: a first line only", {100, 110, 105, 105, 60000}, 5, 1},
        {"0 then 32768: -32768 twice, no further bits", {0, 32768}, 2, 1},
        {"several rows with predictor 6", {10, 20, 30, 40, 15, 26, 29, 47, 0, 65535, 1, 65534}, 4, 3},
        {"random samples: many 0xFF bytes", random, 64, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        int32_t result = -1;
        const std::vector<uint8_t> stream = Encode(c.fSamples, c.fX, c.fY, &result);
        ASSERT_EQ(result, 0);
        ASSERT_GE(stream.size(), 4u);
        // SOI and SOF3 open the stream and EOI closes it: no 0x00 after a marker's 0xFF.
        EXPECT_EQ(std::vector<uint8_t>(stream.begin(), stream.begin() + 4), (std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xC3}));
        EXPECT_EQ(stream[stream.size() - 2], 0xFF);
        EXPECT_EQ(stream.back(), 0xD9);
        // The table lists every category, so that no difference lacks a code.
        int ss = 0;
        const sHuffmanTable table = StreamTable(stream, ss);
        EXPECT_TRUE(ss == 2 || ss == 6) << ss;
        for (int category = 0; category <= 16; ++category)
            EXPECT_GT(table.fBySymbol.at(size_t(category)).fLength, 0) << category;
        EXPECT_EQ(ScanData(stream), ReferenceScan(Differences(c.fSamples, c.fX, c.fY, ss), table));
        const sDecoded decoded = DecodeStream(stream, c.fX, c.fY, 1);
        EXPECT_EQ(decoded.fError, 0);
        EXPECT_EQ(decoded.fSamples, c.fSamples);
    }
    // The random case holds stuffed bytes, which the reference comparison above placed.
    const std::vector<uint8_t> randomScan = ScanData(Encode(random, 64, 8));
    const std::vector<uint8_t> stuffed = {0xFF, 0x00};
    EXPECT_NE(std::search(randomScan.begin(), randomScan.end(), stuffed.begin(), stuffed.end()), randomScan.end());
}

TEST(LosslessHuffEncode, EmitBitsStuffsAndPadsWithOnes)
{
    const struct {
        std::vector<std::pair<uint32_t, int32_t>> fBits;
        std::vector<uint8_t> fBytes;
    } cases[] = {
        {{{0xFF, 8}}, {0xFF, 0x00}},
        {{{0x5, 3}}, {0xBF}},
        {{{0x1FF, 9}, {0, 7}}, {0xFF, 0x00, 0x80}},
        {{{0xABCD, 16}, {0x1, 1}}, {0xAB, 0xCD, 0xFF, 0x00}},   // the padded byte is 0xFF too
    };
    for (const auto& c : cases) {
        gWritten.clear();
        SetLosslessJpegCallbacks(nullptr, Record);
        for (const auto& [code, length] : c.fBits)
            EmitBits(code, length);
        FlushLosslessJpegBits();
        EXPECT_EQ(gWritten, c.fBytes);
    }
}

TEST(LosslessHuffEncode, RefusesWhatItCannotWriteAndHandsNothingOver)
{
    std::vector<uint16_t> samples(4, 1);
    int32_t result = 0;
    EXPECT_TRUE(Encode(samples, 70000, 1, &result).empty());
    EXPECT_NE(result, 0);
    EXPECT_TRUE(Encode(samples, 0, 1, &result).empty());
    EXPECT_NE(result, 0);
    SetLosslessJpegCallbacks(nullptr, nullptr);
    EXPECT_NE(EncodeLosslessJpeg(samples.data(), 2, 2, 1), 0);
    EXPECT_EQ(LosslessJpegWorstCaseBytes(70000, 1, 1), 0);
}

TEST(LosslessHuffEncode, RandomMosaicsDecodeInOurReaderAndLibRaw)
{
    for (uint32_t seed : {1u, 2u, 3u}) {
        const int32_t width = 64 + 2 * int32_t(seed), height = 48;
        const std::vector<uint16_t> mosaic = MakeImage(seed == 3 ? eImage::kGradient : eImage::kRandom, width, height, 1, seed);
        // As the DNG writer codes a mosaic: two sensor rows side by side in one coded row.
        const std::vector<uint8_t> stream = Encode(mosaic, 2 * width, height / 2);
        EXPECT_EQ(DecodeStream(stream, 2 * width, height / 2, 1).fSamples, mosaic);
        const sLibRawImage image = LibRawDecodeOf(stream, 2 * width, height / 2);
        ASSERT_TRUE(image.fError.empty()) << image.fError;
        EXPECT_EQ(image.fSamples, mosaic);
    }
}

// The table is fitted to a sample of rows: a mosaic with sensor noise codes within 15 % of the
// best code over the whole image and far below the default table; a difference that occurs only
// in rows outside the sample still has a code and decodes.
TEST(LosslessHuffEncode, FitsItsTableToTheImageAndCodesEveryDifference)
{
    const int32_t width = 64, height = 1200;   // coded as 128 x 600: every second row sampled
    std::vector<uint16_t> mosaic(size_t(width) * height);
    std::mt19937 generator(11);
    std::normal_distribution<double> noise(0.0, 3.0);
    for (int32_t r = 0; r < height; ++r)
        for (int32_t c = 0; c < width; ++c)
            mosaic[size_t(r) * width + c] =
                uint16_t(std::clamp(2000.0 + 3.0 * r + 20.0 * c + ((r ^ c) & 1 ? 800.0 : 0.0) + noise(generator), 0.0, 65535.0));
    const int32_t x = 2 * width, y = height / 2;
    const std::vector<uint8_t> stream = Encode(mosaic, x, y);
    int ss = 0;
    const sHuffmanTable table = StreamTable(stream, ss);
    const int64_t scanBits = int64_t(ScanData(stream).size()) * 8;
    const int64_t best = OptimalBits(mosaic, x, y);
    const int64_t defaultBits = int64_t(ReferenceScan(Differences(mosaic, x, y, 6), DefaultTable()).size()) * 8;
    std::printf("bits per sample: fitted %.3f (predictor %d), best %.3f, default table %.3f\n",
                double(scanBits) / double(mosaic.size()), ss, double(best) / double(mosaic.size()),
                double(defaultBits) / double(mosaic.size()));
    EXPECT_LE(double(scanBits), 1.15 * double(best));
    EXPECT_LT(double(scanBits), 0.8 * double(defaultBits));
    EXPECT_EQ(DecodeStream(stream, x, y, 1).fSamples, mosaic);

    // One coded row outside the sample swings between 0 and 65535: categories 15 and 16 occur
    // there only.
    std::vector<uint16_t> swings = mosaic;
    for (int32_t i = 0; i < x; ++i)
        swings[size_t(301) * x + size_t(i)] = i % 2 ? 65535 : 0;
    const std::vector<uint8_t> swung = Encode(swings, x, y);
    EXPECT_EQ(DecodeStream(swung, x, y, 1).fSamples, swings);
    const sLibRawImage image = LibRawDecodeOf(swung, x, y);
    ASSERT_TRUE(image.fError.empty()) << image.fError;
    EXPECT_EQ(image.fSamples, swings);
}

// Small mosaics at the ends of what a table can be fitted to: the table a mosaic's own
// statistics give is a valid one (every category has a code of at most 16 bits, none of them all
// 1-bits, each with its additional bits within 27 bits), the stream is coded with it bit for
// bit, both readers and LibRaw get the samples back, and the chosen predictor codes no worse than
// the best code of the whole image allows.
TEST(LosslessHuffEncode, FittedTablesAtTheEdgesOfTheStatistics)
{
    const int32_t width = 24, height = 48;       // coded as 48 x 24, as the DNG writer pairs rows
    auto mosaic = [&](auto sample) {
        std::vector<uint16_t> m(size_t(width) * height);
        for (int32_t r = 0; r < height; ++r)
            for (int32_t c = 0; c < width; ++c)
                m[size_t(r) * width + c] = uint16_t(sample(r, c));
        return m;
    };
    std::mt19937 generator(5);
    const struct {
        const char* fWhat;
        std::vector<uint16_t> fMosaic;
        int fPredictor;                          // 0: either
        int fShortCategory;                      // a category that must get a 1-bit code; -1: none
        bool fShorterThanDefault;                // the stream is shorter than with the default table
    } cases[] = {
        {"two colours with noise of a level or two: codes shorter than the default table's",
         mosaic([&](int32_t r, int32_t c) { return ((r ^ c) & 1 ? 3000 : 1200) + int32_t(generator() % 3); }), 0, -1,
         true},
        {"a constant image: every difference but the first is 0",
         mosaic([](int32_t, int32_t) { return 1000; }), 0, 0, true},
        {"only differences of -32768 below the first line: one symbol almost alone",
         mosaic([](int32_t r, int32_t c) { return ((r / 2 + c) & 1) ? 32768 : 0; }), 2, 16, true},
        {"the whole 16-bit range: every category",
         mosaic([&](int32_t, int32_t) { return int32_t(generator() & 0xFFFF); }), 0, -1, false},
        {"full-scale swings between rows: categories 15 and 16",
         mosaic([](int32_t r, int32_t c) { return (r % 4 < 2) == (c % 3 == 0) ? 65535 : (c & 1 ? 0 : 32767); }), 0, -1,
         false},
    };
    const int32_t x = 2 * width, y = height / 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        int32_t result = -1;
        const std::vector<uint8_t> stream = Encode(c.fMosaic, x, y, &result);
        ASSERT_EQ(result, 0);
        int ss = 0;
        const sHuffmanTable table = StreamTable(stream, ss);
        ASSERT_TRUE(ss == 2 || ss == 6) << ss;
        if (c.fPredictor)
            EXPECT_EQ(ss, c.fPredictor);
        for (int category = 0; category <= 16; ++category) {
            const sHuffmanCode& code = table.fBySymbol.at(size_t(category));
            EXPECT_GT(code.fLength, 0) << category;
            EXPECT_LE(code.fLength, 16) << category;
            EXPECT_NE(code.fCode, (1u << code.fLength) - 1) << "an all-ones code for category " << category;
            EXPECT_LE(code.fLength + (category == 16 ? 0 : category), 27) << category;
        }
        if (c.fShortCategory >= 0)
            EXPECT_EQ(table.fBySymbol.at(size_t(c.fShortCategory)).fLength, 1);
        const std::vector<uint16_t> differences = Differences(c.fMosaic, x, y, ss);
        EXPECT_EQ(ScanData(stream), ReferenceScan(differences, table));
        const size_t defaultBytes = ReferenceScan(differences, DefaultTable()).size();
        if (c.fShorterThanDefault)
            EXPECT_LT(ScanData(stream).size(), defaultBytes / 2);
        else
            EXPECT_LE(ScanData(stream).size(), defaultBytes + 8);
        // Every row is sampled in an image this small: no worse than the best code but for the
        // codes the absent categories keep, and a byte of padding.
        EXPECT_LE(double(ScanData(stream).size()) * 8, 1.15 * double(OptimalBits(c.fMosaic, x, y)) + 8 * 16);

        EXPECT_EQ(DecodeStream(stream, x, y, 1).fSamples, c.fMosaic);
        const sLibRawImage image = LibRawDecodeOf(stream, x, y);
        ASSERT_TRUE(image.fError.empty()) << image.fError;
        EXPECT_EQ(image.fSamples, c.fMosaic);
    }

    // The table of one symbol alone takes the 1-bit code 0: the pseudo-symbol that keeps all-ones
    // codes out of a table takes the other. No symbol at all gives an empty table.
    int64_t counts[256] = {};
    counts[5] = 1000;
    sHuffmanTable one;
    ASSERT_EQ(MakeOptimalLosslessTable(counts, one), 0);
    ASSERT_EQ(one.fCodes.size(), 1u);
    EXPECT_EQ(one.fCodes[0].fSymbol, 5);
    EXPECT_EQ(one.fCodes[0].fLength, 1);
    EXPECT_EQ(one.fCodes[0].fCode, 0);
    counts[5] = 0;
    sHuffmanTable none;
    ASSERT_EQ(MakeOptimalLosslessTable(counts, none), 0);
    EXPECT_TRUE(none.fCodes.empty());
}

// ---- Standard streams of other writers ------------------------------------------------------

namespace {
// Code lengths of an optimal code for the counts (symbols with a count above 0).
std::map<uint8_t, int> CodeLengths(const std::map<uint8_t, int64_t>& counts)
{
    struct sNode {
        int64_t fCount;
        std::vector<uint8_t> fSymbols;
        bool operator>(const sNode& other) const { return fCount > other.fCount; }
    };
    std::priority_queue<sNode, std::vector<sNode>, std::greater<sNode>> queue;
    std::map<uint8_t, int> lengths;
    for (const auto& [symbol, count] : counts) {
        queue.push({count, {symbol}});
        lengths[symbol] = 0;
    }
    if (queue.size() == 1) {
        lengths.begin()->second = 1;
        return lengths;
    }
    while (queue.size() > 1) {
        sNode a = queue.top();
        queue.pop();
        sNode b = queue.top();
        queue.pop();
        for (uint8_t s : a.fSymbols)
            ++lengths[s];
        for (uint8_t s : b.fSymbols)
            ++lengths[s];
        a.fSymbols.insert(a.fSymbols.end(), b.fSymbols.begin(), b.fSymbols.end());
        queue.push({a.fCount + b.fCount, a.fSymbols});
    }
    return lengths;
}

// A standard stream as writers with per-tile tables make it: one table built from the tile's
// own categories, listing only those, the most frequent first within a code length.
std::vector<uint8_t> EncodeWithTileTable(const std::vector<uint16_t>& samples, int32_t x, int32_t y, int ss)
{
    const std::vector<uint16_t> differences = Differences(samples, x, y, ss);
    std::map<uint8_t, int64_t> counts;
    for (uint16_t d : differences)
        ++counts[DifferenceCategory(d)];
    // A code of all 1-bits is not allowed: one spare symbol of count 0 takes the longest code.
    std::map<uint8_t, int64_t> withSpare = counts;
    for (uint8_t s = 0; s <= 16; ++s)
        if (!withSpare.count(s)) {
            withSpare[s] = 0;
            break;
        }
    const std::map<uint8_t, int> lengths = CodeLengths(withSpare);
    std::vector<uint8_t> symbols;
    for (const auto& entry : lengths)
        symbols.push_back(entry.first);
    std::sort(symbols.begin(), symbols.end(), [&](uint8_t a, uint8_t b) {
        if (lengths.at(a) != lengths.at(b))
            return lengths.at(a) < lengths.at(b);
        return withSpare.at(a) > withSpare.at(b);
    });
    sHuffmanTable table;
    for (uint8_t s : symbols) {
        EXPECT_LE(lengths.at(s), 16);
        ++table.fBits[lengths.at(s) - 1];
        table.fCodes.push_back({0, 0, s});
    }
    table.fCount = uint16_t(symbols.size());
    EXPECT_TRUE(table.GenerateCodes());
    std::vector<uint8_t> stream = {0xFF, 0xD8, 0xFF, 0xC3, 0, 11, 16, uint8_t(y >> 8), uint8_t(y), uint8_t(x >> 8),
                                   uint8_t(x), 1, 0, 0x11, 0};
    stream.insert(stream.end(), {0xFF, 0xC4, 0, uint8_t(19 + symbols.size()), 0});
    stream.insert(stream.end(), table.fBits, table.fBits + 16);
    stream.insert(stream.end(), symbols.begin(), symbols.end());
    stream.insert(stream.end(), {0xFF, 0xDA, 0, 8, 1, 0, 0, uint8_t(ss), 0, 0});
    const std::vector<uint8_t> scan = ReferenceScan(differences, table);
    stream.insert(stream.end(), scan.begin(), scan.end());
    stream.insert(stream.end(), {0xFF, 0xD9});
    return stream;
}
}   // namespace

namespace {
int64_t OptimalBits(const std::vector<uint16_t>& samples, int32_t x, int32_t y)
{
    int64_t best = -1;
    for (int ss : {2, 6}) {
        std::map<uint8_t, int64_t> counts;
        for (uint16_t d : Differences(samples, x, y, ss))
            ++counts[DifferenceCategory(d)];
        std::map<uint8_t, int64_t> withSpare = counts;
        for (uint8_t s = 0; s <= 16; ++s)
            if (!withSpare.count(s)) {
                withSpare[s] = 0;
                break;
            }
        const std::map<uint8_t, int> lengths = CodeLengths(withSpare);
        int64_t bits = 0;
        for (const auto& entry : counts)
            bits += entry.second * (lengths.at(entry.first) + (entry.first == 16 ? 0 : entry.first));
        if (best < 0 || bits < best)
            best = bits;
    }
    return best;
}
}   // namespace

TEST(LosslessHuffEncode, ReaderDecodesStreamsWhoseTablesListOnlyTheirCategories)
{
    for (int ss = 1; ss <= 7; ++ss) {
        for (eImage kind : {eImage::kGradient, eImage::kFlat, eImage::kRandom}) {
            SCOPED_TRACE(testing::Message() << "predictor " << ss << ", image " << int(kind));
            const int32_t x = 48, y = 24;
            const std::vector<uint16_t> tile = MakeImage(kind, x, y, 1, uint32_t(ss));
            const std::vector<uint8_t> stream = EncodeWithTileTable(tile, x, y, ss);
            const sDecoded decoded = DecodeStream(stream, x, y, 1);
            EXPECT_EQ(decoded.fError, 0);
            EXPECT_EQ(decoded.fSamples, tile);
            const sLibRawImage image = LibRawDecodeOf(stream, x, y);
            ASSERT_TRUE(image.fError.empty()) << image.fError;
            EXPECT_EQ(image.fSamples, decoded.fSamples);
        }
    }
}

// Two threads that each install their callback and encode under the encoder's lock never see
// each other's bytes.
namespace {
std::vector<uint8_t> gThreadOutput[2];
int32_t RecordFirst(const uint8_t* data, int32_t length)
{
    gThreadOutput[0].insert(gThreadOutput[0].end(), data, data + length);
    return 0;
}
int32_t RecordSecond(const uint8_t* data, int32_t length)
{
    gThreadOutput[1].insert(gThreadOutput[1].end(), data, data + length);
    return 0;
}
}   // namespace

TEST(LosslessHuffEncode, CallersHoldingTheLockDoNotMix)
{
    const std::vector<uint16_t> images[2] = {MakeImage(eImage::kRandom, 40, 24, 1, 5),
                                             MakeImage(eImage::kGradient, 40, 24, 1, 6)};
    const tLosslessJpegWriteCallback callbacks[2] = {RecordFirst, RecordSecond};
    bool complete[2] = {true, true};
    auto run = [&](int which) {
        for (int round = 0; round < 20; ++round) {
            CLosslessHuffEncodeLock lock;
            gThreadOutput[which].clear();
            SetLosslessJpegCallbacks(nullptr, callbacks[which]);
            EncodeLosslessJpeg(images[which].data(), 40, 24, 1);
            complete[which] = complete[which] && DecodeStream(gThreadOutput[which], 40, 24, 1).fSamples == images[which];
        }
    };
    std::thread first(run, 0), second(run, 1);
    first.join();
    second.join();
    EXPECT_TRUE(complete[0]);
    EXPECT_TRUE(complete[1]);
}
