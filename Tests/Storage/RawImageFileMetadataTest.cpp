// The raw document's metadata: the IPTC mirror of the XMP data, the GPS fix written into a
// file, maker-note values copied from the raw header, the camera's horizon, the sidecar of a
// foreign image (XMP data and GUID), the browser's search, the visible and cropped sizes, the
// settings helpers and the copy of metadata between trees. exiftool, tiffdump and python3's
// plistlib read what is written.
#include "ExternalProgram.h"
#include "ExternalTools.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "MiniVxf.h"
#include "RawDocumentSupport.h"
#include "TiffFixtures.h"
#include "UCaptureHeader.h"
#include "UGPSHelper.h"
#include "UImageCorrection.h"
#include "UImageDescription.h"
#include "UImageFileDirectory.h"
#include "UImageSetting.h"
#include "UKeyCoder.h"
#include "URawImageFile.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "UResultCodes.h"
#include "UStreamFactory.h"
#include "UTiffTags.h"
#include "UX12_ImageData.h"
#include "UXMPData.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {
std::vector<std::string> Datasets(CRawImageFile& document, uint8_t dataset)
{
    std::vector<std::string> values;
    for (uint32_t index = 0;; ++index) {
        const std::string value = document.GetIPTCTag(dataset, index).GetValue();
        if (value.empty())
            return values;
        values.push_back(value);
    }
}

std::vector<uint8_t> Bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::string Text(const std::vector<uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

CGPSDegrees Degrees(double value, char reference)
{
    CGPSDegrees degrees;
    degrees.SetDecimal(value, reference);
    return degrees;
}

// A document of a raw header in memory, as a capture being written.
std::unique_ptr<CRawImageFile> HeaderDocument(CRawTiffHeader* header, const std::string& path = "/nowhere/c.vxf")
{
    return std::make_unique<CRawImageFile>(header, path, 0);
}

// A foreign image document that names itself with a fixed GUID.
class CForeignDocument : public CRawImageFile {
public:
    explicit CForeignDocument(const std::string& path) : CRawImageFile(CFileSpec(path.c_str()), true, kRawDocumentForeign) {}
    std::string CreateGUID() override
    {
        ++fMade;
        return "6F1C3E2A-0B7D-4E55-9A1F-2C3D4E5F6A7B";
    }
    int fMade = 0;
};

CHistoryEntry* NewSetting(const std::string& name)
{
    auto* setting = new CHistoryEntry;
    setting->SetImageCorrection(new CImageCorrection);
    setting->SetImageDescription(new CImageDescription);
    setting->SetUserName(name);
    return setting;
}
}   // namespace

TEST(RawImageFileMetadata, TheIptcMirrorFollowsTheXmpData)
{
    CInstalledDebugManager<> manager;
    const struct {
        const char* fWhat;
        int32_t fProperty;
        const char* fValue;
        uint8_t fDataset;
        std::vector<std::string> fBefore, fAfter;
        uint8_t fSecond = 0;                 // a second dataset the value gives
        std::vector<std::string> fSecondAfter;
    } cases[] = {
        {"date and time", kXMPDateCreated, "2026-05-14T10:30:45", 55, {}, {"20260514"}, 56, {"103045"}},
        {"a date alone", kXMPDateCreated, "2026-05-14", 55, {}, {"2026-05-14"}, 56, {}},
        {"keywords in order", kXMPSubject, "a, b", 25, {"old", "older"}, {"a", "b"}, 0, {}},
        {"an empty creator empties the dataset", kXMPCreator, "", 80, {"somebody"}, {}, 0, {}},
        {"rights", kXMPRights, "\xC2\xA9 Zo\xC3\xAB", 116, {}, {"\xC2\xA9 Zo\xC3\xAB"}, 0, {}},
        {"caption", kXMPDescription, "Caf\xC3\xA9", 120, {"before"}, {"Caf\xC3\xA9"}, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CRawImageFile document(CFileSpec("/nowhere/a.vxf"), true, 0);
        for (const std::string& value : c.fBefore)
            document.AddIPTCTag(CTagIPTC(c.fDataset, value));
        if (c.fSecond)
            document.AddIPTCTag(CTagIPTC(c.fSecond, "stale"));
        CXMPData xmp;
        xmp.SetProperty(c.fProperty, c.fValue);
        EXPECT_EQ(document.SetXMPCopy(xmp), true);
        EXPECT_EQ(Datasets(document, c.fDataset), c.fAfter);
        if (c.fSecond)
            EXPECT_EQ(Datasets(document, c.fSecond), c.fSecondAfter);
    }

    // Keywords merge into dc:subject, also for a document without XMP data.
    CRawImageFile document(CFileSpec("/nowhere/b.vxf"), true, 0);
    delete document.ExchangeXMPData(nullptr);
    document.MergeKeywords("sea, rock", "");
    EXPECT_EQ(document.GetXMPData()->GetProperty(kXMPSubject), "sea, rock");
    EXPECT_EQ(Datasets(document, 25), (std::vector<std::string>{"sea", "rock"}));
    document.MergeKeywords("sand", "sea");
    EXPECT_EQ(Datasets(document, 25), (std::vector<std::string>{"rock", "sand"}));

    // A directory of IPTC datasets and no packet gives XMP data that holds them.
    {
        CFolder folder;
        const std::string path = folder.Write("i.tif", MakeRgb(true, 4, 3, 8, 3).Bytes());
        CFileSpec spec(path.c_str());
        std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(spec));
        CImageFileDirectory tree(stream.get(), true, false);
        CIPTCHandler iptc;
        iptc.AddTag(CTagIPTC(80, "Zo\xC3\xAB"));
        iptc.AddTag(CTagIPTC(25, "sea"));
        iptc.WriteToIFD(&tree);
        CRawImageFile reader(CFileSpec("/nowhere/r.vxf"), true, 0);
        EXPECT_EQ(reader.ReadMetadataFromDirectory(&tree), 0);
        EXPECT_EQ(reader.GetXMPData()->GetProperty(kXMPCreator), "Zo\xC3\xAB");
        EXPECT_EQ(Datasets(reader, 80), std::vector<std::string>{"Zo\xC3\xAB"});
        EXPECT_EQ(Datasets(reader, 25), std::vector<std::string>{"sea"});
        EXPECT_EQ(reader.ReadMetadataFromDirectory(nullptr), int32_t(0x80C80005));
    }

    // Exchanging hands the record over both ways; the IPTC handler keeps its datasets.
    auto* mine = new CXMPData;
    mine->SetProperty(kXMPTitle, "mine");
    CXMPData* previous = document.ExchangeXMPData(mine);
    ASSERT_NE(previous, nullptr);
    EXPECT_EQ(previous->GetProperty(kXMPSubject), "rock, sand");
    EXPECT_EQ(document.GetXMPData(), mine);
    delete previous;
    EXPECT_TRUE(document.RemoveIPTCTags(25));
    EXPECT_FALSE(document.RemoveIPTCTags(25));
    EXPECT_TRUE(Datasets(document, 25).empty());
}

// The mirror is UTF-8 and says so; text another writer stored in code page 1252 without the
// declaration is read with its accents.
TEST(RawImageFileMetadata, ExiftoolReadsTheIptcTextsWeWriteAndWeReadItsLegacyTexts)
{
    if (!HasProgram("exiftool"))
        GTEST_SKIP() << "exiftool is not installed";
    CInstalledDebugManager<> manager;
    CFolder folder;
    const std::string path = folder.Write("a.vxf", sMiniVxf().Build());
    {
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        CXMPData xmp;
        xmp.SetProperty(kXMPCreator, "Zo\xC3\xAB M\xC3\xBCller");
        xmp.SetProperty(kXMPRights, "\xC2\xA9 2026");
        xmp.SetProperty(kXMPDescription, "Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9\x65");
        xmp.SetProperty(kXMPSubject, "caf\xC3\xA9, na\xC3\xAFve");
        document.SetXMPData(xmp);
        ASSERT_EQ(document.Write(), 0);
    }
    const auto tags = ExiftoolTags(path);
    EXPECT_EQ(tags.at("IPTC:By-line"), "Zo\xC3\xAB M\xC3\xBCller");
    EXPECT_EQ(tags.at("IPTC:CopyrightNotice"), "\xC2\xA9 2026");
    EXPECT_EQ(tags.at("IPTC:Caption-Abstract"), "Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9\x65");
    EXPECT_EQ(tags.at("IPTC:Keywords"), "caf\xC3\xA9, na\xC3\xAFve");
    EXPECT_EQ(tags.count("IPTC:CodedCharacterSet"), 1u);

    // exiftool writes code page 1252 when no character set is declared.
    const std::string legacy = folder.Write("b.tif", sMiniVxf().Build());
    const sCommandResult written = RunCommand("exiftool -q -overwrite_original -charset iptc=cp1252 "
                                              "'-IPTC:By-line=Zo\xC3\xAB' '-IPTC:Keywords=caf\xC3\xA9' '" +
                                              legacy + "'");
    ASSERT_EQ(written.fStatus, 0) << written.fOutput;
    const std::string renamed = folder.Path("b.vxf");
    ASSERT_EQ(std::rename(legacy.c_str(), renamed.c_str()), 0);
    CRawImageFile document(CFileSpec(renamed.c_str()), false, 0);
    ASSERT_NE(document.GetXMPData(), nullptr);
    EXPECT_EQ(document.GetXMPData()->GetProperty(kXMPCreator), "Zo\xC3\xAB");
    EXPECT_EQ(document.GetXMPData()->GetProperty(kXMPSubject), "caf\xC3\xA9");
}

TEST(RawImageFileMetadata, WrittenGpsReadsBackInExiftoolAndReplacesTheEarlierOne)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    const std::string path = folder.Write("g.vxf", sMiniVxf().Build());
    {
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        ASSERT_EQ(document.WriteGPS(Degrees(10, 'a'), Degrees(20, 'o'), 5), 0);
        ASSERT_EQ(document.WriteGPS(Degrees(48.25, 'a'), Degrees(-11.5, 'o'), -12.5), 0);
    }
    CRawImageFile reread(CFileSpec(path.c_str()), false, 0);
    CGPSHelper* gps = reread.GetGPSHelper();
    ASSERT_NE(gps, nullptr);
    EXPECT_EQ(gps->fLatitude.fDegrees, 48);
    EXPECT_EQ(gps->fLatitude.fMinutes, 15);
    EXPECT_EQ(gps->fLatitude.fReference, 'N');
    EXPECT_EQ(gps->fLongitude.fDegrees, 11);
    EXPECT_EQ(gps->fLongitude.fMinutes, 30);
    EXPECT_EQ(gps->fLongitude.fReference, 'W');
    EXPECT_DOUBLE_EQ(gps->fAltitude, -12.5);

    if (HasProgram("exiftool")) {
        const sCommandResult shown =
            RunCommand("exiftool -s3 -GPSLatitude -GPSLatitudeRef -GPSLongitude -GPSAltitude -GPSAltitudeRef '" + path + "'");
        EXPECT_EQ(shown.fOutput, "48 deg 15' 0.00\" N\nNorth\n11 deg 30' 0.00\" W\n12.5 m Below Sea Level\nBelow Sea Level\n");
        const sCommandResult count = RunCommand("exiftool -v1 '" + path + "' | grep -c 'GPS directory'");
        EXPECT_EQ(count.fOutput, "1\n");
    }

    // A file without GPS is opened once for it.
    const std::string plain = folder.Write("p.vxf", sMiniVxf().Build());
    CRecordingFactory factory;
    CInstalledFactory installed(&factory);
    CRawImageFile document(CFileSpec(plain.c_str()), true, 0);
    EXPECT_EQ(document.GetGPSHelper(), nullptr);
    EXPECT_EQ(document.GetGPSHelper(), nullptr);
    EXPECT_EQ(factory.fOpens, 1);

    // A card's capture opened read only is never written.
    const std::string card = folder.Write("C0001.KVW", sMiniVxf().Build());
    const std::vector<uint8_t> before = ReadBytes(card);
    CRawImageFile capture(CFileSpec(card.c_str(), true), true, 0);
    EXPECT_EQ(capture.WriteGPS(Degrees(1, 'a'), Degrees(2, 'o'), 3), -1);
    EXPECT_EQ(ReadBytes(card), before);
}

TEST(RawImageFileMetadata, MakerNoteValuesAreCopiedByType)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    constexpr uint16_t kRational = 40, kSRational = 41, kShort = 42, kUndefined = 43, kDouble = 44, kIfd = 45;
    sMiniVxf vxf;
    vxf.fExtraTags = [&](CRawTiffHeader& h) {
        const double positive[2] = {1, 2};
        const double signedValues[1] = {-1};
        h.SetMultiDoubleTag(kMakerNoteIfd, kRational, positive, 2, eTiffRational);
        h.SetMultiDoubleTag(kMakerNoteIfd, kSRational, signedValues, 1, eTiffSRational);
        h.SetIntegerTag(kMakerNoteIfd, kShort, 7, eTiffShort);
        static const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        h.SetTagData(kMakerNoteIfd, kUndefined, const_cast<uint8_t*>(bytes), 8, false, eTiffUndefined);
    };
    const std::string path = folder.Write("m.vxf", vxf.Build());
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    CRawTiffHeader* header = document.GetRawHeader();
    ASSERT_NE(header, nullptr);
    // New values in the header, for the copy to carry into the file.
    const double rationals[2] = {2.5, 0.75};
    const double signedValue[1] = {-0.5};
    ASSERT_TRUE(header->SetMultiDoubleTag(kMakerNoteIfd, kRational, rationals, 2, eTiffRational));
    ASSERT_TRUE(header->SetMultiDoubleTag(kMakerNoteIfd, kSRational, signedValue, 1, eTiffSRational));
    auto* doubles = static_cast<double*>(CRawTiffTag::NewData(16));
    doubles[0] = 3.25;
    doubles[1] = -1.0 / 1024;
    ASSERT_TRUE(header->SetTagData(kMakerNoteIfd, kDouble, doubles, 16, true, eTiffDouble));
    ASSERT_TRUE(header->GetIFD(kMakerNoteIfd)->SetTag(kIfd, kTiffTypeIfd, 1, 0, nullptr, false));

    const struct {
        uint16_t fTag;
        bool fCopied;
        const char* fLog;
    } cases[] = {
        {kRational, true, nullptr},
        {kSRational, true, nullptr},
        {kDouble, true, nullptr},
        {kShort, false, "type 3 not implemented"},
        {kUndefined, false, "type 7not implemented"},
        {kIfd, false, "type 13not implemented"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fTag);
        TakeLogEntries();
        EXPECT_EQ(document.UpdateMakerNote(c.fTag), c.fCopied);
        if (c.fLog)
            EXPECT_TRUE(LogHas(TakeLogEntries(), c.fLog));
    }
    document.Close();

    CFileSpec spec(path.c_str(), true);
    std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(spec));
    CImageFileDirectory tree(stream.get(), true, false);
    CImageFileDirectory* exif = tree.GetSubDirectory(kExifIFDOffset);
    CImageFileDirectory* note = exif ? exif->GetSubDirectory(kMakerNote) : nullptr;
    ASSERT_NE(note, nullptr);
    const struct {
        uint16_t fTag;
        uint16_t fType;
        std::vector<double> fValues;
    } stored[] = {
        {kRational, eTiffRational, {2.5, 0.75}},
        {kSRational, eTiffSRational, {-0.5}},
        {kDouble, eTiffDouble, {3.25, -1.0 / 1024}},
    };
    for (const auto& s : stored) {
        SCOPED_TRACE(s.fTag);
        std::vector<double> values(s.fValues.size());
        uint32_t count = 0;
        uint16_t type = 0;
        EXPECT_EQ(note->GetTagValues(s.fTag, count, type, uint32_t(values.size() * 8), values.data(), false),
                  int32_t(s.fValues.size()));
        EXPECT_EQ(type, s.fType);
        EXPECT_EQ(values, s.fValues);
    }
    if (HasProgram("tiffdump")) {
        bool ok = false;
        const std::vector<sDumpedEntry> entries = TiffDump(path, note->GetOffset(), ok);
        ASSERT_TRUE(ok);
        int found = 0;
        for (const sDumpedEntry& entry : entries)
            if (entry.fTag == kRational || entry.fTag == kSRational || entry.fTag == kDouble) {
                ++found;
                EXPECT_EQ(entry.fType, entry.fTag == kRational ? 5 : entry.fTag == kSRational ? 10 : 12);
                EXPECT_EQ(entry.fCount, entry.fTag == kSRational ? 1u : 2u);
            }
        EXPECT_EQ(found, 3);
    }
}

TEST(RawImageFileMetadata, MakerNoteCopiesRefuseWhatIsMissing)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    // No raw header.
    CRawImageFile none(CFileSpec("/nowhere/x.vxf"), true, 0);
    TakeLogEntries();
    EXPECT_FALSE(none.UpdateMakerNote(40));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "UpdateMakerNote() fRawIFDs NULL!"));

    // No file behind the header.
    const auto header = [] {
        auto* made = new CRawTiffHeader;
        const double one[1] = {1};
        made->SetMultiDoubleTag(kMakerNoteIfd, 40, one, 1, eTiffRational);
        return made;
    };
    auto detached = HeaderDocument(header());
    EXPECT_FALSE(detached->UpdateMakerNote(40));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "UpdateMakerNote() fImageFileDirectory NULL!"));

    // A file without EXIF, and one whose EXIF has no maker note.
    const struct {
        const char* fName;
        std::vector<uint8_t> fBytes;
        const char* fLog;
    } files[] = {
        {"noexif.vxf", MakeRgb(true, 4, 3, 8, 3, {Ascii(kMake, "Quellmarin")}).Bytes(), "UpdateMakerNote() exif NULL!"},
        {"nonote.vxf", sMiniVxf().Build(), "UpdateMakerNote() note NULL or number of taqgs=0!"},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.fName);
        std::vector<uint8_t> bytes = f.fBytes;
        const std::string path = folder.Write(f.fName, bytes);
        if (std::string(f.fName) == "nonote.vxf") {
            // Drop the maker note from the file's EXIF directory.
            CFileSpec spec(path.c_str());
            std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(spec));
            CImageFileDirectory tree(stream.get(), true, false);
            CImageFileDirectory* exif = tree.GetSubDirectory(kExifIFDOffset);
            ASSERT_NE(exif, nullptr);
            exif->AddSubDirectory(kMakerNote);
            ASSERT_TRUE(tree.WriteTree());
        }
        CRawImageFile document(CFileSpec(path.c_str()), true, 0);
        document.SetRawTiffHeader(header());
        TakeLogEntries();
        EXPECT_FALSE(document.UpdateMakerNote(40));
        EXPECT_TRUE(LogHas(TakeLogEntries(), f.fLog));
    }

    // A card's capture opened read only is never written.
    const std::string card = folder.Write("C0002.KVW", sMiniVxf().Build());
    const std::vector<uint8_t> before = ReadBytes(card);
    CRawImageFile capture(CFileSpec(card.c_str(), true), true, 0);
    capture.SetRawTiffHeader(header());
    EXPECT_FALSE(capture.UpdateMakerNote(40));
    EXPECT_EQ(ReadBytes(card), before);

    // A value the header does not hold (a damaged entry kept unloaded) is refused.
    const std::string path = folder.Write("damaged.vxf", sMiniVxf().Build());
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    ASSERT_NE(document.GetRawHeader(), nullptr);
    ASSERT_TRUE(document.GetRawHeader()->GetIFD(kMakerNoteIfd)->SetTag(40, eTiffRational, 0x10000000, 0, nullptr, false));
    EXPECT_FALSE(document.UpdateMakerNote(40));
}

TEST(RawImageFileMetadata, CameraHorizonFoldsTheTwelveBitAngle)
{
    CInstalledDebugManager<> manager;
    const auto document = [](int32_t tenths, uint8_t first, bool withTag) {
        auto* header = new CRawTiffHeader;
        if (withTag) {
            auto* bytes = static_cast<uint8_t*>(CRawTiffTag::NewData(17));
            bytes[0] = first;
            bytes[1] = 0x30;            // "portrait grip up"
            bytes[15] = uint8_t((tenths >> 4) & 0xF0);
            bytes[16] = uint8_t(tenths & 0xFF);
            header->SetTagData(kMakerNoteIfd, kTiltImprintDataTag, bytes, 17, true, eTiffUndefined);
        }
        return HeaderDocument(header, "/nowhere/h.vxf");
    };
    const struct {
        int32_t fTenths;
        uint8_t fFirst;
        bool fTag;
        double fDegrees;
    } cases[] = {
        {905, 2, true, 0.5},  {2700, 2, true, 0.0},  {3599, 2, true, -0.1}, {450, 2, true, 45.0},
        {451, 2, true, -44.9}, {1351, 2, true, -44.9}, {905, 1, true, 360}, {905, 2, false, 360},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fTenths);
        auto subject = document(c.fTenths, c.fFirst, c.fTag);
        EXPECT_NEAR(subject->GetCameraHorizon(), c.fDegrees, 1e-9);
        // Cached: the header's reading no longer counts.
        if (CRawTiffIFD* note = subject->GetRawHeader()->GetIFD(kMakerNoteIfd))
            note->RemoveTag(kTiltImprintDataTag);
        EXPECT_NEAR(subject->GetCameraHorizon(), c.fDegrees, 1e-9);
    }
    CRawImageFile noHeader(CFileSpec("/nowhere/n.vxf"), true, 0);
    EXPECT_EQ(noHeader.GetCameraHorizon(), 720);

    std::string key = "CameraHorizon";
    manager.fManager.SetKey(key, false, 1);
    TakeLogEntries();
    document(905, 2, true)->GetCameraHorizon();
    EXPECT_TRUE(LogHas(TakeLogEntries(), "Horizon: 0.5 (0x3089)  portrait grip up (0x30), File: h.vxf"));
}

TEST(RawImageFileMetadata, TheSidecarOfAForeignImageKeepsItsOtherKeys)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    const std::string image = folder.Write("photo.jpg", {0xFF, 0xD8, 0xFF, 0xD9});
    const std::string sidecar = image + ".zevs";
    CForeignDocument document(image);
    EXPECT_EQ(document.GetStoredGUID(), "");
    EXPECT_EQ(document.OpenSidecarCoder(false), nullptr);
    ASSERT_NE(document.OpenSidecarCoder(true), nullptr);

    document.AddSetting(NewSetting("first"), -1);
    ASSERT_EQ(document.WriteSettings(), 0);     // GUID, ImageSettings, CurrentIx, Approval
    EXPECT_EQ(document.fMade, 1);
    CXMPData xmp;
    xmp.SetProperty(kXMPTitle, "Harbour at dawn, a long title");
    document.SetXMPData(xmp);
    ASSERT_EQ(document.WriteXMPData(false), 0);
    const size_t longer = ReadBytes(sidecar).size();

    if (HasProgram(kSystemPython)) {
        const sCommandResult keys = RunPythonScript(
            "import plistlib, sys\n"
            "root = plistlib.load(open(sys.argv[1], 'rb'))\n"
            "print(sorted(root.keys()))\n"
            "print('Harbour at dawn' in root['XMPData'])\n",
            "'" + sidecar + "'");
        EXPECT_EQ(keys.fOutput, "['Approval', 'CurrentIx', 'GUID', 'ImageSettings', 'XMPData']\nTrue\n");
    }
    // A shorter packet leaves no tail of the longer one.
    xmp.SetProperty(kXMPTitle, "H");
    document.SetXMPData(xmp);
    ASSERT_EQ(document.WriteXMPData(false), 0);
    const std::string shorter = Text(ReadBytes(sidecar));
    EXPECT_LT(shorter.size(), longer);
    EXPECT_EQ(shorter.substr(shorter.find_last_not_of("\n") - 7, 8), "</plist>");

    CForeignDocument reread(image);
    EXPECT_TRUE(reread.ReadXMPData());
    EXPECT_EQ(reread.GetXMPData()->GetProperty(kXMPTitle), "H");
    EXPECT_EQ(reread.GetStoredGUID(), "6F1C3E2A-0B7D-4E55-9A1F-2C3D4E5F6A7B");
    EXPECT_EQ(reread.EnsureGUID(), 0);
    EXPECT_EQ(reread.fMade, 0);                  // present: no new one

    // A sidecar that does not parse stays byte for byte.
    const std::vector<uint8_t> garbage = Bytes("<plist><dict><key>GUID</key>");
    folder.Write("photo.jpg.zevs", garbage);
    CForeignDocument broken(image);
    broken.SetXMPData(xmp);
    EXPECT_EQ(broken.WriteXMPData(false), -1);
    EXPECT_EQ(broken.EnsureGUID(), -1);
    EXPECT_EQ(ReadBytes(sidecar), garbage);

    // A GUID is written once into a sidecar that has none.
    std::remove(sidecar.c_str());
    CForeignDocument fresh(image);
    EXPECT_EQ(fresh.EnsureGUID(), 0);
    EXPECT_EQ(fresh.EnsureGUID(), 0);
    EXPECT_EQ(fresh.fMade, 1);
    EXPECT_EQ(fresh.GetStoredGUID(), "6F1C3E2A-0B7D-4E55-9A1F-2C3D4E5F6A7B");
    EXPECT_EQ(CRawImageFile(CFileSpec(image.c_str()), true, 0).GetStoredGUID(), "");   // not foreign
}

TEST(RawImageFileMetadata, SearchSizesAndSettingNames)
{
    CInstalledDebugManager<> manager;
    CRawImageFile document(CFileSpec("/nowhere/Harbour_0042.vxf"), true, 0);
    CXMPData xmp;
    xmp.SetProperty(kXMPSubject, "Sea, Rock");
    xmp.SetProperty(kXMPDateCreated, "2026-05-14");
    xmp.SetProperty(33, "Lighthouse keeper");
    xmp.SetProperty(34, "Beyond the searched ones");
    document.SetXMPCopy(xmp);
    const struct {
        const char* fText;
        bool fFound;
    } searches[] = {
        {"harbour_00", true}, {"ROCK", true}, {"2026-05-14T00:00", true}, {"keeper", true},
        {"beyond", false},    {"sand", false},
    };
    for (const auto& s : searches) {
        SCOPED_TRACE(s.fText);
        EXPECT_EQ(document.MatchesText(s.fText), s.fFound);
    }

    // Visible sizes of a raw header turned by its orientation.
    for (const int32_t rotation : {0, 90, 180, 270}) {
        SCOPED_TRACE(rotation);
        auto* header = new CRawTiffHeader;
        CRawImageFileData::SetRawCrop(header, CXRect(2, 1, 42, 31));   // 40 x 30
        header->SetIntegerTag(kIfd0, kOrientation, CRawImageFileData::RotationToOrientation(rotation),
                              kTiffTypeChoose);
        auto turned = HeaderDocument(header);
        int32_t width = 0, height = 0;
        turned->GetVisibleSize(width, height);
        const bool sideways = rotation == 90 || rotation == 270;
        EXPECT_EQ(width, sideways ? 30 : 40);
        EXPECT_EQ(height, sideways ? 40 : 30);

        // The current setting turns a quarter more and keeps the left half.
        auto* setting = NewSetting("s");
        setting->GetImageDescription()->SetRotation(90);
        setting->GetImageDescription()->SetRelativeCrop(tRelativeCrop(0, 0, 0.5, 1));
        turned->AddSetting(setting, -1);
        EXPECT_EQ(turned->GetCroppedWidth(), (sideways ? 40 : 30) / 2);
        EXPECT_EQ(turned->GetCroppedHeight(), sideways ? 30 : 40);
    }
    int32_t width = -1, height = -1;
    document.GetVisibleSize(width, height);        // no header, no record, no file
    EXPECT_EQ(width, 0);
    EXPECT_EQ(height, 0);
    auto* record = new CX12_ImageData;
    record->SetGeometry(64, 48, 2, 4, 42, 54);
    CRawImageFile onCamera(record);
    onCamera.GetVisibleSize(width, height);
    EXPECT_EQ(width, 50);
    EXPECT_EQ(height, 40);

    // Unique names and replacing settings; replacing the current one drops its cached images.
    class CCountingDocument : public CRawImageFile {
    public:
        CCountingDocument() : CRawImageFile(CFileSpec("/nowhere/n.vxf"), true, 0) {}
        void InvalidateCache() override { ++fInvalidated; }
        int fInvalidated = 0;
    } named;
    named.AddSetting(NewSetting("Warm"), -1);
    EXPECT_EQ(named.MakeUniqueSettingName("Cool"), "Cool");
    EXPECT_EQ(named.MakeUniqueSettingName("Warm"), "Warm #1");
    named.AddSetting(NewSetting("Warm #1"), -1);
    EXPECT_EQ(named.MakeUniqueSettingName("Warm"), "Warm #2");
    CImageSetting* extra = NewSetting("extra");
    named.ReplaceSetting(5, extra);                // past the end: nothing, the caller keeps it
    EXPECT_EQ(named.GetSettingCount(), 2);
    delete extra;
    named.ReplaceSetting(1, NewSetting("Cold"));
    EXPECT_EQ(named.GetSetting(1)->GetUserName(), "Cold");
    EXPECT_EQ(named.fInvalidated, 0);
    EXPECT_EQ(named.MakeUniqueSettingName("Warm"), "Warm #1");
    named.ReplaceSetting(0, NewSetting("Current"));
    EXPECT_EQ(named.fInvalidated, 1);

    CDateTime when(2026, 5, 14, 10, 30, 0, 0);
    named.SetFileDateTime(when);
    named.SetCaptureDateTime(CDateTime(2025, 1, 2, 3, 4, 5, 0));
    CDateTime file, capture;
    named.GetFileDateTime(file);
    named.GetCaptureDateTime(capture);
    EXPECT_TRUE(file == when);
    EXPECT_EQ(capture.GetDateNumber(), 20250102);
}

TEST(RawImageFileMetadata, MetadataCopiesIntoAnotherTreeWithoutTheFilesStructure)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    sMiniVxf vxf;
    vxf.fExtraTags = [](CRawTiffHeader& h) {
        h.SetStringTag(kIfd0, kTagArtist, "Zo\xC3\xAB");
        h.SetStringTag(kIfd0, kTECopyright, "(c) 2026");
        const double gps[3] = {48, 15, 0};
        h.SetMultiDoubleTag(kGpsIfd, 2, gps, 3, eTiffRational);
        h.SetStringTag(kGpsIfd, 1, "N");
        static const uint8_t tiles[6] = {1, 2, 3, 4, 5, 6};
        h.SetTagData(kIfd0, 50461, const_cast<uint8_t*>(tiles), 6, false, eTiffUndefined);
    };
    const std::string source = folder.Write("s.vxf", vxf.Build());
    const std::string destination = folder.Path("d.tif");
    {
        CFileSpec sourceSpec(source.c_str(), true);
        std::unique_ptr<CStream> in(gStreamFactory->OpenStream(sourceSpec));
        CImageFileDirectory from(in.get(), true, false);
        CFileSpec destinationSpec(destination.c_str());
        std::unique_ptr<CStream> out(gStreamFactory->OpenStream(destinationSpec));
        CImageFileDirectory to(out.get(), 2, 2, eKindRGB8, 72, 2, 3, 0, 0);
        ASSERT_EQ(CRawImageFile::UpdateMetadataFromImageFileDirectory(&to, &from), 0);
        ASSERT_TRUE(to.Write());
        EXPECT_EQ(CRawImageFile::UpdateMetadataFromImageFileDirectory(nullptr, &from), int32_t(0x80C80005));
        EXPECT_EQ(CRawImageFile::UpdateMetadataFromImageFileDirectory(&to, nullptr), int32_t(0x80C80005));
    }
    if (!HasProgram("tiffdump"))
        GTEST_SKIP() << "tiffdump is not installed";
    bool ok = false;
    const std::vector<sDumpedEntry> from = TiffDump(source, 8, ok);
    ASSERT_TRUE(ok);
    CFileSpec spec(destination.c_str(), true);
    std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(spec));
    CImageFileDirectory written(stream.get(), true, false);
    const std::vector<sDumpedEntry> to = TiffDump(destination, written.GetOffset(), ok);
    ASSERT_TRUE(ok);
    const auto find = [](const std::vector<sDumpedEntry>& entries, uint32_t tag) -> const sDumpedEntry* {
        for (const sDumpedEntry& entry : entries)
            if (entry.fTag == tag)
                return &entry;
        return nullptr;
    };
    const std::vector<uint32_t> skipped = {254,   256,   257,   258,   259,   262,   271,   272,   273,   277,   278,
                                           279,   282,   283,   305,   330,   339,   340,   341,   34665, 46272, 46273,
                                           46274, 46275, 46276, 46277, 46279, 46281, 50457, 50458, 50459, 50460, 50461};
    int copied = 0;
    for (const sDumpedEntry& entry : from) {
        SCOPED_TRACE(entry.fTag);
        const bool skip = std::find(skipped.begin(), skipped.end(), entry.fTag) != skipped.end();
        const sDumpedEntry* there = find(to, entry.fTag);
        if (skip) {
            // Structural tags of the new image are its own, never the source's.
            if (there && entry.fTag != 50461 && entry.fTag >= 46272)
                ADD_FAILURE() << "a private tag was copied";
            if (entry.fTag == 50461 || entry.fTag == 271 || entry.fTag == 305 || entry.fTag == 34665)
                EXPECT_EQ(there, nullptr);
            continue;
        }
        ASSERT_NE(there, nullptr);
        ++copied;
        EXPECT_EQ(there->fType, entry.fType);
        EXPECT_EQ(there->fCount, entry.fCount);
        if (entry.fTag != kTagGPS)
            EXPECT_EQ(there->fValues, entry.fValues);
    }
    EXPECT_GE(copied, 3);   // Artist, Copyright and the GPS directory at least
    if (HasProgram("exiftool")) {
        const std::string fields = "exiftool -s3 -Artist -Copyright -GPSLatitude -GPSLatitudeRef '";
        const sCommandResult a = RunCommand(fields + source + "'");
        const sCommandResult b = RunCommand(fields + destination + "'");
        EXPECT_EQ(b.fOutput, a.fOutput);
        EXPECT_NE(a.fOutput.find("48 deg 15' 0.00\""), std::string::npos);
    }
    CImageFileDirectory* gps = written.GetSubDirectory(kTagGPS);
    ASSERT_NE(gps, nullptr);
    EXPECT_EQ(CGPSHelper(gps).fLatitude.fDegrees, 48);
    EXPECT_EQ(gps->GetStringTag(1), "N");
}
