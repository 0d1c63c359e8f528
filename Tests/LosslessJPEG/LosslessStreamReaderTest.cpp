// The streaming reader against the reader classes: the same samples from the system's own
// selection-8 streams and from standard streams, in portions of any size, from sources that
// hand out their bytes in blocks of any size; and its failures with their messages.
#include "LosslessStreamSupport.h"
#include "ULosslessHuffEncode.h"
#include "UStream.h"

#include <gtest/gtest.h>

#include <random>

namespace {
// Global because the encoder's callback takes only data and a length, so there is no argument
// through which to pass a target. One encode's bytes stay here until the next ProceduralStream
// call clears them.
std::vector<uint8_t> gEncoded;

// Appends instead of assigning, so a stream delivered in several pieces comes together in the
// order of the calls.
int32_t Keep(const uint8_t* data, int32_t length)
{
    gEncoded.insert(gEncoded.end(), data, data + length);
    return 0;
}

// Collects the encoder's output through Keep and returns a copy, which later encodes cannot
// change. EXPECT is used since ASSERT needs a function returning void; after a failed encode the
// caller still gets whatever was collected.
std::vector<uint8_t> ProceduralStream(const std::vector<uint16_t>& image, int32_t x, int32_t y, int32_t nf)
{
    // Held to the end of the function: the callback and gEncoded are shared state, and the
    // returned copy is made before the lock is destroyed.
    CLosslessHuffEncodeLock lock;
    gEncoded.clear();
    SetLosslessJpegCallbacks(nullptr, Keep);
    EXPECT_EQ(EncodeLosslessJpeg(image.data(), x, y, nf), 0);
    return gEncoded;
}

// Decodes through a stream over memory with one limit for every call.
sStreamDecoded DecodeFromStream(std::vector<uint8_t> stream, int32_t x, int32_t y, int32_t nf, int32_t limit)
{
    // The stream is a by-value parameter, so these are writable bytes of its own that outlive both
    // the memory stream and the reader built on it.
    CStreamDirectMemory memory(stream.data(), uint32_t(stream.size()));
    CLosslessReaderStream reader(&memory);
    return DecodeWith(reader, x, y, nf, [&](int64_t) { return limit; });
}

// The byte offset of the n-th restart marker of a standard stream.
size_t RestartMarker(const std::vector<uint8_t>& stream, int n)
{
    // The order of the conditions matters: n-- runs only once a marker has matched, so n counts
    // markers, not bytes. With n = 1 the first marker lowers it to 0 and the second one is
    // returned. Writing i + 1 < size() keeps an empty stream from underflowing.
    for (size_t i = 0; i + 1 < stream.size(); ++i)
        if (stream[i] == 0xFF && stream[i + 1] >= 0xD0 && stream[i + 1] <= 0xD7 && n-- == 0)
            return i;
    // Stands for "not found"; no marker can be at 0, where a stream has its SOI.
    return 0;
}
}   // namespace

TEST(LosslessStreamReader, DecodesWhatTheReaderClassesDecode)
{
    // A row holds fX * fNf samples, so 101 columns of three components make 303. fPredictor and
    // fRestartRows reach only EncodeImage: in a procedural case they have no effect on the stream.
    const struct {
        const char* fWhat;
        int32_t fX, fY, fNf, fPredictor, fRestartRows;
        bool fProcedural;
    } cases[] = {
        {"selection 8, even width", 600, 7, 1, 8, 0, false},
        {"selection 8, one row", 600, 1, 1, 8, 0, false},
        {"selection 8, two components of odd width", 301, 5, 2, 8, 0, false},
        {"selection 8, wide noise", 2000, 9, 1, 8, 0, false},
        {"procedural predictor 6", 600, 7, 1, 6, 0, true},
        {"procedural predictor 6, odd size", 333, 9, 1, 6, 0, true},
        {"procedural predictor 6, three components", 101, 6, 3, 6, 0, true},
        {"procedural predictor 6, one row", 47, 1, 1, 6, 0, true},
        {"predictor 1, two components, restarts every row", 37, 8, 2, 1, 1, false},
        {"predictor 4, four components, restarts every 3 rows", 23, 11, 4, 4, 3, false},
        {"predictor 5, restarts every 2 rows", 600, 9, 1, 5, 2, false},
        {"predictor 7, odd width", 99, 13, 1, 7, 0, false},
        {"predictor 2 and 3", 64, 4, 1, 2, 0, false},
        {"predictor 3", 65, 5, 1, 3, 0, false},
    };
    // One generator with a fixed seed serves all cases, so runs repeat exactly, but inserting a
    // case changes the block sizes of those after it. A number is drawn only for limit -1, as the
    // conditional evaluates just one branch.
    std::mt19937 random(11);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        for (eImage kind : {eImage::kRandom, eImage::kGradient}) {
            const std::vector<uint16_t> image = MakeImage(kind, c.fX, c.fY, c.fNf, uint32_t(c.fX + c.fY));
            const std::vector<uint8_t> stream = c.fProcedural ? ProceduralStream(image, c.fX, c.fY, c.fNf)
                                                              : EncodeImage(image, c.fX, c.fY, c.fPredictor, c.fNf, c.fRestartRows);
            ASSERT_FALSE(stream.empty());
            // The reference decode is itself held against the source image first. A mismatch
            // further down therefore lies with the streaming reader and not with the encoder or
            // the reference.
            const sDecoded landed = DecodeStream(stream, c.fX, c.fY, c.fNf);
            ASSERT_EQ(landed.fError, 0);
            ASSERT_EQ(landed.fSamples, image);
            // Limit 1 empties each row sample by sample; 599 is one short of a 600-sample row, so
            // the cut moves back by one sample with each call; 1000 ends inside a later row. The
            // -1 is never given to the reader as a limit: it selects the decode with random
            // blocks.
            for (int32_t limit : {0, 1, 599, 1000, -1}) {
                SCOPED_TRACE(limit);
                // Random limits and random blocks from the source; fixed limits through a stream.
                const sStreamDecoded d =
                    limit >= 0 ? DecodeFromStream(stream, c.fX, c.fY, c.fNf, limit)
                               : DecodeWithRandomBlocks(stream, c.fX, c.fY, c.fNf, uint32_t(random()));
                EXPECT_EQ(d.fResult, 0);
                EXPECT_EQ(d.fSamples, landed.fSamples);
            }
        }
    }
}

TEST(LosslessStreamReader, HandsOutTheRestOfARowFirst)
{
    const int32_t x = 600, y = 5;
    const std::vector<uint16_t> image = MakeImage(eImage::kRandom, x, y, 1, 3);
    std::vector<uint8_t> stream = EncodeImage(image, x, y, 8, 1);
    CStreamDirectMemory memory(stream.data(), uint32_t(stream.size()));
    CLosslessReaderStream reader(&memory);
    reader.SetExpectedFrame(x, y, 16, 1);
    std::vector<uint16_t> out(1000, 0);
    // 1000 samples need rows 0 and 1, which hold 1200: the 200 left over are spilled.
    ASSERT_EQ(reader.Decode(out.data(), 1000), 0);
    // A row counts as handed out once it is decoded, even while its tail still waits in the spill:
    // only 400 samples of row 1 have reached the caller here.
    EXPECT_EQ(reader.GetRowsHandedOut(), 2);
    EXPECT_EQ(reader.GetSpilledSamples(), 200);
    EXPECT_EQ(out, std::vector<uint16_t>(image.begin(), image.begin() + 1000));
    ASSERT_EQ(reader.Decode(out.data(), 1000), 0);
    EXPECT_EQ(reader.GetRowsHandedOut(), 4);
    // The second call takes the 200 spilled samples and 800 of the 1200 in rows 2 and 3, which
    // leaves 400.
    EXPECT_EQ(reader.GetSpilledSamples(), 400);
    EXPECT_EQ(out, std::vector<uint16_t>(image.begin() + 1000, image.begin() + 2000));
    // A limit below the spill takes part of it; 0 takes the rest and every remaining row.
    ASSERT_EQ(reader.Decode(out.data(), 100), 0);
    EXPECT_EQ(std::vector<uint16_t>(out.begin(), out.begin() + 100), std::vector<uint16_t>(image.begin() + 2000, image.begin() + 2100));
    // Exactly what remains: 300 spilled samples and the 600 of row 4. Limit 0 sets no bound of its
    // own, so the buffer must have room for all of them.
    out.assign(900, 0);
    ASSERT_EQ(reader.Decode(out.data(), 0), 0);
    EXPECT_EQ(out, std::vector<uint16_t>(image.begin() + 2100, image.end()));
    EXPECT_EQ(reader.GetRowsHandedOut(), 5);
    EXPECT_EQ(reader.Decode(out.data(), 0), 0);  // finished: nothing more
}

TEST(LosslessStreamReader, FailsWithItsMessages)
{
    const int32_t x = 16, y = 6;
    const std::vector<uint16_t> image = MakeImage(eImage::kGradient, x, y, 1, 5);
    const std::vector<uint8_t> standard = EncodeImage(image, x, y, 1, 1);
    const std::vector<uint8_t> own = EncodeImage(image, x, y, 8, 1);
    // Replaces `erase` bytes at `at` by `bytes`, on a copy. With erase 0 it purely inserts and
    // shifts everything behind it, so offsets refer to the unedited stream.
    auto edited = [](std::vector<uint8_t> s, size_t at, std::vector<uint8_t> bytes, size_t erase = 0) {
        s.erase(s.begin() + std::ptrdiff_t(at), s.begin() + std::ptrdiff_t(at + erase));
        s.insert(s.begin() + std::ptrdiff_t(at), bytes.begin(), bytes.end());
        return s;
    };
    // Byte offsets in the standard stream: SOI 0, SOF3 2 (sampling at 13), DHT 15 (class and
    // id at 19), SOS 53 (length at 55).
    ASSERT_EQ(standard[53], 0xFF);
    // FF DA is the SOS marker. If the encoder's header changed its length, the edits below would
    // hit other bytes, so the test stops here first.
    ASSERT_EQ(standard[54], 0xDA);
    // fX is the width the reader is told to expect, and fResult holds for the first call and a
    // later one. The last case sets the low byte of the frame's width from 16 to 15 and expects 15
    // too, so that the frame matches and the odd width is what fails.
    const struct {
        const char* fWhat;
        std::vector<uint8_t> fStream;
        int32_t fX, fResult;
        const char* fMessage;
        bool fDecodes;                           // the samples come out whole
    } cases[] = {
        {"not SOI", edited(standard, 1, {0xD9}, 1), x, -1, "Not a JPEG file\n", false},
        {"a DQT before the frame", edited(standard, 2, {0xFF, 0xDB, 0x00, 0x05, 0x00, 1, 2}), x, 0,
         "Not a lossless JPEG file.", true},
        {"2 x 1 sampling", edited(standard, 13, {0x21}, 1), x, -1, "Error: Downsampling is not supported.\n", false},
        {"two scan components", edited(standard, 55, {0x00, 0x0A, 0x02, 0x00, 0x00, 0x01, 0x00}, 5), x, 1,
         "Too many components for interleaved scan", false},
        {"an unsupported frame", edited(standard, 3, {0xC2}, 1), x, -1, "Unsupported SOF marker type 0xc2", false},
        {"a bogus scan length", edited(standard, 56, {0x09}, 1), x, -1, "Bogus SOS length", false},
        {"a bogus frame length", edited(standard, 5, {0x0C}, 1), x, -1, "Bogus SOF length", false},
        {"a table of class 1", edited(standard, 19, {0x10}, 1), x, -1, "Huffman table for lossless JPEG is not defined.", false},
        {"a DRI of length 5", edited(standard, 2, {0xFF, 0xDD, 0x00, 0x05, 0x00, 0x10, 0x00}), x, -1,
         "Bogus length in DRI", false},
        {"an unexpected marker before the scan", edited(standard, 53, {0xFF, 0xD8}), x, -1, "Unexpected marker 0xd8", false},
        {"the source ends inside the headers", std::vector<uint8_t>(standard.begin(), standard.begin() + 40), x, -1,
         "", false},
        {"a frame other than the expected one", standard, x + 2, -1, "not the one expected", false},
        {"selection 8 with an odd width", edited(own, 10, {0x0F}, 1), 15, -1, "odd number of samples", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        testing::internal::CaptureStderr();
        sStreamDecoded d = DecodeWithRandomBlocks(c.fStream, c.fX, y, 1, 7, 0);
        const std::string messages = testing::internal::GetCapturedStderr();
        EXPECT_EQ(d.fResult, c.fResult);
        // Looks for a part of the output only, so other messages may surround the expected one.
        EXPECT_NE(messages.find(c.fMessage), std::string::npos) << messages;
        if (c.fDecodes) {
            EXPECT_EQ(d.fSamples, image);
        }
        // A failed start is final.
        EXPECT_EQ(d.fLaterResult, c.fResult);
    }
}

TEST(LosslessStreamReader, AWrongRestartMarkerFailsThatCallOnly)
{
    const int32_t x = 20, y = 8;
    const std::vector<uint16_t> image = MakeImage(eImage::kRandom, x, y, 1, 9);
    // Restarts every 2 of 8 rows put markers D0, D1 and D2 before rows 2, 4 and 6. The second is
    // given a wrong number but stays a restart marker.
    std::vector<uint8_t> stream = EncodeImage(image, x, y, 6, 1, 2);
    const size_t second = RestartMarker(stream, 1);
    ASSERT_GT(second, 0u);
    ASSERT_EQ(stream[second + 1], 0xD1);
    stream[second + 1] = 0xD5;
    CStreamDirectMemory memory(stream.data(), uint32_t(stream.size()));
    CLosslessReaderStream reader(&memory);
    reader.SetExpectedFrame(x, y, 16, 1);
    std::vector<uint16_t> out(size_t(x) * y, 0);
    // Each call asks for 2 * 20 = 40 samples, just one restart interval, so nothing is spilled and
    // the third call is the one that meets the altered marker.
    EXPECT_EQ(reader.Decode(out.data(), 2 * x), 0);
    EXPECT_EQ(reader.Decode(out.data() + 2 * x, 2 * x), 0);
    testing::internal::CaptureStderr();
    // The failed call hands out no row, which is why the next one writes to the same place in the
    // image.
    EXPECT_EQ(reader.Decode(out.data() + 4 * x, 2 * x), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Corrupt JPEG data.  Exiting...\n");
    EXPECT_EQ(reader.GetRowsHandedOut(), 4);
    // The next call goes on with the interval after the marker, and checks the next marker.
    EXPECT_EQ(reader.Decode(out.data() + 4 * x, 0), 0);
    EXPECT_EQ(out, image);
}

TEST(LosslessStreamReader, DataThatEndInsideTheRowsFailAfterTheWholeRows)
{
    const int32_t x = 64, y = 10;
    const std::vector<uint16_t> image = MakeImage(eImage::kRandom, x, y, 1, 4);
    // Selection 8 and a standard predictor, since both kinds of stream have to end the same way.
    for (int32_t predictor : {8, 6}) {
        SCOPED_TRACE(predictor);
        const std::vector<uint8_t> whole = EncodeImage(image, x, y, predictor, 1);
        // Without its EOI the stream still decodes; cut in the middle it fails after the rows
        // that were whole, and keeps failing.
        std::vector<uint8_t> noEnd(whole.begin(), whole.end() - 2);
        EXPECT_EQ(DecodeWithRandomBlocks(noEnd, x, y, 1, 3, 0).fSamples, image);
        std::vector<uint8_t> cut(whole.begin(), whole.begin() + std::ptrdiff_t(whole.size() / 2));
        CStreamDirectMemory memory(cut.data(), uint32_t(cut.size()));
        CLosslessReaderStream reader(&memory);
        reader.SetExpectedFrame(x, y, 16, 1);
        std::vector<uint16_t> out(image.size(), 0);
        EXPECT_EQ(reader.Decode(out.data(), 0), -1);
        const int32_t rows = reader.GetRowsHandedOut();
        // The bounds give the comparison below its worth: more than one row came out, and the cut
        // did fall inside the rows.
        EXPECT_GT(rows, 1);
        EXPECT_LT(rows, y);
        // Only whole rows are compared; what the buffer holds behind them is left open.
        EXPECT_EQ(std::vector<uint16_t>(out.begin(), out.begin() + rows * x),
                  std::vector<uint16_t>(image.begin(), image.begin() + rows * x));
        EXPECT_EQ(reader.Decode(out.data(), 0), -1);
    }
    // No stream: no data.
    CLosslessReaderStream none(nullptr);
    none.SetExpectedFrame(x, y, 16, 1);
    std::vector<uint16_t> out(image.size());
    EXPECT_EQ(none.Decode(out.data(), 0), -1);
}

TEST(LosslessStreamReader, ABadCodeInSelection8StopsTheRows)
{
    const int32_t x = 8, y = 3;
    // Row 0 pairs of (1, -1); then a word of 1-bits, which no code of the default table matches.
    std::vector<uint8_t> stream = OwnHeader(x, y, 1, 8);
    const std::vector<uint8_t> data = Hex("FD DF CB F3 FF FF FF FF FF FF FF FF FF FF FF FF");
    stream.insert(stream.end(), data.begin(), data.end());
    testing::internal::CaptureStderr();
    const sStreamDecoded d = DecodeWithRandomBlocks(stream, x, y, 1, 1, 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Corrupt JPEG data: bad Huffman code\n"), std::string::npos);
    // Unlike data that end early, a bad code does not make the result negative: the call returns 0
    // and fBadCode tells of it.
    EXPECT_EQ(d.fResult, 0);
    EXPECT_TRUE(d.fBadCode);
    // The first pair is predicted from 32768, half the 16-bit range, so the differences 1 and -1
    // give 32769 and 32767. These samples precede the bad code and must survive it.
    EXPECT_EQ(d.fSamples[0], 32769);
    EXPECT_EQ(d.fSamples[1], 32767);
}
