// Raw samples read as stored and corrected by the capture's own calibration, and the raw-file
// previews and pixel conversions built on them.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "RawFileSupport.h"
#include "ScopedDebugKey.h"
#include "UCaptureGenerator.h"
#include "UGeometry.h"
#include "UMorvaneCFCalibration.h"
#include "URawImageFileData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {
using D = CRawImageFileData;
constexpr int32_t kLongType = 4, kSignedRationalType = 10;     // TIFF field types

// Generates a capture from the parameters. A failure is reported with the generator's reason but
// doesn't stop the test, so the caller still gets a capture object back.
sCaptureResult Capture(sCaptureParameters p)
{
    sCaptureResult capture;
    std::string why;
    EXPECT_EQ(MakeCapture(p, capture, &why), 0) << why;
    return capture;
}

// Common starting point of the tests: a 24 x 18 capture. Callers change single fields, such as the
// size or the correction flags, before they hand the parameters to Capture.
sCaptureParameters Small(int32_t encoding, const char* calibration, bool big = false, int32_t type = 15)
{
    sCaptureParameters p;
    p.fSensorType = type;
    p.fWidth = 24;
    p.fHeight = 18;
    p.fEncoding = encoding;
    p.fCalibration = calibration;
    p.fBigEndian = big;
    return p;
}

// Reads the corrected samples into a vector and sets size from the read. A null result becomes an
// empty vector, which callers use as the sign that nothing could be read.
std::vector<uint16_t> Corrected(sRead& r, CXPoint& size)
{
    D data(r.fHeader.get(), r.fStream.get());
    std::unique_ptr<uint16_t[]> samples(data.ReadCorrectedRaw(size));
    if (!samples)
        return {};
    return std::vector<uint16_t>(samples.get(), samples.get() + size_t(size.fX) * size_t(size.fY));
}

}  // namespace

TEST(RawSamples, CorrectedSamplesAreTheCalibrationRunOverTheStoredOnes)
{
    CInstalledDebugManager<> debug;
    for (const int32_t type : {15, 7})
        for (const char* profile : {"plain", "rows", "full"})
            for (const int32_t encoding : {1, 3}) {
                SCOPED_TRACE(testing::Message() << "type " << type << " " << profile << " format " << encoding);
                sCaptureParameters p = Small(encoding, profile, false, type);
                // With no correction marked as done, the read has to run the calibration itself,
                // which is what the reference below is compared with.
                p.fRawCorrectionFlags = 0;          // nothing applied by the back
                if (IsCmosType(type)) {
                    // Rows of the whole CMOS readout width, as the gain image is laid out.
                    p.fWidth = 8448 - 256;
                    p.fHeight = 8;
                }
                const sCaptureResult capture = Capture(p);
                sRead r = ReadBack(capture.fBytes);
                ASSERT_TRUE(r.fOk);
                CXPoint size;
                const std::vector<uint16_t> corrected = Corrected(r, size);
                ASSERT_EQ(size, CXPoint(capture.fRawWidth, capture.fRawHeight)) << ::testing::PrintToString(TakeLogEntries());
                ASSERT_EQ(corrected.size(), capture.fSamples.size());

                // The reference: the same calibration run over the generator's own samples.
                D data(r.fHeader.get(), r.fStream.get());
                // A second calibration object is made from the same header and stream, so the
                // reference doesn't go through ReadCorrectedRaw at all.
                std::unique_ptr<CMorvaneCFCalibration> calibration(data.CreateCalibration(0, 0));
                ASSERT_TRUE(calibration);
                EXPECT_EQ(calibration->GetTopDarkHeight(), capture.fTopDarkRows);
                // The whole readout frame: the top dark rows, then the stored rows (below the
                // CMOS sensor's masked rows).
                std::vector<uint16_t> frame(std::max<size_t>(capture.fTopDark.size() + capture.fSamples.size(), 8448 * 64),
                                            0);
                // The dark rows have to go first. The fifth argument is true for exactly one of
                // the two runs, the one that starts the frame: this one if there are dark rows,
                // otherwise the run over the stored samples.
                if (!capture.fTopDark.empty())
                    calibration->CorrectRun(capture.fTopDark.data(), int32_t(capture.fTopDark.size()), 0, 0, true,
                                            frame.data(), false);
                calibration->CorrectRun(capture.fSamples.data(), int32_t(capture.fSamples.size()), 0, 0,
                                        capture.fTopDark.empty(), frame.data(), false);
                // Vectors of different length never compare equal, so the frame is cut to the
                // length of the corrected image.
                frame.resize(corrected.size());
                EXPECT_EQ(corrected, frame);

                // The block is little-endian in a big-endian file too.
                p.fBigEndian = true;
                // The same capture is written again with only the byte order changed, and must
                // give the same corrected samples.
                sRead big = ReadBack(Capture(p).fBytes);
                ASSERT_TRUE(big.fOk);
                CXPoint bigSize;
                EXPECT_EQ(Corrected(big, bigSize), corrected);
            }
}

TEST(RawSamples, StoredSamplesWhenTheBackCorrectedThem)
{
    CInstalledDebugManager<> debug;
    struct sCase {
        const char* fName;
        const char* fCalibration;
        int64_t fFlags;
        bool fKey;
    };
    // Three ways to get the stored samples back unchanged: 0x2000, which is 1 << 13, with and
    // without a calibration block, and the debug key with the flags at 0 although a block is
    // present.
    for (const sCase& c : {sCase{"bit 13, block", "full", 0x2000, false}, sCase{"bit 13, no block", "none", 0x2000, false},
                           sCase{"ignoreDiffCteVBit", "full", 0, true}}) {
        SCOPED_TRACE(c.fName);
        // Null for the cases without a key. Otherwise the key object lives to the end of this
        // iteration, so it covers the read below.
        std::unique_ptr<CScopedDebugKey> key(c.fKey ? new CScopedDebugKey("ignoreDiffCteVBit", 1) : nullptr);
        sCaptureParameters p = Small(3, c.fCalibration, false, 7);
        p.fRawCorrectionFlags = c.fFlags;
        const sCaptureResult capture = Capture(p);
        sRead r = ReadBack(capture.fBytes);
        ASSERT_TRUE(r.fOk);
        CXPoint size;
        EXPECT_EQ(Corrected(r, size), capture.fSamples);
    }
    // Without the bit and without a block there is nothing to correct with.
    sCaptureParameters p = Small(3, "none", false, 7);
    // Unlike the cases above, neither the flag nor the key excuses the missing block, so the read
    // fails instead of passing on uncorrected samples.
    p.fRawCorrectionFlags = 0;
    sRead r = ReadBack(Capture(p).fBytes);
    CXPoint size;
    EXPECT_TRUE(Corrected(r, size).empty());
}

TEST(RawSamples, TopDarkRowsComeFirstWhenAsked)
{
    CInstalledDebugManager<> debug;
    for (const char* profile : {"plain", "full"}) {
        SCOPED_TRACE(profile);
        const sCaptureResult capture = Capture(Small(1, profile, false, 7));
        sRead r = ReadBack(capture.fBytes);
        uint16_t* buffer = nullptr;
        CXPoint size;
        // Both start at -1, so a 0 found afterwards was written by the read and is not a leftover.
        int32_t top = -1, freed = -1;
        ASSERT_TRUE(D::ReadRaw(r.fHeader.get(), r.fStream.get(), &buffer, size, 0, &top, nullptr, &freed));
        // After a successful read the buffer belongs to the caller, who releases it as an array.
        std::unique_ptr<uint16_t[]> owned(buffer);
        EXPECT_EQ(freed, 0);
        // The value counts samples, not rows, so it can be used directly as the offset of the
        // first stored sample in the buffer.
        EXPECT_EQ(top, int32_t(capture.fTopDark.size()));
        EXPECT_EQ(std::vector<uint16_t>(buffer, buffer + top), capture.fTopDark);
        EXPECT_EQ(std::vector<uint16_t>(buffer + top, buffer + top + capture.fSamples.size()), capture.fSamples);
    }
}

TEST(RawSamples, UncompressedStripSizes)
{
    CInstalledDebugManager<> debug;
    const sCaptureResult capture = Capture(Small(1, "none"));
    // One sample per pixel, so this is also the number of 16-bit values that a full read returns.
    const int32_t pixels = capture.fRawWidth * capture.fRawHeight;
    struct sCase {
        int32_t fBytes;
        bool fOk;
    };
    // The limit lies at one byte per pixel. For an image of 432 pixels, byte counts of 864 and 432
    // are accepted and 430 is refused.
    for (const sCase& c : {sCase{2 * pixels, true}, sCase{pixels, true}, sCase{pixels - 2, false}}) {
        SCOPED_TRACE(c.fBytes);
        sRead r = ReadBack(capture.fBytes);
        // Only the tag in the header changes; the strip in the stream keeps its full length. That
        // is why the accepted case with half the bytes can still return every sample.
        ASSERT_TRUE(r.fHeader->SetIntegerTag(kRawIfd, kStripByteCounts, c.fBytes, kLongType));
        uint16_t* buffer = nullptr;
        CXPoint size;
        int32_t freed = -1;
        // Takes out what was logged so far, so that the line looked for below stems from this
        // read.
        TakeLogEntries();
        const bool ok = D::ReadRaw(r.fHeader.get(), r.fStream.get(), &buffer, size, 0, nullptr, nullptr, &freed);
        std::unique_ptr<uint16_t[]> owned(buffer);
        EXPECT_EQ(ok, c.fOk);
        // A refused read reports 1 here and leaves the pointer null, so the caller has nothing to
        // release.
        EXPECT_EQ(freed, c.fOk ? 0 : 1);
        if (c.fOk) {
            EXPECT_EQ(std::vector<uint16_t>(buffer, buffer + pixels), capture.fSamples);
        } else {
            EXPECT_EQ(buffer, nullptr);
            // The message counts samples, not bytes: with 432 pixels it expects 432 and got 430 /
            // 2 = 215.
            const std::string line = "CRawImageFileData::ReadRaw() Invalid image size: expected " +
                                     std::to_string(pixels) + " got " + std::to_string((pixels - 2) / 2);
            EXPECT_TRUE(LogHas(TakeLogEntries(), line));
        }
    }
}

TEST(RawSamples, AStartReadsTheRequestedRowsButNeverMoreThanTheImage)
{
    CInstalledDebugManager<> debug;
    const sCaptureResult capture = Capture(Small(1, "none"));
    const int32_t width = capture.fRawWidth, height = capture.fRawHeight;
    for (const int32_t rows : {3, 10 * height}) {
        SCOPED_TRACE(rows);
        sRead r = ReadBack(capture.fBytes);
        uint16_t* buffer = nullptr;
        // The size goes in as the request and comes out as what was read. The start passed below
        // counts samples, so 2 * width skips two rows.
        CXPoint size(width, rows);
        ASSERT_TRUE(D::ReadRaw(r.fHeader.get(), r.fStream.get(), &buffer, size, 2 * width, nullptr, nullptr, nullptr));
        std::unique_ptr<uint16_t[]> owned(buffer);
        // With a height of 18, a request for 180 rows from row 2 is cut to the 16 that remain,
        // while a request for 3 is met in full.
        EXPECT_EQ(size, CXPoint(width, std::min(rows, height - 2)));
        // Just the first three rows are compared, since both requests return at least that many.
        EXPECT_EQ(std::vector<uint16_t>(buffer, buffer + 3 * width),
                  std::vector<uint16_t>(capture.fSamples.begin() + 2 * width, capture.fSamples.begin() + 5 * width));
    }
}

TEST(RawSamples, LosslessInStepsAndAFrameLargerThanTheTags)
{
    CInstalledDebugManager<> debug;
    sCaptureParameters p = Small(3, "none");
    p.fWidth = 8;
    p.fHeight = 2500;
    const sCaptureResult capture = Capture(p);
    // Step 0 stands for no debug key; the others set TileMulti. Whatever its value, the decoded
    // samples must be the same.
    for (const double step : {0.0, 1000.0, 700.0}) {
        SCOPED_TRACE(step);
        std::unique_ptr<CScopedDebugKey> key(step > 0 ? new CScopedDebugKey("TileMulti", step) : nullptr);
        sRead r = ReadBack(capture.fBytes);
        uint16_t* buffer = nullptr;
        CXPoint size;
        ASSERT_TRUE(D::ReadRaw(r.fHeader.get(), r.fStream.get(), &buffer, size, 0, nullptr, nullptr, nullptr));
        std::unique_ptr<uint16_t[]> owned(buffer);
        EXPECT_EQ(std::vector<uint16_t>(buffer, buffer + capture.fSamples.size()), capture.fSamples);
    }
    // Tags that promise fewer rows than the stream holds: refused, nothing decoded past the buffer.
    sRead r = ReadBack(capture.fBytes);
    // The header now claims 100 rows while the compressed stream still holds the whole capture, so
    // a buffer sized by the tags would be too small for it.
    ASSERT_TRUE(r.fHeader->SetIntegerTag(kRawIfd, kImageLength, 100, kLongType));
    uint16_t* buffer = nullptr;
    CXPoint size;
    int32_t freed = -1;
    EXPECT_FALSE(D::ReadRaw(r.fHeader.get(), r.fStream.get(), &buffer, size, 0, nullptr, nullptr, &freed));
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(freed, 1);
}

TEST(RawPreviews, ReductionAndSizeOfTheCorrectedPreview)
{
    CInstalledDebugManager<> debug;
    // The reduction is a whole-number divisor for both sides, and the divisions below drop the
    // remainder: 8000 / 14 gives 571 and 6000 / 14 gives 428.
    EXPECT_EQ(D::PreviewReduction(8000, 6000, 0), 14);
    EXPECT_EQ(8000 / D::PreviewReduction(8000, 6000, 0), 571);
    EXPECT_EQ(6000 / D::PreviewReduction(8000, 6000, 0), 428);
    // Even a picture this small is halved.
    EXPECT_EQ(D::PreviewReduction(10, 10, 0), 2);

    sCaptureParameters p = Small(3, "full", false, 7);
    p.fWidth = 64;
    p.fHeight = 48;
    p.fRawCorrectionFlags = 0;
    const sCaptureResult capture = Capture(p);
    sRead r = ReadBack(capture.fBytes);
    D data(r.fHeader.get(), r.fStream.get());
    CXPoint size;
    std::unique_ptr<uint16_t[]> preview(data.NewRawPreview(size, 192));
    ASSERT_TRUE(preview);
    CXRect crop;
    ASSERT_TRUE(D::GetRawCrop(r.fHeader.get(), crop));
    // The expected size comes from the crop rectangle, not from the full raw frame, because the
    // reduction is worked out from the cropped sides.
    const int32_t reduction = D::PreviewReduction(crop.GetWidth(), crop.GetHeight(), 192);
    int32_t width = crop.GetWidth() / reduction, height = crop.GetHeight() / reduction;
    // A rotation of 90 or 270 degrees exchanges the sides, as the preview is returned upright.
    if (D::GetRotation(r.fHeader.get()) % 180 != 0)
        std::swap(width, height);
    EXPECT_EQ(size, CXPoint(width, height));
    // Counts channel values, three to a pixel. More than half must be non-zero, which rules out a
    // buffer that was allocated but left mostly unfilled.
    int32_t lit = 0;
    for (int32_t i = 0; i < 3 * width * height; ++i)
        lit += preview[size_t(i)] != 0;
    EXPECT_GT(lit, 3 * width * height / 2);

    double real = 0;
    std::unique_ptr<uint16_t[]> sized(data.NewUncorrectedPreview(CXPoint(4, 4), 192, nullptr, 0, 0, real, nullptr));
    EXPECT_TRUE(sized);
}

// A turned capture's preview is the unturned one's pixels turned, at the upright size: for the
// preview built at its own reduction and for one built at a given (stored) size.
TEST(RawPreviews, ATurnedCapturesPreviewIsTheSamePreviewTurned)
{
    CInstalledDebugManager<> debug;
    // The preview at its own reduction, then the one built at that (upright) size as a stored
    // preview's recalculation asks for it.
    const auto previews = [](int32_t rotation, CXPoint& size) {
        sCaptureParameters p = Small(3, "full", false, 7);
        p.fWidth = 64;
        p.fHeight = 48;
        p.fRawCorrectionFlags = 0;
        p.fRotation = rotation;
        sRead r = ReadBack(Capture(p).fBytes);
        D data(r.fHeader.get(), r.fStream.get());
        std::unique_ptr<uint16_t[]> own(data.NewRawPreview(size, 192));
        double real = 0;
        std::unique_ptr<uint16_t[]> sized(data.NewUncorrectedPreview(size, 192, nullptr, 0, 0, real, nullptr));
        std::vector<uint16_t> result;
        const size_t count = 3 * size_t(size.fX) * size_t(size.fY);
        if (own && sized) {
            result.assign(own.get(), own.get() + count);
            result.insert(result.end(), sized.get(), sized.get() + count);
        }
        return result;
    };
    CXPoint upright;
    const std::vector<uint16_t> plain = previews(0, upright);
    ASSERT_FALSE(plain.empty());
    const int32_t w = upright.fX, h = upright.fY;
    // Every row and column of the unturned preview holds light.
    for (int32_t y = 0; y < h; ++y) {
        // Sums the middle channel. A black row or column would look the same wherever it landed,
        // and the comparison with the turned previews would then prove nothing about it.
        uint32_t row = 0;
        for (int32_t x = 0; x < w; ++x)
            row += plain[size_t(3 * (y * w + x) + 1)];
        EXPECT_GT(row, 0u) << "row " << y;
    }
    for (int32_t x = 0; x < w; ++x) {
        uint32_t column = 0;
        for (int32_t y = 0; y < h; ++y)
            column += plain[size_t(3 * (y * w + x) + 1)];
        EXPECT_GT(column, 0u) << "column " << x;
    }
    for (const int32_t rotation : {90, 180, 270}) {
        SCOPED_TRACE(rotation);
        CXPoint size;
        const std::vector<uint16_t> turned = previews(rotation, size);
        ASSERT_FALSE(turned.empty());
        const bool quarter = rotation != 180;
        ASSERT_EQ(size, quarter ? CXPoint(h, w) : CXPoint(w, h));
        // Pixel (x, y) of the unturned previews lands where the turn clockwise puts it.
        const size_t second = 3 * size_t(w) * size_t(h);
        // Mismatches are counted and checked once per rotation, so a wrong turn gives one failure
        // instead of thousands.
        int32_t wrong = 0;
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                // With w = 4 and h = 3, pixel (1, 0) goes to (2, 1) at 90 degrees, to (2, 2) at
                // 180 and to (0, 2) at 270.
                const int32_t tx = rotation == 90 ? h - 1 - y : rotation == 180 ? w - 1 - x : y;
                const int32_t ty = rotation == 90 ? x : rotation == 180 ? h - 1 - y : w - 1 - x;
                for (int32_t c = 0; c < 3; ++c) {
                    // The target row length is the turned width, which is h after a quarter turn,
                    // whereas the source rows keep length w.
                    const size_t from = size_t(3 * (y * w + x) + c), at = size_t(3 * (ty * size.fX + tx) + c);
                    wrong += (turned[at] != plain[from]) + (turned[at + second] != plain[from + second]);
                }
            }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(RawPreviews, RotatePixels)
{
    // 3 x 2 pixels of 24 bits, pixel (row, column) = {10 r + c, 0, 0}.
    std::vector<uint8_t> source(3 * 6, 0);
    for (int32_t r = 0; r < 2; ++r)
        for (int32_t c = 0; c < 3; ++c)
            source[size_t(3 * (3 * r + c))] = uint8_t(10 * r + c);
    struct sCase {
        int32_t fAngle, fWidth, fHeight;
        std::vector<uint8_t> fFirst;        // first byte of each pixel, row by row
    };
    // At 90 degrees the first output row is 10, 0: the left column of the source read from bottom
    // to top, which is a clockwise turn.
    for (const sCase& c : {sCase{0, 3, 2, {0, 1, 2, 10, 11, 12}}, sCase{90, 2, 3, {10, 0, 11, 1, 12, 2}},
                           sCase{180, 3, 2, {12, 11, 10, 2, 1, 0}}, sCase{270, 2, 3, {2, 12, 1, 11, 0, 10}}}) {
        SCOPED_TRACE(c.fAngle);
        // The fill value 0xEE is 238 and occurs in no expected row, so a pixel that was never
        // written shows up.
        std::vector<uint8_t> out(source.size(), 0xEE);
        // Passed as the source size and overwritten with the turned size, so they have to be set
        // anew for each call.
        int32_t width = 3, height = 2;
        ASSERT_TRUE(D::RotatePixels(out.data(), source.data(), width, height, 24, c.fAngle));
        EXPECT_EQ(width, c.fWidth);
        EXPECT_EQ(height, c.fHeight);
        for (size_t i = 0; i < 6; ++i)
            EXPECT_EQ(out[3 * i], c.fFirst[i]) << i;
        int32_t w = 3, h = 2;
        // Without an output buffer the call still succeeds and updates the size, which lets a
        // caller learn the dimensions before allocating.
        EXPECT_TRUE(D::RotatePixels(nullptr, source.data(), w, h, 24, c.fAngle));
        EXPECT_EQ(w, c.fWidth);
    }
    int32_t w = 3, h = 2;
    // An angle that is no quarter turn is refused, and so is a depth of 12 bits, even when no
    // pixels are to be written.
    EXPECT_FALSE(D::RotatePixels(nullptr, source.data(), w, h, 24, 45));
    EXPECT_FALSE(D::RotatePixels(nullptr, source.data(), w, h, 12, 0));

    // Bits 42: 16-bit RGB of 14-bit samples into 8-bit RGB; beyond 14 bits is as bright as it gets.
    const std::vector<uint16_t> wide = {16383, 64, 0xFFFF, 0xFFFE, 20000, 49151, 0, 63, 16384};
    std::vector<uint8_t> narrow(wide.size());
    int32_t width = 3, height = 1;
    ASSERT_TRUE(D::RotatePixels(narrow.data(), wide.data(), width, height, 42, 0));
    EXPECT_EQ(narrow, (std::vector<uint8_t>{255, 1, 255, 255, 255, 255, 0, 0, 255}));
}

TEST(RawPreviews, InverseToneTableAndWidening)
{
    // Indexed by an 8-bit value and yielding a 16-bit one, with both ends of the range kept: 0
    // stays 0 and 255 becomes 65535.
    const uint16_t* table = D::InverseToneTable();
    const std::pair<int32_t, int32_t> entries[] = {{0, 0},      {1, 16},      {10, 256},    {25, 1024},
                                                  {65, 3584},  {107, 7168},  {128, 9856},  {147, 12288},
                                                  {251, 57344}, {255, 65535}};
    for (const auto& [k, v] : entries)
        EXPECT_EQ(table[k], v) << k;
    // Strictly rising, so no two 8-bit levels fall together when they are widened.
    for (int32_t k = 1; k < 256; ++k)
        ASSERT_GT(table[k], table[k - 1]) << k;

    CInstalledDebugManager<> debug;
    CRawTiffHeader header;
    // There is no stream here: the conversion takes its pixels from the caller and its matrix from
    // the header.
    D data(&header, nullptr);
    const uint8_t pixels[6] = {0, 128, 255, 10, 10, 10};
    EXPECT_EQ(data.WidenPreview(CXPoint(2, 1), pixels), nullptr);     // no ColorMatrix1

    // The inverse of the fixed matrix turns the conversion into the tone table alone.
    const double f[9] = {0.548095658, 0.301109907, 0.150794435, 0.326409201, 0.652360735,
                         0.021230064, 0.118993331, -0.037905229, 0.918911897};
    double inverse[9];
    // Determinant by expansion along the first row; the cofactors below are divided by it.
    const double det = f[0] * (f[4] * f[8] - f[5] * f[7]) - f[1] * (f[3] * f[8] - f[5] * f[6]) +
                       f[2] * (f[3] * f[7] - f[4] * f[6]);
    for (int32_t r = 0; r < 3; ++r)
        for (int32_t c = 0; c < 3; ++c) {
            // Cofactor of (c, r) over the determinant.
            const int32_t r0 = (c + 1) % 3, r1 = (c + 2) % 3, c0 = (r + 1) % 3, c1 = (r + 2) % 3;
            inverse[3 * r + c] = (f[3 * r0 + c0] * f[3 * r1 + c1] - f[3 * r0 + c1] * f[3 * r1 + c0]) / det;
        }
    ASSERT_TRUE(header.SetMultiDoubleTag(kIfd0, kDNGColorMatrix1, inverse, 9, kSignedRationalType));
    std::unique_ptr<uint16_t[]> widened(data.WidenPreview(CXPoint(2, 1), pixels));
    ASSERT_TRUE(widened);
    // The matrix is stored as rationals, so it cancels the fixed one only nearly. The tolerance
    // grows with the value: 2 around 9856 and 2 + 6 = 8 at 65535.
    for (int32_t i = 0; i < 6; ++i)
        EXPECT_NEAR(widened[size_t(i)], table[pixels[i]], 2 + table[pixels[i]] / 10000) << i;

    // The entries -1 and 100 drive the first two channels of the first pixel out of the 16-bit
    // range, one at each end, to show that results are limited and don't wrap around.
    const double broken[9] = {-1, 0, 0, 100, 0, 0, 1, 0, 0};
    // Replaces the matrix set before; the same data object picks up the new one on its next call.
    ASSERT_TRUE(header.SetMultiDoubleTag(kIfd0, kDNGColorMatrix1, broken, 9, kSignedRationalType));
    widened.reset(data.WidenPreview(CXPoint(2, 1), pixels));
    ASSERT_TRUE(widened);
    EXPECT_EQ(widened[0], 0);           // below 0
    EXPECT_EQ(widened[1], 65535);       // above 65535
}
