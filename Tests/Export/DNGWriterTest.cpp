// The DNG writer: files written from generated VXFs, checked with LibRaw (the raw samples),
// exiftool (tags and validation) and our own directory reader; the rules of its tags as tables
// of cases; and the failures that must leave no file under the destination's name.
#include "DNGTestSupport.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "LogCapture.h"
#include "UCameraUtility.h"
#include "UFileReference.h"
#include "UIPTCHandler.h"
#include "UMatrix3x3.h"
#include "URawImageFile.h"
#include "URawImageFileDNG.h"
#include "UStream.h"
#include "UXMLLut.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <memory>

namespace {

class CDngFolder {
public:
    CDngFolder()
    {
        std::string pattern = testing::TempDir() + "/dng-XXXXXX";
        fPath = mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~CDngFolder() { std::system(("rm -rf '" + fPath + "'").c_str()); }
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const
    {
        const std::string path = Path(name);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return path;
    }
    std::string Path(const std::string& name) const { return fPath + "/" + name; }
    // Every name in the folder.
    std::vector<std::string> List() const
    {
        std::vector<std::string> names;
        std::istringstream lines(RunCommand("ls -A '" + fPath + "'").fOutput);
        for (std::string line; std::getline(lines, line);)
            names.push_back(line);
        return names;
    }
    std::string fPath;
};

std::vector<uint8_t> FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Writes the VXF and its DNG; the DNG's path, empty when the writer failed.
std::string ExportDng(const CDngFolder& folder, const sDngSource& o, const std::vector<uint16_t>& raw,
                      std::vector<uint8_t>* preview = nullptr, const char* byLine = nullptr)
{
    const std::string vxf = folder.Write("capture.vxf", WriteDngSource(o, raw, preview));
    if (getenv("ZR_KEEP_DNG"))
        std::system(("cp '" + vxf + "' /tmp/x/last.vxf").c_str());
    CRawImageFile document(CFileSpec(vxf.c_str()), false, 0);
    if (byLine) {
        CRawImageFile::CTempOpen open(&document, false);
        document.GetIPTCHandler().AddTag(CTagIPTC(80, byLine));
        EXPECT_EQ(document.WriteIPTCTags(), 0);
        document.Close();
    }
    const std::string dng = folder.Path("capture.dng");
    if (document.WriteAsDNG(CFileSpec(dng.c_str()), nullptr, nullptr, nullptr) == 0) {
        if (getenv("ZR_KEEP_DNG"))
            std::system(("cp '" + dng + "' /tmp/x/last.dng").c_str());
        return dng;
    }
    for (const std::string& entry : TakeLogEntries())
        ADD_FAILURE() << entry;
    return std::string();
}

// The first directory of the DNG and its raw SubIFD, read by our own reader.
struct sReadDng {
    explicit sReadDng(const std::string& path) : fStream(true, FileBytes(path)), fTree(&fStream, true, false)
    {
        fRaw = fTree.GetSubIFD(0);
    }
    uint32_t Value(CImageFileDirectory* d, uint16_t tag)
    {
        uint32_t count = 0, value = 0;
        uint16_t type = 0;
        return d && d->GetSimpleTag(tag, count, type, value) == 0 ? value : 0xFFFFFFFFu;
    }
    CMemoryFileStream fStream;
    CImageFileDirectory fTree;
    CImageFileDirectory* fRaw = nullptr;
};

class DNGWriter : public testing::Test {
protected:
    void SetUp() override
    {
        if (const char* resources = getenv("ZR_RESOURCES"))
            gResourcesFolderSpec = CFileSpec(resources);     // the colour tables
    }
    CInstalledDebugManager<> fDebug;
    CInstalledStreamFactory fFactory;
    CDngFolder fFolder;
};

TEST_F(DNGWriter, GeneratedVxfBecomesADngThatLibRawAndExiftoolRead)
{
    sDngSource o;
    o.fGps = true;
    o.fBlackLevel = 64;
    const std::vector<uint16_t> raw = DngScene(o.fWidth, o.fHeight, 3);
    std::vector<uint8_t> preview;
    const std::string dng = ExportDng(fFolder, o, raw, &preview);
    ASSERT_FALSE(dng.empty());

    const std::vector<uint8_t> bytes = FileBytes(dng);
    ASSERT_GT(bytes.size(), 8u);
    EXPECT_EQ(bytes[0], 'M');
    EXPECT_EQ(bytes[1], 'M');
    // Only the DNG and its source: no temporary file is left behind.
    EXPECT_EQ(fFolder.List(), (std::vector<std::string>{"capture.dng", "capture.vxf"}));

    sReadDng file(dng);
    ASSERT_TRUE(file.fTree.IsValid());
    ASSERT_NE(file.fRaw, nullptr);
    // IFD0 is the chained preview of the source, byte for byte.
    EXPECT_EQ(file.fTree.GetNewSubfileType(), 1u);
    EXPECT_EQ(file.fTree.GetWidth(), 24u);
    EXPECT_EQ(file.fTree.GetHeight(), 16u);
    uint32_t stripBytes = 0;
    CStream* strip = file.fTree.GetStripStream(0, &stripBytes);
    ASSERT_NE(strip, nullptr);
    std::vector<uint8_t> copied(stripBytes);
    strip->ReadBytes(copied.data(), int32_t(stripBytes));
    EXPECT_EQ(copied, preview);

    EXPECT_EQ(file.fRaw->GetPhotometric(), 32803u);
    EXPECT_EQ(file.fRaw->GetCompression(), 7u);
    EXPECT_EQ(file.fRaw->GetWidth(), uint32_t(o.fRight - o.fLeft));
    EXPECT_EQ(file.fRaw->GetHeight(), uint32_t(o.fBottom - o.fTop));
    EXPECT_EQ(file.fRaw->GetTagType(kDNGBlackLevel), eTiffSLong);

    const sLibRawImage decoded = DecodeWithLibRaw(dng);
    ASSERT_TRUE(decoded.fError.empty()) << decoded.fError;
    EXPECT_EQ(decoded.fWidth, o.fRight - o.fLeft);
    EXPECT_EQ(decoded.fHeight, o.fBottom - o.fTop);
    EXPECT_TRUE(decoded.fSamples == ActiveArea(o, raw, o.fBottom - o.fTop));

    if (!HasProgram("exiftool"))
        GTEST_SKIP() << "exiftool is not installed";
    std::map<std::string, std::string> tags = ExiftoolTags(dng);
    const std::string model = BackTypeName(o.fBackType, o.fCCDType);
    const std::map<std::string, std::string> expected = {
        {"IFD0:DNGVersion", "1 0 0 0"},
        {"IFD0:DNGBackwardVersion", "1 0 0 0"},
        {"IFD0:SubfileType", "1"},
        {"IFD0:Make", "Quellmarin"},
        {"IFD0:UniqueCameraModel", model},
        {"IFD0:ImageDescription", ""},
        {"IFD0:Orientation", "1"},
        {"IFD0:ModifyDate", "2026:05:14 10:30:45"},
        {"IFD0:DateTimeOriginal", "2026:05:14 10:30:45"},
        {"IFD0:CameraSerialNumber", "QS1234"},
        {"IFD0:AsShotNeutral", "2 1 4"},
        {"IFD0:CalibrationIlluminant1", "1"},
        {"SubIFD:SubfileType", "0"},
        {"SubIFD:PhotometricInterpretation", "32803"},
        {"SubIFD:Compression", "7"},
        {"SubIFD:CFARepeatPatternDim", "2 2"},
        {"SubIFD:CFAPattern2", "0 1 1 2"},
        {"SubIFD:BlackLevel", "64"},
        {"SubIFD:AntiAliasStrength", "0"},
        {"SubIFD:XResolution", "72"},
        {"SubIFD:ResolutionUnit", "1"},
        {"ExifIFD:ExifVersion", "0210"},
        {"ExifIFD:DateTimeOriginal", "2026:05:14 10:30:45"},
        {"GPS:GPSLatitudeRef", "N"},
        {"GPS:GPSLongitudeRef", "W"},
    };
    for (const auto& [name, value] : expected)
        EXPECT_EQ(tags[name], value) << name;
    // Make and Model come from the EXIF writer, which names the back.
    EXPECT_EQ(tags["IFD0:Model"].rfind(model, 0), 0u) << tags["IFD0:Model"];
    EXPECT_EQ(tags["ExifIFD:ExifImageWidth"], std::to_string(o.fRight - o.fLeft));
    // The maker note holds every tag of the source's.
    sReadDng source(fFolder.Path("capture.vxf"));
    CImageFileDirectory* sourceExif = source.fTree.GetSubDirectory(kExifIFDOffset);
    CImageFileDirectory* sourceNote = sourceExif ? sourceExif->GetSubDirectory(kMakerNote) : nullptr;
    CImageFileDirectory* exif = file.fTree.GetSubDirectory(kExifIFDOffset);
    ASSERT_NE(exif, nullptr);
    CImageFileDirectory* note = exif->GetSubDirectory(kMakerNote);
    ASSERT_NE(note, nullptr);
    ASSERT_NE(sourceNote, nullptr);
    EXPECT_EQ(note->GetTagCount(), sourceNote->GetTagCount());
    for (uint32_t i = 0; i < sourceNote->GetTagCount(); ++i) {
        uint16_t number = 0;
        sourceNote->GetTagAt(i, number);
        EXPECT_NE(note->FindTag(number), nullptr) << number;
    }
}

TEST_F(DNGWriter, ExiftoolValidatesTheFile)
{
    if (!HasProgram("exiftool"))
        GTEST_SKIP() << "exiftool is not installed";
    sDngSource o;
    o.fGps = true;
    const std::string dng = ExportDng(fFolder, o, DngScene(o.fWidth, o.fHeight, 5));
    ASSERT_FALSE(dng.empty());
    const sCommandResult result = RunCommand("exiftool -validate -warning -a '" + dng + "'");
    // The warnings exiftool gives for the file as the format defines it, each with its reason.
    const std::vector<std::pair<std::string, std::string>> known = {
        {"Validate ", "the summary line that counts the warnings below"},
        {"LightSource (should be ExifIFD", "LightSource stands in IFD0 and in the raw directory, as TIFF/EP places it"},
        {"SensingMethod", "SensingMethod 37399 is the TIFF/EP tag, written in IFD0 and the raw directory"},
        {"DateTimeOriginal (should be ExifIFD", "IFD0 carries DateTimeOriginal too (TIFF/EP)"},
        {"tag 0xc51c", "50460 is the directory writer's private flags tag"},
        {"(int32s) for SubIFD 0xc61d WhiteLevel", "WhiteLevel is written as SLONG"},
        {"(int32s) for SubIFD 0xc61a BlackLevel", "BlackLevel is written as SLONG"},
        {"AFCP_IPTC", "the IPTC datasets are also written into tag 34152 for older readers"},
        {"Non-standard IPTC", "the same datasets in tag 34152 and in the IPTC resource of tag 34377"},
        {"XMP:GPSDateTime", "exif:GPSTimeStamp holds the fix's time of day only"},
    };
    EXPECT_EQ(result.fOutput.find("Error"), std::string::npos) << result.fOutput;
    std::istringstream lines(result.fOutput);
    for (std::string line; std::getline(lines, line);) {
        bool listed = false;
        for (const auto& entry : known)
            listed = listed || line.find(entry.first) != std::string::npos;
        EXPECT_TRUE(listed) << "unlisted warning: " << line;
    }
}

}   // namespace
