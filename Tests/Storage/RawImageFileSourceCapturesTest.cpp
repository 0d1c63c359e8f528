// The source record of generated captures: the capture record built from the capture's own
// header or from the raw document, the record stored in the header, the "KVW" default setting,
// the approval from the maker note, the record or the name, and the GPS directory.
#include "InstalledStreamFactory.h"
#include "RawDocumentSupport.h"
#include "UCaptureFlow.h"
#include "UCaptureGenerator.h"
#include "UImageCorrection.h"
#include "UImageDescription.h"
#include "UImageSetting.h"
#include "URawCaptureInfo.h"
#include "URawImageFile.h"
#include "URawTiffHeader.h"
#include "USetupHandler.h"
#include "UStream.h"
#include "UTiffTags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace {
// Makes a 16 x 12 capture in memory. Since the function returns a value, it has to use EXPECT and
// not ASSERT, so a failed generation is reported with the generator's reason and the caller still
// goes on with whatever the result holds. An approvalTag of -1 leaves tag 20 out of the maker
// note.
sCaptureResult Capture(int32_t sensor, bool colorTags, bool bigEndian, int32_t approvalTag = 1)
{
    sCaptureParameters p;
    p.fSensorType = sensor;
    p.fWidth = 16;
    p.fHeight = 12;
    p.fCalibration = "plain";
    p.fColorTags = colorTags;
    p.fBigEndian = bigEndian;
    p.fApprovalTag = approvalTag;
    sCaptureResult capture;
    std::string why;
    EXPECT_EQ(MakeCapture(p, capture, &why), 0) << why;
    return capture;
}

// The record of tag 46279 of a raw header, read in the given byte order.
std::unique_ptr<CSourceInfo> StoredRecord(const CRawTiffHeader& header, bool bigEndian)
{
    const uint8_t* data = nullptr;
    uint32_t count = 0;
    // A missing tag gives null, so callers assert on the result before they look into it.
    if (!header.GetByteArray(kIfd0, kTagSourceInfo, data, count) || !data)
        return nullptr;
    // The stream works on a copy, declared before it so that the block outlives the stream.
    std::vector<uint8_t> bytes(data, data + count);
    CStreamDirectMemory stream(bytes.data(), uint32_t(bytes.size()));
    stream.SetByteOrder(bigEndian);
    auto record = std::make_unique<CSourceInfo>();
    // A frame that does not read gives null, just like a missing tag. The move is required:
    // without it the conditional expression would try to copy the unique_ptr.
    return record->ReadFramed(stream) ? std::move(record) : nullptr;
}

// The current file of the flow holds one setting, which a preset list over it calls current.
class CFlowWithSetting : public CCaptureFlow {
public:
    // Hands out a new entry per call, for index 0 only. The contrast of 33 serves as a marker: a
    // test that finds it in a document knows that the setting came from here.
    std::unique_ptr<CHistoryEntry> CopyCurrentFileSetting(int32_t index) override
    {
        ++fCopies;
        if (index != 0)
            return nullptr;
        auto* correction = new CImageCorrection;
        correction->SetContrast(33);
        return std::make_unique<CHistoryEntry>(0, "", "current", correction, new CImageDescription);
    }
    // Count and index have to agree with CopyCurrentFileSetting, which serves index 0 and nothing
    // else.
    int32_t GetCurrentFileSettingCount() override { return 1; }
    int32_t GetCurrentFileSettingIndex() override { return 0; }
    // Counts calls, the refused indexes included, so zero means that the flow was not asked at
    // all.
    int fCopies = 0;
};

// Swaps the global handler for the length of a scope and puts back the former one, null included.
// The handler is not owned, so it has to be declared before this object and outlive it.
class CInstalledSetupHandler {
public:
    explicit CInstalledSetupHandler(CSetupHandler* handler) : fSaved(gSetupHandler) { gSetupHandler = handler; }
    ~CInstalledSetupHandler() { gSetupHandler = fSaved; }

private:
    CSetupHandler* fSaved;
};
}   // namespace

TEST(RawImageFileSourceCaptures, EveryGeneratedCaptureGetsACaptureRecordEqualToItsManifest)
{
    CInstalledStreamFactory factory;
    CFolder folder;
    // Indexed by the orientation value of the capture, which must lie in 0 to 8: 3 gives 180
    // degrees, 6 gives 90, 8 gives 270, and the rest give 0.
    const int32_t degrees[9] = {0, 0, 0, 180, 0, 0, 90, 0, 270};
    for (const int32_t sensor : {1, 4, 6, 9, 12, 15})
        for (const bool colorTags : {true, false}) {
            // Even sensor numbers are written big-endian, so 4, 6 and 12 are MM and 1, 9 and 15
            // are II. Both byte orders are thus met by capture files as well as by plain files.
            const bool big = sensor % 2 == 0;
            SCOPED_TRACE(testing::Message() << "sensor " << sensor << (colorTags ? ", capture file" : ", file")
                                            << (big ? ", MM" : ", II"));
            const sCaptureResult capture = Capture(sensor, colorTags, big);
            const std::string path = folder.Write("B" + std::to_string(sensor) + ".KVW", capture.fBytes);
            CRawImageFile document(CFileSpec(path.c_str()), false, 0);
            CSourceInfo* record = document.GetSourceInfo();
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(record->GetSourceType(), 1);
            const CRawCaptureInfo* info = record->GetCaptureInfo();
            ASSERT_NE(info, nullptr);
            EXPECT_EQ(info->GetInfoVersion(), 15);
            EXPECT_EQ(info->GetCCDType(), sensor);
            EXPECT_EQ(info->GetBackType(), 20);
            EXPECT_EQ(info->GetIRFilter(), 1);
            // The 64-bit capture id holds the back's serial in its upper 32 bits and the image
            // number in its lower 32. Both sides are cast to unsigned so that a set top bit cannot
            // upset the comparison.
            EXPECT_EQ(uint32_t(info->GetBackSerial()), uint32_t(capture.fCaptureId >> 32));
            EXPECT_EQ(uint32_t(info->fImageNumber), uint32_t(capture.fCaptureId));
            // Rationals are packed into 32 bits, the numerator in the upper half and the
            // denominator in the lower: 1/125 s is 0x1007D, aperture 8 is 8/1 and a focal length
            // of 80 is 80/1.
            EXPECT_EQ(info->GetExposureTime(false), (1u << 16) | 125);
            EXPECT_EQ(info->GetAperture(false), (8u << 16) | 1);
            EXPECT_EQ(info->GetFocalLength(), (80u << 16) | 1);
            // The expected indexes come from the class's own lookups, so these two lines check
            // that index and value belong together, not what the lookup tables contain.
            EXPECT_EQ(info->GetShutterIndex(), CRawCaptureInfo::ShutterIndexFor((1u << 16) | 125));
            EXPECT_EQ(info->GetApertureIndex(), CRawCaptureInfo::ApertureIndexFor((8u << 16) | 1));
            EXPECT_EQ(info->GetIsoValue(), 100);
            EXPECT_EQ(info->fRawCorrectionFlags, capture.fRawCorrectionFlags);
            EXPECT_EQ(info->GetShotFlags(), 0x100);
            EXPECT_EQ(info->GetSettingsKind(), 2);   // the imprints
            // Compared with the raw size that the generator reports, not with the 16 x 12 asked
            // for in Capture.
            EXPECT_EQ(info->GetBufferInfo().GetWidth(), capture.fRawWidth);
            EXPECT_EQ(info->GetBufferInfo().GetHeight(), capture.fRawHeight);
            const CDateTime date = record->GetDateTime();
            EXPECT_EQ(date.GetYear(), 2026);
            EXPECT_EQ(date.GetMonth(), 5);
            EXPECT_EQ(date.GetDay(), 14);
            EXPECT_EQ(date.GetHour(), 10);
            EXPECT_EQ(date.GetMinute(), 30);
            EXPECT_EQ(document.GetCaptureDate().GetYear(), 2026);
            EXPECT_EQ(document.GetImageUniqueID(), capture.fCaptureId);
            // Tag 20 holds the level plus one, so 1 stands for level 0 and a stored 0 is left to
            // mean that there is no level.
            EXPECT_EQ(document.GetApproval(), 0);   // tag 20 holds 1
            if (colorTags) {
                EXPECT_EQ(document.GetKind(), kRawDocumentCapture);
                // For a capture file the record lives in memory beside the header; tag 46279 is
                // not added.
                EXPECT_EQ(document.GetRawHeader()->FindTag(kIfd0, kTagSourceInfo), nullptr);
            } else {
                // Built from the raw header: the document's own values, and the record stored
                // framed in the header in the file's byte order.
                EXPECT_EQ(document.GetKind(), kRawDocumentFile);
                EXPECT_TRUE(record->IsMarked());
                EXPECT_EQ(info->GetRotation(), degrees[capture.fOrientation]);
                EXPECT_EQ(info->GetBufferInfo().GetCaptureMode(), document.GetComponentCount());
                EXPECT_EQ(info->GetStitchRecipe().stitchStrategy, (sensor == 9 || sensor == 12) ? 25 : 0);
                // The stored frame has to be read in the file's own byte order, which is why big
                // is passed on here.
                const std::unique_ptr<CSourceInfo> stored = StoredRecord(*document.GetRawHeader(), big);
                ASSERT_NE(stored, nullptr);
                ASSERT_NE(stored->GetCaptureInfo(), nullptr);
                EXPECT_EQ(stored->GetCaptureInfo()->GetBackSerial(), info->GetBackSerial());
                EXPECT_EQ(stored->GetCaptureInfo()->fImageNumber, info->fImageNumber);
                EXPECT_EQ(stored->GetCaptureInfo()->GetCCDType(), sensor);
                EXPECT_EQ(stored->GetDateTime().GetYear(), 2026);
            }
            // Opening the document and building its record, even one stored in the header, must
            // leave the file on disk byte for byte as it was.
            EXPECT_EQ(ReadBytes(path), capture.fBytes);
        }
}

TEST(RawImageFileSourceCaptures, TheImageIdFollowsTheCaptureRecordBuiltFromTheHeader)
{
    CInstalledStreamFactory factory;
    CFolder folder;
    const sCaptureResult capture = Capture(6, false, true);
    const std::string path = folder.Write("id.vxf", capture.fBytes);
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    ASSERT_NE(document.GetRawHeader(), nullptr);
    const uint64_t id = 0x0000123400005678ull;
    // The id has to be set before the record is built, because the build splits it:
    // 0x0000123400005678 becomes serial 0x1234 and image number 0x5678.
    ASSERT_TRUE(document.SetImageUniqueID(id));
    document.CreateSourceInfoFromHeader();
    ASSERT_NE(document.GetSourceInfo(), nullptr);
    EXPECT_EQ(document.GetSourceInfo()->GetCaptureInfo()->GetBackSerial(), 0x1234);
    EXPECT_EQ(document.GetSourceInfo()->GetCaptureInfo()->fImageNumber, 0x5678);
    const std::unique_ptr<CSourceInfo> stored = StoredRecord(*document.GetRawHeader(), true);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->GetCaptureInfo()->fImageNumber, 0x5678);

    // A record set from outside replaces a file's own; its own is kept.
    CSourceInfo other;
    other.SetSourceType(1);
    other.GetCaptureInfo()->fBackSerial = 99;
    // What comes back is another object with the same serial 99, so the document does not hold on
    // to the local record. Passing that returned pointer in again yields the same pointer, so a
    // caller may hand the document its own record.
    CSourceInfo* replaced = document.SetSourceInfo(&other);
    ASSERT_NE(replaced, nullptr);
    EXPECT_NE(replaced, &other);
    EXPECT_EQ(replaced->GetCaptureInfo()->GetBackSerial(), 99);
    EXPECT_EQ(document.SetSourceInfo(replaced), replaced);
}

TEST(RawImageFileSourceCaptures, ARawHeaderOutsideItsFileIsDroppedAndTheFileReadsAsAnOldOne)
{
    CInstalledStreamFactory factory;
    CFolder folder;
    const sCaptureResult capture = Capture(6, false, false);
    // Cut inside the directories' values: IFD0 and its values still read (they end before byte
    // 1200 of a generated capture), the maker note's values do not.
    const std::vector<uint8_t> cut(capture.fBytes.begin(), capture.fBytes.begin() + 1200);
    const std::string path = folder.Write("cut.vxf", cut);
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    // The damaged header does not make the open fail. It is dropped as a whole, although IFD0
    // could be read, and without a header there is nothing to build a record from.
    EXPECT_FALSE(document.IsOpenFailed());
    EXPECT_EQ(document.GetRawHeader(), nullptr);
    EXPECT_EQ(document.GetSourceInfo(), nullptr);
    EXPECT_EQ(ReadBytes(path), cut);
}

TEST(RawImageFileSourceCaptures, ACaptureFileReadsItsOwnHeaderAndTakesItsExposureIntoExif)
{
    CInstalledStreamFactory factory;
    CFolder folder;
    // The parameters are filled in by hand because Capture has no arguments for the exposure.
    sCaptureParameters p;
    p.fSensorType = 6;
    p.fWidth = 16;
    p.fHeight = 12;
    p.fCalibration = "plain";
    p.fExposureNumerator = 1;
    p.fExposureDenominator = 0;   // the header has no exposure time; the timing says 1 s
    sCaptureResult capture;
    ASSERT_EQ(MakeCapture(p, capture), 0);
    const std::string path = folder.Write("C0001.KVW", capture.fBytes);
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    ASSERT_EQ(document.GetKind(), kRawDocumentCapture);
    ASSERT_NE(document.GetSourceInfo(), nullptr);
    // 0x10001 is the packed rational 1/1, the one second of the timing. The document's own
    // exposure time has to give the same value instead of the header's 1/0.
    EXPECT_EQ(document.GetSourceInfo()->GetCaptureInfo()->GetExposureTime(false), 0x10001u);
    EXPECT_EQ(document.GetExposureTime(), 0x10001u);
    EXPECT_EQ(document.GetCaptureDate().GetDay(), 14);
    // A reload reads the record from the header again.
    document.Reload();
    // The record is asked for anew after the reload and not through a pointer kept from before,
    // which the reload may have made stale.
    ASSERT_NE(document.GetSourceInfo()->GetCaptureInfo(), nullptr);
    EXPECT_EQ(document.GetSourceInfo()->GetCaptureInfo()->GetCCDType(), 6);
    EXPECT_EQ(ReadBytes(path), capture.fBytes);
}

TEST(RawImageFileSourceCaptures, ADocumentWithAHeaderAndNoRecordGetsTheDefaultSettingOnlyWithAPresetList)
{
    CInstalledStreamFactory factory;
    CFolder folder;
    const sCaptureResult capture = Capture(6, false, true);
    const std::string path = folder.Write("kvw.vxf", capture.fBytes);
    for (const bool withHandler : {true, false}) {
        SCOPED_TRACE(withHandler ? "with a preset list" : "without one");
        CFlowWithSetting flow;
        CSetupHandler handler(&flow);
        // The order of these objects matters. The handler points to the flow, the global points to
        // the handler, and the document is declared last, so it is destroyed first, while
        // everything it may use still exists. In the second run the handler exists too but is not
        // installed, so the outcome depends on the global alone.
        CInstalledSetupHandler installed(withHandler ? &handler : nullptr);
        CRawImageFile document(CFileSpec(path.c_str()), true, 0);
        ASSERT_TRUE(document.ReadRawHeader());
        ASSERT_NE(document.GetSourceInfo(), nullptr);
        if (withHandler) {
            // Asserted before GetSetting(0) is used, since the checks below dereference that
            // setting.
            ASSERT_EQ(document.GetSettingCount(), 1);
            EXPECT_EQ(document.GetSetting(0)->GetUserName(), "KVW");
            // Filled from the preset list's current setting.
            ASSERT_NE(document.GetSetting(0)->GetImageCorrection(), nullptr);
            EXPECT_EQ(document.GetSetting(0)->GetImageCorrection()->GetContrast(), 33);
            // A second record build does not add another.
            document.ReadSourceInfo();
            EXPECT_EQ(document.GetSettingCount(), 1);
        } else {
            EXPECT_EQ(document.GetSettingCount(), 0);
            // Without an installed handler the flow is not even asked for its setting.
            EXPECT_EQ(flow.fCopies, 0);
        }
    }
    EXPECT_EQ(ReadBytes(path), capture.fBytes);
}

TEST(RawImageFileSourceCaptures, ApprovalComesFromTheMakerNoteTheRecordOrTheFileName)
{
    CInstalledStreamFactory factory;
    CFolder folder;
    // A tag above 0 wins over the name: C1 has tag 4 and gets level 3, where its letter alone
    // would give 2. With the tag missing or 0, a capture file goes by its first letter (C is 2, A
    // is 0, X is 1). C8 is a plain file, so its C is ignored and level 1 comes from the record.
    const struct {
        const char* fName;
        bool fCaptureFile;
        int32_t fTag;   // maker-note tag 20, -1 none
        int32_t fLevel;
    } cases[] = {
        {"C1.KVW", true, 4, 3},  {"C2.KVW", false, 4, 3}, {"C3.KVW", true, -1, 2},
        {"X4.KVW", true, -1, 1}, {"A5.KVW", true, -1, 0}, {"C6.KVW", true, 0, 2},
        {"A7.KVW", true, 0, 0},  {"C8.KVW", false, 0, 1},   // a file: the record's level
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        const sCaptureResult capture = Capture(6, c.fCaptureFile, false, c.fTag);
        const std::string path = folder.Write(c.fName, capture.fBytes);
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        EXPECT_EQ(document.GetApproval(), c.fLevel);
        // A capture file's level reaches tag 20 in memory, so it reads as stored.
        EXPECT_EQ(document.IsApproved(), c.fTag > 0 || c.fCaptureFile);
        // A card's capture is never written to, whatever its name asked of tag 20.
        EXPECT_EQ(ReadBytes(path), capture.fBytes);
    }
}

TEST(RawImageFileSourceCaptures, SetApprovalRewritesAnExistingMakerNoteEntryInPlaceAndNothingElse)
{
    CInstalledStreamFactory factory;
    CFolder folder;
    for (const bool big : {false, true}) {
        SCOPED_TRACE(big ? "MM" : "II");
        const sCaptureResult capture = Capture(6, true, big, 1);
        const std::string path = folder.Write("C0001.KVW", capture.fBytes);
        CRawImageFile document(CFileSpec(path.c_str(), false), true, kRawDocumentCapture);
        ASSERT_TRUE(document.ReadRawHeader());
        // Level 2 is stored as 3, and a return of 0 means success.
        EXPECT_EQ(document.SetApproval(2), 0);
        const std::vector<uint8_t> after = ReadBytes(path);
        ASSERT_EQ(after.size(), capture.fBytes.size());
        // Gathers the offsets of all bytes that differ, in rising order, so front and back bound
        // the changed region. The equal sizes asserted above keep the indexing in range.
        std::vector<size_t> changed;
        for (size_t i = 0; i < after.size(); ++i)
            if (after[i] != capture.fBytes[i])
                changed.push_back(i);
        // Only the entry of tag 20 changed: its value 1 became 3 (and its type may be the one
        // the new value chooses).
        ASSERT_FALSE(changed.empty());
        // A TIFF directory entry takes 12 bytes: tag 2, type 2, count 4 and value 4. Changes
        // within one entry therefore lie at most 11 bytes apart.
        EXPECT_LT(changed.back() - changed.front(), 12u);
        // Looks for the byte 3 from the first changed offset through the last; the + 1 makes the
        // last one part of the range. Searching for a single byte works for II and MM alike,
        // whichever end of the value it sits at.
        EXPECT_NE(std::find(after.begin() + std::ptrdiff_t(changed.front()),
                            after.begin() + std::ptrdiff_t(changed.back()) + 1, 3),
                  after.begin() + std::ptrdiff_t(changed.back()) + 1);
        // A second document reads the level back from disk, independent of what the first one
        // holds in memory.
        CRawImageFile reopened(CFileSpec(path.c_str()), true, 0);
        ASSERT_TRUE(reopened.ReadRawHeader());
        EXPECT_EQ(reopened.GetApproval(), 2);
    }

    // A new tag waits for the next whole write.
    const sCaptureResult capture = Capture(6, true, false, -1);
    const std::string path = folder.Write("C0002.KVW", capture.fBytes);
    CRawImageFile document(CFileSpec(path.c_str(), false), true, kRawDocumentCapture);
    ASSERT_TRUE(document.ReadRawHeader());
    document.SetApproval(2);
    // The new level is visible in memory at once, while the file below is still unchanged.
    EXPECT_EQ(document.GetApproval(), 2);
    EXPECT_EQ(ReadBytes(path), capture.fBytes);
}

TEST(RawImageFileSourceCaptures, AGpsDirectoryGoesToTheHeaderOrIsCopied)
{
    CInstalledStreamFactory factory;
    // There is no file behind this path, so the document has no raw header to take the directory
    // and must keep one itself.
    CRawImageFile plain(CFileSpec("/nonexistent/a.vxf"), true, 0);
    CRawTiffIFD gps(kGpsIfd);
    // The count is 2 because a TIFF ASCII value includes its terminating NUL: 'N' plus one zero
    // byte.
    gps.SetTag(1, 2 /* ASCII */, 2, 'N', nullptr, false);
    EXPECT_EQ(plain.SetGPSDirectory(&gps), 0);
    ASSERT_NE(plain.GetGPSDirectory(), nullptr);
    // A different address shows that the local directory was copied, so it may go out of scope
    // before the document does.
    EXPECT_NE(plain.GetGPSDirectory(), &gps);
    EXPECT_NE(plain.GetGPSDirectory()->FindTag(1), nullptr);

    CFolder folder;
    const sCaptureResult capture = Capture(6, false, false);
    const std::string path = folder.Write("g.vxf", capture.fBytes);
    CRawImageFile document(CFileSpec(path.c_str()), true, 0);
    ASSERT_TRUE(document.ReadRawHeader());
    // With a raw header present, the directory is handed over instead of copied: the header
    // returns this very pointer afterwards. It is therefore allocated with new and not deleted
    // here.
    auto* owned = new CRawTiffIFD(kGpsIfd);
    EXPECT_EQ(document.SetGPSDirectory(owned), 0);
    EXPECT_EQ(document.GetRawHeader()->GetIFD(kGpsIfd), owned);
}
