// The image source of foreign files: format by content, completeness, size limits, properties,
// the oriented preview against PIL's decode of the same file, and this system's own raw files
// refused. Fixtures come from the capture generator's foreign writer, orientations set by exiftool.
#include "ExternalProgram.h"
#include "FixtureFolder.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "MiniVxf.h"
#include "UForeignImageWriter.h"
#include "UImageSource.h"
#include "UMetadataKeys.h"
#include "URawImageFile.h"
#include "UXMPData.h"
#include "WholeFileBytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Importing the modules shows that they are installed, which finding an interpreter would not.
// Python is not started when exiftool is already missing, and tests that need the tools skip on
// false instead of failing.
bool ToolsAvailable()
{
    return HasProgram("exiftool") &&
           RunCommand(std::string(kSystemPython) + " -c 'import PIL, numpy, tifffile'", eErrorOutput::kDrop).fStatus == 0;
}

// The generator's scene (a red block in one corner, so that a wrong orientation shows) in each
// format the previews are checked on.
bool WriteFixtures(const std::string& folder)
{
    using enum eForeignFormat;
    // Tests look the files up by these names. The 16-bit file makes the model bring samples down
    // to 8 bits by dividing by 257, so 65535 becomes 255 and 32896 becomes 128.
    const struct {
        const char* fName;
        eForeignFormat fFormat;
        int32_t fBits;
    } files[] = {{"scene.jpg", kJpeg, 8}, {"scene.png", kPng, 8}, {"strips.tif", kTiffStrips, 8},
                 {"tiles16.tif", kTiffTiles, 16}};
    for (const auto& file : files) {
        sForeignImageParameters parameters;
        parameters.fFormat = file.fFormat;
        parameters.fBitsPerSample = file.fBits;
        if (!WriteForeignImage(folder + "/" + file.fName, parameters))
            return false;
    }
    return true;
}

// The model of the preview: decode, reduce by area to 1000 on the longer side, orient. PIL reads
// JPEG and PNG with their EXIF orientation; TIFF pixels come from tifffile as stored (PIL's TIFF
// reader turns some files itself), and the test turns them by the same rule.
const char* kPreviewModel = R"(
import sys, numpy as np, tifffile
from PIL import Image, ImageOps
path, out = sys.argv[1], sys.argv[2]
if '.tif' in path:
    a = tifffile.imread(path)
    if a.dtype == np.uint16:
        a = (a.astype(np.float64) / 257).round()
    o = Image.fromarray(a.astype(np.uint8))
else:
    o = ImageOps.exif_transpose(Image.open(path))
o = o.convert('RGB')
s = 1000 / max(o.size)
if s < 1:
    o = o.resize((round(o.size[0] * s), round(o.size[1] * s)), Image.BOX)
np.asarray(o, dtype=np.uint8).tofile(out)
print(o.size[0], o.size[1])
)";

std::vector<uint8_t> ReadAll(const std::string& path)
{
    return WholeFileBytes(path);
}

void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes)
{
    // The stream is a temporary, closed at the end of this statement, so the file is written out
    // before the caller opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Root of the mean squared difference per sample: {10, 20} against {13, 16} gives sqrt((9 + 16) /
// 2), about 3.54. Both vectors must be equally long and not empty, because the loop indexes b by
// a's size and the sum is divided by it.
double Rms(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return std::sqrt(sum / double(a.size()));
}

// A key that is missing or holds no integer gives -1, which no expected size equals, so the check
// fails without a null pointer being read.
int64_t IntegerProperty(const tMetadataDictionary& properties, const char* key)
{
    const auto found = properties.find(key);
    return found != properties.end() && found->second.Integer() ? *found->second.Integer() : -1;
}

}   // namespace

TEST(ImageSource, PreviewsMatchTheDecodedFile)
{
    if (!ToolsAvailable())
        GTEST_SKIP() << "exiftool, PIL, numpy and tifffile are needed";
    CInstalledDebugManager<> manager;
    CFixtureFolder folder;
    ASSERT_TRUE(WriteFixtures(folder.Path()));
    // A 160-pixel EXIF thumbnail of another picture: the preview is made from the image itself.
    ASSERT_EQ(RunPythonScript("import sys\nfrom PIL import Image\nImage.new('RGB', (160, 120), (0, 0, 255)).save(sys.argv[1])\n",
                              "'" + (folder / "thumb.jpg") + "'", eErrorOutput::kShow)
                  .fStatus,
              0);
    std::filesystem::copy_file(folder / "scene.jpg", folder / "thumbnailed.jpg");
    // With <= exiftool fills the tag from a file's content; the single quotes keep the shell from
    // taking < as a redirection. The thumbnail is plain blue, so a preview made from it would not
    // match the model.
    ASSERT_EQ(RunCommand("exiftool -q -overwrite_original '-ThumbnailImage<=" + (folder / "thumb.jpg") + "' '" +
                         (folder / "thumbnailed.jpg") + "'")
                  .fStatus,
              0);

    const struct {
        const char* fFile;
        int32_t fOrientation;   // 0: none set
        CImageSource::eFormat fFormat;
    } cases[] = {
        {"scene.jpg", 1, CImageSource::kFormatJPEG}, {"scene.jpg", 2, CImageSource::kFormatJPEG},
        {"scene.jpg", 3, CImageSource::kFormatJPEG}, {"scene.jpg", 4, CImageSource::kFormatJPEG},
        {"scene.jpg", 5, CImageSource::kFormatJPEG}, {"scene.jpg", 6, CImageSource::kFormatJPEG},
        {"scene.jpg", 7, CImageSource::kFormatJPEG}, {"scene.jpg", 8, CImageSource::kFormatJPEG},
        {"thumbnailed.jpg", 0, CImageSource::kFormatJPEG}, {"scene.png", 0, CImageSource::kFormatPNG},  {"strips.tif", 6, CImageSource::kFormatTIFF},
        {"tiles16.tif", 0, CImageSource::kFormatTIFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fFile) + " orientation " + std::to_string(c.fOrientation));
        std::string path = folder / c.fFile;
        if (c.fOrientation > 0) {
            // A copy under an extension that says nothing: the format comes from the content.
            const std::string oriented = folder / ("o" + std::to_string(c.fOrientation) + "-" + c.fFile + ".bin");
            std::filesystem::copy_file(path, oriented, std::filesystem::copy_options::overwrite_existing);
            // -n makes exiftool take the orientation as a number instead of a description, and
            // -overwrite_original keeps it from leaving a backup copy beside the file.
            ASSERT_EQ(RunCommand("exiftool -q -overwrite_original -n -Orientation=" + std::to_string(c.fOrientation) +
                                 " '" + oriented + "'")
                          .fStatus,
                      0);
            path = oriented;
        }
        std::unique_ptr<CImageSource> source = CImageSource::Create(path);
        ASSERT_TRUE(source);
        EXPECT_EQ(source->GetFormat(), c.fFormat);
        EXPECT_TRUE(source->IsComplete());
        EXPECT_EQ(source->GetOrientation(), c.fOrientation ? c.fOrientation : 1);
        // The size properties describe the stored pixels, so they stay 2000 x 1500 for
        // orientations 5 to 8 as well, where the preview's sides are swapped.
        const tMetadataDictionary properties = source->CopyProperties();
        EXPECT_EQ(IntegerProperty(properties, MetadataKey::kPixelWidth), 2000);
        EXPECT_EQ(IntegerProperty(properties, MetadataKey::kPixelHeight), 1500);

        sRGB8Image preview;
        // The longer side comes down to 1000: 2000 x 1500 gives 1000 x 750, and 750 x 1000 once an
        // orientation of 5 to 8 swaps the sides.
        ASSERT_TRUE(source->CreatePreview(1000, preview));
        const std::string modelPath = folder / "model.rgb";
        // The model looks for .tif anywhere in the path, so a renamed copy such as
        // o6-strips.tif.bin still goes to tifffile. PIL recognises the JPEG copies by their
        // content.
        const sCommandResult model =
            RunPythonScript(kPreviewModel, "'" + path + "' '" + modelPath + "'", eErrorOutput::kShow);
        ASSERT_EQ(model.fStatus, 0);
        sRGB8Image expected;
        expected.fPixels = ReadAll(modelPath);
        sscanf(model.fOutput.c_str(), "%u %u", &expected.fWidth, &expected.fHeight);
        // tifffile hands over the pixels as stored, so the model's result is still unturned here.
        // OrientImage turns it, and OrientationsTurnAndMirror checks that function against fixed
        // tables, so it can serve as a reference.
        if (c.fFormat == CImageSource::kFormatTIFF && c.fOrientation > 1)
            expected = OrientImage(expected, c.fOrientation);
        // The sizes are asserted before Rms, which needs vectors of equal length.
        ASSERT_EQ(preview.fWidth, expected.fWidth);
        ASSERT_EQ(preview.fHeight, expected.fHeight);
        EXPECT_LE(Rms(preview.fPixels, expected.fPixels), 2.0);
    }
}

// Two kinds of failure are told apart: files for which Create returns null, and files that still
// give a source, which then reports itself incomplete and refuses to decode. In the table's cases
// the log has to name the file either way.
TEST(ImageSource, DamagedAndForeignFilesFailCleanly)
{
    if (!ToolsAvailable())
        GTEST_SKIP() << "exiftool, PIL, numpy and tifffile are needed";
    CInstalledDebugManager<> manager;
    CFixtureFolder folder;
    ASSERT_TRUE(WriteFixtures(folder.Path()));
    using enum eForeignFormat;
    using enum eForeignDamage;
    const auto jpegSize = std::filesystem::file_size(folder / "scene.jpg");
    const auto pngSize = std::filesystem::file_size(folder / "scene.png");
    const auto tiffSize = std::filesystem::file_size(folder / "strips.tif");
    // fDamageValue is the byte to cut at for kCutAtByte and 0 in the other cases. The PNG cut at
    // 20 loses its height: 8 bytes of signature, 8 of chunk length and type and 4 of width are
    // left, so no source can be made. Cut at half its size, it keeps its header and gives an
    // incomplete one.
    const struct {
        const char* fName;
        eForeignFormat fFormat;
        eForeignDamage fDamage;
        uint64_t fDamageValue;
        bool fCreated;   // a source is made, but incomplete
    } cases[] = {
        {"jpeg-cut-early.jpg", kJpeg, kCutAtByte, 700, true},
        {"jpeg-cut-late.jpg", kJpeg, kCutAtByte, jpegSize - 100, true},
        {"jpeg-cut-header.jpg", kJpeg, kCutAtByte, 40, false},
        {"png-cut.png", kPng, kCutAtByte, pngSize / 2, true},
        {"png-cut-header.png", kPng, kCutAtByte, 20, false},
        {"tiff-cut.tif", kTiffStrips, kCutAtByte, tiffSize / 2, false},   // its directory comes last
        {"strip-past-end.tif", kTiffStrips, kStripPastEnd, 0, true},
        {"four-billion.tif", kTiffStrips, kFourBillion, 0, false},
        {"jpeg-huge.jpg", kJpeg, kHugeSize, 0, false},
        {"png-huge.png", kPng, kHugeSize, 0, false},
        {"empty.jpg", kJpeg, kEmpty, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        const std::string path = folder / c.fName;
        sForeignImageParameters parameters;
        parameters.fFormat = c.fFormat;
        parameters.fDamage = c.fDamage;
        parameters.fDamageValue = c.fDamageValue;
        ASSERT_TRUE(WriteForeignImage(path, parameters));
        // Empties the log after the fixture is written, so that the entry looked for below belongs
        // to the reading of this file.
        TakeLogEntries();
        std::unique_ptr<CImageSource> source = CImageSource::Create(path);
        EXPECT_EQ(source != nullptr, c.fCreated);
        sRGB8Image image;
        if (source) {
            EXPECT_FALSE(source->IsComplete());
            EXPECT_FALSE(source->Decode(image));
            EXPECT_FALSE(source->CreatePreview(1000, image));
        }
        EXPECT_TRUE(LogHas(TakeLogEntries(), c.fName));
    }
    // A text chunk before the pixels claims 128 MB of a 60-byte file: refused before anything
    // that size is allocated (the fuzz target's heap bound catches a reader that allocates it).
    const std::string textPastEnd = folder / "png-text-past-end.png";
    WriteAll(textPastEnd, {0x89, 'P',  'N',  'G',  0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D,
                           'I',  'H',  'D',  'R',  0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x10,
                           0x08, 0x02, 0x00, 0x00, 0x00, 0x83, 0x46, 0x28, 0xC2, 0x08, 0x00, 0x00,
                           0x6B, 'z',  'T',  'X',  't',  'I',  'D',  'A',  'T',  0x78, 0x9C, 0x9D,
                           0xD1, 0xBB, 0x0D, 0xC0, 'I',  'E',  'B',  'D',  0xAE, 0x4E, 0x60, 0x82});
    TakeLogEntries();
    EXPECT_EQ(CImageSource::Create(textPastEnd), nullptr);
    // The wording is checked, not just the name, so that a refusal for some other reason does not
    // pass.
    EXPECT_TRUE(LogHas(TakeLogEntries(), "png-text-past-end.png has a chunk running past its end"));

    const std::string pdf = folder / "document.pdf";
    WriteAll(pdf, {'%', 'P', 'D', 'F', '-', '1', '.', '4', '\n'});
    TakeLogEntries();
    EXPECT_EQ(CImageSource::Create(pdf), nullptr);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "document.pdf"));

    // This system's own raw file under a JPEG name is refused.
    const std::string vxf = folder / "capture.jpg";
    WriteAll(vxf, sMiniVxf().Build());
    TakeLogEntries();
    EXPECT_EQ(CImageSource::Create(vxf), nullptr);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "capture.jpg"));
    // Opening the same bytes as a raw file shows that the refusal above was not due to a damaged
    // fixture.
    CRawImageFile raw(CFileSpec(vxf.c_str(), true), true, 0);
    EXPECT_EQ(raw.Open(true), 0);   // it opens as the raw file it is
    raw.Close();
    // A JPEG under one of this system's raw extensions is not a foreign image either.
    const std::string named = folder / "picture.KVW";
    std::filesystem::copy_file(folder / "scene.jpg", named);
    EXPECT_EQ(CImageSource::Create(named), nullptr);

    // The limits hold before anything is decoded.
    const CImageSource::sLimits saved = CImageSource::GetLimits();
    // The limits are static and outlive this test, so the old ones are put back at the end; an
    // EXPECT that fails does not return, so the restoring line is still reached. Only fMaxBytes is
    // changed in the copy, which leaves it as the one limit that can refuse scene.jpg.
    CImageSource::sLimits tight = saved;
    tight.fMaxBytes = 1000 * 1000;
    CImageSource::SetLimits(tight);
    EXPECT_EQ(CImageSource::Create(folder / "scene.jpg"), nullptr);
    CImageSource::SetLimits(saved);
}

TEST(ImageSource, OrientationsTurnAndMirror)
{
    // A 3 x 2 image whose pixels are numbered 0 .. 5 in the red sample.
    sRGB8Image stored;
    stored.fWidth = 3;
    stored.fHeight = 2;
    for (uint8_t i = 0; i < 6; ++i)
        stored.fPixels.insert(stored.fPixels.end(), {i, 0, 0});
    // fRed lists the turned image row by row. The stored rows are 0 1 2 and 3 4 5; orientation 6
    // turns them a quarter clockwise into the rows 3 0, 4 1 and 5 2, now 2 wide. Orientation 9
    // lies outside 1 to 8 and leaves the image as stored.
    const struct {
        int32_t fOrientation;
        uint32_t fWidth;
        std::vector<uint8_t> fRed;
    } cases[] = {
        {1, 3, {0, 1, 2, 3, 4, 5}}, {2, 3, {2, 1, 0, 5, 4, 3}}, {3, 3, {5, 4, 3, 2, 1, 0}},
        {4, 3, {3, 4, 5, 0, 1, 2}}, {5, 2, {0, 3, 1, 4, 2, 5}}, {6, 2, {3, 0, 4, 1, 5, 2}},
        {7, 2, {5, 2, 4, 1, 3, 0}}, {8, 2, {2, 5, 1, 4, 0, 3}}, {9, 3, {0, 1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fOrientation);
        const sRGB8Image turned = OrientImage(stored, c.fOrientation);
        EXPECT_EQ(turned.fWidth, c.fWidth);
        std::vector<uint8_t> red;
        for (size_t i = 0; i < turned.fPixels.size(); i += 3)
            red.push_back(turned.fPixels[i]);
        EXPECT_EQ(red, c.fRed);
    }
}

// Metadata exiftool wrote, read back into the dictionaries and compared with exiftool's numbers;
// the IPTC dictionary imports into XMP properties.
TEST(ImageSource, PropertiesMatchExiftool)
{
    if (!ToolsAvailable())
        GTEST_SKIP() << "exiftool, PIL, numpy and tifffile are needed";
    CInstalledDebugManager<> manager;
    CFixtureFolder folder;
    const std::string path = folder / "tagged.jpg";
    ASSERT_EQ(RunPythonScript("import sys\nfrom PIL import Image\nImage.new('RGB', (64, 48), (90, 120, 150)).save(sys.argv[1])\n",
                              "'" + path + "'", eErrorOutput::kShow)
                  .fStatus,
              0);
    // The # after Orientation writes the raw number, so the file can hold 9, which is no valid
    // orientation. Keywords is given twice to make a list of two, and GPSAltitudeRef=1 puts the
    // altitude below sea level.
    ASSERT_EQ(RunCommand("exiftool -q -overwrite_original -Make=Testmaker -Model=T1 -ExposureTime=1/125 -FNumber=5.6 "
                         "-FocalLength=80 -ISO=200 '-DateTimeOriginal=2024:03:15 10:20:30' '-LensModel=Lens 80' "
                         "-SerialNumber=SN123 -SubjectDistance=3.5 -GPSLatitude=52.5 -GPSLatitudeRef=N "
                         "-GPSLongitude=13.25 -GPSLongitudeRef=W -GPSAltitude=12.5 -GPSAltitudeRef=1 "
                         "-GPSTimeStamp=10:20:30 -IPTC:Keywords=sky -IPTC:Keywords=sea -IPTC:By-line=Ann "
                         "-IPTC:City=Bern -IPTC:DateCreated=2024:03:15 -XMP:Rating=3 -XMP-iptcCore:CreatorCity=Bern "
                         "-Orientation#=9 '" + path + "'")
                  .fStatus,
              0);
    std::unique_ptr<CImageSource> source = CImageSource::Create(path);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->GetOrientation(), 1);   // 9 counts as 1
    const tMetadataDictionary properties = source->CopyProperties();
    // Gives null when the key is missing or its value is no dictionary. The helpers real and text
    // accept that null, so a missing dictionary shows up there as failed comparisons.
    auto nested = [&properties](const char* key) -> const tMetadataDictionary* {
        const auto found = properties.find(key);
        return found == properties.end() ? nullptr : found->second.Dictionary();
    };
    // The default-made iterator only gives the conditional a value when d is null; d is tested
    // first, so that iterator is never compared or followed.
    auto real = [](const tMetadataDictionary* d, const char* key) {
        const auto found = d ? d->find(key) : tMetadataDictionary::const_iterator{};
        return d && found != d->end() && found->second.Real() ? *found->second.Real() : -1.0;
    };
    auto text = [](const tMetadataDictionary* d, const char* key) {
        const auto found = d ? d->find(key) : tMetadataDictionary::const_iterator{};
        return d && found != d->end() && found->second.Text() ? *found->second.Text() : std::string("-");
    };
    const tMetadataDictionary* tiff = nested(MetadataKey::kTIFFDictionary);
    const tMetadataDictionary* exif = nested(MetadataKey::kExifDictionary);
    const tMetadataDictionary* aux = nested(MetadataKey::kExifAuxDictionary);
    const tMetadataDictionary* gps = nested(MetadataKey::kGPSDictionary);
    const tMetadataDictionary* iptc = nested(MetadataKey::kIPTCDictionary);
    EXPECT_EQ(text(tiff, MetadataKey::kTIFFMake), "Testmaker");
    EXPECT_EQ(text(tiff, MetadataKey::kTIFFModel), "T1");
    EXPECT_EQ(text(exif, MetadataKey::kExifDateTimeOriginal), "2024:03:15 10:20:30");
    EXPECT_EQ(text(aux, MetadataKey::kExifAuxLensModel), "Lens 80");
    EXPECT_EQ(text(aux, MetadataKey::kExifAuxSerialNumber), "SN123");
    EXPECT_EQ(text(gps, MetadataKey::kGPSLatitudeRef), "N");
    EXPECT_EQ(text(gps, MetadataKey::kGPSLongitudeRef), "W");
    EXPECT_EQ(text(gps, MetadataKey::kGPSTimeStamp), "10:20:30");

    // The numbers as exiftool reads them.
    const sCommandResult numbers = RunCommand(
        "exiftool -n -s3 -ExposureTime -FNumber -FocalLength -SubjectDistance -GPSLatitude -GPSLongitude "
        "-GPSAltitude -ISO '" + path + "'");
    double expected[8] = {};
    // -s3 prints bare values, one to a line, in the order of the options, and %lf skips the line
    // breaks. A tag that is absent prints nothing and would shift the later numbers, which the
    // count of 8 catches.
    ASSERT_EQ(sscanf(numbers.fOutput.c_str(), "%lf %lf %lf %lf %lf %lf %lf %lf", &expected[0], &expected[1],
                     &expected[2], &expected[3], &expected[4], &expected[5], &expected[6], &expected[7]),
              8)
        << numbers.fOutput;
    EXPECT_NEAR(real(exif, MetadataKey::kExifExposureTime), expected[0], 1e-9);
    EXPECT_NEAR(real(exif, MetadataKey::kExifFNumber), expected[1], 1e-9);
    EXPECT_NEAR(real(exif, MetadataKey::kExifFocalLength), expected[2], 1e-9);
    EXPECT_NEAR(real(exif, MetadataKey::kExifSubjectDistance), expected[3], 1e-9);
    // EXIF stores an angle as degrees, minutes and seconds, so the value is put together again, 52
    // + 30 / 60 = 52.5, and gets a wider tolerance than the single fractions above.
    EXPECT_NEAR(real(gps, MetadataKey::kGPSLatitude), expected[4], 1e-6);
    EXPECT_NEAR(real(gps, MetadataKey::kGPSLongitude), -expected[5], 1e-6);   // the letter carries the sign
    // The dictionary holds the altitude without a sign, whereas exiftool may make it negative for
    // a reference of 1, so the magnitudes are compared.
    EXPECT_NEAR(real(gps, MetadataKey::kGPSAltitude), std::fabs(expected[6]), 1e-9);
    const auto iso = exif->find(MetadataKey::kExifISOSpeedRatings);
    ASSERT_NE(iso, exif->end());
    ASSERT_TRUE(iso->second.Integers());
    EXPECT_EQ(iso->second.Integers()->front(), int64_t(expected[7]));

    // The IPTC dictionary as the XMP data of a foreign file without a sidecar.
    ASSERT_TRUE(iptc);
    CXMPData xmp;
    ImportIPTCProperties(&xmp, iptc);
    EXPECT_EQ(xmp.GetProperty(2), "sky, sea");
    EXPECT_EQ(xmp.GetProperty(0), "Ann");
    EXPECT_EQ(xmp.GetProperty(22), "Bern");
    // The date changes its separators from the colons of 2024:03:15 to dashes.
    EXPECT_EQ(xmp.GetProperty(21), "2024-03-15");
    // The rating was written as XMP, so the IPTC dictionary also takes in values from there.
    EXPECT_EQ(xmp.GetProperty(31), "3");
    EXPECT_EQ(xmp.GetProperty(6), "Bern");
}

// A JPEG carrying one of the built-in wide-gamut profiles decodes to sRGB as lcms2 through PIL's
// ImageCms converts the same pixels.
TEST(ImageSource, EmbeddedProfilesConvertToSRGB)
{
    if (!ToolsAvailable() ||
        RunCommand(std::string(kSystemPython) + " -c 'from PIL import ImageCms'", eErrorOutput::kDrop).fStatus != 0)
        GTEST_SKIP() << "PIL with ImageCms is needed";
    // The name holds spaces and an asterisk, so the script's arguments are put in single quotes.
    const std::string profile = std::string(ZR_TEST_PROFILES_DIR) + "/Quellmarin L* ProPhoto RGB";
    if (!std::filesystem::exists(profile))
        GTEST_SKIP() << "the built-in profiles are not built";
    CInstalledDebugManager<> manager;
    CFixtureFolder folder;
    // PNG keeps the pixels without loss, so a difference from the model comes from the colour
    // conversion. The script writes the unconverted pixels with the profile to path and the
    // converted ones to model.
    const std::string path = folder / "wide.png";
    const std::string model = folder / "model.rgb";
    const sCommandResult written = RunPythonScript(R"(
import sys, io, numpy as np
from PIL import Image, ImageCms
profile, path, out = sys.argv[1:4]
y, x = np.mgrid[0:40, 0:60]
rgb = np.stack([x * 4, y * 6, 255 - x * 4], -1).astype(np.uint8)
icc = open(profile, 'rb').read()
Image.fromarray(rgb).save(path, icc_profile=icc)
src = ImageCms.ImageCmsProfile(io.BytesIO(icc))
dst = ImageCms.createProfile('sRGB')
conv = ImageCms.profileToProfile(Image.fromarray(rgb), src, dst, renderingIntent=0, outputMode='RGB')
np.asarray(conv, dtype=np.uint8).tofile(out)
)",
                                                   "'" + profile + "' '" + path + "' '" + model + "'", eErrorOutput::kShow);
    ASSERT_EQ(written.fStatus, 0);
    std::unique_ptr<CImageSource> source = CImageSource::Create(path);
    ASSERT_TRUE(source);
    sRGB8Image image;
    ASSERT_TRUE(source->Decode(image));
    const std::vector<uint8_t> expected = ReadAll(model);
    ASSERT_EQ(image.fPixels.size(), expected.size());
    // worst is the largest difference in a single sample. moved counts red samples that differ
    // from the source gradient, where column x has red 4x: sample 186 is pixel 62, column 2, with
    // red 8. Were the profile ignored on both sides, worst would be 0 and only moved would tell.
    int worst = 0, moved = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        worst = std::max(worst, std::abs(int(image.fPixels[i]) - int(expected[i])));
        moved += image.fPixels[i] != uint8_t((i / 3 % 60) * 4) && i % 3 == 0;
    }
    EXPECT_LE(worst, 1);
    EXPECT_GT(moved, 0);   // the conversion did change the pixels
}
