// The camera proxy helper's flat buffers: the preview record's sizes and layout, reading a record
// back out of a buffer, the preview buffer's hand-over, and the image directory buffer.
#include "InstalledDebugManager.h"
#include "UCamera.h"
#include "UCameraHW.h"
#include "UCameraProxyHelper.h"
#include "UCaptureData.h"
#include "UCaptureFetcher.h"
#include "UCaptureGenerator.h"
#include "UCaptureHeader.h"
#include "UResultCodes.h"
#include "UX12_ImageDirectory.h"

#include "../Support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Both codes have the top bit set, so as int32_t they are negative and differ from kNoErr. In
// these tests kTooSmall answers a caller's length below the needed size, and kNotUsed answers both
// an empty preview buffer and a directory buffer whose size does not fit its count.
constexpr int32_t kTooSmall = int32_t(0x80C80007u);
constexpr int32_t kNotUsed = int32_t(0x80C80001u);

// A preview of width x height of the kind, its parts filled with distinct patterns.
struct sPreviewFixture {
    // fRecord points at fSettings, fPair and the vectors' storage inside this same object. A
    // fixture has to stay where it was built and outlive every use of its record, because a copy's
    // record would still address the original.
    CCaptureSettings fSettings;
    std::vector<uint8_t> fPreview, fExtra, fSecond;
    int32_t fPair[2] = {1234, 7};
    sCapturePreview fRecord;

    // The flags decide only which record pointers are set. All three vectors are filled either
    // way, and a part that is switched off stays unlinked in the record.
    sPreviewFixture(uint16_t width, uint16_t height, uint8_t kind, bool extra, bool second, bool pair = false)
    {
        fSettings.fPreviewWidth = width;
        fSettings.fPreviewHeight = height;
        fSettings.fPreviewType = kind;
        // For kind 8 the extra part is measured from these two values at six bytes per pixel, so
        // 10 * 4 * 6 gives 240 bytes. For kind 16 the expected sizes use 1536 bytes instead.
        fSettings.fExtraDarkWidth = 10;
        fSettings.fExtraDarkHeight = 4;
        fSettings.fImageIdLow = 4711;
        fSettings.fNeutralGains[0] = 1.5;
        fSettings.fNeutralGains[1] = 1.0;
        fSettings.fNeutralGains[2] = 2.25;
        // Nine characters are copied without the terminating zero, so the test that reads the
        // record back compares the whole array, not a string.
        std::memcpy(fSettings.fImprint, "Lens 80mm", 9);
        // Kind 16 takes three bytes per pixel and the other kinds six: 100 x 80 gives 24000 or
        // 48000 bytes.
        const size_t bytes = size_t(width) * height * (kind == 16 ? 3 : 6);
        fPreview.resize(bytes);
        for (size_t i = 0; i < bytes; ++i)
            fPreview[i] = uint8_t(i * 7 + 1);
        fSecond.resize(bytes);
        for (size_t i = 0; i < bytes; ++i)
            fSecond[i] = uint8_t(i * 13 + 5);
        // 1536 bytes cover the largest extra part the tests ask for; a kind 8 record serialises
        // only the first 240 of them.
        fExtra.resize(1536);
        for (size_t i = 0; i < fExtra.size(); ++i)
            fExtra[i] = uint8_t(i * 3 + 2);
        fRecord.fSettings = &fSettings;
        fRecord.fPreview = fPreview.data();
        if (extra)
            fRecord.fExtra = fRecord.fExtraAlias = fExtra.data();
        if (second)
            fRecord.fSecondPreview = fSecond.data();
        if (pair)
            fRecord.fLinkedPair = fPair;
        fRecord.fValue = 1;
    }
};

// Uses the two-call protocol: a null buffer makes SerializePreview report the needed size in
// length, and the second call reads length as the capacity of the real buffer. The checks are
// EXPECT because the ASSERT macros can only be used in functions returning void.
std::vector<uint8_t> Serialize(sCapturePreview& record)
{
    size_t length = 0;
    EXPECT_EQ(CCameraProxyHelper::SerializePreview(&record, nullptr, &length), kNoErr);
    std::vector<uint8_t> buffer(length);
    EXPECT_EQ(CCameraProxyHelper::SerializePreview(&record, buffer.data(), &length), kNoErr);
    EXPECT_EQ(length, buffer.size());
    return buffer;
}

// A camera whose protocol object answers the test's image directory and whose fetcher the test
// fills with header blocks.
class CDirectoryHW : public CCameraHW {
public:
    explicit CDirectoryHW(CCamera* camera) : CCameraHW(camera) {}
    // A null answer stands for a camera without a directory; ImageDirectoryToBuffer then succeeds
    // and leaves the caller's length alone.
    CX12_ImageDirectory* GetImageDirectory() override { return fDirectory; }
    // Borrowed, never deleted here: the test that sets it must keep the directory alive as long as
    // the camera may use it.
    CX12_ImageDirectory* fDirectory = nullptr;
};

class CRelayCamera : public CCamera {
public:
    // Fills the base class's own members, so a helper that is given this camera reaches the test's
    // protocol object and a real fetcher.
    CRelayCamera()
    {
        fHW = std::make_unique<CDirectoryHW>(this);
        fCaptureFetcher = std::make_unique<CCaptureFetcher>();
    }
    // The downcast holds because the constructor stores a CDirectoryHW in fHW and nothing in these
    // tests replaces it.
    CDirectoryHW& HW() { return static_cast<CDirectoryHW&>(*fHW); }
    // The clock stands still, so any interval measured with it is zero.
    uint32_t GetMilliseconds() override { return 0; }
    std::string GetHostVersion() override { return "test"; }
    bool OpenFallbackCalibration(const char*, CStream**) override { return false; }
    void ReleaseStream(CStream* stream) override { delete stream; }
};

// A generator capture's header block up to the end of its 8-bit preview.
sCaptureResult MakeHeaderBlock(uint32_t id, std::vector<uint8_t>& block)
{
    sCaptureParameters parameters;
    parameters.fSensorType = 10;
    parameters.fWidth = 64;
    parameters.fHeight = 48;
    parameters.fCalibration = "none";
    // The id doubles as the seed, so captures with different ids are generated from different
    // seeds.
    parameters.fCaptureId = id;
    parameters.fSeed = id;
    parameters.fPreviewWidth = 16;
    parameters.fPreviewHeight = 12;
    sCaptureResult capture;
    std::string error;
    EXPECT_EQ(MakeCapture(parameters, capture, &error), 0) << error;
    // The clamp keeps the copy inside the capture's bytes even if the preview's offset and count
    // reach past their end.
    const size_t end = std::min(capture.fBytes.size(), size_t(capture.fPreviewOffset) + capture.fPreviewByteCount);
    block.assign(capture.fBytes.begin(), capture.fBytes.begin() + ptrdiff_t(end));
    // Brings the block to exactly 64 KiB, padding with zeros behind the preview. The returned
    // capture keeps its full bytes, which the caller later compares with the fetched preview.
    block.resize(65536, 0);
    return capture;
}

sStorageFileEntry Entry(const char* path, uint32_t position, uint32_t size)
{
    sStorageFileEntry entry;
    // snprintf cuts a path that is too long and still terminates it within fPath.
    std::snprintf(entry.fPath, sizeof entry.fPath, "%s", path);
    entry.fFATPosition = position;
    entry.fFileSize = size;
    return entry;
}

class CameraProxyHelper : public testing::Test {
protected:
    // TEST_F builds a new fixture object for each test, so this member is installed before the
    // test body runs and goes away after it.
    CInstalledDebugManager<> fDebug;
};

} // namespace

TEST_F(CameraProxyHelper, PreviewSizesFollowTheKind)
{
    struct sCase {
        uint8_t fKind;
        bool fExtra, fSecond;
        size_t fSize;
    };
    // Each size is the 400-byte header plus the parts present. A second preview is as large as the
    // first, so the last case gives 400 + 24000 + 1536 + 24000 = 49936.
    const sCase cases[] = {
        {16, false, false, 400 + 24000},
        {8, false, false, 400 + 48000},
        {17, true, false, 400 + 48000},           // no extra bytes above kind 16
        {16, true, false, 400 + 24000 + 1536},
        {8, true, false, 400 + 48000 + 10 * 4 * 6},
        {8, false, true, 400 + 48000 + 48000},
        {16, true, true, 400 + 24000 + 1536 + 24000},
    };
    for (const sCase& c : cases) {
        // The kind is cast to int because a uint8_t would be streamed as a character.
        SCOPED_TRACE(testing::Message() << "kind " << int(c.fKind) << " extra " << c.fExtra << " second " << c.fSecond);
        sPreviewFixture fixture(100, 80, c.fKind, c.fExtra, c.fSecond);
        size_t length = 0;
        EXPECT_EQ(CCameraProxyHelper::SerializePreview(&fixture.fRecord, nullptr, &length), kNoErr);
        EXPECT_EQ(length, c.fSize);
        // The static size function and the null-buffer query have to agree, since callers size
        // their buffers with either.
        EXPECT_EQ(CCameraProxyHelper::PreviewSize(&fixture.fRecord), c.fSize);
    }
    // A null record is no error and has size 0. The starting 99 shows that length is really
    // written.
    size_t length = 99;
    EXPECT_EQ(CCameraProxyHelper::SerializePreview(nullptr, nullptr, &length), kNoErr);
    EXPECT_EQ(length, 0u);
}

TEST_F(CameraProxyHelper, ABufferOneByteShortIsRefusedUntouched)
{
    sPreviewFixture fixture(100, 80, 16, true, false);
    const size_t size = CCameraProxyHelper::PreviewSize(&fixture.fRecord);
    // The fill value reveals any partial write: the capacity check must come before the first byte
    // is stored.
    std::vector<uint8_t> buffer(size, 0xAB);
    size_t length = size - 1;
    EXPECT_EQ(CCameraProxyHelper::SerializePreview(&fixture.fRecord, buffer.data(), &length), kTooSmall);
    // On refusal length keeps the caller's value; the needed size is not reported here, so it has
    // to be asked for with a null buffer.
    EXPECT_EQ(length, size - 1);
    EXPECT_EQ(buffer, std::vector<uint8_t>(size, 0xAB));
}

TEST_F(CameraProxyHelper, ARecordReadBackAddressesTheBufferParts)
{
    sPreviewFixture fixture(100, 80, 8, true, true, true);
    const std::vector<uint8_t> buffer = Serialize(fixture.fRecord);
    // With these sizes the parts start at 400, 48400 and 48640, and the buffer ends at 96640.
    const size_t preview = 48000, extra = 240;
    ASSERT_EQ(buffer.size(), 400 + preview + extra + preview);
    // The parts lie where the format puts them.
    EXPECT_EQ(0, std::memcmp(buffer.data() + 400, fixture.fPreview.data(), preview));
    EXPECT_EQ(0, std::memcmp(buffer.data() + 400 + preview, fixture.fExtra.data(), extra));
    EXPECT_EQ(0, std::memcmp(buffer.data() + 400 + preview + extra, fixture.fSecond.data(), preview));

    sCapturePreview record;
    // Success returns the address one past the last byte consumed. The record's part pointers lead
    // into the buffer without a copy, so the buffer must outlive the record.
    const uint8_t* end = CCameraProxyHelper::DeserializePreview(&record, buffer.data(), buffer.size());
    EXPECT_EQ(end, buffer.data() + buffer.size());
    EXPECT_EQ(record.fPreview, buffer.data() + 400);
    EXPECT_EQ(record.fExtra, buffer.data() + 400 + preview);
    // The buffer holds the extra part once; both pointers are set to that one place.
    EXPECT_EQ(record.fExtraAlias, record.fExtra);
    EXPECT_EQ(record.fSecondPreview, buffer.data() + 400 + preview + extra);
    EXPECT_EQ(0, std::memcmp(record.fPreview, fixture.fPreview.data(), preview));
    EXPECT_EQ(0, std::memcmp(record.fSecondPreview, fixture.fSecond.data(), preview));
    // The pair travels by value and is linked to the record's own copy.
    EXPECT_EQ(record.fLinkedPair, record.fPair);
    EXPECT_EQ(record.fPair[0], 1234);
    EXPECT_EQ(record.fPair[1], 7);
    EXPECT_EQ(record.fValue, 1);
    // The settings are copied into the record, unlike the image parts, and fSettings points at
    // that member. The assertion guards the dereference that follows.
    ASSERT_EQ(record.fSettings, &record.fOwnSettings);
    const CCaptureSettings& settings = *record.fSettings;
    EXPECT_EQ(settings.fImageIdLow, 4711u);
    EXPECT_EQ(settings.fPreviewWidth, 100);
    EXPECT_EQ(settings.fPreviewHeight, 80);
    EXPECT_EQ(settings.fPreviewType, 8);
    // The gains 1.5 and 2.25 are exact in binary, so comparing for equality is sound.
    EXPECT_EQ(settings.fNeutralGains[0], 1.5);
    EXPECT_EQ(settings.fNeutralGains[2], 2.25);
    EXPECT_EQ(settings.fRawCorrectionFlags, fixture.fSettings.fRawCorrectionFlags);
    EXPECT_EQ(0, std::memcmp(settings.fImprint, fixture.fSettings.fImprint, sizeof settings.fImprint));

    // Serialising the read record again gives the same bytes.
    EXPECT_EQ(Serialize(record), buffer);
}

TEST_F(CameraProxyHelper, ABufferShorterThanItsSizesIsNotRead)
{
    sPreviewFixture fixture(100, 80, 16, true, false);
    const std::vector<uint8_t> buffer = Serialize(fixture.fRecord);
    // The three sizes are an empty buffer, one byte less than the 400-byte header, and a complete
    // header whose last part lacks one byte.
    for (const size_t size : {size_t(0), size_t(399), buffer.size() - 1}) {
        sCapturePreview record;
        // Preset to a non-null address so that the check below proves a failed read clears the
        // record's pointers.
        record.fPreview = buffer.data();
        // Takes out what was logged earlier, so the message found below must come from this call.
        TakeLogEntries();
        EXPECT_EQ(CCameraProxyHelper::DeserializePreview(&record, buffer.data(), size), nullptr) << size;
        EXPECT_EQ(record.fPreview, nullptr);
        EXPECT_EQ(record.fSettings, nullptr);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "CCameraProxyHelper::DeserializePreview buffer of")) << size;
    }
}

TEST_F(CameraProxyHelper, ThePreviewBufferIsHandedOutOnce)
{
    // Filling and handing out the preview buffer work without a camera, hence the null.
    CCameraProxyHelper helper(nullptr);
    sPreviewFixture fixture(100, 80, 8, false, false);
    size_t length = 0;
    TakeLogEntries();
    // With nothing stored, even the size query is answered with kNotUsed.
    EXPECT_EQ(helper.CopyPreviewBuffer(nullptr, &length), kNotUsed);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CCameraProxyHelper::CopyPreviewBuffer Buffer not used"));

    // This preview needs 48400 bytes, yet the capacity becomes a whole MiB.
    EXPECT_EQ(helper.CopyToPreviewBuffer(&fixture.fRecord), kNoErr);
    EXPECT_EQ(helper.GetCapacity(), size_t(1) << 20);
    EXPECT_FALSE(LogHas(TakeLogEntries(), "Buffer not used"));
    // Storing again before the buffer was fetched still succeeds: the new preview replaces the
    // waiting one, and the log records it.
    EXPECT_EQ(helper.CopyToPreviewBuffer(&fixture.fRecord), kNoErr);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CCameraProxyHelper::CopyToPreviewBuffer Buffer not used"));

    // A larger preview grows the buffer to the next whole MiB.
    sPreviewFixture large(1000, 200, 8, false, true);
    // Two previews of 1000 * 200 * 6 bytes and the header make 2400400 bytes, more than 2 MiB
    // (2097152), so the capacity becomes 3 MiB.
    EXPECT_EQ(helper.CopyToPreviewBuffer(&large.fRecord), kNoErr);
    EXPECT_EQ(helper.GetCapacity(), size_t(3) << 20);

    const std::vector<uint8_t> expected = Serialize(large.fRecord);
    // Neither the size query nor the refused short copy below uses up the preview; only a
    // successful copy does, after which the same call reports kNotUsed and length 0.
    EXPECT_EQ(helper.CopyPreviewBuffer(nullptr, &length), kNoErr);
    EXPECT_EQ(length, expected.size());
    std::vector<uint8_t> out(expected.size());
    length = out.size() - 1;
    EXPECT_EQ(helper.CopyPreviewBuffer(out.data(), &length), kTooSmall);
    EXPECT_EQ(helper.GetUsedLength(), expected.size());
    length = out.size();
    EXPECT_EQ(helper.CopyPreviewBuffer(out.data(), &length), kNoErr);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(helper.CopyPreviewBuffer(out.data(), &length), kNotUsed);
    EXPECT_EQ(length, 0u);
}

TEST_F(CameraProxyHelper, ADirectoryBufferMustMatchItsCount)
{
    // The layout is a 36-byte header followed by 64 bytes per entry, 228 bytes for three. The
    // volume name starts at byte 0 and the count at byte 32; the zero fill terminates the name.
    std::vector<uint8_t> buffer(36 + 64 * 3, 0);
    std::memcpy(buffer.data(), "CARD", 4);
    for (int32_t i = 0; i < 3; ++i) {
        sStorageFileEntry entry;
        entry.fFileSize = uint32_t(1000 * (i + 1));
        entry.fFATPosition = uint32_t(40 + i);
        std::snprintf(entry.fPath, sizeof entry.fPath, "/DCIM/100BACK/A%04d.KVW", i);
        // The entry is stored as its raw bytes, so the 64-byte stride relies on sizeof entry being
        // 64.
        std::memcpy(buffer.data() + 36 + 64 * i, &entry, sizeof entry);
    }
    buffer[32] = 3;
    CX12_ImageDirectory directory;
    EXPECT_EQ(CCameraProxyHelper::ImageDirectoryFromBuffer(&directory, buffer.data(), buffer.size()), kNoErr);
    ASSERT_EQ(directory.GetCount(), 3);
    char name[CX12_ImageDirectory::kVolumeNameLength + 1];
    directory.GetVolumeName(name);
    EXPECT_STREQ(name, "CARD");
    // Entry 2 was written with size 1000 * 3 and position 40 + 2; the position comes back as the
    // id.
    EXPECT_EQ(directory.GetEntryInfo(2, false).fSize, 3000);
    EXPECT_EQ(directory.GetEntryInfo(2, false).fId, 42);

    // A count of 2 calls for 36 + 2 * 64 = 164 bytes. The buffer still has 228, and a surplus is
    // refused just like a shortage.
    buffer[32] = 2;
    TakeLogEntries();
    CX12_ImageDirectory refused;
    EXPECT_EQ(CCameraProxyHelper::ImageDirectoryFromBuffer(&refused, buffer.data(), buffer.size()), kNotUsed);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CCameraProxyHelper::ImageDirectoryFromBuffer unexpected buffer size 228, count: 2"));
    EXPECT_EQ(refused.GetCount(), 0);
    // A buffer too short to hold its count is refused without reading past it.
    EXPECT_EQ(CCameraProxyHelper::ImageDirectoryFromBuffer(&refused, buffer.data(), 20), kNotUsed);
    EXPECT_EQ(refused.GetCount(), 0);
}

TEST_F(CameraProxyHelper, ProcessCaptureTakesEachFetchedPreviewOnce)
{
    CRelayCamera camera;
    CCameraProxyHelper helper(&camera);
    ASSERT_NE(helper.GetRecord(), nullptr);
    // Set once before any capture; the check in the loop below shows that ProcessCapture leaves it
    // alone.
    helper.GetRecord()->fValue = 1;
    // With no capture in the fetcher there is nothing to take, and the call returns false.
    EXPECT_FALSE(helper.ProcessCapture());

    CCaptureFetcher& fetcher = *camera.GetCaptureFetcher();
    std::vector<sCaptureResult> captures;
    for (const uint32_t id : {21u, 22u, 23u}) {
        std::vector<uint8_t> block;
        captures.push_back(MakeHeaderBlock(id, block));
        // The last argument is false only for id 23, the capture that must not be delivered at the
        // end.
        ASSERT_TRUE(fetcher.AddHeader(block.data(), int32_t(block.size()), id != 23));
        // The lookup result is dereferenced at once, so the header has to be added first.
        fetcher.CaptureDataForID(int32_t(id))->SetAvailable(true);
    }
    // Captures come out in the order they were added, one for each ProcessCapture call.
    for (const uint32_t id : {21u, 22u}) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(helper.ProcessCapture());
        // The parts are the helper's own: the fetcher may drop the capture.
        fetcher.DeleteCapture(int32_t(id));
        const sCapturePreview& record = *helper.GetRecord();
        ASSERT_NE(record.fSettings, nullptr);
        EXPECT_EQ(record.fSettings->fImageIdLow, id);
        EXPECT_EQ(record.fSettings->fPreviewWidth, 16);
        EXPECT_EQ(record.fSettings->fPreviewHeight, 12);
        EXPECT_EQ(record.fValue, 1);
        const sCaptureResult& capture = captures[id - 21];
        // The 16 x 12 preview has three bytes per pixel, 576 in all.
        ASSERT_EQ(capture.fPreviewByteCount, 16u * 12 * 3);
        ASSERT_NE(record.fPreview, nullptr);
        EXPECT_EQ(0, std::memcmp(record.fPreview, capture.fBytes.data() + capture.fPreviewOffset,
                                 capture.fPreviewByteCount));
        EXPECT_EQ(helper.CopyToPreviewBuffer(helper.GetRecord()), kNoErr);
        std::vector<uint8_t> out(helper.GetUsedLength());
        size_t length = out.size();
        // Handing the preview out empties the buffer for the next pass.
        EXPECT_EQ(helper.CopyPreviewBuffer(out.data(), &length), kNoErr);
        sCapturePreview read;
        // The record read back points into out, which therefore has to live until the comparisons
        // below are done.
        ASSERT_NE(CCameraProxyHelper::DeserializePreview(&read, out.data(), out.size()), nullptr);
        EXPECT_EQ(read.fSettings->fImageIdLow, id);
        EXPECT_EQ(0, std::memcmp(read.fPreview, record.fPreview, capture.fPreviewByteCount));
    }
    // The last capture came without a preview.
    EXPECT_FALSE(helper.ProcessCapture());
}

TEST_F(CameraProxyHelper, TheCameraDirectoryTravelsThroughABuffer)
{
    // Declared before the camera so that it is destroyed after it; the camera's protocol object
    // holds a plain pointer to it.
    CX12_ImageDirectory directory;
    CRelayCamera camera;
    CCameraProxyHelper helper(&camera);
    // The 77 must survive: without a directory the call succeeds but writes no length, so a caller
    // has to initialise it.
    size_t length = 77;
    EXPECT_EQ(helper.ImageDirectoryToBuffer(nullptr, &length), kNoErr);
    EXPECT_EQ(length, 77u);

    directory.SetVolumeName("CARD");
    const sStorageFileEntry entries[2] = {Entry("/DCIM/100BACK/A0001.KVW", 7, 900000),
                                          Entry("/DCIM/100BACK/A0002.DNG", 9, 800000)};
    directory.SetEntries(2, entries);
    camera.HW().fDirectory = &directory;
    EXPECT_EQ(helper.ImageDirectoryToBuffer(nullptr, &length), kNoErr);
    ASSERT_EQ(length, 36u + 2 * 64);
    std::vector<uint8_t> buffer(length, 0xAB);
    // As with previews, one byte short is refused before anything is written.
    length = buffer.size() - 1;
    EXPECT_EQ(helper.ImageDirectoryToBuffer(buffer.data(), &length), kTooSmall);
    EXPECT_EQ(buffer, std::vector<uint8_t>(buffer.size(), 0xAB));
    length = buffer.size();
    EXPECT_EQ(helper.ImageDirectoryToBuffer(buffer.data(), &length), kNoErr);

    CX12_ImageDirectory copy;
    EXPECT_EQ(CCameraProxyHelper::ImageDirectoryFromBuffer(&copy, buffer.data(), buffer.size()), kNoErr);
    ASSERT_EQ(copy.GetCount(), 2);
    // Whole entries are compared byte for byte, including what lies behind each path's terminator,
    // so they have to travel as raw memory.
    EXPECT_EQ(0, std::memcmp(copy.GetEntries(), entries, sizeof entries));
    for (int32_t i = 0; i < 2; ++i) {
        EXPECT_STREQ(copy.GetEntryInfo(i, true).fName, directory.GetEntryInfo(i, true).fName);
        EXPECT_EQ(copy.GetEntryInfo(i, true).fSize, directory.GetEntryInfo(i, true).fSize);
    }
}
