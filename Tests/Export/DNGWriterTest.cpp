// The DNG writer: files written from generated VXFs, checked with LibRaw (the raw samples),
// exiftool (tags and validation) and our own directory reader; the rules of its tags as tables
// of cases; and the failures that must leave no file under the destination's name.
#include "DNGTestSupport.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "LogCapture.h"
#include "UCameraUtility.h"
#include "UCorrectChromaticAberration.h"
#include "UImageCorrection.h"
#include "UImageSetting.h"
#include "ULensInfo.h"
#include "ULosslessJpegReader.h"
#include "UPreferencesMacNG.h"
#include "UGeometry.h"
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

// The log of the last export that failed.
std::string gExportLog;

// Writes the VXF and its DNG; the DNG's path, empty when the writer failed.
std::string ExportDng(const CDngFolder& folder, const sDngSource& o, const std::vector<uint16_t>& raw,
                      std::vector<uint8_t>* preview = nullptr, const char* byLine = nullptr)
{
    gExportLog.clear();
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
        gExportLog += entry + "\n";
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
    // Our lossless reader's decode of the raw strip, whose coded rows hold two sensor rows each;
    // empty when the strip is missing or does not decode.
    std::vector<uint16_t> DecodeRawStrip(int32_t width, int32_t rows)
    {
        uint32_t bytes = 0;
        CStream* strip = fRaw ? fRaw->GetStripStream(0, &bytes) : nullptr;
        if (!strip || bytes == 0)
            return {};
        std::vector<uint8_t> stream(bytes);
        strip->ReadBytes(stream.data(), int32_t(bytes));
        std::vector<uint16_t> samples(size_t(width) * size_t(rows));
        CLosslessJpegReader reader;
        reader.SetInput(stream.data(), bytes);
        reader.SetExpectedFrame(uint16_t(2 * width), uint16_t(rows / 2), 16, 1);
        if (reader.Decode(samples.data(), 1, -1) != int32_t(samples.size()) || reader.GetError() != 0)
            return {};
        return samples;
    }
    CMemoryFileStream fStream;
    CImageFileDirectory fTree;
    CImageFileDirectory* fRaw = nullptr;
};

class DNGWriter : public testing::Test {
protected:
    void SetUp() override { UseResourceFolder(); }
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
    ASSERT_FALSE(dng.empty()) << gExportLog;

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
    EXPECT_EQ(file.fTree.GetTagValueCount(kImageDescription), 1u);     // an empty caption still has its tag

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
        {"IFD0:DNGVersion", "1 1 0 0"},
        {"IFD0:DNGBackwardVersion", "1 1 0 0"},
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
    // The GPS directory equals the source's.
    CImageFileDirectory* gps = file.fTree.GetSubDirectory(kTagGPS);
    CImageFileDirectory* sourceGps = source.fTree.GetSubDirectory(kTagGPS);
    ASSERT_TRUE(gps && sourceGps);
    ASSERT_EQ(gps->GetTagCount(), sourceGps->GetTagCount());
    for (uint32_t i = 0; i < sourceGps->GetTagCount(); ++i) {
        uint16_t number = 0;
        sourceGps->GetTagAt(i, number);
        double a[4] = {}, b[4] = {};
        uint32_t count = 0;
        uint16_t type = 0;
        EXPECT_EQ(gps->GetTagValues(number, count, type, sizeof a, a, false),
                  sourceGps->GetTagValues(number, count, type, sizeof b, b, false)) << number;
        EXPECT_EQ(std::memcmp(a, b, sizeof a), 0) << number;
    }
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
    ASSERT_FALSE(dng.empty()) << gExportLog;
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

TEST_F(DNGWriter, LibRawReadsEveryCaptureToItsActiveArea)
{
    const struct {
        const char* fWhat;
        int32_t fCCDType;
        bool fLossless;
        int32_t fTop, fLeft, fBottom, fRight;
        const char* fByLine;
        uint8_t fPattern[4];
    } cases[] = {
        {"sensor 6, lossless VXF, even phase", 6, true, 2, 2, 30, 38, nullptr, {0, 1, 1, 2}},
        {"sensor 4, plain VXF, odd left", 4, false, 2, 3, 30, 37, nullptr, {1, 0, 2, 1}},
        {"sensor 15, lossless VXF, odd top", 15, true, 3, 2, 29, 38, nullptr, {1, 2, 0, 1}},
        {"stitched sensor 11, odd top and left", 11, false, 3, 3, 29, 37, nullptr, {2, 1, 1, 0}},
        {"odd active height and width", 6, true, 2, 3, 29, 38, nullptr, {1, 0, 2, 1}},
        {"by-line dngnocomp: uncompressed", 6, true, 3, 2, 30, 38, "dngnocomp", {1, 2, 0, 1}},
        {"another by-line: compressed", 6, false, 2, 2, 30, 38, "A. Photographer", {0, 1, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sDngSource o;
        o.fCCDType = c.fCCDType;
        o.fLossless = c.fLossless;
        o.fTop = c.fTop;
        o.fLeft = c.fLeft;
        o.fBottom = c.fBottom;
        o.fRight = c.fRight;
        const std::vector<uint16_t> raw = DngScene(o.fWidth, o.fHeight, uint32_t(c.fCCDType + c.fTop));
        const std::string dng = ExportDng(fFolder, o, raw, nullptr, c.fByLine);
        ASSERT_FALSE(dng.empty()) << gExportLog;
        const bool compressed = !c.fByLine || std::string(c.fByLine) != "dngnocomp";
        // The lossless stream pairs rows: an odd last row is left out, and the length says so.
        const int32_t rows = compressed ? (o.fBottom - o.fTop) / 2 * 2 : o.fBottom - o.fTop;
        sReadDng file(dng);
        ASSERT_NE(file.fRaw, nullptr);
        EXPECT_EQ(file.fRaw->GetCompression(), compressed ? 7u : 1u);
        EXPECT_EQ(file.fRaw->GetHeight(), uint32_t(rows));
        const uint32_t pattern = file.Value(file.fRaw, kTECFAPattern);
        EXPECT_EQ(pattern, uint32_t(c.fPattern[0] | c.fPattern[1] << 8 | c.fPattern[2] << 16 | c.fPattern[3] << 24));
        const sLibRawImage decoded = DecodeWithLibRaw(dng);
        ASSERT_TRUE(decoded.fError.empty()) << decoded.fError;
        EXPECT_EQ(decoded.fWidth, o.fRight - o.fLeft);
        EXPECT_EQ(decoded.fHeight, rows);
        EXPECT_TRUE(decoded.fSamples == ActiveArea(o, raw, rows));
        if (compressed)
            EXPECT_TRUE(file.DecodeRawStrip(o.fRight - o.fLeft, rows) == ActiveArea(o, raw, rows));
    }
}

// Differences of -32768 (the first sample 0, a 0 below a bright sample) are coded by their
// category alone, and LibRaw and our reader read them so.
TEST_F(DNGWriter, DifferencesOfHalfTheRangeDecode)
{
    sDngSource o;
    std::vector<uint16_t> raw = DngScene(o.fWidth, o.fHeight, 5);
    for (int32_t y = o.fTop; y < o.fBottom; y += 3)
        raw[size_t(y) * o.fWidth + o.fLeft] = 0;
    raw[size_t(o.fTop + 4) * o.fWidth + o.fLeft] = 32768;
    raw[size_t(o.fTop + 6) * o.fWidth + o.fLeft] = 0;
    const std::string dng = ExportDng(fFolder, o, raw);
    ASSERT_FALSE(dng.empty()) << gExportLog;
    const sLibRawImage decoded = DecodeWithLibRaw(dng);
    ASSERT_TRUE(decoded.fError.empty()) << decoded.fError;
    const int32_t rows = (o.fBottom - o.fTop) / 2 * 2;
    EXPECT_TRUE(decoded.fSamples == ActiveArea(o, raw, rows));
    sReadDng file(dng);
    EXPECT_TRUE(file.DecodeRawStrip(o.fRight - o.fLeft, rows) == ActiveArea(o, raw, rows));
}

TEST_F(DNGWriter, TagsFollowTheCapturesValues)
{
    constexpr uint32_t kNone = 0xFFFFFFFFu;
    const struct {
        const char* fWhat;
        int32_t fBackType;
        float fRotation;
        double fGain;
        int32_t fBlack;
        uint32_t fOrientation;
        uint32_t fWhiteLevel;
    } cases[] = {
        {"rotation 0", 20, 0, 1.0, 0, 1, 65535},
        {"rotation 90", 20, 90, 1.0, 0, 6, 65535},
        {"rotation 180", 20, 180, 1.0, 0, 3, 65535},
        {"rotation 270", 20, 270, 1.0, 0, 8, 65535},
        {"rotation 45", 20, 45, 1.0, 0, 0, 65535},
        {"back type 0", 0, 0, 1.0, 0, 1, kNone},
        {"back type 13", 13, 0, 1.0, 0, 1, kNone},
        {"back type 14", 14, 0, 1.0, 0, 1, kNone},
        {"back type 15", 15, 0, 1.0, 0, 1, 65535},
        {"back type 53, gain 2.4", 53, 0, 2.4, 0, 1, 32767},
        {"back type 53, gain 2.5 rounds up", 53, 0, 2.5, 0, 1, 21845},
        {"back type 54", 54, 0, 1.0, 0, 1, kNone},
        {"gain below 0.5: no white level", 20, 0, 0.4, 0, 1, kNone},
        {"black level 100", 20, 0, 1.0, 100, 1, 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sDngSource o;
        o.fBackType = c.fBackType;
        o.fRotation = c.fRotation;
        o.fFirstGain = c.fGain;
        o.fBlackLevel = c.fBlack;
        const std::string dng = ExportDng(fFolder, o, DngScene(o.fWidth, o.fHeight, 9));
        ASSERT_FALSE(dng.empty()) << gExportLog;
        sReadDng file(dng);
        ASSERT_NE(file.fRaw, nullptr);
        EXPECT_EQ(file.Value(&file.fTree, kOrientation), c.fOrientation);
        EXPECT_EQ(file.Value(file.fRaw, kDNGWhiteLevel), c.fWhiteLevel);
        if (c.fWhiteLevel != kNone) {
            EXPECT_EQ(file.fRaw->GetTagType(kDNGWhiteLevel), eTiffSLong);
        }
        EXPECT_EQ(file.Value(file.fRaw, kDNGBlackLevel), c.fBlack != 0 ? uint32_t(c.fBlack) : kNone);
        const std::string name = c.fBackType == 0 ? "Unknown" : BackTypeName(c.fBackType, o.fCCDType);
        EXPECT_EQ(file.fTree.GetStringTag(kDNGUniqueCameraModel), name);
        if (c.fBackType == 0) {
            EXPECT_EQ(file.fTree.GetStringTag(kModel), "Unknown");
        }

        // ColorMatrix1 in SRATIONAL with power-of-two denominators; AsShotNeutral 1 / neutral.
        int32_t fractions[18] = {};
        uint32_t count = 0;
        uint16_t type = 0;
        ASSERT_EQ(file.fTree.GetTagValues(kDNGColorMatrix1, count, type, sizeof fractions, fractions, true), 9);
        EXPECT_EQ(type, eTiffSRational);
        double expected[9];
        if (c.fBackType == 13) {
            std::copy(kDNGFixedColorMatrix, kDNGFixedColorMatrix + 9, expected);
        } else {
            Matrix3x3 m;
            GetColorMatrix(m, o.fCCDType, 0, 2, false);
            m.Get(expected);
        }
        for (int i = 0; i < 9; ++i) {
            const int32_t denominator = fractions[2 * i + 1];
            EXPECT_TRUE(denominator > 0 && (denominator & (denominator - 1)) == 0) << denominator;
            EXPECT_NEAR(double(fractions[2 * i]) / denominator, expected[i], 1e-6) << i;
        }
        double neutral[3] = {};
        ASSERT_EQ(file.fTree.GetTagValues(kDNGAsShotNeutral, count, type, sizeof neutral, neutral, false), 3);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(neutral[i], 1.0 / o.fNeutral[i], 1e-6);
    }
}

TEST_F(DNGWriter, FailuresLeaveNoFileUnderTheFinalName)
{
    const std::vector<uint16_t> raw = DngScene(40, 32, 4);
    const auto listed = [&] { return fFolder.List(); };
    const std::vector<std::string> onlySource = {"capture.vxf"};

    sDngSource noPreview;
    noPreview.fSecondDirectory = false;
    TakeLogEntries();
    EXPECT_TRUE(ExportDng(fFolder, noPreview, raw).empty());
    EXPECT_EQ(listed(), onlySource);

    sDngSource fourShots;
    fourShots.fShots = 4;
    EXPECT_TRUE(ExportDng(fFolder, fourShots, raw).empty());
    EXPECT_EQ(listed(), onlySource);

    // A destination that cannot be opened: a failure and a log line, never a crash.
    {
        const std::string vxf = fFolder.Write("capture.vxf", WriteDngSource(sDngSource(), raw));
        CRawImageFile document(CFileSpec(vxf.c_str()), false, 0);
        TakeLogEntries();
        const std::string nowhere = fFolder.Path("no such folder/capture.dng");
        EXPECT_EQ(document.WriteAsDNG(CFileSpec(nowhere.c_str()), nullptr, nullptr, nullptr), -1);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "WriteAsDNG - cannot open"));
    }

    // An earlier export survives a failed one and is replaced by a successful one.
    const std::vector<uint8_t> earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
    fFolder.Write("capture.dng", earlier);
    EXPECT_TRUE(ExportDng(fFolder, noPreview, raw).empty());
    EXPECT_EQ(FileBytes(fFolder.Path("capture.dng")), earlier);
    EXPECT_FALSE(ExportDng(fFolder, sDngSource(), raw).empty());
    EXPECT_NE(FileBytes(fFolder.Path("capture.dng")), earlier);
    EXPECT_EQ(listed(), (std::vector<std::string>{"capture.dng", "capture.vxf"}));
}

TEST_F(DNGWriter, ADiskThatFillsGivesAFailureAndNoFile)
{
    // A file-size limit stands in for a full disk: writes past it fail with EFBIG.
    sDngSource o;
    o.fWidth = 200;
    o.fHeight = 160;
    o.fBottom = 150;
    o.fRight = 190;
    const std::vector<uint16_t> raw = DngScene(o.fWidth, o.fHeight, 8);
    const std::string vxf = fFolder.Write("capture.vxf", WriteDngSource(o, raw));
    CRawImageFile document(CFileSpec(vxf.c_str()), false, 0);
    const std::string dng = fFolder.Path("capture.dng");
    for (const rlim_t limit : {rlim_t(2000), rlim_t(20000)}) {
        SCOPED_TRACE(limit);
        rlimit saved = {};
        getrlimit(RLIMIT_FSIZE, &saved);
        void (*handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        small.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &small);
        const int32_t result = document.WriteAsDNG(CFileSpec(dng.c_str()), nullptr, nullptr, nullptr);
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, handler);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(fFolder.List(), (std::vector<std::string>{"capture.vxf"}));
    }
    EXPECT_EQ(document.WriteAsDNG(CFileSpec(dng.c_str()), nullptr, nullptr, nullptr), 0);
}

TEST_F(DNGWriter, LensCorrectionOnTheMosaicKeepsGreenSites)
{
    sDngSource o;
    o.fLens = true;
    o.fWidth = 96;
    o.fHeight = 64;
    o.fTop = 2;
    o.fLeft = 4;
    o.fBottom = 62;
    o.fRight = 92;
    const std::vector<uint16_t> raw = DngScene(o.fWidth, o.fHeight, 12);
    const std::string vxf = fFolder.Write("capture.vxf", WriteDngSource(o, raw));
    CRawImageFile document(CFileSpec(vxf.c_str()), false, 0);
    {
        CRawImageFile::CTempOpen open(&document, false);
        auto* setting = new CImageSetting;
        setting->SetImageCorrection(new CImageCorrection);
        setting->GetImageCorrection()->SetApplyLensCorrection(true);
        setting->GetImageCorrection()->SetLensCorrection(CCorrectChromaticAberration::kLateral |
                                                         CCorrectChromaticAberration::kDistortion);
        setting->GetImageCorrection()->SetVLensType(-1);
        document.SetCurrentSettingIndex(document.AddSetting(setting, -1));
        ASSERT_EQ(document.WriteSettings(), 0);
    }
    document.Close();

    // What the lateral pass makes of the whole mosaic (distortion is never applied to it).
    std::vector<uint16_t> corrected = raw;
    {
        CLensInfo lens(&document, 5000, -1, 0, 0.0);
        ASSERT_TRUE(lens.HasCoefficients()) << "the lens tables should know the 80 mm lens";
        CCorrectChromaticAberration pass(o.fCCDType, &lens, CCorrectChromaticAberration::kLateral, 1, 0, 0);
        const CXRect whole(0, 0, o.fWidth, o.fHeight);
        pass.CorrectBayer(corrected.data(), whole, whole);
    }
    const int32_t rows = o.fBottom - o.fTop;
    const std::vector<uint16_t> plain = ActiveArea(o, raw, rows), expected = ActiveArea(o, corrected, rows);
    ASSERT_NE(plain, expected);

    const std::string dng = fFolder.Path("capture.dng");
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "UseLensCorrection on" : "UseLensCorrection off");
        CPreferencesMacNG preferences;
        preferences.SetUseLensCorrection(on);
        CPreferences* saved = gPreferences;
        gPreferences = &preferences;
        const int32_t result = document.WriteAsDNG(CFileSpec(dng.c_str()), nullptr, nullptr, nullptr);
        gPreferences = saved;
        ASSERT_EQ(result, 0);
        const sLibRawImage decoded = DecodeWithLibRaw(dng);
        ASSERT_TRUE(decoded.fError.empty()) << decoded.fError;
        EXPECT_TRUE(decoded.fSamples == (on ? expected : plain));
        // Green sites (row + column odd in sensor coordinates) are never touched.
        const int32_t width = o.fRight - o.fLeft;
        for (int32_t y = 0; y < rows; ++y)
            for (int32_t x = 0; x < width; ++x)
                if (((y + o.fTop) + (x + o.fLeft)) % 2 == 1 && decoded.fSamples[size_t(y) * width + x] != plain[size_t(y) * width + x])
                    ADD_FAILURE() << "green site " << x << "," << y << " changed";
    }
}

}   // namespace
