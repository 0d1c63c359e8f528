#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "MemoryFileStream.h"
#include "UCaptureGenerator.h"
#include "UCaptureHeader.h"
#include "URawFileFormat.h"
#include "URawTiffHeader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {
struct sParsed {
    explicit sParsed(const std::vector<uint8_t>& bytes, bool validate = false)
        : fStream(true, bytes), fHeader(&fStream), fOk(fHeader.ReadTiffHeader(validate)) {}
    CMemoryFileStream fStream;
    CCaptureHeader fHeader;
    bool fOk;
};

sCaptureParameters Small()
{
    sCaptureParameters p;
    p.fWidth = 32;
    p.fHeight = 24;
    p.fCalibration = "plain";
    return p;
}
}   // namespace

TEST(CaptureHeader, NeverParsedBlockHoldsTheDefaults)
{
    CCaptureHeader header(nullptr);
    const CCaptureSettings& s = header.GetSettings();
    EXPECT_EQ(s.fExposureNumerator, 1);
    EXPECT_EQ(s.fExposureDenominator, 8);
    EXPECT_EQ(s.fFNumber10, 56);
    EXPECT_EQ(s.fWhiteBalance, 0xA003);
    EXPECT_EQ(s.fCameraModel, 132);
    EXPECT_EQ(s.fNeutralGains[1], 1.0);
    EXPECT_EQ(s.fColorMatrix[4], 1.0);
    EXPECT_FALSE(header.ReadTiffHeader(false));
    EXPECT_FALSE(header.SeekToRawData());
}

TEST(CaptureHeader, GeneratedCapturesReadBackAsTheManifestSays)
{
    for (const bool big : {false, true})
        for (const eTiffLayout layout : {eTiffLayout::kAsWritten, eTiffLayout::kLoose})
            for (const int32_t encoding : {1, 3}) {
                SCOPED_TRACE(testing::Message() << (big ? "MM" : "II") << " layout " << int(layout) << " format "
                                                << encoding);
                sCaptureParameters p = Small();
                p.fBigEndian = big;
                p.fLayout = layout;
                p.fEncoding = encoding;
                p.fGps = true;
                p.fPreviewSubIfd = encoding == 3;
                sCaptureResult capture;
                std::string why;
                ASSERT_EQ(MakeCapture(p, capture, &why), 0) << why;
                sParsed parsed(capture.fBytes);
                ASSERT_TRUE(parsed.fOk);
                const CCaptureSettings& s = parsed.fHeader.GetSettings();
                EXPECT_EQ(s.fRawWidth, capture.fRawWidth);
                EXPECT_EQ(s.fRawHeight, capture.fRawHeight);
                EXPECT_EQ(s.fRawIsJpeg, encoding == 3 ? 1 : 0);
                EXPECT_EQ(uint64_t(s.fImageIdHigh) << 32 | s.fImageIdLow, capture.fCaptureId);
                EXPECT_EQ(s.fRawCorrectionFlags, capture.fRawCorrectionFlags);
                EXPECT_EQ(s.fBackModel, p.fBackModel);
                EXPECT_EQ(s.fCCDType, p.fSensorType);
                EXPECT_EQ(s.fISO, int16_t(p.fIso));
                EXPECT_EQ(s.fExposureNumerator, int16_t(p.fExposureNumerator));
                EXPECT_EQ(s.fExposureDenominator, int16_t(p.fExposureDenominator));
                EXPECT_EQ(s.fFNumber10, int16_t(p.fFNumberNumerator * 10 / p.fFNumberDenominator));
                EXPECT_EQ(s.fFocalLength, int32_t(p.fFocalNumerator << 16 | p.fFocalDenominator));
                EXPECT_EQ(s.fYear, p.fYear);
                EXPECT_EQ(s.fMonth, p.fMonth);
                EXPECT_EQ(s.fDay, p.fDay);
                EXPECT_EQ(s.fHour, p.fHour);
                EXPECT_EQ(s.fMinute, p.fMinute);
                EXPECT_EQ(s.fTopBlackSizeMax * s.fTopBlackSizeMin,
                          int32_t(capture.fTopDark.size()));
                EXPECT_NE(parsed.fHeader.GetGPSDirectory(), nullptr);
                EXPECT_EQ(parsed.fHeader.GetState(), 1);
                EXPECT_EQ(parsed.fHeader.GetHeaderSize(), 4096);
                // The raw strip, or the top dark rows before it, is where the samples start.
                if (encoding == 1) {
                    ASSERT_TRUE(parsed.fHeader.SeekToRawData());
                    const uint32_t expected = parsed.fHeader.GetTopBlackDataOffset() > 0
                                                  ? parsed.fHeader.GetTopBlackDataOffset()
                                                  : capture.fRawOffset;
                    EXPECT_EQ(parsed.fStream.GetPosition(), expected);
                    EXPECT_EQ(parsed.fHeader.GetRawStripOffset(), capture.fRawOffset);
                }
            }
}

TEST(CaptureHeader, DamagedCapturesGiveFalseOrDefaults)
{
    const struct {
        eCaptureDamage fDamage;
        uint32_t fValue;
    } cases[] = {
        {eCaptureDamage::kCutAtByte, 7},
        {eCaptureDamage::kCutAtByte, 300},
        {eCaptureDamage::kCutAtByte, 700},
        {eCaptureDamage::kCutAtByte, 3000},
        {eCaptureDamage::kLosslessCutAfterRows, 3},
        {eCaptureDamage::kRawOffsetPastEnd, 0},
        {eCaptureDamage::kCalibrationPastEnd, 0},
        {eCaptureDamage::kLoopingNextIfd, 0},
        {eCaptureDamage::kBadBlockMagic, 0},
    };
    for (const auto& c : cases)
        for (const bool big : {false, true}) {
            SCOPED_TRACE(testing::Message() << int(c.fDamage) << " at " << c.fValue << (big ? " MM" : " II"));
            sCaptureParameters p = Small();
            p.fBigEndian = big;
            p.fDamage = c.fDamage;
            p.fDamageValue = c.fValue;
            sCaptureResult capture;
            ASSERT_EQ(MakeCapture(p, capture), 0);
            sParsed parsed(capture.fBytes, true);
            parsed.fHeader.LoadPreviewData();
            // A raw strip past the end of a cut file is not sought.
            if (parsed.fHeader.SeekToRawData()) {
                EXPECT_LT(parsed.fStream.GetPosition(), parsed.fStream.GetSize());
            }
            if (!parsed.fOk) {
                EXPECT_EQ(parsed.fHeader.GetSettings().fRawWidth, 0);
            }
        }
}
