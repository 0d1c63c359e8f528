// The camera proxy over a camera without a device, as the application starts it.
#include "UCamera.h"
#include "UCameraImage.h"
#include "UCameraProxyDirect.h"
#include "UCameraProxyHelper.h"
#include "UCaptureHeader.h"
#include "UFileReference.h"
#include "UPreferences.h"
#include "URawHardwarePreview.h"
#include "URawImageBuffer.h"
#include "URawImageFile.h"
#include "UStream.h"
#include "UTaskManagerMac.h"
#include "UX12_ImageDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

class CCountedCamera : public CCamera {
public:
    explicit CCountedCamera(int32_t* deleted) : fDeleted(deleted) {}
    ~CCountedCamera() override { ++*fDeleted; }
    uint32_t GetMilliseconds() override { return 0; }
    std::string GetHostVersion() override { return "4.2 Test"; }
    bool OpenFallbackCalibration(const char*, CStream**) override { return false; }
    void ReleaseStream(CStream* stream) override { delete stream; }

private:
    int32_t* fDeleted;
};

// A proxy whose cached values a test sets, and which counts the camera's initialisations.
class CTestProxy : public CCameraProxyDirect {
public:
    explicit CTestProxy(CCamera* camera) : CCameraProxyDirect(camera, nullptr, nullptr, 0) {}
    void SetGains(bool identity, double gain, double factor)
    {
        fIdentityValid = identity;
        fCaptureGain = gain;
        fChannelFactor[1] = factor;
    }
    int32_t InitCamera(CProgress* progress) override
    {
        ++fInitialisations;
        return CCameraProxyDirect::InitCamera(progress);
    }
    CX12_ImageDirectory* GetImageDirectory() override { return fDirectory; }
    void SetPreviewRecord(sCapturePreview* record) { fPreviewRecord = record; }
    // An unbound camera image, whose own raw buffer a test makes.
    CCameraImage* UseOwnCameraImage()
    {
        fCameraImage = std::make_unique<CCameraImage>();
        return fCameraImage.get();
    }
    int32_t fInitialisations = 0;
    CX12_ImageDirectory* fDirectory = nullptr;
};

// What the raw buffer's preview callback got.
struct sShown {
    int32_t fCalls = 0;
    int32_t fWidth = 0, fHeight = 0, fKind = 0;
    std::vector<uint16_t> fPixels;
};

void Receive(int32_t width, int32_t height, int32_t, int32_t, const uint16_t* pixels, void* data, double,
             const sCaptureSettingsBlock*, int32_t kind)
{
    auto* shown = static_cast<sShown*>(data);
    ++shown->fCalls;
    shown->fWidth = width;
    shown->fHeight = height;
    shown->fKind = kind;
    shown->fPixels.assign(pixels, pixels + size_t(width) * size_t(height) * 3);
}

// A preview of `kind` (16: 8-bit RGB with its tone table as the extra image; 17: 16-bit RGB) of
// 3 x 3 pixels, parts in one block as the relay keeps them: the tone table follows 27 pixel
// bytes, at an odd address.
struct sPreviewParts {
    explicit sPreviewParts(uint8_t kind)
    {
        fSettings.fPreviewType = kind;
        fSettings.fPreviewWidth = 3;
        fSettings.fPreviewHeight = 3;
        fSettings.fImageIdLow = 41;
        fSettings.fNeutralGains[0] = 2.0;
        fSettings.fNeutralGains[1] = 1.0;
        fSettings.fNeutralGains[2] = 1.5;
        const bool eightBit = kind == CCameraProxyHelper::kEightBitPreview;
        fBlock.assign(eightBit ? 27 + CCameraProxyHelper::kEightBitExtraBytes : 27 * 2, 0);
        for (size_t i = 0; i < 27; ++i) {
            if (eightBit) {
                fBlock[i] = uint8_t(10 * i);
            } else {
                const uint16_t value = uint16_t(1000 * i + 7);
                fBlock[2 * i] = uint8_t(value);
                fBlock[2 * i + 1] = uint8_t(value >> 8);
            }
        }
        fRecord.fSettings = &fSettings;
        fRecord.fPreview = fBlock.data();
        fRecord.fValue = 1;
        if (eightBit) {
            // Entry e of channel c is 100 e + c.
            uint8_t* table = fBlock.data() + 27;
            for (size_t e = 0; e < 256; ++e)
                for (size_t c = 0; c < 3; ++c) {
                    const uint16_t value = uint16_t(100 * e + c);
                    table[2 * (3 * e + c)] = uint8_t(value);
                    table[2 * (3 * e + c) + 1] = uint8_t(value >> 8);
                }
            fRecord.fExtra = fRecord.fExtraAlias = table;
        }
    }
    CCaptureSettings fSettings;
    std::vector<uint8_t> fBlock;
    sCapturePreview fRecord;
};

}   // namespace

TEST(CameraProxy, WithoutADeviceAnswersNoCamera)
{
    int32_t deleted = 0;
    {
        auto* camera = new CCountedCamera(&deleted);
        CTaskManagerMac manager;
        CTestProxy proxy(camera);
        EXPECT_EQ(proxy.GetCamera(), camera);
        EXPECT_EQ(proxy.GetVersionString(), "4.2 Test");
        ASSERT_NE(proxy.GetCameraImage(), nullptr);
        camera->SetTaskManager(&manager);
        proxy.SetGains(true, 2.0, 1.5);
        proxy.SetCameraBodyType(120);

        // The first poll reports that there is no camera and clears the cached state; later
        // polls report nothing and hand the camera's task manager to the camera image.
        EXPECT_EQ(proxy.PollEvent(), 6);
        EXPECT_FALSE(proxy.IsIdentityValid());
        EXPECT_EQ(proxy.GetCaptureGain(1), 1.0);
        EXPECT_EQ(proxy.GetCameraImage()->GetTaskManager(), nullptr);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(proxy.PollEvent(), 0);
        EXPECT_EQ(proxy.GetCameraImage()->GetTaskManager(), &manager);

        int32_t status = 7;
        bool dontDraw = false;
        EXPECT_EQ(proxy.Capture(0, CFileSpec("/tmp/x.kvw"), &dontDraw, nullptr, 0, &status), -1);
        EXPECT_EQ(status, 7);
        EXPECT_EQ(proxy.GetCameraBodyType(), 99);
        EXPECT_EQ(proxy.GetMaxBlockSize(), 0x10000u);
        EXPECT_EQ(proxy.Tether(1, true), -1);
        EXPECT_EQ(proxy.TransferFromCameraStorage(CFileSpec("/tmp/x.vxf"), 1, nullptr, -1), -4);
        EXPECT_EQ(proxy.WriteKV(CFileSpec("/tmp/x.kvw")), 0x00C80005);
        EXPECT_EQ(proxy.UpgradeCameraBodyFirmware(nullptr, CFileSpec("/tmp/f"), nullptr, false), 134);
        EXPECT_FALSE(proxy.IsReadyForCapture(false));
        EXPECT_FALSE(proxy.CanCaptureType(false, 0));
        EXPECT_FALSE(proxy.IsInterfaceConnected());
        EXPECT_EQ(proxy.GetImageDirectory(), nullptr);
        int32_t width = 5, height = 5;
        proxy.GetPreviewSize(width, height);
        EXPECT_EQ(width, 0);
        EXPECT_EQ(height, 0);
        // The camera's own halves: the busy flag, the GPS stack.
        EXPECT_TRUE(proxy.SetBusy(true));
        EXPECT_TRUE(proxy.IsBusy());
        EXPECT_TRUE(proxy.SetBusy(false));
        EXPECT_FALSE(camera->IsBusy());
        EXPECT_EQ(proxy.GetGPSStack(), camera->GetGPSStack());
        EXPECT_EQ(proxy.GetMultiShot(), nullptr);
        camera->SetTaskManager(nullptr);
        proxy.GetCameraImage()->SetTaskManager(nullptr);
    }
    EXPECT_EQ(deleted, 1);
}

TEST(CameraProxy, CaptureGainOfAChannel)
{
    int32_t deleted = 0;
    CTestProxy proxy(new CCountedCamera(&deleted));
    const struct {
        bool fIdentity;
        double fGain, fFactor;
        int32_t fChannel;
        double fExpected;
    } cases[] = {
        {true, 2.0, 1.5, 1, 3.0},
        {true, 2.0, 0.0, 1, 2.0},
        {true, 2.0, 1.5, -1, 2.0},      // 0xFFFF: the overall gain
        {true, 2.0, 1.5, 3, 2.0},
        {false, 2.0, 1.5, 1, 1.0},      // no identity yet
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fChannel);
        proxy.SetGains(c.fIdentity, c.fGain, c.fFactor);
        EXPECT_DOUBLE_EQ(proxy.GetCaptureGain(c.fChannel), c.fExpected);
    }
}

TEST(CameraProxy, CaptureSettingsInitialiseTheCameraOnce)
{
    int32_t deleted = 0;
    CTestProxy proxy(new CCountedCamera(&deleted));
    CPreferences preferences;
    preferences.SetCaptureAperture(36);
    preferences.SetCaptureShutter(-12);
    preferences.SetCaptureISO(200);
    preferences.SetCameraGains(1.25, 1.0, 0.75);
    preferences.SetNewPreviewSize25(2);
    proxy.ApplyCaptureSettings(&preferences);
    proxy.ApplyCaptureSettings(&preferences);
    EXPECT_EQ(proxy.fInitialisations, 1);
    const sCaptureSettings& settings = proxy.GetCaptureSettings();
    EXPECT_EQ(settings.fAperture, 36);
    EXPECT_EQ(settings.fShutter, -12);
    EXPECT_EQ(settings.fISO, 200);
    EXPECT_EQ(settings.fGains[0], 1.25);
    EXPECT_EQ(settings.fGains[2], 0.75);
    EXPECT_EQ(settings.fPreviewSize, 2);
    // A locked balance clears the capture gains when the camera is initialised.
    CTestProxy locked(new CCountedCamera(&deleted));
    locked.SetColorBalanceLocked(true);
    locked.ApplyCaptureSettings(&preferences);
    EXPECT_EQ(locked.GetCaptureSettings().fGains[0], 0.0);
    // Written back under the same keys.
    CPreferences copy;
    proxy.CopyCaptureSettings(&copy);
    EXPECT_EQ(copy.GetCaptureISO(), 200);
    EXPECT_EQ(copy.GetNewPreviewSize25(), 2);
}

// The balance goes into a preview record whose preview is 16-bit, unless it is locked; it is
// stored all the same, and read back from the record when there is one.
TEST(CameraProxy, ColorBalanceOfThePreviewRecord)
{
    int32_t deleted = 0;
    CTestProxy proxy(new CCountedCamera(&deleted));
    double rgb[3] = {1, 1, 1};
    proxy.SetColorBalance(1.25, 1.0, 0.5);
    proxy.GetColorBalance(rgb);
    EXPECT_EQ(rgb[0], 1.0);     // no record: the caller's values
    EXPECT_EQ(proxy.GetStoredColorBalance()[2], 0.5);

    const struct {
        uint8_t fKind;
        bool fLocked;
        bool fTaken;
    } cases[] = {
        {17, false, true},
        {17, true, false},
        {3, false, true},       // a fast preview: 16-bit samples
        {16, false, false},     // 8-bit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fKind) + (c.fLocked ? " locked" : ""));
        sPreviewParts parts(c.fKind);
        proxy.SetPreviewRecord(&parts.fRecord);
        proxy.SetColorBalanceLocked(c.fLocked);
        proxy.SetColorBalance(1.25, 1.0, 0.5);
        EXPECT_EQ(proxy.GetStoredColorBalance()[0], 1.25);
        proxy.GetColorBalance(rgb);
        EXPECT_EQ(rgb[0], c.fTaken ? 1.25 : 2.0);
        EXPECT_EQ(rgb[2], c.fTaken ? 0.5 : 1.5);
        // The settings the record was given stay as they were: it changes its own copy.
        EXPECT_EQ(parts.fSettings.fNeutralGains[0], 2.0);
        EXPECT_EQ(parts.fRecord.fSettings == &parts.fRecord.fOwnSettings, c.fTaken);
    }
    // A record without pixels has no bit depth: it takes nothing.
    sPreviewParts empty(17);
    empty.fRecord.fPreview = nullptr;
    proxy.SetPreviewRecord(&empty.fRecord);
    proxy.SetColorBalanceLocked(false);
    proxy.SetColorBalance(1.25, 1.0, 0.5);
    proxy.GetColorBalance(rgb);
    EXPECT_EQ(rgb[0], 2.0);
    proxy.SetPreviewRecord(nullptr);
}

// The direct proxy's balance counts as measured when the capture's 16-bit preview took the gains
// its back measured, for want of a balance given to the camera; a later preview of the same
// capture keeps it so, the next capture starts without.
TEST(CameraProxy, MeasuredColorBalanceIsTheBacksTakenByTheCapture)
{
    const struct {
        const char* fWhat;
        uint8_t fKind;
        double fGiven[3];
        double fHeader[3];
        bool fMeasured;
    } cases[] = {
        {"no balance given", 17, {0, 0, 0}, {2.0, 1.0, 1.5}, true},
        {"a fast preview, no balance given", 3, {0, 0, 0}, {2.0, 1.0, 1.5}, true},
        {"the user's balance given", 17, {1.2, 1.0, 1.1}, {2.0, 1.0, 1.5}, false},
        {"the header's gains unusable", 17, {0, 0, 0}, {0, 0, 0}, false},
        {"an 8-bit preview", 16, {0, 0, 0}, {2.0, 1.0, 1.5}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        int32_t deleted = 0;
        auto* camera = new CCountedCamera(&deleted);
        CTestProxy proxy(camera);
        CCaptureSettings header;
        header.fPreviewType = c.fKind;
        header.fPreviewWidth = 4;
        header.fPreviewHeight = 3;
        std::copy(c.fHeader, c.fHeader + 3, header.fNeutralGains);
        camera->SetCameraRGBGain(c.fGiven);   // as the capture starts
        EXPECT_FALSE(proxy.HasMeasuredColorBalance());
        sHardwarePreview record;
        camera->ShowPreviewStep1(&header, 1, nullptr, nullptr, record);
        EXPECT_EQ(proxy.HasMeasuredColorBalance(), c.fMeasured);
        camera->ShowPreviewStep1(&header, 1, nullptr, nullptr, record);
        EXPECT_EQ(proxy.HasMeasuredColorBalance(), c.fMeasured);
        CCamera::DestroyPreviewRecord(record);
        camera->SetCameraRGBGain(c.fGiven);
        EXPECT_FALSE(proxy.HasMeasuredColorBalance());
    }
    EXPECT_FALSE(CTestProxy(nullptr).HasMeasuredColorBalance());
}

// The preview record's preview reaches the camera image's raw buffer: 16-bit pixels as they are,
// 8-bit pixels through the tone table that follows them. Without a raw buffer or without pixels
// nothing is inserted.
TEST(CameraProxy, PreviewRecordInsertedIntoTheRawBuffer)
{
    int32_t deleted = 0;
    CTestProxy proxy(new CCountedCamera(&deleted));
    sPreviewParts sixteen(17);
    proxy.SetPreviewRecord(&sixteen.fRecord);
    proxy.CCameraProxy::InsertCameraPreview();      // the camera has no raw buffer

    CCameraImage* image = proxy.UseOwnCameraImage();
    image->AllocateRawBuffer(64, 48, 0, 0);
    CRawImageBuffer* buffer = image->GetRawBuffer();
    ASSERT_NE(buffer, nullptr);
    sShown shown;
    sRawPreviewRequest request;
    request.fCallback = &Receive;
    request.fUserData = &shown;
    request.fBottom = 48;
    request.fRight = 64;
    buffer->SetupPreview(request);

    proxy.SetPreviewRecord(nullptr);
    proxy.CCameraProxy::InsertCameraPreview();
    sPreviewParts noPixels(17);
    noPixels.fRecord.fPreview = nullptr;
    proxy.SetPreviewRecord(&noPixels.fRecord);
    proxy.CCameraProxy::InsertCameraPreview();
    EXPECT_EQ(shown.fCalls, 0);

    proxy.SetPreviewRecord(&sixteen.fRecord);
    proxy.CCameraProxy::InsertCameraPreview();
    ASSERT_EQ(shown.fCalls, 1);
    EXPECT_EQ(shown.fWidth, 3);
    EXPECT_EQ(shown.fHeight, 3);
    EXPECT_EQ(shown.fKind, 1);
    for (size_t i = 0; i < 27; ++i)
        EXPECT_EQ(shown.fPixels[i], 1000 * i + 7) << i;

    sPreviewParts eight(16);
    proxy.SetPreviewRecord(&eight.fRecord);
    proxy.CCameraProxy::InsertCameraPreview();
    ASSERT_EQ(shown.fCalls, 2);
    for (size_t i = 0; i < 27; ++i) {
        const size_t level = eight.fBlock[i];
        if (level <= 240)
            EXPECT_EQ(shown.fPixels[i], 100 * level + i % 3) << i;
    }
    proxy.SetPreviewRecord(nullptr);
}

// The document's image is found on the camera's storage by its image unique id, else by its
// file name, and removed; a document the storage does not hold, or no directory, changes nothing.
TEST(CameraProxy, StorageImageOfADocumentRemoved)
{
    int32_t deleted = 0;
    CTestProxy proxy(new CCountedCamera(&deleted));
    std::vector<sStorageFileEntry> entries(3);
    for (uint32_t i = 0; i < 3; ++i) {
        const std::string name = "CF00000" + std::to_string(i + 1) + ".KVW";
        std::copy(name.begin(), name.end(), entries[i].fPath);
        entries[i].fIdLow = 11 + i;
        entries[i].fIdHigh = 1;
    }
    CX12_ImageDirectory directory;
    directory.SetEntries(3, entries.data());

    CRawImageFile byId(nullptr, "/nonexistent/other-name.kvw", 0);
    byId.SetImageUniqueID(uint64_t(1) << 32 | 12);
    CRawImageFile byName(nullptr, "/nonexistent/CF000003.KVW", 0);
    CRawImageFile unknown(nullptr, "/nonexistent/CF000009.KVW", 0);
    unknown.SetImageUniqueID(uint64_t(2) << 32 | 12);

    proxy.RemoveStorageImage(&byId, 0);     // no directory
    proxy.fDirectory = &directory;
    proxy.RemoveStorageImage(&unknown, 0);
    proxy.RemoveStorageImage(nullptr, 0);
    EXPECT_EQ(directory.GetCount(), 3);
    proxy.RemoveStorageImage(&byId, 0);
    ASSERT_EQ(directory.GetCount(), 2);
    EXPECT_EQ(directory.GetEntries()[1].fIdLow, 13u);
    proxy.RemoveStorageImage(&byName, 0);
    ASSERT_EQ(directory.GetCount(), 1);
    EXPECT_EQ(directory.GetEntries()[0].fIdLow, 11u);
    proxy.fDirectory = nullptr;
}
