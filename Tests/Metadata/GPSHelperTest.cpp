// Coordinates in their three text forms, the fix of a GPS directory (read, time stamp, written
// and read back, also by exiftool).
#include "ExternalProgram.h"
#include "ExternalTools.h"
#include "MetadataTiff.h"
#include "UGPSHelper.h"
#include "UTiffTags.h"

#include <gtest/gtest.h>

#include <cmath>

// Exercises coordinates first as plain values, split from a decimal, formatted and parsed, then as
// part of a GPS directory. For the directory tests GpsTiff builds a small TIFF in memory, and a
// CGPSHelper constructed on its GPS directory supplies the values to compare. A helper constructed
// on nullptr serves as a plain holder of a fix, which GpsTiff copies into a helper that has a
// directory to write to.
TEST(GPSDegrees, SetDecimalSplitsAndTakesTheReferenceFromTheSign)
{
    // Reference 'a' picks N or S from the sign and 'o' picks E or W; another letter is kept as
    // given and the sign is dropped, so -48.25 with 'X' gives 48 15 X. In the last row 0.5125
    // degrees is 30.75 minutes, hence 30 minutes and 45 seconds.
    const struct {
        double fValue;
        char fReference;
        double fDegrees, fMinutes, fSeconds;
        char fExpected;
    } cases[] = {
        {-12.5, 'o', 12, 30, 0, 'W'},
        {12.5, 'o', 12, 30, 0, 'E'},
        {48.25, 'a', 48, 15, 0, 'N'},
        {-48.25, 'a', 48, 15, 0, 'S'},
        {48.25, 'N', 48, 15, 0, 'N'},
        {-48.25, 'X', 48, 15, 0, 'X'},
        {10.5125, 'a', 10, 30, 45, 'N'},
    };
    for (const auto& c : cases) {
        CGPSDegrees degrees;
        degrees.SetDecimal(c.fValue, c.fReference);
        EXPECT_EQ(degrees.fDegrees, c.fDegrees) << c.fValue;
        EXPECT_EQ(degrees.fMinutes, c.fMinutes) << c.fValue;
        // Seconds carry the rounding error of the decimal fraction, so they get a tolerance;
        // degrees and minutes must be whole numbers.
        EXPECT_NEAR(degrees.fSeconds, c.fSeconds, 1e-6) << c.fValue;
        EXPECT_EQ(degrees.fReference, c.fExpected) << c.fValue;
    }
}

TEST(GPSDegrees, XmpAndDisplayForms)
{
    CGPSDegrees north{55, 40, 30, 'N'};
    // Seconds become a fraction of the minutes: 40 + 30/60 is 40.5000.
    EXPECT_EQ(north.FormatXMP(), "55,40.5000N");
    EXPECT_EQ(CGPSDegrees().FormatXMP(), "0,00.0000 ");
    EXPECT_EQ((CGPSDegrees{48, 15, 0, 'N'}).FormatForDisplay(), "48 15' 0\" N");

    const struct {
        const char* fText;
        bool fParses;
        double fDegrees, fMinutes, fSeconds;
        char fReference;
    } cases[] = {
        {"55,40.5000N", true, 55, 40, 30, 'N'},
        {"55,40,30n", true, 55, 40, 30, 'N'},
        {"8,05.2500w", true, 8, 5, 15, 'W'},
        {"55;40.5N", false, 0, 0, 0, 'N'},
        {"55,40.5000X", false, 0, 0, 0, ' '},
        {"", false, 0, 0, 0, ' '},
    };
    for (const auto& c : cases) {
        // Starts from values that no row expects, so a field that ParseXMP leaves untouched shows
        // up as a mismatch.
        CGPSDegrees parsed{1, 2, 3, 'E'};
        EXPECT_EQ(parsed.ParseXMP(c.fText), c.fParses) << c.fText;
        if (!c.fParses) {
            // The reference changes even when parsing fails: the wrong separator still yields 'N',
            // while an unknown letter or an empty text yields a blank.
            EXPECT_EQ(parsed.fReference, c.fReference) << c.fText;
            continue;
        }
        EXPECT_EQ(parsed.fDegrees, c.fDegrees) << c.fText;
        EXPECT_EQ(parsed.fMinutes, c.fMinutes) << c.fText;
        EXPECT_NEAR(parsed.fSeconds, c.fSeconds, 1e-9) << c.fText;
        EXPECT_EQ(parsed.fReference, c.fReference) << c.fText;
    }
    // What we format we parse back.
    CGPSDegrees again;
    ASSERT_TRUE(again.ParseXMP(north.FormatXMP()));
    EXPECT_EQ(again.FormatXMP(), "55,40.5000N");
}

namespace {
// A GPS directory holding a time stamp (when given) and the fix of the test.
std::vector<uint8_t> GpsTiff(bool bigEndian, const double* stamp, const CGPSHelper* fix)
{
    return WriteMetadataTiff(bigEndian, [&](CImageFileDirectory& root) {
        CImageFileDirectory* gps = root.AddSubDirectory(kTagGPS);
        if (stamp)
            gps->SetTag(kGPSTimeStamp, 3, eTiffRational, stamp, false);
        if (fix) {
            CGPSHelper writer(gps);
            writer.fLatitude = fix->fLatitude;
            writer.fLongitude = fix->fLongitude;
            writer.fAltitude = fix->fAltitude;
            writer.WriteToIFD();
        }
    });
}
}   // namespace

TEST(GPSHelper, TimeStampsOfADirectoryAndSetTime)
{
    // The text rounds to whole seconds and carries upwards: 7:59:59.6 becomes 8:00:00, with the
    // hour padded by a blank. Hour 25 makes the time invalid and its text empty.
    const struct {
        double fStamp[3];
        bool fValid;
        const char* fText;
    } cases[] = {
        {{12, 30, 45.6}, true, "12:30:46.00"},
        {{25, 0, 0}, false, ""},
        {{23, 59, 59.7}, true, "24:00:00.00"},     // rounds into the minute, never second 60
        {{7, 59, 59.6}, true, " 8:00:00.00"},
    };
    for (const auto& c : cases) {
        sMetadataTiff tiff(GpsTiff(true, c.fStamp, nullptr), true);
        const CGPSHelper helper(tiff.fRoot.GetSubDirectory(kTagGPS));
        EXPECT_EQ(helper.fTimeValid, c.fValid) << c.fStamp[0];
        EXPECT_EQ(helper.GetTimeText(), c.fText) << c.fStamp[0];
    }
    // A directory without a time stamp reads as midnight, unlike a helper without a directory,
    // whose text is empty.
    const CGPSHelper noFix(nullptr);
    sMetadataTiff untimed(GpsTiff(false, nullptr, &noFix), false);
    EXPECT_EQ(CGPSHelper(untimed.fRoot.GetSubDirectory(kTagGPS)).GetTimeText(), " 0:00:00.00");

    CGPSHelper unbound(nullptr);
    EXPECT_FALSE(unbound.fTimeValid);
    EXPECT_EQ(unbound.GetTimeText(), "");
    EXPECT_EQ(unbound.fLatitude.fReference, ' ');
    unbound.WriteToIFD();       // nothing to write into
    // 24:00:00 is the last time accepted; one second more clears the valid flag again.
    unbound.SetTime(24, 0, 0);
    EXPECT_TRUE(unbound.fTimeValid);
    unbound.SetTime(24, 0, 1);
    EXPECT_FALSE(unbound.fTimeValid);
}

TEST(GPSHelper, AFixWrittenReadsBackWithItsAltitudeSign)
{
    // Exif keeps the altitude unsigned with its sign in a separate reference tag, so -28 survives
    // only if both are written and read.
    for (const bool bigEndian : {true, false})
        for (const double altitude : {312.5, -28.0}) {
            CGPSHelper fix(nullptr);
            fix.fLatitude = {48, 15, 0, 'N'};
            fix.fLongitude.SetDecimal(-12.5, 'o');
            fix.fAltitude = altitude;
            sMetadataTiff tiff(GpsTiff(bigEndian, nullptr, &fix), bigEndian);
            CImageFileDirectory* gps = tiff.fRoot.GetSubDirectory(kTagGPS);
            ASSERT_NE(gps, nullptr);
            EXPECT_EQ(gps->GetStringTag(kGPSLatitudeRef), "N");
            // The count includes the terminating NUL of the one-letter string.
            EXPECT_EQ(gps->GetTagValueCount(kGPSLatitudeRef), 2u);
            EXPECT_EQ(gps->GetTagType(kGPSLatitude), eTiffRational);
            const CGPSHelper read(gps);
            EXPECT_EQ(read.fLatitude.FormatForDisplay(), "48 15' 0\" N");
            EXPECT_EQ(read.fLongitude.FormatXMP(), "12,30.0000W");
            EXPECT_NEAR(read.fAltitude, altitude, 1e-6) << bigEndian;
        }
}

// An independent reader catches mistakes that our writing and reading would share and so cancel
// out in a round trip.
TEST(GPSHelper, ExiftoolReadsTheFixWeWrite)
{
    if (!HasProgram("exiftool"))
        GTEST_SKIP() << "exiftool is not installed";
    CGPSHelper fix(nullptr);
    fix.fLatitude = {48, 15, 0, 'N'};
    fix.fLongitude = {12, 30, 0, 'W'};
    fix.fAltitude = -28;
    CScratchFolder folder;
    const std::string path = folder.File("gps.tif");
    WriteFile(path, GpsTiff(false, nullptr, &fix));
    const sCommandResult result = RunCommand("exiftool -GPSLatitude -GPSLongitude -GPSAltitude " + path);
    EXPECT_NE(result.fOutput.find("48 deg 15' 0.00\" N"), std::string::npos) << result.fOutput;
    EXPECT_NE(result.fOutput.find("12 deg 30' 0.00\" W"), std::string::npos) << result.fOutput;
    // The sign shows up as words, with the altitude itself printed as a positive number.
    EXPECT_NE(result.fOutput.find("28 m Below Sea Level"), std::string::npos) << result.fOutput;
}
