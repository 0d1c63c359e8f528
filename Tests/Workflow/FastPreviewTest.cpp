// The fast preview: the preview stored in a raw file, turned and cropped like its setting,
// written as a TIFF or a JPEG file without developing anything.
#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "MiniVxf.h"
#include "TestHome.h"
#include "UCaptureFlowMacNG.h"
#include "UColorSyncManagerNG.h"
#include "UImageCorrection.h"
#include "UImageDataMacNG.h"
#include "UImageDescription.h"
#include "UImageSetting.h"
#include "URawImageFile.h"
#include "URotateImage.h"
#include "UStreamFactory.h"
#include "UXMPData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// The size makes the crop cases come out in whole pixels: half of 60 by 40 is 30 by 20. WriteVxf
// and StoredPreview both use it, so the stored file and the expected pixels stay in step.
constexpr int32_t kPreviewWidth = 60, kPreviewHeight = 40;

// The flow with the export image data and its colour manager.
struct sExportFlow {
    // The order of the fields matters. fHub takes the addresses of the manager, the correction and
    // the description, and fFlow takes that of fHub, so each is built after what it points to.
    // Destruction runs the other way, and the flow goes first.
    sExportFlow()
        : fManager({CColorSyncManagerNG::BuiltInProfileFolder()}), fHub(&fManager, &fCorrection, &fDescription)
    {
        // The profile lists are built before any export. The TIFF test later asks this same
        // manager for the name and size of its default RGB profile.
        fManager.BuildProfileLists();
    }
    CColorSyncManagerNG fManager;
    CImageCorrection fCorrection;
    CImageDescription fDescription;
    CImageDataMacNG fHub;
    CCaptureFlowMacNG fFlow{nullptr, &fHub, nullptr};
};

// Writes a small raw document whose stored preview has the shared size and returns its path. With
// `metadata` the extra tags carry XMP, IPTC and GPS values, which CarriesTheDocumentsMetadata
// looks for in the exported TIFF.
std::string WriteVxf(const std::string& folder, const std::string& name, bool metadata = false)
{
    sMiniVxf vxf;
    if (metadata)
        vxf.fExtraTags = [](CRawTiffHeader& h) {
            // Both packets are static, so the pointers given to SetTagData stay valid after this
            // lambda has returned.
            static const std::string packet = [] {
                CXMPData xmp;
                xmp.SetProperty(0, "Ada Lind");
                xmp.SetProperty(2, "sky, sea");
                return SerializeXMPData(xmp);
            }();
            // The length is given because the data holds zero bytes, at which a plain C string
            // would end: 7 + 5 + 8 = 20. The literal is split before the name because a hex escape
            // swallows every hex digit after it, and "\x08Ada" would be read as one number.
            static const std::string iptc("\x1c\x02\x00\x00\x02\x00\x04\x1c\x02\x50\x00\x08"
                                          "Ada Lind",
                                          20);
            h.SetTagData(kIfd0, 700, const_cast<char*>(packet.data()), uint32_t(packet.size()), false, 1);
            h.SetTagData(kIfd0, 33723, const_cast<char*>(iptc.data()), uint32_t(iptc.size()), false, 7);
            // Degrees, minutes and seconds. With the "N" below, exiftool is expected to print 52
            // deg 30' 0.00" and North.
            const double latitude[3] = {52, 30, 0};
            h.SetMultiDoubleTag(kGpsIfd, 2, latitude, 3, 5);
            h.SetStringTag(kGpsIfd, 1, "N");
        };
    vxf.fPreviewWidth = kPreviewWidth;
    vxf.fPreviewHeight = kPreviewHeight;
    const std::vector<uint8_t> bytes = vxf.Build();
    const std::string path = folder + "/" + name;
    WriteWholeFile(path, std::string(bytes.begin(), bytes.end()));
    return path;
}

// Gives the document a current setting turned by `degrees` with the relative crop.
void SetCurrentSetting(const std::string& path, double degrees, const tRelativeCrop& crop)
{
    // The export opens the document by its path, so the setting must be in the file before
    // ExportFastPreview is called. AddSetting returns the index that is then made current, and
    // WriteSettings stores both.
    CRawImageFile document(CFileSpec(path.c_str()), true, 0);
    auto* description = new CImageDescription();
    description->SetRotation(degrees);
    description->SetRelativeCrop(crop);
    const int32_t index = document.AddSetting(new CImageSetting(new CImageCorrection(), description), -1);
    document.SetCurrentSettingIndex(index);
    // A failed assertion leaves only this helper. The calling test is marked as failed but runs
    // on.
    ASSERT_EQ(document.WriteSettings(), 0);
}

// The pixels, the size and the strip count of an RGB TIFF as tifffile reads them.
struct sTiff {
    int32_t fWidth = 0, fHeight = 0, fStrips = 0;
    std::string fPixels;
};

// The script prints one text line with width, height and strip count, then the raw pixel bytes.
// The flush between them is needed because the text and the bytes go through different buffers and
// could otherwise arrive in the wrong order. Error output is dropped so that no warning gets
// between the two.
sTiff ReadTiff(const std::string& path)
{
    const sCommandResult result =
        RunPythonScript("import sys, tifffile\n"
                        "page = tifffile.TiffFile(sys.argv[1]).pages[0]\n"
                        "data = page.asarray()\n"
                        "sys.stdout.write('%d %d %d\\n' % (data.shape[1], data.shape[0], len(page.dataoffsets)))\n"
                        "sys.stdout.flush()\n"
                        "sys.stdout.buffer.write(data.tobytes())\n",
                        "'" + path + "'", eErrorOutput::kDrop);
    sTiff tiff;
    // Only the first line break separates the header from the pixels, since a pixel byte may have
    // the same value. Without any line break the script has failed, and the zero sizes returned
    // make the caller's checks fail.
    const size_t line = result.fOutput.find('\n');
    if (line == std::string::npos)
        return tiff;
    std::sscanf(result.fOutput.c_str(), "%d %d %d", &tiff.fWidth, &tiff.fHeight, &tiff.fStrips);
    tiff.fPixels = result.fOutput.substr(line + 1);
    return tiff;
}

// Gives the pixels that sMiniVxf stores at the shared size, 60 * 40 * 3 = 7200 bytes, for
// comparison with what the export wrote.
std::string StoredPreview()
{
    sMiniVxf vxf;
    vxf.fPreviewWidth = kPreviewWidth;
    vxf.fPreviewHeight = kPreviewHeight;
    const std::vector<uint8_t> pixels = vxf.Pixels();
    return std::string(pixels.begin(), pixels.end());
}

}   // namespace

TEST(FastPreview, WritesTheStoredPreviewAsTiff)
{
    CInstalledDebugManager<> manager;
    sExportFlow export_;
    const std::string folder = NewScratchFolder();
    const std::string source = WriteVxf(folder, "A0001.vxf"), destination = folder + "/A0001.tif";
    ASSERT_EQ(export_.fFlow.ExportFastPreview(CFileSpec(source.c_str()), CFileSpec(destination.c_str()), false, 768),
              0);

    const sTiff tiff = ReadTiff(destination);
    EXPECT_EQ(tiff.fWidth, kPreviewWidth);
    EXPECT_EQ(tiff.fHeight, kPreviewHeight);
    EXPECT_EQ(tiff.fStrips, 1);
    EXPECT_TRUE(tiff.fPixels == StoredPreview());
    const std::string info = RunCommand("tiffinfo '" + destination + "'").fOutput;
    for (const char* expected : {"Bits/Sample: 8", "Samples/Pixel: 3", "Resolution: 72, 72 pixels/inch",
                                 "Photometric Interpretation: RGB color", "ICC Profile: <present>"})
        EXPECT_NE(info.find(expected), std::string::npos) << expected << "\n" << info;
    // The profile is the colour manager's default RGB profile, byte for byte.
    const uint32_t size = export_.fManager.CopyProfileData(nullptr, export_.fManager.GetDefaultProfileName(1), 1);
    ASSERT_GT(size, 0u);
    // tiffinfo prints the length of the profile, which is compared here with the size
    // CopyProfileData returned for a null buffer.
    EXPECT_NE(info.find("ICC Profile: <present>, " + std::to_string(size) + " bytes"), std::string::npos) << info;
}

TEST(FastPreview, TurnsAndCropsLikeTheSetting)
{
    // Declared before the flow, so it is destroyed after it.
    CInstalledDebugManager<> manager;
    sExportFlow export_;
    const std::string folder = NewScratchFolder();
    int32_t turnedWidth = 0, turnedHeight = 0;
    const std::string stored = StoredPreview();
    // This call runs before any debug key is set and is made for the size it returns, from which
    // the table works out the "turned and cropped" case. The picture itself is only checked for
    // null.
    ASSERT_NE(RotateRGB8Image(reinterpret_cast<const uint8_t*>(stored.data()), kPreviewWidth, kPreviewHeight, 3.0,
                              turnedWidth, turnedHeight),
              nullptr);
    // A turn of 0.005 degrees and a crop without area are both expected to leave the preview as
    // stored. A crop from 0.1 to 0.9 keeps 0.8 of each turned side, rounded. The debug case has
    // zero sizes because the loop fills them in.
    const struct {
        const char* fName;
        double fDegrees;
        tRelativeCrop fCrop;
        bool fDebugRotation;
        int32_t fWidth, fHeight;
        bool fUnchanged;
    } cases[] = {
        {"tiny turn", 0.005, FullRelativeCrop(), false, kPreviewWidth, kPreviewHeight, true},
        {"empty crop", 0.0, tRelativeCrop(0.2, 0.2, 0.2, 0.2), false, kPreviewWidth, kPreviewHeight, true},
        {"turned and cropped", 3.0, tRelativeCrop(0.1, 0.1, 0.9, 0.9), false, int32_t(std::lround(0.8 * turnedWidth)),
         int32_t(std::lround(0.8 * turnedHeight)), false},
        {"crop alone", 0.0, tRelativeCrop(0.25, 0.5, 0.75, 1.0), false, 30, 20, false},
        // The size of the turn under the debug key, which the rotation reads too.
        {"debug rotation", 3.0, tRelativeCrop(0.1, 0.1, 0.9, 0.9), true, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        // Each case writes its document anew before the setting is added, so it starts without the
        // setting of the case before.
        const std::string source = WriteVxf(folder, "A0002.vxf"), destination = folder + "/A0002.tif";
        SetCurrentSetting(source, c.fDegrees, c.fCrop);
        std::string key = "debugRotation";
        int32_t width = c.fWidth, height = c.fHeight;
        if (c.fDebugRotation) {
            // The key is set before both the reference turn and the export, so both see it. The
            // expected size is that of the whole turned picture, although the setting has a crop:
            // under this key the crop is not to be applied.
            gDebugManager->SetKey(key, false, 5);
            ASSERT_NE(RotateRGB8Image(reinterpret_cast<const uint8_t*>(stored.data()), kPreviewWidth, kPreviewHeight,
                                      c.fDegrees, width, height),
                      nullptr);
        }
        const int32_t result =
            export_.fFlow.ExportFastPreview(CFileSpec(source.c_str()), CFileSpec(destination.c_str()), false, 768);
        // The key is removed before the result is asserted, so a failed export cannot leave it
        // set.
        gDebugManager->RemoveKey(key, false);
        ASSERT_EQ(result, 0);
        const sTiff tiff = ReadTiff(destination);
        EXPECT_EQ(tiff.fWidth, width);
        EXPECT_EQ(tiff.fHeight, height);
        // The pixels are compared only where the stored preview must come through untouched. The
        // other cases check the size alone.
        if (c.fUnchanged) {
            EXPECT_TRUE(tiff.fPixels == stored);
        }
    }
}

TEST(FastPreview, JpegLeavesNoTemporaryFileAndRawlessDocumentsWriteNothing)
{
    CInstalledDebugManager<> manager;
    sExportFlow export_;
    const std::string folder = NewScratchFolder();
    const std::string source = WriteVxf(folder, "A0003.vxf"), destination = folder + "/A0003.jpg";
    ASSERT_EQ(export_.fFlow.ExportFastPreview(CFileSpec(source.c_str()), CFileSpec(destination.c_str()), true, 768), 0);
    const std::string pnm = folder + "/decoded.ppm";
    EXPECT_EQ(RunCommand("djpeg -pnm -outfile '" + pnm + "' '" + destination + "'").fOutput, "");
    std::ifstream in(pnm, std::ios::binary);
    std::string magic;
    int width = 0, height = 0, maximum = 0;
    in >> magic >> width >> height >> maximum;
    // Skips the single whitespace byte that ends the PNM header. The rest is read through stream
    // buffer iterators, because `>>` would drop pixel bytes that look like spaces.
    in.get();
    const std::string decoded((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(width, kPreviewWidth);
    EXPECT_EQ(height, kPreviewHeight);
    const std::string stored = StoredPreview();
    // The loop below indexes both strings by the stored size, so a mismatch has to stop the test
    // here.
    ASSERT_EQ(decoded.size(), stored.size());
    double sum = 0;
    for (size_t i = 0; i < stored.size(); ++i)
        sum += std::pow(double(uint8_t(decoded[i])) - double(uint8_t(stored[i])), 2);
    // JPEG is lossy, so the test asks for a signal-to-noise ratio of at least 35 dB, which allows
    // a mean squared error of about 20.6, or some 4.5 levels per sample. The lower bound on the
    // sum avoids a division by zero when the pixels are identical.
    EXPECT_GE(10 * std::log10(255.0 * 255.0 * double(stored.size()) / std::max(sum, 1e-9)), 35.0);
    // The temporary folder keeps nothing of the export.
    const std::string temporary = gStreamFactory->GetTemporaryFolder().GetPath();
    // Only names containing "prv" count, so other files in the temporary folder do no harm.
    for (const auto& entry : fs::directory_iterator(temporary))
        EXPECT_EQ(entry.path().filename().string().find("prv"), std::string::npos) << entry.path();

    // A document without raw data: -1 and no file.
    const std::string plain = folder + "/plain.vxf";
    WriteWholeFile(plain, "II*\0\x08\0\0\0\0\0");
    const std::string nothing = folder + "/nothing.tif";
    EXPECT_EQ(export_.fFlow.ExportFastPreview(CFileSpec(plain.c_str()), CFileSpec(nothing.c_str()), false, 768), -1);
    EXPECT_EQ(
        export_.fFlow.ExportFastPreview(CFileSpec(plain.c_str()), CFileSpec((folder + "/n.jpg").c_str()), true, 768),
        -1);
    EXPECT_FALSE(fs::exists(nothing));
    EXPECT_FALSE(fs::exists(folder + "/n.jpg"));

    // A preview whose stated size is beyond any back's is refused before anything is allocated.
    sMiniVxf huge;
    // The hook changes the two size tags and adds no pixels. Taken at its word, an 8-bit RGB
    // preview of this size would need 40000 * 30000 * 3 = 3.6 billion bytes.
    huge.fExtraTags = [](CRawTiffHeader& h) {
        h.SetIntegerTag(kIfd0, kImageWidth, 40000, kTiffTypeChoose);
        h.SetIntegerTag(kIfd0, kImageLength, 30000, kTiffTypeChoose);
    };
    const std::vector<uint8_t> bytes = huge.Build();
    const std::string claimed = folder + "/huge.vxf";
    WriteWholeFile(claimed, std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(export_.fFlow.ExportFastPreview(CFileSpec(claimed.c_str()), CFileSpec(nothing.c_str()), false, 768), -1);
    EXPECT_FALSE(fs::exists(nothing));

    // A file whose first directory holds the 16-bit preview, as imports wrote before they
    // rendered the 8-bit one, fails with a line that says so, and writes nothing.
    sMiniVxf bare;
    bare.fExtraTags = [](CRawTiffHeader& h) {
        const std::vector<uint16_t> sixteen(size_t(6 * 4 * 3), 1000);
        h.SetImageData(kIfd0, sixteen.data(), 16, 3, 6, 4, kSubfilePreview, true);
    };
    const std::vector<uint8_t> bareBytes = bare.Build();
    const std::string unpreviewed = folder + "/bare.vxf";
    WriteWholeFile(unpreviewed, std::string(bareBytes.begin(), bareBytes.end()));
    // Takes out what the earlier exports logged, so that the lines checked below come from the
    // next export.
    TakeLogEntries();
    EXPECT_NE(export_.fFlow.ExportFastPreview(CFileSpec(unpreviewed.c_str()), CFileSpec((folder + "/b.jpg").c_str()),
                                              true, 768),
              0);
    const auto lines = TakeLogEntries();
    std::string all;
    for (const std::string& line : lines)
        all += line + "\n";
    EXPECT_TRUE(LogHas(lines, "holds no 8-bit preview")) << all;
    EXPECT_FALSE(fs::exists(folder + "/b.jpg"));
}

TEST(FastPreview, CarriesTheDocumentsMetadata)
{
    CInstalledDebugManager<> manager;
    sExportFlow export_;
    const std::string folder = NewScratchFolder();
    const std::string source = WriteVxf(folder, "A0004.vxf", true), destination = folder + "/A0004.tif";
    ASSERT_EQ(export_.fFlow.ExportFastPreview(CFileSpec(source.c_str()), CFileSpec(destination.c_str()), false, 768),
              0);
    // Creator and Subject come from the XMP packet and By-line from the IPTC one, so each block is
    // checked on its own. The separator shows that "sky, sea" has become two subjects.
    const std::string tags = RunCommand("exiftool -a -S -sep '|' '" + destination + "'").fOutput;
    for (const char* expected : {"Creator: Ada Lind", "Subject: sky|sea", "By-line: Ada Lind", "GPSLatitudeRef: North",
                                 "GPSLatitude: 52 deg 30' 0.00\"", "ImageWidth: 60"})
        EXPECT_NE(tags.find(std::string("\n") + expected + "\n"), std::string::npos) << expected << "\n" << tags;
    const std::string validation = RunCommand("exiftool -validate -warning -a '" + destination + "'").fOutput;
    // Only errors fail the test; warnings from the validation are let through.
    EXPECT_EQ(validation.find("Error"), std::string::npos) << validation;
}

// The blocks one preview leaves for the next hold nothing the next one writes: a small preview
// exported after a larger, turned one with metadata is the same file as before it.
TEST(FastPreview, APreviewIsTheSameAfterALargerOne)
{
    CInstalledDebugManager<> manager;
    sExportFlow export_;
    const std::string folder = NewScratchFolder();
    const std::string small = WriteVxf(folder, "S.vxf");
    sMiniVxf large;
    // 180 by 80 pixels are 43200 bytes, six times the small preview, and the turn by 90 degrees
    // makes them 80 by 180.
    large.fPreviewWidth = 3 * kPreviewWidth;
    large.fPreviewHeight = 2 * kPreviewHeight;
    const std::vector<uint8_t> bytes = large.Build();
    const std::string big = folder + "/L.vxf";
    WriteWholeFile(big, std::string(bytes.begin(), bytes.end()));
    SetCurrentSetting(big, 90, tRelativeCrop(0, 0, 1, 1));
    const std::string metadata = WriteVxf(folder, "M.vxf", true);
    // All exports go through the one flow, so anything it keeps from one could reach the next. The
    // check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
    const auto exportAs = [&](const std::string& source, const std::string& name, bool jpeg) {
        const std::string destination = folder + "/" + name;
        EXPECT_EQ(export_.fFlow.ExportFastPreview(CFileSpec(source.c_str()), CFileSpec(destination.c_str()), jpeg, 768),
                  0);
        return ReadWholeFile(destination);
    };
    for (const bool jpeg : {true, false}) {
        const char* kind = jpeg ? ".jpg" : ".tif";
        const std::string before = exportAs(small, std::string("before") + kind, jpeg);
        // Two failed exports could both read as empty and compare equal, so an empty first file
        // ends the test.
        ASSERT_FALSE(before.empty());
        exportAs(metadata, std::string("metadata") + kind, jpeg);
        exportAs(big, std::string("big") + kind, jpeg);
        // The whole files are compared, not just the pixels, so leftover metadata or trailing
        // bytes would show as well.
        EXPECT_EQ(exportAs(small, std::string("after") + kind, jpeg), before) << kind;
    }
}
