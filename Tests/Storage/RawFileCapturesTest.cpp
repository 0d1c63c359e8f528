// The captures of the synthetic generator read through CRawTiffHeader, intact, damaged and
// rewritten whole.
#include "RawFileSupport.h"
#include "UCaptureGenerator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Ten encodings, two layouts and two byte orders make 40 captures, each generated in memory and
// parsed again.
TEST(RawFileRead, EveryGeneratedCaptureReadsWithItsTagsAndSamples)
{
    for (const int32_t encoding : {1, 3, 4, 5, 7, 8, 9, 10, 11, 12})
        for (const eTiffLayout layout : {eTiffLayout::kAsWritten, eTiffLayout::kLoose})
            for (const bool big : {false, true}) {
                SCOPED_TRACE(testing::Message() << "format " << encoding << (big ? " MM" : " II")
                                                << (layout == eTiffLayout::kLoose ? " loose" : ""));
                sCaptureParameters p;
                p.fWidth = 16;
                p.fHeight = 12;
                p.fEncoding = encoding;
                p.fBigEndian = big;
                p.fLayout = layout;
                p.fCalibration = "plain";
                // The preview directory follows odd encodings and GPS follows the byte order, so
                // presence and absence of both are covered without further loops. Encodings 3 and
                // 5 have a preview, for example, while 4 and 8 have none.
                p.fPreviewSubIfd = encoding % 2 == 1;
                p.fGps = big;
                sCaptureResult capture;
                std::string why;
                ASSERT_EQ(MakeCapture(p, capture, &why), 0) << why;
                sRead r = ReadBack(capture.fBytes);
                ASSERT_TRUE(r.fOk);
                EXPECT_EQ(Value(*r.fHeader, kRawIfd, kImageWidth), uint32_t(capture.fRawWidth));
                EXPECT_EQ(Value(*r.fHeader, kRawIfd, kImageLength), uint32_t(capture.fRawHeight));
                EXPECT_EQ(r.fHeader->GetCaptureId(), capture.fCaptureId);
                EXPECT_EQ(r.fHeader->GetIFD(kPreviewIfd) != nullptr, p.fPreviewSubIfd);
                EXPECT_EQ(r.fHeader->GetIFD(kGpsIfd) != nullptr, big);
                // For encoding 4 the loaded strip has one byte per element of fSamples, so it is
                // compared byte by byte. The other encodings are compared through ImageOf.
                if (encoding == 4) {
                    ASSERT_TRUE(r.fHeader->ReadImageStrips(kRawIfd, *r.fStream, 0, nullptr));
                    const CRawTiffBuffer* block = r.fHeader->FindBuffer(kRawIfd, kStripOffsets);
                    // Asserted before the loop because the loop indexes the block by the sample
                    // count.
                    ASSERT_EQ(block->GetLength(), capture.fSamples.size());
                    for (size_t i = 0; i < capture.fSamples.size(); ++i)
                        ASSERT_EQ(block->GetBytes()[i], capture.fSamples[i]) << i;
                } else {
                    EXPECT_EQ(ImageOf(r, kRawIfd), capture.fSamples);
                }
            }
}

namespace {
// A file stream that notes every read reaching past the end of the file.
class CBoundedStream : public CMemoryFileStream {
public:
    using CMemoryFileStream::CMemoryFileStream;
    int32_t ReadBytes(void* destination, int32_t count) override
    {
        // The sum is formed in 64 bits, so a large position plus the count cannot wrap and look
        // harmless. A read that ends exactly at the file size is not counted.
        if (count > 0 && uint64_t(GetPosition()) + uint64_t(count) > GetSize())
            ++fReadsPastTheEnd;
        return CMemoryFileStream::ReadBytes(destination, count);
    }
    int fReadsPastTheEnd = 0;
};
}   // namespace

TEST(RawFileRead, DamagedCapturesFailWithoutReadingPastTheFile)
{
    // fReadsWhole is the expected result of all three reading steps together. The damages marked
    // true leave the raw samples readable.
    const struct {
        eCaptureDamage fDamage;
        uint32_t fValue;
        bool fReadsWhole;                   // header, values and raw samples
    } cases[] = {
        {eCaptureDamage::kCutAtByte, 700, false},
        {eCaptureDamage::kCutAtByte, 3000, false},
        {eCaptureDamage::kLosslessCutAfterRows, 3, false},
        {eCaptureDamage::kRawOffsetPastEnd, 0, false},
        {eCaptureDamage::kCalibrationPastEnd, 0, true},       // the calibration entry stays unloaded
        {eCaptureDamage::kLoopingNextIfd, 0, true},
        {eCaptureDamage::kBadBlockMagic, 0, true},
    };
    for (const auto& c : cases)
        for (const bool big : {false, true}) {
            SCOPED_TRACE(testing::Message() << int(c.fDamage) << " at " << c.fValue << (big ? " MM" : " II"));
            sCaptureParameters p;
            p.fWidth = 32;
            p.fHeight = 24;
            p.fBigEndian = big;
            p.fDamage = c.fDamage;
            p.fDamageValue = c.fValue;
            sCaptureResult capture;
            ASSERT_EQ(MakeCapture(p, capture), 0);
            // The stream starts big-endian even for II captures, so the header has to take the
            // byte order from the file itself.
            CBoundedStream stream(true, capture.fBytes);
            CRawTiffHeader header;
            // The chain stops at the first step that fails, so strips are requested only after the
            // header and its values were read.
            const bool whole = header.Read(stream, true) && header.LoadAllTagData(stream)
                && header.ReadImageStrips(kRawIfd, stream, 0, nullptr);
            EXPECT_EQ(whole, c.fReadsWhole);
            EXPECT_EQ(stream.fReadsPastTheEnd, 0);
        }
}

// A capture is read, its stream emptied and the file written again from the header; each strip is
// then compared with the original bytes.
TEST(RawFileRewrite, WholeFileKeepsEveryStripByteForByte)
{
    for (const int32_t encoding : {3, 1, 5})
        for (const bool big : {false, true}) {
            SCOPED_TRACE(testing::Message() << "format " << encoding << (big ? " MM" : " II"));
            sCaptureParameters p;
            p.fWidth = 20;
            p.fHeight = 14;
            p.fEncoding = encoding;
            p.fBigEndian = big;
            p.fPreviewSubIfd = true;
            p.fGps = true;
            sCaptureResult capture;
            ASSERT_EQ(MakeCapture(p, capture), 0);
            sRead before = ReadBack(capture.fBytes);
            ASSERT_TRUE(before.fOk);
            CMemoryFileStream& stream = *before.fStream;
            // With the stream emptied, what is written below has to come from the data the header
            // already holds.
            stream.SetSize(0);
            stream.SetPosition(0);
            ASSERT_TRUE(before.fHeader->WriteAllButTo(stream, nullptr, false, false, 0, true));
            sRead after = ReadBack(stream.Bytes());
            ASSERT_TRUE(after.fOk);
            // The write changed the offsets held by the first header, so a second read of the
            // untouched bytes supplies the original strip positions.
            sRead original = ReadBack(capture.fBytes, false);
            for (const int32_t slot : {kIfd0, kRawIfd, kPreviewIfd}) {
                // Cuts a strip out of a file by the offset and byte count in that file's own
                // header, because the strip may sit at a different place in each.
                const auto strip = [&](sRead& r, const std::vector<uint8_t>& file) {
                    const uint32_t at = Value(*r.fHeader, slot, kStripOffsets), n = Value(*r.fHeader, slot, kStripByteCounts);
                    return std::vector<uint8_t>(file.begin() + at, file.begin() + at + n);
                };
                EXPECT_EQ(strip(after, stream.Bytes()), strip(original, capture.fBytes)) << "slot " << slot;
            }
            // The raw strip comes last and nothing follows it.
            EXPECT_EQ(stream.GetSize(), Value(*after.fHeader, kRawIfd, kStripOffsets)
                                            + Value(*after.fHeader, kRawIfd, kStripByteCounts));
            EXPECT_EQ(ImageOf(after, kRawIfd), capture.fSamples);
            EXPECT_EQ(after.fHeader->GetCaptureId(), capture.fCaptureId);
            EXPECT_NE(after.fHeader->GetIFD(kGpsIfd), nullptr);
        }
}

