// The raw document's metadata for exports: the EXIF data the collection writes, the XMP packet
// with the collected properties merged, the GPS copy, and the document's IPTC and XMP data as
// they reach a DNG.
#include "DNGTestSupport.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "LogCapture.h"
#include "TestMessageFactory.h"
#include "ULensTables.h"
#include "ExternalProgram.h"
#include "UCorrectChromaticAberration.h"
#include "ULensCorrection.h"
#include "ULensCorrectionBase.h"
#include "ULensMap.h"
#include "UImageCorrection.h"
#include "UImageSetting.h"
#include "ULensCodes.h"
#include "ULensInfo.h"
#include "UFileReference.h"
#include "UIPTCHandler.h"
#include "UMetaCollection.h"
#include "USensorArea.h"
#include "URawImageFile.h"
#include "UStreamFactoryMac.h"
#include "UXMPData.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>

namespace {

// Builds small raw documents in a temporary folder, opens them as CRawImageFile and checks the
// metadata and lens values they give: in memory, in the XMP packet, and in written DNGs read back
// with exiftool. The fixture tests share one path: an sDngSource describes the capture,
// WriteDngSource turns it into bytes, the folder stores them as a.vxf, and the document is opened
// from that path. The other tests need no file and hand packed numbers or 32-byte settings blocks
// straight to the formatting and lookup functions. Those blocks come from LensBlock and
// AutofocusBlock, and some also go into a document through fBlock.
class CDocumentFolder {
public:
    CDocumentFolder()
    {
        // mkdtemp replaces the six trailing X's in place, so it needs a writable buffer that ends
        // in them. It returns null on failure, which leaves fPath empty.
        std::string pattern = testing::TempDir() + "/dngmeta-XXXXXX";
        fPath = mkdtemp(pattern.data()) ? pattern : std::string();
    }
    // The single quotes keep a temporary path with spaces together as one shell argument.
    ~CDocumentFolder() { std::system(("rm -rf '" + fPath + "'").c_str()); }
    // The stream is a temporary, so it is flushed and closed at the end of its statement, before
    // the path is returned. Writing the same name again truncates the old file, which the loops
    // below rely on when they rewrite a.vxf.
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
    // Counts before delegating, so an attempt that fails to open is counted too.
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
    // Must stay declared before fTree: members are constructed in this order, and the tree is
    // given the stream's address. Destruction runs the other way, so the stream outlives the tree.
    CMemoryFileStream fStream;
    CImageFileDirectory fTree;
};

// Documents are locals of the test bodies, so they are destroyed before fFolder removes the files
// under them and before the installed factory and debug manager go.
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
    // The size passed in, 36 by 28, differs from the 40 by 32 scene, so the width of 36 expected
    // below can come from these arguments but not from the scene.
    EXPECT_EQ(document.CollectMetadata(&tree.fTree, 36, 28), 0);
    EXPECT_EQ(tree.fTree.GetStringTag(kMake), "Quellmarin");
    CImageFileDirectory* exif = tree.fTree.GetSubDirectory(kExifIFDOffset);
    ASSERT_NE(exif, nullptr);
    const struct {
        uint16_t fTag;
        uint16_t fType;
        // The date tags count 20 because "2026:05:14 10:30:45" has 19 characters and the
        // terminating zero is counted as well.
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
        // Ends the test when a tag is missing, since the next two checks dereference the pointer.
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
    // Starts at 1/1 so that the expected numerator of 0 must have been read from the tag. With a
    // start of 0, a read that delivered nothing would pass as well.
    uint32_t fraction[2] = {1, 1};
    exif->GetTagValues(kMaxApertureValue, count, type, sizeof fraction, fraction, true);
    EXPECT_EQ(fraction[0], 0u);
}

TEST_F(DNGMetadata, DocumentsThatAreNotCameraCapturesGetNoMetadata)
{
    sDngSource o;
    // The capture tests on CSourceInfo below use source type 1. With type 2, collecting still
    // returns 0, which means success, but adds neither the Exif directory nor the make.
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
    // The global must be put back before the local factory goes out of scope. The checks up to
    // that point are EXPECT, because a failing ASSERT would return early and leave the global
    // pointing at a dead object.
    CStreamFactory* saved = gStreamFactory;
    gStreamFactory = &factory;
    const std::string vxf = fFolder.Write("a.vxf", WriteDngSource(sDngSource(), DngScene(40, 32, 1)));
    {
        // Lives in an inner block so that the document is destroyed while the counting factory is
        // still installed.
        CRawImageFile document(CFileSpec(vxf.c_str()), false, 0);
        EXPECT_EQ(document.GetGPSHelper(), nullptr);
        // Taken after the first lookup, which may open files. The second lookup must leave the
        // number unchanged, so a result of "no GPS" has to be remembered just like a found one.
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
        // Dataset 25 is the repeatable keyword field: the second AddTag must add to the first and
        // not replace it. exiftool joins the two as "alps, snow" in the table below.
        document.GetIPTCHandler().AddTag(CTagIPTC(25, "alps"));
        document.GetIPTCHandler().AddTag(CTagIPTC(25, "snow"));
        EXPECT_EQ(document.WriteIPTCTags(), 0);
        EXPECT_EQ(document.WriteXMPData(false), 0);
    }
    // The packet and the DNG below are requested after the document has been closed, not within
    // the scope that wrote the tags.
    document.Close();

    const std::string packet = document.GetXMPPacket(true);
    // XMP writes the latitude as degrees and decimal minutes: 48,15.0000N is 48 + 15/60 = 48.25,
    // the decimal value expected from exiftool further down.
    for (const char* text : {"Lake at dawn", "exif:GPSLatitude", "48,15.0000N", "exif:DateTimeOriginal",
                             "2026-05-14T10:30:45", "tiff:Make", "Quellmarin", "aux:SerialNumber"})
        EXPECT_NE(packet.find(text), std::string::npos) << text;
    // With false the packet leaves out the collected GPS position, so the merge depends on the
    // argument and has not been written into the document's own XMP data.
    EXPECT_EQ(document.GetXMPPacket(false).find("exif:GPSLatitude"), std::string::npos);

    const std::string dng = fFolder.fPath + "/a.dng";
    ASSERT_EQ(document.WriteAsDNG(CFileSpec(dng.c_str()), nullptr, nullptr, nullptr), 0);
    // Comes after the packet checks and the DNG export, so those still run on a machine without
    // exiftool.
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
    // A missing tag makes operator[] return an empty string. No expected value is empty, so the
    // comparison fails and prints the tag's name.
    for (const auto& [name, value] : expected)
        EXPECT_EQ(tags[name], value) << name;
}

}   // namespace

TEST(MetaCollectionForms, DisplayFormsOfExposureApertureAndLensParts)
{
    // The numerator is in the upper 16 bits and the denominator in the lower: 1 << 16 | 45 is 1/45
    // s. From a minute on, the form is minutes and seconds, so 75 s gives "1:15". 1/9000 is shown
    // as 1/8000, and a packed 0 gives an empty text.
    const struct {
        uint32_t fPacked;
        const char* fText;
    } times[] = {
        {1u << 16 | 45, "1/45"}, {1u << 16 | 60, "1/60"}, {1u << 16 | 2, "0.5"}, {2u << 16 | 1, "2"},
        {75u << 16 | 1, "1:15"}, {1u << 16 | 8000, "1/8000"}, {1u << 16 | 9000, "1/8000"}, {0, ""},
    };
    for (const auto& t : times)
        EXPECT_EQ(FormatExposureTime(t.fPacked), t.fText) << t.fText;
    // The same packing as the times, but the quotient is not simply printed: 44/10 becomes "4.5"
    // and 51/10 becomes "5.0", while 566/100 gives "5.6". The 8 gets a decimal and the 11 does
    // not. A zero denominator gives an empty text instead of a division.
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
    // The second code can carry two facts: 19 adds the macro converter here and is a 13 mm tube in
    // the next check, while 6 is a macro converter without a tube length.
    EXPECT_EQ(FormatConverter(18, 19), "1.7X, Macro Converter");
    EXPECT_EQ(FormatExtensionTube(19), "13 mm");
    EXPECT_EQ(FormatConverter(0, 6), "Macro Converter");
    EXPECT_EQ(FormatConverter(7, 0), "");
    EXPECT_EQ(FormatExtensionTube(6), "");
}

namespace {
// A camera settings block with a lens of the given codes (shortest, longest, current) and the
// lens bits of bytes 16 and 23.
std::array<uint8_t, 32> LensBlock(uint8_t shortest, uint8_t longest, uint8_t current, uint8_t byte16, uint8_t byte23)
{
    // The braces zero all 32 bytes, so any byte not set below reads as 0 and its flags as off.
    std::array<uint8_t, 32> block{};
    block[17] = shortest;
    block[18] = longest;
    block[13] = current;
    block[16] = byte16;
    block[23] = byte23;
    // 42 twelfths are 3.5 stops. The lookups below hand the raw 42 back, not the stops.
    block[7] = 42;          // a manual lens's aperture, twelfths of a stop
    block[22] = 1;
    return block;
}

// Inverts LensCodeToFocalLength by trying the codes from 1 upwards, so the lowest matching code
// wins. A length without a code yields 255, which callers can test for. The limit also keeps the
// 8-bit counter from wrapping round and looping for ever.
uint8_t CodeOf(int32_t millimetres)
{
    uint8_t code = 1;
    while (code < 255 && LensCodeToFocalLength(code) != millimetres)
        ++code;
    return code;
}
}   // namespace

TEST(MetaCollectionLookups, SettingsBlockBitsAndManualLenses)
{
    // In byte 23, bit 0 marks a manual lens and bit 1 a known aperture; in byte 16, 0x10 marks a
    // zoom and 0x40 sets fRQD. The row with 0x50 has both bits of byte 16 and shows that they are
    // read independently.
    const struct {
        uint8_t fByte16, fByte23;
        uint8_t fCode;                  // all three lens codes
        bool fManual, fApertureKnown, fRQD, fZoom;
        int32_t fIndex;                 // GetManualLensIndexFromBlock
    } cases[] = {
        {0x00, 0x00, 75, false, false, false, false, -1},
        {0x10, 0x00, 75, false, false, false, true, -1},
        {0x40, 0x02, 75, false, true, true, false, -1},
        {0x50, 0x01, 75, true, false, true, true, 3},
        {0x00, 0x03, 51, true, true, false, false, 0},      // lenses 0 and 1 share codes: the first
        {0x00, 0x01, 200, true, false, false, false, -1},   // a manual lens of no record
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.fByte16) << " " << int(c.fByte23) << " " << int(c.fCode));
        const auto block = LensBlock(c.fCode, c.fCode, c.fCode, c.fByte16, c.fByte23);
        EXPECT_EQ(IsManualLensBlock(block.data()), c.fManual);
        EXPECT_EQ(IsManualApertureKnownBlock(block.data()), c.fApertureKnown);
        EXPECT_EQ(IsRQDLensBlock(block.data()), c.fRQD);
        EXPECT_EQ(IsZoomLensBlock(block.data()), c.fZoom);
        int32_t index = 99;
        // The result tells whether the lens is manual, not whether a record was found: code 200
        // returns true with index -1. The start value of 99 shows that the index is written in the
        // false cases too.
        EXPECT_EQ(GetManualLensIndexFromBlock(&index, block.data()), c.fManual);
        EXPECT_EQ(index, c.fIndex);

        // The same block in a source record.
        CSourceInfo source;
        source.SetSourceType(1);
        CRawCaptureInfo& capture = *source.GetCaptureInfo();
        capture.fSettingsKind = 2;
        // A source record of kind 2 keeps the 32 bytes in two runs: bytes 0 to 15 at positions 1
        // to 16, and bytes 16 to 31 at 18 to 33. Positions 0 and 17 are not part of the block,
        // hence the length of 34.
        for (int32_t k = 0; k < 32; ++k)
            capture.fSettingsBlock[k < 16 ? k + 1 : k + 2] = block[size_t(k)];
        capture.fSettingsLength = 34;
        index = 99;
        EXPECT_EQ(GetManualLensIndex(&index, &source), c.fManual);
        EXPECT_EQ(index, c.fIndex);
        int32_t aperture = -5;
        // True needs both a manual lens and the known-aperture bit, but the value is written for
        // any manual lens. The row 0x50, 0x01 therefore returns false and still sets 42.
        EXPECT_EQ(CSourceInfo::GetCaptureHeaderFlag(&aperture, &source), c.fManual && c.fApertureKnown);
        EXPECT_EQ(aperture, c.fManual ? 42 : -5);
    }
    EXPECT_FALSE(IsManualLensBlock(nullptr));
    EXPECT_FALSE(IsZoomLensBlock(nullptr));
    EXPECT_EQ(FormatLensNameFromBlock(true, nullptr), "");
    // No source, no capture record, no block: false, the aperture untouched.
    CSourceInfo bare;
    CSourceInfo withoutBlock;
    withoutBlock.SetSourceType(1);
    // The list type is spelled out because nullptr and the two addresses have no common type to
    // deduce.
    for (const CSourceInfo* source : std::initializer_list<const CSourceInfo*>{nullptr, &bare, &withoutBlock}) {
        int32_t aperture = -5;
        EXPECT_FALSE(CSourceInfo::GetCaptureHeaderFlag(&aperture, source));
        EXPECT_EQ(aperture, -5);
    }
}

TEST(MetaCollectionLookups, LensNamesOfABlock)
{
    CTestMessageFactory messages;
    messages.AddText("Label#7", "Other lens");
    const uint8_t c60 = CodeOf(60), c120 = CodeOf(120), c80 = CodeOf(80);
    // 255 is what CodeOf returns when no code gives the length, and the names below would then
    // describe some other lens.
    ASSERT_NE(c60, 255);
    ASSERT_NE(c120, 255);
    const struct {
        std::array<uint8_t, 32> fBlock;
        const char* fLabel;
        const char* fName;              // null: the lens tables' built name, checked below
    } cases[] = {
        {LensBlock(75, 75, 75, 0, 1), "80", "M 80 f/2.8"},
        {LensBlock(200, 200, 200, 0, 1), "Other lens", "Other lens"},
        {LensBlock(c60, c120, c80, 0x10, 0), "60-120", nullptr},
        {LensBlock(c80, c80, c80, 0x00, 0), "80", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fLabel);
        // The first argument picks the form: true gives the short label, such as "80", and false
        // the full name, such as "M 80 f/2.8". A manual lens without a record gets the message
        // text for both.
        EXPECT_EQ(FormatLensNameFromBlock(true, c.fBlock.data()), c.fLabel);
        const std::string name = FormatLensNameFromBlock(false, c.fBlock.data());
        if (c.fName)
            EXPECT_EQ(name, c.fName);
        else
            EXPECT_EQ(name, FormatLensName(false, false, LensCodeToFocalLength(c.fBlock[17]),
                                           LensCodeToFocalLength(c.fBlock[18]), LensCodeToFocalLength(c.fBlock[13]), 1));
    }
    // The converter's code comes off the lens codes first.
    auto converted = LensBlock(c60 + 15, c120 + 15, c80 + 15, 0x10, 0);
    // Byte 19 holds the converter's code, by which all three lens codes were raised above. Taking
    // 15 off again leads back to c60 and c120, so the label names the lens alone.
    converted[19] = 15;
    EXPECT_EQ(FormatLensNameFromBlock(true, converted.data()), "60-120");
}

TEST_F(DNGMetadata, CollectionSummaryLabelsAndSourceLookups)
{
    CTestMessageFactory messages;
    messages.AddText("FocusMode#1", "Single");
    // Focus mode 1 (block byte 0), program code 3 and spot metering with the flash fired (byte
    // 8), an exposure value of 3 (bytes 14 and 15); a manual 80 mm lens whose aperture is known.
    auto block = LensBlock(75, 75, 75, 0, 3);
    block[0] = 0x40;
    // Shifts bind tighter than |, so the byte is 0x80 | 0x18 | 0x03 = 0x9B: the flash bit and two
    // separate codes of 3.
    block[8] = 0x80 | 3 << 3 | 3;
    // In twelfths as well: 36 / 12 = 3, with byte 15 left at 0.
    block[14] = 36;
    sDngSource o;
    o.fBlock = block.data();
    o.fGps = true;
    const std::string vxf = fFolder.Write("a.vxf", WriteDngSource(o, DngScene(40, 32, 1)));
    CRawImageFile document(CFileSpec(vxf.c_str()), false, 0);
    CMetaCollection collection(&document);
    // Without this, an empty exposure text would still satisfy the summary comparison that
    // follows.
    ASSERT_FALSE(collection.GetExposureValueText().empty());
    EXPECT_EQ(collection.GetShootingSummary(),
              "Single, Program, Spot, Flash, " + collection.GetExposureValueText());
    int32_t index = 99, aperture = -1;
    EXPECT_TRUE(GetManualLensIndexOfSource(&collection, &index));
    EXPECT_EQ(index, 3);
    EXPECT_TRUE(GetManualLensApertureOfSource(&collection, &aperture));
    EXPECT_EQ(aperture, 42);
    EXPECT_FALSE(GetManualLensIndexOfSource(nullptr, &index));
    // The failed lookup overwrites the 3 found before, so a caller cannot go on with a stale
    // index.
    EXPECT_EQ(index, -1);
    EXPECT_FALSE(GetManualLensApertureOfSource(nullptr, &aperture));

    const std::string position = FormatGPSPositionText(&document);
    EXPECT_NE(position.find("48"), std::string::npos);
    // The free function and the collection must give the same text for one document.
    EXPECT_EQ(position, collection.GetGPSPositionText());
    EXPECT_EQ(FormatGPSPositionText(nullptr), "");

    // The focal and aperture labels fall back to a chosen manual lens when the capture's own
    // texts are empty; an empty collection has neither.
    EXPECT_EQ(collection.GetFocalLabel(), collection.GetFocalRangeText());
    EXPECT_EQ(collection.GetApertureLabel(), collection.GetApertureText());
    CMetaCollection empty;
    EXPECT_EQ(empty.GetShootingSummary(), "");
    EXPECT_EQ(empty.GetFocalLabel(), "");
    EXPECT_EQ(empty.GetApertureLabel(), "");
    // Lens 3 is the 80 mm record that code 75 led to above. The aperture of 36 is in twelfths of a
    // stop, that is three stops.
    empty.SetManualLens(3, 36, -1);
    EXPECT_EQ(empty.GetFocalLabel(), "80");
    EXPECT_EQ(empty.GetApertureLabel(), "f/" + GetFNumberLabel(36));
    // Guards the check before it, which a bare "f/" on both sides would otherwise pass.
    EXPECT_NE(GetFNumberLabel(36), "");
    empty.SetManualLens(3, -1, -1);
    EXPECT_EQ(empty.GetApertureLabel(), "");        // no aperture chosen: no bare "f/"
}

namespace {

// An autofocus 80 mm lens at focus position 4, or with bit 0 of byte 23 a lens that does not
// report itself.
std::array<uint8_t, 32> AutofocusBlock(bool manualBit)
{
    uint8_t code = 1;
    while (code < 255 && LensCodeToFocalLength(code) != 80)
        ++code;
    std::array<uint8_t, 32> block{};
    // Equal shortest, longest and current codes describe a fixed focal length.
    block[13] = block[17] = block[18] = code;
    block[21] = 4;
    block[22] = 1;
    block[7] = 36;
    block[23] = manualBit ? 1 : 0;
    return block;
}

}   // namespace

// The subject distance and largest aperture of a document: a manual lens of the current setting
// whose aperture lies in its range, else the capture's own lens, else -1.
TEST_F(DNGMetadata, LensValuesOfTheDocument)
{
    // The expected values come from the lens tables, asked for the lens and focus position that
    // AutofocusBlock encodes. The ASSERTs below make sure they are positive and cannot be confused
    // with the -1 for "unknown".
    const int32_t focus = GetLensFocusDistance(false, 4, 80, 80, 80, 1);
    const double widest = GetLensMaxAperture(false, 80, 80, 80, 1);
    ASSERT_GT(focus, 0);
    ASSERT_GT(widest, 0);
    const auto reported = AutofocusBlock(false), silent = AutofocusBlock(true);
    const struct {
        const char* fWhat;
        const uint8_t* fBlock;
        // -1 stands for no manual lens. An aperture of 42 (3.5 stops) lies in the range of lens 3
        // and 250 (almost 21 stops) does not, so the latter row falls back to the capture's own
        // lens.
        int32_t fManualType, fManualAperture;
        double fDistance, fAperture;
    } cases[] = {
        {"autofocus lens", reported.data(), -1, -1, focus / 1000.0, widest},
        {"manual lens in range", reported.data(), 3, 42, 2.5, GetManualLensMaxAperture(3)},
        {"manual lens out of range", reported.data(), 3, 250, focus / 1000.0, widest},
        {"lens that does not report itself", silent.data(), -1, -1, -1, -1},
        {"no settings block", nullptr, -1, -1, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sDngSource o;
        o.fBlock = c.fBlock;
        const std::string vxf = fFolder.Write("a.vxf", WriteDngSource(o, DngScene(40, 32, 1)));
        CRawImageFile document(CFileSpec(vxf.c_str()), false, 0);
        CRawImageFile::CTempOpen open(&document, false);
        auto* setting = new CImageSetting;
        setting->SetImageCorrection(new CImageCorrection);
        setting->GetImageCorrection()->SetVLensType(c.fManualType);
        setting->GetImageCorrection()->SetLensAperture(c.fManualAperture);
        setting->GetImageCorrection()->SetVLensDistance(2.5);
        // AddSetting returns the new setting's index, which must be made current: the distance and
        // aperture below follow the current setting, not just any setting the document holds.
        document.SetCurrentSettingIndex(document.AddSetting(setting, -1));
        EXPECT_DOUBLE_EQ(document.GetSubjectDistance(), c.fDistance);
        EXPECT_DOUBLE_EQ(document.GetMaxAperture(), c.fAperture);
    }
}

// A preview through the document's lens correction: the displacement map's correction for a lens
// behind a tilt/shift adapter, the radial one for a lens without, nothing for a lens the tables do
// not know or without a correction.
TEST_F(DNGMetadata, PreviewLensCorrectionOfTheDocument)
{
    CImageCorrection correction;
    correction.SetLensCorrection(CCorrectChromaticAberration::kDistortion | CCorrectChromaticAberration::kIllumination);
    correction.SetVLensType(-1);
    std::vector<uint16_t> image(size_t(60 * 45 * 3));
    // The samples vary from pixel to pixel, because shifting an even area would not show. They lie
    // between 2000 and 51999 and so fit 16 bits.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint16_t(2000 + (i * 37) % 50000);
    // The 80 mm lens behind the adapter (15 code steps), in focus at infinity, tilted by 3.4 degrees.
    std::array<uint8_t, 32> adapter = AutofocusBlock(false);
    // The adapter lengthens what the camera reports, so all three focal codes go up by the same 15
    // steps that byte 19 states.
    for (int32_t k : {13, 17, 18})
        adapter[size_t(k)] = uint8_t(adapter[size_t(k)] + 15);
    adapter[19] = 15;
    adapter[21] = 0;
    adapter[16] |= 0x20;
    // The tilt is stored in hundredths of a degree, high byte first: 340 is 1 * 256 + 84, or 3.4
    // degrees.
    adapter[27] = 340 >> 8;
    adapter[28] = 340 & 0xFF;
    enum { kNone, kKnown, kTiltShift };
    // The unknown lens follows the known one, so a correction carried over from the previous
    // document would show as a changed image.
    for (int32_t lens : {kKnown, kNone, kTiltShift}) {
        SCOPED_TRACE(lens);
        sDngSource o;
        o.fLens = lens == kKnown;
        o.fBlock = lens == kTiltShift ? adapter.data() : nullptr;
        const std::string vxf = fFolder.Write("a.vxf", WriteDngSource(o, DngScene(40, 32, 1)));
        CRawImageFile document(CFileSpec(vxf.c_str()), false, 0);
        CRawImageFile::CTempOpen open(&document, false);
        std::vector<uint16_t> ours = image, reference = image;
        document.ApplyLensCorrection(ours.data(), 60, 45, &correction);
        // A null correction must leave the samples alone. The untouched copy then serves as input
        // for the direct call below.
        document.ApplyLensCorrection(reference.data(), 60, 45, nullptr);
        EXPECT_EQ(reference, image);
        if (lens != kNone) {
            CLensInfo info(document.GetSourceInfo(), 5000, -1, -1, -1.0);
            // The direct calls below need coefficients; without them there would be nothing to
            // compare the document's result with.
            ASSERT_TRUE(info.HasCoefficients());
            ASSERT_EQ(info.HasTiltShift(), lens == kTiltShift);
            const uint32_t flags = uint32_t(correction.GetLensCorrection());
            if (lens == kTiltShift)
                ApplyLensCorrectionRGB(reference.data(), 60, 45, document.GetCCDType(), &info, flags, 0,
                                       correction.GetVignetteAmount(), 1);
            else
                CorrectChromaticAberrationRGB(reference.data(), 60, 45, document.GetCCDType(), &info, flags,
                                              correction.GetVignetteAmount());
            // Rules out that both ways did nothing, in which case the final comparison would pass
            // too.
            EXPECT_NE(ours, image);
            // The two corrections differ, so the document chose the one that gives the same.
            std::vector<uint16_t> other = image;
            if (lens == kTiltShift)
                CorrectChromaticAberrationRGB(other.data(), 60, 45, document.GetCCDType(), &info, flags,
                                              correction.GetVignetteAmount());
            else
                ApplyLensCorrectionRGB(other.data(), 60, 45, document.GetCCDType(), &info, flags, 0,
                                       correction.GetVignetteAmount(), 1);
            EXPECT_NE(other, reference);
        }
        // For the unknown lens, reference is still the original image, so this also checks that
        // the document changed nothing.
        EXPECT_EQ(ours, reference);
    }
    FreeLensCorrectionCache();
}

// Positions through a document's lens: the frame in the document's orientation (width and height
// exchanged at 90 and 270 degrees), its centre staying in place.
TEST_F(DNGMetadata, LensPositionsFollowTheDocumentsOrientation)
{
    for (const float rotation : {0.0f, 90.0f, 270.0f}) {
        SCOPED_TRACE(rotation);
        sDngSource o;
        o.fLens = true;
        const std::string vxf = fFolder.Write("a.vxf", WriteDngSource(o, DngScene(40, 32, 1)));
        CRawImageFile document(CFileSpec(vxf.c_str()), false, 0);
        CRawImageFile::CTempOpen open(&document, false);
        // Must come before the CLensCorrectionBase is built, which takes its orientation, width
        // and height from the document.
        ASSERT_TRUE(document.SetOrientation(int32_t(rotation), 0));
        ASSERT_EQ(document.GetOrientation(), int32_t(rotation));
        CLensCorrectionBase base(&document, -1, -1, -1.0);
        ASSERT_TRUE(base.HasLensData());
        // The sensor's own size, before any rotation; the expected frame below exchanges the two
        // at 90 and 270 degrees.
        const int32_t w = CSensorArea::GetImageWidth(o.fCCDType), h = CSensorArea::GetImageHeight(o.fCCDType);
        const bool turned = rotation == 90.0f || rotation == 270.0f;
        EXPECT_EQ(base.fOrientation, int32_t(rotation));
        EXPECT_EQ(base.fWidth, turned ? h : w);
        EXPECT_EQ(base.fHeight, turned ? w : h);
        CTemplatePoint<double> q;
        EXPECT_TRUE(base.MapPoint(CTemplatePoint<double>(base.fWidth / 2.0, base.fHeight / 2.0), q));
        EXPECT_NEAR(q.fX, base.fWidth / 2.0, 1e-9);
        EXPECT_NEAR(q.fY, base.fHeight / 2.0, 1e-9);
        // The middle of the left edge moves along the row only.
        EXPECT_TRUE(base.MapPoint(CTemplatePoint<double>(0, base.fHeight / 2.0), q));
        // Shows that the mapping really moves points: an identity mapping would pass the centre
        // check and the row check as well.
        EXPECT_NE(q.fX, 0);
        EXPECT_NEAR(q.fY, base.fHeight / 2.0, 1e-9);
    }
}

// The DNG of a capture with a known lens carries both values, as exiftool reads them.
TEST_F(DNGMetadata, SubjectDistanceAndLargestApertureReachTheDng)
{
    const auto block = AutofocusBlock(false);
    sDngSource o;
    o.fBlock = block.data();
    const std::string vxf = fFolder.Write("a.vxf", WriteDngSource(o, DngScene(40, 32, 1)));
    const std::string dng = fFolder.fPath + "/a.dng";
    {
        CRawImageFile document(CFileSpec(vxf.c_str()), false, 0);
        ASSERT_EQ(document.WriteAsDNG(CFileSpec(dng.c_str()), nullptr, nullptr, nullptr), 0);
    }
    if (!HasProgram("exiftool"))
        GTEST_SKIP() << "exiftool is not installed";
    std::map<std::string, std::string> tags = ExiftoolTags(dng);
    // Needed before std::stod, which throws on the empty string that operator[] returns for a
    // missing tag.
    ASSERT_TRUE(tags.count("ExifIFD:SubjectDistance"));
    ASSERT_TRUE(tags.count("ExifIFD:MaxApertureValue"));
    // The lens tables give millimetres and the Exif tag holds metres, hence the division by 1000.
    EXPECT_NEAR(std::stod(tags["ExifIFD:SubjectDistance"]), GetLensFocusDistance(false, 4, 80, 80, 80, 1) / 1000.0,
                0.001);
    // exiftool shows the APEX value as an f-number.
    EXPECT_NEAR(std::stod(tags["ExifIFD:MaxApertureValue"]), std::pow(2.0, GetLensMaxAperture(false, 80, 80, 80, 1) / 2),
                0.05);
}
