// The document of a foreign image file: properties against exiftool, the initial setting and
// the XMP data in the sidecar with the image file left untouched, the preview and the preview
// cache, the preview file turned and cropped against a numpy model and read by independent
// readers, the browser's choice of documents, and another maker's raw file through LibRaw.
#include "ExternalProgram.h"
#include "FixtureFolder.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "MiniDng.h"
#include "MiniVxf.h"
#include "UGPSHelper.h"
#include "UImageCorrection.h"
#include "UImageDescription.h"
#include "UImageSetting.h"
#include "UKeyCoder.h"
#include "UMetadataKeys.h"
#include "UPreviewCacheController.h"
#include "URawImageFileMac.h"
#include "UResultCodes.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "USystemHelpers.h"
#include "UXMPData.h"
#include "WholeFileBytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

// The second half starts the Python interpreter to import both modules, and it runs only when
// exiftool was found. The tests below call this first and skip when it is false, so a machine
// without the tools reports a skip rather than failures that say nothing about the document code.
bool ToolsAvailable()
{
    return HasProgram("exiftool") &&
           RunCommand(std::string(kSystemPython) + " -c 'import PIL, numpy'", eErrorOutput::kDrop).fStatus == 0;
}

// A smooth scene with a red block in the top-left corner and a blue one at the right, so that a
// turn or a flipped crop shows.
const char* kWriteScene = R"(
import sys, numpy as np
from PIL import Image
path, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
y, x = np.mgrid[0:h, 0:w]
rgb = np.stack([x * 255 // (w - 1), y * 255 // (h - 1), (x + y) * 255 // (w + h - 2)], -1).astype(np.uint8)
rgb[:h // 5, :w // 5] = [250, 20, 20]
rgb[h // 2:h // 2 + h // 10, w - w // 8:] = [20, 20, 250]
Image.fromarray(rgb).save(path, quality=95) if path.endswith('.jpg') else Image.fromarray(rgb).save(path)
)";

// The script divides by w - 1 and h - 1, so both sides must be greater than 1. PIL picks the
// format from the file's ending, and only a name ending in exactly ".jpg" gets the quality of 95.
// The path is put between single quotes for the shell and must not contain one itself.
bool WriteScene(const std::string& path, int width, int height)
{
    return RunPythonScript(kWriteScene, "'" + path + "' " + std::to_string(width) + " " + std::to_string(height),
                           eErrorOutput::kShow)
               .fStatus == 0;
}

// The arguments go into the shell line as they are, so that a caller can pass several options at
// once and has to quote values with spaces itself, as in -Model='V 100'. With -overwrite_original
// exiftool leaves no copy of the old file in the folder beside the picture.
bool Exiftool(const std::string& arguments, const std::string& path)
{
    return RunCommand("exiftool -q -overwrite_original " + arguments + " '" + path + "'").fStatus == 0;
}

std::vector<uint8_t> ReadAll(const std::string& path)
{
    return WholeFileBytes(path);
}

// An existing file is cut to the new contents, and an empty vector leaves a file of zero bytes,
// which the sidecar test relies on. The stream is a temporary that closes at the end of the
// statement, so the bytes can be read by another program once this returns.
void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Root of the mean squared difference, in 8-bit levels: two bytes that are off by 3 and 4 give
// sqrt((9 + 16) / 2), about 3.5. One number then judges a whole picture against a model.
double Rms(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    // Buffers of different length, or empty ones, give a value far above the limits the tests use.
    // A picture of the wrong size or a model that could not be read therefore fails the comparison
    // instead of passing it.
    if (a.size() != b.size() || a.empty())
        return 1e9;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return std::sqrt(sum / double(a.size()));
}

// A tag that is not there gives NaN, which is near to nothing, so EXPECT_NEAR fails on it where a
// 0 might pass unnoticed. For a value with a unit, atof stops after the number: "80 mm" gives 80.
double ExifNumber(const std::map<std::string, std::string>& tags, const std::string& key)
{
    const auto found = tags.find(key);
    return found == tags.end() ? std::nan("") : std::atof(found->second.c_str());
}

// A tag that is absent and one with an empty text give the same empty string, so a check against
// "" cannot tell the two apart.
std::string ExifText(const std::map<std::string, std::string>& tags, const std::string& key)
{
    const auto found = tags.find(key);
    return found == tags.end() ? std::string() : found->second;
}

// Pixels of a picture file decoded by PIL: "width height" and the RGB bytes.
bool DecodeWithPil(const std::string& path, const std::string& out, int& width, int& height)
{
    // The script writes the pixels as rows of RGB bytes from the top down and then prints the
    // size, width first. Converting to RGB gives three bytes per pixel whatever the file held, so
    // the result can be compared byte by byte with another RGB dump.
    const sCommandResult result = RunPythonScript(
        "import sys, numpy as np\nfrom PIL import Image\no = Image.open(sys.argv[1]).convert('RGB')\n"
        "np.asarray(o, dtype=np.uint8).tofile(sys.argv[2])\nprint(o.size[0], o.size[1])\n",
        "'" + path + "' '" + out + "'", eErrorOutput::kShow);
    // The sizes mean something only when the function returns true; after a failed script there
    // may be no numbers to read here.
    std::istringstream(result.fOutput) >> width >> height;
    return result.fStatus == 0;
}

}   // namespace

// Each case gets its own copy of one base picture, tagged by exiftool. The same file is then read
// by exiftool and by the document, so most expected values come from what exiftool reads back,
// while sizes, subject distances and codes are written out in the table.
TEST(ForeignDocument, PropertiesAgreeWithExiftool)
{
    if (!ToolsAvailable())
        GTEST_SKIP() << "exiftool, PIL and numpy are needed";
    CInstalledDebugManager<> manager;
    CFixtureFolder folder;
    ASSERT_TRUE(WriteScene(folder / "base.jpg", 300, 200));
    // The # after a tag name makes exiftool take the value as the stored number instead of looking
    // it up as a descriptive text, so the exposure program is stored as 2 and the metering mode as
    // 5, the numbers checked further down.
    const std::string common =
        "-Make=Vendra -Model='V 100' -ExposureTime=0.008 -FNumber=5.6 -FocalLength=80 -ISO=200 "
        "-LensModel='Lens 80' -SerialNumber=SN42 -DateTimeOriginal='2024:05:06 07:08:09' "
        "-CreateDate='2024:05:06 07:08:10' -ExposureProgram#=2 -MeteringMode#=5 -MaxApertureValue=2.8";
    const struct {
        const char* fName;
        std::string fArguments;
        // The size expected after the orientation is applied. Orientations 6 and 8 are quarter
        // turns, so the 300 x 200 picture counts as 200 x 300; orientation 1 leaves it as it is.
        int32_t fWidth, fHeight;
        // The distance expected from the document, which is not always the number in the tag: 3.5
        // stays 3.5, a stored 0 (unknown in EXIF) gives -1 just as a tag that is not there does,
        // and 4294967295 (infinity in EXIF) gives 0.
        double fSubjectDistance;
    } cases[] = {
        {"upright.jpg", common + " -Orientation#=1 -SubjectDistance=3.5", 300, 200, 3.5},
        {"turned.jpg", common + " -Orientation#=6 -SubjectDistance=0", 200, 300, -1},
        {"infinity.jpg", common + " -Orientation#=8 -SubjectDistance=4294967295", 200, 300, 0},
        {"plain.jpg", "", 300, 200, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        const std::string path = folder / c.fName;
        // Copying the untagged base anew for each case keeps the tags of one case out of the next.
        std::filesystem::copy_file(folder / "base.jpg", path);
        if (!c.fArguments.empty())
            ASSERT_TRUE(Exiftool(c.fArguments, path));
        const std::map<std::string, std::string> tags = ExiftoolTags(path);
        CRawImageFileMac document(CFileSpec(path.c_str(), true));
        EXPECT_TRUE(document.ContainsRawData());
        EXPECT_EQ(document.GetStoredWidth(), c.fWidth);
        EXPECT_EQ(document.GetStoredHeight(), c.fHeight);
        EXPECT_DOUBLE_EQ(document.GetSubjectDistance(), c.fSubjectDistance);
        // A picture without tags has to answer with zeros, an empty model and no GPS helper. The
        // comparisons after this block need exiftool's values, which do not exist here, hence the
        // early continue.
        if (c.fArguments.empty()) {
            EXPECT_EQ(document.GetExposureTime(), 0u);
            EXPECT_EQ(document.GetISO(), 0);
            EXPECT_EQ(document.GetModel(), "");
            EXPECT_EQ(document.GetGPSHelper(), nullptr);
            continue;
        }
        // The document holds these three values in scaled form. Sending exiftool's number through
        // ScaleToFraction brings it to the same units and the same rounding, so that the
        // comparison can be exact.
        EXPECT_EQ(document.GetExposureTime(), ScaleToFraction(ExifNumber(tags, "ExifIFD:ExposureTime")));
        EXPECT_EQ(document.GetFNumber(), ScaleToFraction(ExifNumber(tags, "ExifIFD:FNumber")));
        EXPECT_EQ(document.GetFocalLength(), ScaleToFraction(ExifNumber(tags, "ExifIFD:FocalLength")));
        EXPECT_EQ(document.GetISO(), 200);
        // Stored in APEX units; exiftool shows the f-number.
        EXPECT_NEAR(document.GetMaxAperture(), 2 * std::log2(ExifNumber(tags, "ExifIFD:MaxApertureValue")), 0.01);
        EXPECT_EQ(document.GetExposureProgram(), 2);
        EXPECT_EQ(document.GetMeteringMode(), 5);
        EXPECT_EQ(document.GetModel(), ExifText(tags, "IFD0:Model"));
        EXPECT_EQ(document.GetLensModel(), ExifText(tags, "ExifIFD:LensModel"));
        EXPECT_EQ(document.GetSerialNumber(), ExifText(tags, "ExifIFD:SerialNumber"));
        EXPECT_EQ(document.GetDateTimeOriginal(), ExifText(tags, "ExifIFD:DateTimeOriginal"));
        EXPECT_EQ(document.GetDateTimeDigitized(), ExifText(tags, "ExifIFD:CreateDate"));
    }

    // GPS: below sea level, letters kept, the time only when all three parts are there.
    const std::string gps = folder / "gps.jpg";
    std::filesystem::copy_file(folder / "base.jpg", gps);
    ASSERT_TRUE(Exiftool("-GPSLatitude=48.5 -GPSLatitudeRef=S -GPSLongitude=11.25 -GPSLongitudeRef=W "
                         "-GPSAltitude=12.5 -GPSAltitudeRef#=1 -GPSTimeStamp=12:30:46",
                         gps));
    CRawImageFileMac located(CFileSpec(gps.c_str(), true));
    CGPSHelper* helper = located.GetGPSHelper();
    ASSERT_NE(helper, nullptr);
    // EXIF stores the altitude without a sign and puts the direction in a reference, where 1 means
    // below sea level. 12.5 with reference 1 must therefore come out as -12.5.
    EXPECT_DOUBLE_EQ(helper->fAltitude, -12.5);
    EXPECT_EQ(helper->fLatitude.fReference, 'S');
    // The angle is kept in three parts: 48.5 degrees are 48 degrees and 30 minutes, and 48 + 30 /
    // 60 gives 48.5 again. South is told by the letter alone, so the sum stays positive. The
    // tolerance allows for the rounding of the seconds in the file.
    EXPECT_NEAR(helper->fLatitude.fDegrees + helper->fLatitude.fMinutes / 60 + helper->fLatitude.fSeconds / 3600, 48.5,
                1e-6);
    EXPECT_EQ(helper->fLongitude.fReference, 'W');
    EXPECT_NEAR(helper->fLongitude.fDegrees + helper->fLongitude.fMinutes / 60 + helper->fLongitude.fSeconds / 3600,
                11.25, 1e-6);
    EXPECT_TRUE(helper->fTimeValid);
    EXPECT_EQ(helper->GetTimeText(), "12:30:46.00");
    EXPECT_EQ(located.GetGPSHelper(), helper);   // looked up once
}

// Three documents are opened on the same picture one after the other. The first creates the
// sidecar and is destroyed at the end of its block, so what the second finds must have come from
// the disk; the third meets a sidecar that was emptied. The picture's bytes are compared after
// each stage.
TEST(ForeignDocument, SettingsAndXmpLiveInTheSidecar)
{
    if (!ToolsAvailable())
        GTEST_SKIP() << "exiftool, PIL and numpy are needed";
    CInstalledDebugManager<> manager;
    CFixtureFolder folder;
    const std::string path = folder / "picture.jpg";
    ASSERT_TRUE(WriteScene(path, 300, 200));
    ASSERT_TRUE(Exiftool("-IPTC:Keywords=sky -IPTC:Keywords=sea -IPTC:By-line=Anna -IPTC:Caption-Abstract='At the coast'",
                         path));
    // Taken after exiftool has written the IPTC values, since that rewrites the file. Every later
    // comparison is against this state.
    const std::vector<uint8_t> original = ReadAll(path);
    // The ending is added to the whole file name, giving picture.jpg.zevs, rather than put in
    // place of ".jpg".
    const std::string sidecar = path + ".zevs";

    {
        CRawImageFileMac document(CFileSpec(path.c_str()));
        // Without a sidecar the file's IPTC values fill the XMP data.
        ASSERT_NE(document.GetXMPData(), nullptr);
        EXPECT_EQ(document.GetXMPData()->GetProperty(kXMPSubject), "sky, sea");
        EXPECT_EQ(document.GetXMPData()->GetProperty(kXMPCreator), "Anna");
        // The initial setting, with the non-raw defaults and the neutral white of a JPEG.
        ASSERT_EQ(document.GetSettingCount(), 1);
        CImageSetting* setting = document.CurrentSetting();
        EXPECT_EQ(setting->GetUserName(), "Initial");
        EXPECT_EQ(setting->GetImageCorrection()->GetColorTemperature(), 0);
        EXPECT_EQ(setting->GetImageCorrection()->GetTint(), 0.0);
        EXPECT_EQ(setting->GetImageCorrection()->GetUSMAmount(), 0);
        // Starting at 1 shows that GetNeutralWhite really writes both values: were one left alone,
        // the checks for 0 would fail.
        double temperature = 1, tint = 1;
        document.GetNeutralWhite(temperature, tint);
        EXPECT_EQ(temperature, 0);
        EXPECT_EQ(tint, 0);
        // Reading the XMP data and making the initial setting must not write anything. Only the
        // explicit write calls below may bring the sidecar into being.
        EXPECT_FALSE(std::filesystem::exists(sidecar));
        // The rotation is stored by WriteSettings and the rating by the later Write. Both go to
        // the same sidecar, so the second write must not lose what the first one stored; the next
        // document checks for both.
        setting->GetImageDescription()->SetRotation(90);
        ASSERT_EQ(document.WriteSettings(), 0);
        document.SetRating(4);
        ASSERT_EQ(document.Write(), 0);
    }
    ASSERT_TRUE(std::filesystem::exists(sidecar));
    EXPECT_EQ(ReadAll(path), original);
    {
        CRawImageFileMac document(CFileSpec(path.c_str()));
        ASSERT_EQ(document.GetSettingCount(), 1);
        EXPECT_EQ(document.CurrentSetting()->GetUserName(), "Initial");
        EXPECT_EQ(document.CurrentSetting()->GetImageDescription()->GetRotation(), 90);
        EXPECT_EQ(document.GetRating(), 4);
        EXPECT_EQ(document.GetXMPData()->GetProperty(kXMPSubject), "sky, sea");
        const std::string guid = document.GetStoredGUID();
        // 32 hexadecimal digits and 4 hyphens make 36 characters. The next check wants the digits
        // A to F in upper case.
        EXPECT_EQ(guid.size(), 36u);
        EXPECT_EQ(guid.find_first_of("abcdef"), std::string::npos);
        // A packet written shorter leaves no stale tail.
        const auto before = std::filesystem::file_size(sidecar);
        // Setting the properties to empty strings makes the packet shorter than the one on disk.
        // That is the case in which writing over the old bytes in place would leave the end of the
        // old packet behind.
        CXMPData cleared;
        cleared.SetProperty(kXMPSubject, std::string());
        cleared.SetProperty(kXMPCreator, std::string());
        cleared.SetProperty(kXMPDescription, std::string());
        document.SetXMPData(cleared);
        ASSERT_EQ(document.WriteXMPData(false), 0);
        EXPECT_LT(std::filesystem::file_size(sidecar), before);
        // The sidecar is read here through a key coder instead of a document, so the checks see
        // the stored keys themselves and not values a document may have kept or filled in.
        std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(CFileSpec(sidecar.c_str(), true)));
        ASSERT_TRUE(stream);
        std::unique_ptr<CKeyCoder> coder(gStreamFactory->NewKeyCoder(stream.get(), uint32_t(stream->GetSize())));
        ASSERT_TRUE(coder);
        // Writing the XMP data alone must carry over the other keys of the sidecar. A changed GUID
        // would cut the picture off from previews stored under the old one.
        EXPECT_EQ(coder->GetString("GUID"), guid);
        EXPECT_EQ(coder->GetString("XMPData").find("Anna"), std::string::npos);
    }
    EXPECT_EQ(ReadAll(path), original);

    // An empty sidecar: nothing is read, not even the file's IPTC values.
    WriteAll(sidecar, {});
    CRawImageFileMac document(CFileSpec(path.c_str()));
    // The keywords are still in the picture, as the next comparison shows. It is the presence of
    // the sidecar, even with no bytes in it, that keeps them from being taken over.
    EXPECT_FALSE(document.GetXMPData()->HasAnyProperty());
    EXPECT_EQ(ReadAll(path), original);
}

// GetPreviewImage(false) only hands out what is already there, while GetPreviewImage(true)
// renders. The test goes through both in that order, because after the first rendering the empty
// state can no longer be seen.
TEST(ForeignDocument, PreviewIsUprightAndWidenedBySixBits)
{
    if (!ToolsAvailable())
        GTEST_SKIP() << "exiftool, PIL and numpy are needed";
    CInstalledDebugManager<> manager;
    CFixtureFolder folder;
    const std::string path = folder / "portrait.jpg";
    ASSERT_TRUE(WriteScene(path, 2400, 1600));
    ASSERT_TRUE(Exiftool("-Orientation#=6", path));
    CRawImageFileMac document(CFileSpec(path.c_str(), true));
    int32_t width = 0, height = 0;
    EXPECT_FALSE(document.GetPreviewDimensions(width, height));
    EXPECT_EQ(document.GetPreviewImage(false), nullptr);
    // Asking without rendering must not count as a request: the flag is still down here and goes
    // up only after the call with true.
    EXPECT_FALSE(*document.PreviewRequestedFlag());
    const sRGB8Image* preview = document.GetPreviewImage(true);
    ASSERT_NE(preview, nullptr);
    EXPECT_TRUE(*document.PreviewRequestedFlag());
    EXPECT_TRUE(document.IsPreviewCached());
    ASSERT_TRUE(document.GetPreviewDimensions(width, height));
    // Orientation 6 turns 2400 x 1600 into 1600 x 2400. The longer side is reduced to 1000, so the
    // width becomes 1600 * 1000 / 2400 = 666.7, rounded to 667.
    EXPECT_EQ(width, 667);
    EXPECT_EQ(height, 1000);
    // The model: PIL's decode turned by the EXIF rule and reduced by area.
    const std::string model = folder / "model.rgb";
    ASSERT_EQ(RunPythonScript("import sys, numpy as np\nfrom PIL import Image, ImageOps\n"
                              "o = ImageOps.exif_transpose(Image.open(sys.argv[1])).convert('RGB')\n"
                              "o = o.resize((667, 1000), Image.BOX)\nnp.asarray(o).tofile(sys.argv[2])\n",
                              "'" + path + "' '" + model + "'", eErrorOutput::kShow)
                  .fStatus,
              0);
    // Two JPEG decoders and two ways of reducing may round differently, so a mean error below 2
    // levels is accepted. A picture turned the wrong way would be far off, because of the coloured
    // blocks.
    EXPECT_LT(Rms(preview->fPixels, ReadAll(model)), 2.0);

    // The caller owns the returned array and frees it with delete[], which the unique_ptr to an
    // array does.
    std::unique_ptr<uint16_t[]> widened(document.CorrectedPreviewImage(nullptr, nullptr, width, height));
    ASSERT_TRUE(widened);
    // Checked with ASSERT before the loop, which takes its length from the preview and would
    // otherwise run past the end of a smaller widened image.
    ASSERT_EQ(size_t(width) * size_t(height) * 3, preview->fPixels.size());
    // A shift by 6 takes 8-bit values to a 14-bit scale: 1 becomes 64 and 255 becomes 16320. Every
    // sample is compared, and the first wrong one ends the test with its index.
    for (size_t i = 0; i < preview->fPixels.size(); ++i)
        ASSERT_EQ(widened[i], uint16_t(preview->fPixels[i] << 6)) << i;
    document.InvalidateCache();
    EXPECT_FALSE(document.IsPreviewCached());
}

// The first half checks the geometry on a PNG written out as TIFF, where no loss hides an error.
// The second half checks the choice of format and the metadata on a tagged JPEG.
TEST(ForeignDocument, PreviewFileIsTurnedCroppedAndNamedByItsType)
{
    if (!ToolsAvailable() || !HasProgram("djpeg") || !HasProgram("tiffinfo"))
        GTEST_SKIP() << "exiftool, PIL, numpy, djpeg and tiffinfo are needed";
    CInstalledDebugManager<> manager;
    CFixtureFolder folder;
    const std::string path = folder / "scene.png";
    ASSERT_TRUE(WriteScene(path, 400, 300));
    const std::string tagged = folder / "tagged.jpg";
    ASSERT_TRUE(WriteScene(tagged, 400, 300));
    ASSERT_TRUE(Exiftool("-Make=Vendra -Model='V 100' -ExposureTime=0.008 -FNumber=5.6 -ISO=200 -IPTC:Keywords=sky",
                         tagged));

    CRawImageFileMac document(CFileSpec(path.c_str()));
    CImageSetting* setting = document.CurrentSetting();
    setting->GetImageDescription()->SetRotation(90);
    // After the quarter turn the 400 x 300 scene is 300 x 400. The crop from 0.1 to 0.6 across and
    // 0.2 to 0.7 down then leaves 150 x 200 pixels starting at column 30, row 80.
    setting->GetImageDescription()->SetRelativeCrop(tRelativeCrop(0.1, 0.2, 0.6, 0.7));
    const std::string tiff = folder / "out.tif";
    ASSERT_EQ(document.WritePreviewFile(CFileSpec(tiff.c_str())), 0);
    EXPECT_EQ(RunCommand("tiffinfo '" + tiff + "'", eErrorOutput::kDrop).fStatus, 0);

    // The model: turned a quarter counter-clockwise, then the crop of a rectangle whose origin
    // is its bottom-left corner (x = left W, y = (1 - bottom) H), taken as top-left rows.
    const std::string model = folder / "model.rgb";
    // With W = 300 and H = 400 the script gets x = 30, yb = 0.3 * 400 = 120, w = 150 and h = 200.
    // The top row is then 400 - 120 - 200 = 80, which is 0.2 of the height, as the crop asks.
    // Rounding is floor(v + 0.5), because Python's own round takes halves to the even number.
    const sCommandResult made = RunPythonScript(
        "import sys, numpy as np\nfrom PIL import Image\n"
        "a = np.rot90(np.asarray(Image.open(sys.argv[1]).convert('RGB')), 1)\n"
        "H, W = a.shape[:2]\nr = lambda v: int(np.floor(v + 0.5))\n"
        "x, yb, w, h = r(0.1 * W), r((1 - 0.7) * H), r(0.5 * W), r(0.5 * H)\n"
        "top = H - yb - h\nc = a[top:top + h, x:x + w]\nnp.ascontiguousarray(c).tofile(sys.argv[2])\n"
        "print(c.shape[1], c.shape[0])\n",
        "'" + path + "' '" + model + "'", eErrorOutput::kShow);
    ASSERT_EQ(made.fStatus, 0);
    int modelWidth = 0, modelHeight = 0;
    std::istringstream(made.fOutput) >> modelWidth >> modelHeight;
    int width = 0, height = 0;
    const std::string decoded = folder / "decoded.rgb";
    ASSERT_TRUE(DecodeWithPil(tiff, decoded, width, height));
    EXPECT_EQ(width, modelWidth);
    EXPECT_EQ(height, modelHeight);
    // PNG and TIFF both keep the pixels exactly here, so nothing but a perfect match is accepted.
    // A wrong size would also fail, through the large value Rms gives for unequal lengths.
    EXPECT_EQ(Rms(ReadAll(decoded), ReadAll(model)), 0.0);

    // JPEG for "jpg" in any case, TIFF for anything else; the file's metadata go with it.
    CRawImageFileMac source(CFileSpec(tagged.c_str()));
    for (const char* name : {"a.jpg", "b.JPG", "c.Jpg", "d.tif"}) {
        SCOPED_TRACE(name);
        const std::string out = folder / name;
        ASSERT_EQ(source.WritePreviewFile(CFileSpec(out.c_str())), 0);
        const bool jpeg = std::string(name).find(".tif") == std::string::npos;
        const std::vector<uint8_t> bytes = ReadAll(out);
        ASSERT_GE(bytes.size(), 4u);
        // FF D8 is the marker every JPEG file starts with. Comparing with the flag checks both
        // directions: the three JPEG names must have it and the TIFF must not.
        EXPECT_EQ(bytes[0] == 0xFF && bytes[1] == 0xD8, jpeg);
        // A second reader has to accept the file as well. Its output is thrown away because djpeg
        // writes the whole decoded picture to standard output; only the exit status counts.
        EXPECT_EQ(RunCommand((jpeg ? "djpeg '" : "tiffinfo '") + out + "' > /dev/null", eErrorOutput::kDrop).fStatus, 0);
        const std::map<std::string, std::string> tags = ExiftoolTags(out);
        EXPECT_EQ(ExifText(tags, "IFD0:Make"), "Vendra");
        EXPECT_EQ(ExifText(tags, "IFD0:Model"), "V 100");
        EXPECT_NEAR(ExifNumber(tags, "ExifIFD:ExposureTime"), 0.008, 1e-6);
        EXPECT_NEAR(ExifNumber(tags, "ExifIFD:FNumber"), 5.6, 1e-6);
        EXPECT_EQ(ExifText(tags, "ExifIFD:ISO"), "200");
        EXPECT_EQ(ExifText(tags, "IPTC:Keywords"), "sky");
    }
    // No temporary file is left beside them.
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
        files += entry.path().filename().string().find(".tmp") != std::string::npos;
    EXPECT_EQ(files, 0);
}

// The GUID ties a cache file to its document. The test stores a preview, finds it again from a new
// document, then changes the GUID in the sidecar so that the same picture counts as another
// document. Names and write times of the cache files show whether anything was rendered again.
TEST(ForeignDocument, CachedPreviewIsRenderedOnceForItsDocument)
{
    if (!ToolsAvailable())
        GTEST_SKIP() << "exiftool, PIL and numpy are needed";
    CInstalledDebugManager<> manager;
    CFixtureFolder folder;
    const std::string path = folder / "scene.jpg";
    ASSERT_TRUE(WriteScene(path, 1600, 1200));
    const std::string cache = folder / "cache";
    std::filesystem::create_directory(cache);
    // The controller is a global that the documents below use without being handed it, so it has
    // to be set before the first of them is made. ReleasePreviewCache at the end is called while
    // the cache folder still exists.
    gPreviewCacheController = new CPreviewCacheController(CFileSpec(cache.c_str()), new CPreviewWriterMac, "Zr");
    // Lists the folder anew on each call. The order of a directory listing is not defined, so with
    // two files the code below has to find out by name which one is new.
    const auto cacheFiles = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(cache))
            names.push_back(entry.path().string());
        return names;
    };

    std::string guid;
    {
        CRawImageFileMac document(CFileSpec(path.c_str()));
        EXPECT_FALSE(document.IsPreviewStored());
        CImageSetting* setting = document.CurrentSetting();
        EXPECT_EQ(document.UpdateThumbnails(setting->GetImageCorrection(), setting->GetImageDescription(), nullptr), 0);
        EXPECT_TRUE(document.IsPreviewStored());
        guid = document.GetStoredGUID();
    }
    std::vector<std::string> files = cacheFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::map<std::string, std::string> tags = ExiftoolTags(files[0]);
    EXPECT_EQ(ExifText(tags, "IFD0:DocumentName"), guid);
    // Kept as evidence: a preview rendered again under the same name would leave the list of names
    // alone but change this time.
    const auto written = std::filesystem::last_write_time(files[0]);

    {
        // A new document of the same file finds it: nothing is rendered.
        CRawImageFileMac document(CFileSpec(path.c_str()));
        const sRGB8Image* preview = document.GetPreviewImage(true);
        ASSERT_NE(preview, nullptr);
        // 1600 x 1200 is reduced to 1000 x 750; only the longer side is fixed at 1000. The size is
        // checked to show that a whole preview came back from the cache.
        EXPECT_EQ(std::max(preview->fWidth, preview->fHeight), 1000u);
        EXPECT_EQ(cacheFiles(), files);
        EXPECT_EQ(std::filesystem::last_write_time(files[0]), written);
    }

    // A cache file made for another document is left to it: this one's is rendered under a new
    // name.
    {
        std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(CFileSpec((path + ".zevs").c_str(), true)));
        std::unique_ptr<CKeyCoder> coder(gStreamFactory->NewKeyCoder(stream.get(), uint32_t(stream->GetSize())));
        // The coder is still used after this, so it no longer depends on the stream. Letting go of
        // the sidecar here means it is not held open when it is replaced below.
        stream.reset();
        coder->PutString("GUID", "11111111-2222-4333-8444-555555555555");
        std::unique_ptr<CReplacingStream> out(gStreamFactory->NewReplacingStream(CFileSpec((path + ".zevs").c_str())));
        ASSERT_EQ(coder->WriteToStream(*out, false), 0);
        // The document made next reads its GUID from this sidecar, so the new contents have to be
        // in place before the test goes on.
        ASSERT_EQ(out->Commit(), 0);
    }
    CRawImageFileMac document(CFileSpec(path.c_str()));
    // The picture is the same and so is its cache file, but the GUID recorded in that file is no
    // longer this document's, so it must not be taken as its preview.
    EXPECT_FALSE(document.IsPreviewStored());
    ASSERT_NE(document.GetPreviewImage(true), nullptr);
    EXPECT_TRUE(document.IsPreviewStored());
    EXPECT_EQ(ExifText(ExiftoolTags(files[0]), "IFD0:DocumentName"), guid);
    EXPECT_EQ(std::filesystem::last_write_time(files[0]), written);
    const std::vector<std::string> now = cacheFiles();
    ASSERT_EQ(now.size(), 2u);
    const std::string fresh = now[0] == files[0] ? now[1] : now[0];
    EXPECT_EQ(ExifText(ExiftoolTags(fresh), "IFD0:DocumentName"), "11111111-2222-4333-8444-555555555555");
    ReleasePreviewCache();
}

// A file has to pass on several grounds: its name, that it is complete, and that it is not a raw
// file of this system. Each refused case breaks one of them while the rest stays in order.
TEST(ForeignDocument, BrowserTakesForeignFilesOnly)
{
    if (!ToolsAvailable())
        GTEST_SKIP() << "exiftool, PIL and numpy are needed";
    CInstalledDebugManager<> manager;
    CFixtureFolder folder;
    ASSERT_TRUE(WriteScene(folder / "scene.jpg", 120, 80));
    ASSERT_TRUE(WriteScene(folder / "scene.png", 120, 80));
    ASSERT_TRUE(WriteScene(folder / "scene.tif", 120, 80));
    std::filesystem::copy_file(folder / "scene.jpg", folder / ".hidden.jpg");
    // The contents are a perfectly good JPEG, so only the ending, here in upper case, can be the
    // reason to refuse it.
    std::filesystem::copy_file(folder / "scene.jpg", folder / "document.PDF");
    const std::vector<uint8_t> jpeg = ReadAll(folder / "scene.jpg");
    WriteAll(folder / "cut.jpg", std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(jpeg.size() / 2)));
    WriteAll(folder / "capture.jpg", sMiniVxf().Build());
    const struct {
        const char* fName;
        bool fForeign;
    } cases[] = {{"scene.jpg", true},     {"scene.png", true},    {"scene.tif", true},  {".hidden.jpg", false},
                 {"document.PDF", false}, {"cut.jpg", false},     {"capture.jpg", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        std::unique_ptr<CRawImageFileMac> document = CreateForeignImageFile(CFileSpec((folder / c.fName).c_str(), true));
        EXPECT_EQ(document != nullptr, c.fForeign);
        if (document) {
            EXPECT_EQ(document->GetKind(), kRawDocumentForeign);
            EXPECT_EQ(document->GetStoredWidth(), 120);
        }
    }
    // This system's own file under a JPEG name opens as the raw file it is.
    CRawImageFile raw(CFileSpec((folder / "capture.jpg").c_str(), true), false, 0);
    EXPECT_FALSE(raw.IsOpenFailed());
    EXPECT_NE(raw.GetKind(), kRawDocumentForeign);
}

// Builds a DNG of known sensor values, opens it as a foreign document and compares size, white
// point and preview with known numbers and with a separate LibRaw program. A shortened copy at the
// end has to be refused.
TEST(ForeignDocument, OtherMakersRawFileThroughLibRaw)
{
    if (!ToolsAvailable() || !HasProgram("dcraw_emu"))
        GTEST_SKIP() << "exiftool, PIL, numpy and dcraw_emu are needed";
    CInstalledDebugManager<> manager;
    CFixtureFolder folder;
    // A smooth mosaic of 2400 x 1600 sites (red, green / green, blue) under D65 and under
    // tungsten light: with the identity camera matrix the as-shot neutral is the light's XYZ.
    const uint32_t width = 2400, height = 1600;
    // Two bytes for each site, one colour value per site, as a sensor delivers them before the
    // colours are filled in.
    std::vector<uint8_t> samples(size_t(width) * height * 2);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const bool red = y % 2 == 0 && x % 2 == 0, blue = y % 2 == 1 && x % 2 == 1;
            // The slopes keep the levels within 16 bits: red reaches 2000 + 2398 * 20 = 49960,
            // blue 2000 + 1599 * 30 = 49970 and green 2000 + 3997 * 10 = 41970. A higher slope
            // could pass 65535, and the two bytes stored below would then wrap around.
            const uint32_t level = 2000 + (red ? x * 20 : blue ? y * 30 : (x + y) * 10);
            // Low byte first; the high byte follows in the next statement.
            samples[(size_t(y) * width + x) * 2] = uint8_t(level);
            samples[(size_t(y) * width + x) * 2 + 1] = uint8_t(level >> 8);
        }
    const struct {
        const char* fName;
        std::vector<double> fNeutral;
        int32_t fKelvin;
    } lights[] = {{"d65.dng", {0.9505, 1.0, 1.0888}, 6504}, {"tungsten.dng", {1.0985, 1.0, 0.3558}, 2856}};
    for (const auto& light : lights) {
        SCOPED_TRACE(light.fName);
        sMiniDngOptions options;
        options.fCompression = 1;
        options.fMake = "Vendra";
        options.fModel = "R 1";
        options.fAsShotNeutral = light.fNeutral;
        const std::string path = folder / light.fName;
        WriteAll(path, MakeMiniDng(width, height, samples, options));
        std::unique_ptr<CRawImageFileMac> document = CreateForeignImageFile(CFileSpec(path.c_str(), true));
        ASSERT_TRUE(document);
        EXPECT_EQ(document->GetStoredWidth(), int32_t(width));
        EXPECT_EQ(document->GetStoredHeight(), int32_t(height));
        EXPECT_EQ(document->GetModel(), "R 1");
        EXPECT_NE(document->GetRawFilter(), nullptr);
        double temperature = 0, tint = 0;
        document->ReadSettings();
        document->GetNeutralWhite(temperature, tint);
        // A range of 3 percent: about 195 K either way for 6504 K and about 86 K for 2856 K. The
        // temperature is computed back from the neutral's few decimals, so it cannot be expected
        // to hit the nominal number.
        EXPECT_NEAR(temperature, light.fKelvin, light.fKelvin * 0.03);
        // The setting holds whole kelvins. The same cast to an integer is applied to both sides,
        // so the fraction is cut off and not rounded.
        EXPECT_EQ(document->CurrentSetting()->GetImageCorrection()->GetColorTemperature(), int32_t(temperature));

        // The preview against dcraw_emu's half-size development of the same file, rendered alike
        // (the file's own exposure: no brightening, the file's white level; the sRGB curve) and
        // reduced alike.
        const sRGB8Image* preview = document->GetPreviewImage(true);
        ASSERT_NE(preview, nullptr);
        // With -h the program makes one pixel from each 2 x 2 group, so 1200 x 800 here. -w takes
        // the white balance from the file, -W turns the automatic brightening off, and -g 2.4
        // 12.92 sets the sRGB curve. -T writes a TIFF beside the source, named with ".tiff" added,
        // which the script below opens.
        ASSERT_EQ(RunCommand("cd '" + folder.Path() + "' && dcraw_emu -h -w -W -c 0 -g 2.4 12.92 -T '" + path + "'").fStatus, 0);
        const std::string model = folder / "model.rgb";
        const sCommandResult reduced = RunPythonScript(
            "import sys, numpy as np\nfrom PIL import Image\no = Image.open(sys.argv[1]).convert('RGB')\n"
            "o = o.resize((int(sys.argv[3]), int(sys.argv[4])), Image.BOX)\nnp.asarray(o).tofile(sys.argv[2])\n",
            "'" + path + ".tiff' '" + model + "' " + std::to_string(preview->fWidth) + " " +
                std::to_string(preview->fHeight),
            eErrorOutput::kShow);
        ASSERT_EQ(reduced.fStatus, 0);
        EXPECT_LT(Rms(preview->fPixels, ReadAll(model)), 3.0);
    }

    // Cut short: incomplete, no document.
    const std::vector<uint8_t> whole = ReadAll(folder / "d65.dng");
    WriteAll(folder / "cut.dng", std::vector<uint8_t>(whole.begin(), whole.begin() + std::ptrdiff_t(whole.size() / 2)));
    // Empties the log first, so that the entry looked for below can only come from opening the cut
    // file.
    TakeLogEntries();
    EXPECT_EQ(CreateForeignImageFile(CFileSpec((folder / "cut.dng").c_str(), true)), nullptr);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "cut.dng"));
}

namespace {
// Hostile files beside a good scene: cut, oversized, pointing past their end, or with damaged
// metadata.
const char* kWriteHostile = R"(
import sys, struct, zlib, numpy as np
from PIL import Image
d = sys.argv[1]
rgb = (np.mgrid[0:200, 0:300][1] % 256).astype(np.uint8)
rgb = np.stack([rgb, rgb[::-1], rgb], -1)
Image.fromarray(rgb).save(d + '/good.jpg', quality=90)
Image.fromarray(rgb).save(d + '/good.png')
Image.fromarray(rgb).save(d + '/good.tif')
for ext in ('jpg', 'png', 'tif'):
    b = open(d + '/good.' + ext, 'rb').read()
    for f in (0.1, 0.5, 0.9):
        open('%s/cut%d.%s' % (d, int(f * 100), ext), 'wb').write(b[:int(len(b) * f)])
# Headers that claim 65,500 x 65,500 pixels.
b = bytearray(open(d + '/good.jpg', 'rb').read())
i = 2
while not (b[i] == 0xFF and b[i + 1] in (0xC0, 0xC1, 0xC2)):
    i += 2 + (b[i + 2] << 8 | b[i + 3])
b[i + 5:i + 9] = struct.pack('>HH', 65500, 65500)
open(d + '/huge.jpg', 'wb').write(b)
b = bytearray(open(d + '/good.png', 'rb').read())
b[16:24] = struct.pack('>II', 65500, 65500)
b[29:33] = struct.pack('>I', zlib.crc32(bytes(b[12:29])))
open(d + '/huge.png', 'wb').write(b)
def gray(name, w, h, offset, count, data):
    entries = [(256, 4, w), (257, 4, h), (258, 3, 8), (259, 3, 1), (262, 3, 1), (273, 4, offset), (277, 3, 1),
               (278, 4, h), (279, 4, count)]
    ifd = struct.pack('<H', len(entries)) + b''.join(struct.pack('<HHII', t, ty, 1, v) for t, ty, v in entries) + b'\0' * 4
    open(d + '/' + name, 'wb').write(b'II*\0' + struct.pack('<I', 8) + ifd + data)
header = 8 + 2 + 9 * 12 + 4
gray('past-end.tif', 64, 64, header + 1000000, 4096, bytes(100))
gray('four-billion.tif', 65535, 65535, header, 65535 * 65535, bytes(256))
# IPTC datasets that run past their block.
iptc = b'\x1c\x02\x19\x7f\xffsky'
res = b'8BIM\x04\x04\x00\x00' + struct.pack('>I', len(iptc)) + iptc
app = b'Photoshop 3.0\x00' + res
b = open(d + '/good.jpg', 'rb').read()
open(d + '/iptc-past.jpg', 'wb').write(b[:2] + b'\xff\xed' + struct.pack('>H', len(app) + 2) + app + b[2:])
open(d + '/empty.jpg', 'wb').write(b'')
open(d + '/document.pdf', 'wb').write(b)
)";

// The peak resident memory of a child process that runs `work`, in KiB; -1 when it failed.
long ChildPeakKiB(const std::function<void()>& work)
{
    // The peak memory of a process only ever goes up, so measuring one file after another in the
    // test itself would show just the largest so far. A child of its own gives each piece of work
    // a separate peak, and a crash ends the child instead of the test.
    const pid_t child = fork();
    if (child == 0) {
        work();
        // _exit leaves without running exit handlers or flushing the output buffers copied from
        // the parent, which would otherwise print pending test output twice.
        _exit(0);
    }
    int status = 0;
    rusage usage = {};
    // The checks run from left to right: no waiting when the fork failed, and the exit code is
    // looked at only after a normal end. A child killed by a signal is not WIFEXITED and gives -1.
    if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    // Linux reports this value in KiB, the unit of the function's name and of the limit in the
    // test.
    return usage.ru_maxrss;
}

// Everything the browser and a document do with a file.
bool ReadEverything(const std::string& path)
{
    // The image source is tried on its own first, so that its decoding is exercised even for files
    // the document check refuses. The results are ignored: they do not enter the return value,
    // which tells only whether a document could be made.
    if (std::unique_ptr<CImageSource> source = CImageSource::Create(path)) {
        source->CopyProperties();
        sRGB8Image image;
        source->CreatePreview(1000, image);
        source->Decode(image);
    }
    std::unique_ptr<CRawImageFileMac> document = CreateForeignImageFile(CFileSpec(path.c_str(), true));
    if (!document)
        return false;
    // The answers are not looked at. The calls are there to make the document render its preview
    // and go through its metadata, so that damage in either has a chance to show.
    document->GetPreviewImage(true);
    document->GetGPSHelper();
    document->GetExposureTime();
    return true;
}
}   // namespace

TEST(ForeignDocument, HostileFilesFailCleanlyWithinTheMemoryBound)
{
    if (!ToolsAvailable() || !HasProgram("exiv2"))
        GTEST_SKIP() << "exiftool, exiv2, PIL and numpy are needed";
    CInstalledDebugManager<> manager;
    CFixtureFolder folder;
    ASSERT_EQ(RunPythonScript(kWriteHostile, "'" + folder.Path() + "'", eErrorOutput::kShow).fStatus, 0);
    // Metadata damaged through exiv2: zero denominators, an orientation of 9, GPS references
    // that are numbers, and a 70,000-byte XMP packet (in a TIFF, where it fits one tag).
    std::filesystem::copy_file(folder / "good.jpg", folder / "exif-damaged.jpg");
    ASSERT_EQ(RunCommand("exiv2 -q -M'set Exif.Photo.ExposureTime Rational 1/0' -M'set Exif.Photo.FNumber Rational 0/0' "
                         "-M'set Exif.Image.Orientation Short 9' -M'set Exif.GPSInfo.GPSLatitude Rational 1/1 2/1 3/1' "
                         "-M'set Exif.GPSInfo.GPSLatitudeRef Short 3' -M'set Exif.GPSInfo.GPSAltitude Rational 5/0' '" +
                         (folder / "exif-damaged.jpg") + "'")
                  .fStatus,
              0);
    std::filesystem::copy_file(folder / "good.tif", folder / "big-xmp.tif");
    ASSERT_EQ(RunCommand("exiv2 -q -M'set Xmp.dc.description lang=x-default " + std::string(70000, 'x') + "' '" +
                         (folder / "big-xmp.tif") + "'")
                  .fStatus,
              0);
    // Another maker's raw file cut in the middle of its raw data.
    std::vector<uint8_t> samples(size_t(256) * 256 * 2, 0x10);
    sMiniDngOptions options;
    options.fCompression = 1;
    options.fMake = "Vendra";
    const std::vector<uint8_t> dng = MakeMiniDng(256, 256, samples, options);
    WriteAll(folder / "cut.dng", std::vector<uint8_t>(dng.begin(), dng.begin() + std::ptrdiff_t(dng.size() * 2 / 3)));

    const struct {
        const char* fName;
        bool fOpens;   // read without the bad part; else refused
    } cases[] = {
        {"cut10.jpg", false},     {"cut50.jpg", false},      {"cut90.jpg", false},        {"cut10.png", false},
        {"cut50.png", false},     {"cut90.png", false},      {"cut10.tif", false},        {"cut50.tif", false},
        {"cut90.tif", false},     {"huge.jpg", false},       {"huge.png", false},         {"past-end.tif", false},
        {"four-billion.tif", false}, {"cut.dng", false},     {"empty.jpg", false},        {"document.pdf", false},
        {"exif-damaged.jpg", true}, {"big-xmp.tif", true},   {"iptc-past.jpg", true},
    };
    // The child starts as a copy of this process and already has memory of its own before any
    // work. A child that does nothing gives that share, which is subtracted from each file's peak.
    const long empty = ChildPeakKiB([] {});
    ASSERT_GT(empty, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        const std::string path = folder / c.fName;
        // Drops what the previous case logged, so that an entry found below belongs to this file.
        TakeLogEntries();
        // This first run is in the test process, because the return value and the log entries of a
        // child would be lost when it ends. The second run, in the child, is for the memory alone.
        EXPECT_EQ(ReadEverything(path), c.fOpens);
        // A refused picture has to be named in the log, so that its absence can be explained. The
        // PDF is left out of this check; no log entry is asked for it.
        if (!c.fOpens && std::string(c.fName) != "document.pdf")
            EXPECT_TRUE(LogHas(TakeLogEntries(), c.fName));
        const long peak = ChildPeakKiB([&] { ReadEverything(path); });
        ASSERT_GT(peak, 0) << "the child failed";
        // The limit is 64 * 1024 KiB, or 64 MiB, above the idle child. The pictures that claim
        // 65,500 x 65,500 pixels would need almost 13 GB at three bytes each, so setting aside
        // memory by the header's word would go far over it.
        EXPECT_LE(peak - empty, 64 * 1024) << peak << " KiB against " << empty << " KiB";
    }

    // What was damaged is left out; the rest stays.
    CRawImageFileMac damaged(CFileSpec((folder / "exif-damaged.jpg").c_str(), true));
    EXPECT_EQ(damaged.GetStoredWidth(), 300);   // orientation 9 counts as 1
    // The file says 1/0 for the exposure time and 0/0 for the f-number. Both must read as 0, the
    // same answer as for a tag that is not there, and not as a division by zero.
    EXPECT_EQ(damaged.GetExposureTime(), 0u);
    EXPECT_EQ(damaged.GetFNumber(), 0u);
    // The GPS block may be dropped as a whole or kept in part; both are accepted. If a helper is
    // made, the altitude of 5/0 must have been left at 0.
    if (CGPSHelper* gps = damaged.GetGPSHelper())
        EXPECT_EQ(gps->fAltitude, 0);
    CRawImageFileMac iptc(CFileSpec((folder / "iptc-past.jpg").c_str(), true));
    EXPECT_EQ(iptc.GetStoredWidth(), 300);
    // The keyword claims 0x7FFF = 32767 bytes, but only the three of "sky" follow. A keyword that
    // runs past its block is left out as a whole, so the result is empty and not "sky".
    EXPECT_EQ(iptc.GetXMPData()->GetProperty(kXMPSubject), "");
}
