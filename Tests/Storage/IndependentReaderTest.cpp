// Files written by other programs, read by our directory reader and by libtiff's tiffdump:
// both must see the same entries with the same values, and our rows must be the pixels.
#include "ExternalTools.h"
#include "TiffFixtures.h"
#include "UImageFileDirectory.h"
#include "UTiffTags.h"

#include <gtest/gtest.h>

// Builds small RGB files of known pixels, passes them through tiffcp and exiftool, then checks the
// directory reader against the result. Sources of 8 and 16 bits, plus one saved by PIL where
// available, are each copied in both byte orders. The copies must be tagged before the final loop,
// which reads each one back and compares its main, EXIF and GPS directories through
// ExpectSameEntries. Pixels are compared last, against the formula that filled the sources.
TEST(IndependentReader, FilesOfLibtiffAndExiftoolReadAsTiffdumpSeesThem)
{
    const CScratchFolder folder;
    struct sSource {
        std::string fPath;
        int fBits;
    };
    std::vector<sSource> sources;
    for (int bits : {8, 16}) {
        const std::string path = folder.File("ours-" + std::to_string(bits) + ".tif");
        WriteFile(path, MakeRgb(false, 5, 4, bits, 4).Bytes());
        sources.push_back({path, bits});
    }
    // The imaging library's own TIFF writer, when it is there.
    const std::string pil = folder.File("pil.tif");
    // PIL is optional: a non-zero status only drops this source, whereas a failing tiffcp or
    // exiftool ends the test. It re-saves the 8-bit source, so the same 8-bit expectation applies.
    if (RunCommand("/usr/bin/python3 -c \"from PIL import Image; Image.open('" + sources[0].fPath + "').save('" + pil + "')\"").fStatus == 0)
        sources.push_back({pil, 8});

    // Copies in both byte orders, then one run of exiftool adds EXIF and GPS to all of them.
    struct sCopy {
        std::string fPath;
        int fBits;
        bool fBigEndian;
    };
    std::vector<sCopy> copies;
    std::string tagAll = "exiftool -q -overwrite_original -Make=Quellmarin -ExposureTime=1/125 -FNumber=5.6 -ISO=200 "
                         "-DateTimeOriginal='2024:05:06 07:08:09' -GPSLatitude=48.1375 -GPSLatitudeRef=N "
                         "-GPSLongitude=11.575 -GPSLongitudeRef=E -GPSAltitude=519.5";
    for (const sSource& source : sources) {
        for (const bool bigEndian : {false, true}) {
            const std::string path = folder.File("copy-" + std::to_string(copies.size()) + ".tif");
            // Two rows per strip split the four-row picture into the two strips asserted below, so
            // reading rows has to cross a strip boundary.
            const sCommandResult copy = RunCommand(std::string("tiffcp ") + (bigEndian ? "-B" : "-L") + " -r 2 " + source.fPath + " " + path);
            ASSERT_EQ(copy.fStatus, 0) << copy.fOutput;
            copies.push_back({path, source.fBits, bigEndian});
            tagAll += " " + path;
        }
    }
    const sCommandResult tags = RunCommand(tagAll);
    ASSERT_EQ(tags.fStatus, 0) << tags.fOutput;

    for (const sCopy& copy : copies) {
        const std::string& path = copy.fPath;
        SCOPED_TRACE(path + (copy.fBigEndian ? " MM" : " II"));
        std::vector<uint8_t> bytes = ReadFile(path);
        auto stream = StreamOver(bytes);
        CImageFileDirectory tree(stream.get(), true, false);
        ASSERT_TRUE(tree.IsValid());
        EXPECT_EQ(tree.IsBigEndian(), copy.fBigEndian);
        EXPECT_EQ(tree.GetMake(), "Quellmarin");
        EXPECT_EQ(tree.GetStripCount(), 2u);
        CImageFileDirectory* exif = tree.GetSubDirectory(kExifIFDOffset);
        CImageFileDirectory* gps = tree.GetSubDirectory(kTagGPS);
        // Both pointers are dereferenced below, so a missing directory must end the test here.
        ASSERT_NE(exif, nullptr);
        ASSERT_NE(gps, nullptr);
        ExpectSameEntries(tree, path);
        ExpectSameEntries(*exif, path);
        ExpectSameEntries(*gps, path);
        EXPECT_EQ(exif->GetStringTag(kDateTimeOriginal), "2024:05:06 07:08:09");
        EXPECT_EQ(CImageFileDirectory::GetPathName(gps), "0-Gps");

        for (uint32_t y = 0; y < tree.GetHeight(); ++y) {
            std::vector<uint16_t> row(tree.GetWidth() * 3);
            ASSERT_TRUE(tree.ReadRow(y, row.data()));
            for (uint32_t i = 0; i < row.size(); ++i) {
                const uint32_t v = TestSample(i / 3, y, i % 3, copy.fBits);
                // Rows come back on a 14-bit scale whatever the file's depth: an 8-bit 255 is
                // expected as 255 << 6 = 16320, a 16-bit 65535 as 65535 >> 2 = 16383. Sample 7 of
                // a row is column 2, channel 1.
                ASSERT_EQ(row[i], copy.fBits == 8 ? v << 6 : v >> 2) << "row " << y << " sample " << i;
            }
        }
    }
}
