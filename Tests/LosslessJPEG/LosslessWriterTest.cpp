// Encoding lossless streams: exact bytes, restart markers, round trips, incremental encoding and
// what happens when the output is too small.
#include "LogCapture.h"
#include "LosslessTestSupport.h"
#include "TwoProcessorScope.h"
#include "UDebugManager.h"
#include "UResultCodes.h"
#include "USystemHelpers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {
std::vector<uint8_t> EncodeWith(CLosslessJpegWriter& writer)
{
    std::vector<uint8_t> out(size_t(writer.GetWorstCaseLength()));
    const int32_t length = writer.Encode(out.data(), int32_t(out.size()));
    out.resize(length > 0 ? size_t(length) : 0);
    return out;
}
}   // namespace

TEST(LosslessWriter, WritesTheHandAssembledBytes)
{
    for (const sHandStream& c : HandStreams()) {
        SCOPED_TRACE(c.fWhat);
        const std::vector<uint8_t> stream = EncodeImage(c.fSamples, c.fX, c.fY, c.fPredictor, c.fNf);
        EXPECT_EQ(ToHex(stream.data(), stream.size()), ToHex(c.fStream.data(), c.fStream.size()));
    }
}

TEST(LosslessWriter, HeaderAndBitLayoutOfSmallImages)
{
    // 4 x 2 of selection 8, all 32768: SOF3 of length 11 and its fill byte, the default table,
    // SOS; then eight 7-bit codes of category 0 in two words.
    std::vector<uint16_t> flat(8, 32768);
    EXPECT_EQ(ToHex(EncodeImage(flat, 4, 2, 8, 1).data(), 74),
              "FF D8 FF C3 00 0B 10 00 02 00 04 01 00 11 00 FF FF C4 00 24 00 00 02 01 04 02 03 01 01 01 01 01 00"
              " 00 00 00 00 06 07 05 04 08 09 0A 03 0B 01 02 0C 00 0D 0E 0F 10 FF DA 00 08 01 00 00 08 00 00"
              " EF F7 FB FD 00 7E BF DF FF D9");
    // -32768 then 0: the 11-bit code and the 7-bit code, then sixteen 1-bits.
    const std::vector<uint8_t> pair = EncodeImage({0, 32768}, 2, 1, 8, 1);
    EXPECT_EQ(ToHex(pair.data() + 64, 10), "FF BF DF FF 00 00 00 C0 FF D9");
}

TEST(LosslessWriter, RestartMarkersPrecedeEveryIntervalWithTheirOffsets)
{
    // Own selections: a marker before rows 0, 2 and 4, each interval a whole number of words.
    std::vector<uint16_t> flat(10, 32768);
    CLosslessJpegWriter writer(2, 5, flat.data(), 8, 1);
    writer.SetRestartInterval(2);
    const std::vector<uint8_t> stream = EncodeWith(writer);
    EXPECT_EQ(ToHex(stream.data() + 54, 6), "FF DD 00 04 00 02");
    EXPECT_EQ(ToHex(stream.data() + 70, stream.size() - 70),
              "FF D0 E0 F7 FB FD FF D1 E0 F7 FB FD FF D2 00 00 F8 FD FF D9");
    EXPECT_EQ(writer.GetRestartOffsets(), (std::vector<int32_t>{70, 76, 82}));
    EXPECT_EQ(writer.GetHeaderLength(), 70);

    // Standard selections: the interval counts samples, markers stand between intervals and the
    // first interval begins after the headers.
    const std::vector<uint16_t> image = MakeImage(eImage::kGradient, 3, 5, 1);
    std::vector<uint16_t> samples = image;
    CLosslessJpegWriter standard(3, 5, samples.data(), 1, 1);
    standard.SetRestartInterval(2);
    const std::vector<uint8_t> bytes = EncodeWith(standard);
    const std::vector<int32_t>& offsets = standard.GetRestartOffsets();
    ASSERT_EQ(offsets.size(), 3u);
    EXPECT_EQ(offsets[0], standard.GetHeaderLength());
    EXPECT_EQ(ToHex(bytes.data() + offsets[1], 2), "FF D0");
    EXPECT_EQ(ToHex(bytes.data() + offsets[2], 2), "FF D1");
    EXPECT_EQ(ToHex(bytes.data() + offsets[0] - 16, 6), "FF DD 00 04 00 06");
    EXPECT_EQ(DecodeStream(bytes, 3, 5, 1).fSamples, image);
}

TEST(LosslessWriter, RoundTripIsExactForEverySelection)
{
    const struct {
        int32_t fX, fY, fNf, fRestart;
    } shapes[] = {{34, 9, 1, 0}, {10, 7, 2, 3}, {6, 5, 4, 2}};
    int tried = 0;
    for (int32_t predictor = 1; predictor <= 11; ++predictor) {
        for (const auto& shape : shapes) {
            if (predictor == 11 && shape.fNf % 2 != 0)
                continue;
            for (eImage kind : {eImage::kRandom, eImage::kFlat, eImage::kGradient}) {
                SCOPED_TRACE(testing::Message() << "selection " << predictor << ", " << shape.fX << "x" << shape.fY
                                                << "x" << shape.fNf << ", image " << int(kind));
                const std::vector<uint16_t> image = MakeImage(kind, shape.fX, shape.fY, shape.fNf, uint32_t(predictor));
                const std::vector<uint8_t> stream = EncodeImage(image, shape.fX, shape.fY, predictor, shape.fNf, shape.fRestart);
                ASSERT_FALSE(stream.empty());
                const sDecoded d = DecodeStream(stream, shape.fX, shape.fY, shape.fNf);
                EXPECT_EQ(d.fError, 0);
                EXPECT_EQ(d.fSamples, image);
                ++tried;
            }
        }
    }
    EXPECT_EQ(tried, 11 * 9 - 3);

    // Sixteen samples per pixel, as 16-shot captures have.
    for (int32_t predictor : {8, 9, 11}) {
        SCOPED_TRACE(predictor);
        const std::vector<uint16_t> image = MakeImage(eImage::kRandom, 6, 3, 16);
        EXPECT_EQ(DecodeStream(EncodeImage(image, 6, 3, predictor, 16), 6, 3, 16).fSamples, image);
    }
}

TEST(LosslessWriter, IncrementalEncodingInUnevenBatchesMatchesOneShot)
{
    const struct {
        int32_t fPredictor, fX, fNf, fRestart;
    } cases[] = {{8, 40, 1, 3}, {9, 17, 1, 0}, {11, 6, 4, 0}, {6, 9, 2, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fPredictor);
        const int32_t y = 23, rowSamples = c.fX * c.fNf;
        std::vector<uint16_t> image = MakeImage(eImage::kRandom, c.fX, y, c.fNf);
        const std::vector<uint8_t> oneShot = EncodeImage(image, c.fX, y, c.fPredictor, c.fNf, c.fRestart);

        CLosslessJpegWriter writer(c.fX, y, nullptr, c.fPredictor, c.fNf);
        writer.SetRestartInterval(c.fRestart);
        std::vector<uint8_t> out(size_t(writer.GetWorstCaseLength()));
        ASSERT_EQ(writer.BeginIncremental(out.data(), image.data(), int32_t(out.size()), false), kNoErr);
        int32_t length = 0;
        uint32_t rows = 0;
        for (uint32_t batch : {1u, 3u, 0u, 5u, 2u, 100u}) {
            rows = std::min<uint32_t>(rows + batch, y);
            length = writer.EncodeAvailableSamples(image.data(), rows * uint32_t(rowSamples));
            EXPECT_EQ(writer.GetRowsEncoded(), rows);
        }
        out.resize(size_t(length));
        out.insert(out.end(), {0xFF, 0xD9});
        EXPECT_EQ(out, oneShot);
    }
}

// Large images are encoded in bands of rows on several threads and the bands joined bit by
// bit: the stream must be the one the row-by-row encoder writes, whatever bit position each
// band ends at (noise and flat rows mixed, so that the bands' lengths differ).
TEST(LosslessWriter, LargeImagesEncodedInBandsEqualTheRowByRowStream)
{
    const struct {
        int32_t fPredictor, fX, fY, fNf;
    } cases[] = {{8, 2048, 2100, 1}, {9, 4096, 1031, 1}, {10, 1366, 1024, 3}, {11, 1024, 1100, 4}, {8, 65534, 67, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fPredictor);
        std::vector<uint16_t> image = MakeImage(eImage::kRandom, c.fX, c.fY, c.fNf, uint32_t(c.fX));
        const size_t rowSamples = size_t(c.fX) * size_t(c.fNf);
        for (size_t row = 0; row < size_t(c.fY); ++row)
            if (row % 7 == 3 || (row / 13) % 5 == 1)
                std::fill_n(image.begin() + ptrdiff_t(row * rowSamples), rowSamples, uint16_t(4097 + row));
        const std::vector<uint8_t> banded = EncodeImage(image, c.fX, c.fY, c.fPredictor, c.fNf);

        CLosslessJpegWriter writer(c.fX, c.fY, nullptr, c.fPredictor, c.fNf);
        std::vector<uint8_t> rowByRow(size_t(writer.GetWorstCaseLength()));
        ASSERT_EQ(writer.BeginIncremental(rowByRow.data(), image.data(), int32_t(rowByRow.size()), false), kNoErr);
        const int32_t length = writer.EncodeAvailable(uint32_t(c.fY));
        ASSERT_GT(length, 0);
        rowByRow.resize(size_t(length));
        rowByRow.insert(rowByRow.end(), {0xFF, 0xD9});
        ASSERT_EQ(banded.size(), rowByRow.size());
        EXPECT_TRUE(banded == rowByRow);
        if (c.fPredictor == 8) {
            EXPECT_TRUE(DecodeStream(banded, c.fX, c.fY, c.fNf).fSamples == image);
        }
    }
}

namespace {
// Takes a banded encode's stream from its ring `take` bytes at a time, up to `stopAt` bytes,
// releasing each piece once copied; the bytes taken.
std::vector<uint8_t> TakeFromRing(CLosslessJpegWriter& writer, int64_t take, int64_t stopAt = INT64_MAX)
{
    std::vector<uint8_t> taken;
    const uint8_t* ring = writer.GetOutput();
    const int64_t ringBytes = writer.GetRingBytes();
    for (bool complete = false; int64_t(taken.size()) < stopAt;) {
        const int64_t ready = std::min(writer.WaitForFinalBytes(int64_t(taken.size()) + take, complete), stopAt);
        if (ready <= int64_t(taken.size()))
            break;
        for (int64_t at = int64_t(taken.size()); at < ready; ++at)
            taken.push_back(ring[at % ringBytes]);
        writer.ReleaseFinalBytes(int64_t(taken.size()));
    }
    return taken;
}
}   // namespace

// A banded encode joined into a small ring that its reader empties as it goes is the stream the
// whole-buffer encode writes: odd image and ring sizes, words stored across the ring's end, a
// reader that asks for more than the ring holds, rings that wrap thousands of times.
TEST(LosslessWriter, ABandedEncodeThroughARingIsTheWholeStream)
{
    if (GetUsableProcessorCount() < 2)
        GTEST_SKIP() << "one processor: large images are encoded row by row";
    const struct {
        int32_t fPredictor, fX, fY, fNf, fRing;
        int64_t fTake;
    } cases[] = {
        {8, 2046, 2053, 1, 4099, 1000},  {8, 2046, 2053, 1, 1031, 1 << 20}, {9, 4094, 1031, 1, 65537, 7},
        {10, 1366, 1025, 3, 262147, 65536}, {11, 1022, 1101, 4, 100003, 100003}, {8, 2048, 2100, 1, 1 << 25, 8 << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fPredictor << " ring " << c.fRing << " take " << c.fTake);
        std::vector<uint16_t> image = MakeImage(eImage::kRandom, c.fX, c.fY, c.fNf, uint32_t(c.fRing));
        const size_t rowSamples = size_t(c.fX) * size_t(c.fNf);
        for (size_t row = 0; row < size_t(c.fY); row += 5)
            std::fill_n(image.begin() + ptrdiff_t(row * rowSamples), rowSamples, uint16_t(777 + row));
        const std::vector<uint8_t> whole = EncodeImage(image, c.fX, c.fY, c.fPredictor, c.fNf);
        ASSERT_FALSE(whole.empty());

        CLosslessJpegWriter writer(c.fX, c.fY, image.data(), c.fPredictor, c.fNf);
        ASSERT_TRUE(writer.StartBandedEncodeInRing(c.fRing));
        const std::vector<uint8_t> taken = TakeFromRing(writer, c.fTake);
        EXPECT_EQ(writer.FinishBandedEncode(), int32_t(whole.size()));
        ASSERT_EQ(taken.size(), whole.size());
        EXPECT_TRUE(taken == whole);
    }
}

// A reader that stops taking the stream (a failed write) ends the encode with a failure when it
// finishes, or when the writer goes, wherever the join was waiting for room; a stream that fits
// the room left is complete all the same.
TEST(LosslessWriter, ARingReaderThatStopsEndsTheEncodeWithoutAHang)
{
    if (GetUsableProcessorCount() < 2)
        GTEST_SKIP() << "one processor: large images are encoded row by row";
    const int32_t x = 2048, y = 2100;
    const std::vector<uint16_t> image = MakeImage(eImage::kRandom, x, y, 1, 11);
    const std::vector<uint8_t> whole = EncodeImage(image, x, y, 8, 1);
    const int64_t size = int64_t(whole.size());
    const struct {
        const char* fWhat;
        int32_t fRing;
        int64_t fStopAt;
        bool fFinish;       // FinishBandedEncode, or the writer destroyed with the encode under way
        bool fComplete;
    } cases[] = {
        {"nothing taken", 4099, 0, true, false},
        {"stops mid-stream", 65536, size / 2, true, false},
        {"stops a few bytes short", 1031, size - 3000, true, false},
        {"writer destroyed mid-stream", 65536, size / 3, false, false},
        {"the rest fits the room left", 1 << 20, size - 1000, true, true},
        {"a ring that holds it all", 1 << 25, 0, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        std::vector<uint16_t> samples = image;
        TakeLogEntries();
        {
            CLosslessJpegWriter writer(x, y, samples.data(), 8, 1);
            ASSERT_TRUE(writer.StartBandedEncodeInRing(c.fRing));
            const std::vector<uint8_t> taken = TakeFromRing(writer, 4096, c.fStopAt);
            EXPECT_TRUE(std::equal(taken.begin(), taken.end(), whole.begin()));
            if (!c.fFinish)
                continue;
            const int32_t length = writer.FinishBandedEncode();
            if (c.fComplete) {
                EXPECT_EQ(length, int32_t(size));
                continue;
            }
            EXPECT_EQ(length, kErrFailed);
            EXPECT_TRUE(LogHas(TakeLogEntries(), "were not taken from its ring"));
        }
    }
}

// The band encoder of a large image starts no more threads than the process has processors.
TEST(LosslessWriter, BandsFollowTheProcessorsTheProcessMayUse)
{
    const int32_t x = 2048, y = 2100;
    const std::vector<uint16_t> image = MakeImage(eImage::kRandom, x, y, 1, uint32_t(x));
    CTwoProcessorScope two;
    if (!two.IsActive())
        GTEST_SKIP() << "fewer than three processors: a two-processor mask changes nothing here";
    const std::vector<uint8_t> banded = EncodeImage(image, x, y, 8, 1);
    EXPECT_FALSE(banded.empty());
    EXPECT_LE(two.PeakNewThreads(), 2u);
}

TEST(LosslessWriter, FullOutputOverflowsOrFailsButNeverTruncates)
{
    // Flat rows first, noise after them: the overflow buffer, sized from the first rows, must
    // grow to take the rest.
    const int32_t x = 64, y = 40;
    std::vector<uint16_t> image = MakeImage(eImage::kRandom, x, y, 1);
    std::fill(image.begin(), image.begin() + 15 * x, 1000);
    const std::vector<uint8_t> oneShot = EncodeImage(image, x, y, 8, 1);
    {
        // One call into 2 bytes per sample: random data need more.
        CLosslessJpegWriter writer(x, y, image.data(), 8, 1);
        std::vector<uint8_t> out(size_t(x) * y * 2);
        EXPECT_EQ(writer.Encode(out.data(), int32_t(out.size())), kErrFailed);
        EXPECT_LT(writer.GetRowsEncoded(), uint32_t(y));
    }
    {
        // Rows as they arrive, without overflow: a failure once the output is full.
        CLosslessJpegWriter writer(x, y, image.data(), 8, 1);
        std::vector<uint8_t> out(1000);
        ASSERT_EQ(writer.BeginIncremental(out.data(), image.data(), int32_t(out.size()), false), kNoErr);
        EXPECT_EQ(writer.EncodeAvailable(uint32_t(y)), kErrFailed);
    }
    for (int32_t capacity : {1000, 3000}) {
        // With overflow: the main output and the overflow buffer together are the one-shot
        // stream, also when the buffer had to grow beyond its projection.
        SCOPED_TRACE(capacity);
        CLosslessJpegWriter writer(x, y, image.data(), 8, 1);
        std::vector<uint8_t> out(static_cast<size_t>(capacity));
        ASSERT_EQ(writer.BeginIncremental(out.data(), image.data(), capacity, true), kNoErr);
        for (uint32_t rows : {1u, 2u, 30u, 40u})
            writer.EncodeAvailable(rows);
        ASSERT_TRUE(writer.IsOverflowing());
        EXPECT_EQ(writer.GetRowsEncoded(), uint32_t(y));
        std::vector<uint8_t> whole(out.begin(), out.begin() + writer.GetSavedLength());
        const std::vector<uint8_t> overflow = writer.TakeOverflowBuffer();
        whole.insert(whole.end(), overflow.begin(), overflow.end());
        whole.insert(whole.end(), {0xFF, 0xD9});
        EXPECT_EQ(whole, oneShot);
    }
    TakeLogEntries();
}

TEST(LosslessWriter, RefusesLayoutsItCannotCode)
{
    const struct {
        const char* fWhat;
        int32_t fX, fNf, fPredictor, fRestart;
    } cases[] = {
        {"odd width for selection 8", 5, 1, 8, 0},
        {"odd component count for selection 11", 4, 3, 11, 0},
        {"five components for selection 10", 4, 5, 10, 0},
        {"selection 12", 4, 1, 12, 0},
        {"five components in a standard scan", 4, 5, 1, 0},
        {"standard restart interval over 65535 samples", 40000, 1, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        std::vector<uint16_t> image(size_t(c.fX) * c.fNf * 4, 0);
        CLosslessJpegWriter writer(c.fX, 4, image.data(), c.fPredictor, c.fNf);
        writer.SetRestartInterval(c.fRestart);
        std::vector<uint8_t> out(image.size() * 8 + 1000);
        EXPECT_EQ(writer.Encode(out.data(), int32_t(out.size())), kErrInvalidArgument);
    }
    TakeLogEntries();
}

TEST(LosslessWriter, LargeLosslessInflatesOnlyWhileItsKeyIsSet)
{
    const int32_t x = 500, y = 40;
    const std::vector<uint16_t> image = MakeImage(eImage::kGradient, x, y, 1);
    std::vector<uint16_t> samples = image;
    const size_t plain = EncodeImage(samples, x, y, 8, 1).size();
    {
        CLosslessJpegWriter writer(x, y, samples.data(), 8, 1);
        EncodeWith(writer);
        EXPECT_EQ(samples, image) << "without the key the caller's samples stay as they are";
    }
    std::string key = "LargeLossless";
    gDebugManager->SetKey(key, false, 150);
    CLosslessJpegWriter writer(x, y, samples.data(), 8, 1);
    const size_t inflated = EncodeWith(writer).size();
    gDebugManager->RemoveKey(key, false);
    EXPECT_GT(inflated, plain * 3 / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        const uint16_t change = samples[i] ^ image[i];
        if (change != 0) {
            ASSERT_EQ(change, 0x8000) << i;
            ASSERT_NE(i % size_t(x) & 2, 0u) << i;
        }
    }
}

TEST(LosslessWriter, HistogramIsAppendedToItsFile)
{
    char folder[] = "/tmp/zr-histogram-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(folder), 0);
    std::vector<uint16_t> image = {32768, 32768, 32769, 32768};
    CLosslessJpegWriter writer(4, 1, image.data(), 8, 1);
    writer.WriteHistogram();
    std::ifstream file("Histogram.txt");
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str().substr(0, 14), "8\n0\t3\n1\t1\n2\t0\n");
    std::remove("Histogram.txt");
    ASSERT_EQ(chdir(previous), 0);
    rmdir(folder);
}
