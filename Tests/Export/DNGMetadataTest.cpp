// The raw document's metadata for exports: the EXIF data the collection writes, the XMP packet
// with the collected properties merged, the GPS copy, and the document's IPTC and XMP data as
// they reach a DNG.
#include "DNGTestSupport.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "LogCapture.h"
#include "UFileReference.h"
#include "UIPTCHandler.h"
#include "UMetaCollection.h"
#include "URawImageFile.h"
#include "UStreamFactoryMac.h"
#include "UXMPData.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

class CDocumentFolder {
public:
    CDocumentFolder()
    {
        std::string pattern = testing::TempDir() + "/dngmeta-XXXXXX";
        fPath = mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~CDocumentFolder() { std::system(("rm -rf '" + fPath + "'").c_str()); }
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const
    {
        const std::string path = fPath + "/" + name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return path;
    }
    std::string fPath;
};

// A factory that counts the files it opens.
class CCountingFactory : public CStreamFactoryMac {
public:
    using CStreamFactoryMac::OpenStream;
    CStream* OpenStream(CFileSpec& fileSpec) override
    {
        ++fOpens;
        return CStreamFactoryMac::OpenStream(fileSpec);
    }
    int fOpens = 0;
};

// A small image directory tree in memory, as an export builds before its metadata.
struct sMemoryTree {
    sMemoryTree() : fStream(true), fTree(&fStream, 10, 10, eKindRGB8, 72, 2, 3, 0, 0) {}
    CMemoryFileStream fStream;
    CImageFileDirectory fTree;
};

class DNGMetadata : public testing::Test {
protected:
    void SetUp() override { UseResourceFolder(); }
    CInstalledDebugManager<> fDebug;
    CInstalledStreamFactory fFactory;
    CDocumentFolder fFolder;
};

TEST_F(DNGMetadata, CollectedExifHasItsTagsTypesAndCounts)
{
    const std::string vxf = fFolder.Write("a.vxf", WriteDngSource(sDngSource(), DngScene(40, 32, 1)));
    CRawImageFile document(CFileSpec(vxf.c_str()), false, 0);
    sMemoryTree tree;
    EXPECT_EQ(document.CollectMetadata(&tree.fTree, 36, 28), 0);
    EXPECT_EQ(tree.fTree.GetStringTag(kMake), "Quellmarin");
    CImageFileDirectory* exif = tree.fTree.GetSubDirectory(kExifIFDOffset);
    ASSERT_NE(exif, nullptr);
    const struct {
        uint16_t fTag;
        uint16_t fType;
        uint32_t fCount;
    } expected[] = {
        {kExifVersion, eTiffUndefined, 4},    {kDateTimeOriginal, eTiffAscii, 20},
        {kDateTimeDigitized, eTiffAscii, 20}, {kPixelXDimension, eTiffLong, 1},
        {kPixelYDimension, eTiffLong, 1},     {kISOSpeedRatings, eTiffShort, 1},
        {kExposureTime, eTiffRational, 1},    {kShutterSpeedValue, eTiffSRational, 1},
        {kFNumber, eTiffRational, 1},         {kApertureValue, eTiffRational, 1},
        {kFocalLength, eTiffRational, 1},     {kMaxApertureValue, eTiffRational, 1},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.fTag);
        const CTag* tag = exif->FindTag(e.fTag);
        ASSERT_NE(tag, nullptr);
        EXPECT_EQ(tag->GetType(), e.fType);
        EXPECT_EQ(tag->GetCount(), e.fCount);
    }
    EXPECT_EQ(exif->GetStringTag(kDateTimeOriginal), "2026:05:14 10:30:45");
    uint32_t count = 0, value = 0;
    uint16_t type = 0;
    ASSERT_EQ(exif->GetSimpleTag(kISOSpeedRatings, count, type, value), 0);
    EXPECT_EQ(value, 200u);
    ASSERT_EQ(exif->GetSimpleTag(kPixelXDimension, count, type, value), 0);
    EXPECT_EQ(value, 36u);
    // No lens in the tables: no subject distance; the largest aperture stays at its reset 0.
    EXPECT_EQ(exif->FindTag(kSubjectDistance), nullptr);
    uint32_t fraction[2] = {1, 1};
    exif->GetTagValues(kMaxApertureValue, count, type, sizeof fraction, fraction, true);
    EXPECT_EQ(fraction[0], 0u);
}

TEST_F(DNGMetadata, DocumentsThatAreNotCameraCapturesGetNoMetadata)
{
    sDngSource o;
    o.fSourceType = 2;
    const std::string vxf = fFolder.Write("a.vxf", WriteDngSource(o, DngScene(40, 32, 1)));
    CRawImageFile document(CFileSpec(vxf.c_str()), false, 0);
    sMemoryTree tree;
    EXPECT_EQ(document.CollectMetadata(&tree.fTree, 10, 10), 0);
    EXPECT_EQ(tree.fTree.GetSubDirectory(kExifIFDOffset), nullptr);
    EXPECT_EQ(tree.fTree.FindTag(kMake), nullptr);
    CMetaCollection collection(&document);
    sExifSummary summary;
    EXPECT_FALSE(collection.FillExifSummary(summary));
    CXMPData xmp;
    EXPECT_FALSE(collection.FillXMPData(xmp));
    EXPECT_FALSE(xmp.HasAnyProperty());
}

TEST_F(DNGMetadata, AFileWithoutGpsCopiesNoneAndIsLookedUpOnce)
{
    CCountingFactory factory;
    CStreamFactory* saved = gStreamFactory;
    gStreamFactory = &factory;
    const std::string vxf = fFolder.Write("a.vxf", WriteDngSource(sDngSource(), DngScene(40, 32, 1)));
    {
        CRawImageFile document(CFileSpec(vxf.c_str()), false, 0);
        EXPECT_EQ(document.GetGPSHelper(), nullptr);
        const int opens = factory.fOpens;
        EXPECT_EQ(document.GetGPSHelper(), nullptr);
        EXPECT_EQ(factory.fOpens, opens);
        sMemoryTree tree;
        EXPECT_EQ(document.CopyGPSTo(&tree.fTree), 0);
        EXPECT_EQ(tree.fTree.GetSubDirectory(kTagGPS), nullptr);
    }
    gStreamFactory = saved;
}

TEST_F(DNGMetadata, IptcAndXmpOfTheDocumentReachTheDngAndItsPacket)
{
    sDngSource o;
    o.fGps = true;
    const std::string vxf = fFolder.Write("a.vxf", WriteDngSource(o, DngScene(40, 32, 2)));
    CRawImageFile document(CFileSpec(vxf.c_str()), false, 0);
    {
        CRawImageFile::CTempOpen open(&document, false);
        CXMPData xmp;
        xmp.SetProperty(kXMPTitle, "Lake at dawn");
        document.SetXMPData(xmp);
        document.SetIPTCText(120, "A caption");
        document.SetIPTCText(80, "J. Doe");
        document.GetIPTCHandler().AddTag(CTagIPTC(25, "alps"));
        document.GetIPTCHandler().AddTag(CTagIPTC(25, "snow"));
        EXPECT_EQ(document.WriteIPTCTags(), 0);
        EXPECT_EQ(document.WriteXMPData(false), 0);
    }
    document.Close();

    const std::string packet = document.GetXMPPacket(true);
    for (const char* text : {"Lake at dawn", "exif:GPSLatitude", "48,15.0000N", "exif:DateTimeOriginal",
                             "2026-05-14T10:30:45", "tiff:Make", "Quellmarin", "aux:SerialNumber"})
        EXPECT_NE(packet.find(text), std::string::npos) << text;
    EXPECT_EQ(document.GetXMPPacket(false).find("exif:GPSLatitude"), std::string::npos);

    const std::string dng = fFolder.fPath + "/a.dng";
    ASSERT_EQ(document.WriteAsDNG(CFileSpec(dng.c_str()), nullptr, nullptr, nullptr), 0);
    if (!HasProgram("exiftool"))
        GTEST_SKIP() << "exiftool is not installed";
    std::map<std::string, std::string> tags = ExiftoolTags(dng);
    const std::map<std::string, std::string> expected = {
        {"IFD0:ImageDescription", "A caption"},
        {"IPTC:Caption-Abstract", "A caption"},
        {"IPTC:By-line", "J. Doe"},
        {"IPTC:Keywords", "alps, snow"},
        {"XMP-dc:Title", "Lake at dawn"},
        {"XMP-tiff:Make", "Quellmarin"},
        {"XMP-exif:GPSLatitude", "48.25"},
        {"GPS:GPSLatitude", "48.25"},
    };
    for (const auto& [name, value] : expected)
        EXPECT_EQ(tags[name], value) << name;
}

}   // namespace

TEST(MetaCollectionForms, DisplayFormsOfExposureApertureAndLensParts)
{
    const struct {
        uint32_t fPacked;
        const char* fText;
    } times[] = {
        {1u << 16 | 45, "1/45"}, {1u << 16 | 60, "1/60"}, {1u << 16 | 2, "0.5"}, {2u << 16 | 1, "2"},
        {75u << 16 | 1, "1:15"}, {1u << 16 | 8000, "1/8000"}, {1u << 16 | 9000, "1/8000"}, {0, ""},
    };
    for (const auto& t : times)
        EXPECT_EQ(FormatExposureTime(t.fPacked), t.fText) << t.fText;
    const struct {
        uint32_t fPacked;
        const char* fText;
    } stops[] = {
        {566u << 16 | 100, "5.6"}, {44u << 16 | 10, "4.5"}, {11u << 16 | 1, "11"}, {99u << 16 | 10, "9.9"},
        {51u << 16 | 10, "5.0"},   {8u << 16 | 1, "8.0"},   {5u << 16, ""},
    };
    for (const auto& s : stops)
        EXPECT_EQ(FormatFNumber(s.fPacked), s.fText) << s.fText;
    EXPECT_EQ(MeteringText(254), "CentreSpot");
    EXPECT_EQ(MeteringText(9), "");
    EXPECT_EQ(ExposureProgramText(3), "Aperture Prio");
    EXPECT_EQ(FormatConverter(18, 19), "1.7X, Macro Converter");
    EXPECT_EQ(FormatExtensionTube(19), "13 mm");
    EXPECT_EQ(FormatConverter(0, 6), "Macro Converter");
    EXPECT_EQ(FormatConverter(7, 0), "");
    EXPECT_EQ(FormatExtensionTube(6), "");
}
