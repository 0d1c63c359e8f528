// Decoding lossless streams: header checks, continuation, block feeding, progress and the
// decoded-sample count another thread reads.
#include "LogCapture.h"
#include "LosslessTestSupport.h"
#include "UMutex.h"
#include "UProgress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace {
// A valid 4 x 1 stream of selection 10 (differences 100, -7, 0, 4000).
const std::string kData = " FB 7E 90 79 00 00 00 E8 ";
// The table has 17 codes, one for each difference size from 0 to 16 bits. Its counts give, for
// example, 01 for size 7 and 11100 for size 3. The data is read as little-endian 32-bit words from
// the top bit down, both codes of a pair before their value bits: FB 7E 90 79 is 79907EFB, which
// starts 01, 11100, 1100100, 000, that is sizes 7 and 3, then 100 and -7.
const std::string kDht = "FF C4 00 24 00 00 02 01 04 02 03 01 01 01 01 01 00 00 00 00 00"
                         " 06 07 05 04 08 09 0A 03 0B 01 02 0C 00 0D 0E 0F 10 ";
// The same table stored under id 1 instead of 0. It is well formed, so a stream holding both is
// refused for the number of tables and not for their contents.
const std::string kSecondDht = " FF C4 00 24 01 00 02 01 04 02 03 01 01 01 01 01 00 00 00 00 00"
                               " 06 07 05 04 08 09 0A 03 0B 01 02 0C 00 0D 0E 0F 10 ";
// A lossless frame (SOF3) of 16-bit samples, height 1, width 4, with one component. The length 0B
// covers itself and the 9 bytes after it.
const std::string kSof = " FF C3 00 0B 10 00 01 00 04 01 00 11 00 ";
// The byte 0A, in the place where JPEG keeps the predictor of a lossless scan, picks selection 10.
// Standard predictors are 1 to 7, so 8 to 11 are the streams' own selections.
const std::string kSos = " FF DA 00 08 01 00 00 0A 00 00 ";

std::vector<uint8_t> Bytes(const std::string& text)
{
    return Hex(text);
}

// Each byte gets a space in front, so the result can be put straight after a text that ends in a
// digit, as in the quantisation tables below.
std::string Repeat(const std::string& byte, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += " " + byte;
    return text;
}

// Passes locking on to a real mutex, so it truly excludes a second thread, and counts the attempts
// so that a test can tell that the decoder uses its lock at all.
class CCountingMutex : public CXMutex {
public:
    bool Lock(bool wait) override
    {
        // Counted before the mutex is held, so two threads may get here at once, which is why the
        // counter is atomic. An attempt that fails without waiting counts too.
        ++fLocks;
        if (wait) {
            fMutex.lock();
            return true;
        }
        return fMutex.try_lock();
    }
    void Unlock() override { fMutex.unlock(); }
    std::recursive_mutex fMutex;
    std::atomic<int> fLocks{0};
};

// Records the reported values and answers "cancelled" from the fCancelAt-th question on. The
// default of one million is far more than these small images lead to, so by default nothing is
// cancelled.
class CCancellingProgress : public CProgress {
public:
    void SetValue(int32_t value) override { fValues.push_back(value); }
    bool IsCancelled() override { return ++fAsked >= fCancelAt; }
    std::vector<int32_t> fValues;
    int fAsked = 0;
    int fCancelAt = 1000000;
};

// The first rows of an image as a vector of their own, for comparing a partial decode. A row is
// width times components samples, and the image must hold at least the rows asked for.
std::vector<uint16_t> Rows(const std::vector<uint16_t>& image, int32_t rowSamples, int32_t rows)
{
    return std::vector<uint16_t>(image.begin(), image.begin() + int64_t(rowSamples) * rows);
}
}   // namespace

TEST(LosslessReader, RefusesDamagedOrUnsupportedStreams)
{
    // The length 0x43 is 67: 2 bytes for itself, one for precision and id, and 64 entries of 8
    // bits. The table is valid, so the refusal shows that a lossless stream may carry none.
    const std::string dqt8 = "FF DB 00 43 00" + Repeat("01", 64);
    // The sizes in the streams are worked out to hit one check each. Counts FF and 02 add up to
    // 257, one over the limit. A 16-bit quantisation table needs 2 + 1 + 128 = 131 bytes, but its
    // length says 67. The table with 32 codes of 5 bits lists the symbols 0 to 1F, so only its
    // last one, 31, is over 30.
    const struct {
        const char* fWhat;
        std::vector<uint8_t> fStream;
        // Kept as the positive code that GetError gives; Decode returns the same number negated.
        int32_t fError;
        uint16_t fX = 4;                        // the frame the caller expects
        uint8_t fNf = 1;
    } cases[] = {
        {"no SOI", Bytes("FF D9 " + kSof + kDht + kSos + kData), kJpegErrNoStartOfImage},
        {"no marker", Bytes("00 D8 " + kSof), kJpegErrNoMarker},
        {"unknown marker", Bytes("FF D8 FF 01 " + kSof), kJpegErrUnsupportedMarker},
        {"quantisation table", Bytes("FF D8 " + dqt8 + kSof + kDht + kSos + kData), kJpegErrTooManyTables},
        {"second Huffman table", Bytes("FF D8 " + kSof + kDht + kSecondDht + kSos + kData),
         kJpegErrTooManyTables},
        {"DHT counts over 256", Bytes("FF D8 FF C4 00 13 00 FF 02" + Repeat("00", 14)), kJpegErrTableCounts},
        {"own selection's DHT without symbol 11",
         Bytes("FF D8 " + kSof + "FF C4 00 1F 00 00 02 01 04 02 03" + Repeat("00", 10)
               + " 06 07 05 04 08 09 0A 03 0C 01 02 00" + kSos + kData), kJpegErrBadTable},
        {"DHT listing a symbol twice", Bytes("FF D8 FF C4 00 15 00 00 02" + Repeat("00", 14) + " 01 01"),
         kJpegErrBadTable},
        {"DHT symbol over 30", Bytes("FF D8 " + kSof + "FF C4 00 33 00 00 00 00 00 20" + Repeat("00", 11)
                                     + " 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19"
                                       " 1A 1B 1C 1D 1E 1F " + kSos + kData), kJpegErrBadSymbol},
        {"SOF shorter than 8", Bytes("FF D8 FF C3 00 07 10 00 01 00 04"), kJpegErrShortFrame},
        {"SOS with 13 components", Bytes("FF D8 " + kSof + kDht + "FF DA 00 20 0D"), kJpegErrScanComponents},
        {"SOS too short", Bytes("FF D8 " + kSof + kDht + "FF DA 00 05 01 00 00"), kJpegErrShortScan},
        {"DRI length 3", Bytes("FF D8 FF DD 00 03 00"), kJpegErrShortRestart},
        {"DQT precision 2", Bytes("FF D8 FF DB 00 43 20" + Repeat("01", 64)), kJpegErrQuantPrecision},
        {"16-bit DQT too short", Bytes("FF D8 FF DB 00 43 10" + Repeat("01", 64)), kJpegErrShortQuantTable},
        {"no frame", Bytes("FF D8 " + kDht + kSos + kData), kJpegErrMissingHeader},
        {"header without a scan", Bytes("FF D8 " + kSof + kDht + "FF D9"), kJpegErrEndOfData},
        {"data cut short", Bytes("FF D8 " + kSof + kDht + kSos + "FB 7E 90 79"), kJpegErrEndOfData},
        {"DHT cut short", Bytes("FF D8 " + kSof + "FF C4 00 24 00 00 02"), kJpegErrEndOfData},
        {"frame larger than expected", Stream(OwnHeader(6, 1, 1, 10), kData), kJpegErrUnexpectedFrame},
        {"odd width for selection 8", Bytes("FF D8 FF C3 00 0B 10 00 01 00 03 01 00 11 00 " + kDht
                                            + "FF DA 00 08 01 00 00 08 00 00" + kData), kJpegErrUnsupportedLayout, 3},
        {"odd pixel count for selection 11", Stream(OwnHeader(3, 1, 4, 11), kData), kJpegErrUnsupportedLayout, 3, 4},
        {"standard scan of one component of two", Stream(OwnHeader(2, 1, 2, 1), kData), kJpegErrUnsupportedLayout, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CLosslessJpegReader reader;
        reader.SetInput(c.fStream.data(), uint32_t(c.fStream.size()));
        // The arguments are width, height, bits per sample and components. A case that leaves out
        // the last two fields expects the 4 x 1 frame of one component that kSof describes.
        reader.SetExpectedFrame(c.fX, 1, 16, c.fNf);
        // Room for the largest frame expected by a case, 3 x 1 with 4 components, which is 12
        // samples.
        std::vector<uint16_t> out(16, 0);
        // Takes out whatever was logged before, so that the count below concerns this decode
        // alone.
        TakeLogEntries();
        EXPECT_EQ(reader.Decode(out.data(), 1, -1), -c.fError);
        EXPECT_EQ(reader.GetError(), c.fError);
        // One failure, one line: the loops that read on until they notice the end add none.
        const std::vector<std::string> log = TakeLogEntries();
        EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& e) { return e.find("CJpegReader::SetError(") != std::string::npos; }), 1);
    }
}

TEST(LosslessReader, DecodesOnlyAgainstAnExpectedFrame)
{
    const std::vector<uint8_t> stream = Stream(OwnHeader(4, 1, 1, 10), kData);
    std::vector<uint16_t> out(4, 0);
    {
        CLosslessJpegReader reader;              // never told what the output holds
        reader.SetInput(stream.data(), uint32_t(stream.size()));
        // Mode 2 stops after the header and returns 0 samples. The width is known from then on,
        // and a later call in mode 0 goes on with the samples.
        EXPECT_EQ(reader.Decode(out.data(), 2, -1), 0) << "reading the header alone needs no frame";
        EXPECT_EQ(reader.GetWidth(), 4);
        // Without an expected frame the reader can't know that the samples fit the output, so it
        // must refuse before it writes the first one. The zeros checked next show that it did.
        EXPECT_EQ(reader.Decode(out.data(), 0, -1), -kJpegErrUnexpectedFrame);
        EXPECT_EQ(out, std::vector<uint16_t>(4, 0));
    }
    {
        CLosslessJpegReader reader;              // told after the header was read
        reader.SetInput(stream.data(), uint32_t(stream.size()));
        reader.Decode(out.data(), 2, -1);
        // The frame only has to be set before samples are decoded, so a caller can read the header
        // first, make room to suit it and then go on.
        reader.SetExpectedFrame(4, 1, 16, 1);
        EXPECT_EQ(reader.Decode(out.data(), 0, -1), 4);
    }
    {
        CLosslessJpegReader reader;              // an input of unknown size holds nothing
        reader.SetInput(nullptr, 0);
        reader.SetExpectedFrame(4, 1, 16, 1);
        EXPECT_EQ(reader.Decode(out.data(), 1, -1), -kJpegErrEndOfData);
    }
    // The refusals above left log entries; they are taken here so that they don't turn up in the
    // count of a later test.
    TakeLogEntries();
}

TEST(LosslessReader, CraftedTableNeedsNoLargeLookup)
{
    // Codes of lengths 1..14, then three 16-bit codes ending in ...10: a table that asks for a
    // pair lookup over 32 bits if pairs are sized by its longest run of ones. Pairs (0, 1) and
    // (-32768, 5) of selection 10.
    const std::vector<uint8_t> stream = Bytes("FF D8 " + kSof + " FF FF C4 00 24 00" + Repeat("01", 14) + " 00 03"
                                              " 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 " + kSos
                                              + "FF EE FF 5F 00 00 A0 FF FF D9");
    // The data words are 5FFFEEFF and FFA00000. The codes 0 and 10 (sizes 0 and 1) and the bit 1
    // give the pair (0, 1). Fifteen ones and a zero (size 16), 1110 (size 3), sixteen bits that go
    // with size 16, and 101 give (-32768, 5). Prediction starts at 32768 and then follows the
    // sample to the left: 32768, 32769, 32769 - 32768 = 1, 1 + 5 = 6.
    const sDecoded d = DecodeStream(stream, 4, 1, 1);
    EXPECT_EQ(d.fError, 0);
    EXPECT_EQ(d.fSamples, (std::vector<uint16_t>{32768, 32769, 1, 6}));
}

TEST(LosslessReader, CodeMatchingNoEntryIsLoggedOnceAndDecodingGoesOn)
{
    // Three 2-bit codes leave "11" unused; data of 1-bits match nothing.
    const std::vector<uint8_t> stream = Bytes("FF D8 " + kSof + " FF FF C4 00 16 00 00 03" + Repeat("00", 14)
                                              + " 00 01 02 " + kSos + "FF FF FF FF FF FF FF FF FF D9");
    TakeLogEntries();
    const sDecoded d = DecodeStream(stream, 4, 1, 1);
    // All four samples still count as decoded. A code without an entry is only logged, and once
    // for the stream, so that bad data can't flood the log with a line per sample.
    EXPECT_EQ(d.fResult, 4);
    const std::vector<std::string> log = TakeLogEntries();
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& e) { return e.find("matches no table entry") != std::string::npos; }), 1);
}

TEST(LosslessReader, ContinuesWhereItStopped)
{
    const struct {
        int32_t fPredictor, fX, fNf, fRestart;
    } cases[] = {{9, 24, 1, 0}, {10, 12, 2, 0}, {10, 24, 1, 4}, {11, 6, 4, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fPredictor);
        const int32_t y = 30, rowSamples = c.fX * c.fNf;
        const std::vector<uint16_t> image = MakeImage(eImage::kGradient, c.fX, y, c.fNf);
        const std::vector<uint8_t> stream = EncodeImage(image, c.fX, y, c.fPredictor, c.fNf, c.fRestart);
        CLosslessJpegReader reader;
        reader.SetInput(stream.data(), uint32_t(stream.size()));
        reader.SetExpectedFrame(uint16_t(c.fX), y, 16, uint8_t(c.fNf));
        // The zeros mark what hasn't been written. With 24 samples a row, stopping after 10 of 30
        // rows must leave 20 * 24 = 480 of them, which works because the decoded part is left out
        // of the count.
        std::vector<uint16_t> out(image.size(), 0);
        EXPECT_EQ(reader.Decode(out.data(), 1, 10), 10 * rowSamples);
        EXPECT_EQ(Rows(out, rowSamples, 10), Rows(image, rowSamples, 10));
        EXPECT_EQ(std::count(out.begin() + 10 * rowSamples, out.end(), 0), (y - 10) * rowSamples) << "nothing past the rows asked for";
        // In mode 1 the pointer is the start of the whole image on a continued call too, and the
        // result counts all samples since the start, not just those of this call.
        EXPECT_EQ(reader.Decode(out.data(), 1, -1), int32_t(image.size()));
        EXPECT_EQ(out, image);
    }
}

TEST(LosslessReader, StandardStreamsCannotResumeButSelection8DecodesToItsEnd)
{
    const int32_t x = 16, y = 40;
    const std::vector<uint16_t> image = MakeImage(eImage::kGradient, x, y, 1);
    {
        const std::vector<uint8_t> stream = EncodeImage(image, x, y, 6, 1);
        CLosslessJpegReader reader;
        reader.SetInput(stream.data(), uint32_t(stream.size()));
        reader.SetExpectedFrame(x, y, 16, 1);
        std::vector<uint16_t> out(image.size());
        EXPECT_EQ(reader.Decode(out.data(), 1, 10), 10 * x);
        // The first call stopped at row 10 as asked, but a standard selection can't pick up from
        // there. A caller who wants more rows has to ask for them in the first call.
        EXPECT_EQ(reader.Decode(out.data(), 1, -1), -kJpegErrRowNotReached);
    }
    {
        const std::vector<uint8_t> stream = EncodeImage(image, x, y, 8, 1);
        // The last argument asks for 10 rows, yet all 16 * 40 = 640 samples come back. With
        // selection 8 the output needs room for the whole frame, even when fewer rows are asked
        // for.
        const sDecoded d = DecodeStream(stream, x, y, 1, 10);
        EXPECT_EQ(d.fResult, x * y);
        EXPECT_EQ(d.fSamples, image);
    }
    TakeLogEntries();
}

TEST(LosslessReader, BlocksOfAnySizeGiveTheSameSamples)
{
    const struct {
        int32_t fPredictor, fX, fNf, fRestart;
    } cases[] = {{8, 24, 1, 0}, {8, 24, 1, 3}, {9, 20, 1, 0}, {10, 9, 2, 0}, {11, 6, 4, 2}, {1, 17, 1, 0}, {6, 10, 2, 4}};
    for (const auto& c : cases) {
        const int32_t y = 13;
        const std::vector<uint16_t> image = MakeImage(eImage::kRandom, c.fX, y, c.fNf, uint32_t(c.fPredictor));
        const std::vector<uint8_t> stream = EncodeImage(image, c.fX, y, c.fPredictor, c.fNf, c.fRestart);
        ASSERT_FALSE(stream.empty());
        // Blocks of one byte split every marker, length and data word; blocks of 7 cut the 4-byte
        // words at changing places.
        for (uint32_t block : {1u, 7u, 4096u}) {
            SCOPED_TRACE(testing::Message() << "selection " << c.fPredictor << ", restart " << c.fRestart << ", blocks of " << block);
            CLosslessJpegReader reader;
            reader.SetExpectedFrame(uint16_t(c.fX), uint16_t(y), 16, uint8_t(c.fNf));
            std::vector<uint16_t> out(image.size(), 0);
            int32_t result = 0, previous = 0;
            for (size_t at = 0; at < stream.size(); at += block) {
                const uint32_t size = uint32_t(std::min<size_t>(block, stream.size() - at));
                // Each block is a copy of its exact size that is gone after the call. The reader
                // must therefore keep what it still needs itself, and a read past the block leaves
                // the allocation instead of quietly finding the next bytes.
                std::vector<uint8_t> piece(stream.begin() + int64_t(at), stream.begin() + int64_t(at + size));
                result = reader.DecodeBuffer(out.data(), piece.data(), size, at + size == stream.size());
                // The result is the running total of samples, so it may stay level while a block
                // completes nothing but must not fall. An error is negative and fails here too,
                // since the total starts at 0.
                ASSERT_GE(result, previous);
                previous = result;
            }
            EXPECT_EQ(result, int32_t(image.size()));
            EXPECT_EQ(out, image);
        }
    }
}

TEST(LosslessReader, ReportsProgressAndStopsWhenCancelled)
{
    const int32_t x = 8, y = 64;
    const std::vector<uint16_t> image = MakeImage(eImage::kGradient, x, y, 1);
    const std::vector<uint8_t> stream = EncodeImage(image, x, y, 10, 1);
    for (int cancelAt : {1000000, 2}) {
        SCOPED_TRACE(cancelAt);
        CCancellingProgress progress;
        progress.fCancelAt = cancelAt;
        // Values are thousandths of the full range. Row 7 of 64 in the upper half gives 500 + 500
        // * 7 / 64 = 554.7, reported as 555, and each further 16 rows add 125.
        progress.SetSubRange(0.5, 1.0);
        CLosslessJpegReader reader;
        reader.SetProgress(&progress);
        reader.SetInput(stream.data(), uint32_t(stream.size()));
        reader.SetExpectedFrame(x, y, 16, 1);
        std::vector<uint16_t> out(image.size(), 0);
        const int32_t result = reader.Decode(out.data(), 1, -1);
        if (cancelAt == 2) {
            // Asked at rows 7 and 23: the second answer cancels, rows 0..22 stay decoded.
            EXPECT_EQ(result, -1);
            EXPECT_EQ(reader.GetError(), kJpegErrCancelled);
            EXPECT_EQ(reader.GetSamplesDone(), 23 * x);
            EXPECT_EQ(Rows(out, x, 23), Rows(image, x, 23));
        } else {
            EXPECT_EQ(result, x * y);
            // Rows 7, 23, 39 and 55 of 64, mapped into the upper half of the range.
            EXPECT_EQ(progress.fValues, (std::vector<int32_t>{555, 680, 805, 930}));
        }
    }
    TakeLogEntries();
}

namespace {
// A reader over a one-component stream whose decoded count is guarded by a counting lock.
struct sLockedReader {
    // The lock, the input and the expected frame are all set here, so a test can call Decode at
    // once. The reader is given the addresses of the lock and the stream, which live in the same
    // object.
    sLockedReader(eImage kind, int32_t x, int32_t y, int32_t predictor)
        : fImage(MakeImage(kind, x, y, 1)), fStream(EncodeImage(fImage, x, y, predictor, 1))
    {
        fReader.SetLock(&fLock);
        fReader.SetInput(fStream.data(), uint32_t(fStream.size()));
        fReader.SetExpectedFrame(uint16_t(x), uint16_t(y), 16, 1);
    }
    // The order of the members matters. The stream is encoded from the image, so the image must be
    // built first; the reader comes last, so it is destroyed before the lock and the stream it
    // points to.
    std::vector<uint16_t> fImage;
    std::vector<uint8_t> fStream;
    CCountingMutex fLock;
    CLosslessJpegReader fReader;
};
}   // namespace

TEST(LosslessReader, AvailableSamplesLagBehindTheDecoderUnderTheLock)
{
    const int32_t x = 4, y = 200;
    sLockedReader locked(eImage::kGradient, x, y, 10);
    CLosslessJpegReader& reader = locked.fReader;
    CCountingMutex& lock = locked.fLock;
    const std::vector<uint16_t>& image = locked.fImage;
    std::vector<uint16_t> out(image.size(), 0);
    EXPECT_EQ(reader.Decode(out.data(), 1, 128), 128 * x);
    // Despite the name the count is in samples. With 128 rows decoded nothing is announced yet.
    // One row later it jumps to 129 - 64 = 65 rows, 260 samples, and stays 64 rows behind until
    // the end of the image, when all 800 are given out.
    EXPECT_EQ(reader.GetAvailableBytes(), 0);
    // In mode 0 the pointer is where the next row goes, here row 128, unlike mode 1, which takes
    // the start of the image. The result still counts from the start: 129 rows.
    EXPECT_EQ(reader.Decode(out.data() + 128 * x, 0, 1), 129 * x);
    EXPECT_EQ(reader.GetAvailableBytes(), (129 - 64) * x);
    EXPECT_EQ(reader.Decode(out.data(), 1, -1), y * x);
    EXPECT_EQ(reader.GetAvailableBytes(), y * x);
    EXPECT_EQ(out, image);
    // The decoder has to take the lock at least once per row, or a reading thread could see a
    // count that is being changed.
    EXPECT_GE(lock.fLocks, y);
}

TEST(LosslessReader, AnotherThreadSeesTheCountGrow)
{
    const int32_t x = 64, y = 600;
    sLockedReader locked(eImage::kRandom, x, y, 8);
    CLosslessJpegReader& reader = locked.fReader;
    const std::vector<uint16_t>& image = locked.fImage;
    std::vector<uint16_t> out(image.size(), 0);
    std::atomic<bool> done{false};
    // The consumer alone writes this and the last count while it runs. The main thread reads the
    // flag only after join, so neither needs to be atomic.
    bool ordered = true;
    int32_t last = 0;
    std::thread consumer([&] {
        while (!done.load()) {
            const int32_t available = reader.GetAvailableBytes();
            // The count may only grow, and only by whole rows: a consumer that takes rows as they
            // appear must not be shown part of one.
            ordered = ordered && available >= last && available % x == 0;
            last = available;
        }
    });
    const int32_t result = reader.Decode(out.data(), 1, -1);
    // Must be set before join, because the consumer loops until it sees it. The checks wait until
    // after the join, so that no failing one can leave the function with the thread still running.
    done = true;
    consumer.join();
    EXPECT_EQ(result, x * y);
    EXPECT_TRUE(ordered);
    EXPECT_EQ(reader.GetAvailableBytes(), x * y);
    EXPECT_EQ(out, image);
}

TEST(LosslessReader, DamagedStreamsNeverWriteOutsideTheFrame)
{
    // Random bytes changed or the stream cut anywhere: decoding ends with samples or an error,
    // and never touches memory beyond the expected frame (ASan watches the guard samples).
    std::mt19937 random(11);
    for (int32_t predictor : {1, 6, 8, 9, 10, 11}) {
        // Selection 11 runs with two components, the others with one. Below, the odd selections 1,
        // 9 and 11 are encoded with restart interval 2 and the even ones without, so both kinds of
        // stream get damaged.
        const int32_t x = 8, y = 6, nf = predictor == 11 ? 2 : 1;
        const std::vector<uint16_t> image = MakeImage(eImage::kGradient, x, y, nf, uint32_t(predictor));
        const std::vector<uint8_t> stream = EncodeImage(image, x, y, predictor, nf, predictor % 2 ? 2 : 0);
        for (int trial = 0; trial < 200; ++trial) {
            std::vector<uint8_t> damaged = stream;
            // Every third trial cuts the stream, possibly down to nothing. The others change one
            // to four bytes by XOR with 1 to 255, which is never zero, so each step really alters
            // its byte.
            if (trial % 3 == 0)
                damaged.resize(random() % damaged.size());
            else
                for (int flips = 1 + int(random() % 4); flips > 0; --flips)
                    damaged[random() % damaged.size()] ^= uint8_t(1 + random() % 255);
            // The last 16 samples lie past the frame and keep 0xABCD unless the decoder runs over
            // its end.
            std::vector<uint16_t> out(image.size() + 16, 0xABCD);
            CLosslessJpegReader reader;
            reader.SetInput(damaged.data(), uint32_t(damaged.size()));
            reader.SetExpectedFrame(x, y, 16, uint8_t(nf));
            const int32_t result = reader.Decode(out.data(), 1, -1);
            // Only the upper bound is checked, because a damaged stream may end in a negative
            // error as well as in samples.
            ASSERT_LE(result, int32_t(image.size()));
            ASSERT_TRUE(std::all_of(out.end() - 16, out.end(), [](uint16_t s) { return s == 0xABCD; }));
            CLosslessJpegReader blocks;
            blocks.SetExpectedFrame(x, y, 16, uint8_t(nf));
            // The same damage once more through block feeding, into the same buffer. Results are
            // ignored and feeding goes on after an error, so calls on a reader that has already
            // failed are covered as well.
            for (size_t at = 0; at < damaged.size(); at += 7)
                blocks.DecodeBuffer(out.data(), damaged.data() + at, uint32_t(std::min<size_t>(7, damaged.size() - at)),
                                    at + 7 >= damaged.size());
            ASSERT_TRUE(std::all_of(out.end() - 16, out.end(), [](uint16_t s) { return s == 0xABCD; }));
        }
    }
    TakeLogEntries();
}

TEST(LosslessReader, StripOfSelection8LeavesNoPartOfAFurtherRow)
{
    // The first restart interval and 8 bytes of the next, decoded into a buffer of its rows.
    const int32_t x = 32, y = 12;
    std::vector<uint16_t> image = MakeImage(eImage::kRandom, x, y, 1);
    CLosslessJpegWriter writer(x, y, image.data(), 8, 1);
    writer.SetRestartInterval(4);
    std::vector<uint8_t> stream(size_t(writer.GetWorstCaseLength()));
    // The buffer starts at the worst-case size and is cut to the length that Encode returns, so
    // that the offsets below refer to a stream without slack.
    stream.resize(size_t(writer.Encode(stream.data(), int32_t(stream.size()))));
    // Entry 1 is where the second interval starts. The 8 bytes kept after it are enough to begin
    // row 4 but not to finish it.
    stream.resize(size_t(writer.GetRestartOffsets()[1]) + 8);
    std::vector<uint16_t> out(4 * x + 16, 0xABCD);
    CLosslessJpegReader reader;
    reader.SetInput(stream.data(), uint32_t(stream.size()));
    // The expected frame is the full 12 rows although the output has room for 4 and the guard, so
    // only the row limit given to Decode keeps row 4 out of the buffer.
    reader.SetExpectedFrame(x, y, 16, 1);
    EXPECT_EQ(reader.Decode(out.data(), 1, 4), 4 * x);
    EXPECT_EQ(Rows(out, x, 4), Rows(image, x, 4));
    EXPECT_TRUE(std::all_of(out.begin() + 4 * x, out.end(), [](uint16_t s) { return s == 0xABCD; }));
}

// A stream that arrives in small pieces while it decodes gives the samples of the whole stream,
// own and standard selections, with and without restart markers; a stream whose arrival stops
// part way ends the decoding with the end-of-data error instead of a wait or a decode of bytes
// that never came. The same when the reader is given only a bound for the input's size (a
// stream still arriving, whose length is known once the gate ends): its last rows are read up to
// the real end.
TEST(LosslessReader, InputArrivingThroughAGateDecodesAsAWhole)
{
    const struct {
        int32_t fPredictor, fRestart;
    } cases[] = {{8, 0}, {10, 7}, {1, 0}, {6, 4}};
    constexpr int32_t kX = 1000, kY = 700;
    for (const auto& c : cases) {
        const std::vector<uint16_t> image = MakeImage(eImage::kRandom, kX, kY, 1, uint32_t(c.fPredictor));
        const std::vector<uint8_t> stream = EncodeImage(image, kX, kY, c.fPredictor, 1, c.fRestart);
        ASSERT_GT(stream.size(), size_t(1200000));   // past the decoder's margin of 1 MB
        // The second length stops the arrival at three quarters, still over 900,000 bytes, so many
        // rows are decoded before the end is noticed.
        for (const size_t stopAt : {stream.size(), stream.size() * 3 / 4})
            for (const bool sizeKnown : {true, false}) {
                SCOPED_TRACE(testing::Message() << "selection " << c.fPredictor << ", restart " << c.fRestart
                                                << ", arriving up to " << stopAt << ", size known " << sizeKnown);
                // Allocated in full before the thread starts, because the reader keeps the pointer
                // while the other thread fills the bytes in; a vector that grew could move them.
                std::vector<uint8_t> input(stream.size() + 8, 0);
                CJpegInputGate gate;
                std::thread arriving([&] {
                    for (size_t at = 0; at < stopAt; at += 1000) {
                        const size_t size = std::min<size_t>(1000, stopAt - at);
                        // The bytes have to be in place before they are announced, or the decoder
                        // could take the zeros for data. Arrived gets the total so far (1000, 2000
                        // and so on), not the size of the piece.
                        std::copy_n(stream.begin() + int64_t(at), size, input.begin() + int64_t(at));
                        gate.Arrived(uint32_t(at + size));
                    }
                    // Tells a decoder waiting for more that nothing else will come. Without it,
                    // the stream that stops part way would keep Decode waiting.
                    gate.Ended();
                });
                CLosslessJpegReader reader;
                // UINT32_MAX is far more than the buffer holds, so in that case the gate alone
                // tells the reader where the input ends.
                reader.SetInput(input.data(), sizeKnown ? uint32_t(stream.size()) : UINT32_MAX);
                reader.SetInputGate(&gate);
                reader.SetExpectedFrame(kX, kY, 16, 1);
                std::vector<uint16_t> out(image.size(), 0);
                const int32_t result = reader.Decode(out.data(), 1, -1);
                // Joined before any check, as the thread uses the gate and the buffer by reference
                // and both end with this pass of the loop.
                arriving.join();
                if (stopAt == stream.size()) {
                    EXPECT_EQ(result, int32_t(image.size()));
                    EXPECT_EQ(out, image);
                } else {
                    EXPECT_EQ(result, -kJpegErrEndOfData);
                    const int32_t done = reader.GetSamplesDone();
                    EXPECT_GT(done, 0);
                    EXPECT_LT(done, int32_t(image.size()));
                    // The samples reported as done before the input ran out have to be correct, so
                    // a caller can keep the part that was decoded.
                    EXPECT_TRUE(std::equal(out.begin(), out.begin() + done, image.begin()));
                }
            }
    }
}
